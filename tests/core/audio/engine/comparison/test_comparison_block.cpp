/*
 * Runs the audio engine block by block through processGraphBlock while a comparison job renders a
 * candidate chain beside the installed graph. The job warms up until both paths have settled, then
 * measures and reports per block; once the loudness is matched, the monitor can crossfade to
 * either path. An interrupted job leaves a last report marked interrupted, its id in
 * retiredComparisons and a restart of the main lane. The tests own the job while the engine holds
 * the raw pointer runningComparison, and they act between blocks, so the next block has to react.
 */
#include "comparison_fixture.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/click_detector.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <vector>

namespace test_comparison_block {

using namespace zolv::engine;
using namespace zolv::engine::testing;
namespace host = zolv::platform::host;
namespace audio = zolv::audio;
namespace session = zolv::session;

namespace {

using Change = std::function<void(ComparisonEngine &, ComparisonJob &)>;

// A job that runs on the engine from the next block on.
std::unique_ptr<ComparisonJob> runJob(ComparisonEngine &engine, std::int32_t latencyA, std::int32_t latencyB)
{
    // The engine gets a raw pointer and the caller keeps the ownership, so the returned job has to
    // stay alive while blocks run. Setting the pointer directly skips the start command with its
    // checks and its opening report; the report ring is still empty after this call.
    auto job = engine.makeJob(latencyA, latencyB);
    engine.data->runningComparison = job.get();
    return job;
}

// What every end of an interrupted job leaves behind; the main lane (if it still is one) restarts.
void verifyEndedInterrupted(ComparisonEngine &engine, std::uint64_t resetsBefore)
{
    WasapiAudio::Data &d = *engine.data;
    QVERIFY(d.runningComparison == nullptr);
    ComparisonReport last;
    // The number of reports is left open; drainReports leaves the newest one in last, and that has
    // to be the ending report.
    QVERIFY(engine.drainReports(last) >= 1);
    QCOMPARE(last.jobId, kJobId);
    QCOMPARE(last.interrupted, std::uint8_t(1));
    QCOMPARE(last.valid, std::uint8_t(0));
    // The ending report carries no heard path and no result: path, state and offset are zero even
    // when the job was measuring before.
    QCOMPARE(last.path, 0u);
    QCOMPARE(last.comparisonState, 0);
    QCOMPARE(last.levelOffsetsDb[0], 0.0);
    std::uint64_t retired = 0;
    // The id comes back exactly once: one pop succeeds and the ring is empty after it. A second
    // entry would hand the same job back twice.
    QVERIFY(d.retiredComparisons.pop(retired));
    QCOMPARE(retired, kJobId);
    QVERIFY(d.retiredComparisons.empty());
    // Lane 0 restarts if it is still the main lane by now. The row that clears isMonitor therefore
    // expects the counter unchanged, the others expect one more. For this to hold, resetsBefore
    // has to be read before the block that ends the job.
    QCOMPARE(engine.path->laneResetCounter.load(), resetsBefore + (engine.plan->lanes[0].isMonitor ? 1 : 0));
    QCOMPARE(d.lastEndedComparisonId.load(), kJobId);
    QCOMPARE(d.lastEndedComparisonInterrupted.load(), std::uint8_t(1));
    // An interrupted comparison is no engine failure, so the result code stays 0.
    QCOMPARE(d.hresult.load(), host::HRESULT(0));
}

} // namespace

} // namespace test_comparison_block

// QtTest stores the column values as QVariant, which needs a metatype for Change. The macro
// specializes a template of the global namespace, so the test namespace is closed before it and
// opened again after it.
Q_DECLARE_METATYPE(test_comparison_block::Change)

namespace test_comparison_block {

// QtTest calls the private slots in the order of their declaration and runs a test once for each
// row of its _data twin. There is no shared fixture: the tests build their own ComparisonEngine,
// so no state passes from one row to the next.
class TestComparisonBlock : public QObject
{
    Q_OBJECT

private slots:
    void measuringStartsOnceBothPathsSettled_data();
    void measuringStartsOnceBothPathsSettled();
    void changeEndsTheComparison_data();
    void changeEndsTheComparison();
    void pluginTrouble_data();
    void pluginTrouble();
    void fullReportRingDropsReports();
    void fullRetirementRingStopsTheEngine();
    void matchedComparisonPlaysTheRequestedPath();
    void monitorNeverClicksAtASwitchOrAtTheEnd_data();
    void monitorNeverClicksAtASwitchOrAtTheEnd();
};

// The warm-up lasts for the longer latency plus 1024 frames, and the block that completes it is
// already measured. For 480 and 960 that is 960 + 1024 = 1984 frames: one block of 1024 is too
// short, two make 2048. For 2000 it is 3024: two blocks fall short, the third makes 3072.
void TestComparisonBlock::measuringStartsOnceBothPathsSettled_data()
{
    QTest::addColumn<int>("latencyA");
    QTest::addColumn<int>("latencyB");
    QTest::addColumn<int>("firstMeasuredBlock");

    QTest::newRow("no latency") << 0 << 0 << 1;
    QTest::newRow("480 and 960: 2048 >= 1984") << 480 << 960 << 2;
    QTest::newRow("1024 and 0: exactly two blocks") << 1024 << 0 << 2;
    QTest::newRow("2000 and 0") << 2000 << 0 << 3;
}

void TestComparisonBlock::measuringStartsOnceBothPathsSettled()
{
    QFETCH(int, latencyA);
    QFETCH(int, latencyB);
    QFETCH(int, firstMeasuredBlock);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = runJob(engine, latencyA, latencyB);
    for (int block = 1; block <= firstMeasuredBlock; ++block) {
        QVERIFY(d.processGraphBlock(1024));
        const bool measured = block == firstMeasuredBlock;
        QCOMPARE(job->measuring, std::uint8_t(measured ? 1 : 0));
        // Blocks of the warm-up push no report at all; the first measured block pushes exactly
        // one.
        ComparisonReport report;
        QCOMPARE(engine.drainReports(report), measured ? 1 : 0);
        if (measured) {
            QCOMPARE(report.jobId, kJobId);
            QCOMPARE(report.interrupted, std::uint8_t(0));
            QCOMPARE(report.valid, std::uint8_t(0));
            // One block gives no result yet. The difference is NaN rather than 0, since 0 would
            // read as a perfect match.
            QVERIFY(std::isnan(report.remainingDifferenceDb));
        }
    }
    QVERIFY(d.runningComparison == job.get());
    // The candidate renders every block beside the installed graph, from the same sources.
    QCOMPARE(engine.candidate.renders.load(), std::uint64_t(firstMeasuredBlock));
    QCOMPARE(engine.installed.renders.load(), std::uint64_t(firstMeasuredBlock));
    QCOMPARE(engine.candidate.lastFlags, std::uint64_t(0));
    // Both paths are the limited mix at the job's monitor volume.
    QVERIFY(std::fabs(job->pathABlock[2047] - 0.25f) < 1e-3f);
    QVERIFY(std::fabs(job->pathBBlock[2047] - 0.25f) < 1e-3f);
}

// A row alters one thing the job was set up against, or makes a part of the block fail, on an
// otherwise intact engine. No command announces the change, so the next block has to find it by
// itself.
void TestComparisonBlock::changeEndsTheComparison_data()
{
    QTest::addColumn<Change>("change");

    // There is no tolerance for the volume: 0.999 already ends the job.
    QTest::newRow("monitor volume, however little")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->previewGain = 0.999f; });
    QTest::newRow("previewLive") << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->mixSettings.previewLive = true; });
    QTest::newRow("micMuted") << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->mixSettings.micMuted = true; });
    QTest::newRow("emergency") << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->mixSettings.emergency = true; });
    QTest::newRow("forced mute") << Change([](ComparisonEngine &e, ComparisonJob &) { e.safetyMute = 1; });
    QTest::newRow("audition requested")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->auditionRequestedKey = 123; });
    QTest::newRow("audition fading") << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->auditionRampGain = 0.5f; });
    QTest::newRow("another graph") << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->graphKey = 78; });
    QTest::newRow("another output plan")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->currentOutputPlanKey = 8; });
    QTest::newRow("another input plan")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.data->currentInputPlanKey = 8; });
    QTest::newRow("lane no longer main") << Change([](ComparisonEngine &e, ComparisonJob &) { e.plan->lanes[0].isMonitor = 0; });
    QTest::newRow("lane plays another mix")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.plan->lanes[0].mixKey = kLiveMix; });
    // Here the job changes and not the engine. Lane 0 is still the main lane, so its restart is
    // expected as usual.
    QTest::newRow("lane index outside the plan") << Change([](ComparisonEngine &, ComparisonJob &job) { job.laneIndex = 1; });
    QTest::newRow("path stopped") << Change([](ComparisonEngine &e, ComparisonJob &) { e.path->running = 0; });
    QTest::newRow("path failed")
        << Change([](ComparisonEngine &e, ComparisonJob &) { e.path->lastResult = host::HRESULT(0x88890004u); });
    QTest::newRow("candidate render fails") << Change([](ComparisonEngine &e, ComparisonJob &) { e.candidate.failRender = true; });
    // Job and engine get the same new volume, so the volume check still agrees and the block gets
    // as far as the loudness comparison, which then fails. Raising one of the two alone would end
    // the job for the other reason.
    QTest::newRow("loudness comparison fails: clipping")
        << Change([](ComparisonEngine &e, ComparisonJob &job) {
               job.monitorVolume = 8.0f; // the limited paths exceed full scale
               e.data->previewGain = 8.0f;
           });
}

void TestComparisonBlock::changeEndsTheComparison()
{
    QFETCH(Change, change);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = runJob(engine, 0, 0);
    QVERIFY(d.processGraphBlock(1024)); // measuring from the first block
    ComparisonReport report;
    QCOMPARE(engine.drainReports(report), 1);
    // Read after the measured block and before the change, so the restart counted later belongs to
    // the end of the job.
    const std::uint64_t resets = engine.path->laneResetCounter.load();

    change(engine, *job);
    // The return value is left unchecked, as the rows include failures inside the block; what
    // counts is the state it leaves behind.
    d.processGraphBlock(1024);
    verifyEndedInterrupted(engine, resets);
    // A finished job is never resumed.
    d.processGraphBlock(1024);
    QVERIFY(d.runningComparison == nullptr);
    QVERIFY(d.comparisonReports.empty());
}

// A loss during the warm-up sets the warm-up back to its start; while measuring it ends the job,
// as the measurement already spans it. The other troubles end the job in both phases. With the
// harmless reason that makes 3 * 2 + 6 * 2 + 1 = 19 rows.
void TestComparisonBlock::pluginTrouble_data()
{
    QTest::addColumn<bool>("measuring");
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("outcome"); // "warm-up restarts", "ends", "nothing"

    const QStringList losses = {"late block", "missed callback", "callback gap"};
    for (const QString &loss : losses) {
        QTest::addRow("%s while warming up", qPrintable(loss)) << false << loss << "warm-up restarts";
        QTest::addRow("%s while measuring", qPrintable(loss)) << true << loss << "ends";
    }
    const QStringList breaks = {"stream generation", "transport identity", "restart flags", "crashed", "deadline overload",
                                "not ready"};
    for (const QString &failure : breaks) {
        QTest::addRow("%s while warming up", qPrintable(failure)) << false << failure << "ends";
        QTest::addRow("%s while measuring", qPrintable(failure)) << true << failure << "ends";
    }
    // Fault reason 3 leaves the job measuring, while 4 and 12 above end it: the value decides, not
    // the mere presence of a reason.
    QTest::newRow("a harmless fault reason") << true << "fault 3" << "nothing";
}

void TestComparisonBlock::pluginTrouble()
{
    QFETCH(bool, measuring);
    QFETCH(QString, trouble);
    QFETCH(QString, outcome);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto plugin = std::make_shared<FakePlugin>();
    // These numbers are the starting point the job's entry copies below, together with 4 and 77 as
    // the expected generation and identity. The two late blocks counted here are no trouble; the
    // step from 2 to 3 is.
    plugin->now.streamGeneration = 4;
    plugin->now.transportIdentity = 77;
    plugin->now.lateBlocks = 2;
    // 480 and 960 need 1984 frames, so the job is still warming up after one block and measuring
    // after two. One setup thus serves both phases.
    auto job = runJob(engine, 480, 960);
    job->plugins.push_back({plugin, plugin->now, 4, 77});
    QVERIFY(d.processGraphBlock(1024));
    if (measuring)
        QVERIFY(d.processGraphBlock(1024));
    QCOMPARE(job->measuring, std::uint8_t(measuring ? 1 : 0));
    ComparisonReport report;
    engine.drainReports(report);
    const std::uint64_t resets = engine.path->laneResetCounter.load();

    // A reference into the fake plugin: the changes below reach the plugin, while the job's entry
    // keeps its older copy until the next block compares the two.
    session::PluginStatistics &now = plugin->now;
    if (trouble == "late block")
        ++now.lateBlocks;
    else if (trouble == "missed callback")
        ++now.missedCallbacks;
    else if (trouble == "callback gap")
        now.lastCallbackGap = 1;
    else if (trouble == "stream generation")
        ++now.streamGeneration;
    else if (trouble == "transport identity")
        ++now.transportIdentity;
    else if (trouble == "restart flags")
        now.restartFlags = 2;
    else if (trouble == "crashed")
        now.faultReason = 4;
    else if (trouble == "deadline overload")
        now.faultReason = 12;
    else if (trouble == "not ready")
        plugin->ready = 2;
    else if (trouble == "fault 3")
        now.faultReason = 3;
    // The block succeeds in all rows, even where the trouble ends the job.
    QVERIFY(d.processGraphBlock(1024));

    if (outcome == "ends") {
        verifyEndedInterrupted(engine, resets);
        return;
    }
    QVERIFY(d.runningComparison == job.get());
    QCOMPARE(job->plugins[0].statistics.lateBlocks, now.lateBlocks); // the entry keeps the newest
    if (outcome == "warm-up restarts") {
        // The block with the loss does not count towards the new warm-up: the count is 0 after it,
        // not 1024.
        QCOMPARE(job->warmupFrames, std::uint64_t(0));
        QCOMPARE(job->measuring, std::uint8_t(0));
        // The counters may stay raised, because the entry has taken over the new count and sees no
        // further step. The gap is set back to 0 by hand for the blocks that follow.
        now.lastCallbackGap = 0;
        // 1984 frames without trouble again before measuring starts.
        QVERIFY(d.processGraphBlock(1024));
        QCOMPARE(job->measuring, std::uint8_t(0));
        QVERIFY(d.processGraphBlock(1024));
        QCOMPARE(job->measuring, std::uint8_t(1));
    } else {
        QCOMPARE(engine.drainReports(report), 1);
        QCOMPARE(report.interrupted, std::uint8_t(0));
    }
}

void TestComparisonBlock::fullReportRingDropsReports()
{
    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = runJob(engine, 0, 0);
    // Default reports have job id 0, which tells them from those of the job once the ring is
    // drained.
    for (std::size_t i = 0; i < kComparisonReportSlots; ++i)
        QVERIFY(d.comparisonReports.push(ComparisonReport{}));
    // Both blocks have a report to push and no room for it. The reports are lost, but the blocks
    // succeed and the job runs on.
    QVERIFY(d.processGraphBlock(1024));
    QVERIFY(d.processGraphBlock(1024));
    QVERIFY(d.runningComparison == job.get());
    QCOMPARE(d.comparisonReports.size(), std::uint64_t(kComparisonReportSlots));

    ComparisonReport report;
    QCOMPARE(engine.drainReports(report), int(kComparisonReportSlots));
    QCOMPARE(report.jobId, std::uint64_t(0)); // only what was there before
    // With room again, the next block pushes its own report; the two dropped ones do not come
    // back.
    QVERIFY(d.processGraphBlock(1024));
    QCOMPARE(engine.drainReports(report), 1);
    QCOMPARE(report.jobId, kJobId);
    audio::LoudnessComparisonSnapshot snapshot;
    // The report after the gap carries the current state of the comparison, so a reader that
    // missed some is up to date again with one.
    job->comparison->snapshot(snapshot);
    QCOMPARE(report.comparisonState, snapshot.state);
}

void TestComparisonBlock::fullRetirementRingStopsTheEngine()
{
    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = runJob(engine, 0, 0);
    // An id, unlike a report, may not be dropped: it is how the control side learns that the job
    // is free again. With the ring full, ending a job therefore has to fail the engine.
    for (std::uint64_t id = 100; id < 100 + kAuxiliaryRetirementSlots; ++id)
        QVERIFY(d.retiredComparisons.push(id));
    const std::uint64_t resets = engine.path->laneResetCounter.load();
    // Ends the running job as interrupted without a block, so nothing but this call can have set
    // the failure checked below.
    d.publishComparisonReport(true);

    QCOMPARE(d.hresult.load(), host::E_OUTOFMEMORY);
    QCOMPARE(d.nonDeviceFailure.load(), std::uint8_t(1));
    QVERIFY(d.stopRequested() || d.stopFlag.load());
    // The job has ended all the same: its report, the lane restart, no running job.
    QVERIFY(d.runningComparison == nullptr);
    ComparisonReport report;
    QCOMPARE(engine.drainReports(report), 1);
    QCOMPARE(report.jobId, kJobId);
    QCOMPARE(engine.path->laneResetCounter.load(), resets + 1);
}

void TestComparisonBlock::matchedComparisonPlaysTheRequestedPath()
{
    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // Both chains play the same tone, so the difference comes from the levels alone: 20 *
    // log10(0.4 / 0.1) = 12.04 dB.
    engine.installed.sineHz = engine.candidate.sineHz = 997.0f;
    engine.installed.mixLevel = 0.4f;
    engine.candidate.mixLevel = 0.1f;
    d.previewGain = 0.5f;
    auto job = runJob(engine, 0, 0);
    ComparisonReport report;
    int blocks = 0;
    // The bound turns a match that never comes into a failed check after the loop instead of an
    // endless test.
    while (job->comparison->state() != audio::LoudnessComparison::Matched && blocks < 1000) {
        QVERIFY(d.processGraphBlock(1024));
        QVERIFY(d.runningComparison == job.get());
        engine.drainReports(report);
        ++blocks;
    }
    QCOMPARE(job->comparison->state(), audio::LoudnessComparison::Matched);
    engine.drainReports(report);
    QCOMPARE(report.valid, std::uint8_t(1));
    // 4 is Matched as the report carries it, a plain number.
    QCOMPARE(report.comparisonState, 4);
    // Path A is 12 dB louder: it is brought down to path B.
    QVERIFY(std::fabs(report.levelOffsetsDb[0] + 12.04) < 0.2);
    QCOMPARE(report.levelOffsetsDb[1], 0.0);
    QVERIFY(std::fabs(report.remainingDifferenceDb) < 0.5);

    // Ask for path B: the monitor crossfades from its normal mix to path B within the block.
    job->mode = ComparisonPathB;
    // Counted in the very block that switches and fades, since a heap call there could stall the
    // audio thread.
    const auto [allocations, frees] = zolv::testing::countAllocations([&] { d.processGraphBlock(1024); });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    // The state follows the mode once the fade is complete, and a progress of 0 means that no fade
    // is under way. One block of 1024 frames is enough for both.
    QCOMPARE(job->state, std::int32_t(ComparisonPathB));
    QCOMPARE(job->fadeProgress, 0u);
    QVERIFY(d.processGraphBlock(1024));
    // While path B is heard, the published latency is that of stage A, and the ramped volume rests
    // at its target.
    QCOMPARE(d.graphLatencyFrames.load(), job->stageA->reportedLatency);
    QCOMPARE(d.previewGainRamped.load(), d.previewGain.load());
    // The heard path is the candidate at the matched level and the job's volume, not scaled again.
    float peak = 0.0f;
    // The samples are interleaved stereo, so the search starts at frame 512. Path B has offset 0
    // and peaks at 0.1 * 0.5 = 0.05; if the volume were applied a second time the peak would be
    // 0.025, far outside the tolerance.
    for (std::size_t i = 2 * 512; i < kBlockSamples; ++i)
        peak = std::max(peak, std::fabs(d.monitorBlock[i]));
    QVERIFY2(std::fabs(peak - 0.05f) < 0.005f, qPrintable(QString::number(peak)));
    engine.drainReports(report);
    QCOMPARE(report.path, std::uint32_t(ComparisonPathB));
    QCOMPARE(report.valid, std::uint8_t(1));
}


// A fade that fits into one block of 1024 but takes four of 240 is longer than 720 and at most 960
// frames. The small blocks check that its progress carries over from block to block without a
// step.
void TestComparisonBlock::monitorNeverClicksAtASwitchOrAtTheEnd_data()
{
    QTest::addColumn<int>("blockFrames");

    QTest::newRow("blocks of 1024: a fade within one") << 1024;
    QTest::newRow("blocks of 240: a fade across four") << 240;
}

// A steady programme on both chains (the installed one a louder 997 Hz tone, the candidate a
// 1500 Hz one), recorded on the monitor block by block: from the normal monitor to path B, to A,
// back to B and, on the end command, back to the normal monitor. Each chain alone is a sine, and
// a crossfade between two sines turns no faster than the sines do; any jump between them (or into
// the limiter's silence) is a click against a sine of the local level.
void TestComparisonBlock::monitorNeverClicksAtASwitchOrAtTheEnd()
{
    QFETCH(int, blockFrames);
    const auto frames = std::uint32_t(blockFrames);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    engine.installed.sineHz = 997.0f;
    engine.candidate.sineHz = 1500.0f;
    engine.installed.mixLevel = 0.4f;
    engine.candidate.mixLevel = 0.1f;
    d.previewGain = 0.5f;
    auto job = runJob(engine, 0, 0);
    ComparisonReport report;
    // Small blocks need a higher bound for the same length of programme: 4000 * 240 = 960000
    // frames, close to the 1000 * 1024 of the test above.
    for (int blocks = 0; job->comparison->state() != audio::LoudnessComparison::Matched && blocks < 4000; ++blocks) {
        QVERIFY(d.processGraphBlock(frames));
        engine.drainReports(report);
    }
    QCOMPARE(job->comparison->state(), audio::LoudnessComparison::Matched);
    engine.drainReports(report);
    // Copied, because record() overwrites the report and the expected peaks at the end need the
    // offsets of the match. The tones differ in frequency here, so the first offset is checked
    // against a bound and not against 12.04 dB.
    const std::array<double, 2> matchedOffsets = report.levelOffsetsDb;
    QVERIFY(matchedOffsets[0] < -6.0 && matchedOffsets[1] == 0.0);

    // Takes the command by value, stamps the copy and applies it at once without running a block.
    // A fade it asks for therefore starts with the first block recorded afterwards.
    const auto post = [&](ControlCommand command) {
        command.sequence = d.commandSequence.fetch_add(1) + 1;
        command.epoch = d.appliedGeneration.load();
        QVERIFY(d.postCommand(command));
        d.applyControlCommands();
        QCOMPARE(d.appliedSequence.load(), command.sequence);
    };
    const auto select = [&](std::int32_t path) {
        ControlCommand command;
        command.kind = CommandWholeChainComparison;
        command.comparisonId = kJobId;
        command.comparisonMode = path;
        post(command);
    };
    // 0.2 s of each, recorded after the whole monitor path of the block.
    const std::size_t sectionFrames = kEngineSampleRate / 5;
    std::vector<float> heard;
    heard.reserve(6 * 2 * sectionFrames + 2 * kMaxBlockFrames);
    std::vector<std::size_t> sectionStarts;
    std::size_t allocations = 0, frees = 0;
    const auto record = [&] {
        // Section starts are counted in frames, half the number of interleaved samples. They are
        // noted and not computed, because the loop below plays whole blocks and a section can run
        // longer than sectionFrames.
        sectionStarts.push_back(heard.size() / 2);
        for (std::size_t played = 0; played < sectionFrames; played += frames) {
            bool processed = false;
            // The counted call contains the block alone; the copy into heard stands outside, so
            // growth of that vector cannot be mistaken for an allocation of the engine.
            const auto [made, freed] = zolv::testing::countAllocations([&] { processed = d.processGraphBlock(frames); });
            allocations += made;
            frees += freed;
            QVERIFY(processed);
            heard.insert(heard.end(), d.monitorBlock.begin(), d.monitorBlock.begin() + 2 * frames);
        }
        // Leaves the section's newest report in report for the checks after record().
        engine.drainReports(report);
    };
    const std::uint64_t resets = engine.path->laneResetCounter.load();
    record(); // the normal monitor
    for (const std::int32_t path : {ComparisonPathB, ComparisonPathA, ComparisonPathB}) {
        select(path);
        record();
        QCOMPARE(job->state, path);
        QCOMPARE(report.path, std::uint32_t(path));
    }
    // The end fades back to the normal monitor; only then does the job go back to the control
    // side, the lanes playing on.
    ControlCommand end;
    end.kind = CommandEndComparison;
    post(end);
    // Path B is still heard when the command is applied, so the job has to stay for the fade back;
    // dropping it here would cut the monitor off in mid-wave.
    QVERIFY(d.runningComparison == job.get());
    record();
    QVERIFY(d.runningComparison == nullptr);
    QCOMPARE(report.jobId, kJobId);
    QCOMPARE(report.interrupted, std::uint8_t(0));
    std::uint64_t retired = 0;
    QVERIFY(d.retiredComparisons.pop(retired));
    QCOMPARE(retired, kJobId);
    QCOMPARE(d.lastEndedComparisonId.load(), kJobId);
    // An end that fades restarts no lane, unlike an interrupted one: a restart would be audible as
    // a gap.
    QCOMPARE(engine.path->laneResetCounter.load(), resets);
    record(); // the normal monitor again
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));

    // Every section settles on its chain at its level: the normal monitor at the volume, each
    // path at its mix level times the volume, moved by the offset the match reported.
    const auto peakOf = [&](std::size_t section) {
        float peak = 0.0f;
        // The first half of a section holds the fade from the one before, so the peak is taken
        // from the second half, on the left channel.
        for (std::size_t n = sectionStarts[section] + sectionFrames / 2; n < sectionStarts[section] + sectionFrames; ++n)
            peak = std::max(peak, std::fabs(heard[2 * n]));
        return peak;
    };
    const float normal = peakOf(0);
    QVERIFY2(normal > 0.15f, qPrintable(QString::number(normal)));
    // Mix level times volume times the offset as a factor. An offset of -12.04 dB gives path A 0.4
    // * 0.5 * 0.25 = 0.05, the same as path B with 0.1 * 0.5 * 1.
    const auto matchedPeak = [&](float mixLevel, double offsetDb) { return mixLevel * 0.5f * float(std::pow(10.0, offsetDb / 20.0)); };
    const float pathA = matchedPeak(0.4f, matchedOffsets[0]);
    const float pathB = matchedPeak(0.1f, matchedOffsets[1]);
    // Section 0 is the normal monitor, 1 to 3 are paths B, A and B, 4 holds the fade back after
    // the end command and 5 is the normal monitor again.
    for (const auto [section, expected] : {std::pair{1, pathB}, std::pair{2, pathA}, std::pair{3, pathB}})
        QVERIFY2(std::fabs(peakOf(section) - expected) < 0.005f,
                 qPrintable(QStringLiteral("%1 against %2").arg(peakOf(section)).arg(expected)));
    QVERIFY2(std::fabs(peakOf(5) - normal) < 0.01f, qPrintable(QString::number(peakOf(5))));

    // 1500 Hz is the higher of the two tones and so the fastest movement the recording may
    // contain. The lower tone as the measure would make path B itself look suspicious.
    const zolv::testing::ClickReport clicks = zolv::testing::findClicks(heard, 0, 1500.0, kEngineSampleRate);
    QVERIFY2(clicks.clicks == 0,
             qPrintable(QStringLiteral("%1 clicks, the first at frame %2 (sections start at %3, %4, %5, %6, %7), worst %8")
                            .arg(clicks.clicks)
                            .arg(clicks.frames.empty() ? 0 : clicks.frames[0])
                            .arg(sectionStarts[1])
                            .arg(sectionStarts[2])
                            .arg(sectionStarts[3])
                            .arg(sectionStarts[4])
                            .arg(sectionStarts[5])
                            .arg(clicks.worstRatio)));
}

} // namespace test_comparison_block

// Runs the tests with a QCoreApplication, without a GUI. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_comparison_block::TestComparisonBlock)
#include "test_comparison_block.moc"
