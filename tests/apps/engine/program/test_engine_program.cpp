// Runs the ZolvEngine executable: its command line, isolation reports, per-user lock and restart.

#include "apps/engine/control/control_test_client.h"
#include "engine_run.h"
#include "fixtures/isolated_engine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

namespace test_engine_program {

namespace {

// The build supplies the path as a macro, which must expand to a plain string literal for
// QStringLiteral to accept it. It is fixed at compile time, so initTestCase checks that it names
// an executable before any test relies on it.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// isolatedServerRootRefusals compares this with the whole of standard error, byte for byte and
// with the final newline, so any change of wording, punctuation or encoding has to be made in the
// engine and here together.
const QByteArray kServerRootRefusal = "诊断隔离目录或专用控制连接无效，请使用新的隔离界面启动。\n";

using RunResult = fixture::EngineRun;
using fixture::isolatedSocketName;


// True once the engine has ended; it may already have ended while the test spun its event loop.
bool waitForExit(QProcess &engine)
{
    // The state is asked first because QProcess::waitForFinished returns false for a process that
    // is no longer running, which would turn a normal early exit into a failure.
    return engine.state() == QProcess::NotRunning || engine.waitForFinished(10000);
}

// Collects the engine's log until it holds the text.
bool waitForLog(QProcess &engine, QByteArray *log, const QByteArray &text)
{
    // Each pass drains what has arrived and appends it, so a text split over two reads is still
    // found. The log is the caller's and is never cleared here: passing it again keeps earlier
    // output, and a text already in it matches on the first pass.
    return ControlTestClient::spinUntil([&] {
        log->append(engine.readAllStandardError());
        return log->contains(text);
    });
}

// The number the process's next descriptor would get: its lowest unused one.
int lowestFreeDescriptor(qint64 processId)
{
    // Linux shows one entry per open descriptor, named by its number. Descriptors for sockets and
    // pipes are links whose targets are no real files, and QDir lists such links only with the
    // System filter; without it they would be missed and their numbers taken for free.
    std::set<int> used;
    const QStringList entries = QDir(QStringLiteral("/proc/%1/fd").arg(processId)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries)
        used.insert(entry.toInt());
    // Counts up from 0 past every number in use: with 0, 1, 2 and 4 open the answer is 3, which is
    // what the kernel would hand out next.
    int lowest = 0;
    while (used.count(lowest))
        ++lowest;
    return lowest;
}

// A directory that does not exist yet lists as empty and counts as 0, so this can be called before
// the first engine has created it.
int lockCount(const QString &locks)
{
    return int(QDir(locks).entryList(QDir::Files).size());
}

} // namespace

// Tests share one home folder and run in the order they are declared. Those that start an ordinary
// server each use a socket name of their own, so a socket or lock file left by a killed engine
// does not get in the way of the next test. secondEngineStopsAtTheLockAndShutdownEndsTheFirst
// counts all lock files in the shared home, so it has to stay ahead of tests that may leave one
// behind.
class TestEngineProgram : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and is deleted with it, so files left here by one test are
    // visible to the later ones.
    QTemporaryDir m_home;

    // The engine's environment: its home, data and socket directories inside this test's folder.
    QProcessEnvironment environment(const QString &testRoot = QString()) const
    {
        // Starting from the runner's own environment keeps things such as the library path and
        // TMPDIR; the lines below then replace whatever would lead the engine to the user's real
        // files.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        // A test root inherited from the runner must not leak in: tests that pass none rely on the
        // variable being absent, among them the "unset" row of selfTestRootRefusals.
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
        // Names the file that initTestCase writes.
        // withoutASoundServerTheEngineRunsOnTheSimulatedWorld takes this variable out again.
        env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), m_home.filePath(QStringLiteral("world.json")));
        // Null, the default argument, means "leave it unset". An empty but non-null string would
        // still be passed on to the engine.
        if (!testRoot.isNull())
            env.insert(QStringLiteral("ZOLV_TEST_ROOT"), testRoot);
        return env;
    }

    // The self-test modes run the native audio suites with their real deadlines (about 16 s for
    // "--self-test" on an idle machine): the limit only ends a run that hangs.
    RunResult run(const QStringList &arguments, const QProcessEnvironment &env) const
    {
        return fixture::runEngine(kEnginePath, arguments, env, 120000);
    }

    // Gives back a running engine, or null when it did not start within 5 s. The caller owns it,
    // and destroying a QProcess kills a process still running, so a test that returns early at a
    // failed check leaves no engine behind.
    std::unique_ptr<QProcess> startServer(const QStringList &arguments, const QProcessEnvironment &env) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        // As from a terminal or a session, whatever the test runner ignores.
        process->setChildProcessModifier([] {
            // Runs in the child between fork and exec. An ignored signal stays ignored across
            // exec, so a runner started with SIGHUP ignored would hand that down and change how
            // the engine reacts in the signal tests. Only calls that are allowed in a signal
            // handler belong here, and signal() is one.
            for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
                ::signal(signalNumber, SIG_DFL);
        });
        process->start(kEnginePath, arguments);
        if (!process->waitForStarted(5000))
            return nullptr;
        return process;
    }

    // Follows from the XDG_RUNTIME_DIR set in environment(), so the two must change together.
    // Isolated servers get the same runtime directory and are therefore reached through this path
    // as well; only their data and settings move to the test root.
    QString socketPath(const QString &name) const { return m_home.filePath(QStringLiteral("run/zolv/")) + name; }
    // Lies below the XDG_DATA_HOME set in environment(). An isolated server keeps its locks under
    // its own root instead, so this directory does not show them.
    QString lockDirectory() const { return m_home.filePath(QStringLiteral("data/Zolv/Zolv.Engine/locks")); }

    // Connects once the engine listens.
    std::unique_ptr<ControlTestClient> connectWhenUp(const QString &name, QProcess &engine) const
    {
        // Up to 200 tries with 20 ms between them give the engine at least 4 s. The loop ends
        // early once the engine has exited, which it can notice because qWait runs the event loop
        // that updates the process state.
        for (int attempt = 0; attempt < 200 && engine.state() == QProcess::Running; ++attempt) {
            // Every try gets a new client, so nothing of a failed connection is carried into the
            // next. An existing file is not yet a listening engine: after a kill the old socket
            // file is still there, connecting to it fails, and the loop goes on until the new
            // engine has bound the name.
            auto client = std::make_unique<ControlTestClient>();
            if (QFileInfo::exists(socketPath(name)) && client->connectTo(socketPath(name)))
                return client;
            QTest::qWait(20);
        }
        return nullptr;
    }

    // The acknowledgement the engine sends for a reply to request id.
    static QJsonObject withAck(QJsonObject reply, int id, const ControlTestClient &client)
    {
        // The reply is a copy, so the caller's object stays as it was. The result is compared as a
        // whole, which means an extra or missing member in the engine's answer fails the test.
        // Instance and generation differ between runs and connections and are taken from the
        // client; the fault epoch is expected to be 0.
        reply.insert(QStringLiteral("type"), QStringLiteral("ack"));
        reply.insert(QStringLiteral("id"), id);
        reply.insert(QStringLiteral("engineInstance"), client.engineInstance());
        reply.insert(QStringLiteral("ownerGeneration"), client.ownerGeneration());
        reply.insert(QStringLiteral("faultEpoch"), 0);
        return reply;
    }

private slots:
    // Qt Test calls this once before the other tests and skips them all if it fails, so later
    // tests may count on the executable, the runtime directory and the world file.
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("run"))));
        // mkpath creates the directory with whatever the umask allows, while a runtime directory
        // is by convention open to its owner alone, so the mode is set explicitly.
        QVERIFY(::chmod(QFile::encodeName(m_home.filePath(QStringLiteral("run"))).constData(), 0700) == 0);
        // The engine's devices come from an empty simulated world, never from a desktop's sound server.
        QFile world(m_home.filePath(QStringLiteral("world.json")));
        // The data may sit in QFile's buffer until the file object goes out of scope at the end of
        // this function. That is soon enough, since no engine is started before then.
        QVERIFY(world.open(QIODevice::WriteOnly) && world.write("{\"endpoints\": []}") > 0);
    }

    // Qt Test runs commandLineExits once for each row. Column names and types have to match the
    // QFETCH lines there. In these rows a command line that cannot be parsed ends with 1, and one
    // that is understood but refused ends with 2.
    void commandLineExits_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stderrText");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 1 << QByteArray("Unknown option 'bogus'");
        QTest::newRow("missing value") << QStringList{QStringLiteral("--socket")} << 1 << QByteArray("Missing value after '--socket'");
        QTest::newRow("configure live device") << QStringList{QStringLiteral("--configure-live-device")} << 2
                                               << QByteArray("Mac aggregate device configuration is unavailable on this platform\n");
        // 4294967296 is one more than an unsigned 32-bit number holds and would become 0 if it
        // were cut to 32 bits. The row makes sure it is refused, not wrapped.
        QTest::newRow("process id 2^32") << QStringList{QStringLiteral("--probe-external-process"), QStringLiteral("4294967296")} << 2
                                         << QByteArray("Invalid process ID\n");
        // Joined with an equals sign so that the leading dash clearly belongs to the value and is
        // not the start of another option.
        QTest::newRow("process id -1") << QStringList{QStringLiteral("--probe-external-process=-1")} << 2 << QByteArray("Invalid process ID\n");
        QTest::newRow("process id 12a") << QStringList{QStringLiteral("--probe-external-process"), QStringLiteral("12a")} << 2
                                        << QByteArray("Invalid process ID\n");
        // An empty value is still a given value: it is refused as a process ID with exit code 2,
        // unlike "--socket" with nothing after it, which is a parse error with exit code 1.
        QTest::newRow("process id empty") << QStringList{QStringLiteral("--probe-external-process=")} << 2
                                          << QByteArray("Invalid process ID\n");
        // Option names are case-sensitive, and an unknown one is reported in the spelling the user
        // typed.
        QTest::newRow("guardian in capitals") << QStringList{QStringLiteral("--SYSTEM-ROUTE-GUARDIAN")} << 1
                                              << QByteArray("Unknown option 'SYSTEM-ROUTE-GUARDIAN'");
    }

    void commandLineExits()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stderrText);
        const RunResult result = run(arguments, environment());
        QCOMPARE(result.exitCode, exitCode);
        // Only part of standard error is compared, because the expected text for the option errors
        // is not a complete line. Standard output must stay empty, so that a script reading it
        // never takes an error for a result.
        QVERIFY2(result.err.contains(stderrText), result.err.constData());
        QCOMPARE(result.out, QByteArray());
    }

    // A word that is no option (an option written without its dashes, a stray word after options) is
    // refused with the usage, as a bad option is; no server starts.
    void strayWordsAreRefusedWithTheUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("word");
        QTest::newRow("listing without dashes") << QStringList{QStringLiteral("list-external-sources")}
                                                << QByteArray("list-external-sources");
        // "x" is consumed as the value of --socket, so "start" is the first word left over and the
        // one that has to be named.
        QTest::newRow("word after a server option") << QStringList{QStringLiteral("--socket"), QStringLiteral("x"), QStringLiteral("start")}
                                                    << QByteArray("start");
        QTest::newRow("word beside a listing") << QStringList{QStringLiteral("--list-devices"), QStringLiteral("now")}
                                               << QByteArray("now");
        // Alone, the empty process ID ends with exit code 2 in commandLineExits. With a stray word
        // beside it the result is 1 and the usage, which fixes the order: leftover words are
        // checked before option values.
        QTest::newRow("empty process id and a word") << QStringList{QStringLiteral("--probe-external-process="), QStringLiteral("x")}
                                                     << QByteArray("x");
    }

    void strayWordsAreRefusedWithTheUsage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, word);
        const RunResult result = run(arguments, environment());
        QCOMPARE(result.exitCode, 1);
        // The refusal has to be the very first line, with the usage somewhere after it, so that
        // the reason is not buried under the option list.
        QVERIFY2(result.err.startsWith("Unknown argument '" + word + "'.\n"), result.err.constData());
        QVERIFY2(result.err.contains("Usage: ") && result.err.contains("--list-external-sources")
                     && result.err.contains("Enumerate loopback sources"),
                 result.err.constData());
        QCOMPARE(result.out, QByteArray());
    }

    void temporarySettingsNeedATemporaryDirectory()
    {
        // A temporary "directory" that is a file: no directory can be made below it.
        QFile notADirectory(m_home.filePath(QStringLiteral("not-a-directory")));
        QVERIFY(notADirectory.open(QIODevice::WriteOnly));
        QProcessEnvironment env = environment();
        // Pointing TMPDIR at an existing file makes creating a directory below it fail for every
        // user, root included, which taking away write permission would not.
        env.insert(QStringLiteral("TMPDIR"), notADirectory.fileName());
        const RunResult result = run({QStringLiteral("--isolated-test-settings"), QStringLiteral("--list-devices")}, env);
        // The failure is expected to be silent on both streams; the exit code is the only sign of
        // it.
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.out, QByteArray());
    }

    void helpListsTheOptionsInOrder()
    {
        const RunResult result = run({QStringLiteral("--help")}, environment());
        QCOMPARE(result.exitCode, 0);
        const QStringList names{QStringLiteral("--socket <name>"), QStringLiteral("--list-devices"), QStringLiteral("--list-external-sources"),
                                QStringLiteral("--self-test"), QStringLiteral("--isolated-test-settings"),
                                QStringLiteral("--scene-settings-self-test"), QStringLiteral("--tuning-self-test"),
                                QStringLiteral("--routing-safety-self-test"), QStringLiteral("--probe-input <device-id>"),
                                QStringLiteral("--probe-external-process <pid>"), QStringLiteral("--configure-live-device")};
        const QString usage = QString::fromUtf8(result.out);
        qsizetype position = 0;
        for (const QString &name : names) {
            // Each search begins where the previous name was found, so a name that appears only
            // earlier in the text gives -1 and fails. The leading dashes matter: "--self-test"
            // does not match inside "--scene-settings-self-test", where only one dash precedes
            // "self".
            const qsizetype found = usage.indexOf(name, position);
            QVERIFY2(found >= 0, qPrintable(name));
            position = found;
        }
    }

    // Rows with two modes fix which one wins whatever their order on the command line: scene
    // settings before the plain self-test, tuning before routing safety and the plain self-test,
    // routing safety before the plain self-test. Exactly one verdict is expected at the end of the
    // output.
    void selfTestReportsItsIsolation_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("mode");
        // The verdict line that ends standard output of a mode the engine has; empty for a mode
        // still missing, which ends with its mode-not-built line on standard error instead.
        QTest::addColumn<QByteArray>("verdict");
        QTest::newRow("self-test") << QStringList{QStringLiteral("--self-test")} << QStringLiteral("self-test")
                                   << QByteArray("Engine IO self-test passed\n");
        QTest::newRow("self-test wins over listing") << QStringList{QStringLiteral("--list-devices"), QStringLiteral("--self-test")}
                                                     << QStringLiteral("self-test") << QByteArray("Engine IO self-test passed\n");
        QTest::newRow("scene settings first") << QStringList{QStringLiteral("--self-test"), QStringLiteral("--scene-settings-self-test")}
                                              << QStringLiteral("scene-settings-self-test")
                                              << QByteArray("Scene settings self-test passed\n");
        QTest::newRow("tuning") << QStringList{QStringLiteral("--tuning-self-test"), QStringLiteral("--routing-safety-self-test")}
                                << QStringLiteral("tuning-self-test")
                                << QByteArray("Smart tuning transaction self-test passed\n");
        QTest::newRow("tuning alone over self-test")
            << QStringList{QStringLiteral("--self-test"), QStringLiteral("--tuning-self-test")}
            << QStringLiteral("tuning-self-test") << QByteArray("Smart tuning transaction self-test passed\n");
        // The routing-safety self-test runs and passes (a failure prints its verdict on standard
        // output), then the routing safety contract.
        QTest::newRow("routing safety") << QStringList{QStringLiteral("--routing-safety-self-test")}
                                        << QStringLiteral("routing-safety-self-test")
                                        << QByteArray("Routing safety self-test passed\n");
        QTest::newRow("routing safety before self-test")
            << QStringList{QStringLiteral("--self-test"), QStringLiteral("--routing-safety-self-test")}
            << QStringLiteral("routing-safety-self-test") << QByteArray("Routing safety self-test passed\n");
    }

    void selfTestReportsItsIsolation()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, mode);
        QFETCH(QByteArray, verdict);
        // Every row needs a new folder, since the engine accepts only an empty test root. It is
        // created below the temporary directory that the engine inherits as well, which meets the
        // rule on where a root may lie.
        QTemporaryDir root;
        const RunResult result = run(arguments, environment(root.path()));
        QVERIFY(result.out.startsWith("ISOLATION "));
        QVERIFY(result.out.endsWith("\n"));
        if (verdict.isEmpty()) {
            QCOMPARE(result.exitCode, 2);
            const QByteArray notBuilt = QByteArray("Mode ") + mode.toUtf8() + QByteArray(" is not built yet.\n");
            if (mode == QLatin1String("self-test")) {
                // The panel contract ran first: its runtimes' engine log may precede the line, no
                // failure line may. The lines of the native audio suites it runs follow the isolation line.
                QVERIFY2(result.err.endsWith(notBuilt), result.err.constData());
                QVERIFY(!result.err.contains("contract failed"));
                QVERIFY(!result.out.contains("FAILED"));
            } else {
                QCOMPARE(result.err, notBuilt);
                QCOMPARE(result.out.count('\n'), qsizetype(1));
            }
        } else {
            QCOMPARE(result.exitCode, 0);
            QVERIFY(!result.err.contains("not built yet"));
            // The newline in front makes the verdict a line of its own; the isolation line before
            // it guarantees there is one to match.
            QVERIFY(result.out.endsWith("\n" + verdict));
        }
        // "ISOLATION " is 10 characters long, and the JSON runs from there to the first newline:
        // with that newline at position 250, 240 characters are taken. Text that does not parse
        // gives an empty object, and the comparisons below then fail.
        const QJsonObject report = QJsonDocument::fromJson(result.out.mid(10, result.out.indexOf('\n') - 10)).object();
        QCOMPARE(report.value(QStringLiteral("discovery")).toString(), QStringLiteral("explicit-empty-inventory"));
        QCOMPARE(report.value(QStringLiteral("realDiscoverySelections")).toDouble(), 0.0);
        QCOMPARE(report.value(QStringLiteral("nativeOpenGuardCoverage")).toString(),
                 QStringLiteral("wasapi-session-input-output-endpoint-loopback-qt-probe"));
        const QJsonObject paths = report.value(QStringLiteral("paths")).toObject();
        // The exact count makes a path added to or dropped from the report show up here; whoever
        // changes the set has to change this number too.
        QCOMPARE(paths.size(), 17);
        // The report holds resolved paths, so the expected root is resolved as well. Otherwise the
        // test would fail on a machine whose temporary directory is reached through a symbolic
        // link.
        const QString canonicalRoot = QFileInfo(root.path()).canonicalFilePath();
        for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
            const QString path = it.value().toString();
            // The slash is part of the prefix on purpose: with root /tmp/abc, a path such as
            // /tmp/abcd/x starts with the same letters but lies outside.
            QVERIFY2(path == canonicalRoot || path.startsWith(canonicalRoot + QLatin1Char('/')), qPrintable(it.key()));
        }
        QCOMPARE(paths.value(QStringLiteral("appLocalData")).toString(), canonicalRoot + QStringLiteral("/location-9"));
        QCOMPARE(paths.value(QStringLiteral("pluginCache")).toString(), canonicalRoot + QStringLiteral("/location-10/plugins"));
        QCOMPARE(paths.value(QStringLiteral("pluginState")).toString(), canonicalRoot + QStringLiteral("/location-11/Zolv/PluginState/v1"));
        QCOMPARE(paths.value(QStringLiteral("engineUserIni")).toString(), canonicalRoot + QStringLiteral("/settings-user/Zolv/Engine.ini"));
        QCOMPARE(paths.value(QStringLiteral("appSystemIni")).toString(), canonicalRoot + QStringLiteral("/settings-system/Zolv/Zolv.Engine.ini"));
        // Being named in the report is not enough for these: they must really exist on disk. They
        // can still be looked at after the engine has ended, because the folder lives until this
        // function returns.
        for (const char *directory : {"settings-user", "settings-system", "tmp"})
            QVERIFY(QFileInfo(canonicalRoot + QLatin1Char('/') + QLatin1String(directory)).isDir());
    }

    // Three different messages stand for three separate checks: the kind of path, its place below
    // the temporary directory, and its emptiness. Each row is built to be stopped by the one it
    // names.
    void selfTestRootRefusals_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QByteArray>("message");
        const QByteArray ordinary = "ZOLV_TEST_ROOT must be an existing absolute ordinary directory";
        QTest::newRow("unset") << QStringLiteral("unset") << ordinary;
        QTest::newRow("relative") << QStringLiteral("relative") << ordinary;
        QTest::newRow("missing") << QStringLiteral("missing") << ordinary;
        QTest::newRow("regular file") << QStringLiteral("file") << ordinary;
        QTest::newRow("through a symbolic link") << QStringLiteral("link") << ordinary;
        QTest::newRow("the temporary directory itself") << QStringLiteral("temporary") << QByteArray("Resolved ZOLV_TEST_ROOT must be below the authorized workspace or TEMP");
        QTest::newRow("outside the temporary directory") << QStringLiteral("outside") << QByteArray("Resolved ZOLV_TEST_ROOT must be below the authorized workspace or TEMP");
        QTest::newRow("hidden file inside") << QStringLiteral("hidden") << QByteArray("ZOLV_TEST_ROOT must be new and empty for this process");
    }

    void selfTestRootRefusals()
    {
        QFETCH(QString, layout);
        QFETCH(QByteArray, message);
        QTemporaryDir scratch;
        QProcessEnvironment env = environment();
        // The scratch folder contains a "temporary" directory that the engine is told to use as
        // its TMPDIR. Anything placed in scratch but beside it therefore counts as outside,
        // although all of it lies in the real temporary directory.
        const QString temporary = scratch.filePath(QStringLiteral("temporary"));
        QVERIFY(QDir().mkpath(temporary));
        env.insert(QStringLiteral("TMPDIR"), temporary);
        // The default is a root the engine would accept, and each branch below replaces or spoils
        // it in one way. "unset" has no branch: the directory exists, but the variable is not set.
        QString root = temporary + QStringLiteral("/root");
        QVERIFY(QDir().mkpath(root));
        if (layout == QLatin1String("relative")) {
            root = QStringLiteral("relative/root");
        } else if (layout == QLatin1String("missing")) {
            root = temporary + QStringLiteral("/missing");
        } else if (layout == QLatin1String("file")) {
            root = temporary + QStringLiteral("/file");
            QFile file(root);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (layout == QLatin1String("link")) {
            // The link leads to the "temporary" directory, so link/root resolves to the perfectly
            // usable root created above. The refusal can only come from the link in the path.
            QVERIFY(QFile::link(temporary, scratch.filePath(QStringLiteral("link"))));
            root = scratch.filePath(QStringLiteral("link/root"));
        } else if (layout == QLatin1String("temporary")) {
            // This directory already contains "root" and so is not empty either. That the message
            // is about its location shows that the location is checked before the emptiness.
            root = temporary;
        } else if (layout == QLatin1String("outside")) {
            root = scratch.filePath(QStringLiteral("outside"));
            QVERIFY(QDir().mkpath(root));
        } else if (layout == QLatin1String("hidden")) {
            // Opening for writing creates the file. An ordinary directory listing leaves out names
            // that begin with a dot, so this row fails if the engine's emptiness check forgets
            // hidden entries.
            QFile hidden(root + QStringLiteral("/.hidden"));
            QVERIFY(hidden.open(QIODevice::WriteOnly));
        }
        if (layout != QLatin1String("unset"))
            env.insert(QStringLiteral("ZOLV_TEST_ROOT"), root);
        const RunResult result = run({QStringLiteral("--self-test")}, env);
        QCOMPARE(result.exitCode, 2);
        // Standard error must be this one line and nothing else, so no part of the self-test may
        // have written anything before the root was refused.
        QCOMPARE(result.err, QByteArray("ISOLATION_ERROR ") + message + '\n');
        QCOMPARE(result.out, QByteArray());
    }

    // The smart tuning check runs nothing without a usable test root either.
    void tuningSelfTestNeedsATestRoot()
    {
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
        const RunResult result = run({QStringLiteral("--tuning-self-test")}, env);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.startsWith("ISOLATION_ERROR "), result.err.constData());
        QVERIFY(!result.err.contains("smart tuning"));
        QCOMPARE(result.out, QByteArray());
    }

    // The server gives one and the same message for all of these, so the rows differ only in
    // layout. The starting point is a root holding nothing but a real "ui" directory, started with
    // the socket name derived from that root; each row breaks one part of this.
    void isolatedServerRootRefusals_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("engine directory exists") << QStringLiteral("engine");
        QTest::newRow("extra hidden entry") << QStringLiteral("hidden");
        QTest::newRow("no ui directory") << QStringLiteral("empty");
        QTest::newRow("ui is a symbolic link") << QStringLiteral("link");
        QTest::newRow("wrong socket name") << QStringLiteral("socket");
        QTest::newRow("socket not given") << QStringLiteral("nosocket");
        QTest::newRow("root outside the temporary directory") << QStringLiteral("outside");
    }

    void isolatedServerRootRefusals()
    {
        QFETCH(QString, layout);
        QTemporaryDir scratch;
        QProcessEnvironment env = environment();
        const QString temporary = scratch.filePath(QStringLiteral("temporary"));
        QString root = temporary + QStringLiteral("/root");
        QVERIFY(QDir().mkpath(root));
        env.insert(QStringLiteral("TMPDIR"), temporary);
        if (layout == QLatin1String("link")) {
            // The link points at an existing directory, so a check that follows links would see a
            // valid "ui". Only looking at the entry itself finds the fault in the layout.
            QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(scratch.filePath(QStringLiteral("elsewhere")), root + QStringLiteral("/ui")));
        } else if (layout != QLatin1String("empty")) {
            QVERIFY(QDir().mkpath(root + QStringLiteral("/ui")));
        }
        if (layout == QLatin1String("engine"))
            QVERIFY(QDir().mkpath(root + QStringLiteral("/engine")));
        if (layout == QLatin1String("hidden")) {
            QFile hidden(root + QStringLiteral("/.x"));
            QVERIFY(hidden.open(QIODevice::WriteOnly));
        }
        // Instead of moving the root, this moves the temporary directory to root/ui. The root is
        // then the parent of TMPDIR and not below it, while its contents stay exactly those of an
        // acceptable root.
        if (layout == QLatin1String("outside"))
            env.insert(QStringLiteral("TMPDIR"), scratch.filePath(QStringLiteral("temporary/root/ui")));
        env.insert(QStringLiteral("ZOLV_TEST_ROOT"), root);
        QStringList arguments{QStringLiteral("--isolated-test-settings")};
        // Without --socket the engine must refuse as well, not fall back to a default name. The
        // fixed name in the "socket" row looks like a socket name but does not come from this
        // root.
        if (layout != QLatin1String("nosocket"))
            arguments << QStringLiteral("--socket")
                      << (layout == QLatin1String("socket") ? QStringLiteral("Zolv.Engine.v1.0000000000000000") : isolatedSocketName(root));
        const RunResult result = run(arguments, env);
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.err, kServerRootRefusal);
        // A refused start may not leave traces: the "engine" directory must not have been made.
        // The "engine" row is exempt because the test itself created that directory.
        QVERIFY(layout == QLatin1String("engine") || !QFileInfo::exists(root + QStringLiteral("/engine")));
    }

    void isolatedServerSharesTheInterfaceSettings()
    {
        QTemporaryDir root;
        // The interface's directory has to exist beforehand, and nothing else may;
        // isolatedServerRootRefusals shows the refusals otherwise.
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("ui"))));
        const QString canonicalRoot = QFileInfo(root.path()).canonicalFilePath();
        // The name is computed from the resolved path, which is also how the self-test reports its
        // paths. A name that does not fit the root stops the server with the refusal above.
        const QString name = isolatedSocketName(canonicalRoot);
        auto engine = startServer({QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name}, environment(root.path()));
        QVERIFY(engine);
        auto client = connectWhenUp(name, *engine);
        QVERIFY2(client, engine->readAllStandardError().constData());
        // Settings lie under "ui", where the interface finds them too, while temporary files and
        // locks go to the engine's own directory, which it creates itself at the start.
        for (const char *directory : {"ui/settings-user", "ui/settings-system", "engine/tmp", "engine/location-9/locks"})
            QVERIFY2(QFileInfo(canonicalRoot + QLatin1Char('/') + QLatin1String(directory)).isDir(), directory);
        QCOMPARE(QDir(canonicalRoot + QStringLiteral("/engine/location-9/locks")).entryList(QDir::Files).size(), 1);

        QCOMPARE(client->request(1, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
        // An orderly shutdown takes its lock file away; the directory remains.
        QCOMPARE(QDir(canonicalRoot + QStringLiteral("/engine/location-9/locks")).entryList(QDir::Files).size(), 0);
    }

    void isolatedEngineKeepsItsSceneAndAnswersThroughTheGates()
    {
        QTemporaryDir root;
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("ui"))));
        const QString canonicalRoot = QFileInfo(root.path()).canonicalFilePath();
        QString name = isolatedSocketName(canonicalRoot);
        const QString settingsFile = canonicalRoot + QStringLiteral("/ui/settings-user/Zolv/Engine.ini");
        QStringList arguments{QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name};

        // A fresh install keeps its workspace for the next start.
        auto engine = startServer(arguments, environment(root.path()));
        QVERIFY(engine);
        auto client = connectWhenUp(name, *engine);
        QVERIFY2(client, engine->readAllStandardError().constData());
        // The operation is known but lacks its action, so the whole acknowledgement is compared.
        // The next request uses an unknown operation, and there the error must repeat the name
        // that was sent.
        QCOMPARE(client->request(1, QStringLiteral("sessionEdit")),
                 withAck(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("矩阵操作需要 action")}},
                         1, *client));
        QCOMPARE(client->request(2, QStringLiteral("frobnicate")).value(QStringLiteral("error")).toString(),
                 QStringLiteral("不支持的操作：frobnicate"));
        QCOMPARE(client->request(3, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
        {
            // Read only after the engine has exited, so that the file is in its final state. The
            // block closes the settings object again before the file is copied further down.
            QSettings stored(settingsFile, QSettings::IniFormat);
            QVERIFY(stored.contains(QStringLiteral("panelScenes/v5/workspace")));
            QVERIFY(!stored.contains(QStringLiteral("devices/routingWritePendingV1")));
        }

        // The interface's next isolated run starts from those settings, with an unusable routing marker
        // added: routing operations stay out and shutdown saves nothing new.
        QTemporaryDir nextRoot;
        // The first root cannot be used twice: it now contains an "engine" directory, and the
        // server refuses such a root. The settings are carried over to a new one by copying the
        // file.
        const QString nextCanonicalRoot = QFileInfo(nextRoot.path()).canonicalFilePath();
        const QString nextSettingsFile = nextCanonicalRoot + QStringLiteral("/ui/settings-user/Zolv/Engine.ini");
        // QFile::copy does not create directories. Making the settings path also creates the "ui"
        // directory that the server requires.
        QVERIFY(QDir().mkpath(QFileInfo(nextSettingsFile).path()));
        QVERIFY(QFile::copy(settingsFile, nextSettingsFile));
        {
            QSettings stored(nextSettingsFile, QSettings::IniFormat);
            // The key is given a text the engine does not accept as this marker. QSettings writes
            // to disk at the latest when it is destroyed, so the block has to end before the
            // engine starts.
            stored.setValue(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("TRUE"));
        }
        name = isolatedSocketName(nextCanonicalRoot);
        arguments = QStringList{QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name};
        engine = startServer(arguments, environment(nextRoot.path()));
        QVERIFY(engine);
        client = connectWhenUp(name, *engine);
        QVERIFY2(client, engine->readAllStandardError().constData());
        const QString notice = QStringLiteral("保存的设备初始化标记无效，已保留原配置");
        // The notice is already in the first state a client receives, so the interface can show it
        // without asking. The refused sceneSave below carries the same text, and no error code.
        QCOMPARE(client->firstState().value(QStringLiteral("state")).toObject().value(QStringLiteral("error")).toString(), notice);
        const QJsonObject refused = client->request(1, QStringLiteral("sceneSave"));
        QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), notice);
        QVERIFY(!refused.contains(QStringLiteral("code")));
        const QJsonObject shutdown = client->request(2, QStringLiteral("shutdown"));
        // Shutdown still goes through and ends with exit code 0; the reply only tells that nothing
        // was saved and why, leaving the last confirmed state in the file.
        QCOMPARE(shutdown.value(QStringLiteral("stateSaved")), QJsonValue(false));
        QCOMPARE(shutdown.value(QStringLiteral("warning")).toString(),
                 QStringLiteral("退出继续；设备配置未通过验证，未保存新的插件状态，保留最近确认状态"));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
    }

    void sessionHistoryOverTheControlSocket()
    {
        QTemporaryDir root;
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("ui"))));
        const QString name = isolatedSocketName(QFileInfo(root.path()).canonicalFilePath());
        auto engine = startServer({QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), name},
                                  environment(root.path()));
        QVERIFY(engine);
        auto client = connectWhenUp(name, *engine);
        QVERIFY2(client, engine->readAllStandardError().constData());
        const QJsonObject state = client->firstState().value(QStringLiteral("state")).toObject();
        // A fresh workspace starts at revision 1 with nothing to undo or redo. The refusals below
        // depend on that, so no edit may be sent before them.
        QCOMPARE(state.value(QStringLiteral("sessionRevision")), QJsonValue(1));
        QCOMPARE(state.value(QStringLiteral("sessionHistory")).toObject(),
                 (QJsonObject{{QStringLiteral("canUndo"), false}, {QStringLiteral("canRedo"), false}}));
        const auto refusal = [&](const QString &error) {
            return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
        };
        // Ids 1 and 2 go to undo, 3 and 4 to redo, and the shutdown takes 5. For both operations
        // an argument is refused as such even though the history is empty too, so the arguments
        // are checked first; without them the empty history is the reason given.
        int id = 0;
        for (const QString &op : {QStringLiteral("sessionUndo"), QStringLiteral("sessionRedo")}) {
            ++id;
            QCOMPARE(client->request(id, op, QJsonObject{{QStringLiteral("steps"), 1}}),
                     withAck(refusal(QStringLiteral("撤销或重做不接受附加参数")), id, *client));
            ++id;
            QCOMPARE(client->request(id, op, QJsonObject{}),
                     withAck(refusal(QStringLiteral("没有可恢复的编辑")), id, *client));
        }
        QCOMPARE(client->request(++id, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
    }

    void secondEngineStopsAtTheLockAndShutdownEndsTheFirst()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.lockcheck");
        auto first = startServer({QStringLiteral("--socket"), name}, environment());
        QVERIFY(first);
        auto client = connectWhenUp(name, *first);
        QVERIFY(client);
        const QString locks = m_home.filePath(QStringLiteral("data/Zolv/Zolv.Engine/locks"));
        // Exactly one file is expected in a directory shared with other tests, so no earlier test
        // may have left a lock there.
        QCOMPARE(QDir(locks).entryList(QDir::Files).size(), 1);

        // Same environment and same socket name, hence the same lock. The second engine must give
        // up at the lock, before it touches the socket that the first one is serving.
        const RunResult second = run({QStringLiteral("--socket"), name}, environment());
        QCOMPARE(second.exitCode, 2);
        QCOMPARE(second.err, QByteArray("Cannot acquire Zolv engine process lock; another instance may already own this user/socket (error 1).\n"));
        // The first engine and its socket are untouched.
        const QJsonObject ack = client->request(1, QStringLiteral("ping"));
        // "ping" is not an operation the engine knows, and that is enough: an answer of any kind
        // over the old connection proves that the first engine still serves it.
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), QStringLiteral("不支持的操作：ping"));

        QCOMPARE(client->request(2, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        // The client sees its connection close before the process is waited for. Waiting here runs
        // the event loop, during which the engine may already end; waitForExit allows for that.
        QVERIFY(client->waitForDisconnected());
        QVERIFY(waitForExit(*first));
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socketPath(name)));
        QCOMPARE(QDir(locks).entryList(QDir::Files).size(), 0);
    }

    void killedEngineIsReplacedAtOnce()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.killed");
        auto first = startServer({QStringLiteral("--socket"), name}, environment());
        QVERIFY(first);
        QVERIFY(connectWhenUp(name, *first));
        // On Unix this sends SIGKILL, which a process cannot catch, so the engine has no chance to
        // remove its files.
        first->kill();
        QVERIFY(first->waitForFinished(5000));
        // Its lock file and socket file are left behind.
        QVERIFY(QFileInfo::exists(socketPath(name)));

        auto second = startServer({QStringLiteral("--socket"), name}, environment());
        QVERIFY(second);
        auto client = connectWhenUp(name, *second);
        QVERIFY2(client, second->readAllStandardError().constData());
        // Counting starts anew with the new process: its first client has generation 1, whatever
        // the killed engine had reached.
        QCOMPARE(client->ownerGeneration(), QStringLiteral("1"));
        QCOMPARE(client->request(1, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*second));
        QCOMPARE(second->exitCode(), 0);
    }

    void controlSocketOutlivesAShortageOfDescriptors()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.descriptors");
        QProcessEnvironment env = environment();
        // Turns on the start-up step lines in the log; the wait for "device-discovery-queue" below
        // depends on them.
        env.insert(QStringLiteral("ZOLV_STARTUP_TIMING"), QStringLiteral("1"));
        auto engine = startServer({QStringLiteral("--socket"), name}, env);
        QVERIFY(engine);
        // Waits for the file instead of using connectWhenUp, because a probing client would be
        // accepted and counted, and the client below is expected to be the first, with generation
        // 1.
        QVERIFY(ControlTestClient::spinUntil([&] { return QFileInfo::exists(socketPath(name)); }));
        // The first device discovery starts a pool thread, which needs descriptors of its own.
        QByteArray log;
        QVERIFY2(waitForLog(*engine, &log, "ZolvStartup step=device-discovery-queue"), log.constData());
        const pid_t processId = pid_t(engine->processId());
        // Keeps the engine's limits as they were, so that exactly these can be put back later; the
        // test's own process is not affected.
        rlimit original{};
        QCOMPARE(::prlimit(processId, RLIMIT_NOFILE, nullptr, &original), 0);
        // Not one descriptor left for the engine: its next accept fails.
        const rlimit exhausted{rlim_t(lowestFreeDescriptor(processId)), original.rlim_max};
        QCOMPARE(::prlimit(processId, RLIMIT_NOFILE, &exhausted, nullptr), 0);

        ControlTestClient client;
        // Connecting succeeds although the engine cannot accept: the kernel completes the
        // connection and keeps it in the listen queue until accept takes it.
        client.socket().connectToServer(socketPath(name));
        QVERIFY(client.socket().waitForConnected(5000));
        QVERIFY2(waitForLog(*engine, &log, "Cannot accept control connections (Too many open files); the control socket "
                                           "stays open and accepting is retried.\n"),
                 log.constData());
        // Several retries fail meanwhile; the log says it once and the socket stays.
        QVERIFY(client.staysQuiet(300));
        QVERIFY(QFileInfo::exists(socketPath(name)));

        // The client does not reconnect. Its connection is still queued, and the engine's next
        // retry takes it, which is why the first state can arrive on the same socket.
        QCOMPARE(::prlimit(processId, RLIMIT_NOFILE, &original, nullptr), 0);
        QVERIFY(client.awaitFirstState());
        QCOMPARE(client.ownerGeneration(), QStringLiteral("1"));
        QVERIFY2(waitForLog(*engine, &log, "Accepting control connections again.\n"), log.constData());
        // The log holds everything the engine has written since the start, so a line printed on
        // each failed retry would be counted here.
        QCOMPARE(log.count("Cannot accept control connections"), qsizetype(1));
        QCOMPARE(client.request(1, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
    }

    void lostSocketFileIsBoundAgain()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.restored");
        auto engine = startServer({QStringLiteral("--socket"), name}, environment());
        QVERIFY(engine);
        // The client is a temporary and is destroyed at the end of this statement, so its
        // connection is closed before the file is removed.
        QVERIFY(connectWhenUp(name, *engine));
        // Removing the file does not close the engine's listening socket, but no new client can
        // find it by its path any more. The engine has to notice this by itself.
        QVERIFY(QFile::remove(socketPath(name)));
        QByteArray log;
        QVERIFY2(waitForLog(*engine, &log, "The control socket file was lost; listening again at " + socketPath(name).toUtf8() + ".\n"),
                 log.constData());
        // The first client is gone meanwhile; the next one is served on the restored socket.
        auto client = connectWhenUp(name, *engine);
        QVERIFY(client);
        // Generation 3, not 1, shows that the same process went on counting over the loss of its
        // socket; a restarted engine would begin at 1 again.
        QCOMPARE(client->ownerGeneration(), QStringLiteral("3"));
        QCOMPARE(client->request(1, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socketPath(name)));
    }

    // The name column serves twice in the test: as the end of the socket name, which keeps the
    // rows apart, and in the expected log line.
    void terminationSignalQuitsInOrder_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("SIGTERM");
        QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("SIGINT");
        QTest::newRow("SIGHUP") << int(SIGHUP) << QByteArray("SIGHUP");
    }

    void terminationSignalQuitsInOrder()
    {
        QFETCH(int, signalNumber);
        QFETCH(QByteArray, name);
        const QString socketName = QStringLiteral("Zolv.Engine.v1.signal.") + QString::fromLatin1(name);
        // Killed engines of other tests may have left lock files in the shared directory, so only
        // the difference is checked: one more while this engine runs, and the same number again
        // afterwards.
        const int locksBefore = lockCount(lockDirectory());
        auto engine = startServer({QStringLiteral("--socket"), socketName}, environment());
        QVERIFY(engine);
        auto client = connectWhenUp(socketName, *engine);
        QVERIFY(client);
        QCOMPARE(lockCount(lockDirectory()), locksBefore + 1);

        QCOMPARE(::kill(pid_t(engine->processId()), signalNumber), 0);
        QVERIFY(client->waitForDisconnected());
        QVERIFY(waitForExit(*engine));
        // NormalExit means that the engine left through its own exit. A process ended by the
        // signal's default action would be reported as CrashExit, as in
        // secondSignalDuringTheQuitEndsAtOnce.
        QCOMPARE(engine->exitStatus(), QProcess::NormalExit);
        QCOMPARE(engine->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socketPath(socketName)));
        QCOMPARE(lockCount(lockDirectory()), locksBefore);
        // Apart from the power notice, which the fixture removes, this must be all the engine
        // wrote from start to end, so any extra warning during start or quit fails the test.
        QCOMPARE(fixture::withoutPowerNotice(engine->readAllStandardError()), "Received " + name + "; quitting in order.\n");
    }

    // With no sound server to answer, the engine says so once, reports it on its state and serves.
    void withoutASoundServerTheEngineRunsOnTheSimulatedWorld()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.noserver");
        QProcessEnvironment env = environment();
        // With no world file named, the engine has to look for a sound server; the next line sends
        // it to a socket path at which nothing is listening, so the desktop's real server is not
        // used.
        env.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_home.filePath(QStringLiteral("run/none")));
        auto engine = startServer({QStringLiteral("--socket"), name}, env);
        QVERIFY(engine);
        auto client = connectWhenUp(name, *engine);
        QVERIFY(client);
        const QJsonObject audioHost =
            client->firstState().value(QStringLiteral("state")).toObject().value(QStringLiteral("audioHost")).toObject();
        QCOMPARE(audioHost.value(QStringLiteral("kind")).toString(), QStringLiteral("simulated"));
        QVERIFY(!audioHost.value(QStringLiteral("soundServerMissing")).toString().isEmpty());
        client->request(1, QStringLiteral("shutdown"));
        QVERIFY(waitForExit(*engine));
        QCOMPARE(engine->exitCode(), 0);
        // Read after the exit, so that it covers the whole run; one line means that the missing
        // server was not reported again while serving or quitting.
        const QByteArray errors = engine->readAllStandardError();
        QCOMPARE(errors.count("No sound server: "), qsizetype(1));
    }

    void secondSignalDuringTheQuitEndsAtOnce()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.twice");
        auto engine = startServer({QStringLiteral("--socket"), name}, environment());
        QVERIFY(engine);
        auto client = connectWhenUp(name, *engine);
        QVERIFY(client);
        // Past the start-up discovery and its state push, so that only the reply below is pending.
        QVERIFY(!client->request(0, QStringLiteral("ping")).isEmpty());
        QTest::qWait(100);
        // Throws away what has already arrived, so that the check for available bytes below can
        // only be met by the large reply.
        client->socket().readAll();
        // A client that stops reading while a large reply is under way keeps the drain waiting.
        client->socket().setReadBufferSize(1);
        // 1 << 20 is 1048576 characters. The engine repeats an unknown operation in its error, so
        // this name makes the reply more than 1 MiB long.
        client->write(client->requestLine(1, QString(1 << 20, QLatin1Char('x'))));
        // The first byte shows that the reply has begun. A signal sent earlier might find nothing
        // waiting to be written, and the engine would quit at once.
        QVERIFY(ControlTestClient::spinUntil([&] { return client->socket().bytesAvailable() > 0; }));

        const pid_t processId = pid_t(engine->processId());
        QCOMPARE(::kill(processId, SIGTERM), 0);
        QByteArray log;
        QVERIFY2(waitForLog(*engine, &log, "Received SIGTERM; quitting in order.\n"), log.constData());
        // After the first signal the engine must still be there 100 ms later, held up by the
        // unread reply; this is the state in which the second signal has to work.
        QVERIFY(!engine->waitForFinished(100));
        QCOMPARE(::kill(processId, SIGTERM), 0);
        QVERIFY(waitForExit(*engine));
        // Ended by the signal itself, not by the orderly way out.
        QCOMPARE(engine->exitStatus(), QProcess::CrashExit);
    }

    void unusableSocketNameOrLockDirectoryStopsTheStart()
    {
        // Taken as part of a path, this name would lead out of the engine's socket directory. It
        // must be refused and not used.
        const RunResult badName = run({QStringLiteral("--socket"), QStringLiteral("../escape")}, environment());
        QCOMPARE(badName.exitCode, 2);
        QCOMPARE(badName.err, QByteArray("Cannot listen on Zolv engine socket; another instance may already own it.\n"));

        QTemporaryDir data;
        // A file stands where the "Zolv" directory has to go, so the lock directory below it
        // cannot be created. The engine must stop there and not run without a lock.
        QFile blocker(data.filePath(QStringLiteral("Zolv")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        const RunResult noLocks = run({QStringLiteral("--socket"), QStringLiteral("Zolv.Engine.v1.nolocks")}, env);
        QCOMPARE(noLocks.exitCode, 2);
        QCOMPARE(noLocks.err, QByteArray("Cannot create the private Zolv engine lock directory.\n"));
    }

    void foreignFileInPlaceOfTheSocketIsKept()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.foreign");
        // Normally an engine has created this directory by now, but the test must also work when
        // it is run alone.
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("run/zolv"))));
        QFile foreign(socketPath(name));
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("keep");
        // Closing writes the four bytes to disk before the engine sees the file, and lets the same
        // object be opened for reading afterwards.
        foreign.close();
        const RunResult result = run({QStringLiteral("--socket"), name}, environment());
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.err, QByteArray("Cannot listen on Zolv engine socket; another instance may already own it.\n"));
        // Only a left-over socket may be replaced, as in killedEngineIsReplacedAtOnce. A regular
        // file under that name stops the start and must keep its contents.
        QVERIFY(foreign.open(QIODevice::ReadOnly));
        QCOMPARE(foreign.readAll(), QByteArray("keep"));
    }
};

} // namespace test_engine_program

// Supplies main() with a QCoreApplication, so the tests have the event loop that QProcess and the
// sockets need but no display. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_engine_program::TestEngineProgram)
#include "test_engine_program.moc"
