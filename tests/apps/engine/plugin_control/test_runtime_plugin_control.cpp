// The engine's plug-in control on a Runtime with real isolated workers: a "vst3" gain effect is
// prepared into a running plug-in, its parameter op goes through a job into the document, a killed
// worker shows as crashed and "pluginRecover" brings it back; the ops' argument checks; the scan
// command over a scripted scan and the instances it prepares again.
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "apps/engine/plugin_control/jobs/plugin_scan_task.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/state_save/state_save_state.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "plugins/control/control_worker.h"
#include "core/session/document/default_session_document.h"
#include "apps/engine/workspace_import/workspace_import.h"
#include "fixtures/fake_task_plugin.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/vst3/gain_parameters.h"
#include "apps/engine/runtime/runtime_over_fakes.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "../control/runtime_control_link.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cerrno>
#include <signal.h>

namespace test_runtime_plugin_control {

using namespace zolv::engine;
namespace gain = zolv::vst3fixture::gain;

namespace {

const QString kEffect = QStringLiteral("fx-gain");

QString quarantineDirectory()
{
    return writableStorageLocation(QStandardPaths::AppLocalDataLocation) + "/plugin-quarantine";
}

QJsonObject scanOf(Runtime &rt)
{
    return rt.buildStateSnapshot().value("plugins").toObject().value("scan").toObject();
}

// Stands in for the folder walk and the scan processes: each scan waits until it is finished by the
// test or cancelled, then gives the results the test set.
class ScriptedScan
{
public:
    ScriptedScan()
    {
        overridePluginScanModules([this](const PluginScanInputs &inputs) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_inputs = inputs;
                ++m_calls;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            // The cancel flag is polled the way the real scan polls it.
            while (!m_finished && !inputs.cancel->load())
                m_wake.wait_for(lock, std::chrono::milliseconds(5));
            m_finished = false;
            return m_results;
        });
    }
    ~ScriptedScan() { overridePluginScanModules({}); }

    int calls() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    PluginScanInputs lastInputs() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_inputs;
    }
    void setResults(const QJsonArray &results)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_results = results;
    }
    void finish(const QJsonArray &results)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_results = results;
            m_finished = true;
        }
        m_wake.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    PluginScanInputs m_inputs;
    QJsonArray m_results;
    int m_calls = 0;
    bool m_finished = false;
};

QJsonObject gainEffect(const QString &modulePath)
{
    return QJsonObject{{"id", kEffect},
                       {"type", "vst3"},
                       {"enabled", true},
                       {"parameters", QJsonObject{{"modulePath", modulePath},
                                                  {"classId", gain::kGainClassId},
                                                  {"name", "Gain"},
                                                  {"latencyFrames", 0},
                                                  {"tailFrames", 0},
                                                  {"values", QJsonObject{{"0", 1.0}}},
                                                  {"state", ""},
                                                  {"sidechainChannelId", ""}}}};
}

QJsonObject documentWithGain(const QString &modulePath = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                             const std::function<void(QJsonObject &)> &edit = {})
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [&](QJsonObject &owner) {
        QJsonArray effects = owner.value("effects").toArray();
        QJsonObject effect = gainEffect(modulePath);
        if (edit) {
            QJsonObject parameters = effect.value("parameters").toObject();
            edit(parameters);
            effect.insert("parameters", parameters);
        }
        effects.append(effect);
        owner.insert("effects", effects);
    });
    return document;
}

// A copy of a bundle folder under `into`; its path.
QString copyBundle(const QString &bundle, const QString &into)
{
    const QDir source(bundle);
    const QString target = into + "/" + source.dirName();
    QDirIterator files(bundle, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString copy = target + "/" + source.relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(copy).path()) || !QFile::copy(file, copy))
            return {};
        QFile::setPermissions(copy, QFileInfo(file).permissions());
    }
    return QFileInfo(target).isDir() ? QFileInfo(target).canonicalFilePath() : QString();
}

QJsonObject gainValues(const QJsonObject &document)
{
    for (const QJsonValue &channel : document.value("channels").toArray())
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == QJsonValue(kEffect))
                return effect.toObject().value("parameters").toObject().value("values").toObject();
    return {};
}

// Waits for a job's task to end without running the event loop, so that no pass completes it
// meanwhile.
bool controlJobDone(const std::shared_ptr<PluginJob> &job)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (job && !job->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job && job->finished.load(std::memory_order_acquire);
}

} // namespace

class TestRuntimePluginControl : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    std::unique_ptr<QTemporaryDir> m_home;
    fixture::RuntimeOverFakes m_runtime;

    // Each Runtime in a fresh home (run-safety records, plug-in states).
    // With the Runtime's own device work, whose 100 ms tick runs the plug-in pass.
    Runtime &make(bool ownDeviceWork = true)
    {
        {
            releaseRuntime();
            m_home = std::make_unique<QTemporaryDir>(m_folder.filePath("home-XXXXXX"));
            qputenv("XDG_DATA_HOME", QFile::encodeName(m_home->filePath("data")));
            qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home->filePath("cache")));
        }
        // The Runtime's own plug-in control and device work, whose 100 ms tick runs the plug-in pass.
        return m_runtime.make(m_folder.path(), {}, [ownDeviceWork](fixture::SeamFakes &fakes) {
            fakes.ownedPlugins.reset();
            if (ownDeviceWork) {
                fakes.ownedDeviceWork.reset();
                fakes.deviceWork = nullptr;
            }
        });
    }

    // The plug-ins' control threads settle their run records in the home: they end before it goes.
    void releaseRuntime()
    {
        m_runtime.runtime.reset();
        QVERIFY(QTest::qWaitFor([] { return zolv::plugins::liveControlWorkerCount.load() == 0; }, 10000));
    }

    QJsonObject entry(Runtime &rt)
    {
        return rt.buildStateSnapshot().value("plugins").toObject().value("instances").toObject().value(kEffect).toObject();
    }

    // A real scan of the folder into this home's scan cache (what the plug-in manager does before a
    // plug-in is added): every module in it must come out usable.
    bool scanFolder(Runtime &rt, const QString &folder)
    {
        const QJsonObject reply = rt.dispatchControlCommand("pluginScan", {{"directories", QJsonArray{folder}}}, false);
        if (!reply.value("ok").toBool())
            return false;
        if (!QTest::qWaitFor([&] { return scanOf(rt).value("busy") == QJsonValue(false); }, 30000))
            return false;
        const QJsonArray results = scanOf(rt).value("results").toArray();
        bool usable = !results.isEmpty() && scanOf(rt).value("cancelled") == QJsonValue(false);
        for (const QJsonValue &result : results)
            usable = usable && result.toObject().value("ok") == QJsonValue(true);
        if (!usable)
            qWarning().noquote() << QJsonDocument(scanOf(rt)).toJson();
        return usable;
    }
    // The gain bundle alone (a folder with a link to it), scanned.
    bool scanGain(Runtime &rt) { return scanFolder(rt, m_folder.filePath("gain-folder")); }

    // The instance's own message once its control is idle.
    bool waitMessage(Runtime &rt, const QString &message)
    {
        const bool reached = QTest::qWaitFor([&] {
            return rt.sessionGraphState().pluginInstances.at(kEffect).error == message
                && !entry(rt).value("controlBusy").toBool();
        }, 20000);
        if (!reached)
            qWarning().noquote() << QJsonDocument(entry(rt)).toJson();
        return reached;
    }

    // Holds the run admission of the instance `id` until `admitted` is set; every other goes on.
    static void holdRunAdmissionOf(const QString &id, const std::shared_ptr<std::atomic<bool>> &admitted)
    {
        overridePluginRunAdmission([admitted, id](const QString &root, const PluginRunSafety::Request &request, bool retry,
                                                  const std::uint8_t *cancel, QString &runError,
                                                  PluginRunSafety::AdmissionMode mode, const QString &token,
                                                  bool *awaitingRevalidation) {
            while (request.instanceId == id && !admitted->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return PluginRunSafety::acquire(root, request, retry, cancel, runError, mode, token, awaitingRevalidation);
        });
    }

    bool waitReady(Runtime &rt)
    {
        const bool ready = QTest::qWaitFor([&] {
            return entry(rt).value("status") == QJsonValue("ready") && !entry(rt).value("controlBusy").toBool();
        }, 20000);
        if (!ready)
            qWarning().noquote() << QJsonDocument(entry(rt)).toJson();
        return ready;
    }

    // The gain scanned, applied and ready, with no job left (the sound-effect copy's prepare too).
    bool gainSettled(Runtime &rt)
    {
        if (!scanGain(rt))
            return false;
        QString error;
        if (!rt.applySessionGraph(documentWithGain(), error)) {
            qWarning().noquote() << error;
            return false;
        }
        return waitReady(rt) && QTest::qWaitFor([&] { return !ContractAccess::plugins(rt).hasPendingJobs(); }, 15000);
    }

private slots:
    void cleanupTestCase() { releaseRuntime(); }

    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        overridePluginWorkerPath(QStringLiteral(ZOLV_PLUGIN_WORKER));
        // The control sockets of the rows with a connected client.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
        QVERIFY(QDir().mkpath(m_folder.filePath("gain-folder")));
        QVERIFY(QFile::link(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), m_folder.filePath("gain-folder/ZolvTestGain.vst3")));
    }

    // Prepared into a running worker; a parameter change is acknowledged by a job and lands in the
    // document and its undo history; a killed worker reads crashed until the recovery rebuilds it.
    void gainRunsChangesCrashesAndRecovers()
    {
        Runtime &rt = make();
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("starting"));
        QVERIFY(waitReady(rt));
        const double firstPid = entry(rt).value("workerPid").toDouble();
        QVERIFY(firstPid > 0);
        QVERIFY(rt.sessionGraphState().pluginInstances.at(kEffect).runSafety);

        const quint64 revision = rt.sessionRevision();
        QJsonObject reply = rt.dispatchControlCommand(
            "pluginParameter", {{"id", kEffect}, {"parameter", double(gain::kGain)}, {"value", 0.5}, {"offset", 0}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QVERIFY(reply.value("pendingPluginJob").isDouble());
        QTRY_COMPARE_WITH_TIMEOUT(gainValues(rt.sessionDocument()).value("0").toDouble(), 0.5, 10000);
        QCOMPARE(rt.sessionRevision(), revision + 1);
        QCOMPARE(gainValues(rt.sessionGraphState().history.undoEntries().back()).value("0").toDouble(), 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(!entry(rt).value("controlBusy").toBool(), 10000);

        QCOMPARE(::kill(pid_t(firstPid), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(entry(rt).value("status").toString(), QStringLiteral("crashed"), 10000);
        QVERIFY2(entry(rt).value("error").toString().startsWith(QStringLiteral("插件进程异常退出")),
                 QJsonDocument(entry(rt)).toJson().constData());

        // Refused while a job runs on the effect or one of its copies.
        QVERIFY(QTest::qWaitFor([&] {
            reply = rt.dispatchControlCommand("pluginRecover", {{"id", kEffect}}, false);
            return reply.value("error") != QJsonValue(QStringLiteral("插件控制操作尚未结束"));
        }, 10000));
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QVERIFY(reply.value("pendingPluginJob").isDouble());
        QVERIFY(waitReady(rt));
        QVERIFY(entry(rt).value("workerPid").toDouble() != firstPid);
        QCOMPARE(entry(rt).value("error").toString(), QString());
        QCOMPARE(gainValues(rt.sessionDocument()).value("0").toDouble(), 0.5);
    }

    // A session without the gain drops its instance: the worker process ends and is reaped, and the
    // instance's control thread ends, while the Runtime lives on.
    void droppedInstanceEndsItsWorker()
    {
        Runtime &rt = make();
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        const pid_t worker = pid_t(entry(rt).value("workerPid").toDouble());
        QVERIFY(worker > 0);
        QVERIFY(zolv::plugins::liveControlWorkerCount.load() > 0);
        QVERIFY2(rt.applySessionGraph(zolv::session::defaultSessionDocument(), error), qPrintable(error));
        QVERIFY(rt.sessionGraphState().pluginInstances.empty());
        QVERIFY(QTest::qWaitFor([&] { return ::kill(worker, 0) != 0 && errno == ESRCH; }, 10000));
        QVERIFY(QTest::qWaitFor([] { return zolv::plugins::liveControlWorkerCount.load() == 0; }, 10000));
    }

    // The argument checks of "pluginParameter" and "pluginRecover", on a ready gain.
    void opArgumentChecks()
    {
        Runtime &rt = make();
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        const QString invalid = QStringLiteral("自动化参数、值或块内位置无效");
        const QString target = entry(rt).value("parameterTarget").toString();
        const QJsonObject base{{"id", kEffect}, {"parameter", 0}, {"value", 1.0}, {"offset", 63}};
        const auto with = [&](const char *key, const QJsonValue &value) {
            QJsonObject args = base;
            args.insert(QLatin1String(key), value);
            return args;
        };
        const std::pair<QJsonObject, QString> refusals[] = {
            {with("offset", 64), invalid},
            {with("value", 1.0000001), invalid},
            {with("parameter", -1), invalid},
            {with("parameter", 2.5), invalid},
            {with("parameter", "3"), invalid},
            {with("extra", true), invalid},
            {with("target", "0/0"), QStringLiteral("插件实例已更改，旧参数操作已取消")},
            {with("parameter", double(gain::kOutputLevel)), QStringLiteral("插件参数不存在或只读")},
            {with("id", "nothing"), QStringLiteral("VST3 实例不存在")},
        };
        for (const auto &[args, text] : refusals) {
            const QJsonObject reply = rt.dispatchControlCommand("pluginParameter", args, false);
            QVERIFY(!reply.value("ok").toBool());
            QCOMPARE(reply.value("error").toString(), text);
        }
        QJsonObject reply = rt.dispatchControlCommand("pluginParameter", with("target", target), false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QTRY_VERIFY_WITH_TIMEOUT(!entry(rt).value("controlBusy").toBool(), 10000);

        // An editor open needs a window of the connected control client: in process there is none.
        const std::pair<QJsonObject, QString> editorRefusals[] = {
            {{{"id", kEffect}, {"open", true}, {"owner", "0"}}, QStringLiteral("编辑器必须属于当前控制面板窗口")},
            {{{"id", kEffect}, {"open", true}, {"owner", "abc"}}, QStringLiteral("编辑器必须属于当前控制面板窗口")},
            {{{"id", kEffect}, {"open", true}, {"owner", "4194305"}}, QStringLiteral("编辑器必须属于当前控制面板窗口")},
            {{{"id", kEffect}, {"open", true}, {"owner", 4194305}}, QStringLiteral("插件编辑器参数无效")},
            {{{"id", kEffect}, {"open", "true"}, {"owner", "4194305"}}, QStringLiteral("插件编辑器参数无效")},
            {{{"id", kEffect}, {"open", true}}, QStringLiteral("插件编辑器参数无效")},
        };
        for (const auto &[args, text] : editorRefusals) {
            const QJsonObject refused = rt.dispatchControlCommand("pluginEditor", args, false);
            QVERIFY(!refused.value("ok").toBool());
            QCOMPARE(refused.value("error").toString(), text);
        }

        reply = rt.dispatchControlCommand("pluginRecover", {{"id", kEffect}, {"extra", 1}}, false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("恢复插件参数无效"));
        reply = rt.dispatchControlCommand("pluginRecover", {{"id", "source-only"}}, false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("VST3 实例不存在"));
    }

    // The scan's arguments: at most 16 absolute folders, an optional bool "retry" and nothing else; a
    // refused scan leaves the published outcome alone. One scan at a time: it shows busy while it
    // runs, a second is refused until its outcome is in, and a cancel ends it as cancelled.
    void scanArgumentsAndOneScanAtATime()
    {
        Runtime &rt = make(false);
        ScriptedScan scripted;
        const QString scanArguments = QStringLiteral("扫描需要最多十六个本地插件目录");
        const QString badFolder = QStringLiteral("插件扫描目录无效");
        QJsonArray sixteen;
        for (int index = 0; index < 16; ++index)
            sixteen.append(m_folder.filePath(QStringLiteral("folder-%1").arg(index)));
        QJsonArray seventeen = sixteen;
        seventeen.append(m_folder.filePath(QStringLiteral("folder-16")));
        const std::pair<QJsonObject, QString> refusals[] = {
            {{{"directories", seventeen}}, scanArguments},
            {{{"directories", QJsonArray()}, {"retry", "true"}}, scanArguments},
            {{{"directories", QJsonArray()}, {"extra", true}}, scanArguments},
            {{{"retry", false}}, scanArguments},
            {{{"directories", m_folder.path()}}, scanArguments},
            {{{"directories", QJsonArray{5}}}, badFolder},
            {{{"directories", QJsonArray{"relative/folder"}}}, badFolder},
            {{{"directories", QJsonArray{m_folder.path(), ""}}}, badFolder},
        };
        for (const auto &[args, text] : refusals) {
            const QJsonObject reply = rt.dispatchControlCommand("pluginScan", args, false);
            QCOMPARE(reply.value("ok"), QJsonValue(false));
            QCOMPARE(reply.value("error").toString(), text);
        }
        QCOMPARE(scanOf(rt), QJsonObject());
        QCOMPARE(rt.dispatchControlCommand("pluginScanCancel", {{"now", true}}, false).value("error").toString(),
                 QStringLiteral("取消扫描不接受参数"));
        QCOMPARE(rt.dispatchControlCommand("pluginScanCancel", {}, false).value("ok"), QJsonValue(true));
        QCOMPARE(scanOf(rt), QJsonObject());
        QCOMPARE(scripted.calls(), 0);

        // Sixteen folders with the retry flag: the task gets them with the engine's folders.
        QJsonObject reply = rt.dispatchControlCommand("pluginScan", {{"directories", sixteen}, {"retry", true}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QCOMPARE(scanOf(rt), (QJsonObject{{"busy", true}, {"results", QJsonArray()}}));
        QTRY_COMPARE(scripted.calls(), 1);
        const PluginScanInputs inputs = scripted.lastInputs();
        QCOMPARE(inputs.directories.size(), 16);
        QCOMPARE(inputs.directories.first(), sixteen.first().toString());
        QVERIFY(inputs.retry);
        QCOMPARE(inputs.workerPath, QStringLiteral(ZOLV_PLUGIN_WORKER));
        QCOMPARE(inputs.cacheDirectory, writableStorageLocation(QStandardPaths::CacheLocation) + "/plugins");
        QCOMPARE(inputs.quarantineDirectory, quarantineDirectory());
        reply = rt.dispatchControlCommand("pluginScan", {{"directories", QJsonArray()}}, false);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("插件扫描尚未结束"));
        const QJsonArray results{QJsonObject{{"ok", false}, {"path", "/nowhere/A.vst3"}, {"reason", "load"}}};
        scripted.finish(results);
        QTRY_COMPARE(scanOf(rt), (QJsonObject{{"busy", false}, {"cancelled", false}, {"results", results}}));

        // Right after the outcome another scan may start; a cancel ends it with what it had.
        reply = rt.dispatchControlCommand("pluginScan", {{"directories", QJsonArray()}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QTRY_COMPARE(scripted.calls(), 2);
        QVERIFY(!scripted.lastInputs().retry);
        scripted.setResults(results);
        QCOMPARE(rt.dispatchControlCommand("pluginScanCancel", {}, false).value("ok"), QJsonValue(true));
        QTRY_COMPARE(scanOf(rt), (QJsonObject{{"busy", false}, {"cancelled", true}, {"results", results}}));
    }

    // An instance held back because its module's scan was disabled is prepared again by a complete
    // scan that found the module usable: not by a cancelled one, nor by one that lists the module
    // failed, disabled or quarantined.
    void finishedScanPreparesHeldBackInstances()
    {
        const QString bundle = QFileInfo(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)).canonicalFilePath();
        Runtime &rt = make();
        QVERIFY(scanGain(rt));
        QVERIFY(QDir().mkpath(quarantineDirectory()));
        const QString record = quarantineDirectory() + "/"
            + QCryptographicHash::hash(QDir::cleanPath(bundle).toCaseFolded().toUtf8(), QCryptographicHash::Sha256).toHex()
            + ".json";
        {
            QFile file(record);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        const QString scanDisabled = QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件");
        // The instance's own message (the report puts the stopped sound-effect path before it).
        const auto message = [&] { return rt.sessionGraphState().pluginInstances.at(kEffect).error; };
        const bool held = QTest::qWaitFor([&] {
            return message() == scanDisabled && !entry(rt).value("controlBusy").toBool();
        }, 20000);
        QVERIFY2(held, QJsonDocument(entry(rt)).toJson().constData());
        QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("disabled"));
        // From here a prepare would run the plug-in: the rows that must not prepare show it.
        QVERIFY(QFile::remove(record));

        ScriptedScan scripted;
        struct Row
        {
            const char *name;
            QJsonObject record;
            bool cancel;
            bool prepares;
        };
        const Row rows[] = {
            {"failed", {{"ok", false}, {"path", bundle}, {"reason", "load"}}, false, false},
            {"disabled", {{"ok", true}, {"path", bundle}, {"disabled", true}}, false, false},
            {"quarantined", {{"ok", true}, {"path", bundle}, {"quarantined", true}}, false, false},
            {"another module", {{"ok", true}, {"path", m_folder.path()}}, false, false},
            {"cancelled", {{"ok", true}, {"path", bundle}}, true, false},
            {"usable", {{"ok", true}, {"path", bundle}}, false, true},
        };
        for (const Row &row : rows) {
            const QJsonObject reply = rt.dispatchControlCommand("pluginScan", {{"directories", QJsonArray()}}, false);
            QVERIFY2(reply.value("ok").toBool(), row.name);
            scripted.setResults(QJsonArray{row.record});
            if (row.cancel)
                rt.dispatchControlCommand("pluginScanCancel", {}, false);
            else
                scripted.finish(QJsonArray{row.record});
            QTRY_COMPARE(scanOf(rt).value("busy"), QJsonValue(false));
            QCOMPARE(scanOf(rt).value("cancelled").toBool(), row.cancel);
            if (!row.prepares) {
                QTest::qWait(250); // a few passes of the 100 ms tick
                QVERIFY2(!entry(rt).value("controlBusy").toBool(), row.name);
                QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("disabled"));
                QCOMPARE(message(), scanDisabled);
            } else {
                QVERIFY2(waitReady(rt), row.name);
                QVERIFY(entry(rt).value("workerPid").toDouble() > 0);
            }
        }
    }

    // A module runs only when the scan cache vouches for its current contents and its class: a copy
    // of the gain nobody scanned stays unprepared (no worker) until a scan of its folder prepares it;
    // a record for another class, or a module changed since its scan, is refused again until the
    // next scan.
    void onlyAScannedModuleRuns()
    {
        const QString unscanned = QStringLiteral("插件尚未通过扫描验证；保留状态并临时输出干声，请先扫描插件");
        Runtime &rt = make();
        const QString folder = m_home->filePath("unscanned");
        const QString bundle = copyBundle(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), folder);
        QVERIFY(!bundle.isEmpty());
        const auto held = [&](const char *row) {
            QVERIFY2(waitMessage(rt, unscanned), row);
            QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("disabled"));
            QVERIFY2(!rt.sessionGraphState().pluginInstances.at(kEffect).plugin, row);
            QVERIFY2(!rt.sessionGraphState().pluginInstances.at(kEffect).runSafety, row);
        };
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(bundle), error), qPrintable(error));
        held("never scanned");
        // A recovery asks the same question and gets the same answer (asked again while the last job
        // on the effect is still being completed).
        QJsonObject reply;
        QVERIFY(QTest::qWaitFor([&] {
            reply = rt.dispatchControlCommand("pluginRecover", {{"id", kEffect}}, false);
            return reply.value("error") != QJsonValue(QStringLiteral("插件控制操作尚未结束"));
        }, 10000));
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        held("recovered unscanned");

        QVERIFY(scanFolder(rt, folder));
        QVERIFY(waitReady(rt));
        QVERIFY(entry(rt).value("workerPid").toDouble() > 0);

        // The scanned module, asked for a class its scan did not list.
        QVERIFY2(rt.applySessionGraph(documentWithGain(bundle, [](QJsonObject &parameters) {
                     parameters.insert("classId", gain::kCrashClassId);
                 }), error), qPrintable(error));
        held("another class");

        // The right class again, but a module changed since its scan (a fresh instance asks anew).
        {
            QFile added(bundle + "/Contents/Resources/added.txt");
            QVERIFY(QDir().mkpath(QFileInfo(added).path()));
            QVERIFY(added.open(QIODevice::WriteOnly));
            added.write("changed after the scan");
        }
        QVERIFY2(rt.applySessionGraph(documentWithGain(bundle, [](QJsonObject &parameters) {
                     parameters.insert("name", "Gain changed");
                 }), error), qPrintable(error));
        held("changed module");
        QVERIFY(scanFolder(rt, folder));
        QVERIFY(waitReady(rt));
    }

    // A plug-in that stops serving is rebuilt on its own 1000 ms after the pass first sees it, again
    // 5000 ms after it stops a second time, and never a third time; the virtual clock holds still
    // in between.
    void automaticRecoveryOnTheVirtualClock()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        const auto pid = [&] { return entry(rt).value("workerPid").toDouble(); };
        const auto stopServing = [&] {
            rt.sessionGraphState().pluginInstances.at(kEffect).plugin->cancel();
            QTRY_COMPARE(entry(rt).value("status").toString(), QStringLiteral("cancelled"));
        };
        const auto advanceMs = [&](std::int64_t ms) {
            nowNs += ms * 1000000;
            QTest::qWait(350); // a few passes of the 100 ms tick
        };
        struct Round
        {
            std::int64_t delayMs;
            int attemptsAfter;
        };
        for (const Round round : {Round{1000, 1}, Round{5000, 2}}) {
            const double before = pid();
            stopServing();
            advanceMs(0);
            advanceMs(round.delayMs - 1);
            QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("cancelled"));
            QCOMPARE(pid(), before);
            advanceMs(1);
            QVERIFY(waitReady(rt));
            QVERIFY(pid() != before);
            QCOMPARE(entry(rt).value("automaticRecoveryAttempts").toInt(), round.attemptsAfter);
        }
        const double last = pid();
        stopServing();
        advanceMs(0);
        advanceMs(10000);
        QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("cancelled"));
        QCOMPARE(pid(), last);
        QVERIFY(!entry(rt).value("controlBusy").toBool());
    }

    // An automatic prepare that finishes after the user's emergency mute was switched on counts as
    // cancelled: the instance keeps its old plug-in and gets its old control back, the attempt back
    // and a new due time 1000 ms later.
    void automaticPrepareAfterEmergencyMute()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        // The automatic prepare's admission waits for the test.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        overridePluginRunAdmission([gate](const QString &root, const PluginRunSafety::Request &request, bool retry,
                                          const std::uint8_t *cancel, QString &runError,
                                          PluginRunSafety::AdmissionMode mode, const QString &token,
                                          bool *awaitingRevalidation) {
            while (request.instanceId == kEffect && !gate->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return PluginRunSafety::acquire(root, request, retry, cancel, runError, mode, token, awaitingRevalidation);
        });
        // Looked up each time: a graph application replaces the instance map.
        const auto instance = [&]() -> const PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        std::shared_ptr<PluginControl> control = instance().control;
        std::shared_ptr<HostedPlugin> plugin = instance().plugin;
        plugin->cancel();
        QTRY_VERIFY(instance().automaticRecoveryQueuedAt != 0);
        nowNs += std::int64_t(1000) * 1000000;
        QTRY_VERIFY(instance().automaticRecoveryPending);
        QCOMPARE(instance().automaticRecoveryAttempts, 1);
        QVERIFY(instance().control != control);

        rt.setUserEmergency(true);
        gate->store(true);
        QTRY_VERIFY_WITH_TIMEOUT(!instance().automaticRecoveryPending, 20000);
        const PluginInstance &after = instance();
        QCOMPARE(after.control, control);
        QCOMPARE(after.plugin, plugin);
        QCOMPARE(after.automaticRecoveryAttempts, 0);
        QCOMPARE(after.automaticRecoveryQueuedAt, nowNs / 1000000 + 1000);
        QCOMPARE(after.error, QStringLiteral("插件操作已取消，保留上次成功状态"));
        // The test's own references go first: the control threads end with the runtime.
        control.reset();
        plugin.reset();
        releaseRuntime();
        overridePluginRunAdmission({});
    }

    // A prepare refused for lack of control threads waits to be loaded: tried 1000 ms after the pass
    // first sees it and every 1000 ms after, on the virtual clock, until a thread is free.
    void capacityRetryEverySecond()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        const auto nowMs = [&] { return nowNs / 1000000; };
        rt.setPreparedChangeClock([&] { return nowNs; });
        QVERIFY(scanGain(rt));
        std::vector<std::shared_ptr<zolv::plugins::ControlWorker>> taken;
        while (std::shared_ptr<zolv::plugins::ControlWorker> worker = zolv::plugins::ControlWorker::create())
            taken.push_back(std::move(worker));
        QVERIFY(!taken.empty());
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        const auto instance = [&]() -> const PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        QVERIFY(instance().automaticLoadQueued);
        QCOMPARE(instance().error, QStringLiteral("插件控制容量已满；保留状态并等待自动加载"));
        QTRY_COMPARE(instance().automaticRecoveryQueuedAt, nowMs() + 1000);

        // Which of the runtime's loads hold threads or wait for them, should a wait below time out.
        const auto threadsHeld = [&] {
            QStringList held;
            for (const auto &[key, each] : rt.sessionGraphState().pluginInstances)
                held << QStringLiteral("%1: control %2, job %3, queued %4 at %5").arg(key).arg(bool(each.control))
                            .arg(each.control && each.control->currentJob ? each.control->currentJob->kind : QStringLiteral("none"))
                            .arg(each.automaticLoadQueued).arg(each.automaticRecoveryQueuedAt);
            return QStringLiteral("%1 threads live, %2 taken by the test, now %3; %4")
                .arg(zolv::plugins::liveControlWorkerCount.load()).arg(taken.size()).arg(nowMs()).arg(held.join(QStringLiteral("; ")));
        };
        // Due and still full: the try is refused and the next one is due a second later.
        nowNs += std::int64_t(1000) * 1000000;
        QTRY_COMPARE(instance().automaticRecoveryQueuedAt, nowMs() + 1000);
        QVERIFY(instance().automaticLoadQueued);
        QVERIFY(!instance().control);
        // A pass tries one load: the effect's runtime copy, queued as well, is tried (and refused)
        // on a later pass. Once every load due now has had its try, none takes the thread let go
        // below from the held prepare.
        const auto everyDueLoadTried = [&] {
            for (const auto &[key, each] : rt.sessionGraphState().pluginInstances)
                if (each.automaticLoadQueued && each.automaticRecoveryQueuedAt <= nowMs())
                    return false;
            return true;
        };
        QTRY_VERIFY2(everyDueLoadTried(), qPrintable(threadsHeld()));

        // Another effect's prepare, held at its run admission on the one thread let go, is
        // outstanding: the retry waits for it though its time has come, and is tried once it ends.
        const QString heldId = QStringLiteral("fx-a-held"); // before the gain in key order
        auto admitted = std::make_shared<std::atomic<bool>>(false);
        holdRunAdmissionOf(heldId, admitted);
        const auto admitOnExit = qScopeGuard([admitted] { admitted->store(true); });
        taken.pop_back();
        QTRY_VERIFY2(zolv::plugins::liveControlWorkerCount.load() < zolv::plugins::ControlWorker::kMaxLiveWorkers,
                     qPrintable(threadsHeld()));
        QJsonObject document = rt.sessionDocument();
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [&](QJsonObject &owner) {
            QJsonArray effects = owner.value("effects").toArray();
            QJsonObject second = gainEffect(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE));
            second.insert("id", heldId);
            effects.append(second);
            owner.insert("effects", effects);
        });
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        const PluginInstance &held = rt.sessionGraphState().pluginInstances.at(heldId);
        QVERIFY(held.control && held.control->currentJob);
        const std::int64_t due = instance().automaticRecoveryQueuedAt;
        nowNs += std::int64_t(1000) * 1000000;
        QCOMPARE(due, nowMs());
        QTest::qWait(250); // a few passes of the 100 ms tick
        QCOMPARE(instance().automaticRecoveryQueuedAt, due);
        QVERIFY(instance().automaticLoadQueued);
        QVERIFY(!instance().control);
        admitted->store(true);
        // Tried, and refused for want of a thread: due a second later.
        QTRY_COMPARE_WITH_TIMEOUT(instance().automaticRecoveryQueuedAt, nowMs() + 1000, 15000);
        QVERIFY(!instance().control);

        taken.clear();
        QTRY_VERIFY2(zolv::plugins::liveControlWorkerCount.load() < zolv::plugins::ControlWorker::kMaxLiveWorkers,
                     qPrintable(threadsHeld()));
        nowNs += std::int64_t(999) * 1000000;
        QTest::qWait(250); // a few passes of the 100 ms tick
        QVERIFY(!instance().control);
        nowNs += std::int64_t(1) * 1000000;
        QVERIFY(waitReady(rt));
        QVERIFY(!instance().automaticLoadQueued);
        QCOMPARE(instance().automaticRecoveryQueuedAt, std::int64_t(0));
        releaseRuntime();
        overridePluginRunAdmission({});
    }

    // A plug-in that overran its deadline is rebuilt only once audio has been steady for 3000 ms:
    // after its due time it waits while no meter frames arrive, and until 3000 ms of advancing
    // frames with full blocks have passed on the virtual clock.
    void deadlineRecoveryWaitsForSteadyAudio()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        zolv::engine::DeviceFaultTick *tick = rt.faultTick();
        QVERIFY(tick);
        // No engine runs: the test writes the meter report the pass reads.
        tick->fallbackPathMetering = true;
        tick->meters.framePosition = 0;
        tick->meters.blockFrames = 0;

        class OverloadedPlugin final : public HostedPlugin
        {
        public:
            std::uint32_t latencyFrames() const override { return 0; }
            std::uint64_t tailFrames() const override { return 0; }
            int status() const override { return 12; }
            bool workerSettled() const override { return true; }
            Statistics statistics() const override
            {
                Statistics statistics;
                statistics.status = 12;
                statistics.faultReason = 12;
                statistics.controlAvailable = true;
                return statistics;
            }
        };
        PluginInstance &instance = rt.sessionGraphState().pluginInstances.at(kEffect);
        const double before = entry(rt).value("workerPid").toDouble();
        instance.plugin = std::make_shared<OverloadedPlugin>();
        const auto started = [&] {
            const PluginInstance &now = rt.sessionGraphState().pluginInstances.at(kEffect);
            return now.automaticRecoveryAttempts > 0 || now.automaticRecoveryPending;
        };
        QTRY_VERIFY(rt.sessionGraphState().pluginInstances.at(kEffect).automaticRecoveryQueuedAt != 0);
        // Past its due time, without audio.
        nowNs += std::int64_t(1500) * 1000000;
        QTest::qWait(250);
        QVERIFY(!started());

        // Frames advance every 300 ms of the virtual clock (a pass between each two: a missed one
        // only restarts the window); the rebuild waits for 3000 ms of them.
        const std::int64_t firstFrameNs = nowNs;
        const auto feed = [&] {
            nowNs += std::int64_t(300) * 1000000;
            tick->meters.framePosition += 14400;
            tick->meters.blockFrames = 480;
            QTest::qWait(110);
        };
        while (nowNs - firstFrameNs < std::int64_t(2700) * 1000000) {
            feed();
            QVERIFY2(!started(), qPrintable(QStringLiteral("rebuilt %1 ms into the steady audio")
                                                .arg((nowNs - firstFrameNs) / 1000000)));
        }
        QVERIFY(QTest::qWaitFor([&] {
            if (!started())
                feed();
            return started();
        }, 10000));
        QVERIFY((nowNs - firstFrameNs) / 1000000 >= 3000);
        QVERIFY(waitReady(rt));
        QVERIFY(entry(rt).value("workerPid").toDouble() != before);
        QCOMPARE(entry(rt).value("automaticRecoveryAttempts").toInt(), 1);
    }

    // A switched-off effect whose plug-in lost its history is prepared again on its own once per
    // owner generation, binding revision and session revision (no steady audio needed), and the
    // adopted preparation gives its attempt back.
    void inactivePreparationOncePerRevision()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(scanGain(rt));
        QJsonObject document = documentWithGain();
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [](QJsonObject &owner) {
            QJsonArray effects = owner.value("effects").toArray();
            QJsonObject effect = effects.last().toObject();
            effect.insert("enabled", false);
            effects.replace(effects.size() - 1, effect);
            owner.insert("effects", effects);
        });
        QString error;
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        QVERIFY(waitReady(rt));

        class InvalidatedPlugin final : public HostedPlugin
        {
        public:
            std::uint32_t latencyFrames() const override { return 0; }
            std::uint64_t tailFrames() const override { return 0; }
            int status() const override { return 10; }
            bool workerSettled() const override { return true; }
            Statistics statistics() const override
            {
                Statistics statistics;
                statistics.status = 10;
                statistics.controlAvailable = true;
                return statistics;
            }
        };
        const auto instance = [&]() -> PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        const auto invalidateAndWait = [&](std::int64_t dueMs) {
            instance().plugin = std::make_shared<InvalidatedPlugin>();
            QTest::qWait(250); // a few passes of the 100 ms tick
            return instance().automaticRecoveryQueuedAt == (dueMs == 0 ? 0 : nowNs / 1000000 + dueMs);
        };
        const double first = entry(rt).value("workerPid").toDouble();
        QVERIFY(invalidateAndWait(1000));
        nowNs += std::int64_t(1000) * 1000000;
        QVERIFY(waitReady(rt));
        QVERIFY(entry(rt).value("workerPid").toDouble() != first);
        QVERIFY(instance().inactivePreparationDone);
        QCOMPARE(instance().automaticRecoveryAttempts, 0);

        // The same owner, routing and session: passed over, no due time.
        QVERIFY(invalidateAndWait(0));
        nowNs += std::int64_t(5000) * 1000000;
        QTest::qWait(250);
        QCOMPARE(instance().automaticRecoveryQueuedAt, std::int64_t(0));
        QVERIFY(!instance().automaticRecoveryPending);

        // A new session revision (another channel's name changed, the instance stays): once more.
        const quint64 revision = rt.sessionRevision();
        const std::shared_ptr<HostedPlugin> invalidated = instance().plugin;
        document = rt.sessionDocument();
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"),
                           [](QJsonObject &owner) { owner.insert("name", owner.value("name").toString() + " 2"); });
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        QVERIFY(rt.sessionRevision() > revision);
        QCOMPARE(instance().plugin, invalidated);
        QTRY_COMPARE(instance().automaticRecoveryQueuedAt, nowNs / 1000000 + 1000);
        nowNs += std::int64_t(1000) * 1000000;
        QVERIFY(waitReady(rt));
    }

    // A prepare whose run guard refused it while the plug-in awaits revalidation is retried once on
    // its own, with the engine's startup deadline token, after its due time and 3000 ms of steady
    // audio on the virtual clock; a second refusal is not retried again.
    void inactiveRetryAwaitingRevalidation()
    {
        Runtime &rt = make();
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(scanGain(rt));
        zolv::engine::DeviceFaultTick *tick = rt.faultTick();
        QVERIFY(tick);
        tick->fallbackPathMetering = true;
        tick->meters.framePosition = 0;
        tick->meters.blockFrames = 0;

        const QString awaiting = QStringLiteral("插件运行记录等待重新验证");
        struct Admission
        {
            std::mutex mutex;
            std::vector<std::pair<PluginRunSafety::AdmissionMode, QString>> asked;
            int refusals = 0;
        };
        auto admission = std::make_shared<Admission>();
        overridePluginRunAdmission([admission, awaiting](const QString &root, const PluginRunSafety::Request &request,
                                                         bool retry, const std::uint8_t *cancel, QString &error,
                                                         PluginRunSafety::AdmissionMode mode, const QString &token,
                                                         bool *awaitingRevalidation) -> std::shared_ptr<PluginRunSafety> {
            {
                const std::lock_guard<std::mutex> lock(admission->mutex);
                // The effect's own instance (its sound-effect copy is prepared as usual).
                if (request.instanceId == kEffect)
                    admission->asked.emplace_back(mode, token);
                if (request.instanceId == kEffect && admission->refusals > 0) {
                    --admission->refusals;
                    error = awaiting;
                    *awaitingRevalidation = true;
                    return nullptr;
                }
            }
            return PluginRunSafety::acquire(root, request, retry, cancel, error, PluginRunSafety::AdmissionMode::manual,
                                            QString(), awaitingRevalidation);
        });
        const auto asked = [&] {
            const std::lock_guard<std::mutex> lock(admission->mutex);
            return admission->asked;
        };
        const auto instance = [&]() -> const PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        const auto feedUntil = [&](const std::function<bool()> &reached, std::int64_t limitMs) {
            const std::int64_t from = nowNs;
            while (!reached() && nowNs - from < limitMs * 1000000) {
                nowNs += std::int64_t(300) * 1000000;
                tick->meters.framePosition += 14400;
                tick->meters.blockFrames = 480;
                QTest::qWait(110);
            }
            return reached();
        };

        for (const bool refuseAgain : {false, true}) {
            {
                // The first prepare, and in the second round its retry too.
                const std::lock_guard<std::mutex> lock(admission->mutex);
                admission->refusals = refuseAgain ? 2 : 1;
            }
            QString error;
            QVERIFY2(rt.applySessionGraph(documentWithGain(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                                                           [&](QJsonObject &parameters) {
                                                               parameters.insert("name", refuseAgain ? "Gain 2" : "Gain 1");
                                                           }),
                                          error),
                     qPrintable(error));
            QVERIFY2(waitMessage(rt, awaiting), qPrintable(QStringLiteral("round %1").arg(refuseAgain)));
            QVERIFY(instance().disabled);
            QVERIFY(instance().inactiveRetryAllowed);
            const std::size_t before = asked().size();
            // Due 1000 ms after the pass first sees it, then it waits for steady audio.
            QTRY_VERIFY(instance().automaticRecoveryQueuedAt != 0);
            nowNs += std::int64_t(1500) * 1000000;
            QTest::qWait(250);
            QCOMPARE(asked().size(), before);
            const std::int64_t firstFrameNs = nowNs;
            QVERIFY(feedUntil([&] { return asked().size() > before; }, 30000));
            QVERIFY((nowNs - firstFrameNs) / 1000000 >= 3000);
            QCOMPARE(asked().back().first, PluginRunSafety::AdmissionMode::startup);
            QCOMPARE(asked().back().second, rt.engineInstance());
            if (!refuseAgain) {
                QVERIFY(waitReady(rt));
                QVERIFY(entry(rt).value("workerPid").toDouble() > 0);
                QVERIFY(!instance().inactiveRetryAllowed);
                continue;
            }
            QVERIFY(waitMessage(rt, awaiting));
            QVERIFY(instance().inactiveRetryUsed);
            // The one retry is spent: the instance is no candidate (no due time) and nothing more is
            // asked.
            nowNs += std::int64_t(1000) * 1000000;
            QTest::qWait(250);
            QCOMPARE(instance().automaticRecoveryQueuedAt, std::int64_t(0));
            QCOMPARE(asked().size(), before + 1);
        }
        releaseRuntime();
        overridePluginRunAdmission({});
    }

    // The completion on a pass the test drives (the Runtime over the fake device work runs none of
    // its own): a parameter job whose instance was rebuilt meanwhile ends cancelled and the new
    // instance keeps its values; a refresh that reads the document's own values changes nothing and
    // forces no state push; a successful "reconfigure" is followed by one "resume", and when that
    // cannot be admitted the plug-in is silenced with its message.
    void completionOnADrivenPass()
    {
        Runtime &rt = make(false);
        PluginHosting &hosting = ContractAccess::plugins(rt);
        RuntimeControlLink link;
        QVERIFY(link.listen(rt, QStringLiteral("zolv-plugin-control-%1").arg(QCoreApplication::applicationPid())));
        QVERIFY(link.reconnect(rt));
        QVERIFY(scanGain(rt));
        QString error;
        QVERIFY2(rt.applySessionGraph(documentWithGain(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        const auto instance = [&]() -> PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };

        // Rebuilt while its parameter job had finished but was not completed yet.
        QJsonObject reply = rt.dispatchControlCommand(
            "pluginParameter", {{"id", kEffect}, {"parameter", double(gain::kGain)}, {"value", 0.5}, {"offset", 0}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        std::shared_ptr<PluginJob> job = instance().control->currentJob;
        QVERIFY(job);
        QCOMPARE(job->kind, QStringLiteral("pluginParameter"));
        QVERIFY(controlJobDone(job));
        const std::shared_ptr<PluginControl> oldControl = instance().control;
        QVERIFY2(rt.applySessionGraph(documentWithGain(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                                                       [](QJsonObject &parameters) { parameters.insert("name", "Gain rebuilt"); }),
                                      error),
                 qPrintable(error));
        QVERIFY(instance().control != oldControl);
        hosting.drainControlQueue();
        QVERIFY(!oldControl->currentJob);
        QVERIFY(job->cancelled);
        QVERIFY(!job->succeeded);
        QCOMPARE(job->error, QStringLiteral("插件实例或会话已更改，旧操作已取消"));
        QVERIFY(waitReady(rt));
        QCOMPARE(gainValues(rt.sessionDocument()).value("0").toDouble(), 1.0);
        QCOMPARE(instance().parameters.value("values").toObject().value("0").toDouble(), 1.0);

        // A refresh (due at once while the metadata says the editor is open) that reads back the
        // document's own values.
        instance().editorState.insert("editorOpen", true);
        hosting.drainControlQueue();
        job = instance().control->currentJob;
        QVERIFY(job);
        QCOMPARE(job->kind, QStringLiteral("parameterRefresh"));
        QVERIFY(controlJobDone(job));
        const quint64 pushes = rt.stateRevision();
        const quint64 revision = rt.sessionRevision();
        // The job's end pushes the state once; the completion adds no push of its own.
        const QJsonObject document = rt.sessionDocument();
        const std::size_t undo = rt.sessionGraphState().history.undoEntries().size();
        hosting.drainControlQueue();
        QVERIFY(!instance().control->currentJob);
        QVERIFY(job->succeeded);
        QCOMPARE(rt.stateRevision(), pushes + 1);
        QCOMPARE(rt.sessionRevision(), revision);
        QCOMPARE(rt.sessionDocument(), document);
        QCOMPARE(rt.sessionGraphState().history.undoEntries().size(), undo);

        // "reconfigure", then exactly one "resume" on the same control.
        QVERIFY(hosting.dispatchPluginJob(instance(), QStringLiteral("reconfigure"), QJsonObject()));
        job = instance().control->currentJob;
        QVERIFY(controlJobDone(job));
        hosting.drainControlQueue();
        QVERIFY2(job->succeeded, qPrintable(job->error));
        QVERIFY(instance().control->currentJob);
        QCOMPARE(instance().control->currentJob->kind, QStringLiteral("resume"));
        QVERIFY(!instance().control->queuedJob);
        QCOMPARE(instance().error, QString());
        QVERIFY(waitReady(rt));
        QCOMPARE(instance().error, QString());

        // A save waits behind the next "reconfigure": its "resume" cannot be admitted, so the plug-in
        // is cancelled with the busy message and the waiting save starts.
        QVERIFY(hosting.dispatchPluginJob(instance(), QStringLiteral("reconfigure"), QJsonObject()));
        job = instance().control->currentJob;
        reply = rt.dispatchControlCommand("pluginStateSave", {{"id", kEffect}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QVERIFY(instance().control->queuedJob);
        QVERIFY(controlJobDone(job));
        hosting.drainControlQueue();
        QVERIFY2(job->succeeded, qPrintable(job->error));
        QCOMPARE(instance().error, QStringLiteral("插件恢复控制繁忙；保持静音"));
        QCOMPARE(instance().plugin->status(), 8);
        QVERIFY(instance().control->currentJob);
        QCOMPARE(instance().control->currentJob->kind, QStringLiteral("pluginStateSave"));
        QTRY_VERIFY_WITH_TIMEOUT(!instance().control->currentJob, 15000);
        QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("cancelled"));
    }

    // A save tied to a closed editor ("expectedEditor") reaches its job as the request gave it: the
    // state handed out while the plug-in plays commits into the document without a graph rebuild,
    // while one whose plug-in, parameters or editor changed before its completion is refused and
    // leaves the document and the playing plug-in alone. The instance's plug-in is a scripted one in
    // place of the gain, whose worker has no editor.
    void editorBoundSaveCommitsOrIsRefused()
    {
        Runtime &rt = make(false);
        PluginHosting &hosting = ContractAccess::plugins(rt);
        QVERIFY(gainSettled(rt));
        QString error;
        const auto instance = [&]() -> PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        const std::shared_ptr<HostedPlugin> gainPlugin = instance().plugin;
        auto scripted = std::make_shared<fixture::FakeTaskPlugin>();
        scripted->latency = 0;
        scripted->tail = 0;
        scripted->generation = 3;
        scripted->parameterRevision = 7;
        scripted->snapshot.state = QByteArrayLiteral("{\"component\":\"BBBB\",\"controller\":\"\"}");
        scripted->snapshot.stateGeneration = 7;
        scripted->snapshot.streamGeneration = 3;
        scripted->snapshot.workerMark = 21;
        scripted->statisticsReply.stateGeneration = 7;
        QJsonObject info = fixture::fakeParameterSnapshot({{"0", 0.25}}, "7");
        info.insert("editorOpen", false);
        info.insert("editorGeneration", "5");
        info.insert("returnedRevision", "21");
        scripted->infoReply = QJsonDocument(info).toJson(QJsonDocument::Compact);
        instance().plugin = scripted;
        instance().control->plugin = scripted;
        const auto closedEditor = [&] {
            instance().editorState.insert("editorGeneration", "5");
            instance().editorState.insert("editorOpen", false);
            // The worker's parameter revision is known: no refresh is due.
            instance().editorState.insert("parameterRevision", "7");
        };
        closedEditor();
        const QJsonObject expected{{"generation", "5"},
                                   {"instance", QString::number(instance().instanceNumber)},
                                   {"open", false},
                                   {"session", QString::number(hosting.pluginGeneration())}};
        const auto effectParameters = [&] {
            return findSessionEffect(rt.sessionDocument(), kEffect).value("parameters").toObject();
        };
        // Runs one save to its task's end, applies `change` and completes it.
        const auto save = [&](const std::function<void()> &change) -> std::shared_ptr<PluginJob> {
            const QJsonObject reply =
                rt.dispatchControlCommand("pluginStateSave", {{"id", kEffect}, {"expectedEditor", expected}}, false);
            if (!reply.value("ok").toBool() || !instance().control->currentJob) {
                qWarning().noquote() << QJsonDocument(reply).toJson();
                return nullptr;
            }
            std::shared_ptr<PluginJob> job = instance().control->currentJob;
            if (job->arguments.value("expectedEditor") != QJsonValue(expected) || !controlJobDone(job))
                return nullptr;
            change();
            hosting.drainControlQueue();
            return job;
        };

        const QString changed = QStringLiteral("插件实例或状态已变化，本次保存未提交，保留上次保存状态");
        const std::pair<const char *, std::function<void()>> refusals[] = {
            {"stream generation moved", [&] { scripted->generation = 4; }},
            {"parameter revision moved", [&] {
                 scripted->parameterRevision = 8;
                 instance().editorState.insert("parameterRevision", "8");
             }},
            {"another editor", [&] { instance().editorState.insert("editorGeneration", "6"); }},
            {"another plug-in", [&] { instance().plugin = std::make_shared<fixture::FakeTaskPlugin>(); }},
        };
        const QJsonObject before = rt.sessionDocument();
        for (const auto &[name, change] : refusals) {
            const std::shared_ptr<PluginJob> job = save(change);
            QVERIFY2(job, name);
            QVERIFY2(job->editorBound, name);
            QVERIFY2(!job->succeeded, name);
            QCOMPARE(job->error, changed);
            QVERIFY2(!hosting.hasPendingJobs(), name);
            QCOMPARE(instance().error, changed);
            QCOMPARE(rt.sessionDocument(), before);
            // A healthy plug-in keeps playing after a refused editor-bound save.
            QCOMPARE(scripted->cancels.load(), 0);
            scripted->generation = 3;
            scripted->parameterRevision = 7;
            instance().plugin = scripted;
            closedEditor();
        }

        // A duplicate whose plug-in restarted after it handed its state over is refused the same
        // way, and its plug-in plays on.
        const QJsonObject duplicate{{"action", "effect.duplicate"}, {"id", kEffect}, {"newId", "fx-gain-copy"},
                                    {"ownerType", "channel"}, {"ownerId", "channel-effects"}};
        QJsonObject reply = rt.dispatchControlCommand("sessionEdit", duplicate, false);
        QVERIFY2(reply.value("pendingPluginJob").isDouble(), QJsonDocument(reply).toJson().constData());
        std::shared_ptr<PluginJob> duplication = instance().control->currentJob;
        QVERIFY(duplication);
        QCOMPARE(duplication->kind, QStringLiteral("duplicateState"));
        QVERIFY(controlJobDone(duplication));
        scripted->generation = 4;
        hosting.drainControlQueue();
        QVERIFY(!duplication->succeeded);
        QCOMPARE(duplication->error, QStringLiteral("插件状态已改变，请重新复制"));
        QCOMPARE(rt.sessionDocument(), before);
        QCOMPARE(scripted->cancels.load(), 0);
        QVERIFY(!hosting.hasPendingJobs());
        scripted->generation = 3;

        const quint64 revision = rt.sessionRevision();
        const std::size_t undo = rt.sessionGraphState().history.undoEntries().size();
        const qsizetype plainCaptures = scripted->callNames().count("captureState");
        const std::shared_ptr<PluginJob> job = save([] {});
        QVERIFY(job);
        QVERIFY(job->editorBound);
        QVERIFY2(job->succeeded, qPrintable(job->error));
        QCOMPARE(instance().error, QString());
        QVERIFY(scripted->callNames().contains("captureActiveStateSnapshot"));
        QCOMPARE(scripted->callNames().count("captureState"), plainCaptures);
        QCOMPARE(effectParameters().value("state"), QJsonValue(QString::fromUtf8(scripted->snapshot.state)));
        QCOMPARE(effectParameters().value("values").toObject(), (QJsonObject{{"0", 0.25}}));
        QCOMPARE(rt.sessionRevision(), revision + 1);
        QCOMPARE(rt.sessionGraphState().history.undoEntries().size(), undo + 1);
        QCOMPARE(gainValues(rt.sessionGraphState().history.undoEntries().back()).value("0").toDouble(), 1.0);
        // Committed as it plays: the instance keeps its plug-in and control, nothing is prepared.
        QCOMPARE(instance().plugin, std::shared_ptr<HostedPlugin>(scripted));
        QVERIFY(!hosting.hasPendingJobs());
        QCOMPARE(scripted->cancels.load(), 0);

        instance().plugin = gainPlugin;
        instance().control->plugin = gainPlugin;
    }

    // The refusals of "effect.duplicate" of a "vst3" effect, as one table: those answered at once
    // (an instance that needs revalidation, one still preparing, a stored state that cannot be
    // checked now, a module its scan found unusable), and a duplicate whose plug-in handed its state
    // over while a capture, a staged import or the scan's verdict on the module came: refused with
    // the changed-state text, the document as it was and the plug-in playing on. The instance's
    // plug-in is a scripted one in place of the gain, so that a hand-over can be held open.
    void duplicationRefusals()
    {
        Runtime &rt = make(false);
        PluginHosting &hosting = ContractAccess::plugins(rt);
        QVERIFY(gainSettled(rt));
        QString error;
        const auto instance = [&]() -> PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        const std::shared_ptr<HostedPlugin> gainPlugin = instance().plugin;
        auto scripted = std::make_shared<fixture::FakeTaskPlugin>();
        scripted->generation = 3;
        scripted->parameterRevision = 7;
        scripted->statisticsReply.stateGeneration = 7;
        scripted->infoReply = QJsonDocument(fixture::fakeParameterSnapshot({{"0", 0.25}}, "7")).toJson(QJsonDocument::Compact);
        instance().plugin = scripted;
        instance().control->plugin = scripted;
        // The worker's parameter revision is known: no refresh is due.
        instance().editorState.insert("parameterRevision", "7");
        const QJsonObject duplicate{{"action", "effect.duplicate"}, {"id", kEffect}, {"newId", "fx-gain-copy"},
                                    {"ownerType", "channel"}, {"ownerId", "channel-effects"}};
        QJsonObject edit = duplicate;
        edit.remove("action");
        const QJsonObject before = rt.sessionDocument();
        const auto refused = [](const QString &text) { return QJsonObject{{"ok", false}, {"error", text}}; };
        bool &engaged = m_runtime.fakes->deviceWork->engaged;
        const auto setEnabled = [&](bool enabled) {
            fixture::editEntry(ContractAccess::sessionDocument(rt), QStringLiteral("channels"),
                               QStringLiteral("channel-effects"), [&](QJsonObject &owner) {
                                   QJsonArray effects = owner.value("effects").toArray();
                                   QJsonObject effect = effects.last().toObject();
                                   effect.insert("enabled", enabled);
                                   effects.replace(effects.size() - 1, effect);
                                   owner.insert("effects", effects);
                               });
        };

        struct AtOnce
        {
            const char *name;
            std::function<void(bool)> hold; // true: hold, false: let go
            QString error;
            bool throughTheDispatcher;
        };
        std::shared_ptr<HostedPlugin> aside;
        const AtOnce atOnce[] = {
            {"disabled after a fault", [&](bool on) { instance().disabled = on; },
             QStringLiteral("此插件需要重新验证，暂时无法复制"), true},
            {"no plug-in yet", [&](bool on) {
                 if (on)
                     aside = std::exchange(instance().plugin, nullptr);
                 else
                     instance().plugin = std::exchange(aside, nullptr);
             },
             QStringLiteral("插件正在准备，请稍后复制"), true},
            // Off without a plug-in: its stored state would be checked, but no job is admitted while
            // the audio side is engaged (the dispatcher itself refuses every op then).
            {"stored state while the audio side is engaged", [&](bool on) {
                 setEnabled(!on);
                 engaged = on;
                 if (on)
                     aside = std::exchange(instance().plugin, nullptr);
                 else
                     instance().plugin = std::exchange(aside, nullptr);
             },
             QStringLiteral("无法检查插件存档，请稍后复制"), false},
        };
        for (const AtOnce &row : atOnce) {
            row.hold(true);
            QJsonObject reply;
            if (row.throughTheDispatcher)
                reply = rt.dispatchControlCommand("sessionEdit", duplicate, false);
            else
                hosting.duplicatePluginState(reply, edit, isEnabledPluginEffect(rt.sessionDocument(), kEffect));
            row.hold(false);
            QCOMPARE(reply, refused(row.error));
            QVERIFY2(!hosting.hasPendingJobs(), row.name);
            QCOMPARE(rt.sessionDocument(), before);
        }

        // Handed over, then held at its commit.
        const QString changed = QStringLiteral("插件状态已改变，请重新复制");
        const auto handOver = [&](const std::function<void()> &meanwhile) -> std::shared_ptr<PluginJob> {
            const QJsonObject reply = rt.dispatchControlCommand("sessionEdit", duplicate, false);
            if (!reply.value("pendingPluginJob").isDouble() || !instance().control->currentJob) {
                qWarning().noquote() << QJsonDocument(reply).toJson();
                return nullptr;
            }
            std::shared_ptr<PluginJob> job = instance().control->currentJob;
            meanwhile();
            if (!controlJobDone(job))
                return nullptr;
            hosting.drainControlQueue();
            return job;
        };
        const std::pair<const char *, std::function<void(bool)>> holds[] = {
            {"a capture pending", [&](bool on) { m_runtime.fakes->commits->capturePending = on; }},
            {"an import staged", [&](bool on) {
                 ContractAccess::workspaceImport(rt) = on ? std::make_shared<Runtime::WorkspaceImport>() : nullptr;
             }},
        };
        for (const auto &[name, hold] : holds) {
            const std::shared_ptr<PluginJob> job = handOver([&] { hold(true); });
            hold(false);
            QVERIFY2(job, name);
            QCOMPARE(job->kind, QStringLiteral("duplicateState"));
            QVERIFY2(!job->succeeded, name);
            QCOMPARE(job->error, changed);
            QCOMPARE(rt.sessionDocument(), before);
            QVERIFY2(!hosting.hasPendingJobs(), name);
            QCOMPARE(scripted->cancels.load(), 0);
        }

        // The scan's verdict arrives while the hand-over is held open on the control thread.
        ScriptedScan scan;
        auto release = std::make_shared<std::atomic<bool>>(false);
        const auto releaseOnExit = qScopeGuard([release] { release->store(true); });
        scripted->duringCall = [release](const QString &name) {
            while (name == QLatin1String("captureState") && !release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        const std::shared_ptr<PluginJob> job = handOver([&] {
            QVERIFY(rt.dispatchControlCommand("pluginScan", {{"directories", QJsonArray{m_folder.filePath("gain-folder")}}},
                                              false)
                        .value("ok")
                        .toBool());
            scan.finish(QJsonArray{QJsonObject{{"path", QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)}, {"ok", false},
                                               {"reason", "load"}, {"error", "the module does not load"}}});
            QVERIFY(QTest::qWaitFor([&] { return scanOf(rt).value("busy") == QJsonValue(false); }, 10000));
            QVERIFY(!instance().control->currentJob->finished.load());
            release->store(true);
        });
        QVERIFY(job);
        QVERIFY(!job->succeeded);
        QCOMPARE(job->error, changed);
        QCOMPARE(rt.sessionDocument(), before);
        QCOMPARE(scripted->cancels.load(), 0);
        // From now on the verdict refuses at once.
        QCOMPARE(rt.dispatchControlCommand("sessionEdit", duplicate, false),
                 refused(QStringLiteral("此插件扫描失效，请重新验证后复制")));

        instance().plugin = gainPlugin;
        instance().control->plugin = gainPlugin;
    }

    // Switching a crashed plug-in's effect back on prepares a fresh worker first; once that job is
    // adopted the switch is issued again, and the waiting request gets that switch's answer as its
    // one acknowledgement (the job itself sends none).
    void enableAfterACrashAnswersOnce()
    {
        Runtime &rt = make();
        RuntimeControlLink link;
        QVERIFY(link.listen(rt, QStringLiteral("zolv-plugin-enable-%1").arg(QCoreApplication::applicationPid())));
        QVERIFY(link.reconnect(rt));
        QVERIFY(gainSettled(rt));
        const pid_t crashed = pid_t(entry(rt).value("workerPid").toDouble());
        QCOMPARE(::kill(crashed, SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(entry(rt).value("status").toString(), QStringLiteral("crashed"), 10000);
        const auto toggle = [](bool enabled) {
            return QJsonObject{{"action", "effect.update"}, {"id", kEffect}, {"ownerId", "channel-effects"},
                               {"ownerType", "channel"}, {"patch", QJsonObject{{"enabled", enabled}}}};
        };
        const QJsonObject off = link.client->request(1, "sessionEdit", toggle(false));
        QVERIFY2(off.value("ok").toBool(), QJsonDocument(off).toJson().constData());
        QVERIFY(!isEnabledPluginEffect(rt.sessionDocument(), kEffect));
        const quint64 revision = rt.sessionRevision();

        link.client->write(link.client->requestLine(2, "sessionEdit", toggle(true)));
        // The switch waits for its preparation.
        QVERIFY(ControlTestClient::spinUntil([&] { return !rt.heldPluginEnables().empty(); }));
        const std::shared_ptr<PluginJob> preparation = rt.heldPluginEnables().front().job;
        QCOMPARE(preparation->kind, QStringLiteral("prepare"));
        QVERIFY(preparation->arguments.value("enableIntent").isObject());
        const QList<QJsonObject> acks = link.client->acksFromFirst(500);
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.front().value("id"), QJsonValue(2));
        QVERIFY2(acks.front().value("ok").toBool(), QJsonDocument(acks.front()).toJson().constData());
        QVERIFY(!acks.front().contains("pendingPluginJob"));
        QCOMPARE(acks.front().value("sessionRevision"), QJsonValue(double(revision + 1)));
        QVERIFY(isEnabledPluginEffect(rt.sessionDocument(), kEffect));
        QVERIFY(waitReady(rt));
        QVERIFY(entry(rt).value("workerPid").toDouble() > 0);
        QVERIFY(pid_t(entry(rt).value("workerPid").toDouble()) != crashed);
        QVERIFY(preparation->succeeded);
        QVERIFY(rt.heldPluginEnables().empty());
        QVERIFY(!rt.sessionGraphState().pluginInstances.at(kEffect).setAsideControl);
    }

    // "effect.duplicate" of a "vst3" effect: a running plug-in hands its state over through a job and
    // the copy holds that state (what a save of the unchanged original stores) with its values; an
    // effect that is off and runs no plug-in is copied once its stored state was found readable.
    void duplicatedEffectHoldsTheOriginalsState()
    {
        Runtime &rt = make();
        PluginHosting &hosting = ContractAccess::plugins(rt);
        QVERIFY(gainSettled(rt));
        QString error;
        QJsonObject reply = rt.dispatchControlCommand(
            "pluginParameter", {{"id", kEffect}, {"parameter", double(gain::kGain)}, {"value", 0.5}, {"offset", 0}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        const auto parametersOf = [&](const QString &id) {
            return findSessionEffect(rt.sessionDocument(), id).value("parameters").toObject();
        };
        const auto duplicate = [](const QString &id, const QString &newId) {
            return QJsonObject{{"action", "effect.duplicate"}, {"id", id}, {"newId", newId},
                               {"ownerType", "channel"}, {"ownerId", "channel-effects"}};
        };

        // Not behind a job that a duplicate may not wait for.
        PluginInstance &original = rt.sessionGraphState().pluginInstances.at(kEffect);
        QVERIFY(hosting.dispatchPluginJob(original, QStringLiteral("reconfigure"), QJsonObject()));
        const QJsonObject before = rt.sessionDocument();
        reply = rt.dispatchControlCommand("sessionEdit", duplicate(kEffect, "fx-gain-copy"), false);
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", QStringLiteral("插件正在处理其他操作，请稍后复制")}}));
        QCOMPARE(rt.sessionDocument(), before);
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        QVERIFY(waitReady(rt));

        const quint64 revision = rt.sessionRevision();
        reply = rt.dispatchControlCommand("sessionEdit", duplicate(kEffect, "fx-gain-copy"), false);
        QVERIFY2(reply.value("pendingPluginJob").isDouble(), QJsonDocument(reply).toJson().constData());
        QCOMPARE(rt.sessionDocument(), before);
        QTRY_VERIFY_WITH_TIMEOUT(!findSessionEffect(rt.sessionDocument(), "fx-gain-copy").isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        const QJsonObject copy = parametersOf("fx-gain-copy");
        QCOMPARE(rt.sessionRevision(), revision + 1);
        QCOMPARE(rt.sessionGraphState().history.undoEntries().back(), before);
        QCOMPARE(copy.value("values").toObject().value("0").toDouble(), 0.5);
        QCOMPARE(copy.value("modulePath"), parametersOf(kEffect).value("modulePath"));
        QVERIFY(copy.value("state") != QJsonValue(""));
        // The original, unchanged, saved now stores the very state its copy holds.
        reply = rt.dispatchControlCommand("pluginStateSave", {{"id", kEffect}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        QCOMPARE(parametersOf(kEffect).value("state"), copy.value("state"));
        // The copy runs a plug-in of its own.
        QTRY_COMPARE_WITH_TIMEOUT(rt.buildStateSnapshot().value("plugins").toObject().value("instances").toObject()
                                      .value("fx-gain-copy").toObject().value("status").toString(),
                                  QStringLiteral("ready"), 20000);

        // Off and without a plug-in: copied as it is stored, once the stored state reads back.
        QJsonObject document = documentWithGain(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), [&](QJsonObject &parameters) {
            parameters.insert("state", copy.value("state"));
            parameters.insert("values", copy.value("values"));
        });
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [](QJsonObject &owner) {
            QJsonArray effects = owner.value("effects").toArray();
            for (qsizetype index = 0; index < effects.size(); ++index) {
                QJsonObject effect = effects.at(index).toObject();
                if (effect.value("id") == QJsonValue(kEffect))
                    effect.insert("enabled", false);
                effects.replace(index, effect);
            }
            owner.insert("effects", effects);
        });
        // The running graph without the gain, the document with it: the effect has no instance.
        QVERIFY2(rt.applySessionGraph(zolv::session::defaultSessionDocument(), error), qPrintable(error));
        ContractAccess::sessionDocument(rt) = document;
        QVERIFY(!rt.sessionGraphState().pluginInstances.count(kEffect));
        const quint64 storedRevision = rt.sessionRevision();
        reply = rt.dispatchControlCommand("sessionEdit", duplicate(kEffect, "fx-gain-stored"), false);
        QVERIFY2(reply.value("pendingPluginJob").isDouble(), QJsonDocument(reply).toJson().constData());
        QTRY_VERIFY_WITH_TIMEOUT(!findSessionEffect(rt.sessionDocument(), "fx-gain-stored").isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        QCOMPARE(parametersOf("fx-gain-stored"), parametersOf(kEffect));
        QCOMPARE(parametersOf("fx-gain-stored").value("state"), copy.value("state"));
        // One commit of the duplicate, undone back to the document without it (the prepares that
        // follow write their plug-ins' latency, with no undo step of their own).
        QVERIFY(rt.sessionRevision() > storedRevision);
        QCOMPARE(rt.sessionGraphState().history.undoEntries().back(), document);
    }

    // The automatic recovery pass starts nothing while a plug-in state capture, an audio start or
    // another effect's job is outstanding, though the instance's due time has passed; the prepare
    // starts on the first pass after.
    void recoveryWaitsForCaptureAudioStartAndJobs()
    {
        Runtime &rt = make(false);
        PluginHosting &hosting = ContractAccess::plugins(rt);
        std::int64_t nowNs = std::int64_t(1000000) * 1000000;
        rt.setPreparedChangeClock([&] { return nowNs; });
        rt.setAudioRunning(true);
        rt.setUserEmergency(false);
        QVERIFY(gainSettled(rt));
        QString error;
        const auto instance = [&]() -> PluginInstance & { return rt.sessionGraphState().pluginInstances.at(kEffect); };
        instance().plugin->cancel();
        hosting.drainControlQueue();
        QCOMPARE(instance().automaticRecoveryQueuedAt, nowNs / 1000000 + 1000);
        nowNs += std::int64_t(1000) * 1000000;

        bool &capture = m_runtime.fakes->commits->capturePending;
        bool &audioStart = m_runtime.fakes->deviceWork->engaged;
        for (bool *gate : {&capture, &audioStart}) {
            *gate = true;
            hosting.drainControlQueue();
            QVERIFY(!instance().automaticRecoveryPending);
            QCOMPARE(instance().automaticRecoveryAttempts, 0);
            QVERIFY(!hosting.hasPendingJobs());
            *gate = false;
        }

        // A second effect's prepare, held at its run admission, is outstanding: nothing starts
        // until it ends, and then the rebuild does.
        const QString heldId = QStringLiteral("fx-held");
        auto admitted = std::make_shared<std::atomic<bool>>(false);
        holdRunAdmissionOf(heldId, admitted);
        // A failed check leaves no control thread waiting.
        const auto admitOnExit = qScopeGuard([admitted] { admitted->store(true); });
        QJsonObject document = rt.sessionDocument();
        fixture::editEntry(document, QStringLiteral("channels"), QStringLiteral("channel-effects"), [&](QJsonObject &owner) {
            QJsonArray effects = owner.value("effects").toArray();
            QJsonObject second = gainEffect(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE));
            second.insert("id", heldId);
            effects.append(second);
            owner.insert("effects", effects);
        });
        QVERIFY2(rt.applySessionGraph(document, error), qPrintable(error));
        const PluginInstance &held = rt.sessionGraphState().pluginInstances.at(heldId);
        QVERIFY(held.control && held.control->currentJob);
        QCOMPARE(instance().automaticRecoveryQueuedAt, nowNs / 1000000);
        for (int pass = 0; pass < 3; ++pass) {
            nowNs += std::int64_t(1000) * 1000000;
            hosting.drainControlQueue();
            QVERIFY(!instance().automaticRecoveryPending);
            QCOMPARE(instance().automaticRecoveryAttempts, 0);
            QVERIFY(instance().plugin->status() == 8);
        }
        admitted->store(true);
        QTRY_VERIFY_WITH_TIMEOUT(instance().automaticRecoveryPending || instance().automaticRecoveryAttempts == 1, 20000);
        QCOMPARE(instance().automaticRecoveryAttempts, 1);
        QVERIFY(waitReady(rt));
        releaseRuntime();
        overridePluginRunAdmission({});
    }

    // A system suspend asks every session plug-in for its state: the audio stop leaves the plug-in
    // running until its last owner lets it go, its retirement stores its exit state, and the wake
    // writes that state and its values into the document, whose plug-in is prepared from it again.
    void aSleepCarriesThePluginStateOver()
    {
        Runtime &rt = make();
        RuntimeControlLink link;
        QVERIFY(link.listen(rt, QStringLiteral("zolv-plugin-sleep-%1").arg(QCoreApplication::applicationPid())));
        QVERIFY(link.reconnect(rt));
        PluginHosting &hosting = ContractAccess::plugins(rt);
        QVERIFY(gainSettled(rt));
        QString error;
        const QJsonObject reply = rt.dispatchControlCommand(
            "pluginParameter", {{"id", kEffect}, {"parameter", double(gain::kGain)}, {"value", 0.5}, {"offset", 0}}, false);
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
        QTRY_VERIFY_WITH_TIMEOUT(!hosting.hasPendingJobs(), 15000);
        const pid_t slept = pid_t(entry(rt).value("workerPid").toDouble());
        for (const HostedPluginFacts &fact : hosting.hostedPlugins())
            QVERIFY2(fact.hasPowerCapture, qPrintable(fact.id));
        // The document forgets the value the plug-in holds: only the capture brings it back.
        fixture::editEntry(ContractAccess::sessionDocument(rt), QStringLiteral("channels"), QStringLiteral("channel-effects"),
                           [](QJsonObject &owner) {
                               QJsonArray effects = owner.value("effects").toArray();
                               QJsonObject effect = effects.last().toObject();
                               QJsonObject parameters = effect.value("parameters").toObject();
                               parameters.insert("values", QJsonObject{{"0", 1.0}});
                               effect.insert("parameters", parameters);
                               effects.replace(effects.size() - 1, effect);
                               owner.insert("effects", effects);
                           });

        QVERIFY(m_runtime.fakes->power->announceSuspend());
        QVERIFY(rt.wakeSnapshot());
        QCOMPARE(rt.wakeSnapshot()->pluginStates.keys(), QStringList{kEffect});
        QVERIFY(rt.sessionGraphState().pluginInstances.empty());
        // The sleep waits for the capture.
        QVERIFY(m_runtime.fakes->power->suspendHeld());
        // Not cancelled at the stop: the retirement captures it, then its worker ends.
        QTRY_VERIFY_WITH_TIMEOUT(hosting.powerStateCapture(kEffect).value("finished").toBool(), 15000);
        QTRY_VERIFY(!m_runtime.fakes->power->suspendHeld());
        const QJsonObject captured = hosting.powerStateCapture(kEffect);
        QVERIFY2(captured.value("ok").toBool(), qPrintable(captured.value("error").toString()));
        // Inline or a reference into the store, as large as it is.
        QVERIFY(!captured.value("state").isNull() && captured.value("state") != QJsonValue(""));
        QVERIFY(QTest::qWaitFor([&] { return ::kill(slept, 0) != 0 && errno == ESRCH; }, 10000));

        // The wake's own preparation of the plug-in, held at its run admission as on a busy machine,
        // is waited for rather than taken for a plug-in that is not ready.
        auto admitted = std::make_shared<std::atomic<bool>>(false);
        const QString heldId = kEffect;
        holdRunAdmissionOf(heldId, admitted);
        const auto admitOnExit = qScopeGuard([admitted] {
            admitted->store(true);
            overridePluginRunAdmission({});
        });
        QVERIFY(m_runtime.fakes->power->announceResume());
        QTRY_VERIFY_WITH_TIMEOUT(rt.wakeSnapshot() && rt.wakeSnapshot()->sessionPrepared, 15000);
        for (int pass = 0; pass < 5; ++pass) {
            QTest::qWait(50);
            rt.resumeAfterWake();
        }
        QVERIFY(rt.wakeSnapshot());
        QCOMPARE(rt.errorText(), QString());
        admitted->store(true);
        QTRY_VERIFY_WITH_TIMEOUT(!rt.wakeSnapshot(), 15000);
        QCOMPARE(rt.errorText(), QString());
        const QJsonObject parameters = findSessionEffect(rt.sessionDocument(), kEffect).value("parameters").toObject();
        QCOMPARE(parameters.value("state"), captured.value("state"));
        QCOMPARE(parameters.value("values").toObject().value("0").toDouble(), 0.5);
        QVERIFY(waitReady(rt));
        QVERIFY(pid_t(entry(rt).value("workerPid").toDouble()) != slept);
    }

    // A control's receipt is in the Runtime's slots from its first job: an audio stop closes it (the
    // worker takes no further task) and drops the instances, the worker then ends with its plug-in;
    // the next application of the session, which a start makes first, prepares the effect again on a
    // fresh control.
    void anAudioStopClosesTheControls()
    {
        Runtime &rt = make();
        QVERIFY(gainSettled(rt));
        QString error;
        const PluginControlSlots &controlSlots = rt.stateSaves().pluginControlSlots;
        const auto slotted = [&](const std::shared_ptr<ControlCloseReceipt> &receipt) {
            return std::find(controlSlots.begin(), controlSlots.end(), receipt) != controlSlots.end();
        };
        const std::shared_ptr<ControlCloseReceipt> before =
            rt.sessionGraphState().pluginInstances.at(kEffect).control->closeReceipt;
        QVERIFY(slotted(before));
        QCOMPARE(before->word.load() & kControlClosedBit, 0u);
        const pid_t worker = pid_t(entry(rt).value("workerPid").toDouble());

        QVERIFY(rt.dispatchControlCommand("stop", {}, false).value("ok").toBool());
        QVERIFY(rt.sessionGraphState().pluginInstances.empty());
        QVERIFY(before->word.load() & kControlClosedBit);
        QTRY_VERIFY_WITH_TIMEOUT(before->settled(), 10000);
        QVERIFY(QTest::qWaitFor([&] { return ::kill(worker, 0) != 0 && errno == ESRCH; }, 10000));
        // The stop ends once every control thread it closed has settled (the sound-effect copy's too).
        QTRY_VERIFY_WITH_TIMEOUT(!rt.audioDeviceControl()->isAudioEngaged(), 10000);

        QVERIFY2(rt.applySessionGraph(rt.sessionDocument(), error), qPrintable(error));
        QVERIFY(waitReady(rt));
        const std::shared_ptr<ControlCloseReceipt> after =
            rt.sessionGraphState().pluginInstances.at(kEffect).control->closeReceipt;
        QVERIFY(after != before);
        QVERIFY(slotted(after));
        QCOMPARE(after->word.load() & kControlClosedBit, 0u);
        QVERIFY(pid_t(entry(rt).value("workerPid").toDouble()) != worker);
    }

    // The ops while an audio start is outstanding, the editor close answered without a job, and the
    // recoveries that are refused or whose rebuild fails.
    void opsWhileAudioEngagedAndAClosedEditor()
    {
        Runtime &rt = make(false);
        QVERIFY(gainSettled(rt));
        QString error;
        PluginInstance &instance = rt.sessionGraphState().pluginInstances.at(kEffect);
        // The metadata of a closed editor (the gain itself has none).
        instance.editorState.insert("editorGeneration", "3");
        instance.editorState.insert("editorOpen", false);
        const QJsonObject expected{{"generation", "3"},
                                   {"instance", QString::number(instance.instanceNumber)},
                                   {"open", false},
                                   {"session", QString::number(ContractAccess::plugins(rt).pluginGeneration())}};
        const QJsonObject close{{"id", kEffect}, {"open", false}, {"owner", "0"}, {"expectedEditor", expected}};
        const QJsonObject parameter{{"id", kEffect}, {"parameter", double(gain::kGain)}, {"value", 0.5}, {"offset", 0}};
        const QString busy = QStringLiteral("插件控制操作繁忙，请稍后重试");

        m_runtime.fakes->deviceWork->engaged = true;
        for (const auto &[op, args] : {std::pair{"pluginParameter", parameter}, std::pair{"pluginEditor", close},
                                       std::pair{"pluginStateSave", QJsonObject{{"id", kEffect}}}}) {
            // The plug-in ops themselves (the dispatcher in front refuses every op while the audio side
            // is engaged).
            const QJsonObject reply = ContractAccess::plugins(rt).pluginCommand(QString::fromLatin1(op), args);
            QVERIFY2(!reply.value("ok").toBool(), op);
            QCOMPARE(reply.value("error").toString(), busy);
        }
        QVERIFY(!instance.control->currentJob);
        m_runtime.fakes->deviceWork->engaged = false;

        const QJsonObject reply = rt.dispatchControlCommand("pluginEditor", close, false);
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(reply.value("nativeEditorState").toObject(),
                 (QJsonObject{{"instance", expected.value("instance")},
                              {"session", expected.value("session")},
                              {"generation", "3"},
                              {"open", false}}));
        QVERIFY(!reply.contains("pendingPluginJob"));
        QVERIFY(!instance.control->currentJob);
        QVERIFY(!ContractAccess::plugins(rt).hasPendingJobs());

        // A recovery looks only at the effects of channels, sends and mixes: a "vst3" effect in a
        // source's own chain is no instance to recover.
        QJsonObject &live = ContractAccess::sessionDocument(rt);
        const QJsonObject kept = live;
        fixture::editEntry(live, QStringLiteral("sources"), QStringLiteral("source-mic"), [](QJsonObject &source) {
            QJsonObject effect = gainEffect(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE));
            effect.insert("id", "fx-source-only");
            source.insert("effects", QJsonArray{effect});
        });
        QCOMPARE(rt.dispatchControlCommand("pluginRecover", {{"id", "fx-source-only"}}, false).value("error").toString(),
                 QStringLiteral("VST3 实例不存在"));
        live = kept;

        // A rebuild whose graph cannot be applied puts the old instance back as it was.
        const std::shared_ptr<HostedPlugin> plugin = instance.plugin;
        const std::shared_ptr<PluginControl> control = instance.control;
        fixture::editEntry(live, QStringLiteral("channels"), QStringLiteral("channel-effects"), [](QJsonObject &owner) {
            QJsonArray effects = owner.value("effects").toArray();
            effects.append(QJsonObject{{"id", "fx-unknown"}, {"type", "no-such-effect"}, {"enabled", true}});
            owner.insert("effects", effects);
        });
        const QJsonObject refused = rt.dispatchControlCommand("pluginRecover", {{"id", kEffect}}, false);
        QCOMPARE(refused.value("ok"), QJsonValue(false));
        QVERIFY(!refused.value("error").toString().isEmpty());
        live = kept;
        const auto after = rt.sessionGraphState().pluginInstances.find(kEffect);
        QVERIFY(after != rt.sessionGraphState().pluginInstances.end());
        QCOMPARE(after->second.plugin, plugin);
        QCOMPARE(after->second.control, control);
        QVERIFY(!ContractAccess::plugins(rt).hasPendingJobs());
        QCOMPARE(entry(rt).value("status").toString(), QStringLiteral("ready"));
    }
};

} // namespace test_runtime_plugin_control

QTEST_GUILESS_MAIN(test_runtime_plugin_control::TestRuntimePluginControl)
#include "test_runtime_plugin_control.moc"
