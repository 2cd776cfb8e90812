// The plug-in state baseline of a tuning run over real isolated gain plug-ins (ZolvPluginWorker with
// the stateful gain bundle): snapshots taken while they keep processing, the memory quota, a state
// moved between the snapshots and their check, a cancellation, and the baseline's currency.
#include "apps/engine/tuning/control/tuning_control.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_validation.h"
#include "core/session/effects/effect_record.h"
#include "core/session/graph/session_graph.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/control/control_worker.h"
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/isolation/prepared_isolated_worker.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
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

const QString kMovedForChain = QStringLiteral("插件完整状态或处理水位已改变；比较已取消，正式链保持不变");
const QString kRefused = QStringLiteral("插件拒绝完整状态或独立比较实例，正式链保持不变");

// A session whose microphone chain holds the gain plug-ins given (effect id, class id), with the
// graph description of the chain.
QJsonObject sessionWithPlugins(const QList<std::pair<QString, QString>> &plugins)
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray effects;
    for (const auto &[id, classId] : plugins) {
        QJsonObject effect = zolv::session::makeEffectRecord(id, QStringLiteral("vst3"));
        QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
        parameters.insert(QStringLiteral("modulePath"), QStringLiteral(ZOLV_TEST_GAIN_BUNDLE));
        parameters.insert(QStringLiteral("classId"), classId);
        effect.insert(QStringLiteral("parameters"), parameters);
        effects.append(effect);
    }
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (int i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QStringLiteral("id")).toString() == QLatin1String("channel-mic")) {
            channel.insert(QStringLiteral("effects"), effects);
            channels.replace(i, channel);
        }
    }
    document.insert(QStringLiteral("channels"), channels);
    QJsonObject normalised;
    QString error;
    if (!zolv::session::normalizeSessionDocument(normalised, document, error))
        qFatal("test session refused: %s", qPrintable(error));
    return normalised;
}

QJsonObject effectOf(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray())
        for (const QJsonValue &effect : channel.toObject().value(QStringLiteral("effects")).toArray())
            if (effect.toObject().value(QStringLiteral("id")).toString() == id)
                return effect.toObject();
    return {};
}

// A preparation of the document's chain over a baseline of the live plug-ins given by effect id.
std::shared_ptr<TuningGraphJob> preparation(const QJsonObject &document,
                                            const QList<std::pair<QString, std::shared_ptr<IsolatedPlugin>>> &live,
                                            const QString &runSafety)
{
    auto job = std::make_shared<TuningGraphJob>();
    for (const auto &[id, plugin] : live) {
        TuningPluginEntry entry = entryOf(id, plugin);
        entry.description = effectOf(document, id);
        job->plugins.push_back(entry);
    }
    TuningGraphJob baseline;
    baseline.plugins = job->plugins;
    captureTuningBaseline(baseline);
    if (baseline.ready != 1)
        qWarning("baseline refused: %s", qPrintable(baseline.error));
    job->plugins = baseline.plugins;
    job->buildDocument = document;
    QString error;
    if (!zolv::session::validateSessionDocument(document, job->description, error))
        qWarning("description refused: %s", qPrintable(error));
    job->workerPath = QStringLiteral(ZOLV_PLUGIN_WORKER);
    job->runSafetyDirectory = runSafety + QStringLiteral("/plugin-run-safety");
    job->quarantineDirectory = runSafety + QStringLiteral("/plugin-quarantine");
    job->worker = zolv::plugins::ControlWorker::create();
    return job;
}

// The fresh plug-ins of a built graph's microphone chain, in stage order.
std::vector<std::shared_ptr<IsolatedPlugin>> chainPlugins(const zolv::session::SessionGraph &graph)
{
    std::vector<std::shared_ptr<IsolatedPlugin>> plugins;
    for (const auto &channel : graph.spec().channels)
        for (const auto &stage : channel.effects)
            if (const auto *worker = dynamic_cast<const zolv::plugins::PreparedIsolatedWorker *>(stage.pluginReference.get()))
                plugins.push_back(worker->plugin());
    return plugins;
}

bool processGone(std::uint32_t pid)
{
    return QTest::qWaitFor([pid] { return ::kill(pid_t(pid), 0) != 0; }, 10000);
}

// Run records still on disk under the run-safety folder.
int runRecords(const QString &root)
{
    int records = 0;
    QDirIterator files(root + QStringLiteral("/plugin-run-safety"), {QStringLiteral("*.json")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        ++records;
    }
    return records;
}

// The gain a plug-in applies, read from the steady part of its output for a constant input.
double playedGain(IsolatedPlugin &plugin)
{
    std::vector<float> input(2 * 256, 0.5f), output(2 * 256, 0.0f);
    double gain = 0.0;
    for (int burst = 0; burst < 8; ++burst) {
        if (plugin.process(input.data(), nullptr, output.data(), 256, plugin.streamGeneration()) != 0)
            return -1.0;
        if (!QTest::qWaitFor([&] { return plugin.statistics().processedBlocks >= plugin.statistics().submittedBlocks; }, 2000))
            return -1.0;
        gain = double(output.back()) / 0.5;
    }
    return gain;
}

// One burst of a constant `level` through a live plug-in, waited for until the worker processed it.
bool baselinePlayLevel(IsolatedPlugin &plugin, float level)
{
    std::vector<float> input(2 * 256, level), output(2 * 256, 0.0f);
    return plugin.process(input.data(), nullptr, output.data(), 256, plugin.streamGeneration()) == 0
        && QTest::qWaitFor([&] { return plugin.statistics().processedBlocks >= plugin.statistics().submittedBlocks; }, 2000);
}

// The output level the worker's controller holds now (the info request takes the returned values over).
double baselineOutputLevel(IsolatedPlugin &plugin)
{
    QByteArray info;
    QString error;
    if (!plugin.info(info, error))
        return -1.0;
    for (const QJsonValue &parameter : QJsonDocument::fromJson(info).object().value(QStringLiteral("parameters")).toArray())
        if (parameter.toObject().value(QStringLiteral("id")).toInt() == int(zolv::vst3fixture::gain::kOutputLevel))
            return parameter.toObject().value(QStringLiteral("value")).toDouble();
    return -1.0;
}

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

    // The chain built from the baseline: every plug-in stage a fresh instance (its own worker
    // process) holding exactly the live instance's state, so it plays at -6 dB like the live gain
    // at 0.5. Dropping the graph stops the fresh workers and closes their run records clean.
    void chainStartsFromTheBaseline()
    {
        QTemporaryDir folder;
        const QJsonObject document = sessionWithPlugins({{QStringLiteral("fx-gain"), QLatin1String(zolv::vst3fixture::gain::kGainClassId)}});
        const std::shared_ptr<IsolatedPlugin> live = gainPlugin(0.5);
        QVERIFY(live);
        std::shared_ptr<TuningGraphJob> job = preparation(document, {{QStringLiteral("fx-gain"), live}}, folder.path());
        QVERIFY(job->worker);
        QVERIFY(job->worker->post([job] { buildComparisonChain(*job); }));
        QVERIFY(QTest::qWaitFor([&] { return job->isFinished(); }, 20000));
        QVERIFY2(job->ready == 1, qPrintable(job->error + QLatin1Char(' ') + job->detail));
        std::vector<std::shared_ptr<IsolatedPlugin>> fresh = chainPlugins(*job->graph);
        QCOMPARE(fresh.size(), std::size_t(1));
        QVERIFY(fresh[0] != live);
        QVERIFY(fresh[0]->workerPid() != live->workerPid());
        IsolatedPlugin::ActiveStateSnapshot restored;
        QString error;
        QVERIFY2(fresh[0]->captureActiveStateSnapshot(restored, error), qPrintable(error));
        QCOMPARE(restored.state, job->plugins[0].snapshot.state);
        QCOMPARE(runRecords(folder.path()), 1);
        QVERIFY(qAbs(playedGain(*fresh[0]) - 0.5) < 1e-6);
        QVERIFY(qAbs(playedGain(*live) - 0.5) < 1e-6);

        const std::uint32_t pid = fresh[0]->workerPid();
        std::weak_ptr<IsolatedPlugin> watched = fresh[0];
        fresh.clear();
        job->graph.reset();
        job.reset();
        QVERIFY(QTest::qWaitFor([&] { return watched.expired(); }, 10000));
        QVERIFY(processGone(pid));
        QVERIFY(QTest::qWaitFor([&] { return runRecords(folder.path()) == 0; }, 10000));
        QVERIFY(live->readiness(-1) == 0);
    }

    // A live gain that keeps playing reports its output level (a read-only parameter) block after
    // block: the levels reach its controller but are no change of its state, so the baseline stays
    // current and the chain, built while the gain goes on metering, passes both re-checks. An edit of
    // its gain after that still makes the baseline stale.
    void meteringLeavesTheBaselineCurrent()
    {
        QTemporaryDir folder;
        const QJsonObject document = sessionWithPlugins({{QStringLiteral("fx-gain"), QLatin1String(zolv::vst3fixture::gain::kGainClassId)}});
        const std::shared_ptr<IsolatedPlugin> live = gainPlugin(0.5);
        QVERIFY(live);
        QVERIFY(baselinePlayLevel(*live, 0.5f));
        QCOMPARE(baselineOutputLevel(*live), 0.25);
        std::shared_ptr<TuningGraphJob> job = preparation(document, {{QStringLiteral("fx-gain"), live}}, folder.path());
        QVERIFY(!job->plugins[0].snapshot.state.isEmpty());
        const std::uint64_t generation = job->plugins[0].snapshot.stateGeneration;

        QVERIFY(baselinePlayLevel(*live, 0.25f));
        QCOMPARE(baselineOutputLevel(*live), 0.125);
        QCOMPARE(live->statistics().stateGeneration, generation);
        QVERIFY(tuningEntryCurrent(job->plugins[0]));
        QVERIFY2(confirmTuningSnapshots(*job), qPrintable(job->error));

        QVERIFY(job->worker->post([job] { buildComparisonChain(*job); }));
        QElapsedTimer building;
        building.start();
        for (int burst = 0; !job->isFinished() && building.elapsed() < 20000; ++burst)
            QVERIFY(baselinePlayLevel(*live, burst % 2 == 0 ? 0.125f : 0.5f));
        QVERIFY(job->isFinished());
        QVERIFY2(job->ready == 1, qPrintable(job->error + QLatin1Char(' ') + job->detail));
        QVERIFY(job->graph);
        QCOMPARE(live->statistics().stateGeneration, generation);
        QVERIFY(recheckTuningSnapshots(*job));

        QString error;
        QVERIFY2(live->setParameter(zolv::vst3fixture::gain::kGain, 0.25, 0, error), qPrintable(error));
        QVERIFY(baselinePlayLevel(*live, 0.5f));
        QVERIFY(QTest::qWaitFor([&] { return !tuningEntryCurrent(job->plugins[0]); }, 5000));
        QVERIFY(!recheckTuningSnapshots(*job));
        QCOMPARE(job->error, kMovedForChain);
    }

    // A live parameter moved since the baseline fails the preparation; a plug-in that refuses to
    // start fails it after the first fresh instance was made, which stops on the control thread,
    // while the refused run stays on record as failed.
    void chainRefusals()
    {
        QTemporaryDir folder;
        {
            const QJsonObject document = sessionWithPlugins({{QStringLiteral("fx-gain"), QLatin1String(zolv::vst3fixture::gain::kGainClassId)}});
            const std::shared_ptr<IsolatedPlugin> live = gainPlugin(0.5);
            std::shared_ptr<TuningGraphJob> job = preparation(document, {{QStringLiteral("fx-gain"), live}}, folder.path());
            QString error;
            QVERIFY(live->setParameter(zolv::vst3fixture::gain::kGain, 0.25, 0, error));
            QVERIFY(QTest::qWaitFor([&] { return live->statistics().stateGeneration != job->plugins[0].snapshot.stateGeneration; }, 5000));
            QVERIFY(job->worker->post([job] { buildComparisonChain(*job); }));
            QVERIFY(QTest::qWaitFor([&] { return job->isFinished(); }, 20000));
            QCOMPARE(job->ready, quint8(0));
            QCOMPARE(job->error, kMovedForChain);
            QVERIFY(!job->graph);
            QCOMPARE(runRecords(folder.path()), 0);
        }
        // The second stage names a class the bundle does not have.
        const QJsonObject document = sessionWithPlugins({{QStringLiteral("fx-a"), QLatin1String(zolv::vst3fixture::gain::kGainClassId)},
                                                         {QStringLiteral("fx-b"), QStringLiteral("5A4F4C56544553544741494E0000FFFF")}});
        std::shared_ptr<TuningGraphJob> job =
            preparation(document, {{QStringLiteral("fx-a"), gainPlugin(0.5)}, {QStringLiteral("fx-b"), gainPlugin(0.5)}}, folder.path());
        QVERIFY(job->worker->post([job] { buildComparisonChain(*job); }));
        QVERIFY(QTest::qWaitFor([&] { return job->isFinished(); }, 20000));
        QCOMPARE(job->ready, quint8(0));
        QCOMPARE(job->error, kRefused);
        QVERIFY(!job->detail.isEmpty());
        QVERIFY(!job->graph);
        // The first fresh instance's record closes clean once it stopped; the refused one stays.
        QVERIFY(QTest::qWaitFor([&] { return runRecords(folder.path()) == 1; }, 10000));
    }
};

} // namespace test_tuning_baseline

QTEST_GUILESS_MAIN(test_tuning_baseline::TestTuningBaseline)
#include "test_tuning_baseline.moc"
