/*
 * Decides whether a preset manifest is acceptable and gathers the plug-in state references it
 * names. The bytes pass a fixed chain: size, encoding, JSON syntax, a raw scan for what the parsed
 * document hides, the head, then a branch on the version number. Versions 3 and 4 are rebuilt as
 * panel settings and handed to the session normaliser. Versions 5 and 6 go to it as a session,
 * after which references are collected and their total size is measured. The first failure ends
 * the run with its message.
 */
#include "apps/desktop/presets/preset_manifest.h"

#include "apps/desktop/presets/preset_json_scan.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/effects/effect_parameter_readers.h"
#include "core/session/routing/workspace_routing_validation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <cmath>

namespace zolv::desktop {

namespace {

const QSet<QString> &legacyKeys()
{
    static const QSet<QString> keys{QStringLiteral("format"), QStringLiteral("live"), QStringLiteral("monitor"),
                                    QStringLiteral("name"), QStringLiteral("version")};
    return keys;
}

// Allowlist for version 3 alone; version 4 buses go to the normaliser without this test. "voice"
// is listed so that it passes the name test before it gets its own merge.
const QSet<QString> &legacyBusMembers()
{
    static const QSet<QString> members{
        QStringLiteral("mic"), QStringLiteral("music"), QStringLiteral("system"), QStringLiteral("effects"),
        QStringLiteral("master"), QStringLiteral("muted"), QStringLiteral("duck"), QStringLiteral("duckThresholdDb"),
        QStringLiteral("duckAttenuationDb"), QStringLiteral("duckAttackMs"), QStringLiteral("duckHoldMs"),
        QStringLiteral("duckReleaseMs"), QStringLiteral("micMuted"), QStringLiteral("musicMuted"),
        QStringLiteral("systemMuted"), QStringLiteral("effectsMuted"), QStringLiteral("voice")};
    return members;
}

const QSet<QString> &legacyVoiceMembers()
{
    static const QSet<QString> members{
        QStringLiteral("enabled"), QStringLiteral("gate"), QStringLiteral("eq"), QStringLiteral("compressor"),
        QStringLiteral("deesser"), QStringLiteral("reverb"), QStringLiteral("limiter"), QStringLiteral("denoise"),
        QStringLiteral("gain"), QStringLiteral("denoiseStrength"), QStringLiteral("reverbMix"),
        QStringLiteral("thresholdDb"), QStringLiteral("ratio"), QStringLiteral("attackMs"), QStringLiteral("releaseMs"),
        QStringLiteral("deessAmount"), QStringLiteral("gateThresholdDb"), QStringLiteral("kneeDb"),
        QStringLiteral("makeupGain"), QStringLiteral("deessHz"), QStringLiteral("reverbSeconds"),
        QStringLiteral("preDelayMs"), QStringLiteral("limiterCeilingDb"), QStringLiteral("limiterReleaseMs"),
        QStringLiteral("eqDb"), QStringLiteral("eqHz"), QStringLiteral("eqQ")};
    return members;
}

// Turns the names into a set so that a comparison ignores order and fails on a missing member as
// well as on an extra one.
QSet<QString> keySet(const QJsonObject &object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

bool isStrictUtf8(const QByteArray &bytes)
{
    // The decoder converts lazily, so the result has to become a QString before hasError means
    // anything. Encoding the text again catches what raises no error: a leading byte order mark is
    // dropped by the decoder, and a sequence cut off at the end is merely held back, so in both
    // cases the bytes differ.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    return !decoder.hasError() && text.toUtf8() == bytes;
}

bool hasPresetHead(const QJsonObject &root, double version)
{
    // The name is measured untrimmed and in UTF-16 units, so 60 characters outside the basic plane
    // count as 120 and fail. The version is compared as a double: 3.5 matches none of the four
    // values.
    const QJsonValue name = root.value(QStringLiteral("name"));
    const QJsonValue versionValue = root.value(QStringLiteral("version"));
    return root.value(QStringLiteral("format")) == QJsonValue(QStringLiteral("zolv-preset")) && name.isString()
        && !name.toString().trimmed().isEmpty() && name.toString().size() <= kMaxPresetNameLength
        && versionValue.isDouble() && (version == 3 || version == 4 || version == 5 || version == 6);
}

// Merges a version-3 bus over its default object; false with the message of the first bad member.
bool mergeVersion3Bus(const QJsonObject &given, QJsonObject &merged, QString &error)
{
    // Writes into merged as it goes, so a false return can leave it half merged; the caller drops
    // it then. Values are not checked for type here, only names; the normaliser judges the values
    // later.
    if (given.isEmpty()) {
        error = QStringLiteral("Legacy preset bus cannot be empty");
        return false;
    }
    for (auto it = given.constBegin(); it != given.constEnd(); ++it) {
        if (!legacyBusMembers().contains(it.key())) {
            error = QStringLiteral("Unknown legacy preset bus field");
            return false;
        }
        if (it.key() != QLatin1String("voice")) {
            merged.insert(it.key(), it.value());
            continue;
        }
        if (!it.value().isObject() || it.value().toObject().isEmpty()) {
            error = QStringLiteral("Invalid legacy voice parameters");
            return false;
        }
        // The voice object is merged member by member, unlike the other members, which replace the
        // default whole. Given {"ratio": 4}, the result has that ratio and keeps the remaining
        // default voice members.
        QJsonObject voice = merged.value(QStringLiteral("voice")).toObject();
        const QJsonObject givenVoice = it.value().toObject();
        for (auto member = givenVoice.constBegin(); member != givenVoice.constEnd(); ++member) {
            if (!legacyVoiceMembers().contains(member.key())) {
                error = QStringLiteral("Unknown legacy voice field");
                return false;
            }
            voice.insert(member.key(), member.value());
        }
        merged.insert(QStringLiteral("voice"), voice);
    }
    return true;
}

// Brings both legacy versions into one panel settings object and lets the normaliser judge it. The
// buses must be known to be objects before the merge, because toObject would turn anything else
// into an empty object and the message would then be about an empty bus.
bool checkLegacyManifest(const QJsonObject &root, double version, QString &error)
{
    const QJsonValue monitor = root.value(QStringLiteral("monitor"));
    const QJsonValue live = root.value(QStringLiteral("live"));
    if (keySet(root) != legacyKeys() || !monitor.isObject() || !live.isObject()) {
        error = QStringLiteral("Invalid legacy preset fields");
        return false;
    }
    QJsonObject panels{{QStringLiteral("schema"), 4}, {QStringLiteral("monitor"), monitor}, {QStringLiteral("live"), live}};
    if (version == 3) {
        // Version 3 may leave bus members out, so each bus starts from the panel form of the
        // default session document. Version 4 gets no such filling and is tested as it stands.
        const QJsonObject defaults = session::panelSettingsFromDocument(session::defaultSessionDocument(), QJsonObject());
        for (const QString &bus : {QStringLiteral("monitor"), QStringLiteral("live")}) {
            QJsonObject merged = defaults.value(bus).toObject();
            if (!mergeVersion3Bus(root.value(bus).toObject(), merged, error))
                return false;
            // Replaces the raw bus put in above, so the normaliser sees the completed one.
            panels.insert(bus, merged);
        }
    }
    QJsonObject normalised;
    return session::normalizeSessionDocument(normalised, panels, error);
}

// Accepts hex digits of either case, which is why the caller converts to upper case before it
// compares.
bool isClassId(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return pattern.match(text).hasMatch();
}

// Collects the distinct state references of the session's hosted plug-ins.
bool collectStateReferences(const QJsonObject &session, PresetStateReferences &references, QString &error)
{
    // Reads the session as given, not its normalised form. A list that is absent reads as an empty
    // array and adds nothing.
    for (const QString &list : {QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")}) {
        for (const QJsonValue element : session.value(list).toArray()) {
            for (const QJsonValue effectValue : element.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = effectValue.toObject();
                if (effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
                    continue;
                const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
                const QJsonValue state = parameters.value(QStringLiteral("state"));
                // Comes before the object test so that a bad state of another type is reported and
                // not passed over. A state that passes but is no object has no reference to
                // collect.
                if (!session::checkPluginStateValue(state, error))
                    return false;
                if (!state.isObject())
                    continue;
                const QJsonObject reference = state.toObject();
                const QString classId = parameters.value(QStringLiteral("classId")).toString();
                // Only the effect's own class id is converted to upper case. An effect with
                // "ab..." therefore matches a reference with "AB...", while a reference in lower
                // case letters is refused.
                if (!isClassId(classId) || classId.toUpper() != reference.value(QStringLiteral("classId")).toString()) {
                    error = QStringLiteral("Preset plugin state class identity mismatch");
                    return false;
                }
                const QString digest = reference.value(QStringLiteral("sha256")).toString();
                const auto known = references.constFind(digest);
                if (known != references.constEnd()) {
                    // Effects may share one blob, which then counts once, but the whole descriptor
                    // must agree. Otherwise the map would keep one length or class for a digest
                    // that was described in two ways.
                    if (known.value() != reference) {
                        error = QStringLiteral("Conflicting preset state descriptors");
                        return false;
                    }
                    continue;
                }
                references.insert(digest, reference);
                // Tested after the insertion: the 256th distinct digest passes and the 257th
                // fails.
                if (references.size() > kMaxPresetStateBlobs) {
                    error = QStringLiteral("Preset contains more than 256 unique state blobs");
                    return false;
                }
            }
        }
    }
    return true;
}

// Adds up the size a self-contained file would have, with one frame for each distinct blob.
// Without references nothing is compared, as the caller has already held the manifest to 1 MiB.
bool fitsPortableBudget(qsizetype manifestSize, const PresetStateReferences &references, QString &error)
{
    constexpr qint64 kHeadBytes = 24;
    constexpr qint64 kBlobFrameBytes = 72;
    qint64 total = qint64(manifestSize) + kHeadBytes;
    for (const QJsonObject &reference : references) {
        const qint64 length = reference.value(QStringLiteral("byteLength")).toInteger();
        // The frame is taken off the limit here and added to the total below. With a manifest of
        // 1000 bytes the total starts at 1024; a blob of 268434360 bytes then brings it to exactly
        // 268435456 and passes, and one byte more fails.
        if (total + length > kMaxPortablePresetBytes - kBlobFrameBytes) {
            error = QStringLiteral("Portable preset exceeds the 256 MiB limit");
            return false;
        }
        total += length + kBlobFrameBytes;
    }
    return true;
}

bool checkSessionManifest(const QByteArray &manifest, const QJsonObject &root, double version,
                          PresetStateReferences &references, QString &error)
{
    // The member set must match exactly: version 6 requires "routing", and version 5 is refused if
    // it has it.
    QSet<QString> expected{QStringLiteral("format"), QStringLiteral("name"), QStringLiteral("session"), QStringLiteral("version")};
    if (version == 6)
        expected.insert(QStringLiteral("routing"));
    const QJsonValue sessionValue = root.value(QStringLiteral("session"));
    if (keySet(root) != expected || !sessionValue.isObject()) {
        error = QStringLiteral("Invalid workspace/preset fields");
        return false;
    }
    const QJsonObject session = sessionValue.toObject();
    if (version == 6) {
        const QJsonValue routing = root.value(QStringLiteral("routing"));
        if (!routing.isObject()) {
            error = QStringLiteral("Workspace routing must be an object");
            return false;
        }
        // Routing is checked against the session it came with, since the normalised copy does not
        // exist yet and is discarded anyway.
        if (!session::validateWorkspaceRouting(routing.toObject(), session, error))
            return false;
    }
    QJsonObject normalised;
    if (!session::normalizeSessionDocument(normalised, session, error))
        return false;
    // The budget is reached only when collecting succeeded, so an earlier message is not
    // overwritten. It counts the manifest's bytes as received.
    return collectStateReferences(session, references, error) && fitsPortableBudget(manifest.size(), references, error);
}

} // namespace

bool parsePresetManifest(const QByteArray &manifest, PresetStateReferences &references, QString &error)
{
    // Clears what an earlier call left behind, so every early return below hands back empty
    // references.
    error.clear();
    references = PresetStateReferences();
    // Comes first because it bounds the work of all later steps. Exactly 1048576 bytes still pass.
    if (manifest.isEmpty() || manifest.size() > kMaxPresetManifestBytes) {
        error = QStringLiteral("Preset manifest exceeds the 1 MiB limit or is empty");
        return false;
    }
    if (!isStrictUtf8(manifest)) {
        error = QStringLiteral("Preset manifest is not strict UTF-8");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifest, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("Invalid preset JSON");
        return false;
    }
    // A QJsonObject holds one value for each name, so repeated members can no longer be seen in
    // the parsed document. The scan goes over the raw bytes instead, with the nesting depth
    // starting at 0.
    JsonScanCursor cursor{manifest};
    if (!scanJsonValue(cursor, 0)) {
        error = QStringLiteral("Duplicate preset JSON members or excessive nesting");
        return false;
    }
    const QJsonObject root = document.object();
    // A missing or non-numeric version reads as 0, which the head check refuses.
    const double version = root.value(QStringLiteral("version")).toDouble(0);
    if (!hasPresetHead(root, version)) {
        error = QStringLiteral("Unsupported preset format");
        return false;
    }
    // The head check has left only 3, 4, 5 and 6, so what falls through is 5 or 6.
    if (version == 3 || version == 4)
        return checkLegacyManifest(root, version, error);
    return checkSessionManifest(manifest, root, version, references, error);
}

bool validatePresetManifest(const QByteArray &manifest, bool &hasStateBlobs, QString &error)
{
    PresetStateReferences references;
    if (!parsePresetManifest(manifest, references, error))
        return false;
    // Written on success only; after a failure the caller's variable keeps its former value.
    hasStateBlobs = !references.isEmpty();
    return true;
}

} // namespace zolv::desktop
