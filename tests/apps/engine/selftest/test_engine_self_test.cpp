// The engine program's --self-test, run three times in fresh isolated roots: with no sound server,
// on a private server whose default sink is a stereo null sink, and with a mono null sink as the
// default. Each run passes with exit 0 and its verdict last, prints no failure line, and leaves no
// process of its own and no work directory behind.

#include "fixtures/isolated_engine.h"
#include "fixtures/pulse_audio_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace test_engine_self_test {

namespace {

struct EngineSelfTestRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QStringList leftProcesses; // processes still carrying the run's mark after the engine ended
    QStringList leftWork;      // entries left in the isolated root's work folder
};

// Processes whose environment holds `mark`: the engine's children inherit it.
QStringList processesMarked(const QByteArray &mark)
{
    QStringList found;
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QString folder = entries.next();
        bool numeric = false;
        QFileInfo(folder).fileName().toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile environment(folder + QStringLiteral("/environ"));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().contains(mark))
            found << QFileInfo(folder).fileName();
    }
    return found;
}

// One run in a fresh root and home; `server` empty: no sound server at all.
EngineSelfTestRun runSelfTest(const QString &server)
{
    EngineSelfTestRun run;
    QTemporaryDir home;
    QTemporaryDir root;
    if (!home.isValid() || !root.isValid())
        return run;
    const QString runtimeFolder = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtimeFolder);
    QFile::setPermissions(runtimeFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = fixture::isolatedEngineEnvironment(home.path(), QFileInfo(root.path()).canonicalFilePath());
    // No server: the address names a socket nobody listens on.
    env.insert(QStringLiteral("PULSE_SERVER"),
               server.isEmpty() ? QStringLiteral("unix:") + home.filePath(QStringLiteral("no-server")) : server);
    const QByteArray mark = "ZOLV_SELF_TEST_RUN=" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    env.insert(QString::fromLatin1(mark.left(mark.indexOf('='))), QString::fromLatin1(mark.mid(mark.indexOf('=') + 1)));
    QProcess engine;
    engine.setProcessEnvironment(env);
    engine.start(QStringLiteral(ZOLV_ENGINE_PATH), {QStringLiteral("--self-test")});
    if (!engine.waitForStarted(10000))
        return run;
    engine.waitForFinished(240000);
    run.finished = engine.state() == QProcess::NotRunning && engine.exitStatus() == QProcess::NormalExit;
    run.exitCode = engine.exitCode();
    run.out = engine.readAllStandardOutput();
    run.err = engine.readAllStandardError();
    run.leftProcesses = processesMarked(mark);
    const QDir work(QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/tmp"));
    run.leftWork = work.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    return run;
}

} // namespace

class TestEngineSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void passesInEveryWorld_data()
    {
        QTest::addColumn<int>("world"); // 0: no server, 1: stereo null sink default, 2: mono null sink default
        QTest::newRow("no sound server") << 0;
        QTest::newRow("stereo null sink") << 1;
        QTest::newRow("mono null sink first") << 2;
    }

    void passesInEveryWorld()
    {
        QFETCH(int, world);
        zolv::testing::PulseAudioTestServer server;
        QString address;
        if (world != 0) {
            if (world == 2)
                server.addModule(QStringLiteral("module-null-sink sink_name=mono channels=1 rate=48000"));
            QString error;
            QVERIFY2(server.start(error), qPrintable(error));
            const QString defaultSink = world == 2 ? QStringLiteral("mono") : QLatin1String(zolv::testing::PulseAudioTestServer::kSinkName);
            QVERIFY(server.pactl({QStringLiteral("set-default-sink"), defaultSink}));
            address = server.address();
        }
        const EngineSelfTestRun run = runSelfTest(address);
        // The plug-in copies' scenario runs on the bundle the build puts beside the program: without
        // it the scenario would pass as a skip.
        QVERIFY(QFileInfo::exists(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).absolutePath()
                                  + QStringLiteral("/plugin-test-fixtures/zolv_test_process.vst3/Contents")));
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.contains("soundboard protection DC monitor="), run.err.constData());
        QVERIFY2(!run.err.contains("failed at line"), run.err.constData());
        QVERIFY(run.out.startsWith("ISOLATION {"));
        // The routing safety contract's lines come first among the contracts'.
        QVERIFY(run.out.contains("\nWindows directed cable inventory contracts passed; no native discovery/open.\n"));
        QVERIFY(run.out.contains("\nDORMANT_OUTPUT_OWNER monitor selection ignores deleted mix; no replacement popup or OS mutation.\n"));
        QVERIFY2(run.out.endsWith("\nEngine IO self-test passed\n"), run.out.right(400).constData());
        QCOMPARE(run.out.count("Engine IO self-test"), 1);
        QCOMPARE(run.leftProcesses, QStringList());
        QCOMPARE(run.leftWork, QStringList());
    }
};

} // namespace test_engine_self_test

QTEST_GUILESS_MAIN(test_engine_self_test::TestEngineSelfTest)
#include "test_engine_self_test.moc"
