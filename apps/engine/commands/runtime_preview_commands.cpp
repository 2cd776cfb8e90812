// The local preview: which mix is heard where ("previewSelect") and how loud ("previewGain",
// "previewMute"). The engine's monitor volume changes first; the Runtime and the store follow only
// when the engine took it.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/commands/output_binding_placement.h"
#include "apps/engine/control/control_reply.h"
#include "core/audio/engine/wasapi_audio.h"

#include <cmath>

namespace zolv::engine {

// Moves the preview to another mix or endpoint. All refusals of arguments come before
// applyOutputBindings; from there on a failure concerns bindings that may already have changed.
QJsonObject Runtime::previewSelectCommand(const QJsonObject &args)
{
    const QJsonValue endpointValue = args.value(QStringLiteral("endpointId"));
    const QJsonValue mixValue = args.value(QStringLiteral("mixId"));
    if (!hasExactKeys(args, {"endpointId", "left", "mixId", "replace", "right"}) || !endpointValue.isString()
        || !mixValue.isString() || !args.value(QStringLiteral("replace")).isBool())
        return makeResult(false, QStringLiteral("监听选择参数无效"));
    const QString endpointId = endpointValue.toString();
    const QString mixId = mixValue.toString();
    const QJsonValue left = args.value(QStringLiteral("left"));
    const QJsonValue right = args.value(QStringLiteral("right"));
    // The mix has to exist even when the endpoint is empty, because following the main monitor
    // still selects a mix.
    if (!documentIds(m_routing.sessionDocument, QStringLiteral("mixes")).contains(mixId))
        return makeResult(false, QStringLiteral("监听混音组不存在"));
    // A channel count below 1 is taken to mean that the endpoint is not present.
    if (!endpointId.isEmpty() && endpointChannelCount(endpointId, false) < 1)
        return makeResult(false, QStringLiteral("请选择当前存在的本机监听设备"));
    // No endpoint: the preview follows the main monitor on its own pair.
    if (endpointId.isEmpty() && (!left.isDouble() || left.toDouble() != 0.0 || !right.isDouble() || right.toDouble() != 1.0))
        return makeResult(false, QStringLiteral("跟随主监听时使用其原有声道对"));

    // The preview object stays empty when the main monitor is followed; only a chosen endpoint
    // fills it.
    QJsonObject preview;
    QJsonArray outputs = outputBindingsInForce();
    if (!endpointId.isEmpty()) {
        preview = QJsonObject{{QStringLiteral("endpointId"), endpointId}, {QStringLiteral("left"), left}, {QStringLiteral("right"), right}};
        // A conflict arrives as a finished reply and ends the command before the bindings in force
        // are touched. The same outputs list goes on to applyOutputBindings.
        if (const auto conflict = clearPreviewPair(outputs, endpointId, left, args.value(QStringLiteral("replace")).toBool()))
            return *conflict;
    }
    QString error;
    if (!applyOutputBindings(outputs, error, &preview, mixId))
        return makeResult(false, error);
    // Works on a copy of the settings with previewLive switched off, handed to applyPanelScene as
    // a whole.
    session::MixSettings settings = m_mixState.settings;
    settings.previewLive = false;
    // The new bindings are already applied at this point, so a failure is latched as an audio
    // fault and not just answered as a refused argument.
    if (!applyPanelScene(settings, error)) {
        latchAudioFault(error, false);
        return makeResult(false, error);
    }
    // The reply is made in the callback, so the client hears of success, and the state is
    // published, only after the settings were written.
    return persistRoutingSettingsThen(QStringLiteral("previewSelect"), m_routing.sceneName,
                                      [this](bool written, const QString &writeError) {
                                          if (!written)
                                              return makeResult(false, writeError);
                                          publishState(true);
                                          return makeResult(true, QString());
                                      });
}

// Handles both level operations. Each starts from the gain and mute in force and replaces one of
// them, so the other is sent and stored unchanged.
QJsonObject Runtime::previewLevelCommand(const QString &op, const QJsonObject &args)
{
    float gain = m_mixState.previewGain;
    bool muted = m_mixState.previewMuted;
    if (op == QLatin1String("previewGain")) {
        const QJsonValue gainDb = args.value(QStringLiteral("gainDb"));
        // Both ends of the range are allowed. The decibels become a linear factor: 0 dB gives 1.0,
        // -20 dB gives 0.1 and -60 dB gives 0.001.
        const bool valid = hasExactKeys(args, {"gainDb"})
            && (gainDb.isNull() || (gainDb.isDouble() && gainDb.toDouble() >= -60.0 && gainDb.toDouble() <= 0.0));
        if (!valid)
            return makeResult(false, QStringLiteral("耳机衰减需为 -60 至 0 dB 或静音"));
        // null is silence, not the quietest step.
        gain = gainDb.isNull() ? 0.0f : float(std::pow(10.0, gainDb.toDouble() / 20.0));
    } else {
        if (!hasExactKeys(args, {"muted"}) || !args.value(QStringLiteral("muted")).isBool())
            return makeResult(false, QStringLiteral("耳机静音开关无效"));
        muted = args.value(QStringLiteral("muted")).toBool();
    }
    QString error;
    // Muting sends 0 to the engine but keeps gain as it is. With a gain of 0.1, mute sends 0.0 and
    // a later unmute sends 0.1 again. Without an engine the values are only recorded.
    if (WasapiAudio *engine = runningEngine(); engine && !engine->setMonitorVolume(muted ? 0.0f : gain, &error))
        return makeResult(false, error);
    m_mixState.previewGain = gain;
    m_mixState.previewMuted = muted;
    // The stored gain is the linear factor, not decibels: -20 dB is kept as about 0.1.
    m_seams.settings->setValue(QStringLiteral("devices/previewGainV1"), double(gain));
    m_seams.settings->setValue(QStringLiteral("devices/previewMutedV1"), muted);
    publishState(true);
    return makeResult(true, QString());
}

} // namespace zolv::engine
