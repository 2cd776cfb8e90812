// The job task's early ends, with the run admission replaced: the admission mode and retry flag each
// kind of prepare asks for, the request it names, and what a refusal, a cancel and an unscanned module
// leave in the job; every other kind without a running plug-in, or cancelled before it ran. Then each
// kind against a scripted running plug-in on a real control thread, the editor-bound save, the size
// limits of a save and the large-state slots. The gain bundle is scanned once into a scan cache, so
// that the task's scan test passes for it.
#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "apps/engine/plugin_control/jobs/plugin_metadata.h"
#include "fixtures/fake_task_plugin.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/control/control_worker.h"
#include "plugins/scan/scan_orchestration.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>

namespace test_plugin_job_task {

using namespace zolv::engine;
using Mode = PluginRunSafety::AdmissionMode;

namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// What the task handed to the admission.
struct AdmissionCall
{
    QString root;
    PluginRunSafety::Request request;
    bool retry = false;
    Mode mode = Mode::plain;
    QString token;
};

const QString kStateChanged = QStringLiteral("插件状态在保存期间发生变化，保留上次保存状态，请稍后重试");
const QString kTooLarge = QStringLiteral("插件状态或元数据超出宿主上限，保留上次成功状态");

// A valid state payload whose two streams each hold `bytes` zero bytes in Base64.
QByteArray jobTaskStatePayload(qsizetype bytes)
{
    const QByteArray stream = QByteArray(bytes, '\0').toBase64();
    return "{\"component\":\"" + stream + "\",\"controller\":\"" + stream + "\"}";
}

// An info reply of exactly `bytes` bytes: the snapshot with a padding member in front.
QByteArray jobTaskInfoOfSize(const QJsonObject &snapshot, qsizetype bytes)
{
    const QByteArray prefix = "{\"padding\":\"";
    const QByteArray suffix = "\"," + QJsonDocument(snapshot).toJson(QJsonDocument::Compact).mid(1);
    return prefix + QByteArray(bytes - prefix.size() - suffix.size(), 'x') + suffix;
}

} // namespace

class TestPluginJobTask : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    PluginJobTaskRoots m_roots;
    std::optional<AdmissionCall> m_call;
    // What the replaced admission answers.
    QString m_refusal = QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");
    bool m_cancelWhileAdmitting = false;
    bool m_awaitRevalidation = false;
    // The real admission instead of the refusal.
    bool m_realAdmission = false;
    // Whether a large-state slot was free while the admission ran.
    std::optional<bool> m_slotFreeAtAdmission;
    // A state value the store holds as a file (a reference record).
    QJsonValue m_storedState;
    // Told the thread of the next retirement of a prepared plug-in.
    std::mutex m_retirementMutex;
    std::optional<std::promise<std::thread::id>> m_retirement;

    std::future<std::thread::id> expectRetirement()
    {
        std::lock_guard<std::mutex> lock(m_retirementMutex);
        m_retirement.emplace();
        return m_retirement->get_future();
    }

    // Runs the job's task on a control thread of its own; the thread's id, or none when it did not end.
    std::optional<std::thread::id> runOnControlThread(PluginJob &job)
    {
        const std::shared_ptr<zolv::plugins::ControlWorker> worker = zolv::plugins::ControlWorker::create();
        if (!worker)
            return std::nullopt;
        job.taskWorker = worker;
        auto ran = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> thread = ran->get_future();
        if (!worker->post([&job, ran, roots = m_roots] {
                runPluginJobTask(job, roots);
                ran->set_value(std::this_thread::get_id());
            }))
            return std::nullopt;
        if (thread.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::nullopt;
        return thread.get();
    }

    // Every call the plug-in saw ran on the control thread, none on this one.
    static bool callsRanOn(const fixture::FakeTaskPlugin &plugin, std::thread::id thread)
    {
        for (const fixture::FakeTaskPlugin::Call &call : plugin.calls())
            if (call.thread != thread || call.thread == std::this_thread::get_id())
                return false;
        return true;
    }

    std::unique_ptr<PluginJob> prepareJob(const QJsonObject &arguments, const QString &modulePath = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE))
    {
        auto job = std::make_unique<PluginJob>();
        job->kind = QStringLiteral("prepare");
        job->arguments = arguments;
        job->instanceId = QStringLiteral("fx-gain");
        job->taskParameters = QJsonObject{{"modulePath", modulePath},
                                          {"classId", zolv::vst3fixture::gain::kGainClassId},
                                          {"state", ""},
                                          {"sidechainChannelId", ""}};
        return job;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_roots = PluginJobTaskRoots{QStringLiteral(ZOLV_PLUGIN_WORKER), m_folder.filePath("run-safety"),
                                     m_folder.filePath("quarantine"), m_folder.filePath("states"),
                                     m_folder.filePath("cache/plugins")};
        const QJsonArray scanned = scanPluginModules({QFileInfo(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)).canonicalFilePath()},
                                                     m_roots.workerPath, m_roots.scanCacheRoot, 15000, false, nullptr,
                                                     m_roots.quarantineRoot);
        QVERIFY2(scanned.size() == 1 && scanned.first().toObject().value("ok").toBool(),
                 QJsonDocument(scanned).toJson().constData());
        QString error;
        QVERIFY2(zolv::plugins::storePluginState(zolv::plugins::pluginStateStoreOptions(m_roots.stateStoreRoot),
                                                 jobTaskStatePayload(400000), zolv::vst3fixture::gain::kGainClassId,
                                                 m_storedState, error),
                 qPrintable(error));
        QVERIFY(m_storedState.isObject());
        overridePluginRetirementObserver([this] {
            std::lock_guard<std::mutex> lock(m_retirementMutex);
            if (m_retirement)
                m_retirement->set_value(std::this_thread::get_id());
            m_retirement.reset();
        });
        overridePluginRunAdmission([this](const QString &root, const PluginRunSafety::Request &request, bool retry,
                                          const std::uint8_t *cancelFlag, QString &error, Mode mode,
                                          const QString &token, bool *awaitingRevalidation) {
            m_call = AdmissionCall{root, request, retry, mode, token};
            QString slotError;
            m_slotFreeAtAdmission = zolv::plugins::acquireLargeStateSlot(slotError, {}, 0).has_value();
            if (m_realAdmission) {
                std::shared_ptr<PluginRunSafety> guard = PluginRunSafety::acquire(
                    root, request, retry, cancelFlag, error, mode, token, awaitingRevalidation);
                // Cancelled just after the admission.
                if (m_cancelWhileAdmitting)
                    std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(cancelFlag)).store(1);
                return guard;
            }
            if (m_cancelWhileAdmitting)
                std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(cancelFlag)).store(1);
            if (awaitingRevalidation)
                *awaitingRevalidation = m_awaitRevalidation;
            error = m_refusal;
            return std::shared_ptr<PluginRunSafety>();
        });
    }
    void cleanupTestCase()
    {
        overridePluginRunAdmission({});
        overridePluginRetirementObserver({});
    }
    void init()
    {
        m_call.reset();
        m_cancelWhileAdmitting = false;
        m_awaitRevalidation = false;
        m_slotFreeAtAdmission.reset();
        m_realAdmission = false;
    }

    // Manual (1) for a user's prepare and for every retry, automatic (2) for the recovery pass's own
    // rebuild, startup (3) whenever a startup token comes along.
    void admissionModeOfEachPrepare_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << QJsonObject() << int(Mode::manual) << false << QString();
        QTest::newRow("recovery") << QJsonObject{{"retry", true}} << int(Mode::manual) << true << QString();
        QTest::newRow("automatic") << QJsonObject{{"automatic", true}} << int(Mode::automatic) << false << QString();
        QTest::newRow("automatic retry") << QJsonObject{{"automatic", true}, {"retry", true}} << int(Mode::manual) << true
                                         << QString();
        QTest::newRow("startup") << QJsonObject{{"startupDeadlineToken", kToken}} << int(Mode::startup) << false << kToken;
        QTest::newRow("automatic startup") << QJsonObject{{"startupDeadlineToken", kToken}, {"automatic", true}}
                                           << int(Mode::startup) << false << kToken;
    }
    void admissionModeOfEachPrepare()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(int, mode);
        QFETCH(bool, retry);
        QFETCH(QString, token);
        const std::unique_ptr<PluginJob> job = prepareJob(arguments);
        runPluginJobTask(*job, m_roots);
        QVERIFY(m_call);
        QCOMPARE(int(m_call->mode), mode);
        QCOMPARE(m_call->retry, retry);
        QCOMPARE(m_call->token, token);
        // The request names the instance, its module and class, the worker and the disable records.
        QCOMPARE(m_call->root, m_roots.runSafetyRoot);
        QCOMPARE(m_call->request.instanceId, QStringLiteral("fx-gain"));
        QCOMPARE(m_call->request.modulePath, QStringLiteral(ZOLV_TEST_GAIN_BUNDLE));
        QCOMPARE(m_call->request.classId, QString::fromLatin1(zolv::vst3fixture::gain::kGainClassId));
        QCOMPARE(m_call->request.hostPath, m_roots.workerPath);
        QCOMPARE(m_call->request.quarantineDirectory, m_roots.quarantineRoot);
    }

    // A refused admission disables the instance with the admission's text; a cancel during it does
    // not; the revalidation flag comes back; an unscanned module and a job cancelled before it ran
    // never reach the admission.
    void prepareEndsBeforeTheRun_data()
    {
        QTest::addColumn<bool>("cancelBefore");
        QTest::addColumn<bool>("cancelWhileAdmitting");
        QTest::addColumn<bool>("awaitRevalidation");
        QTest::addColumn<bool>("unscanned");
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<QString>("error");
        const QString refusal = m_refusal;
        QTest::newRow("refused") << false << false << false << false << true << true << refusal;
        QTest::newRow("refused awaiting revalidation") << false << false << true << false << true << true << refusal;
        QTest::newRow("cancelled while admitting") << false << true << false << false << true << false << refusal;
        QTest::newRow("unscanned") << false << false << false << true << false << true
                                   << QStringLiteral("插件尚未通过扫描验证；保留状态并临时输出干声，请先扫描插件");
        QTest::newRow("cancelled before") << true << false << false << false << false << false
                                          << QStringLiteral("插件操作已取消");
    }
    void prepareEndsBeforeTheRun()
    {
        QFETCH(bool, cancelBefore);
        QFETCH(bool, cancelWhileAdmitting);
        QFETCH(bool, awaitRevalidation);
        QFETCH(bool, unscanned);
        QFETCH(bool, admitted);
        QFETCH(bool, disabled);
        QFETCH(QString, error);
        m_cancelWhileAdmitting = cancelWhileAdmitting;
        m_awaitRevalidation = awaitRevalidation;
        QString modulePath = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);
        if (unscanned) {
            // A module the scan never saw: an empty bundle folder of its own.
            modulePath = m_folder.filePath("Unscanned.vst3");
            QVERIFY(QDir().mkpath(modulePath + "/Contents"));
        }
        const std::unique_ptr<PluginJob> job = prepareJob({}, modulePath);
        if (cancelBefore)
            job->markCancelled();
        runPluginJobTask(*job, m_roots);
        QCOMPARE(m_call.has_value(), admitted);
        QVERIFY(!job->succeeded);
        QVERIFY(!job->preparedPlugin);
        QVERIFY(!job->preparedGuard);
        QCOMPARE(job->preparedDisabled, disabled);
        QCOMPARE(job->awaitingRevalidation, awaitRevalidation);
        QCOMPARE(job->error, error);
    }

    // Every other kind needs the instance's running plug-in: without one it ends at once with the
    // no-plug-in text, and a job cancelled before its task ran ends with the cancel text, whatever
    // its kind; neither reaches the admission.
    void jobsWithoutAPlugIn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("error");
        const QString noPlugin = QStringLiteral("插件实例已不可用，未执行该操作");
        const QString cancelled = QStringLiteral("插件操作已取消");
        for (const char *kind : {"pluginParameter", "parameterRefresh", "pluginEditor", "pluginStateSave", "captureState",
                                 "reconfigure", "resume", "someOtherKind"}) {
            QTest::newRow(kind) << QString::fromLatin1(kind) << false << noPlugin;
            QTest::newRow(qPrintable(QStringLiteral("%1 cancelled").arg(QLatin1String(kind))))
                << QString::fromLatin1(kind) << true << cancelled;
        }
        QTest::newRow("prepare cancelled") << QStringLiteral("prepare") << true << cancelled;
    }
    void jobsWithoutAPlugIn()
    {
        QFETCH(QString, kind);
        QFETCH(bool, cancelled);
        QFETCH(QString, error);
        const std::unique_ptr<PluginJob> job = prepareJob(QJsonObject{{"parameter", 0}, {"value", 0.5}, {"offset", 0}});
        job->kind = kind;
        if (cancelled)
            job->markCancelled();
        runPluginJobTask(*job, m_roots);
        QVERIFY(!job->succeeded);
        QCOMPARE(job->error, error);
        QVERIFY(!m_call);
        QVERIFY(!job->preparedPlugin);
        QVERIFY(job->stateValue.isUndefined() || job->stateValue.isNull());
    }

    // Each kind against a running plug-in, on a control thread: the operations it calls, in order,
    // with their arguments; on success the results, on failure the operation's message and, for a
    // parameter job, a failed editor close and a failed plain capture, the retirement of an
    // unresponsive worker (and a stop when a state save would have to wait). An exception thrown by an
    // operation ends the job with its text.
    void jobWithARunningPlugIn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("throwing");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");
        const QString none = QStringLiteral("插件操作已取消或未完成");
        const QStringList snapshotCalls{"captureActiveStateSnapshot", "info", "runStatistics"};
        const QJsonObject parameter{{"parameter", 3}, {"value", 0.25}, {"offset", 7}};
        const QJsonObject open{{"open", true}, {"owner", "4194305"}};
        const QJsonObject close{{"open", false}};
        const QString retire = QStringLiteral("retireUnresponsiveWorker");
        QTest::newRow("parameter") << "pluginParameter" << parameter << "" << "" << 1 << ""
                                   << QStringList{"setParameter", "info"};
        QTest::newRow("parameter refused") << "pluginParameter" << parameter << "setParameter" << "" << 1
                                           << "setParameter failed" << QStringList{"setParameter", retire};
        QTest::newRow("parameter without info") << "pluginParameter" << parameter << "info" << "" << 1
                                                << "info failed" << QStringList{"setParameter", "info", retire};
        QTest::newRow("parameter not in the snapshot")
            << "pluginParameter" << QJsonObject{{"parameter", 9}, {"value", 0.5}} << "" << "" << 1
            << "所选插件参数不存在或为只读，未应用更改" << QStringList{"setParameter", "info", retire};
        QTest::newRow("refresh") << "parameterRefresh" << parameter << "" << "" << 1 << "" << QStringList{"info"};
        QTest::newRow("refresh without info") << "parameterRefresh" << parameter << "info" << "" << 1 << "info failed"
                                              << QStringList{"info", retire};
        QTest::newRow("editor open") << "pluginEditor" << open << "" << "" << 1 << ""
                                     << QStringList{"openEditor", "info"};
        QTest::newRow("editor open refused") << "pluginEditor" << open << "openEditor" << "" << 1
                                             << "openEditor failed" << QStringList{"openEditor"};
        QTest::newRow("editor close") << "pluginEditor" << close << "" << "" << 1 << ""
                                      << QStringList{"closeEditor", "info"};
        QTest::newRow("editor close refused") << "pluginEditor" << close << "closeEditor" << "" << 1
                                              << "closeEditor failed" << QStringList{"closeEditor", retire, "stop"};
        QTest::newRow("editor close refused, transport held") << "pluginEditor" << close << "closeEditor" << "" << 11
                                                              << "closeEditor failed" << QStringList{"closeEditor", retire};
        QTest::newRow("state save") << "pluginStateSave" << QJsonObject() << "" << "" << 1 << ""
                                    << QStringList{"captureState", "info"};
        QTest::newRow("state save refused") << "pluginStateSave" << QJsonObject() << "captureState" << "" << 1
                                            << "captureState failed" << QStringList{"captureState", retire};
        QTest::newRow("capture") << "captureState" << QJsonObject() << "" << "" << 1 << ""
                                 << QStringList{"captureState", "info"};
        QTest::newRow("capture without info") << "captureState" << QJsonObject() << "info" << "" << 1 << "info failed"
                                              << QStringList{"captureState", "info", retire};
        QTest::newRow("capture throws") << "captureState" << QJsonObject() << "" << "captureState" << 1
                                        << "captureState threw" << QStringList{"captureState"};
        QTest::newRow("exit state") << "privacyState" << QJsonObject() << "" << "" << 10 << ""
                                    << QStringList{"captureExitState"};
        QTest::newRow("exit state, history intact") << "privacyState" << QJsonObject() << "" << "" << 1 << none
                                                    << QStringList();
        QTest::newRow("exit state refused") << "privacyState" << QJsonObject() << "captureExitState" << "" << 10
                                            << "captureExitState failed" << QStringList{"captureExitState"};
        QTest::newRow("transfer") << "transferState" << QJsonObject() << "" << "" << 1 << "" << snapshotCalls;
        QTest::newRow("transfer, stream moved") << "transferState" << QJsonObject{{"moved", true}} << "" << "" << 1
                                                << none << QStringList{"captureActiveStateSnapshot", "info"};
        QTest::newRow("transfer refused") << "transferState" << QJsonObject() << "captureActiveStateSnapshot" << "" << 1
                                          << "captureActiveStateSnapshot failed"
                                          << QStringList{"captureActiveStateSnapshot"};
        QTest::newRow("duplicate while playing") << "duplicateState" << QJsonObject() << "" << "" << 1 << ""
                                                 << QStringList{"captureActiveStateSnapshot", "info tolerant", "runStatistics"};
        QTest::newRow("duplicate while idle") << "duplicateState" << QJsonObject{{"idle", true}} << "" << "" << 1 << ""
                                              << QStringList{"captureState", "info"};
        QTest::newRow("duplicate while idle refused") << "duplicateState" << QJsonObject{{"idle", true}} << "captureState"
                                                      << "" << 1 << "captureState failed" << QStringList{"captureState"};
        QTest::newRow("reconfigure") << "reconfigure" << QJsonObject() << "" << "" << 1 << "" << QStringList{"reconfigure"};
        QTest::newRow("reconfigure refused") << "reconfigure" << QJsonObject() << "reconfigure" << "" << 1
                                             << "reconfigure failed" << QStringList{"reconfigure"};
        QTest::newRow("reconfigure throws") << "reconfigure" << QJsonObject() << "" << "reconfigure" << 1
                                            << "reconfigure threw" << QStringList{"reconfigure"};
        QTest::newRow("resume") << "resume" << QJsonObject() << "" << "" << 1 << "" << QStringList{"resume"};
        QTest::newRow("resume refused") << "resume" << QJsonObject() << "resume" << "" << 1 << "resume failed"
                                        << QStringList{"resume"};
        QTest::newRow("unknown kind") << "someOtherKind" << QJsonObject() << "" << "" << 1
                                      << "未知插件控制操作，已拒绝执行" << QStringList();
    }
    void jobWithARunningPlugIn()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, failing);
        QFETCH(QString, throwing);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        auto plugin = std::make_shared<fixture::FakeTaskPlugin>();
        if (!failing.isEmpty())
            plugin->failing.insert(failing);
        plugin->throwing = throwing;
        plugin->state.store(status);
        plugin->latency = 128;
        plugin->tail = std::uint64_t(1) << 32;
        // A snapshot of the revision the info reply reports, on the plug-in's stream (or one behind).
        plugin->snapshot.state = plugin->stateBytes;
        plugin->snapshot.stateGeneration = 1;
        plugin->statisticsReply.stateGeneration = 1;
        plugin->generation = arguments.value("moved").toBool() ? 1 : 0;
        const std::unique_ptr<PluginJob> job = prepareJob(arguments);
        job->kind = kind;
        job->taskPlugin = plugin;
        const std::optional<std::thread::id> thread = runOnControlThread(*job);
        QVERIFY(thread);
        QCOMPARE(plugin->callNames(), calls);
        QVERIFY(callsRanOn(*plugin, *thread));
        QCOMPARE(job->error, error);
        QCOMPARE(job->succeeded, error.isEmpty());
        QVERIFY(!m_call);
        if (kind == QLatin1String("pluginParameter")) {
            QCOMPARE(plugin->parameterId, std::uint32_t(arguments.value("parameter").toInt()));
            QCOMPARE(plugin->parameterValue, arguments.value("value").toDouble());
            QCOMPARE(plugin->parameterOffset, std::int32_t(arguments.value("offset").toInt()));
        }
        if (calls.contains("openEditor"))
            QCOMPARE(plugin->editorParent, std::uint64_t(4194305));
        if (job->succeeded && calls.contains("info"))
            QCOMPARE(job->result.value("parameterRevision").toString(), QStringLiteral("1"));
        const bool saved = job->succeeded
            && (calls.contains("captureState") || calls.contains("captureExitState")
                || calls.contains("captureActiveStateSnapshot"));
        QCOMPARE(job->capturedPlugin.lock() == plugin, saved && kind == QLatin1String("duplicateState"));
        QCOMPARE(job->stateValue, saved ? QJsonValue(QString::fromUtf8(plugin->stateBytes)) : QJsonValue());
        QCOMPARE(job->latencyFrames, saved ? 128 : 0);
        QCOMPARE(job->tailFrames, saved ? 2147483647 : 0);
    }

    // A "pluginStateSave" naming the editor it follows takes the state handed out while the plug-in
    // keeps playing, and only when the reply and the plug-in show that very editor closed with
    // nothing changed since the snapshot; each mismatch fails it with the changed-state text and
    // never retires the worker. A plug-in that is not ready saves the plain way.
    void editorBoundSave_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("ok");
        QTest::newRow("matching") << "" << true;
        QTest::newRow("editor still open") << "editorOpen" << false;
        QTest::newRow("another editor") << "editorGeneration" << false;
        QTest::newRow("parameter revision moved") << "parameterRevision" << false;
        QTest::newRow("another returned revision") << "returnedRevision" << false;
        QTest::newRow("stream generation moved") << "streamGeneration" << false;
        QTest::newRow("worker state generation moved") << "stateGeneration" << false;
        QTest::newRow("latency changed") << "latency" << false;
        QTest::newRow("tail changed during the capture") << "tail" << false;
        QTest::newRow("snapshot refused") << "snapshotRefused" << false;
        QTest::newRow("info refused") << "infoRefused" << false;
        QTest::newRow("malformed info") << "malformedInfo" << false;
        QTest::newRow("not ready: a plain save") << "notReady" << true;
    }
    void editorBoundSave()
    {
        QFETCH(QString, change);
        QFETCH(bool, ok);
        auto plugin = std::make_shared<fixture::FakeTaskPlugin>();
        plugin->latency = 64;
        plugin->tail = 4800;
        plugin->generation = change == "streamGeneration" ? 4 : 3;
        plugin->snapshot.state = QByteArrayLiteral("{\"component\":\"BBBB\",\"controller\":\"\"}");
        plugin->snapshot.stateGeneration = 7;
        plugin->snapshot.streamGeneration = 3;
        plugin->snapshot.workerMark = 21;
        plugin->statisticsReply.stateGeneration = change == "stateGeneration" ? 8 : 7;
        plugin->readyForAny = change == "notReady" ? 2 : 0;
        plugin->readyForLatency = change == "latency" ? 2 : 0;
        QJsonObject info = fixture::fakeParameterSnapshot({{"3", 0.25}}, change == "parameterRevision" ? "8" : "7");
        info.insert("editorOpen", change == "editorOpen");
        info.insert("editorGeneration", change == "editorGeneration" ? "6" : "5");
        info.insert("returnedRevision", change == "returnedRevision" ? "20" : "21");
        plugin->infoReply = change == "malformedInfo" ? QByteArray("[]") : QJsonDocument(info).toJson(QJsonDocument::Compact);
        if (change == "snapshotRefused")
            plugin->failing.insert("captureActiveStateSnapshot");
        if (change == "infoRefused")
            plugin->failing.insert("info");
        if (change == "tail") {
            plugin->duringCall = [raw = plugin.get()](const QString &name) {
                if (name == QLatin1String("captureActiveStateSnapshot"))
                    raw->tail = 9600;
            };
        }
        const QJsonObject expected{{"generation", "5"}, {"instance", "4"}, {"open", false}, {"session", "2"}};
        const std::unique_ptr<PluginJob> job = prepareJob(QJsonObject{{"expectedEditor", expected}});
        job->kind = QStringLiteral("pluginStateSave");
        job->taskPlugin = plugin;
        const std::optional<std::thread::id> thread = runOnControlThread(*job);
        QVERIFY(thread);
        QVERIFY(callsRanOn(*plugin, *thread));
        const QStringList calls = plugin->callNames();
        QCOMPARE(job->succeeded, ok);
        QVERIFY(!calls.contains("retireUnresponsiveWorker"));
        QCOMPARE(job->latencyFrames, ok ? 64 : (change == "notReady" ? 0 : 64));
        if (change == "notReady") {
            QVERIFY(!job->editorBound);
            QCOMPARE(calls, (QStringList{"readiness", "captureState", "info"}));
            QCOMPARE(job->stateValue, QJsonValue(QString::fromUtf8(plugin->stateBytes)));
            return;
        }
        QVERIFY(job->editorBound);
        QVERIFY(calls.contains("captureActiveStateSnapshot"));
        QVERIFY(!calls.contains("captureState"));
        if (!ok) {
            // The metadata's own message stands; every other mismatch reads as a changed state.
            QCOMPARE(job->error, change == "malformedInfo" ? QStringLiteral("插件元数据格式无效，请重新读取插件状态") : kStateChanged);
            QCOMPARE(job->stateValue, QJsonValue());
            return;
        }
        QCOMPARE(job->error, QString());
        QVERIFY(calls.contains("info tolerant"));
        QCOMPARE(job->stateValue, QJsonValue(QString::fromUtf8(plugin->snapshot.state)));
        QCOMPARE(job->tailFrames, 4800);
        QCOMPARE(job->capturedStreamGeneration, std::uint64_t(3));
        QCOMPARE(job->capturedParameterRevision, std::uint64_t(7));
        QCOMPARE(job->capturedTailFrames, std::uint64_t(4800));
    }

    // The largest state and the largest info reply a save takes, and one byte more of either. One
    // large-state slot is held here all along: the save takes the other and hands it to the store,
    // which would otherwise wait for a third.
    void saveSizeLimits_data()
    {
        QTest::addColumn<qsizetype>("stateBytes");
        QTest::addColumn<qsizetype>("infoBytes");
        QTest::addColumn<QString>("error");
        QTest::newRow("largest state") << qsizetype(44739280) << qsizetype(0) << "";
        QTest::newRow("state one byte more") << qsizetype(44739281) << qsizetype(0) << kTooLarge;
        QTest::newRow("largest info") << qsizetype(0) << qsizetype(2097152) << "";
        QTest::newRow("info one byte more") << qsizetype(0) << qsizetype(2097153) << kTooLarge;
    }
    void saveSizeLimits()
    {
        QFETCH(qsizetype, stateBytes);
        QFETCH(qsizetype, infoBytes);
        QFETCH(QString, error);
        auto plugin = std::make_shared<fixture::FakeTaskPlugin>();
        if (stateBytes) {
            // Two full 16 MiB streams are the largest payload there is.
            plugin->stateBytes = jobTaskStatePayload(16777216);
            QCOMPARE(plugin->stateBytes.size(), qsizetype(44739280));
            if (stateBytes > plugin->stateBytes.size())
                plugin->stateBytes.append(' ');
        }
        if (infoBytes)
            plugin->infoReply = jobTaskInfoOfSize(fixture::fakeParameterSnapshot({{"3", 0.25}}), infoBytes);
        QString slotError;
        const std::optional<zolv::plugins::LargeStateSlot> held = zolv::plugins::acquireLargeStateSlot(slotError, {}, 0);
        QVERIFY(held);
        const std::unique_ptr<PluginJob> job = prepareJob({});
        job->kind = QStringLiteral("captureState");
        job->taskPlugin = plugin;
        QVERIFY(runOnControlThread(*job));
        QCOMPARE(job->error, error);
        QCOMPARE(job->succeeded, error.isEmpty());
        // A state above 512 KiB is kept in the store; the small one inline.
        if (error.isEmpty())
            QCOMPARE(job->stateValue.isObject(), stateBytes > 0);
        else
            QCOMPARE(job->stateValue, QJsonValue());
    }

    // A prepare whose state is inline takes no large-state slot; one whose state is in the store
    // holds one from the restore through the admission and hands it to the restore. One slot is held
    // here, so a restore taking its own would wait in vain; both are free again afterwards.
    void prepareStateSlot_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("inline state") << false;
        QTest::newRow("stored state") << true;
    }
    void prepareStateSlot()
    {
        QFETCH(bool, stored);
        const std::unique_ptr<PluginJob> job = prepareJob({});
        job->taskParameters.insert("state", stored ? m_storedState : QJsonValue(QString::fromUtf8(jobTaskStatePayload(3))));
        {
            QString slotError;
            const std::optional<zolv::plugins::LargeStateSlot> held =
                zolv::plugins::acquireLargeStateSlot(slotError, {}, 0);
            QVERIFY(held);
            QVERIFY(runOnControlThread(*job));
        }
        QVERIFY2(m_call, qPrintable(job->error));
        QCOMPARE(m_slotFreeAtAdmission, std::optional<bool>(!stored));
        QCOMPARE(job->error, m_refusal);
        QString slotError;
        const std::optional<zolv::plugins::LargeStateSlot> first = zolv::plugins::acquireLargeStateSlot(slotError, {}, 0);
        const std::optional<zolv::plugins::LargeStateSlot> second = zolv::plugins::acquireLargeStateSlot(slotError, {}, 0);
        QVERIFY(first && second);
    }

    // A prepare that runs: the real admission and the real gain in its worker. The prepared plug-in
    // dropped here, on the main thread, retires on its control thread, where its worker ends; when its
    // state was asked for, the retirement stores it first.
    void preparedPlugInRetiresOnItsControlThread_data()
    {
        QTest::addColumn<bool>("captureRequested");
        QTest::newRow("retired") << false;
        QTest::newRow("retired with its state") << true;
    }
    void preparedPlugInRetiresOnItsControlThread()
    {
        QFETCH(bool, captureRequested);
        m_realAdmission = true;
        std::future<std::thread::id> retiredOn = expectRetirement();
        const std::unique_ptr<PluginJob> job = prepareJob({});
        const std::optional<std::thread::id> thread = runOnControlThread(*job);
        QVERIFY(thread);
        QVERIFY2(job->succeeded, qPrintable(job->error));
        QVERIFY(job->preparedGuard);
        QVERIFY(isolatedPluginOf(job->preparedPlugin));
        const pid_t worker = pid_t(isolatedPluginOf(job->preparedPlugin)->workerPid());
        QVERIFY(worker > 0);
        QCOMPARE(::kill(worker, 0), 0);
        QVERIFY(!job->result.value("parameters").toArray().isEmpty());
        QVERIFY(job->retirement);
        job->retirement->captureRequested = captureRequested;
        job->preparedPlugin.reset();
        QCOMPARE(retiredOn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        QVERIFY(retiredOn.get() == *thread);
        // The worker was ended (and reaped) before the observer ran.
        QVERIFY(::kill(worker, 0) != 0 && errno == ESRCH);
        QVERIFY(job->preparedGuard->isFinished());
        const PluginRetirementState &record = *job->retirement;
        QCOMPARE(record.completed, captureRequested);
        QCOMPARE(record.saved, captureRequested);
        if (!captureRequested) {
            QVERIFY(record.state.isNull());
            return;
        }
        QVERIFY2(record.error.isEmpty(), qPrintable(record.error));
        QVERIFY(!record.metadata.value("parameters").toArray().isEmpty());
        // The stored value reads back as the plug-in's state.
        QByteArray payload;
        QString error;
        QVERIFY(record.state.isString());
        QVERIFY2(zolv::plugins::restorePluginState(zolv::plugins::pluginStateStoreOptions(m_roots.stateStoreRoot),
                                                   record.state, zolv::vst3fixture::gain::kGainClassId, payload, error),
                 qPrintable(error));
        QVERIFY2(zolv::plugins::checkPluginStatePayload(payload, error), qPrintable(error));
        QVERIFY(!payload.isEmpty());
    }

    // An admitted run whose job is cancelled right after the admission starts no plug-in, and its guard is finished
    // at once: the next prepare of the instance is admitted and runs.
    void cancelledRunFinishesItsGuard()
    {
        m_realAdmission = true;
        m_cancelWhileAdmitting = true;
        const std::unique_ptr<PluginJob> cancelled = prepareJob({});
        QVERIFY(runOnControlThread(*cancelled));
        QVERIFY(m_call);
        QVERIFY(!cancelled->succeeded);
        QVERIFY(!cancelled->preparedPlugin);
        QVERIFY(!cancelled->preparedDisabled);
        QVERIFY(!cancelled->error.isEmpty());
        QVERIFY(cancelled->preparedGuard);
        QVERIFY(cancelled->preparedGuard->isFinished());
        m_cancelWhileAdmitting = false;
        const std::unique_ptr<PluginJob> again = prepareJob({});
        QVERIFY(runOnControlThread(*again));
        QVERIFY2(again->succeeded, qPrintable(again->error));
        QVERIFY(again->preparedPlugin);
        // Its retirement ends before the test's folders go.
        std::future<std::thread::id> retired = expectRetirement();
        again->preparedPlugin.reset();
        QCOMPARE(retired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // "duplicateStored" reads the stored state back under a plain admission of its own, which it
    // abandons afterwards (the next check of the instance is admitted again).
    void storedStateCheck_data()
    {
        QTest::addColumn<bool>("admitted");
        QTest::addColumn<int>("state"); // 0 inline, 1 in the store, 2 a record of a file that is not there
        QTest::addColumn<bool>("ok");
        QTest::newRow("refused") << false << 0 << false;
        QTest::newRow("inline") << true << 0 << true;
        QTest::newRow("in the store") << true << 1 << true;
        QTest::newRow("file missing") << true << 2 << false;
    }
    void storedStateCheck()
    {
        QFETCH(bool, admitted);
        QFETCH(int, state);
        QFETCH(bool, ok);
        m_realAdmission = admitted;
        QJsonObject missing = m_storedState.toObject();
        missing.insert("sha256", QString(64, QLatin1Char('0')));
        const QJsonValue value = state == 0 ? QJsonValue(QString::fromUtf8(jobTaskStatePayload(3)))
            : state == 1                    ? m_storedState
                                            : QJsonValue(missing);
        for (int run = 0; run < 2; ++run) {
            m_call.reset();
            const std::unique_ptr<PluginJob> job = prepareJob({{"retry", true}, {"automatic", true}});
            job->kind = QStringLiteral("duplicateStored");
            job->taskParameters.insert("state", value);
            QVERIFY(runOnControlThread(*job));
            QVERIFY(m_call);
            QCOMPARE(int(m_call->mode), int(Mode::plain));
            QVERIFY(!m_call->retry);
            QVERIFY(m_call->token.isEmpty());
            QCOMPARE(job->succeeded, ok);
            QCOMPARE(job->error.isEmpty(), ok);
            if (!admitted)
                QCOMPARE(job->error, m_refusal);
        }
    }

    // An automatic rebuild with "automaticCapture": the old plug-in's exit state is stored first, under
    // the preparation's one slot, and becomes the state the new run restores; without an invalidated
    // history, or when the capture fails, the old worker is retired and nothing is admitted.
    void automaticCaptureBeforeThePrepare_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("captured") << 10 << "" << "" << QStringList{"captureExitState"};
        QTest::newRow("history intact") << 1 << "" << "插件操作已取消或未完成" << QStringList{"retireUnresponsiveWorker"};
        QTest::newRow("capture refused") << 10 << "captureExitState" << "captureExitState failed"
                                         << QStringList{"captureExitState", "retireUnresponsiveWorker"};
    }
    void automaticCaptureBeforeThePrepare()
    {
        QFETCH(int, status);
        QFETCH(QString, failing);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        auto old = std::make_shared<fixture::FakeTaskPlugin>();
        old->state.store(status);
        if (!failing.isEmpty())
            old->failing.insert(failing);
        const std::unique_ptr<PluginJob> job = prepareJob({{"automatic", true}, {"automaticCapture", true}});
        job->taskPlugin = old;
        {
            QString slotError;
            const std::optional<zolv::plugins::LargeStateSlot> held =
                zolv::plugins::acquireLargeStateSlot(slotError, {}, 0);
            QVERIFY(held);
            QVERIFY(runOnControlThread(*job));
        }
        QCOMPARE(old->callNames(), calls);
        QVERIFY(!job->succeeded);
        if (!error.isEmpty()) {
            QCOMPARE(job->error, error);
            QVERIFY(!m_call);
            return;
        }
        QCOMPARE(job->stateValue, QJsonValue(QString::fromUtf8(old->stateBytes)));
        QVERIFY(m_call);
        QCOMPARE(m_slotFreeAtAdmission, std::optional<bool>(false));
        QCOMPARE(job->error, m_refusal);
    }
};

} // namespace test_plugin_job_task

QTEST_GUILESS_MAIN(test_plugin_job_task::TestPluginJobTask)
#include "test_plugin_job_task.moc"
