/*
 * Runs a pipe client against a listening Unix socket in the same process, so both ends of a
 * transfer can be checked byte for byte. The tests open the client first and accept afterwards,
 * which works because the listen backlog completes the connection. They cover a large write, a
 * reply in two pieces, three ways a read can fail and a name that nobody serves. Each test takes a
 * fresh socket name, resolved after initTestCase has set the runtime directory.
 */
#include "platform/host/local_socket.h"
#include "platform/host/pipes/pipe_client.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_handle.h"
#include "platform/host/vocabulary/hresult.h"

#include <QTemporaryDir>
#include <QUuid>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace test_host_pipe_client {

using namespace zolv::platform::host;

namespace {

// A listening socket in the private directory; accepts one client.
class TestServer
{
public:
    // The socket is already listening when the constructor returns, so a client may open the name
    // before accept() is called. A setup failure ends the whole run through qFatal.
    explicit TestServer(const QString &name)
    {
        QString path, error;
        sockaddr_un address{};
        if (!localSocketPath(name, &path, &error) || !localSocketAddress(path, &address, &error))
            qFatal("socket path: %s", qPrintable(error));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0)
            qFatal("listen failed");
        m_path = path;
    }
    ~TestServer()
    {
        // closeClient() sets the descriptor back to -1, so a client closed by a test is not closed
        // a second time here.
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_listener);
        ::unlink(QFile::encodeName(m_path).constData());
    }
    int accept()
    {
        m_client = ::accept(m_listener, nullptr, nullptr);
        return m_client;
    }
    void closeClient()
    {
        ::close(m_client);
        m_client = -1;
    }

private:
    int m_listener = -1;
    int m_client = -1;
    QString m_path;
};

// A new UUID per call keeps tests and data rows off each other's socket path. Id128 leaves out
// braces and hyphens, which saves some of the limited room in sockaddr_un.
QString uniqueName()
{
    return QStringLiteral("pipe-") + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

class TestHostPipeClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void exactTransfersAndTheServerPid()
    {
        const QString name = uniqueName();
        TestServer server(name);
        PipeClient client;
        QVERIFY(client.open(name));
        const int peer = server.accept();
        QVERIFY(peer >= 0);
        // Server and client share this process, so the peer's process id is our own.
        QCOMPARE(client.serverProcessId(), std::uint32_t(::getpid()));

        std::vector<std::uint8_t> request(24632);
        // The pattern repeats after 256 bytes, so a shift by less than that shows up in the
        // comparison. Byte 37, for example, is 259 cut down to 3.
        for (std::size_t i = 0; i < request.size(); ++i)
            request[i] = std::uint8_t(i * 7);
        Event stop(EventReset::Manual);
        QVERIFY(client.write(request.data(), request.size(), &stop, 2000));
        std::vector<std::uint8_t> received(request.size());
        std::size_t got = 0;
        // recv on a stream may return only part of what was sent, so the pieces are added up. A
        // result of zero would mean the client had closed.
        while (got < received.size()) {
            const ssize_t n = ::recv(peer, received.data() + got, received.size() - got, 0);
            QVERIFY(n > 0);
            got += std::size_t(n);
        }
        QVERIFY(received == request);

        // A reply that arrives in two pieces is still read whole.
        std::thread writer([peer, &request] {
            ::send(peer, request.data(), 100, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::send(peer, request.data() + 100, 4092, MSG_NOSIGNAL);
        });
        // 4192 is the sum of the two sends, 100 and 4092 bytes, so the read must go on after the
        // first piece.
        std::vector<std::uint8_t> reply(4192);
        QVERIFY(client.read(reply.data(), reply.size(), &stop, 2000));
        writer.join();
        QVERIFY(std::equal(reply.begin(), reply.end(), request.begin()));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<quint32>("error");
        QTest::newRow("silent server") << "silent" << ERROR_TIMEOUT;
        QTest::newRow("stop requested") << "stop" << ERROR_OPERATION_ABORTED;
        QTest::newRow("peer closes mid-message") << "short" << ERROR_INVALID_DATA;
    }
    void failures()
    {
        QFETCH(QString, how);
        QFETCH(quint32, error);
        const QString name = uniqueName();
        TestServer server(name);
        VirtualServices services(VirtualServices::Stepping::Automatic, 1'000'000'000);
        PipeClient client(services);
        QVERIFY(client.open(name));
        const int peer = server.accept();
        Event stop(EventReset::Manual);
        if (how == "stop")
            stop.set();
        // Ten of the 4152 expected bytes arrive before the stream ends, so the read can't complete
        // its message.
        if (how == "short") {
            const char partial[10] = {};
            ::send(peer, partial, sizeof partial, MSG_NOSIGNAL);
            server.closeClient();
        }
        std::vector<std::uint8_t> reply(4152);
        const qint64 before = qint64(services.clock().interruptTime100ns());
        bool ok = true;
        std::uint32_t code = 0;
        // The error code is taken on the reading thread straight after the read; the join below
        // makes both results visible to this thread.
        std::thread reader([&] {
            ok = client.read(reply.data(), reply.size(), &stop, 50);
            code = lastError();
        });
        reader.join();
        QVERIFY(!ok);
        QCOMPARE(code, error);
        // The clock counts units of 100 ns, so the 50 ms timeout is 50 * 10,000 = 500,000 units.
        if (how == "silent")
            QVERIFY(qint64(services.clock().interruptTime100ns()) - before >= 50 * 10'000);
    }

    void nobodyServes()
    {
        PipeClient client;
        QVERIFY(!client.open(uniqueName()));
        QCOMPARE(lastError(), 2u);
        QVERIFY(!client.isOpen());
        char byte = 0;
        QVERIFY(!client.read(&byte, 1, nullptr, 10));
    }

private:
    QTemporaryDir m_runtime;
};

} // namespace test_host_pipe_client

QTEST_GUILESS_MAIN(test_host_pipe_client::TestHostPipeClient)
#include "test_host_pipe_client.moc"
