/*
 * Builds the default JSON records for new session objects and finds the source that would break a
 * mix's exclusions. A new mix is put together in layers: duckFromMixSettings turns default
 * settings into a duck, then defaultDuckTuning is written over it and the protection is added. The
 * functions keep no state and return fresh values, so editing and validation may call them in any
 * order.
 */
#include "core/session/document/session_records.h"

#include <QJsonArray>

namespace zolv::session {

namespace {

constexpr int kUnityLevelDb = 0;
const QString kDuckTriggerChannel = QStringLiteral("channel-mic");

} // namespace

QJsonObject makeSourceRecord(const QString &id, const QString &name)
{
    // The empty identity is exempt from the repeated-identity test in validation, so several new
    // sources can exist side by side.
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("kind"), QStringLiteral("device")},
        {QStringLiteral("identity"), QStringLiteral("")},
        {QStringLiteral("microphone"), false},
    };
}

QJsonObject makeChannelRecord(const QString &id, const QString &name)
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("icon"), QStringLiteral("input")},
        {QStringLiteral("sourceIds"), QJsonArray()},
        {QStringLiteral("gainDb"), kUnityLevelDb},
        {QStringLiteral("muted"), false},
        {QStringLiteral("effects"), QJsonArray()},
    };
}

QJsonObject makeSendRecord(const QString &id)
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("channelId"), QStringLiteral("")},
        {QStringLiteral("mixId"), QStringLiteral("")},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("gainDb"), kUnityLevelDb},
        {QStringLiteral("muted"), false},
        {QStringLiteral("effects"), QJsonArray()},
    };
}

QJsonObject makeMixRecord(const QString &id, const QString &name)
{
    QJsonObject duck = duckFromMixSettings(MixTargetSettings{});
    const QJsonObject tuning = defaultDuckTuning();
    // insert replaces a member of the same name. The eight members both objects have therefore
    // come from the tuning, "mode" and "onlyVoice" are added, and the switch, trigger, "music" and
    // "system" stay as the settings gave them: fourteen members in all.
    for (auto it = tuning.constBegin(); it != tuning.constEnd(); ++it)
        duck.insert(it.key(), it.value());
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("icon"), QStringLiteral("output")},
        {QStringLiteral("gainDb"), kUnityLevelDb},
        {QStringLiteral("muted"), false},
        {QStringLiteral("effects"), QJsonArray()},
        {QStringLiteral("protection"), defaultMixProtection()},
        {QStringLiteral("duck"), duck},
    };
}

QJsonObject defaultMixProtection()
{
    // These values lie inside the ranges of checkProtection, for example a ceiling of -1 within
    // -12 to -0.1; a default moved outside them would make validation refuse a new mix that keeps
    // it.
    return QJsonObject{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("ceilingDb"), -1},
        {QStringLiteral("releaseMs"), 80},
        {QStringLiteral("truePeak"), true},
        {QStringLiteral("lookaheadMs"), 2},
    };
}

QJsonObject defaultDuckTuning()
{
    return QJsonObject{
        {QStringLiteral("thresholdDb"), -32},
        {QStringLiteral("attenuationDb"), -6},
        {QStringLiteral("attackMs"), 25},
        {QStringLiteral("holdMs"), 200},
        {QStringLiteral("releaseMs"), 400},
        {QStringLiteral("hysteresisDb"), 3},
        {QStringLiteral("sidechainHPHz"), 80},
        {QStringLiteral("detector"), 0},
        {QStringLiteral("mode"), 0},
        {QStringLiteral("onlyVoice"), false},
    };
}

QJsonObject duckFromMixSettings(const MixTargetSettings &target)
{
    // Only the lowest bit of duck is the switch: 1 and 3 give true, 2 gives false. Widening a
    // float is exact, so 0.1f is stored as 0.10000000149011612 rather than 0.1.
    return QJsonObject{
        {QStringLiteral("enabled"), (target.duck & 1u) != 0},
        {QStringLiteral("triggerChannelId"), kDuckTriggerChannel},
        {QStringLiteral("thresholdDb"), static_cast<double>(target.duckThresholdDb)},
        {QStringLiteral("attenuationDb"), static_cast<double>(target.duckAttenuationDb)},
        {QStringLiteral("attackMs"), static_cast<double>(target.duckAttackMs)},
        {QStringLiteral("holdMs"), static_cast<double>(target.duckHoldMs)},
        {QStringLiteral("releaseMs"), static_cast<double>(target.duckReleaseMs)},
        {QStringLiteral("hysteresisDb"), static_cast<double>(target.duckHysteresisDb)},
        {QStringLiteral("sidechainHPHz"), static_cast<double>(target.duckSidechainHPHz)},
        {QStringLiteral("music"), target.duckMusic},
        {QStringLiteral("system"), target.duckSystem},
        {QStringLiteral("detector"), static_cast<int>(target.duckDetector)},
    };
}

QString firstExcludedSource(const QJsonObject &channel, const QJsonObject &mix)
{
    const QJsonArray excluded = mix.value(QLatin1StringView("excludedSourceIds")).toArray();
    const QJsonArray sourceIds = channel.value(QLatin1StringView("sourceIds")).toArray();
    for (const QJsonValue &source : sourceIds) {
        // With channel sources [a, b, c] and exclusions [c, b] the answer is b, as the channel's
        // order decides. Only the first hit is reported.
        if (excluded.contains(source))
            return source.toString();
    }
    return QString();
}

} // namespace zolv::session
