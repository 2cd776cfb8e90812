/*
 * Runs the self-tests' own helpers against small engines, graphs and output paths built on the
 * spot, and compares what they leave behind with expected numbers. The hooks meant for an engine
 * thread are called by hand on a virtual clock that moves when a hook or a test moves it, so
 * elapsed time can be compared exactly. One test starts a real thread and talks to it through
 * posted commands and atomic counters. The remaining tests cover the sample rate converters, the
 * tone writer, routing decisions, copy policy reports and output path ownership. Tests with a
 * table of rows build their state afresh for each row, so no row depends on an earlier one.
 */
#include "apps/engine/selftest/fixtures/engine_thread_hooks.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_sources.h"
#include "apps/engine/selftest/fixtures/routing_predicates.h"
#include "apps/engine/selftest/fixtures/fixture_threads.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "apps/engine/selftest/shared_checks.h"
#include "core/audio/engine/reports/copy_policy_report.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <cmath>
#include <ctime>
#include <numbers>
#include <thread>
#include <vector>

// The self-tests' fixtures that steer or stand in for the engine's threads, checked on their own.

namespace test_native_audio_fixtures {

using namespace zolv::engine;
using namespace zolv::engine::selftest;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

// Builds a graph that has mixes and nothing else: no sources, channels or sends. That is enough
// where a test needs a graph to be present, or needs one in which a given mix id is absent.
std::unique_ptr<zolv::session::SessionGraph> graphWithMixes(std::initializer_list<std::uint64_t> mixes)
{
    zolv::session::GraphSpec spec;
    for (const std::uint64_t id : mixes) {
        zolv::session::GraphMix mix;
        mix.id = id;
        spec.mixes.push_back(mix);
    }
    return zolv::session::SessionGraph::create(spec, 48000, 1024);
}

// Engine data on a virtual clock that nothing runs: the hooks are called by hand, as the engine
// thread would call them.
struct HookedEngine {
    // The engine data takes the address of the privacy byte and uses the virtual services, so both
    // have to be constructed before it; the member order below provides that.
    HookedEngine() : data(makeEngineData(&privacy, services))
    {
        // Taken from the virtual clock, so that tick arithmetic in the engine data and the clock
        // the test advances use one frequency.
        data->qpcFrequency = services.clock().qpcFrequency();
    }
    // The engine has plans and a graph of its own (the hooks wait for them).
    void givePlans()
    {
        data->installedGraph = graph.get();
        data->currentInputPlan = &ownInputPlan;
        data->currentOutputPlan = &ownOutputPlan;
    }
    // The graph and the plans belong to this struct and the engine data only points at them. The
    // pointers are cleared while everything is still alive, so the data is torn down without
    // pointers to objects it does not own.
    ~HookedEngine()
    {
        data->installedGraph = nullptr;
        data->currentInputPlan = nullptr;
        data->currentOutputPlan = nullptr;
    }
    // Declaration order matters here: members are constructed from top to bottom and destroyed
    // from bottom to top. The engine data stands last, so it is built after what it refers to and
    // goes before it.
    std::uint8_t privacy = 0;
    VirtualServices services;
    std::unique_ptr<zolv::session::SessionGraph> graph = graphWithMixes({20, 21});
    InputPlan ownInputPlan;
    OutputPlan ownOutputPlan;
    EngineDataPtr data;
};

// Reads the virtual clock, not the machine's, so a difference of two readings holds just the time
// that was advanced in between.
qint64 nowNs(VirtualServices &services)
{
    return services.clock().nanoseconds();
}

// Polls `holds` for up to two seconds.
template <typename Condition>
bool within2s(Condition holds)
{
    QElapsedTimer timer;
    timer.start();
    while (!holds()) {
        // The condition is evaluated once more after the deadline, so a change that arrived during
        // the last sleep still counts as success.
        if (timer.elapsed() > 2000)
            return holds();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

// Qt Test calls a slot once for each row that its partner ending in _data adds. The class has no
// data members, so slots pass nothing to each other through it. Because Q_OBJECT stands in a
// source file, the generated moc file has to be included at the end.
class TestNativeAudioFixtures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void planSwapWaitsForTheEnginesPlans();
    void planSwapStallsFromTheFirstFastBlock_data();
    void planSwapStallsFromTheFirstFastBlock();
    void inputStallOpensOnceAndClosesAfter40ms();
    void commandOnlyThreadAppliesAndRendersAttachedSources();
    void threadCpuTimeCountsThisThreadsWork();
    void unityConverterPassesConstantsAndSilence();
    void oneShotConverterStopsAtItsSecondFrame();
    void toneGoesIntoTheCaptureRingWhole();
    void routeMatches_data();
    void routeMatches();
    void protectedSourcesOfAMix_data();
    void protectedSourcesOfAMix();
    void monitorPcmFallsBackToTheSavedSamples();
    void fixtureInputPathsOpenNothing();
    void expectedCopyPolicyIsTheEnginesObject_data();
    void expectedCopyPolicyIsTheEnginesObject();
    void envelopePathStartsAtItsThreshold_data();
    void envelopePathStartsAtItsThreshold();
    void ownershipGenerationAdvances_data();
    void ownershipGenerationAdvances();
    void referenceConverterSettlesOnItsFrame();
    void pathOutputGoesToItsDeviceChannels();
    void flushWithoutARestart_data();
    void flushWithoutARestart();
    void engineOutputContextFollowsItsConditions_data();
    void engineOutputContextFollowsItsConditions();
    void ownersTakeWhatTheyAreGiven();
};

// Qt Test runs this before the other slots and skips them if it fails. The install is begun, then
// completed, and the check confirms that the selection now reports it as installed.
void TestNativeAudioFixtures::initTestCase()
{
    processDiscoverySelection().beginRegressionInstall();
    processDiscoverySelection().completeRegressionInstall();
    QVERIFY(regressionDiscoveryInstalled());
}

// The swap needs three things at once: the probe released, an input plan and an output plan. The
// test takes away one part at a time and expects the hook to keep returning true without swapping,
// then supplies all of them.
void TestNativeAudioFixtures::planSwapWaitsForTheEnginesPlans()
{
    HookedEngine engine;
    PlanSwapProbe probe;
    // Not before the check has released it, plans or not: the submission of the binding that gave
    // the engine its plans may still confirm against them.
    engine.givePlans();
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.swapped);
    QCOMPARE(engine.data->currentOutputPlan, &engine.ownOutputPlan);
    // Both plans are removed before the release, so the next call shows that the release alone
    // does not cause a swap.
    engine.data->currentInputPlan = nullptr;
    engine.data->currentOutputPlan = nullptr;
    probe.released.store(true);
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.swapped);
    engine.givePlans();
    // The graph and the input plan are present at this point and only the output plan is missing,
    // which must still hold the swap back.
    engine.data->currentOutputPlan = nullptr; // one plan is not enough
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.swapped);
    engine.givePlans();
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(probe.swapped);
    // The engine must now point at the plans stored inside the probe itself, so the probe has to
    // outlive the engine's use of them.
    QCOMPARE(engine.data->currentInputPlan, &probe.inputPlan);
    QCOMPARE(engine.data->currentOutputPlan, &probe.outputPlan);
    // Once only: plans the engine takes on later stay.
    engine.givePlans();
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QCOMPARE(engine.data->currentInputPlan, &engine.ownInputPlan);
    // The tick does nothing before the swap, even on a fast block.
    PlanSwapProbe idle;
    // A last block of 30 frames against a nominal 48 would count as fast for a swapped probe. With
    // an unswapped one the tick must neither note the block nor stall.
    engine.data->nominalBlockFrames.store(48);
    engine.data->lastBlockFrames.store(30);
    QVERIFY(planSwapTick(*engine.data, &idle));
    QVERIFY(!idle.sawFastBlock);
    QCOMPARE(idle.stalledTicks, 0);
}

// Each row gives three lists of equal length, one entry per tick, followed by the totals expected
// after the last tick that ran.
void TestNativeAudioFixtures::planSwapStallsFromTheFirstFastBlock_data()
{
    QTest::addColumn<QList<int>>("nominal"); // per tick
    QTest::addColumn<QList<int>>("last");
    QTest::addColumn<QList<int>>("fallback");
    QTest::addColumn<int>("stalledTicks");
    QTest::addColumn<int>("largestFastBlock");
    QTest::addColumn<bool>("finished");
    // Tick 1 sees 0 frames before any fast block and does not stall. Tick 2 sees 40, the first
    // fast block, and stalls. Tick 3 sees 0 again but stalls, because a fast block has been seen:
    // 2 stalls, largest 40.
    QTest::newRow("an empty block before the first fast one is not stalled")
        << QList<int>{48, 48, 48} << QList<int>{0, 40, 0} << QList<int>{0, 0, 0} << 2 << 40 << false;
    // Blocks of 48 and 12 both stall, and the smaller one leaves the largest at 48. The third tick
    // has the fallback flag and a block of 240, so it finishes without a third stall.
    QTest::newRow("fallback with a long block ends the loop")
        << QList<int>{48, 48, 240} << QList<int>{48, 12, 240} << QList<int>{0, 0, 1} << 2 << 48 << true;
    // Tick 1 stalls on 20 frames. Tick 2 is at nominal 240 without the fallback, so it neither
    // stalls nor ends. Tick 3 has the fallback, but its block of 48 is not a long one, so the loop
    // goes on; at nominal 240 that block does not raise the largest value from 20 either.
    QTest::newRow("a nominal change without the fallback keeps running")
        << QList<int>{48, 240, 240} << QList<int>{20, 240, 48} << QList<int>{0, 0, 1} << 1 << 20 << false;
    // The flag and the long block are both there, yet the probe has never seen a fast block, so
    // there is nothing to finish.
    QTest::newRow("the fallback without a fast block first keeps running")
        << QList<int>{240} << QList<int>{240} << QList<int>{1} << 0 << 0 << false;
    // With a nominal size of 48 the limit is inclusive: 48 is fast in the rows above, 49 is not.
    // The empty block that follows therefore does not stall either.
    QTest::newRow("a block of 49 frames is not fast") << QList<int>{48, 48} << QList<int>{49, 0} << QList<int>{0, 0}
                                                      << 0 << 0 << false;
}

void TestNativeAudioFixtures::planSwapStallsFromTheFirstFastBlock()
{
    QFETCH(QList<int>, nominal);
    QFETCH(QList<int>, last);
    QFETCH(QList<int>, fallback);
    QFETCH(int, stalledTicks);
    QFETCH(int, largestFastBlock);
    QFETCH(bool, finished);
    HookedEngine engine;
    PlanSwapProbe probe;
    // Set by hand to skip the swap hook, since the tick does nothing on a probe that has not
    // swapped.
    probe.swapped = true;
    bool running = true;
    const qint64 before = nowNs(engine.services);
    // Stops as soon as the tick returns false, as a thread loop driven by it would, so a finished
    // probe is not ticked again.
    for (qsizetype i = 0; i < nominal.size() && running; ++i) {
        engine.data->nominalBlockFrames.store(std::uint32_t(nominal[i]));
        engine.data->lastBlockFrames.store(std::uint32_t(last[i]));
        engine.data->fastMonitorTimingFallback.store(std::uint8_t(fallback[i]));
        running = planSwapTick(*engine.data, &probe);
    }
    QCOMPARE(probe.stalledTicks, stalledTicks);
    QCOMPARE(probe.largestFastBlock, std::uint32_t(largestFastBlock));
    QCOMPARE(probe.finished, finished);
    QCOMPARE(running, !finished);
    // A timeout of 0 turns the wait into a poll: it reports whether the finished event is set at
    // this moment and never blocks the test.
    QCOMPARE(waitAny(std::array<WaitHandle *, 1>{&probe.finishedEvent}, 0), finished ? kWaitObject0 : kWaitTimeout);
    // Each stalled tick was a 6 ms late wake on the engine's clock.
    QCOMPARE(nowNs(engine.services) - before, qint64(stalledTicks) * 6000000);
}

// Follows one stall window from start to end: the input plan is installed, the window opens when
// its conditions meet, and it closes on the virtual clock. The values planted before each step are
// the ones the probe must have recorded.
void TestNativeAudioFixtures::inputStallOpensOnceAndClosesAfter40ms()
{
    HookedEngine engine;
    InputStallProbe probe;
    probe.plan = std::make_shared<InputPlan>();
    probe.input = std::make_shared<InputPath>(QString(), 0);
    auto group = std::make_unique<InputCapture>();
    // The probe keeps a plain pointer to the group while the local owner holds it, so the group
    // has to live as long as the probe is ticked.
    probe.group = group.get();
    // A planted count. It can reach the probe's own field at the end only by being read from this
    // group.
    group->supply.underrunFrames.store(77);
    // The content does not matter. The 64 bytes are there so that the number of queued bytes shows
    // whether the ring has been drained.
    const std::uint8_t bytes[64]{};
    QVERIFY(probe.input->captureRing.write(bytes, sizeof bytes));

    QVERIFY(inputStallTick(*engine.data, &probe)); // no plan yet: nothing
    QVERIFY(inputStallAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.planInstalled); // the engine has no plans of its own yet
    engine.givePlans();
    QVERIFY(inputStallAfterCommands(*engine.data, &probe));
    QVERIFY(probe.planInstalled);
    QCOMPARE(engine.data->currentInputPlan, probe.plan.get());
    // Unlike the plan swap, this hook replaces the input plan alone; the engine keeps its own
    // output plan.
    QCOMPARE(engine.data->currentOutputPlan, &engine.ownOutputPlan);

    // The window waits for both the primed group and the playing cue.
    group->primed = 1;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.started);
    group->primed = 0;
    engine.data->effectSlots[0].active = 1;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.started);
    // Neither half of the condition was enough, so the ring must still hold what was written:
    // draining belongs to the opening of the window.
    QCOMPARE(probe.input->captureRing.queued(), 64u);

    group->primed = 1;
    // Both baselines are set before the opening tick, because that tick records them: 4800
    // processed frames and a cue position of 960.
    engine.data->processedFrames.store(4800);
    engine.data->effectSlots[0].position = 960;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(probe.started);
    QCOMPARE(probe.input->captureRing.queued(), 0u);
    QCOMPARE(probe.processedFramesBefore, 4800u);
    QCOMPARE(probe.cueBefore, 960u);

    // Drained once: what the capture brings later stays.
    QVERIFY(probe.input->captureRing.write(bytes, sizeof bytes));
    // One microsecond short of the 40 ms window. The tick must keep it open, and must also leave
    // the newly captured 64 bytes in the ring.
    engine.services.clock().advance(39999us);
    engine.data->processedFrames.store(6672);
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.done);
    QCOMPARE(probe.input->captureRing.queued(), 64u);
    // The total is now 39999 + 1 = 40000 microseconds, and the window closes on reaching that
    // value, not on passing it.
    engine.services.clock().advance(1us);
    engine.data->effectSlots[0].position = 4800;
    // False tells the calling loop to end. The same tick records the closing frame count, cue
    // position and underrun count checked below.
    QVERIFY(!inputStallTick(*engine.data, &probe));
    QVERIFY(probe.done);
    QCOMPARE(probe.elapsedUs, 40000);
    QCOMPARE(probe.processedFramesAfter, 6672u);
    QCOMPARE(probe.cueAfter, 4800u);
    QCOMPARE(probe.underrunFrames, 77u);
    QCOMPARE(waitAny(std::array<WaitHandle *, 1>{&probe.doneEvent}, 0), kWaitObject0);
}

void TestNativeAudioFixtures::commandOnlyThreadAppliesAndRendersAttachedSources()
{
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    Event stop(EventReset::Manual);
    // Manual reset keeps the event signalled once it is set, so the explicit stop and the one in
    // the exit guard can both set it without harm.
    data->stopEvent = &stop;
    // The events, the voice chain, the generation and the running flag are all in place before the
    // thread starts, so it never sees them half set up.
    data->commandEvent = std::make_unique<Event>(EventReset::Automatic);
    data->voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
    data->appliedGeneration.store(kRingFixtureGeneration);
    data->running.store(1);
    // The sources outlive the thread: they are attached through the ring, as the engine's own
    // thread takes them.
    ExternalMusic music;
    ExternalMusic system;
    std::atomic<std::uint32_t> renders{0};
    Thread thread = startCommandOnlyEngineThread(*data, renders);
    QVERIFY(thread.joinable());
    // A failed QVERIFY returns from the function at once. This guard is declared last and so
    // destroyed first: it stops and joins the thread while the sources, the counter and the engine
    // data it uses still exist. On the normal path the thread has been joined already and the
    // check skips the second join.
    struct JoinAtExit {
        Event &stop;
        Thread &thread;
        ~JoinAtExit()
        {
            stop.set();
            if (thread.joinable())
                thread.join();
        }
    } joinAtExit{stop, thread};

    // No source attached: commands are applied, nothing rendered.
    ControlCommand settings = ringCommand(CommandMixSettings, 1);
    settings.settings.monitor.master = 0.5f;
    QVERIFY(data->postCommand(settings));
    // The command is applied on the other thread, so its effect has to be polled for. The awaited
    // number is the sequence given to the command above.
    QVERIFY(within2s([&] { return data->appliedSequence.load() == 1; }));
    QCOMPARE(renders.load(), 0u);

    // Each command event renders every attached source once: the application's, then both.
    ControlCommand attachMusic = ringCommand(CommandExternalCapture, 2);
    attachMusic.slotIndex = 0;
    attachMusic.capture = &music;
    QVERIFY(data->postCommand(attachMusic));
    QVERIFY(within2s([&] { return data->appliedSequence.load() == 2 && renders.load() == 1; }));
    ControlCommand attachSystem = ringCommand(CommandExternalCapture, 3);
    attachSystem.slotIndex = 1;
    attachSystem.capture = &system;
    QVERIFY(data->postCommand(attachSystem));
    // The count goes from 1 to 3, not to 2: this command's event renders the source attached
    // earlier as well as the one it has just attached.
    QVERIFY(within2s([&] { return data->appliedSequence.load() == 3 && renders.load() == 3; }));

    // After the join the count can no longer change. It must still be 3, so waking up for the stop
    // event has rendered nothing.
    stop.set();
    QVERIFY(thread.join());
    QCOMPARE(renders.load(), 3u);
    QCOMPARE(data->running.load(), 0);
    QCOMPARE(data->musicSource, &music);
    QCOMPARE(data->systemSource, &system);
    // The two sources are declared after the engine data and are destroyed before it. Clearing the
    // pointers keeps the data from holding addresses of objects that are gone.
    data->musicSource = nullptr;
    data->systemSource = nullptr;
}

void TestNativeAudioFixtures::threadCpuTimeCountsThisThreadsWork()
{
    // The kernel's own count of this thread's processor time, read beside the fixture's.
    const auto kernelCpu100ns = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        // Converts to units of 100 ns: a second is 10,000,000 of them. A reading of 1 s and
        // 500,000,000 ns gives 10,000,000 + 5,000,000 = 15,000,000.
        return std::uint64_t(now.tv_sec) * 10000000u + std::uint64_t(now.tv_nsec) / 100u;
    };
    // The fixture's readings lie inside the kernel's, so that its count can be no larger.
    const std::uint64_t kernelBefore = kernelCpu100ns();
    const std::uint64_t before = threadCpuTime100ns();
    QVERIFY(before > 0);
    // 11 ms of this thread's processor time, however long a loaded machine takes to give it (the
    // fixture's count, read inside, must see 10 ms of it).
    volatile double sink = 0.0;
    // The limit of 110000 units is 11 ms. The volatile variable keeps the compiler from removing
    // the work, and 10000 rounds between readings keep most of the time in the loop and not in the
    // clock call.
    while (kernelCpu100ns() - kernelBefore < 110000)
        for (int i = 0; i < 10000; ++i)
            sink = sink + 1e-9 * i;
    const std::uint64_t worked = threadCpuTime100ns() - before;
    // Read after the fixture's value, just as the first kernel reading came before the fixture's
    // first. The kernel's interval therefore encloses the fixture's, which is why the count may be
    // compared with it as an upper bound.
    const std::uint64_t kernelWorked = kernelCpu100ns() - kernelBefore;
    // A sleep of the same length does not count.
    std::this_thread::sleep_for(20ms);
    // Subtracting the work leaves what was counted during the 20 ms sleep. The limit of 50000
    // units, 5 ms, leaves room for the cost of going to sleep and waking while still ruling out
    // that the sleep itself is counted.
    const std::uint64_t slept = threadCpuTime100ns() - before - worked;
    QVERIFY2(worked >= 100000 && worked <= kernelWorked, qPrintable(QStringLiteral("%1 against %2").arg(worked).arg(kernelWorked)));
    QVERIFY2(slept < 50000, qPrintable(QString::number(slept)));
}

void TestNativeAudioFixtures::unityConverterPassesConstantsAndSilence()
{
    for (const std::uint32_t frames : {128u, 256u}) {
        SincResampler converter;
        initSincResampler(converter, 48000, 48000);
        // Filled with -1, a value neither run should produce, so a frame left unwritten shows up
        // in the comparison.
        std::vector<float> out(2 * std::size_t(frames), -1.0f);
        QCOMPARE(rateConverterProduce(converter, out.data(), frames, StereoLevel{0.3f, 0.3f}), frames);
        // A filter whose taps sum to one passes a constant once its history is full.
        for (std::uint32_t i = 64; i < frames; ++i) {
            QVERIFY2(std::fabs(out[2 * i] - 0.3f) < 1e-5f && std::fabs(out[2 * i + 1] - 0.3f) < 1e-5f,
                     qPrintable(QString::number(i)));
        }
        // A fresh converter is needed because the first one's history is still full of 0.3. The
        // output buffer is reused on purpose: it holds 0.3 as well, so each zero found below must
        // have been written by this run.
        SincResampler quiet;
        initSincResampler(quiet, 48000, 48000);
        QCOMPARE(rateConverterProduce(quiet, out.data(), frames, StereoLevel{}), frames);
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            QCOMPARE(out[i], 0.0f);
    }
}

void TestNativeAudioFixtures::oneShotConverterStopsAtItsSecondFrame()
{
    SincResampler converter;
    initSincResampler(converter, 48000, 48000);
    bool pulled = false;
    float frame[2]{-1.0f, -1.0f};
    // The flag records that the single input frame has been used. The first call takes that frame
    // and returns 1; the next needs another, finds the flag set and returns 0.
    QCOMPARE(rateConverterStep(converter, pulled, frame, 1.0), 1u);
    QVERIFY(pulled);
    QVERIFY(std::isfinite(frame[0]));
    QCOMPARE(rateConverterStep(converter, pulled, frame, 1.0), 0u);
    // At half the step one input frame serves two outputs.
    SincResampler half;
    initSincResampler(half, 48000, 48000);
    bool halfPulled = false;
    // The first output pulls the frame, the second lies half a frame further on and needs no new
    // input, and the third would need a second frame, so the calls return 1, 1 and 0.
    half.step = 0.5;
    QCOMPARE(rateConverterStep(half, halfPulled, frame, 1.0), 1u);
    QCOMPARE(rateConverterStep(half, halfPulled, frame, 1.0), 1u);
    QCOMPARE(rateConverterStep(half, halfPulled, frame, 1.0), 0u);
}

void TestNativeAudioFixtures::toneGoesIntoTheCaptureRingWhole()
{
    const std::shared_ptr<InputPath> input = makeFixtureInputPath(QStringLiteral("synthetic-wired-mic"));
    std::uint64_t counter = 0;
    // Room for 480 stereo frames, the largest write made below; the tone is given this buffer as
    // its scratch space.
    std::vector<float> scratch(480 * 2);
    // The tone refers to the counter through a pointer, so the phase position outlives a single
    // write and the test can read it directly.
    ToneSource tone{&counter, 48000, 2, scratch.data(), input.get()};
    QVERIFY(toneSourceWrite(tone, 480));
    QVERIFY(toneSourceWrite(tone, 480));
    // A 1000 Hz tone repeats every 48 frames at 48000 Hz, so 480 frames are ten whole periods and
    // the second write begins at phase zero in any case. The counter is what shows that the
    // position was carried on.
    QCOMPARE(counter, 960u);
    std::vector<float> read(960 * 2);
    QVERIFY(input->captureRing.read(reinterpret_cast<std::uint8_t *>(read.data()), read.size() * sizeof(float)));
    for (std::size_t n = 0; n < 960; ++n) {
        const float expected = float(0.2 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / 48000.0));
        QVERIFY2(std::fabs(read[2 * n] - expected) < 1e-6f && read[2 * n + 1] == read[2 * n], qPrintable(QString::number(n)));
    }
    // A full ring takes nothing of a write it has no room for.
    std::uint32_t writes = 0;
    while (toneSourceWrite(tone, 480))
        ++writes;
    // A stereo float frame takes 8 bytes, so one write takes 480 x 8 = 3840. The ring was emptied
    // by the read above, hence the number of writes is its size divided by 3840, rounded down.
    QCOMPARE(writes, std::uint32_t(kCaptureRingBytes / (480 * 8)));
    // The queue holds whole writes only, so the refused one has not left part of its frames
    // behind.
    QCOMPARE(input->captureRing.queued(), std::uint64_t(writes) * 480 * 8);
}

void TestNativeAudioFixtures::routeMatches_data()
{
    QTest::addColumn<bool>("healthy");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("eligible");
    QTest::addColumn<bool>("matches");
    const QString id = QStringLiteral("{0.0.0.00000000}.{cable}");
    // The one row that matches. The others change one thing from it, so a wrong result points at a
    // single condition.
    QTest::newRow("equal ids") << true << id << id << true << true << true;
    QTest::newRow("unhealthy") << false << id << id << true << true << false;
    QTest::newRow("not enabled") << true << id << id << false << true << false;
    QTest::newRow("not eligible") << true << id << id << true << false << false;
    // Here and in the row with the NUL the two ids are equal, yet the route is refused: equality
    // is necessary but not sufficient.
    QTest::newRow("empty ids") << true << QString() << QString() << true << true << false;
    const QString withNul = id + QChar(0);
    QTest::newRow("equal ids holding a NUL") << true << withNul << withNul << true << true << false;
    QTest::newRow("a longer endpoint id") << true << id << id + QStringLiteral("x") << true << true << false;
    // The ids are compared exactly, so an endpoint id that differs only in letter case is another
    // endpoint.
    QTest::newRow("case differs") << true << id << id.toUpper() << true << true << false;
}

void TestNativeAudioFixtures::routeMatches()
{
    QFETCH(bool, healthy);
    QFETCH(QString, target);
    QFETCH(QString, endpoint);
    QFETCH(bool, enabled);
    QFETCH(bool, eligible);
    QFETCH(bool, matches);
    const std::u16string targetId = target.toStdU16String();
    const std::u16string endpointId = endpoint.toStdU16String();
    // Starts as the opposite of the expected result, so the last check passes only if the function
    // has written its answer here as well as returned it.
    bool stored = !matches;
    // The namespace has to be spelled out: inside this class the plain name finds the test slot,
    // which hides the free function.
    QCOMPARE(selftest::routeMatches(&stored, healthy, targetId, endpointId, enabled, eligible), matches);
    QCOMPARE(stored, matches);
}

void TestNativeAudioFixtures::protectedSourcesOfAMix_data()
{
    // A graph of one mix fed by one channel of `source` through one send; the columns spoil one
    // part of the route.
    QTest::addColumn<int>("source");
    QTest::addColumn<bool>("mixMuted");
    QTest::addColumn<float>("mixGain");
    QTest::addColumn<bool>("channelMuted");
    QTest::addColumn<bool>("sendMuted");
    QTest::addColumn<float>("sendGain");
    QTest::addColumn<bool>("skipFirst");
    QTest::addColumn<bool>("skipSecond");
    QTest::addColumn<bool>("carries");
    QTest::newRow("microphone") << 1 << false << 1.0f << false << false << 1.0f << false << false << true;
    // A send gain of 0.5 lowers the source but still carries it; a gain of 0 cuts the route, as a
    // row below shows.
    QTest::newRow("system source") << 3 << false << 1.0f << false << false << 0.5f << false << false << true;
    QTest::newRow("music is not protected") << 2 << false << 1.0f << false << false << 1.0f << false << false << false;
    QTest::newRow("muted send") << 1 << false << 1.0f << false << true << 1.0f << false << false << false;
    QTest::newRow("send of gain 0") << 1 << false << 1.0f << false << false << 0.0f << false << false << false;
    QTest::newRow("muted channel") << 3 << false << 1.0f << true << false << 1.0f << false << false << false;
    QTest::newRow("muted mix") << 1 << true << 1.0f << false << false << 1.0f << false << false << false;
    QTest::newRow("mix of gain 0") << 3 << false << 0.0f << false << false << 1.0f << false << false << false;
    // The first skip flag takes source 1 out of consideration and the second takes source 3 out.
    // The last row shows that a flag has no effect on the other source.
    QTest::newRow("microphone skipped") << 1 << false << 1.0f << false << false << 1.0f << true << false << false;
    QTest::newRow("system skipped") << 3 << false << 1.0f << false << false << 1.0f << false << true << false;
    QTest::newRow("system with the microphone skipped") << 3 << false << 1.0f << false << false << 1.0f << true << false
                                                         << true;
}

namespace {

// Wires one route by id: the source feeds channel 11, and send 30 leads from channel 11 to mix 20.
// The ids in the send have to match those of the channel and the mix. Each parameter can break the
// route at one point.
std::unique_ptr<zolv::session::SessionGraph> oneRouteGraph(std::uint64_t source, bool mixMuted, float mixGain,
                                                           bool channelMuted, bool sendMuted, float sendGain)
{
    zolv::session::GraphSpec spec;
    // All three sources exist in each graph, but the channel takes only the chosen one, so rows
    // differ in what is routed and not in what is declared.
    for (const std::uint64_t id : {1u, 2u, 3u})
        spec.sources.push_back({.id = id});
    zolv::session::GraphChannel channel;
    channel.id = 11;
    channel.sourceIds = {source};
    channel.muted = channelMuted;
    spec.channels.push_back(channel);
    zolv::session::GraphMix mix;
    mix.id = 20;
    mix.muted = mixMuted;
    mix.gain = mixGain;
    spec.mixes.push_back(mix);
    zolv::session::GraphSend send;
    send.id = 30;
    send.channelId = 11;
    send.mixId = 20;
    send.gain = sendGain;
    send.disabled = sendMuted;
    spec.sends.push_back(send);
    return zolv::session::SessionGraph::create(spec, 48000, 1024);
}

} // namespace

void TestNativeAudioFixtures::protectedSourcesOfAMix()
{
    QFETCH(int, source);
    QFETCH(bool, mixMuted);
    QFETCH(float, mixGain);
    QFETCH(bool, channelMuted);
    QFETCH(bool, sendMuted);
    QFETCH(float, sendGain);
    QFETCH(bool, skipFirst);
    QFETCH(bool, skipSecond);
    QFETCH(bool, carries);
    const auto graph = oneRouteGraph(std::uint64_t(source), mixMuted, mixGain, channelMuted, sendMuted, sendGain);
    QVERIFY(graph);
    // The probe stores the addresses of the skip flags and a plain pointer to the graph, so these
    // locals must stay alive while it is used.
    const ProtectedSourceProbe probe{&skipFirst, graph.get(), &skipSecond};
    QCOMPARE(mixCarriesProtectedSource(probe, 20), carries);
    // Checked on each row, including those where mix 20 does carry a protected source: an unknown
    // mix id gives false and not an error.
    QVERIFY(!mixCarriesProtectedSource(probe, 21)); // no such mix
}

void TestNativeAudioFixtures::monitorPcmFallsBackToTheSavedSamples()
{
    // The comparisons below are between addresses, so only the identity of this buffer matters and
    // not its samples.
    const float saved[4]{};
    // Serves as both skip flags of the probes below, so neither protected source is left out.
    const bool no = false;
    const auto music = oneRouteGraph(2, false, 1.0f, false, false, 1.0f);
    const auto microphone = oneRouteGraph(1, false, 1.0f, false, false, 1.0f);
    QVERIFY(music && microphone);
    const ProtectedSourceProbe musicProbe{&no, music.get(), &no};
    const MonitorPcmSelector fromMusic{nullptr, music.get(), saved, &musicProbe};
    // Source 2 is not protected, so the selector may hand out the graph's live buffer for mix 20.
    QCOMPARE(monitorPcmSource(fromMusic), music->mixOutputBuffer(20));
    QVERIFY(monitorPcmSource(fromMusic) != saved);
    const ProtectedSourceProbe microphoneProbe{&no, microphone.get(), &no};
    const MonitorPcmSelector fromMicrophone{nullptr, microphone.get(), saved, &microphoneProbe};
    // The route is the same except that source 1 feeds it. The mix now carries a protected source,
    // so the saved samples take the place of the live buffer.
    QCOMPARE(monitorPcmSource(fromMicrophone), saved);
    const auto noMix20 = graphWithMixes({21});
    const ProtectedSourceProbe emptyProbe{&no, noMix20.get(), &no};
    const MonitorPcmSelector withoutMix{nullptr, noMix20.get(), saved, &emptyProbe};
    // This graph has only mix 21. There is no buffer for mix 20 to hand out, so the result is the
    // saved samples again and not null.
    QCOMPARE(monitorPcmSource(withoutMix), saved);
}

void TestNativeAudioFixtures::fixtureInputPathsOpenNothing()
{
    // On Linux this directory has one entry per thread of the process, so counting entries counts
    // threads, including any that the paths would start behind the test's back.
    const int threadsBefore = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    {
        // The inner scope destroys both paths before the second count. The checks inside it cover
        // their lifetime, the count after it covers anything they might leave running.
        const std::shared_ptr<InputPath> shared = makeFixtureInputPath(QStringLiteral("synthetic-wired-mic"));
        std::unique_ptr<InputPath> owned = newFixtureInputPath(QString());
        QCOMPARE(shared->deviceId, QStringLiteral("synthetic-wired-mic"));
        QVERIFY(!shared->captureThread.joinable() && !owned->captureThread.joinable());
        QCOMPARE(shared->running.load(), 0);
        QCOMPARE(owned->started.load(), 0);
    }
    QCOMPARE(int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()),
             threadsBefore);
}

void TestNativeAudioFixtures::expectedCopyPolicyIsTheEnginesObject_data()
{
    QTest::addColumn<int>("copyPolicy");
    QTest::addColumn<bool>("previewBlocked");
    QTest::addColumn<bool>("additionalMonitorBlocked");
    QTest::addColumn<bool>("copyPresent");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<bool>("reportedCopyPresent");
    // The states the monitor copy policy scenario steps through.
    QTest::newRow("protect, preview blocked") << 0 << true << false << true << "protect" << true << true;
    QTest::newRow("allow copy") << 1 << false << false << true << "allow-copy" << false << true;
    // The two copy columns differ here: the engine's flag is false, but a blocked additional
    // monitor makes the report say that a copy is present. The blocked column is true when either
    // of the two block flags is set.
    QTest::newRow("additional monitor blocked") << 1 << false << true << false << "allow-copy" << true << true;
    QTest::newRow("reset") << 0 << false << false << false << "protect" << false << false;
}

void TestNativeAudioFixtures::expectedCopyPolicyIsTheEnginesObject()
{
    QFETCH(int, copyPolicy);
    QFETCH(bool, previewBlocked);
    QFETCH(bool, additionalMonitorBlocked);
    QFETCH(bool, copyPresent);
    QFETCH(QString, policy);
    QFETCH(bool, blocked);
    QFETCH(bool, reportedCopyPresent);
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    data->copyPolicy.store(std::uint8_t(copyPolicy));
    data->previewBlocked.store(previewBlocked);
    data->additionalMonitorBlocked.store(additionalMonitorBlocked);
    data->copyPresent.store(copyPresent);
    // Asked of the host at run time, so that the expected report agrees with the engine's
    // whichever answer this machine gives.
    const std::uint8_t managed = originalPlaybackManaged() ? 1 : 0;
    QJsonObject expected;
    expectedMonitorCopyPolicy(&managed, expected, policy, blocked, previewBlocked, additionalMonitorBlocked,
                              reportedCopyPresent);
    QCOMPARE(WasapiAudio::borrow(*data).monitorCopyPolicyJson(), expected);
    // Two reports that both lacked a key would still be equal, so the number of keys is fixed
    // separately.
    QCOMPARE(expected.keys().size(), 7);
}

void TestNativeAudioFixtures::envelopePathStartsAtItsThreshold_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<quint32>("fadeIn");
    // The expected fades equal 2 ms at each rate, rounded up: 44100 x 0.002 = 88.2 gives 89, while
    // 48000 and 96000 give exactly 96 and 192.
    QTest::newRow("44100 Hz") << 44100u << 89u;
    QTest::newRow("48000 Hz") << 48000u << 96u;
    QTest::newRow("96000 Hz") << 96000u << 192u;
}

void TestNativeAudioFixtures::envelopePathStartsAtItsThreshold()
{
    QFETCH(quint32, rate);
    QFETCH(quint32, fadeIn);
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, rate);
    QVERIFY(path);
    // Owned like a path of a plan: the word's flags clear, the record armed with its token.
    QVERIFY(path->isAuthorized());
    const std::uint64_t word = path->ownershipWord->load();
    QCOMPARE(ownership::flagsOf(word), std::uint8_t(0));
    QCOMPARE(owner::tokenOf(path->ownerState->state.load()), ownership::tokenOf(word));
    QCOMPARE(path->ownerState->ownerId, kEnvelopeFixtureOwner);
    // The step is the number of 48000 Hz input frames used per output frame: at 96000 Hz it is
    // 0.5, at 44100 Hz about 1.088.
    QCOMPARE(path->resampler.step, 48000.0 / rate);
    // Asking for no frames must count as success, not as a shortfall, even though nothing has been
    // queued yet.
    QVERIFY(pullPathFrames(*path, 0));
    const std::vector<float> frames(2 * 1024, 0.25f);
    QVERIFY(checkPathStartThreshold(frames.data(), *path));
    // Crossing the threshold also arms the fade-in on the stream block, with a length that depends
    // on the device rate.
    QCOMPARE(path->stream->fadeRemaining, fadeIn);
    // A forced mute takes the path's authority: the same start no longer holds.
    std::uint8_t muted = 1;
    const std::unique_ptr<OutputPath> mutedPath = makeEnvelopeFixturePath(&muted, &held, OutputBindingEntry{}, rate);
    QVERIFY(mutedPath && !mutedPath->isAuthorized());
}

void TestNativeAudioFixtures::ownershipGenerationAdvances_data()
{
    QTest::addColumn<quint64>("before");
    QTest::addColumn<quint64>("after");
    // The word packs flags, token and generation in that order. Advancing sets flag 2, leaves the
    // token 7 alone and raises the generation from 5 to 6.
    QTest::newRow("generation 5") << quint64(ownership::composeWord(0, 7, 5)) << quint64(ownership::composeWord(2, 7, 6));
    // 0x0A is 0x08 and 0x02 together. Flag 2 is set already and stays set, flag 8 survives, and
    // the generation still moves on from 1 to 2.
    QTest::newRow("already latched, hold flag kept")
        << quint64(ownership::composeWord(0x0A, 9, 1)) << quint64(ownership::composeWord(0x0A, 9, 2));
    // Adding one to 0xFFFFFFFF would wrap to 0 and make an old generation look new, so the value
    // stays at its maximum. The flag is still set.
    QTest::newRow("all ones stays") << quint64(ownership::composeWord(0, 3, 0xFFFFFFFFu))
                                    << quint64(ownership::composeWord(2, 3, 0xFFFFFFFFu));
}

void TestNativeAudioFixtures::ownershipGenerationAdvances()
{
    QFETCH(quint64, before);
    QFETCH(quint64, after);
    AudioOwnershipWord word{before};
    advanceOwnershipGeneration(word);
    QCOMPARE(quint64(word.load()), after);
}

void TestNativeAudioFixtures::referenceConverterSettlesOnItsFrame()
{
    SincResampler state;
    initSincResampler(state, 48000, 48000);
    std::vector<float> out(2 * 240);
    runReferenceConverterUnity240(state, out.data());
    // The first 64 frames are left out because the 64-slot history is still filling. After that
    // the constant input comes through as 0.01 on the left and -0.007 on the right.
    for (std::size_t i = 64; i < 240; ++i)
        QVERIFY(std::fabs(out[2 * i] - 0.01f) < 1e-6f && std::fabs(out[2 * i + 1] + 0.007f) < 1e-6f);
    // The newest history slot moves back one per input frame: 240 frames at the state's step take
    // 240 inputs, at twice the step 1 + 2 x 239.
    QCOMPARE(state.newest, std::uint64_t((64 - 240 % 64) % 64));
    SincResampler fast;
    initSincResampler(fast, 48000, 48000);
    runReferenceConverter240(fast, out.data(), 2.0);
    // The first output takes one input and the other 239 take two each, 479 in all. 479 mod 64 is
    // 31, so the slot ends at 64 - 31 = 33. At the unity step 240 mod 64 is 48, which gives 16.
    // The outer modulo maps a result of 64 back to slot 0.
    QCOMPARE(fast.newest, std::uint64_t((64 - 479 % 64) % 64));
    // By output frame 40 the doubled step has used 1 + 2 x 40 = 81 inputs, more than the 64 in the
    // history, so the output has settled already.
    QVERIFY(std::fabs(out[2 * 40] - 0.01f) < 1e-6f);
    // The 96-frame run is the start of the 240-frame one, and writes no further.
    SincResampler shortRun;
    initSincResampler(shortRun, 48000, 48000);
    // Filled with 9, far from any output of the converter, so the float just after the 96 frames
    // shows whether the shorter run wrote too far.
    std::vector<float> first(2 * 240, 9.0f);
    runReferenceConverterUnity96(shortRun, first.data());
    SincResampler longRun;
    initSincResampler(longRun, 48000, 48000);
    runReferenceConverterUnity240(longRun, out.data());
    // Exact equality is fair here: both runs start from identically initialised converters and do
    // the same arithmetic for the first 96 frames.
    QVERIFY(std::equal(first.begin(), first.begin() + 2 * 96, out.begin()));
    QCOMPARE(first[2 * 96], 9.0f);
}

void TestNativeAudioFixtures::pathOutputGoesToItsDeviceChannels()
{
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, 48000);
    QVERIFY(path);
    // The channels are crossed, because with left on 0 and right on 1 a writer that ignored the
    // mapping would pass as well.
    path->leftChannel = 1;
    path->rightChannel = 0;
    // The left side rises with the frame and the right side is constant, so both a channel mix-up
    // and a shifted frame are visible. Eight frames are prepared but only six are written.
    for (std::size_t i = 0; i < 8; ++i) {
        path->scratch[2 * i] = 0.1f * float(i);
        path->scratch[2 * i + 1] = -0.5f;
    }
    std::array<float, 2 * 8> device;
    device.fill(9.0f);
    writePathOutputToDevice(*path, reinterpret_cast<std::uint8_t *>(device.data()), 6);
    for (std::size_t i = 0; i < 6; ++i) {
        QCOMPARE(device[2 * i], -0.5f);
        QCOMPARE(device[2 * i + 1], 0.1f * float(i));
    }
    // Index 12 is the left sample of frame 6, the first one beyond the six frames requested.
    QCOMPARE(device[12], 9.0f); // past the frames written
}

void TestNativeAudioFixtures::flushWithoutARestart_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<bool>("restartDue");
    QTest::addColumn<bool>("flushAsked");
    QTest::addColumn<quint64>("hardResets");
    QTest::addColumn<quint64>("silentFlushes");
    QTest::newRow("shared, nothing asked") << false << false << false << quint64(0) << quint64(0);
    QTest::newRow("shared, a silent flush") << false << false << true << quint64(0) << quint64(1);
    // With a restart due, the flush is counted as a hard reset instead of a silent flush, never as
    // both.
    QTest::newRow("shared, a restart due counts as a hard reset") << false << true << true << quint64(1) << quint64(0);
    // Exclusive mode counts as neither kind, even with a restart due; what it does instead is
    // checked through the silent blocks further down.
    QTest::newRow("exclusive, two silent buffers instead") << true << true << true << quint64(0) << quint64(0);
}

void TestNativeAudioFixtures::flushWithoutARestart()
{
    QFETCH(bool, exclusive);
    QFETCH(bool, restartDue);
    QFETCH(bool, flushAsked);
    QFETCH(quint64, hardResets);
    QFETCH(quint64, silentFlushes);
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, 48000);
    QVERIFY(path);
    StreamClient &stream = *path->stream;
    stream.exclusive = exclusive;
    const std::vector<float> frames(2 * 960, 0.25f);
    QVERIFY(pushLaneFrames(*path, frames.data(), 960));
    // A carry under a stored context, a primed lane, a learnt correction and a used converter.
    QVERIFY(stream.acceptSnapshot(path->snapshot(), path->snapshot()));
    // This and the next few values all differ from what a reset leaves behind, so each check below
    // can tell a cleared field from an untouched one.
    stream.fadeRemaining = 96;
    path->primed = 1;
    path->supply.ratio.store(1.001);
    path->resampler.phase = 0.5;
    path->restartNeeded = restartDue ? 1 : 0;
    // A flush is requested by raising this counter. The path notices it by comparing the counter
    // with the last value it has seen.
    if (flushAsked)
        path->laneResetCounter.fetch_add(1);
    const std::uint64_t queued = path->laneQueueFrames();

    QCOMPARE(handleFlush(*path), S_OK);
    QCOMPARE(path->supply.sharedHardResetCount.load(), hardResets);
    QCOMPARE(path->supply.sharedSilentFlushCount.load(), silentFlushes);
    // Holds on each row: without a request the two already agree, and after one the handler has
    // caught up.
    QCOMPARE(path->seenCounter.load(), path->laneResetCounter.load());
    // Without a request the call must leave the stream alone: the fade, the queued frames and the
    // primed flag are as they were set, and the reset checks below do not apply.
    if (!flushAsked) {
        QCOMPARE(stream.fadeRemaining, 96u);
        QCOMPARE(path->laneQueueFrames(), queued);
        QCOMPARE(path->primed, std::uint8_t(1));
        return;
    }
    QCOMPARE(stream.fadeRemaining, 0u);
    QVERIFY(!stream.storedSnapshot.valid);
    QCOMPARE(path->primed, std::uint8_t(0));
    QCOMPARE(path->supply.ratio.load(), 1.0);
    QCOMPARE(path->resampler.phase, 1.0);
    // In exclusive mode the queue is emptied at once and two silent blocks are scheduled. The
    // flush is seen but not yet confirmed, so the confirmed counter still holds the value the
    // fixture gave it.
    if (exclusive) {
        QCOMPARE(path->laneQueueFrames(), 0u);
        QCOMPARE(path->exclusiveSilentBlocks, 2);
        QCOMPARE(path->confirmedCounter.load(), kEnvelopeFixtureFlushCount); // after the silent buffers
    } else {
        // In shared mode the flush is complete when the call returns: the restart flag is clear,
        // also where a restart was due, and the confirmed counter has caught up with the request.
        QCOMPARE(path->restartNeeded, std::uint8_t(0));
        QCOMPARE(path->confirmedCounter.load(), path->laneResetCounter.load());
    }
}

void TestNativeAudioFixtures::engineOutputContextFollowsItsConditions_data()
{
    QTest::addColumn<int>("condition");
    QTest::addColumn<bool>("valid");
    QTest::newRow("running, nothing in the way") << 0 << true;
    // S_FALSE is a success code above zero, so only negative results such as E_FAIL may make the
    // context invalid.
    QTest::newRow("a positive result (S_FALSE)") << 1 << true;
    QTest::newRow("not running") << 2 << false;
    QTest::newRow("stop flag") << 3 << false;
    QTest::newRow("a failed result") << 4 << false;
    QTest::newRow("owner privacy flag") << 5 << false;
    QTest::newRow("engine privacy byte") << 6 << false;
    QTest::newRow("stop context stopped") << 7 << false;
}

void TestNativeAudioFixtures::engineOutputContextFollowsItsConditions()
{
    QFETCH(int, condition);
    QFETCH(bool, valid);
    std::uint8_t ownerPrivacy = 0;
    std::uint8_t pathPrivacy = 0;
    std::atomic<std::uint8_t> pathHeld{0};
    const EngineDataPtr engine = makeEngineData(&ownerPrivacy);
    WasapiAudio::Data &e = *engine;
    // Without stream blocks there is nothing to describe, and both outputs give a default
    // snapshot.
    QCOMPARE(makeOutputPacketContext(e, true), PathSnapshot{});
    QCOMPARE(makeOutputPacketContext(e, false), PathSnapshot{});
    // The paths have a privacy byte and a hold flag of their own, so conditions 5 and 6 change
    // only what the engine itself looks at.
    std::unique_ptr<OutputPath> monitor = makeEnvelopeFixturePath(&pathPrivacy, &pathHeld, OutputBindingEntry{}, 48000);
    std::unique_ptr<OutputPath> live = makeEnvelopeFixturePath(&pathPrivacy, &pathHeld, OutputBindingEntry{}, 48000);
    QVERIFY(monitor && live);
    // The paths are needed only as a source of stream blocks; after the move the engine owns the
    // blocks and the paths are left without one.
    assignStreamBlock(e.monitorStream, std::move(monitor->stream));
    assignStreamBlock(e.liveStream, std::move(live->stream));
    // From here to the switch the engine is brought into the state of condition 0, in which both
    // contexts are valid. The switch then spoils exactly one part of it.
    e.running.store(1);
    e.outputHeld.store(0);
    e.preparationCancel = std::make_shared<AudioStopContext>();
    switch (condition) {
    case 1: e.hresult.store(S_FALSE); break;
    case 2: e.running.store(0); break;
    case 3: e.stopFlag.store(1); break;
    case 4: e.hresult.store(E_FAIL); break;
    // Changed after the engine data was made. The engine was given the address of this variable,
    // so the new value has to take effect without another call.
    case 5: ownerPrivacy = 1; break;
    case 6: e.outputHeld.store(1); break;
    case 7: e.preparationCancel->set(); break;
    default: break;
    }
    const PathSnapshot monitorContext = makeOutputPacketContext(e, true);
    const PathSnapshot liveContext = makeOutputPacketContext(e, false);
    QCOMPARE(bool(monitorContext.valid), valid);
    QCOMPARE(bool(liveContext.valid), valid);
    // Each is the engine's own context of that output's stream block.
    QCOMPARE(monitorContext, e.directSnapshot(*e.monitorStream));
    QCOMPARE(liveContext, e.directSnapshot(*e.liveStream));
    // Checked on the invalid rows as well: a context that may not be used still names the stream
    // block it belongs to.
    QCOMPARE(monitorContext.stream, e.monitorStream.get());
    QCOMPARE(liveContext.stream, e.liveStream.get());
}

void TestNativeAudioFixtures::ownersTakeWhatTheyAreGiven()
{
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> holder = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, 48000);
    std::unique_ptr<OutputPath> next = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, 44100);
    QVERIFY(holder && next);
    // The plain addresses here and below are taken before the move, since the moved-from owner is
    // null afterwards and could not be compared.
    const OutputPath *given = next.get();
    // The first path goes (its format and ownership records with it: the address sanitizer
    // would report them otherwise).
    assignOutputPath(holder, std::move(next));
    QCOMPARE(holder.get(), given);
    QVERIFY(!next);
    std::unique_ptr<StreamClient> slot = std::move(holder->stream);
    std::unique_ptr<OutputPath> other = makeEnvelopeFixturePath(&privacy, &held, OutputBindingEntry{}, 96000);
    QVERIFY(other);
    const StreamClient *block = other->stream.get();
    assignStreamBlock(slot, std::move(other->stream));
    QCOMPARE(slot.get(), block);
    QVERIFY(!other->stream);
    // The format record travels with its block: the slot held the block of the 44100 Hz path until
    // the assignment and must now report 96000.
    QCOMPARE(slot->format->nSamplesPerSec, 96000u);
}

} // namespace test_native_audio_fixtures

// Provides a main function with a core application and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(test_native_audio_fixtures::TestNativeAudioFixtures)

#include "test_native_audio_fixtures.moc"
