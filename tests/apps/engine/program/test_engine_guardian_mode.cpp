// The engine program's guardian mode, started by this test program: the request wait (a closed
// input, an overlong line, the deadline), the request's structure and parent identity, and a
// parent that is not a copy of the engine. Each reply is read from the child's standard output as
// the engine's client reads it.

#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/ownership/process_identity.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// POSIX has the program declare environ itself. requestIsRefused hands it to posix_spawnp so that
// the helper process gets this test's environment.
extern char **environ;

namespace test_engine_guardian_mode {

namespace {

using namespace zolv::platform::route_guardian;

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kNonce = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// The exit code stays -1 when the guardian could not be started, crashed or had to be killed. The
// tests expect 2, so each of these cases fails their first comparison.
struct GuardianAnswer {
    int exitCode = -1;
    QList<QJsonObject> replies;
};

} // namespace

class TestEngineGuardianMode : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Starts from the system environment, so settings such as PATH reach the child, then points
    // the home and XDG folders into m_home. The overrides must come after the copy, or the user's
    // own folders would win.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        // An empty simulated world: the guardian never touches a desktop's sound server.
        env.insert(QStringLiteral("ZOLV_AUDIO_HOST"), QStringLiteral("simulated"));
        env.insert(QStringLiteral("ZOLV_AUDIO_WORLD"), m_home.filePath(QStringLiteral("world.json")));
        // Keeps a value set in the calling shell from reaching the guardian.
        env.remove(QStringLiteral("ZOLV_STARTUP_TIMING"));
        return env;
    }

    // Starts the guardian mode, writes `input`, closes the input when asked and collects the replies.
    GuardianAnswer runGuardian(const QByteArray &input, bool closeInput,
                               const QStringList &arguments = {QStringLiteral("--system-route-guardian")}) const
    {
        QProcess guardian;
        guardian.setProcessEnvironment(environment());
        guardian.start(kEnginePath, arguments);
        GuardianAnswer answer;
        if (!guardian.waitForStarted(5000))
            return answer;
        qsizetype written = 0;
        // Writes at most 4096 bytes a round: the 65,537-byte row takes sixteen full chunks and a
        // last one of a single byte. The guardian may end before it has read everything, so a
        // write that takes nothing must leave the loop; `written` would no longer grow and the
        // loop would not end.
        while (written < input.size()) {
            const qint64 chunk = guardian.write(input.mid(written, 4096));
            if (chunk <= 0)
                break;
            written += chunk;
            guardian.waitForBytesWritten(1000);
        }
        // Closing gives the guardian an end of input. When the channel stays open, the guardian
        // has to end by its own decision, which is what the overlong, deadline and refused-request
        // cases check.
        if (closeInput)
            guardian.closeWriteChannel();
        // Fifteen seconds leave room for the row in which the guardian itself waits 5 s. After a
        // time-out the answer keeps -1 and no replies, even if something was written.
        if (!guardian.waitForFinished(15000)) {
            guardian.kill();
            guardian.waitForFinished(2000);
            return answer;
        }
        // Lines are taken from the buffer until no further one is found, and each becomes one
        // entry. The callers can thus check that the guardian answered exactly once.
        QByteArray output = guardian.readAllStandardOutput();
        QByteArray line;
        while (takeChannelLine(output, line))
            answer.replies.append(parseChannelLine(line));
        // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to
        // -1.
        answer.exitCode = guardian.exitStatus() == QProcess::NormalExit ? guardian.exitCode() : -1;
        return answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("run"))));
        // The XDG base directory rules ask for a runtime folder that its owner alone can access
        // (mode 0700).
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner
                                          | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // The file is closed, and its content flushed, when `world` goes out of scope, so it is
        // complete before the first guardian starts.
        QFile world(m_home.filePath(QStringLiteral("world.json")));
        QVERIFY(world.open(QIODevice::WriteOnly) && world.write("{\"endpoints\": []}") > 0);
    }

    void requestWaitEnds_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("closeInput");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("arguments");
        const QStringList guardian{QStringLiteral("--system-route-guardian")};
        QTest::newRow("input closed") << QByteArray() << true << QStringLiteral("Guardian request pipe closed") << guardian;
        // The mode is taken wherever the argument stands, before any option is parsed.
        QTest::newRow("input closed, after other options")
            << QByteArray() << true << QStringLiteral("Guardian request pipe closed")
            << QStringList{QStringLiteral("--socket"), QStringLiteral("x"), QStringLiteral("--system-route-guardian")};
        // One byte more than 64 KiB. The input stays open here, so the "pipe closed" error comes
        // from the length of the line and not from an end of input.
        QTest::newRow("65,537 bytes without a line feed")
            << QByteArray(65537, 'x') << false << QStringLiteral("Guardian request pipe closed") << guardian;
        // An unfinished line on an open input: neither a line feed nor an end of input arrives,
        // which leaves the deadline to end the wait.
        QTest::newRow("no line for 5 s") << QByteArray("{\"schema\":1") << false
                                         << QStringLiteral("Guardian request deadline expired") << guardian;
    }
    void requestWaitEnds()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, closeInput);
        QFETCH(QString, error);
        QFETCH(QStringList, arguments);
        const GuardianAnswer answer = runGuardian(input, closeInput, arguments);
        QCOMPARE(answer.exitCode, 2);
        QCOMPARE(answer.replies.size(), 1);
        // The whole object is compared, so an additional or missing key fails too. The nonce is
        // empty because no request was read.
        const QJsonObject expected{{QStringLiteral("ready"), false},
                                   {QStringLiteral("error"), error},
                                   {QStringLiteral("nonce"), QString()},
                                   {QStringLiteral("diagnostics"), QJsonObject{}}};
        QCOMPARE(answer.replies.constFirst(), expected);
    }

    void requestIsRefused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Guardian request parent identity is invalid");
        const QString mismatch = QStringLiteral("Guardian parent PID, creation time or executable mismatch");
        QTest::newRow("malformed line") << QStringLiteral("malformed") << invalid;
        QTest::newRow("pid as a number") << QStringLiteral("pidNumber") << invalid;
        QTest::newRow("schema 2") << QStringLiteral("schema2") << invalid;
        QTest::newRow("braced nonce") << QStringLiteral("bracedNonce") << invalid;
        QTest::newRow("missing changeDefaults") << QStringLiteral("noChangeDefaults") << invalid;
        QTest::newRow("another live pid") << QStringLiteral("otherPid") << invalid;
        // "testProgram" matches no branch in requestIsRefused, so the request goes out unchanged:
        // it describes the real parent truthfully and is refused because that parent is not the
        // engine.
        QTest::newRow("parent is the test program") << QStringLiteral("testProgram") << mismatch;
        QTest::newRow("parent is the test program, engine image claimed") << QStringLiteral("engineImage") << mismatch;
        QTest::newRow("parent's creation time wrong") << QStringLiteral("otherCreated") << mismatch;
    }
    void requestIsRefused()
    {
        QFETCH(QString, change);
        QFETCH(QString, error);
        // A live process that is not the guardian's parent, for the "otherPid" row. Its 30 s
        // outlast the 15 s that runGuardian waits for the end.
        pid_t sleeper = 0;
        char sleep[] = "sleep";
        char seconds[] = "30";
        char *argv[] = {sleep, seconds, nullptr};
        QCOMPARE(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
        // Set up only after the spawn has succeeded: with `sleeper` still 0, kill() would signal
        // this test's whole process group. waitpid then collects the killed child so that no
        // zombie is left.
        const auto reap = qScopeGuard([&] {
            ::kill(sleeper, SIGKILL);
            ::waitpid(sleeper, nullptr, 0);
        });

        // The identity of this test process, which really is the guardian's parent because
        // runGuardian starts it from here. Each row changes at most one detail of an otherwise
        // well-formed request.
        QJsonObject engine = currentProcessIdentity();
        QJsonObject request{{QStringLiteral("schema"), 1},
                            {QStringLiteral("nonce"), kNonce},
                            {QStringLiteral("ingress"), QStringLiteral("pulse:sink:system")},
                            {QStringLiteral("directory"), m_home.filePath(QStringLiteral("journal"))},
                            {QStringLiteral("changeDefaults"), true}};
        if (change == QLatin1String("pidNumber"))
            engine.insert(QStringLiteral("pid"), double(::getpid()));
        else if (change == QLatin1String("schema2"))
            request.insert(QStringLiteral("schema"), 2);
        else if (change == QLatin1String("bracedNonce"))
            request.insert(QStringLiteral("nonce"), u'{' + kNonce + u'}');
        else if (change == QLatin1String("noChangeDefaults"))
            request.remove(QStringLiteral("changeDefaults"));
        else if (change == QLatin1String("otherPid"))
            engine.insert(QStringLiteral("pid"), QString::number(sleeper));
        else if (change == QLatin1String("engineImage"))
            engine.insert(QStringLiteral("image"), QDir::cleanPath(QFileInfo(kEnginePath).canonicalFilePath()));
        else if (change == QLatin1String("otherCreated"))
            engine.insert(QStringLiteral("created"), QStringLiteral("133000000000000000"));
        // Inserted after the changes above, because the request stores its own value of the
        // object; a later edit of `engine` would not reach it.
        request.insert(QStringLiteral("engine"), engine);
        // The malformed text ends with a line feed, so it arrives as a complete line and is
        // refused for its content, not by the deadline.
        const QByteArray line = change == QLatin1String("malformed") ? QByteArray("{\"schema\":1,\n") : channelLine(request);

        const GuardianAnswer answer = runGuardian(line, false);
        QCOMPARE(answer.exitCode, 2);
        QCOMPARE(answer.replies.size(), 1);
        const QJsonObject reply = answer.replies.constFirst();
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        QCOMPARE(reply.value(QStringLiteral("ready")), QJsonValue(false));
        // The nonce as read, even when it is invalid.
        QCOMPARE(reply.value(QStringLiteral("nonce")).toString(),
                 change == QLatin1String("malformed") ? QString() : request.value(QStringLiteral("nonce")).toString());
        QCOMPARE(reply.value(QStringLiteral("diagnostics")).toObject(), QJsonObject{});
    }
};

} // namespace test_engine_guardian_mode

QTEST_GUILESS_MAIN(test_engine_guardian_mode::TestEngineGuardianMode)
#include "test_engine_guardian_mode.moc"
