// The simulated render graph's loopback views: packets come due on the services' clock counted from
// the stream's start, whatever the clock read before; the client hands out its capture client
// before the start, as the capture threads ask for it.

#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <chrono>

namespace test_sim_render_graph {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kSpeakers = u"{0.0.0.00000000}.{speakers}";
constexpr qint64 kClockAtStart = 3600 * kNanosecondsPerSecond; // an hour after the clock's zero

SimPlatformDescription machine()
{
    SimPlatformDescription description;
    description.currentPid = 51;
    description.processes = {{51, 4, u"engine", u"/opt/engine", 51}, {100, 4, u"player", u"/opt/player", 100}};
    SimEndpoint speakers;
    speakers.id = kSpeakers;
    description.endpoints = {speakers};
    return description;
}

} // namespace

class TestSimRenderGraph : public QObject
{
    Q_OBJECT

private slots:
    void packetsComeDueFromTheStreamStart()
    {
        VirtualServices services(VirtualServices::Stepping::Manual, kClockAtStart);
        SimPlatformFacts facts(machine());
        SimRenderGraph graph(services, *facts.hostSystem().processes);
        graph.setEndpoints({kSpeakers});
        graph.play({100, kSpeakers, 440.0, 0.25f});
        std::unique_ptr<AudioClient> client;
        QCOMPARE(graph.activateEndpointLoopback(kSpeakers, client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        QCOMPARE(client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                    0, 0, format.get()),
                 S_OK);
        std::unique_ptr<CaptureClient> capture;
        QCOMPARE(client->captureClient(capture), S_OK);
        QVERIFY(services.advance(1s));
        QCOMPARE(client->start(), S_OK);

        // Nothing is due at the start, neither the hour before it nor the second before the start.
        std::uint32_t frames = 0;
        QCOMPARE(capture->nextPacketSize(frames), S_OK);
        QCOMPARE(frames, 0u);
        // One 10 ms packet per 10 ms of the clock, and no more.
        const SimLoopbackScript script;
        for (int packet = 0; packet < 3; ++packet) {
            QVERIFY(services.advance(10ms));
            QCOMPARE(capture->nextPacketSize(frames), S_OK);
            QCOMPARE(frames, script.packetFrames);
            std::uint8_t *data = nullptr;
            std::uint32_t flags = 0;
            std::uint64_t position = 0;
            std::uint64_t qpc = 0;
            QCOMPARE(capture->getBuffer(data, frames, flags, position, qpc), S_OK);
            QCOMPARE(position, std::uint64_t(packet) * script.packetFrames);
            QCOMPARE(capture->releaseBuffer(frames), S_OK);
            QCOMPARE(capture->nextPacketSize(frames), S_OK);
            QCOMPARE(frames, 0u);
        }
    }
};

} // namespace test_sim_render_graph

QTEST_GUILESS_MAIN(test_sim_render_graph::TestSimRenderGraph)
#include "test_sim_render_graph.moc"
