#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/host/random/random_bytes.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"

#include "core/audio/engine/stream_devices/capture_device.h"

#include "fixtures/allocation_counter.h"
#include "stand_in_endpoint_service.h"
#include "virtual_endpoint_machine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>
#include <optional>
#include <unistd.h>

namespace test_endpoint_transport {

using namespace zolv::platform;
using zolv::testing::StandInEndpointService;
using zolv::testing::VirtualEndpointMachine;

namespace {

constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kPeriodFrames = 480;

// Virtual time on automatic stepping with the test thread as a participant: time moves only while
// the test waits (pass), and the stand-in service, running on the same services, answers within the
// virtual instant it was asked. Every count below is therefore exact.
struct VirtualTime {
    host::VirtualServices services{host::VirtualServices::Stepping::Automatic, 1'000'000'000};
    host::VirtualServices::Participant participant{services};

    void pass(int ms)
    {
        host::Event never(host::EventReset::Manual);
        services.waitOne(never, quint32(ms));
    }
    qint64 nowMs() const { return const_cast<host::VirtualServices &>(services).clock().nanoseconds() / 1'000'000; }
};

// Services that count the heap calls a thread started through them makes between its waits, that
// is everything the thread does but wait; the last stretch, from its last wait to its end, is left
// out (the loop's exit releases the pipe).
class HeapWatchingServices final : public host::Services
{
public:
    explicit HeapWatchingServices(host::Services &inner)
        : m_inner(inner)
    {
    }
    host::Clock &clock() override { return m_inner.clock(); }
    std::unique_ptr<host::Timer> createTimer() override { return m_inner.createTimer(); }
    host::Timer *threadTimer() override { return m_inner.threadTimer(); }
    quint32 waitAny(std::span<host::WaitHandle *const> handles, quint32 timeoutMs) override
    {
        if (t_stretch) {
            m_heapCalls += t_stretch->allocations() + t_stretch->frees();
            ++m_stretches;
            t_stretch.reset();
        }
        const quint32 woke = m_inner.waitAny(handles, timeoutMs);
        if (t_watched)
            t_stretch.emplace();
        return woke;
    }
    bool startThread(host::Thread &thread, std::function<void()> body, const host::ThreadOptions &options) override
    {
        return m_inner.startThread(
            thread,
            [body = std::move(body)] {
                t_watched = true;
                body();
                t_stretch.reset();
                t_watched = false;
            },
            options);
    }
    std::size_t heapCalls() const { return m_heapCalls.load(); }
    int stretches() const { return m_stretches.load(); }

private:
    static thread_local bool t_watched;
    static thread_local std::optional<zolv::testing::AllocationScope> t_stretch;
    host::Services &m_inner;
    std::atomic<std::size_t> m_heapCalls{0};
    std::atomic<int> m_stretches{0};
};
thread_local bool HeapWatchingServices::t_watched = false;
thread_local std::optional<zolv::testing::AllocationScope> HeapWatchingServices::t_stretch;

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
    void init()
    {
        m_machine = std::make_unique<VirtualEndpointMachine>();
        host::setRandomFault(host::RandomFault::None);
    }
    void cleanup() { m_machine.reset(); }

    void fullGrantSendsEverySlotAtThePace()
    {
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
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

        // The first period goes out at the start; off the grid by 5 ms, each 10 ms adds one more.
        time.pass(5);
        QCOMPARE(service.audioMessages(), 1);
        QCOMPARE(transport.status().value("sentFrames").toInt(), 480);

        // The live mix arrives as the same tone (48000 Hz, 16-bit), written as the engine would:
        // 480 frames per 10 ms, in two blocks.
        Tone tone;
        const std::vector<float> silence(2 * kPeriodFrames, 0.0f);
        QVERIFY(!transport.writeLive(tone.next(kFrames).data(), silence.data(), kFrames)); // more than live requested
        constexpr int kPeriods = 100;
        for (int period = 1; period <= kPeriods; ++period) {
            for (int half = 0; half < 2; ++half) {
                const std::vector<float> live = tone.next(kPeriodFrames / 2);
                const float *buffers[5] = {live.data(), silence.data(), silence.data(), silence.data(), silence.data()};
                QVERIFY2(transport.writeSlots(buffers, silence.data(), kPeriodFrames / 2),
                         qPrintable(QJsonDocument(transport.status()).toJson(QJsonDocument::Compact)));
            }
            time.pass(10);
            QCOMPARE(service.audioMessages(), 1 + period);
            QCOMPARE(transport.status().value("sentFrames").toInt(), int(kPeriodFrames) * (1 + period));
        }
        // The second half of the stream against the written sine: its level and its frequency by
        // the zero crossings.
        const std::vector<std::int16_t> samples = service.liveSamples();
        QCOMPARE(samples.size(), std::size_t(2 * kPeriodFrames * (1 + kPeriods)));
        double sum = 0;
        int crossings = 0;
        const std::size_t from = samples.size() / 2;
        for (std::size_t i = from; i < samples.size(); i += 2) {
            sum += double(samples[i]) * samples[i];
            if (i > from && (samples[i - 2] < 0) != (samples[i] < 0))
                ++crossings;
        }
        const double frames = double(samples.size() - from) / 2;
        const double rms = std::sqrt(sum / frames) / 32768.0;
        QVERIFY2(std::abs(rms - 0.5 / std::sqrt(2.0)) < 0.02, qPrintable(QString::number(rms)));
        const double frequency = crossings / 2.0 / (frames / 48000.0);
        QVERIFY2(std::abs(frequency - 1000.0) < 10.0, qPrintable(QString::number(frequency)));
        QCOMPARE(transport.errorCode(), 0u);
    }

    void liveOnlyServiceFallsBackToProtocolOne()
    {
        VirtualTime time;
        StandInEndpointService::Knobs knobs;
        knobs.endpointMask = 0x01;
        knobs.capability = 0;
        {
            StandInEndpointService service(knobs, time.services);
            std::atomic<std::uint8_t> latch{0};
            EndpointTransport transport(&latch, nullptr, time.services);
            QString error;
            QVERIFY(!transport.start(0, &error)); // no fall-back outside mode 1
            QCOMPARE(transport.errorCode(), 50u);
            QVERIFY(error.contains(QStringLiteral("（50）")));
        }
        StandInEndpointService service(knobs, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        QCOMPARE(transport.status().value("protocol").toInt(), 1);
        QCOMPARE(transport.status().value("slotMask").toInt(), 1);
        QVERIFY(!transport.supportsSelectiveReset());
        QVERIFY(!transport.resetSlots(1));
        QVERIFY(transport.isRunning());
        const std::vector<float> block(2 * kFrames, 0.25f);
        QVERIFY(transport.writeLive(block.data(), block.data(), kFrames));
        time.pass(25);
        QCOMPARE(service.audioMessages(), 3);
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
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        registerService(std::uint32_t(::getpid() + pidOffset));
        host::setRandomFault(host::RandomFault(randomFault));
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY(!transport.start(1, &error));
        host::setRandomFault(host::RandomFault::None);
        QVERIFY2(error.contains(text), qPrintable(error));
        QCOMPARE(transport.errorCode(), errorCode);
        QVERIFY(!transport.isRunning());
        time.pass(20);
        QCOMPARE(service.audioMessages(), 0);
    }

    // What the link does when the service misbehaves after the hello: still running at
    // `runningAtMs` after the start, stopped with `errorCode` at `stoppedByMs` (periods at 0, 10,
    // 20 … ms).
    void misbehavingServiceEndsTheLink_data()
    {
        QTest::addColumn<int>("wrongEchoAfter");
        QTest::addColumn<int>("changeDescriptorAfter");
        QTest::addColumn<quint32>("status");
        QTest::addColumn<int>("replyDelayMs");
        QTest::addColumn<int>("runningAtMs");
        QTest::addColumn<int>("stoppedByMs");
        QTest::addColumn<quint32>("errorCode");
        QTest::newRow("wrong echo") << 3 << -1 << 0u << 0 << 15 << 25 << 13u;
        QTest::newRow("descriptor changes") << -1 << 3 << 0u << 0 << 15 << 25 << 13u;
        QTest::newRow("status from the service") << -1 << -1 << 1167u << 0 << 0 << 5 << 1167u;
        // Each reply takes 55 ms: the first audio exchange gives up after 50.
        QTest::newRow("replies slower than 50 ms") << -1 << -1 << 0u << 55 << 49 << 51 << 1460u;
        // Each reply takes 40 ms: the second period answers 70 ms behind the grid.
        QTest::newRow("60 ms behind the grid") << -1 << -1 << 0u << 40 << 79 << 81 << 1460u;
    }
    void misbehavingServiceEndsTheLink()
    {
        QFETCH(int, wrongEchoAfter);
        QFETCH(int, changeDescriptorAfter);
        QFETCH(quint32, status);
        QFETCH(int, replyDelayMs);
        QFETCH(int, runningAtMs);
        QFETCH(int, stoppedByMs);
        QFETCH(quint32, errorCode);
        VirtualTime time;
        StandInEndpointService::Knobs knobs;
        knobs.wrongEchoAfter = wrongEchoAfter;
        knobs.changeDescriptorAfter = changeDescriptorAfter;
        knobs.status = status;
        knobs.replyDelayMs = replyDelayMs;
        StandInEndpointService service(knobs, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        if (runningAtMs > 0) {
            time.pass(runningAtMs);
            QVERIFY(transport.isRunning());
            QCOMPARE(transport.errorCode(), 0u);
        }
        time.pass(stoppedByMs - std::max(runningAtMs, 0));
        QVERIFY(!transport.isRunning());
        QCOMPARE(transport.errorCode(), errorCode);
        QCOMPARE(transport.status().value("connected").toBool(), false);
    }

    // Silence comes from the creator's latch or from any non-zero flag byte of the ownership word.
    void risingSilenceFlushesThenSendsZeroBlocks_data()
    {
        QTest::addColumn<bool>("byLatch");
        QTest::newRow("latch") << true;
        QTest::newRow("ownership flags") << false;
    }
    void risingSilenceFlushesThenSendsZeroBlocks()
    {
        QFETCH(bool, byLatch);
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        auto ownership = std::make_shared<EndpointTransport::OwnershipWord>(std::uint64_t(5) << 8);
        EndpointTransport transport(&latch, ownership, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        const std::vector<float> loud(2 * 1024, 0.5f);
        const float *buffers[5] = {loud.data(), loud.data(), loud.data(), loud.data(), loud.data()};
        time.pass(5);
        QVERIFY(transport.writeSlots(buffers, loud.data(), kPeriodFrames));
        time.pass(10);
        QCOMPARE(service.audioMessages(), 2);
        QCOMPARE(service.zeroAudioMessages(), 1); // the period at the start, before anything was written
        QCOMPARE(service.flushes(), 0);

        const auto silence = [&](bool on) {
            if (byLatch)
                latch.store(on ? 1 : 0);
            else
                ownership->store(std::uint64_t(5) << 8 | (on ? 0x40 : 0));
        };
        // Silence rises: a flush first, then zero blocks at the same pace although audio is written.
        silence(true);
        QVERIFY(transport.writeSlots(buffers, loud.data(), kPeriodFrames));
        time.pass(10);
        QCOMPARE(service.flushes(), 1);
        QCOMPARE(transport.status().value("generation").toInt(), 2);
        const int zeroBefore = service.zeroAudioMessages();
        const int allBefore = service.audioMessages();
        for (int period = 0; period < 5; ++period) {
            QVERIFY(transport.writeSlots(buffers, loud.data(), kPeriodFrames));
            time.pass(10);
        }
        QCOMPARE(service.audioMessages() - allBefore, 5);
        QCOMPARE(service.zeroAudioMessages() - zeroBefore, 5);

        // Audio written while silenced is read and dropped: once silence falls (no flush for
        // that), nothing stale follows.
        QVERIFY(transport.writeSlots(buffers, loud.data(), 1024));
        QVERIFY(transport.writeSlots(buffers, loud.data(), 1024));
        time.pass(10);
        silence(false);
        time.pass(20);
        QCOMPARE(service.flushes(), 1);
        QCOMPARE(service.zeroAudioMessages() - zeroBefore, service.audioMessages() - allBefore);

        // A new owner token forces another flush; audio then flows again.
        ownership->store(std::uint64_t(6) << 8);
        time.pass(10);
        QCOMPARE(service.flushes(), 2);
        const int zeroAfterFlush = service.zeroAudioMessages();
        QVERIFY(transport.writeSlots(buffers, loud.data(), kPeriodFrames));
        QVERIFY(transport.writeSlots(buffers, loud.data(), kPeriodFrames));
        time.pass(20);
        QVERIFY(service.audioMessages() - service.zeroAudioMessages() > allBefore - zeroBefore);
        QVERIFY(service.zeroAudioMessages() - zeroAfterFlush <= 1);
        QVERIFY(transport.isRunning());
    }

    void confirmationsAndTickets()
    {
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        time.pass(5);
        // Each confirmation comes with the next pass of the transfer thread: within 10 ms.
        qint64 before = time.nowMs();
        QVERIFY(transport.resyncReturn());
        QVERIFY(time.nowMs() - before <= 10);
        QCOMPARE(service.flushes(), 1);
        before = time.nowMs();
        QVERIFY2(transport.resetSlots(2 | 4), qPrintable(QJsonDocument(transport.status()).toJson(QJsonDocument::Compact)));
        QVERIFY(time.nowMs() - before <= 10);
        QCOMPARE(service.resets(), 1);
        QCOMPARE(service.lastResetMask(), 6u);
        QVERIFY(transport.resetSlots(0));
        QVERIFY(!transport.resetSlots(0x20)); // outside the requested slots: refused, the link stays
        QVERIFY(transport.isRunning());

        const MarkerTicket ticket = transport.issueMarker();
        QVERIFY(ticket.nonce != 0);
        QCOMPARE(transport.markerState(ticket), 0);
        time.pass(10);
        QCOMPARE(transport.markerState(ticket), 1);
        QCOMPARE(transport.markerState({ticket.nonce, ticket.number + 1}), 2);
        QCOMPARE(transport.markerState({}), 2);
        QCOMPARE(latch.load(), 0);

        StandInEndpointService restarted({}, time.services);
        QVERIFY(transport.start(1, &error));
        QCOMPARE(transport.markerState(ticket), 2); // a new session nonce voids old tickets
    }

    // A confirmation that does not come: the service stops answering before the flush or reset is
    // confirmed; the wait ends with the link's 1460 within the confirmation limit, sets the latch and
    // stops the link.
    void unconfirmedFlushOrResetLatchesSilence_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("flush") << false;
        QTest::newRow("selective reset") << true;
    }
    void unconfirmedFlushOrResetLatchesSilence()
    {
        QFETCH(bool, reset);
        VirtualTime time;
        StandInEndpointService::Knobs knobs;
        knobs.silentAfter = 2; // the hello and the first audio message
        StandInEndpointService service(knobs, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        time.pass(5);
        const qint64 before = time.nowMs();
        QVERIFY(!(reset ? transport.resetSlots(0x02) : transport.resyncReturn()));
        QVERIFY(time.nowMs() - before <= 250);
        QCOMPARE(transport.errorCode(), 1460u);
        QCOMPARE(latch.load(), 1);
        QVERIFY(!transport.isRunning());
        QCOMPARE(transport.status().value("connected").toBool(), false);
    }

    void writeRefusalsStoreNothing()
    {
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        const std::vector<float> block(2 * 1025, 0.1f);
        const float *buffers[5] = {block.data(), block.data(), block.data(), block.data(), block.data()};
        QVERIFY(!transport.writeSlots(buffers, block.data(), 16)); // not running
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        time.pass(5); // the first period has read the empty rings; no time passes below
        QVERIFY(!transport.writeSlots(buffers, block.data(), 0));
        QVERIFY(!transport.writeSlots(buffers, block.data(), 1025));
        std::vector<float> broken(block);
        broken[7] = std::numeric_limits<float>::quiet_NaN();
        const float *withNan[5] = {block.data(), block.data(), block.data(), broken.data(), block.data()};
        QVERIFY(!transport.writeSlots(withNan, block.data(), 16));
        const float *missing[5] = {block.data(), nullptr, block.data(), block.data(), block.data()};
        QVERIFY(!transport.writeSlots(missing, block.data(), 16));
        // Exactly 4096 frames fit: the refusals above stored nothing in any ring.
        for (int i = 0; i < 4; ++i)
            QVERIFY(transport.writeSlots(buffers, block.data(), 1024));
        QVERIFY(!transport.writeSlots(buffers, block.data(), 1));
        QVERIFY(transport.isRunning());
    }

    void silentServiceTimesOutOnTheVirtualClock()
    {
        VirtualTime time;
        StandInEndpointService::Knobs knobs;
        knobs.silentAfter = 3; // the hello and two audio messages are answered
        StandInEndpointService service(knobs, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        time.pass(15);
        QCOMPARE(service.audioMessages(), 2);
        // The third audio message (at 20 ms) waits for a reply: 49 ms later is not yet a time-out,
        // 50 ms is.
        time.pass(54);
        QVERIFY(transport.isRunning());
        QCOMPARE(service.audioMessages(), 2);
        time.pass(2);
        QVERIFY(!transport.isRunning());
        QCOMPARE(transport.errorCode(), 1460u);
        QCOMPARE(transport.status().value("connected").toBool(), false);
        QCOMPARE(transport.status().value("errorCode").toInt(), 1460);
    }

    void helloWithAnUndiscoveredSlot()
    {
        QList<zolv::testing::VirtualEndpoint> endpoints = zolv::testing::completeVirtualDriver();
        endpoints.removeAt(2); // mix3
        VirtualEndpointMachine machine(endpoints);
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY(!transport.start(1, &error)); // mode 1 falls back only for a refused grant
        QCOMPARE(transport.errorCode(), 1168u);
        QCOMPARE(error, QStringLiteral("驱动已握手，但所选捕获端点的硬件拓扑身份尚未就绪；没有输出音频"));
        QVERIFY(!transport.isRunning());
        // The pipe was closed: the service, which serves one client at a time, answers the next
        // one, here a link without mix3.
        EndpointTransport other(&latch, nullptr, time.services);
        QVERIFY2(other.startImpl(0x1F & ~0x04u, false, false, 2, &error), qPrintable(error));
        time.pass(5);
        QCOMPARE(service.audioMessages(), 1);
    }

    // The marker counter at its largest value: the last number is still issued and confirmed; the
    // next request, by ticket or by the transfer thread, records 534, sets the latch and ends the link.
    void markerCounterExhausted_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("ticket") << 0;
        QTest::newRow("rising silence") << 1;
        QTest::newRow("owner change") << 2;
    }
    void markerCounterExhausted()
    {
        QFETCH(int, how);
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        auto ownership = std::make_shared<EndpointTransport::OwnershipWord>(std::uint64_t(5) << 8);
        EndpointTransport transport(&latch, ownership, time.services);
        constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
        transport.setFirstMarkerNumber(kLast - 1);
        QString error;
        QVERIFY2(transport.start(1, &error), qPrintable(error));
        time.pass(5);
        const MarkerTicket last = transport.issueMarker();
        QCOMPARE(last.number, kLast);
        time.pass(10);
        QCOMPARE(transport.markerState(last), 1);
        QCOMPARE(transport.status().value("generation").toDouble(), double(kLast));
        QCOMPARE(service.flushes(), 1);
        QCOMPARE(latch.load(), 0);

        if (how == 0) {
            const MarkerTicket none = transport.issueMarker();
            QCOMPARE(none.number, 0u);
            QCOMPARE(none.nonce, 0u);
        } else {
            ownership->store(how == 1 ? (std::uint64_t(5) << 8) | 1 : std::uint64_t(6) << 8);
        }
        time.pass(10);
        QCOMPARE(transport.errorCode(), 534u);
        QCOMPARE(latch.load(), 1);
        QVERIFY(!transport.isRunning());
        QCOMPARE(service.flushes(), 1);
    }

    void appInputArrivesAsFloatUntilItsRingIsFull()
    {
        constexpr std::uint64_t kPeriodBytes = 480 * 2 * sizeof(float);
        VirtualTime time;
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr, time.services);
        QString error;
        QVERIFY2(transport.startImpl(0x1F, false, true, 2, &error), qPrintable(error));
        QCOMPARE(transport.status().value("appInput").toBool(), true);
        time.pass(25); // periods at 0, 10 and 20 ms
        QCOMPARE(service.lastFlags() & 1u, 1u);
        zolv::engine::Capture *input = transport.appInputRing();
        QVERIFY(input);
        QCOMPARE(input->writeCount() - input->readCount(), 3 * kPeriodBytes);
        // The service's 16-bit frames as float, sample / 32768.
        std::vector<float> frames(2 * 480);
        QVERIFY(input->ring.read(reinterpret_cast<std::uint8_t *>(frames.data()), kPeriodBytes));
        for (std::uint32_t frame = 0; frame < 480; ++frame)
            for (int channel = 0; channel < 2; ++channel)
                QCOMPARE(frames[2 * frame + channel], float(StandInEndpointService::inputSample(frame, channel)) / 32768.0f);

        // Silenced periods bring nothing in.
        latch.store(1);
        time.pass(30);
        QCOMPARE(input->writeCount(), 3 * kPeriodBytes);
        latch.store(0);

        // Nobody reads: the period that finds less than one period's room ends the link with 111.
        const std::uint64_t buffered = input->writeCount() - input->readCount();
        const int fits = int((zolv::engine::kStreamDeviceRingBytes - buffered) / kPeriodBytes);
        time.pass(10 * fits);
        QVERIFY(transport.isRunning());
        time.pass(10);
        QVERIFY(!transport.isRunning());
        QCOMPARE(transport.errorCode(), 111u);
    }

    // Every pass of the transfer loop, with audio, app input, silence, flushes and a selective
    // reset, runs without a heap call.
    void transferLoopAllocatesNothing()
    {
        VirtualTime time;
        HeapWatchingServices watching(time.services);
        StandInEndpointService service({}, time.services);
        std::atomic<std::uint8_t> latch{0};
        auto ownership = std::make_shared<EndpointTransport::OwnershipWord>(std::uint64_t(5) << 8);
        EndpointTransport transport(&latch, ownership, watching);
        QString error;
        QVERIFY2(transport.startImpl(0x1F, false, true, 2, &error), qPrintable(error));
        Tone tone;
        const std::vector<float> silence(2 * kPeriodFrames, 0.0f);
        const auto period = [&] {
            const std::vector<float> live = tone.next(kPeriodFrames);
            const float *buffers[5] = {live.data(), live.data(), silence.data(), live.data(), silence.data()};
            QVERIFY(transport.writeSlots(buffers, silence.data(), kPeriodFrames));
            time.pass(10);
        };
        time.pass(5);
        for (int i = 0; i < 10; ++i)
            period();
        latch.store(1);
        for (int i = 0; i < 3; ++i)
            period();
        latch.store(0);
        ownership->store(std::uint64_t(6) << 8);
        for (int i = 0; i < 3; ++i)
            period();
        QVERIFY(transport.resetSlots(0x0A));
        QVERIFY(transport.resyncReturn());
        for (int i = 0; i < 3; ++i)
            period();
        QVERIFY(transport.isRunning());
        QCOMPARE(service.flushes(), 3);
        QCOMPARE(service.resets(), 1);
        transport.stop();
        QVERIFY(watching.stretches() >= 20);
        QCOMPARE(watching.heapCalls(), std::size_t(0));
    }

private:
    void registerService(std::uint32_t pid) { m_machine->registerService(pid); }

    std::unique_ptr<VirtualEndpointMachine> m_machine;
};

} // namespace test_endpoint_transport

QTEST_GUILESS_MAIN(test_endpoint_transport::TestEndpointTransport)
#include "test_endpoint_transport.moc"
