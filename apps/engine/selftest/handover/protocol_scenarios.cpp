#include "apps/engine/selftest/handover/protocol_scenarios.h"

#include "apps/engine/selftest/handover/handover_fixture.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <QString>

#include <cmath>
#include <cstdio>

// The monitor handover at device-packet boundaries: a soft switch is decided without a lane
// restart, published after the audio queued before it has drained, taken at a packet boundary at
// least 64 frames past the marker and acknowledged at the end of one whole steady packet; the
// acknowledgement stays current only while everything it was armed under holds. Every disturbance
// at the acknowledgement instant leaves it not current; a full outcome or marker mailbox fails
// closed; a change beyond the monitor switch is decided hard.

namespace zolv::engine::selftest {

namespace {

using platform::host::E_FAIL;

constexpr std::uint64_t kMarkerDueBytes = 512; // 64 stereo frames
constexpr std::uint64_t kStereoBytes = 8;

unsigned long long ull(std::uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

struct ProtocolScenario {
    std::uint32_t rate;
    bool exclusive;
    std::uint32_t number;

    bool failed(const char *stage) const
    {
        std::fflush(stdout);
        std::fprintf(stderr, "MONITOR_HANDOVER_PROTOCOL_FAILURE rate=%u exclusive=%u scenario=%u stage=%s\n", rate,
                     unsigned(exclusive), number, stage);
        return false;
    }
};

bool knownScenario(std::uint32_t scenario)
{
    return scenario <= 17;
}

bool largeBuffer(std::uint32_t scenario)
{
    return scenario == 3 || scenario == 4 || scenario == 11 || scenario == 15;
}

// The due rule probed on the current marker: 63 frames past it not due, 64 due, and never while
// the path's steady history is short. The marker and the history are restored.
bool dueRuleHolds(OutputPath &path)
{
    const HandoverRecord kept = path.currentHandover;
    const std::uint64_t history = path.historyFill;
    const std::uint64_t read = path.lane.readPosition.load();
    path.currentHandover.position = read - (kMarkerDueBytes - kStereoBytes);
    const bool notAt63 = !path.markerDue();
    path.currentHandover.position = read - kMarkerDueBytes;
    const bool at64 = path.markerDue();
    path.historyFill = 0;
    const bool notAfterReset = !path.markerDue();
    path.historyFill = history;
    path.currentHandover = kept;
    return notAt63 && at64 && notAfterReset;
}

// Every field the acknowledgement is bound to: one raised makes it not current.
bool bindingFieldsHold(WasapiAudio::Data &data, const OutputCommandWait &wait)
{
    OutputCommandWait id = wait, epoch = wait, graph = wait, owner = wait;
    ++id.handoverId;
    ++epoch.appliedGeneration;
    ++graph.monitorBindingKey;
    ++owner.ownerGeneration;
    return !data.commandStillCurrent(id) && !data.commandStillCurrent(epoch) && !data.commandStillCurrent(graph)
        && !data.commandStillCurrent(owner);
}

// What the soft switch sounds like on the device: the monitor mix's level (the source through its
// send to mix 20) before, the live mix's (through its send to mix 21) once the crossfade has run,
// and nothing missing, quiet or silent between them, no sample step of 0.002 or more.
bool softSwitchHeard(HandoverFixture &f, float levelBefore)
{
    const std::uint64_t missing = f.path->supply.starvedFrames.load();
    for (int round = 0; round < 16; ++round)
        if (!f.produce(f.refillFrames()) || !f.playAndRender())
            return false;
    const HandoverProbeRenderDevice::Statistics &heard = f.device.stats();
    return std::fabs(levelBefore - kHandoverSourceLevel * kMonitorSendGain) < 1e-4f
        && std::fabs(f.device.lastLeft - kHandoverSourceLevel * kLiveSendGain) < 1e-4f && heard.quietSamples == 0
        && heard.silentFrames == 0 && heard.largestStep < 0.002f && f.path->supply.starvedFrames.load() == missing
        && missing == 0 && f.device.healthy;
}

// ProtocolScenario 6's long steady state: 64 rounds of a 480-frame block and a packet, until the lane ring
// has wrapped (more than 8192 source frames taken since the start) on a steady path.
bool longSteadyState(const ProtocolScenario &s, HandoverFixture &f)
{
    for (int round = 0; round < 64; ++round)
        if (!f.produce(480) || !f.playAndRender())
            return s.failed("long-warm");
    OutputPath &path = *f.path;
    if (path.lane.readPosition.load() <= kLaneRingBytes || !path.audibleFlag.load() || path.historyFill != kHistoryFrames
        || path.primeCount != 1)
        return s.failed("long-history-ready");
    std::printf("MONITOR_HANDOVER_PROTOCOL long-steady-more-than8192-sourceframes ring-wrap-ready actual-consumer=1\n");
    return true;
}

// Scenarios 9 and 10: the published marker is held back while the lane runs nearly dry, then
// returned: a packet that delivers part of its frames takes it and acknowledges it (9), a packet
// that delivers nothing acknowledges nothing (10); both count one deferred refill and nothing
// missing.
bool deferredRefill(const ProtocolScenario &s, HandoverFixture &f, const OutputCommandWait &wait)
{
    OutputPath &path = *f.path;
    HandoverRecord marker;
    if (!path.handoverCompletions.pop(marker))
        return s.failed("deferred-marker-take");
    const auto dueNow = [&] {
        path.currentHandover = marker;
        const bool due = path.markerDue();
        path.currentHandover = HandoverRecord{};
        return due;
    };
    bool low = false;
    for (int round = 0; round < 64 && !low; ++round) {
        low = path.lane.queued() <= 1607 && dueNow();
        if (low)
            break;
        f.device.play(240);
        if (!path.renderStep(f.device))
            return s.failed("deferred-consume");
    }
    if (!low)
        return s.failed("deferred-low-ready");
    const std::uint64_t missingBefore = path.supply.starvedFrames.load();
    if (s.number == 10) {
        f.device.play(240);
        if (!path.renderStep(f.device))
            return s.failed("deferred-short-span");
    }
    if (!path.handoverCompletions.push(marker))
        return s.failed("deferred-marker-return");
    const std::uint64_t writtenBefore = path.stream->framesTransferred.load();
    const std::uint64_t deferredBefore = path.supply.sharedDeferredRefillCount.load();
    if (s.number == 9)
        f.device.play(240);
    const bool rendered = path.renderStep(f.device);
    const bool acknowledged = f.data->commandStillCurrent(wait);
    const bool neutral = path.supply.sharedDeferredRefillCount.load() > deferredBefore;
    const std::uint64_t submitted = path.stream->framesTransferred.load() - writtenBefore;
    const std::uint64_t missingDelta = path.supply.starvedFrames.load() - missingBefore;
    const bool passed = rendered && missingDelta == 0 && neutral
        && (s.number == 9 ? submitted >= 1 && submitted <= 239 && acknowledged : submitted == 0 && !acknowledged);
    std::printf("MONITOR_HANDOVER_PROTOCOL rate=%u scenario=%u deferred-neutral=%u submitted=%llu missingDelta=%llu ack=%u "
                "passed=%u\n",
                s.rate, s.number, unsigned(neutral), ull(submitted), ull(missingDelta), unsigned(acknowledged),
                unsigned(passed));
    return passed;
}

// ProtocolScenario 11: after the lane ran dry inside the boundary packet, the path primes anew (a lane
// epoch up, the output envelope's fade-in done), the marker is still pending and is acknowledged
// at a later boundary, with nothing more missing and no flush on the way.
bool recovers(HandoverFixture &f, const OutputCommandWait &wait, std::uint64_t requested, std::uint64_t completed)
{
    OutputPath &path = *f.path;
    WasapiAudio::Data &d = *f.data;
    const std::uint64_t missing = path.supply.starvedFrames.load();
    if (missing == 0 || path.primed)
        return false;
    const std::uint64_t epoch = path.primeCount;
    f.device.drainAt = 0;
    const bool t1 = !path.audibleFlag.load() && d.processBlock(1024) && d.processBlock(1024);
    const bool t2 = f.playAndRender() && path.primeCount > epoch && !d.commandStillCurrent(wait)
        && path.stream->fadeRemaining == 0;
    bool acknowledged = false;
    for (int round = 0; round < 16 && !acknowledged; ++round) {
        if (!f.produce(f.refillFrames()) || !f.playAndRender())
            return false;
        acknowledged = d.commandStillCurrent(wait);
    }
    return t1 && t2 && acknowledged && path.supply.starvedFrames.load() == missing
        && path.laneResetCounter.load() == requested && path.confirmedCounter.load() == completed;
}

// ProtocolScenario 8: the outcome mailbox is occupied before the settings command; the engine stops with
// a negative result instead of dropping the handover's outcome.
bool outcomeMailboxFull(const ProtocolScenario &s, HandoverFixture &f)
{
    ControlOutcome occupant;
    occupant.sequence = 999;
    if (!f.data->outcomeMailbox.push(occupant))
        return s.failed("occupy-decision");
    if (!f.applyMonitorSwitch(false))
        return s.failed("settings-command-queue");
    const bool failClosed = f.data->stopFlag.load() != 0 && platform::host::failed(f.data->hresult.load());
    std::printf("MONITOR_HANDOVER_PROTOCOL rate=%u exclusive=%u scenario=%u decision-full-failclosed=%u\n", s.rate,
                unsigned(s.exclusive), s.number, unsigned(failClosed));
    return failClosed;
}

// ProtocolScenario 17: the switch also moves the monitor's master level: exactly one lane restart, no
// marker, and the next packet restarts the device once.
bool hardChange(const ProtocolScenario &s, HandoverFixture &f, std::uint64_t requested, std::uint64_t completed)
{
    OutputPath &path = *f.path;
    ControlOutcome outcome;
    const bool decided = f.data->outcomeMailbox.pop(outcome);
    const bool hard = decided && outcome.status == ControlOutcome::LanesRestarted && f.data->mixSettings.previewLive
        && f.data->mixSettings.monitor.master == 0.5f && path.laneResetCounter.load() == requested + 1
        && path.confirmedCounter.load() == completed && path.pendingHandover.record.id == 0;
    const std::uint64_t resets = f.device.stats().nativeResets;
    const bool rendered = f.playAndRender();
    const bool reset = rendered && f.device.stats().nativeResets == resets + 1;
    const bool passed = hard && reset && f.device.healthy && path.seenCounter.load() == requested + 1
        && path.confirmedCounter.load() == requested + 1 && path.handoverState.load() == 0;
    std::printf("MONITOR_HANDOVER_PROTOCOL rate=%u exclusive=%u scenario=%u effective-change-hard=%u "
                "actual-native-reset=%u passed=%u\n",
                s.rate, unsigned(s.exclusive), s.number, unsigned(hard), unsigned(reset), unsigned(passed));
    return passed;
}

// ProtocolScenario 7: both marker slots hold stale markers when the publication block runs: the block
// fails, the engine stops with a negative result and the handover turns into a lane restart.
bool markerMailboxFull(const ProtocolScenario &s, HandoverFixture &f, std::uint64_t requested)
{
    OutputPath &path = *f.path;
    HandoverRecord stale = path.pendingHandover.record;
    --stale.id;
    if (!path.handoverCompletions.push(stale) || !path.handoverCompletions.push(stale))
        return s.failed("stale-marker-queue");
    const bool block = f.data->processBlock(256);
    const bool failClosed = !block && f.data->stopFlag.load() != 0 && platform::host::failed(f.data->hresult.load())
        && path.laneResetCounter.load() > requested;
    std::printf("MONITOR_HANDOVER_PROTOCOL rate=%u exclusive=%u scenario=%u marker-full-failclosed=%u\n", s.rate,
                unsigned(s.exclusive), s.number, unsigned(failClosed));
    return failClosed;
}

// ProtocolScenario 16: the outcome slot is occupied again with the consumed decision and the engine is
// stopping: the next command is refused before it is stamped; the stop empties the slot, leaves
// the published marker in the path's mailbox, and the abandoned handover is no longer current.
bool abandonedSlot(HandoverFixture &f, const ControlOutcome &decision, const OutputCommandWait &wait)
{
    WasapiAudio::Data &d = *f.data;
    if (d.outcomeMailbox.consumerSlot() || !d.outcomeMailbox.push(decision)) {
        std::fflush(stdout);
        std::fprintf(stderr, "MONITOR_HANDOVER_PROTOCOL_FAILURE rate=48000 exclusive=0 scenario=16 "
                             "stage=abandoned-decision-slot\n");
        return false;
    }
    const std::uint64_t stamped = d.commandSequence.load();
    const std::uint64_t applied = d.appliedSequence.load();
    d.stopFlag.store(1);
    if (d.stopEvent)
        d.stopEvent->set();
    ControlCommand command;
    command.kind = CommandMixSettings;
    command.settings = d.mixSettings;
    QString error;
    bool sent = true;
    const bool accepted = WasapiAudio::borrow(d).submitControlCommand(command, error, &sent);
    const bool refused = !accepted && !sent && !error.isEmpty() && d.commandSequence.load() == stamped
        && d.appliedSequence.load() == applied;
    d.stop();
    const bool joined = !d.engineThread.joinable();
    const HandoverRecord *waiting = f.path->handoverCompletions.consumerSlot();
    const bool passed = refused && joined && !d.outcomeMailbox.consumerSlot() && waiting
        && waiting->id == decision.outputCommand.id && !d.commandStillCurrent(wait);
    std::printf("MONITOR_HANDOVER_PROTOCOL scenario=16 abandoned-owned-slot stop-refuses-next-send=%u "
                "cleanup-reset-after-join=%u passed=%u\n",
                unsigned(refused), unsigned(joined), unsigned(passed));
    return passed;
}

// What a scenario injects at the boundary packet. Before the render step: a flush inside the
// packet, a failing release, the lane drained. After it (another thread acting right after the
// acknowledgement): a flush, a stop request, a latched word, a closed owner, a new owner token.
void armBeforeAcknowledgement(std::uint32_t scenario, bool exclusive, HandoverProbeRenderDevice &device)
{
    if (scenario == 1)
        device.flushInNextRelease = true;
    else if (scenario == 3)
        device.failAt = device.releases + (exclusive ? 1 : 2);
    else if (scenario == 4 || scenario == 11)
        device.drainAt = device.releases + 1;
}

void injectAfterAcknowledgement(std::uint32_t scenario, OutputPath &path)
{
    switch (scenario) {
    case 2:
        path.laneResetCounter.fetch_add(1);
        break;
    case 5:
        path.cancelSignal->set();
        break;
    case 12:
        transitionAudioOwnership(*path.ownershipWord, ownership::kRotationMark, false, std::nullopt, false);
        break;
    case 13:
        path.ownerState->close();
        break;
    case 14:
        transitionAudioOwnership(*path.ownershipWord, ownership::kDeviceHold, true, std::nullopt, false);
        break;
    default:
        break;
    }
}

} // namespace

bool runMonitorHandoverProtocolScenario(platform::host::Services &services, std::uint32_t rate, bool exclusive,
                                        std::uint32_t scenario)
{
    const ProtocolScenario s{rate, exclusive, scenario};
    if (!knownScenario(scenario))
        return s.failed("unknown-scenario");
    const bool large = largeBuffer(scenario);
    HandoverFixture f(services, rate, exclusive, large ? 1024 : 480, large ? 784 : 240);
    if (const char *stage = f.build())
        return s.failed(stage);
    if (const char *stage = f.warmUp())
        return s.failed(stage);
    OutputPath &path = *f.path;
    WasapiAudio::Data &d = *f.data;
    if (scenario == 6 && !longSteadyState(s, f))
        return false;
    const float levelBefore = f.device.lastLeft;
    f.device.stats() = {}; // the switch's own packets from here on
    const std::uint64_t requested = path.laneResetCounter.load();
    const std::uint64_t completed = path.confirmedCounter.load();
    const std::uint32_t token = ownership::tokenOf(d.ownerWord->load());

    if (scenario == 8)
        return outcomeMailboxFull(s, f);
    if (!f.applyMonitorSwitch(scenario == 17))
        return s.failed("settings-command-queue");
    if (scenario == 17)
        return hardChange(s, f, requested, completed);
    ControlOutcome decision;
    if (!d.outcomeMailbox.pop(decision) || decision.status != ControlOutcome::HandoverQueued)
        return s.failed("expected-soft-decision");
    if (path.laneResetCounter.load() != requested || path.confirmedCounter.load() != completed)
        return s.failed("soft-preserves-hard");
    const OutputCommandWait wait = HandoverFixture::waitFor(d, decision);

    if (!d.processBlock(1024) || path.pendingHandover.record.id == 0 || path.pendingHandover.remainingFrames != 0
        || path.handoverPublished)
        return s.failed("drain-first-publication");
    if (scenario == 7)
        return markerMailboxFull(s, f, requested);
    if (scenario == 6) {
        HandoverRecord stale = path.pendingHandover.record;
        --stale.id;
        if (!path.handoverCompletions.push(stale))
            return s.failed("stale-marker-queue");
    }
    if (!d.processBlock(256) || !path.handoverPublished)
        return s.failed("fresh-marker-publication");
    if (scenario == 16)
        return abandonedSlot(f, decision, wait);
    if (scenario == 9 || scenario == 10)
        return deferredRefill(s, f, wait);

    bool reached = false;
    bool dueRule = false;
    bool rendered = false;
    bool acknowledged = false;
    std::uint64_t writtenBefore = 0;
    std::uint64_t missingBefore = 0;
    std::uint64_t deferredBefore = 0;
    std::uint32_t steadyPacket = 0; // the packet before, which the device got from an empty buffer
    for (int round = 0; round < 64 && !reached; ++round) {
        path.takeHandoverRecords();
        if (path.currentHandover.id != 0 && path.markerDue()) {
            dueRule = dueRuleHolds(path);
            armBeforeAcknowledgement(scenario, exclusive, f.device);
            reached = true;
        }
        steadyPacket = f.device.queued;
        f.device.play(f.bufferFrames);
        deferredBefore = path.supply.sharedDeferredRefillCount.load();
        writtenBefore = path.stream->framesTransferred.load();
        missingBefore = path.supply.starvedFrames.load();
        rendered = path.renderStep(f.device);
        if (reached)
            injectAfterAcknowledgement(scenario, path);
        acknowledged = d.commandStillCurrent(wait);
        if (reached)
            break;
        if (!rendered || !f.produce(f.refillFrames()))
            return s.failed("fresh-boundary-progress");
    }
    // The boundary packet as long as the steady one before it, nothing missing and nothing deferred.
    const bool entirePacket = rendered && steadyPacket != 0
        && path.stream->framesTransferred.load() - writtenBefore == steadyPacket
        && path.supply.starvedFrames.load() == missingBefore
        && path.supply.sharedDeferredRefillCount.load() == deferredBefore;
    const bool disturbed = reached && dueRule && !acknowledged;
    const std::uint64_t flushes = path.laneResetCounter.load();
    const std::uint64_t word = d.ownerWord->load();
    bool own = false;
    switch (scenario) {
    case 0:
    case 6:
    case 15:
        own = reached && dueRule && acknowledged && entirePacket && flushes == requested
            && path.confirmedCounter.load() == completed;
        break;
    case 1:
    case 2:
        own = disturbed && flushes == requested + 1 && path.confirmedCounter.load() == completed;
        break;
    case 3:
        own = disturbed && path.lastResult.load() == E_FAIL && (ownership::flagsOf(word) & ownership::kLatched) != 0;
        break;
    case 4:
        own = disturbed && path.supply.starvedFrames.load() != 0 && !path.audibleFlag.load();
        break;
    case 5:
        own = disturbed && path.cancelSignal->isSet();
        break;
    case 11:
        own = disturbed && recovers(f, wait, requested, completed);
        break;
    case 12:
        own = disturbed && (ownership::flagsOf(word) & ownership::kRotationMark) != 0;
        break;
    case 13:
        own = disturbed && owner::phaseOf(path.ownerState->state.load()) == owner::kPhaseClosed;
        break;
    case 14:
        own = disturbed && ownership::tokenOf(word) != token;
        break;
    default:
        break;
    }
    bool passed = own;
    if (scenario == 0 || scenario == 6 || scenario == 15)
        passed = passed && softSwitchHeard(f, levelBefore);
    if (acknowledged) {
        const bool fields = bindingFieldsHold(d, wait);
        const std::uint64_t before = path.laneResetCounter.fetch_add(1);
        passed = passed && fields && path.handoverState.load() == decision.outputCommand.id * 8 + 2
            && before == decision.outputCommand.laneCounter && !d.commandStillCurrent(wait)
            && path.confirmedCounter.load() == completed && path.laneResetCounter.load() == before + 1;
    }
    std::printf("MONITOR_HANDOVER_PROTOCOL rate=%u exclusive=%u scenario=%u reached=%u boundary63-64-reset=%u "
                "effectiveAck=%u entirePacket=%u missing=%llu hard=%llu completed=%llu passed=%u\n",
                rate, unsigned(exclusive), scenario, unsigned(reached), unsigned(dueRule), unsigned(acknowledged),
                unsigned(entirePacket), ull(path.supply.starvedFrames.load()), ull(path.laneResetCounter.load()),
                ull(path.confirmedCounter.load()), unsigned(passed));
    return passed;
}

} // namespace zolv::engine::selftest
