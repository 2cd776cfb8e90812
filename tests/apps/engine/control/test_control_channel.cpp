/*
 * Runs a Runtime and its test clients in one process and checks the control channel over a local
 * socket from both ends. Each case gets a fresh Runtime on a new socket name, connects a client
 * that takes the first state push, then writes request lines or calls the Runtime's sending
 * methods directly. The cases cover which requests are admitted, line and backlog limits, the
 * order of pushes and replies, loss of the client, and quitting. Both ends share one thread, so
 * nothing moves between them until a wait spins the event loop, and several cases depend on that.
 */
#include "apps/engine/control/control_reply.h"
#include "apps/engine/base/engine_limits.h"
#include "apps/engine/runtime/runtime.h"
#include "control_test_client.h"
#include "fixtures/isolated_settings.h"
#include "platform/host/local_socket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>
#include <sys/socket.h>

namespace test_control_channel {

using namespace zolv::engine;

namespace {

// The cases send operations that do not exist and read this reply as proof of admission: a request
// refused for its stamp, id or shape gets one of the three texts below instead. The operation name
// follows the prefix.
const QString kUnknownOpPrefix = QStringLiteral("不支持的操作：");
const QString kMismatchText = QStringLiteral("控制权限与当前连接不匹配，请重新连接后重试");
const QString kIdText = QStringLiteral("请求编号必须是严格递增的正安全整数，重复或旧请求未执行");
const QString kInvalidText = QStringLiteral("无效控制消息");

QJsonObject stateOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("state")).toObject();
}

// One line of exactly the given length (without its line feed) that is a valid request.
QByteArray paddedRequest(const ControlTestClient &client, qsizetype length)
{
    // The id is fixed at 1, so a second padded line on the same connection needs its id replaced
    // by the caller.
    QByteArray line = client.requestLine(1, QStringLiteral("pad"));
    line.chop(2); // the closing brace and the line feed
    line += ",\"pad\":\"";
    // The 2 stands for the closing quote and brace added below. If the line is 150 bytes long here
    // and 1000 are wanted, 848 bytes of padding give 150 + 848 + 2 = 1000. The length must exceed
    // that of the unpadded request.
    const qsizetype padding = length - line.size() - 2;
    line += QByteArray(padding, 'a');
    line += "\"}";
    return line;
}

// A 1 MiB line: the socket still holds most of it when the next message is written.
QByteArray busySocketLine()
{
    // 1 << 20 is 1048576 bytes, so with its line feed the line has 1048577. It is not JSON and has
    // to be taken with readLine().
    QByteArray bulk(1 << 20, 'x');
    bulk.append('\n');
    return bulk;
}

} // namespace

// Qt Test uses one object for the whole run and calls init() and cleanup() around every case and
// every data row, so members keep their values between cases unless init() sets them again.
class TestControlChannel : public QObject
{
    Q_OBJECT

private:
    // Declared before the Runtime, so it is destroyed after it and the directory outlives a
    // Runtime that is still there.
    QTemporaryDir m_runtimeDirectory;
    std::unique_ptr<Runtime> m_runtime;
    QString m_socketName;
    QString m_socketPath;
    // Filled by the quit handler, so a case can tell no quit, one quit and a repeated quit apart.
    QList<int> m_quitCodes;
    // Not reset between cases: the names run channel1, channel2 and so on, and no case listens on
    // a name used by an earlier one.
    int m_serial = 0;

    // Gives null when the connection or the first state push fails. Callers check it with QVERIFY,
    // which ends the case before the pointer is used. On success the first push has already been
    // read, so the next line read is a later one.
    std::unique_ptr<ControlTestClient> connectClient()
    {
        auto client = std::make_unique<ControlTestClient>();
        if (!client->connectTo(m_socketPath))
            return nullptr;
        return client;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtimeDirectory.isValid());
        // Set once before the first init(), because the socket path and the Runtime are made there
        // and must already see the temporary directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path()));
        fixture::isolateSettingsIn(m_runtimeDirectory.path());
    }

    void init()
    {
        m_quitCodes.clear();
        m_socketName = QStringLiteral("Zolv.Engine.v1.channel%1").arg(++m_serial);
        QString error;
        QVERIFY(zolv::platform::host::localSocketPath(m_socketName, &m_socketPath, &error));
        m_runtime = std::make_unique<Runtime>(nullptr, true);
        // The handler only records the code. The test process goes on running, and the case can
        // look at the Runtime after it has quit.
        m_runtime->setQuitHandler([this](int code) { m_quitCodes.append(code); });
        QVERIFY(m_runtime->listenControlSocket(m_socketName));
        // The first device inventory pushes the state when it is accepted; every case starts after it.
        QTRY_VERIFY(m_runtime->inventoryReady());
    }

    void cleanup()
    {
        // Also runs after a failed case. A case that has already destroyed its Runtime leaves a
        // null pointer, on which reset() does nothing.
        m_runtime.reset();
    }

    void firstPushCarriesTheConnectionIdentity()
    {
        auto client = connectClient();
        QVERIFY(client);
        const QJsonObject push = client->firstState();
        // Revisions start at 1 with the first push of a new Runtime, even though the device
        // inventory was accepted before the client came.
        QCOMPARE(push.value(QStringLiteral("revision")).toDouble(), 1.0);
        const QJsonObject safety = stateOf(push).value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("engineInstance")).toString(), m_runtime->engineInstance());
        QCOMPARE(m_runtime->engineInstance().size(), 32);
        // The size check above is not redundant: `$` also matches before a final line feed, which
        // the pattern alone would let through.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(m_runtime->engineInstance()).hasMatch());
        // The generation travels as text because it is a 64-bit counter, and a JSON number read as
        // a double is exact only up to 2^53. The first admission makes it 1.
        QCOMPARE(safety.value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("1"));
        QCOMPARE(safety.value(QStringLiteral("faultEpoch")).toDouble(), 0.0);
        QCOMPARE(stateOf(push).value(QStringLiteral("externalSources")).toObject(), emptyExternalSourceInventory());
    }

    void admittedRequestGetsTheUnknownOperationReply()
    {
        auto client = connectClient();
        QVERIFY(client);
        // The first id need not be 1. Ids only have to rise, so gaps are allowed.
        const QJsonObject ack = client->request(7, QStringLiteral("sessionErase"), QJsonObject{{QStringLiteral("a"), 1}});
        QCOMPARE(ack.value(QStringLiteral("type")).toString(), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("id")), QJsonValue(7));
        QCOMPARE(ack.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("sessionErase"));
        QVERIFY(!ack.contains(QStringLiteral("code")));
        QCOMPARE(ack.value(QStringLiteral("engineInstance")).toString(), m_runtime->engineInstance());
        QCOMPARE(ack.value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("1"));
        // Unlike the generation, the fault epoch is a JSON number: its 32 bits fit a double
        // exactly.
        QCOMPARE(ack.value(QStringLiteral("faultEpoch")), QJsonValue(0));
        // No state change, so no unforced push follows.
        QVERIFY(client->staysQuiet(50));
    }

    void requestIdAdmission_data()
    {
        // The rows hold raw JSON text, so that forms such as 1e2 reach the engine as written. Each
        // is sent after id 5 has been admitted on the same connection.
        QTest::addColumn<QByteArray>("idJson");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("fraction") << QByteArray("1.5") << false;
        QTest::newRow("string") << QByteArray("\"6\"") << false;
        QTest::newRow("zero") << QByteArray("0") << false;
        QTest::newRow("negative") << QByteArray("-6") << false;
        // 9007199254740992 is 2^53, one above the largest integer up to which a double tells all
        // neighbours apart. The "largest safe" row below is 2^53 - 1 and passes.
        QTest::newRow("above 2^53-1") << QByteArray("9007199254740992") << false;
        QTest::newRow("same as last") << QByteArray("5") << false;
        QTest::newRow("older") << QByteArray("4") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        // Empty text means that the "id" key is left out altogether, which differs from the
        // explicit null in the row above.
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("next") << QByteArray("6") << true;
        QTest::newRow("largest safe") << QByteArray("9007199254740991") << true;
        // 1e2 parses to 100, a whole number above 5: the value decides, not the way it is written.
        QTest::newRow("exponent form") << QByteArray("1e2") << true;
    }

    void requestIdAdmission()
    {
        QFETCH(QByteArray, idJson);
        QFETCH(bool, admitted);
        auto client = connectClient();
        QVERIFY(client);
        // Makes 5 the last id used. An unknown operation uses up its id as well, which is why the
        // "same as last" row is refused.
        QCOMPARE(client->request(5, QStringLiteral("warmUp")).value(QStringLiteral("error")).toString(),
                 kUnknownOpPrefix + QStringLiteral("warmUp"));

        // Put together by hand because requestLine() would write the id in Qt's own number form.
        QByteArray line = "{\"op\":\"probe\",\"engineInstance\":\"" + client->engineInstance().toLatin1()
            + "\",\"ownerGeneration\":\"" + client->ownerGeneration().toLatin1() + "\"";
        if (!idJson.isEmpty())
            line += ",\"id\":" + idJson;
        line += "}\n";
        client->write(line);
        const QJsonObject ack = client->readMessage();
        QCOMPARE(ack.value(QStringLiteral("type")).toString(), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), admitted ? kUnknownOpPrefix + QStringLiteral("probe") : kIdText);
        // The id comes back exactly as it was sent.
        const QJsonValue sentId = QJsonDocument::fromJson(line).object().value(QStringLiteral("id"));
        QCOMPARE(ack.value(QStringLiteral("id")), sentId);
        // Comparing values cannot show whether a key is there, so this line separates a missing
        // id, which must stay missing, from an id of null, which must come back as null.
        QCOMPARE(ack.contains(QStringLiteral("id")), !idJson.isEmpty());
    }

    void connectionStampAdmission_data()
    {
        QTest::addColumn<QJsonValue>("engineInstance");
        QTest::addColumn<QJsonValue>("ownerGeneration");
        QTest::addColumn<bool>("admitted");
        // In these rows a null value means "use the client's own stamp" and Undefined means "leave
        // the key out". No row sends a JSON null.
        QTest::newRow("matching") << QJsonValue() << QJsonValue() << true;
        QTest::newRow("other instance") << QJsonValue(QStringLiteral("0123456789abcdef0123456789abcdef")) << QJsonValue() << false;
        QTest::newRow("instance missing") << QJsonValue(QJsonValue::Undefined) << QJsonValue() << false;
        // The connection's generation is 1, so this number and the "01" below are equal to it in
        // value. Both are refused: only the exact text "1" matches.
        QTest::newRow("generation as number") << QJsonValue() << QJsonValue(1) << false;
        QTest::newRow("generation with leading zero") << QJsonValue() << QJsonValue(QStringLiteral("01")) << false;
        QTest::newRow("generation of no connection") << QJsonValue() << QJsonValue(QStringLiteral("0")) << false;
        QTest::newRow("generation missing") << QJsonValue() << QJsonValue(QJsonValue::Undefined) << false;
    }

    void connectionStampAdmission()
    {
        QFETCH(QJsonValue, engineInstance);
        QFETCH(QJsonValue, ownerGeneration);
        QFETCH(bool, admitted);
        auto client = connectClient();
        QVERIFY(client);
        QJsonObject request{{QStringLiteral("id"), 3}, {QStringLiteral("op"), QStringLiteral("probe")}};
        // A null cell is replaced by the real stamp. An Undefined one is passed on, and insert()
        // then leaves the key out.
        request.insert(QStringLiteral("engineInstance"), engineInstance.isNull() ? QJsonValue(client->engineInstance()) : engineInstance);
        request.insert(QStringLiteral("ownerGeneration"), ownerGeneration.isNull() ? QJsonValue(client->ownerGeneration()) : ownerGeneration);
        client->write(controlLine(request));
        const QJsonObject ack = client->readMessage();
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), admitted ? kUnknownOpPrefix + QStringLiteral("probe") : kMismatchText);
        // The refusal still carries the id, so a client can tell which of its requests was turned
        // down.
        QCOMPARE(ack.value(QStringLiteral("id")), QJsonValue(3));
    }

    void messageShapeAdmission_data()
    {
        QTest::addColumn<QJsonValue>("op");
        QTest::addColumn<QJsonValue>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("args absent") << QJsonValue(QStringLiteral("x")) << QJsonValue(QJsonValue::Undefined) << kUnknownOpPrefix + QStringLiteral("x");
        QTest::newRow("args object") << QJsonValue(QStringLiteral("x")) << QJsonValue(QJsonObject()) << kUnknownOpPrefix + QStringLiteral("x");
        QTest::newRow("args array") << QJsonValue(QStringLiteral("x")) << QJsonValue(QJsonArray()) << kInvalidText;
        // Here QJsonValue() really is sent as null, unlike in the stamp rows. Null arguments are
        // refused although absent ones are accepted.
        QTest::newRow("args null") << QJsonValue(QStringLiteral("x")) << QJsonValue() << kInvalidText;
        QTest::newRow("args string") << QJsonValue(QStringLiteral("x")) << QJsonValue(QStringLiteral("{}")) << kInvalidText;
        QTest::newRow("op number") << QJsonValue(5) << QJsonValue(QJsonValue::Undefined) << kInvalidText;
        QTest::newRow("op missing") << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined) << kInvalidText;
        // An empty string is still a string, so it passes the shape check and fails only as an
        // unknown operation, with nothing after the prefix.
        QTest::newRow("op empty") << QJsonValue(QString()) << QJsonValue(QJsonValue::Undefined) << kUnknownOpPrefix;
    }

    void messageShapeAdmission()
    {
        QFETCH(QJsonValue, op);
        QFETCH(QJsonValue, args);
        QFETCH(QString, error);
        auto client = connectClient();
        QVERIFY(client);
        QJsonObject request{{QStringLiteral("id"), 2},
                            {QStringLiteral("engineInstance"), client->engineInstance()},
                            {QStringLiteral("ownerGeneration"), client->ownerGeneration()}};
        // An Undefined cell leaves its key out, which is how the "op missing" and "args absent"
        // rows come about.
        request.insert(QStringLiteral("op"), op);
        request.insert(QStringLiteral("args"), args);
        client->write(controlLine(request));
        QCOMPARE(client->readMessage().value(QStringLiteral("error")).toString(), error);
    }

    void refusedRequestDoesNotUseUpItsId()
    {
        auto client = connectClient();
        QVERIFY(client);
        // The same id is sent three times. The array as args is refused for its shape and leaves
        // id 5 free, the second request is admitted and uses it up, and the third is refused as a
        // repeat. Recording the id before the shape check would fail the second step.
        QCOMPARE(client->request(5, QStringLiteral("x"), QJsonArray()).value(QStringLiteral("error")).toString(), kInvalidText);
        QCOMPARE(client->request(5, QStringLiteral("x")).value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("x"));
        QCOMPARE(client->request(5, QStringLiteral("x")).value(QStringLiteral("error")).toString(), kIdText);
    }

    // A repeated id is answered with a refusal and its command is not run; the next id runs. The
    // latches released through the channel stay released once the client went: the next runtime
    // over the same store starts with both clear.
    void repeatedIdIsAnsweredButNotRun()
    {
        auto client = connectClient();
        QVERIFY(client);
        // The values used below, 0.5, 0.25 and 0.75, are exact in binary, so turning the JSON
        // double into the setting's float does not change them.
        const auto master = [](double value) {
            return QJsonObject{{QStringLiteral("path"), QStringLiteral("live.master")}, {QStringLiteral("value"), value}};
        };
        QCOMPARE(client->request(1, QStringLiteral("panic")).value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(client->request(2, QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                                      {QStringLiteral("value"), true}})
                     .value(QStringLiteral("ok")),
                 QJsonValue(true));
        // Both latches must be seen set first, otherwise finding them clear at the end would prove
        // nothing.
        QVERIFY(m_runtime->mixSettings().emergency && m_runtime->mixSettings().micMuted);
        // Both requests carry id 3 and go out in one write. They differ in value, so a master of
        // 0.25 would show that the repeat had been run.
        client->write(client->requestLine(3, QStringLiteral("set"), master(0.5)) + client->requestLine(3, QStringLiteral("set"), master(0.25)));
        const QList<QJsonObject> acks = client->acksFromFirst();
        QCOMPARE(acks.size(), 2);
        QCOMPARE(acks.at(0).value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(acks.at(1).value(QStringLiteral("id")), QJsonValue(3));
        QCOMPARE(acks.at(1).value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(acks.at(1).value(QStringLiteral("error")).toString(), kIdText);
        QCOMPARE(m_runtime->mixSettings().live.master, 0.5f);
        QCOMPARE(client->request(4, QStringLiteral("set"), master(0.75)).value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(m_runtime->mixSettings().live.master, 0.75f);

        QCOMPARE(client->request(5, QStringLiteral("resume")).value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(client->request(6, QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                                      {QStringLiteral("value"), false}})
                     .value(QStringLiteral("ok")),
                 QJsonValue(true));
        client->socket().disconnectFromServer();
        // The Runtime learns of the disconnect only through the event loop. The settings are read
        // after it has dropped the client, so they include whatever the loss itself changed.
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->controlClient() == nullptr; }, ControlTestClient::kWaitMs));
        QVERIFY(!m_runtime->mixSettings().emergency && !m_runtime->mixSettings().micMuted);
        // The old Runtime is destroyed before the next one is made, so the two are never alive
        // together over the same store.
        m_runtime.reset();
        const Runtime next(nullptr, true);
        QVERIFY(!next.mixSettings().emergency && !next.mixSettings().micMuted);
    }

    void severalLinesInOneWriteAreHandledInOrder()
    {
        auto client = connectClient();
        QVERIFY(client);
        const QByteArray third = client->requestLine(3, QStringLiteral("c"));
        // Two whole requests and the first 10 bytes of a third arrive together. The engine must
        // answer the first two and keep the fragment until its line feed comes.
        client->write(client->requestLine(1, QStringLiteral("a")) + client->requestLine(2, QStringLiteral("b")) + third.left(10));
        QCOMPARE(client->readMessage().value(QStringLiteral("id")), QJsonValue(1));
        QCOMPARE(client->readMessage().value(QStringLiteral("id")), QJsonValue(2));
        // The third waits for the rest of its line.
        QVERIFY(client->staysQuiet(50));
        client->write(third.mid(10));
        const QJsonObject ack = client->readMessage();
        QCOMPARE(ack.value(QStringLiteral("id")), QJsonValue(3));
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("c"));
    }

    void malformedLineDropsTheClientAndTheRest_data()
    {
        // The rows leave out the line feed, which the case adds when it writes them.
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("not JSON") << QByteArray("hello");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("number") << QByteArray("42");
        // Becomes a lone line feed. A blank line counts as malformed and is not skipped.
        QTest::newRow("empty line") << QByteArray();
        QTest::newRow("truncated object") << QByteArray("{\"id\":1,\"op\":");
        // The bytes ff and fe occur in no valid UTF-8 text, so this line fails even though its
        // brackets and quotes match.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"op\":\"\xff\xfe\"}");
    }

    void malformedLineDropsTheClientAndTheRest()
    {
        QFETCH(QByteArray, line);
        auto client = connectClient();
        QVERIFY(client);
        // A valid request follows the bad line in the same write. If the engine went on with the
        // rest of its buffer after the failure, an acknowledgement for it would show up below.
        client->write(line + '\n' + client->requestLine(1, QStringLiteral("after")));
        QVERIFY(client->waitForDisconnected());
        // The first push was read while connecting, so an empty buffer means that neither an error
        // line nor a reply was sent before the close.
        QCOMPARE(client->socket().readAll(), QByteArray());
        QVERIFY(!m_runtime->controlClient());
    }

    void longestLinePassesAndLongerDisconnects()
    {
        auto client = connectClient();
        QVERIFY(client);
        const QByteArray longest = paddedRequest(*client, kMaxRequestLineBytes);
        // Pins the limit to its number: 0x200000 is 2097152 bytes, or 2 MiB, not counting the line
        // feed.
        QCOMPARE(longest.size(), qsizetype(0x200000));
        client->write(longest + '\n');
        QCOMPARE(client->readMessage().value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("pad"));

        QByteArray longer = paddedRequest(*client, kMaxRequestLineBytes + 1);
        // Id 1 was used up by the line before. The replacement has the same length, so the line
        // stays one byte over the limit, and the length is the only thing wrong with it.
        longer.replace("\"id\":1", "\"id\":2");
        client->write(longer + '\n');
        QVERIFY(client->waitForDisconnected());
        QCOMPARE(client->socket().readAll(), QByteArray());
    }

    void unterminatedBacklogDisconnects()
    {
        auto client = connectClient();
        QVERIFY(client);
        // Without a line feed there is no request to judge yet. A fragment of exactly the limit
        // may still become a valid longest line, so the connection must stay open.
        client->write(QByteArray(kMaxRequestLineBytes, ' '));
        QVERIFY(client->staysQuiet(50));
        QVERIFY(client->isConnected());
        // With this byte no line feed could make the line short enough, so the engine closes at
        // once and does not wait for the end of the line.
        client->write(" ");
        QVERIFY(client->waitForDisconnected());
    }

    void secondClientGetsOneErrorLineAndIsClosed()
    {
        auto first = connectClient();
        QVERIFY(first);
        // A plain socket is used because ControlTestClient takes a state push as the sign of
        // success, and this connection gets none.
        QLocalSocket second;
        second.connectToServer(m_socketPath);
        // A connection that failed outright would satisfy this wait too. The exact text compared
        // next rules that out.
        QVERIFY(ControlTestClient::spinUntil([&] { return second.state() == QLocalSocket::UnconnectedState; }, ControlTestClient::kWaitMs));
        // The keys come in alphabetical order because QJsonObject keeps them sorted, so the whole
        // line can be compared as bytes.
        QCOMPARE(second.readAll(), QByteArray("{\"error\":\"音频引擎已有活动控制连接\",\"type\":\"error\"}\n"));
        // The first keeps its connection and generation.
        const QJsonObject ack = first->request(1, QStringLiteral("still"));
        QCOMPARE(ack.value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("1"));
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("still"));
    }

    void lostClientResetsAndTheNextOneSeesIt()
    {
        auto first = connectClient();
        QVERIFY(first);
        const QString oldGeneration = first->ownerGeneration();
        QVERIFY(!m_runtime->errorText().size());
        first->socket().disconnectFromServer();
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->controlClient() == nullptr; }, ControlTestClient::kWaitMs));
        // Both admission and loss move the counter: 1 when the first client came, 2 when it went,
        // 3 for the next one.
        QCOMPARE(m_runtime->ownerGeneration(), quint64(2));
        QVERIFY(m_runtime->safetyStopSet());

        auto second = connectClient();
        QVERIFY(second);
        QCOMPARE(second->ownerGeneration(), QStringLiteral("3"));
        // Revisions belong to the Runtime and not to the connection. The first client's push was
        // 1, and the next push, to the new client, is 2.
        QCOMPARE(second->firstState().value(QStringLiteral("revision")).toDouble(), 2.0);
        QCOMPARE(stateOf(second->firstState()).value(QStringLiteral("error")).toString(),
                 QStringLiteral("控制连接中断，已停止音频；静音开关保持用户选择"));
        // A request stamped for the earlier connection stays refused.
        QJsonObject stale{{QStringLiteral("id"), 1},
                          {QStringLiteral("op"), QStringLiteral("x")},
                          {QStringLiteral("engineInstance"), second->engineInstance()},
                          {QStringLiteral("ownerGeneration"), oldGeneration}};
        second->write(controlLine(stale));
        QCOMPARE(second->readMessage().value(QStringLiteral("error")).toString(), kMismatchText);
    }

    void exhaustedGenerationCounterLatchesOwnership()
    {
        // 2^64 - 1, or 18446744073709551615. As a double it would be rounded, so the comparison
        // below is made on the text.
        constexpr quint64 kLast = std::numeric_limits<quint64>::max();
        // One below the end: the next admission takes the last value.
        m_runtime->startOwnerGenerationAt(kLast - 1);
        auto client = connectClient();
        QVERIFY(client);
        QCOMPARE(client->ownerGeneration(), QStringLiteral("18446744073709551615"));
        // The last value is still a working generation: requests stamped with it are admitted as
        // usual.
        QCOMPARE(client->request(1, QStringLiteral("x")).value(QStringLiteral("error")).toString(), kUnknownOpPrefix + QStringLiteral("x"));
        QCOMPARE(m_runtime->faultEpoch(), quint32(0));

        // The counter cannot move on when the client goes: audio ownership is latched instead.
        client->socket().disconnectFromServer();
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->controlClient() == nullptr; }));
        QCOMPARE(m_runtime->ownerGeneration(), kLast);
        // The epoch jumps from 0 straight to the largest 32-bit value, 4294967295.
        QCOMPARE(m_runtime->faultEpoch(), quint32(0xFFFFFFFF));

        // Every later connection is closed without a word and admits nobody.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QLocalSocket late;
            // The spy has to be there before connecting, since a local socket may report its
            // connection inside connectToServer(). It is needed because a new socket is already in
            // the unconnected state, and the wait below would otherwise end before anything had
            // happened.
            QSignalSpy connected(&late, &QLocalSocket::connected);
            late.connectToServer(m_socketPath);
            QVERIFY(ControlTestClient::spinUntil([&] { return !connected.isEmpty() && late.state() == QLocalSocket::UnconnectedState; }));
            QCOMPARE(late.readAll(), QByteArray());
            QVERIFY(!m_runtime->controlClient());
            // Checked on both rounds: a refused connection must not wrap the counter round to 0,
            // where old generation values would come up again.
            QCOMPARE(m_runtime->ownerGeneration(), kLast);
            QCOMPARE(m_runtime->faultEpoch(), quint32(0xFFFFFFFF));
        }
    }

    void ackKeysReplaceTheReplysOwn()
    {
        // The reply brings its own type, id and fault epoch, which the acknowledgement must
        // overwrite, and "pending", which must survive.
        const QJsonObject reply{{QStringLiteral("ok"), true},
                                {QStringLiteral("error"), QString()},
                                {QStringLiteral("type"), QStringLiteral("state")},
                                {QStringLiteral("id"), 99},
                                {QStringLiteral("faultEpoch"), QStringLiteral("x")},
                                {QStringLiteral("pending"), true}};
        // The id is passed as text to show that it is copied in whatever its JSON type. The two
        // numbers are the largest values of 64 and 32 bits, the cases where a narrower conversion
        // would show.
        const QJsonObject ack = m_runtime->makeAck(reply, QJsonValue(QStringLiteral("7")), 18446744073709551615ull, 4294967295u);
        QCOMPARE(ack.value(QStringLiteral("type")).toString(), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("id")), QJsonValue(QStringLiteral("7")));
        QCOMPARE(ack.value(QStringLiteral("ownerGeneration")).toString(), QStringLiteral("18446744073709551615"));
        // 4294967295 is far below 2^53, so the comparison as a double is exact.
        QCOMPARE(ack.value(QStringLiteral("faultEpoch")).toDouble(), 4294967295.0);
        QCOMPARE(ack.value(QStringLiteral("pending")), QJsonValue(true));
        QCOMPARE(ack.value(QStringLiteral("engineInstance")).toString(), m_runtime->engineInstance());
    }

    void largestMessagePassesAndOneByteMoreDisconnects()
    {
        auto client = connectClient();
        QVERIFY(client);
        QLocalSocket *server = m_runtime->controlClient();
        // This limit includes the line feed, unlike the one for request lines: limit - 1 bytes and
        // the line feed make exactly the limit.
        QByteArray largest(kMaxControlMessageBytes - 1, 'x');
        largest.append('\n');
        QVERIFY(m_runtime->sendControlMessage(server, largest));
        QCOMPARE(client->readLine().size(), qsizetype(kMaxControlMessageBytes));

        QByteArray tooLarge(kMaxControlMessageBytes, 'x');
        tooLarge.append('\n');
        // One byte over is refused, and the refusal also ends the connection, as the next checks
        // show. A caller must not go on using the socket after false.
        QVERIFY(!m_runtime->sendControlMessage(server, tooLarge));
        QVERIFY(client->waitForDisconnected());
        QVERIFY(!m_runtime->controlClient());
        // Without a client the call gives false and does nothing with the null socket.
        QVERIFY(!m_runtime->sendControlMessage(nullptr, "{}\n"));
    }

    void backlogLimitCountsUnsentBytes()
    {
        auto client = connectClient();
        QVERIFY(client);
        QLocalSocket *server = m_runtime->controlClient();
        // Two halves must add up to exactly the limit, so this relies on the limit being even.
        const QByteArray half(kMaxControlBacklogBytes / 2, 'x');
        QVERIFY(m_runtime->sendControlMessage(server, half));
        // The event loop has not run since the send, so the whole message is still queued. The
        // next two steps count on that full backlog.
        QCOMPARE(server->bytesToWrite(), qint64(half.size()));
        // Backlog plus message exactly at the limit is still written.
        QVERIFY(m_runtime->sendControlMessage(server, half));
        // The queue now stands at the limit, so even a single byte is one too many.
        QVERIFY(!m_runtime->sendControlMessage(server, "y"));
        // The time is longer than usual because the entire backlog has to reach the client before
        // the connection closes.
        QVERIFY(client->waitForDisconnected(20000));
        // The graceful disconnect still delivered what was queued.
        QCOMPARE(client->socket().readAll().size(), qsizetype(kMaxControlBacklogBytes));
    }

    void statePushesCoalesceBehindABusySocket()
    {
        auto client = connectClient();
        QVERIFY(client);
        const double firstRevision = client->firstState().value(QStringLiteral("revision")).toDouble();
        const QByteArray bulk = busySocketLine();
        // Keeps the socket busy. The event loop does not run before the readLine() below, so the
        // three publishes all meet unsent bytes.
        QVERIFY(m_runtime->sendControlMessage(m_runtime->controlClient(), bulk));
        m_runtime->publishState(true);
        m_runtime->publishState(true);
        m_runtime->publishState(true);
        QCOMPARE(client->readLine().size(), bulk.size());
        const QJsonObject push = client->readMessage();
        QCOMPARE(push.value(QStringLiteral("type")).toString(), QStringLiteral("state"));
        // Every publish counts a revision but only the newest state is sent: from revision 1 the
        // client sees 4 next, and never 2 or 3.
        QCOMPARE(push.value(QStringLiteral("revision")).toDouble(), firstRevision + 3);
        QVERIFY(client->staysQuiet(50));
    }

    // A state line larger than the socket takes at once: the socket takes what it can straight from
    // the line's pieces, the rest waits in the socket's buffer, and the client reads the whole line,
    // byte for byte Qt's text of the message, then the next push whole too.
    void aStateTheSocketCannotTakeAtOnceArrivesWhole()
    {
        auto client = connectClient();
        QVERIFY(client);
        const double firstRevision = client->firstState().value(QStringLiteral("revision")).toDouble();
        QLocalSocket *server = m_runtime->controlClient();
        constexpr int kSmallSendBuffer = 4096;
        // Set on the engine's end, whose sending is under test. The kernel may adjust the size, so
        // the case relies only on the line not fitting, which is checked after each push.
        QCOMPARE(::setsockopt(int(server->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &kSmallSendBuffer,
                              sizeof kSmallSendBuffer),
                 0);
        // The second round shows that the remainder of the first line neither mixes with the next
        // one nor holds it back.
        for (int push = 1; push <= 2; ++push) {
            m_runtime->publishState(true);
            // The line did not fit: part of it waits in the socket's buffer.
            QVERIFY(server->bytesToWrite() > 0);
            const QByteArray line = client->readLine();
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            QCOMPARE(message.value(QStringLiteral("revision")).toDouble(), firstRevision + push);
            // The snapshot is built after the push was read, so the comparison holds only while
            // the engine's state stays the same in between.
            const QByteArray expected = controlLine(QJsonObject{{QStringLiteral("type"), QStringLiteral("state")},
                                                               {QStringLiteral("revision"), firstRevision + push},
                                                               {QStringLiteral("state"), m_runtime->buildStateSnapshot()}});
            QCOMPARE(line.size(), expected.size());
            QVERIFY(line == expected);
            // Starts the next round with an empty buffer. Otherwise the check for waiting bytes
            // could be met by what was left of this line.
            QVERIFY(ControlTestClient::spinUntil([&] { return server->bytesToWrite() == 0; }));
        }
        QVERIFY(client->staysQuiet(50));
    }

    // A client that stops reading while it is being disconnected is dropped all the same: the reset
    // runs and the next client is admitted with a state push.
    void clientThatNeverReadsIsDroppedForGood()
    {
        auto client = connectClient();
        QVERIFY(client);
        // Once its buffer holds a byte the client takes nothing more off the socket.
        client->socket().setReadBufferSize(1);
        const quint64 admitted = m_runtime->ownerGeneration();
        QLocalSocket *server = m_runtime->controlClient();
        const QByteArray half(kMaxControlBacklogBytes / 2, 'x');
        // Fills the backlog to its limit, and the single byte after it sets off the disconnect.
        // The client takes almost nothing, so that disconnect cannot finish by draining the queue.
        QVERIFY(m_runtime->sendControlMessage(server, half));
        QVERIFY(m_runtime->sendControlMessage(server, half));
        QVERIFY(!m_runtime->sendControlMessage(server, "y"));
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->controlClient() == nullptr; }, 10000));
        // The loss is counted once. With 1 admitted, the counter stands at 2 now and the next
        // client gets 3.
        QCOMPARE(m_runtime->ownerGeneration(), admitted + 1);
        auto next = connectClient();
        QVERIFY(next);
        QCOMPARE(next->ownerGeneration(), QString::number(admitted + 2));
    }

    // Requests that come in one write are answered while the rest of them wait, in their order.
    void burstIsAnsweredWhileItIsHandled()
    {
        // Large enough that answering everything in one go and answering in batches give clearly
        // different counts below.
        constexpr int kRequests = 300;
        auto client = connectClient();
        QVERIFY(client);
        QByteArray burst;
        for (int id = 1; id <= kRequests; ++id)
            burst += client->requestLine(id, QStringLiteral("noSuchOperation"));
        client->write(burst);
        // The whole burst has left the client before any answer is counted, so a small first batch
        // is not due to requests still held on this side.
        QVERIFY(ControlTestClient::spinUntil([&] { return client->socket().bytesToWrite() == 0; }));
        QVERIFY(ControlTestClient::spinUntil([&] { return client->socket().canReadLine(); }));
        // peek() leaves the bytes in the buffer, so the answers counted here are collected again
        // below.
        const qsizetype firstBatch = client->socket().peek(client->socket().bytesAvailable()).count('\n');
        // Fewer than 150 answers at the first sight of one means that the engine returned to the
        // event loop in the middle of the burst.
        QVERIFY2(firstBatch < kRequests / 2, qPrintable(QString::number(firstBatch)));
        QList<QJsonObject> acks;
        while (acks.size() < kRequests) {
            // A pause between batches ends one call but not the loop, since the next call waits
            // the full reply time. Only when no answer comes at all does the loop give up.
            const QList<QJsonObject> more = client->acksFromFirst();
            if (more.isEmpty())
                break;
            acks += more;
        }
        QCOMPARE(acks.size(), kRequests);
        for (int i = 0; i < kRequests; ++i)
            QCOMPARE(acks[i].value(QStringLiteral("id")).toDouble(), double(i + 1));
    }

    // A command that pushes the state before it answers: the push leaves first even while the socket
    // is still busy with an earlier message.
    void forcedStateLeavesBeforeItsReply()
    {
        auto client = connectClient();
        QVERIFY(client);
        const double firstRevision = client->firstState().value(QStringLiteral("revision")).toDouble();
        const QByteArray bulk = busySocketLine();
        // With the socket busy the state push has to wait, while the request is handled in the
        // meantime. A reply written straight to the socket would overtake the push.
        QVERIFY(m_runtime->sendControlMessage(m_runtime->controlClient(), bulk));
        client->write(client->requestLine(1, QStringLiteral("audioMode"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("shared")}}));
        QCOMPARE(client->readLine().size(), bulk.size());
        // Read message by message, because request() passes over state pushes and would hide the
        // order.
        const QJsonObject push = client->readMessage();
        QCOMPARE(push.value(QStringLiteral("type")).toString(), QStringLiteral("state"));
        // Exactly one revision further: the command published once before it answered.
        QCOMPARE(push.value(QStringLiteral("revision")).toDouble(), firstRevision + 1);
        const QJsonObject ack = client->readMessage();
        QCOMPARE(ack.value(QStringLiteral("type")).toString(), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("ok")), QJsonValue(true));
    }

    void unforcedPublishSendsOnlyChanges()
    {
        auto client = connectClient();
        QVERIFY(client);
        // Nothing has changed since the first push, so an unforced publish must send nothing.
        m_runtime->publishState(false);
        QVERIFY(client->staysQuiet(50));
        m_runtime->publishState(true);
        const QJsonObject push = client->readMessage();
        // 2 directly after 1: the publish that sent nothing used up no revision either.
        QCOMPARE(push.value(QStringLiteral("revision")).toDouble(), 2.0);
        QCOMPARE(stateOf(push), stateOf(client->firstState()));
    }

    void shutdownAcknowledgesThenQuits()
    {
        auto client = connectClient();
        QVERIFY(client);
        const QJsonObject ack = client->request(1, QStringLiteral("shutdown"));
        QCOMPARE(ack.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(ack.value(QStringLiteral("error")).toString(), QString());
        // A termination signal while the quit is under way joins it instead of starting another.
        m_runtime->quitInOrder();
        QTRY_COMPARE(m_quitCodes, QList<int>{0});
        QVERIFY(m_runtime->isDrainingForQuit());
        // Gives a second quit time to turn up. The comparison above passes as soon as the first
        // code is there and could not notice another.
        QTest::qWait(50);
        QCOMPARE(m_quitCodes, QList<int>{0});
    }

    void drainQuitsAtOnceWithoutAClient()
    {
        // The deadline is a point in time in milliseconds since the epoch, not a duration. It lies
        // a minute ahead, so it cannot be what causes the quit.
        m_runtime->drainAndQuit(QDateTime::currentMSecsSinceEpoch() + 60000);
        // Checked without running the event loop: with no client to drain, the handler is called
        // inside drainAndQuit() itself.
        QCOMPARE(m_quitCodes, QList<int>{0});
    }

    void drainGivesUpAtTheDeadline()
    {
        auto client = connectClient();
        QVERIFY(client);
        // The client reads nothing, so the socket cannot drain.
        client->socket().setReadBufferSize(1);
        // The largest message still accepted, so that far more is queued than the client's
        // one-byte buffer lets through.
        QByteArray bulk(kMaxControlMessageBytes - 1, 'x');
        bulk.append('\n');
        QVERIFY(m_runtime->sendControlMessage(m_runtime->controlClient(), bulk));
        m_runtime->drainAndQuit(QDateTime::currentMSecsSinceEpoch() + 200);
        // The quit must not happen in the call itself while bytes are waiting. It can come only
        // later, from the event loop.
        QVERIFY(m_quitCodes.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_quitCodes, QList<int>{0}, 5000);
        // The client is still connected, so it was the deadline that ended the drain and not the
        // loss of the connection.
        QVERIFY(m_runtime->controlClient());
    }
};

} // namespace test_control_channel

// Runs the cases under a QCoreApplication, which gives the sockets and timers their event loop
// without needing a display.
QTEST_GUILESS_MAIN(test_control_channel::TestControlChannel)
#include "test_control_channel.moc"
