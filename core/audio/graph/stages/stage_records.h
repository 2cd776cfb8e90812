#pragma once

#include "core/audio/graph/stages/effect_stage.h"
#include "core/audio/graph/stages/primed_limiter.h"
#include "core/audio/graph/stage_kernels/duck/duck_stage.h"
#include "core/audio/loudness/loudness_meter.h"
#include "core/audio/voice/true_peak_limiter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session::graph {

// Peak and RMS of the two sides of one block, linear.
struct LevelQuartet {
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    float rmsLeft = 0.0f;
    float rmsRight = 0.0f;
};

// The meter record of one channel, send or mix, copied out by the engine after every block.
// The mix-only fields stay cleared for channels and sends.
struct StageMeterRecord {
    std::uint64_t id = 0;
    LevelQuartet input;  // the block entering the chain
    LevelQuartet output; // after the chain (sends: after the delay; mixes: after the output stage)
    std::uint64_t meteredFrames = 0;
    std::int32_t latency = 0; // path latency at the stage's output
    zolv::audio::LoudnessValues loudness;
    bool loudnessValid = false;
    bool hasLoudnessMeter = false;
    float peakBeforeOutputStage[2] = {0.0f, 0.0f};
    float peakAfterOutputStage[2] = {0.0f, 0.0f};
    float gainReductionDb = 0.0f;
    std::uint32_t blockFrames = 0;
    std::int32_t outputStageDelay = 0; // the output limiter's latency
    bool metered = false;
    bool limiterEnabled = false;
    bool truePeak = false;
    bool microphoneMuted = false;
};

// A mirrored channel (send) and the channels (sends) that copy it, in description order: the
// leader's meter shows the sum of itself and its copies.
struct MeterGroup {
    std::uint64_t leader = 0;                 // index of the mirrored stage
    std::vector<std::uint64_t> members;       // indexes of its copies
};

// What channels, sends and mixes share: the effect chain, the work buffer and the latencies.
struct StageChain {
    std::vector<EffectStage> effects;
    // Stages of the predecessor's chain that this one no longer runs, fading out where they ran
    // (room for kDepartingStageSlots, reserved at build; a handover moves them in).
    std::vector<EffectStage> departing;
    // Handover only: the predecessor chain whose leaving stages move into `departing` once the
    // whole handover has compared the two graphs.
    StageChain *departuresFrom = nullptr;
    std::vector<float> output;        // interleaved stereo, the block capacity
    std::vector<float> voiceActivity; // per frame, -1 unknown; only for a voice-only duck's trigger
    float gain = 1.0f;                // the description's linear gain
    float currentGain = 1.0f;         // glides toward gain
    // Latencies in frames. activeLatency: in the current bypass state (a send: its channel's plus
    // its own; a mix: its chain, its output limiter and the latency its sends are aligned to).
    // upstreamLatency: a send's channel latency; a mix's aligned latency. maximumLatency: with
    // every stage active. fixedLatency: what bypassing cannot remove.
    std::int32_t activeLatency = 0;
    std::int32_t upstreamLatency = 0;
    std::int32_t maximumLatency = 0;
    std::int32_t fixedLatency = 0;
    bool hold = false;
    bool heldBefore = false;
    bool newlyHeld = false;
    bool mute = false;
    bool restartPending = false;
    bool live = false; // something live can reach the stage
};

struct ChannelStage : StageChain {
    std::vector<std::uint64_t> sourceIndexes; // per source id: its index (the source count when absent)
    std::vector<float> sidechainTap;          // the summed input before the chain, when it keys something
    // Voice activity for a voice-only duck keyed by a channel that does not denoise itself.
    std::unique_ptr<zolv::audio::DenoiseProcessor> voiceDetector;
    bool allSourcesLive = false;
};

// Follows a channel hold: the send's delay moves once the hold ends.
struct HoldFollow {
    bool active = false;
    bool holding = false;
    std::uint32_t holdCountdown = 0;
    std::uint32_t counter = 0;
    std::uint32_t secondCounter = 0;
};

// Replays a voice changer's switch crossfade on the send's delay change.
struct ChangerFollow {
    bool active = false;
    std::uint32_t countdown = 0;
    float storedPosition = 0.0f;
    std::uint8_t from = 0;
    std::uint8_t to = 0;
    std::uint8_t next = 0;
    bool pending = false;
    std::uint32_t step = 0;
};

struct SendStage : StageChain {
    std::uint64_t channelIndex = 0;
    std::uint64_t mixIndex = 0;
    // Latency compensation: the send is delayed by targetDelay frames so that every send into
    // the mix arrives aligned. The line (interleaved stereo) holds delayCapacity + 1 frames;
    // delayCapacity also leaves headroom for the other sends' latencies to grow.
    std::vector<float> delayLine;
    std::uint64_t delayCapacity = 0;
    std::int64_t targetDelay = 0;
    std::int64_t currentDelay = 0;
    std::int64_t destinationDelay = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t silentInputFrames = 0;
    std::uint64_t historyFrames = 0;
    std::int32_t crossfadeRemaining = 0;
    std::uint64_t silentOutputFrames = 0;
    HoldFollow holdFollow;
    ChangerFollow changerFollow;
};

struct MixStage : StageChain {
    // Output protection on the DSP-module library (the mix's lspDynamics byte).
    PrimedLimiter limiter;
    std::int32_t limiterLatency = 0;
    std::uint64_t limiterTail = 0;
    float engageGain = 0.0f; // 1 while the protection is enabled
    std::int32_t engageCounter = 0;
    std::vector<float> limiterScratch; // the dry block beside the limited one
    // Made when the mix ducks. A new graph whose mix keeps the same duck settings (and trigger)
    // takes the running stage over (swap, then configure), so the gain carries on.
    std::unique_ptr<zolv::audio::DuckStage> ducker;
    std::unique_ptr<zolv::audio::LoudnessMeter> loudness;
    // The built-in output limiter: true-peak look-ahead or sample peak.
    std::unique_ptr<zolv::audio::TruePeakLimiterState> truePeakLimiter;
    float samplePeakGain = 1.0f;
    std::int32_t lookaheadOversampled = 0;
    bool truePeak = false;
    float ceilingGain = 0.95f;
    float releaseCoefficient = 0.0f;
    std::vector<float> gainTrack; // per-frame duck gains of the block
    std::vector<float> mixOutput; // the block entering the output stage
    bool armedForDirect = false;
    bool stageBufferStale = false;
};

} // namespace zolv::session::graph
