#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/host/audio/sim_platform_facts.h"
#include "platform/host/random/random_bytes.h"
#include "platform/host/services/service_registry.h"
#include "platform/host/timing/virtual_services.h"

#include "fixtures/installed_host_system.h"
#include "stand_in_endpoint_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <thread>
#include <unistd.h>

using namespace zolv::platform;
using zolv::testing::StandInEndpointService;

namespace {

constexpr std::uint32_t kFrames = 256;

// Waits on the real clock (generously, for a loaded machine) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, int limitMs = 5000)
{
    for (int waited = 0; waited < limitMs; waited += 2) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A 1 kHz sine at 0.5, continued across calls.
struct Tone {
    double phase = 0;
    std::vector<float> next(std::uint32_t frames)
    {
        std::vector<float> block(2 * frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float value = float(0.5 * std::sin(phase));
            block[2 * i] = block[2 * i + 1] = value;
            phase += 2 * M_PI * 1000.0 / 48000.0;
        }
        return block;
    }
};

} // namespace

class TestEndpointTransport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        host::SimPlatformDescription description;
        QString error;
        QVERIFY2(host::SimPlatformDescription::fromJson(
                     zolv::testing::virtualEndpointWorld(zolv::testing::completeVirtualDriver()), description, &error),
                 qPrintable(error));
        m_facts = std::make_unique<host::SimPlatformFacts>(std::move(description));
        m_installed = std::make_unique<zolv::testing::InstalledHostSystem>(
            host::HostSystem{nullptr, m_facts.get(), m_facts.get(), nullptr, nullptr});
        host::installServiceRegistry(&m_registry);
    }
    void cleanupTestCase() { host::installServiceRegistry(nullptr); }
    void init()
    {
        registerService(std::uint32_t(::getpid()));
        host::setRandomFault(host::RandomFault::None);
    }

    void fullGrantSendsEverySlotAtThePace()
    {
        StandInEndpointService service({});
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QJsonObject status = transport.status();
        QCOMPARE(status.value("protocol").toInt(), 2);
        QCOMPARE(status.value("connected").toBool(), true);
        QCOMPARE(status.value("slotMask").toInt(), 0x1F);
        QCOMPARE(status.value("generation").toInt(), 1);
        QCOMPARE(status.value("selectiveReset").toBool(), true);
        const QJsonArray slotList = status.value("slots").toArray();
        QCOMPARE(slotList.size(), 5);
        for (int i = 0; i < 5; ++i)
            QVERIFY(slotList[i].toObject().value("ready").toBool());
        QCOMPARE(slotList[3].toObject().value("id").toString(), QStringLiteral("zolv-endpoint:mix4"));
        QCOMPARE(transport.slotEndpointId(0), u"{0.0.1.00000000}.{live}");
        QCOMPARE(status.value("returnEndpointId").toString(), QStringLiteral("{0.0.1.00000000}.{return}"));

        // The live mix arrives as the same tone (48000 Hz, 16-bit).
        Tone tone;
        const std::vector<float> silence(2 * kFrames, 0.0f);
        QVERIFY(!transport.writeLive(tone.next(kFrames).data(), silence.data(), kFrames)); // more than live requested
        const int before = service.audioMessages();
        for (int block = 0; block < 200; ++block) {
            const std::vector<float> live = tone.next(kFrames);
            const float *buffers[5] = {live.data(), silence.data(), silence.data(), silence.data(), silence.data()};
            QVERIFY(eventually([&] { return transport.writeSlots(buffers, silence.data(), kFrames); }));
        }
        QVERIFY2(eventually([&] { return service.audioMessages() >= before + 100; }),
                 qPrintable(QJsonDocument(transport.status()).toJson()));
        const std::vector<std::int16_t> samples = service.liveSamples();
        double sum = 0;
        std::size_t counted = 0;
        for (std::size_t i = samples.size() / 2; i < samples.size(); i += 2) {
            sum += double(samples[i]) * samples[i];
            ++counted;
        }
        const double rms = std::sqrt(sum / double(counted)) / 32768.0;
        QVERIFY2(std::abs(rms - 0.5 / std::sqrt(2.0)) < 0.02, qPrintable(QString::number(rms)));
        QVERIFY(transport.status().value("sentFrames").toDouble() >= 480.0 * 100);
        QCOMPARE(transport.errorCode(), 0u);
    }

    void liveOnlyServiceFallsBackToProtocolOne()
    {
        StandInEndpointService::Knobs knobs;
        knobs.endpointMask = 0x01;
        knobs.capability = 0;
        {
            StandInEndpointService service(knobs);
            std::atomic<std::uint8_t> latch{0};
            EndpointTransport transport(&latch, nullptr);
            QString error;
            QVERIFY(!transport.start(0, &error)); // no fall-back outside mode 1
            QCOMPARE(transport.errorCode(), 50u);
            QVERIFY(error.contains(QStringLiteral("（50）")));
        }
        StandInEndpointService service(knobs);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QCOMPARE(transport.status().value("protocol").toInt(), 1);
        QCOMPARE(transport.status().value("slotMask").toInt(), 1);
        QVERIFY(!transport.supportsSelectiveReset());
        QVERIFY(!transport.resetSlots(1));
        QVERIFY(transport.isRunning());
        const std::vector<float> block(2 * kFrames, 0.25f);
        QVERIFY(transport.writeLive(block.data(), block.data(), kFrames));
        QVERIFY(eventually([&] { return service.audioMessages() >= 3; }));
        QCOMPARE(service.kind(), 1u);
    }

    void startRefusals_data()
    {
        QTest::addColumn<int>("pidOffset");
        QTest::addColumn<int>("randomFault");
        QTest::addColumn<quint32>("errorCode");
        QTest::addColumn<QString>("text");
        QTest::newRow("peer is not the service") << 1 << 0 << 5u << QStringLiteral("身份验证失败（5）");
        QTest::newRow("zero nonce") << 0 << 2 << 0u << QStringLiteral("无法初始化安全端点传输");
        QTest::newRow("random refused") << 0 << 1 << 0u << QStringLiteral("无法初始化安全端点传输");
    }
    void startRefusals()
    {
        QFETCH(int, pidOffset);
        QFETCH(int, randomFault);
        QFETCH(quint32, errorCode);
        QFETCH(QString, text);
        StandInEndpointService service({});
        registerService(std::uint32_t(::getpid() + pidOffset));
        host::setRandomFault(host::RandomFault(randomFault));
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QVERIFY(!transport.start(1, &error));
        host::setRandomFault(host::RandomFault::None);
        QVERIFY2(error.contains(text), qPrintable(error));
        QCOMPARE(transport.errorCode(), errorCode);
        QVERIFY(!transport.isRunning());
        QCOMPARE(service.audioMessages(), 0);
    }

    void misbehavingServiceEndsTheLink_data()
    {
        QTest::addColumn<int>("wrongEchoAfter");
        QTest::addColumn<int>("changeDescriptorAfter");
        QTest::addColumn<quint32>("status");
        QTest::addColumn<quint32>("errorCode");
        QTest::newRow("wrong echo") << 3 << -1 << 0u << 13u;
        QTest::newRow("descriptor changes") << -1 << 3 << 0u << 13u;
        QTest::newRow("status from the service") << -1 << -1 << 1167u << 1167u;
    }
    void misbehavingServiceEndsTheLink()
    {
        QFETCH(int, wrongEchoAfter);
        QFETCH(int, changeDescriptorAfter);
        QFETCH(quint32, status);
        QFETCH(quint32, errorCode);
        StandInEndpointService::Knobs knobs;
        knobs.wrongEchoAfter = wrongEchoAfter;
        knobs.changeDescriptorAfter = changeDescriptorAfter;
        knobs.status = status;
        StandInEndpointService service(knobs);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QVERIFY(eventually([&] { return !transport.isRunning(); }));
        QCOMPARE(transport.errorCode(), errorCode);
        QCOMPARE(transport.status().value("connected").toBool(), false);
    }

    void risingSilenceFlushesThenSendsZeroBlocks()
    {
        StandInEndpointService service({});
        std::atomic<std::uint8_t> latch{0};
        auto ownership = std::make_shared<EndpointTransport::OwnershipWord>(std::uint64_t(5) << 8);
        EndpointTransport transport(&latch, ownership);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        const std::vector<float> loud(2 * kFrames, 0.5f);
        const float *buffers[5] = {loud.data(), loud.data(), loud.data(), loud.data(), loud.data()};
        QVERIFY(transport.writeSlots(buffers, loud.data(), kFrames));
        QVERIFY(eventually([&] { return service.audioMessages() >= 2; }));
        QCOMPARE(service.flushes(), 0);

        latch.store(1);
        QVERIFY(eventually([&] { return service.flushes() == 1; }));
        const int zeroBefore = service.zeroAudioMessages();
        const int allBefore = service.audioMessages();
        for (int i = 0; i < 8; ++i)
            transport.writeSlots(buffers, loud.data(), kFrames);
        QVERIFY(eventually([&] { return service.audioMessages() >= allBefore + 5; }));
        QCOMPARE(service.zeroAudioMessages() - zeroBefore, service.audioMessages() - allBefore);
        QCOMPARE(transport.status().value("generation").toInt(), 2);

        // A new owner token forces another flush.
        latch.store(0);
        ownership->store(std::uint64_t(6) << 8);
        QVERIFY(eventually([&] { return service.flushes() == 2; }));
        QVERIFY(transport.isRunning());
    }

    void confirmationsAndTickets()
    {
        StandInEndpointService service({});
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QVERIFY(transport.resyncReturn());
        QCOMPARE(service.flushes(), 1);
        QVERIFY2(transport.resetSlots(2 | 4), qPrintable(QJsonDocument(transport.status()).toJson(QJsonDocument::Compact)));
        QCOMPARE(service.resets(), 1);
        QCOMPARE(service.lastResetMask(), 6u);
        QVERIFY(transport.resetSlots(0));

        const MarkerTicket ticket = transport.issueMarker();
        QVERIFY(ticket.nonce != 0);
        QVERIFY(eventually([&] { return transport.markerState(ticket) == 1; }));
        QCOMPARE(transport.markerState({ticket.nonce, ticket.number + 1}), 2);
        QCOMPARE(transport.markerState({}), 2);
        QCOMPARE(latch.load(), 0);

        StandInEndpointService restarted({});
        QVERIFY(transport.start(1, &error));
        QCOMPARE(transport.markerState(ticket), 2); // a new session nonce voids old tickets
    }

    void writeRefusalsStoreNothing()
    {
        StandInEndpointService::Knobs knobs;
        knobs.replyDelayMs = 0;
        StandInEndpointService service(knobs);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        const std::vector<float> block(2 * 1025, 0.1f);
        const float *buffers[5] = {block.data(), block.data(), block.data(), block.data(), block.data()};
        QVERIFY(!transport.writeSlots(buffers, block.data(), 16)); // not running
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QVERIFY(!transport.writeSlots(buffers, block.data(), 0));
        QVERIFY(!transport.writeSlots(buffers, block.data(), 1025));
        std::vector<float> broken(block);
        broken[7] = std::numeric_limits<float>::quiet_NaN();
        const float *withNan[5] = {block.data(), block.data(), block.data(), broken.data(), block.data()};
        QVERIFY(!transport.writeSlots(withNan, block.data(), 16));
        const float *missing[5] = {block.data(), nullptr, block.data(), block.data(), block.data()};
        QVERIFY(!transport.writeSlots(missing, block.data(), 16));
        // Fill past 4096 queued frames: the transfer thread takes at most 480 per 10 ms.
        int accepted = 0;
        for (int i = 0; i < 8; ++i)
            accepted += transport.writeSlots(buffers, block.data(), 1024) ? 1 : 0;
        QVERIFY(accepted <= 5);
        QVERIFY(accepted >= 4);
    }

    void silentServiceTimesOutOnTheVirtualClock()
    {
        StandInEndpointService::Knobs knobs;
        knobs.silentAfter = 3; // the hello and two audio messages are answered
        StandInEndpointService service(knobs);
        host::VirtualServices services(host::VirtualServices::Stepping::Manual, 1'000'000'000);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QVERIFY(eventually([&] { return service.audioMessages() >= 1; }));
        QVERIFY(services.advance(std::chrono::milliseconds(10)));
        QVERIFY(eventually([&] { return service.audioMessages() >= 2; }));
        QVERIFY(services.advance(std::chrono::milliseconds(10)));
        QVERIFY(eventually([&] { return service.audioMessages() >= 2 && transport.isRunning(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The third audio message waits for a reply: 49 ms is not yet a time-out, 50 ms is.
        QVERIFY(services.advance(std::chrono::milliseconds(49)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QVERIFY(transport.isRunning());
        QVERIFY(services.advance(std::chrono::milliseconds(1)));
        QVERIFY(eventually([&] { return !transport.isRunning(); }));
        QCOMPARE(transport.errorCode(), 1460u);
        QCOMPARE(transport.status().value("connected").toBool(), false);
        QCOMPARE(transport.status().value("errorCode").toInt(), 1460);
    }

private:
    void registerService(std::uint32_t pid)
    {
        m_registry.install({kEndpointServiceName, host::kServiceRunning, host::kServiceOwnProcess,
                            QStringLiteral("LocalSystem"), pid});
    }

    QTemporaryDir m_runtime;
    host::SimServiceRegistry m_registry;
    std::unique_ptr<host::SimPlatformFacts> m_facts;
    std::unique_ptr<zolv::testing::InstalledHostSystem> m_installed;
};

QTEST_GUILESS_MAIN(TestEndpointTransport)
#include "test_endpoint_transport.moc"
