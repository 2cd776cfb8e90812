/*
 * Runs a live engine through three commands (an emergency mute, a move of the monitor to another
 * mix, and the move back) and checks that both moves reach the monitor device without a lane
 * restart, a gap or a jump in level. Run holds the engine data, three output paths with probe
 * devices, and the events between the threads. Its worker applies commands and produces blocks,
 * its device thread renders the paths, and runPhase issues one command per phase from a thread of
 * its own. A second graph and a reference path outside the engine's plan provide the signal that
 * the live output must match byte for byte. Figures gathered per phase are judged only after
 * stopThreads has joined the threads.
 */
#include "apps/engine/selftest/handover/source_binding_scenario.h"

#include "apps/engine/selftest/fixtures/command_events.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/handover/handover_probe_device.h"
#include "apps/engine/selftest/handover/scenario_participant.h"
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"

#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

// The handover with source bindings: four threads meet only through events, the engine's rings and
// counters, and the atomics below. The worker and the device thread alternate strictly (worker tick,
// step done), one 240-frame block per device cycle; the test thread breaks the alternation only to
// let the worker apply the move back while the monitor device still waits after the move's
// acknowledgement.

namespace zolv::engine::selftest {

namespace {

using platform::host::Event;
using platform::host::EventReset;
using platform::host::WaitHandle;

constexpr std::uint64_t kOwner = 7201;
constexpr std::uint64_t kSource = 2;
constexpr std::uint64_t kMonitorMix = 20;
constexpr std::uint64_t kLiveMix = 21;
constexpr std::uint64_t kOtherMix = 22;
// Frames per block and per device cycle: 240 at 48000 Hz is 5 ms. The sample block holds twice as
// many floats, for two channels.
constexpr std::uint32_t kStep = 240;
// Bounds the long waits of the threads. A timeout is not retried: it ends a thread's loop or fails
// the phase, so a stuck handover cannot hang the run.
constexpr std::uint32_t kWaitMs = 2000;
constexpr std::uint32_t kPhaseCycles = 32;
// 64 stereo float frames of 8 bytes, the distance past the marker from which a packet may count as
// a boundary packet.
constexpr std::uint64_t kDueBytes = 512;
constexpr std::uint64_t kCompareBytes = 8192;
constexpr float kSourceLevel = 0.2f;

// Indexes PhaseRecord::ordinals. The stored numbers come from one counter shared by the threads,
// so comparing two of them tells which step was marked first; 0 means the step was never reached.
// They are printed only when a direction fails.
enum Ordinal : std::size_t {
    kCommandApplied,
    kPhasePublishBoundary,
    kNativeAdopted,
    kHoldArmed,
    kHoldEntry,
    kHeldSetBoundary,
    kControlReturned,
    kOrdinalCount
};

// What the worker and the device thread count per phase; read by the test thread after the joins.
struct PhaseRecord {
    // The before values are taken once per phase, the after values are overwritten in each device
    // cycle, so the differences cover the phase up to its last cycle.
    std::atomic<std::uint64_t> hardBefore{0};
    std::atomic<std::uint64_t> hardAfter{0};
    std::atomic<std::uint64_t> missingBefore{0};
    std::atomic<std::uint64_t> missingAfter{0};
    std::atomic<std::uint64_t> rebufferBefore{0};
    std::atomic<std::uint64_t> rebufferAfter{0};
    std::atomic<std::uint32_t> cycles{0};
    std::array<std::atomic<std::uint32_t>, kOrdinalCount> ordinals{};
};

// The test thread's own record of a phase.
struct PhaseResult {
    std::atomic<bool> publicOk{false};
    // Whether the monitor device's boundaryPhase already named this phase when the command
    // returned, which means the caller was not released before a packet of the new state.
    std::atomic<bool> freshAtReturn{false};
    bool held = false;
    // Must stay false: a command that returns while the device is still held in its packet has not
    // waited for the acknowledgement.
    bool returnedWhileHeld = false;
    bool done = false;
    std::uint32_t heldWait = 0;
};

// One source reaches three mixes through sends of 0.4, 0.6 and 0.8, so the 0.2 source gives the
// products 0.08, 0.12 and 0.16. The distinct levels make a switch measurable: a bare cut from mix
// 20 to mix 22 would be a step of 0.08, forty times the 0.002 that consumer() allows.
session::GraphSpec bindingGraph()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kSource});
    session::GraphChannel channel;
    channel.id = 12;
    channel.sourceIds = {kSource};
    spec.channels.push_back(channel);
    for (const std::uint64_t mix : {kMonitorMix, kLiveMix, kOtherMix})
        spec.mixes.push_back({.id = mix, .effects = {}});
    for (const auto &[id, mix, gain] :
         {std::tuple{30ull, kMonitorMix, 0.4f}, {31ull, kLiveMix, 0.6f}, {32ull, kOtherMix, 0.8f}}) {
        session::GraphSend send;
        send.id = id;
        send.channelId = 12;
        send.mixId = mix;
        send.gain = gain;
        spec.sends.push_back(send);
    }
    return spec;
}

// State shared by the test, worker, device and control threads of one run. Fields that are neither
// atomic nor an event belong to one thread at a time, handed over by the events or by a join.
struct Run {
    Run(platform::host::Services &services, bool bindings)
        : services(services)
        , bindings(bindings)
        , data(makeEngineData(&privacy, services))
    {
        // A constant signal on both channels: with no movement in the source itself, a step seen
        // at the device comes from the handover.
        block.fill(kSourceLevel);
    }
    // The threads work on this object by reference and must end first. The engine data goes next,
    // explicitly, while the input plan and the graphs it points to still exist.
    ~Run()
    {
        stopThreads();
        data->stop();
        data.reset();
    }

    const char *entrance() const { return bindings ? "Bindings" : "Settings-F3"; }
    // Draws the next number for a step of a phase. The atomic increment gives threads marking at
    // the same moment different numbers, and the first one drawn is 1, which leaves 0 for steps
    // not reached.
    std::uint32_t mark(std::uint32_t phase, Ordinal ordinal)
    {
        const std::uint32_t value = ordinalCounter.fetch_add(1) + 1;
        phases[phase].ordinals[ordinal].store(value);
        return value;
    }
    // Prints a named check and hands its result back, so a caller can both report and branch on
    // it. It does not stop the run by itself.
    bool precondition(const char *name, bool passed)
    {
        std::printf("MONITOR_HANDOVER_PRECONDITION entrance=%s name=%s passed=%u\n", entrance(), name, unsigned(passed));
        return passed;
    }

    bool build();
    std::shared_ptr<OutputPath> makeConsumerPath(const OutputBindingEntry &binding, std::uint64_t generation);
    bool step();
    void worker();
    void device();
    bool control(std::uint32_t phase);
    bool runPhase(std::uint32_t phase);
    void stopThreads();
    bool consumer(std::uint32_t phase, const char *direction, bool cumulative);

    platform::host::Services &services;
    // Selects how the two moves are commanded: true posts a new output plan with another mix key
    // for the monitor, false changes previewLive in the mix settings.
    const bool bindings;
    // The engine data and the paths are given its address. It stands before data because members
    // are initialised in declaration order.
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::shared_ptr<session::SessionGraph> graph;
    // Built from the same spec as the engine's graph and rendered with the same input, block for
    // block. Skipping a block on one side would let the two drift apart.
    std::unique_ptr<session::SessionGraph> reference;
    // The engine gets a plain pointer to this plan, so it has to outlive data.
    InputPlan inputPlan;
    std::shared_ptr<OutputPath> monitorPath;
    std::shared_ptr<OutputPath> livePath;
    // Not part of any output plan: step() fills its lane and device() renders it, beside the
    // engine's own paths.
    std::shared_ptr<OutputPath> referencePath;
    OutputBinding monitorBinding;
    OutputBinding liveBinding;
    std::uint32_t token = 0;
    session::MixSettings settings;
    std::array<float, 2 * kStep> block{};

    HandoverProbeRenderDevice monitorDevice;
    HandoverProbeRenderDevice liveDevice;
    HandoverProbeRenderDevice referenceDevice;
    HandoverProbeRenderDevice::Rendezvous rendezvous;
    // Handed to the monitor device through the rendezvous: runPhase waits for held while the
    // device is stopped inside a packet, then sets release to let it go on.
    Event held{EventReset::Manual};
    Event release{EventReset::Manual};
    Event warm{EventReset::Manual};
    Event phaseDone{EventReset::Manual};
    // Set once, in phase 2, and never reset, because the worker polls it in phase 3 to prove that
    // the first move had been acknowledged before the move back.
    Event acknowledged{EventReset::Manual};
    Event inverseApplied{EventReset::Manual};
    // These two reset automatically, so one set lets one cycle of the other thread through. Manual
    // events here would let worker and device run freely and overlap.
    Event workerTick{EventReset::Automatic};
    Event stepDone{EventReset::Automatic};
    Event devicePace{EventReset::Manual}; // never signalled: the device's 5 ms between two packets

    // The phase the test thread is about to command. The worker copies it to appliedPhase once the
    // command has taken effect, and step() and the device thread follow only that copy.
    std::atomic<std::uint32_t> currentPhase{0};
    std::atomic<std::uint32_t> appliedPhase{0};
    // Counts finished blocks. The rendezvous carries its address, so the monitor device can tell
    // whether the engine went on producing during a hold.
    std::atomic<std::uint32_t> producer{0};
    std::atomic<bool> allOk{true};
    std::atomic<bool> liveBitExact{true};
    std::atomic<bool> softAfterPops{false};
    std::atomic<bool> immediateInverse{false};
    std::atomic<std::uint32_t> threadsOut{0};
    std::atomic<std::uint32_t> ordinalCounter{0};
    // Meaningful only while boundaryNoted equals the current phase; before that it still holds the
    // position of an earlier phase.
    std::atomic<std::uint64_t> boundaryPosition{0};
    std::atomic<std::uint32_t> boundaryNoted{0}; // the phase whose boundary position is noted
    std::atomic<quint32> workerId{0};
    std::atomic<quint32> deviceId{0};
    std::atomic<bool> liveResetInWarmUp{false};
    std::uint64_t framesSinceCommand = 0; // worker only
    // Index 0 is the warm-up, 1 the mute, 2 the move and 3 the move back.
    std::array<PhaseRecord, 4> phases{};
    std::array<PhaseResult, 4> results{};
    platform::host::Thread deviceThread;
    bool stopped = false;
};

// Prepares a path that renders without a device client. It shares the engine's ownership word but
// has an owner state of its own, armed with the engine's token, so build() must have claimed the
// token before calling this. Returns null when preparation or arming fails.
std::shared_ptr<OutputPath> Run::makeConsumerPath(const OutputBindingEntry &binding, std::uint64_t generation)
{
    std::shared_ptr<OutputPath> path = newFixtureOutputPath(&privacy, &data->outputHeld, binding);
    if (!prepareFixtureOutputPath(*path, {48000, 240, 480, false}))
        return nullptr;
    path->ownershipWord = data->ownerWord;
    path->ownerState = std::make_unique<AudioOwnerState>();
    path->ownerState->ownerId = kOwner;
    path->ownerState->generation = generation;
    if (!path->ownerState->arm(token))
        return nullptr;
    return path;
}

// Assembles the engine by hand in the order its parts depend on each other: events, settings,
// ownership, graphs, input, paths, plan, devices. It stops at the first failed precondition,
// before a thread has been started.
bool Run::build()
{
    WasapiAudio::Data &d = *data;
    const bool engineEvents = giveCommandEvents(d, 71);
    const bool events = held.isOpen() && release.isOpen() && warm.isOpen() && phaseDone.isOpen()
        && acknowledged.isOpen() && inverseApplied.isOpen() && workerTick.isOpen() && stepDone.isOpen()
        && devicePace.isOpen();
    if (!precondition("owned-events", events && engineEvents))
        return false;
    d.objectKeyCounter.store(100);
    d.outputHeld.store(0);
    d.running.store(1);
    session::initVoiceChainDefaults(settings);
    settings.micMuted = false;
    settings.emergency = false;
    settings.previewLive = false;
    settings.microphoneNoiseGate = false;
    // The engine starts from the same settings that control() later copies, so a settings move
    // differs from the initial state in previewLive alone.
    d.mixSettings = settings;
    d.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    d.voiceChain->applySettings(settings);
    d.mainMonitorStage = makeComparisonMonitorStage();
    d.monitorStage = d.mainMonitorStage.get();

    d.ownerWord = std::make_shared<AudioOwnershipWord>(ownership::kInitialWord);
    d.ownerState = std::make_unique<AudioOwnerState>();
    d.ownerState->ownerId = kOwner;
    d.ownerState->generation = 1;
    // Claims the device hold and gets a token. The epoch and mask from the claim are passed on to
    // the advance below, which ties it to this very claim; the paths made later are armed with the
    // same token.
    const AudioOwnershipResult claim =
        transitionAudioOwnership(*d.ownerWord, ownership::kDeviceHold, true, std::nullopt, false);
    token = claim.ownerToken;
    const bool owned = ownership::isValidToken(token) && d.ownerState->arm(token)
        && advanceAudioOwnership(*d.ownerWord, token, claim.epoch, claim.mask, 1);
    if (!precondition("active-real-safety", owned))
        return false;

    graph = session::SessionGraph::create(bindingGraph(), 48000, 1024);
    reference = session::SessionGraph::create(bindingGraph(), 48000, 1024);
    if (!precondition("independent-real-graphs", graph && reference))
        return false;
    d.graphCommands = &sessionGraphCommandOperations();
    d.graphBlock = &sessionGraphBlockOperations();
    // The graph is installed directly instead of by a command, so the map entry, the graph pointer
    // and both key fields have to agree on key 1.
    d.graphs[1] = graph;
    d.installedGraph = graph.get();
    d.graphKey = 1;
    d.installedGraphKey.store(1);
    d.monitorMixKey.store(kMonitorMix);
    d.liveMixKey.store(kLiveMix);

    auto capture = std::make_unique<InputCapture>();
    auto lane = std::make_unique<InputLane>();
    lane->sourceKey = kSource;
    // The engine's capture lane carries the same constant that step() gives the reference graph. A
    // difference here would break the byte comparison at the first block.
    std::fill(lane->block.begin(), lane->block.end(), kSourceLevel);
    capture->lanes.push_back(std::move(lane));
    inputPlan.captures.push_back(std::move(capture));
    d.currentInputPlan = &inputPlan;

    monitorBinding.endpointId = QString::fromLatin1(QByteArray("handover-monitor-no-device").toBase64());
    monitorBinding.mixKey = kMonitorMix;
    monitorBinding.mainMonitor = 1;
    liveBinding.endpointId = QString::fromLatin1(QByteArray("handover-live-no-device").toBase64());
    liveBinding.mixKey = kLiveMix;
    // The three paths get generations 2, 3 and 4, apart from the engine's 1. The reference path
    // copies the live path's binding, so the two should render alike.
    monitorPath = makeConsumerPath({monitorBinding.endpointId, 0, 1, 1, 0}, 2);
    livePath = makeConsumerPath({liveBinding.endpointId, 0, 1, 0, 0}, 3);
    referencePath = makeConsumerPath({liveBinding.endpointId, 0, 1, 0, 0}, 4);
    if (!precondition("three-qualified-no-device-consumers", monitorPath && livePath && referencePath))
        return false;
    // Without a client or a path thread, device() is the only place that renders these paths,
    // which is what makes the strict alternation possible.
    const bool noClient = !d.captureStream && !monitorPath->stream->client && !livePath->stream->client
        && !referencePath->stream->client && !monitorPath->thread.joinable() && !livePath->thread.joinable()
        && !referencePath->thread.joinable();
    if (!precondition("no-physical-client-or-fake-path-run", noClient))
        return false;

    // Lists only the monitor and live paths, each lane naming the mix that feeds it. The three
    // plan key fields below are set to the key it is stored under, 2.
    auto plan = std::make_shared<OutputPlan>();
    plan->bindings = {monitorBinding, liveBinding};
    plan->paths = {monitorPath, livePath};
    plan->lanes = {{monitorPath.get(), kMonitorMix, 1, 0}, {livePath.get(), kLiveMix, 0, 0}};
    d.outputPlans[2] = plan;
    d.currentOutputPlan = plan.get();
    d.currentOutputPlanKey = 2;
    d.postedOutputPlanKey = 2;

    monitorDevice.path = monitorPath.get();
    liveDevice.path = livePath.get();
    referenceDevice.path = referencePath.get();
    // Filled by position, so the order must match the members of Rendezvous. Only the monitor
    // device receives it; the live and reference devices have nothing to pause on.
    rendezvous = {&services, &held, &release, d.stopEvent, &workerTick, &stepDone, &producer};
    monitorDevice.rendezvous = &rendezvous;
    return true;
}

// One block of the engine and of the reference graph, the live mix compared byte for byte and fed
// to the reference path as the engine feeds its lanes.
bool Run::step()
{
    WasapiAudio::Data &d = *data;
    const std::uint32_t phase = appliedPhase.load();
    // Both values are read before the block is processed, because processing moves the write
    // position and may publish the marker. Read afterwards, the boundary would lie one block late.
    const std::uint64_t positionBefore = monitorPath->lane.writePosition.load();
    const bool published = monitorPath->handoverPublished != 0;
    const session::SourceInput input{kSource, block.data(), 1};
    if (!d.processBlock(kStep) || !reference->render(&input, 1, kStep, 0)) {
        allOk.store(false);
        return false;
    }
    const float *live = d.graphBlock->mixOutputBuffer(*d.installedGraph, kLiveMix);
    const float *expected = reference->mixOutputBuffer(kLiveMix);
    // Compares 2 * 240 floats, 1920 bytes. A mismatch does not end the run: it clears the flag
    // that is judged at the end, and the reference lane gets no block this time.
    if (!live || !expected || std::memcmp(live, expected, 2 * kStep * sizeof(float)) != 0) {
        liveBitExact.store(false);
    } else if (!pushLaneFrames(*referencePath, expected, kStep)) {
        liveBitExact.store(false);
    }
    // The boundary of a move is where its marker went out (the engine publishes it with the lane
    // position before the block); of the mute, 400 frames after the command.
    if (phase != 0 && boundaryNoted.load() != phase) {
        // Only the change from unpublished to published during this block counts, so a marker that
        // was already out before the block does not set a boundary.
        const bool markerOut = !published && monitorPath->handoverPublished != 0;
        // The mute has no marker. The count is 0, 240 and 480 before the first three blocks after
        // the command, so the test first holds at the third and the boundary is really noted 480
        // frames on.
        if (markerOut || (phase == 1 && framesSinceCommand >= 400)) {
            boundaryPosition.store(positionBefore);
            boundaryNoted.store(phase);
        }
    }
    framesSinceCommand += kStep;
    producer.fetch_add(1);
    return true;
}

// The engine thread's body. Three blocks, 720 frames, go into the lanes before the first stepDone
// so that the device does not start on empty ones. After that each tick applies waiting commands
// and produces one block. A timeout or the stop event ends the loop, as only index 0 of the wait,
// the tick, continues it.
void Run::worker()
{
    WasapiAudio::Data &d = *data;
    workerId.store(platform::host::Thread::currentId());
    for (int i = 0; i < 3; ++i)
        if (!step()) {
            stepDone.set();
            return;
        }
    stepDone.set();
    bool inverse = false;
    WaitHandle *handles[] = {&workerTick, d.stopEvent};
    for (;;) {
        if (services.waitAny(handles, kWaitMs) != platform::host::kWaitObject0)
            break;
        // Read before the commands are applied: a hard command raises the reset counter while it
        // is applied, and a later reading would hide that.
        const std::uint64_t hardBefore = monitorPath->laneResetCounter.load();
        const std::uint64_t appliedBefore = d.appliedSequence.load();
        d.applyControlCommands();
        // Most ticks find no command. A changed sequence shows that one was applied, and only then
        // does the phase move on.
        if (d.appliedSequence.load() != appliedBefore) {
            const std::uint32_t phase = currentPhase.load();
            mark(phase, kCommandApplied);
            monitorDevice.boundaryPhase.store(0);
            // The phase's starting value is stored before appliedPhase, since the device adopts
            // the phase as soon as it sees that number.
            phases[phase].hardBefore.store(hardBefore);
            mark(phase, kPhasePublishBoundary);
            appliedPhase.store(phase);
            framesSinceCommand = 0;
            if (phase == 3) {
                inverse = true;
                // The low three bits of handoverState give the stage: 1 here while a handover is
                // pending, 2 once it is acknowledged, so a state of 5 * 8 + 2 = 42 yields 2. The
                // move back passes when it is pending as a soft handover, the first move was
                // already acknowledged, and no lane reset was added.
                immediateInverse.store((monitorPath->handoverState.load() & 7) == 1
                                       && services.waitOne(acknowledged, 0) == platform::host::kWaitObject0
                                       && monitorPath->laneResetCounter.load() == hardBefore);
            }
        }
        // The block is produced before either event is set, so the device resumes with the first
        // block after the command already in its lane. stepDone is set even after a failed block,
        // which spares the device thread a full timeout.
        const bool stepped = step();
        stepDone.set();
        if (inverse)
            inverseApplied.set();
        if (!stepped)
            break;
    }
    d.running.store(0);
    threadsOut.fetch_add(1);
}

// The device thread's body: one cycle per stepDone, in which all three devices play a period and
// all three paths render. It adopts new phases, finds the boundary packets, keeps the phase's
// figures and gives the worker its next tick.
void Run::device()
{
    WasapiAudio::Data &d = *data;
    deviceId.store(platform::host::Thread::currentId());
    std::uint32_t seen = 0;
    std::uint32_t warmCycles = 0;
    std::uint64_t laneResets = monitorPath->seenCounter.load();
    std::uint64_t epochStart = 0;
    bool waitedAfterAcknowledgement = false;
    WaitHandle *handles[] = {&stepDone, d.stopEvent};
    for (;;) {
        if (services.waitAny(handles, kWaitMs) != platform::host::kWaitObject0)
            break;
        // The devices play a period (240 frames, 5 ms) between two cycles, on the services' clock.
        services.waitOne(devicePace, kStep / 48);
        const std::uint32_t phase = appliedPhase.load();
        OutputPath &a = *monitorPath;
        // First cycle after the worker applied a command. The statistics slot, the hold and the
        // starting counts are switched before the phase's first render, so no packet is booked
        // under the wrong phase.
        if (phase != seen) {
            monitorDevice.phase = phase;
            mark(phase, kNativeAdopted);
            monitorDevice.boundaryPhase.store(0);
            // Only the two moves are held inside a packet; the mute runs straight through.
            if (phase >= 2) {
                monitorDevice.pauseAtRelease = true;
                mark(phase, kHoldArmed);
            }
            phases[phase].missingBefore.store(a.supply.starvedFrames.load());
            phases[phase].rebufferBefore.store(a.supply.rebufferCount.load());
            seen = phase;
        }
        const std::uint64_t read = a.lane.readPosition.load();
        // Unsigned on purpose of the range test below: a read position of 9600 against a boundary
        // of 11520 wraps to 2^64 - 1920, which the upper limit rejects, so a packet short of the
        // boundary is never taken for one far past it.
        const std::uint64_t past = read - boundaryPosition.load();
        // A packet counts only on a steady path: at least 64 frames and less than a ring past the
        // boundary, primed, no lane reset waiting to be seen, a full history and the fade
        // finished.
        monitorDevice.countBoundaryPackets = phase != 0 && boundaryNoted.load() == phase && a.primed
            && a.laneResetCounter.load() == a.seenCounter.load() && past >= kDueBytes && past <= kLaneRingBytes - 1
            && a.historyFill >= kHistoryFrames && a.stream->fadeRemaining == 0;
        monitorDevice.expectedMissing = a.supply.starvedFrames.load();
        for (HandoverProbeRenderDevice *device : {&monitorDevice, &liveDevice, &referenceDevice})
            device->play(kStep);
        const bool holdsBefore = monitorDevice.pauseAtRelease;
        if (!a.renderStep(monitorDevice) || !livePath->renderStep(liveDevice)
            || !referencePath->renderStep(referenceDevice)) {
            allOk.store(false);
            break;
        }
        // The flag was set before rendering and is clear afterwards, so the hold took place within
        // this render step.
        if (holdsBefore && !monitorDevice.pauseAtRelease) {
            mark(phase, kHoldEntry);
            mark(phase, kHeldSetBoundary);
        }
        // The path has taken a lane reset, so the distance used for wrapped is measured afresh
        // from here.
        if (a.seenCounter.load() != laneResets) {
            laneResets = a.seenCounter.load();
            epochStart = a.lane.readPosition.load();
        }
        // The move's acknowledgement: held here until the worker has applied the move back.
        if (phase == 2 && !waitedAfterAcknowledgement && (a.handoverState.load() & 7) == 2) {
            // The worker gets no tick from this thread while it waits here, so the test thread's
            // tick is what lets the move back in. The flag keeps later cycles of the phase from
            // stopping again.
            waitedAfterAcknowledgement = true;
            acknowledged.set();
            WaitHandle *inverse[] = {&inverseApplied, d.stopEvent};
            if (services.waitAny(inverse, kWaitMs) != platform::host::kWaitObject0)
                monitorDevice.healthy = false;
        }
        // After every cycle both devices must have no open packet, the same fill and the same
        // leading bytes, so a disturbance of the live output is caught in the cycle in which it
        // appears.
        if (liveDevice.acquired != 0 || referenceDevice.acquired != 0 || liveDevice.queued != referenceDevice.queued
            || std::memcmp(liveDevice.samples.data(), referenceDevice.samples.data(), kCompareBytes) != 0)
            liveBitExact.store(false);
        // True once more than a whole lane ring has been read since the last reset, with the path
        // audible. This shows the ring wrapping in steady running, not just its first filling.
        const bool wrapped = a.lane.readPosition.load() - epochStart > kLaneRingBytes && a.audibleFlag.load();
        if (phase != 0) {
            PhaseRecord &record = phases[phase];
            // In phase 2 this runs after the wait above, when the move back has already been
            // applied, so a lane restart caused by the move back would show up in this phase's
            // figures too.
            record.hardAfter.store(a.laneResetCounter.load());
            record.missingAfter.store(a.supply.starvedFrames.load());
            record.rebufferAfter.store(a.supply.rebufferCount.load());
            const std::uint32_t cycles = record.cycles.fetch_add(1) + 1;
            if (phase == 1 && wrapped)
                softAfterPops.store(true);
            // The mute phase also needs a wrapped ring after its reset. At 240 frames a cycle,
            // more than 8192 frames take at least 35 cycles, so the wrap and not the 32 cycles
            // decides there.
            if (cycles >= kPhaseCycles && (phase != 1 || softAfterPops.load()))
                phaseDone.set();
        } else {
            if (liveDevice.stats().nativeResets != 0)
                liveResetInWarmUp.store(true);
            if (++warmCycles >= kPhaseCycles && wrapped)
                warm.set();
        }
        // Normally the next tick. When the worker applied the move back during the wait above, it
        // has already produced a block and set stepDone; another tick would make it run at the
        // same time as the next device cycle.
        if (appliedPhase.load() == phase)
            workerTick.set();
    }
    threadsOut.fetch_add(1);
}

// The control thread's public command of a phase.
bool Run::control(std::uint32_t phase)
{
    WasapiAudio handle = WasapiAudio::borrow(*data);
    QString error;
    if (phase == 1)
        return handle.engageEmergencyMute(true, false, error, false);
    if (bindings) {
        OutputBinding moved = monitorBinding;
        moved.mixKey = phase == 2 ? kOtherMix : kMonitorMix;
        auto plan = std::make_shared<OutputPlan>();
        plan->bindings = {moved, liveBinding};
        // The new plan reuses the two path objects and changes nothing but the monitor's mix key,
        // so the move can be carried out on a running lane.
        plan->paths = {monitorPath, livePath};
        plan->lanes = {{monitorPath.get(), moved.mixKey, 1, 0}, {livePath.get(), kLiveMix, 0, 0}};
        ControlCommand command;
        command.kind = CommandOutputBindings;
        // The pointer is taken before plan is moved in the call below. Moving the shared pointer
        // leaves the object where it is, so the pointer stays valid.
        command.outputPlan = plan.get();
        return submitPlanCommand(handle, command, data->outputPlans, std::move(plan), data->postedOutputPlanKey, error);
    }
    session::MixSettings next = settings;
    // True only for the move out, which puts the monitor on the live mix; phase 3 sends false and
    // returns it to its own.
    next.previewLive = phase == 2;
    return handle.applyMixSettings(next, true, false, error);
}

// Issues a phase's command and follows it to completion. The events are cleared before the command
// starts, or a signal left from the previous phase would satisfy this one's waits. The control
// thread uses locals of this method, so it is joined before the result is formed.
bool Run::runPhase(std::uint32_t phase)
{
    PhaseResult &result = results[phase];
    held.reset();
    release.reset();
    phaseDone.reset();
    data->commandEvent->reset();
    currentPhase.store(phase);
    Event controlDone(EventReset::Manual);
    platform::host::Thread controlThread;
    if (!services.startThread(controlThread, [&] {
            result.publicOk.store(control(phase));
            mark(phase, kControlReturned);
            result.freshAtReturn.store(monitorDevice.boundaryPhase.load() == phase);
            controlDone.set();
        }))
        return false;
    bool ordered = true;
    if (phase == 3) {
        // The move back reaches the worker while the monitor device waits after the first move.
        ordered = services.waitOne(*data->commandEvent, kWaitMs) == platform::host::kWaitObject0;
        workerTick.set();
    }
    if (phase >= 2) {
        result.heldWait = services.waitOne(held, kWaitMs);
        result.held = result.heldWait == platform::host::kWaitObject0;
        // While the device is held the acknowledgement cannot be complete, so the command gets 20
        // ms in which it must not return.
        if (result.held)
            result.returnedWhileHeld = services.waitOne(controlDone, 20) == platform::host::kWaitObject0;
    }
    // Released even if the hold was never reached; otherwise a device arriving late would stay
    // paused and the join below could wait on its command.
    release.set();
    controlThread.join();
    // Phase 2 ends at the acknowledgement, because the device thread then stands still until phase
    // 3 sends the move back and would not get to set phaseDone.
    result.done = services.waitOne(phase == 2 ? acknowledged : phaseDone, kWaitMs) == platform::host::kWaitObject0;
    release.set();
    return ordered && result.publicOk.load() && result.done && allOk.load();
}

// Runs once, from the scenario or from the destructor. The stop event and the extra tick wake the
// waiting threads; the device thread is joined before the engine is stopped.
void Run::stopThreads()
{
    if (stopped)
        return;
    stopped = true;
    if (data->stopEvent)
        data->stopEvent->set();
    workerTick.set();
    if (deviceThread.joinable())
        deviceThread.join();
    data->stop();
}

// Judges one direction of the move from the joined threads' figures. cumulative carries the checks
// of the whole run, so a failure elsewhere fails this direction as well, while its measurements
// are still printed.
bool Run::consumer(std::uint32_t phase, const char *direction, bool cumulative)
{
    const PhaseRecord &record = phases[phase];
    const PhaseResult &result = results[phase];
    const HandoverProbeRenderDevice::Statistics &stats = monitorDevice.statistics[phase];
    const std::uint64_t missingDelta = record.missingAfter.load() - record.missingBefore.load();
    const std::uint64_t rebufferDelta = record.rebufferAfter.load() - record.rebufferBefore.load();
    // A soft move shows no new lane reset and no device reset. Either would mean that the change
    // was carried out as a restart.
    const bool transport = record.hardAfter.load() == record.hardBefore.load() && stats.nativeResets == 0;
    const bool supplied = missingDelta == 0 && rebufferDelta == 0 && stats.quietSamples == 0 && stats.silentFrames == 0;
    const bool continuous = stats.largestStep < 0.002f;
    // The command must have been seen waiting during the hold and have returned only once a packet
    // past the boundary existed, with the engine still producing in the meantime.
    const bool exactAck = result.publicOk.load() && result.held && !result.returnedWhileHeld
        && result.freshAtReturn.load() && stats.boundaryPackets >= 1 && stats.producerAdvanced;
    std::printf("MONITOR_HANDOVER_CONSUMER entrance=%s direction=%s hardBefore=%llu hardAfter=%llu resets=%zu spans=%zu "
                "frames=%zu zeros=%zu silent=%zu actualProduced=%zu missingDelta=%llu rebufferDelta=%llu maxStep=%.9g "
                "first=%.9g last=%.9g freshSpans=%zu held=%u returnedWhileHeld=%u freshAtReturn=%u publicOk=%u "
                "transport=%u supplied=%u continuous=%u exactAck=%u\n",
                entrance(), direction, static_cast<unsigned long long>(record.hardBefore.load()),
                static_cast<unsigned long long>(record.hardAfter.load()), std::size_t(stats.nativeResets),
                std::size_t(stats.packets), std::size_t(stats.frames), std::size_t(stats.quietSamples),
                std::size_t(stats.silentFrames), std::size_t(stats.frames - missingDelta),
                static_cast<unsigned long long>(missingDelta), static_cast<unsigned long long>(rebufferDelta),
                double(stats.largestStep), double(stats.firstSample), double(stats.lastSample),
                std::size_t(stats.boundaryPackets), unsigned(result.held), unsigned(result.returnedWhileHeld),
                unsigned(result.freshAtReturn.load()), unsigned(result.publicOk.load()), unsigned(transport),
                unsigned(supplied), unsigned(continuous), unsigned(exactAck));
    const bool passed = transport && supplied && continuous && exactAck && cumulative;
    if (!passed) {
        const auto ordinal = [&](Ordinal o) { return record.ordinals[o].load(); };
        std::printf("MONITOR_HANDOVER_FAILURE entrance=%s phase=%u heldWait=%lu heldWaitError=%lu producerAdvanced=%u "
                    "commandAppliedOrdinal=%u phasePublishBoundaryOrdinal=%u nativeAdoptedOrdinal=%u holdArmedOrdinal=%u "
                    "holdEntryOrdinal=%u heldSetBoundaryOrdinal=%u controlReturnedOrdinal=%u afterOwnersJoined=1\n",
                    entrance(), phase, static_cast<unsigned long>(result.heldWait), 0ul, unsigned(stats.producerAdvanced),
                    ordinal(kCommandApplied), ordinal(kPhasePublishBoundary), ordinal(kNativeAdopted),
                    ordinal(kHoldArmed), ordinal(kHoldEntry), ordinal(kHeldSetBoundary), ordinal(kControlReturned));
    }
    return passed;
}

} // namespace

bool runMonitorHandoverSourceBindingScenario(platform::host::Services &services, bool bindings)
{
    // Declared before run and therefore destroyed after it, so this thread stays counted while
    // Run's destructor stops the others.
    const ScenarioParticipant participant(services);
    Run run(services, bindings);
    if (!run.build())
        return false;
    WasapiAudio::Data &d = *run.data;
    // If the second thread cannot start, the early return still ends the worker through Run's
    // destructor.
    if (!services.startThread(d.engineThread, [&run] { run.worker(); })
        || !services.startThread(run.deviceThread, [&run] { run.device(); }))
        return false;
    const bool warm = services.waitOne(run.warm, kWaitMs) == platform::host::kWaitObject0 && run.allOk.load();
    bool phasesPassed = run.precondition("real-normal-submit-warm", warm);
    // Stops at the first failed phase, since each one builds on the state left by the one before:
    // phase 3 needs a device thread waiting after phase 2's acknowledgement.
    for (std::uint32_t phase = 1; phasesPassed && phase <= 3; ++phase)
        phasesPassed = run.runPhase(phase);
    // The statistics read below are plain fields written by the device thread; the join makes them
    // complete and visible here.
    run.stopThreads();

    const bool devicesHealthy = run.monitorDevice.healthy && run.liveDevice.healthy && run.referenceDevice.healthy;
    const bool spans = run.precondition("all-public-commands-and-real-spans",
                                        phasesPassed && run.allOk.load() && devicesHealthy
                                            && run.monitorDevice.statistics[2].producerAdvanced);
    const quint32 testId = platform::host::Thread::currentId();
    // Both loops must have run to their end, and worker, device and test code must have been on
    // three different threads, otherwise the handover between threads was not exercised.
    const bool owners = run.precondition("separate-data-native-owners-joined-before-queue-reset",
                                         run.threadsOut.load() == 2 && run.workerId.load() != run.deviceId.load()
                                             && run.workerId.load() != testId && run.deviceId.load() != testId);
    const bool pops = run.precondition("public-soft-after-more-than8192-actual-source-pops-since-reset",
                                       run.softAfterPops.load());
    const bool inverse = run.precondition("C1-immediate-inverse-before-next-native-render", run.immediateInverse.load());
    const auto clean = [](const OutputPath &path) {
        return path.overflowCount.load() == 0 && path.supply.backlogTrimCount.load() == 0;
    };
    // The live path must not notice the monitor's commands: no missing frames, no lane reset, no
    // overflow or trimmed backlog, and as many frames counted by its stream as its device was
    // given.
    const bool live = run.precondition(
        "unswitched-live-native-bitexact",
        run.liveBitExact.load() && run.livePath->supply.starvedFrames.load() == 0
            && run.livePath->laneResetCounter.load() == 0 && clean(*run.monitorPath) && clean(*run.livePath)
            && clean(*run.referencePath) && !run.liveResetInWarmUp.load()
            && run.livePath->stream->framesTransferred.load() == run.liveDevice.totalReleased);
    const HandoverProbeRenderDevice::Statistics &mute = run.monitorDevice.statistics[1];
    // The counterpart to the moves: the mute has to restart the lane, reset the device exactly
    // once and still reach a steady packet past its boundary.
    const bool hard = run.precondition("public-hard-flush-real-reset-and-later-fresh-submit",
                                       run.phases[1].hardAfter.load() > run.phases[1].hardBefore.load()
                                           && mute.nativeResets == 1 && mute.boundaryPackets >= 1);
    const bool cumulative = phasesPassed && spans && owners && pops && inverse && live && hard;
    // Both directions are evaluated before they are combined, so the second one's line is printed
    // even when the first has failed.
    const bool there = run.consumer(2, "A-to-B", cumulative);
    const bool back = run.consumer(3, "B-to-A", cumulative);
    return there && back;
}

} // namespace zolv::engine::selftest
