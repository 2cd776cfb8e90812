// The state document pushed to the control client: the lifecycle, binding, meter and telemetry
// sections built from the Runtime's own copies, the error text and the external sources.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/runtime/audio_host_choice.h"
#include "apps/engine/runtime/engine_limits.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/session_transport.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state/bindings_state.h"
#include "apps/engine/state/duck_telemetry.h"
#include "apps/engine/state/lifecycle_status.h"
#include "apps/engine/state/meters_status.h"
#include "apps/engine/state/prepared_effects_state.h"
#include "core/audio/engine/block/meter_snapshot.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace zolv::engine {

QJsonObject Runtime::buildStateSnapshot() const
{
    const AudioDeviceControl *control = m_audioDeviceControl;
    const bool running = m_audioRunning || (control && control->audioRunning);
    const QJsonObject engineStatus = control ? control->engineStatus : QJsonObject();

    LifecycleInputs lifecycle;
    lifecycle.word = m_ownershipClaim.wordValue();
    lifecycle.claimState = m_ownershipClaim.state();
    lifecycle.generation = m_ownershipClaim.generation();
    lifecycle.cleanupPending = m_ownershipClaim.isStopping();
    lifecycle.pendingOperation = m_seams.deviceWork->isAudioEngaged();
    lifecycle.discoveryReady = m_inventoryReady;
    lifecycle.lifecycleBusy = [this] { return m_seams.deviceWork->isLifecycleBusy(false); };
    lifecycle.engineInstance = m_engineInstance;
    lifecycle.ownerGeneration = m_routing.ownerGeneration;
    lifecycle.powerNotificationAvailable = m_seams.power && !m_powerUnavailable;
    lifecycle.suspended = m_systemSuspended;
    lifecycle.resumePending = m_wakeSnapshot && m_wakeSnapshot->restartAudio;
    if (control) {
        lifecycle.deviceWork = control->audioDeviceWorkStatus(m_routing.ownerGeneration);
        lifecycle.initialBindingError = control->lastInitialBindingError;
    }

    BindingsInputs bindings;
    bindings.savedOutputBindings = m_routing.savedOutputBindings;
    bindings.activeOutputBindings = m_routing.activeOutputBindings;
    bindings.savedPreviewOutput = m_routing.savedPreviewOutput;
    bindings.activePreviewOutput = m_routing.activePreviewOutput;
    bindings.savedInputBindings = m_routing.savedInputBindings;
    bindings.activeInputBindings = m_routing.activeInputBindings;
    bindings.audioRunning = running;
    bindings.sessionDocument = m_routing.sessionDocument;
    bindings.engineStatus = engineStatus;
    bindings.previewGain = m_previewGain;
    bindings.previewMuted = m_previewMuted;
    bindings.previewLive = m_mix.previewLive;
    bindings.previewMixId = m_previewMixId;
    if (control)
        bindings.slotMixKeys = control->liveSlotMixKeys;
    bindings.virtualInputSlotPresent = [this, control](int slot) {
        const std::shared_ptr<AudioSessionLease> lease = control ? control->runningSession() : nullptr;
        return virtualInputSlotPresent(lease ? lease->transport.get() : nullptr, m_routing.deviceInventory, slot);
    };

    MetersInputs meters;
    if (const DeviceFaultTick *tick = m_faultTick.get()) {
        meters.meters = &tick->meters;
        meters.effectSlots = &tick->soundEffectSlots;
        const std::array<float, 14> &held = tick->meterFreshness().heldPeaks();
        std::copy(held.begin() + 6, held.end(), meters.sourcePeaks.begin());
    }
    meters.running = running;
    meters.micMuted = m_mix.micMuted;
    meters.emergency = m_userEmergency;
    meters.sessionDocument = m_routing.sessionDocument;
    meters.engineStatus = engineStatus;
    meters.inputBindings = m_routing.savedInputBindings;
    meters.external = m_seams.externalSources->meterSources();
    meters.applicationSelections = m_applicationSelections;

    static const session::graph::DuckProbe kNoDuckRecord;
    const session::graph::DuckProbe &duckRecord = m_faultTick ? m_faultTick->meters.duckProbe : kNoDuckRecord;

    QJsonObject state{
        {QStringLiteral("audioSafety"), lifecycleStatus(lifecycle)},
        {QStringLiteral("previewSelection"), outputBindingsState(bindings)},
        {QStringLiteral("sessionBindings"), mixOutputsState(bindings)},
        {QStringLiteral("sourceBindings"), inputBindingsState(bindings)},
        {QStringLiteral("preparedEffects"),
         preparedEffectsState(m_seams.soundEffects->preparedEffectStatusSlots(), m_seams.soundEffects->loadedSoundEffects())},
        {QStringLiteral("sessionMeters"), metersStatus(meters)},
        {QStringLiteral("duckTelemetry"),
         duckTelemetry(m_duckInspectMixId, m_duckInspectTargetChannelId, duckRecord, running)},
        {QStringLiteral("startupRouting"), planStartupRouting()},
        {QStringLiteral("devices"), m_routing.deviceInventory},
        {QStringLiteral("audioIo"), engineStatus},
        {QStringLiteral("protocolVersion"), kProtocolVersion},
        {QStringLiteral("mixerSchemaVersion"), kMixerSchemaVersion},
        {QStringLiteral("enginePid"), double(QCoreApplication::applicationPid())},
        {QStringLiteral("error"), m_errorText},
        {QStringLiteral("externalSources"), m_externalSources},
        {QStringLiteral("sessionRevision"), double(m_routing.sessionRevision)},
        {QStringLiteral("sessionHistory"),
         QJsonObject{{QStringLiteral("canUndo"), m_sessionGraph->history.canUndo()},
                     {QStringLiteral("canRedo"), m_sessionGraph->history.canRedo()}}},
    };
    if (const AudioHostChoice *audioHost = audioHostChoice())
        state.insert(QStringLiteral("audioHost"), audioHost->stateField());
    // Subsystems add their own parts; the Runtime's keys stay as they are.
    QJsonObject added;
    m_seams.state->addTo(added);
    m_seams.externalSources->addState(added);
    for (auto it = added.begin(); it != added.end(); ++it) {
        if (!state.contains(it.key()))
            state.insert(it.key(), it.value());
    }
    return state;
}

void Runtime::writeAudioCountersLine(const QJsonObject &snapshot) const
{
    // The counters summary is made from the audio engine's status report, which the state does not
    // carry until the audio engine exists; there is nothing to report before.
    if (!snapshot.contains(QStringLiteral("audioIo")))
        return;
}

bool isAudioControlDiagnosticsValue(const QByteArray &value)
{
    return value == "1";
}

bool audioControlDiagnosticsEnabled()
{
    static const bool enabled = isAudioControlDiagnosticsValue(qgetenv("ZOLV_AUDIO_CONTROL_DIAGNOSTICS"));
    return enabled;
}

} // namespace zolv::engine
