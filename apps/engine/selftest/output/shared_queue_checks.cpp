/*
 * Drives real output paths by hand, with a capturing device in place of hardware and control
 * commands applied on the calling thread. One scenario object per rate carries the paths, device
 * and engine through two stages; the second stage reuses the monitor path and the device fill the
 * first one left, so their order is fixed. Samples go into a lane through push, renderStep moves
 * them to the device, and the checks read the device's padding, restart count and peak next to the
 * path's counters. The device never drains by itself: the checks lower or raise padding to stand
 * for playback. Every step has its own failure number, offset by rate.
 */
#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 7 at 44100 and 48000 Hz on one shared path and a capturing device: the first cycle of a
// fresh, unprimed path fills the device's whole buffer (silence, its lane being empty) without a
// restart; once the device has played that down to one period, an output binding that makes
// the path the monitor arms a gap-free restart of its lane, disconnects the monitor it replaces
// and leaves the live path alone; 100 device periods fed one engine block each then hold the
// device queue at one and a half periods without starving, rebuffering or restarting; a full
// device gets nothing; a binding without the monitor role clears the role and still leaves the
// live path alone.

namespace zolv::engine::selftest {

namespace {

// Start level written into the monitor path before its first cycle. It lies below both refill
// levels expected later, 662 and 720.
constexpr std::uint64_t kSharedQueueDefaultTarget = 492;
// Not zero, so a live lane cleared back to zero shows up as clearly as one flushed an eighth time.
constexpr std::uint64_t kSharedQueueLiveFlushes = 7;
constexpr std::uint32_t kLiveQueuedFrames = 64;
constexpr std::uint32_t kMonitorPushFrames = 1024;
// 480 frames at 48000 Hz and 441 at 44100 Hz both last 10 ms, so one block per device period keeps
// supply and playback level at either rate.
constexpr std::uint32_t kSharedQueueBlockFrames = 480;
constexpr int kSharedQueuePeriods = 100;
// Most frames a single render step may add in the steady loop. Going from target less one period
// back to target takes exactly one period, 441 or 480 frames, which stays under this limit.
constexpr std::uint32_t kSharedQueueRefillLimit = 515;
constexpr std::uint64_t kSharedQueueMonitorMix = 20;
constexpr std::uint64_t kSharedQueueLiveMix = 21;
constexpr std::uint64_t kReplacedPlanKey = 701;
constexpr std::uint64_t kMonitorPlanKey = 702;
constexpr std::uint64_t kPlainPlanKey = 703;
constexpr float kSharedQueueMonitorLevel = 0.125f;
constexpr float kSharedQueueLiveLevel = 0.0625f;

struct SharedQueueRate {
    std::uint32_t rate;
    std::uint32_t period;
    std::uint32_t buffer;
    // One and a half periods with the half rounded up: 441 + 221 = 662 at 44100 Hz, 480 + 240 =
    // 720 at 48000 Hz. Both fit the buffers of 970 and 1056 frames.
    std::uint32_t target() const { return period + (period + 1) / 2; }
};

constexpr std::array<SharedQueueRate, 2> kSharedQueueRates{{{44100, 441, 970}, {48000, 480, 1056}}};

// Gives each rate its own range of failure numbers: step 9 is base + 9 at 44100 Hz and base + 59
// at 48000 Hz. Steps must stay below 50 or the two ranges overlap.
int sharedQueueCheck(std::uint32_t rate, int step)
{
    return check::kSharedQueueBase + (rate == 44100 ? 0 : 50) + step;
}

// The three paths, the plans and the engine of one rate; the engine lets go of every plan before
// the plans and the paths go.
struct SharedQueueScenario {
    // Members go in reverse order, which would release the paths while the engine still exists.
    // The engine is therefore emptied and reset here first, while the paths its plans point to are
    // still alive.
    ~SharedQueueScenario()
    {
        if (fixtures.ringEngine) {
            WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
            data.currentOutputPlan = nullptr;
            data.currentOutputPlanKey = 0;
            // Marks the retired ring as read without handling its entries; the map below owns the
            // plans, so clearing it releases them.
            data.retiredOutputPlans.readIndex.store(data.retiredOutputPlans.writeIndex.load());
            data.outputPlans.clear();
        }
        fixtures.ringEngine.reset();
    }

    std::shared_ptr<OutputPath> newPath()
    {
        return std::shared_ptr<OutputPath>(newFixtureOutputPath(&privacyA, &privacyB, OutputBindingEntry{}));
    }
    // Lanes hold raw pointers and the plan takes no ownership of the paths, so the scenario must
    // keep both paths alive as long as the plan is in use.
    static std::shared_ptr<OutputPlan> planOf(OutputPath *monitorSlot, std::uint8_t monitor, OutputPath *live)
    {
        auto plan = std::make_shared<OutputPlan>();
        plan->lanes.push_back({monitorSlot, kSharedQueueMonitorMix, monitor, 0});
        plan->lanes.push_back({live, kSharedQueueLiveMix, 0, 0});
        return plan;
    }
    bool bind(std::uint64_t key, std::uint64_t sequence, const std::shared_ptr<OutputPlan> &plan, int failure)
    {
        WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
        // The command carries only a raw pointer. The map entry keeps the plan alive after the
        // caller's temporary is gone, so it has to be stored before the command is posted.
        data.outputPlans[key] = plan;
        ControlCommand command = ringCommand(CommandOutputBindings, sequence);
        command.outputPlan = plan.get();
        command.targetKey = key;
        return injectCommand(data, command, failure);
    }
    // Writes a constant level in chunks no larger than the sample buffer; 1024 frames go out as
    // 512 + 512. When a chunk is refused, the ones before it stay in the lane.
    bool push(OutputPath &path, float level, std::uint32_t frames)
    {
        samples.fill(level);
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min<std::uint32_t>(frames - done, kFixtureDeviceFrames);
            if (!pushLaneFrames(path, samples.data(), n))
                return false;
            done += n;
        }
        return true;
    }

    // Declared before the paths because each path receives the addresses of these two flags and
    // must be destroyed before them.
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    RunnerFixtures fixtures;
    std::shared_ptr<OutputPath> monitor;  // A
    std::shared_ptr<OutputPath> replaced; // B
    std::shared_ptr<OutputPath> live;     // C
    CapturingRenderDevice device;
    std::array<float, 2 * kFixtureDeviceFrames> samples{};
};

bool sharedQueueClean(const OutputPath &path)
{
    return path.supply.starvedFrames.load() == 0 && path.supply.rebufferCount.load() == 0;
}

// The untouched state is still connected, seven flushes all confirmed, and the same 64 frames
// queued. Rendering, flushing or disconnecting the live path would each break one of these.
bool sharedQueueLiveUntouched(const OutputPath &live)
{
    return live.startFlag.load() != 0 && live.laneResetCounter.load() == kSharedQueueLiveFlushes
        && live.confirmedCounter.load() == kSharedQueueLiveFlushes && live.laneQueueFrames() == kLiveQueuedFrames;
}

bool sharedNativeQueue(SharedQueueScenario &s, const SharedQueueRate &r)
{
    s.monitor = s.newPath();
    if (!expect(prepareFixtureOutputPath(*s.monitor, FixtureStream{r.rate, r.period, r.buffer, false}),
                sharedQueueCheck(r.rate, 1)))
        return false;
    OutputPath &a = *s.monitor;
    // Starts the monitor path disconnected, so that the later binding is what raises its start
    // flag.
    a.startFlag.store(0);
    a.startTarget = kSharedQueueDefaultTarget;
    a.pairedStartTarget = kSharedQueueDefaultTarget;
    a.baseTarget.store(kSharedQueueDefaultTarget);
    s.device = CapturingRenderDevice{};
    s.device.capacity = r.buffer;
    if (!expect(a.renderStep(s.device), sharedQueueCheck(r.rate, 2)))
        return false;
    std::printf("SHARED_NATIVE_QUEUE rate=%u period=%u capacity=%u prepared=%u target=%u\n", r.rate, r.period, r.buffer,
                s.device.padding, r.target());
    // An unprimed shared path writes the whole free buffer, silent while its lane is empty, in
    // packets of at most 512 frames.
    const std::int32_t packets = std::int32_t((r.buffer + kFixtureDeviceFrames - 1) / kFixtureDeviceFrames);
    return expect(s.device.padding == r.buffer && s.device.releases == packets && s.device.peak == 0.0f
                      && s.device.restarts == 0,
                  sharedQueueCheck(r.rate, 4));
}

bool sharedBoundedQueue(SharedQueueScenario &s, const SharedQueueRate &r)
{
    OutputPath &a = *s.monitor;
    const FixtureStream stream{r.rate, r.period, r.buffer, false};
    s.replaced = s.newPath();
    s.live = s.newPath();
    if (!expect(prepareFixtureOutputPath(*s.replaced, stream) && prepareFixtureOutputPath(*s.live, stream),
                sharedQueueCheck(r.rate, 5)))
        return false;
    s.replaced->running.store(0);
    OutputPath &c = *s.live;
    // The three counters must agree, otherwise the live path would begin with a flush pending and
    // its untouched state could not be told from a late confirmation.
    c.laneResetCounter.store(kSharedQueueLiveFlushes);
    c.seenCounter.store(kSharedQueueLiveFlushes);
    c.confirmedCounter.store(kSharedQueueLiveFlushes);
    if (!expect(s.push(c, kSharedQueueLiveLevel, kLiveQueuedFrames) && c.laneQueueFrames() == kLiveQueuedFrames,
                sharedQueueCheck(r.rate, 5)))
        return false;

    if (!expect(makeRingFixtureEngine(s.fixtures), sharedQueueCheck(r.rate, 7)))
        return false;
    WasapiAudio::Data &data = s.fixtures.ringEngine->audio->data();
    // Installed directly instead of through a command, so that the first binding finds a current
    // plan whose monitor it has to replace.
    const std::shared_ptr<OutputPlan> replacedPlan = SharedQueueScenario::planOf(s.replaced.get(), 1, &c);
    data.outputPlans[kReplacedPlanKey] = replacedPlan;
    data.currentOutputPlan = replacedPlan.get();
    data.currentOutputPlanKey = kReplacedPlanKey;

    const std::uint64_t before = a.laneResetCounter.load();
    if (!s.bind(kMonitorPlanKey, 1, SharedQueueScenario::planOf(&a, 1, &c), sharedQueueCheck(r.rate, 8)))
        return false;
    // The binding adds exactly one lane reset, and the newest marker carries that reset's number.
    // The replaced path is disconnected by the same command.
    if (!expect(a.startFlag.load() != 0 && a.laneResetCounter.load() == before + 1
                    && a.newestMarkerCounter.load() == a.laneResetCounter.load() && s.replaced->startFlag.load() == 0,
                sharedQueueCheck(r.rate, 9)))
        return false;
    if (!expect(sharedQueueLiveUntouched(c) && c.newestMarkerCounter.load() == 0, sharedQueueCheck(r.rate, 10)))
        return false;

    // The device has played its silent start fill down to one period.
    s.device.padding = r.period;
    if (!expect(s.push(a, kSharedQueueMonitorLevel, kMonitorPushFrames) && a.renderStep(s.device), sharedQueueCheck(r.rate, 11)))
        return false;
    // Confirmed equal to reset shows that the render step reached the marker. The device goes from
    // one period to the target, 221 or 240 new frames, with no silence used for priming; a peak
    // above 0.12 proves that the 0.125 signal arrived.
    if (!expect(s.device.restarts == 0 && s.device.padding == r.target() && s.device.peak > 0.12f
                    && a.confirmedCounter.load() == a.laneResetCounter.load() && a.supply.starvedFrames.load() == 0
                    && a.supply.primingSilentFrames.load() == 0,
                sharedQueueCheck(r.rate, 11)))
        return false;

    for (int i = 0; i < kSharedQueuePeriods; ++i) {
        // Also guards the unsigned subtraction below, which would wrap if less than a period were
        // queued.
        if (!expect(s.device.padding >= r.period, sharedQueueCheck(r.rate, 12)))
            return false;
        s.device.padding -= r.period;
        const std::uint32_t before = s.device.padding;
        // At 44100 Hz each round goes 662 - 441 = 221 and back up to 662. Padding must equal the
        // target every time, so a slow drift in either direction fails in the round where it
        // begins.
        if (!expect(s.push(a, kSharedQueueMonitorLevel, kSharedQueueBlockFrames) && a.renderStep(s.device)
                        && s.device.padding == r.target() && s.device.padding - before <= kSharedQueueRefillLimit
                        && a.primed != 0 && sharedQueueClean(a),
                    sharedQueueCheck(r.rate, 12)))
            return false;
    }
    if (!expect(s.device.padding > r.period + r.period / 4 && !a.stream->client, sharedQueueCheck(r.rate, 13)))
        return false;
    std::printf("SHARED_BOUNDED_QUEUE rate=%u events=100 after=%u capacity=%u freshAttachResets=%d starved=0 "
                "physicalDevices=0\n",
                r.rate, s.device.padding, r.buffer, s.device.restarts);

    // With no free space the step must still succeed, release no packet and consume nothing from
    // the lane; the backlog is compared to show that no audio is dropped.
    s.device.padding = r.buffer;
    const std::uint64_t backlog = a.laneQueueFrames();
    const std::int32_t releases = s.device.releases;
    if (!expect(a.renderStep(s.device) && s.device.padding == r.buffer && s.device.releases == releases
                    && a.laneQueueFrames() == backlog && s.device.restarts == 0,
                sharedQueueCheck(r.rate, 15)))
        return false;

    // Same two paths, but the first lane no longer has the monitor flag. Sequence 2 follows the
    // first binding's 1, and the applied sequence checked below proves that the command was
    // accepted.
    if (!s.bind(kPlainPlanKey, 2, SharedQueueScenario::planOf(&a, 0, &c), sharedQueueCheck(r.rate, 16)))
        return false;
    return expect(data.appliedSequence.load() == 2 && a.monitorRole.load() == 0 && sharedQueueLiveUntouched(c),
                  sharedQueueCheck(r.rate, 16));
}

} // namespace

// Leaves the runner's shared fixtures alone. Each rate builds its own scenario, so counters,
// padding and engine state from 44100 Hz never reach the 48000 Hz run.
bool runSharedNativeQueue(RunnerFixtures &)
{
    for (const SharedQueueRate &r : kSharedQueueRates) {
        SharedQueueScenario s;
        if (!sharedNativeQueue(s, r) || !sharedBoundedQueue(s, r))
            return false;
    }
    return true;
}

} // namespace zolv::engine::selftest
