// The audio lifecycle on the Runtime: the fault latch and the emergency flush, the full audio stop,
// and the control operations that start, recover, stop, mute and end audio.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/lifecycle/audio_fault_latch.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/scenes/panel_flushes.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/scenes/panel_settings_checks.h"
#include "apps/engine/scenes/preview_live_setting.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_validation.h"

#include <QDateTime>
#include <QSet>
#include <QtMath>

#include <algorithm>

namespace zolv::engine {

namespace {

// Settings key for the stored emergency mute. userEmergencyCommand writes true early in a panic,
// but writes false only after every other step of a resume that can fail.
const QString kLifecycleEmergencyKey = QStringLiteral("safety/userEmergency");
const QString kRecoverNeedsRouting = QStringLiteral("恢复音频需要明确的手动设备路由。");
const QString kRecoverNeedsConnection = QStringLiteral("恢复音频需要当前控制连接与有效设备路由。");
const QString kRecoverNeedsFaultState = QStringLiteral("恢复音频需要准确的当前故障状态，请刷新后重试。");
const QString kLifecycleResumeBlocked =
    QStringLiteral("音频故障或准备工作尚未完成，已保持静音；请等待完成或恢复音频后再解除静音");
const QString kEmergencyNotStored = QStringLiteral("无法保存安全静音状态，保持静音");
const QString kClaimChanged = QStringLiteral("安全状态已改变，本次未解除静音；请检查当前音频状态后重试");
const QString kLiveFlushUnconfirmed = QStringLiteral("直播端点清空确认失败，保持紧急静音");
const QString kOutputMuteUnconfirmed = QStringLiteral("输出静音清空确认失败");
const QString kLiveEndpointUnconfirmed = QStringLiteral("直播端点清空确认失败");
const QString kOtherFault = QStringLiteral("发生其它音频故障，自动恢复已停止");

// "expectedFaultEpoch" as a whole number within 0..2^32-1, or nothing.
std::optional<std::uint32_t> epochArgument(const QJsonValue &value)
{
    // A missing argument arrives as an undefined JSON value, not a number, so it ends here as well
    // as a string or null does.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range test has to come before the cast, since converting a double outside the target's
    // range is undefined in C++. 4294967295.0 is exact in a double. As examples, 7.0 yields 7,
    // while 7.5 is refused because its floor is 7.
    if (!qIsFinite(number) || number < 0.0 || number > 4294967295.0 || number != std::floor(number))
        return std::nullopt;
    return std::uint32_t(number);
}

} // namespace

// Turns any audio fault into one state: ownership word latched, safetyStop at 1, audio stopped,
// message published. The order matters, because the engine can only be questioned before stopAudio
// drops it. Nothing here lowers safetyStop again; without a running session, that is the last part
// of a successful resume in userEmergencyCommand.
void Runtime::latchAudioFault(const QString &message, bool deviceChange)
{
    WasapiAudio *engine = runningEngine();
    const bool timedOut = engine && engine->controlAckTimedOut();
    const bool pathFailure = engine && engine->confirmedPathFailure();
    // A device change belongs to the device-change handling's own recovery.
    if (!deviceChange) {
        // Automatic recovery is armed only for a control timeout or a confirmed path failure. Any
        // other fault, and also a refused arming, cancels recovery, so that an unrelated fault is
        // not answered by a restart.
        const bool armed = (timedOut || pathFailure) && m_seams.recovery->armAudioRecovery(timedOut, pathFailure);
        if (!armed)
            m_seams.recovery->cancelAudioRecovery(kOtherFault, false);
    }
    // The word is latched before the log line is written, so the line shows the word as the fault
    // left it, together with the generation from before the stop.
    AudioOwnershipWord &word = *m_audioState.ownershipClaim.word();
    latchWordForFault(word);
    qWarning().noquote() << audioFaultLine(classifyAudioFault(deviceChange, timedOut, pathFailure), m_routing.ownerGeneration,
                                           m_audioState.ownershipClaim.generation(), word.load(),
                                           QDateTime::currentMSecsSinceEpoch());
    m_audioState.safetyStop.exchange(1);
    m_mixState.voiceChain->applySettings(m_mixState.settings);
    stopAudio();
    // stopAudio may have destroyed the engine, so this pointer is only tested as a record that an
    // engine ran when the fault came in. It must not be dereferenced from here on.
    if (engine)
        m_seams.recovery->followStoppedEngine();
    // Callers that pass a constant text, such as engageEmergencyMute, copy their own error from
    // this member after the call.
    m_errorText = message;
    publishState(false);
}

// Flushes the chosen outputs in three stages: the fallback path, the engine if one runs, and the
// live endpoint if live is asked for. With no engine and no running transport it simply succeeds.
// A false return means that the fault is already latched and the audio stopped, so callers need
// only pass the error on.
bool Runtime::engageEmergencyMute(bool monitor, bool live, QString &error, bool confirm)
{
    // The fallback path's outputs drop what they hold at their next read.
    m_audioState.qtPath->requestFlush(monitor, live);
    if (WasapiAudio *engine = runningEngine()) {
        if (!engine->engageEmergencyMute(monitor, live, error, confirm)) {
            latchAudioFault(error, false);
            return false;
        }
    }
    if (!live || !endpointTransportRunning())
        return true;
    // The old value is kept and put back rather than written as 0. When userEmergencyCommand has
    // already raised safetyStop to 1, before is 1 and the gate stays closed after a successful
    // resync. On failure it is not put back at all.
    const quint8 before = m_audioState.safetyStop.exchange(1);
    if (resyncEndpointTransport()) {
        m_audioState.safetyStop.exchange(before);
        return true;
    }
    latchAudioFault(kLiveFlushUnconfirmed, false);
    error = m_errorText;
    return false;
}

// Ends the audio in one of two ways. What both need comes first: effect loads, clips, the fallback
// path and the capture recheck. If stopAudioDevices then returns true, a short branch finishes the
// job; otherwise the Runtime tears down the engine, sources and live endpoint itself, in the order
// below.
void Runtime::stopAudio()
{
    // Sound-effect loads wait for idle audio: the queue goes and queued cues show "unloaded".
    m_seams.soundEffects->invalidateEffectLoads(true);
    // No clip plays on without the engine that rendered it.
    for (SoundEffectReader &record : effectPlaybackRecords()) {
        record.playing = false;
        record.reader.reset();
    }
    // The fallback path's capture, outputs and streams go with the audio, and its meters with them.
    m_audioState.qtPath->release();
    if (m_boundDeviceWork.faultTick)
        m_boundDeviceWork.faultTick->fallbackPathMetering = false;
    if (m_boundDeviceWork.startServices)
        m_boundDeviceWork.startServices->recheckApplicationCaptures();
    // On true, only the Runtime's own share is left: the tuning run, the running flag, its engine
    // and the stop count. The longer teardown below must not run as well.
    if (stopAudioDevices()) {
        m_seams.tuning->cancelTuning();
        m_audioState.running = false;
        m_audioState.engine.reset();
        // Whatever waits for the next audio stop (a route stop's rest, a capture started for this
        // run) must see this one too.
        m_runningAudio.countStop();
        return;
    }
    // One of the two calls moves the ownership on, before the engine is stopped. The direct
    // advance serves a Runtime that has no device control bound.
    if (m_boundDeviceWork.audioDeviceControl)
        m_boundDeviceWork.audioDeviceControl->advanceForStop();
    else
        m_audioState.ownershipClaim.advance();
    m_runningAudio.countStop();
    // Stays set through the whole teardown, including the pending lifecycle step below, and is
    // lowered only after the voice chain has been reset. An early return added in between would
    // leave it set.
    m_runningAudio.stopping = true;
    // Every stop ends a tuning run, also one whose devices stop later.
    m_seams.tuning->cancelTuning();
    m_audioState.running = false;
    // The engine is told to stop before it is destroyed, and it is gone before the sources it may
    // read from are cleared further down.
    if (m_audioState.engine) {
        m_audioState.engine->stop();
        m_audioState.engine.reset();
    }
    cancelPendingStateSaves();
    if (m_boundDeviceWork.audioDeviceControl)
        m_boundDeviceWork.audioDeviceControl->applicationSources.clear();
    m_runningAudio.clearMeters();
    // Changed before the voice chain takes the settings below, so that a sidechain audition does
    // not carry over into the next run.
    m_mixState.settings.sidechainAudition = session::SidechainAuditionOff;
    m_seams.liveEndpoint->stop();
    m_runningAudio.liveEndpointActive = false;
    m_runningAudio.unloadQueuedCues();
    // Runs once the engine, the application sources and the live endpoint are gone, but while
    // stopping is still set.
    m_runningAudio.runPendingLifecycleStep();
    m_mixState.voiceChain->applySettings(m_mixState.settings);
    m_mixState.voiceChain->reset();
    m_runningAudio.stopping = false;
    // The Windows output is restored last among the device steps, when neither the engine nor the
    // live endpoint runs any more.
    if (m_boundDeviceWork.startServices)
        m_boundDeviceWork.startServices->restoreWindowsOutputAfterStop();
    awaitAudioRetirement();
}

QJsonObject Runtime::acceptedLifecycleReply(QJsonObject reply) const
{
    // Marks a reply as accepted and adds the ownership as it stands after the command's own
    // changes. Callers must therefore do their work first and build the reply last.
    reply.insert(QStringLiteral("accepted"), true);
    // A reply that already states pending keeps its value: stop can answer false when no device
    // work is left, while start and recovery fall back to true.
    if (!reply.contains(QStringLiteral("pending")))
        reply.insert(QStringLiteral("pending"), true);
    // Both numbers travel as decimal strings, because a JSON number is read as a double, which
    // holds whole numbers exactly only up to 2^53.
    reply.insert(QStringLiteral("generation"), QString::number(m_audioState.ownershipClaim.generation()));
    reply.insert(QStringLiteral("gateToken"), QString::number(ownership::tokenOf(m_audioState.ownershipClaim.wordValue())));
    return reply;
}

QJsonObject Runtime::lifecycleCommand(const QString &op, const QJsonObject &args)
{
    // Sends an operation to its handler. A name that is not matched here falls through to
    // userEmergencyCommand, where "panic" engages the mute and anything else counts as a resume. A
    // new operation therefore needs its own branch above the last line.
    if (op == QLatin1StringView("start")) {
        QString error;
        // No fault epoch is passed for a plain start; audioRecoverCommand calls the same checks
        // with the epoch the client named.
        const bool ok = checkStartPreconditions(args, error, std::nullopt);
        QJsonObject reply = makeResult(ok, error);
        if (!ok)
            return reply;
        reply.insert(QStringLiteral("startupRouting"), resolveRoutingReadiness());
        return acceptedLifecycleReply(reply);
    }
    if (op == QLatin1StringView("audioRecover"))
        return audioRecoverCommand(args);
    if (op == QLatin1StringView("stop")) {
        // The stop comes before the reply is built, so pending tells whether device work is still
        // engaged after it.
        stopAudio();
        return acceptedLifecycleReply(
            QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pending"), m_seams.deviceWork->isAudioEngaged()}});
    }
    return userEmergencyCommand(op == QLatin1StringView("panic"));
}

QJsonObject Runtime::audioRecoverCommand(const QJsonObject &args)
{
    // QJsonObject returns its keys sorted, so comparing whole lists works whatever order the
    // client sent, and one extra key is enough to refuse the request.
    const QStringList keys = args.keys();
    const bool withStartup = args.contains(QStringLiteral("startup"));
    const bool keysAllowed = keys == QStringList{QStringLiteral("expectedFaultEpoch")}
        || keys == QStringList{QStringLiteral("expectedFaultEpoch"), QStringLiteral("startup")};
    // The word is read once, so that epoch, latch flag and saturation are all judged on the same
    // value even if it changes meanwhile.
    const std::uint64_t word = m_audioState.ownershipClaim.wordValue();
    const std::optional<std::uint32_t> epoch = epochArgument(args.value(QStringLiteral("expectedFaultEpoch")));
    // Recovery is tied to the fault the client has seen. If the word is at epoch 5 and the client
    // sends 4, a newer fault has come in and the request is refused. An unlatched word is refused
    // too, as there is nothing to recover from.
    if (!keysAllowed || !epoch || *epoch != ownership::epochOf(word) || !(ownership::flagsOf(word) & ownership::kLatched)
        || ownership::isSaturated(word))
        return makeResult(false, kRecoverNeedsRouting);
    // Without a startup object the present routing is restored, so it must have been initialised.
    // A request that brings its own routing does not need that.
    if (!connectedControlClient() || m_routing.ownerGeneration == 0 || !m_routing.bindingsUsable
        || (!withStartup && !m_routing.routingInitialized))
        return makeResult(false, kRecoverNeedsConnection);
    QJsonObject request;
    if (withStartup) {
        const QJsonValue startup = args.value(QStringLiteral("startup"));
        const QJsonValue routing = startup.toObject().value(QStringLiteral("routing"));
        // Recovery wants a routing chosen by hand, so one marked automatic is refused. A missing
        // "automatic" passes, since an undefined value does not equal true.
        if (!startup.isObject() || !routing.isObject()
            || routing.toObject().value(QStringLiteral("automatic")) == QJsonValue(true))
            return makeResult(false, kRecoverNeedsFaultState);
        request = startup.toObject();
    } else {
        // With no startup given, the request is built here: restore the bindings at their current
        // revision, marked as not automatic.
        request = QJsonObject{{QStringLiteral("routing"),
                               QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                           {QStringLiteral("revision"), double(m_routing.bindingRevision)},
                                           {QStringLiteral("automatic"), false}}}};
    }
    QString error;
    // The epoch goes along to the start checks, so they can hold the start to the same fault that
    // was tested above.
    const bool ok = checkStartPreconditions(request, error, epoch);
    const QJsonObject reply = makeResult(ok, error);
    return ok ? acceptedLifecycleReply(reply) : reply;
}

bool Runtime::applyPanelScene(const session::MixSettings &settings, QString &error, bool outputMuteSwitch)
{
    // This comes before the checks, so muting the microphone or engaging the emergency ends a
    // tuning run and the effect audition even if the scene is refused afterwards.
    if (settings.micMuted || settings.emergency) {
        m_seams.tuning->cancelTuning();
        m_sessionGraph->auditionEffectId.clear();
        m_sessionGraph->auditionMode = 0;
    }
    if (!checkPanelCrossFields(settings, error))
        return false;
    // The merge compares the new settings with m_mixState.settings, so it has to run before those
    // are replaced. A refusal here or in the check above returns before the new scene reaches the
    // voice chain or the engine's mix.
    if (m_mixState.sessionLoaded && !mergePanelIntoDocument(settings, error))
        return false;

    // This is a reference, not a copy. The flush flags and the comparison below must be worked out
    // before the assignments further down overwrite what it refers to.
    const session::MixSettings &current = m_mixState.settings;
    PanelFlushes flags = panelFlushes(current, settings);
    if ((settings.micMuted != current.micMuted || settings.emergency != current.emergency) && m_boundDeviceWork.audioDeviceControl)
        m_boundDeviceWork.audioDeviceControl->analyzerStatus = QJsonObject();

    if (WasapiAudio *engine = runningEngine()) {
        bool flushMonitor = false;
        bool flushLive = false;
        // The voice chain takes the settings first and its own version is read back, so the engine
        // and m_mixState get the same normalised values rather than the caller's raw ones.
        takeIntoVoiceChain(*m_mixState.voiceChain, settings, flags, flushMonitor, flushLive);
        const session::MixSettings normalised = m_mixState.voiceChain->settings();
        // The engine's mix command has no mute confirmation of its own: the output mute switch
        // flushes both outputs so that the mute is in force before the reply.
        if (!engine->applyMixSettings(normalised, flushMonitor || outputMuteSwitch, flushLive || outputMuteSwitch, error)) {
            // A refused change puts the old settings back, with one exception: an output mute that
            // was being engaged is kept, so that the failure cannot leave the outputs marked as
            // unmuted.
            if (flags.outputMuteEngaging)
                m_mixState.settings.outputMuted = true;
            m_mixState.voiceChain->applySettings(m_mixState.settings);
            latchAudioFault(error, false);
            return false;
        }
        m_mixState.settings = normalised;
        // The settings are already taken at this point, so a failed resync leaves the output mute
        // in force while the fault is latched.
        if (flags.outputMuteEngaging && endpointTransportRunning() && !resyncEndpointTransport()) {
            error = kOutputMuteUnconfirmed;
            latchAudioFault(error, false);
            return false;
        }
        if (flushLive && endpointTransportRunning()) {
            // The resync runs with the safety stop raised. Only success puts the earlier value
            // back, so a caller that had already raised it finds it still raised.
            const quint8 before = m_audioState.safetyStop.exchange(1);
            if (!resyncEndpointTransport()) {
                latchAudioFault(kLiveEndpointUnconfirmed, false);
                error = m_errorText;
                return false;
            }
            m_audioState.safetyStop.exchange(before);
        }
    } else {
        // No fallback capture is hosted here; a microphone mute change flushes both outputs.
        if (settings.micMuted != current.micMuted) {
            flags.monitorFlush = true;
            flags.liveMutesChanged = true;
        }
        // Without an engine the flush comes before the new settings are taken. If it fails, the
        // fault is latched and the requested settings are not adopted.
        if (!engageEmergencyMute(flags.monitorFlush, flags.liveMutesChanged, error, true))
            return false;
        m_mixState.voiceChain->applySettings(settings);
        m_mixState.settings = m_mixState.voiceChain->settings();
    }
    // Storing the preview switch is the last step, so false can also mean that the settings are in
    // force and only this value was not saved.
    return savePreviewLiveSetting(*m_seams.settings, flags.previewChanged, m_mixState.settings.previewLive, error);
}

bool Runtime::mergePanelIntoDocument(const session::MixSettings &settings, QString &error)
{
    // Both sides are compared in their document form, so a difference that the panel JSON does not
    // carry causes no graph rebuild.
    const QJsonObject currentPanel = zolv::engine::panelSceneJson(m_mixState.settings);
    const QJsonObject nextPanel = zolv::engine::panelSceneJson(settings);
    // Targets that serialise alike leave the document and the graph alone.
    if (currentPanel == nextPanel)
        return true;
    // Works on a copy. The graph is applied only if the panel could be written into it, and a
    // failed write leaves the session document as it was.
    QJsonObject document = m_routing.sessionDocument;
    return session::applyPanelSceneToDocument(document, nextPanel, error, currentPanel)
        && applySessionGraph(document, error);
}

bool Runtime::adoptDocumentPanel(const session::MixSettings &settings, QString &error)
{
    // Takes settings without writing them to the document and without asking for a flush, unlike
    // applyPanelScene. The engine goes first, so a refusal returns before the voice chain takes
    // the new values. With no engine running, the settings are simply adopted.
    if (WasapiAudio *engine = runningEngine(); engine && !engine->applyMixSettings(settings, false, false, error)) {
        latchAudioFault(error, false);
        return false;
    }
    m_mixState.voiceChain->applySettings(settings);
    m_mixState.settings = m_mixState.voiceChain->settings();
    return true;
}

void Runtime::followDocumentPanel()
{
    // The read starts from a copy of the current settings, and a failed read drops that copy and
    // its error text, so nothing changes. The engine is not told here; only the voice chain and
    // m_mixState follow the document.
    session::MixSettings settings = m_mixState.settings;
    QString ignored;
    if (!readDocumentPanel(m_routing.sessionDocument, settings, ignored))
        return;
    m_mixState.voiceChain->applySettings(settings);
    m_mixState.settings = m_mixState.voiceChain->settings();
}

SessionTransport *Runtime::sessionEndpointTransport() const
{
    // The result is borrowed and null when there is no device control, no running session or no
    // transport in it. Ask again for each use instead of keeping the pointer, since the session
    // owns the transport.
    const AudioSessionLease *session = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->runningSession().get() : nullptr;
    return session ? session->transport.get() : nullptr;
}

bool Runtime::endpointTransportRunning() const
{
    // A transport held by the session takes precedence, even when it is not running; the Runtime's
    // own live endpoint is asked only if there is none.
    const SessionTransport *sessionLink = sessionEndpointTransport();
    return sessionLink ? sessionLink->isRunning() : m_seams.liveEndpoint->isRunning();
}

bool Runtime::resyncEndpointTransport()
{
    // Must choose the link by the same rule as endpointTransportRunning, otherwise a caller would
    // test one link and resync the other.
    SessionTransport *sessionLink = sessionEndpointTransport();
    return sessionLink ? sessionLink->resyncReturn() : m_seams.liveEndpoint->resyncReturn();
}

// Without an audio session the Runtime mutes or releases the outputs itself. The stored flag says
// "unmuted" only once every step of a resume has succeeded, so that a failed resume never loses the
// user's emergency mute over a restart; a panic stores "muted" before its first step that can fail.
QJsonObject Runtime::userEmergencyCommand(bool panic)
{
    // The analyzer status belongs to the previous mute state, so it is emptied only when the
    // emergency really changes.
    if (m_mixState.settings.emergency != panic && m_boundDeviceWork.audioDeviceControl)
        m_boundDeviceWork.audioDeviceControl->analyzerStatus = QJsonObject();
    if (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->runningSession()) {
        // The running session engages the emergency mute without the panel scene, which would
        // otherwise end a tuning run first: the run ends here, before the engine drops its capture.
        if (panic)
            m_seams.tuning->cancelTuning();
        // The session handles the whole command. Everything below applies only when no session is
        // running.
        return m_boundDeviceWork.audioDeviceControl->applyUserEmergency(panic);
    }

    // Armed for a resume only, and dismissed once the claim has been withdrawn by hand. A panic
    // takes no claim and leaves the guard unarmed.
    PendingClaimGuard guard(m_audioState.ownershipClaim);
    AudioOwnershipStamp stamp;
    if (panic) {
        // A panic only notes the present stamp and never has to win a claim, so a latched fault
        // cannot refuse it. A start still under way is halted first.
        stamp = m_audioState.ownershipClaim.stamp();
        if (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->isStartOutstanding())
            m_boundDeviceWork.audioDeviceControl->haltAudio();
    } else {
        // A resume must hold a claim before it touches anything. It is refused if the stamp is not
        // held, or if there is neither a pending claim nor a valid owner token, and the mute then
        // stays as it is.
        stamp = m_audioState.ownershipClaim.tryClaim();
        if (!stamp.isHeld()
            || (!m_audioState.ownershipClaim.hasPendingClaim() && !ownership::isValidToken(stamp.ownerToken)))
            return makeResult(false, kLifecycleResumeBlocked);
        guard.arm(stamp);
    }
    // Raised for a resume as well, since both directions first go through a full mute. The failure
    // returns below do not lower it; only the end of a successful resume does.
    m_audioState.safetyStop.exchange(1);
    // The first pass always applies emergency as true, whatever was asked. The requested value is
    // set further down, after the sources are detached and the outputs flushed.
    session::MixSettings settings = m_mixState.settings;
    settings.emergency = true;
    settings.sidechainAudition = session::SidechainAuditionOff;
    QString error;
    if (!applyPanelScene(settings, error))
        return makeResult(false, error);
    if (WasapiAudio *engine = runningEngine()) {
        // The && chain stops at the first call that fails, so error keeps the text of that
        // failure. The null pointers take the capture or source away from the engine.
        bool detached = engine->stopAllEffects(error) && engine->setExternalCapture(0, nullptr, error)
            && engine->setExternalCapture(1, nullptr, error);
        if (m_boundDeviceWork.audioDeviceControl)
            for (const auto &entry : m_boundDeviceWork.audioDeviceControl->applicationSources)
                detached = detached && engine->attachAppSource(session::fnv1a64(entry.first), nullptr, error);
        if (!detached) {
            latchAudioFault(error, false);
            return makeResult(false, error);
        }
    }
    // Cleared only after the engine has let go of each source, because the loop above needs the
    // names in this map to form the ids.
    if (m_boundDeviceWork.audioDeviceControl)
        m_boundDeviceWork.audioDeviceControl->applicationSources.clear();
    if (panic) {
        // Nothing the fallback path renders plays on under the latch: no source, no clip.
        m_seams.externalSources->deactivateInlineSources();
        // The readers are dropped along with the playing flag, so no clip can carry on from its
        // old position after a later resume.
        for (SoundEffectReader &record : effectPlaybackRecords()) {
            record.playing = false;
            record.reader.reset();
        }
    }
    m_runningAudio.unloadQueuedCues();
    // The emergency stop releases every slot a play holds, whether its clip still sounds or not.
    if (panic && std::any_of(effectSlotRecords().begin(), effectSlotRecords().end(),
                             [](const SoundEffectSlot &slot) { return slot.active; })
        && !applySoundEffectSlotChains(SoundEffectSlots{}, error, {}))
        return makeResult(false, error);

    // QSettings keeps setValue in memory, so only sync followed by status shows whether the flag
    // reached the store.
    auto storeEmergency = [this](bool engaged) {
        m_seams.settings->setValue(kLifecycleEmergencyKey, engaged);
        m_seams.settings->sync();
        return m_seams.settings->status() == QSettings::NoError;
    };
    // A resume that fails after the flush keeps the mute in force, applied and stored.
    auto resumeRolledBack = [&](const QString &failure) {
        // Errors from restoring the mute are ignored on purpose, so that the reply names the
        // failure that caused the rollback.
        m_mixState.settings.emergency = true;
        QString ignored;
        applyPanelSceneSettings(ignored);
        storeEmergency(true);
        return makeResult(false, failure);
    };
    // If storing fails, the panic ends here, but the emergency settings applied above and the
    // raised safety stop remain in force.
    if (panic && !storeEmergency(true))
        return makeResult(false, kEmergencyNotStored);
    // Both outputs are flushed with confirmation, for a resume too, so that audio held from before
    // the mute is not heard once the gate opens.
    if (!engageEmergencyMute(true, true, error, true))
        return makeResult(false, error);
    // For a panic this repeats the value already in force; for a resume it is the first point at
    // which emergency becomes false.
    settings.emergency = panic;
    if (!applyPanelScene(settings, error))
        return panic ? makeResult(false, error) : resumeRolledBack(error);
    if (!panic) {
        // Withdrawing with the stamp from the start detects a state that changed during the
        // resume, such as a new fault. The mute is then applied and stored again instead of being
        // lifted over it.
        if (!m_audioState.ownershipClaim.withdraw(stamp))
            return resumeRolledBack(kClaimChanged);
        guard.dismiss();
        if (!storeEmergency(false))
            return resumeRolledBack(kEmergencyNotStored);
    }
    // The gate opens only now, with the settings applied, the claim withdrawn and the flag stored.
    // A panic keeps it at 1.
    m_audioState.safetyStop.exchange(panic ? 1 : 0);
    m_mixState.voiceChain->reset();
    if (!panic)
        refreshExternalSources();
    return acceptedLifecycleReply(
        QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pending"), m_seams.deviceWork->isAudioEngaged()}});
}

bool Runtime::isMicUnmutePreparing() const
{
    // The kind tells the unmute's own preparation from other captures, so
    // cancelMicUnmutePreparation leaves those alone.
    const auto &capture = preparedChanges().capture;
    return capture && capture->kind == QLatin1String("micPrivacyRecover");
}

void Runtime::cancelMicUnmutePreparation()
{
    if (isMicUnmutePreparing())
        commitSessionDocument(false, QStringLiteral("新的麦克风操作已取消旧解除静音准备，麦克风保持静音"));
}

void Runtime::parkMicrophonePlugins()
{
    session::GraphSpec graph;
    QString error;
    // If the graph cannot be built, a null pointer is parked below instead of a partly filled
    // graph.
    const bool built = m_boundDeviceWork.startServices ? m_boundDeviceWork.startServices->wireEffectSlots(m_routing.sessionDocument, graph, error)
                                       : session::validateSessionDocument(m_routing.sessionDocument, graph, error);
    // Source ids are compared by hash, and as this is a set, several bindings of one source count
    // once.
    QSet<std::uint64_t> boundSources;
    for (const QJsonValue &binding : m_routing.savedInputBindings)
        boundSources.insert(session::fnv1a64(binding.toObject().value(QStringLiteral("sourceId")).toString()));
    // The owner generation and gate token are parked along with the plug-ins. prepareMicUnmute
    // hands over the values of its own time, which lets a parking from an earlier state be told
    // apart.
    m_micParking.park(built ? &graph : nullptr, boundSources, m_seams.plugins->hostedPlugins(), m_routing.ownerGeneration,
                      ownership::tokenOf(m_audioState.ownershipClaim.wordValue()));
}

void Runtime::prepareMicUnmute(QJsonObject &reply)
{
    // An empty reply means that nothing has to be prepared. Otherwise the reply holds a refusal, a
    // plain ok, or the number of the capture that must finish first.
    reply = QJsonObject();
    const std::vector<HostedPluginFacts> instances = m_seams.plugins->hostedPlugins();
    QStringList recover;
    QString refusal;
    if (!m_micParking.recoveryList(instances, m_routing.ownerGeneration, ownership::tokenOf(m_audioState.ownershipClaim.wordValue()),
                                   recover, refusal)) {
        reply = makeResult(false, refusal);
        return;
    }
    if (recover.isEmpty()) {
        m_micParking.clear();
        return;
    }
    // A rebuild may start only from a settled state: microphone muted, no emergency, audio
    // running, a client connected, and no other capture, commit or scene store under way.
    // Otherwise it would compete with that work for the same document and plug-ins.
    const bool steady = m_mixState.settings.micMuted && !m_mixState.settings.emergency && runningEngine() && m_boundDeviceWork.audioDeviceControl
        && m_boundDeviceWork.audioDeviceControl->audioRunning && connectedControlClient() && !m_seams.commits->isCapturePending()
        && !preparedChanges().capture
        && !m_seams.commits->isCaptureCommitting() && !m_seams.commits->isSceneStoreRunning();
    if (!steady) {
        reply = makeResult(false, QStringLiteral("麦克风效果链尚不能安全重建，保持静音，请等待当前操作完成"));
        return;
    }
    // Instances that are their own state source go first.
    QStringList ordered;
    // Two passes sort the list. If A takes its state from B and B from itself, the first pass adds
    // B and the second adds A, so B is ready when A needs it.
    for (const bool ownSource : {true, false}) {
        for (const QString &id : recover) {
            // The result is used without an end test, which relies on recoveryList naming only ids
            // from the instances it was given.
            const auto instance = std::find_if(instances.begin(), instances.end(),
                                               [&](const HostedPluginFacts &facts) { return facts.id == id; });
            if ((instance->stateSourceId.isEmpty() || instance->stateSourceId == id) != ownSource)
                continue;
            // One busy plug-in refuses the whole request. Nothing has been started yet, since the
            // recovery begins only after both passes.
            if (instance->pendingSlot || !instance->controlAvailable) {
                reply = makeResult(false, QStringLiteral("麦克风插件控制繁忙，保持静音：") + id);
                return;
            }
            ordered.append(id);
        }
    }
    const std::uint64_t capture = startMicPrivacyRecovery(ordered);
    if (capture == 0) {
        reply = makeResult(true, QString());
        return;
    }
    publishState(true);
    reply = QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginCapture"), double(capture)}};
}

bool Runtime::applyMicUnmute(QString &error)
{
    // Applies the unmute first and stores it second. If it cannot be stored, the mute is applied
    // again, so the running state and the next start agree.
    session::MixSettings settings = m_mixState.settings;
    settings.micMuted = false;
    if (!applyPanelScene(settings, error))
        return false;
    const QString key = QStringLiteral("safety/userMicMuted");
    m_seams.settings->setValue(key, false);
    m_seams.settings->sync();
    if (m_seams.settings->status() == QSettings::NoError) {
        // The parked plug-ins are forgotten only when the unmute is both in force and stored.
        m_micParking.clear();
        return true;
    }
    // Not stored: the microphone is muted again, as a restart would find it.
    parkMicrophonePlugins();
    settings.micMuted = true;
    QString ignored;
    applyPanelScene(settings, ignored);
    m_seams.settings->setValue(key, true);
    m_seams.settings->sync();
    // Set after the second applyPanelScene, which can put a text of its own into m_errorText when
    // it latches a fault.
    m_errorText = QStringLiteral("解除静音状态未能保存，麦克风保持静音");
    error = m_errorText;
    return false;
}

QJsonObject Runtime::shutdownCommand()
{
    // Stopped first, so that a delayed scene save does not fire alongside the save made here.
    m_timers.sceneSave.stop();
    QString error;
    // A replay after a state save has stored the scene (or knows it is not to be saved).
    if (!replayStateStored() && !savePanelScenes(error))
        return makeResult(false, error);
    // Reached only when the scenes are stored or need no saving. After a failed save the command
    // has already returned, with the audio still running and the program still open.
    stopAudio();
    quitInOrder();
    return makeResult(true, QString());
}

} // namespace zolv::engine
