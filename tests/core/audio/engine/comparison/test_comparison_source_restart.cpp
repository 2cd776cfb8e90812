/*
 * Checks what resetInputLane does to a running comparison when the microphone restarts.
 * RestartEngine sets up a state in which the measurement may go on: the ownership word and the
 * owner state agree, a job runs on the main lane, and the fake graph spares the monitor mix. The
 * first test restarts the microphone in that state and sees the main lane play on. The second
 * spoils one condition per row and sees the lane restart and the measurement begin again. Both
 * need measure to succeed first, since a job not yet measuring would prove nothing.
 */
#include "comparison_fixture.h"

#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "fixtures/allocation_counter.h"

#include <QTest>

#include <functional>

namespace test_comparison_source_restart {

using namespace zolv::engine;
using namespace zolv::engine::testing;
namespace host = zolv::platform::host;
namespace audio = zolv::audio;

namespace {

// The word and the owner state have to carry the same token; one row arms the owner with 6 against
// the word's 5 to break that.
constexpr std::uint32_t kOwnerToken = 5;

// A comparison engine whose owner holds the ownership word, with a second lane that plays the live
// mix, and a job measuring on the main lane. The graph reports that a microphone restart reset
// both mixes and, when asked to, that the monitor mix's comparison may go on.
struct RestartEngine : ComparisonEngine {
    RestartEngine()
    {
        WasapiAudio::Data &d = *data;
        d.ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, kOwnerToken, 1));
        d.ownerState = std::make_unique<AudioOwnerState>();
        d.ownerState->state.store(owner::armedState(kOwnerToken));
        livePath = std::make_shared<OutputPath>();
        plan->paths.push_back(livePath);
        // The lane keeps a raw pointer, so the path needs its owners in plan->paths and livePath.
        plan->lanes.push_back({livePath.get(), kLiveMix, 0, 0});
        // Unused places in the two lists are 0. The live mix is in reset but not in spared, which
        // is why its lane restarts even when the main lane plays on.
        installed.restartMixes.reset = {kMonitorMix, kLiveMix, 0, 0, 0};
        installed.restartMixes.spared = {kMonitorMix, 0, 0, 0, 0};
        job = makeJob(0, 0);
        // runningComparison does not own the job; this struct does and must keep it while blocks
        // are processed.
        d.runningComparison = job.get();
    }

    // Runs blocks until the job measures, and drops the reports so far.
    bool measure()
    {
        // Gives up after four blocks, 4096 frames in all, so that a job that does not begin to
        // measure fails the test instead of looping.
        for (int block = 0; block < 4 && !job->measuring; ++block)
            if (!data->processGraphBlock(1024))
                return false;
        ComparisonReport report;
        // Emptying the queue lets a later check count just the reports of the blocks it runs
        // itself.
        drainReports(report);
        return job->measuring == 1 && data->runningComparison == job.get();
    }

    std::shared_ptr<OutputPath> livePath;
    std::unique_ptr<ComparisonJob> job;
};

using Change = std::function<void(RestartEngine &)>;

} // namespace

} // namespace test_comparison_source_restart

Q_DECLARE_METATYPE(test_comparison_source_restart::Change)

namespace test_comparison_source_restart {

class TestComparisonSourceRestart : public QObject
{
    Q_OBJECT

private slots:
    void comparisonKeepsItsMainLane();
    void mainLaneRestartStartsTheMeasurementOver_data();
    void mainLaneRestartStartsTheMeasurementOver();
};

void TestComparisonSourceRestart::comparisonKeepsItsMainLane()
{
    RestartEngine engine;
    WasapiAudio::Data &d = *engine.data;
    QVERIFY(engine.measure());
    // Noted before the restart, because a measurement started over would set warmupFrames back to
    // 0.
    const std::uint64_t warmup = engine.job->warmupFrames;
    const auto state = engine.job->comparison->state();

    d.resetInputLane(kMicrophone, true);
    QCOMPARE(engine.installed.restartedSources.load(), std::uint64_t(1));
    QVERIFY(engine.installed.lastComparisonEligible);
    // The compared main lane plays on; the live lane, which no comparison covers, restarts.
    QCOMPARE(engine.path->laneResetCounter.load(), std::uint64_t(0));
    QCOMPARE(engine.livePath->laneResetCounter.load(), std::uint64_t(1));
    QCOMPARE(engine.job->measuring, std::uint8_t(1));
    QCOMPARE(engine.job->warmupFrames, warmup);
    QCOMPARE(engine.job->comparison->state(), state);

    // And the comparison goes on measuring with the next block.
    QVERIFY(d.processGraphBlock(1024));
    QVERIFY(d.runningComparison == engine.job.get());
    ComparisonReport report;
    QCOMPARE(engine.drainReports(report), 1);
    QCOMPARE(report.interrupted, std::uint8_t(0));

    // A replaced input is forgotten: no comparison is asked about, and nothing it feeds here restarts.
    d.resetInputLane(kMicrophone, false);
    QCOMPARE(engine.installed.forgottenSources.load(), std::uint64_t(1));
    QCOMPARE(engine.path->laneResetCounter.load(), std::uint64_t(0));
    QCOMPARE(engine.job->measuring, std::uint8_t(1));
}

void TestComparisonSourceRestart::mainLaneRestartStartsTheMeasurementOver_data()
{
    QTest::addColumn<Change>("change");
    // Whether the engine must tell the graph that the comparison may go on. In the first two rows
    // it does and the graph declines; in the others it does not, and the lane restarts although
    // the fake graph still lists the mix as spared. The main lane plays on only if both agree.
    QTest::addColumn<bool>("eligible");

    QTest::newRow("the graph does not spare the mix")
        << Change([](RestartEngine &e) { e.installed.restartMixes.spared = {}; }) << true;
    QTest::newRow("the graph spares only another mix")
        << Change([](RestartEngine &e) { e.installed.restartMixes.spared = {kLiveMix, 0, 0, 0, 0}; }) << true;
    QTest::newRow("no ownership word") << Change([](RestartEngine &e) { e.data->ownerWord.reset(); }) << false;
    QTest::newRow("ownership word latched")
        << Change([](RestartEngine &e) {
               e.data->ownerWord->store(ownership::composeWord(ownership::kLatched, kOwnerToken, 2));
           })
        << false;
    QTest::newRow("hold on the ownership word")
        << Change([](RestartEngine &e) {
               e.data->ownerWord->store(ownership::composeWord(ownership::kControlHold, kOwnerToken, 1));
           })
        << false;
    QTest::newRow("owner armed with another token")
        << Change([](RestartEngine &e) { e.data->ownerState->state.store(owner::armedState(kOwnerToken + 1)); })
        << false;
    QTest::newRow("owner publishing a fault")
        << Change([](RestartEngine &e) {
               // The token still matches here; the added step alone makes the comparison
               // ineligible.
               e.data->ownerState->state.store(owner::withStep(owner::armedState(kOwnerToken), owner::kStepPublishing));
           })
        << false;
    QTest::newRow("engine failed") << Change([](RestartEngine &e) { e.data->hresult.store(host::E_FAIL); }) << false;
    QTest::newRow("audition requested") << Change([](RestartEngine &e) { e.data->auditionRequestedKey = 3; }) << false;
    QTest::newRow("monitor previews the live mix")
        << Change([](RestartEngine &e) { e.data->mixSettings.previewLive = true; }) << false;
    QTest::newRow("monitor volume changed") << Change([](RestartEngine &e) { e.data->previewGain.store(0.5f); }) << false;
    QTest::newRow("forced mute") << Change([](RestartEngine &e) { e.safetyMute = 1; }) << false;
}

void TestComparisonSourceRestart::mainLaneRestartStartsTheMeasurementOver()
{
    QFETCH(Change, change);
    QFETCH(bool, eligible);

    RestartEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // Measuring comes before the change, so the reset values checked below are the work of the
    // restart and not of a job that had yet to begin.
    QVERIFY(engine.measure());
    change(engine);

    // Engine thread: starting the measurement over allocates nothing.
    const auto [allocations, frees] = zolv::testing::countAllocations([&] { d.resetInputLane(kMicrophone, true); });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    QCOMPARE(engine.installed.lastComparisonEligible, eligible);
    QCOMPARE(engine.path->laneResetCounter.load(), std::uint64_t(1));
    QCOMPARE(engine.livePath->laneResetCounter.load(), std::uint64_t(1));
    // The job is not ended here; its measurement starts over.
    QVERIFY(d.runningComparison == engine.job.get());
    QCOMPARE(engine.job->measuring, std::uint8_t(0));
    QCOMPARE(engine.job->warmupFrames, std::uint64_t(0));
    QCOMPARE(engine.job->comparison->state(), audio::LoudnessComparison::Aligning);
    // An empty list shows that the job was not handed back, so the same job can measure again.
    QVERIFY(d.retiredComparisons.empty());
}

} // namespace test_comparison_source_restart

QTEST_GUILESS_MAIN(test_comparison_source_restart::TestComparisonSourceRestart)
#include "test_comparison_source_restart.moc"
