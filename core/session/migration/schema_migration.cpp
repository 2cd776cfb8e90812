/*
 * Converts an old panel scene by overwriting selected fields of a freshly built default document
 * instead of reshaping the stored object. The field and version checks run first, then both
 * targets are parsed into plain structs, and applyTarget writes each struct onto its mix and
 * sends. Fields that applyTarget does not write keep their default values. The finished document
 * must pass the session check before it reaches the caller.
 */
#include "core/session/migration/schema_migration.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/common/field_checks.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"
#include "core/session/migration/target_settings.h"

#include <QJsonArray>

#include <array>
#include <cmath>

namespace zolv::session {

namespace {

// Ties a source's name, as used in send ids, to the struct members that hold its level and mute,
// so one loop can serve all sources.
struct TargetSource {
    const char *key;
    float MixTargetSettings::*level;
    bool MixTargetSettings::*muted;
};

const std::array<TargetSource, 4> kTargetSources{{
    {"mic", &MixTargetSettings::mic, &MixTargetSettings::micMuted},
    {"music", &MixTargetSettings::music, &MixTargetSettings::musicMuted},
    {"system", &MixTargetSettings::system, &MixTargetSettings::systemMuted},
    {"effects", &MixTargetSettings::effects, &MixTargetSettings::effectsMuted},
}};

// A linear level as a document level: null for silence.
QJsonValue documentLevelDb(float linear)
{
    // Zero has no finite decibel value: the logarithm would give minus infinity, which JSON cannot
    // represent as a number.
    if (linear == 0.0f)
        return QJsonValue(QJsonValue::Null);
    // Amplitude decibels: 1.0 becomes 0 and 0.5 becomes about -6.02.
    return 20.0 * std::log10(static_cast<double>(linear));
}

QJsonObject protectionFromTarget(const MixTargetSettings &target)
{
    // The mix protection takes its values from the limiter fields of the voice chain and is
    // switched on whatever the target holds.
    return QJsonObject{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("ceilingDb"), static_cast<double>(target.voice.limiterCeilingDb)},
        {QStringLiteral("releaseMs"), static_cast<double>(target.voice.limiterReleaseMs)},
        {QStringLiteral("truePeak"), target.voice.limiterTruePeak},
        {QStringLiteral("lookaheadMs"), static_cast<double>(target.voice.limiterLookaheadMs)},
    };
}

// Writes one target onto its mix and its four sends of the document.
void applyTarget(QJsonObject &document, const QString &targetKey, const MixTargetSettings &target,
                 const QJsonObject &storedVoice)
{
    QJsonArray mixes = document.value(QLatin1StringView("mixes")).toArray();
    // The index is used directly, so the default document has to contain the ids "mix-monitor" and
    // "mix-live".
    const int mixIndex = indexOfId(mixes, QStringLiteral("mix-") + targetKey);
    QJsonObject mix = mixes.at(mixIndex).toObject();
    mix.insert(QStringLiteral("gainDb"), documentLevelDb(target.master));
    mix.insert(QStringLiteral("muted"), target.muted);
    mix.insert(QStringLiteral("protection"), protectionFromTarget(target));
    mix.insert(QStringLiteral("duck"), duckFromMixSettings(target));
    // Qt JSON reads return copies, so the changed mix goes back into the array and the array back
    // into the document; leaving out either step loses the edit.
    mixes.replace(mixIndex, mix);
    document.insert(QStringLiteral("mixes"), mixes);

    QJsonArray sends = document.value(QLatin1StringView("sends")).toArray();
    for (const TargetSource &source : kTargetSources) {
        const QString sourceKey = QString::fromLatin1(source.key);
        // For source "mic" and target "monitor" the id is "send-mic-monitor"; the default document
        // has to hold one such send for each source and target.
        const int sendIndex = indexOfId(sends, QStringLiteral("send-") + sourceKey + u'-' + targetKey);
        QJsonObject send = sends.at(sendIndex).toObject();
        send.insert(QStringLiteral("gainDb"), documentLevelDb(target.*source.level));
        send.insert(QStringLiteral("muted"), target.*source.muted);
        if (sourceKey == u"mic") {
            // The stored voice object itself, not its parsed values.
            QJsonObject voice = makeEffectRecord(QStringLiteral("voice-") + targetKey, QStringLiteral("voice"));
            voice.insert(QStringLiteral("parameters"), storedVoice);
            // Replaces the whole effect list of the microphone send, so the voice effect becomes
            // its single entry. The other sends keep the effects of the default document.
            send.insert(QStringLiteral("effects"), QJsonArray{voice});
        }
        sends.replace(sendIndex, send);
    }
    document.insert(QStringLiteral("sends"), sends);
}

} // namespace

bool migrateSchema4To5(const QJsonObject &stored, QJsonObject &result, QString &error)
{
    error = QString();
    const QString monitorKey = QStringLiteral("monitor");
    const QString liveKey = QStringLiteral("live");
    // Equal lower and upper bounds make the range check accept exactly one schema number.
    if (!checkObjectFields(stored, {QStringLiteral("schema"), monitorKey, liveKey}, &error, true)
        || !checkNumberField(stored.value(QLatin1StringView("schema")), kPanelSceneSchemaVersion,
                             kPanelSceneSchemaVersion, &error))
        return false;
    MixTargetSettings monitor;
    MixTargetSettings live;
    // Both targets are parsed before anything is built. The monitor goes first, so when both are
    // bad the message concerns the monitor.
    if (!parseTargetSettings(stored.value(monitorKey), monitor, error)
        || !parseTargetSettings(stored.value(liveKey), live, error))
        return false;

    QJsonObject document = buildDefaultSessionDocument();
    // Passes the raw "voice" object next to the parsed settings; parsing has already established
    // that the target is an object with a valid voice chain.
    applyTarget(document, monitorKey, monitor, stored.value(monitorKey).toObject().value(QLatin1StringView("voice")).toObject());
    applyTarget(document, liveKey, live, stored.value(liveKey).toObject().value(QLatin1StringView("voice")).toObject());

    // The check needs a graph to fill, but the migration has no use for it and drops it.
    GraphSpec scratch;
    if (!validateSessionDocument(document, scratch, error))
        return false;
    // Assigned last, after the final read of stored, so stored and result may even be the same
    // object.
    result = document;
    return true;
}

} // namespace zolv::session
