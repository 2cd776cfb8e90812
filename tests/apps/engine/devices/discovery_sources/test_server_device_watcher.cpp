// The device watcher on a private PulseAudio server that the test starts itself (skipped without
// one): while it lives, a call on the devices that finds the server gone returns at once and never
// connects on the caller's thread, even to a server that takes the connection and does not answer
// (one starting, or starved); the watcher's own thread connects again, at once when the connection
// ends, and the new server's devices arrive. Once it is gone, calls connect again themselves.

#include "apps/engine/devices/discovery_sources/server_device_watcher.h"
#include "fixtures/pulse_audio_server.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/timing/virtual_clock.h"

#include <QCoreApplication>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace test_server_device_watcher {

using namespace zolv::engine;
using namespace zolv::platform::host;
using zolv::testing::PulseAudioTestServer;

namespace {

const std::u16string kSink = u"pulse:sink:test";

// A socket at the server's path that takes connections and never answers them.
class SilentServer
{
public:
    ~SilentServer()
    {
        for (const int client : m_clients)
            ::close(client);
        if (m_listening >= 0) {
            ::close(m_listening);
            ::unlink(m_path.constData());
        }
    }

    bool listen(const QString &address)
    {
        m_path = address.mid(int(std::strlen("unix:"))).toLocal8Bit();
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        if (!address.startsWith(QLatin1String("unix:")) || m_path.size() >= qsizetype(sizeof(where.sun_path)))
            return false;
        std::memcpy(where.sun_path, m_path.constData(), std::size_t(m_path.size()));
        ::unlink(m_path.constData()); // the killed server's socket file
        m_listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return m_listening >= 0 && ::bind(m_listening, reinterpret_cast<const sockaddr *>(&where), sizeof(where)) == 0
            && ::listen(m_listening, 16) == 0;
    }

    // How many clients have connected: the kernel queues a connection before the client's call
    // returns, so one made by a call that has returned is counted here.
    int connections()
    {
        for (;;) {
            pollfd waiting{m_listening, POLLIN, 0};
            if (::poll(&waiting, 1, 0) != 1)
                return int(m_clients.size());
            const int client = ::accept(m_listening, nullptr, nullptr);
            if (client < 0)
                return int(m_clients.size());
            m_clients.push_back(client); // kept open: the client's own wait runs out
        }
    }

private:
    QByteArray m_path;
    int m_listening = -1;
    std::vector<int> m_clients;
};

bool lists(PulseEndpointDevices &devices, const std::u16string &id)
{
    for (const EndpointDescription &endpoint : devices.endpoints())
        if (endpoint.id == id)
            return true;
    return false;
}

} // namespace

class TestServerDeviceWatcher : public QObject
{
    Q_OBJECT

private:
    PulseAudioTestServer m_server;

    // On a clock of the test's: a call may connect again once a second of it has passed.
    VirtualClock m_clock;

    std::unique_ptr<PulseEndpointDevices> connectedDevices()
    {
        PulseEndpointDevices::Options options;
        options.connectTimeoutMs = 500;
        options.clock = &m_clock;
        auto devices = std::make_unique<PulseEndpointDevices>(options);
        QString error;
        if (!devices->connect(&error))
            qWarning("%s", qPrintable(error));
        return devices;
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_server.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("no PulseAudio test server: %1").arg(error));
    }

    // A case that failed with the server away leaves it away: the next one starts it again.
    void init()
    {
        QString error;
        if (m_server.processId() == 0)
            QVERIFY2(m_server.start(error), qPrintable(error));
    }

    void cleanupTestCase() { m_server.stop(); }

    // The watcher's thread tries once as the connection ends, then waits a minute: every
    // connection the silent server sees after that first one is a call's.
    void callsFindingNoServerNeverConnect()
    {
        const auto devices = connectedDevices();
        QVERIFY(devices->connected());
        auto watcher = std::make_unique<ServerDeviceWatcher>(*devices, [] {}, 60000);
        // Whatever connects from now on reaches the silent server; the connection made stays.
        auto silent = std::make_unique<SilentServer>();
        QVERIFY(silent->listen(m_server.address()));
        m_server.kill();
        QTRY_VERIFY(!devices->connected());
        QTRY_VERIFY(silent->connections() > 0); // the watcher's attempt as the server went
        const int watcherAttempts = silent->connections();
        m_clock.advance(std::chrono::seconds(2));

        QVERIFY(devices->endpoints().empty());
        QCOMPARE(devices->getDevice(kSink), AUDCLNT_E_SERVICE_NOT_RUNNING);
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(kSink, client), AUDCLNT_E_SERVICE_NOT_RUNNING);
        std::u16string id;
        QCOMPARE(devices->defaultEndpoint(EndpointFlow::Render, 0, id), AUDCLNT_E_SERVICE_NOT_RUNNING);
        QVERIFY(!devices->liveConnection());
        QCOMPARE(silent->connections(), watcherAttempts);

        // Without the watcher a call connects again itself (a second after the last attempt), to
        // whatever takes the connection at the server's address.
        watcher.reset();
        m_clock.advance(std::chrono::seconds(2));
        QVERIFY((devices->endpoints(), silent->connections() == watcherAttempts + 1));
        QVERIFY(!devices->connected());
        silent.reset();
        QString error;
        QVERIFY2(m_server.start(error), qPrintable(error));
    }

    // The server ends the devices' connection and goes on: the watcher's thread connects again at
    // once, not at its next turn a minute later, and the devices are listed again.
    void aDroppedConnectionIsReplacedAtOnce()
    {
        const auto devices = connectedDevices();
        QVERIFY(devices->connected());
        const std::shared_ptr<PulseConnection> dropped = devices->liveConnection();
        ServerDeviceWatcher watcher(*devices, [] {}, 60000);
        const QStringList clients = m_server.clientsOf(QCoreApplication::applicationPid());
        QVERIFY(!clients.isEmpty());
        QVERIFY(m_server.dropClients(clients));
        QTRY_VERIFY(!dropped->alive());
        QTRY_VERIFY_WITH_TIMEOUT(devices->connected(), 10000);
        QVERIFY(devices->liveConnection() != dropped);
        QVERIFY(lists(*devices, kSink));
    }

    // A server that comes back is connected by the watcher's thread alone, and its devices arrive
    // as a change.
    void theWatcherConnectsAgain()
    {
        const auto devices = connectedDevices();
        QVERIFY(devices->connected());
        std::atomic<int> changes{0};
        ServerDeviceWatcher watcher(*devices, [&changes] { ++changes; }, 100);
        m_server.kill();
        QTRY_VERIFY(!devices->connected());
        QTRY_VERIFY(changes.load() > 0); // the devices' removal
        const int beforeReturn = changes.load();
        QString error;
        QVERIFY2(m_server.start(error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(devices->connected(), 10000);
        QTRY_VERIFY(changes.load() > beforeReturn);
        QVERIFY(lists(*devices, kSink));
    }
};

} // namespace test_server_device_watcher

QTEST_GUILESS_MAIN(test_server_device_watcher::TestServerDeviceWatcher)
#include "test_server_device_watcher.moc"
