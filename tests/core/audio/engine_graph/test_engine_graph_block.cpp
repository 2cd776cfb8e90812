/*
 * Runs the engine's block path by hand, one processBlock call after another on the test thread,
 * over a session graph with two sources and two mixes. The fixture owns the graph, the input and
 * output plans and the lanes, and hands the engine raw pointers to them. Captured samples go in
 * through an input lane, pass through the graph and are read back as raw bytes from the output
 * lanes, while levels come back through the meter ring. The tests check routing, the emergency
 * mute and that a warmed-up block path leaves the heap alone.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine_graph/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "fixtures/allocation_counter.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>

using namespace zolv::engine;
using zolv::session::GraphSpec;
using zolv::session::SessionGraph;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMonitorMix = 30;
constexpr std::uint64_t kLiveMix = 40;

// The microphone reaches both mixes, the music only the monitor.
GraphSpec twoMixSession()
{
    GraphSpec spec;
    // The order matters: a source's place here is its index in the snapshot's sourcePeaks,
    // microphone 0 and music 1.
    spec.sources = {{kMicrophone, true}, {kMusic, false}};
    spec.channels.resize(2);
    spec.channels[0].id = 10;
    spec.channels[0].sourceIds = {kMicrophone};
    spec.channels[1].id = 20;
    spec.channels[1].sourceIds = {kMusic};
    spec.sends.resize(3);
    spec.sends[0] = {};
    spec.sends[0].id = 50;
    spec.sends[0].channelId = 10;
    spec.sends[0].mixId = kMonitorMix;
    spec.sends[1].id = 51;
    spec.sends[1].channelId = 20;
    spec.sends[1].mixId = kMonitorMix;
    spec.sends[2].id = 52;
    spec.sends[2].channelId = 10;
    spec.sends[2].mixId = kLiveMix;
    spec.mixes.resize(2);
    spec.mixes[0].id = kMonitorMix;
    spec.mixes[1].id = kLiveMix;
    return spec;
}

// Reads interleaved stereo 32-bit floats, so a frame is 8 bytes and 240 frames are 480 samples.
// The memcpy avoids reading a byte buffer through a float pointer.
float peakOf(const std::uint8_t *bytes, std::size_t frames)
{
    float peak = 0.0f;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        float sample = 0.0f;
        std::memcpy(&sample, bytes + 4 * i, sizeof(float));
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

// An engine whose block path runs a real session graph: a microphone capture lane with a steady
// tone, a main monitor lane and a live lane.
class GraphEngine
{
public:
    GraphEngine()
        : data(makeEngineData(&privacy))
    {
        zolv::session::Error error;
        graph = SessionGraph::create(twoMixSession(), 48000, 1024, &error);
        // A QVERIFY here would only leave the constructor and let the test run on with a null
        // graph, so the process is ended instead.
        if (!graph)
            qFatal("graph not built");
        WasapiAudio::Data &d = *data;
        d.sessionOnly.store(1);
        d.mixSettings.micMuted = false;
        d.mixSettings.emergency = false;
        d.voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        d.monitorStage = d.mainMonitorStage.get();
        d.graphBlock = &sessionGraphBlockOperations();
        d.installedGraph = graph.get();
        // An arbitrary nonzero key, expected back as the snapshot's bindingKey.
        d.installedGraphKey.store(5);
        d.microphoneSourceKey = kMicrophone;
        d.musicSourceKey = kMusic;
        d.monitorMixKey = kMonitorMix;
        d.liveMixKey = kLiveMix;

        auto lane = std::make_unique<InputLane>();
        lane->sourceKey = kMicrophone;
        // Both channels get the same sine with a period of about 126 frames, so a 240-frame block
        // holds nearly two periods and reaches the full 0.2 peak.
        for (std::size_t i = 0; i < kMaxBlockFrames; ++i)
            lane->block[2 * i] = lane->block[2 * i + 1] = 0.2f * float(std::sin(0.05 * double(i)));
        auto capture = std::make_unique<InputCapture>();
        capture->lanes.push_back(std::move(lane));
        inputs.captures.push_back(std::move(capture));
        d.currentInputPlan = &inputs;
        for (int i = 0; i < 2; ++i) {
            paths[i].running.store(1);
            paths[i].startFlag.store(1);
        }
        outputs.lanes = {{&paths[0], kMonitorMix, 1, 0}, {&paths[1], kLiveMix, 0, 0}};
        d.currentOutputPlan = &outputs;
    }
    // Stops the engine first, because the graph, plans and paths it points to are destroyed before
    // data is.
    ~GraphEngine() { data->stop(); }

    void drainLanes()
    {
        for (auto &path : paths)
            path.lane.dropQueued();
    }

    // Declared before data, whose initialiser takes its address, so it is set earlier and outlives
    // the engine record.
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::unique_ptr<SessionGraph> graph;
    InputPlan inputs;
    OutputPath paths[2];
    OutputPlan outputs;
};

} // namespace

class TestEngineGraphBlock : public QObject
{
    Q_OBJECT

private slots:
    void graphMixesReachTheLanes();
    void emergencySilencesBothMixes();
    void blockPathAllocatesNothing();
};

void TestEngineGraphBlock::graphMixesReachTheLanes()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    for (int block = 0; block < 8; ++block)
        QVERIFY(d.processBlock(240));
    // The write position counts bytes: 8 blocks of 240 frames at 8 bytes make 15360. The peaks
    // below start at byte 7680, the fifth block.
    QCOMPARE(engine.paths[1].lane.writePosition.load(), std::uint64_t(8 * 240 * 8));
    // The later blocks carry the microphone on both lanes (the monitor behind its limiter's delay).
    QVERIFY(peakOf(&engine.paths[1].lane.storage[4 * 240 * 8], 4 * 240) > 0.05f);
    QVERIFY(peakOf(&engine.paths[0].lane.storage[4 * 240 * 8], 4 * 240) > 0.05f);
    QCOMPARE(d.graphPresent.load(), std::uint8_t(1));

    MeterSnapshot snapshot;
    // Empties the ring so that snapshot ends up holding the last block's values.
    while (d.meterRing.pop(snapshot)) {
    }
    QCOMPARE(snapshot.bindingKey, std::uint64_t(5));
    QCOMPARE(snapshot.mixMeterCount, std::uint64_t(2));
    QCOMPARE(snapshot.channelMeterCount, std::uint64_t(2));
    QCOMPARE(snapshot.sendMeterCount, std::uint64_t(3));
    QVERIFY(snapshot.liveStrip.output.peakLeft > 0.05f);
    QVERIFY(snapshot.sourcePeaks[0] > 0.1f); // the microphone
    // Exactly zero, since the input plan has no lane for the music.
    QCOMPARE(snapshot.sourcePeaks[1], 0.0f); // no music
}

void TestEngineGraphBlock::emergencySilencesBothMixes()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.mixSettings.emergency = true;
    for (int block = 0; block < 4; ++block)
        QVERIFY(d.processBlock(240));
    QCOMPARE(peakOf(engine.paths[0].lane.storage.data(), 4 * 240), 0.0f);
    QCOMPARE(peakOf(engine.paths[1].lane.storage.data(), 4 * 240), 0.0f);
    MeterSnapshot snapshot;
    QVERIFY(d.meterRing.pop(snapshot));
    QCOMPARE(snapshot.muted, std::uint8_t(1));
    QVERIFY(snapshot.sourcePeaks[0] > 0.1f); // the meters still show the source
}

void TestEngineGraphBlock::blockPathAllocatesNothing()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.inspectedEffectKey.store(0);
    // Warms the path up outside the counted section, so one-time work in the first block is not
    // counted.
    QVERIFY(d.processBlock(240));
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (std::uint32_t frames : {240u, 1024u, 1u, 96u, 480u, 240u}) {
            // This return leaves only the lambda, so the block count checked at the end is what
            // reveals a run cut short.
            if (!d.processBlock(frames))
                return;
            engine.drainLanes();
        }
    });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    // One warm-up block plus the six sizes in the list.
    QCOMPARE(d.processBlocks.load(), std::uint64_t(7));
}

QTEST_GUILESS_MAIN(TestEngineGraphBlock)
#include "test_engine_graph_block.moc"
