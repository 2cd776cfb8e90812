/*
 * Tests the engine's process-level parts: the bounded exit, the discovery latch, path checks, lock
 * and socket names, reply lines, per-thread timers and isolated storage. The exit tests set global
 * counters of live work and pass a virtual clock, so twenty seconds go by without real waiting;
 * cleanup() clears the counters again. Qt Test runs the slots in the order of their declaration,
 * and the storage tests at the end need that order, since application names, environment and the
 * installed root carry over. Refused installs before the real one use a local DiscoverySelection,
 * which leaves the process-wide latch undecided.
 */
#include "apps/engine/program/bounded_exit.h"
#include "apps/engine/control/control_reply.h"
#include "platform/host/discovery_selection.h"
#include "apps/engine/program/engine_lock.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/base/live_work_counters.h"
#include "apps/engine/storage/path_predicates.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/base/thread_waitable_timer.h"
#include "platform/host/timing/virtual_clock.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/timing/waitable_timer.h"
#include "stderr_capture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace test_engine_process {

using namespace zolv::engine;
using zolv::platform::host::VirtualClock;
using zolv::platform::host::DiscoverySelection;
using zolv::platform::host::processDiscoverySelection;
using zolv::platform::host::regressionDiscoveryInstalled;

namespace {

// A clock whose sleeps also let the stuck work end after a given number of polls.
class EndingWorkClock final : public zolv::platform::host::Clock
{
public:
    // Holds the virtual time as a member, since the tests read its nanoseconds directly; the
    // overrides forward to it.
    VirtualClock time;
    // Set this and workEnds before the clock is used. The countdown fires when it reaches exactly
    // 0, so a start value of 0 goes to -1 and the work does not end.
    int sleepsUntilDone = 0;
    std::function<void()> workEnds;

    qint64 qpc() const override { return time.qpc(); }
    qint64 qpcFrequency() const override { return time.qpcFrequency(); }
    quint64 interruptTime100ns() const override { return time.interruptTime100ns(); }
    void sleepFor(std::chrono::nanoseconds duration) override
    {
        // Time moves on before the work ends, so the sleep that ends the work is counted in full.
        time.sleepFor(duration);
        if (--sleepsUntilDone == 0)
            workEnds();
    }
};

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestEngineProcess : public QObject
{
    Q_OBJECT

    // The isolated root installed below stays the process's storage for the tests after it (a runtime
    // writes its settings there), so its folder lives as long as the test object.
    QTemporaryDir m_workspace;

private slots:
    // Qt Test calls this after each test function and each data row, also after a failed one. The
    // counters are global, so a leftover value would make the next boundedExit wait or end hard.
    void cleanup()
    {
        liveControlWorkerCount = 0;
        liveDeviceWorkThreadCount = 0;
        discoveryActivityCount = 0;
    }

    void boundedExitReturnsTheStatusWhenNothingIsLeft()
    {
        VirtualClock clock;
        QList<int> ended;
        // The callback stands in for ending the process, so the test survives and can record the
        // code. With nothing pending it is not called, and the status comes back without any
        // sleep.
        QCOMPARE(boundedExit(5, clock, [&](int code) { ended.append(code); }), 5);
        QVERIFY(ended.isEmpty());
        QCOMPARE(clock.nanoseconds(), qint64(0));
    }

    void boundedExitEndsHardAfterTwentySeconds_data()
    {
        QTest::addColumn<quint64>("controlWorkers");
        QTest::addColumn<quint32>("deviceThreads");
        // Each kind of work is tried alone as well, to show that either one is enough to hold up
        // the exit.
        QTest::newRow("plug-in control thread") << quint64(1) << quint32(0);
        QTest::newRow("device work threads") << quint64(0) << quint32(2);
        QTest::newRow("both") << quint64(3) << quint32(2);
    }

    void boundedExitEndsHardAfterTwentySeconds()
    {
        QFETCH(quint64, controlWorkers);
        QFETCH(quint32, deviceThreads);
        liveControlWorkerCount = controlWorkers;
        liveDeviceWorkThreadCount = deviceThreads;
        // Discovery is pending too, yet the exact comparison of the captured text below expects
        // the deadline message alone.
        discoveryActivityCount = 1;
        VirtualClock clock;
        QList<int> ended;
        StderrCapture capture;
        // The requested status 0 is replaced by 3, both in the callback and in the returned value.
        QCOMPARE(boundedExit(0, clock, [&](int code) { ended.append(code); }), 3);
        QCOMPARE(capture.text(), QByteArray("Audio/plugin shutdown exceeded its deadline; terminating the engine process safely.\n"));
        QCOMPARE(ended, QList<int>{3});
        // 20,000,000,000 ns are 20 s, which at 1 ms a poll makes 20,000 sleeps. The range below
        // leaves a little room for slightly longer polls and for one more at the end.
        QVERIFY(clock.nanoseconds() >= qint64(20000000000));
        // Polled about every millisecond, and not on past the deadline.
        QVERIFY(clock.sleepCount() >= 19990 && clock.sleepCount() <= 20001);
    }

    void boundedExitWaitsForWorkThatEnds()
    {
        liveControlWorkerCount = 1;
        liveDeviceWorkThreadCount = 2;
        EndingWorkClock clock;
        // The work ends in the 5000th sleep. At 1 ms each that is 5 s, well before the 20 s
        // deadline, and the exact time checked at the end shows that no further sleep follows.
        clock.sleepsUntilDone = 5000;
        clock.workEnds = [&] {
            liveControlWorkerCount = 0;
            liveDeviceWorkThreadCount = 0;
        };
        QList<int> ended;
        QCOMPARE(boundedExit(7, clock, [&](int code) { ended.append(code); }), 7);
        QVERIFY(ended.isEmpty());
        QCOMPARE(clock.time.nanoseconds(), qint64(5000000000));
    }

    void boundedExitNeverWaitsForDiscovery()
    {
        // Discovery is the only thing pending. The process is then ended through the callback at
        // once, without a sleep and with the requested status, unlike the deadline case, which
        // gives 3.
        discoveryActivityCount = 2;
        VirtualClock clock;
        QList<int> ended;
        StderrCapture capture;
        QCOMPARE(boundedExit(0, clock, [&](int code) { ended.append(code); }), 0);
        QCOMPARE(capture.text(), QByteArray("Device discovery is still pending; engine resources have been retired.\n"));
        QCOMPARE(ended, QList<int>{0});
        QCOMPARE(clock.sleepCount(), quint64(0));
    }

    void discoveryLatchFirstProductEntryDecides()
    {
        DiscoverySelection selection;
        // Asking is itself a choice: the first query moves an undecided latch to the product's
        // discovery. The second is counted as well, hence 2, and a fixture install is refused from
        // then on.
        QVERIFY(!selection.regressionDiscoveryInstalled());
        QCOMPARE(selection.state(), quint32(DiscoverySelection::ProductSelected));
        QVERIFY(!selection.regressionDiscoveryInstalled());
        QCOMPARE(selection.realDiscoverySelections(), quint32(2));
        QVERIFY(!selection.beginRegressionInstall());
        QCOMPARE(selection.state(), quint32(DiscoverySelection::ProductSelected));
    }

    void discoveryLatchFixtureInstallDecides()
    {
        DiscoverySelection selection;
        // Installing takes two steps. Between begin and complete the latch is already claimed, so
        // a second begin fails; after complete, queries answer true and count as regression
        // selections, while the real count stays 0.
        QVERIFY(selection.beginRegressionInstall());
        QCOMPARE(selection.state(), quint32(DiscoverySelection::RegressionInstalling));
        QVERIFY(!selection.beginRegressionInstall());
        selection.completeRegressionInstall();
        QVERIFY(selection.regressionDiscoveryInstalled());
        QVERIFY(selection.regressionDiscoveryInstalled());
        QCOMPARE(selection.regressionDiscoverySelections(), quint32(2));
        QCOMPARE(selection.realDiscoverySelections(), quint32(0));
        QCOMPARE(selection.state(), quint32(DiscoverySelection::RegressionInstalled));
    }

    void pathPredicates_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("equal");
        QTest::addColumn<bool>("strictlyBelow");
        QTest::newRow("same") << QStringLiteral("/tmp/a") << QStringLiteral("/tmp/a") << true << false;
        // Both sides are compared in cleaned form: "/tmp/b/../a/./" becomes "/tmp/a".
        QTest::newRow("trailing slash and dots") << QStringLiteral("/tmp/b/../a/./") << QStringLiteral("/tmp/a") << true << false;
        QTest::newRow("child") << QStringLiteral("/tmp/a/b") << QStringLiteral("/tmp/a") << false << true;
        // "/tmp/ab" starts with the text "/tmp/a" but lies beside it, so a plain prefix comparison
        // would give the wrong answer.
        QTest::newRow("sibling with common prefix") << QStringLiteral("/tmp/ab") << QStringLiteral("/tmp/a") << false << false;
        QTest::newRow("escape by dots") << QStringLiteral("/tmp/a/../b") << QStringLiteral("/tmp/a") << false << false;
        QTest::newRow("parent") << QStringLiteral("/tmp") << QStringLiteral("/tmp/a") << false << false;
        QTest::newRow("other letter case") << QStringLiteral("/TMP/A") << QStringLiteral("/tmp/a") << false << false;
        // The root already ends with a slash. Adding another before comparing would give "//",
        // with which "/tmp" does not start.
        QTest::newRow("below the file-system root") << QStringLiteral("/tmp") << QStringLiteral("/") << false << true;
    }

    void pathPredicates()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(bool, equal);
        QFETCH(bool, strictlyBelow);
        QCOMPARE(pathsEqual(path, base), equal);
        QCOMPARE(isStrictlyBelow(path, base), strictlyBelow);
    }

    void ordinaryPathsHaveNoSymbolicLinkStep()
    {
        QTemporaryDir directory;
        const QString real = directory.filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkpath(real + QStringLiteral("/inner")));
        const QString link = directory.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(real, link));

        QVERIFY(isOrdinaryPath(real + QStringLiteral("/inner")));
        // A path does not have to exist to be ordinary; what counts is that no step of it is a
        // symbolic link. The missing path behind the link further down is refused for that reason.
        QVERIFY(isOrdinaryPath(real + QStringLiteral("/missing/deeper")));
        QVERIFY(!isOrdinaryPath(link));
        QVERIFY(!isOrdinaryPath(link + QStringLiteral("/inner")));
        QVERIFY(!isOrdinaryPath(link + QStringLiteral("/missing")));

        QVERIFY(isContainedPath(real + QStringLiteral("/inner"), real));
        // The base counts as contained in itself, unlike with isStrictlyBelow.
        QVERIFY(isContainedPath(real, real));
        // A relative path is refused, even though its text names a folder inside the base.
        QVERIFY(!isContainedPath(QStringLiteral("real/inner"), real));
        QVERIFY(!isContainedPath(directory.path(), real));
        // By its text this path lies below the base, but both lead through the link.
        QVERIFY(!isContainedPath(link + QStringLiteral("/inner"), link));
    }

    void lockFileNameDigestsLocationAndSocket()
    {
        // The digest covers the cleaned location, a zero byte and the socket name. The zero byte
        // keeps pairs apart that would otherwise join to the same text, such as "/ab" with "c" and
        // "/a" with "bc".
        const QString expected = QStringLiteral("engine-%1.lock").arg(sha256Hex(QByteArray("/data/Zolv/Zolv.Engine") + '\0' + QByteArray("Zolv.Engine.v1.ann")));
        QCOMPARE(engineLockFileName(QStringLiteral("/data/Zolv/x/../Zolv.Engine/"), QStringLiteral("Zolv.Engine.v1.ann")), expected);
        QVERIFY(engineLockFileName(QStringLiteral("/data"), QStringLiteral("a")) != engineLockFileName(QStringLiteral("/data"), QStringLiteral("b")));
        QVERIFY(engineLockFileName(QStringLiteral("/data"), QStringLiteral("a")) != engineLockFileName(QStringLiteral("/other"), QStringLiteral("a")));
    }

    void isolatedServerSocketNameDerivesFromTheInterfaceLocation()
    {
        const QString name = isolatedServerSocketName(QStringLiteral("/tmp/root"));
        // The first 16 of the 64 hex digits are kept. The name depends on the root alone, so the
        // same root gives the same socket each time.
        QCOMPARE(name, QStringLiteral("Zolv.Engine.v1.") + sha256Hex("/tmp/root/ui/location-18").left(16));
    }

    void diagnosticsSwitchIsExactlyOne_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("on");
        // The bytes must match exactly; neither "01" nor a "1" with a space before it is accepted,
        // though both would read as the number 1.
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("true") << QByteArray("true") << false;
        QTest::newRow("01") << QByteArray("01") << false;
        QTest::newRow("1 with space") << QByteArray(" 1") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void diagnosticsSwitchIsExactlyOne()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, on);
        QCOMPARE(isAudioControlDiagnosticsValue(value), on);
    }

    void replyBodyAndLineShape()
    {
        QCOMPARE(makeResult(false, QStringLiteral("x")), (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("x")}}));
        // QJsonObject keeps its keys sorted, so "a" comes before "b" whatever the order of
        // insertion. The line is compact UTF-8, in which "é" takes two bytes, and ends with one
        // line feed.
        QCOMPARE(controlLine(QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("é")}}),
                 QByteArray("{\"a\":\"\xc3\xa9\",\"b\":1}\n"));
    }

    void eachThreadHasItsOwnWaitableTimer()
    {
        zolv::platform::host::WaitableTimer *mine = &threadWaitableTimer();
        QCOMPARE(&threadWaitableTimer(), mine);
        zolv::platform::host::WaitableTimer *other = nullptr;
        // Starts as a failure, so the check below cannot pass unless the thread really waited.
        quint32 otherResult = zolv::platform::host::kWaitFailed;
        std::thread thread([&] {
            other = &threadWaitableTimer();
            // A relative time of 0 is due at once; the 1000 is just an upper bound for the wait.
            other->armRelative(0);
            otherResult = other->wait(1000);
        });
        thread.join();
        // After the join `other` is compared as an address and not used, since a thread's own
        // objects may end with the thread.
        QVERIFY(other != mine);
        QCOMPARE(otherResult, zolv::platform::host::kWaitObject0);
        // This thread's timer was not armed, so an immediate wait times out; arming the other one
        // had no effect on it.
        QCOMPARE(mine->wait(0), zolv::platform::host::kWaitTimeout);
    }

    // The isolated root is installed once per process; the steps below run in this order.
    void storageLocationsBeforeIsolationAreThePlatformsOwn()
    {
        QVERIFY(isolatedStorageRoot().isEmpty());
        QCOMPARE(writableStorageLocation(QStandardPaths::AppConfigLocation),
                 QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    }

    void isolationNeedsApplicationIdentity()
    {
        QTemporaryDir root;
        qputenv("ZOLV_TEST_ROOT", QFile::encodeName(root.path()));
        DiscoverySelection selection;
        StderrCapture capture;
        // This relies on no earlier test having set the organization name; the next test sets it
        // for the rest of the process. The refusal must leave the latch undecided, as checked
        // below.
        QVERIFY(!installIsolatedStorageRoot(selection, QString()).ok);
        QCOMPARE(capture.text(), QByteArray("ISOLATION_ERROR Set QCoreApplication organization/application before isolation\n"));
        QCOMPARE(selection.state(), quint32(DiscoverySelection::NothingSelected));
    }

    void isolationAfterDiscoveryIsTooLate()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
        QCoreApplication::setApplicationName(QStringLiteral("Zolv.Engine"));
        QTemporaryDir root;
        qputenv("ZOLV_TEST_ROOT", QFile::encodeName(root.path()));
        DiscoverySelection selection;
        // Called for its effect: the query selects the product's discovery, which makes the
        // install that follows too late.
        selection.regressionDiscoveryInstalled();
        StderrCapture capture;
        QVERIFY(!installIsolatedStorageRoot(selection, QString()).ok);
        QCOMPARE(capture.text(), QByteArray("ISOLATION_ERROR Discovery was already selected; isolation was installed too late\n"));
        QVERIFY(isolatedStorageRoot().isEmpty());
    }

    void isolationBelowTheAuthorizedWorkspace()
    {
        // The workspace, not the temporary directory, admits this root.
        const QTemporaryDir &workspace = m_workspace;
        QTemporaryDir otherTemporary;
        const QString root = workspace.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(root));
        const QByteArray savedTemporary = qgetenv("TMPDIR");
        // Moves the temporary directory elsewhere, so that the root lies below the workspace only.
        // The variable is set back right after the install and before any check, because a failing
        // check returns from the function.
        qputenv("TMPDIR", QFile::encodeName(otherTemporary.path()));
        qputenv("ZOLV_TEST_ROOT", QFile::encodeName(root));
        // Uses the process-wide latch this time, because regressionDiscoveryInstalled() and the
        // runtime test below depend on it.
        const IsolationResult result = installIsolatedStorageRoot(processDiscoverySelection(), workspace.path());
        qputenv("TMPDIR", savedTemporary);
        QVERIFY(result.ok);
        // The temporary folder may itself be reached through a link, so the expected paths are
        // built from the resolved root. Resolving needs an existing folder, hence the mkpath
        // above.
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        QCOMPARE(result.root, canonicalRoot);
        QCOMPARE(result.settingsUserRoot, canonicalRoot + QStringLiteral("/settings-user"));
        QCOMPARE(result.settingsSystemRoot, canonicalRoot + QStringLiteral("/settings-system"));
        QCOMPARE(isolatedStorageRoot(), canonicalRoot);
        // The folder is named after the number of the location in QStandardPaths, where
        // AppConfigLocation is 18.
        QCOMPARE(writableStorageLocation(QStandardPaths::AppConfigLocation), canonicalRoot + QStringLiteral("/location-18"));
        QCOMPARE(pluginStateStoreRoot(), canonicalRoot + QStringLiteral("/location-11/Zolv/PluginState/v1"));
        // A QSettings made without arguments now lands in the isolated root, so the install
        // changes the defaults for the whole process. The folder and file names come from the
        // organization and application set two tests earlier.
        QCOMPARE(QSettings().fileName(), canonicalRoot + QStringLiteral("/settings-user/Zolv/Zolv.Engine.ini"));
        QVERIFY(QFileInfo(canonicalRoot + QStringLiteral("/tmp")).isDir());
        QVERIFY(regressionDiscoveryInstalled());
        QCOMPARE(processDiscoverySelection().realDiscoverySelections(), quint32(0));
    }

    void isolationIsInstalledOnlyOnce()
    {
        QTemporaryDir root;
        qputenv("ZOLV_TEST_ROOT", QFile::encodeName(root.path()));
        StderrCapture capture;
        // The root in the environment is new and exists, so the refusal is due to the install made
        // by the previous test.
        QVERIFY(!installIsolatedStorageRoot().ok);
        QCOMPARE(capture.text(), QByteArray("ISOLATION_ERROR Storage root was already installed\n"));
    }

    void runtimeUnderTheFixtureDiscoveryListsNoExternalSources()
    {
        // Needs the isolated root and the fixture discovery from the tests above. The count of 0
        // after the snapshot shows that the runtime did not turn to the real discovery.
        Runtime runtime(nullptr, false);
        QCOMPARE(runtime.buildStateSnapshot().value(QStringLiteral("externalSources")).toObject(), emptyExternalSourceInventory());
        QCOMPARE(processDiscoverySelection().realDiscoverySelections(), quint32(0));
    }
};

} // namespace test_engine_process

QTEST_GUILESS_MAIN(test_engine_process::TestEngineProcess)
#include "test_engine_process.moc"
