// The engine's one-shot options over the external sources, run as a program over a described
// simulated world whose render graph plays a fake player's tone: the listing line, the probe's exit
// codes, and the refusal of process ids that are not decimal numbers below 2^32.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace test_external_source_program {

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

// The default exitCode of -1 stands for a run that gave no normal exit. The tests expect 0, 1 or
// 2, so a hang or a crash cannot pass for one of them.
struct ProgramRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// initTestCase starts the two players and writes world.json once. Each test then runs the engine
// as a fresh process through run(), so the rows share only the files under m_home and the two
// pids.
class TestExternalSourceProgram : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // 0 means not started, and cleanupTestCase skips it.
    qint64 m_player = 0;
    qint64 m_silentPlayer = 0;

    // Runs the engine to its end and collects its output. The child inherits the system
    // environment, but its home, data, config and runtime directories point into m_home, which
    // keeps the user's own settings out of the result.
    ProgramRun run(const QStringList &arguments) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), m_home.filePath(QStringLiteral("world.json")));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(kEnginePath, arguments);
        ProgramRun result;
        // waitForFinished also returns false when the program could not be started. Either way the
        // result keeps exitCode -1 and empty output. The second wait reaps the killed process
        // before QProcess is destroyed.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        // After a crash exitCode() has no meaning, so only a normal exit passes its code on.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
    void initTestCase()
    {
        // Fake players, detached so that they are foreign to the engine: one plays a tone, one
        // only silence.
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("120")}, QString(), &m_player));
        // The sleeps make no sound themselves: they lend the world a live pid each, and must
        // outlast every probe. Being detached, they are not ended by QProcess, so cleanupTestCase
        // kills them by pid. If it does not run, they end after 120 seconds.
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("120")}, QString(), &m_silentPlayer));
        const QJsonObject world{
            {"endpoints", QJsonArray{QJsonObject{{"id", "{0.0.0.00000000}.{speakers}"}, {"name", "Speakers"}}}},
            {"renderStreams", QJsonArray{QJsonObject{{"ownerPid", double(m_player)},
                                                     {"endpointId", "{0.0.0.00000000}.{speakers}"},
                                                     {"frequency", 440.0},
                                                     {"amplitude", 0.25}},
                                         QJsonObject{{"ownerPid", double(m_silentPlayer)},
                                                     {"endpointId", "{0.0.0.00000000}.{speakers}"},
                                                     {"frequency", 0.0}}}},
        };
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        // The file is closed, and so flushed, when it goes out of scope here, before the first
        // engine run reads it.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0);
    }

    void cleanupTestCase()
    {
        // The check matters because kill() with pid 0 would signal the test's own process group.
        for (const qint64 pid : {m_player, m_silentPlayer})
            if (pid > 0)
                ::kill(pid_t(pid), SIGKILL);
    }

    void listsOneCompactLine()
    {
        const ProgramRun result = run({QStringLiteral("--list-external-sources")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.endsWith('\n'));
        QCOMPARE(result.out.count('\n'), 1);
        QJsonParseError error{};
        const QJsonObject listing = QJsonDocument::fromJson(result.out, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Parsing and writing the listing again must give the same bytes, so extra whitespace or a
        // key order other than QJsonObject's sorted one fails.
        QCOMPARE(QJsonDocument(listing).toJson(QJsonDocument::Compact) + '\n', result.out);
        // A listed device id is the base64 form of the world's endpoint id: its first three
        // characters "{0." become "ezAu".
        const QByteArray speakers = QByteArray("{0.0.0.00000000}.{speakers}").toBase64();
        QCOMPARE(listing.value("devices").toArray(),
                 (QJsonArray{QJsonObject{{"id", QString::fromLatin1(speakers)}, {"name", "Speakers"}}}));
        QCOMPARE(listing.value("processSupported").toBool(), true);
        QVERIFY(listing.value("processes").isArray());
    }

    // The exit code and the sound are judged apart: a silent player still exits with 0, and only
    // nonZeroFrames and the text tell it from the playing one.
    void probesExitWithTheVerdict_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("heard");
        QTest::addColumn<QString>("text");
        QTest::newRow("playing player") << "player" << 0 << true << QString();
        QTest::newRow("silent player") << "silent" << 0 << false << QStringLiteral("实际收到的音频为静音");
        // 4294967295 is 2^32 - 1, the last value accepted as a pid. It gets as far as the probe
        // and exits with 1, while 4294967296 in refusesProcessIds_data exits with 2.
        QTest::newRow("the largest pid, gone") << "4294967295" << 1 << false
                                               << QStringLiteral("进程不安全、不存在或系统不支持进程回环；未打开采集");
    }

    void probesExitWithTheVerdict()
    {
        QFETCH(QString, who);
        QFETCH(int, exitCode);
        QFETCH(bool, heard);
        QFETCH(QString, text);
        // "player" and "silent" stand for the pids from initTestCase; other values are passed on
        // as written.
        const QString pid = who == "player" ? QString::number(m_player)
            : who == "silent"               ? QString::number(m_silentPlayer)
                                            : who;
        const ProgramRun result = run({QStringLiteral("--probe-external-process"), pid});
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out.count('\n'), 1);
        const QJsonObject probe = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(probe.value("pid").toDouble(), pid.toDouble());
        QCOMPARE(probe.value("ok").toBool(), exitCode == 0);
        // A missing nonZeroFrames reads as 0 and so counts as not heard.
        QCOMPARE(probe.value("nonZeroFrames").toDouble() > 0, heard);
        // The hint is preferred over the error. For the playing player the expected text is empty,
        // which also matches when neither key is present.
        QCOMPARE(probe.value(probe.contains("hint") ? "hint" : "error").toString(), text);
    }

    void refusesProcessIds_data()
    {
        QTest::addColumn<QString>("pid");
        QTest::newRow("letters") << "abc";
        QTest::newRow("negative") << "-1";
        QTest::newRow("2^32") << "4294967296";
    }

    void refusesProcessIds()
    {
        QFETCH(QString, pid);
        // The id is joined with "=", so "-1" cannot be taken for an option of its own.
        // probesExitWithTheVerdict passes the id as a separate argument, so both spellings are
        // run.
        const ProgramRun result = run({QStringLiteral("--probe-external-process=") + pid});
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.err, QByteArray("Invalid process ID\n"));
        // A refused id prints no probe object at all, unlike a failed probe, which still prints
        // its one line.
        QCOMPARE(result.out, QByteArray());
    }
};

} // namespace test_external_source_program

QTEST_GUILESS_MAIN(test_external_source_program::TestExternalSourceProgram)
#include "test_external_source_program.moc"
