/*
 * Turns stored text or an edited JSON object into a validated session document, or refuses it with
 * a message. Text passes a size check, the JSON parser and the voice changer conversion, then
 * joins the path of ready objects: schema migration, repair of old system sources, validation and
 * further repairs. Those repairs edit a local copy and report by bool whether they changed it,
 * which decides on a second validation. The limiters are switched on at the end, just before the
 * caller's output is assigned.
 */
#include "core/session/document/session_normalisation.h"

#include "core/session/common/field_checks.h"
#include "core/session/migration/legacy_voice_changer.h"
#include "core/session/migration/schema_migration.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"
#include "core/session/document/document_keys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringList>

namespace zolv::session {

namespace {

// Prefix to which parseSessionDocument appends the Qt parser's error text.
const QString kInvalidJsonMessage = QStringLiteral("配置 JSON 无效：");

const QString kSystemSourceName = QStringLiteral("系统音源");
const QString kSystemIdentity = QStringLiteral("builtin:system");
const QString kVirtualKind = QStringLiteral("virtual");
// Names earlier versions gave the system channel and source.
const QStringList kOldSystemNames{QStringLiteral("应用声音"), QStringLiteral("系统"), QStringLiteral("系统声音")};

const QString kKindKey = QStringLiteral("kind");
const QString kIdentityKey = QStringLiteral("identity");
const QString kMicrophoneKey = QStringLiteral("microphone");

// Leaves id and name to the caller; the result satisfies isCanonicalSystemSource.
void makeBuiltinSystemSource(QJsonObject &source)
{
    source.insert(kKindKey, kVirtualKind);
    source.insert(kIdentityKey, kSystemIdentity);
    source.insert(kMicrophoneKey, false);
}

// Compares JSON values including their type: a missing microphone member is undefined, not false,
// and makes the source non-canonical.
bool isCanonicalSystemSource(const QJsonObject &source)
{
    return source.value(kKindKey) == QJsonValue(kVirtualKind) && source.value(kIdentityKey) == QJsonValue(kSystemIdentity)
           && source.value(kMicrophoneKey) == QJsonValue(false);
}

// Id or icon alone is enough, so a channel with a different id still counts through its icon.
bool isSystemLikeChannel(const QJsonObject &channel)
{
    const QString id = channel.value(kIdKey).toString();
    const QString icon = channel.value(kIconKey).toString();
    return id == u"channel-system" || id == u"channel-system-route" || icon == u"custom:system" || icon == u"system";
}

bool listsSystemSource(const QJsonObject &channel)
{
    return channel.value(kSourceIdsKey).toArray().contains(QJsonValue(kSystemSourceId));
}

// Whether the name was an old one and is now the current one.
bool renameOldSystemName(QJsonObject &object)
{
    // A name outside the list stays. The current name is not in the list either, so a second run
    // changes nothing and reports false.
    if (!object.value(kNameKey).isString() || !kOldSystemNames.contains(object.value(kNameKey).toString()))
        return false;
    object.insert(kNameKey, kSystemSourceName);
    return true;
}

// Whether a text member is missing or the empty text, the only cases a repair fills in.
bool isMissingOrEmptyText(const QJsonValue &value)
{
    return value.isUndefined() || (value.isString() && value.toString().isEmpty());
}

// Sources that earlier versions stored as kind "system", and a virtual system source without
// identity, become the built-in system source. A name or identity of another JSON type than
// text is left as it is, so that the validation refuses it like any mistyped member. Runs
// before the first validation.
void repairLegacySystemSources(QJsonObject &document)
{
    QJsonArray sources = document.value(kSourcesKey).toArray();
    bool changed = false;
    for (qsizetype index = 0; index < sources.size(); ++index) {
        // Entries of another type stay in place for the validation to judge.
        if (!sources.at(index).isObject())
            continue;
        QJsonObject source = sources.at(index).toObject();
        const QJsonValue name = source.value(kNameKey);
        const QJsonValue identity = source.value(kIdentityKey);
        if (source.value(kKindKey) == QJsonValue(QStringLiteral("system"))) {
            // A custom name survives, whereas a text identity is replaced whatever it says: "abc"
            // becomes builtin:system, while a number stays.
            if (isMissingOrEmptyText(name))
                source.insert(kNameKey, kSystemSourceName);
            source.insert(kKindKey, kVirtualKind);
            if (identity.isUndefined() || identity.isString())
                source.insert(kIdentityKey, kSystemIdentity);
            source.insert(kMicrophoneKey, false);
        } else if (source.value(kIdKey) == QJsonValue(kSystemSourceId) && source.value(kKindKey) == QJsonValue(kVirtualKind)
                   && isMissingOrEmptyText(identity)) {
            source.insert(kIdentityKey, kSystemIdentity);
        } else {
            // Skips the write-back, so without a repair the document is not rewritten.
            continue;
        }
        sources.replace(index, source);
        changed = true;
    }
    if (changed)
        document.insert(kSourcesKey, sources);
}

// A system source stored as an application capture without an identity of its own becomes the
// built-in system source. Runs on a validated document; says whether it changed it.
bool repairApplicationSystemSource(QJsonObject &document)
{
    QJsonArray sources = document.value(kSourcesKey).toArray();
    const int index = indexOfId(sources, kSystemSourceId);
    if (index < 0)
        return false;
    QJsonObject source = sources.at(index).toObject();
    const QString identity = source.value(kIdentityKey).toString();
    // A source with an identity of its own, or one marked as a microphone, is left alone. toBool()
    // reads a missing member as false, so its absence does not prevent the repair.
    if (source.value(kKindKey).toString() != u"application" || !(identity.isEmpty() || identity == kSystemIdentity)
        || source.value(kMicrophoneKey).toBool())
        return false;
    // Unlike in repairLegacySystemSources, a custom name is replaced too.
    source.insert(kNameKey, kSystemSourceName);
    makeBuiltinSystemSource(source);
    sources.replace(index, source);
    document.insert(kSourcesKey, sources);
    return true;
}

// Gives an empty system channel its source back, unless the user removed that source; says
// whether it did.
bool reattachSystemSource(QJsonObject &document)
{
    // Just the boolean true blocks the repair; a missing member does not.
    if (document.value(QLatin1StringView("systemSourceRemoved")) == QJsonValue(true))
        return false;
    QJsonArray channels = document.value(kChannelsKey).toArray();
    // -1 means no candidate yet. The loop continues after finding one, because a later channel may
    // already list the source: with channel 0 empty and system-like and channel 1 holding the
    // source, the function returns false at 1.
    qsizetype channelIndex = -1;
    for (qsizetype index = 0; index < channels.size(); ++index) {
        const QJsonObject channel = channels.at(index).toObject();
        if (listsSystemSource(channel))
            return false;
        if (channelIndex < 0 && isSystemLikeChannel(channel) && channel.value(kSourceIdsKey).toArray().isEmpty())
            channelIndex = index;
    }
    if (channelIndex < 0)
        return false;

    QJsonArray sources = document.value(kSourcesKey).toArray();
    const int sourceIndex = indexOfId(sources, kSystemSourceId);
    // A missing source is created with the built-in kind and identity; its microphone member is
    // left to makeSourceRecord.
    if (sourceIndex < 0) {
        QJsonObject source = makeSourceRecord(kSystemSourceId, kSystemSourceName);
        source.insert(kKindKey, kVirtualKind);
        source.insert(kIdentityKey, kSystemIdentity);
        sources.append(source);
        document.insert(kSourcesKey, sources);
    } else if (!isCanonicalSystemSource(sources.at(sourceIndex).toObject())) {
        // Nothing has been written to the document on this way out, so false is accurate.
        return false;
    }
    QJsonObject channel = channels.at(channelIndex).toObject();
    // The channel was chosen for its empty source list, so no other source is lost here.
    channel.insert(kSourceIdsKey, QJsonArray{kSystemSourceId});
    // The result can be ignored, since the function reports a change anyway.
    renameOldSystemName(channel);
    channels.replace(channelIndex, channel);
    document.insert(kChannelsKey, channels);
    return true;
}

// Says whether it renamed anything.
bool renameOldSystemNames(QJsonObject &document)
{
    bool renamed = false;
    QJsonArray channels = document.value(kChannelsKey).toArray();
    for (qsizetype index = 0; index < channels.size(); ++index) {
        QJsonObject channel = channels.at(index).toObject();
        // renameOldSystemName comes last because it edits the channel, and && keeps it from
        // running on channels the tests rejected. The id channel-system-route is not tested here,
        // so such a channel needs the system source or a system icon to be renamed.
        if ((listsSystemSource(channel) || channel.value(kIdKey) == QJsonValue(QStringLiteral("channel-system"))
             || channel.value(kIconKey) == QJsonValue(QStringLiteral("custom:system"))
             || channel.value(kIconKey) == QJsonValue(QStringLiteral("system")))
            && renameOldSystemName(channel)) {
            channels.replace(index, channel);
            renamed = true;
        }
    }
    if (renamed)
        document.insert(kChannelsKey, channels);

    QJsonArray sources = document.value(kSourcesKey).toArray();
    const int sourceIndex = indexOfId(sources, kSystemSourceId);
    if (sourceIndex >= 0) {
        QJsonObject source = sources.at(sourceIndex).toObject();
        if (renameOldSystemName(source)) {
            sources.replace(sourceIndex, source);
            document.insert(kSourcesKey, sources);
            renamed = true;
        }
    }
    return renamed;
}

// Reports nothing, so switching a limiter on does not lead to a second validation. Other members
// of protection are kept; a mix without that object gets one holding just enabled.
void enableEveryLimiter(QJsonObject &document)
{
    QJsonArray mixes = document.value(QLatin1StringView("mixes")).toArray();
    for (qsizetype index = 0; index < mixes.size(); ++index) {
        QJsonObject mix = mixes.at(index).toObject();
        QJsonObject protection = mix.value(QLatin1StringView("protection")).toObject();
        protection.insert(QStringLiteral("enabled"), true);
        mix.insert(QStringLiteral("protection"), protection);
        mixes.replace(index, mix);
    }
    document.insert(QStringLiteral("mixes"), mixes);
}

} // namespace

bool normalizeSessionDocument(QJsonObject &output, const QJsonObject &input, QString &error)
{
    error = QString();
    QJsonObject document = input;
    const QJsonValue schema = input.value(QLatin1StringView("schema"));
    // JSON numbers compare as doubles, so 4 and 4.0 both match. The text "4" is not migrated and
    // goes on to the validation unchanged.
    if (schema.isDouble() && schema.toDouble() == kPanelSceneSchemaVersion
        && !migrateSchema4To5(input, document, error))
        return false;

    repairLegacySystemSources(document);
    GraphSpec firstDescription;
    if (!validateSessionDocument(document, firstDescription, error))
        return false;
    // Taken after the legacy repair and before the later ones, so it is exactly the document that
    // firstDescription belongs to; revalidateSessionDocument receives the two together. Qt's
    // implicit sharing keeps the copy cheap.
    const QJsonObject validated = document;
    // Must precede reattachSystemSource, which accepts an existing source only in canonical form:
    // an application source repaired here can be attached in the same run.
    bool repaired = repairApplicationSystemSource(document);
    // The call has to stand left of ||. With repaired first, a true value would short-circuit the
    // expression and skip the repair.
    repaired = reattachSystemSource(document) || repaired;
    repaired = renameOldSystemNames(document) || repaired;
    // The document that passed needs no second look; a repaired one is checked again, its
    // untouched effect chains taken over from the first check instead of being built anew.
    if (repaired) {
        GraphSpec secondDescription;
        if (!revalidateSessionDocument(document, validated, firstDescription, secondDescription, error))
            return false;
    }
    enableEveryLimiter(document);
    // The single write to output; each refusal above returns before it.
    output = document;
    return true;
}

bool parseSessionDocument(QJsonObject &output, const QByteArray &text, QString &error)
{
    error = QString();
    // Counts bytes of text before any parsing: 1048576 pass, 1048577 are refused.
    if (text.size() > kSessionDocumentMaxBytes) {
        error = kDocumentSizeMessage;
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &parseError);
    // Valid JSON with an array at the top level is refused too, since a document must be an
    // object.
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject()) {
        error = kInvalidJsonMessage + parseError.errorString();
        return false;
    }
    QJsonObject document = parsed.object();
    // Part of the text path alone: an object handed straight to normalizeSessionDocument does not
    // get this conversion.
    if (!migrateLegacyVoiceChanger(document, error))
        return false;
    return normalizeSessionDocument(output, document, error);
}

// Performs no migration or repair and leaves the limiters as they are, so the caller must bring
// the document into its current form first.
bool checkSessionDocument(const QJsonObject &document, GraphSpec &description, QString &error)
{
    error = QString();
    return validateSessionDocument(document, description, error);
}

} // namespace zolv::session
