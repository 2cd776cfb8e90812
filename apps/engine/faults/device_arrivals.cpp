/*
 * Carries newly arrived devices into the routing. A remembered microphone binding is taken out of
 * the routing state, checked against the inventory, and then either recorded directly while audio
 * is stopped or handed to the live input change, whose completion records it. A monitor target is
 * computed from the current outputs and sent as a control command, at most once in a row for the
 * same target. Both paths compare the ownership word from before and after a change, so that a
 * result is not recorded against a state that has moved on.
 */
#include "apps/engine/faults/device_arrivals.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/faults/audio_recovery_state.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/binding_resolution.h"
#include "apps/engine/faults/fault_services.h"

#include <QDebug>

namespace zolv::engine {

bool DeviceArrivals::engineTakesLiveChange(std::uint64_t word) const
{
    WasapiAudio *engine = m_host.control.runningEngine();
    return engine && engine->isRunning() && !m_host.mixSettings.micMuted && !m_host.mixSettings.emergency
        && !m_host.outputsHeldSilent() && isCleanWord(word) && engine->currentBindingValid()
        && engine->ownerConfirmationState() == OwnerClear;
}

void DeviceArrivals::onMicrophoneArrival()
{
    AudioRoutingState &routing = m_host.routing;
    AudioDeviceControl &control = m_host.control;
    // The returns down to the busy check leave the pending arrival in place, so a later call can
    // still take it up.
    if (control.isAudioEngaged() || !routing.isClientConnected() || routing.ownerGeneration == 0)
        return;
    const std::uint64_t word = m_host.claim.wordValue();
    if (control.audioRunning && !engineTakesLiveChange(word))
        return;
    // The change already under way reports first; the arrival waits for the next tick.
    if (control.audioRunning && m_liveChange.busy())
        return;
    // Work goes on with copies: the pending field is cleared below, and the saved bindings must
    // stay as they are until the change is accepted.
    const QJsonObject arrival = routing.pendingMicrophoneArrival;
    QJsonArray candidate = routing.savedInputBindings;
    const QString endpointId = arrival.value(QLatin1StringView("endpointId")).toString();
    bool eligible = false;
    // The device may have gone since the arrival was remembered, so it must still be listed and
    // still classify as an input.
    for (const QJsonValue &entry : routing.deviceInventory.value(QLatin1StringView("inputs")).toArray())
        if (entry.toObject().value(QLatin1StringView("id")).toString() == endpointId
            && classifyInput(entry.toObject()) != InputClass::None)
            eligible = true;
    // Cleared before the verdict: an arrival that turns out ineligible, or that is refused further
    // on, is dropped and not tried again at each call.
    routing.pendingMicrophoneArrival = QJsonObject();
    // Only a source the saved bindings already bind may move to the new input.
    if (!eligible || !routing.bindingsUsable
        || !replaceBindingBySourceId(arrival.value(QLatin1StringView("sourceId")), arrival, candidate))
        return;
    if (control.audioRunning) {
        applyArrivalLive(arrival, candidate);
        return;
    }
    QString error;
    if (!m_host.startServices.validateMonitorRoutes(candidate, routing.savedOutputBindings, routing.sessionDocument,
                                                    routing.savedPreviewOutput, error))
        return;
    recordArrival(arrival, candidate);
}

void DeviceArrivals::recordArrival(const QJsonObject &arrival, const QJsonArray &candidate)
{
    AudioRoutingState &routing = m_host.routing;
    routing.savedInputBindings = candidate;
    routing.inputId = arrival.value(QLatin1StringView("endpointId")).toString();
    // This also clears the pending arrival, and on an exhausted revision it marks the bindings
    // unusable although the new set is already in place.
    routing.bumpBindingRevision();
    routing.deviceWorkSets.watchedBinding = arrival;
    // Saved off this thread; the state is published once the save has ended, as it was after it.
    QString &errorText = m_host.errorText;
    FaultServices &services = m_host.services;
    // The callback holds references to the host's error text and services, so both must outlive
    // the save. A failed save keeps the new bindings in memory and publishes the error with them.
    services.persistRoutingSettingsInTurn(routing.sceneName, [&errorText, &services](bool written, const QString &error) {
        if (!written)
            errorText = error;
        services.publishState(false);
    });
}

void DeviceArrivals::applyArrivalLive(const QJsonObject &arrival, const QJsonArray &candidate)
{
    AudioRoutingState &routing = m_host.routing;
    // Built from the active bindings, which can differ from the saved ones in `candidate`; a
    // source the engine does not run yet is appended.
    QJsonArray live = routing.activeInputBindings;
    if (!replaceBindingBySourceId(arrival.value(QLatin1StringView("sourceId")), arrival, live))
        live.append(arrival);
    // The word at the start is kept by value, so the completion can tell whether ownership moved
    // while the change was under way.
    const std::uint64_t word = m_host.claim.wordValue();
    const auto applied = [this, arrival, candidate, live, word](bool ok, const QString &error) {
        if (!ok) {
            qWarning("Zolv microphone arrival rejected: %s", error.toLocal8Bit().constData());
            return;
        }
        // The engine keeps the new capture either way; only an unchanged world records and saves it.
        const std::uint64_t now = m_host.claim.wordValue();
        // Token and epoch must both equal those at the start. The exhausted and poisoned values
        // are refused separately, since equality alone would let them through if the word already
        // held them.
        if (!m_host.control.audioRunning || m_host.mixSettings.micMuted || m_host.mixSettings.emergency
            || ownership::flagsOf(now) != 0 || m_host.outputsHeldSilent()
            || ownership::tokenOf(now) == ownership::kExhaustedToken || ownership::tokenOf(now) != ownership::tokenOf(word)
            || ownership::epochOf(now) == ownership::kPoisonedEpoch || ownership::epochOf(now) != ownership::epochOf(word))
            return;
        m_host.routing.activeInputBindings = live;
        recordArrival(arrival, candidate);
    };
    QString error;
    // The completion runs through `this`, so this object has to live until the change has
    // reported.
    if (!m_liveChange.begin(live, applied, error))
        qWarning("Zolv microphone arrival rejected: %s", error.toLocal8Bit().constData());
}

void DeviceArrivals::onMonitorArrival()
{
    m_monitorArrivalPending = false;
    AudioRoutingState &routing = m_host.routing;
    AudioDeviceControl &control = m_host.control;
    if (!routing.bindingsUsable || !routing.routingInitialized || routing.automaticMonitorEndpoint.isEmpty())
        return;
    // While audio runs the active outputs are the ones to compare with; when stopped, the saved
    // ones stand in for them. The active preview serves only if none is saved.
    const QString target = duplexMonitorTarget(
        routing.automaticMonitorEndpoint, routing.savedOutputBindings,
        control.audioRunning ? routing.activeOutputBindings : routing.savedOutputBindings,
        routing.savedPreviewOutput.isEmpty() ? routing.activePreviewOutput : routing.savedPreviewOutput,
        routing.deviceInventory);
    if (target.isEmpty()) {
        // With no target left the memory is dropped, so the same endpoint counts as a new arrival
        // when it comes back.
        m_lastMonitorArrivalEndpoint.reset();
        return;
    }
    if (m_lastMonitorArrivalEndpoint == target)
        return;
    // Set before the checks, so that each early return below leaves the arrival marked as pending.
    m_monitorArrivalPending = true;
    const std::uint64_t word = m_host.claim.wordValue();
    WasapiAudio *engine = control.runningEngine();
    if (!control.audioRunning || !engine || !engine->isRunning() || control.isAudioEngaged()
        || !routing.isClientConnected() || routing.ownerGeneration == 0 || m_host.outputsHeldSilent()
        || m_host.mixSettings.emergency || m_recovery.isArmed() || !isCleanWord(word) || !engine->currentBindingValid()
        || engine->ownerConfirmationState() != OwnerClear)
        return;
    m_monitorArrivalPending = false;
    // Remembered before the command is sent: a rejected target is not sent again until the target
    // changes or disappears.
    m_lastMonitorArrivalEndpoint = target;

    // These copies have to be taken before the command, which can change the routing state they
    // come from.
    const QJsonObject arrival = routing.pendingMicrophoneArrival;
    const QJsonArray savedInputs = routing.savedInputBindings;
    const LiveInputChange::Identity identity = LiveInputChange::Identity::of(m_host);
    const QString scene = routing.sceneName;
    const QJsonObject reply = m_host.services.dispatchControlCommand(
        QStringLiteral("monitorSelect"), QJsonObject{{QStringLiteral("endpointId"), target}, {QStringLiteral("replace"), false}},
        true);
    if (!reply.value(QLatin1StringView("ok")).toBool()) {
        qWarning("Zolv monitor arrival rejected: %s",
                 reply.value(QLatin1StringView("error")).toString().toLocal8Bit().constData());
        return;
    }
    // The selection dropped a pending microphone arrival although nothing else moved: put it back.
    const std::uint64_t now = m_host.claim.wordValue();
    // The selection itself is expected to take exactly one binding revision. With revision 7
    // before, only 8 matches now; 9 means another change came in between, and the old arrival no
    // longer fits the bindings.
    LiveInputChange::Identity selected = identity;
    ++selected.bindingRevision;
    if (!arrival.isEmpty() && routing.pendingMicrophoneArrival.isEmpty() && routing.savedInputBindings == savedInputs
        && selected.holds(m_host) && routing.sceneName == scene && ownership::tokenOf(now) == ownership::tokenOf(word) && ownership::epochOf(now) == ownership::epochOf(word)
        && routing.bindingsUsable && control.audioRunning)
        routing.pendingMicrophoneArrival = arrival;
}

} // namespace zolv::engine
