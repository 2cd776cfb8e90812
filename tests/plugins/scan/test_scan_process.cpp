// The real scan process with a stand-in for the worker's scan mode: a child left running dies with
// the group and the result is still read; a late worker is "timeout"; a second scan beside a running
// one is "busy"; a group member that outlives the reap gives "cleanup" at once and "busy" until it is
// gone; the worker sees descriptors 0 to 2 only, and no temporary folder stays.
#include "plugins/scan/scan_process.h"
#include "plugins/scan/scan_result.h"

#include "platform/host/processes/linux_process_system.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace zolv::engine;
using zolv::platform::host::LinuxProcessSystem;
using zolv::platform::host::OpenedProcess;
using zolv::platform::host::ProcessEntry;
using zolv::platform::host::ProcessSystem;

namespace test_scan_process {

const QString kStandIn = QStringLiteral(ZOLV_SCAN_WORKER_STAND_IN);

// This machine's process table, plus, while `keep` is set, one live member in the group and session
// of every session leader this process started (a member that a kill cannot reach).
class LingeringMemberTable final : public ProcessSystem
{
public:
    std::atomic<bool> keep{true};

    std::uint32_t currentPid() const override { return m_machine.currentPid(); }
    std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const override { return m_machine.open(pid); }
    std::uint64_t creationTimeOf(std::uint32_t pid) const override { return m_machine.creationTimeOf(pid); }
    bool snapshot(std::vector<ProcessEntry> &processes) const override
    {
        if (!m_machine.snapshot(processes))
            return false;
        if (!keep.load())
            return true;
        std::vector<ProcessEntry> added;
        for (const ProcessEntry &entry : processes)
            if (entry.parentPid == std::uint32_t(getpid()) && entry.sessionId == entry.pid)
                added.push_back({0x3FFFFFF0u, entry.pid, u"member", entry.pid, entry.pid, false});
        processes.insert(processes.end(), added.begin(), added.end());
        return true;
    }

private:
    LinuxProcessSystem m_machine;
};

bool processAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

class TestScanProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temporary; // TMPDIR of this process: the scan's result folders go here
    QTemporaryDir m_module;

    QByteArray m_savedTemporary = qgetenv("TMPDIR");

private slots:
    void initTestCase()
    {
        QVERIFY(m_temporary.isValid());
        qputenv("TMPDIR", m_temporary.path().toUtf8());
        QVERIFY(QFileInfo(kStandIn).isExecutable());
    }
    void cleanupTestCase()
    {
        if (m_savedTemporary.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_savedTemporary);
    }
    void cleanup()
    {
        qunsetenv("ZOLV_TEST_SCAN_WORKER");
        // Every scan removes its result folder.
        QCOMPARE(QDir(m_temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void childDiesWithTheGroupAndTheResultIsRead()
    {
        const QString pidFile = m_module.path() + "/child.pid";
        qputenv("ZOLV_TEST_SCAN_WORKER", ("child:" + pidFile).toUtf8());
        const QJsonObject result = runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr);
        QCOMPARE(result.value("ok"), QJsonValue(true));
        QCOMPARE(result.value("classes").toArray().size(), 1);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t child = pid_t(file.readAll().toInt());
        QVERIFY(child > 0);
        QVERIFY(!processAlive(child));
        QVERIFY(!scanProcessAdmitted());
    }

    void lateResultIsTimeout()
    {
        qputenv("ZOLV_TEST_SCAN_WORKER", "late:5000");
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 300, nullptr),
                 scanFailure("timeout", QStringLiteral("插件扫描超时，已终止工作进程")));
        QVERIFY(elapsed.elapsed() < 4000);
        QVERIFY(!scanProcessAdmitted());
    }

    // A second scan while a worker runs is "busy" at once; the running one ends on its cancel.
    void secondScanIsBusyAndCancelEnds()
    {
        qputenv("ZOLV_TEST_SCAN_WORKER", "hang");
        std::atomic<bool> cancel{false};
        std::future<QJsonObject> hung = std::async(std::launch::async, [&] {
            return runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 60000, &cancel);
        });
        QTRY_VERIFY_WITH_TIMEOUT(scanProcessAdmitted(), 5000);
        QCOMPARE(runScanProcess(m_module.path() + "/Other.vst3", kStandIn, 300, nullptr),
                 scanFailure("busy", QStringLiteral("插件扫描进程仍在准备或退出，请稍后重试")));
        cancel.store(true);
        QCOMPARE(hung.get(), scanFailure("cancelled", QStringLiteral("插件扫描已取消")));
        QVERIFY(!scanProcessAdmitted());
    }

    void exitCodes()
    {
        qputenv("ZOLV_TEST_SCAN_WORKER", "exit:3");
        QJsonObject crash = scanFailure("crash", QStringLiteral("插件扫描进程异常退出"));
        crash.insert("exitCode", 3);
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr), crash);
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", m_module.path() + "/missing", 1000, nullptr)
                     .value("reason"),
                 QJsonValue("start"));
    }

    void onlyStandardDescriptors()
    {
        const QString listing = m_module.path() + "/fds.txt";
        qputenv("ZOLV_TEST_SCAN_WORKER", ("fds:" + listing).toUtf8());
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr).value("ok"), QJsonValue(true));
        QFile file(listing);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList fds = QString::fromUtf8(file.readAll()).split(' ');
        fds.sort();
        QCOMPARE(fds, QStringList({"0", "1", "2"}));
    }

    void lingeringMemberGivesCleanupThenBusy()
    {
        static LingeringMemberTable table; // the detached scan thread may outlive this function
        table.keep.store(true);
        qputenv("ZOLV_TEST_SCAN_WORKER", "result");
        ScanProcessSettings settings;
        settings.processes = &table;
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr, settings),
                 scanFailure("cleanup", QStringLiteral("插件扫描进程退出未确认，结果未采用")));
        QVERIFY(elapsed.elapsed() >= 2000);
        QVERIFY(scanProcessAdmitted());
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr).value("reason"), QJsonValue("busy"));
        table.keep.store(false);
        QTRY_VERIFY_WITH_TIMEOUT(!scanProcessAdmitted(), 5000);
        QCOMPARE(runScanProcess(m_module.path() + "/Any.vst3", kStandIn, 10000, nullptr).value("ok"), QJsonValue(true));
    }
};

} // namespace test_scan_process

QTEST_GUILESS_MAIN(test_scan_process::TestScanProcess)
#include "test_scan_process.moc"
