/*
 * Posts one control command to the engine thread and blocks the caller until its effect is
 * confirmed or a deadline passes. submitControlCommand records the state before the post, waits
 * for appliedSequence to reach the command's number, takes a receipt where the kind needs one, and
 * then follows the output lanes until they have flushed. Binding commands must also have their
 * owners confirm under an unchanged owner word. A command that entered the ring but stays
 * unconfirmed ends in failSubmission, which stops the engine rather than run on in an unknown
 * state.
 */
#include "core/audio/engine/engine_data.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace zolv::engine {

using platform::host::E_OPERATION_TIMEOUT;

namespace {

// In before, the count is the one seen ahead of the post; in targets, it is the one the path must
// confirm.
struct PathCount {
    OutputPath *path = nullptr;
    std::uint64_t count = 0;
};

// What the submission records while it waits; fixed size, on the stack.
struct Submission {
    bool binding = false;
    bool receiptRequired = false;
    std::uint8_t entryFlags = 0;
    // Token and epoch of the owner word before the post; a binding is confirmed only while the
    // word still holds both.
    std::uint32_t entryToken = 0;
    std::uint32_t entryEpoch = 0;
    std::array<PathCount, kOutputPlanEntries> before{};
    std::size_t beforeCount = 0;
    // Twice the plan size, because a binding command can wait on paths of the former plan as well
    // as on those of the new one.
    std::array<PathCount, 2 * kOutputPlanEntries> targets{};
    std::size_t targetCount = 0;
    // Keeps its default for kinds that need no receipt, yet awaitConfirmation reads its status for
    // those too.
    ControlOutcome receipt;
    // In milliseconds of the engine's clock. One deadline spans both waits, so time spent on the
    // first is missing from the second.
    std::uint64_t deadline = 0;
};

// These kinds follow stricter rules: an unchanged owner word, and confirmation by the owner of
// each path.
bool isBinding(std::uint32_t kind)
{
    return kind == CommandOutputBindings || kind == CommandInputBindings;
}

// Sets the latch and has no counterpart here that clears it. playEffect refuses clips while it is
// set.
void setSafetyMute(std::uint8_t *latch)
{
    if (latch)
        std::atomic_ref<std::uint8_t>(*latch).exchange(1);
}

// The plans are swapped by the engine thread and read here as whole pointers.
OutputPlan *currentOutputPlanOf(WasapiAudio::Data &data)
{
    return std::atomic_ref<OutputPlan *>(data.currentOutputPlan).load();
}

InputPlan *currentInputPlanOf(WasapiAudio::Data &data)
{
    return std::atomic_ref<InputPlan *>(data.currentInputPlan).load();
}

std::uint64_t ticks(WasapiAudio::Data &data)
{
    return data.services.clock().tickCount64();
}

// One wait step for the acknowledgement event (a plain sleep on a record without events).
void waitForAcknowledgement(WasapiAudio::Data &data, std::uint32_t milliseconds)
{
    if (data.ackEvent)
        data.services.waitOne(*data.ackEvent, milliseconds);
    else
        data.services.clock().sleepFor(std::chrono::milliseconds(milliseconds));
}

// Splits a single load, so flags, token and epoch belong to the same moment.
bool wordStillAsEntered(const WasapiAudio::Data &data, const Submission &submission)
{
    const std::uint64_t word = data.ownerWord->load();
    return (ownership::flagsOf(word) & ownership::kLatched) == 0 && ownership::tokenOf(word) == submission.entryToken
        && ownership::epochOf(word) == submission.entryEpoch;
}

bool listedMix(const ControlCommand &command, std::uint64_t mixKey)
{
    // The cap keeps the search inside the array whatever count the command carries.
    const std::uint32_t count = std::min<std::uint32_t>(command.clearedMixCount, kClearedMixEntries);
    return std::find(command.clearedMixIds.begin(), command.clearedMixIds.begin() + count, mixKey)
        != command.clearedMixIds.begin() + count;
}

// A lane without a path is dropped here, as nothing could confirm for it.
void addTarget(Submission &submission, OutputPath *path, std::uint64_t count)
{
    if (path && submission.targetCount < submission.targets.size())
        submission.targets[submission.targetCount++] = {path, count};
}

// The lanes whose buffered audio the command invalidated, with the reset count each must reach.
void collectFlushTargets(WasapiAudio::Data &data, const ControlCommand &command, Submission &submission)
{
    // Without a plan there are no targets, and an empty list counts as flushed.
    OutputPlan *plan = currentOutputPlanOf(data);
    if (!plan)
        return;
    // The command may have swapped the plan, so the counts from before the post are compared with
    // those of now. A path that went from 7 to 8 must confirm 8; one still at 7 was not reset and
    // is not waited for. Paths missing from the earlier list are new and must confirm their
    // present count.
    if (submission.binding) {
        const auto before = submission.before.begin();
        const auto beforeEnd = before + submission.beforeCount;
        for (auto it = before; it != beforeEnd; ++it) {
            const std::uint64_t now = it->path->laneResetCounter.load();
            if (now != it->count)
                addTarget(submission, it->path, now);
        }
        for (const OutputPlanEntry &lane : plan->lanes)
            if (std::none_of(before, beforeEnd, [&](const PathCount &entry) { return entry.path == lane.path; }))
                addTarget(submission, lane.path, lane.path ? lane.path->laneResetCounter.load() : 0);
        return;
    }
    // These kinds wait for every lane, whatever their restart flags say.
    const bool everyLane = command.kind == CommandMixSettings || command.kind == CommandExternalCapture
        || command.kind == CommandAttachAppSource || command.kind == CommandAudioSafety;
    // While this is set, a monitor lane is matched by the live mix. If its own mix is 5 and the
    // live mix is 9, clearing 9 makes it a target and clearing 5 does not.
    const bool previewLive = data.previewLiveApplied.load() != 0;
    for (const OutputPlanEntry &lane : plan->lanes) {
        const std::uint64_t mixKey = lane.isMonitor && previewLive ? data.liveMixKey.load() : lane.mixKey;
        const bool flushed = everyLane || (lane.isMonitor && command.restartMonitorLanes)
            || (!lane.isMonitor && command.restartOtherLanes) || listedMix(command, mixKey);
        if (flushed && lane.path)
            addTarget(submission, lane.path, lane.path->laneResetCounter.load());
    }
}

// A running path is done once its confirmed count reaches the target: for 8, both 8 and 9 pass and
// 7 does not. A path that is not running will not confirm, so it passes only when its thread has
// ended.
bool targetsFlushed(const Submission &submission)
{
    for (std::size_t i = 0; i < submission.targetCount; ++i) {
        const PathCount &target = submission.targets[i];
        if (target.path->running.load() ? target.path->confirmedCounter.load() < target.count
                                        : !target.path->threadEnded.load())
            return false;
    }
    return true;
}

// Takes the receipt of an applied command and checks that it is this command's; false fails the
// submission.
bool takeReceipt(WasapiAudio::Data &data, const ControlCommand &command, Submission &submission)
{
    // The sequence is tested first, so the mailbox is not read before the engine thread has got as
    // far as this command.
    if (data.appliedSequence.load() < command.sequence || !data.outcomeMailbox.pop(submission.receipt))
        return false;
    const ControlOutcome &receipt = submission.receipt;
    if (receipt.generation != data.appliedGeneration.load() || receipt.sequence != command.sequence)
        return false;
    // Only a queued handover names an output path that needs the checks below.
    if (receipt.status != ControlOutcome::HandoverQueued)
        return true;
    // Later steps dereference the receipt's path, so it must belong to a plan that outputPlans
    // still holds.
    const auto plan = data.outputPlans.find(receipt.planKey);
    if (plan == data.outputPlans.end() || !plan->second || receipt.outputCommand.id == 0)
        return false;
    const auto &paths = plan->second->paths;
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::shared_ptr<OutputPath> &path) { return path.get() == receipt.outputPath; });
}

// For an armed handover: the path still carries it and nothing it was armed under has moved.
bool handoverStillArmed(const Submission &submission)
{
    // The state packs the handover's id above a three-bit phase: 42 is id 5 in phase 2. Phases 3
    // and 4 end the wait, and so does a lane reset since the arming, because the counter then
    // differs from the armed one.
    const ControlOutcome &receipt = submission.receipt;
    const std::uint64_t state = receipt.outputPath->handoverState.load();
    const std::uint64_t phase = state & 7;
    return state >> 3 == receipt.outputCommand.id && phase != 3 && phase != 4
        && receipt.outputPath->laneResetCounter.load() == receipt.outputCommand.laneCounter;
}

// Everything except the engine pointer comes from the receipt, that is from the moment of arming,
// not from the engine's present state.
bool handoverTakenOver(WasapiAudio::Data &data, const Submission &submission)
{
    const ControlOutcome &receipt = submission.receipt;
    OutputCommandWait wait;
    wait.engine = &data;
    wait.token = receipt.ownerStamp.token;
    wait.path = receipt.outputPath;
    wait.handoverId = receipt.outputCommand.id;
    wait.appliedGeneration = receipt.generation;
    wait.monitorBindingKey = receipt.graphKey;
    wait.ownerId = receipt.owner.id;
    wait.ownerGeneration = receipt.owner.generation;
    wait.ownershipEpoch = receipt.ownerStamp.epoch;
    wait.laneResetCount = receipt.outputCommand.laneCounter;
    return data.commandStillCurrent(wait);
}

// Binding commands: every path of the plan in force confirms the owner it was entered under; an
// armed input path that has failed is closed instead. Every path is visited; one refusal fails.
bool confirmOwners(WasapiAudio::Data &data, const ControlCommand &command, const Submission &submission)
{
    OutputCommandWait wait;
    wait.engine = &data;
    wait.token = submission.entryToken;
    bool confirmed = true;
    if (command.kind == CommandOutputBindings) {
        // confirm stands to the left of the &&, so an earlier refusal does not keep later paths
        // from being asked. With no plan in force there is nothing to refuse.
        if (OutputPlan *plan = currentOutputPlanOf(data))
            for (const auto &path : plan->paths)
                confirmed = (path && wait.confirm(path->ownerState.get())) && confirmed;
        return confirmed;
    }
    if (InputPlan *plan = currentInputPlanOf(data)) {
        for (const auto &path : plan->paths) {
            if (!path)
                continue;
            AudioOwnerState *record = path->ownerState.get();
            // Closing the record and moving on keeps one input that failed while armed from
            // failing the whole binding.
            if (record && owner::phaseOf(record->state.load()) == owner::kPhaseArmed
                && platform::host::failed(path->lastResult.load())) {
                record->close();
                continue;
            }
            confirmed = wait.confirm(record) && confirmed;
        }
    }
    return confirmed;
}

enum class Confirmation { Confirmed, Failed };

// Waits, within the deadline, until the flushes, the handover and (binding commands) the owners
// have confirmed.
Confirmation awaitConfirmation(WasapiAudio::Data &data, const ControlCommand &command, Submission &submission)
{
    if (!data.running.load())
        return Confirmation::Failed;
    const bool handover = submission.receipt.status == ControlOutcome::HandoverQueued;
    for (;;) {
        // Tested at the top of each round, so a flush that completes after the deadline no longer
        // counts.
        if (ticks(data) >= submission.deadline)
            return Confirmation::Failed;
        bool flushed = targetsFlushed(submission);
        if (handover) {
            // A lost handover cannot come back, so the wait ends at once instead of running to the
            // deadline.
            if (!handoverStillArmed(submission))
                return Confirmation::Failed;
            // The short circuit leaves this question until the lanes have flushed.
            flushed = flushed && handoverTakenOver(data, submission);
        }
        if (submission.binding && data.ownerWord) {
            // While an owner change is pending, the output is muted and no owner is asked to
            // confirm; the loop waits for the change to settle or for the deadline.
            if (data.ownerPending()) {
                setSafetyMute(data.safetyMuteLatch);
            } else if (flushed) {
                // Checked before and again after confirmOwners: if the word moved in between, the
                // confirmations were given under another owner and count for nothing.
                if (!wordStillAsEntered(data, submission) || data.stopRequested())
                    return Confirmation::Failed;
                const bool confirmed = confirmOwners(data, command, submission);
                bool keepWaiting = false;
                // A change that began during the confirmation calls for another round, even if
                // every owner agreed.
                if (data.ownerPending()) {
                    setSafetyMute(data.safetyMuteLatch);
                    keepWaiting = true;
                }
                if (!confirmed || !wordStillAsEntered(data, submission) || data.stopRequested())
                    return Confirmation::Failed;
                if (!keepWaiting)
                    return Confirmation::Confirmed;
            }
        } else if (flushed) {
            // Other kinds, and engines without an owner word, need no more than flushed lanes.
            return Confirmation::Confirmed;
        }
        waitForAcknowledgement(data, 1);
        // The engine may have stopped during the wait, and then no further confirmation would
        // come.
        if (!data.running.load())
            return Confirmation::Failed;
    }
}

void printDiagnostics(WasapiAudio::Data &data, const ControlCommand &command)
{
    // The variable's presence is what counts, not its value.
    if (!std::getenv("ZOLV_AUDIO_CONTROL_DIAGNOSTICS"))
        return;
    std::fprintf(stderr, "NATIVE_ACK_TIMEOUT kind=%u seq=%llu applied=%llu active=%u failure=%ld monitor=%u\n",
                 command.kind, static_cast<unsigned long long>(command.sequence),
                 static_cast<unsigned long long>(data.appliedSequence.load()), unsigned(data.running.load() != 0),
                 static_cast<long>(data.hresult.load()), unsigned(command.restartMonitorLanes));
    if (OutputPlan *plan = currentOutputPlanOf(data))
        for (const OutputPlanEntry &lane : plan->lanes)
            if (lane.path)
                std::fprintf(stderr, "NATIVE_FLUSH requested=%llu completed=%llu online=%u quiesced=%u\n",
                             static_cast<unsigned long long>(lane.path->laneResetCounter.load()),
                             static_cast<unsigned long long>(lane.path->confirmedCounter.load()),
                             unsigned(lane.path->running.load() != 0), unsigned(lane.path->threadEnded.load() != 0));
}

// A command that entered the ring but was not applied and confirmed in time: the engine stops and
// the outputs stay silent.
bool failSubmission(WasapiAudio::Data &data, const ControlCommand &command, const Submission &submission,
                    QString &error)
{
    printDiagnostics(data, command);
    // The timeout is flagged only when nothing else explains the failure: no error result yet, no
    // stop under way, and the deadline really passed.
    const bool stopping = data.stopFlag.load() || data.stopRequested();
    if (!platform::host::failed(data.hresult.load()) && !stopping && ticks(data) >= submission.deadline)
        data.acknowledgementTimedOut.store(1);
    if (submission.binding && data.ownerWord) {
        setSafetyMute(data.safetyMuteLatch);
        // Uses the token and epoch from entry, so the latch is meant for the ownership this
        // command began under. The result code is recorded here only if latching succeeds.
        if (!data.ownerPending()
            && latchAudioOwnership(*data.ownerWord, submission.entryToken, submission.entryEpoch)) {
            platform::host::HRESULT present = data.hresult.load();
            // Keeps an earlier failure code. A failed exchange reloads present, so a failure
            // stored by another thread in the meantime ends the loop and stays.
            while (!platform::host::failed(present) && !data.hresult.compare_exchange_weak(present, E_OPERATION_TIMEOUT)) {
            }
            data.nonDeviceFailure.store(1);
        }
        // The flag is set before the event, so a thread woken by the event finds it already
        // raised.
        data.stopFlag.store(1);
        if (data.stopEvent)
            data.stopEvent->set();
        error = QStringLiteral("音频设备未确认绑定或安全资格，已保持静音");
        return false;
    }
    // Other kinds hand the engine the first failure if there is one, and the timeout code
    // otherwise.
    const platform::host::HRESULT present = data.hresult.load();
    data.latchEngineFailure(platform::host::failed(present) ? present : E_OPERATION_TIMEOUT);
    error = QStringLiteral("音频线程未确认控制命令，已锁定输出静音");
    return false;
}

} // namespace

// Writes number and epoch into the caller's command, which is how callers can later compare
// command.sequence with inPlaceRefusedSequence. With the counter at 56 the command becomes 57. An
// engine that is not running is refused before a number is used.
bool WasapiAudio::stampAndPost(ControlCommand &command, QString &error)
{
    Data &data = *m_data;
    if (!data.running.load()) {
        error = QStringLiteral("原生音频线程未运行");
        return false;
    }
    // The number is used up even when the ring refuses the command.
    command.sequence = data.commandSequence.fetch_add(1) + 1;
    command.epoch = data.appliedGeneration.load();
    if (!data.postCommand(command)) {
        error = QStringLiteral("音频命令队列已满，参数未执行");
        return false;
    }
    return true;
}

// False can mean refused before the post or failed after it; queued tells the two apart. A failure
// after the post also shuts the engine down through failSubmission. Since one receipt is pending
// at a time, submissions must not overlap.
bool WasapiAudio::submitControlCommand(ControlCommand &command, QString &error, bool *queued)
{
    Data &data = *m_data;
    if (queued)
        *queued = false;
    Submission submission;
    submission.binding = isBinding(command.kind);
    submission.receiptRequired = command.kind == CommandMixSettings || command.kind == CommandOutputBindings;
    command.outcomeRequested = submission.receiptRequired ? 1 : 0;

    if (submission.receiptRequired) {
        // Refusals up to the post return directly, as the engine has seen nothing and need not be
        // stopped.
        if (data.stopFlag.load() || data.stopRequested()) {
            error = QStringLiteral("音频会话正在停止，未执行监听切换");
            return false;
        }
        // Only one receipt is ever pending: a stale one is dropped.
        if (data.outcomeMailbox.consumerSlot())
            data.outcomeMailbox.release();
    }
    if (data.ownerWord) {
        const std::uint64_t word = data.ownerWord->load();
        submission.entryFlags = ownership::flagsOf(word);
        submission.entryToken = ownership::tokenOf(word);
        submission.entryEpoch = ownership::epochOf(word);
        // A latched word, an exhausted token or a poisoned epoch leaves no ownership to bind
        // under.
        if (submission.binding
            && ((submission.entryFlags & ownership::kLatched) != 0 || submission.entryToken == ownership::kExhaustedToken
                || submission.entryEpoch == ownership::kPoisonedEpoch || data.stopRequested())) {
            error = QStringLiteral("音频安全状态已改变，未执行绑定");
            return false;
        }
    }
    // Must be read before the post, because the engine thread may reset lanes as soon as it has
    // the command.
    if (submission.binding)
        if (OutputPlan *plan = currentOutputPlanOf(data))
            for (const OutputPlanEntry &lane : plan->lanes)
                if (lane.path && submission.beforeCount < submission.before.size())
                    submission.before[submission.beforeCount++] = {lane.path, lane.path->laneResetCounter.load()};

    if (!stampAndPost(command, error))
        return false;
    // Set before any waiting, so it stays true when the confirmation fails.
    if (queued)
        *queued = true;

    submission.deadline = ticks(data) + kAcknowledgementTimeoutMs;
    // The test is "less than", not "equal", so the wait also ends if the engine has moved on to a
    // later command.
    while (data.running.load() && data.appliedSequence.load() < command.sequence && ticks(data) < submission.deadline) {
        waitForAcknowledgement(data, kAcknowledgementPollMs);
        if (!data.running.load())
            break;
    }
    const bool receiptTaken = !submission.receiptRequired || takeReceipt(data, command, submission);
    // An applied number alone is not enough: a failed engine result or a missing or foreign
    // receipt fails the submission too.
    if (data.appliedSequence.load() < command.sequence || platform::host::failed(data.hresult.load()) || !receiptTaken)
        return failSubmission(data, command, submission, error);

    const bool flushes = command.restartMonitorLanes || command.restartOtherLanes || command.clearedMixCount != 0;
    const bool waitsForLanes = command.kind == CommandMixSettings || command.kind == CommandOutputBindings
        || command.kind == CommandInputBindings || command.kind == CommandAudioSafety;
    // Commands that reset no lane are finished once applied.
    if (!flushes && !waitsForLanes)
        return true;
    // Collected after the apply, when the lane counters already include the resets made by this
    // command.
    collectFlushTargets(data, command, submission);
    if (awaitConfirmation(data, command, submission) == Confirmation::Failed)
        return failSubmission(data, command, submission, error);
    return true;
}

} // namespace zolv::engine
