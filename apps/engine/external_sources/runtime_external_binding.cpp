// The Runtime's own external sources: the inline sources and the application captures bound over
// the Runtime's session, audio side, device work and settings.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/runtime_external_sources.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/monitor_default_lease.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/system_route/route_takeover_with_monitor_mute.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/host/timing/services.h"


namespace zolv::engine {

namespace {

// Bit 0 of the ownership word's flag byte does not hold the automatic system source back.
constexpr std::uint32_t kToleratedOwnershipFlags = 1;

// Gives one element per binding; an entry without an endpointId contributes an empty string, which
// the caller has to filter out.
QStringList bindingEndpoints(const QJsonArray &bindings)
{
    QStringList endpoints;
    for (const QJsonValue &entry : bindings)
        endpoints.append(entry.toObject().value(QStringLiteral("endpointId")).toString());
    return endpoints;
}

// The first binding with the monitor's id decides; with none the result is empty.
QString monitorBindingEndpoint(const QJsonArray &bindings)
{
    for (const QJsonValue &entry : bindings) {
        const QJsonObject binding = entry.toObject();
        if (binding.value(QStringLiteral("id")).toString() == kMonitorBindingId)
            return binding.value(QStringLiteral("endpointId")).toString();
    }
    return {};
}

} // namespace

// The binding's lambdas read the Runtime's members when they are called, so a later change of
// engine, bindings or settings is seen without binding again. The plain pointers set at the top
// are taken once, and what they point at has to outlive the sources.
void Runtime::bindExternalSources()
{
    ExternalSourcesBinding binding;
    binding.services = &platform::host::realServices();
    binding.sessionDocument = &m_routing.sessionDocument;
    binding.applicationSelections = &m_applicationSources.selections;
    // A device control created after this call is not picked up here, unlike in the lambdas, which
    // look it up each time.
    binding.captureStorage = m_boundDeviceWork.audioDeviceControl ? &m_boundDeviceWork.audioDeviceControl->applicationSources : nullptr;
    binding.engine = [this] { return runningEngine(); };
    // With a device control its own flag decides, and m_audioState.running counts only without
    // one. The same choice is repeated in the lambdas below and has to stay the same in all of
    // them.
    binding.audioStarted = [this] {
        return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running;
    };
    binding.emergencyMuted = [this] { return m_mixState.settings.emergency; };
    binding.outputHeld = [this] { return m_audioState.safetyStop.load() != 0; };
    binding.canAttachExternalSources = [this] {
        // The fixture answers before engine, session and ownership are looked at, so none of them
        // is needed under it.
        if (platform::regressionFixtureInstalled())
            return true;
        const bool started = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running;
        const bool session = !m_boundDeviceWork.audioDeviceControl || m_boundDeviceWork.audioDeviceControl->runningSession();
        // Without a device control there is no session to ask, and session counts as true. This
        // test wants all ownership flags clear, while systemSourceSituation tolerates bit 0: flags
        // of 1 block an attachment but do not hold back audioReady.
        return started && runningEngine() && session && !m_mixState.settings.emergency
            && ownership::flagsOf(m_audioState.ownershipClaim.wordValue()) == 0;
    };
    binding.audioEngaged = [this] { return m_seams.deviceWork->isAudioEngaged(); };
    binding.ownerGeneration = [this] { return std::uint64_t(m_routing.ownerGeneration); };
    binding.audioStopGeneration = [this] { return std::uint64_t(m_runningAudio.stopCount); };
    binding.lastSourceListing = [this] { return m_applicationSources.listing; };
    binding.hasDeviceWork = [this] { return m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->deviceWork(); };
    binding.reserveSourceRetirement = [this](QString &error) -> std::shared_ptr<AudioSessionLease> {
        // Needs an existing device control; RuntimeExternalSources::reserveSourceRetirement asks
        // hasDeviceWork before it calls this.
        const std::shared_ptr<AudioDeviceWork> &work = m_boundDeviceWork.audioDeviceControl->deviceWork();
        return work ? work->reserveSourceRetirement(1, error) : nullptr;
    };
    binding.latchAudioFault = [this](const QString &text) { latchAudioFault(text, false); };
    binding.setLastError = [this](const QString &text) {
        m_errorText = text;
        publishState(false);
    };
    binding.requeueApplicationSelections = [this] {
        if (!m_boundDeviceWork.faultTick)
            return;
        const QStringList selections = m_applicationSources.selections.keys();
        // Replaces the whole recovery list with the saved selections, so an id whose selection is
        // gone drops out. An empty list starts no timer.
        m_boundDeviceWork.faultTick->applicationSources().fastRecoveryList = selections;
        if (!selections.isEmpty())
            startFastRecoveryTimer();
    };
    binding.saveApplicationSelections = [this](QString &error) {
        return saveApplicationSelections(error);
    };
    binding.publishState = [this](bool force) { publishState(force); };
    binding.mixOutputEndpointIds = [this] { return mixOutputEndpointIds(); };
    binding.systemSourceSituation = [this] {
        SystemSourceSituation situation;
        const bool started = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running;
        const bool session = !m_boundDeviceWork.audioDeviceControl || m_boundDeviceWork.audioDeviceControl->runningSession();
        situation.engineExists = runningEngine() != nullptr;
        // The device choice tolerates bit 0 of the ownership flags; any other bit is a lifecycle hold.
        situation.audioReady = started && situation.engineExists && session && !m_seams.deviceWork->isAudioEngaged()
            && (ownership::flagsOf(m_audioState.ownershipClaim.wordValue()) & ~kToleratedOwnershipFlags) == 0;
        // An owner generation of 0 counts as not connected, even while a control client exists.
        situation.clientConnected = controlClient() != nullptr && m_routing.ownerGeneration != 0;
        situation.inventoryReady = m_discovery.inventoryReady;
        situation.audioStopGeneration = m_runningAudio.stopCount;
        situation.bindingRevision = m_routing.bindingRevision;
        situation.outputs = m_routing.deviceInventory.value(QStringLiteral("outputs")).toArray();
        situation.recordedOutputs = recordedOutputNativeIds(m_routing.deviceInventory);
        situation.monitorId = m_routing.monitorEndpointId;
        situation.monitorBindingEndpoint = monitorBindingEndpoint(outputBindingsInForce());
        situation.ownEndpoints = mixOutputEndpointIds();
        // Active bindings count only while native audio runs; otherwise bindings left from an
        // earlier run would still mark their endpoints as the engine's own.
        const QJsonArray running = nativeAudioRunning() ? m_routing.activeOutputBindings : QJsonArray();
        // Adds to the mix outputs what is not yet among them. With [A] to start from and the
        // candidates A, empty, B, B, the result is [A, B].
        for (const QString &endpoint : bindingEndpoints(running) + QStringList{situation.monitorBindingEndpoint,
                                                                              m_routing.monitorEndpointId,
                                                                              m_routing.outputEndpointId})
            if (!endpoint.isEmpty() && !situation.ownEndpoints.contains(endpoint))
                situation.ownEndpoints.append(endpoint);
        return situation;
    };
    binding.monitorOutputSituation = [this] {
        MonitorOutputSituation situation;
        situation.audioStarted = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running;
        situation.sessionMonitorId = m_routing.monitorEndpointId;
        // Copied whether or not native audio runs, unlike the list above; audioStarted travels
        // with it in the same snapshot.
        situation.runningOutputBindings = m_routing.activeOutputBindings;
        situation.outputs = m_routing.deviceInventory.value(QStringLiteral("outputs")).toArray();
        situation.outputMuted = m_mixState.settings.outputMuted;
        situation.previewMuted = m_mixState.previewMuted;
        return situation;
    };
    binding.applySessionGraph = [this](const QJsonObject &session, QString &error) {
        return applySessionGraph(session, error);
    };
    // The move is held by a lease of its own, so that every end of the engine gives the user's
    // default back.
    binding.switchDefaultPlayback = [this](const QString &nativeId, QString &error) {
        if (m_takeovers.monitorDefault) {
            // The move belongs to running audio: once it has stopped, the default is the user's
            // again (the released lease gave it back), and a new lease would take it away once more.
            const bool started = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted
                                                                      : m_audioState.running;
            if (!started) {
                // Success here means that nothing had to be done, not that the default moved;
                // movedDefaultPlaybackTo answers that question.
                error.clear();
                return true;
            }
            return m_takeovers.monitorDefault->hold(nativeId, error);
        }
        // Without a lease object the guardians make the switch, and movedDefaultPlaybackTo then
        // answers false.
        return m_seams.guardians->switchWindowsDefaultPlayback(nativeId, error);
    };
    binding.movedDefaultPlaybackTo = [this](const QString &nativeId) {
        return m_takeovers.monitorDefault && m_takeovers.monitorDefault->movedTo(nativeId);
    };
    // The system route takeover answers for the takeovers unless a test stands one in; the monitor
    // mute answers for its own leases.
    binding.takeover = std::make_shared<RouteTakeoverWithMonitorMute>(
        m_seams.routeTakeovers ? m_seams.routeTakeovers : m_takeovers.systemRouteSeam, m_takeovers.monitorMute);
    // The binding is moved away here, so each of its fields has to be set above this line.
    auto sources = std::make_shared<RuntimeExternalSources>(std::move(binding));
    // Only an InventoryStartServices has these hooks; with another kind, or none, nothing is
    // hooked up.
    if (auto *startServices = dynamic_cast<InventoryStartServices *>(m_boundDeviceWork.startServices.get())) {
        // A plain pointer, so that the start services do not keep the sources alive. The object
        // has to stay in m_seams.externalSources for as long as the hooks can run.
        RuntimeExternalSources *own = sources.get();
        startServices->retireApplicationCaptures = [own] { own->retireAllApplicationCaptures(); };
        // Saving the descriptors also withdraws the admission of the sources, and that is what
        // silences them.
        startServices->silenceExternalSources = [own] { own->saveProcessSourceDescriptors(); };
    }
    m_seams.externalSources = std::move(sources);
}

QStringList Runtime::mixOutputEndpointIds() const
{
    // The member is mutable and belongs to a struct for the main thread only, so being const does
    // not open this method to other threads.
    return m_applicationSources.mixOutputEndpoints.ids(m_routing.savedOutputBindings, outputBindingsInForce(), m_routing.sessionDocument);
}

bool Runtime::selectMonitorOutput(QString &error)
{
    // Needs m_seams.externalSources to be set already, as bindExternalSources does; the same holds
    // for the method below.
    return m_seams.externalSources->selectMonitorOutput(error);
}

void Runtime::resumePendingApplicationCaptures()
{
    m_seams.externalSources->resumePendingApplicationCaptures();
}

} // namespace zolv::engine
