// The Runtime's side of the spare-output takeover: what one step reads of it, the services the step
// calls, and the release after an audio stop.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/system_route/monitor_mute_takeover.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "platform/adapters/regression_fixture.h"

#include <QDateTime>

namespace zolv::engine {

namespace {

// The Runtime's two guardian clients, in the order it makes them.
constexpr std::size_t kLocalTakeoverGuardian = 0;
constexpr std::size_t kSystemRouteGuardian = 1;

const QString kSystemSourceId = QStringLiteral("source-system");

} // namespace

void Runtime::bindSpareOutputTakeover()
{
    SpareOutputTakeover::Host host;
    host.guardian = m_guardians.size() > kLocalTakeoverGuardian ? m_guardians[kLocalTakeoverGuardian].get() : nullptr;
    host.flags = &m_spareRouteFlags;
    host.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    host.selectMonitorOutput = [this](QString &error) { return selectMonitorOutput(error); };
    host.detachExternalCaptures = [this](QString &error) { return m_seams.externalSources->detachExternalCaptures(error); };
    host.latchAudioFault = [this](const QString &text) { latchAudioFault(text, false); };
    host.guardedOutputId = [this] { return m_seams.externalSources->guardedOutputId(); };
    host.monitorMuteHolds = [this](const QString &nativeId) { return m_monitorMute && m_monitorMute->holds(nativeId); };
    host.clearMonitorSelectionPending = [this] {
        if (m_monitorMute)
            m_monitorMute->setSelectionPending(false);
    };
    m_spareOutput = std::make_unique<SpareOutputTakeover>(std::move(host));
    // Every audio stop gives the spare back (the stop runs while the ownership word is flagged).
    if (auto *startServices = dynamic_cast<InventoryStartServices *>(m_startServices.get()))
        startServices->restoreWindowsOutput = [this] {
            if (ownership::flagsOf(m_ownershipClaim.wordValue()) != 0)
                releaseLocalTakeover();
        };
}

bool Runtime::acquireSpareOutput()
{
    if (!m_spareOutput)
        return true;
    const bool started = m_audioDeviceControl ? m_audioDeviceControl->audioStarted : m_audioRunning;
    const bool session = !m_audioDeviceControl || m_audioDeviceControl->runningSession();
    const RouteGuardianClient *systemRoute =
        m_guardians.size() > kSystemRouteGuardian ? m_guardians[kSystemRouteGuardian].get() : nullptr;
    const QJsonObject systemStatus = m_seams.externalSources->meterSources().systemStatus;

    SpareOutputInputs inputs;
    inputs.fixtureInstalled = !m_productDiscovery || platform::regressionFixtureInstalled();
    inputs.audioReady = started && runningEngine() && session && !m_seams.deviceWork->isAudioEngaged();
    inputs.clientConnected = controlClient() != nullptr && m_routing.ownerGeneration != 0;
    inputs.inventoryReady = m_inventoryReady;
    inputs.systemRouteBusy = systemRoute && (systemRoute->isLeaseActive() || systemRoute->isAcquiring());
    inputs.inventory = m_routing.deviceInventory;
    inputs.bindingRevision = m_routing.bindingRevision;
    inputs.sessionRevision = m_routing.sessionRevision;
    inputs.monitorOutputId = m_routing.monitorEndpointId;
    inputs.appliedOutputBindings = m_routing.activeOutputBindings;
    inputs.mixOutputEndpointIds = mixOutputEndpointIds();
    inputs.sessionHasSystemSource =
        !findJsonObjectById(m_routing.sessionDocument.value(QStringLiteral("sources")).toArray(), kSystemSourceId).isEmpty();
    inputs.emergencyMuted = m_mix.emergency;
    inputs.outputMuted = m_mix.outputMuted;
    inputs.previewMuted = m_previewMuted;
    inputs.ownershipBusy = ownership::flagsOf(m_ownershipClaim.wordValue()) != 0;
    inputs.systemSourceCapturing = systemStatus.value(QStringLiteral("active")).toBool()
        && systemStatus.value(QStringLiteral("captureState")).toString() == QLatin1String("capturing");
    return m_spareOutput->step(inputs);
}

QString Runtime::mutedSpareOutputId() const
{
    if (m_spareOutput && !m_spareOutput->mutedSpareOutputId().isEmpty())
        return m_spareOutput->mutedSpareOutputId();
    return m_seams.state->neighbourFacts().mutedSpareOutputId;
}

void Runtime::releaseLocalTakeover()
{
    if (m_spareOutput)
        m_spareOutput->releaseAfterStop();
}

} // namespace zolv::engine
