// The Runtime's side of the spare-output takeover: what one step reads of it, the services the step
// calls, and the release after an audio stop.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/runtime_external_sources.h"
#include "apps/engine/system_route/monitor_default_lease.h"
#include "apps/engine/system_route/monitor_mute_takeover.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "platform/adapters/regression_fixture.h"

#include <QDateTime>

#include <functional>

namespace zolv::engine {

namespace {

const QString kSpareSystemSourceId = QStringLiteral("source-system");

// The inline system and application sources and every application capture of the Runtime's own
// external sources; none while a seam stands in for them.
void forEachOwnCapture(ExternalSources &sources, const std::function<void(ExternalMusic &)> &visit)
{
    // The cast gives null for any other implementation of ExternalSources, and the visitor is then
    // not called at all.
    auto *own = dynamic_cast<RuntimeExternalSources *>(&sources);
    if (!own)
        return;
    if (ExternalMusic *system = own->systemSource())
        visit(*system);
    // The application source belongs to the external sources, which only hand it out read-only.
    if (const ExternalMusic *application = own->applicationSource())
        visit(const_cast<ExternalMusic &>(*application));
    // The loop uses the map for its ids only. Each id is looked up again to get the capture's
    // pointer, and an id that yields none is skipped.
    for (const auto &[id, capture] : own->captureMap().captures())
        if (ExternalMusic *music = own->captureMap().capture(id))
            visit(*music);
}

} // namespace

bool sessionHoldsSpareSystemSource(const QJsonObject &sessionDocument)
{
    // An empty object means that no entry has the id, so a document without a "sources" array
    // gives false.
    return !findJsonObjectById(sessionDocument.value(QStringLiteral("sources")).toArray(), kSpareSystemSourceId).isEmpty();
}

// Builds the callbacks through which the spare-output takeover reaches the Runtime, then creates
// the takeover. m_takeovers.systemRoute must already be set, as it is dereferenced at once. Most
// callbacks capture this and read the members when called, so they follow later changes but must
// not run after the Runtime is gone.
void Runtime::bindSpareOutputTakeover()
{
    SpareOutputTakeover::Host host;
    // The guardian and the recovery error are read once, here. A change of either in systemRoute
    // after this point does not reach the host by itself, unlike the values the callbacks fetch.
    host.guardian = m_takeovers.systemRoute->localTakeoverGuardian();
    host.recoveryError = m_takeovers.systemRoute->localTakeoverRecoveryError();
    host.flags = &m_takeovers.spareRouteFlags;
    host.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    host.selectMonitorOutput = [this](QString &error) { return selectMonitorOutput(error); };
    host.detachExternalCaptures = [this](QString &error) { return m_seams.externalSources->detachExternalCaptures(error); };
    host.latchAudioFault = [this](const QString &text) { latchAudioFault(text, false); };
    host.guardedOutputId = [this] { return m_seams.externalSources->guardedOutputId(); };
    // Only called while the spare's lease is active and healthy.
    host.noteRouteMatch = [this](const QString &guardedOutputId) {
        // The id is converted once for all captures. The visitor may hold it by reference because
        // forEachOwnCapture makes its calls before it returns.
        const std::u16string ingress = guardedOutputId.toStdU16String();
        forEachOwnCapture(*m_seams.externalSources,
                          [&ingress](ExternalMusic &source) { noteRouteMatch(source, ingress, true, true); });
    };
    host.clearRouteIsolation = [this] {
        forEachOwnCapture(*m_seams.externalSources,
                          [](ExternalMusic &source) { source.originalPlaybackIsolated.store(false); });
    };
    // An absent lease counts as not held, so the takeover can ask whether or not monitorDefault
    // exists. The monitorMuteHolds callback treats an absent monitor mute the same way.
    host.monitorDefaultHeld = [this] { return m_takeovers.monitorDefault && m_takeovers.monitorDefault->holds(); };
    host.releaseMonitorDefault = [this] { releaseMonitorDefault(); };
    host.rollbackRequired = [this](const QString &text) { m_takeovers.systemRoute->markRollbackRequired(text); };
    host.monitorMuteHolds = [this](const QString &nativeId) { return m_takeovers.monitorMute && m_takeovers.monitorMute->holds(nativeId); };
    host.forgetSystemSourceChoice = [this] {
        // When another implementation stands in for the external sources there is no device choice
        // to forget, and the call does nothing.
        if (auto *own = dynamic_cast<RuntimeExternalSources *>(m_seams.externalSources.get()))
            own->systemSourceDevice().forgetSelection();
    };
    host.forgetSystemSourceMonitor = [this] {
        if (auto *own = dynamic_cast<RuntimeExternalSources *>(m_seams.externalSources.get()))
            own->systemSourceDevice().forgetMonitorChoice();
    };
    host.clearMonitorSelectionPending = [this] {
        if (m_takeovers.monitorMute)
            m_takeovers.monitorMute->setSelectionPending(false);
    };
    // The host is moved into the takeover, so each callback has to be assigned before this line.
    m_takeovers.spareOutput = std::make_unique<SpareOutputTakeover>(std::move(host));
}

// Runs one step of the spare-output takeover on a fresh snapshot of the Runtime's state and
// returns the step's result. The inputs are collected anew at each call, so nothing from an
// earlier step is reused here.
bool Runtime::acquireSpareOutput()
{
    // Before bindSpareOutputTakeover has run there is nothing to step, and the caller gets true.
    if (!m_takeovers.spareOutput)
        return true;
    // A bound audio device control decides whether audio has started; without one the Runtime's
    // own running flag does.
    const bool started = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted : m_audioState.running;
    // Without a device control the session test passes, so with audio running and no control both
    // values are true, and audioReady then depends on the engine and on the device work not being
    // engaged.
    const bool session = !m_boundDeviceWork.audioDeviceControl || m_boundDeviceWork.audioDeviceControl->runningSession();
    const RouteGuardianClient *systemRoute = m_takeovers.systemRoute->guardian();

    SpareOutputInputs inputs;
    inputs.fixtureInstalled = !m_productDiscovery || platform::regressionFixtureInstalled();
    inputs.audioReady = started && runningEngine() && session && !m_seams.deviceWork->isAudioEngaged();
    // An owner generation of 0 counts as no connected client, even if a control client exists.
    inputs.clientConnected = controlClient() != nullptr && m_routing.ownerGeneration != 0;
    inputs.inventoryReady = m_discovery.inventoryReady;
    // A lease still being acquired counts as busy just like an active one, so the step learns of
    // the system route before its lease is complete. Without a guardian the route is not busy.
    inputs.systemRouteBusy = systemRoute && (systemRoute->isLeaseActive() || systemRoute->isAcquiring());
    inputs.inventory = m_routing.deviceInventory;
    inputs.bindingRevision = m_routing.bindingRevision;
    inputs.sessionRevision = m_routing.sessionRevision;
    inputs.monitorOutputId = m_routing.monitorEndpointId;
    inputs.appliedOutputBindings = m_routing.activeOutputBindings;
    inputs.mixOutputEndpointIds = mixOutputEndpointIds();
    inputs.sessionHasSystemSource = m_takeovers.sessionHasSpareSystemSource.section(m_routing.sessionDocument);
    inputs.emergencyMuted = m_mixState.settings.emergency;
    inputs.outputMuted = m_mixState.settings.outputMuted;
    inputs.previewMuted = m_mixState.previewMuted;
    // One set flag in the ownership word is enough to report it as busy, whichever flag it is.
    inputs.ownershipBusy = ownership::flagsOf(m_audioState.ownershipClaim.wordValue()) != 0;
    // A route stop holds new spares back until the next audio stop.
    inputs.suppressed = m_takeovers.systemRoute->spareSuppressionGeneration() == std::int64_t(m_runningAudio.stopCount);
    inputs.systemSourceCapturing = m_seams.externalSources->systemSourceCapturing();
    return m_takeovers.spareOutput->step(inputs);
}

// The id held by this Runtime's own takeover comes first. If there is no takeover or its id is
// empty, the id from the neighbour facts is returned, which may be empty too. syncMonitorMute
// passes the result on to the monitor mute.
QString Runtime::mutedSpareOutputId() const
{
    if (m_takeovers.spareOutput && !m_takeovers.spareOutput->mutedSpareOutputId().isEmpty())
        return m_takeovers.spareOutput->mutedSpareOutputId();
    return m_seams.state->neighbourFacts().mutedSpareOutputId;
}

void Runtime::releaseLocalTakeover()
{
    // The takeover object stays in place after the release, so a later acquireSpareOutput can step
    // it again.
    if (m_takeovers.spareOutput)
        m_takeovers.spareOutput->releaseAfterStop();
}

} // namespace zolv::engine
