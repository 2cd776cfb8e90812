/*
 * Each group drives a WasapiAudio engine without devices: it builds fixture paths and a hand-made
 * plan inside a probe, gives the engine hooks made from that probe, and then prepares the engine
 * and installs a graph through its ordinary calls. One last command, a level update or a cue,
 * comes after the graph is in place. The test thread then sleeps on the probe's event with a time
 * limit, stops the engine and only afterwards judges what the probe recorded. Once the engine has
 * been prepared, each way out passes through audio.stop(), because the hooks and the privacy byte
 * are locals that the engine reaches by pointer.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/engine_thread_hooks.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/wait_handle.h"
#include "platform/host/vocabulary/wave_format.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// The input groups that run the engine's own thread on the no-device timer in fixture mode: the
// fast monitor clock giving up after late wakes (8) and a stalled microphone that stalls neither
// the blocks nor a cue (21).

namespace zolv::engine::selftest {

namespace {

using platform::host::makeWaveFormat;

// These ids tie the pieces together: the graph spec, the roles array and the lanes of the
// hand-made plans must all use the same number for the same source or mix, or a lane would find no
// partner in the graph.
constexpr std::uint64_t kThreadMicrophone = 1;
constexpr std::uint64_t kThreadCueSource = 2;
constexpr std::uint64_t kThreadMixA = 20;
constexpr std::uint64_t kThreadMixB = 21;
// 48 frames at 48000 Hz are a period of 1 ms.
constexpr std::uint32_t kFastPeriod = 48;
// Both waits are upper limits; a run whose event is signalled sooner goes on at once.
constexpr std::uint32_t kFinishedWaitMs = 2500;
constexpr std::uint32_t kStallWaitMs = 2000;

// Makes the new two-channel, 32-bit format first and frees the old one only after that succeeded,
// so a failure leaves the stream as it was. release() hands the memory to the stream; keeping it
// in the smart pointer as well would free it twice.
bool giveFormat(StreamClient &stream, std::uint32_t rate, std::uint32_t period)
{
    platform::host::WaveFormatPtr format = makeWaveFormat(rate, 2, true, 32, 32, false);
    if (!format)
        return false;
    if (stream.format)
        platform::host::coTaskMemFree(stream.format);
    stream.format = format.release();
    stream.periodFrames = period;
    return true;
}

std::unique_ptr<AudioOwnerState> ownerState(std::uint64_t owner, std::uint64_t generation)
{
    auto state = std::make_unique<AudioOwnerState>();
    state->ownerId = owner;
    state->generation = generation;
    return state;
}

session::GraphChannel channelOf(std::uint64_t id, std::uint64_t source)
{
    session::GraphChannel channel;
    channel.id = id;
    channel.sourceIds = {source};
    return channel;
}

session::GraphSend sendOf(std::uint64_t id, std::uint64_t channel, std::uint64_t mix)
{
    session::GraphSend send;
    send.id = id;
    send.channelId = channel;
    send.mixId = mix;
    return send;
}

// A graph installed on the running engine and empty bindings applied, so that the engine holds a
// graph and both plans of its own (the after-commands hooks wait for them).
bool installAndBind(WasapiAudio &audio, const session::GraphSpec &spec, std::uint64_t cueSource, int graphCheck,
                    int commandCheck)
{
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(spec, kEngineSampleRate, 1024);
    if (!expect(graph != nullptr, graphCheck))
        return false;
    QString error;
    // The order in this array is the meaning: microphone at index 0, cue source at 3, the two
    // mixes at 4 and 5. The fast clock group has no cue in its graph and passes 0 for it.
    const std::array<std::uint64_t, kRoleIdCount> roles{kThreadMicrophone, 0, 0, cueSource, kThreadMixA, kThreadMixB};
    // The chain ends at the first refusal, so the printed error belongs to the call that refused,
    // and no bindings are applied to an engine that did not take the graph.
    const bool applied = audio.installSessionGraph(graph, roles, error) && audio.applyInputBindings({}, error)
        && audio.applyOutputBindings({}, error);
    if (!applied)
        std::printf("ENGINE_THREAD_COMMANDS refused=\"%s\" engineRunning=%u\n", error.toUtf8().constData(),
                    unsigned(audio.data().running.load()));
    return expect(applied, commandCheck);
}

// Sets both flags outright instead of relying on the defaults: a muted microphone or an engaged
// emergency mute would silence or empty the very signal path under test.
session::MixSettings openVoiceChain()
{
    session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

} // namespace

// Passes when the engine, running with a 1 ms input and monitor, is seen to use a fast block, then
// meets at least four late wakes and ends with the pairing block of the input group and of both
// outputs back at 0.
bool runFastMonitorClock(RunnerFixtures &)
{
    // The probe outlives the engine: its plans are the engine's current plans until the engine is gone.
    PlanSwapProbe probe;
    // The engine keeps a pointer to the privacy byte and the output paths get pointers to both
    // locals, so they are declared ahead of all of these and destroyed after them.
    std::uint8_t ownerPrivacy = 0;
    std::atomic<std::uint8_t> held{0};
    WasapiAudio audio(&ownerPrivacy, nullptr, nullptr, 1, platform::host::realServices());
    WasapiAudio::Data &data = audio.data();
    // Command table, block table, hooks and fixture flag are all set before the engine is
    // prepared, so that its thread finds them from its first cycle.
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    FixtureHooks hooks = planSwapHooks(probe);
    data.fixtureHooks = &hooks;
    data.fixtureMode.store(1);

    const std::shared_ptr<InputPath> input = makeFixtureInputPath(QStringLiteral("synthetic-wired-mic"));
    OutputBindingEntry monitorBinding;
    monitorBinding.mainMonitor = 1;
    std::shared_ptr<OutputPath> monitor = newFixtureOutputPath(&ownerPrivacy, &held, monitorBinding);
    std::shared_ptr<OutputPath> second = newFixtureOutputPath(&ownerPrivacy, &held, OutputBindingEntry{});
    if (!expect(giveFormat(*input->stream, 48000, kFastPeriod) && giveFormat(*monitor->stream, 48000, kFastPeriod)
                    && giveFormat(*second->stream, 48000, kFastPeriod),
                check::kFastClockFormat))
        return false;
    // The lowest period equals the stream's current period here, as it does for both outputs
    // below, so all three paths agree on 48 frames.
    input->stream->ultraLowPeriod = kFastPeriod;
    input->running.store(1);
    input->captureWanted.store(1);
    input->ownerState = ownerState(1, 10);
    monitor->stream->ultraLowPeriod = kFastPeriod;
    monitor->running.store(1);
    monitor->startFlag.store(1);
    monitor->ownerState = ownerState(1, 11);
    second->stream->ultraLowPeriod = kFastPeriod;
    second->threadEnded.store(1); // never started: no render thread to flush
    // Input and output rate are the same, so neither output changes the rate of what it is given.
    initSincResampler(monitor->resampler, kEngineSampleRate, kEngineSampleRate);
    initSincResampler(second->resampler, kEngineSampleRate, kEngineSampleRate);

    probe.inputPlan.paths.push_back(input);
    probe.inputPlan.captures.push_back(makeInputCapture(input));
    // This reference is read again after the engine has stopped. It stays valid because the plan
    // in the probe owns the capture.
    InputCapture &group = *probe.inputPlan.captures.front();
    addInputLane(group, kThreadMicrophone, 0, 1, true);
    probe.outputPlan.paths = {monitor, second};
    // The lanes name their paths by raw pointer; the paths list one line up holds the shared
    // owners that keep them alive. Mix A goes to the main monitor, mix B to the output that was
    // never started.
    probe.outputPlan.lanes = {{monitor.get(), kThreadMixA, 1, 1}, {second.get(), kThreadMixB, 0, 0}};

    // A frame takes 2 x 4 = 8 bytes, so 32768 bytes are 4096 silent frames, about 85 ms at 48 kHz.
    const std::vector<std::uint8_t> zeros(32 * 1024, 0);
    if (!expect(input->captureRing.write(zeros.data(), zeros.size()), check::kFastClockRingWrite))
        return false;
    QString error;
    // Discovery is tested first: without the regression discovery in place the engine is not even
    // prepared.
    if (!expect(platform::host::regressionDiscoveryInstalled() && audio.prepareNativeSessionDefault(openVoiceChain(), error, 0),
                check::kFastClockPrepare))
        return false;

    // The microphone reaches mix A through channel 10. Mix B exists because a role and an output
    // lane name it, but no send feeds it.
    session::GraphSpec spec;
    spec.sources.push_back({.id = kThreadMicrophone, .live = true});
    spec.channels.push_back(channelOf(10, kThreadMicrophone));
    spec.mixes.push_back({.id = kThreadMixA});
    spec.mixes.push_back({.id = kThreadMixB});
    spec.sends.push_back(sendOf(30, 10, kThreadMixA));
    if (!installAndBind(audio, spec, 0, check::kFastClockGraph, check::kFastClockCommands)) {
        audio.stop();
        return false;
    }
    // The levels as installed: a command that waits for no confirmation, whose batch swaps the plans.
    probe.released.store(true, std::memory_order_release);
    // The release flag is raised before this call; in the opposite order the batch could be
    // handled while the swap was still held back.
    if (!expect(audio.updateMixLevels(spec, error), check::kFastClockCommands)) {
        audio.stop();
        return false;
    }
    // A timeout does not return early: the engine is still stopped and the counters printed, which
    // shows how far the run got.
    const std::uint32_t waited = platform::host::realServices().waitOne(probe.finishedEvent, kFinishedWaitMs);
    const bool signalled = waited == platform::host::kWaitObject0;
    audio.stop();
    std::printf("FAST_MONITOR_CLOCK actualTimer=1 actualMixer=1 fastBlockFrames=%u injectedSlowWakes=%u stable=%u "
                "physicalDevices=0\n",
                probe.largestFastBlock, unsigned(probe.stalledTicks), unsigned(probe.finished));
    if (!expect(signalled && probe.sawFastBlock && probe.finished && probe.stalledTicks >= 4, check::kFastClockFallback))
        return false;
    // The second output counts too, although it never ran: leaving the fast clock has to clear the
    // period on each path of the plan.
    return expect(group.pairingBlock == 0 && monitor->pairingBlock.load() == 0 && second->pairingBlock.load() == 0,
                  check::kFastClockPeriodsCleared);
}

// Gives the microphone a short supply and plays a long cue beside it, then compares block and cue
// progress before and after the stall window that the probe measured.
bool runInputStallIndependence(RunnerFixtures &)
{
    InputStallProbe probe;
    if (!expect(platform::host::regressionDiscoveryInstalled(), check::kStallDiscovery))
        return false;
    probe.input = makeFixtureInputPath(QStringLiteral("bounded-input-stall"));
    if (!expect(giveFormat(*probe.input->stream, 48000, 240), check::kStallFormat))
        return false;
    probe.input->running.store(1);
    probe.input->captureWanted.store(1);
    // 960 stereo frames of 0.25 are 20 ms at 48 kHz, or four periods of 240. The level differs
    // from the cue's 0.125, so the two cannot be confused in a mix.
    const std::vector<float> level(960 * 2, 0.25f);
    if (!expect(probe.input->captureRing.write(reinterpret_cast<const std::uint8_t *>(level.data()),
                                               level.size() * sizeof(float)),
                check::kStallRingWrite))
        return false;
    probe.plan = std::make_shared<InputPlan>();
    probe.plan->paths.push_back(probe.input);
    probe.plan->captures.push_back(makeInputCapture(probe.input));
    // A plain pointer into the plan; the probe's shared plan has to stay in place for as long as
    // it is used.
    probe.group = probe.plan->captures.front().get();
    addInputLane(*probe.group, kThreadMicrophone, 0, 1, false);

    std::uint8_t ownerPrivacy = 0;
    WasapiAudio audio(&ownerPrivacy, nullptr, nullptr, 1, platform::host::realServices());
    WasapiAudio::Data &data = audio.data();
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    FixtureHooks hooks = inputStallHooks(probe);
    data.fixtureHooks = &hooks;
    data.fixtureMode.store(1);
    QString error;
    if (!expect(audio.prepareNativeSessionDefault(openVoiceChain(), error, 0), check::kStallPrepare))
        return false;

    session::GraphSpec spec;
    spec.sources.push_back({.id = kThreadMicrophone, .live = true});
    spec.sources.push_back({.id = kThreadCueSource, .live = false});
    // Cue and microphone go to separate mixes, so that each mix sample recorded by the probe
    // speaks for one source alone.
    spec.channels.push_back(channelOf(10, kThreadCueSource));
    spec.channels.push_back(channelOf(11, kThreadMicrophone));
    for (const std::uint64_t mix : {kThreadMixA, kThreadMixB}) {
        session::GraphMix record;
        record.id = mix;
        // With the limiter off, the cue level can be compared with 0.125 almost exactly.
        record.limiterEnabled = false;
        spec.mixes.push_back(record);
    }
    spec.sends.push_back(sendOf(30, 10, kThreadMixA));
    spec.sends.push_back(sendOf(31, 11, kThreadMixB));
    if (!installAndBind(audio, spec, kThreadCueSource, check::kStallGraph, check::kStallCommands)) {
        audio.stop();
        return false;
    }
    EffectPlayRequest cue;
    // 96000 samples last 2 s at 48 kHz, as long as the wait below, so the cue does not end before
    // the measurement does.
    cue.samples = std::make_shared<const std::vector<float>>(96000, 0.125f);
    cue.regionEnd = 96000;
    if (!expect(audio.playEffect(0, cue, error), check::kStallCue)) {
        audio.stop();
        return false;
    }
    const std::uint32_t waited = platform::host::realServices().waitOne(probe.doneEvent, kStallWaitMs);
    const bool signalled = waited == platform::host::kWaitObject0;
    audio.stop();
    const bool noPhysicalDevices = !data.captureStream && !data.monitorStream && !data.liveStream
        && !data.engineThread.joinable();
    std::printf("INPUT_STALL_INDEPENDENCE observed=%u waited=%lu elapsedUs=%lld beforeFrames=%llu afterFrames=%llu "
                "beforeCue=%zu afterCue=%zu cuePcm=%.6f microphonePcm=%.6f microphoneUnderruns=%llu "
                "noPhysicalDevices=%u\n",
                unsigned(probe.done), static_cast<unsigned long>(waited),
                static_cast<long long>(probe.elapsedUs), static_cast<unsigned long long>(probe.processedFramesBefore),
                static_cast<unsigned long long>(probe.processedFramesAfter), std::size_t(probe.cueBefore),
                std::size_t(probe.cueAfter), double(probe.mix20Sample), double(probe.mix21Sample),
                static_cast<unsigned long long>(probe.underrunFrames), unsigned(noPhysicalDevices));
    // Example: with 4800 frames processed and the cue at 1000 before the stall, at least 5040 and
    // 1480 are needed after it. The microphone mix must be exactly 0 with underruns counted, which
    // proves that the input really ran dry while the cue played on.
    return expect(signalled && probe.done && probe.started && probe.elapsedUs >= kInputStallWindowUs
                      && probe.processedFramesAfter >= probe.processedFramesBefore + 240
                      && probe.cueAfter >= probe.cueBefore + 480 && std::fabs(probe.mix20Sample - 0.125f) <= 2e-5f
                      && probe.mix21Sample == 0.0f && probe.underrunFrames != 0,
                  check::kStallObserved);
}

} // namespace zolv::engine::selftest
