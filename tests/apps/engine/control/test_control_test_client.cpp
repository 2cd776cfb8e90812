// The control test client on a connection the far end closes: the lines sent before the close
// are still read, in order, and only then does the client call the connection ended, so a wait
// on it can stop without losing the engine's last words.

#include "control_test_client.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_control_test_client {

class TestControlTestClient : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    QLocalServer m_server;
    std::unique_ptr<QLocalSocket> m_peer;

    // A client connected to the test's own server, with the server's end of it in m_peer.
    std::unique_ptr<ControlTestClient> connected()
    {
        auto client = std::make_unique<ControlTestClient>();
        client->socket().connectToServer(m_server.fullServerName());
        if (!ControlTestClient::spinUntil([&] { return client->isConnected() && m_server.hasPendingConnections(); }))
            return nullptr;
        m_peer.reset(m_server.nextPendingConnection());
        return client;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        QVERIFY(m_server.listen(m_folder.filePath(QStringLiteral("control"))));
    }

    void cleanup() { m_peer.reset(); }

    // Lines written just before the close, the last one in the same write as the close.
    void linesBeforeTheCloseAreRead_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::newRow("one") << QByteArrayList{R"({"type":"state","n":1})"};
        QTest::newRow("three") << QByteArrayList{R"({"type":"state","n":1})", R"({"type":"ack","id":7})",
                                                 R"({"type":"state","n":3})"};
    }
    void linesBeforeTheCloseAreRead()
    {
        QFETCH(QByteArrayList, lines);
        const std::unique_ptr<ControlTestClient> client = connected();
        QVERIFY(client);
        for (const QByteArray &line : lines)
            m_peer->write(line + '\n');
        m_peer->flush();
        m_peer->disconnectFromServer();
        QVERIFY(ControlTestClient::spinUntil([&] { return client->socket().state() == QLocalSocket::UnconnectedState; }));
        for (const QByteArray &line : lines) {
            QVERIFY(!client->hasEnded());
            QCOMPARE(client->readLine(), line + '\n');
        }
        QVERIFY(client->hasEnded());
        QCOMPARE(client->readMessage(), QJsonObject());
    }

    // A connection that is open but quiet has not ended; a line that comes later is read.
    void aQuietConnectionHasNotEnded()
    {
        const std::unique_ptr<ControlTestClient> client = connected();
        QVERIFY(client);
        QVERIFY(!client->hasEnded());
        QCOMPARE(client->readMessage(50), QJsonObject());
        QVERIFY(!client->hasEnded());
        m_peer->write(R"({"type":"ack","id":2})" "\n");
        m_peer->flush();
        QCOMPARE(client->readMessage().value(QStringLiteral("id")), QJsonValue(2));
    }
};

} // namespace test_control_test_client

QTEST_GUILESS_MAIN(test_control_test_client::TestControlTestClient)
#include "test_control_test_client.moc"
