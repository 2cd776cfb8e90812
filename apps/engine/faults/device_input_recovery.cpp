/*
 * Reconciles the input bindings in use with a new device inventory. recoverInputs installs the
 * inventory, lets the arrival handlers run, compares the saved, planned and active bindings and
 * builds a new input list. tryLiveChange gives that list to the running engine and learns the
 * outcome later in a callback; if it declines, handOver decides whether the automatic recovery
 * takes over. Fingerprints kept in the routing state stop the same change from being started again
 * and again, and are cleared where another try makes sense.
 */
#include "apps/engine/faults/device_input_recovery.h"

#include "apps/engine/bindings/monitor_route_validation.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/devices/automatic_choice/output_choice.h"
#include "apps/engine/faults/audio_recovery_state.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/binding_resolution.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/routing/binding_lookups.h"
#include "apps/engine/routing/startup_routing_intent.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>
#include <QSet>
#include <QDebug>

namespace zolv::engine {

namespace {

// A live change the audio service did not answer is tried again this often, a second apart (as
// long as the automatic recovery waits for devices).
constexpr int kUnansweredAttempts = 30;
constexpr int kUnansweredRetryMs = 1000;

const QString kAwaitedOutput = QStringLiteral("等待中的输出设备已连接，正在安全恢复");
const QString kDeviceGone = QStringLiteral("正在使用的设备已断开，将按当前设备状态安全恢复");

// When a source is bound more than once the last binding wins: for sources a, b, a the result for
// a is the third entry with index 2. Without a match the object is empty and the index is -1.
QJsonObject lastBindingOf(const QJsonArray &bindings, const QString &sourceId, qsizetype *index = nullptr)
{
    QJsonObject found;
    if (index)
        *index = -1;
    for (qsizetype k = 0; k < bindings.size(); ++k) {
        const QJsonObject binding = bindings.at(k).toObject();
        if (binding.value(QLatin1StringView("sourceId")).toString() == sourceId) {
            found = binding;
            if (index)
                *index = k;
        }
    }
    return found;
}

// The microphone source: "source-mic" without a channel "channel-mic"; the single device source of a
// single such channel; otherwise none.
QString microphoneSource(const QJsonObject &document)
{
    int channels = 0;
    // A set, so one source listed twice in the channel still counts as a single source.
    QSet<QString> ids;
    for (const QJsonValue &element : document.value(QLatin1StringView("channels")).toArray()) {
        const QJsonObject channel = element.toObject();
        if (channel.value(QLatin1StringView("id")).toString() != QLatin1StringView("channel-mic"))
            continue;
        ++channels;
        for (const QJsonValue &sourceId : channel.value(QLatin1StringView("sourceIds")).toArray())
            for (const QJsonValue &source : document.value(QLatin1StringView("sources")).toArray())
                if (source.toObject().value(QLatin1StringView("id")) == sourceId
                    && source.toObject().value(QLatin1StringView("kind")).toString() == QLatin1StringView("device"))
                    ids.insert(sourceId.toString());
    }
    if (channels == 0)
        return QStringLiteral("source-mic");
    // An ambiguous microphone, such as one channel with two device sources, gives an empty string,
    // and recoverInputs then neither restores nor rebinds it.
    return channels == 1 && ids.size() == 1 ? *ids.begin() : QString();
}

// The saved endpoint is listed once, and as a plain physical input.
bool eligibleSavedInput(const QJsonObject &inventory, const QString &endpointId)
{
    int matches = 0;
    QJsonObject last;
    for (const QJsonValue &element : inventory.value(QLatin1StringView("inputs")).toArray()) {
        const QJsonObject entry = element.toObject();
        if (entry.value(QLatin1StringView("id")).toString() == endpointId) {
            ++matches;
            last = entry;
        }
    }
    // Comparing with true lets an entry pass that lacks the virtual or routingBlocked field. An
    // endpoint id listed twice is refused, as it no longer names one device.
    return matches == 1 && last.value(QLatin1StringView("virtual")) != QJsonValue(true)
        && last.value(QLatin1StringView("routingBlocked")) != QJsonValue(true)
        && last.value(QLatin1StringView("recordingEndpointNativeId")).toString().isEmpty();
}

// The counters go in as strings because JSON numbers are doubles, which can't tell all 64-bit
// values apart above 2^53.
QByteArray fingerprint(std::uint64_t owner, std::uint64_t bindingRevision, std::uint64_t sessionRevision,
                       std::uint64_t released, const QJsonValue &first, const QJsonValue &second = QJsonValue::Undefined)
{
    QJsonArray key{QString::number(owner), QString::number(bindingRevision), QString::number(sessionRevision),
                   QString::number(released), first};
    if (!second.isUndefined())
        key.append(second);
    return QJsonDocument(key).toJson(QJsonDocument::Compact);
}

} // namespace

bool DeviceInputRecovery::targetExists(const QJsonObject &binding, bool isSource) const
{
    return bindingTargetExists(m_host.routing.sessionDocument, binding, isSource);
}

bool DeviceInputRecovery::resolvable(const QJsonArray &bindings, bool isInput) const
{
    return bindingsResolvable(m_host.routing.sessionDocument, m_host.routing.deviceInventory, bindings, isInput);
}

bool DeviceInputRecovery::anyExistingSource(const QJsonArray &bindings) const
{
    for (const QJsonValue &binding : bindings)
        if (targetExists(binding.toObject(), true))
            return true;
    return false;
}

// The order of the phases matters: the arrival handlers may change the audio state and the
// bindings, so the situation is judged after them. From phase 4 on, the first path that applies
// ends the pass.
void DeviceInputRecovery::recoverInputs(const QJsonObject &previousInventory, const QJsonObject &inventory)
{
    AudioRoutingState &routing = m_host.routing;
    // Phase 1: arrivals and the inventory.
    if (!routing.firstInventoryPending && previousInventory != inventory) {
        // The first inventory has no predecessor to compare with, so it proposes nothing. An empty
        // proposal leaves an earlier pending arrival in place.
        const QJsonObject proposal =
            recoverMicrophoneBinding(routing.savedSnapshot(), routing.activeInputBindings, previousInventory, inventory,
                                     routing.deviceWorkSets, routing.pendingMicrophoneArrival);
        if (!proposal.isEmpty())
            routing.pendingMicrophoneArrival = proposal;
    }
    // Must come before the checks below: resolvable() reads the inventory from the routing state,
    // not from the parameter.
    routing.deviceInventory = inventory;
    if (previousInventory != inventory)
        m_recovery.wakeForDevices();
    // Once the endpoint of the last microphone rebind has left the inventory, its fingerprint is
    // forgotten, so the same rebind can be tried when the device comes back.
    if (routing.microphoneRebindEndpoint && !routing.microphoneRebindEndpoint->isEmpty()) {
        bool present = false;
        for (const QJsonValue &entry : inventory.value(QLatin1StringView("inputs")).toArray())
            present = present || entry.toObject().value(QLatin1StringView("id")).toString() == *routing.microphoneRebindEndpoint;
        if (!present) {
            routing.microphoneRebindKey.clear();
            routing.microphoneRebindEndpoint.reset();
        }
    }
    routing.firstInventoryPending = false;
    if (!routing.pendingMicrophoneArrival.isEmpty())
        m_arrivals.onMicrophoneArrival();
    m_arrivals.onMonitorArrival();
    // Arrivals are handled even with the audio stopped; the reconciliation below needs running
    // audio whose routes don't feed back.
    if (!m_host.control.audioRunning || stopOnFeedbackLoop())
        return;

    // Phase 2: the situation.
    StartupRoutingPlan plan;
    QString unused;
    // A plan that can't be parsed rules out a restore, a rebind and a live change, but the
    // hand-over is still considered.
    const bool planOk = parseStartupRoutingIntent(routing.savedSnapshot(), QJsonObject(), inventory, plan, &unused);
    const QString micSource = microphoneSource(routing.sessionDocument);
    const QJsonObject savedMic = lastBindingOf(routing.savedInputBindings, micSource);
    qsizetype activeIndex = -1;
    const QJsonObject activeMic = lastBindingOf(routing.activeInputBindings, micSource, &activeIndex);
    const QString savedEndpoint = savedMic.value(QLatin1StringView("endpointId")).toString();
    // The saved microphone may come back only as a concrete, physical, resolvable endpoint that
    // the plan also contains. Default aliases and virtual endpoints are left out.
    const bool restorable = planOk && !micSource.isEmpty() && targetExists(savedMic, true) && !savedEndpoint.isEmpty()
        && !savedEndpoint.startsWith(QLatin1StringView("zolv-default:")) && eligibleSavedInput(inventory, savedEndpoint)
        && !savedEndpoint.startsWith(kVirtualEndpointPrefix) && resolvable(QJsonArray{savedMic}, true)
        && plan.inputs.contains(savedMic);
    // With endpoint A saved, no active microphone binding means it is missing and has to be
    // restored, an active one on B means a rebind, and an active one on A means neither.
    const bool restoreMissing = restorable && activeIndex == -1;
    const bool rebindMicrophone = restorable && activeIndex >= 0
        && activeMic.value(QLatin1StringView("endpointId")).toString() != savedEndpoint;
    WasapiAudio *engine = m_host.control.runningEngine();
    const QStringList failed = engine ? engine->failedInputDeviceIds() : QStringList();
    const bool anyActiveSource = anyExistingSource(routing.activeInputBindings);
    const bool anyPlannedSource = anyExistingSource(plan.inputs);
    // A full recovery is needed when an active input can't be resolved, a device has failed or the
    // microphone is missing. If all of that is in order, it is still needed when none of the
    // active bindings belongs to a source of the session but the plan has one that does.
    bool needFull = true;
    if (resolvable(routing.activeInputBindings, true) && failed.isEmpty() && !restoreMissing)
        needFull = anyPlannedSource && planOk && !anyActiveSource;
    const bool outputsOk = resolvable(routing.activeOutputBindings, false)
        && (routing.activePreviewOutput.isEmpty() || resolvable(QJsonArray{routing.activePreviewOutput}, false));

    // Phase 3: the new input bindings.
    QJsonArray newInputs = routing.activeInputBindings;
    // A plain rebind swaps one entry in place and leaves the other bindings and their order as
    // they are.
    if (!needFull && rebindMicrophone)
        newInputs.replace(activeIndex, savedMic);
    if (needFull) {
        newInputs = QJsonArray();
        QSet<QString> dropped;
        for (const QJsonValue &element : routing.activeInputBindings) {
            const QJsonObject binding = element.toObject();
            // A binding whose source is not in the session is kept untouched. One whose source
            // exists stays only if it resolves and its endpoint is not among the failed ones;
            // otherwise its source is noted for replacement from the plan.
            if (!targetExists(binding, true)
                || (resolvable(QJsonArray{binding}, true)
                    && !failed.contains(binding.value(QLatin1StringView("endpointId")).toString())))
                newInputs.append(binding);
            else
                dropped.insert(binding.value(QLatin1StringView("sourceId")).toString());
        }
        if (planOk) {
            for (const QJsonValue &element : plan.inputs) {
                const QJsonObject planned = element.toObject();
                const QString sourceId = planned.value(QLatin1StringView("sourceId")).toString();
                const bool restoresMic = restoreMissing && sourceId == micSource;
                // With X failed and Y working, Y is kept and the plan's binding for X is added
                // behind it; if the plan has none for X, that source stays out. When no active
                // source exists in the session, the plan's bindings for existing sources are taken
                // as well.
                if (dropped.contains(sourceId) || (!anyActiveSource && (targetExists(planned, true) || restoresMic))
                    || (anyActiveSource && restoresMic))
                    newInputs.append(planned);
            }
        }
    }

    // Phase 4: the live change.
    if ((rebindMicrophone || needFull) && planOk && tryLiveChange(newInputs, needFull, savedEndpoint))
        return;

    // Phase 5: hand-over.
    if (needFull && outputsOk) {
        m_host.services.publishState(false);
        return;
    }
    handOver(planOk, plan, outputsOk);
}

// Counts just the feedback loop refusal. Routes rejected for another reason return false here, and
// the caller carries on with its own checks.
bool DeviceInputRecovery::stopOnFeedbackLoop()
{
    const AudioRoutingState &routing = m_host.routing;
    QString error;
    if (m_host.startServices.validateMonitorRoutes(routing.activeInputBindings, routing.activeOutputBindings,
                                                   routing.sessionDocument, routing.activePreviewOutput, error)
        || !isFeedbackLoopRefusal(error))
        return false;
    qWarning("ZolvFeedbackLoop stopped=%s", error.toLocal8Bit().constData());
    m_host.services.latchAudioFault(error, false);
    return true;
}

// False means nothing was started and the caller goes on to the hand-over. True ends the pass,
// even when the engine side refused the change at once.
bool DeviceInputRecovery::tryLiveChange(const QJsonArray &newInputs, bool needFull, const QString &savedEndpoint)
{
    AudioRoutingState &routing = m_host.routing;
    AudioDeviceControl &control = m_host.control;
    const session::MixSettings &mix = m_host.mixSettings;
    WasapiAudio *engine = control.runningEngine();
    const bool outputsOk = resolvable(routing.activeOutputBindings, false)
        && (routing.activePreviewOutput.isEmpty() || resolvable(QJsonArray{routing.activePreviewOutput}, false));
    if (!routing.bindingsUsable || !routing.routingInitialized || control.isAudioEngaged()
        || !routing.isClientConnected() || routing.ownerGeneration == 0 || !engine || !engine->isRunning()
        || m_host.outputsHeldSilent() || mix.emergency || mix.micMuted || !outputsOk
        || !engine->currentBindingValid() || engine->ownerConfirmationState() != OwnerClear)
        return false;
    // Kept for the callback, which compares it with the word at that time to see whether the claim
    // is still the one the change began under.
    const std::uint64_t word = m_host.claim.wordValue();
    // Both the new and the active inputs are part of the key, so a difference in either one allows
    // another attempt.
    const QByteArray key = fingerprint(routing.ownerGeneration, routing.bindingRevision, routing.sessionRevision,
                                       m_host.claim.releasedSequence(), newInputs, routing.activeInputBindings);
    // Full recoveries and microphone rebinds have separate slots, so trying one doesn't use up the
    // attempt of the other.
    QByteArray &slot = needFull ? routing.inputRecoveryKey : routing.microphoneRebindKey;
    if (!isCleanWord(word) || key == slot)
        return false;
    // One change at a time: this one is taken up again once the one under way has reported.
    if (m_arrivals.liveChange().busy()) {
        // Returns before the fingerprint is stored; otherwise the waiting change would be taken
        // for one already tried when its turn comes.
        m_changeWhileBusy = true;
        return true;
    }
    // Stored before begin, so that a later clear by the callback or the refusal branch is not
    // overwritten.
    slot = key;
    // recoverInputs watches for this endpoint to disappear and then clears the rebind key.
    if (!needFull)
        routing.microphoneRebindEndpoint = savedEndpoint;
    // The callback and the timer both hold a bare this pointer and may run after this object is
    // gone. Each checks the weak pointer before touching a member.
    const std::weak_ptr<int> alive = m_alive;
    const auto applied = [this, alive, newInputs, word, needFull](bool ok, const QString &error) {
        if (!alive.lock())
            return;
        AudioRoutingState &routing = m_host.routing;
        const session::MixSettings &mix = m_host.mixSettings;
        const std::uint64_t now = m_host.claim.wordValue();
        if (!ok) {
            qWarning("ZolvInputRecovery rejected=%s", error.toLocal8Bit().constData());
            // A server that stalled fails the change with a result that passes: the same change is
            // tried again a second later instead of being given up for the same devices.
            if (m_arrivals.liveChange().failureMayPass() && m_unansweredAttempts < kUnansweredAttempts) {
                // Clearing the key below is what lets the next discovery start the same change.
                // The first 30 such failures are retried; after the 31st the key stays and the
                // change is declined while its fingerprint is unchanged. Only a success sets the
                // count back to 0.
                ++m_unansweredAttempts;
                (needFull ? routing.inputRecoveryKey : routing.microphoneRebindKey).clear();
                QTimer::singleShot(kUnansweredRetryMs, QCoreApplication::instance(), [this, alive] {
                    if (alive.lock())
                        m_host.services.scheduleDeviceDiscovery();
                });
            }
        } else {
            m_unansweredAttempts = 0;
            // The bindings are recorded only if audio is still running unmuted and the claim kept
            // its token and epoch with no flag set; a stop or new owner in the meantime must not
            // be overwritten with this result.
            if (m_host.control.audioRunning && routing.bindingsUsable && routing.routingInitialized
                && !m_host.outputsHeldSilent() && !mix.emergency && !mix.micMuted
                && ownership::tokenOf(now) == ownership::tokenOf(word) && ownership::epochOf(now) == ownership::epochOf(word)
                && ownership::flagsOf(now) == 0)
                routing.activeInputBindings = newInputs;
        }
        m_host.services.publishState(false);
        // A device change seen while this one opened its devices is looked at again now.
        if (m_changeWhileBusy) {
            // Cleared before the request, so however many changes arrived while one was under way,
            // they lead to a single discovery.
            m_changeWhileBusy = false;
            m_host.services.scheduleDeviceDiscovery();
        }
    };
    QString error;
    // For a refusal other than a feedback loop the fingerprint stays, so the same change isn't
    // offered again with each inventory.
    if (!m_arrivals.liveChange().begin(newInputs, applied, error)) {
        qWarning("ZolvInputRecovery rejected=%s", error.toLocal8Bit().constData());
        // The inputs would close a loop through the server's graph: they stay out, the user is
        // told why, and the next inventory (the graph changed again) tries them once more.
        if (isFeedbackLoopRefusal(error)) {
            m_host.errorText = error;
            slot.clear();
        }
        m_host.services.publishState(false);
    }
    return true;
}

void DeviceInputRecovery::handOver(bool planOk, const StartupRoutingPlan &plan, bool outputsOk)
{
    AudioRoutingState &routing = m_host.routing;
    // The awaited case is the narrow one where inputs and preview already match the plan and the
    // difference is an output that may be added automatically.
    const bool awaited = planOk && plan.inputs == routing.activeInputBindings
        && plan.preview == routing.activePreviewOutput
        && isAutomaticOutputAddition(plan, routing.activeOutputBindings, routing.deviceInventory);
    // Without one of these reasons the running audio is left alone. An empty list of active
    // bindings counts as having no existing source.
    const bool needed = (planOk && anyExistingSource(plan.inputs) && !anyExistingSource(routing.activeInputBindings))
        || awaited || !resolvable(routing.activeInputBindings, true) || !outputsOk;
    // arm is asked only when a recovery is needed, and the fault is latched only once it has
    // agreed.
    if (!needed || !m_recovery.arm(nullptr, false, false)) {
        m_host.services.publishState(false);
        return;
    }
    m_host.services.latchAudioFault(awaited ? kAwaitedOutput : kDeviceGone, true);
}

} // namespace zolv::engine
