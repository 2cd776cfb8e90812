/*
 * Drives the calibration capture from both ends on one thread: CalibrationEngine plays the
 * producer that queues source blocks, and a borrowed WasapiAudio arms, takes and discards them.
 * The checks cover lost blocks, mutes, discards, the choice of source and withdrawal. They read
 * three pieces of shared state: the queue's size, the armed keys and a generation counter that
 * must move on an interruption and stay put otherwise. The steps run in a fixed order, because
 * several rely on the arm or the input level left by the one before.
 */
#include "apps/engine/selftest/calibration_privacy_contract.h"

#include "core/audio/engine/block/graph_block_operations.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace zolv::engine {

namespace calibration_privacy {

constexpr std::uint64_t kMicrophoneKey = 1;
constexpr std::uint64_t kOtherSourceKey = 2;
constexpr std::uint64_t kGraphKey = 11;
constexpr std::uint32_t kInputFrames = 256;
// Must be a multiple of every period tested, or the total would overshoot: 384000 / 96 = 4000
// blocks, 384000 / 240 = 1600 blocks.
constexpr std::uint64_t kCoveredFrames = 384000; // 8 s at 48 kHz
constexpr std::uint64_t kFirstPollFrames = 4800;  // 100 ms
constexpr std::uint64_t kPollStepFrames = 2400;   // 50 ms

// Check numbers: the step times ten plus the check within it.
enum Check {
    kSetUp = 1,
    kFirstArm = 11,
    kFirstBlock = 12,
    kCoverageArm = 21,
    kCoverageBlock = 22,
    kCoverageLoss = 23,
    kCoverageTotal = 24,
    kMutedQueued = 31,
    kMutedDetached = 32,
    kUnmutedResumed = 33,
    kMutedRearm = 34,
    kDiscardBlock = 41,
    kDiscardEmpty = 42,
    kOtherArm = 51,
    kUnarmedQueued = 52,
    kArmedBlock = 53,
    kLateBlockKept = 61,
    kKeptArmGeneration = 71,
    kWithdrawn = 72,
    kWithdrawnQueued = 73,
    kRearmBlock = 81,
};

// Flushes stdout first so that progress lines already printed appear before the failure line.
// Returns false so that callers can return it directly.
bool failedAt(int check)
{
    std::fflush(stdout);
    std::fprintf(stderr, "calibration privacy contract failed at %d\n", check);
    std::fflush(stderr);
    return false;
}

bool expect(bool holds, int check)
{
    return holds || failedAt(check);
}

// The source ids must equal the keys used for arming. Both sources share one channel, so the
// choice between them rests on the armed key alone.
session::GraphSpec calibrationGraph()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kMicrophoneKey});
    spec.sources.push_back({.id = kOtherSourceKey});
    session::GraphChannel channel;
    channel.id = 3;
    channel.sourceIds = {kMicrophoneKey, kOtherSourceKey};
    spec.channels.push_back(channel);
    session::GraphMix mix;
    mix.id = 4;
    spec.mixes.push_back(mix);
    session::GraphSend send;
    send.id = 5;
    send.channelId = 3;
    send.mixId = 4;
    spec.sends.push_back(send);
    return spec;
}

// The contract's engine: engine data on the contract's own privacy byte, running, with a voice
// chain and a graph whose sources are the two keys. Stopped and released on every exit.
struct CalibrationEngine {
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    // Holds 256 stereo frames, so produce must not be asked for more than kInputFrames.
    std::array<float, 2 * kInputFrames> input{};
    session::MixSettings settings;

    ~CalibrationEngine()
    {
        // The data stays empty until setUp fills it, and there is nothing to stop before that.
        if (!data)
            return;
        data->stop();
        // This raw pointer refers to a graph owned by the map below, so it is cleared before the
        // map lets the graph go.
        data->installedGraph = nullptr;
        data->graphs.clear();
    }

    // The two writes the engine's settings command makes: its own copy and the voice chain's.
    void applySettings()
    {
        data->mixSettings = settings;
        data->voiceChain->applySettings(settings);
    }

    void fillInput(float value) { input.fill(value); }

    // The engine thread's producer step for one source block, on a block's fresh source list.
    void produce(std::uint64_t key, std::uint32_t frames)
    {
        BlockSourceList sources;
        data->queueCalibrationBlock(sources, key, input.data(), frames, true);
    }

    std::uint64_t queued() const { return data->calibrationQueue.size(); }
    // Tests compare two readings of this counter instead of a fixed value: equal means no
    // interruption, larger means one happened.
    std::uint64_t generation() const { return data->calibrationGeneration.load(); }
};

bool setUp(CalibrationEngine &engine)
{
    engine.data = makeEngineData(&engine.privacy);
    WasapiAudio::Data &data = *engine.data;
    data.running.store(1);
    data.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    session::initVoiceChainDefaults(engine.settings);
    engine.settings.micMuted = false;
    engine.settings.emergency = false;
    engine.settings.previewLive = false;
    engine.settings.microphoneNoiseGate = false;
    engine.applySettings();
    data.graphBlock = &sessionGraphBlockOperations();
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(calibrationGraph(), 48000, 1024);
    if (!expect(graph != nullptr, kSetUp))
        return false;
    // The raw pointer is taken before the move below, which leaves the local pointer empty.
    data.installedGraph = graph.get();
    data.graphs[kGraphKey] = std::move(graph);
    engine.fillInput(0.125f);
    return true;
}

bool arm(WasapiAudio &audio, std::uint64_t key, std::uint64_t session, int check)
{
    return expect(audio.beginCalibrationCapture(key, session, nullptr), check);
}

// Takes a single block and wants it to be a full 256 frames. The sample is compared exactly, which
// works because 0.125 and 0.0625 have exact float values.
bool takeOne(WasapiAudio &audio, std::uint64_t session, float firstSample, int check)
{
    CalibrationBlock block;
    return expect(audio.takeCalibrationBlock(block) && block.sessionId == session && block.frames == kInputFrames
                      && block.samples[0] == firstSample,
                  check);
}

bool firstBlockCarriesItsSource(CalibrationEngine &engine, WasapiAudio &audio)
{
    if (!arm(audio, kMicrophoneKey, 1, kFirstArm))
        return false;
    engine.produce(kMicrophoneKey, kInputFrames);
    return takeOne(audio, 1, 0.125f, kFirstBlock);
}

// 8 s of `period`-frame blocks, taken at polls 100, 150, 200, 100 ... ms apart: nothing lost.
bool periodCovered(CalibrationEngine &engine, WasapiAudio &audio, std::uint32_t period)
{
    if (!arm(audio, kMicrophoneKey, period, kCoverageArm))
        return false;
    // Read after arming, so whatever arming does to the counter is not taken for a loss.
    const std::uint64_t generation = engine.generation();
    std::uint64_t total = 0;
    CalibrationBlock block;
    // Empties the queue and adds up the frames; it stops with false at the first block of another
    // size or session.
    const auto takeAll = [&] {
        while (audio.takeCalibrationBlock(block)) {
            if (block.frames != period || block.sessionId != period)
                return false;
            total += block.frames;
        }
        return true;
    };
    std::uint64_t delivered = 0;
    std::uint64_t nextPoll = kFirstPollFrames;
    std::uint64_t polls = 0;
    while (delivered < kCoveredFrames) {
        engine.produce(kMicrophoneKey, period);
        delivered += period;
        if (delivered >= nextPoll) {
            if (!expect(takeAll(), kCoverageBlock))
                return false;
            ++polls;
            // Polls fall at 4800, 12000, 21600 and 26400 frames, and so on. The longest gap, 9600
            // frames, queues 100 blocks of 96 or 40 blocks of 240, below the 128 slots.
            nextPoll += kFirstPollFrames + (polls % 3) * kPollStepFrames;
        }
    }
    // Collects the blocks queued since the last poll; without it the total would fall short.
    if (!expect(takeAll(), kCoverageBlock) || !expect(engine.generation() == generation, kCoverageLoss))
        return false;
    return expect(total == kCoveredFrames, kCoverageTotal);
}

// Each of the microphone mute, the emergency mute and the owner's privacy flag detaches the armed
// source at the next block; lifting it queues nothing until the capture is armed again.
bool mutesDetach(CalibrationEngine &engine, WasapiAudio &audio)
{
    if (!arm(audio, kMicrophoneKey, 1, kMutedRearm))
        return false;
    // The engine data was given this byte's address, so the flag is changed atomically through a
    // reference to the same byte.
    std::atomic_ref<std::uint8_t> privacy(engine.privacy);
    for (int pass = 0; pass < 3; ++pass) {
        // Pass 0 mutes the microphone, pass 1 sets the emergency mute and pass 2 the privacy flag,
        // so each cause is tested alone.
        engine.settings.micMuted = pass == 0;
        engine.settings.emergency = pass == 1;
        privacy.exchange(pass == 2 ? 1 : 0);
        engine.applySettings();
        // Read after the settings are applied, so the rise checked below comes from the produced
        // block and not from the settings change.
        const std::uint64_t generation = engine.generation();
        engine.produce(kMicrophoneKey, kInputFrames);
        if (!expect(engine.queued() == 0, kMutedQueued))
            return false;
        if (!expect(engine.generation() > generation && engine.data->calibrationSourceKey.load() == 0, kMutedDetached))
            return false;
        engine.settings.micMuted = false;
        engine.settings.emergency = false;
        privacy.exchange(0);
        engine.applySettings();
        // The cause is gone but the source key is still 0, so this block must not be queued
        // either.
        engine.produce(kMicrophoneKey, kInputFrames);
        if (!expect(engine.queued() == 0, kUnmutedResumed))
            return false;
        // Sessions 2, 3 and 4 follow the initial 1. The last arm stays in place and discardEmpties
        // depends on it.
        if (!arm(audio, kMicrophoneKey, std::uint64_t(pass + 2), kMutedRearm))
            return false;
    }
    return true;
}

bool discardEmpties(CalibrationEngine &engine, WasapiAudio &audio)
{
    // Relies on the microphone arm left by mutesDetach and on an empty queue, hence the count of
    // exactly one.
    engine.produce(kMicrophoneKey, kInputFrames);
    if (!expect(engine.queued() == 1, kDiscardBlock))
        return false;
    audio.discardCalibrationBlocks(true);
    return expect(engine.queued() == 0, kDiscardEmpty);
}

bool onlyTheArmedSourceFeeds(CalibrationEngine &engine, WasapiAudio &audio)
{
    if (!arm(audio, kOtherSourceKey, 8, kOtherArm))
        return false;
    engine.produce(kMicrophoneKey, kInputFrames);
    if (!expect(engine.queued() == 0, kUnarmedQueued))
        return false;
    // The new level tells this source's block from earlier ones. It stays in the input buffer, and
    // rearmFeedsAgain expects it again.
    engine.fillInput(0.0625f);
    engine.produce(kOtherSourceKey, kInputFrames);
    return expect(engine.queued() == 1, kArmedBlock) && takeOne(audio, 8, 0.0625f, kArmedBlock);
}

// A block the engine thread queued just after a discard goes with the next discard.
bool lateBlockDiscarded(CalibrationEngine &engine, WasapiAudio &audio)
{
    audio.discardCalibrationBlocks(true);
    // Fills a queue slot by hand, bypassing queueCalibrationBlock, because the discard above has
    // already run and the block has to arrive regardless of the arm.
    auto &queue = engine.data->calibrationQueue;
    CalibrationBlock *slot = queue.producerSlot();
    if (!expect(slot != nullptr, kLateBlockKept))
        return false;
    *slot = CalibrationBlock{};
    slot->sessionId = 7;
    slot->frames = kInputFrames;
    for (std::uint32_t i = 0; i < 2 * kInputFrames; ++i)
        slot->samples[i] = 0.0625f;
    queue.publish();
    audio.discardCalibrationBlocks(true);
    // The slot is looked at again after the discard: an empty queue is not enough, the session id
    // and first sample must have been zeroed too.
    return expect(engine.queued() == 0 && slot->sessionId == 0 && slot->samples[0] == 0.0f, kLateBlockKept);
}

// A discard that keeps the armed source is no interruption; the producer's withdrawal is.
bool keptArmIsNoInterruption(CalibrationEngine &engine, WasapiAudio &audio)
{
    if (!arm(audio, kOtherSourceKey, 8, kOtherArm))
        return false;
    const std::uint64_t generation = engine.generation();
    // With false the discard leaves the source armed, so the counter must not move; the release
    // below must raise it and clear the armed key.
    audio.discardCalibrationBlocks(false);
    if (!expect(engine.generation() == generation, kKeptArmGeneration))
        return false;
    engine.data->releaseCalibrationSource(kOtherSourceKey);
    if (!expect(engine.generation() > generation && engine.data->calibrationArmedKey.load() == 0, kWithdrawn))
        return false;
    engine.produce(kOtherSourceKey, kInputFrames);
    return expect(engine.queued() == 0, kWithdrawnQueued);
}

// A withdrawal is not final: arming the same source under a new session, 9, lets blocks through
// again. It ends by emptying the queue and clearing the running flag.
bool rearmFeedsAgain(CalibrationEngine &engine, WasapiAudio &audio)
{
    if (!arm(audio, kOtherSourceKey, 9, kOtherArm))
        return false;
    engine.produce(kOtherSourceKey, kInputFrames);
    if (!expect(engine.queued() == 1, kRearmBlock) || !takeOne(audio, 9, 0.0625f, kRearmBlock))
        return false;
    audio.discardCalibrationBlocks(true);
    engine.data->running.store(0);
    return true;
}

} // namespace calibration_privacy

bool runCalibrationPrivacyContract()
{
    using namespace calibration_privacy;
    // Declared before the audio object that borrows its data, so it is destroyed after it.
    CalibrationEngine engine;
    if (!setUp(engine))
        return false;
    WasapiAudio audio = WasapiAudio::borrow(*engine.data);
    // Blocks of 96 and 240 frames last 2 ms and 5 ms at 48 kHz; 128 slots therefore hold 256 ms or
    // 640 ms, more than the longest 200 ms poll gap.
    if (!firstBlockCarriesItsSource(engine, audio) || !periodCovered(engine, audio, 96)
        || !periodCovered(engine, audio, 240))
        return false;
    std::printf("Calibration queue: block=%zu bytes, slots=128, queue=%zu bytes; coverage=256ms exclusive/640ms "
                "shared; 8s at 100/150/200ms polls passed\n",
                sizeof(CalibrationBlock), sizeof(engine.data->calibrationQueue));
    std::fflush(stdout);
    return mutesDetach(engine, audio) && discardEmpties(engine, audio) && onlyTheArmedSourceFeeds(engine, audio)
           && lateBlockDiscarded(engine, audio) && keptArmIsNoInterruption(engine, audio)
           && rearmFeedsAgain(engine, audio);
}

} // namespace zolv::engine
