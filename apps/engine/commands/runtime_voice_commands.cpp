// "voicePatch", "copyVoice" and the version 4 "preset": changes of the monitor and live targets'
// ducking and voice chains. Each edits a copy of the mix settings and applies it whole, so that a
// refusal changes nothing; the panel is saved with the scene by the deferred scene save.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "core/session/settings/monitor_settings.h"

namespace zolv::engine {

namespace {

const QString kMonitorTarget = QStringLiteral("monitor");
const QString kLiveTarget = QStringLiteral("live");

// The mix target a "monitor" or "live" value names; null for anything else.
session::MixTargetSettings *namedTarget(const QJsonValue &name, session::MixSettings &settings)
{
    if (name == QJsonValue(kMonitorTarget))
        return &settings.monitor;
    if (name == QJsonValue(kLiveTarget))
        return &settings.live;
    return nullptr;
}

// The ducking and the voice chain of a target; its levels and mutes are not part of it.
void copyVoiceProcessing(const session::MixTargetSettings &from, session::MixTargetSettings &to)
{
    to.duck = from.duck;
    to.duckThresholdDb = from.duckThresholdDb;
    to.duckAttenuationDb = from.duckAttenuationDb;
    to.duckAttackMs = from.duckAttackMs;
    to.duckHoldMs = from.duckHoldMs;
    to.duckReleaseMs = from.duckReleaseMs;
    to.duckMusic = from.duckMusic;
    to.duckSystem = from.duckSystem;
    to.duckHysteresisDb = from.duckHysteresisDb;
    to.duckSidechainHPHz = from.duckSidechainHPHz;
    to.duckDetector = from.duckDetector;
    to.voice = from.voice;
}

// What a voice chain's denoise switch answers while the RNNoise states could not be allocated.
const QString kVoiceDenoiseNotPrepared = QStringLiteral("人声降噪无法准备：降噪状态的内存分配失败，降噪保持关闭");

bool voiceDenoises(const session::MixTargetSettings &target)
{
    return target.voice.denoise;
}

// Whether `next` turns a target's denoise switch on that `current` has off (whether or not the
// target's chain is enabled).
bool switchesVoiceDenoiseOn(const session::MixSettings &current, const session::MixSettings &next)
{
    return (voiceDenoises(next.monitor) && !voiceDenoises(current.monitor))
        || (voiceDenoises(next.live) && !voiceDenoises(current.live))
        || (voiceDenoises(next.bus2Target) && !voiceDenoises(current.bus2Target))
        || (voiceDenoises(next.bus3Target) && !voiceDenoises(current.bus3Target));
}

} // namespace

QJsonObject Runtime::voiceOrSceneCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("voicePatch"))
        return voicePatchCommand(args);
    if (op == QLatin1String("copyVoice"))
        return copyVoiceCommand(args);
    if (op == QLatin1String("preset"))
        return panelPresetCommand(args);
    if (op == QLatin1String("sceneSave"))
        return sceneSaveCommand();
    return sceneCommand(op, args);
}

bool Runtime::refreshCapturesAfterPanelChange(QString &error)
{
    if (!runningEngine() || !nativeAudioRunning())
        return true;
    for (const QString &sourceId : m_applicationSources.selections.keys())
        m_seams.externalSources->refreshProcessTreeCapture(sourceId);
    // A capture that failed may have stopped audio with a fault.
    if (runningEngine())
        return true;
    error = m_errorText;
    return false;
}

QJsonObject Runtime::applyPanelChange(const session::MixSettings &settings)
{
    // A denoise that cannot run is refused, never acknowledged with the sound untouched.
    if (!m_mixState.voiceChain->denoisePrepared() && switchesVoiceDenoiseOn(m_mixState.settings, settings))
        return makeResult(false, kVoiceDenoiseNotPrepared);
    QString error;
    if (!applyPanelScene(settings, error))
        return makeResult(false, error);
    scheduleSceneSave();
    return makeResult(true, QString());
}

QJsonObject Runtime::voicePatchCommand(const QJsonObject &args)
{
    const QString bus = args.value(QStringLiteral("bus")).toString();
    const QJsonValue values = args.value(QStringLiteral("values"));
    session::MixSettings settings = m_mixState.settings;
    if (!hasExactKeys(args, {"bus", "values"}) || !namedTarget(args.value(QStringLiteral("bus")), settings)
        || !values.isObject() || values.toObject().isEmpty())
        return makeResult(false, QStringLiteral("处理参数需要 monitor/live 目标和非空 values"));
    const QJsonObject patch = values.toObject();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        QString reason;
        const bool duckKey = it.key().startsWith(QLatin1String("duck"));
        const QString path = bus + (duckKey ? QStringLiteral(".") : QStringLiteral(".voice.")) + it.key();
        if (it.key().contains(QLatin1Char('.')) || !session::applyMonitorSettings(path, it.value(), settings, reason))
            return makeResult(false, reason.isEmpty() ? QStringLiteral("非法处理参数") : reason);
    }
    return applyPanelChange(settings);
}

QJsonObject Runtime::copyVoiceCommand(const QJsonObject &args)
{
    session::MixSettings settings = m_mixState.settings;
    const QJsonValue from = args.value(QStringLiteral("from"));
    const QJsonValue to = args.value(QStringLiteral("to"));
    session::MixTargetSettings *source = namedTarget(from, settings);
    session::MixTargetSettings *destination = namedTarget(to, settings);
    if (!hasExactKeys(args, {"from", "to"}) || !source || !destination || from == to)
        return makeResult(false, QStringLiteral("处理链复制需要不同的 monitor/live 来源和目标"));
    copyVoiceProcessing(*source, *destination);
    return applyPanelChange(settings);
}

QJsonObject Runtime::panelPresetCommand(const QJsonObject &args)
{
    for (const QString &key : args.keys()) {
        if (key != QLatin1String("version") && key != kMonitorTarget && key != kLiveTarget)
            return makeResult(false, QStringLiteral("不支持的预设字段：") + key);
    }
    const QJsonValue monitor = args.value(kMonitorTarget);
    const QJsonValue live = args.value(kLiveTarget);
    if (args.value(QStringLiteral("version")) != QJsonValue(4) || !monitor.isObject() || !live.isObject())
        return makeResult(false, QStringLiteral("预设必须为版本 4 并包含监听/直播总线"));
    session::MixSettings settings = m_mixState.settings;
    QString error;
    if (!readSceneTargetSettings(monitor.toObject(), kMonitorTarget, settings, error)
        || !readSceneTargetSettings(live.toObject(), kLiveTarget, settings, error) || !applyPanelScene(settings, error))
        return makeResult(false, error);
    m_routing.sceneName = QStringLiteral("custom");
    scheduleSceneSave();
    if (!refreshCapturesAfterPanelChange(error))
        return makeResult(false, error);
    refreshExternalSources();
    return makeResult(true, QString());
}

} // namespace zolv::engine
