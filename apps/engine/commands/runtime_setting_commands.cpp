// The settings operations: "set" of one mix-settings field, the monitor copy policy and the audio
// mode; and the one entry by which the dispatcher hands the settings, binding, monitor, preview,
// inspection, preset and comparison rows to their handlers.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/settings/monitor_settings.h"

namespace zolv::engine {

namespace {

// The one path whose change goes through plug-in parking or unmute preparation, and which is
// stored under a key of its own.
const QString kMicMuted = QStringLiteral("micMuted");

// Either field of the pair matches, and setCommand then stores both, so the saved switch and
// threshold come from the same settings.
bool isNoiseGatePath(const QString &path)
{
    return path == QLatin1String("microphoneNoiseGate") || path == QLatin1String("microphoneNoiseGateThresholdDb");
}

} // namespace

// The first matching name takes the request. Only the output binding row receives `internal`, and
// a name that no row takes ends in a failed reply that quotes it.
QJsonObject Runtime::commandRow(const QString &op, const QJsonObject &args, bool internal)
{
    if (op == QLatin1String("set"))
        return setCommand(args);
    if (op == QLatin1String("sessionBind") || op == QLatin1String("sessionUnbind") || op == QLatin1String("monitorSelect"))
        return outputBindingCommand(op, args, internal);
    if (op == QLatin1String("sourceInputBind") || op == QLatin1String("sourceInputUnbind"))
        return inputBindingCommand(op, args);
    if (op == QLatin1String("previewSelect"))
        return previewSelectCommand(args);
    if (op == QLatin1String("previewGain") || op == QLatin1String("previewMute"))
        return previewLevelCommand(op, args);
    if (op == QLatin1String("monitorCopyPolicy"))
        return monitorCopyPolicyCommand(args);
    if (op == QLatin1String("audioMode"))
        return audioModeCommand(args);
    if (op == QLatin1String("effectInspect"))
        return effectInspectCommand(args);
    if (op == QLatin1String("effectAudition"))
        return effectAuditionCommand(args);
    if (op == QLatin1String("duckInspect"))
        return duckInspectCommand(args);
    // Answered here from the session document held in memory, with no handler behind it.
    if (op == QLatin1String("sessionSnapshot"))
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("schemaVersion"), 5},
                           {QStringLiteral("document"), m_routing.sessionDocument}};
    if (op == QLatin1String("preset"))
        return presetCommand(args);
    if (op == QLatin1String("effectAB"))
        return effectComparisonCommand(args);
    return makeResult(false, QStringLiteral("不支持的操作：") + op);
}

bool Runtime::nativeAudioRunning() const
{
    // Either flag is enough. Without a bound device control only the first one counts.
    return m_audioState.running || (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->audioRunning);
}

int Runtime::endpointChannelCount(const QString &endpointId, bool input) const
{
    // 0 also stands for "not known yet", so a caller cannot read it as proof that the endpoint has
    // no channels.
    if (!m_discovery.inventoryReady)
        return 0;
    return InventoryStartServices(&m_routing.deviceInventory).endpointChannelCount(endpointId, input);
}

QJsonObject Runtime::setCommand(const QJsonObject &args)
{
    // The edit is made on a copy, so a refused path or value leaves the settings in use as they
    // were.
    session::MixSettings settings = m_mixState.settings;
    const QString path = args.value(QStringLiteral("path")).toString();
    QString error;
    if (!session::applyMonitorSettings(path, args.value(QStringLiteral("value")), settings, error))
        return makeResult(false, error);

    if (path == kMicMuted) {
        // A repeated unmute joins the preparation already under way and is answered as pending,
        // without starting a second one.
        if (!settings.micMuted && isMicUnmutePreparing())
            return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}, {QStringLiteral("pending"), true}};
        // Reached by a mute, or by an unmute with none in preparation. A mute therefore withdraws
        // an unmute that has not finished yet.
        cancelMicUnmutePreparation();
        // The plug-ins are parked before the mute reaches the engine.
        if (settings.micMuted) {
            parkMicrophonePlugins();
        } else {
            QJsonObject reply;
            // A filled reply ends the command here, before the scene is applied. An empty one
            // means that the unmute goes on below.
            prepareMicUnmute(reply);
            if (!reply.isEmpty())
                return reply;
        }
    }
    // Applying comes before storing, so a refused scene writes nothing to the settings store.
    if (!applyPanelScene(settings, error, path == QLatin1String("outputMuted")))
        return makeResult(false, error);

    SettingsStore &store = *m_seams.settings;
    // The values are read back from the applied settings, not from the request. After sync() the
    // status tells whether they were written; a failed reply at this point reports the save only,
    // as the new values are already in effect.
    if (isNoiseGatePath(path)) {
        store.setValue(QStringLiteral("input/noiseGateEnabledV1"), m_mixState.settings.microphoneNoiseGate);
        store.setValue(QStringLiteral("input/noiseGateThresholdV1"), double(m_mixState.settings.microphoneNoiseGateThresholdDb));
        store.sync();
        if (store.status() != QSettings::NoError)
            return makeResult(false, QStringLiteral("底噪保护已应用，但保存失败"));
    }
    if (path == kMicMuted) {
        store.setValue(QStringLiteral("safety/userMicMuted"), m_mixState.settings.micMuted);
        store.sync();
        if (store.status() != QSettings::NoError)
            return makeResult(false, QStringLiteral("麦克风静音状态已应用，但保存失败"));
    }
    // For other paths this deferred save is the only one that the method asks for.
    scheduleSceneSave();
    return makeResult(true, QString());
}

QJsonObject Runtime::monitorCopyPolicyCommand(const QJsonObject &args)
{
    const QJsonValue policy = args.value(QStringLiteral("policy"));
    // Comparing whole JSON values also turns away a policy that is not a string, and an extra key
    // fails the exact-key check.
    if (!hasExactKeys(args, {"policy"}) || (policy != QJsonValue(QStringLiteral("protect")) && policy != QJsonValue(QStringLiteral("allow-copy"))))
        return makeResult(false, QStringLiteral("请选择保护本机监听或明确允许重复监听"));
    WasapiAudio *engine = runningEngine();
    // An engine object alone is not enough: the policy belongs to a running capture.
    if (!engine || !nativeAudioRunning())
        return makeResult(false, QStringLiteral("请先启动原生音频后选择当前采集的监听策略"));
    QString error;
    // Only two values get this far: "allow-copy" passes true and "protect" passes false.
    if (!engine->setMonitorCopyPolicy(policy == QJsonValue(QStringLiteral("allow-copy")), error))
        return makeResult(false, error);
    publishState(true);
    return makeResult(true, QString());
}

QJsonObject Runtime::audioModeCommand(const QJsonObject &args)
{
    const QString mode = args.value(QStringLiteral("mode")).toString();
    // toString() gives an empty text for a number or a missing value, which matches neither mode.
    if (!hasExactKeys(args, {"mode"}) || !args.value(QStringLiteral("mode")).isString()
        || (mode != QLatin1String("shared") && mode != QLatin1String("exclusive-low-latency")))
        return makeResult(false, QStringLiteral("请选择共享或独占低延迟模式"));
    if (nativeAudioRunning())
        return makeResult(false, QStringLiteral("请先停止音频，再更换设备模式"));
    // The mode is captured by value because the callback may run after this method has returned.
    // The mode in memory changes only once the write has succeeded, so a failed write leaves the
    // old mode both in use and in the reply's meaning.
    return writeRoutingSettingsThen(QStringLiteral("audioMode"), SettingsBatch{{QStringLiteral("devices/audioMode"), mode}},
                                    [this, mode](bool written, const QString &error) {
                                        if (!written)
                                            return makeResult(false, error);
                                        m_routing.audioMode = mode;
                                        publishState(true);
                                        return makeResult(true, QString());
                                    });
}

} // namespace zolv::engine
