// The Backend against a test-side engine peer: request lines, framing, state pushes, the audio safety
// record, the audio gate, pending commands, values and plug-in parameters.

#include "apps/desktop/backend/backend.h"
#include "backend_link.h"

#include "fixtures/foreign_user_server.h"
#include "platform/host/local_socket.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlPropertyMap>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <fcntl.h>
#include <sys/stat.h>

namespace test_backend_wire {

using zolv::desktop::Backend;

namespace {

// This text and the next tell two closed gates apart: no state known yet on this connection, and a
// known state whose audio work is still pending.
const QString kGateWaiting = QStringLiteral("正在等待当前连接的音频安全状态。");
const QString kGatePending = QStringLiteral("音频准备或清理尚未完成，命令未发送。");
// One text for a record that is missing and for one with a bad member.
const QString kMalformed = QStringLiteral("音频安全状态缺失或无效，当前状态尚未确认。");
const QString kTimeout = QStringLiteral("引擎命令已超时，不会自动重新执行。");

// The object comes by value, so the caller's copy stays as it was. Undefined removes the member,
// while null would be stored as a null member; the row with a missing protocol version relies on
// that.
QJsonObject withMember(QJsonObject object, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// A stopped engine's state whose audio safety record has the generation and gate token `generation`.
QJsonObject stoppedState(const QString &generation)
{
    QJsonObject safety = FakeEnginePeer::stoppedSafety();
    safety.insert(QStringLiteral("generation"), generation);
    safety.insert(QStringLiteral("gateToken"), generation);
    return FakeEnginePeer::stateDocument(safety, {{QStringLiteral("running"), false}});
}

// A running engine's state, its session `generation` confirmed by the native safety record.
QJsonObject runningState(const QString &generation)
{
    // Starts from the stopped record and overwrites what differs. The reasons are emptied together
    // with effectiveSilent set to false, since a record that is silent without a reason is refused
    // as malformed.
    QJsonObject safety = FakeEnginePeer::stoppedSafety();
    safety.insert(QStringLiteral("lifecycle"), QStringLiteral("running"));
    safety.insert(QStringLiteral("reasons"), QJsonArray());
    safety.insert(QStringLiteral("effectiveSilent"), false);
    safety.insert(QStringLiteral("generation"), generation);
    safety.insert(QStringLiteral("gateToken"), generation);
    const QJsonObject native{{QStringLiteral("active"), true},          {QStringLiteral("healthy"), true},
                             {QStringLiteral("appliedSequence"), "1"}, {QStringLiteral("session"), generation},
                             {QStringLiteral("admissionOpen"), true}};
    // The state says "running" at its top, in audioIo and in the record's lifecycle, and the three
    // have to agree for the row "start, running" to settle its request.
    const QJsonObject audioIo{{QStringLiteral("running"), true}, {QStringLiteral("sessionRoutingReady"), true},
                              {QStringLiteral("nativeSafety"), native}};
    return FakeEnginePeer::stateDocument(safety, {{QStringLiteral("running"), true}, {QStringLiteral("audioIo"), audioIo}});
}

} // namespace

// Each test owns a Link with the Backend at one end and the peer at the other, so no state or
// pending command carries over. The usual order is connect, push a state, send a command, read its
// line at the peer, acknowledge it. Lines on one connection arrive in order, and many tests lean
// on that: a second push behind the one under test shows that the first has been read. Where
// nothing may happen, the test waits a short real time and then looks.
class TestBackendWire : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    // Qt Test runs this once before the tests. Each slot ending in _data fills the table for the
    // slot of the same name, which then runs once per row.
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
    }

    void requestLinesAreSortedCompactAndNumberedAcrossReconnects()
    {
        Link link;
        QVERIFY(link.connect());
        // Counts changes of the connection and not connections: 1 here, 2 after the drop, 3 after
        // the reconnect.
        QCOMPARE(link.backend.connectionGeneration(), quint64(1));
        const QVariantMap args{{QStringLiteral("b"), QVariantList{1, QVariantMap{{QStringLiteral("d"), 1}, {QStringLiteral("c"), 2}}}},
                               {QStringLiteral("a"), QStringLiteral("x")}};
        // The first id a test gets is 3, because two were used up while the link was set up.
        QCOMPARE(link.backend.command(QStringLiteral("sessionSnapshot"), args), quint64(3));
        // Compared byte for byte: keys sorted at both depths, no spaces, list elements in their
        // own order, the id as a number but the owner generation as a string.
        QCOMPARE(link.peer.readLine(), QByteArray("{\"args\":{\"a\":\"x\",\"b\":[1,{\"c\":2,\"d\":1}]},\"engineInstance\":\"")
                                           + FakeEnginePeer::kInstance.toLatin1() + "\",\"id\":3,\"op\":\"sessionSnapshot\",\"ownerGeneration\":\"1\"}");
        const quint64 unanswered = link.backend.command(QStringLiteral("devices"));
        QCOMPARE(unanswered, quint64(4));
        // Revision 7 is chosen to be higher than the 3 pushed after the reconnect. If the old
        // revision still counted on the new connection, that push would be dropped as outdated.
        link.peer.pushState(7, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety()));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(7));

        // The engine goes away: both pending commands fail once, the generation rises per change.
        link.peer.dropClient();
        QTRY_VERIFY(!link.backend.connected());
        QCOMPARE(link.backend.connectionGeneration(), quint64(2));
        // The sessionSnapshot command was not answered either, so it has to fail along with the
        // later one.
        QCOMPARE(link.finishedCount(3), 1);
        QCOMPARE(link.finishedCount(unanswered), 1);
        QCOMPARE(link.finished.last().error, QStringLiteral("音频引擎连接已断开，操作未获确认"));
        QCOMPARE(link.backend.error(), QStringLiteral("音频引擎连接已断开，正在恢复控制连接"));

        // The reconnect timer finds the peer again; a lower first revision still applies.
        QVERIFY(link.peer.accept(10000));
        QTRY_VERIFY(link.backend.connected());
        QCOMPARE(link.backend.connectionGeneration(), quint64(3));
        link.peer.pushState(3, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(QStringLiteral("2"))));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(3));
        // The new connection asks for its lists again, and this uses ids 5 and 6. Answering them
        // here also clears their lines, so the next line read is the test's own command.
        QVERIFY(link.answerListRefresh());
        QCOMPARE(link.backend.command(QStringLiteral("sessionSnapshot")), quint64(7));
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("id")).toInteger(), 7);
        // The two counters part here: connectionGeneration() is 3 after connect, drop and
        // reconnect, while the request names the owner generation 2 that the new connection's
        // state carries.
        QCOMPARE(request.value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("2"));
    }

    void scanDirectoriesAreCleanedBoundedAndRestoredOnAFailedWrite()
    {
        Backend backend;
        QSignalSpy changed(&backend, &Backend::pluginScanDirectoriesChanged);
        // All three spellings come down to "/a" and the empty entry falls away, so four entries
        // are stored as one.
        QVERIFY(backend.setPluginScanDirectories({QStringLiteral("/a/"), QStringLiteral(" /a "), QStringLiteral("/a/./"), QString()}));
        QCOMPARE(backend.pluginScanDirectories(), QStringList{QStringLiteral("/a")});
        QCOMPARE(changed.size(), 1);
        // Storing the same list again succeeds but is no change, so the signal count stays at 1.
        QVERIFY(backend.setPluginScanDirectories({QStringLiteral("/a")}));
        QCOMPARE(changed.size(), 1);

        QStringList seventeen;
        // One entry over the limit. The entries are absolute and differ from each other, so
        // neither the path check nor the removal of duplicates can explain the refusal.
        for (int i = 0; i < Backend::kMaxScanDirectories + 1; ++i)
            seventeen.append(QStringLiteral("/d%1").arg(i));
        QVERIFY(!backend.setPluginScanDirectories(seventeen));
        QCOMPARE(backend.error(), QStringLiteral("最多可保存十六个插件扫描目录"));
        QVERIFY(!backend.setPluginScanDirectories({QStringLiteral("relative/dir")}));
        QCOMPARE(backend.error(), QStringLiteral("插件扫描目录必须是本地绝对路径"));
        // Both refused lists must leave the stored one untouched.
        QCOMPARE(backend.pluginScanDirectories(), QStringList{QStringLiteral("/a")});

        // A directory where the settings file belongs makes the write fail; the file comes back as it
        // was, to the nanosecond of its modification time, as a file made unreadable and readable again
        // would: the keys read before must all be written back by the next write.
        backend.setError(QString());
        // Puts a second key into the file. Its later change shows that the file is written again
        // after the failure, with the directories beside it.
        backend.setTheme(QStringLiteral("light"));
        QVERIFY(backend.error().isEmpty());
        const QString settingsFile = QSettings().fileName();
        QFile stored(settingsFile);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray storedBytes = stored.readAll();
        stored.close();
        // Taken before the file is removed, since the times are lost with it.
        struct stat storedTimes {};
        QCOMPARE(::stat(QFile::encodeName(settingsFile).constData(), &storedTimes), 0);
        QVERIFY(QFile::remove(settingsFile));
        // QSettings cannot write a file at a path that is a directory. This makes the write fail
        // for root as well, which taking away permissions would not.
        QVERIFY(QDir().mkpath(settingsFile));
        QVERIFY(!backend.setPluginScanDirectories({QStringLiteral("/b")}));
        QCOMPARE(backend.error(), QStringLiteral("插件扫描目录保存失败，请检查设置文件权限后重试"));
        // The list in memory goes back to the stored one too, otherwise the program would show
        // "/b" until its next start.
        QCOMPARE(backend.pluginScanDirectories(), QStringList{QStringLiteral("/a")});
        QVERIFY(QDir(settingsFile).removeRecursively());
        QVERIFY(stored.open(QIODevice::WriteOnly));
        stored.write(storedBytes);
        // Closed before the times are set: QFile buffers what is written, and a flush after
        // utimensat() would give the file a new modification time.
        stored.close();
        // utimensat() takes the access time first and the modification time second.
        const struct timespec times[2] = {storedTimes.st_atim, storedTimes.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(settingsFile).constData(), times, 0), 0);

        // The next write stores the old list again, not the refused one, and succeeds as a write.
        backend.setError(QString());
        backend.setTheme(QStringLiteral("dark"));
        QVERIFY2(backend.error().isEmpty(), qPrintable(backend.error()));
        QSettings reread;
        // "/b" must not come back here: a refused value left in the settings object would go out
        // with the theme.
        QCOMPARE(reread.value(QStringLiteral("plugins/scanDirectories")).toStringList(), QStringList{QStringLiteral("/a")});
        QCOMPARE(reread.value(QStringLiteral("theme")).toString(), QStringLiteral("dark"));
        QVERIFY(backend.setPluginScanDirectories({QStringLiteral("/c")}));
        QCOMPARE(QSettings().value(QStringLiteral("plugins/scanDirectories")).toStringList(), QStringList{QStringLiteral("/c")});
        QCOMPARE(QSettings().value(QStringLiteral("theme")).toString(), QStringLiteral("dark"));
    }

    void equalErrorsCountButNotifyOnce()
    {
        Backend backend;
        QSignalSpy changed(&backend, &Backend::errorChanged);
        // Taken as a base, so the test does not depend on errors counted while the Backend was
        // made.
        const quint64 before = backend.errorCount();
        backend.setError(QStringLiteral("x"));
        // The same text again raises the count by one but sends no signal, as the text has not
        // changed. A user of the count can thus tell a repeated failure from an old one.
        backend.setError(QStringLiteral("x"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(backend.errorCount(), before + 2);
        // Clearing changes the text, so it signals, but it is no failure and leaves the count
        // alone.
        backend.setError(QString());
        QCOMPARE(changed.size(), 2);
        QCOMPARE(backend.errorCount(), before + 2);
    }

    void engineStartsFollowTheLaunchBudget()
    {
        // A stand-in engine that only records that it was started.
        QTemporaryDir directory;
        // The script appends one line here per start, so the number of newlines is the number of
        // starts.
        const QString starts = directory.filePath(QStringLiteral("starts"));
        const QString program = directory.filePath(QStringLiteral("engine.sh"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script writes its arguments and ends without serving the socket, so the Backend
        // finds no engine there and goes on trying. The path is in single quotes for the shell.
        script.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(starts) + "'\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Gives 0 while the file does not exist, which is so until the first start has run.
        const auto startCount = [&] {
            QFile file(starts);
            return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
        };

        // The spacing between starts is measured on this clock, which moves when the test moves
        // it, while the reconnect timer runs in real time. Waiting alone therefore cannot bring
        // the next start closer.
        qint64 now = 1000000;
        Backend backend;
        backend.setWallClock([&] { return now; });
        backend.setEngineLaunch({program, {}});
        backend.connectToEngine(true);
        QTRY_COMPARE(startCount(), 1);
        QFile first(starts);
        QVERIFY(first.open(QIODevice::ReadOnly));
        // The whole line is compared, so the socket name is shown to be the one argument pair
        // given to the engine.
        QCOMPARE(first.readAll(), "--socket " + backend.engineSocketName().toLatin1() + "\n");
        // Not within 5000 ms of the last start.
        now += Backend::kRelaunchSpacingMs;
        // Three reconnect intervals give the Backend several chances to start the engine again.
        // Exactly 5000 ms after the last start is still too early.
        QTest::qWait(3 * Backend::kReconnectIntervalMs);
        QCOMPARE(startCount(), 1);
        // Each round goes 1 ms past the spacing. With the first start at 1000000 the clock stands
        // at 1005000, so the second start comes at 1005001, the third at 1010002 and the fourth at
        // 1015003.
        for (int expected = 2; expected <= 4; ++expected) {
            now += 1;
            QTRY_COMPARE(startCount(), expected);
            now += Backend::kRelaunchSpacingMs;
        }
        // The budget of three is spent, however long ago the last start was.
        now += Backend::kRelaunchSpacingMs;
        QTest::qWait(3 * Backend::kReconnectIntervalMs);
        QCOMPARE(startCount(), 4);
        // The first start is not counted as a relaunch: four starts, three of them from the
        // budget.
        QCOMPARE(backend.relaunchCount(), quint32(3));
    }

    void missingEngineIsReportedAndNeverStartedWithoutPermission()
    {
        Backend backend;
        backend.setEngineLaunch({QStringLiteral("/nonexistent/ZolvEngine"), {}});
        backend.connectToEngine(true);
        // Checked without waiting, so the failed start has to be reported before connectToEngine()
        // returns.
        QCOMPARE(backend.error(), QStringLiteral("无法启动音频引擎，请检查 ZolvEngine 与运行库是否完整"));

        Backend quiet;
        qint64 now = 0;
        // Each look at the clock moves it 10 s on, so the spacing between starts cannot be what
        // holds a start back. What remains is the missing permission.
        quiet.setWallClock([&] { return now += 10000; });
        quiet.setEngineLaunch({QStringLiteral("/nonexistent/ZolvEngine"), {}});
        quiet.connectToEngine(false);
        QTest::qWait(3 * Backend::kReconnectIntervalMs);
        // A start of this missing program would have left the error text checked above, so an
        // empty error shows that none was tried.
        QCOMPARE(quiet.error(), QString());
        QCOMPARE(quiet.relaunchCount(), quint32(0));
    }

    void peerThatClosesIsNeverAnsweredWithAStart()
    {
        Link link;
        qint64 now = 0;
        // The clock leaps 10 s per look, so the relaunch spacing does not hide a start that should
        // not happen.
        link.backend.setWallClock([&] { return now += 10000; });
        // A program that does not exist turns an attempted start into an error text, which the
        // list below records.
        link.backend.setEngineLaunch({QStringLiteral("/nonexistent/ZolvEngine"), {}});
        // A list of all the texts shown, because the message of a lost connection can replace an
        // earlier one before the test looks.
        QStringList seen;
        QObject::connect(&link.backend, &Backend::errorChanged, &link.backend, [&] { seen.append(link.backend.error()); });
        QVERIFY(link.peer.listen(link.backend.engineSocketName()));
        link.backend.connectToEngine(true);
        // In each round the Backend reaches a listening peer and loses it again. Something serves
        // the socket, so starting a second engine would be wrong even though no connection lasts.
        for (int round = 0; round < 3; ++round) {
            QVERIFY(link.peer.accept(10000));
            link.peer.dropClient();
            QTRY_VERIFY(!link.backend.connected());
        }
        // Leaves time for the attempts that follow the last drop.
        QTest::qWait(2 * Backend::kReconnectIntervalMs);
        QVERIFY(!seen.contains(QStringLiteral("无法启动音频引擎，请检查 ZolvEngine 与运行库是否完整")));
    }

    // Whatever serves the engine's socket as another user is hung up on before a byte of it is read:
    // its state never applies, the refusal is what the error says, and it counts as no connection.
    // The engine serving the same socket afterwards is connected as the first one.
    void serverOfAnotherUserIsRefused()
    {
        // Serving as another user means changing the process's user id, which takes root;
        // elsewhere the test is skipped and not failed.
        if (!fixture::canActAsOtherUser())
            QSKIP("only root can start a peer that runs as another user");
        Link link;
        QString path, error;
        // Both sides must meet at one path, so it is worked out from the Backend's own socket
        // name.
        QVERIFY2(zolv::platform::host::localSocketPath(link.backend.engineSocketName(), &path, &error), qPrintable(error));
        // A complete push with a valid record and revision, so that nothing but the user who
        // serves it can be the reason to refuse it.
        const QJsonObject state{{QStringLiteral("type"), QStringLiteral("state")},
                                {QStringLiteral("revision"), 1},
                                {QStringLiteral("state"), FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety())}};
        fixture::ForeignUserServer foreign;
        QVERIFY(foreign.serve(path, QJsonDocument(state).toJson(QJsonDocument::Compact) + '\n'));
        QSignalSpy connectedChanges(&link.backend, &Backend::connectedChanged);
        QSignalSpy stateChanges(&link.backend, &Backend::stateChanged);
        link.backend.connectToEngine(false);
        QTRY_COMPARE_WITH_TIMEOUT(foreign.exitCode(), 0, 20000);
        QCOMPARE(link.backend.error(), QStringLiteral("音频引擎控制连接的对端不是当前用户，已断开。"));
        QVERIFY(!link.backend.connected());
        QVERIFY(!link.backend.stateReady());
        // Still 0: the refused connection does not raise the count, so the real engine below gets
        // generation 1.
        QCOMPARE(link.backend.connectionGeneration(), quint64(0));
        QCOMPARE(connectedChanges.count(), 0);
        QCOMPARE(stateChanges.count(), 0);

        // A Unix socket cannot be bound to a path that already exists, so the file the foreign
        // server used has to go first.
        QVERIFY(QFile::remove(path));
        QVERIFY(link.peer.listen(link.backend.engineSocketName()));
        QVERIFY(link.peer.accept(10000));
        link.peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety()));
        QTRY_VERIFY(link.backend.stateReady());
        QCOMPARE(link.backend.connectionGeneration(), quint64(1));
        // A connection to the right engine clears the refusal's text.
        QCOMPARE(link.backend.error(), QString());
    }

    // The revision column is a double, the form a JSON number takes, so that a row can carry a
    // fraction or a negative value. The last two rows are well-formed and fail against the current
    // revision 5.
    void badOrOldRevisionsAreDropped_data()
    {
        QTest::addColumn<double>("revision");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("fraction") << 1.5;
        QTest::newRow("negative") << -1.0;
        // From 2^53 on, a double no longer holds each whole number: 2^53 + 1 reads as 2^53, so two
        // different revisions could look equal.
        QTest::newRow("2^53") << 9007199254740992.0;
        QTest::newRow("repeat") << 5.0;
        QTest::newRow("older") << 4.0;
    }

    void badOrOldRevisionsAreDropped()
    {
        QFETCH(double, revision);
        Link link;
        QVERIFY(link.connect());
        // Sets the revision that the "repeat" and "older" rows are measured against.
        link.peer.pushState(5, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("scene"), QStringLiteral("five")}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(5));
        // What every applied push showed, read as it was applied: the later good push must not hide a
        // bad one that was applied before it.
        QStringList shownScenes;
        QObject::connect(&link.backend, &Backend::stateChanged, &link.backend,
                         [&] { shownScenes.append(link.backend.stateValue(QStringLiteral("scene")).toString()); });
        link.peer.pushState(revision, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("scene"), QStringLiteral("bad")}}));
        // A good push behind it proves the bad one was read and passed over.
        link.peer.pushState(6, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("levels"), 1}, {QStringLiteral("scene"), QStringLiteral("six")}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(6));
        QVERIFY2(!shownScenes.contains(QStringLiteral("bad")), qPrintable(shownScenes.join(u',')));
        QCOMPARE(link.backend.stateValue(QStringLiteral("scene")).toString(), QStringLiteral("six"));
        // A bad revision costs that push and not the connection.
        QVERIFY(link.backend.connected());
    }

    // The limit counts the line without its newline. The last row has no newline at all: the
    // excess must be noticed from the bytes gathered so far, or a peer that sends no line end
    // could make the buffer grow without limit.
    void linesUpToTheLimitAreReadAndLongerOnesDropTheConnection_data()
    {
        QTest::addColumn<int>("extraBytes");
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("4 MiB line") << 0 << true << true;
        QTest::newRow("one byte more") << 1 << true << false;
        QTest::newRow("unterminated 4 MiB + 1") << 1 << false << false;
    }

    void linesUpToTheLimitAreReadAndLongerOnesDropTheConnection()
    {
        QFETCH(int, extraBytes);
        QFETCH(bool, terminated);
        QFETCH(bool, accepted);
        Link link;
        QVERIFY(link.connect());
        const QJsonObject message{{QStringLiteral("type"), QStringLiteral("state")},
                                  {QStringLiteral("revision"), 2},
                                  {QStringLiteral("state"), FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("pad"), QString()}})}};
        QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
        // The text "pad":"" has seven characters up to and including the opening quote of its
        // value, so adding 7 lands between the two quotes.
        const qsizetype padAt = line.indexOf("\"pad\":\"\"") + 7;
        // Fills the line up to the wanted size. The letter p needs no escape in JSON, so each one
        // adds exactly one byte; the next check confirms the sum.
        line.insert(padAt, QByteArray(Backend::kMaxLineBytes + extraBytes - line.size(), 'p'));
        QCOMPARE(line.size(), Backend::kMaxLineBytes + extraBytes);
        // Split across writes, as a large push arrives.
        link.peer.writeRaw(line.left(1000));
        // Lets the first part arrive by itself, so the reader has to keep an unfinished line and
        // join the rest to it.
        QTest::qWait(20);
        link.peer.writeRaw(line.mid(1000) + (terminated ? QByteArray("\n") : QByteArray()));
        if (accepted) {
            // A longer time-out than usual, as 4 MiB have to pass the socket and be parsed.
            QTRY_COMPARE_WITH_TIMEOUT(link.backend.stateRevision(), quint64(2), 10000);
            QVERIFY(link.backend.connected());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!link.backend.connected(), 10000);
            QCOMPARE(link.backend.error(), QStringLiteral("引擎消息超过大小限制。"));
            // Dropping the connection also takes back the state that was ready before the long
            // line.
            QVERIFY(!link.backend.stateReady());
        }
    }

    // The missing version is passed as undefined, which makes withMember() remove it; a state
    // without a version is treated like one with an unknown version.
    void unknownProtocolDropsTheConnection_data()
    {
        QTest::addColumn<QJsonValue>("version");
        QTest::newRow("3") << QJsonValue(3);
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
    }

    void unknownProtocolDropsTheConnection()
    {
        QFETCH(QJsonValue, version);
        Link link;
        QVERIFY(link.connect());
        // The texts are gathered as they change: the loss of the connection has a message of its
        // own that may follow the one looked for.
        QStringList seen;
        QObject::connect(&link.backend, &Backend::errorChanged, &link.backend, [&] { seen.append(link.backend.error()); });
        QJsonObject document = FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety());
        document = withMember(document, QStringLiteral("protocolVersion"), version);
        // An old revision does not save it: the check comes first.
        link.peer.pushState(1, document);
        QTRY_VERIFY(!link.backend.connected());
        QVERIFY(seen.contains(QStringLiteral("引擎协议不兼容。")));
    }

    // Three outcomes: "applied" takes the push over. "malformed" reports an error and withdraws
    // the ready state, as the audio's condition is no longer known. "dropped" is for a well-formed
    // record of another engine or connection, which is passed over without an error and leaves the
    // earlier state standing.
    void audioSafetyRecordIsCheckedBeforeAPushApplies_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("outcome"); // applied, malformed or dropped

        // The length is right at 32 digits, so the upper-case letters are what is refused; the
        // next row has lower case but one digit too few.
        QTest::newRow("instance upper case") << "engineInstance" << QJsonValue(QStringLiteral("0123456789ABCDEF0123456789abcdef")) << "malformed";
        QTest::newRow("instance 31 digits") << "engineInstance" << QJsonValue(QStringLiteral("0123456789abcdef0123456789abcde")) << "malformed";
        QTest::newRow("instance of another engine") << "engineInstance" << QJsonValue(QStringLiteral("ffffffffffffffffffffffffffffffff")) << "dropped";
        QTest::newRow("owner generation 0") << "ownerGeneration" << QJsonValue(QStringLiteral("0")) << "malformed";
        // The number must be in its one canonical form. If "01" passed, the same generation would
        // have two spellings and a comparison as text could fail.
        QTest::newRow("owner generation 01") << "ownerGeneration" << QJsonValue(QStringLiteral("01")) << "malformed";
        QTest::newRow("owner generation of another connection") << "ownerGeneration" << QJsonValue(QStringLiteral("2")) << "dropped";
        // The largest unsigned 64-bit number. It travels as a string because a JSON number read as
        // a double cannot hold it exactly. The next row is one higher and must be refused, not
        // wrapped round to 0.
        QTest::newRow("generation 2^64-1") << "generation" << QJsonValue(QStringLiteral("18446744073709551615")) << "applied";
        QTest::newRow("generation 2^64") << "generation" << QJsonValue(QStringLiteral("18446744073709551616")) << "malformed";
        QTest::newRow("gate token leading zero") << "gateToken" << QJsonValue(QStringLiteral("07")) << "malformed";
        QTest::newRow("gate token as number") << "gateToken" << QJsonValue(7) << "malformed";
        // Unlike the generations, the fault epoch is a JSON number, limited to unsigned 32 bits:
        // 4294967295 is the last one allowed.
        QTest::newRow("fault epoch 2^32-1") << "faultEpoch" << QJsonValue(4294967295.0) << "applied";
        QTest::newRow("fault epoch 2^32") << "faultEpoch" << QJsonValue(4294967296.0) << "malformed";
        QTest::newRow("fault epoch fraction") << "faultEpoch" << QJsonValue(1.5) << "malformed";
        QTest::newRow("fault epoch negative") << "faultEpoch" << QJsonValue(-1) << "malformed";
        QTest::newRow("reason twice") << "reasons" << QJsonValue(QJsonArray{QStringLiteral("stopped"), QStringLiteral("stopped")}) << "malformed";
        QTest::newRow("unknown reason") << "reasons" << QJsonValue(QJsonArray{QStringLiteral("sleeping")}) << "malformed";
        QTest::newRow("silent without reasons") << "reasons" << QJsonValue(QJsonArray{}) << "malformed";
        QTest::newRow("pending not boolean") << "pendingOperation" << QJsonValue(0) << "malformed";
        // An empty key marks the row in which the whole audioSafety member is removed from the
        // state.
        QTest::newRow("no record") << "" << QJsonValue() << "malformed";
    }

    void audioSafetyRecordIsCheckedBeforeAPushApplies()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, outcome);
        Link link;
        QVERIFY(link.connect());
        // Starts from an empty error, so that the checks below see what this push caused.
        link.backend.setError(QString());
        QJsonObject document = FakeEnginePeer::stateDocument(
            key.isEmpty() ? QJsonObject() : withMember(FakeEnginePeer::stoppedSafety(), key, value), {{QStringLiteral("scene"), QStringLiteral("two")}});
        if (key.isEmpty())
            document.remove(QStringLiteral("audioSafety"));
        link.peer.pushState(2, document);
        // Owner generation 9 is not this connection's, so the push must be dropped. Had it
        // applied, the revision would read 3, which no outcome below accepts.
        link.peer.pushState(3, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(QStringLiteral("9"))));
        // An outcome that changes something is waited for; then the foreign push behind it, always
        // dropped, has a moment to show that it changes nothing more.
        if (outcome == QLatin1String("applied"))
            QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        else if (outcome == QLatin1String("malformed"))
            QTRY_COMPARE(link.backend.error(), kMalformed);
        QTest::qWait(50);
        if (outcome == QLatin1String("applied")) {
            QCOMPARE(link.backend.stateRevision(), quint64(2));
            QVERIFY(link.backend.stateReady());
            QCOMPARE(link.backend.error(), QString());
        } else if (outcome == QLatin1String("malformed")) {
            // stateReady() was true after connect(), so it has to be taken back, and the scene
            // sent with the bad record must not be readable.
            QVERIFY(!link.backend.stateReady());
            QCOMPARE(link.backend.error(), kMalformed);
            QCOMPARE(link.backend.stateValue(QStringLiteral("scene")), QVariant());
        } else {
            QVERIFY(link.backend.stateReady());
            // Still the revision that connect() left.
            QCOMPARE(link.backend.stateRevision(), quint64(1));
            QCOMPARE(link.backend.error(), QString());
        }
    }

    // Both rows that are dropped are older than generation 10 with gate token 5. The generation
    // decides first and the gate token when the generations are equal. The numbers must be
    // compared by value: as text "9" would sort after "10" and the old state would apply.
    void olderAudioGenerationsAreDroppedSilently_data()
    {
        QTest::addColumn<QString>("generation");
        QTest::addColumn<QString>("gateToken");
        QTest::addColumn<bool>("applied");
        QTest::newRow("lower generation") << "9" << "5" << false;
        QTest::newRow("same generation, lower gate") << "10" << "4" << false;
        QTest::newRow("longer generation") << "100" << "5" << true;
    }

    void olderAudioGenerationsAreDroppedSilently()
    {
        QFETCH(QString, generation);
        QFETCH(QString, gateToken);
        QFETCH(bool, applied);
        Link link;
        QVERIFY(link.connect());
        QJsonObject safety = FakeEnginePeer::stoppedSafety();
        safety.insert(QStringLiteral("generation"), QStringLiteral("10"));
        safety.insert(QStringLiteral("gateToken"), QStringLiteral("5"));
        link.peer.pushState(2, FakeEnginePeer::stateDocument(safety));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        safety.insert(QStringLiteral("generation"), generation);
        safety.insert(QStringLiteral("gateToken"), gateToken);
        link.peer.pushState(3, FakeEnginePeer::stateDocument(safety));
        // Pushed behind the one under test with a higher revision, but from another engine
        // instance, so it must change nothing.
        link.peer.pushState(4, FakeEnginePeer::stateDocument(withMember(FakeEnginePeer::stoppedSafety(), QStringLiteral("engineInstance"), QStringLiteral("ffffffffffffffffffffffffffffffff"))));
        // A push that applies is waited for; the foreign one behind it then has a moment to change it.
        if (applied)
            QTRY_COMPARE(link.backend.stateRevision(), quint64(3));
        QTest::qWait(100);
        // The pushed revisions rise in each row, so a revision that stays at 2 can be put down to
        // the audio generations alone.
        QCOMPARE(link.backend.stateRevision(), applied ? quint64(3) : quint64(2));
        QVERIFY(link.backend.stateReady());
    }

    // The map holds a boolean per state key that is flipped when that key changes. Its value means
    // nothing by itself, so the test keeps the values from before the push and compares with them.
    void stateChangesFlipOnlyChangedKeys()
    {
        Link link;
        QVERIFY(link.connect({{QStringLiteral("levels"), 1}, {QStringLiteral("scene"), QStringLiteral("a")}, {QStringLiteral("gone"), 1}}));
        auto *changes = qobject_cast<QQmlPropertyMap *>(link.backend.stateChanges());
        QVERIFY(changes);
        const QVariant sceneBefore = changes->value(QStringLiteral("scene"));
        const QVariant levelsBefore = changes->value(QStringLiteral("levels"));
        const QVariant goneBefore = changes->value(QStringLiteral("gone"));
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("levels"), 2}, {QStringLiteral("scene"), QStringLiteral("a")}}));
        QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        QCOMPARE(changes->value(QStringLiteral("scene")), sceneBefore);
        QCOMPARE(changes->value(QStringLiteral("levels")).toBool(), !levelsBefore.toBool());
        // A key that is missing from the new state counts as changed too, so whoever watches it
        // learns that it is gone.
        QCOMPARE(changes->value(QStringLiteral("gone")).toBool(), !goneBefore.toBool());
    }

    // A path of the state reads what a walk over the whole member in script would find: members by
    // name, array elements by index, null as null, and nothing for a missing step.
    void stateValueAtFollowsThePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("member") << QStringLiteral("scene") << QVariant(QStringLiteral("a"));
        QTest::newRow("nested") << QStringLiteral("sessionMeters.channels.c1.online") << QVariant(true);
        QTest::newRow("number") << QStringLiteral("sessionMeters.frame") << QVariant(7.5);
        // Index 1 counts from 0: in the array 0.5, 0.25 it names the second element.
        QTest::newRow("array element") << QStringLiteral("sessionMeters.channels.c1.peak.1") << QVariant(0.25);
        // A null that is present gives a valid QVariant holding nullptr, unlike the invalid
        // QVariant of a missing step.
        QTest::newRow("null") << QStringLiteral("sessionMeters.channels.c1.rms") << QVariant::fromValue(nullptr);
        QTest::newRow("missing member") << QStringLiteral("sessionMeters.mixes.m1") << QVariant();
        QTest::newRow("missing top") << QStringLiteral("absent.peak") << QVariant();
        QTest::newRow("past the array") << QStringLiteral("sessionMeters.channels.c1.peak.2") << QVariant();
        QTest::newRow("name on an array") << QStringLiteral("sessionMeters.channels.c1.peak.first") << QVariant();
        QTest::newRow("through a scalar") << QStringLiteral("sessionMeters.frame.low") << QVariant();
        QTest::newRow("through null") << QStringLiteral("sessionMeters.channels.c1.rms.0") << QVariant();
    }

    void stateValueAtFollowsThePath()
    {
        QFETCH(QString, path);
        QFETCH(QVariant, expected);
        const QJsonObject channel{{QStringLiteral("online"), true},
                                  {QStringLiteral("peak"), QJsonArray{0.5, 0.25}},
                                  {QStringLiteral("rms"), QJsonValue::Null}};
        const QJsonObject meters{{QStringLiteral("frame"), 7.5},
                                 {QStringLiteral("channels"), QJsonObject{{QStringLiteral("c1"), channel}}},
                                 {QStringLiteral("mixes"), QJsonObject()}};
        Link link;
        QVERIFY(link.connect({{QStringLiteral("scene"), QStringLiteral("a")}, {QStringLiteral("sessionMeters"), meters}}));
        const QVariant found = link.backend.stateValueAt(path);
        // Validity is compared first because isNull() is true both for a null member and for an
        // invalid QVariant; isValid() tells them apart.
        QCOMPARE(found.isValid(), expected.isValid());
        QCOMPARE(found.isNull(), expected.isNull());
        if (expected.isValid() && !expected.isNull())
            QCOMPARE(found, expected);
        // A path of more than one step never reads the member whole.
        QCOMPARE(link.backend.wholeMemberReads(QStringLiteral("sessionMeters")), quint64(0));
    }

    void gateRefusesUntilTheConnectionsStateIsKnownAndWhileAudioIsPending()
    {
        // Connected by hand and without a state, since link.connect() returns with a state already
        // pushed and the gate would be open.
        Link link;
        QVERIFY(link.peer.listen(link.backend.engineSocketName()));
        link.backend.connectToEngine(false);
        QVERIFY(link.peer.accept());
        QTRY_VERIFY(link.backend.connected());
        QCOMPARE(link.backend.command(QStringLiteral("sessionSnapshot")), quint64(0));
        QCOMPARE(link.backend.error(), kGateWaiting);

        // The state is now known, so the reason to refuse changes from waiting for it to audio
        // that is pending.
        link.peer.pushState(1, FakeEnginePeer::stateDocument(withMember(FakeEnginePeer::stoppedSafety(), QStringLiteral("pendingOperation"), true)));
        QTRY_VERIFY(link.backend.stateReady());
        QVERIFY(link.backend.audioPending());
        QCOMPARE(link.backend.command(QStringLiteral("sessionEdit"), {{QStringLiteral("action"), QStringLiteral("x")}}), quint64(0));
        QCOMPARE(link.backend.error(), kGatePending);
        QVERIFY(!link.backend.setValue(QStringLiteral("micMuted"), true));
        // Stopping must pass while audio is pending, or a start that hangs could not be ended.
        QVERIFY(link.backend.command(QStringLiteral("stop")) != 0);
        // The first line the peer reads is the stop, so the refused commands put nothing on the
        // wire.
        QCOMPARE(link.peer.readRequest().value(QStringLiteral("op")).toString(), QStringLiteral("stop"));
    }

    // The refused rows both say "ok". An audio request needs more than that: it must be accepted,
    // and its generation must be written canonically, which "01" is not.
    void audioRequestIsConfirmedOnlyByItsStateOrEndedByAStop_data()
    {
        QTest::addColumn<QJsonObject>("ack");
        QTest::addColumn<QString>("error");
        const QJsonObject accepted{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}, {QStringLiteral("pending"), true},
                                   {QStringLiteral("generation"), QStringLiteral("1")}, {QStringLiteral("gateToken"), QStringLiteral("1")}};
        QTest::newRow("accepted") << accepted << QString();
        QTest::newRow("not accepted") << withMember(accepted, QStringLiteral("accepted"), false)
                                      << QStringLiteral("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
        QTest::newRow("generation not canonical") << withMember(accepted, QStringLiteral("generation"), QStringLiteral("01"))
                                                  << QStringLiteral("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
    }

    void audioRequestIsConfirmedOnlyByItsStateOrEndedByAStop()
    {
        QFETCH(QJsonObject, ack);
        QFETCH(QString, error);
        Link link;
        QVERIFY(link.connect());
        const quint64 start = link.backend.command(QStringLiteral("start"));
        QVERIFY(start != 0);
        // Pending from the moment it is sent, before the peer has read the line.
        QVERIFY(link.backend.audioPending());
        link.peer.acknowledge(link.peer.readRequest(), ack);
        QTRY_COMPARE(link.finishedCount(start), 1);
        // A row without an expected error is one whose acknowledgement counts as success.
        QCOMPARE(link.finished.last().ok, error.isEmpty());
        QCOMPARE(link.finished.last().error, error);
        // Acknowledged or failed, the request keeps audio pending until a state settles it.
        QVERIFY(link.backend.audioPending());
        // A mute is refused as long as the audio's condition is unsettled, even when the start
        // itself has already failed.
        QVERIFY(!link.backend.setValue(QStringLiteral("outputMuted"), true));
        const quint64 stop = link.backend.command(QStringLiteral("stop"));
        QVERIFY(stop != 0);
        // Although this answer says that nothing is pending, it does not end the wait; the check
        // below still finds audio pending, until a pushed state confirms the stop.
        link.peer.acknowledge(link.peer.readRequest(),
                              {{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}, {QStringLiteral("pending"), false},
                               {QStringLiteral("generation"), QStringLiteral("0")}, {QStringLiteral("gateToken"), QStringLiteral("0")}});
        QTRY_COMPARE(link.finishedCount(stop), 1);
        QVERIFY(link.backend.audioPending());
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), {{QStringLiteral("running"), false}}));
        QTRY_VERIFY(!link.backend.audioPending());
        QVERIFY(link.backend.audioMutationsEnabled());
    }

    // An audio request whose answer came too late (a loaded machine) is settled by the state alone
    // once the engine's audio has moved on and shows the request's outcome, whether that state came
    // before the deadline or after it. A state that still shows the audio as it was, or a start still
    // on its way, leaves the request pending.
    void audioRequestWithALostAnswerIsSettledByTheState_data()
    {
        // The generation in "before" and "after" shows whether the audio has moved on. A stop from
        // running at 1 settles with stopped at 2. A start from stopped at 0 settles with running
        // at 1, but not with stopped at 1, which has moved on without showing what was asked for.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<QJsonObject>("after");
        QTest::addColumn<bool>("stateBeforeTheDeadline");
        QTest::addColumn<bool>("settles");
        const QJsonObject stopped = stoppedState(QStringLiteral("0"));
        const QJsonObject running = runningState(QStringLiteral("1"));
        QTest::newRow("stop, stopped after the deadline") << "stop" << running << stoppedState(QStringLiteral("2")) << false << true;
        QTest::newRow("stop, stopped before the deadline") << "stop" << running << stoppedState(QStringLiteral("2")) << true << true;
        QTest::newRow("stop, still running") << "stop" << running << running << false << false;
        QTest::newRow("start, running") << "start" << stopped << runningState(QStringLiteral("1")) << false << true;
        // Built from the stopped state with generation 1, then marked as preparing and pending:
        // the audio has moved on, but the start is not finished.
        QJsonObject preparing = stoppedState(QStringLiteral("1"));
        QJsonObject preparingSafety = preparing.value(QStringLiteral("audioSafety")).toObject();
        preparingSafety.insert(QStringLiteral("lifecycle"), QStringLiteral("preparing"));
        preparingSafety.insert(QStringLiteral("pendingOperation"), true);
        preparing.insert(QStringLiteral("audioSafety"), preparingSafety);
        QTest::newRow("start, still preparing") << "start" << stopped << preparing << false << false;
        QTest::newRow("start, moved on but not running yet") << "start" << stopped << stoppedState(QStringLiteral("1")) << false << false;
    }

    void audioRequestWithALostAnswerIsSettledByTheState()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, before);
        QFETCH(QJsonObject, after);
        QFETCH(bool, stateBeforeTheDeadline);
        QFETCH(bool, settles);
        Link link;
        qint64 now = 1000000;
        // Set before connecting, so that all the commands of this link are timed on the test's
        // clock.
        link.backend.setCommandClock([&now] { return now; });
        QVERIFY(link.connect());
        link.peer.pushState(2, before);
        QTRY_COMPARE(link.backend.stateValue(QStringLiteral("running")).toBool(), before.value(QStringLiteral("running")).toBool());

        const qint64 sentAt = now;
        const quint64 id = link.backend.command(op);
        QVERIFY(id != 0);
        QCOMPARE(link.peer.readRequest().value(QStringLiteral("op")).toString(), op);
        if (stateBeforeTheDeadline) {
            // The state already shows the outcome while the answer may still come, so the request
            // has to stay pending until the deadline has passed.
            link.peer.pushState(3, after);
            QTRY_COMPARE(link.backend.stateValue(QStringLiteral("running")).toBool(), after.value(QStringLiteral("running")).toBool());
            QVERIFY(link.backend.audioPending());
        }
        // The ordinary deadline of 5000 ms plus one 500 ms round of the deadline check.
        now = sentAt + 5500;
        QTRY_COMPARE_WITH_TIMEOUT(link.finishedCount(id), 1, 1500);
        QCOMPARE(link.finished.last().error, kTimeout);
        if (!stateBeforeTheDeadline)
            link.peer.pushState(3, after);
        if (settles) {
            QTRY_VERIFY(!link.backend.audioPending());
            QVERIFY(link.backend.audioMutationsEnabled());
        } else {
            // Where running is the same before and after, this passes at once; the wait that
            // follows then gives the push time to arrive.
            QTRY_COMPARE(link.backend.stateValue(QStringLiteral("running")).toBool(), after.value(QStringLiteral("running")).toBool());
            QTest::qWait(200);
            QVERIFY(link.backend.audioPending());
        }
    }

    void pendingLimitKeepsRoomForStopping()
    {
        Link link;
        QVERIFY(link.connect());
        // None of these is answered, so all of them stay pending and fill the limit exactly.
        for (int i = 0; i < Backend::kPendingLimit; ++i)
            QVERIFY(link.backend.command(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("levels.x")}, {QStringLiteral("value"), i}}) != 0);
        QCOMPARE(link.backend.command(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("levels.x")}, {QStringLiteral("value"), 1}}), quint64(0));
        QCOMPARE(link.backend.error(), QStringLiteral("待处理的引擎命令过多。"));
        // Panic and stop are accepted beyond the limit: a flood of unanswered settings must not
        // keep the user from silencing the audio.
        const quint64 panic = link.backend.command(QStringLiteral("panic"));
        QVERIFY(panic != 0);
        const quint64 stop = link.backend.command(QStringLiteral("stop"));
        QVERIFY(stop != 0);
        // A stop that is still pending is not sent a second time; the caller gets the id of the
        // first. Repeated presses thus cannot pile up beyond the limit. The same holds for panic.
        QCOMPARE(link.backend.command(QStringLiteral("stop")), stop);
        QCOMPARE(link.backend.command(QStringLiteral("panic")), panic);
    }

    // An unanswered command fails once, after its deadline and no later than the deadline plus one
    // round of the deadline check, on a clock the test moves.
    void unansweredCommandFailsOnceAfterItsDeadline_data()
    {
        QTest::addColumn<QString>("op");
        // The deadline depends on the command: saving a scene is given 65 s where an ordinary
        // command gets 5 s.
        QTest::addColumn<qint64>("deadlineMs");
        QTest::newRow("ordinary") << "monitorSelect" << qint64(5000);
        QTest::newRow("long") << "sceneSave" << qint64(65000);
    }

    void unansweredCommandFailsOnceAfterItsDeadline()
    {
        QFETCH(QString, op);
        QFETCH(qint64, deadlineMs);
        Link link;
        qint64 now = 1000000;
        link.backend.setCommandClock([&now] { return now; });
        QVERIFY(link.connect());
        const qint64 sentAt = now;
        const quint64 id = link.backend.command(op, {{QStringLiteral("endpointId"), QStringLiteral("x")}});
        QVERIFY(id != 0);
        const QJsonObject request = link.peer.readRequest();
        // A deadline check runs every 500 ms of real time; two of them pass at each step.
        const auto checksPass = [] { QTest::qWait(2 * 500 + 100); };
        // Exactly at the deadline the command is still alive; it has to be past it to fail.
        now = sentAt + deadlineMs;
        checksPass();
        QCOMPARE(link.finishedCount(id), 0);
        now = sentAt + deadlineMs + 500;
        QTRY_COMPARE_WITH_TIMEOUT(link.finishedCount(id), 1, 1500);
        QCOMPARE(link.finished.last().error, kTimeout);
        QCOMPARE(link.backend.error(), kTimeout);
        // A late acknowledgement is ignored, and an ordinary command keeps the connection.
        link.peer.acknowledge(request);
        checksPass();
        QCOMPARE(link.finishedCount(id), 1);
        QVERIFY(link.backend.connected());
    }

    // The quit asks the engine to save and leaves on its answer, or on its silence after 8 s; a refusal
    // keeps the program open.
    void quitWaitsForTheShutdownAnswer_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("exits");
        QTest::addColumn<QString>("error");
        const QString timeout = QStringLiteral("引擎退出未响应，已断开控制连接；保留上次已确认状态。");
        QTest::newRow("saved") << true << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("stateSaved"), true}} << true << QString();
        // Unlike the update hand-over, a plain quit goes ahead with a warning and without
        // stateSaved; the warning is still shown as the error.
        QTest::newRow("saved with a warning")
            << true << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("warning"), QStringLiteral("插件状态部分未保存")}} << true
            << QStringLiteral("插件状态部分未保存");
        QTest::newRow("refused with a reason")
            << true << QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("正在保存插件")}} << false
            << QStringLiteral("正在保存插件");
        // An error text is put in where the engine gives none, so the user sees why the program
        // stays open.
        QTest::newRow("refused without a reason")
            << true << QJsonObject{{QStringLiteral("ok"), false}} << false << QStringLiteral("插件状态未保存，退出已取消");
        QTest::newRow("never answered") << false << QJsonObject() << true << timeout;
    }

    void quitWaitsForTheShutdownAnswer()
    {
        QFETCH(bool, answered);
        QFETCH(QJsonObject, answer);
        QFETCH(bool, exits);
        QFETCH(QString, error);
        Link link;
        QVERIFY(link.connect());
        QSignalSpy exitSpy(&link.backend, &Backend::exitRequested);
        QSignalSpy cancelSpy(&link.backend, &Backend::quitCancelled);
        link.backend.quitApp();
        link.backend.quitApp();
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        QCOMPARE(request.value(QStringLiteral("args")).toObject(), QJsonObject());
        // The second call was ignored: one shutdown only.
        QVERIFY(link.peer.readLine(200).isEmpty());
        if (answered)
            link.peer.acknowledge(request, answer);
        if (exits) {
            // The long time-out covers the row without an answer, which leaves after 8 s of
            // silence.
            QTRY_COMPARE_WITH_TIMEOUT(exitSpy.count(), 1, 20000);
            QCOMPARE(cancelSpy.count(), 0);
        } else {
            QTRY_COMPARE(cancelSpy.count(), 1);
            // Time for an exit that follows the cancellation by mistake.
            QTest::qWait(100);
            QCOMPARE(exitSpy.count(), 0);
            // Nothing is left of the quit: the next one asks again.
            link.backend.quitApp();
            QCOMPARE(link.peer.readRequest().value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        }
        QCOMPARE(link.backend.error(), error);
        // Only the silent engine is disconnected; after an answer, be it consent or refusal, the
        // connection is kept.
        QCOMPARE(link.backend.connected(), answered);
    }

    // Without a ready engine the quit waits for one: an engine that arrives is asked to save; without
    // one the program leaves after 8 s and sends nothing.
    void quitWaitsForAReadyEngine()
    {
        Link link;
        QSignalSpy exitSpy(&link.backend, &Backend::exitRequested);
        // Nothing listens on the socket yet, so there is no one to ask; the quit is held back and
        // must not end the program during the wait below.
        link.backend.quitApp();
        QTest::qWait(300);
        QCOMPARE(exitSpy.count(), 0);
        QVERIFY(link.peer.listen(link.backend.engineSocketName()));
        QVERIFY(link.peer.accept(10000));
        link.peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety()));
        QJsonObject request;
        // A new connection sends its list requests too, and they may come before the shutdown.
        // Each is acknowledged and the next line read, four at most, so that a missing shutdown
        // fails the test and does not hang it.
        for (int i = 0; i < 4 && request.value(QStringLiteral("op")).toString() != QLatin1String("shutdown"); ++i) {
            request = link.peer.readRequest();
            if (request.value(QStringLiteral("op")).toString() != QLatin1String("shutdown"))
                link.peer.acknowledge(request);
        }
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("shutdown"));
        link.peer.acknowledge(request);
        QTRY_COMPARE(exitSpy.count(), 1);
        // The deferred quit's own time-out no longer acts.
        QTest::qWait(Backend::kQuitWaitMs + 500);
        QCOMPARE(exitSpy.count(), 1);
    }

    void quitWithoutAnEngineEndsAfterItsWait()
    {
        Link link;
        QSignalSpy exitSpy(&link.backend, &Backend::exitRequested);
        QElapsedTimer clock;
        // Started before the quit, so the measured time covers the whole wait and the lower bound
        // below is fair.
        clock.start();
        link.backend.quitApp();
        QTRY_COMPARE_WITH_TIMEOUT(exitSpy.count(), 1, 20000);
        QVERIFY(clock.elapsed() >= Backend::kQuitWaitMs);
        QVERIFY(!link.backend.connected());
    }

    void acknowledgementsAreMatchedByIdentity()
    {
        Link link;
        QVERIFY(link.connect());
        const quint64 id = link.backend.command(QStringLiteral("devices"));
        const QJsonObject request = link.peer.readRequest();
        // Three answers that each differ from the request in one part follow: the fault epoch, the
        // engine instance, then the id. A single difference must be enough to pass the answer
        // over.
        link.peer.acknowledge(withMember(request, QStringLiteral("faultEpoch"), 1), QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("faultEpoch"), 1}});
        QJsonObject foreign = request;
        foreign.insert(QStringLiteral("engineInstance"), QStringLiteral("ffffffffffffffffffffffffffffffff"));
        link.peer.acknowledge(foreign);
        QJsonObject unknown = request;
        // This link's one test command has id 3, so 7 belongs to no pending command.
        unknown.insert(QStringLiteral("id"), 7);
        link.peer.acknowledge(unknown);
        QTest::qWait(100);
        QCOMPARE(link.finished.size(), 0);
        // The identity fits, so this answer ends the command. It carries an error member with
        // empty text and no "ok", and that counts as a failure.
        link.peer.acknowledge(request, QJsonObject{{QStringLiteral("error"), QStringLiteral("")}});
        QTRY_COMPARE(link.finishedCount(id), 1);
        QCOMPARE(link.finished.last().ok, false);
    }

    void newConnectionEndsTheWaitForANewerState()
    {
        Link link;
        QVERIFY(link.connect());
        link.backend.command(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("levels.x")}, {QStringLiteral("value"), 1}});
        // The engine says the change is in revision 10 while the Backend still holds an earlier
        // state, so its values are outdated until revision 10 arrives.
        link.peer.acknowledge(link.peer.readRequest(), QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("committedRevision"), 10}});
        QTRY_VERIFY(link.backend.awaitingNewerState());
        QVERIFY(!link.backend.presetReady());
        // A restarted engine counts its revisions afresh.
        link.peer.dropClient();
        QVERIFY(link.peer.accept(10000));
        // Revision 2 is below the awaited 10. Without a fresh start per connection the Backend
        // would wait on for a revision that the new engine may take long to reach.
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(QStringLiteral("2")),
                                                             {{QStringLiteral("monitor"), QJsonObject{{QStringLiteral("master"), 0.8}}},
                                                              {QStringLiteral("live"), QJsonObject{{QStringLiteral("master"), 0.8}}}}));
        QTRY_VERIFY(link.backend.stateReady());
        QVERIFY(!link.backend.awaitingNewerState());
        QVERIFY(link.backend.presetReady());
    }

    void continuousValuesCoalesceAndAreBounded()
    {
        Link link;
        QVERIFY(link.connect());
        // The loop does not return to the event loop, so the flush timer cannot fire between the
        // values and the 20 calls leave as one command.
        for (int i = 0; i < 20; ++i)
            QVERIFY(link.backend.setContinuousValue(QStringLiteral("monitor.gain"), i));
        // The Backend's own state shows the last value at once, before the peer has heard of it; a
        // slider would otherwise jump back while it is dragged.
        QCOMPARE(link.backend.state().value(QStringLiteral("monitor")).toMap().value(QStringLiteral("gain")).toInt(), 19);
        const QJsonObject request = link.peer.readRequest();
        QCOMPARE(request.value(QStringLiteral("op")).toString(), QStringLiteral("set"));
        QCOMPARE(request.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("path"), QStringLiteral("monitor.gain")}, {QStringLiteral("value"), 19}}));
        // Values arriving while that one is in flight wait for its acknowledgement.
        link.backend.setContinuousValue(QStringLiteral("monitor.gain"), 20);
        QVERIFY(link.peer.readLine(200).isEmpty());
        link.peer.acknowledge(request);
        // The acknowledgement lets the held value 20 go out without a further call.
        QCOMPARE(link.peer.readRequest().value(QStringLiteral("args")).toObject().value(QStringLiteral("value")).toInt(), 20);

        // The limit is on different paths and not on values: the many values of monitor.gain above
        // took one place.
        for (int i = 0; i < Backend::kMaxContinuousPaths; ++i)
            link.backend.setContinuousValue(QStringLiteral("live.p%1").arg(i), i);
        QVERIFY(link.backend.error().isEmpty());
        // Not among the paths filled in above, so it needs a new place and finds none.
        link.backend.setContinuousValue(QStringLiteral("live.p129"), 1);
        QCOMPARE(link.backend.error(), QStringLiteral("参数更新过多，请稍后重试"));
    }

    // Values moved over 40 ms go out as two "set" commands: the 16 ms timer started by the first value
    // sends what has arrived by then, the rest waits for that set's acknowledgement and leaves as the
    // last value.
    void continuousValuesSpreadOverTimeLeaveAsTwoSets()
    {
        Link link;
        QVERIFY(link.connect());
        QElapsedTimer clock;
        clock.start();
        // The moment just before each value is set, later used to bound when the first command
        // left.
        QList<qint64> sentAt;
        constexpr int kValues = 9;
        for (int i = 0; i < kValues; ++i) {
            sentAt.append(clock.elapsed());
            QVERIFY(link.backend.setContinuousValue(QStringLiteral("monitor.gain"), i));
            QTest::qWait(5);
        }
        const QJsonObject first = link.peer.readRequest();
        QCOMPARE(first.value(QStringLiteral("op")).toString(), QStringLiteral("set"));
        // The default -1 keeps a missing value apart from the real value 0.
        const int firstValue = first.value(QStringLiteral("args")).toObject().value(QStringLiteral("value")).toInt(-1);
        // Sent by the timer while the values still came: after a value, 16 ms or more after the first
        // (a coarse timer may fire up to 5 % early, and the clock counts whole milliseconds).
        QVERIFY2(firstValue >= 0 && firstValue < kValues - 1, qPrintable(QString::number(firstValue)));
        // The command carries value n, so it left before value n + 1 was set, and sentAt[n + 1] is
        // no earlier than the flush. With values at 0, 5, 10, 15 and 20 ms and a flush at 16 ms,
        // value 3 goes out and sentAt[4] is 20, above the bound of 15. The index stays in the list
        // because the last value was ruled out above.
        QVERIFY2(sentAt[firstValue + 1] - sentAt[0] >= Backend::kContinuousFlushMs - 1,
                 qPrintable(QStringLiteral("value %1 went out before the next one, %2 ms after the first")
                                .arg(firstValue).arg(sentAt[firstValue + 1] - sentAt[0])));
        // The values set since then must wait for the acknowledgement, however long their own 16
        // ms have passed.
        QVERIFY(link.peer.readLine(100).isEmpty());
        link.peer.acknowledge(first);
        const QJsonObject second = link.peer.readRequest();
        // Of all the values held back, the last one is sent and the others are skipped.
        QCOMPARE(second.value(QStringLiteral("args")).toObject().value(QStringLiteral("value")).toInt(), kValues - 1);
        link.peer.acknowledge(second);
        QVERIFY(link.peer.readLine(200).isEmpty());
        QCOMPARE(link.backend.state().value(QStringLiteral("monitor")).toMap().value(QStringLiteral("gain")).toInt(), kValues - 1);
    }

    void microphoneShortcutFlipsTheRequestedValue()
    {
        Link link;
        QVERIFY(link.connect());
        link.backend.toggleMicMute();
        // No state and no answer comes between the two calls, so the second must flip the value
        // just asked for. Flipping the engine's last state would send true twice and leave the
        // microphone muted.
        link.backend.toggleMicMute();
        const QJsonObject first = link.peer.readRequest();
        const QJsonObject second = link.peer.readRequest();
        QCOMPARE(first.value(QStringLiteral("args")).toObject().value(QStringLiteral("value")), QJsonValue(true));
        QCOMPARE(second.value(QStringLiteral("args")).toObject().value(QStringLiteral("value")), QJsonValue(false));
    }

    // The plug-in views' session projection keeps each chain's id and name beside its effects' plug-in
    // identities, and nothing else of them.
    void pluginScanSessionNamesTheChains()
    {
        Link link;
        // Holds more than the projection may keep: the type, the enabled flag and latencyFrames
        // must be gone from the result.
        const QJsonObject effect{{QStringLiteral("id"), QStringLiteral("fx-1")}, {QStringLiteral("type"), QStringLiteral("vst3")},
                                 {QStringLiteral("enabled"), true},
                                 {QStringLiteral("parameters"), QJsonObject{{QStringLiteral("modulePath"), QStringLiteral("/x/Gain.vst3")},
                                                                           {QStringLiteral("classId"), QStringLiteral("AB")},
                                                                           {QStringLiteral("latencyFrames"), 1024}}}};
        const QJsonObject session{{QStringLiteral("channels"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("channel-mic")},
                                                                                      {QStringLiteral("name"), QStringLiteral("麦克风")},
                                                                                      {QStringLiteral("effects"), QJsonArray{effect}}}}},
                                  {QStringLiteral("sends"), QJsonArray{}}, {QStringLiteral("mixes"), QJsonArray{}}};
        QVERIFY(link.connect({{QStringLiteral("session"), session}}));
        const QVariantList channels = link.backend.pluginScanSession().value(QStringLiteral("channels")).toList();
        QCOMPARE(channels.size(), 1);
        const QVariantMap owner = channels.front().toMap();
        QCOMPARE(owner.value(QStringLiteral("id")).toString(), QStringLiteral("channel-mic"));
        QCOMPARE(owner.value(QStringLiteral("name")).toString(), QStringLiteral("麦克风"));
        const QVariantMap reduced = owner.value(QStringLiteral("effects")).toList().front().toMap();
        // The whole map is compared, so a member let through by mistake fails the test as surely
        // as a missing one.
        QCOMPARE(reduced, (QVariantMap{{QStringLiteral("id"), QStringLiteral("fx-1")},
                                       {QStringLiteral("parameters"), QVariantMap{{QStringLiteral("modulePath"), QStringLiteral("/x/Gain.vst3")},
                                                                                  {QStringLiteral("classId"), QStringLiteral("AB")}}}}));
    }

    void pluginParameterMovesQueueBehindTheOneInFlight()
    {
        Link link;
        // The instance names "t1" as its parameter target; moves addressed to another target
        // belong to a plug-in that is no longer there.
        const QJsonObject plugins{{QStringLiteral("instances"),
                                   QJsonObject{{QStringLiteral("p1"), QJsonObject{{QStringLiteral("parameterTarget"), QStringLiteral("t1")}}}}}};
        QVERIFY(link.connect({{QStringLiteral("plugins"), plugins}}));
        // The first move leaves at once. The next two wait behind it, 0.3 replacing 0.2, and the
        // one for "stale" is ignored.
        link.backend.setPluginParameter(QStringLiteral("p1"), QStringLiteral("t1"), 3, 0.1);
        link.backend.setPluginParameter(QStringLiteral("p1"), QStringLiteral("t1"), 3, 0.2);
        link.backend.setPluginParameter(QStringLiteral("p1"), QStringLiteral("t1"), 3, 0.3);
        link.backend.setPluginParameter(QStringLiteral("p1"), QStringLiteral("stale"), 3, 0.9);
        // The value last asked for wins over the fallback 0.5 given by the caller, although the
        // engine has confirmed nothing yet.
        QCOMPARE(link.backend.pluginParameterValue(QStringLiteral("p1"), QStringLiteral("t1"), 3, 0.5), 0.3);
        const QJsonObject first = link.peer.readRequest();
        QCOMPARE(first.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("p1")}, {QStringLiteral("offset"), 0}, {QStringLiteral("parameter"), 3},
                              {QStringLiteral("target"), QStringLiteral("t1")}, {QStringLiteral("value"), 0.1}}));
        // The held move must not overtake the one in flight.
        QVERIFY(link.peer.readLine(200).isEmpty());
        link.peer.acknowledge(first);
        const QJsonObject second = link.peer.readRequest();
        // 0.2 was replaced while it waited and is not sent at all.
        QCOMPARE(second.value(QStringLiteral("args")).toObject().value(QStringLiteral("value")).toDouble(), 0.3);
        link.peer.acknowledge(second, QJsonObject{{QStringLiteral("ok"), false}});
        // A refused move is not tried again.
        QVERIFY(link.peer.readLine(200).isEmpty());
        // With the move refused and nothing left waiting, the asked-for 0.3 is forgotten and the
        // caller's fallback 0.5 shows again.
        QCOMPARE(link.backend.pluginParameterValue(QStringLiteral("p1"), QStringLiteral("t1"), 3, 0.5), 0.5);
    }
};

} // namespace test_backend_wire

QTEST_MAIN(test_backend_wire::TestBackendWire)
#include "test_backend_wire.moc"
