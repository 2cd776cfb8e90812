// What the client looks at closely: the inspected effect, the audition of one effect and the
// inspected ducking relation. They change neither the document nor any stored setting; the engine
// keys each by the hash of its id (0 for none).

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/commands/effect_lookup.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/common/string_hash.h"
#include "core/session/effects/effect_kind.h"

#include <cmath>

namespace zolv::engine {

namespace {

// The explicit 0 for an empty id is needed because FNV-1a of an empty text is its nonzero start
// value, which the engine would take for the key of an effect.
std::uint64_t keyOf(const QString &id)
{
    return id.isEmpty() ? 0 : session::fnv1a64(id);
}

// Which effect types each audition mode can play.
bool auditionSuits(const QString &type, int mode)
{
    // Mode 0 does not get here, since the caller asks only for a nonzero mode. Modes 3 to 5 share
    // the default: every type effectKindFromType recognises will do, and so will any type starting
    // with "free.". The kind itself is thrown away; the call serves as a test of the type.
    switch (mode) {
    case 1: return type == QLatin1String("denoise") || type == QLatin1String("resonance");
    case 2: return type == QLatin1String("deesser");
    default: {
        session::EffectKind kind = session::EffectKind::Voice;
        return session::effectKindFromType(type, kind) || type.startsWith(QLatin1String("free."));
    }
    }
}

// The running outputs hold a monitor output on an endpoint the inventory lists.
bool monitorOutputOnline(const AudioRoutingState &routing)
{
    // Both ways of listening count: the main monitor's binding and the separate preview output.
    // One of them being present is enough.
    QStringList monitorEndpoints;
    for (const QJsonValue &value : routing.activeOutputBindings)
        if (value.toObject().value(QStringLiteral("id")) == QJsonValue(kMonitorBindingId))
            monitorEndpoints.append(value.toObject().value(QStringLiteral("endpointId")).toString());
    if (!routing.activePreviewOutput.isEmpty())
        monitorEndpoints.append(routing.activePreviewOutput.value(QStringLiteral("endpointId")).toString());
    // A binding can outlive its device, so the endpoints are looked up in the inventory. An
    // endpoint that is bound but no longer listed does not count as online.
    for (const QJsonValue &output : routing.deviceInventory.value(QStringLiteral("outputs")).toArray())
        if (monitorEndpoints.contains(output.toObject().value(QStringLiteral("id")).toString()))
            return true;
    return false;
}

} // namespace

// Serves two requests, told apart by the pluginView key. With it, a plug-in view is noted as open
// or closed. Without it, the id becomes the inspected effect, which effectAuditionCommand later
// requires, and an empty id closes the inspection.
QJsonObject Runtime::effectInspectCommand(const QJsonObject &args)
{
    SessionGraphState &state = *m_sessionGraph;
    const QString id = args.value(QStringLiteral("id")).toString();
    // This branch answers by itself and leaves the inspected effect, its analysis and a running
    // audition alone.
    if (args.contains(QStringLiteral("pluginView"))) {
        const QJsonValue view = args.value(QStringLiteral("pluginView"));
        if (!hasExactKeys(args, {"id", "pluginView"}) || !view.isBool() || !args.value(QStringLiteral("id")).isString()
            || id.isEmpty() || id.size() > 96)
            return makeResult(false, QStringLiteral("插件检查参数无效"));
        // Opening needs an existing vst3 effect. Closing skips that check, so the view of an
        // effect deleted in the meantime can still be taken off the set.
        if (view.toBool()) {
            const std::optional<LocatedEffect> effect = locateEffect(m_routing.sessionDocument, id);
            if (!effect || effect->effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
                return makeResult(false, QStringLiteral("插件实例不存在"));
            state.pluginViewIds.insert(id);
        } else {
            state.pluginViewIds.remove(id);
        }
        return makeResult(true, QString());
    }
    // An empty id is accepted without a lookup, since it means that nothing is inspected any more.
    if (!hasExactKeys(args, {"id"}) || !isShortString(args.value(QStringLiteral("id")))
        || (!id.isEmpty() && !locateEffect(m_routing.sessionDocument, id)))
        return makeResult(false, QStringLiteral("效果器实例不存在或检查参数无效"));
    WasapiAudio *engine = runningEngine();
    // Inspecting the same effect again is not a change: its analysis and its audition go on.
    if (id != state.inspectedEffectId) {
        // Another editor opens: the analysis measured around the one before is not its own.
        if (m_boundDeviceWork.audioDeviceControl)
            m_boundDeviceWork.audioDeviceControl->analyzerStatus = QJsonObject();
        // The audition of the one before ends.
        if (!state.auditionEffectId.isEmpty()) {
            // If the engine refuses to end the audition, the command stops here, and the recorded
            // audition and inspected id stay those of the earlier effect.
            QString error;
            if (engine && !engine->setEffectAudition(0, 0, error))
                return makeResult(false, error);
            state.auditionEffectId.clear();
            state.auditionMode = 0;
        }
    }
    // Recorded even with no engine running; the engine is told only if there is one.
    state.inspectedEffectId = id;
    if (engine)
        engine->setInspectedEffect(keyOf(id));
    return makeResult(true, QString());
}

// Starts an audition (modes 1 to 5 with an id) or stops it (mode 0 with an empty id). A start
// requires that effectInspectCommand has already made the same id the inspected one.
QJsonObject Runtime::effectAuditionCommand(const QJsonObject &args)
{
    SessionGraphState &state = *m_sessionGraph;
    const QJsonValue idValue = args.value(QStringLiteral("id"));
    const QJsonValue modeValue = args.value(QStringLiteral("mode"));
    const QString id = idValue.toString();
    const double number = modeValue.toDouble(-1.0);
    // Only whole numbers from 0 to 5 pass: 2.5 fails the floor test and 6 the range. The
    // conversion to int waits for this result, because converting a double outside the range of
    // int is undefined.
    const bool integral = modeValue.isDouble() && std::isfinite(number) && number == std::floor(number) && number >= 0.0 && number <= 5.0;
    const int mode = integral ? int(number) : -1;
    // The last test ties mode and id together: mode 0 with an id is refused, and so is mode 2
    // without one.
    if (!hasExactKeys(args, {"id", "mode"}) || !isShortString(idValue) || !integral || (mode == 0) != id.isEmpty())
        return makeResult(false, QStringLiteral("试听参数无效"));
    // A stop skips all these conditions, so an audition can be ended while the microphone is muted
    // or after the monitor device has gone.
    if (mode != 0) {
        const std::optional<LocatedEffect> effect = locateEffect(m_routing.sessionDocument, id);
        const QString type = effect ? effect->effect.value(QStringLiteral("type")).toString() : QString();
        // The test for a missing effect must stay first; the later line dereferences effect on the
        // strength of it.
        if (!effect || !auditionSuits(type, mode) || id != state.inspectedEffectId)
            return makeResult(false, QStringLiteral("此实例不支持该试听模式或编辑器未打开"));
        // Only this pairing asks for an enabled effect; other types and other modes are not held
        // to it.
        if (mode == 5 && type == QLatin1String("voicechanger") && effect->effect.value(QStringLiteral("enabled")) != QJsonValue(true))
            return makeResult(false, QStringLiteral("请先启用变声，再试听效果"));
        if (m_mixState.settings.micMuted || m_mixState.settings.emergency)
            return makeResult(false, QStringLiteral("静音锁定期间不能开启效果试听"));
        if (!runningEngine() || !nativeAudioRunning())
            return makeResult(false, QStringLiteral("请先启动音频并绑定本机监听输出"));
        if (!monitorOutputOnline(m_routing))
            return makeResult(false, QStringLiteral("没有已连接的本机监听输出"));
    }
    QString error;
    // A start has already made sure of a running engine, so a missing engine matters only for a
    // stop, which then just clears the record below.
    if (WasapiAudio *engine = runningEngine(); engine && !engine->setEffectAudition(keyOf(id), mode, error))
        return makeResult(false, error);
    state.auditionEffectId = id;
    state.auditionMode = mode;
    return makeResult(true, QString());
}

// Accepts three forms: both ids empty for no inspection, a mix alone, or a mix with a channel that
// has a send into it. For mix "m" and channel "c", one entry of sends must carry both ids.
QJsonObject Runtime::duckInspectCommand(const QJsonObject &args)
{
    const QJsonValue mixValue = args.value(QStringLiteral("mixId"));
    const QJsonValue targetValue = args.value(QStringLiteral("targetChannelId"));
    const QString mixId = mixValue.toString();
    const QString target = targetValue.toString();
    bool related = mixId.isEmpty() && target.isEmpty();
    if (!related && documentIds(m_routing.sessionDocument, QStringLiteral("mixes")).contains(mixId)) {
        related = target.isEmpty();
        for (const QJsonValue &send : m_routing.sessionDocument.value(QStringLiteral("sends")).toArray())
            related = related
                || (send.toObject().value(QStringLiteral("mixId")) == QJsonValue(mixId)
                    && send.toObject().value(QStringLiteral("channelId")) == QJsonValue(target));
    }
    // Values that are not text were read as empty above and could pass as the "nothing inspected"
    // form, so the check of the raw values here is what refuses them.
    if (!hasExactKeys(args, {"mixId", "targetChannelId"}) || !isShortString(mixValue) || !isShortString(targetValue) || !related)
        return makeResult(false, QStringLiteral("闪避混音或目标发送不存在"));
    m_sessionGraph->duckInspectMixId = mixId;
    m_sessionGraph->duckInspectTargetId = target;
    if (WasapiAudio *engine = runningEngine())
        engine->setDuckInspect(keyOf(mixId), keyOf(target));
    return makeResult(true, QString());
}

} // namespace zolv::engine
