// The OBS connection against a scripted OBS on a manual clock: the argument checks of "obsConnect",
// the authentication, the order and ids of the requests, the transport's faults and the time limits.

#include "apps/engine/streaming/obs_test_bench.h"

#include <QProcess>
#include <QTest>

using fixture::ObsBench;

namespace {

// Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)), computed by openssl and base64.
QByteArray referenceAuthentication(const QByteArray &password, const QByteArray &salt, const QByteArray &challenge)
{
    // Runs outside the tested program, so a mistake in the client's own hashing cannot repeat
    // itself in the expected value. trimmed() drops the newline that base64 puts after its output.
    const auto digest = [](const QByteArray &input) {
        QProcess process;
        process.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("openssl dgst -sha256 -binary | base64")});
        process.waitForStarted();
        process.write(input);
        // openssl hashes until end of input; without closing the channel it would go on waiting
        // and waitForFinished would run into its timeout.
        process.closeWriteChannel();
        process.waitForFinished();
        return process.readAllStandardOutput().trimmed();
    };
    // The inner result goes in as its 44 Base64 characters, not as the 32 raw digest bytes, and
    // the challenge is appended to that text.
    return digest(digest(password + salt) + challenge);
}

// Counts UTF-16 units, the measure in which the text limits are tested.
QString repeated(int units)
{
    return QString(units, QLatin1Char('x'));
}

} // namespace

namespace test_obs_connection {

// Each test builds its own bench, so ports, stored passwords and request ids do not carry over
// from one to the next. Replies travel over real sockets and are waited for, while time limits
// depend on the bench's clock and move only through `advance` followed by `poll`.
class TestObsConnection : public QObject
{
    Q_OBJECT

private slots:
    // Numbers are tried just outside their range, as a fraction and as text. For texts the lengths
    // are one unit over the limit; `textLimitsAndDefaults` holds the counterpart with 512 and 2048
    // units, which pass.
    void refusedArgumentsLeaveTheConnectionAsItWas_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        const QString badNumber = QStringLiteral("OBS 端口或音轨无效");
        const QString badText = QStringLiteral("OBS 文字参数无效");
        QTest::newRow("port 0") << QJsonObject{{"port", 0}} << badNumber;
        QTest::newRow("port 65536") << QJsonObject{{"port", 65536}} << badNumber;
        QTest::newRow("port 4455.5") << QJsonObject{{"port", 4455.5}} << badNumber;
        QTest::newRow("port text") << QJsonObject{{"port", "4455"}} << badNumber;
        QTest::newRow("track 0") << QJsonObject{{"expectedTrack", 0}} << badNumber;
        QTest::newRow("track 7") << QJsonObject{{"expectedTrack", 7}} << badNumber;
        QTest::newRow("track 2.5") << QJsonObject{{"expectedTrack", 2.5}} << badNumber;
        QTest::newRow("track text") << QJsonObject{{"expectedTrack", "1"}} << badNumber;
        QTest::newRow("password of 513 units") << QJsonObject{{"password", repeated(513)}} << badText;
        // Four units long and thus far below the limit, so the NUL alone must cause the refusal.
        QTest::newRow("password with NUL") << QJsonObject{{"password", QStringLiteral("ab") + QChar(0) + "c"}} << badText;
        QTest::newRow("password a number") << QJsonObject{{"password", 5}} << badText;
        QTest::newRow("inputUuid of 2049 units") << QJsonObject{{"inputUuid", repeated(2049)}} << badText;
        QTest::newRow("expectedDeviceId with NUL") << QJsonObject{{"expectedDeviceId", QString(QChar(0))}} << badText;
        QTest::newRow("rememberPassword text") << QJsonObject{{"rememberPassword", "true"}}
                                                << QStringLiteral("记住密码必须为布尔值");
        // Keys are matched by exact case: the value would be fine for "port", but "Port" is
        // refused and named in the error.
        QTest::newRow("key Port") << QJsonObject{{"Port", 4455}} << QStringLiteral("不支持的 OBS 连接字段：Port");
        // The arguments of the last two rows are faultless; the fault lies in the password store.
        // The test body sets it up by looking at the start of the row's name, so renaming these
        // rows would switch their setup off.
        QTest::newRow("stored password over 2560 bytes") << QJsonObject() << QStringLiteral("OBS 密码超过系统凭据长度限制");
        QTest::newRow("store unreadable") << QJsonObject() << QStringLiteral("系统密钥环读取失败：org.example.Broken");
    }

    // First builds a connection with a verified configuration, so that there is state to lose,
    // then makes the refused call and compares the whole report with the one from before.
    void refusedArgumentsLeaveTheConnectionAsItWas()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        ObsBench bench;
        // The expected device is the same one that the input's settings name below, which lets
        // `configurationVerified` become true.
        QVERIFY(bench.identify({{"expectedDeviceId", "zolv_live.monitor"}}));
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        QVERIFY(bench.answerInput("a", {"zolv_live.monitor"}));
        QVERIFY(bench.report().value("configurationVerified").toBool());
        const QJsonObject before = bench.report();
        const int connections = bench.peer.connections;
        // The stored-password rows read the store of the peer's port.
        if (!args.contains("port"))
            args.insert("port", bench.peer.port());
        // 2561 bytes is one over the limit. The prefix "stored" does not match the row "store
        // unreadable", so each of the two rows gets only its own fault.
        if (QByteArray(QTest::currentDataTag()).startsWith("stored"))
            bench.passwords.stored.insert(bench.peer.port(), QByteArray(2561, 'p'));
        if (QByteArray(QTest::currentDataTag()).startsWith("store unreadable"))
            bench.passwords.readError = QStringLiteral("系统密钥环读取失败：org.example.Broken");
        QString refusal;
        QVERIFY(!bench.obs->connectToObs(args, refusal));
        QCOMPARE(refusal, error);
        // A reset would show at once; the connection still answers.
        QCOMPARE(bench.report(), before);
        // The event has to travel over the old socket and change the report, which proves that the
        // connection is still in use. Waiting for it also runs the event loop, so a new connection
        // attempt would have had a chance to be counted before the last comparison.
        bench.peer.event("InputActiveStateChanged", QJsonObject{{"inputUuid", "a"}, {"videoActive", true}});
        QVERIFY(fixture::waitFor([&] { return bench.input("a").value("active").toBool(); }));
        QCOMPARE(bench.peer.connections, connections);
    }

    void textLimitsAndDefaults()
    {
        ObsBench bench;
        // 2048 units pass.
        QVERIFY(bench.connect({{"inputUuid", repeated(2048)}, {"password", repeated(512)}}));
        // The text comes back whole, so it was not cut at the limit either.
        QCOMPARE(bench.report().value("inputUuid").toString(), repeated(2048));
        // {} asks the store of port 4455 and reports port 4455 and track 1.
        bench.obs->disconnectFromObs();
        QString error;
        QVERIFY(bench.obs->connectToObs(QJsonObject(), error));
        // Exactly one entry: the earlier connect, which carried a password in its arguments, added
        // no read of the store.
        QCOMPARE(bench.passwords.reads, QList<int>{4455});
        QCOMPARE(bench.report().value("port").toInt(), 4455);
        QCOMPARE(bench.report().value("expectedTrack").toInt(), 1);
        // This test has no server of its own on 4455, so it ends the attempt without depending on
        // what may listen there.
        bench.obs->disconnectFromObs();
    }

    // Needs the real default port, because empty arguments leave no way to name another one. If
    // the port is taken the test is skipped rather than failed.
    void emptyArgumentsUseTheStoredPasswordOfPort4455()
    {
        ObsBench bench;
        if (!bench.peer.listen(4455))
            QSKIP("port 4455 is in use on this machine");
        bench.passwords.stored.insert(4455, "kept secret");
        QString error;
        QVERIFY(bench.obs->connectToObs(QJsonObject(), error));
        QVERIFY(bench.peer.waitForConnection());
        // The server can see the connection before the client has finished its side of the
        // handshake, so both ends are waited for.
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        bench.peer.hello(QJsonObject{{"salt", "salt"}, {"challenge", "challenge"}});
        QVERIFY(bench.peer.waitForMessages(1));
        // The first recorded message is the Identify. Its hash can match only if the password came
        // from the store, since the arguments held none.
        QCOMPARE(bench.peer.received.first().value("d").toObject().value("authentication").toString().toLatin1(),
                 referenceAuthentication("kept secret", "salt", "challenge"));
    }

    // The third row asks to remember a password that OBS did not demand. Nothing may be stored
    // then, as the password was not put to the test.
    void authenticationAndTheRememberedPassword_data()
    {
        QTest::addColumn<bool>("challenged");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("stored");
        QTest::newRow("challenged, remembered") << true << true << true;
        QTest::newRow("challenged, not remembered") << true << false << false;
        QTest::newRow("no authentication, remember asked") << false << true << false;
    }

    void authenticationAndTheRememberedPassword()
    {
        QFETCH(bool, challenged);
        QFETCH(bool, remember);
        QFETCH(bool, stored);
        ObsBench bench;
        // The umlauts matter: each takes two bytes in UTF-8 and one in Latin-1, so hashing the
        // wrong encoding would give another result.
        QVERIFY(bench.connect({{"password", "pässwörd"}, {"rememberPassword", remember}}));
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("awaitingHello"); });
        // The result of the wait is dropped on purpose here and in the tests below: after a
        // timeout this comparison fails and prints the state actually reached, which a failed
        // QVERIFY would not.
        QCOMPARE(bench.authState(), QStringLiteral("awaitingHello"));
        // Salt and challenge enter the hash as the characters shown, without being decoded from
        // Base64 first.
        const QByteArray salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
        const QByteArray challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
        bench.peer.hello(challenged ? QJsonObject{{"salt", QString::fromLatin1(salt)}, {"challenge", QString::fromLatin1(challenge)}}
                                    : QJsonObject());
        QVERIFY(bench.peer.waitForMessages(1));
        QCOMPARE(bench.peer.subprotocol, QStringLiteral("obswebsocket.json"));
        const QJsonObject identify = bench.peer.received.first();
        QCOMPARE(identify.value("op").toInt(), 1);
        const QJsonObject data = identify.value("d").toObject();
        QCOMPARE(data.value("rpcVersion").toInt(), 1);
        QCOMPARE(data.value("eventSubscriptions").toInt(), 196616);
        // Without a challenge the key must be missing altogether, not merely empty.
        QCOMPARE(data.contains("authentication"), challenged);
        if (challenged)
            QCOMPARE(data.value("authentication").toString().toLatin1(),
                     referenceAuthentication(QStringLiteral("pässwörd").toUtf8(), salt, challenge));
        QCOMPARE(bench.authState(), challenged ? QStringLiteral("authenticating") : QStringLiteral("identifying"));
        // Nothing is stored before OBS confirms the identification.
        QVERIFY(bench.passwords.stored.isEmpty());
        bench.peer.identified();
        QVERIFY(fixture::waitFor([&] { return bench.report().value("identified").toBool(); }));
        // True in all rows, including the one without a challenge; only `authState` tells a
        // checked password from one that was not required.
        QCOMPARE(bench.report().value("authenticated").toBool(), true);
        QCOMPARE(bench.authState(), challenged ? QStringLiteral("authenticated") : QStringLiteral("notRequired"));
        QCOMPARE(bench.report().value("connecting").toBool(), false);
        // The entry is kept under the port of the connection, the same key by which a later
        // connect without a password looks it up.
        QCOMPARE(bench.passwords.stored.contains(bench.peer.port()), stored);
        if (stored)
            QCOMPARE(bench.passwords.stored.value(bench.peer.port()), QStringLiteral("pässwörd").toUtf8());
    }

    // The store's error is reported, yet the handshake has succeeded and the connection goes on
    // working.
    void aFailedStoreWriteKeepsTheConnection()
    {
        ObsBench bench;
        bench.passwords.writeError = QStringLiteral("系统密钥环保存失败：org.example.Denied");
        QVERIFY(bench.connect({{"password", "pw"}, {"rememberPassword", true}}));
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        bench.peer.hello(QJsonObject{{"salt", "s"}, {"challenge", "c"}});
        QVERIFY(bench.peer.waitForMessages(1));
        bench.peer.identified();
        // Message 1 is the Identify, so a second message means that the client has begun its
        // queries after the failed write. The error is looked at only then, to show that it
        // outlasts the start of the queries.
        QVERIFY(bench.peer.waitForMessages(2));
        QCOMPARE(bench.error(), QStringLiteral("系统密钥环保存失败：org.example.Denied"));
        QCOMPARE(bench.authState(), QStringLiteral("authenticated"));
    }

    // Answers are matched by id, so ids must stay unique even across a reconnect.
    void requestsGoInOrderWithIdsNeverReused()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        // Lists b before a, with a video input between them, so that the order of asking, the
        // order of reporting and the filter by kind can be told apart.
        QVERIFY(bench.listInputs({fixture::captureInput("b-input"),
                                  QJsonObject{{"inputUuid", "video"}, {"inputName", "Cam"}, {"inputKind", "v4l2_input"}},
                                  fixture::captureInput("a-input")}));
        const QStringList perInput{"GetInputSettings", "GetInputDefaultSettings", "GetInputMute", "GetInputAudioMonitorType",
                                   "GetInputAudioTracks"};
        // Two opening requests and five for each of the two audio inputs make twelve; the video
        // input adds none.
        QCOMPARE(bench.peer.requestTypes(), QStringList({"GetVersion", "GetInputList"}) + perInput + perInput);
        const QList<QJsonObject> requests = bench.peer.requests();
        QStringList ids;
        for (const QJsonObject &request : requests)
            ids.append(request.value("requestId").toString());
        QCOMPARE(ids, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
        // The inputs are asked about in the order of the list; the defaults by kind.
        QCOMPARE(requests.at(2).value("requestData").toObject(), QJsonObject({{"inputUuid", "b-input"}}));
        // Positions follow from the counts: the first input's queries begin at index 2, its
        // defaults are at 3, and the second input begins at 2 + 5 = 7.
        QCOMPARE(requests.at(3).value("requestData").toObject(), QJsonObject({{"inputKind", "pulse_input_capture"}}));
        QCOMPARE(requests.at(7).value("requestData").toObject(), QJsonObject({{"inputUuid", "a-input"}}));
        QCOMPARE(requests.first().value("requestData").toObject(), QJsonObject());
        // The video input is never reported; the others in UUID order.
        const QJsonArray inputs = bench.report().value("inputs").toArray();
        QCOMPARE(inputs.size(), 2);
        QCOMPARE(inputs.at(0).toObject().value("uuid").toString(), QStringLiteral("a-input"));
        // These sizes pin the number of keys in an input (14) and in the report (22), so adding or
        // removing a field means changing them here.
        QCOMPARE(inputs.at(0).toObject().size(), 14);
        QCOMPARE(bench.report().size(), 22);
        // A new connection goes on counting.
        const int before = bench.peer.received.size();
        QVERIFY(bench.identify());
        // Two more messages are due: the new connection's Identify and its first request. As the
        // old connection used ids 1 to 12, that request carries 13.
        QVERIFY(bench.peer.waitForMessages(before + 2));
        QCOMPARE(bench.peer.requests().last().value("requestId").toString(), QStringLiteral("13"));
    }

    // The client takes the list of available requests from the GetVersion answer and checks its
    // next query against it before sending.
    void aTypeOBSDoesNotOfferIsNotSent()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        const QJsonObject version = bench.peer.requests().last();
        bench.peer.answer(version, QJsonObject{{"availableRequests", QJsonArray{"GetVersion", "GetInputMute"}}});
        (void)fixture::waitFor([&] { return bench.error() == QStringLiteral("OBS 不支持所需查询：GetInputList"); });
        QCOMPARE(bench.error(), QStringLiteral("OBS 不支持所需查询：GetInputList"));
        // Gives a request sent by mistake time to arrive; without the pause its absence would
        // prove nothing.
        QTest::qWait(50);
        QCOMPARE(bench.peer.requestTypes(), QStringList{"GetVersion"});
        QCOMPARE(bench.report().value("identified").toBool(), true);
    }

    void aRefusedQueryKeepsTheConnection()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        // Any code but 100 makes the scripted answer a refusal. The error names the query and the
        // code, while the connection stays identified.
        bench.peer.answer(bench.request("GetInputMute", "a"), QJsonObject(), 604);
        (void)fixture::waitFor([&] { return bench.error() == QStringLiteral("OBS 查询失败：GetInputMute（604）"); });
        QCOMPARE(bench.error(), QStringLiteral("OBS 查询失败：GetInputMute（604）"));
        QCOMPARE(bench.report().value("identified").toBool(), true);
    }

    // A redirect and a plain failure get the same treatment; the number is the only part of the
    // error that differs.
    void upgradesOtherThanWebSocketFailWithoutFollowing_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("302") << 302;
        QTest::newRow("404") << 404;
    }

    void upgradesOtherThanWebSocketFailWithoutFollowing()
    {
        QFETCH(int, status);
        ObsBench bench;
        // A working server at the place the reply points to, so a client that followed the
        // redirect would be seen in its connection count.
        fixture::ScriptedObs target;
        QVERIFY(target.listen());
        // arg() fills the lowest marker first: the status goes to %1 and the target's port to %2.
        // The header is sent with 404 as well.
        fixture::RawUpgradeServer server(QStringLiteral("HTTP/1.1 %1 Moved\r\nLocation: ws://127.0.0.1:%2/\r\nContent-Length: 0\r\n\r\n")
                                             .arg(status)
                                             .arg(target.port())
                                             .toLatin1());
        QVERIFY(server.listen());
        QString error;
        QVERIFY(bench.obs->connectToObs({{"port", server.port()}}, error));
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        QCOMPARE(bench.error(), QStringLiteral("OBS WebSocket 升级失败，HTTP %1；不跟随重定向").arg(status));
        // The raw request shows that the client offered the sub-protocol in the upgrade itself.
        QVERIFY(server.request.contains("Sec-WebSocket-Protocol: obswebsocket.json"));
        QTest::qWait(100);
        // After the pause, 0 here means that the redirect was not followed, and 1 below means that
        // the client did not try the same port again.
        QCOMPARE(target.connections, 0);
        QCOMPARE(server.connections, 1);
    }

    void aBrokenHandshakeFailsTheUpgrade()
    {
        ObsBench bench;
        // The blank line at the end completes a header block, so the client has an answer to judge
        // instead of waiting for more bytes.
        fixture::RawUpgradeServer server("garbage that is no HTTP\r\n\r\n");
        QVERIFY(server.listen());
        QString error;
        QVERIFY(bench.obs->connectToObs({{"port", server.port()}}, error));
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        // Only the start is compared, because a reply without a status line gives no definite
        // number to expect. On failure the whole text is printed.
        QVERIFY2(bench.error().startsWith(QStringLiteral("OBS WebSocket 升级失败，HTTP ")), qPrintable(bench.error()));
    }

    void nobodyListeningIsAConnectionError()
    {
        ObsBench bench;
        // Listening once and closing again yields a port number that was free a moment ago, so a
        // connect to it is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const int port = closed.serverPort();
        closed.close();
        QString error;
        QVERIFY(bench.obs->connectToObs({{"port", port}}, error));
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        // The number is Qt's error value; ConnectionRefusedError is 0, so the expected text ends
        // in 0.
        QCOMPARE(bench.error(), QStringLiteral("OBS 连接错误：%1").arg(int(QAbstractSocket::ConnectionRefusedError)));
    }

    // The limit is inclusive: 1048576 bytes pass and 1048577 do not.
    void messagesUpToOneMebibyteAreTaken_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("exactly 1 MiB") << 0;
        QTest::newRow("one byte more") << 1;
    }

    void messagesUpToOneMebibyteAreTaken()
    {
        QFETCH(int, extra);
        ObsBench bench;
        QVERIFY(bench.connect());
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        // A Hello padded to the size, sent in fragments of 64 KiB.
        const QByteArray head = "{\"op\":0,\"d\":{\"rpcVersion\":1,\"obsStudioVersion\":\"30.2.0\",\"padding\":\"";
        const QByteArray tail = "\"}}";
        // The head has 67 bytes and the tail 3, so the padding is 1048506 bytes for the exact size
        // and 1048507 for one byte more. Changing the head needs no new numbers here.
        const QByteArray hello = head + QByteArray(1048576 + extra - head.size() - tail.size(), 'p') + tail;
        QCOMPARE(hello.size(), 1048576 + extra);
        // The exact size makes 16 frames, each far below the limit, so the limit has to hold for
        // the assembled message and not just for a single frame.
        bench.peer.socket->setOutgoingFrameSize(65536);
        bench.peer.sendText(hello);
        if (extra == 0) {
            QVERIFY(bench.peer.waitForMessages(1));
            // Leaves time for a late failure or an extra message to show up before the count and
            // the state are compared.
            QTest::qWait(100);
            QCOMPARE(bench.peer.received.size(), 1);
            QCOMPARE(bench.authState(), QStringLiteral("identifying"));
        } else {
            (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
            QCOMPARE(bench.authState(), QStringLiteral("failed"));
            QCOMPARE(bench.error(), QStringLiteral("OBS 消息超过 1 MiB 上限"));
        }
    }

    // Fault 0 stands for a binary message, any other value is the close code to send. Code 4009
    // has an error text of its own, whereas 1001 appears as a number in the general one.
    void transportFaultsEndTheConnection_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("binary message") << 0 << QStringLiteral("OBS 返回了非文本消息");
        QTest::newRow("close 4009") << 4009 << QStringLiteral("OBS 鉴权失败，请检查密码");
        QTest::newRow("close 1001") << 1001 << QStringLiteral("OBS 已关闭连接：1001");
    }

    void transportFaultsEndTheConnection()
    {
        QFETCH(int, fault);
        QFETCH(QString, error);
        ObsBench bench;
        QVERIFY(bench.connect({{"password", "secret"}}));
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        if (fault == 0)
            bench.peer.socket->sendBinaryMessage("\x01\x02");
        else
            bench.peer.socket->close(QWebSocketProtocol::CloseCode(fault), QStringLiteral("bye"));
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
        // Every fault ends in the same state; the error text is what tells them apart.
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        QCOMPARE(bench.error(), error);
        QCOMPARE(bench.report().value("connected").toBool(), false);
    }

    // Rows with false are sent while the client waits for Hello. Rows with true come after
    // `identify`, when the first request, GetVersion with id 1, is still unanswered.
    void protocolFaultsEndTheConnection_data()
    {
        QTest::addColumn<bool>("afterIdentified");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error");
        QTest::newRow("garbage") << false << QByteArray("{not json") << QStringLiteral("OBS 返回无效 JSON");
        QTest::newRow("an array") << false << QByteArray("[1]") << QStringLiteral("OBS 返回无效 JSON");
        QTest::newRow("op as text") << true << QByteArray("{\"op\":\"5\",\"d\":{}}") << QStringLiteral("OBS 消息格式无效");
        // Op 10 is refused as a malformed message, while op 8 further down passes that check and
        // is refused as an unsupported operation.
        QTest::newRow("op 10") << true << QByteArray("{\"op\":10,\"d\":{}}") << QStringLiteral("OBS 消息格式无效");
        QTest::newRow("d not an object") << false << QByteArray("{\"op\":0,\"d\":1}") << QStringLiteral("OBS 消息格式无效");
        // Its content would be a valid Hello; the time at which it comes is the fault. The next
        // row has the right time and the wrong version.
        QTest::newRow("second Hello") << true << QByteArray("{\"op\":0,\"d\":{\"rpcVersion\":1}}") << QStringLiteral("OBS 握手版本或顺序无效");
        QTest::newRow("Hello of version 2") << false << QByteArray("{\"op\":0,\"d\":{\"rpcVersion\":2}}") << QStringLiteral("OBS 握手版本或顺序无效");
        QTest::newRow("salt of 1025") << false
                                      << QByteArray("{\"op\":0,\"d\":{\"rpcVersion\":1,\"authentication\":{\"challenge\":\"c\",\"salt\":\"")
                                             + QByteArray(1025, 's') + QByteArray("\"}}}")
                                      << QStringLiteral("OBS 鉴权挑战无效");
        QTest::newRow("Identified before Hello") << false << QByteArray("{\"op\":2,\"d\":{\"negotiatedRpcVersion\":1}}") << QStringLiteral("OBS 鉴权响应顺序或版本无效");
        QTest::newRow("event before Identified") << false << QByteArray("{\"op\":5,\"d\":{\"eventType\":\"InputCreated\"}}") << QStringLiteral("OBS 在完成鉴权前发送了业务消息");
        QTest::newRow("op 8 after Identified") << true << QByteArray("{\"op\":8,\"d\":{}}") << QStringLiteral("OBS 返回了不支持的消息操作码");
        // The id is that of the open request, but the type is not GetVersion, so matching by id
        // alone would let it through.
        QTest::newRow("response of another type") << true
                                                  << QByteArray("{\"op\":7,\"d\":{\"requestId\":\"1\",\"requestType\":\"GetInputList\",\"requestStatus\":{\"result\":true,\"code\":100}}}")
                                                  << QStringLiteral("OBS 查询响应不匹配");
        // Id, type and status are all right here; what is missing is the `availableRequests` list,
        // without which the client cannot tell which queries it may send.
        QTest::newRow("version without requests") << true
                                                  << QByteArray("{\"op\":7,\"d\":{\"requestId\":\"1\",\"requestType\":\"GetVersion\",\"requestStatus\":{\"result\":true,\"code\":100},\"responseData\":{}}}")
                                                  << QStringLiteral("OBS 未返回查询能力列表");
    }

    void protocolFaultsEndTheConnection()
    {
        QFETCH(bool, afterIdentified);
        QFETCH(QByteArray, message);
        QFETCH(QString, error);
        ObsBench bench;
        if (afterIdentified) {
            QVERIFY(bench.identify());
        } else {
            QVERIFY(bench.connect({{"password", "pw"}}));
            QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        }
        bench.peer.sendText(message);
        (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        QCOMPARE(bench.error(), error);
        // For the rows sent after identification this shows that the state was taken back; for the
        // others, that it was not reached.
        QCOMPARE(bench.report().value("identified").toBool(), false);
    }

    // Polling at exactly 6000 ms changes nothing, at 6001 ms the attempt fails. The clock is moved
    // by hand, so the test does not wait six seconds.
    void identificationMustFinishWithinSixSeconds()
    {
        ObsBench bench;
        QVERIFY(bench.connect());
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        bench.advance(6000);
        bench.obs->poll();
        QCOMPARE(bench.authState(), QStringLiteral("awaitingHello"));
        bench.advance(1);
        // Set up just before the second poll, so the signals it records come from the timeout and
        // not from the connection's start.
        QSignalSpy changed(bench.obs.get(), &zolv::engine::ObsConnection::changed);
        bench.obs->poll();
        QCOMPARE(bench.authState(), QStringLiteral("failed"));
        QCOMPARE(bench.error(), QStringLiteral("OBS 连接或鉴权超时"));
        QVERIFY(!changed.isEmpty());
        // Identified in time, the limit ends.
        QVERIFY(bench.identify());
        // Ten times the limit: once identified, the connection must no longer be measured against
        // it. The same bench is used again, so this also shows that a connection can be made after
        // a timeout.
        bench.advance(60000);
        bench.obs->poll();
        QCOMPARE(bench.report().value("identified").toBool(), true);
    }

    // An unanswered query costs only its own result. The other answers and the connection stay,
    // and the missing value remains null.
    void aLateQueryIsForgottenAndItsAnswerIgnored()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        fixture::InputAnswers answers{"zolv_live.monitor"};
        answers.muted = QJsonValue::Null; // GetInputMute stays unanswered
        QVERIFY(bench.answerInput("a", answers));
        // As with the handshake, exactly 6000 ms is still in time and one more is too late.
        bench.advance(6000);
        bench.obs->poll();
        QCOMPARE(bench.error(), QString());
        bench.advance(1);
        QSignalSpy changed(bench.obs.get(), &zolv::engine::ObsConnection::changed);
        bench.obs->poll();
        // One late query gives exactly one notification.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(bench.error(), QStringLiteral("OBS 查询超时：GetInputMute"));
        QCOMPARE(bench.report().value("identified").toBool(), true);
        // The late answer changes nothing.
        bench.peer.answer(bench.request("GetInputMute", "a"), QJsonObject{{"inputMuted", false}});
        // Sent after the late answer on the same socket, so it arrives after it. Once `active`
        // turns true, the answer must have been handled, and the checks below need no pause.
        bench.peer.event("InputActiveStateChanged", QJsonObject{{"inputUuid", "a"}, {"videoActive", true}});
        QVERIFY(fixture::waitFor([&] { return bench.input("a").value("active").toBool(); }));
        QCOMPARE(bench.input("a").value("muted"), QJsonValue(QJsonValue::Null));
        // A value that was not learned in time keeps the input's checks incomplete, even though a
        // correct answer came later.
        QCOMPARE(bench.input("a").value("checksComplete").toBool(), false);
    }

    void notificationsOfAnOldConnectionAreDropped()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        // Kept aside because `bench.peer.socket` moves on to the new connection. The guarded
        // pointer turns null if the old socket is deleted in the meantime, hence the test before
        // closing it.
        QPointer<QWebSocket> first = bench.peer.socket;
        // Connects again without a disconnect in between, so replacing the old connection is left
        // to the client.
        QVERIFY(bench.connect());
        QVERIFY(fixture::waitFor([&] { return bench.report().value("connected").toBool(); }));
        QCOMPARE(bench.authState(), QStringLiteral("awaitingHello"));
        // The first connection was ended without a close frame; whatever it still says is dropped.
        if (first)
            first->close(QWebSocketProtocol::CloseCodeGoingAway);
        // The pause lets a notification from the old socket arrive. Were it taken for the new
        // connection's, the state would leave "awaitingHello" or an error would appear.
        QTest::qWait(100);
        QCOMPARE(bench.authState(), QStringLiteral("awaitingHello"));
        QCOMPARE(bench.error(), QString());
    }
};

} // namespace test_obs_connection

// Creates a QCoreApplication, which gives the sockets and timers their event dispatcher without
// needing a display.
QTEST_GUILESS_MAIN(test_obs_connection::TestObsConnection)
#include "test_obs_connection.moc"
