/*
 * Runs the engine's analyzer thread against blocks made by the test and checks which spectra it
 * publishes, when, and how often it wakes. A test pushes blocks into the analysis ring, sets the
 * wake event once, waits until the hook has counted every pushed block, and then pops the results.
 * The counters are atomic because the test thread reads them while the analyzer thread runs.
 * Results are popped right after that wait, so the tests rely on a block being counted only once
 * its result is in the ring.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

namespace test_engine_analyzer {

using namespace zolv::engine;
namespace host = zolv::platform::host;

namespace {

// Width of one FFT bin in Hz at 48 kHz. Multiplying by a bin number gives a frequency centred on
// that bin.
constexpr double kBinHz = 48000.0 / double(kAnalyzerFftSize);

// What the analyzer reports through its wait hook.
struct WaitCounts {
    std::atomic<int> entries{0};
    std::atomic<int> returns{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> blocks{0};
    std::atomic<int> emptyWakes{0};
};

// `context` is the WaitCounts that AnalyzerRun puts into its hooks. `result` is looked at only for
// kind 1, the return from a wait, to tell time-outs from other wakes.
void countWait(WasapiAudio::Data &, void *context, int kind, std::uint32_t result)
{
    auto &counts = *static_cast<WaitCounts *>(context);
    switch (kind) {
    case 0: ++counts.entries; break;
    case 1:
        ++counts.returns;
        if (result == host::kWaitTimeout)
            ++counts.timeouts;
        break;
    case 2: ++counts.blocks; break;
    case 3: ++counts.emptyWakes; break;
    default: break;
    }
}

// Tests the condition before the first sleep, then every millisecond. Returns false after ten
// seconds, so a stuck thread fails the test instead of hanging it.
bool waitUntil(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An analyzer thread on a bare engine record, fed by the test as the engine block would feed it.
class AnalyzerRun
{
public:
    AnalyzerRun()
        : m_data(makeEngineData(&m_privacy))
    {
        // A function-local static, so this pair of calls runs once per process, with the first
        // AnalyzerRun, however many tests follow.
        static const bool isolated = [] {
            host::processDiscoverySelection().beginRegressionInstall();
            host::processDiscoverySelection().completeRegressionInstall();
            return true;
        }();
        Q_UNUSED(isolated);
        // The hooks and the wake event have to be in place before the thread starts, because it
        // may enter its first wait at once and that entry is counted.
        m_hooks.context = &counts;
        m_hooks.analyzerWait = countWait;
        m_data->fixtureHooks = &m_hooks;
        m_data->fixtureMode.store(1);
        m_data->analyzerWakeEvent = std::make_unique<host::Event>(host::EventReset::Automatic);
        WasapiAudio handle = WasapiAudio::borrow(*m_data);
        if (!handle.startAnalyzerThread())
            qFatal("no analyzer thread");
        m_block = std::make_unique<AnalyzerBlock>();
    }
    // The stop has to come first: hooks and block are declared after the engine record and are
    // destroyed before it, while a running thread could still call the hook. After a test that
    // stopped the engine itself, this is a second stop.
    ~AnalyzerRun() { m_data->stop(); }

    WasapiAudio::Data &data() { return *m_data; }
    AnalyzerBlock &block() { return *m_block; }

    // Publishes the block under `sequence` (without waking the thread).
    void push(std::uint64_t sequence)
    {
        // The one block is reused, so lanes, frame counts and inspection fields keep their values
        // from push to push until a test changes them.
        m_block->sequence = sequence;
        // On a full ring this returns from push() only: the test is marked as failed, and the
        // block is not added to the number that wakeAndDrain() waits for.
        QVERIFY(m_data->analysisRing.push(*m_block));
        ++m_pushed;
    }
    // Wakes the thread and waits until it has taken everything pushed.
    bool wakeAndDrain()
    {
        // One set serves any number of pushed blocks, so the thread has to empty the ring on a
        // single wake. Both counts run over the whole life of the object and are never reset.
        m_data->analyzerWakeEvent->set();
        return waitUntil([this] { return counts.blocks.load() == m_pushed; });
    }
    std::vector<AnalyzerResult> results()
    {
        std::vector<AnalyzerResult> all;
        AnalyzerResult result;
        while (m_data->analyzerResults.pop(result))
            all.push_back(result);
        return all;
    }

    WaitCounts counts;

private:
    // Declared before the engine record, which receives its address, so it is initialised earlier
    // and destroyed later.
    std::uint8_t m_privacy = 0;
    EngineDataPtr m_data;
    FixtureHooks m_hooks;
    std::unique_ptr<AnalyzerBlock> m_block;
    int m_pushed = 0;
};

// Fills `lane` with frames [offset, offset + frames) of a sine in both channels.
void fillSine(AnalyzerBlock::Lane &lane, std::uint32_t frames, std::uint64_t offset, double hz, double amplitude)
{
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Counting from `offset` keeps the phase running from block to block. A jump between two
        // blocks would spread the sine's energy over other bands.
        const float value =
            float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(offset + i) / 48000.0));
        lane[2 * i] = lane[2 * i + 1] = value;
    }
}

// The band whose position lies closest above a whole bin (so a sine on that bin reads in it).
std::size_t bandNearBin(std::size_t &bin)
{
    std::size_t best = 40;
    double bestFraction = 1.0;
    for (std::size_t band = 40; band < 90; ++band) {
        const double position = analyzerBandFrequency(band) / kBinHz;
        // Only the part above the whole bin counts: a position of 43.02 gives 0.02 and beats 43.98
        // with 0.98, although both lie equally close to a bin.
        const double fraction = position - std::floor(position);
        if (fraction < bestFraction) {
            bestFraction = fraction;
            best = band;
        }
    }
    // Cutting off the fraction gives the whole bin just below the band's position, the one the
    // sine is placed on.
    bin = std::size_t(analyzerBandFrequency(best) / kBinHz);
    return best;
}

} // namespace

class TestEngineAnalyzer : public QObject
{
    Q_OBJECT

private slots:
    void bandCentresSpanTheRange();
    void binCentredSineReadsItsAmplitude();
    void silenceReadsTheFloor();
    void windowsCompleteAcrossBlocks_data();
    void windowsCompleteAcrossBlocks();
    void discontinuitiesRestartTheWindow_data();
    void discontinuitiesRestartTheWindow();
    void inspectedEffectMeasuresTwoSpectra();
    void fullResultRingKeepsTheOldest();
    void wakesOnlyForRealEvents();
};

void TestEngineAnalyzer::bandCentresSpanTheRange()
{
    QCOMPARE(analyzerBandFrequency(0), 20.0);
    QVERIFY(std::fabs(analyzerBandFrequency(95) - 21600.0) < 1e-6);
}

void TestEngineAnalyzer::binCentredSineReadsItsAmplitude()
{
    std::size_t bin = 0;
    const std::size_t band = bandNearBin(bin);
    const double amplitude = 0.5;
    AnalyzerRun run;
    // Two blocks of 1024 frames complete one window. The offsets 0 and 1024 make them one unbroken
    // sine.
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        for (std::size_t lane = 0; lane < 3; ++lane) {
            fillSine(run.block().monitorLanes[lane], 1024, (sequence - 1) * 1024, double(bin) * kBinHz, amplitude);
            fillSine(run.block().liveLanes[lane], 1024, (sequence - 1) * 1024, double(bin) * kBinHz, amplitude);
        }
        run.block().monitorFrames = run.block().liveFrames = 1024;
        run.push(sequence);
    }
    QVERIFY(run.wakeAndDrain());
    const auto results = run.results();
    QCOMPARE(results.size(), std::size_t(1));
    // An amplitude of 0.5 is about -6.02 dB, so levels from -6.52 to -5.52 pass, and the far band
    // has to lie below -66.02.
    const double expected = 20.0 * std::log10(amplitude);
    for (std::size_t spectrum = 0; spectrum < kAnalyzerSpectra; ++spectrum) {
        const double level = results[0].spectra[spectrum][band];
        QVERIFY2(std::fabs(level - expected) < 0.5, qPrintable(QStringLiteral("%1 dB, expected %2").arg(level).arg(expected)));
        // Far from the sine the bands are far down.
        QVERIFY(results[0].spectra[spectrum][5] < expected - 60.0);
    }
}

void TestEngineAnalyzer::silenceReadsTheFloor()
{
    AnalyzerRun run;
    // The lanes stay as the new block was created. Zero magnitude has no finite level in decibels,
    // so the floor value has to appear in every band.
    run.block().monitorFrames = run.block().liveFrames = 1024;
    run.push(1);
    run.push(2);
    QVERIFY(run.wakeAndDrain());
    const auto results = run.results();
    QCOMPARE(results.size(), std::size_t(1));
    for (const auto &spectrum : results[0].spectra)
        for (float level : spectrum)
            QCOMPARE(level, kAnalyzerFloorDb);
}

void TestEngineAnalyzer::windowsCompleteAcrossBlocks_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<QList<quint64>>("completing");

    QTest::newRow("1024-frame blocks: every second block") << 1024 << 6 << QList<quint64>{2, 4, 6};
    // Four blocks give 1920 frames and five give 2400. With the row above, this holds only for a
    // window of more than 1920 and at most 2048 frames. The three blocks left over cannot complete
    // another.
    QTest::newRow("480-frame blocks: the fifth") << 480 << 8 << QList<quint64>{5};
    // The blocks are still taken and counted, so the drain succeeds although no result appears.
    QTest::newRow("empty blocks never complete") << 0 << 8 << QList<quint64>{};
}

void TestEngineAnalyzer::windowsCompleteAcrossBlocks()
{
    QFETCH(int, frames);
    QFETCH(int, blocks);
    QFETCH(QList<quint64>, completing);

    AnalyzerRun run;
    run.block().monitorFrames = run.block().liveFrames = std::uint64_t(frames);
    for (int sequence = 1; sequence <= blocks; ++sequence)
        run.push(std::uint64_t(sequence));
    QVERIFY(run.wakeAndDrain());
    QList<quint64> sequences;
    for (const auto &result : run.results())
        sequences.append(result.sequence);
    QCOMPARE(sequences, completing);
}

void TestEngineAnalyzer::discontinuitiesRestartTheWindow_data()
{
    // Three 1024-frame blocks; a discontinuity at the second one restarts the window there, so the
    // first window completes with the third block instead of the second.
    QTest::addColumn<quint64>("secondSequence");
    QTest::addColumn<quint64>("secondEffect");
    QTest::addColumn<quint64>("secondGeneration");
    QTest::addColumn<quint64>("completedBy");

    QTest::newRow("continuous") << quint64(2) << quint64(0) << quint64(0) << quint64(2);
    // The sequence runs 1, 3, 4: the gap drops block 1, and blocks 3 and 4 make up the window.
    QTest::newRow("a skipped sequence") << quint64(3) << quint64(0) << quint64(0) << quint64(4);
    QTest::newRow("another inspected effect") << quint64(2) << quint64(9) << quint64(0) << quint64(3);
    // The effect id stays 0 here, so a changed generation has to be enough to restart.
    QTest::newRow("only the generation") << quint64(2) << quint64(0) << quint64(5) << quint64(3);
}

void TestEngineAnalyzer::discontinuitiesRestartTheWindow()
{
    QFETCH(quint64, secondSequence);
    QFETCH(quint64, secondEffect);
    QFETCH(quint64, secondGeneration);
    QFETCH(quint64, completedBy);

    AnalyzerRun run;
    run.block().monitorFrames = run.block().liveFrames = 1024;
    run.push(1);
    // Changed after the first push, so block 1 still carries the old values, and the second and
    // third blocks share the new ones.
    run.block().inspectedEffect = secondEffect;
    run.block().inspectionGeneration = secondGeneration;
    run.push(secondSequence);
    run.push(secondSequence + 1);
    QVERIFY(run.wakeAndDrain());
    const auto results = run.results();
    // One result in every row: without a discontinuity, blocks 1 and 2 complete a window and the
    // third only half fills the next.
    QCOMPARE(results.size(), std::size_t(1));
    QCOMPARE(results[0].sequence, completedBy);
    QCOMPARE(results[0].inspectedEffect, secondEffect);
    QCOMPARE(results[0].inspectionGeneration, secondGeneration);
}

void TestEngineAnalyzer::inspectedEffectMeasuresTwoSpectra()
{
    AnalyzerRun run;
    // Only the monitor lanes count with an inspected effect: live frames 0 does not hold it back.
    run.block().inspectedEffect = 7;
    run.block().inspectionGeneration = 3;
    run.block().monitorFrames = 1024;
    run.block().liveFrames = 0;
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        fillSine(run.block().monitorLanes[0], 1024, (sequence - 1) * 1024, 1000.0, 0.3);
        fillSine(run.block().monitorLanes[1], 1024, (sequence - 1) * 1024, 1000.0, 0.3);
        fillSine(run.block().monitorLanes[2], 1024, (sequence - 1) * 1024, 1000.0, 0.3);
        run.push(sequence);
    }
    QVERIFY(run.wakeAndDrain());
    const auto results = run.results();
    QCOMPARE(results.size(), std::size_t(1));
    QCOMPARE(results[0].inspectedEffect, std::uint64_t(7));
    QCOMPARE(results[0].inspectionGeneration, std::uint64_t(3));
    const std::size_t band = 53; // about 1 kHz
    QVERIFY(analyzerBandFrequency(band) > 900.0 && analyzerBandFrequency(band) < 1100.0);
    // An amplitude of 0.3 is about -10.5 dB. The limit of -20 leaves room for 1000 Hz not lying on
    // a bin or on the band's centre.
    QVERIFY(results[0].spectra[0][band] > -20.0f);
    QVERIFY(results[0].spectra[1][band] > -20.0f);
    // With an inspected effect, the remaining spectra hold plain zeros, not the floor value that
    // silence gives.
    for (std::size_t spectrum = 2; spectrum < kAnalyzerSpectra; ++spectrum)
        for (float level : results[0].spectra[spectrum])
            QCOMPARE(level, 0.0f);
}

void TestEngineAnalyzer::fullResultRingKeepsTheOldest()
{
    AnalyzerRun run;
    run.block().monitorFrames = run.block().liveFrames = 1024;
    // Sixteen blocks give eight results, and none is popped in between. The first four, from
    // blocks 2 to 8, fill the ring, and those from 10 to 16 are dropped.
    for (std::uint64_t sequence = 1; sequence <= 8; ++sequence)
        run.push(sequence);
    QVERIFY(run.wakeAndDrain());
    for (std::uint64_t sequence = 9; sequence <= 16; ++sequence)
        run.push(sequence);
    // The drain also has to succeed with the result ring full, so a dropped result must not hold
    // up the thread.
    QVERIFY(run.wakeAndDrain());
    QList<quint64> sequences;
    for (const auto &result : run.results())
        sequences.append(result.sequence);
    QCOMPARE(sequences, (QList<quint64>{2, 4, 6, 8}));
}

void TestEngineAnalyzer::wakesOnlyForRealEvents()
{
    AnalyzerRun run;
    // Six blocks of 256 frames are 1536 in all, too few for a window, so only the waiting is
    // exercised.
    run.block().monitorFrames = run.block().liveFrames = 256;
    // The thread has to be waiting before the first push. Otherwise it could take blocks before
    // its first wait, and the exact counts below would no longer hold.
    QVERIFY(waitUntil([&] { return run.counts.entries.load() == 1; }));
    for (int batch = 0; batch < 3; ++batch) {
        run.push(std::uint64_t(2 * batch + 1));
        run.push(std::uint64_t(2 * batch + 2));
        QVERIFY(run.wakeAndDrain());
        // Waits until the thread is back in its wait, so that the next batch causes exactly one
        // more return. After batch 0 that is the second entry.
        QVERIFY(waitUntil([&] { return run.counts.entries.load() == batch + 2; }));
    }
    // Idle: no time-out, no further wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Three returns for three sets, although six blocks were pushed: the wakes follow the event,
    // not the blocks.
    QCOMPARE(run.counts.returns.load(), 3);
    QCOMPARE(run.counts.timeouts.load(), 0);
    QCOMPARE(run.counts.emptyWakes.load(), 0);
    QCOMPARE(run.counts.blocks.load(), 6);

    // The stop wakes it once more, finding nothing.
    run.data().stop();
    QCOMPARE(run.counts.returns.load(), 4);
    QCOMPARE(run.counts.emptyWakes.load(), 1);
    // The thread has been joined by the time stop() returns, so the counts above can no longer
    // change.
    QVERIFY(!run.data().analyzerThread.joinable());
}

} // namespace test_engine_analyzer

QTEST_GUILESS_MAIN(test_engine_analyzer::TestEngineAnalyzer)
#include "test_engine_analyzer.moc"
