// Scan mode as the engine runs it: ZolvPluginWorker --scan in a process of its own. A plug-in that
// crashes ends only that process, by its signal, with no report; a report the file size limit
// cuts short gives 4 and keeps the earlier file.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace test_worker_scan_process {

namespace {

const QByteArray kWorker = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
const QByteArray kGainBundle = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
const QByteArray kScriptedBundle = QByteArrayLiteral(ZOLV_TEST_SCRIPTED_BUNDLE);

struct ScanEnd {
    bool ended = false;
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it
};

// Runs one scan of `module` into `result`, with the scripted plug-in's script when given and,
// when fileLimit is not 0, that RLIMIT_FSIZE and SIGXFSZ ignored (as a filled disk would cut the
// write short without killing the writer).
ScanEnd runScan(const QByteArray &module, const QString &result, const QString &script = {},
                rlim_t fileLimit = 0)
{
    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    QList<QByteArray> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (!QByteArray(*entry).startsWith("ZOLV_VST3_SCRIPT="))
            environment.append(QByteArray(*entry));
    }
    if (!script.isEmpty())
        environment.append("ZOLV_VST3_SCRIPT=" + script.toLocal8Bit());
    environment.append("QT_QPA_PLATFORM=offscreen");
    std::vector<char *> environmentPointers;
    for (QByteArray &entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    QByteArray program = kWorker;
    QByteArray scanOption = "--scan";
    QByteArray modulePath = module;
    QByteArray resultOption = "--result";
    QByteArray resultPath = result.toLocal8Bit();
    char *arguments[] = {program.data(), scanOption.data(), modulePath.data(), resultOption.data(),
                         resultPath.data(), nullptr};

    ScanEnd end;
    const pid_t child = fork();
    if (child < 0)
        return end;
    if (child == 0) {
        if (fileLimit != 0) {
            const rlimit limit{fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
        }
        execve(arguments[0], arguments, environmentPointers.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return end;
    end.ended = true;
    if (WIFEXITED(status))
        end.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    return end;
}

QString writeScript(const QTemporaryDir &folder, const QByteArray &text)
{
    const QString path = folder.filePath(QStringLiteral("script.txt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    return path;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestWorkerScanProcess : public QObject {
    Q_OBJECT

private slots:
    void crashEndsOnlyTheScanProcess_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("signal");
        QTest::newRow("segv in setupProcessing") << QByteArray("at setupProcessing crash\n") << SIGSEGV;
        QTest::newRow("abort in setupProcessing") << QByteArray("at setupProcessing abort\n") << SIGABRT;
        QTest::newRow("segv in ModuleEntry") << QByteArray("at ModuleEntry crash\n") << SIGSEGV;
    }
    void crashEndsOnlyTheScanProcess()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, signal);
        QTemporaryDir scripts;
        QTemporaryDir results;
        const QString scriptPath = writeScript(scripts, script);
        QVERIFY(!scriptPath.isEmpty());
        const ScanEnd end = runScan(kScriptedBundle, results.filePath(QStringLiteral("scan.json")), scriptPath);
        QVERIFY(end.ended);
        QCOMPARE(end.signal, signal);
        // No report, not even a partial or temporary one, for the engine to read.
        QCOMPARE(QDir(results.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        // The same module without the crash scans in the next process.
        const QString healthy = writeScript(scripts, "# no crash\n");
        const QString report = results.filePath(QStringLiteral("again.json"));
        const ScanEnd again = runScan(kScriptedBundle, report, healthy);
        QCOMPARE(again.exitCode, 0);
        const QJsonObject written = QJsonDocument::fromJson(contents(report)).object();
        QCOMPARE(written.value(QLatin1String("ok")).toBool(), true);
        QCOMPARE(written.value(QLatin1String("protocol")).toInt(), 1);
    }

    void reportCutShortGives4AndKeepsTheEarlierFile()
    {
        QTemporaryDir results;
        const QString path = results.filePath(QStringLiteral("scan.json"));
        QCOMPARE(runScan(kGainBundle, path).exitCode, 0);
        const QByteArray earlier = contents(path);
        QVERIFY(earlier.size() > 256);
        // Room for 256 bytes of the report: the write ends short and the commit never happens.
        const ScanEnd cut = runScan(kGainBundle, path, {}, 256);
        QVERIFY(cut.ended);
        QCOMPARE(cut.signal, 0);
        QCOMPARE(cut.exitCode, 4);
        QCOMPARE(contents(path), earlier);
        QCOMPARE(QDir(results.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("scan.json")});
    }
};

} // namespace test_worker_scan_process

QTEST_GUILESS_MAIN(test_worker_scan_process::TestWorkerScanProcess)
#include "test_worker_scan_process.moc"
