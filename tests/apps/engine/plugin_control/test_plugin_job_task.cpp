// The job task's early ends, with the run admission replaced: the admission mode and retry flag each
// kind of prepare asks for, the request it names, and what a refusal, a cancel and an unscanned module
// leave in the job; every other kind without a running plug-in, or cancelled before it ran. The gain
// bundle is scanned once into a scan cache, so that the task's scan test passes for it.
#include "apps/engine/plugin_control/plugin_job_task.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/scan/scan_orchestration.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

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
        overridePluginRunAdmission([this](const QString &root, const PluginRunSafety::Request &request, bool retry,
                                          const std::uint8_t *cancelFlag, QString &error, Mode mode,
                                          const QString &token, bool *awaitingRevalidation) {
            m_call = AdmissionCall{root, request, retry, mode, token};
            if (m_cancelWhileAdmitting)
                std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(cancelFlag)).store(1);
            if (awaitingRevalidation)
                *awaitingRevalidation = m_awaitRevalidation;
            error = m_refusal;
            return std::shared_ptr<PluginRunSafety>();
        });
    }
    void cleanupTestCase() { overridePluginRunAdmission({}); }
    void init()
    {
        m_call.reset();
        m_cancelWhileAdmitting = false;
        m_awaitRevalidation = false;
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
};

} // namespace test_plugin_job_task

QTEST_GUILESS_MAIN(test_plugin_job_task::TestPluginJobTask)
#include "test_plugin_job_task.moc"
