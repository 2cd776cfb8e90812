// Audio through the shared rings of an isolated plug-in: the real worker with a gain of 0.5, and
// the scripted worker for the ring faults a real worker never makes.
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/isolation/prepared_isolated_worker.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QTest>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace zolv::plugins;

namespace test_isolated_plugin_audio {

// One burst is four quanta, so each full process call submits four blocks; the block counts in the
// tests below follow from that ratio.
constexpr std::uint32_t kBurst = 256;
constexpr std::uint32_t kQuantum = 64;
// The sum is 624 frames, or 9.75 quanta, hence ten quanta. Bursts 0 and 1 cover frames 0 to 511,
// so the third burst is the first to reach output that is due.
constexpr std::uint32_t kLatency = 640; // 256 + 240 + 128, rounded up to quanta

PrepareOptions audioOptions(const QByteArray &workerPath)
{
    PrepareOptions options;
    options.workerPath = workerPath;
    options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
    options.classId = zolv::vst3fixture::gain::kGainClassId;
    options.maxBurstFrames = kBurst;
    options.quantumFrames = kQuantum;
    options.controlTimeoutMs = 10000;
    return options;
}

// The script travels in the environment, so it must be set before create starts the worker. It is
// removed on failure too, so that no later worker picks it up. Returns null on failure, with the
// reason in the log.
std::unique_ptr<IsolatedPlugin> scriptedPlugin(const QByteArray &script)
{
    qputenv("ZOLV_TEST_WORKER_SCRIPT", script);
    QString error;
    std::unique_ptr<IsolatedPlugin> plugin =
        IsolatedPlugin::create(audioOptions(QByteArrayLiteral(ZOLV_SCRIPTED_PLUGIN_WORKER)), error);
    qunsetenv("ZOLV_TEST_WORKER_SCRIPT");
    if (!plugin)
        qWarning("%s", qPrintable(error));
    return plugin;
}

// A test signal whose halves are exact in float: steps of 1/256 between -1 and 1.
float testSample(std::uint64_t index) { return float(int(index % 509) - 254) / 256.0f; }

// Waits until the worker has answered every input slot written so far.
bool waitForWorker(const IsolatedPlugin &plugin)
{
    // At least five seconds pass before this gives up, since each of the 5000 attempts sleeps a
    // millisecond or more.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        const IsolatedPlugin::Statistics statistics = plugin.statistics();
        if (statistics.processedBlocks >= statistics.submittedBlocks)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs bursts that go on from the frames already in `output` (the test signal, or `fixedInput` in
// every burst), waiting after each until the worker answered; returns each call's result.
std::vector<int> runBursts(IsolatedPlugin &plugin, int bursts, std::vector<float> &output, bool waitEach = true,
                           const std::vector<float> *fixedInput = nullptr)
{
    std::vector<int> results;
    std::vector<float> input(2 * kBurst);
    std::vector<float> out(2 * kBurst);
    // The buffers are interleaved stereo, so the size is halved to get frames. After three bursts
    // `output` holds 1536 samples and a further call goes on at frame 768, without a break in the
    // signal.
    const std::uint64_t start = output.size() / 2;
    for (int b = 0; b < bursts; ++b) {
        for (std::uint32_t f = 0; f < kBurst; ++f) {
            const std::uint64_t frame = start + std::uint64_t(b) * kBurst + f;
            // Left and right take neighbouring indices, so interleaved sample i of the whole input
            // is testSample(i) and the expected output can be worked out from its position alone.
            input[2 * f] = fixedInput ? (*fixedInput)[2 * f] : testSample(2 * frame);
            input[2 * f + 1] = fixedInput ? (*fixedInput)[2 * f + 1] : testSample(2 * frame + 1);
        }
        results.push_back(plugin.process(input.data(), nullptr, out.data(), kBurst, plugin.streamGeneration()));
        output.insert(output.end(), out.begin(), out.end());
        // Stopping here leaves fewer results than bursts, so a test that compares the whole list
        // fails instead of passing on a worker that stalled.
        if (waitEach && !waitForWorker(plugin))
            break;
    }
    return results;
}

// Each test creates its own instance, because many of them leave it in a state from which it no
// longer plays.
class TestIsolatedPluginAudio : public QObject
{
    Q_OBJECT

private slots:
    void gainOutputIsExactAfterTheLatency()
    {
        PrepareOptions options = audioOptions(QByteArrayLiteral(ZOLV_PLUGIN_WORKER));
        options.initialParameters = {{zolv::vst3fixture::gain::kGain, 0.5}};
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        QVERIFY2(plugin, qPrintable(error));
        QCOMPARE(plugin->latencyFrames(), kLatency);
        // The argument is held against the instance's latency: 640 is accepted and 641 gives 3.
        // With -1 the answer here is 0 as well, and the other tests use that value to ask about
        // the state alone.
        QCOMPARE(plugin->readiness(-1), 0);
        QCOMPARE(plugin->readiness(kLatency), 0);
        QCOMPARE(plugin->readiness(kLatency + 1), 3);

        std::vector<float> output;
        const std::vector<int> results = runBursts(*plugin, 12, output);
        QCOMPARE(results, std::vector<int>(12, 0));
        // Twice the latency, as there are two samples per frame: the first 1280 samples are
        // silence.
        for (std::uint64_t i = 0; i < 2 * kLatency; ++i)
            QCOMPARE(output[i], 0.0f);
        // Sample 1280 answers input sample 0: testSample(0) is -254/256, so -0.49609375 is
        // expected. Twelve bursts make 3072 frames, which leaves 2432 to check.
        for (std::uint64_t i = 2 * kLatency; i < output.size(); ++i)
            QCOMPARE(output[i], 0.5f * testSample(i - 2 * kLatency));
        // Read before the extra calls below, which would change the counters. Twelve bursts of
        // four quanta make 48 submitted blocks.
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(statistics.lateBlocks, 0u);
        QCOMPARE(statistics.missedCallbacks, 0u);
        QCOMPARE(statistics.submittedBlocks, 12u * kBurst / kQuantum);
        QCOMPARE(statistics.callbackCount, 12u);

        // A caller still on an older stream is told to wait.
        std::vector<float> input(2 * kBurst, 0.25f), out(2 * kBurst, 1.0f);
        // The generation is one off the instance's own. `out` was filled with 1.0, so the zeros
        // show that the refused call wrote silence and did not leave the buffer as it was.
        QCOMPARE(plugin->process(input.data(), nullptr, out.data(), kBurst, plugin->streamGeneration() + 1), 2);
        QCOMPARE(out, std::vector<float>(2 * kBurst, 0.0f));

        // One pass neither allocates nor calls the system.
        QVERIFY(waitForWorker(*plugin));
        // The vectors are made beforehand and the worker has caught up, so the count covers the
        // pass alone.
        const auto [allocations, frees] = zolv::testing::countAllocations(
            [&] { plugin->process(input.data(), nullptr, out.data(), kBurst, 0); });
        QCOMPARE(allocations, 0u);
        QCOMPARE(frees, 0u);
        QVERIFY(waitForWorker(*plugin));
        // The work reports through its return value, which comes back as workSucceeded, so a pass
        // that made no system call but failed is noticed too.
        const zolv::testing::SystemCallTrapResult trapped = zolv::testing::runTrappingSystemCalls(
            [&] { return plugin->process(input.data(), nullptr, out.data(), kBurst, 0) == 0; });
        QVERIFY(trapped.childExited);
        if (!trapped.filterAvailable)
            qWarning("no seccomp filter here: the system call check did not run");
        // Without the filter there is nothing to judge, so the test warns and goes on. A
        // trappedCall of -1 means that no call was caught.
        if (trapped.filterAvailable) {
            QCOMPARE(trapped.trappedCall, -1L);
            QVERIFY(trapped.workSucceeded);
        }
    }

    // The graph's seam reads the instance: its format, and silence for good once its history broke.
    void preparedWorkerSeamFollowsTheInstance()
    {
        std::shared_ptr<IsolatedPlugin> plugin = scriptedPlugin("echo");
        QVERIFY(plugin);
        PreparedIsolatedWorker worker(plugin, 48000, kBurst, false);
        QCOMPARE(worker.latencyFrames(), kLatency);
        // The seam's quantum is the whole burst of 256 frames, not the 64-frame quantum of the
        // rings.
        QCOMPARE(worker.quantum(), std::uint64_t(kBurst));
        QCOMPARE(worker.status(), 1);
        QVERIFY(worker.usable());
        QCOMPARE(worker.streamGeneration(), plugin->streamGeneration());
        std::vector<float> input(2 * kBurst, 0.5f), out(2 * kBurst);
        QCOMPARE(worker.process(input.data(), nullptr, out.data(), kBurst, worker.streamGeneration()), 0);
        worker.invalidateHistory();
        QCOMPARE(worker.status(), 10);
        QVERIFY(!worker.usable());
        QCOMPARE(worker.readiness(-1), 3);
        zolv::session::PluginStatistics statistics;
        worker.statistics(statistics);
        // The reason is a number of its own, not a copy of the status: here status 10 goes with
        // reason 1.
        QCOMPARE(statistics.faultReason, 1);
        QCOMPARE(statistics.streamGeneration, plugin->streamGeneration());
    }

    void callWithBadShapeIsProtocolError_data()
    {
        QTest::addColumn<std::uint64_t>("frames");
        QTest::addColumn<bool>("nullOutput");
        QTest::newRow("0 frames") << std::uint64_t(0) << false;
        QTest::newRow("one above the burst") << std::uint64_t(kBurst + 1) << false;
        QTest::newRow("null output") << std::uint64_t(kBurst) << true;
    }
    void callWithBadShapeIsProtocolError()
    {
        QFETCH(std::uint64_t, frames);
        QFETCH(bool, nullOutput);
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("echo");
        QVERIFY(plugin);
        // Room for one frame more than a burst, so the row with 257 frames stays inside the
        // buffers whatever process does with them.
        std::vector<float> input(2 * (kBurst + 1)), out(2 * (kBurst + 1));
        QCOMPARE(plugin->process(input.data(), nullptr, nullOutput ? nullptr : out.data(), frames, 0), 3);
        // One bad call ends the instance for good as far as the caller can tell: readiness is 3
        // afterwards, not the 2 of a state that may pass.
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::ProtocolError);
        QCOMPARE(plugin->readiness(-1), 3);
    }

    // What the worker receives is finite and within ±64: it plays back what it got.
    void inputReachesTheWorkerSanitised()
    {
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("echo");
        QVERIFY(plugin);
        std::vector<float> input(2 * kBurst);
        for (std::uint32_t f = 0; f < kBurst; ++f) {
            // Only the left channel carries the bad values; the steady 0.5 on the right shows that
            // neighbouring samples stay untouched.
            const float values[4] = {std::numeric_limits<float>::quiet_NaN(), 100.0f, -100.0f,
                                     -std::numeric_limits<float>::infinity()};
            input[2 * f] = values[f % 4];
            input[2 * f + 1] = 0.5f;
        }
        std::vector<float> output;
        const std::vector<int> results = runBursts(*plugin, 4, output, true, &input);
        QCOMPARE(results, std::vector<int>(4, 0));
        for (std::uint64_t f = kLatency; f < output.size() / 2; ++f) {
            // NaN and infinity become 0, while ±100 is limited to ±64. The pattern of four divides
            // both the burst and the latency, so it keeps its phase from burst to burst and after
            // the delay.
            const float expected[4] = {0.0f, 64.0f, -64.0f, 0.0f};
            QCOMPARE(output[2 * f], expected[(f - kLatency) % 4]);
            QCOMPARE(output[2 * f + 1], 0.5f);
        }
    }

    void outputRingFaults_data()
    {
        // The status column is used twice, as these faults leave the same number in status and in
        // faultReason.
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("status");
        QTest::newRow("future sequence") << QByteArray("future-sequence") << 5;
        QTest::newRow("NaN output") << QByteArray("nan-output") << 6;
        QTest::newRow("1e30 output") << QByteArray("huge-output") << 6;
    }
    void outputRingFaults()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin(script);
        QVERIFY(plugin);
        std::vector<float> output;
        const std::vector<int> results = runBursts(*plugin, 4, output);
        // Four bursts go past the latency of 640 frames, so the faulty output has come due by the
        // last one. Which burst finds it is left open.
        QCOMPARE(results.back(), 3);
        QCOMPARE(int(plugin->status()), status);
        QCOMPARE(int(plugin->statistics().faultReason), status);
        // The last burst must be all silence: none of the bad samples may reach the caller.
        for (float sample : std::vector<float>(output.end() - 2 * kBurst, output.end()))
            QCOMPARE(sample, 0.0f);
    }

    // A worker that answers a block late: the block is skipped once it is older than due.
    void lateOutputIsSkippedAsStale()
    {
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("late-first-block");
        QVERIFY(plugin);
        std::vector<float> output;
        // The third burst reaches the due points of blocks 1 and 2 (frames 640 and 704) before it
        // writes block 11, so both are late; once answered, the fourth burst skips them as stale.
        std::vector<int> results = runBursts(*plugin, 3, output, false);
        // Both late blocks have to be in the ring before the fourth burst, or the result would
        // depend on the worker's speed.
        QVERIFY(waitForWorker(*plugin));
        const std::vector<int> later = runBursts(*plugin, 3, output);
        results.insert(results.end(), later.begin(), later.end());
        QCOMPARE(results, (std::vector<int>{0, 0, 1, 0, 0, 0}));
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
        // The same two blocks are counted twice: as late when they were due, and as stale when
        // they were skipped.
        QCOMPARE(statistics.lateBlocks, 2u);
        QCOMPARE(statistics.staleBlocks, 2u);
    }

    void workerWithoutOutputMakesEveryCallLate()
    {
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("no-output");
        QVERIFY(plugin);
        std::vector<float> output;
        const std::vector<int> results = runBursts(*plugin, 6, output, false);
        // Bursts 0 and 1 end before the latency of 640 frames; every later one misses its blocks.
        QCOMPARE(results, (std::vector<int>{0, 0, 1, 1, 1, 1}));
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(statistics.missedCallbacks, 4u);
        // Six bursts are 1536 frames, so 14 quanta come due after frame 640: two in the third
        // burst and four in each of the last three.
        QCOMPARE(statistics.lateBlocks, statistics.dueBlocks);
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
    }

    void workerThatStopsReadingHoldsTheTransport()
    {
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("no-input-reading");
        QVERIFY(plugin);
        std::vector<float> output;
        // 128 slots of 64 frames fill after 32 bursts; the 33rd finds the ring full.
        const std::vector<int> results = runBursts(*plugin, 33, output, false);
        QCOMPARE(results.back(), 2);
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::TransportHeld);
        // The answer is 2, not 3: the held transport is silent but not yet given up.
        QCOMPARE(plugin->readiness(-1), 2);
    }

    // The held transport asks the worker to pause; a worker that never answers is failed as a
    // processing error 2000 ms later and ended.
    void heldTransportLeftUnansweredIsAProcessingError()
    {
        std::unique_ptr<IsolatedPlugin> plugin = scriptedPlugin("no-input-reading");
        QVERIFY(plugin);
        std::vector<float> output;
        runBursts(*plugin, 33, output, false);
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::TransportHeld);
        const auto held = std::chrono::steady_clock::now();
        // The limit of six seconds turns a hold that never ends into a failed comparison instead
        // of a test that hangs.
        while (plugin->status() == IsolatedPlugin::Status::TransportHeld
               && std::chrono::steady_clock::now() - held < std::chrono::seconds(6))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::ProcessingError);
        // The clock starts only after the hold was seen, a little later than the hold itself, so
        // the bound lies 10 ms below the 2000.
        QVERIFY(std::chrono::steady_clock::now() - held >= std::chrono::milliseconds(1990));
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(statistics.faultReason, 6u);
        QVERIFY(statistics.terminationRequested);
        QCOMPARE(plugin->readiness(-1), 3);
    }
};

} // namespace test_isolated_plugin_audio

// The .moc include after this is needed because the Q_OBJECT class is declared in a source file,
// not in a header.
QTEST_GUILESS_MAIN(test_isolated_plugin_audio::TestIsolatedPluginAudio)
#include "test_isolated_plugin_audio.moc"
