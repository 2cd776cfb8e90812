/*
 * Picks the playback output whose sound the system source should capture and checks that the
 * session document still gives that source a channel of its own. One walk over the inventory tests
 * each output against three classes, and the classes are ranked only after the walk, so a later
 * default output beats an earlier speaker-like one. The selection key turns the inputs of that
 * choice into text, which lets a caller skip a pass when nothing changed. The session check works
 * on a copy of the document and can repair one known shape of the source. No state is kept between
 * calls.
 */
#include "apps/engine/external_sources/system_source_choice.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "core/audio/engine/external/external_music.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/graph_spec.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace zolv::engine {

namespace {

const QString kSystemSourceId = QStringLiteral("source-system");
const QString kMonitorMix = QStringLiteral("mix-monitor");
const QString kLiveMix = QStringLiteral("mix-live");
const QString kBuiltinSystemIdentity = QStringLiteral("builtin:system");
constexpr int kMonoChannels = 1;

// The role counts only when "roleKnown" is true; otherwise the name decides. The console test
// overrides both, so "Speakers (AG03)" fails even with a known speaker role.
bool isSpeakerLike(const QJsonObject &record)
{
    const QString name = record.value(QStringLiteral("name")).toString();
    const bool speakerRole = record.value(QStringLiteral("roleKnown")).toBool()
        && record.value(QStringLiteral("deviceRole")).toString() == QLatin1String("speakers");
    return (speakerRole || name.contains(QStringLiteral("扬声器"))
            || name.startsWith(QLatin1String("Speakers"), Qt::CaseInsensitive))
        && !isUsbMixerConsoleName(name);
}

int channelCount(const QJsonObject &record)
{
    // A missing or zero preferred count falls back to the engine format. When both are missing the
    // result is 0, which the caller does not treat as mono, so an unknown count does not exclude
    // an output.
    const int preferred = record.value(QStringLiteral("preferredFormat")).toObject().value(QStringLiteral("channels")).toInt();
    return preferred >= 1 ? preferred
                          : record.value(QStringLiteral("engineFormat")).toObject().value(QStringLiteral("channels")).toInt();
}

bool fails(QString &error, const QString &text)
{
    error = text;
    return false;
}

} // namespace

QString SystemSourceCandidates::chosen() const
{
    // With an own endpoint as the only default and another speaker output present, notOwnDefault
    // is empty and the own default still wins. speakerLike counts only when no default output
    // passed.
    if (!notOwnDefault.isEmpty())
        return notOwnDefault;
    return anyDefault.isEmpty() ? speakerLike : anyDefault;
}

bool hasConsistentEndpointId(const QJsonObject &record)
{
    const QString nativeId = record.value(QStringLiteral("nativeId")).toString();
    // Strict decoding matters: the lenient mode skips characters outside the alphabet, so a
    // damaged id could still decode to the right text.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        record.value(QStringLiteral("id")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0'))
        return false;
    // Both directions are compared because invalid UTF-8 decodes to replacement characters. A
    // "nativeId" holding those characters would match as text, while encoding it again gives
    // different bytes.
    return QString::fromUtf8(decoded.decoded) == nativeId && nativeId.toUtf8() == decoded.decoded;
}

bool isUsbMixerConsoleName(const QString &name)
{
    // The match is case sensitive and may sit anywhere in the name.
    return name.contains(QLatin1String("AG03")) || name.contains(QLatin1String("AG06"))
        || name.contains(QLatin1String("AG01"));
}

QString systemSourceCandidate(const QStringList &ownEndpoints, const QJsonObject &record, bool allowOwnEndpoint,
                              bool requireDefault)
{
    const QString id = record.value(QStringLiteral("id")).toString();
    // Missing fields read as false or empty, so a record without "supportsEngineFormat" is
    // refused, while one without "jackKnown" passes whatever "jackConnected" says. A jack rules an
    // output out only when it is known to be unplugged. Mono outputs are refused as well.
    if (record.value(QStringLiteral("virtual")).toBool()
        || !record.value(QStringLiteral("recordingEndpointNativeId")).toString().isEmpty() || id.isEmpty()
        || !record.value(QStringLiteral("supportsEngineFormat")).toBool() || channelCount(record) == kMonoChannels
        || record.value(QStringLiteral("routingBlocked")).toBool()
        || (record.value(QStringLiteral("jackKnown")).toBool() && !record.value(QStringLiteral("jackConnected")).toBool())
        || (requireDefault && !record.value(QStringLiteral("isDefault")).toBool())
        || (!allowOwnEndpoint && ownEndpoints.contains(id, Qt::CaseSensitive)) || !hasConsistentEndpointId(record))
        return {};
    // An own endpoint let through by allowOwnEndpoint still has to pass this check, which receives
    // ownEndpoints too. The error text is dropped, since a refused output is simply no candidate.
    const QJsonObject descriptor{{QStringLiteral("mode"), QStringLiteral("system")},
                                 {QStringLiteral("deviceId"), id},
                                 {QStringLiteral("riskAccepted"), true}};
    QString error;
    return checkSystemSourceSelection(descriptor, ownEndpoints, error) ? id : QString();
}

QStringList recordedOutputNativeIds(const QJsonObject &inventory)
{
    QStringList recorded;
    const QJsonObject recordings = inventory.value(QStringLiteral("serverRecordings")).toObject();
    // The keys play no part, only the arrays under them. {"a": ["x", "y"], "b": ["y"]} gives x, y:
    // each output appears once, in a stable order, because a JSON object iterates by sorted key.
    for (const QJsonValue &outputs : recordings)
        for (const QJsonValue &output : outputs.toArray())
            if (!recorded.contains(output.toString()))
                recorded.append(output.toString());
    return recorded;
}

SystemSourceCandidates chooseSystemSourceCandidates(const QJsonArray &outputs, const QStringList &ownEndpoints,
                                                    const QStringList &recordedOutputs)
{
    SystemSourceCandidates candidates;
    for (const QJsonValue &entry : outputs) {
        const QJsonObject record = entry.toObject();
        // Its monitor carries what an input already records: the capture would take it twice, and a
        // mix of the system source played there comes back into itself.
        if (recordedOutputs.contains(record.value(QStringLiteral("nativeId")).toString(), Qt::CaseSensitive))
            continue;
        // One output can fill several classes: a default speaker outside ownEndpoints fills all
        // three and ends the walk at once. A filled class is not tested again, so inventory order
        // decides between equals.
        if (candidates.notOwnDefault.isEmpty())
            candidates.notOwnDefault = systemSourceCandidate(ownEndpoints, record, false, true);
        if (candidates.anyDefault.isEmpty())
            candidates.anyDefault = systemSourceCandidate(ownEndpoints, record, true, true);
        if (candidates.speakerLike.isEmpty() && isSpeakerLike(record))
            candidates.speakerLike = systemSourceCandidate(ownEndpoints, record, true, false);
        if (!candidates.notOwnDefault.isEmpty() && !candidates.anyDefault.isEmpty() && !candidates.speakerLike.isEmpty())
            break;
    }
    return candidates;
}

QString outputsDigest(const QJsonArray &outputs)
{
    // Object keys are written in sorted order, so equal content gives equal text. The order of the
    // outputs does change the digest, as it should, because the first passing output wins.
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(outputs).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

QString systemSourceSelectionKey(std::uint64_t audioStopGeneration, std::uint64_t bindingRevision,
                                 const QString &defaultOutputId, const QJsonArray &outputs)
{
    return systemSourceSelectionKey(audioStopGeneration, bindingRevision, defaultOutputId, outputsDigest(outputs));
}

QString systemSourceSelectionKey(std::uint64_t audioStopGeneration, std::uint64_t bindingRevision,
                                 const QString &defaultOutputId, const QString &outputsDigest)
{
    // Generation 3, revision 7 and no default output give "3|7||" followed by the 64 digest
    // characters; the empty field keeps its separators.
    return QString::number(audioStopGeneration) + QLatin1Char('|') + QString::number(bindingRevision)
        + QLatin1Char('|') + defaultOutputId + QLatin1Char('|') + outputsDigest;
}

bool patchSystemSourceSession(const QJsonObject &session, QJsonObject &patched, QString &error)
{
    // Copied before the first check, so an early refusal still leaves a complete document in
    // `patched`. The channel and send checks further down read `session`, not the repaired copy.
    patched = session;
    const QJsonArray mixes = session.value(QStringLiteral("mixes")).toArray();
    if (findJsonObjectById(mixes, kMonitorMix).isEmpty())
        return fails(error, QStringLiteral("耳机输出组已移除，保留现有配置等待音频输出"));
    const QJsonObject source = findJsonObjectById(session.value(QStringLiteral("sources")).toArray(), kSystemSourceId);
    if (source.isEmpty())
        return fails(error, QStringLiteral("系统音源已移除，保留现有配置"));
    const QString kind = source.value(QStringLiteral("kind")).toString();
    const QString identity = source.value(QStringLiteral("identity")).toString();
    const bool microphone = source.value(QStringLiteral("microphone")).toBool();
    // Only this shape is repaired. An application source with an identity, or one marked as a
    // microphone, falls to the next branch and is refused, so a user's own input under this id is
    // not overwritten.
    if (kind == QLatin1String("application") && identity.isEmpty() && !microphone) {
        const QJsonObject request{{QStringLiteral("id"), kSystemSourceId},
                                  {QStringLiteral("patch"),
                                   QJsonObject{{QStringLiteral("name"), QStringLiteral("系统声音")},
                                               {QStringLiteral("kind"), QStringLiteral("virtual")},
                                               {QStringLiteral("identity"), kBuiltinSystemIdentity},
                                               {QStringLiteral("microphone"), false}}}};
        if (!session::applySessionOperation(patched, QStringLiteral("source.update"), request, error))
            return false;
    } else if (kind != QLatin1String("virtual") || identity != kBuiltinSystemIdentity || microphone) {
        return fails(error, QStringLiteral("系统音源标识已由其他输入使用，请先处理重复的系统音源"));
    }

    QString systemChannel;
    bool channelFound = false;
    for (const QJsonValue &entry : session.value(QStringLiteral("channels")).toArray()) {
        const QJsonObject channel = entry.toObject();
        const QJsonArray sourceIds = channel.value(QStringLiteral("sourceIds")).toArray();
        if (!sourceIds.contains(QJsonValue(kSystemSourceId)))
            continue;
        // The array must equal exactly ["source-system"]. A second source beside it, the same id
        // listed twice, or a second channel holding the id is refused.
        if (channelFound || sourceIds != QJsonArray{kSystemSourceId})
            return fails(error, QStringLiteral("系统音源已进入多个或混合输入通道，请先保留一个独立系统通道"));
        channelFound = true;
        systemChannel = channel.value(QStringLiteral("id")).toString();
    }
    if (!channelFound)
        return fails(error, QStringLiteral("系统音源通道已移除，保留现有配置"));

    const QJsonArray sends = session.value(QStringLiteral("sends")).toArray();
    for (const QString &mix : {kMonitorMix, kLiveMix}) {
        // The live mix is optional here; the monitor mix was already required above.
        if (findJsonObjectById(mixes, mix).isEmpty())
            continue;
        int count = 0;
        for (const QJsonValue &entry : sends) {
            const QJsonObject send = entry.toObject();
            // The count rises only when both ids match, and it starts at 0 for each mix. No send
            // passes, one send passes, and the second makes it 2 and refuses.
            if (send.value(QStringLiteral("channelId")).toString() == systemChannel
                && send.value(QStringLiteral("mixId")).toString() == mix && ++count > 1)
                return fails(error, QStringLiteral("系统通道存在重复发送，请先移除重复连接"));
        }
    }
    // The description is filled only because the check needs somewhere to put it; the result used
    // here is the verdict and its text.
    session::GraphSpec description;
    return session::checkSessionDocument(patched, description, error);
}

} // namespace zolv::engine
