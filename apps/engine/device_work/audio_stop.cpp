#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/session/common/string_hash.h"

#include <QDebug>

#include <algorithm>
#include <set>

namespace zolv::engine {

namespace {

// How long a stop waits for the outputs' first render step under the mute.
constexpr std::int64_t kRenderStepWaitLimitUs = 30000;

const QString kRetirementTimeout = QStringLiteral("音频设备资源回收超过 5 秒，已保持静音，请重新启动程序");

// The ids of the sources the engine can reach: those in its application capture slots and the two
// capture slots. The control side is the only writer of those slots, and the engine has applied
// every attachment before the command that made it was acknowledged.
std::set<QString> attachedSourceIds(const std::map<QString, std::unique_ptr<ApplicationSource>> &sources,
                                    WasapiAudio *engine)
{
    std::set<QString> attached;
    if (!engine)
        return attached;
    const WasapiAudio::Data &data = engine->data();
    for (const auto &[id, source] : sources) {
        const std::uint64_t key = session::fnv1a64(id);
        const bool inAppSlot =
            key != 0 && std::find(data.appCaptureSlots.begin(), data.appCaptureSlots.end(), key) != data.appCaptureSlots.end();
        ExternalMusic *capture = source ? source->capture() : nullptr;
        const bool inCaptureSlot = capture && (capture == data.musicSource || capture == data.systemSource);
        if (inAppSlot || inCaptureSlot)
            attached.insert(id);
    }
    return attached;
}

} // namespace

void AudioDeviceControl::takeStopStamp()
{
    if (!stopStamp.isHeld())
        stopStartedAt = currentInterruptTime();
    stopStamp = m_host.claim.advance();
}

void AudioDeviceControl::haltAudio()
{
    if (!startRequestActive)
        return;
    const bool wasCancelled = startCancelFlag && startCancelFlag->exchange(true);
    takeStopStamp();
    if (!wasCancelled)
        m_host.services.cancelPendingStateSaves();
    if (startStopContext)
        startStopContext->set();
    if (pendingLease) {
        pendingLease->halt();
        if (pendingLease->transport)
            pendingLease->transport->requestStop();
        if (pendingLease->engine)
            pendingLease->engine->revokeOwnerTokens();
        startConfirmed = false;
        pendingLease.reset();
        adoptAck = {};
    }
    liveEndpointSlots.fill(0);
    liveSlotMixKeys.fill(0);
    liveEndpointActive = false;
}

// Hands the application sources to the stopped session's retirement. The sources the engine can
// still read go first into the session lease's slots (at most 62, so they always fit), which the
// retirement thread frees only after the engine is joined. The rest never reached the engine; they
// go to an auxiliary lease that the session lease retains, or wait in a list that is freed once the
// session has retired, so that no source dies on this thread while the engine may run.
void AudioDeviceControl::parkApplicationSources(AudioSessionLease &lease)
{
    const std::set<QString> attached = attachedSourceIds(applicationSources, lease.engine.get());
    std::vector<std::unique_ptr<ApplicationSource>> later;
    std::size_t slot = lease.nextFreeSourceSlot();
    auto park = [&](std::unique_ptr<ApplicationSource> &source) {
        if (slot < AudioSessionLease::kRetiredSources) {
            lease.retiredSources[slot] = std::move(source);
            slot = lease.nextFreeSourceSlot(slot + 1);
        } else {
            later.push_back(std::move(source));
        }
    };
    for (auto &[id, source] : applicationSources)
        if (source && attached.count(id))
            park(source);
    for (auto &[id, source] : applicationSources)
        if (source)
            park(source);
    applicationSources.clear();
    if (later.empty())
        return;
    const std::size_t retained = lease.nextFreeRetainedSlot();
    QString refusal;
    std::shared_ptr<AudioSessionLease> auxiliary;
    if (m_work && retained < AudioSessionLease::kRetainedObjects && later.size() <= AudioSessionLease::kRetiredSources)
        auxiliary = m_work->reserveSourceRetirement(unsigned(later.size()), refusal);
    if (!auxiliary) {
        for (auto &source : later)
            deferredSources.push_back(std::move(source));
        return;
    }
    for (std::size_t k = 0; k < later.size(); ++k)
        auxiliary->retiredSources[k] = std::move(later[k]);
    lease.retainedObjects[retained] = std::move(auxiliary);
}

void AudioDeviceControl::stopEffectPlayback()
{
    ++effectGeneration;
}

void AudioDeviceControl::resetAfterStop()
{
    safetyAcked = false;
    safetyResend = false;
    audioRunning = false;
    audioStarted = false;
    safetyAck = {};
    controlStamp = {};
    engineStatus = QJsonObject();
    engineStatusText.clear();
    engineInputTexts.clear();
    analyzerStatus = QJsonObject();
    liveEndpointSlots.fill(0);
    liveSlotMixKeys.fill(0);
    liveEndpointActive = false;
}

bool AudioDeviceControl::stopAudioDevices()
{
    m_host.services.recheckApplicationCaptures();
    if (!startRequestActive && !runningLease && !pendingLease && !stopStamp.isHeld())
        return false;
    takeStopStamp();
    m_host.services.restoreWindowsOutputAfterStop();
    if (startRequestActive)
        haltAudio();
    else
        m_host.services.cancelPendingStateSaves();
    if (runningLease) {
        // Silence first: the outputs are forced mute before anything is handed over.
        runningLease->halt();
        // The outputs render one step under the mute (silence, or the fade-out of what played)
        // before the stop goes on: about a device period, bounded for a descheduled render thread.
        if (runningLease->engine && !runningLease->engine->awaitRenderStepsPastMute(kRenderStepWaitLimitUs)) {
            ++stopsPastLateRenderStep;
            qWarning().noquote() << "Audio stop: an output did not render under the mute within"
                                 << kRenderStepWaitLimitUs / 1000 << "ms; its last step may still play";
        }
        if (runningLease->transport)
            runningLease->transport->requestStop();
        if (runningLease->engine)
            runningLease->engine->revokeOwnerTokens();
        if (runningLease->stopContext)
            runningLease->stopContext->set();
        parkApplicationSources(*runningLease);
        m_runningEngine = nullptr;
        runningLease.reset();
    }
    resetAfterStop();
    stopEffectPlayback();
    ++audioSessionGeneration;
    return true;
}

bool AudioDeviceControl::retirementTimedOut()
{
    return currentInterruptTime() - stopStartedAt > kRetirementLimit100ns;
}

void AudioDeviceControl::awaitAudioRetirement()
{
    if (!stopStamp.isHeld())
        return;
    AudioOwnershipWord &word = *m_host.claim.word();
    if (retirementTimedOut()) {
        m_host.errorText = kRetirementTimeout;
        poisonAudioOwnership(word);
    }
    // A halted start's result is not adopted by anybody: dropping it sends its lease to retirement.
    if (m_work && startRequestActive && startCancelFlag && startCancelFlag->load())
        m_work->takeCompleted();
    if ((m_work && !m_work->isIdle()) || (retirementPending && retirementPending()))
        return;
    // The session that could read them has retired.
    deferredSources.clear();
    if (retirementTimedOut())
        poisonAudioOwnership(word);
    if (!m_host.claim.finishStop(stopStamp))
        return;
    if (startRequestActive) {
        startRequest = AudioDeviceRequest();
        startRequestActive = false;
        startCancelFlag.reset();
        startStopContext.reset();
    }
    stopStamp = {};
}

} // namespace zolv::engine
