/*
 * Drives processBlock() of an engine record directly on the test thread and checks what lands in
 * the output lanes, the meter and analysis rings and the counters. BlockEngine builds the record:
 * it wires the voice chain, the monitor stage and an optional output plan, and can add a fake
 * graph or a pending monitor handover. Each test changes a few fields of that record, runs blocks
 * of a chosen length and reads the results back from the same fields. Tests that lend the record
 * an input plan from their own stack take the pointer back before they end. Timing and slot masks
 * are tested by calling the engine's helper for them without running a block.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/voice/voice_chain.h"
#include "direct_endpoints.h"
#include "fake_session_graph.h"
#include "fixtures/allocation_counter.h"

#include <QTest>

#include <cstring>
#include <memory>

namespace test_engine_block {

using namespace zolv::engine;
using zolv::engine::testing::FakeSessionGraph;
using zolv::engine::testing::openMixSettings;
namespace host = zolv::platform::host;

namespace {

// These keys tie the pieces together: the same values go into the engine record, the output lanes,
// the graph spec and the test input lanes. A lane whose key differs from the record's would no
// longer stand for that source or mix.
constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMonitorMix = 30;
constexpr std::uint64_t kLiveMix = 40;

// An engine record set up as a running session leaves it for the block path, driven on the test
// thread: the voice chain, the main monitor stage, and an output plan of `lanes` lanes on running
// paths (lane 0 the main monitor when `withMonitor`).
class BlockEngine
{
public:
    // With the default of 0 lanes the constructor leaves `plan` null and the record without an
    // output plan, which the silence tests rely on. Both path() and armHandover() dereference
    // `plan`, so they need at least one lane.
    explicit BlockEngine(std::size_t lanes = 0, bool withMonitor = false)
        : data(makeEngineData(&privacy))
    {
        data->mixSettings = openMixSettings();
        data->voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        data->voiceChain->applySettings(data->mixSettings);
        data->mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        // The record keeps the stage twice: the shared pointer owns it and this raw pointer is a
        // view of it. Replacing the owner means setting this pointer again.
        data->monitorStage = data->mainMonitorStage.get();
        data->monitorMixKey = kMonitorMix;
        data->liveMixKey = kLiveMix;
        data->microphoneSourceKey = kMicrophone;
        // Shared mode without sessionOnly: blocks without an input plan take the microphone from the
        // engine's own capture endpoint.
        zolv::engine::testing::giveDirectEndpoints(*data);
        if (lanes == 0)
            return;
        plan = std::make_shared<OutputPlan>();
        for (std::size_t i = 0; i < lanes; ++i) {
            auto path = std::make_shared<OutputPath>();
            // The path counts as running although no render thread exists. Nothing drains the
            // lanes, so each successful push leaves its bytes in place and write positions simply
            // add up.
            path->running.store(1);
            path->startFlag.store(1);
            const bool monitor = withMonitor && i == 0;
            // The lane stores a raw pointer while `plan->paths` holds the ownership, so the
            // pointer must be taken here, before `path` is moved away below. With (2, true) lane 0
            // gets key 30 and monitor flag 1, and lane 1 gets key 40 and flag 0.
            plan->lanes.push_back({path.get(), monitor ? kMonitorMix : kLiveMix, std::uint8_t(monitor ? 1 : 0), 0});
            plan->paths.push_back(std::move(path));
        }
        // The map entry keeps the plan alive for the record, and the current plan is a raw pointer
        // to the same object. The current key has to equal the map key, 1, because armHandover()
        // copies it into the handover record.
        data->outputPlans[1] = plan;
        data->currentOutputPlan = plan.get();
        data->currentOutputPlanKey = 1;
    }

    // Mix 0 is the monitor mix and mix 1 the live mix, under the same keys the output lanes use.
    // The graph key 77 turns up again as the binding key of the meter snapshots.
    void installGraph()
    {
        graph.spec.sources = {{kMicrophone, true}};
        graph.spec.mixes.resize(2);
        graph.spec.mixes[0].id = kMonitorMix;
        graph.spec.mixes[1].id = kLiveMix;
        data->graphBlock = &zolv::engine::testing::fakeGraphOperations();
        data->installedGraph = graph.asSessionGraph();
        data->installedGraphKey.store(77);
    }

    OutputPath &path(std::size_t lane) { return *plan->lanes[lane].path; }

    // Arms a monitor handover on the main lane's path (owned under token 5 of ownership
    // generation 9, owner 3 generation 2) that completes after `frames` frames.
    void armHandover(std::uint64_t frames)
    {
        // The ownership word and the owner state must name the same token, 5, as the record below.
        // A test breaks the handover by changing just one of them.
        OutputPath &main = path(0);
        main.ownershipWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 9));
        main.ownerState = std::make_unique<AudioOwnerState>();
        main.ownerState->ownerId = 3;
        main.ownerState->generation = 2;
        main.ownerState->state.store(owner::armedState(5));
        HandoverRecord &record = main.pendingHandover.record;
        record.id = 1;
        // The counter, generation and keys are copied as they stand now. Call this once the plan,
        // and the graph if there is one, is in place, or the record would describe an earlier
        // setup.
        record.laneCounter = main.laneResetCounter.load();
        record.appliedGeneration = data->appliedGeneration.load();
        record.graphKey = data->installedGraphKey.load();
        record.planKey = data->currentOutputPlanKey;
        record.ownerId = 3;
        record.ownerGeneration = 2;
        record.token = 5;
        record.ownershipGeneration = 9;
        main.pendingHandover.remainingFrames = frames;
        // The state word packs the record id above three low bits of state: id 1 requested is 1 *
        // 8 + 1 = 9, and the same id cancelled is 1 * 8 + 4 = 12.
        main.handoverState.store(record.id * 8 + 1); // requested
    }

    // Declared before `data`, so the byte is initialised before its address goes to
    // makeEngineData() and is still there while the record is being destroyed.
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::shared_ptr<OutputPlan> plan;
    FakeSessionGraph graph;
};

void fill(StereoBlock &block, float value)
{
    block.fill(value);
}

} // namespace

class TestEngineBlock : public QObject
{
    Q_OBJECT

private slots:
    void silenceRuleTouchesNoCounter_data();
    void silenceRuleTouchesNoCounter();
    void blockOutsideItsRangeFails_data();
    void blockOutsideItsRangeFails();
    void lanesReceiveTheirMixes();
    void overflowingLaneDropsOnlyItsBlock();
    void outputMutedSendsSilenceButMetersShowSources();
    void blockTimingStatistics_data();
    void blockTimingStatistics();
    void fullMeterRingDropsNewSnapshots();
    void meterSnapshotCarriesTheGraphMeters();
    void monitorVolumeZeroSilencesOnlyTheMonitor();
    void activeSlotMasks();
    void blockPathAllocatesNothing_data();
    void blockPathAllocatesNothing();
    void handoverPublishedTheBlockAfterItsCountdown();
    void handoverThatCannotCompleteIsCancelled_data();
    void handoverThatCannotCompleteIsCancelled();
};

void TestEngineBlock::silenceRuleTouchesNoCounter_data()
{
    QTest::addColumn<bool>("sessionOnly");
    QTest::addColumn<int>("mode");

    // The two rows reach the silent path by different routes: a session that has neither graph nor
    // plans, and mode 1 with sessionOnly off.
    QTest::newRow("session without graph and plans") << true << 0;
    QTest::newRow("exclusive without graph") << false << 1;
}

void TestEngineBlock::silenceRuleTouchesNoCounter()
{
    QFETCH(bool, sessionOnly);
    QFETCH(int, mode);

    BlockEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.sessionOnly.store(sessionOnly ? 1 : 0);
    d.mode.store(mode);
    // The blocks start at full scale so that a written zero can be told from a sample nobody
    // touched.
    fill(d.monitorBlock, 1.0f);
    fill(d.liveBlock, 1.0f);
    fill(d.silenceBlock, 1.0f);
    QVERIFY(d.processBlock(240));
    for (StereoBlock *block : {&d.monitorBlock, &d.liveBlock, &d.silenceBlock}) {
        // 240 stereo frames fill samples 0 to 479. Sample 479 is the right channel of the last
        // frame and must be cleared, while 480 belongs to frame 240 and must survive.
        QCOMPARE((*block)[479], 0.0f);
        QCOMPARE((*block)[480], 1.0f); // only n frames
    }
    // The silent block reports success yet leaves no trace in the statistics: no frames, no block
    // count, no meter or analysis entry, and the smallest block still at its unset value.
    QCOMPARE(d.processedFrames.load(), std::uint64_t(0));
    QCOMPARE(d.processBlocks.load(), std::uint64_t(0));
    QCOMPARE(d.smallestBlockFrames.load(), kSmallestBlockUnset);
    QVERIFY(d.meterRing.empty());
    QVERIFY(d.analysisRing.empty());
    QCOMPARE(d.analysisSequence, std::uint64_t(0));
}

void TestEngineBlock::blockOutsideItsRangeFails_data()
{
    QTest::addColumn<std::uint32_t>("frames");
    // The two lengths sit just outside the accepted range. Blocks of 1 and 1024 frames succeed in
    // blockPathAllocatesNothing().
    QTest::newRow("0 frames") << 0u;
    QTest::newRow("1025 frames") << 1025u;
}

void TestEngineBlock::blockOutsideItsRangeFails()
{
    QFETCH(std::uint32_t, frames);
    BlockEngine engine(1);
    WasapiAudio::Data &d = *engine.data;
    // An armed owner whose token matches the word gives the failure a place to be recorded. The
    // check further down that its step has left the quiet state depends on this setup.
    d.ownerState = std::make_unique<AudioOwnerState>();
    d.ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 1));
    d.ownerState->state.store(owner::armedState(5));
    QVERIFY(!d.processBlock(frames));
    QCOMPARE(d.hresult.load(), host::E_INVALIDARG);
    // A wrong block length is a fault of the caller and not of a device, so the failure is flagged
    // as non-device besides setting the result code.
    QCOMPARE(d.nonDeviceFailure.load(), std::uint8_t(1));
    QVERIFY(owner::stepOf(d.ownerState->state.load()) != owner::kStepQuiet);
    QCOMPARE(d.processedFrames.load(), std::uint64_t(0));
}

void TestEngineBlock::lanesReceiveTheirMixes()
{
    BlockEngine engine(2, true);
    engine.installGraph();
    WasapiAudio::Data &d = *engine.data;
    d.sessionOnly.store(1);
    // An empty input plan is enough to take the session off its silent path: the graph supplies
    // the audio, so no capture lane is needed.
    InputPlan inputs;
    d.currentInputPlan = &inputs;
    QVERIFY(d.processBlock(240));
    // The second block has a different length on purpose. Lane positions count bytes, 8 per stereo
    // float frame, so 240 + 16 = 256 frames put both lanes at 2048.
    QVERIFY(d.processBlock(16));
    for (std::size_t lane = 0; lane < 2; ++lane)
        QCOMPARE(engine.path(lane).lane.writePosition.load(), std::uint64_t(256 * 8));
    // The live lane carries the graph's live mix untouched; the monitor lane went through the
    // monitor limiter (whose look-ahead delays it).
    float sample = 0.0f;
    // Lane storage is bytes, so the float is copied out instead of read through a cast pointer.
    // Offset 8 * 100 is the left sample of frame 100, well inside the first block.
    std::memcpy(&sample, &engine.path(1).lane.storage[8 * 100], sizeof(float));
    QCOMPARE(sample, 0.25f);
    QCOMPARE(d.processedFrames.load(), std::uint64_t(256));
    QCOMPARE(d.processBlocks.load(), std::uint64_t(2));
    // The last, largest and smallest lengths are kept separately: after 240 and then 16 frames
    // they read 16, 240 and 16.
    QCOMPARE(d.lastBlockFrames.load(), 16u);
    QCOMPARE(d.largestBlockFrames.load(), 240u);
    QCOMPARE(d.smallestBlockFrames.load(), 16u);
    QCOMPARE(d.graphPresent.load(), std::uint8_t(1));
    QCOMPARE(engine.graph.renderedBlocks, (std::vector<std::uint32_t>{240, 16}));
    // `inputs` was declared after `engine` and is destroyed first, so the record must let go of
    // the pointer before the test returns.
    d.currentInputPlan = nullptr;
}

void TestEngineBlock::overflowingLaneDropsOnlyItsBlock()
{
    BlockEngine engine(2);
    WasapiAudio::Data &d = *engine.data;
    // Lane 0 has room for 100 frames only.
    engine.path(0).lane.writePosition.store(kLaneRingBytes - 100 * 8);
    // The block needs 240 * 8 = 1920 bytes and lane 0 has 800 free. Nothing is written in part:
    // the position stays put, the overflow and reset counters each step by one, and processBlock()
    // still succeeds because lane 1 took its block.
    QVERIFY(d.processBlock(240));
    QCOMPARE(engine.path(0).overflowCount.load(), std::uint64_t(1));
    QCOMPARE(engine.path(0).laneResetCounter.load(), std::uint64_t(1));
    QCOMPARE(engine.path(0).lane.writePosition.load(), std::uint64_t(kLaneRingBytes - 100 * 8));
    QCOMPARE(engine.path(1).overflowCount.load(), std::uint64_t(0));
    QCOMPARE(engine.path(1).laneResetCounter.load(), std::uint64_t(0));
    QCOMPARE(engine.path(1).lane.writePosition.load(), std::uint64_t(240 * 8));
    QCOMPARE(engine.path(1).lastPushFrames.load(), std::uint64_t(240));
    // A path that does not run is skipped and counts as written.
    engine.path(1).running.store(0);
    QVERIFY(d.processBlock(240));
    QCOMPARE(engine.path(1).lane.writePosition.load(), std::uint64_t(240 * 8));
    QCOMPARE(engine.path(1).overflowCount.load(), std::uint64_t(0));
}

void TestEngineBlock::outputMutedSendsSilenceButMetersShowSources()
{
    BlockEngine engine(2, true);
    WasapiAudio::Data &d = *engine.data;
    d.mixSettings.outputMuted = true;
    InputPlan inputs;
    auto capture = std::make_unique<InputCapture>();
    auto lane = std::make_unique<InputLane>();
    // The block path finds the microphone by this key, so it must equal the record's
    // microphoneSourceKey for the 0.5 samples to reach the meters.
    lane->sourceKey = kMicrophone;
    lane->block.fill(0.5f);
    capture->lanes.push_back(std::move(lane));
    inputs.captures.push_back(std::move(capture));
    d.currentInputPlan = &inputs;
    // Muting acts on what is sent, after the source levels are taken. Both lanes carry 128 * 8 =
    // 1024 zero bytes while the snapshot still shows the microphone at 0.5.
    QVERIFY(d.processBlock(128));
    for (std::size_t path = 0; path < 2; ++path)
        for (std::size_t byte = 0; byte < 128 * 8; ++byte)
            QCOMPARE(engine.path(path).lane.storage[byte], std::uint8_t(0));
    MeterSnapshot snapshot;
    QVERIFY(d.meterRing.pop(snapshot));
    QCOMPARE(snapshot.channelPeaks[0], 0.5f);
    QCOMPARE(snapshot.channelPeaks[1], 0.5f);
    QCOMPARE(snapshot.sourcePeaks[0], 0.5f);
    QCOMPARE(snapshot.sourcePeaks[1], 0.0f);
    // The position counts frames including the block just processed, so the first snapshot of 128
    // frames reads 128 and not 0.
    QCOMPARE(snapshot.framePosition, std::uint64_t(128));
    QCOMPARE(snapshot.blockFrames, 128u);
    d.currentInputPlan = nullptr;
}

void TestEngineBlock::blockTimingStatistics_data()
{
    QTest::addColumn<std::uint32_t>("frames");
    QTest::addColumn<quint64>("elapsedUs");
    QTest::addColumn<int>("bin");
    QTest::addColumn<bool>("budgetMiss");

    // Bins are 50 us wide and the last one, 200, collects everything longer: 49 / 50 gives bin 0,
    // 50 / 50 gives 1, 9999 / 50 gives 199, and a whole second is clamped to 200.
    QTest::newRow("49 us") << 240u << quint64(49) << 0 << false;
    QTest::newRow("50 us") << 240u << quint64(50) << 1 << false;
    QTest::newRow("9,999 us") << 480u << quint64(9999) << 199 << false;
    QTest::newRow("10,049 us") << 1024u << quint64(10049) << 200 << false;
    QTest::newRow("a second") << 1024u << quint64(1000000) << 200 << true;
    // The budget is the playing time of the block at 48 kHz. 1024 frames last 21,333.3 us, so
    // 21,333 is in time and 21,334 is a miss. One frame lasts 20.8 us, which puts the limit
    // between 20 and 21.
    QTest::newRow("1024 frames in 21,333 us") << 1024u << quint64(21333) << 200 << false;
    QTest::newRow("1024 frames in 21,334 us") << 1024u << quint64(21334) << 200 << true;
    QTest::newRow("1 frame in 20 us") << 1u << quint64(20) << 0 << false;
    QTest::newRow("1 frame in 21 us") << 1u << quint64(21) << 0 << true;
}

void TestEngineBlock::blockTimingStatistics()
{
    QFETCH(std::uint32_t, frames);
    QFETCH(quint64, elapsedUs);
    QFETCH(int, bin);
    QFETCH(bool, budgetMiss);

    BlockEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.recordBlockTiming(frames, elapsedUs);
    // The bin is checked before the two further calls below, which take 0 us and would add to bin
    // 0 as well.
    QCOMPARE(d.processHistogram[std::size_t(bin)].load(), std::uint64_t(1));
    QCOMPARE(d.processBudgetMisses.load(), std::uint64_t(budgetMiss ? 1 : 0));
    QCOMPARE(d.processWorstUs.load(), std::uint64_t(elapsedUs));
    QCOMPARE(d.smallestBlockFrames.load(), frames);
    QCOMPARE(d.largestBlockFrames.load(), frames);
    // The longest and the shortest block follow with no elapsed time. They must widen the length
    // range to its limits and raise the block count to 3, but leave the worst time as it was.
    d.recordBlockTiming(kMaxBlockFrames, 0);
    d.recordBlockTiming(1, 0);
    QCOMPARE(d.smallestBlockFrames.load(), 1u);
    QCOMPARE(d.largestBlockFrames.load(), kMaxBlockFrames);
    QCOMPARE(d.lastBlockFrames.load(), 1u);
    QCOMPARE(d.processBlocks.load(), std::uint64_t(3));
    QCOMPARE(d.processWorstUs.load(), std::uint64_t(elapsedUs));
}

void TestEngineBlock::fullMeterRingDropsNewSnapshots()
{
    BlockEngine engine(1);
    WasapiAudio::Data &d = *engine.data;
    // 129 blocks are one more than the meter ring holds, so exactly one snapshot is dropped.
    for (int block = 0; block < 129; ++block)
        QVERIFY(d.processBlock(16));
    QCOMPARE(d.meterRing.size(), std::uint64_t(kMeterSnapshotSlots));
    QCOMPARE(d.meterDrops.load(), std::uint64_t(1));
    // The oldest unread snapshots stay as they were written.
    MeterSnapshot first;
    QVERIFY(d.meterRing.pop(first));
    QCOMPARE(first.framePosition, std::uint64_t(16));
    // The last slot holds block 128, at frame 128 * 16 = 2048. Had the 129th block overwritten
    // anything, a position of 2064 would appear in the ring.
    QCOMPARE(d.meterRing.entries[kMeterSnapshotSlots - 1].framePosition, std::uint64_t(128 * 16));
    // The analysis ring (8 slots, no analyzer reading) drops the rest.
    QCOMPARE(d.analysisRing.size(), std::uint64_t(kAnalysisSlots));
    // With 8 slots filled, 129 - 8 = 121 analysis entries are dropped. Slot 0 still has sequence
    // 1, so here too the newcomer gives way and not the oldest entry.
    QCOMPARE(d.analysisDrops.load(), std::uint64_t(129 - kAnalysisSlots));
    QCOMPARE(d.analysisRing.entries[0].sequence, std::uint64_t(1));
}

void TestEngineBlock::meterSnapshotCarriesTheGraphMeters()
{
    BlockEngine engine(1);
    engine.installGraph();
    WasapiAudio::Data &d = *engine.data;
    // Set before the block runs, because the snapshot takes over the applied sequence as it is
    // while the block is processed.
    d.appliedSequence.store(9);
    QVERIFY(d.processBlock(64));
    MeterSnapshot snapshot;
    QVERIFY(d.meterRing.pop(snapshot));
    QCOMPARE(snapshot.bindingKey, std::uint64_t(77));
    QCOMPARE(snapshot.appliedSequence, std::uint64_t(9));
    // The count follows the graph's two mixes, and the 0.25 peaks below are the level the fake
    // graph renders.
    QCOMPARE(snapshot.mixMeterCount, std::uint64_t(2));
    QCOMPARE(snapshot.monitorStrip.output.peakLeft, 0.25f);
    QCOMPARE(snapshot.liveStrip.output.peakRight, 0.25f);
    QCOMPARE(snapshot.monitorPeak, 0.25f);
    QCOMPARE(snapshot.monitorStageLatency, std::uint32_t(d.monitorStage->reportedLatency));
    // Without an inspected effect the graph hands the analyzer nothing.
    QVERIFY(d.analysisRing.empty());
    QCOMPARE(d.analysisDrops.load(), std::uint64_t(0));
}

void TestEngineBlock::monitorVolumeZeroSilencesOnlyTheMonitor()
{
    BlockEngine engine(1);
    engine.installGraph();
    WasapiAudio::Data &d = *engine.data;
    d.previewGain.store(0.0f);
    QVERIFY(d.processBlock(256));
    // 256 stereo frames are 512 samples. Even the first must be zero, although the ramped gain of
    // a new engine starts at 1.0.
    for (std::size_t i = 0; i < 512; ++i)
        QCOMPARE(d.monitorBlock[i], 0.0f);
    QCOMPARE(d.liveBlock[0], 0.25f);
    QCOMPARE(d.previewGainRamped.load(), 0.0f);

    // Back to full volume: ramped at most 1/240 per frame.
    d.previewGain.store(1.0f);
    // 120 frames at 1/240 each bring the gain from 0 to 0.5, half way back. The small tolerance
    // absorbs the rounding of stepping in floats.
    QVERIFY(d.processBlock(120));
    QVERIFY(std::fabs(d.previewGainRamped.load() - 0.5f) < 1e-4f);
}

void TestEngineBlock::activeSlotMasks()
{
    BlockEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.effectSlots[0].active = 1;
    d.effectSlots[0].cueIndex = 3;
    d.effectSlots[2].active = 1;
    // A cue takes two neighbouring bits, cueIndex * 2 plus the preview flag. Cue 3 without preview
    // is bit 6, and cue 31 with preview is bit 63, the top of the 64-bit mask.
    d.effectSlots[2].cueIndex = 31;
    d.effectSlots[2].preview = 1;
    d.effectSlots[5].active = 1; // no cue
    d.effectSlots[6].cueIndex = 4; // not active
    d.publishActiveSlotMask();
    // Bits 0, 2 and 5 mark the active slots. Slot 5 counts as occupied although it has no cue, and
    // slot 6 has a cue but is not active, so it appears in neither mask.
    QCOMPARE(d.occupiedSlotMask.load(), std::uint8_t(0b100101));
    QCOMPARE(d.playingCueMask.load(), (std::uint64_t(1) << 6) | (std::uint64_t(1) << 63));
}

void TestEngineBlock::blockPathAllocatesNothing_data()
{
    QTest::addColumn<bool>("withGraph");
    QTest::newRow("voice chain") << false;
    QTest::newRow("session graph") << true;
}

void TestEngineBlock::blockPathAllocatesNothing()
{
    QFETCH(bool, withGraph);
    BlockEngine engine(3, true);
    if (withGraph)
        engine.installGraph();
    WasapiAudio::Data &d = *engine.data;
    // The first block runs outside the count, so that one-time allocations do not disturb the
    // measurement.
    QVERIFY(d.processBlock(240)); // warm
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        // The lengths go up and down between 1 and 1024 frames, so a buffer sized to the previous
        // block would show up as an allocation. A failing block ends the loop early.
        for (std::uint32_t frames : {240u, 1024u, 1u, 96u, 512u})
            if (!d.processBlock(frames))
                return;
    });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    // One warm block and five counted ones make 6. This is what proves that the loop above ran to
    // its end.
    QCOMPARE(d.processBlocks.load(), std::uint64_t(6));
}

// The countdown of 300 frames ends in the second 240-frame block; the third block publishes the
// completion with the lane position from before its own push, once.
void TestEngineBlock::handoverPublishedTheBlockAfterItsCountdown()
{
    BlockEngine engine(1, true);
    WasapiAudio::Data &d = *engine.data;
    // 300 frames leave 60 after the first 240-frame block, and the second takes the remainder to 0
    // without wrapping below it. Completion is not announced in that same block.
    engine.armHandover(300);
    OutputPath &main = engine.path(0);
    QVERIFY(d.processBlock(240));
    QVERIFY(d.processBlock(240));
    QCOMPARE(main.pendingHandover.remainingFrames, std::uint64_t(0));
    QVERIFY(main.handoverCompletions.empty());
    QVERIFY(d.processBlock(240));
    QCOMPARE(main.handoverCompletions.size(), std::uint64_t(1));
    HandoverRecord published;
    QVERIFY(main.handoverCompletions.pop(published));
    QCOMPARE(published.id, std::uint64_t(1));
    QCOMPARE(published.token, 5u);
    // The published position is 2 * 240 * 8 = 3840, where the third block begins in the lane. By
    // the time the test looks, that block's own push has moved the lane on to 5760.
    QCOMPARE(published.position, std::uint64_t(2 * 240 * 8));
    QCOMPARE(main.lane.writePosition.load(), std::uint64_t(3 * 240 * 8));
    QCOMPARE(main.handoverPublished, std::uint8_t(1));
    // A further block must not announce the handover again, even though its record is still
    // pending. The published flag checked above marks it as already announced.
    QVERIFY(d.processBlock(240));
    QVERIFY(main.handoverCompletions.empty());
    QCOMPARE(main.pendingHandover.record.id, std::uint64_t(1)); // until the render side confirms it
    QCOMPARE(main.laneResetCounter.load(), std::uint64_t(0));
}

void TestEngineBlock::handoverThatCannotCompleteIsCancelled_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("blockSucceeds");
    QTest::addColumn<quint64>("laneResets");
    // An overflowing lane restarts itself; the cancel adds no restart of its own.
    QTest::newRow("the lane overflows") << "overflow" << true << 1ull;
    // A handover the path's owner no longer backs is settled away before the block, restarting the lane.
    QTest::newRow("the owner's token moved on") << "token" << true << 1ull;
    // Two unread completions: the engine fails, and the cancel restarts the lane.
    QTest::newRow("the completion ring is full") << "completions" << false << 1ull;
}

void TestEngineBlock::handoverThatCannotCompleteIsCancelled()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, blockSucceeds);
    QFETCH(quint64, laneResets);
    BlockEngine engine(1, true);
    WasapiAudio::Data &d = *engine.data;
    // A countdown of 0 makes the very first block try to publish, which it must do to meet the
    // full ring. With 300 the single 240-frame block ends while the countdown is still running, so
    // the other two obstacles strike a waiting handover.
    engine.armHandover(obstacle == "completions" ? 0 : 300);
    OutputPath &main = engine.path(0);
    if (obstacle == "overflow")
        main.lane.writePosition.store(kLaneRingBytes - 100 * 8);
    // The word moves to token 6 within the same ownership generation 9, while the record and the
    // owner state still say 5.
    if (obstacle == "token")
        main.ownershipWord->store(ownership::composeWord(0, 6, 9));
    if (obstacle == "completions") {
        // Two empty records fill the completion ring, so the handover's own push finds no slot.
        QVERIFY(main.handoverCompletions.push(HandoverRecord{}));
        QVERIFY(main.handoverCompletions.push(HandoverRecord{}));
    }
    QCOMPARE(d.processBlock(240), blockSucceeds);
    QCOMPARE(main.handoverState.load(), std::uint64_t(1 * 8 + 4)); // cancelled
    // Record id 0 means that nothing is pending. Cancelling clears the record, whereas a published
    // handover keeps its id.
    QCOMPARE(main.pendingHandover.record.id, std::uint64_t(0));
    QCOMPARE(main.laneResetCounter.load(), std::uint64_t(laneResets));
    QCOMPARE(d.hresult.load(), blockSucceeds ? 0 : host::E_OUTOFMEMORY);
}

} // namespace test_engine_block

QTEST_GUILESS_MAIN(test_engine_block::TestEngineBlock)
#include "test_engine_block.moc"
