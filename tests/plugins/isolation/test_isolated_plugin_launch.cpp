// Creating an isolated plug-in: the option checks, the initialize document, the confined worker and
// the reports of a failed start.
#include "platform/host/memory/sealed_block.h"
#include "platform/host/processes/worker_process.h"
#include "platform/host/processes/worker_spawn.h"
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/shared/worker_channel.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. workerDiesWithItsOwner copies the list for the
// process it starts.
extern char **environ;
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace zolv::plugins;
using zolv::platform::host::workerSpawnCount;

namespace test_isolated_plugin_launch {

// Options that pass every check, so a test that changes one field sees the effect of that field
// alone.
PrepareOptions gainOptions()
{
    PrepareOptions options;
    options.workerPath = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
    options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
    options.classId = zolv::vst3fixture::gain::kGainClassId;
    options.controlTimeoutMs = 10000;
    return options;
}

// A process that is gone gives an empty array, which fails the callers' comparisons. The "cmdline"
// and "environ" entries come back with NUL between their items, hence the splits on '\0'.
QByteArray procFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The targets of a process's open descriptors, by number.
QMap<int, QString> openDescriptors(pid_t pid)
{
    QMap<int, QString> descriptors;
    const QDir folder(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir::System is needed: links to sockets and memfds point to no existing path, and QDir
    // lists such broken links only with this flag.
    for (const QString &name : folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
    {
        char target[512];
        // readlink writes no terminating NUL, so the text is built from the returned length. A
        // failure (-1) is stored as an empty target.
        const ssize_t length = readlink(QFile::encodeName(folder.filePath(name)).constData(), target, sizeof target);
        descriptors.insert(name.toInt(), QString::fromLocal8Bit(target, length > 0 ? length : 0));
    }
    return descriptors;
}

// This process's children, running or zombies: a child that died before its exec has been reaped
// only when it is gone from the list (it may not have become a zombie yet when the spawn returns).
int childProcesses()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    // The kernel lists children under the thread that forked them, so the lists of all threads are
    // added up.
    for (const QString &task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        // The list ends with a space: "12 34 " splits into "12", "34" and an empty piece, which
        // must not count as a child.
        for (const QByteArray &pid : children.readAll().split(' ')) {
            if (!pid.trimmed().isEmpty())
                ++count;
        }
    }
    return count;
}

// The tests start real processes and read the outcome from /proc. Several expect this process to
// have no children at the end, so a test that leaves a worker behind would also fail others.
class TestIsolatedPluginLaunch : public QObject
{
    Q_OBJECT

private slots:
    void optionChecksRefuseBeforeLaunch_data()
    {
        // The number selects the case in the switch of the test function, so rows and cases must
        // be kept in step.
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("message");
        const QString options = QStringLiteral("插件隔离准备选项无效，已拒绝启动");
        QTest::newRow("class id of 31") << 0 << options;
        QTest::newRow("class id of 33") << 1 << options;
        QTest::newRow("state one byte over") << 2 << options;
        QTest::newRow("quantum 15") << 3 << options;
        QTest::newRow("timeout 49") << 4 << options;
        QTest::newRow("class id with g") << 5 << QStringLiteral("VST3 稳定类型标识无效，已拒绝启动");
        QTest::newRow("16385 parameters") << 6 << QStringLiteral("插件初始参数数量超限，已拒绝启动");
        QTest::newRow("NaN value") << 7 << QStringLiteral("插件初始参数值无效，已拒绝启动");
        QTest::newRow("negative value") << 8 << QStringLiteral("插件初始参数值无效，已拒绝启动");
        QTest::newRow("value above 1") << 9 << QStringLiteral("插件初始参数值无效，已拒绝启动");
        QTest::newRow("cancelled") << 10 << QStringLiteral("插件准备已取消");
    }

    void optionChecksRefuseBeforeLaunch()
    {
        QFETCH(int, fault);
        QFETCH(QString, message);
        PrepareOptions options = gainOptions();
        // Nonzero means cancelled. The options hold just a pointer to it, so it has to outlive the
        // create call.
        std::uint8_t cancel = 1;
        switch (fault) {
        case 0: options.classId.chop(1); break;
        case 1: options.classId.append('0'); break;
        // One byte past the limit; boundaryOptionsPassTheChecks covers the limit itself.
        case 2: options.state = QByteArray(kMaxStateBytes + 1, ' '); break;
        case 3: options.quantumFrames = 15; break;
        case 4: options.controlTimeoutMs = 49; break;
        // The id keeps its 32 characters and so passes the length check. That is why this row
        // expects the message about the identifier and not the general one.
        case 5: options.classId[7] = 'g'; break;
        case 6: options.initialParameters.resize(kMaxInitialParameters + 1); break;
        // NaN compares false with both 0 and 1, so a check written as "below 0 or above 1" would
        // let it through.
        case 7: options.initialParameters = {{0, std::numeric_limits<double>::quiet_NaN()}}; break;
        case 8: options.initialParameters = {{0, -1e-9}}; break;
        case 9: options.initialParameters = {{0, 1.0000001}}; break;
        case 10: options.cancelFlag = &cancel; break;
        }
        const quint64 launches = workerSpawnCount();
        QString error;
        QVERIFY(!IsolatedPlugin::create(options, error));
        QCOMPARE(error, message);
        // An unchanged spawn count shows that the refusal came before any process was started, not
        // from a launch that failed.
        QCOMPARE(workerSpawnCount(), launches);
    }

    // The largest options pass the checks and reach the launch (of a worker that is not there).
    void boundaryOptionsPassTheChecks()
    {
        PrepareOptions options = gainOptions();
        options.workerPath = "/nonexistent/ZolvPluginWorker";
        options.state = QByteArray(kMaxStateBytes, ' ');
        options.initialParameters.resize(kMaxInitialParameters);
        // Negative zero equals zero and is not below it, so it is accepted, while -1e-9 in the
        // table above is refused.
        options.initialParameters[0].value = -0.0;
        const quint64 launches = workerSpawnCount();
        QString error;
        QVERIFY(!IsolatedPlugin::create(options, error));
        QCOMPARE(error, QStringLiteral("无法启动隔离的 VST3 Worker"));
        // The counter counts attempts, so a launch that fails is included. The extra one proves
        // that the options got past the checks.
        QCOMPARE(workerSpawnCount(), launches + 1);
        // The child forked for the failed exec must already be reaped when create returns.
        QCOMPARE(childProcesses(), 0);
    }

    void initializeDocumentEscapesOnlyWhatJsonNeeds()
    {
        PrepareOptions options = gainOptions();
        // The literals are split because a hex escape takes every hex digit that follows: "\x01d"
        // would be read as one escape and swallow the letter.
        options.modulePath = QByteArray("/a\"b\\c\x01" "d\x7f" "e\xc3\xa9.vst3");
        options.classId = "0123456789abcdefABCDEF0123456789";
        const QByteArray expected = QByteArray("{\"module\":\"/a\\\"b\\\\c\\u0001d\x7f" "e\xc3\xa9.vst3\","
                                               "\"classId\":\"0123456789abcdefABCDEF0123456789\","
                                               "\"sampleRate\":48000,\"quantum\":128,\"sidechain\":false,\"state\":null}");
        QCOMPARE(initializeMessage(options), expected);
        // The state is inserted as JSON, not as a quoted string, and an empty state becomes null
        // as above.
        options.state = "{\"component\":\"\"}";
        options.sidechain = true;
        QVERIFY(initializeMessage(options).endsWith(",\"sidechain\":true,\"state\":{\"component\":\"\"}}"));
        // The two sides of the escape limit: 0x1f is the last control character and is escaped,
        // 0x20 is the first that stays.
        QCOMPARE(jsonStringLiteral(QByteArray("\x1f\x20", 2)), QByteArray("\"\\u001f \""));
    }

    // The sealed block cannot be cut short by anyone holding its descriptor.
    void sealedBlockKeepsItsSize()
    {
        zolv::platform::host::SealedBlock block;
        QVERIFY(block.open(kWorkerBlockSize));
        QCOMPARE(ftruncate(block.descriptor(), 4096), -1);
        QCOMPARE(errno, EPERM);
        // Growing is refused as well, so the size both processes map is fixed.
        QCOMPARE(ftruncate(block.descriptor(), off_t(kWorkerBlockSize) * 2), -1);
    }

    void workerRunsConfined()
    {
        // One variable that must reach the worker and two that must not. They have to be set
        // before create, since the environment is taken at the spawn.
        qputenv("ZOLV_TEST_TAG", "isolated-launch");
        qputenv("ZOLV_ENGINE_KNOB", "1");
        qputenv("LD_BIND_NOW", "1");
        // A descriptor of this process left inheritable must still not reach the worker.
        const int leakProbe = memfd_create("leak-probe", 0);
        QVERIFY(leakProbe >= 0);
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(gainOptions(), error);
        qunsetenv("ZOLV_ENGINE_KNOB");
        qunsetenv("LD_BIND_NOW");
        // Closed only after the spawn; closed earlier, there would be nothing to inherit and the
        // check below would prove nothing.
        close(leakProbe);
        QVERIFY2(plugin, qPrintable(error));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
        const pid_t pid = pid_t(plugin->workerPid());

        const QList<QByteArray> arguments = procFile(pid, "cmdline").split('\0');
        QCOMPARE(arguments.value(1), QByteArray("--serve"));
        // The worker learns its two inherited descriptors as numbers on its command line: the
        // shared block at index 3, the control socket at index 5.
        const int mapping = arguments.value(3).toInt();
        const int control = arguments.value(5).toInt();
        QMap<int, QString> descriptors = openDescriptors(pid);
        // Each take removes the entry, so the loop further down sees just what is left. A missing
        // descriptor gives an empty string and fails the comparison.
        for (int standard = 0; standard < 3; ++standard)
            QCOMPARE(descriptors.take(standard), QStringLiteral("/dev/null"));
        // Taken out by its number, since the loop below rejects every other memfd; an inherited
        // probe would show there as "/memfd:leak-probe".
        QVERIFY(descriptors.take(mapping).startsWith(QStringLiteral("/memfd:zolv-shared-block")));
        QVERIFY(descriptors.take(control).startsWith(QStringLiteral("socket:")));
        // What the worker itself opened since (its own event and timer descriptors, Qt's) is not inherited.
        for (auto it = descriptors.cbegin(); it != descriptors.cend(); ++it)
            QVERIFY2(!it.value().startsWith(QStringLiteral("/memfd:")) && !it.value().startsWith(QStringLiteral("/tmp")),
                     qPrintable(it.value()));

        const QList<QByteArray> environment = procFile(pid, "environ").split('\0');
        QVERIFY(environment.contains("ZOLV_TEST_TAG=isolated-launch"));
        for (const QByteArray &entry : environment) {
            QVERIFY2(!entry.startsWith("ZOLV_ENGINE_KNOB=") && !entry.startsWith("LD_BIND_NOW="), entry.constData());
            QVERIFY2(!entry.startsWith("QT_QPA_PLATFORM="), entry.constData());
        }
        QVERIFY(environment.contains("PATH=" + qgetenv("PATH")));
        // The spacing is the column layout of the kernel's table. The two zeros are the soft and
        // the hard limit, so the worker cannot raise it again without privilege.
        QVERIFY(procFile(pid, "limits").contains("Max core file size        0                    0"));
        // A session id equal to the pid means that the worker leads its own session, and with it
        // its own process group, apart from the engine's.
        QCOMPARE(getsid(pid), pid);
        // Working in "/" keeps the worker from pinning the folder, or the mount, that the engine
        // was started in.
        QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)), QStringLiteral("/"));

        plugin->stop();
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(statistics.status, 8u);
        QVERIFY(statistics.terminationConfirmed);
        QVERIFY(statistics.workerExitObserved);
        // 137 is 128 + 9, the shell's way of writing an end by SIGKILL; the next line checks the
        // bare signal number.
        QCOMPARE(statistics.workerExitCode, 137u);
        QCOMPARE(statistics.workerExitSignal, 9u);
        // The stop is recorded as the reason because no fault came before it. After a crash the
        // crash's reason stays, as killedWorkerIsSeenAsCrashed shows.
        QCOMPARE(statistics.faultReason, 1u);
        // A second stop is allowed and leaves the confirmed termination in place.
        plugin->stop();
        QCOMPARE(plugin->statistics().terminationConfirmed, true);
    }

    void environmentNamesAreAllowlisted_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("kept");
        for (const char *kept : {"HOME", "USER", "PATH", "LANG", "LC_ALL", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                 "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "TSAN_OPTIONS", "ZOLV_TEST_SCRIPT"})
            QTest::newRow(kept) << QByteArray(kept) << true;
        // Near misses are included: "HOMEX" shows that HOME must match as a whole name, and
        // "SAN_OPTIONS" that the sanitizer names need their leading part.
        for (const char *dropped : {"LD_PRELOAD", "LD_LIBRARY_PATH", "ZOLV_ENGINE_KNOB", "SAN_OPTIONS", "HOMEX", "QT_PLUGIN_PATH"})
            QTest::newRow(dropped) << QByteArray(dropped) << false;
    }
    void environmentNamesAreAllowlisted()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, kept);
        QCOMPARE(zolv::platform::host::isWorkerEnvironmentName(name), kept);
    }

    void startFailuresReportTheWorker_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("opening");
        // The expected text breaks off at "workerPid=" because the pid differs in each run. The
        // test checks the end of the message separately.
        QTest::newRow("exit 3") << QByteArray("exit3")
                                << QStringLiteral("插件传输协议不匹配或启动失败：Worker 以代码 3 退出（共享头或内存映射被拒绝）；"
                                                  "expectedProtocol=2; peerProtocol=unknown；请使用配套的 Engine 和 Worker [workerPid=");
        QTest::newRow("socket closed") << QByteArray("close-control")
                                       << QStringLiteral("插件传输协议不匹配或启动失败：初始化期间控制连接已断开；"
                                                         "expectedProtocol=2; peerProtocol=unknown；请使用配套的 Engine 和 Worker；原因：");
    }
    void startFailuresReportTheWorker()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, opening);
        // The name starts with ZOLV_TEST_, as the tag seen in the worker's environment above does,
        // so it reaches the worker.
        qputenv("ZOLV_TEST_WORKER_SCRIPT", script);
        PrepareOptions options = gainOptions();
        options.workerPath = QByteArrayLiteral(ZOLV_SCRIPTED_PLUGIN_WORKER);
        // Two bytes long, which is the "stateBytes=2" expected at the end of both messages.
        options.state = "{}";
        QString error;
        QVERIFY(!IsolatedPlugin::create(options, error));
        qunsetenv("ZOLV_TEST_WORKER_SCRIPT");
        QVERIFY2(error.startsWith(opening), qPrintable(error));
        // Only the first script exits with a code of its own, so its 3 appears in the report; for
        // the closed socket the report carries 259.
        if (script == "exit3")
            QVERIFY2(error.endsWith(QStringLiteral(", exitCode=3, stateBytes=2]")), qPrintable(error));
        else
            QVERIFY2(error.endsWith(QStringLiteral(", exitCode=259, stateBytes=2]")), qPrintable(error));
        // A failed create leaves neither a running worker nor a zombie behind.
        QCOMPARE(childProcesses(), 0);
    }

    // A worker whose handle closes before it has ended (still running, or killed a moment before,
    // as a termination that gave up waiting leaves it) is reaped once it ends: no zombie stays
    // for as long as this process runs.
    void aWorkerClosedBeforeItEndedIsReaped_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("still running") << false;
        QTest::newRow("killed just before") << true;
    }
    void aWorkerClosedBeforeItEndedIsReaped()
    {
        QFETCH(bool, killed);
        // Starts from zero, or the wait at the end could be held up by a child of another test.
        QCOMPARE(childProcesses(), 0);
        zolv::platform::host::WorkerSpawnRequest request;
        request.program = QByteArrayLiteral("/bin/sleep");
        // Long enough for the process still to be running at the check below, short enough to end
        // well within the final wait.
        request.arguments = {QByteArrayLiteral("0.3")};
        const zolv::platform::host::SpawnedWorker spawned = zolv::platform::host::spawnWorker(request);
        QCOMPARE(int(spawned.failure), int(zolv::platform::host::WorkerSpawnFailure::None));
        {
            zolv::platform::host::WorkerProcess process(spawned.pid, spawned.pidfd);
            QVERIFY(!process.ended());
            // The kill does not wait, so the close that follows can still come before the process
            // has ended.
            if (killed)
                process.killGroup();
            process.close();
        }
        // childProcesses counts running children too, so this waits out the sleep in the first row
        // and then the reaping. A zombie would keep the count at 1 until the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(), 0, 5000);
    }

    // The worker dies with the process that started it, even killed without a chance to clean up.
    // The scripted worker here ignores its control socket, so only the parent-death signal ends it.
    void workerDiesWithItsOwner()
    {
        // The list is built before the fork: in a child of a process with several threads only
        // async-signal-safe calls are allowed until the exec, and allocating memory is not one of
        // them. The entries are bare pointers, so this array must live until then.
        QByteArray script = "ZOLV_TEST_WORKER_SCRIPT=no-reading";
        std::vector<char *> environment;
        for (char **entry = environ; *entry; ++entry)
            environment.push_back(*entry);
        environment.push_back(script.data());
        // The exec finds the end of the list by this null pointer.
        environment.push_back(nullptr);
        // A plain fork and exec: the vfork-like start of QProcess would confuse the thread sanitizer.
        const pid_t holder = fork();
        if (holder == 0) {
            // The path is given twice, as the file to run and as its argument 0. The null pointer
            // ends the arguments, and the environment follows it.
            execle(ZOLV_ISOLATED_PLUGIN_HOLDER, ZOLV_ISOLATED_PLUGIN_HOLDER, ZOLV_SCRIPTED_PLUGIN_WORKER,
                   ZOLV_TEST_GAIN_BUNDLE, zolv::vst3fixture::gain::kGainClassId, static_cast<char *>(nullptr),
                   environment.data());
            // Reached only if the exec failed. _exit skips the exit handlers and buffers copied
            // from the test process, which exit would run a second time.
            _exit(127);
        }
        QVERIFY(holder > 0);
        // The holder waits for an initialize reply that never comes; its worker is its one child.
        pid_t worker = 0;
        // Up to 10000 tries with a pause of 1 ms, so roughly ten seconds or a little more.
        for (int attempt = 0; attempt < 10000 && worker == 0; ++attempt) {
            const QDir tasks(QStringLiteral("/proc/%1/task").arg(holder));
            for (const QString &task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
                QFile children(tasks.filePath(task + QStringLiteral("/children")));
                // Threads of the holder without a child have an empty list, which converts to 0;
                // the maximum keeps the pid found under another thread.
                if (children.open(QIODevice::ReadOnly))
                    worker = qMax(worker, pid_t(children.readAll().trimmed().split(' ').value(0).toInt()));
            }
            if (worker == 0)
                usleep(1000);
        }
        QVERIFY(worker > 0);
        // The worker is a grandchild, so waitpid cannot wait for it. A pidfd can, and it keeps
        // meaning this process even if the pid is used again. It has to be opened while the worker
        // still runs.
        const int pidfd = int(syscall(SYS_pidfd_open, worker, 0));
        QVERIFY(pidfd >= 0);
        pollfd entry{pidfd, POLLIN, 0};
        // A poll without waiting returns 0 while the process lives. Without this check a worker
        // that had ended early would pass the test.
        QCOMPARE(poll(&entry, 1, 0), 0);
        QCOMPARE(kill(holder, SIGKILL), 0);
        int status = 0;
        // Reaps the holder, which would otherwise stay as a zombie and be counted by
        // childProcesses in other tests.
        QCOMPARE(waitpid(holder, &status, 0), holder);
        // A pidfd becomes readable when its process ends, so the result 1 within ten seconds means
        // that the worker is gone.
        QCOMPARE(poll(&entry, 1, 10000), 1);
        close(pidfd);
    }

    // A worker path with a space arrives as one argument.
    void workerPathWithSpaceIsOneArgument()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("worker with space"));
        QVERIFY(QFile::copy(QStringLiteral(ZOLV_SCRIPTED_PLUGIN_WORKER), path));
        // The copy must be executable by its owner, or the spawn would fail for a reason that has
        // nothing to do with the space.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        PrepareOptions options = gainOptions();
        options.workerPath = path.toUtf8();
        QString error;
        // No script is set here, and the scripted worker then completes the start.
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        QVERIFY2(plugin, qPrintable(error));
        // Argument 0 is the piece before the first NUL. Had the path been split at its spaces, it
        // would end in "/worker".
        QCOMPARE(procFile(pid_t(plugin->workerPid()), "cmdline").split('\0').value(0), path.toUtf8());
    }
};

} // namespace test_isolated_plugin_launch

QTEST_GUILESS_MAIN(test_isolated_plugin_launch::TestIsolatedPluginLaunch)
#include "test_isolated_plugin_launch.moc"
