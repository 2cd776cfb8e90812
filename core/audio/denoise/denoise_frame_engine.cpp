/*
 * Moves a stereo stream through a library that only takes whole frames. Each pair writes one slot
 * of the input frame and plays the same slot of the previous answer, while a ring delays the dry
 * signal to match. When the frame is full, the answer comes either from a leader engine that has
 * just solved the same frame or from the library itself. Completion can be postponed, but it has
 * to happen before the next pair, because that pair already reads the new answer and starts
 * overwriting the input.
 */
#include "core/audio/denoise/denoise_frame_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::audio {

namespace {

// Size of one channel's frame. Frames are compared byte by byte, so 0.0 and -0.0 count as
// different, which merely costs an extra library run.
constexpr std::size_t kFrameBytes = sizeof(DenoiseFrameEngine::Frame);

// Library input: bounded to full scale, in 16-bit scale. A non-finite sample would poison the
// state for good, so it enters as silence.
float toLibraryScale(float x) noexcept
{
    if (!std::isfinite(x))
        return 0.0f;
    // Only the library's copy is limited to full scale; the dry ring keeps the sample as it came.
    return std::clamp(x, -1.0f, 1.0f) * kRnnoiseInputScale;
}

float fromLibraryScale(float y) noexcept
{
    const float scaled = y * kRnnoiseOutputScale;
    return std::isfinite(scaled) ? scaled : 0.0f;
}

bool sameFrames(const DenoiseFrameEngine& a, const DenoiseFrameEngine& b) noexcept
{
    return std::memcmp(a.inputFrame.data(), b.inputFrame.data(), sizeof(a.inputFrame)) == 0;
}

// The leader completed one frame more than this engine, so before that frame both states were
// equal; with the same input bytes the library's answer and the new states are the leader's.
bool takeLeadersFrame(DenoiseFrameEngine& engine) noexcept
{
    const DenoiseFrameEngine* leader = engine.leader;
    // The leader has to finish the frame first: if both engines stand at 7 completed frames, it
    // moves to 8 and the follower, still at 7, finds 8 == 7 + 1. Its input frame must also still
    // hold that frame's samples, so the follower has to complete before the leader collects
    // different ones.
    if (!engine.following || !leader || leader->completedFrames != engine.completedFrames + 1
        || !sameFrames(engine, *leader)) {
        engine.following = false;
        return false;
    }
    // The channel flags were equal before the frame too; state B matters once they differ.
    engine.outputFrame = leader->outputFrame;
    engine.voiceProbability = leader->voiceProbability;
    engine.channelsIdentical = leader->channelsIdentical;
    copyRnnoiseState(*engine.stateA, *leader->stateA);
    if (!engine.channelsIdentical)
        copyRnnoiseState(*engine.stateB, *leader->stateB);
    return true;
}

void runLibrary(DenoiseFrameEngine& engine) noexcept
{
    auto& in = engine.inputFrame;
    auto& out = engine.outputFrame;
    if (engine.channelsIdentical && std::memcmp(in[0].data(), in[1].data(), kFrameBytes) == 0) {
        const float p = engine.runner->processFrame(*engine.stateA, out[0].data(), in[0].data());
        out[1] = out[0];
        engine.voiceProbability = {p, p};
    } else {
        // State B is left behind while the channels match. The copy must come before state A
        // processes this frame, since until now both channels have had the same history.
        if (engine.channelsIdentical)
            copyRnnoiseState(*engine.stateB, *engine.stateA);
        engine.channelsIdentical = false;
        engine.voiceProbability[0] = engine.runner->processFrame(*engine.stateA, out[0].data(), in[0].data());
        engine.voiceProbability[1] = engine.runner->processFrame(*engine.stateB, out[1].data(), in[1].data());
    }
}

void completeFrame(DenoiseFrameEngine& engine) noexcept
{
    if (!takeLeadersFrame(engine))
        runLibrary(engine);
    engine.meanVoiceProbability = (engine.voiceProbability[0] + engine.voiceProbability[1]) / 2.0f;
    // Counted last, because takeLeadersFrame compares the counts from before this frame.
    ++engine.completedFrames;
}

} // namespace

void clearDenoiseFrameEngine(DenoiseFrameEngine& engine, std::uint64_t warmup) noexcept
{
    for (int c = 0; c < 2; ++c) {
        engine.inputFrame[c].fill(0.0f);
        engine.outputFrame[c].fill(0.0f);
        engine.dryDelay[c].fill(0.0f);
    }
    engine.dryOut = {};
    engine.framePos = 0;
    engine.dryPos = 0;
    // A warm-up of 0 plays the whole fade-out, silence and fade-in; kDenoiseWarmupEnd skips them,
    // and the dry signal then starts with the zeros of the cleared ring.
    engine.warmup = warmup;
    engine.channelsIdentical = true;
    engine.voiceProbability = {};
    engine.meanVoiceProbability = 0.0f;
    engine.completedFrames = 0;
    engine.frameHeld = false;
}

void copyDenoiseFrameEngine(DenoiseFrameEngine& engine, const DenoiseFrameEngine& source) noexcept
{
    // The assignment below copies every member, pointers included. Without saving and restoring
    // these, both engines would advance the same library states and the engine would lose its own.
    RnnoiseState* const stateA = engine.stateA;
    RnnoiseState* const stateB = engine.stateB;
    RnnoiseRunner* const runner = engine.runner;
    const DenoiseFrameEngine* const leader = engine.leader;
    const bool following = engine.following;
    engine = source;
    engine.stateA = stateA;
    engine.stateB = stateB;
    engine.runner = runner;
    engine.leader = leader;
    engine.following = following;
    engine.active = source.active && stateA && stateB;
    if (stateA && source.stateA)
        copyRnnoiseState(*stateA, *source.stateA);
    if (stateB && source.stateB)
        copyRnnoiseState(*stateB, *source.stateB);
}

namespace {

[[gnu::always_inline]] inline void runPair(DenoiseFrameEngine& engine, float& left, float& right, float strengthLeft,
                                           float strengthRight, bool holdCompletedFrame) noexcept
{
    const std::uint64_t w = engine.warmup;
    float* samples[2] = {&left, &right};
    const float strength[2] = {strengthLeft, strengthRight};
    for (int c = 0; c < 2; ++c) {
        const float x = *samples[c];
        // Reading before writing returns the sample stored 1440 pairs earlier, one full turn of
        // the ring. The denoised sample is equally old: 480 pairs for collecting the frame plus
        // the library's lag of 960.
        const float d = engine.dryDelay[c][engine.dryPos];
        engine.dryDelay[c][engine.dryPos] = x;
        engine.inputFrame[c][engine.framePos] = toLibraryScale(x);
        const float y = fromLibraryScale(engine.outputFrame[c][engine.framePos]);

        float out;
        if (w < kDenoiseFadeOutFrames) {
            // At w = 120 the undelayed input plays at half level. The delayed mix starts from 0 at
            // w = 1440 and reaches half at w = 1560, since (1560 - 1440) / 240 = 0.5.
            out = x * (1.0f - static_cast<float>(w) / kDenoiseFadeOutFrames);
            engine.dryOut[c] = out;
        } else if (w < static_cast<std::uint64_t>(kDenoiseLatencyFrames)) {
            out = 0.0f;
            engine.dryOut[c] = 0.0f;
        } else {
            const float fade = std::min(static_cast<float>(w - kDenoiseLatencyFrames) / kDenoiseFadeInFrames, 1.0f);
            const float denoised = std::clamp(y, -kRnnoiseOutputLimit, kRnnoiseOutputLimit);
            out = (d + (denoised - d) * strength[c]) * fade;
            engine.dryOut[c] = d * fade;
        }
        *samples[c] = out;
    }

    engine.dryPos = engine.dryPos + 1 == static_cast<std::uint64_t>(kDenoiseLatencyFrames) ? 0 : engine.dryPos + 1;
    if (engine.warmup < kDenoiseWarmupEnd)
        ++engine.warmup;
    if (++engine.framePos == static_cast<std::uint64_t>(kRnnoiseFrameSize)) {
        engine.framePos = 0;
        // The position has already wrapped, so a held frame leaves the old answer in place until
        // completeHeldFrame replaces it.
        if (holdCompletedFrame)
            engine.frameHeld = true;
        else
            completeFrame(engine);
    }
}

} // namespace

void runDenoiseFrameEngine(DenoiseFrameEngine& engine, float& left, float& right, float strengthLeft,
                           float strengthRight, bool holdCompletedFrame) noexcept
{
    runPair(engine, left, right, strengthLeft, strengthRight, holdCompletedFrame);
}

void runDenoiseFrameEngineRun(DenoiseFrameEngine& engine, float* left, float* right, const float* strength,
                              float* dryPairs, std::uint64_t count, bool holdLastCompletedFrame) noexcept
{
    for (std::uint64_t j = 0; j < count; ++j) {
        // Only the last pair may hold its frame; one completed earlier is needed by the next pair
        // of this loop. Starting at position 0, a run of 480 pairs can hold its frame, while a run
        // of 512 completes it at pair index 479 and ends at position 32.
        runPair(engine, left[j], right[j], strength[j], strength[j], holdLastCompletedFrame && j + 1 == count);
        dryPairs[2 * j] = engine.dryOut[0];
        dryPairs[2 * j + 1] = engine.dryOut[1];
    }
}

void completeHeldFrame(DenoiseFrameEngine& engine) noexcept
{
    if (!engine.frameHeld)
        return;
    // The flag is cleared first, so a second call does nothing and an owner may call this after
    // any block.
    engine.frameHeld = false;
    completeFrame(engine);
}

} // namespace zolv::audio
