#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/session/graph/session_graph.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/lsp_plugins_path.h"
#include "fixtures/system_call_trap.h"
#include "platform/host/discovery_selection.h"
#include "reference_engine.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace test_engine_graph_block {

using namespace zolv::engine;
using zolv::session::GraphSpec;
using zolv::session::SessionGraph;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMonitorMix = 30;
constexpr std::uint64_t kLiveMix = 40;

// The microphone reaches both mixes, the music only the monitor.
GraphSpec twoMixSession();

// The microphone's channel halves it in an effect of this key.
constexpr std::uint64_t kHalvingEffect = 100;
GraphSpec halvedMicrophoneSession()
{
    GraphSpec spec = twoMixSession();
    zolv::session::EffectNodeSpec half;
    half.idHash = kHalvingEffect;
    half.kind = zolv::session::EffectKind::Gain;
    half.gain = 0.5f;
    spec.channels[0].effects = {half};
    return spec;
}

GraphSpec twoMixSession()
{
    GraphSpec spec;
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
    explicit GraphEngine(const GraphSpec &spec = twoMixSession())
        : data(makeEngineData(&privacy))
    {
        zolv::session::Error error;
        graph = SessionGraph::create(spec, 48000, 1024, &error);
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
        d.installedGraphKey.store(5);
        d.microphoneSourceKey = kMicrophone;
        d.musicSourceKey = kMusic;
        d.monitorMixKey = kMonitorMix;
        d.liveMixKey = kLiveMix;

        auto lane = std::make_unique<InputLane>();
        lane->sourceKey = kMicrophone;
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
    ~GraphEngine() { data->stop(); }

    void drainLanes()
    {
        for (auto &path : paths)
            path.lane.dropQueued();
    }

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
    void aTappedMonitorCrossfadesAtAMove();
    void blockPathAllocatesNothing();
    void referenceBlockPathAllocatesNothing();
    void referenceEngineCycleMakesNoSystemCall();
    void referenceEngineThreadAllocatesNothing();
    void tableAnswersEveryQueryFromTheGraph();
    void snapshotCarriesTheInspectedEffectsProbe();
    void reusedSnapshotSlotsCarryNoOldRecords();
};

void TestEngineGraphBlock::graphMixesReachTheLanes()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    for (int block = 0; block < 8; ++block)
        QVERIFY(d.processBlock(240));
    QCOMPARE(engine.paths[1].lane.writePosition.load(), std::uint64_t(8 * 240 * 8));
    // The later blocks carry the microphone on both lanes (the monitor behind its limiter's delay).
    QVERIFY(peakOf(&engine.paths[1].lane.storage[4 * 240 * 8], 4 * 240) > 0.05f);
    QVERIFY(peakOf(&engine.paths[0].lane.storage[4 * 240 * 8], 4 * 240) > 0.05f);
    QCOMPARE(d.graphPresent.load(), std::uint8_t(1));

    MeterSnapshot snapshot;
    while (d.meterRing.pop(snapshot)) {
    }
    QCOMPARE(snapshot.bindingKey, std::uint64_t(5));
    QCOMPARE(snapshot.mixMeterCount, std::uint64_t(2));
    QCOMPARE(snapshot.channelMeterCount, std::uint64_t(2));
    QCOMPARE(snapshot.sendMeterCount, std::uint64_t(3));
    QVERIFY(snapshot.liveStrip.output.peakLeft > 0.05f);
    QVERIFY(snapshot.sourcePeaks[0] > 0.1f); // the microphone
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

// A monitor whose lane carries a tap (a captured source kept out of it) plays the tap of its mix
// instead of the mix; a move to another mix still crossfades, between the two mixes' taps. The
// microphone (a constant 0.2) reaches the monitor mix whole and the live mix at half; the captured
// music, silent, reaches both.
void TestEngineGraphBlock::aTappedMonitorCrossfadesAtAMove()
{
    GraphSpec spec = twoMixSession();
    spec.sends[2].gain = 0.5f;
    zolv::session::GraphSend musicToLive;
    musicToLive.id = 53;
    musicToLive.channelId = 20;
    musicToLive.mixId = kLiveMix;
    spec.sends.push_back(musicToLive);
    GraphEngine engine(spec);
    WasapiAudio::Data &d = *engine.data;
    ExternalMusic music; // never started: a captured source that plays nothing
    d.musicSource = &music;
    std::fill(engine.inputs.captures[0]->lanes[0]->block.begin(), engine.inputs.captures[0]->lanes[0]->block.end(), 0.2f);
    constexpr std::uint32_t kBlock = 240;
    constexpr int kBlocks = 16;
    for (int block = 0; block < kBlocks; ++block)
        QVERIFY(d.processBlock(kBlock));
    QVERIFY(d.monitorTapMask != 0);

    // The move as the engine arms it: the stage handed over, the crossfade from the old mix.
    engine.outputs.lanes[0].mixKey = kLiveMix;
    const zolv::session::GraphMix live = spec.mixes[1];
    QVERIFY(private_audio::commitMonitorHandover(*d.monitorStage, kMonitorMix, kLiveMix,
                                                 d.graphBlock->mixOutputDelayFrames(*d.installedGraph, kLiveMix), 0, &live)
                .possible);
    d.crossfadeOldMixKey = kMonitorMix;
    d.crossfadeExpectedMixKey = kLiveMix;
    d.crossfadeProgress = 0;
    for (int block = 0; block < kBlocks; ++block)
        QVERIFY(d.processBlock(kBlock));
    QVERIFY(d.monitorTapMask != 0);

    // The monitor lane: 0.2 before the move, 0.1 after it, never a step of more than a 240-frame
    // crossfade's (0.1 / 240) between two frames once the stage's delay has filled.
    const std::size_t frames = std::size_t(2 * kBlocks * kBlock);
    const auto left = [&](std::size_t frame) {
        float sample = 0.0f;
        std::memcpy(&sample, &engine.paths[0].lane.storage[8 * frame], sizeof(float));
        return sample;
    };
    float largestStep = 0.0f;
    for (std::size_t frame = kBlocks * kBlock / 2; frame < frames; ++frame)
        largestStep = std::max(largestStep, std::fabs(left(frame) - left(frame - 1)));
    QCOMPARE(left(kBlocks * kBlock - 1), 0.2f);
    QVERIFY(std::fabs(left(frames - 1) - 0.1f) < 1e-6f);
    QVERIFY2(largestStep < 0.001f, qPrintable(QString::number(largestStep)));
}

void TestEngineGraphBlock::blockPathAllocatesNothing()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.inspectedEffectKey.store(0);
    QVERIFY(d.processBlock(240));
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (std::uint32_t frames : {240u, 1024u, 1u, 96u, 480u, 240u}) {
            if (!d.processBlock(frames))
                return;
            engine.drainLanes();
        }
    });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    QCOMPARE(d.processBlocks.load(), std::uint64_t(7));
}

namespace {

// The reference session installed on a session-only engine, past its first block.
bool installedAndWarm(zolv::engine::testing::ReferenceEngine &engine)
{
    if (!engine.graph)
        return false;
    engine.data->sessionOnly.store(1);
    engine.install();
    const bool processed = engine.data->processBlock(240);
    engine.drain();
    return processed;
}

} // namespace

// The benchmarks' reference session through the block path: every heap entry point (the C heap of
// the DSP-module library included) stays untouched.
void TestEngineGraphBlock::referenceBlockPathAllocatesNothing()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
    zolv::engine::testing::ReferenceEngine engine;
    QVERIFY(installedAndWarm(engine));
    WasapiAudio::Data &d = *engine.data;
    bool processed = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (std::uint32_t frames : {240u, 1024u, 1u, 96u, 480u, 240u}) {
            processed = d.processBlock(frames) && processed;
            engine.drain();
        }
    });
    QVERIFY(processed);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

// One engine cycle over the reference session (the due frames worked out, the capture check, the
// blocks) makes no system call: it runs in a child process that traps every one.
void TestEngineGraphBlock::referenceEngineCycleMakesNoSystemCall()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
    zolv::engine::testing::ReferenceEngine engine;
    QVERIFY(installedAndWarm(engine));
    WasapiAudio::Data &d = *engine.data;
    d.qpcFrequency = d.services.clock().qpcFrequency();
    d.lastQpc = d.services.clock().qpc();
    d.nominalBlockFrames.store(kNominalBlockFrames);
    const std::int64_t period = d.qpcFrequency * 240 / 48000;
    const std::uint64_t before = d.processedFrames.load();
    const zolv::testing::SystemCallTrapResult result = zolv::testing::runTrappingSystemCalls([&] {
        bool processed = true;
        for (int cycle = 1; cycle <= 8; ++cycle) {
            processed = d.processDueFrames(std::uint64_t(d.lastQpc + period)) && processed;
            engine.drain();
        }
        return processed && d.processedFrames.load() == before + 8 * 240;
    });
    if (result.childExited && !result.filterAvailable)
        QSKIP("seccomp filters are not available on this machine");
    QVERIFY2(result.childExited, "the child process died of a signal");
    QVERIFY2(result.trappedCall < 0, qPrintable(QStringLiteral("system call %1 in a cycle").arg(result.trappedCall)));
    QVERIFY(result.workSucceeded);
}

namespace {

// Counts the engine thread's heap calls from one timer wake to the next, on the engine thread
// itself (the guard counts per thread): pacing, the due frames through the reference session,
// cycle accounting and the wait in between.
struct EngineThreadGuard {
    zolv::engine::testing::ReferenceEngine *engine = nullptr;
    std::optional<zolv::testing::AllocationScope> scope;
    std::atomic<std::uint64_t> guardedWakes{0};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> frees{0};

    static bool onTick(WasapiAudio::Data &d, void *context)
    {
        auto &guard = *static_cast<EngineThreadGuard *>(context);
        if (!d.installedGraph) {
            guard.engine->install(); // builds on the engine thread, before any counting
            return true;
        }
        if (guard.scope) {
            guard.allocations.fetch_add(guard.scope->allocations());
            guard.frees.fetch_add(guard.scope->frees());
            guard.scope.reset();
            guard.guardedWakes.fetch_add(1);
        }
        guard.engine->drain();
        guard.scope.emplace();
        return true;
    }
    static void onExit(WasapiAudio::Data &, void *context) { static_cast<EngineThreadGuard *>(context)->scope.reset(); }
};

} // namespace

void TestEngineGraphBlock::referenceEngineThreadAllocatesNothing()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
    static const bool isolated = [] {
        zolv::platform::host::processDiscoverySelection().beginRegressionInstall();
        zolv::platform::host::processDiscoverySelection().completeRegressionInstall();
        return true;
    }();
    Q_UNUSED(isolated);
    zolv::engine::testing::ReferenceEngine engine;
    QVERIFY(engine.graph);
    EngineThreadGuard guard;
    guard.engine = &engine;
    FixtureHooks hooks;
    hooks.context = &guard;
    hooks.tick = &EngineThreadGuard::onTick;
    hooks.exit = &EngineThreadGuard::onExit;
    WasapiAudio::Data &d = *engine.data;
    d.fixtureHooks = &hooks;
    d.fixtureMode.store(1);
    WasapiAudio handle = WasapiAudio::borrow(d);
    zolv::session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    QString error;
    QVERIFY2(handle.prepareNativeSessionDefault(settings, error, 0), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(guard.guardedWakes.load() >= 40, 30000); // 5 ms wakes on the real timer
    const std::uint64_t processed = d.processedFrames.load();
    handle.stop();
    QVERIFY(processed >= 40 * 240);
    QCOMPARE(guard.allocations.load(), std::uint64_t(0));
    QCOMPARE(guard.frees.load(), std::uint64_t(0));
}

// Each entry of the table reaches its own query of the graph: the buffers, latencies and taps that
// share a signature are told apart by a mix whose output stage delays and an effect that halves.
void TestEngineGraphBlock::tableAnswersEveryQueryFromTheGraph()
{
    GraphSpec spec = halvedMicrophoneSession();
    spec.mixes[0].limiterEnabled = true;
    spec.mixes[0].limiterTruePeak = true;
    zolv::session::Error error;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(spec, 48000, 1024, &error);
    QVERIFY(graph);
    const GraphBlockOperations &table = sessionGraphBlockOperations();
    QCOMPARE(&table.spec(*graph), &graph->spec());

    constexpr std::uint32_t kFrames = 240;
    const std::vector<float> microphone(2 * kFrames, 0.2f);
    const std::vector<float> music(2 * kFrames, 0.05f);
    const GraphBlockSource sources[] = {{kMicrophone, microphone.data(), 1}, {kMusic, music.data(), 0}};
    for (int block = 0; block < 20; ++block)
        QVERIFY(table.render(*graph, sources, 2, kFrames, 0, nullptr));

    QCOMPARE(table.mixOutputBuffer(*graph, kMonitorMix), graph->mixOutputBuffer(kMonitorMix));
    QCOMPARE(table.mixStageBuffer(*graph, kMonitorMix), graph->mixStageBuffer(kMonitorMix));
    QVERIFY(table.mixStageBuffer(*graph, kMonitorMix) != table.mixOutputBuffer(*graph, kMonitorMix));
    QCOMPARE(table.mixOutputBuffer(*graph, 99), nullptr);
    const std::int32_t latency = table.mixLatencyFrames(*graph, kMonitorMix);
    QCOMPARE(latency, graph->mixLatencyFrames(kMonitorMix));
    QCOMPARE(table.mixOutputDelayFrames(*graph, kMonitorMix), graph->mixOutputDelayFrames(kMonitorMix));
    QVERIFY(table.mixOutputDelayFrames(*graph, kMonitorMix) < latency);

    // Sources by index: the microphone is bit 0, the music bit 1; only the microphone reaches the live mix.
    QCOMPARE(table.routedSourceMask(*graph, kMonitorMix, 3), std::uint64_t(3));
    QCOMPARE(table.routedSourceMask(*graph, kLiveMix, 3), std::uint64_t(1));
    QCOMPARE(table.routedSourceMask(*graph, kMonitorMix, 0), std::uint64_t(0));

    // The monitor without the music: the halved microphone alone; without the microphone: the music.
    std::vector<float> tap(2 * kFrames, 9.0f);
    QCOMPARE(graph->mixStageBuffer(kMonitorMix)[10], 0.15f);
    QVERIFY(table.readMixTap(*graph, kMonitorMix, 2, tap.data(), kFrames, false));
    QCOMPARE(tap[10], 0.1f);
    QVERIFY(table.readMixTap(*graph, kMonitorMix, 1, tap.data(), kFrames, false));
    QCOMPARE(tap[10], 0.05f);
    QVERIFY(!table.readMixTap(*graph, kMonitorMix, 0, tap.data(), kFrames, false));
    QVERIFY(!table.readMixTap(*graph, 99, 1, tap.data(), kFrames, false));

    for (std::uint64_t mix : {kMonitorMix, kLiveMix, std::uint64_t(99)})
        QCOMPARE(table.mixBypassable(*graph, mix), graph->mixBypassable(mix));
    QVERIFY(!table.mixBypassable(*graph, 99));

    // The monitor told to leave the music out renders the microphone alone.
    const std::uint64_t masks[] = {2, 0};
    table.applyMixSourceMasks(*graph, masks, 2);
    for (int block = 0; block < 20; ++block)
        QVERIFY(table.render(*graph, sources, 2, kFrames, 0, nullptr));
    QCOMPARE(graph->mixStageBuffer(kMonitorMix)[10], 0.1f);
    QVERIFY(table.readMixTap(*graph, kMonitorMix, 2, tap.data(), kFrames, true));
    QVERIFY(std::equal(tap.begin(), tap.end(), graph->mixOutputBuffer(kMonitorMix)));
}

void TestEngineGraphBlock::snapshotCarriesTheInspectedEffectsProbe()
{
    GraphEngine engine(halvedMicrophoneSession());
    WasapiAudio::Data &d = *engine.data;
    // Without an inspected effect the probe stays empty.
    QVERIFY(d.processBlock(240));
    auto snapshot = std::make_unique<MeterSnapshot>();
    QVERIFY(d.meterRing.pop(*snapshot));
    QCOMPARE(snapshot->analysisProbe.effectKey, std::uint64_t(0));
    QVERIFY(!snapshot->analysisProbe.matched);

    d.inspectedEffectKey.store(kHalvingEffect);
    QVERIFY(d.processBlock(240));
    QVERIFY(d.meterRing.pop(*snapshot));
    QCOMPARE(snapshot->analysisProbe.effectKey, kHalvingEffect);
    QVERIFY(snapshot->analysisProbe.matched);
    QCOMPARE(snapshot->analysisProbe.blockFrames, 240u);
    // The stage's input is the microphone's tone, its output half of it.
    QVERIFY(snapshot->analysisProbe.input.peakLeft > 0.1f);
    QVERIFY(std::abs(snapshot->analysisProbe.output.peakLeft - 0.5f * snapshot->analysisProbe.input.peakLeft) < 1e-6f);
    QVERIFY(!snapshot->duckProbe.matched);

    WasapiAudio::Data::resetMeterSnapshot(*snapshot);
    QCOMPARE(snapshot->analysisProbe.effectKey, std::uint64_t(0));
    QCOMPARE(snapshot->analysisProbe.transformStatus.targetMidi, -1);
    QCOMPARE(snapshot->duckProbe.telemetry.detectorDb, -180.0f);
}

// Every ring slot once held the graph's records; snapshots taken without a graph through the same
// slots count none and leave every record empty.
void TestEngineGraphBlock::reusedSnapshotSlotsCarryNoOldRecords()
{
    GraphEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto snapshot = std::make_unique<MeterSnapshot>();
    for (std::uint64_t block = 0; block < 2 * kMeterSnapshotSlots; ++block) {
        QVERIFY(d.processBlock(240));
        engine.drainLanes();
        QVERIFY(d.meterRing.pop(*snapshot));
        QCOMPARE(snapshot->mixMeterCount, std::uint64_t(2));
    }
    d.installedGraph = nullptr;
    d.installedGraphKey.store(0);
    d.sessionOnly.store(0); // the built-in voice chain runs instead
    for (std::uint64_t block = 0; block < 2 * kMeterSnapshotSlots; ++block) {
        QVERIFY(d.processBlock(240));
        engine.drainLanes();
        QVERIFY(d.meterRing.pop(*snapshot));
        QCOMPARE(snapshot->channelMeterCount + snapshot->mixMeterCount + snapshot->sendMeterCount, std::uint64_t(0));
        for (const auto *records : {snapshot->channelMeters.data(), snapshot->mixMeters.data(), snapshot->sendMeters.data()})
            for (std::size_t i = 0; i < 2; ++i) {
                QCOMPARE(records[i].id, std::uint64_t(0));
                QCOMPARE(records[i].output.peakLeft, 0.0f);
                QCOMPARE(records[i].meteredFrames, std::uint64_t(0));
            }
        QCOMPARE(snapshot->sendMeters[2].id, std::uint64_t(0));
    }
}

} // namespace test_engine_graph_block

QTEST_GUILESS_MAIN(test_engine_graph_block::TestEngineGraphBlock)
#include "test_engine_graph_block.moc"
