// The state document pushed to the control client: assembled section by section from the Runtime's
// own copies (state/assembly/runtime_state_sections.cpp), and the audio counters line built from it.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/state/telemetry/audio_counters_summary.h"
#include "apps/engine/state/telemetry/muted_endpoint_report.h"
#include "apps/engine/state/assembly/runtime_state_facts.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/wasapi_audio.h"

#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cstdio>

namespace zolv::engine {

// Collects the facts in widening stages and returns as soon as the asked scope is filled, so a
// Bindings reader never pays for the neighbours' facts or their status objects. The result holds
// plain pointers into live objects, such as the fault tick's meters and the lease's transport, so
// it is meant to be read at once on the main thread and not stored.
Runtime::StateFacts Runtime::stateFacts(StateFactsScope scope) const
{
    StateFacts facts;
    facts.control = m_boundDeviceWork.audioDeviceControl;
    facts.engine = runningEngine();
    // Audio can run through the Runtime's own device work or through an engine behind the bound
    // control, so either one reporting it is enough.
    facts.running = m_audioState.running || (facts.control && facts.control->audioRunning);
    facts.startPending = m_audioState.startInProgress || m_seams.deviceWork->isAudioEngaged();
    if (facts.control) {
        facts.engineStatus = facts.control->engineStatus;
        facts.engineStatusText = facts.control->engineStatusText;
        facts.engineInputTexts = facts.control->engineInputTexts;
        facts.analyzerReport = facts.control->analyzerStatus;
        facts.lease = facts.control->runningSession();
    }
    if (facts.lease && facts.lease->transport)
        facts.transport = facts.lease->transport.get();
    // The fault tick's analyzer status replaces the one read from the control above, but only when
    // it holds something; an empty one leaves the control's report in place.
    if (const DeviceFaultTick *tick = m_boundDeviceWork.faultTick.get()) {
        facts.meters = &tick->meters;
        facts.heldPeaks = tick->meterFreshness().heldPeaks();
        if (!tick->analyzerStatus.isEmpty())
            facts.analyzerReport = tick->analyzerStatus;
    }
    // The played slots stay at their default unless the services exist and also return outputs.
    // They are worked out from engineStatus, so this has to follow the block that copies it from
    // the control.
    if (const StartServices *services = m_boundDeviceWork.startServices.get())
        if (const std::optional<StartServices::SlotOutputs> outputs = services->virtualSlotOutputs())
            facts.playedSlots = playedSlotStatus(m_routing.deviceInventory, facts.engineStatus, *outputs);
    if (scope == StateFactsScope::Bindings)
        return facts;
    // This assigns the whole neighbours object, so the single fields set below must come after it
    // or they would be overwritten.
    facts.neighbours = m_seams.state->neighbourFacts();
    facts.neighbours.guardedOutputId = m_seams.externalSources->guardedOutputId();
    facts.neighbours.mutedSpareOutputId = mutedSpareOutputId();
    if (m_takeovers.monitorMute)
        facts.neighbours.monitorMute = monitorMuteStatus();
    if (const RouteGuardianClient *guardian = m_takeovers.systemRoute ? m_takeovers.systemRoute->guardian() : nullptr) {
        facts.neighbours.guardianClient = true;
        // The guardian can only turn these two flags on. If the neighbours already reported a
        // lease as active, a guardian without one does not clear it.
        facts.neighbours.leaseActive = facts.neighbours.leaseActive || guardian->isLeaseActive();
        facts.neighbours.guardianHealthy = facts.neighbours.guardianHealthy || guardian->isHealthy();
    }
    if (scope == StateFactsScope::Neighbours)
        return facts;
    m_seams.services->addObsStatus(facts.neighbourStatus);
    m_seams.services->addResourceStatus(facts.neighbourStatus);
    m_seams.state->addTo(facts.neighbourStatus);
    // The three calls above come first so that an autoRecovery section written by one of them
    // wins; the fault tick's own readings only fill the gap.
    if (const DeviceFaultTick *tick = m_boundDeviceWork.faultTick.get(); tick && !facts.neighbourStatus.contains(QStringLiteral("autoRecovery"))) {
        facts.neighbourStatus.insert(QStringLiteral("autoRecovery"),
                                     m_stateDocument.keptSections.autoRecovery.section(tick->recovery().statusReadings()));
    }
    // The external sources report their inline sources ("external", "system") themselves.
    m_seams.externalSources->addState(facts.neighbourStatus);
    // Both objects are copied before the takeover may replace "system" just below.
    // inlineSourceStatus therefore keeps what the external sources reported, while neighbourStatus
    // carries the status of the takeover's capture. A missing key becomes an empty object.
    facts.inlineSourceStatus.emplace(facts.neighbourStatus.value(QStringLiteral("external")).toObject(),
                                     facts.neighbourStatus.value(QStringLiteral("system")).toObject());
    // While the takeover's own capture runs, it is the system source the user sees.
    if (m_takeovers.systemRoute && m_takeovers.systemRoute->source() && m_takeovers.systemRoute->source()->active())
        facts.neighbourStatus.insert(QStringLiteral("system"), m_takeovers.systemRoute->externalSourceStatus());
    return facts;
}

QJsonObject Runtime::buildStateSnapshot() const
{
    const StateFacts facts = stateFacts();
    return buildStateSnapshot(facts, nullptr);
}

// Same document as the plain build, but the meter and audio path sections also receive texts; the
// plain build passes them null instead.
QJsonObject Runtime::buildStateSnapshot(StateSectionTexts &texts) const
{
    const StateFacts facts = stateFacts();
    return buildStateSnapshot(facts, &texts);
}

// Both public forms end here with facts gathered once, so all sections of one document describe
// the same moment.
QJsonObject Runtime::buildStateSnapshot(const StateFacts &facts, StateSectionTexts *texts) const
{
    // The objects of the state before hold other readings: comparing with them would be wasted.
    m_stateDocument.objectTexts.clear();
    QJsonObject state;
    // Inserting an existing key replaces its value, so among these calls a later section wins over
    // an earlier one. The loop at the end works the other way round: it skips each key already
    // present, so a neighbour cannot replace a section of the document there.
    insertNeighbourStatus(state, facts);
    insertSessionSections(state, facts);
    insertRoutingSections(state, facts);
    insertCatalogSections(state, facts);
    insertMonitorSafety(state, facts);
    insertMeterSections(state, facts, texts);
    insertPanelSections(state, facts);
    insertDeviceSections(state, facts);
    insertAudioPathSections(state, facts, texts);
    if (const AudioHostChoice *audioHost = audioHostChoice())
        state.insert(QStringLiteral("audioHost"), m_stateDocument.keptSections.audioHost.section(audioHost->stateReadings()));
    // Keys the neighbours add beyond the document's own.
    for (auto it = facts.neighbourStatus.begin(); it != facts.neighbourStatus.end(); ++it)
        if (!state.contains(it.key()))
            state.insert(it.key(), it.value());
    return state;
}

QJsonObject reportHostMutedEndpoints(const QStringList &endpointIds)
{
    const AudioHostChoice *host = audioHostChoice();
    if (!host || !host->devices)
        return {};
    return reportMutedRenderEndpoints(*host->devices, endpointIds);
}

void Runtime::writeAudioCountersLine(const QJsonObject &snapshot) const
{
    // Tested before the clocks are read and the line is built, so with the switch off a call costs
    // one flag test.
    if (!audioControlDiagnosticsEnabled())
        return;
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    // The line gets two times: wall clock milliseconds, which can jump when the system time is
    // set, and steady nanoseconds, which only move forward and suit measuring intervals. The rate
    // limiter is passed in as well, and an empty result means there is nothing to print.
    const QByteArray line = buildAudioIoDiagnostics(
        snapshot, QCoreApplication::applicationPid(), QDateTime::currentMSecsSinceEpoch(),
        std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count()), true,
        processDiagnosticsRateLimiter());
    if (!line.isEmpty())
        std::fprintf(stderr, "ZolvAudioCounters %s\n", line.constData());
}

bool isAudioControlDiagnosticsValue(const QByteArray &value)
{
    // The match is exact: "true", "01" or "1" followed by a space leaves the diagnostics off, and
    // so does an unset variable, which qgetenv returns as an empty array.
    return value == "1";
}

bool audioControlDiagnosticsEnabled()
{
    static const bool enabled = isAudioControlDiagnosticsValue(qgetenv("ZOLV_AUDIO_CONTROL_DIAGNOSTICS"));
    return enabled;
}

} // namespace zolv::engine
