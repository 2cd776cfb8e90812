/*
 * Drives the start, mode, end and report calls of the whole-chain comparison from the caller's
 * side. PosterEngine supplies an engine record with its events, and a command thread applies what
 * the calls submit, so results can be checked as soon as a call returns. What a test alters in the
 * engine is set before that thread starts. The checks also follow the ownership of the candidate
 * graph: a refusal before posting destroys it, a posted job in comparisonJobs holds it, and
 * collectRetired releases it once the engine has handed the job back.
 */
#include "../command_fixture.h"
#include "comparison_fixture.h"

#include <QTest>

#include <functional>

namespace test_comparison_posters {

using namespace zolv::engine;
using namespace zolv::engine::testing;
namespace audio = zolv::audio;
namespace session = zolv::session;

namespace {

// The texts are compared in full, so each literal has to equal what the engine writes. Several
// causes share one text, so a matching text shows the group of the refusal but not the exact
// check.
const QString kUnconfirmed = QStringLiteral("正式效果或监听绑定未确认，请重新比较");
const QString kBindingChanged = QStringLiteral("监听绑定已改变，请重新比较");
const QString kInstanceChanged = QStringLiteral("监听绑定或比较实例已改变，请重新比较");
const QString kSharedInstance = QStringLiteral("比较不能共享插件或原生效果实例");
const QString kNoLoudnessMatch = QStringLiteral("无法准备整链响度匹配或延迟超出安全范围");
const QString kStateChanged = QStringLiteral("监听、设备或试听状态已改变，保持当前正式效果");
const QString kNotMatched = QStringLiteral("整链比较尚未完成响度匹配或已失效");
const QString kInvalidMode = QStringLiteral("无效的整链比较模式");

constexpr std::uint64_t kComparisonKey = 4242;

// What a start request carries besides the engine.
struct StartRequest {
    // These defaults make a request that is accepted, so a refusal row can spoil a single value
    // and be sure of the cause.
    MonitorBindingRef binding{QStringLiteral("bW9uaXRvcg=="), kMonitorMix, 0, 1, 1};
    std::uint64_t comparisonKey = kComparisonKey;
    std::uint64_t graphKey = kGraphKey;
    // Tells which path the running graph takes: 0 makes it path A and the candidate path B, 1 the
    // reverse; 2 is refused.
    std::uint32_t officialSlot = 0;
    bool withCandidate = true;
};

// The comparison engine with its events, running in generation 1, and a command thread that
// applies what the posters submit and completes every lane restart at once.
struct PosterEngine {
    // Leaves the command thread out, so a test can still change plain fields of the engine before
    // a second thread reads them.
    PosterEngine()
    {
        using zolv::platform::host::Event;
        using zolv::platform::host::EventReset;
        WasapiAudio::Data &d = data();
        d.ownedStopEvent = std::make_unique<Event>(EventReset::Manual);
        d.stopEvent = d.ownedStopEvent.get();
        d.commandEvent = std::make_unique<Event>(EventReset::Automatic);
        d.ackEvent = std::make_unique<Event>(EventReset::Automatic);
        d.appliedGeneration = 1;
        d.running = 1;
        candidate = new FakeSessionGraph;
        candidate->spec = engine.candidate.spec;
    }
    ~PosterEngine()
    {
        // The thread goes before the graph is deleted, since it may still be using the engine. A
        // candidate already handed over has left a null pointer here, and deleting that does
        // nothing.
        thread.reset();
        delete candidate;
    }

    void startThread()
    {
        // The callback keeps a raw pointer, so the path has to outlive the thread. Copying
        // laneResetCounter into confirmedCounter marks a requested lane restart as done without
        // waiting for a device.
        OutputPath *path = engine.path.get();
        thread = std::make_unique<CommandThread>(
            data(), [path] { path->confirmedCounter.store(path->laneResetCounter.load()); }, 1);
    }

    // The candidate graph handed over to the engine; `destroyed` is set when the last owner lets go.
    std::shared_ptr<zolv::session::SessionGraph> takeCandidate()
    {
        FakeSessionGraph *graph = candidate;
        candidate = nullptr;
        bool *flag = &destroyed;
        // The deleter ignores its argument and deletes through the captured FakeSessionGraph
        // pointer, because asSessionGraph returns a pointer of another type than the one
        // allocated.
        return std::shared_ptr<zolv::session::SessionGraph>(graph->asSessionGraph(), [graph, flag](auto *) {
            *flag = true;
            delete graph;
        });
    }

    bool start(const StartRequest &request, QString &error)
    {
        std::shared_ptr<zolv::session::SessionGraph> holder;
        if (request.withCandidate)
            holder = takeCandidate();
        const bool started = handle.startComparison(holder, request.binding, request.comparisonKey, request.graphKey,
                                                    request.officialSlot, error);
        // A null holder after the call shows that startComparison took the pointer over. Without a
        // candidate the holder is null from the start, so the flag then proves nothing.
        candidateTaken = holder == nullptr;
        return started;
    }

    WasapiAudio::Data &data() { return *engine.data; }

    ComparisonEngine engine;
    FakeSessionGraph *candidate = nullptr; // until handed over
    bool destroyed = false;
    bool candidateTaken = false;
    WasapiAudio handle = WasapiAudio::borrow(*engine.data);
    std::unique_ptr<CommandThread> thread;
};

using Change = std::function<void(PosterEngine &, StartRequest &)>;

session::EffectNodeSpec pluginEffect(const std::shared_ptr<FakePlugin> &plugin)
{
    session::EffectNodeSpec effect;
    effect.pluginReference = plugin;
    return effect;
}

} // namespace

} // namespace test_comparison_posters

// Lets a std::function travel through the data table of Qt Test. The macro specialises a Qt
// template and has to stand at global scope, which is why the namespace is closed and opened again
// around it.
Q_DECLARE_METATYPE(test_comparison_posters::Change)

namespace test_comparison_posters {

class TestComparisonPosters : public QObject
{
    Q_OBJECT

private slots:
    void startIsRefused_data();
    void startIsRefused();
    void startRunsTheComparison_data();
    void startRunsTheComparison();
    void engineRefusalHandsTheJobBack();
    void wholeChainModes();
    void reportOfAnEndedComparison_data();
    void reportOfAnEndedComparison();
};

// A row changes one thing and names the text expected. The texts fall into groups: the request and
// the engine's state, the output plan, the match of binding, graphs and key, shared plug-ins, and
// latency.
void TestComparisonPosters::startIsRefused_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("message");

    // Taking a Change parameter turns the lambda into the std::function type the column was
    // declared with; a bare lambda has a type of its own and would not fit.
    const auto row = [](const char *name, Change change, const QString &message) {
        QTest::newRow(name) << change << message;
    };
    row("comparison key 0", [](PosterEngine &, StartRequest &r) { r.comparisonKey = 0; }, kUnconfirmed);
    row("no candidate", [](PosterEngine &, StartRequest &r) { r.withCandidate = false; }, kUnconfirmed);
    row("engine not running", [](PosterEngine &e, StartRequest &) { e.data().running = 0; }, kUnconfirmed);
    row("binding absent", [](PosterEngine &, StartRequest &r) { r.binding.present = 0; }, kUnconfirmed);
    row("endpoint empty", [](PosterEngine &, StartRequest &r) { r.binding.endpointId.clear(); }, kUnconfirmed);
    row("mix 0", [](PosterEngine &, StartRequest &r) { r.binding.mixKey = 0; }, kUnconfirmed);
    row("graph key 0", [](PosterEngine &, StartRequest &r) { r.graphKey = 0; }, kUnconfirmed);
    row("graph not in the table", [](PosterEngine &, StartRequest &r) { r.graphKey = 78; }, kUnconfirmed);
    row("official slot 2", [](PosterEngine &, StartRequest &r) { r.officialSlot = 2; }, kUnconfirmed);
    row("graph not yet confirmed", [](PosterEngine &e, StartRequest &) { e.data().installedGraphKey = 3; }, kUnconfirmed);
    row("no running output plan", [](PosterEngine &e, StartRequest &) { e.data().postedOutputPlanKey = 99; },
        kBindingChanged);
    row("two main monitors",
        [](PosterEngine &e, StartRequest &) {
            e.engine.plan->bindings.push_back(OutputBinding{QStringLiteral("c2Vjb25k"), kMonitorMix, 0, 1, 1, 0});
        },
        kInstanceChanged);
    row("binding channels differ", [](PosterEngine &, StartRequest &r) { r.binding.right = 3; }, kInstanceChanged);
    row("binding without a lane", [](PosterEngine &e, StartRequest &) { e.engine.plan->lanes.clear(); },
        kInstanceChanged);
    row("candidate without the monitor mix", [](PosterEngine &e, StartRequest &) { e.candidate->spec.mixes.erase(e.candidate->spec.mixes.begin()); },
        kInstanceChanged);
    row("running graph without the monitor mix",
        [](PosterEngine &e, StartRequest &) { e.engine.installed.spec.mixes.erase(e.engine.installed.spec.mixes.begin()); },
        kInstanceChanged);
    // An empty job is enough to occupy the key. This row begins with a table entry, so the test
    // compares the table's size with the count before the call and not with 0.
    row("key already in use",
        [](PosterEngine &e, StartRequest &) { e.data().comparisonJobs[kComparisonKey] = std::make_shared<ComparisonJob>(); },
        kInstanceChanged);
    row("a plug-in instance in both chains",
        [](PosterEngine &e, StartRequest &) {
            auto plugin = std::make_shared<FakePlugin>();
            // The two uses lie in different mixes, so the check has to cover whole chains and not
            // just the monitor mix.
            e.candidate->spec.mixes[0].effects.push_back(pluginEffect(plugin));
            e.engine.installed.spec.mixes[1].effects.push_back(pluginEffect(plugin));
        },
        kSharedInstance);
    row("one plug-in twice in the candidate",
        [](PosterEngine &e, StartRequest &) {
            auto plugin = std::make_shared<FakePlugin>();
            // Here the running graph is not involved: one instance used twice inside the candidate
            // is refused with the same text.
            e.candidate->spec.mixes[0].effects.push_back(pluginEffect(plugin));
            e.candidate->spec.mixes[1].effects.push_back(pluginEffect(plugin));
        },
        kSharedInstance);
    row("latency beyond the comparison's range", [](PosterEngine &e, StartRequest &) { e.candidate->latencyFrames = 400000; },
        kNoLoudnessMatch);
    row("negative latency", [](PosterEngine &e, StartRequest &) { e.engine.installed.latencyFrames = -5; }, kNoLoudnessMatch);
}

void TestComparisonPosters::startIsRefused()
{
    QFETCH(Change, change);
    QFETCH(QString, message);

    PosterEngine engine;
    StartRequest request;
    // The change comes before the count and the thread, so the count includes a job the row adds
    // itself and the thread sees the altered state from the beginning.
    change(engine, request);
    const std::size_t jobsBefore = engine.data().comparisonJobs.size();
    engine.startThread();
    QString error;
    QVERIFY(!engine.start(request, error));
    QCOMPARE(error, message);
    QVERIFY(engine.candidateTaken);
    // A refusal destroys the candidate before it returns. Where no candidate was passed, the graph
    // stays with the PosterEngine and the flag stays false.
    QCOMPARE(engine.destroyed, request.withCandidate);
    QCOMPARE(engine.data().comparisonJobs.size(), jobsBefore);
    QCOMPARE(engine.data().commandSequence.load(), std::uint64_t(0)); // nothing posted
}

void TestComparisonPosters::startRunsTheComparison_data()
{
    QTest::addColumn<int>("officialSlot");

    QTest::newRow("running graph is path A") << 0;
    QTest::newRow("running graph is path B") << 1;
}

void TestComparisonPosters::startRunsTheComparison()
{
    QFETCH(int, officialSlot);

    PosterEngine engine;
    // The two latencies differ so that swapped paths show: with slot 0 path A must hold 480, with
    // slot 1 it must hold 960.
    engine.engine.installed.latencyFrames = 480;
    engine.candidate->latencyFrames = 960;
    auto runningPlugin = std::make_shared<FakePlugin>();
    runningPlugin->now.streamGeneration = 3;
    runningPlugin->now.transportIdentity = 31;
    auto candidatePlugin = std::make_shared<FakePlugin>();
    candidatePlugin->now.streamGeneration = 5;
    candidatePlugin->now.transportIdentity = 51;
    candidatePlugin->now.lateBlocks = 2;
    engine.engine.installed.spec.mixes[0].effects.push_back(pluginEffect(runningPlugin));
    engine.candidate->spec.mixes[0].effects.push_back(pluginEffect(candidatePlugin));
    engine.data().previewGain = 0.75f;
    engine.startThread();

    StartRequest request;
    request.officialSlot = std::uint32_t(officialSlot);
    QString error;
    QVERIFY2(engine.start(request, error), qPrintable(error));
    QVERIFY(engine.candidateTaken);
    QVERIFY(!engine.destroyed);

    const auto entry = engine.data().comparisonJobs.find(kComparisonKey);
    QVERIFY(entry != engine.data().comparisonJobs.end());
    ComparisonJob &job = *entry->second;
    // runningComparison is a plain pointer to the job the table owns, so the entry must stay as
    // long as the comparison runs.
    QVERIFY(engine.data().runningComparison == &job);
    QCOMPARE(job.id, kComparisonKey);
    QCOMPARE(job.liveSide, officialSlot);
    QCOMPARE(job.pathALatency, officialSlot == 0 ? 480 : 960);
    QCOMPARE(job.pathBLatency, officialSlot == 0 ? 960 : 480);
    // bindingKey holds the key of the graph, not one of the monitor binding.
    QCOMPARE(job.bindingKey, kGraphKey);
    QCOMPARE(job.outputPlanKey, kPlanKey);
    QCOMPARE(job.inputPlanKey, kInputPlanKey);
    QCOMPARE(job.mixKey, kMonitorMix);
    QCOMPARE(job.laneIndex, std::uint64_t(0));
    QVERIFY(job.outputPath == engine.engine.path.get());
    QCOMPARE(job.monitorVolume, 0.75f);
    QCOMPARE(job.fadeProgress, 0u); // no fade under way, no end asked for
    QCOMPARE(job.endRequested, std::uint8_t(0));
    QVERIFY(job.stageA && job.stageB && job.comparison);
    // The candidate's plug-ins first, then the running chain's, with the stream each must keep.
    QCOMPARE(job.plugins.size(), std::size_t(2));
    // The order does not follow officialSlot: the same two positions are expected in both rows.
    QVERIFY(job.plugins[0].plugin == candidatePlugin);
    QCOMPARE(job.plugins[0].expectedStreamGeneration, std::uint64_t(5));
    QCOMPARE(job.plugins[0].expectedTransportIdentity, std::uint64_t(51));
    QCOMPARE(job.plugins[0].statistics.lateBlocks, std::uint64_t(2));
    QVERIFY(job.plugins[1].plugin == runningPlugin);
    QCOMPARE(job.plugins[1].expectedStreamGeneration, std::uint64_t(3));

    const ComparisonReport report = engine.handle.takeComparisonReports();
    // A report naming the job is there right after the start, with valid still 0 because nothing
    // has been measured.
    QCOMPARE(report.jobId, kComparisonKey);
    QCOMPARE(report.interrupted, std::uint8_t(0));
    QCOMPARE(report.valid, std::uint8_t(0));
}

void TestComparisonPosters::engineRefusalHandsTheJobBack()
{
    PosterEngine engine;
    // The checks before posting do not catch this condition: the job enters the table first and
    // the refusal comes from the engine.
    engine.data().mixSettings.previewLive = true;
    engine.startThread();
    QString error;
    QVERIFY(!engine.start(StartRequest{}, error));
    QCOMPARE(error, kStateChanged);
    QVERIFY(engine.data().runningComparison == nullptr);
    QVERIFY(!engine.destroyed); // the table holds it until the engine's hand-back is collected
    // Removes the returned job on the caller's side, which drops the last hold on the candidate
    // graph and sets destroyed.
    engine.handle.collectRetired();
    QVERIFY(engine.data().comparisonJobs.empty());
    QVERIFY(engine.destroyed);
}

void TestComparisonPosters::wholeChainModes()
{
    PosterEngine engine;
    engine.startThread();
    QString error;
    QVERIFY(engine.start(StartRequest{}, error));
    const std::uint64_t posted = engine.data().commandSequence.load();

    QVERIFY(!engine.handle.setWholeChainComparison(kComparisonKey, 3, error));
    QCOMPARE(error, kInvalidMode);
    QCOMPARE(engine.data().commandSequence.load(), posted); // refused without posting

    error.clear();
    // Mode 1 is a valid mode but needs a finished loudness match. The test processes no block, so
    // the call is refused and the comparison goes on running.
    QVERIFY(!engine.handle.setWholeChainComparison(kComparisonKey, 1, error));
    QCOMPARE(error, kNotMatched);
    QVERIFY(engine.data().runningComparison != nullptr);

    // A second start under a key still in the table.
    engine.candidate = new FakeSessionGraph;
    engine.candidate->spec = engine.engine.candidate.spec;
    QVERIFY(!engine.start(StartRequest{}, error));
    QCOMPARE(error, kInstanceChanged);
}

void TestComparisonPosters::reportOfAnEndedComparison_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("interrupted");

    // The two ends the caller asks for leave interrupted at 0; new mix settings end the comparison
    // as a side effect and set it to 1.
    QTest::newRow("mode 0") << "mode 0" << 0;
    QTest::newRow("end request") << "end" << 0;
    QTest::newRow("mix settings") << "settings" << 1;
}

void TestComparisonPosters::reportOfAnEndedComparison()
{
    QFETCH(QString, end);
    QFETCH(int, interrupted);

    PosterEngine engine;
    engine.startThread();
    QString error;
    QVERIFY(engine.start(StartRequest{}, error));
    if (end == "mode 0")
        QVERIFY(engine.handle.setWholeChainComparison(kComparisonKey, 0, error));
    else if (end == "end")
        QVERIFY(engine.handle.endWholeChainComparison(error));
    else
        QVERIFY2(engine.handle.applyMixSettings(openMixSettings(), false, false, error), qPrintable(error));
    QVERIFY(engine.data().runningComparison == nullptr);

    // The newest report is the ending one; read again, it stays as it is.
    for (int read = 0; read < 2; ++read) {
        const ComparisonReport report = engine.handle.takeComparisonReports();
        QCOMPARE(report.jobId, kComparisonKey);
        QCOMPARE(report.valid, std::uint8_t(0));
        QCOMPARE(report.path, 0u);
        QCOMPARE(report.interrupted, std::uint8_t(interrupted));
    }
    engine.handle.collectRetired();
    QVERIFY(engine.data().comparisonJobs.empty());

    // Once the engine has stopped, ending is a no-op that succeeds.
    engine.thread.reset();
    QVERIFY(engine.handle.endWholeChainComparison(error));
}

} // namespace test_comparison_posters

// Builds a main with a QCoreApplication and no GUI. The .moc include below supplies the
// meta-object code that Q_OBJECT in a .cpp file needs.
QTEST_GUILESS_MAIN(test_comparison_posters::TestComparisonPosters)
#include "test_comparison_posters.moc"
