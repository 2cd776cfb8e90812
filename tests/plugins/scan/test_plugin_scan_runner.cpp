// End to end: the runner scans a temporary $HOME/.vst3 holding the test plug-ins with the real
// ZolvPluginWorker, twice in two runner processes; a runner killed during a hang leaves no worker and
// the next run reports the module as interrupted; a rescan keeps a crashing module disabled until it
// is replaced; a disabled module's run is refused by the run guard.
#include "plugins/run_safety/plugin_run_safety.h"
#include "plugins/scan/scan_records.h"
#include "plugins/scan/scan_test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zolv::engine;
using namespace scan_test_files;

namespace test_plugin_scan_runner {

// QStringLiteral needs a literal, so the build has to define each of these macros as a quoted
// string.
const QString kRunner = QStringLiteral(ZOLV_PLUGIN_SCAN_RUNNER);
const QString kWorker = QStringLiteral(ZOLV_PLUGIN_WORKER);
const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);
const QString kScriptedBundle = QStringLiteral(ZOLV_TEST_SCRIPTED_BUNDLE);
const QString kArch = QStringLiteral("x86_64-linux");

// Only files are visited, hidden ones included, so an empty folder is not recreated. `from` must
// not end in a slash: with "/b/G.vst3" the file "/b/G.vst3/Contents/a.so" leaves "/Contents/a.so",
// which already brings the separator.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator entries(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString source = entries.next();
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy refuses to overwrite, so an older target has to go first.
        QFile::remove(target);
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

// A copy of ZolvTestScripted named `name`, carrying `script`.
bool scriptedModule(const QString &folder, const QString &name, const QByteArray &script)
{
    const QString bundle = folder + "/" + name + ".vst3";
    // The binary is renamed to match its new bundle. As QFile::copy does not overwrite, a name can
    // be used once per folder.
    const QString binary = bundle + "/Contents/" + kArch + "/" + name + ".so";
    QDir().mkpath(QFileInfo(binary).absolutePath());
    return QFile::copy(kScriptedBundle + "/Contents/" + kArch + "/ZolvTestScripted.so", binary)
        && writeFile(bundle + "/Contents/Resources/zolv-test-script", script);
}

// The pids of processes whose command line mentions `text`.
QList<int> processesMentioning(const QString &text)
{
    QList<int> found;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        // Entries of /proc that are not numbers are not processes. The test itself is left out so
        // that it cannot match its own command line.
        if (!numeric || pid == int(QCoreApplication::applicationPid()))
            continue;
        QFile file("/proc/" + entry + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes; turning them into spaces gives one
        // searchable string. A process that ended after the listing fails to open and is skipped.
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll().replace('\0', ' ')).contains(text)) {
            // In stat the state letter follows the command name in parentheses. A zombie has
            // already died and only waits to be reaped, so it does not count as a leftover.
            QFile stat("/proc/" + entry + "/stat");
            if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
                found << pid;
        }
    }
    return found;
}

// A private home, cache and quarantine below one temporary folder, deleted with the object.
// Successive run() calls share this state on disk, which lets a later runner see what an earlier
// one recorded. The members initialise in declaration order, and each path builds on the ones
// above it.
struct RunnerWorld {
    QTemporaryDir dir;
    QString home = dir.path() + "/home";
    QString plugins = home + "/.vst3";
    QString cache = dir.path() + "/cache/plugins";
    QString quarantine = dir.path() + "/data/plugin-quarantine";

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the runner's $HOME/.vst3 at `plugins`, away from the plug-ins of the real user.
        // The script variable is removed so that a value from the calling shell is not inherited.
        environment.insert("HOME", home);
        environment.remove("ZOLV_VST3_SCRIPT");
        return environment;
    }
    QStringList arguments(bool retry, int timeoutMs) const
    {
        QStringList arguments{"--worker", kWorker, "--cache", cache, "--quarantine", quarantine, "--timeout",
                              QString::number(timeoutMs)};
        // Without this flag a disabled module is reported from its record; with it the module is
        // scanned again.
        if (retry)
            arguments << "--retry";
        return arguments;
    }
    // One runner process; the records by module name and the number of workers it started.
    QMap<QString, QJsonObject> run(bool retry, int timeoutMs, int *workerStarts)
    {
        QProcess runner;
        runner.setProcessEnvironment(environment());
        runner.start(kRunner, arguments(retry, timeoutMs));
        // A runner that is still busy after 60 seconds or exits with another code yields an empty
        // map, and *workerStarts keeps its earlier value.
        if (!runner.waitForFinished(60000) || runner.exitCode() != 0)
            return {};
        // The count comes from standard error and the JSON array from standard output. -1 marks a
        // missing count line, which keeps it apart from a real count of 0.
        const QRegularExpressionMatch starts =
            QRegularExpression("worker starts: (\\d+)").match(QString::fromUtf8(runner.readAllStandardError()));
        *workerStarts = starts.hasMatch() ? starts.captured(1).toInt() : -1;
        QMap<QString, QJsonObject> records;
        for (const QJsonValue &value : QJsonDocument::fromJson(runner.readAllStandardOutput()).array()) {
            const QJsonObject record = value.toObject();
            // Only the last extension is cut, so ".../ZolvTestGain.vst3" becomes "ZolvTestGain".
            // Records with equal base names would replace each other, so the modules of one world
            // need distinct names.
            records.insert(QFileInfo(record.value("path").toString()).completeBaseName(), record);
        }
        return records;
    }
    // The record key is taken from the cleaned module path, not from the bare name. It has to give
    // the same file name as the runner's, or the checks for presence and absence would look in the
    // wrong place.
    QString quarantineFileOf(const QString &name) const
    {
        return quarantine + "/"
            + QString::fromLatin1(moduleRecordKey(cleanModulePath(QFileInfo(plugins + "/" + name + ".vst3")))) + ".json";
    }
};

// A failed QCOMPARE returns from this helper only; the calling test is marked as failed but runs
// on. An empty `error` skips the comparison of the text.
void checkDisabled(const QJsonObject &record, const QString &reason, const QString &error)
{
    QCOMPARE(record.value("ok"), QJsonValue(false));
    QCOMPARE(record.value("reason").toString(), reason);
    if (!error.isEmpty())
        QCOMPARE(record.value("error").toString(), error);
    QCOMPARE(record.value("disabled"), QJsonValue(true));
    QCOMPARE(record.value("quarantined"), QJsonValue(true));
}

class TestPluginScanRunner : public QObject
{
    Q_OBJECT

private slots:
    // One long sequence in a single world: each run depends on the cache and quarantine files left
    // by the runs before it, so the steps cannot be reordered.
    void scansTwiceThenRescans()
    {
        RunnerWorld world;
        QVERIFY(copyTree(kGainBundle, world.plugins + "/ZolvTestGain.vst3"));
        QVERIFY(scriptedModule(world.plugins, "CrashAtLoad", "at ModuleEntry crash\n"));
        QVERIFY(scriptedModule(world.plugins, "AbortAtLoad", "at ModuleEntry abort\n"));
        QVERIFY(scriptedModule(world.plugins, "HangAtLoad", "at ModuleEntry hang\n"));
        QVERIFY(writeFile(world.plugins + "/WindowsOnly.vst3/Contents/x86_64-win/WindowsOnly.vst3", peImage(0x8664)));
        const QString forkLog = world.dir.path() + "/fork.log";
        QVERIFY(scriptedModule(world.plugins, "ForkAtLoad", "log " + forkLog.toUtf8() + "\nat ModuleEntry fork\n"));

        int starts = 0;
        // The limit of 2000 ms is what ends HangAtLoad; the other modules finish or crash by
        // themselves.
        QMap<QString, QJsonObject> first = world.run(false, 2000, &starts);
        QCOMPARE(first.size(), 6);
        // Six modules but five workers: WindowsOnly holds only a PE file and is turned down
        // without starting one.
        QCOMPARE(starts, 5);
        const QJsonObject gain = first.value("ZolvTestGain");
        QCOMPARE(gain.value("ok"), QJsonValue(true));
        QCOMPARE(gain.value("cached"), QJsonValue(false));
        QCOMPARE(gain.value("classes").toArray().first().toObject().value("id").toString(),
                 QStringLiteral("5A4F4C56544553544741494E00000001"));
        // A child left running at load dies with the worker's group; the result is still read.
        QCOMPARE(first.value("ForkAtLoad").value("ok"), QJsonValue(true));
        // The script's log line makes the module write "fork <pid>" to this file, which gives the
        // test the pid of the child to look for.
        QFile log(forkLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch forked = QRegularExpression("fork (\\d+)").match(QString::fromUtf8(log.readAll()));
        QVERIFY(forked.hasMatch());
        QVERIFY(!processesMentioning("ForkAtLoad").contains(forked.captured(1).toInt()));
        QCOMPARE(processesMentioning("ForkAtLoad"), QList<int>());
        // Only the two successful scans, ZolvTestGain and ForkAtLoad, are cached. The disabled
        // modules and WindowsOnly leave nothing here.
        QCOMPARE(QDir(world.cache).entryList({"*.json"}, QDir::Files).size(), 2);
        checkDisabled(first.value("CrashAtLoad"), "crash", QStringLiteral("插件扫描进程异常退出"));
        // 128 plus the signal number: 139 is 128 + 11 for SIGSEGV, and 134 below is 128 + 6 for
        // SIGABRT.
        QCOMPARE(first.value("CrashAtLoad").value("exitCode"), QJsonValue(139));
        checkDisabled(first.value("AbortAtLoad"), "crash", QStringLiteral("插件扫描进程异常退出"));
        QCOMPARE(first.value("AbortAtLoad").value("exitCode"), QJsonValue(134));
        checkDisabled(first.value("HangAtLoad"), "timeout", QStringLiteral("插件扫描超时，结果未采用"));
        QCOMPARE(processesMentioning("HangAtLoad"), QList<int>());
        const QJsonObject windows = first.value("WindowsOnly");
        QCOMPARE(windows.value("reason").toString(), QStringLiteral("unsupported-platform"));
        // A module for another platform is reported as a failure but not disabled, so it has no
        // quarantine file either.
        QVERIFY(!windows.contains("disabled"));
        QVERIFY(!QFileInfo::exists(world.quarantineFileOf("WindowsOnly")));

        // Nothing changed on disk, so no worker starts: the good modules come from the cache and
        // the disabled ones from their records.
        QMap<QString, QJsonObject> second = world.run(false, 2000, &starts);
        QCOMPARE(starts, 0);
        QCOMPARE(second.value("ZolvTestGain").value("cached"), QJsonValue(true));
        QCOMPARE(second.value("ZolvTestGain").value("classes"), gain.value("classes"));
        QCOMPARE(second.value("ForkAtLoad").value("cached"), QJsonValue(true));
        for (const QString name : {"CrashAtLoad", "AbortAtLoad", "HangAtLoad"}) {
            // The whole record has to match the first run, exit code and texts included.
            QJsonObject expected = first.value(name);
            QCOMPARE(second.value(name), expected);
        }
        QCOMPARE(second.value("WindowsOnly"), windows);

        // The run guard refuses a disabled module.
        QString error;
        // The request names the module disabled by the first run and the same quarantine folder,
        // which is where the refusal has to come from.
        const PluginRunSafety::Request request{"instance-1", world.plugins + "/AbortAtLoad.vst3",
                                               "5A4F4C56544553545343525000000000", kWorker, world.quarantine};
        QVERIFY(!PluginRunSafety::acquire(world.dir.path() + "/run-safety", request, false, nullptr, error));
        QCOMPARE(error, QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件"));

        // A rescan keeps the crashing module disabled; replaced by a gain build it is lifted.
        QVERIFY(QDir(world.plugins + "/HangAtLoad.vst3").removeRecursively());
        QMap<QString, QJsonObject> retried = world.run(true, 5000, &starts);
        checkDisabled(retried.value("CrashAtLoad"), "crash", QStringLiteral("插件扫描进程异常退出"));
        QVERIFY(QFileInfo::exists(world.quarantineFileOf("CrashAtLoad")));
        const QString crashBinary = world.plugins + "/CrashAtLoad.vst3/Contents/" + kArch + "/CrashAtLoad.so";
        // The old binary is removed because QFile::copy does not overwrite. The new one keeps the
        // name CrashAtLoad.so, so the module path and its record key stay the same.
        QVERIFY(QFile::remove(crashBinary));
        QVERIFY(QFile::remove(world.plugins + "/CrashAtLoad.vst3/Contents/Resources/zolv-test-script"));
        QVERIFY(QFile::copy(kGainBundle + "/Contents/" + kArch + "/ZolvTestGain.so", crashBinary));
        // The quarantine is lifted by a retry that succeeds; the plain run after it then finds the
        // module in the cache.
        retried = world.run(true, 5000, &starts);
        QCOMPARE(retried.value("CrashAtLoad").value("ok"), QJsonValue(true));
        QVERIFY(!QFileInfo::exists(world.quarantineFileOf("CrashAtLoad")));
        const QMap<QString, QJsonObject> after = world.run(false, 5000, &starts);
        QCOMPARE(after.value("CrashAtLoad").value("cached"), QJsonValue(true));
        QCOMPARE(starts, 0);
    }

    void killedRunnerLeavesTheModuleInterrupted()
    {
        RunnerWorld world;
        QVERIFY(scriptedModule(world.plugins, "HangAtLoad", "at ModuleEntry hang\n"));
        QProcess runner;
        runner.setProcessEnvironment(world.environment());
        // The worker's limit of 15000 ms is longer than the 10000 ms wait below, so the worker is
        // still hanging when the runner is killed.
        runner.start(kRunner, world.arguments(false, 15000));
        QVERIFY(runner.waitForStarted());
        // The runner's own arguments hold the worker, cache and quarantine paths but not the
        // module path, so a match here is a worker that has been given the module.
        QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(world.plugins + "/HangAtLoad.vst3").isEmpty(), 10000);
        // kill() sends SIGKILL, which the runner cannot catch, so it gets no chance to stop the
        // worker or write a result.
        runner.kill();
        QVERIFY(runner.waitForFinished());
        // The worker dies with its owner.
        QTRY_COMPARE_WITH_TIMEOUT(processesMentioning(world.plugins + "/HangAtLoad.vst3"), QList<int>(), 5000);
        int starts = 0;
        // A new runner reports the interruption without starting a worker. It can only know from
        // disk, so the mark must have been written before the first runner died.
        const QMap<QString, QJsonObject> next = world.run(false, 15000, &starts);
        QCOMPARE(starts, 0);
        checkDisabled(next.value("HangAtLoad"), "interrupted", QStringLiteral("上次插件扫描未完成，请明确重新扫描"));
    }
};

} // namespace test_plugin_scan_runner

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_plugin_scan_runner::TestPluginScanRunner)
#include "test_plugin_scan_runner.moc"
