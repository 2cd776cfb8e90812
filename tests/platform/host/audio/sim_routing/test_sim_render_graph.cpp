// The simulated render graph's loopback views: packets come due on the services' clock counted from
// the stream's start, whatever the clock read before; the client hands out its capture client
// before the start, as the capture threads ask for it; a process view records the streams on the
// endpoint it was asked for.

#include "fixtures/goertzel.h"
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
const std::u16string kHeadset = u"{0.0.0.00000000}.{headset}";
constexpr qint64 kClockAtStart = 3600 * kNanosecondsPerSecond; // an hour after the clock's zero

SimPlatformDescription machine()
{
    SimPlatformDescription description;
    description.currentPid = 51;
    description.processes = {{51, 4, u"engine", u"/opt/engine", 51},
                             {100, 4, u"player", u"/opt/player", 100},
                             {200, 4, u"other", u"/opt/other", 200}};
    SimEndpoint speakers;
    speakers.id = kSpeakers;
    SimEndpoint headset;
    headset.id = kHeadset;
    description.endpoints = {speakers, headset};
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

    // Everything but the engine's tree, recorded on every endpoint, on one named, or on the
    // default one (the headset made the default once the view was taken changes nothing in it).
    void processViewRecordsTheEndpointAskedFor_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<bool>("speakersHeard");
        QTest::addColumn<bool>("headsetHeard");
        QTest::newRow("every endpoint") << QString() << true << true;
        QTest::newRow("the headset") << QString::fromStdU16String(kHeadset) << false << true;
        QTest::newRow("the default") << QString::fromStdU16String(std::u16string(kDefaultRenderEndpoint)) << true << false;
    }
    void processViewRecordsTheEndpointAskedFor()
    {
        QFETCH(QString, recorded);
        QFETCH(bool, speakersHeard);
        QFETCH(bool, headsetHeard);
        VirtualServices services(VirtualServices::Stepping::Manual, kClockAtStart);
        SimPlatformFacts facts(machine());
        SimRenderGraph graph(services, *facts.hostSystem().processes);
        graph.setEndpoints({kSpeakers, kHeadset});
        graph.setRoleDefault(1, kSpeakers);
        graph.play({51, kSpeakers, 1000.0, 0.25f});
        graph.play({100, kSpeakers, 440.0, 0.25f});
        graph.play({200, kHeadset, 880.0, 0.25f});
        auto activation = std::make_shared<LoopbackActivation>();
        QCOMPARE(graph.activateProcessLoopback(51, LoopbackMode::ExcludeTree, recorded.toStdU16String(), activation), S_OK);
        QCOMPARE(activation->result.load(), S_OK);
        graph.setRoleDefault(1, kHeadset);
        AudioClient &client = *activation->client;
        WaveFormatPtr format;
        QCOMPARE(client.mixFormat(format), S_OK);
        QCOMPARE(client.initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0,
                                   0, format.get()),
                 S_OK);
        std::unique_ptr<CaptureClient> capture;
        QCOMPARE(client.captureClient(capture), S_OK);
        QCOMPARE(client.start(), S_OK);
        std::vector<float> heard;
        for (int packet = 0; packet < 20; ++packet) {
            QVERIFY(services.advance(10ms));
            std::uint32_t frames = 0;
            QCOMPARE(capture->nextPacketSize(frames), S_OK);
            if (frames == 0)
                continue;
            std::uint8_t *data = nullptr;
            std::uint32_t flags = 0;
            std::uint64_t position = 0;
            std::uint64_t qpc = 0;
            QCOMPARE(capture->getBuffer(data, frames, flags, position, qpc), S_OK);
            const auto *samples = reinterpret_cast<const float *>(data);
            if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT))
                heard.insert(heard.end(), samples, samples + std::size_t(frames) * 2);
            QCOMPARE(capture->releaseBuffer(frames), S_OK);
        }
        const auto present = [&](double hz) { return !heard.empty() && zolv::testing::hannGoertzelDbfs(heard, hz) > -30.0; };
        QCOMPARE(present(440.0), speakersHeard);
        QCOMPARE(present(880.0), headsetHeard);
        QVERIFY(!present(1000.0));
    }
};

} // namespace test_sim_render_graph

QTEST_GUILESS_MAIN(test_sim_render_graph::TestSimRenderGraph)
#include "test_sim_render_graph.moc"
