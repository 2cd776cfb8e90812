/*
 * Posts control commands to the engine and checks how they start, replace, switch and end a
 * comparison job. The helper apply() stamps a command, posts it and applies it on the spot, so
 * most tests need no audio block; blocks run just to bring a job to a match. Being applied is not
 * the same as being accepted: a refused start or path switch still completes, and shows in
 * comparisonRefusedSequence, which then equals appliedSequence. Jobs that end or are refused hand
 * their id back through retiredComparisons, since the tests keep the ownership.
 */
#include "../fake_graph.h"
#include "comparison_fixture.h"

#include <QTest>

#include <functional>

namespace test_comparison_commands {

using namespace zolv::engine;
using namespace zolv::engine::testing;
namespace audio = zolv::audio;
namespace session = zolv::session;

namespace {

using Setup = std::function<void(ComparisonEngine &)>;

// Applies one command stamped as the submitter does; true when it was acknowledged (applied).
bool apply(ComparisonEngine &engine, ControlCommand command)
{
    // True does not mean that the engine agreed: a refused start is acknowledged as well. Tests
    // that care compare comparisonRefusedSequence with appliedSequence afterwards.
    WasapiAudio::Data &d = *engine.data;
    // fetch_add returns the old value, so the stamp is one above it and equals the counter's new
    // value.
    command.sequence = d.commandSequence.fetch_add(1) + 1;
    command.epoch = d.appliedGeneration.load();
    if (!d.postCommand(command))
        return false;
    d.applyControlCommands();
    return d.appliedSequence.load() == command.sequence;
}

// The id travels beside the pointer, so a command without a job still names one. The pointer hands
// over no ownership; the job has to outlive its run on the engine.
ControlCommand startCommand(ComparisonJob *job, std::uint64_t id = kJobId)
{
    ControlCommand command;
    command.kind = CommandStartComparison;
    command.comparisonJob = job;
    command.comparisonId = id;
    return command;
}

ControlCommand commandOfKind(std::uint32_t kind)
{
    ControlCommand command;
    command.kind = kind;
    return command;
}

} // namespace

} // namespace test_comparison_commands

// Both types are used as data columns and need a metatype, declared at global scope because the
// macro specializes a global template.
Q_DECLARE_METATYPE(test_comparison_commands::Setup)
Q_DECLARE_METATYPE(zolv::engine::ControlCommand)

namespace test_comparison_commands {

// The _data slots supply the rows of the tests after them. Each test builds its own engine, so the
// sequence numbers and rings start afresh for every row.
class TestComparisonCommands : public QObject
{
    Q_OBJECT

private slots:
    void startIsCheckedAgainstTheEngine_data();
    void startIsCheckedAgainstTheEngine();
    void startReplacesARunningComparison();
    void otherCommandsEndTheComparison_data();
    void otherCommandsEndTheComparison();
    void pathSwitchNeedsTheMatchedRunningJob_data();
    void pathSwitchNeedsTheMatchedRunningJob();
    void endCommand_data();
    void endCommand();
    void refusedJobWithAFullRetirementRing();
};

// The first row shows that the untouched engine takes the job. The later ones spoil a single
// condition, so a refusal can be traced to that condition alone.
void TestComparisonCommands::startIsCheckedAgainstTheEngine_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("withJob");

    const Setup nothing = [](ComparisonEngine &) {};
    QTest::newRow("accepted") << nothing << true << true;
    QTest::newRow("no job") << nothing << false << false;
    QTest::newRow("previewLive") << Setup([](ComparisonEngine &e) { e.data->mixSettings.previewLive = true; }) << false << true;
    QTest::newRow("audition current") << Setup([](ComparisonEngine &e) { e.data->auditionCurrentKey = 5; }) << false << true;
    QTest::newRow("audition requested") << Setup([](ComparisonEngine &e) { e.data->auditionRequestedKey = 5; }) << false << true;
    QTest::newRow("output plan changed") << Setup([](ComparisonEngine &e) { e.data->currentOutputPlanKey = 12; }) << false << true;
    QTest::newRow("input plan changed") << Setup([](ComparisonEngine &e) { e.data->currentInputPlanKey = 12; }) << false << true;
    QTest::newRow("no output plan") << Setup([](ComparisonEngine &e) { e.data->currentOutputPlan = nullptr; }) << false << true;
    QTest::newRow("graph changed") << Setup([](ComparisonEngine &e) { e.data->graphKey = 12; }) << false << true;
    QTest::newRow("no graph") << Setup([](ComparisonEngine &e) { e.data->installedGraph = nullptr; }) << false << true;
    QTest::newRow("path not running") << Setup([](ComparisonEngine &e) { e.path->running = 0; }) << false << true;
    // HRESULT failure codes are negative, so -1 stands for any failed call. The path is still
    // marked as running here, which shows that its last result is checked as well.
    QTest::newRow("path failed") << Setup([](ComparisonEngine &e) { e.path->lastResult = -1; }) << false << true;
    QTest::newRow("safety mute") << Setup([](ComparisonEngine &e) { e.safetyMute = 1; }) << false << true;
    QTest::newRow("micMuted") << Setup([](ComparisonEngine &e) { e.data->mixSettings.micMuted = true; }) << false << true;
    QTest::newRow("emergency") << Setup([](ComparisonEngine &e) { e.data->mixSettings.emergency = true; }) << false << true;
}

void TestComparisonCommands::startIsCheckedAgainstTheEngine()
{
    QFETCH(Setup, setup);
    QFETCH(bool, accepted);
    QFETCH(bool, withJob);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = engine.makeJob(480, 960);
    job->mode = job->state = ComparisonPathB; // a start clears both
    setup(engine);
    // Expected to be acknowledged in all rows, the refused ones included; what the engine decided
    // shows in the checks below.
    QVERIFY(apply(engine, startCommand(withJob ? job.get() : nullptr)));

    ComparisonReport report;
    if (accepted) {
        QVERIFY(d.runningComparison == job.get());
        QCOMPARE(job->mode, 0);
        QCOMPARE(job->state, 0);
        // Sequence 0 belongs to no command, so it means that nothing has been refused so far.
        QCOMPARE(d.comparisonRefusedSequence.load(), std::uint64_t(0));
        // No block has run yet: the report comes from the start itself and tells the control side
        // that the job was taken, in state Aligning and without a result.
        QCOMPARE(engine.drainReports(report), 1);
        QCOMPARE(report.jobId, kJobId);
        QCOMPARE(report.interrupted, std::uint8_t(0));
        QCOMPARE(report.valid, std::uint8_t(0));
        QCOMPARE(report.comparisonState, int(audio::LoudnessComparison::Aligning));
        QVERIFY(d.retiredComparisons.empty());
        return;
    }
    QVERIFY(d.runningComparison == nullptr);
    // The refusal names its command by its sequence number. No report goes with it, as the job
    // never ran.
    QCOMPARE(d.comparisonRefusedSequence.load(), d.appliedSequence.load());
    QCOMPARE(engine.drainReports(report), 0);
    // A refused job goes back to the control side, which frees it.
    std::uint64_t retired = 0;
    // A start without a job is refused too, but has nothing to give back, so the pop must find the
    // ring empty in that row.
    QCOMPARE(d.retiredComparisons.pop(retired), withJob);
    if (withJob)
        QCOMPARE(retired, kJobId);
    // A refusal is an ordinary answer and leaves the engine without an error.
    QCOMPARE(d.hresult.load(), zolv::platform::host::HRESULT(0));
}

void TestComparisonCommands::startReplacesARunningComparison()
{
    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // Both jobs live until the end of the test, as the engine still works on the first while the
    // second is being started.
    auto first = engine.makeJob(0, 0, 1);
    auto second = engine.makeJob(0, 0, 2);
    QVERIFY(apply(engine, startCommand(first.get(), 1)));
    const std::uint64_t resets = engine.path->laneResetCounter.load();
    QVERIFY(apply(engine, startCommand(second.get(), 2)));

    QVERIFY(d.runningComparison == second.get());
    // Popped one by one and not drained, because the order matters: the first job has to be closed
    // before the second one opens, or a reader would see two jobs at once.
    ComparisonReport reports[3];
    for (ComparisonReport &report : reports)
        QVERIFY(d.comparisonReports.pop(report));
    QCOMPARE(reports[0].jobId, std::uint64_t(1)); // first's opening report
    QCOMPARE(reports[1].jobId, std::uint64_t(1)); // first ended as interrupted
    QCOMPARE(reports[1].interrupted, std::uint8_t(1));
    QCOMPARE(reports[2].jobId, std::uint64_t(2));
    QCOMPARE(reports[2].interrupted, std::uint8_t(0));
    std::uint64_t retired = 0;
    QVERIFY(d.retiredComparisons.pop(retired));
    QCOMPARE(retired, std::uint64_t(1));
    // The restart comes from the end of the first job; starting the second adds none.
    QCOMPARE(engine.path->laneResetCounter.load(), resets + 1);
    QCOMPARE(d.lastEndedComparisonId.load(), std::uint64_t(1));
}

// Commands that alter what is heard end the comparison, as the measurement would no longer fit.
// Mix settings do so unless the sender sets keepComparison, and the copy policy leaves the job
// alone.
void TestComparisonCommands::otherCommandsEndTheComparison_data()
{
    QTest::addColumn<ControlCommand>("command");
    QTest::addColumn<bool>("ends");

    ControlCommand keep = commandOfKind(CommandMixSettings);
    keep.settings = openMixSettings();
    keep.keepComparison = 1;
    ControlCommand settings = keep;
    settings.keepComparison = 0;
    ControlCommand policy = commandOfKind(CommandMonitorCopyPolicy);
    // Mode 2 is a valid path, but no block has run by then, so the job is not matched and the
    // switch is refused. A refused command must not end the job as a side effect.
    ControlCommand otherPath = commandOfKind(CommandWholeChainComparison);
    otherPath.comparisonId = 1234;
    otherPath.comparisonMode = 2;

    QTest::newRow("levels") << commandOfKind(CommandMixLevels) << true;
    QTest::newRow("mix settings") << settings << true;
    QTest::newRow("mix settings keeping the comparison") << keep << false;
    QTest::newRow("copy policy") << policy << false;
    QTest::newRow("a refused path switch") << otherPath << false;
    QTest::newRow("effect audition") << commandOfKind(CommandEffectAudition) << true;
    QTest::newRow("stop all effects") << commandOfKind(CommandStopAllEffects) << true;
    // An unknown kind is treated as a change too: it ends the comparison rather than being let
    // through.
    QTest::newRow("a kind above 22") << commandOfKind(23) << true;
}

void TestComparisonCommands::otherCommandsEndTheComparison()
{
    QFETCH(ControlCommand, command);
    QFETCH(bool, ends);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    FakeGraph levels; // the level update needs a graph that takes it
    d.graphCommands = &fakeGraphCommandOperations();
    d.installedGraph = levels.graph();
    auto job = engine.makeJob(0, 0);
    QVERIFY(apply(engine, startCommand(job.get())));
    ComparisonReport report;
    engine.drainReports(report);
    // A marker that is not zero: it makes the reset of the stage visible at the end, where the
    // position has to be 0 again.
    engine.data->mainMonitorStage->sideDelayPosition = 7;

    QVERIFY(apply(engine, command));
    QCOMPARE(d.runningComparison == nullptr, ends);
    if (!ends) {
        QVERIFY(d.retiredComparisons.empty());
        return;
    }
    // The opening report was drained before the command, so the one report here is the ending one.
    QCOMPARE(engine.drainReports(report), 1);
    QCOMPARE(report.jobId, kJobId);
    QCOMPARE(report.interrupted, std::uint8_t(1));
    QCOMPARE(d.lastEndedComparisonInterrupted.load(), std::uint8_t(1));
    std::uint64_t retired = 0;
    QVERIFY(d.retiredComparisons.pop(retired));
    QCOMPARE(retired, kJobId);
    QCOMPARE(engine.data->mainMonitorStage->sideDelayPosition, std::uint64_t(0)); // the stage was reset
}

// A switch is taken for path 1 or 2 of the running job, once its loudness is matched and while its
// lane is intact. Each refused row breaks one of these conditions.
void TestComparisonCommands::pathSwitchNeedsTheMatchedRunningJob_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("matched, path A") << "path A" << true;
    QTest::newRow("matched, path B") << "path B" << true;
    QTest::newRow("another job id") << "other id" << false;
    QTest::newRow("not matched yet") << "unmatched" << false;
    QTest::newRow("no running job") << "none" << false;
    QTest::newRow("path 3") << "path 3" << false;
    QTest::newRow("lane changed") << "lane" << false;
}

void TestComparisonCommands::pathSwitchNeedsTheMatchedRunningJob()
{
    QFETCH(QString, situation);
    QFETCH(bool, accepted);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = engine.makeJob(0, 0);
    if (situation != "none") {
        QVERIFY(apply(engine, startCommand(job.get())));
        if (situation != "unmatched") {
            // Two sines 6 dB apart, until the loudness comparison has matched them.
            engine.installed.sineHz = engine.candidate.sineHz = 440.0f;
            engine.candidate.mixLevel = 0.125f;
            // The bound keeps a match that never comes from running forever; the check after the
            // loop then fails.
            for (int block = 0; block < 1000 && job->comparison->state() != audio::LoudnessComparison::Matched; ++block)
                QVERIFY(d.processGraphBlock(1024));
            QCOMPARE(job->comparison->state(), audio::LoudnessComparison::Matched);
        }
    }
    // Stopped after the match and with no block run since. The command has to look at the path
    // itself, for the job is still installed and would not end before the next block.
    if (situation == "lane")
        engine.path->running = 0;
    ControlCommand command = commandOfKind(CommandWholeChainComparison);
    command.comparisonId = situation == "other id" ? kJobId + 1 : kJobId;
    // Rows other than "path A" and "path 3" ask for path 2, a valid path, so their refusal has to
    // come from the situation and not from the number.
    command.comparisonMode = situation == "path A" ? 1 : situation == "path 3" ? 3 : 2;
    QVERIFY(apply(engine, command));

    // Holds in both directions: an accepted switch must not leave its number as refused, a refused
    // one must.
    QCOMPARE(d.comparisonRefusedSequence.load() == d.appliedSequence.load(), !accepted);
    // A refused switch leaves the mode at 0, the normal monitor, so nothing starts to fade.
    QCOMPARE(job->mode, accepted ? command.comparisonMode : 0);
    // A refused switch leaves the comparison running.
    QCOMPARE(d.runningComparison == job.get(), situation != "none");
}

void TestComparisonCommands::endCommand_data()
{
    QTest::addColumn<bool>("running");

    QTest::newRow("a running comparison") << true;
    QTest::newRow("nothing running: only the lanes restart") << false;
}

void TestComparisonCommands::endCommand()
{
    QFETCH(bool, running);

    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = engine.makeJob(0, 0);
    if (running)
        QVERIFY(apply(engine, startCommand(job.get())));
    ComparisonReport report;
    engine.drainReports(report);
    const std::uint64_t resets = engine.path->laneResetCounter.load();
    ControlCommand end = commandOfKind(CommandEndComparison);
    // Asks for a restart of the lanes in addition to the end, which is why the command has an
    // effect even with no job running.
    end.restartMonitorLanes = 1;
    QVERIFY(apply(engine, end));

    // No path was selected, so there is nothing to fade back from and the job ends within the
    // command, without waiting for a block.
    QVERIFY(d.runningComparison == nullptr);
    QCOMPARE(engine.drainReports(report), running ? 1 : 0);
    QCOMPARE(d.retiredComparisons.size(), std::uint64_t(running ? 1 : 0));
    // The job's end restarts the main lane, and so does the command.
    QCOMPARE(engine.path->laneResetCounter.load(), resets + (running ? 2 : 1));
    if (running) {
        QCOMPARE(report.jobId, kJobId);
        // An end on command is not an interruption, and both the report and the engine's record of
        // the last job say so.
        QCOMPARE(report.interrupted, std::uint8_t(0));
        QCOMPARE(d.lastEndedComparisonId.load(), kJobId);
        QCOMPARE(d.lastEndedComparisonInterrupted.load(), std::uint8_t(0));
    }
}

void TestComparisonCommands::refusedJobWithAFullRetirementRing()
{
    ComparisonEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto job = engine.makeJob(0, 0);
    // previewLive makes the engine refuse the job. With the ring filled below, the refused job's
    // id then finds no room on its way back.
    d.mixSettings.previewLive = true;
    for (std::uint64_t id = 100; id < 100 + kAuxiliaryRetirementSlots; ++id)
        QVERIFY(d.retiredComparisons.push(id));
    // The engine fails, but the command completes.
    QVERIFY(apply(engine, startCommand(job.get())));
    // The id cannot be dropped without losing track of the job, so the engine takes the error. The
    // refusal is still recorded, and the sender is not left waiting for an answer.
    QCOMPARE(d.hresult.load(), zolv::platform::host::E_OUTOFMEMORY);
    QCOMPARE(d.comparisonRefusedSequence.load(), d.appliedSequence.load());
    QVERIFY(d.runningComparison == nullptr);
}

} // namespace test_comparison_commands

QTEST_GUILESS_MAIN(test_comparison_commands::TestComparisonCommands)
#include "test_comparison_commands.moc"
