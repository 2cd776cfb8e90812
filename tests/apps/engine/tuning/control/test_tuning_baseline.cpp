// The plug-in state baseline of a tuning run over real isolated gain plug-ins (ZolvPluginWorker with
// the stateful gain bundle): snapshots taken while they keep processing, the memory quota, a state
// moved between the snapshots and their check, a cancellation, and the baseline's currency.
#include "apps/engine/tuning/control/tuning_control.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/control/control_worker.h"
#include "plugins/isolation/isolated_plugin.h"

#include <QJsonArray>
#include <QTest>

#include <memory>
#include <vector>

namespace test_tuning_baseline {

using namespace zolv::engine;
using zolv::plugins::IsolatedPlugin;

namespace {

const QString kQuota = QStringLiteral("插件完整状态超过比较内存限额；原分析和应用仍可用");
const QString kMoved = QStringLiteral("捕获期间插件参数已改变；原分析和应用仍可用，请重新准备比较");
const QString kStopped = QStringLiteral("插件尚不支持健康音频中的完整状态快照；分析和应用仍可用，整链比较暂不可用");

std::shared_ptr<IsolatedPlugin> gainPlugin(double gain)
{
    zolv::plugins::PrepareOptions options;
    options.workerPath = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
    options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
    options.classId = zolv::vst3fixture::gain::kGainClassId;
    options.initialParameters = {{zolv::vst3fixture::gain::kGain, gain}};
    options.maxBurstFrames = 256;
    options.quantumFrames = 64;
    options.controlTimeoutMs = 10000;
    QString error;
    std::shared_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
    if (!plugin)
        qWarning("gain plug-in refused: %s", qPrintable(error));
    return plugin;
}

TuningPluginEntry entryOf(const QString &key, std::shared_ptr<IsolatedPlugin> plugin)
{
    TuningPluginEntry entry;
    entry.key = key;
    entry.description = QJsonObject{{QStringLiteral("id"), key}, {QStringLiteral("type"), QStringLiteral("vst3")}};
    entry.plugin = std::move(plugin);
    entry.snapshotCapable = entry.plugin != nullptr;
    return entry;
}

// The Runtime as a run's start and its preparing poll see it, with the hosted instances given.
struct BaselineWorld
{
    QJsonObject document;
    QJsonArray bindings{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")}}};
    std::vector<TuningPluginEntry> entries;
    // Baseline tasks the test runs itself when set; on a control thread of their own otherwise.
    bool holdTasks = false;
    std::vector<std::shared_ptr<TuningGraphJob>> held;

    BaselineWorld()
    {
        QString error;
        if (!zolv::session::normalizeSessionDocument(document, zolv::session::defaultSessionDocument(), error))
            qFatal("default session refused: %s", qPrintable(error));
    }

    TuningHost host()
    {
        TuningHost host;
        host.sessionDocument = [this] { return document; };
        host.sessionRevision = [] { return quint64(4); };
        host.inputBindings = [this] { return bindings; };
        host.audioEpoch = [] { return quint64(2); };
        host.safetyMuted = [] { return false; };
        host.audioStarted = [] { return true; };
        host.hasAudioEngine = [] { return true; };
        host.audioEngineRunning = [] { return true; };
        host.calibrationGeneration = [] { return quint64(5); };
        host.discardCalibrationBlocks = [](bool) {};
        host.beginCalibrationCapture = [](quint64, quint64, QString &) { return true; };
        host.takeCalibrationBlocks = [](const std::function<void(quint64, const float *, quint64)> &) {};
        host.audioEngaged = [] { return false; };
        host.referenceMatcherAvailable = [] { return false; };
        host.publishState = [](bool) {};
        host.nowMs = [] { return qint64(1000); };
        host.monitorBindingKey = [] { return quint64(77); };
        host.tuningPluginEntries = [this] { return entries; };
        if (holdTasks)
            host.postBaselineCapture = [this](std::shared_ptr<TuningGraphJob> job, QString &) {
                held.push_back(std::move(job));
                return true;
            };
        return host;
    }
};

QJsonObject startArgs()
{
    return QJsonObject{{QStringLiteral("channelId"), QStringLiteral("channel-mic")},
                       {QStringLiteral("sourceId"), QStringLiteral("source-mic")}};
}

QString statusOf(const TuningControl &tuning)
{
    return tuning.tuningStatus().value(QStringLiteral("status")).toString();
}

QJsonObject comparisonOf(const TuningControl &tuning)
{
    return tuning.tuningStatus().value(QStringLiteral("comparison")).toObject();
}

} // namespace

class TestTuningBaseline : public QObject
{
    Q_OBJECT

private slots:
    // Two live gains snapshotted in key order: each snapshot is the plug-in's current state and
    // marks. The quota is inclusive: states of exactly the quota pass, one byte less refuses them.
    void snapshotsAndTheirQuota()
    {
        QCOMPARE(kTuningBaselineStateQuota, qint64(0x4000000));
        std::shared_ptr<IsolatedPlugin> a = gainPlugin(0.5);
        std::shared_ptr<IsolatedPlugin> b = gainPlugin(0.25);
        QVERIFY(a && b);
        TuningGraphJob job;
        job.plugins = {entryOf(QStringLiteral("fx-a"), a), entryOf(QStringLiteral("fx-b"), b)};
        captureTuningBaseline(job);
        QVERIFY(job.isFinished());
        QVERIFY2(job.ready == 1, qPrintable(job.error + QLatin1Char(' ') + job.detail));
        QVERIFY(job.error.isEmpty());
        qint64 total = 0;
        for (const TuningPluginEntry &entry : job.plugins) {
            const IsolatedPlugin::Statistics now = entry.plugin->statistics();
            QVERIFY(!entry.snapshot.state.isEmpty());
            QVERIFY(entry.snapshot.stateGeneration != 0);
            QCOMPARE(entry.snapshot.stateGeneration, now.stateGeneration);
            QCOMPARE(entry.snapshot.streamGeneration, now.streamGeneration);
            QCOMPARE(entry.snapshot.pluginLatencyFrames, now.pluginLatencyFrames);
            QVERIFY(tuningEntryCurrent(entry));
            total += entry.snapshot.state.size();
        }
        // The two gains' states differ only in their gain value.
        QVERIFY(job.plugins[0].snapshot.state != job.plugins[1].snapshot.state);

        TuningGraphJob exact;
        exact.plugins = {entryOf(QStringLiteral("fx-a"), a), entryOf(QStringLiteral("fx-b"), b)};
        captureTuningBaseline(exact, total);
        QVERIFY2(exact.ready == 1, qPrintable(exact.error));

        TuningGraphJob over;
        over.plugins = {entryOf(QStringLiteral("fx-a"), a), entryOf(QStringLiteral("fx-b"), b)};
        captureTuningBaseline(over, total - 1);
        QVERIFY(over.isFinished());
        QCOMPARE(over.ready, quint8(0));
        QCOMPARE(over.error, kQuota);
    }

    // A parameter set on a live plug-in after its snapshot moves its state generation, which the
    // check after the snapshots sees.
    void stateMovedBeforeTheCheck()
    {
        std::shared_ptr<IsolatedPlugin> gain = gainPlugin(0.5);
        QVERIFY(gain);
        TuningGraphJob job;
        job.plugins = {entryOf(QStringLiteral("fx-a"), gain)};
        QVERIFY(captureTuningSnapshots(job));
        QVERIFY(confirmTuningSnapshots(job));
        QString error;
        QVERIFY2(gain->setParameter(zolv::vst3fixture::gain::kGain, 0.75, 0, error), qPrintable(error));
        QVERIFY(QTest::qWaitFor([&] { return gain->statistics().stateGeneration != job.plugins[0].snapshot.stateGeneration; },
                                5000));
        QVERIFY(!tuningEntryCurrent(job.plugins[0]));
        QVERIFY(!confirmTuningSnapshots(job));
        QCOMPARE(job.error, kMoved);
    }

    // A run started over hosted gains takes its baseline on a control thread and stays current
    // until an instance is added, removed, replaced or moves; its poll goes on to the capture.
    void baselineOfARun()
    {
        BaselineWorld world;
        world.entries = {entryOf(QStringLiteral("fx-a"), gainPlugin(0.5)), entryOf(QStringLiteral("fx-b"), gainPlugin(0.5))};
        QVERIFY(world.entries[0].plugin && world.entries[1].plugin);
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        const std::shared_ptr<TuningGraphJob> baseline = tuning.tuningBaseline();
        QVERIFY(baseline && baseline->worker);
        QVERIFY(QTest::qWaitFor([&] { return baseline->isFinished(); }, 10000));
        QVERIFY2(baseline->ready == 1, qPrintable(baseline->error));
        QVERIFY(tuning.isTuningBaselineCurrent());
        tuning.pollTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("environment"));
        QVERIFY(!comparisonOf(tuning).contains(QStringLiteral("status")) || comparisonOf(tuning).value(QStringLiteral("status")) != QStringLiteral("unavailable"));

        const std::vector<TuningPluginEntry> taken = world.entries;
        world.entries.push_back(entryOf(QStringLiteral("fx-c"), taken[0].plugin));
        QVERIFY(!tuning.isTuningBaselineCurrent()); // added
        world.entries = {taken[0]};
        QVERIFY(!tuning.isTuningBaselineCurrent()); // removed
        world.entries = {taken[0], entryOf(QStringLiteral("fx-b"), gainPlugin(0.5))};
        QVERIFY(!tuning.isTuningBaselineCurrent()); // replaced
        world.entries = taken;
        world.entries[1].description.insert(QStringLiteral("enabled"), false);
        QVERIFY(!tuning.isTuningBaselineCurrent()); // another description
        world.entries = taken;
        world.entries[1].snapshotCapable = false;
        QVERIFY(!tuning.isTuningBaselineCurrent()); // a control job pending
        world.entries = taken;
        QVERIFY(tuning.isTuningBaselineCurrent());
        QString error;
        QVERIFY(taken[1].plugin->setParameter(zolv::vst3fixture::gain::kGain, 0.25, 0, error));
        QVERIFY(QTest::qWaitFor([&] { return !tuning.isTuningBaselineCurrent(); }, 5000)); // moved
    }

    // An instance whose plug-in stopped leaves the baseline finished and not ready at once, the run
    // going on; a run cancelled while its task runs ends with a baseline not ready and no text.
    void stoppedInstanceAndCancel()
    {
        {
            BaselineWorld world;
            world.entries = {entryOf(QStringLiteral("fx-a"), gainPlugin(0.5)), entryOf(QStringLiteral("fx-b"), nullptr)};
            TuningControl tuning(world.host());
            QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
            const std::shared_ptr<TuningGraphJob> baseline = tuning.tuningBaseline();
            QVERIFY(baseline->isFinished() && !baseline->worker);
            QCOMPARE(baseline->ready, quint8(0));
            QCOMPARE(baseline->error, kStopped);
            tuning.pollTuning();
            QCOMPARE(statusOf(tuning), QStringLiteral("environment"));
            QCOMPARE(comparisonOf(tuning).value(QStringLiteral("status")).toString(), QStringLiteral("unavailable"));
            QCOMPARE(comparisonOf(tuning).value(QStringLiteral("message")).toString(), kStopped);
        }
        BaselineWorld world;
        world.holdTasks = true;
        world.entries = {entryOf(QStringLiteral("fx-a"), gainPlugin(0.5))};
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.held.size(), std::size_t(1));
        const std::shared_ptr<TuningGraphJob> job = world.held.front();
        QVERIFY(!job->isFinished());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningCancel"), {}).value(QStringLiteral("ok")).toBool());
        QVERIFY(job->cancelled());
        // A new run waits for the cancelled task to end.
        QVERIFY(!tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        captureTuningBaseline(*job);
        QVERIFY(job->isFinished());
        QCOMPARE(job->ready, quint8(0));
        QVERIFY(job->error.isEmpty());
        QVERIFY(job->plugins[0].snapshot.state.isEmpty());
    }
};

} // namespace test_tuning_baseline

QTEST_GUILESS_MAIN(test_tuning_baseline::TestTuningBaseline)
#include "test_tuning_baseline.moc"
