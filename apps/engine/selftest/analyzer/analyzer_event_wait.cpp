/*
 * Each run prepares an engine in fixture mode, waits for the analyzer thread's first wait entry,
 * brings that thread to one chosen situation and ends in a timed stop whose counters decide the
 * result. Schedule 0 lets the thread run and checks idleness, a real spectrum, stale results and
 * an empty wake. Schedule 1 holds it just before its wait and schedule 2 inside a packet drain, so
 * the stop arrives exactly there. The hook writes atomics on the analyzer thread and the test
 * thread polls them; they are never reset within a run, so order matters.
 */
#include "apps/engine/selftest/analyzer/analyzer_event_wait.h"

#include "apps/engine/selftest/analyzer/analyzer_probe.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>

// Group 23: the analyzer's event wait, run with the schedules 0, 1 and 2. The analyzer thread waits
// without a time-out and wakes only for a packet, a stop or a hand signal; a stop racing its wait
// entry or a packet still joins it.

namespace zolv::engine::selftest {

namespace analyzer_event_wait {

using platform::host::kWaitObject0;
using platform::host::kWaitTimeout;

constexpr int kEventWaitIsolated = 2301;
constexpr int kEventWaitSchedule = 2302; // + the schedule
// Bounds both the hook's hold and the test thread's polling. Under schedules 1 and 2 the test must
// notice the hold and call stop() within this time of its start, or barrierExpired fails the run.
constexpr auto kBarrierLimit = std::chrono::milliseconds(2000);
constexpr auto kIdleWindow = std::chrono::milliseconds(350);

// What the analyzer thread reports through its wait hook; the test thread reads it while polling.
struct AnalyzerWaitProbe {
    // Not atomic: written once in EventWaitRun's constructor, before the engine data gets the
    // hooks, and only read afterwards.
    std::uint32_t schedule = 0;
    std::atomic<std::uint32_t> entries{0};
    std::atomic<std::uint32_t> returns{0};
    std::atomic<std::uint32_t> timeouts{0};
    std::atomic<std::uint32_t> signalled{0}; // "signals"
    std::atomic<std::uint32_t> emptyTimeouts{0};
    std::atomic<std::uint32_t> emptySignals{0};
    std::atomic<std::uint32_t> packets{0};
    std::atomic<std::uint32_t> stopSignals{0};
    // Doubles as the latch that lets only the first hold happen.
    std::atomic<std::uint8_t> held{0};
    std::atomic<std::uint8_t> stopSeen{0};
    std::atomic<std::uint8_t> barrierExpired{0};
};

// Holds the analyzer thread until the engine's analyzer stop flag is set, at most 2 s.
void holdUntilStop(WasapiAudio::Data &data, AnalyzerWaitProbe &probe)
{
    // Later wait entries or packets pass straight through, so the thread is delayed once per run
    // at most.
    if (probe.held.exchange(1) != 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kBarrierLimit;
    while (data.analyzerStop.load() == 0 && std::chrono::steady_clock::now() <= deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read again after the loop, so a stop that arrives just as the deadline passes counts as
    // seen. Exactly one of stopSeen and barrierExpired ends up 1; both are 0 while the thread is
    // still held.
    const bool stopped = data.analyzerStop.load() != 0;
    probe.stopSeen.exchange(stopped ? 1 : 0);
    probe.barrierExpired.exchange(stopped ? 0 : 1);
}

// Kind 0 comes before a wait, 1 after it returns, 2 at a packet and 3 when a wake found nothing
// queued. waitResult is read for kinds 1 and 3 only.
void analyzerWaitProbeHook(WasapiAudio::Data &data, void *context, int kind, std::uint32_t waitResult)
{
    auto &probe = *static_cast<AnalyzerWaitProbe *>(context);
    switch (kind) {
    case 0:
        // Counted before the hold: prepared() polls this counter, and under schedule 1 it would
        // otherwise see nothing until the hold had run out.
        probe.entries.fetch_add(1);
        if (probe.schedule == 1)
            holdUntilStop(data, probe);
        break;
    case 1:
        probe.returns.fetch_add(1);
        if (waitResult == kWaitTimeout)
            probe.timeouts.fetch_add(1);
        if (waitResult == kWaitObject0) {
            probe.signalled.fetch_add(1);
            // A signalled wake that finds the stop flag already set. Schedule 1 demands one: its
            // stop is requested before the wait begins, and the signal must still end that wait.
            if (data.analyzerStop.load() != 0)
                probe.stopSignals.fetch_add(1);
        }
        break;
    case 2:
        probe.packets.fetch_add(1);
        if (probe.schedule == 2)
            holdUntilStop(data, probe);
        break;
    case 3:
        if (waitResult == kWaitTimeout)
            probe.emptyTimeouts.fetch_add(1);
        if (waitResult == kWaitObject0)
            probe.emptySignals.fetch_add(1);
        break;
    default:
        break;
    }
}

// Polls every 1 ms for up to 2 s, then tests once more.
bool waitFor(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kBarrierLimit;
    while (!condition() && std::chrono::steady_clock::now() <= deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The condition runs again even after the loop saw it true, so it must stay true once met and
    // tolerate repeated calls. The counters polled here only grow, which satisfies that.
    return condition();
}

bool stageFailed(std::uint32_t schedule, const char *stage)
{
    // Flushing stdout first keeps the report lines printed so far ahead of this one when both
    // streams share a log. The result is false so that callers can return the call itself.
    std::fflush(stdout);
    std::fprintf(stderr, "ANALYZER_EVENT_WAIT_FAILURE schedule=%u stage=%s\n", schedule, stage);
    std::fflush(stderr);
    return false;
}

// One run's engine: stopped again and freed on every exit.
struct EventWaitRun {
    explicit EventWaitRun(std::uint32_t schedule)
    {
        probe.schedule = schedule;
        hooks.context = &probe;
        hooks.analyzerWait = analyzerWaitProbeHook;
        data->fixtureMode.store(1);
        data->fixtureHooks = &hooks;
        data->graphCommands = &sessionGraphCommandOperations();
        data->graphBlock = &sessionGraphBlockOperations();
    }
    // The body runs before any member is destroyed, so the engine stops while the probe and hooks
    // it points to still exist. After stoppedAndReported() this is a second stop().
    ~EventWaitRun() { audio.stop(); }
    EventWaitRun(const EventWaitRun &) = delete;
    EventWaitRun &operator=(const EventWaitRun &) = delete;

    // Declaration order matters: data takes the address of privacy and points to hooks, and audio
    // borrows data. Destruction runs in reverse, so each goes before what it refers to.
    std::uint8_t privacy = 0;
    AnalyzerWaitProbe probe;
    FixtureHooks hooks;
    EngineDataPtr data = makeEngineData(&privacy);
    WasapiAudio audio = WasapiAudio::borrow(*data);
};

bool prepared(EventWaitRun &run)
{
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    settings.micMuted = false;
    settings.emergency = false;
    settings.previewLive = false;
    settings.microphoneNoiseGate = false;
    QString error;
    // A failed preparation skips the wait. Success means the hook has reported at least one wait
    // entry.
    return run.audio.prepareNativeSessionDefault(settings, error, 0)
           && waitFor([&] { return run.probe.entries.load() != 0; });
}

bool graphRendering(EventWaitRun &run)
{
    std::shared_ptr<session::SessionGraph> graph =
        session::SessionGraph::create(analyzerProbeGraph(true), 48000, kProbeBlockFrames);
    QString error;
    const std::array<std::uint64_t, kRoleIdCount> roles{0, 0, 0, 0, kProbeMixKey, kProbeMixKey};
    // The order is graph, inputs, outputs, and the first failure skips the rest. Both binding
    // plans are deliberately empty.
    if (!graph || !run.audio.installSessionGraph(graph, roles, error) || !run.audio.applyInputBindings({}, error)
        || !run.audio.applyOutputBindings({}, error))
        return stageFailed(run.probe.schedule, "complete-empty-plans");
    if (!waitFor([&] { return run.data->processedFrames.load() != 0; }))
        return stageFailed(run.probe.schedule, "real-graph-progress");
    return true;
}

// No effect inspected: the rendering engine never wakes the analyzer in 350 ms.
bool idleWait(EventWaitRun &run)
{
    const AnalyzerWaitProbe &p = run.probe;
    const std::uint64_t framesBefore = run.data->processedFrames.load();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kIdleWindow)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t framesAfter = run.data->processedFrames.load();
    const std::uint64_t inspected = run.data->inspectedEffectKey.load();
    // Advancing frames show that the quiet comes from the analyzer and not from a stalled engine.
    // The counters cover the run since its start, so a wake before this window fails it too.
    const bool passed = elapsed >= kIdleWindow.count() && framesAfter > framesBefore && inspected == 0
                        && p.returns.load() == 0 && p.timeouts.load() == 0 && p.emptyTimeouts.load() == 0
                        && p.packets.load() == 0;
    std::printf("ANALYZER_EVENT_WAIT_IDLE elapsedMs=%llu framesBefore=%llu framesAfter=%llu inspected=%llu "
                "entries=%u returns=%u timeouts=%u emptyTimeouts=%u signals=%u packets=%u passed=%u\n",
                static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(framesBefore),
                static_cast<unsigned long long>(framesAfter), static_cast<unsigned long long>(inspected),
                p.entries.load(), p.returns.load(), p.timeouts.load(), p.emptyTimeouts.load(), p.signalled.load(),
                p.packets.load(), passed ? 1u : 0u);
    return passed;
}

// A looped 1 kHz tone of opposite polarity, played on slot 0 into source 1.
bool tonePlaying(EventWaitRun &run)
{
    auto samples = std::make_shared<std::vector<float>>(960);
    for (std::size_t i = 0; i < 480; ++i) {
        // 1000 Hz at 48000 Hz is 48 frames a period, so 480 frames hold ten whole periods and the
        // loop joins without a step. At i = 12 the sine is 1: left is 0.05, right -0.05, and their
        // sum is zero.
        const auto left = float(0.05 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
        (*samples)[2 * i] = left;
        (*samples)[2 * i + 1] = -left;
    }
    EffectPlayRequest request;
    request.samples = samples;
    request.playStart = 0;
    request.regionStart = 0;
    // The buffer's length in floats: 480 frames of two channels.
    request.regionEnd = 960;
    request.cueIndex = 0;
    request.loop = true;
    request.targetSourceKey = kProbeToneSource;
    QString error;
    return run.audio.playEffect(0, request, error);
}

bool spectrumShown(EventWaitRun &run)
{
    run.audio.setInspectedEffect(kProbeInspectedKey);
    QJsonObject snapshot;
    // The result is ignored because the last snapshot fetched is judged below, whether or not it
    // became available.
    waitFor([&] {
        snapshot = run.audio.analyzerSnapshot();
        return snapshot.value(QStringLiteral("available")).toBool();
    });
    return readProbeSpectrum(snapshot).passed();
}

// With the engine thread gone, no key change brings the last result back.
bool staleResultHidden(EventWaitRun &run)
{
    WasapiAudio::Data &data = *run.data;
    // The flag is set before the event, so a thread woken by the event finds it. Only the engine
    // thread ends here; the analyzer thread must live on for backToAnEmptyWait().
    data.stopFlag.store(1);
    if (data.stopEvent)
        data.stopEvent->set();
    if (data.engineThread.joinable())
        data.engineThread.join();
    const auto hidden = [&](std::uint64_t key) {
        run.audio.setInspectedEffect(key);
        return !run.audio.analyzerSnapshot().value(QStringLiteral("available")).toBool();
    };
    // The key that produced the result comes last, after a different key and 0, since returning to
    // it is the likeliest way to revive the old spectrum.
    const bool identity = hidden(kProbeOtherKey) && hidden(0) && hidden(kProbeInspectedKey);
    run.audio.setInspectedEffect(0);
    return identity;
}

// A hand signal with nothing queued wakes the analyzer to an empty drain and back into its wait. The
// engine thread's last packets may still be queued with its wake pending, which swallows the signal:
// the signal is given again each time the analyzer is back in its wait until a wake finds nothing.
bool backToAnEmptyWait(EventWaitRun &run)
{
    const std::uint32_t entries = run.probe.entries.load();
    const std::uint32_t emptySignals = run.probe.emptySignals.load();
    // The entry count at the last signal, which limits signalling to once per return to the wait.
    // With entries 5 and emptySignals 2 at the start, a wake that drains a packet gives 6 and 2,
    // so the event is set again; an empty wake then gives 7 and 3, which ends the poll.
    std::uint32_t signalledAt = entries;
    run.data->analyzerWakeEvent->set();
    return waitFor([&] {
        const std::uint32_t now = run.probe.entries.load();
        if (now > entries && run.probe.emptySignals.load() > emptySignals)
            return true;
        if (now != signalledAt) {
            signalledAt = now;
            run.data->analyzerWakeEvent->set();
        }
        return false;
    });
}

bool stoppedAndReported(EventWaitRun &run, bool spectrum, bool identity, bool idle)
{
    const AnalyzerWaitProbe &p = run.probe;
    const auto start = std::chrono::steady_clock::now();
    run.audio.stop();
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const WasapiAudio::Data &data = *run.data;
    const bool joined = data.running.load() == 0 && !data.engineThread.joinable() && !data.analyzerThread.joinable()
                        && !data.analyzerWakeEvent;
    bool barrierOk = true;
    // Schedule 0 has no hold to judge. Schedule 2 is held after its wait has returned, so no
    // signalled wake with the stop flag set is asked of it.
    if (p.schedule != 0)
        barrierOk = p.held.load() != 0 && p.stopSeen.load() != 0 && p.barrierExpired.load() == 0
                    && (p.schedule != 1 || p.stopSignals.load() != 0);
    const bool passed = spectrum && identity && idle && barrierOk && joined;
    std::printf("ANALYZER_EVENT_WAIT_STOP schedule=%u stopMs=%llu joined=%u held=%u stopSeen=%u barrierExpired=%u "
                "stopSignals=%u emptySignals=%u packets=%u spectrum=%u identity=%u passed=%u\n",
                p.schedule, static_cast<unsigned long long>(stopMs), joined ? 1u : 0u, unsigned(p.held.load()),
                unsigned(p.stopSeen.load()), unsigned(p.barrierExpired.load()), p.stopSignals.load(),
                p.emptySignals.load(), p.packets.load(), spectrum ? 1u : 0u, identity ? 1u : 0u, passed ? 1u : 0u);
    std::fflush(stdout);
    return passed;
}

} // namespace analyzer_event_wait

bool runAnalyzerEventWaitScenario(std::uint32_t schedule)
{
    using namespace analyzer_event_wait;
    EventWaitRun run(schedule);
    if (!prepared(run))
        return stageFailed(schedule, "real-wait-entry");
    // These stay true for schedules that skip the checks, so they do not affect the verdict there.
    bool spectrum = true;
    bool identity = true;
    bool idle = true;
    if (schedule == 1) {
        if (!waitFor([&] { return run.probe.held.load() != 0; }))
            return stageFailed(schedule, "before-wait-barrier");
    } else {
        if (!graphRendering(run))
            return false;
        if (schedule == 2) {
            // Inspecting an effect makes the rendering engine send packets; no tone is needed, as
            // the first packet triggers the hold.
            run.audio.setInspectedEffect(kProbeInspectedKey);
            if (!waitFor([&] { return run.probe.held.load() != 0; }))
                return stageFailed(schedule, "real-packet-drain-barrier");
        } else {
            // Must precede the tone and the spectrum check, because it requires that no effect is
            // inspected and no packet has been seen.
            idle = idleWait(run);
            if (!tonePlaying(run))
                return stageFailed(schedule, "real-tone-command");
            spectrum = spectrumShown(run);
            // Skipped without a spectrum, as hiding a result that never appeared would prove
            // nothing. It ends the engine thread, so nothing that needs rendering may follow.
            identity = spectrum && staleResultHidden(run);
            if (!backToAnEmptyWait(run))
                return stageFailed(schedule, "return-to-empty-wait");
        }
    }
    const bool passed = stoppedAndReported(run, spectrum, identity, idle);
    // An idle failure is named only after the stop, so the run still prints its stop line.
    if (!idle)
        return stageFailed(schedule, "idle-timeout-returns");
    return passed;
}

bool runAnalyzerEventWait(RunnerFixtures &)
{
    using namespace analyzer_event_wait;
    if (!expect(platform::host::regressionDiscoveryInstalled(), kEventWaitIsolated))
        return false;
    for (std::uint32_t schedule = 0; schedule < 3; ++schedule)
        if (!runAnalyzerEventWaitScenario(schedule))
            return failedAt(kEventWaitSchedule + int(schedule));
    return true;
}

} // namespace zolv::engine::selftest
