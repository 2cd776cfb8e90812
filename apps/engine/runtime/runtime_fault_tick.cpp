// The Runtime as the device fault tick's neighbour: the tick, the automatic recovery and the input
// recovery run over the Runtime's own device work, routing state and seams.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_work_seam.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "apps/engine/faults/device_input_recovery.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

namespace zolv::engine {

namespace {

// The lifecycle's fault latch arms and cancels the tick's recovery; it has no preparation job.
class FaultTickRecovery final : public AudioRecovery
{
public:
    explicit FaultTickRecovery(AudioRecoveryState &state) : m_state(state) {}

    bool armAudioRecovery(bool controlTimedOut, bool pathFailure) override
    {
        return m_state.arm(nullptr, controlTimedOut, pathFailure);
    }
    void cancelAudioRecovery(const QString &reason, bool halt) override { m_state.cancel(reason, halt); }
    void followStoppedEngine() override { m_state.followStoppedEngine(); }

private:
    AudioRecoveryState &m_state;
};

} // namespace

void Runtime::bindFaultTick(bool ownInputRecovery, bool ownRecovery)
{
    // The running session's own byte, not the safety stop: a fault latch sets that and only the
    // user's resume clears it, so a session the automatic recovery started would never have its
    // inputs watched or recovered again.
    const auto outputsHeldSilent = [this] {
        const std::shared_ptr<AudioSessionLease> &session = m_boundDeviceWork.audioDeviceControl->runningSession();
        return session ? session->isHalted() : m_audioState.safetyStop.load() != 0;
    };
    const FaultHost host{*m_boundDeviceWork.audioDeviceControl, m_audioState.ownershipClaim, m_routing, m_mixState.settings, m_errorText,
                         static_cast<FaultServices &>(*this), *m_boundDeviceWork.startServices, outputsHeldSilent};
    m_boundDeviceWork.faultTick = std::make_unique<DeviceFaultTick>(host, static_cast<TickNeighbours &>(*this),
                                                    static_cast<ApplicationCaptures &>(*this));
    AudioRecoveryState &recovery = m_boundDeviceWork.faultTick->recovery();
    static_cast<AudioDeviceWorkSeam &>(*m_seams.deviceWork).attachRecovery(&recovery);
    // A start that leaves without a submission is settled by the fault pass at once.
    m_boundDeviceWork.audioDeviceControl->onStartAbandoned = [this] { m_boundDeviceWork.faultTick->faultHandler().handleAudioFault(); };
    if (ownInputRecovery)
        m_seams.inputRecovery = std::make_unique<DeviceInputRecovery>(host, recovery, m_boundDeviceWork.faultTick->arrivals());
    if (ownRecovery)
        m_seams.recovery = std::make_unique<FaultTickRecovery>(recovery);
}

bool Runtime::applySessionGraph(QString &error)
{
    const QJsonObject document = m_routing.sessionDocument;
    return applySessionGraph(document, error);
}

bool Runtime::startFromIntent(const QJsonObject &intent, std::optional<std::uint32_t> expectedEpoch, QString &error)
{
    return checkStartPreconditions(intent, error, expectedEpoch);
}

void Runtime::requestDeviceRediscovery()
{
    // The fixture discovery answers on the queue's next turn, not inside the caller's step (the
    // recovery that asks would otherwise see its own inventory change under it). In product runs a
    // complete inventory needs no new pass: a device change asks for one by itself.
    if (m_productDiscovery && (m_discovery.inventoryReady || m_discovery.suspended))
        return;
    requestDeviceDiscovery();
}

void Runtime::scheduleDeviceDiscovery()
{
    requestDeviceDiscovery();
}

bool Runtime::isDiscoveryBusy() const
{
    return m_discovery.pending || m_discovery.taskInFlight;
}

bool Runtime::audioHostAnswers() const
{
    const AudioHostChoice *host = audioHostChoice();
    return !host || !host->server || host->server->answering();
}

std::optional<int> Runtime::captureState(const QString &sourceId) const
{
    return m_seams.externalSources->applicationCaptureState(sourceId);
}

bool Runtime::isProcessTreeKey(const QString &selection) const
{
    return m_seams.externalSources->isProcessTreeKey(selection);
}

std::optional<QString> Runtime::recordProcessTreeIdentity(const QString &sourceId)
{
    return m_seams.externalSources->recordProcessTreeIdentity(sourceId);
}

bool Runtime::isExternalSourceRefreshRunning() const
{
    return m_applicationSources.refreshWatcher && m_applicationSources.refreshWatcher->isRunning();
}

// The listed sources restart through the application capture pump, one per pass; the pump takes
// each id off the fast recovery list as it restarts it.
void Runtime::startFastRecoveryTimer()
{
    for (const QString &sourceId : m_boundDeviceWork.faultTick->applicationSources().fastRecoveryList)
        if (!m_applicationSources.pendingCaptures.contains(sourceId))
            m_applicationSources.pendingCaptures.append(sourceId);
    armApplicationCapturePump();
}

void Runtime::pollSystemRoute()
{
    // Without a takeover the poll runs the external sources' own copy-only pass.
    m_takeovers.systemRoute->poll();
}

void Runtime::pollTuning()
{
    m_seams.tuning->pollTuning();
}

void Runtime::drainPluginControlQueue()
{
    // The plug-in control gates its own capacity retry and recovery while an import prepares.
    m_seams.plugins->drainControlQueue();
    answerFinishedPluginEnables();
}

void Runtime::setEngineReady(bool ready)
{
    m_seams.services->setEngineReady(ready);
}

} // namespace zolv::engine
