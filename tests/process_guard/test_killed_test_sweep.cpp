// A test killed mid-run with SIGKILL, as CTest's time-out ends one, leaves no engine running once
// its guard has swept: neither the engine it started detached, the way the desktop program starts
// one, nor the one it started as its own child. The test-like process is this executable again,
// started under the guard with an entry variable.

#include "fixtures/isolated_engine_root.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

namespace test_killed_test_sweep {

constexpr char kTestLikeVariable[] = "ZOLV_SWEEP_TEST_LIKE";
constexpr int kStartPatienceMs = 60000;
constexpr int kSweepPatienceMs = 20000;

// A process as /proc shows it: its start time tells it from a later one given the same number.
struct ProcessMark {
    pid_t pid = 0;
    QByteArray startTime;
};

// Fields of /proc/<pid>/stat after the command name: state first, the parent second, the start time
// twentieth.
QList<QByteArray> statFields(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

ProcessMark markOf(pid_t pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return {pid, fields.size() > 19 ? fields.at(19) : QByteArray()};
}

// Still there and not a zombie (a killed process whose parent has not collected it yet).
bool running(const ProcessMark &mark)
{
    const QList<QByteArray> fields = statFields(mark.pid);
    return fields.size() > 19 && fields.at(0) != "Z" && fields.at(0) != "X" && fields.at(19) == mark.startTime;
}

pid_t parentOf(pid_t pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : 0;
}

QString socketOf(const fixture::IsolatedEngineRoot &root)
{
    return root.home.filePath(QStringLiteral("run/zolv/")) + root.name;
}

bool waitFor(const std::function<bool()> &done, int patienceMs)
{
    QDeadlineTimer deadline(patienceMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The test-like process: one engine started detached, one as its child; once both serve their
// sockets it prints their pids and waits to be killed.
int runTestLike()
{
    fixture::IsolatedEngineRoot detachedRoot;
    fixture::IsolatedEngineRoot childRoot;
    QProcess detached;
    detached.setProgram(QStringLiteral(ZOLV_ENGINE_PATH));
    detached.setArguments({QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), detachedRoot.name});
    detached.setProcessEnvironment(fixture::isolatedEngineEnvironment(detachedRoot.home.path(), detachedRoot.canonical));
    qint64 detachedPid = 0;
    if (!detached.startDetached(&detachedPid))
        return 1;
    const std::unique_ptr<QProcess> child = childRoot.start();
    if (!child)
        return 1;
    if (!waitFor([&] { return QFileInfo::exists(socketOf(detachedRoot)) && QFileInfo::exists(socketOf(childRoot)); },
                 kStartPatienceMs))
        return 1;
    std::printf("engines %lld %lld\n", detachedPid, child->processId());
    std::fflush(stdout);
    for (;;)
        ::pause();
}

class TestKilledTestSweep : public QObject
{
    Q_OBJECT

private:
    QList<ProcessMark> m_engines;

private slots:
    // Whatever a failed row left running is ended here, by pid.
    void cleanup()
    {
        for (const ProcessMark &engine : std::as_const(m_engines))
            if (running(engine))
                ::kill(engine.pid, SIGKILL);
        m_engines.clear();
    }

    void aKilledTestLeavesNoEngine()
    {
        QTemporaryDir scratch;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kTestLikeVariable), QStringLiteral("1"));
        // The test-like process's folders, which its kill leaves behind, go when this row ends.
        environment.insert(QStringLiteral("TMPDIR"), scratch.path());
        QProcess testLike;
        testLike.setProcessEnvironment(environment);
        testLike.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        testLike.start(QStringLiteral(ZOLV_TEST_GUARD_PATH), {QCoreApplication::applicationFilePath()});
        QVERIFY(testLike.waitForStarted());
        QByteArray line;
        QDeadlineTimer deadline(kStartPatienceMs);
        while (!line.endsWith('\n') && testLike.state() == QProcess::Running && !deadline.hasExpired()) {
            testLike.waitForReadyRead(100);
            line += testLike.readAll();
        }
        const QList<QByteArray> words = line.trimmed().split(' ');
        QVERIFY2(words.size() == 3 && words.at(0) == "engines", line.constData());
        const ProcessMark detached = markOf(pid_t(words.at(1).toInt()));
        const ProcessMark child = markOf(pid_t(words.at(2).toInt()));
        m_engines = {detached, child};
        QVERIFY(running(detached));
        QVERIFY(running(child));
        // The guard ran the test-like process in its own place; only the child engine is its own.
        QCOMPARE(parentOf(child.pid), pid_t(testLike.processId()));
        QVERIFY(parentOf(detached.pid) != pid_t(testLike.processId()));

        QCOMPARE(::kill(pid_t(testLike.processId()), SIGKILL), 0);
        QVERIFY(testLike.waitForFinished(10000));
        QVERIFY2(waitFor([&] { return !running(detached) && !running(child); }, kSweepPatienceMs),
                 qPrintable(QStringLiteral("still running: detached %1, child %2")
                                .arg(running(detached))
                                .arg(running(child))));
    }
};

} // namespace test_killed_test_sweep

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty(test_killed_test_sweep::kTestLikeVariable)) {
        QCoreApplication application(argc, argv);
        return test_killed_test_sweep::runTestLike();
    }
    QCoreApplication application(argc, argv);
    test_killed_test_sweep::TestKilledTestSweep test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_killed_test_sweep.moc"
