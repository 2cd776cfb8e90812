/*
 * Drives TuningControl through comparing two effect chains on the monitor, with a fake host in
 * place of the application. A test makes a World, gives its host() to the control, alters World's
 * fields to imitate outside changes, and steps on with tuningCommand and pollTuning. An accepted
 * tuning result comes first; "tuningCompare" then posts a graph build, a poll after the build
 * hands the graph to startComparison, and later polls read world.report to select a chain or end.
 * The calls World recorded are checked beside the status the control shows.
 */
#include "apps/engine/tuning/control/tuning_control.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_validation.h"
#include "core/session/effects/effect_record.h"
#include "core/session/graph/session_graph.h"
#include "plugins/control/control_worker.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace test_tuning_comparison {

using namespace zolv::engine;

namespace {

// These texts are compared word for word with the message in the control's status, so a change of
// wording there has to be made here too.
const QString kMatching = QStringLiteral("正在以相同实时输入匹配响度；就绪前监听继续使用正式效果，直播保持不变。");
const QString kMatched = QStringLiteral("整链响度已匹配；仅监听比较，直播与其他输出保持正式结果。");
const QString kInvalidated = QStringLiteral("比较输入、完整链或监听保护已失效，已退出并恢复正式效果。");
const QString kNotInstalled = QStringLiteral("准备期间设备或完整链状态已改变，比较未安装。");
// Shown when the engine refuses the end of a comparison; it says the output stays muted until
// cleanup succeeds, so it differs from kInvalidated, where the end did go through.
const QString kEndUnconfirmed = QStringLiteral("比较清空未获确认；输出保持故障静音，等待安全清理。");
const QString kStale = QStringLiteral("分析前完整状态或当前参数已失效，请重新分析后比较");

// Aborts the whole run when a document is refused, since a bad fixture would make the later checks
// meaningless. QVERIFY is no option here: on failure it returns without a value, which a function
// returning an object cannot do.
QJsonObject normalised(const QJsonObject &document)
{
    QJsonObject out;
    QString error;
    if (!zolv::session::normalizeSessionDocument(out, document, error))
        qFatal("test document refused: %s", qPrintable(error));
    return out;
}

// The default session with the microphone channel's chain replaced.
QJsonObject withMicChain(const QJsonArray &effects)
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (int i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QStringLiteral("id")).toString() == QLatin1String("channel-mic")) {
            // toArray() and toObject() gave copies, so the edit reaches the document only through
            // replace() on the array and the insert() after the loop.
            channel.insert(QStringLiteral("effects"), effects);
            channels.replace(i, channel);
        }
    }
    document.insert(QStringLiteral("channels"), channels);
    return normalised(document);
}

// The number of effect stages of the microphone channel in a built graph.
int micStages(const zolv::session::SessionGraph &graph)
{
    // The graph identifies channels by the 64-bit hash of the document's string id, so the id is
    // hashed before comparing.
    for (const auto &channel : graph.spec().channels)
        if (channel.id == zolv::session::fnv1a64(QStringLiteral("channel-mic")))
            return int(channel.effects.size());
    // Keeps a channel that is absent apart from one with an empty chain, which gives 0 and is what
    // afterApplyTheOriginalIsBuilt expects.
    return -1;
}

// The Runtime and its audio engine as the comparison sees them; the engine records what it is told.
struct World
{
    // The live microphone chain starts empty while the proposal has one compressor, so the stage
    // count alone, 0 or 1, tells which of the two chains a graph was built from.
    QJsonObject document = withMicChain({});
    // Besides the tests that raise it by hand, it goes up when applySessionDocument stores a
    // document that differs from the current one.
    quint64 revision = 4;
    QJsonArray bindings{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")}}};
    QJsonArray outputs{QJsonObject{{QStringLiteral("endpointId"), QStringLiteral("monitor")}}};
    // No test moves this counter. The rows that empty the input or output bindings leave it at 9,
    // so the control has to notice the changed arrays themselves.
    quint64 bindingRevision = 9;
    quint64 epoch = 2;
    bool muted = false;
    bool monitorComparable = true;
    bool engaged = false;
    bool hasMonitor = true;
    // Just a count: host() answers with that many default-made plug-in entries, so a change shows
    // up as a different number of entries.
    quint64 plugins = 0;
    quint64 graphKey = 77;
    // Builds run when the test says so when set; on a control thread of their own otherwise.
    bool manualBuild = false;
    bool refusePost = false;
    // Shares ownership of the jobs, so a test can still look at one after the control has let go
    // of its preparation.
    std::vector<std::shared_ptr<TuningGraphJob>> posted;

    struct Start
    {
        std::shared_ptr<zolv::session::SessionGraph> graph;
        ComparisonMonitorTarget target;
        quint64 token = 0;
        quint64 graphKey = 0;
        bool formalIsProposed = false;
    };
    // Holds the graphs handed over, which keeps them alive for micStages. An attempt the engine
    // refuses is recorded as well.
    std::vector<Start> starts;
    bool refuseStart = false;
    std::vector<std::pair<quint64, qint32>> selections;
    bool refuseSelect = false;
    int ends = 0;
    bool refuseEnd = false;
    TuningComparisonReport report;

    // The callbacks capture this and read the fields when called, so changes made after the
    // control was constructed take effect. World must therefore stay in place and outlive the
    // control; the tests declare it first, which destroys it last.
    TuningHost host()
    {
        TuningHost host;
        host.sessionDocument = [this] { return document; };
        host.sessionRevision = [this] { return revision; };
        host.inputBindings = [this] { return bindings; };
        host.audioEpoch = [this] { return epoch; };
        host.safetyMuted = [this] { return muted; };
        host.audioStarted = [] { return true; };
        host.hasAudioEngine = [] { return true; };
        host.audioEngineRunning = [] { return true; };
        // bringToReady passes the same 5 along with its result; the two numbers have to be changed
        // together.
        host.calibrationGeneration = [] { return quint64(5); };
        host.discardCalibrationBlocks = [](bool) {};
        host.beginCalibrationCapture = [](quint64, quint64, QString &) { return true; };
        host.takeCalibrationBlocks = [](const std::function<void(quint64, const float *, quint64)> &) {};
        host.audioEngaged = [this] { return engaged; };
        host.referenceMatcherAvailable = [] { return false; };
        // The comparison with the old document has to come before the assignment. Applying an
        // identical document succeeds but leaves the revision where it was.
        host.applySessionDocument = [this](const QJsonObject &next, QString &) {
            if (next != document)
                ++revision;
            document = next;
            return true;
        };
        host.pushSessionUndo = [](const QJsonObject &) {};
        host.applyPanelSettings = [](QString &) { return true; };
        host.panelSettingsOf = [](const QJsonObject &) { return QJsonObject(); };
        host.publishState = [](bool) {};
        host.nowMs = [] { return qint64(1000); };
        host.tuningPluginEntries = [this] { return std::vector<zolv::engine::TuningPluginEntry>(plugins); };
        host.monitorComparable = [this] { return monitorComparable; };
        // The target is filled in even when there is no monitor; the return value is what reports
        // the lack of a binding.
        host.monitorTarget = [this](ComparisonMonitorTarget &target) {
            target = {QStringLiteral("monitor"), zolv::session::fnv1a64(QStringLiteral("mix-monitor")), 0, 1, 1};
            return hasMonitor;
        };
        // Uses the real validation, so the descriptions the control works from follow from the
        // documents and are not canned.
        host.describeGraph = [](const QJsonObject &next, zolv::session::GraphSpec &description, QString &error) {
            return zolv::session::validateSessionDocument(next, description, error);
        };
        host.bindingRevision = [this] { return bindingRevision; };
        host.outputBindings = [this] { return outputs; };
        host.monitorBindingKey = [this] { return graphKey; };
        host.startComparison = [this](std::shared_ptr<zolv::session::SessionGraph> &graph,
                                      const ComparisonMonitorTarget &target, quint64 token, quint64 key,
                                      bool formalIsProposed, QString &error) {
            // Moving out of the reference empties the caller's pointer, on refusal too. Tests rely
            // on this when they check that the job no longer has a graph.
            starts.push_back({std::move(graph), target, token, key, formalIsProposed});
            error = refuseStart ? QStringLiteral("engine refused") : QString();
            return !refuseStart;
        };
        host.selectComparison = [this](quint64 token, qint32 mode, QString &error) {
            // Recorded before the answer, so refused selections count too. The error text is
            // filled even on success; the return value decides which it was.
            selections.emplace_back(token, mode);
            error = QStringLiteral("select refused");
            return !refuseSelect;
        };
        host.endComparison = [this](QString &error) {
            // Counts attempts, not successes: an end that is refused and then tried again raises
            // it each time.
            ++ends;
            error = QStringLiteral("end refused");
            return !refuseEnd;
        };
        // Returns the same report at every poll until the test replaces it, so the control meets
        // repeated reports and, after an end, one left over from the comparison before.
        host.takeComparisonReport = [this] { return report; };
        host.postComparisonBuild = [this](std::shared_ptr<TuningGraphJob> job, QString &error) {
            // Refuses before the job is recorded, so posted holds just the accepted jobs and
            // posted.back() is the latest of them.
            if (refusePost) {
                error = QStringLiteral("比较控制队列繁忙，正式链保持不变");
                return false;
            }
            posted.push_back(job);
            // Leaves the job unstarted, which gives the test a fixed moment between request and
            // build; buildFinished() then runs it.
            if (manualBuild)
                return true;
            // The Runtime's own path: a control thread of its own.
            host_default(job, error);
            return true;
        };
        return host;
    }

    // A separate void function because QVERIFY returns without a value and could not stand in the
    // callback, which returns bool. The job stores its worker, and the posted task holds a shared
    // pointer to the job, so the job lives at least until the build has run.
    static void host_default(const std::shared_ptr<TuningGraphJob> &job, QString &)
    {
        job->worker = zolv::plugins::ControlWorker::create();
        QVERIFY(job->worker);
        QVERIFY(job->worker->post([job] { buildComparisonChain(*job); }));
    }
};

QJsonObject compare(TuningControl &tuning, const QString &mode)
{
    return tuning.tuningCommand(QStringLiteral("tuningCompare"), QJsonObject{{QStringLiteral("mode"), mode}});
}

// Keys that are absent read as an empty string, false or 0, so a check on a missing entry fails as
// an ordinary mismatch.
QJsonObject comparisonOf(const TuningControl &tuning)
{
    return tuning.tuningStatus().value(QStringLiteral("comparison")).toObject();
}

QString comparisonStatus(const TuningControl &tuning)
{
    return comparisonOf(tuning).value(QStringLiteral("status")).toString();
}

// The source is the one in World's input bindings, and the channel is the one withMicChain edits.
QJsonObject startArgs()
{
    return QJsonObject{{QStringLiteral("channelId"), QStringLiteral("channel-mic")},
                       {QStringLiteral("sourceId"), QStringLiteral("source-mic")}};
}

QJsonObject proposalOf()
{
    return withMicChain(QJsonArray{zolv::session::makeEffectRecord(QStringLiteral("c1"), QStringLiteral("compressor"))});
}

// A run brought to "ready" by an accepted result.
bool bringToReady(World &world, TuningControl &tuning)
{
    // Takes the steps in order: start, one poll, then a result stamped with the generation current
    // at that moment. The "during the capture" row of refusals stops after the poll, where a
    // comparison is still refused.
    if (!tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool())
        return false;
    tuning.pollTuning();
    TuningProposalResult result;
    result.ok = true;
    result.report = QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}};
    result.proposal = proposalOf();
    QString error;
    Q_UNUSED(world);
    return tuning.acceptTuningResult(result, tuning.analysisGeneration(), 5, error);
}

// Waits for the posted build on its control thread.
bool buildFinished(World &world)
{
    // back() on an empty vector is undefined, so a build that was never posted is reported as a
    // plain failure.
    if (world.posted.empty())
        return false;
    const std::shared_ptr<TuningGraphJob> job = world.posted.back();
    // A held-back build runs here, on the test's own thread, and not twice if it has already
    // finished. Otherwise the wait below gives the control thread up to ten seconds.
    if (world.manualBuild && !job->isFinished())
        buildComparisonChain(*job);
    return QTest::qWaitFor([&] { return job->isFinished(); }, 10000);
}

// Modes as the tests use them: 1 is the original chain, 2 the proposed one, and 0 stands in
// reports from before any selection. The token has to be that of the installed comparison, or the
// control ignores the report.
TuningComparisonReport reportOf(quint64 token, qint32 mode, bool ready, double difference = 0.5, bool failed = false)
{
    TuningComparisonReport report;
    report.token = token;
    report.mode = mode;
    report.ready = ready;
    report.differenceLu = difference;
    report.failed = failed;
    return report;
}

// An installed comparison of the proposed chain against the live original one.
bool install(World &world, TuningControl &tuning)
{
    // Each step needs the one before it, and the short circuit stops at the first that fails. The
    // poll afterwards installs the graph; the state reached is "matching", not "ready", because no
    // report has said so yet.
    if (!bringToReady(world, tuning) || !compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool()
        || !buildFinished(world))
        return false;
    tuning.pollTuning();
    return comparisonStatus(tuning) == QLatin1String("matching") && tuning.isComparisonRunning();
}

} // namespace

// Each test function, and each data row, builds its own World and control, so tokens start again
// from 1 and no state passes from one to the next.
class TestTuningComparison : public QObject
{
    Q_OBJECT

private slots:
    void offWithNothingInstalled()
    {
        World world;
        TuningControl tuning(world.host());
        const QJsonObject reply = compare(tuning, QStringLiteral("off"));
        QVERIFY(reply.value(QStringLiteral("ok")).toBool());
        QVERIFY(!reply.contains(QStringLiteral("pending")));
        // Comparing the whole object also shows that no message or difference is present while
        // nothing is installed.
        QCOMPARE(comparisonOf(tuning), (QJsonObject{{QStringLiteral("status"), QStringLiteral("off")},
                                                    {QStringLiteral("mode"), QStringLiteral("off")},
                                                    {QStringLiteral("ready"), false}}));
        QCOMPARE(world.ends, 0);
    }

    // Without a plug-in instance the baseline is ready at once and the other chain is built of native
    // modules on a control thread; installed, matched, switched to the wanted chain and ended.
    void proposedChainIsBuiltInstalledAndFollowed()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(bringToReady(world, tuning));
        QVERIFY(tuning.isTuningBaselineCurrent());
        QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("preparing"));
        QVERIFY(buildFinished(world));
        const std::shared_ptr<TuningGraphJob> job = world.posted.back();
        QVERIFY(job->worker);
        QCOMPARE(job->comparisonToken, quint64(1));
        // Zero because the live chain is still the original; the job therefore builds the proposal
        // as the other side.
        QCOMPARE(job->formalIsProposed, quint8(0));
        QVERIFY2(job->ready == 1, qPrintable(job->error));

        tuning.pollTuning();
        QCOMPARE(world.starts.size(), std::size_t(1));
        const World::Start &start = world.starts.front();
        QVERIFY(start.graph);
        QCOMPARE(micStages(*start.graph), 1); // the proposal's compressor; the live chain has none
        QCOMPARE(start.token, quint64(1));
        QCOMPARE(start.graphKey, world.graphKey);
        QVERIFY(!start.formalIsProposed);
        QCOMPARE(start.target.endpointId, QStringLiteral("monitor"));
        // The graph went to the engine by move, so the finished job is left without one.
        QVERIFY(!job->graph);
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), kMatching);
        QVERIFY(tuning.comparisonPreparation() == nullptr);

        // Not matched yet: nothing is switched.
        world.report = reportOf(1, 0, false);
        tuning.pollTuning();
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("matching"));
        QVERIFY(world.selections.empty());
        // An older comparison's report is ignored.
        world.report = reportOf(9, 0, true, 3.0);
        tuning.pollTuning();
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("matching"));
        // Matched: the engine is put on the requested chain.
        world.report = reportOf(1, 0, true, 0.25);
        tuning.pollTuning();
        // Token 1, mode 2: the proposal that was asked for before the build, remembered until the
        // first ready report.
        QCOMPARE(world.selections, (std::vector<std::pair<quint64, qint32>>{{1, 2}}));
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("ready"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), kMatched);
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("differenceLu")).toDouble(), 0.25);
        // A non-finite difference keeps the earlier one; mode and readiness still follow.
        world.report = reportOf(1, 2, true, std::numeric_limits<double>::quiet_NaN());
        tuning.pollTuning();
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("mode")).toString(), QStringLiteral("proposed"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("differenceLu")).toDouble(), 0.25);
        world.report = reportOf(1, 2, true, std::numeric_limits<double>::infinity());
        tuning.pollTuning();
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("differenceLu")).toDouble(), 0.25);
        // Two more ready reports came in with mode 2, the chain already wanted, so no selection
        // was repeated.
        QCOMPARE(world.selections.size(), std::size_t(1));

        // While ready, "original" switches the engine at once.
        QVERIFY(compare(tuning, QStringLiteral("original")).value(QStringLiteral("ok")).toBool());
        // No poll lies between the command and this check: once matched, the command itself
        // reaches the engine.
        QCOMPARE(world.selections.back(), (std::pair<quint64, qint32>{1, 1}));
        world.refuseSelect = true;
        QCOMPARE(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("error")).toString(),
                 QStringLiteral("select refused"));
        world.refuseSelect = false;

        QVERIFY(compare(tuning, QStringLiteral("off")).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.ends, 1);
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));
        QVERIFY(!tuning.isComparisonRunning());
        // A report after the end belongs to no comparison.
        tuning.pollTuning();
        // world.report still carries token 1 and says ready, yet it must not bring the ended
        // comparison back.
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));

        // A second comparison takes the next token.
        QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
        // A new number keeps late reports of the first comparison from being taken for the second.
        QCOMPARE(world.posted.back()->comparisonToken, quint64(2));
    }

    // After "tuningApply" the live chain is the proposal, so the original is built.
    void afterApplyTheOriginalIsBuilt()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(bringToReady(world, tuning));
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("ok")).toBool());
        QVERIFY(compare(tuning, QStringLiteral("original")).value(QStringLiteral("ok")).toBool());
        QVERIFY(buildFinished(world));
        QCOMPARE(world.posted.back()->formalIsProposed, quint8(1));
        tuning.pollTuning();
        QCOMPARE(world.starts.size(), std::size_t(1));
        QVERIFY(world.starts.front().formalIsProposed);
        // The chain built is the original with its empty microphone chain, so the count is 0 where
        // the proposal would give 1.
        QCOMPARE(micStages(*world.starts.front().graph), 0);
    }

    // "proposed" asked first and "original" while the build runs: the first ready report switches
    // to the original chain.
    void laterRequestWinsAtTheFirstReadyReport()
    {
        World world;
        world.manualBuild = true;
        TuningControl tuning(world.host());
        QVERIFY(bringToReady(world, tuning));
        QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
        QVERIFY(compare(tuning, QStringLiteral("original")).value(QStringLiteral("ok")).toBool());
        // The second request changes which chain is wanted, while the build already posted goes
        // on; it supplies the side that is not live, whichever is asked for.
        QCOMPARE(world.posted.size(), std::size_t(1)); // no second preparation
        tuning.pollTuning();
        QVERIFY(world.starts.empty()); // not finished yet
        QVERIFY(buildFinished(world));
        tuning.pollTuning();
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("matching"));
        world.report = reportOf(1, 0, true);
        tuning.pollTuning();
        QCOMPARE(world.selections, (std::vector<std::pair<quint64, qint32>>{{1, 1}}));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("during the capture") << "voice" << kStale;
        QTest::newRow("plug-in hosted at the start")
            << "plugin" << QStringLiteral("插件尚不支持健康音频中的完整状态快照；分析和应用仍可用，整链比较暂不可用");
        // Unlike the row above, the instance appears after the baseline was taken, so the baseline
        // is stale and the text differs.
        QTest::newRow("instance added since the baseline") << "pluginAdded" << kStale;
        QTest::newRow("session edited") << "revision" << kStale;
        QTest::newRow("muted") << "muted"
                               << QStringLiteral("请使用明确的正常监听；直播监听、静音或单效果试听期间不比较整链");
        QTest::newRow("monitor follows the live mix")
            << "monitor" << QStringLiteral("请使用明确的正常监听；直播监听、静音或单效果试听期间不比较整链");
        QTest::newRow("no monitor binding") << "unbound" << QStringLiteral("请先绑定明确的监听设备，再比较整链效果");
        QTest::newRow("live chain is neither") << "neither"
                                               << QStringLiteral("当前正式链与原链、提案链均不一致，请重新分析");
        QTest::newRow("worker refuses") << "post" << QStringLiteral("比较控制队列繁忙，正式链保持不变");
    }

    // A request that cannot start answers the reason, shows it as "unavailable" and leaves nothing
    // behind; a request refused after it took a token still used it up.
    void refusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        World world;
        TuningControl tuning(world.host());
        if (fault == QLatin1String("voice")) {
            QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
            tuning.pollTuning();
        } else {
            // Has to be set before the run starts, so that the plug-in belongs to the baseline;
            // the changes below come after the result was accepted.
            world.plugins = fault == QLatin1String("plugin") ? 1 : 0;
            QVERIFY(bringToReady(world, tuning));
        }
        world.plugins += fault == QLatin1String("pluginAdded") ? 1 : 0;
        world.revision += fault == QLatin1String("revision") ? 1 : 0;
        world.muted = fault == QLatin1String("muted");
        world.monitorComparable = fault != QLatin1String("monitor");
        world.hasMonitor = fault != QLatin1String("unbound");
        world.refusePost = fault == QLatin1String("post");
        // The document changes but the revision does not, so the request gets past the stale check
        // and is refused because the live chain matches neither side.
        if (fault == QLatin1String("neither"))
            world.document.insert(QStringLiteral("edited"), true);
        const QJsonObject reply = compare(tuning, QStringLiteral("proposed"));
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), text);
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("unavailable"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), text);
        QVERIFY(!tuning.comparisonPreparation());
        QVERIFY(world.starts.empty());
        // The other rows are refused before a token is taken. A refused post has already used
        // token 1, so the retry below gets 2.
        QCOMPARE(tuning.comparisonSequence(), quint64(fault == QLatin1String("post") ? 1 : 0));
        if (fault == QLatin1String("post")) {
            world.refusePost = false;
            QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
            QCOMPARE(world.posted.back()->comparisonToken, quint64(2));
        }
    }

    void installationRefusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("mute after the build") << "muted" << kNotInstalled;
        QTest::newRow("output bindings moved") << "outputs" << kNotInstalled;
        QTest::newRow("engine installed another graph") << "graph" << kNotInstalled;
        // The engine's own text is shown here, unlike the rows above, which the control refuses by
        // itself.
        QTest::newRow("engine refuses") << "engine" << QStringLiteral("engine refused");
    }

    // Something the built chain rests on moved before the poll installs it: "failed", the graph
    // dropped uninstalled.
    void installationRefusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        World world;
        TuningControl tuning(world.host());
        QVERIFY(bringToReady(world, tuning));
        QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
        QVERIFY(buildFinished(world));
        // The changes fall between the finished build and the poll that would install it, so the
        // conditions have to be checked again at that point.
        world.muted = fault == QLatin1String("muted");
        if (fault == QLatin1String("outputs"))
            world.outputs = QJsonArray();
        world.graphKey += fault == QLatin1String("graph") ? 1 : 0;
        world.refuseStart = fault == QLatin1String("engine");
        tuning.pollTuning();
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("failed"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), text);
        // Only the engine's refusal gets as far as startComparison; in the other rows the control
        // stops before calling it.
        QCOMPARE(world.starts.size(), std::size_t(fault == QLatin1String("engine") ? 1 : 0));
        QVERIFY(!tuning.isComparisonRunning());
        QVERIFY(!world.posted.back()->graph);
        QVERIFY(!tuning.comparisonPreparation());
    }

    // While the audio side is busy a leave stays "clearing" and the chains are refused; the poll
    // ends it once audio settles.
    void leavingWhileAudioIsBusy()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(install(world, tuning));
        world.engaged = true;
        const QJsonObject reply = compare(tuning, QStringLiteral("off"));
        QVERIFY(reply.value(QStringLiteral("ok")).toBool());
        // Tells the caller that the leave was accepted but is not complete; with nothing installed
        // the reply has no such key.
        QVERIFY(reply.value(QStringLiteral("pending")).toBool());
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("clearing"));
        QCOMPARE(compare(tuning, QStringLiteral("original")).value(QStringLiteral("error")).toString(),
                 QStringLiteral("正在安全退出比较，请稍后重试"));
        tuning.pollTuning();
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("clearing"));
        // The poll must not call the engine's end while audio is engaged, so the count stays at 0
        // until the flag drops.
        QCOMPARE(world.ends, 0);
        world.engaged = false;
        tuning.pollTuning();
        QCOMPARE(world.ends, 1);
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));
        QVERIFY(!tuning.comparisonClearing());
    }

    // An end the engine does not confirm reads "failed" and is tried again at every poll.
    void unconfirmedEndIsRetried()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(install(world, tuning));
        world.refuseEnd = true;
        const QJsonObject reply = compare(tuning, QStringLiteral("off"));
        QVERIFY(!reply.value(QStringLiteral("ok")).toBool());
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("failed"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), kEndUnconfirmed);
        tuning.pollTuning();
        tuning.pollTuning();
        // One attempt from the command and one from each of the two polls; the fourth, below, is
        // the one accepted.
        QCOMPARE(world.ends, 3);
        // Until the engine confirms, the comparison still counts as running, although its status
        // reads "failed".
        QVERIFY(tuning.isComparisonRunning());
        world.refuseEnd = false;
        tuning.pollTuning();
        QCOMPARE(world.ends, 4);
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));
        QVERIFY(!tuning.isComparisonRunning());
    }

    void invalidations_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("failed report") << "failed";
        QTest::newRow("session revision moved") << "revision";
        QTest::newRow("input bindings moved") << "bindings";
        QTest::newRow("plug-in instance added") << "plugin";
    }

    // Anything the comparison rests on moving ends it at the next report.
    void invalidations()
    {
        QFETCH(QString, fault);
        World world;
        TuningControl tuning(world.host());
        QVERIFY(install(world, tuning));
        // The report carries token 1 so that the control takes it up. In the rows other than
        // "failed" it is an ordinary unmatched report, and the changed field alone ends the
        // comparison.
        world.report = reportOf(1, 0, false, 0.5, fault == QLatin1String("failed"));
        world.revision += fault == QLatin1String("revision") ? 1 : 0;
        if (fault == QLatin1String("bindings"))
            world.bindings = QJsonArray();
        world.plugins = fault == QLatin1String("plugin") ? 1 : 0;
        tuning.pollTuning();
        QCOMPARE(world.ends, 1);
        // The engine accepted the end, but the status is "failed" and not "off", so the user
        // learns why the comparison stopped.
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("failed"));
        QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), kInvalidated);
        QVERIFY(!tuning.isComparisonRunning());
    }

    // A change of the session through the tuning commands clears the comparison first.
    void tuningCommandsClearFirst()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(install(world, tuning));
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.ends, 1);
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));
        QString error;
        // With nothing left to clear it succeeds without calling the engine again, so the count
        // stays at 1.
        QVERIFY(tuning.clearComparison(error));
        QCOMPARE(world.ends, 1);
    }

    // Cancelling the build: it finishes, not ready, without a message, and is never installed.
    void cancelledBuildIsDropped()
    {
        World world;
        world.manualBuild = true;
        TuningControl tuning(world.host());
        QVERIFY(bringToReady(world, tuning));
        QVERIFY(compare(tuning, QStringLiteral("proposed")).value(QStringLiteral("ok")).toBool());
        QVERIFY(compare(tuning, QStringLiteral("off")).value(QStringLiteral("ok")).toBool());
        // The control must not drop a job that a control thread may still be working on;
        // cancelling marks it, and a poll after it has finished lets it go.
        QVERIFY(tuning.comparisonPreparation()); // still running: kept until it finished
        QVERIFY(buildFinished(world));
        const std::shared_ptr<TuningGraphJob> job = world.posted.back();
        QCOMPARE(job->ready, quint8(0));
        // An empty text keeps a cancelled build from looking like one that failed.
        QVERIFY(job->error.isEmpty());
        tuning.pollTuning();
        QVERIFY(world.starts.empty());
        QCOMPARE(comparisonStatus(tuning), QStringLiteral("off"));
        QVERIFY(!tuning.comparisonPreparation());
    }

    // The difference reported is the two chains' before matching (the original minus the proposal,
    // read from the offsets that bring the louder one down), not what matching left of it; none
    // before the comparison measured or once it failed.
    void chainDifference_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<double>("offsetA");
        QTest::addColumn<double>("offsetB");
        QTest::addColumn<double>("difference");
        const double none = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("aligning") << 0 << 0.0 << 0.0 << none;
        QTest::newRow("measuring") << 1 << 0.0 << 0.0 << none;
        // The difference is offsetB minus offsetA: 0.0 - (-0.75) = 0.75, positive when the
        // original is louder. In the next row -2.5 - 0.0 = -2.5, negative for a louder proposal.
        QTest::newRow("ramping, the original louder") << 2 << -0.75 << 0.0 << 0.75;
        QTest::newRow("verifying, the proposal louder") << 3 << 0.0 << -2.5 << -2.5;
        QTest::newRow("matched") << 4 << -12.0 << 0.0 << 12.0;
        // The offsets alone would give 3.0; the failed state has to suppress it.
        QTest::newRow("failed") << 5 << -3.0 << 0.0 << none;
    }
    void chainDifference()
    {
        QFETCH(int, state);
        QFETCH(double, offsetA);
        QFETCH(double, offsetB);
        QFETCH(double, difference);
        const double reported = tuningChainDifferenceLu(state, {offsetA, offsetB});
        // NaN does not equal itself, so "no difference" is tested with isnan and not by
        // comparison.
        if (std::isnan(difference))
            QVERIFY(std::isnan(reported));
        else
            QCOMPARE(reported, difference);
    }
};

} // namespace test_tuning_comparison

// Starts a QCoreApplication without a GUI, which is enough for the waits here. The moc file has to
// be included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_tuning_comparison::TestTuningComparison)
#include "test_tuning_comparison.moc"
