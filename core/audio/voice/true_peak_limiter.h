#pragma once

#include "core/audio/common/vector_lanes.h"
#include "core/audio/voice/voice_dsp_limits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace zolv::audio {

// Fixed 4x oversampling filters, independent of the sample rate: a polyphase interpolator
// (branch p, tap k) and a symmetric 129-tap decimator.
using PolyphaseTable = std::array<std::array<float, kInterpolatorTaps>, kOversampling>;
using DecimatorTable = std::array<float, kDecimatorTaps>;

struct OversamplingFilters {
    PolyphaseTable polyphase{};
    DecimatorTable decimator{};
    // polyphase[p][k] as lane p of branchTaps[k]: the four branches of one tap side by side.
    std::array<FloatLanes, kInterpolatorTaps> branchTaps{};
};

// One limited stereo path of the true-peak lookahead limiter. Created cleared and not enabled
// (a disabled state passes audio untouched and without delay); the owner enables it with
// enableTruePeakLimiter and does so again whenever the lookahead changes, because the rings hold
// positions that depend on it.
struct TruePeakLimiterState {
    template <std::size_t N> using Channels = std::array<std::array<float, N>, 2>;

    // The interpolator's input and the decimator's (the gain-applied oversampled samples) as lines
    // that grow by the frames processed, each keeping the last entries its filter reaches back to
    // before historyEnd and decimatorEnd; a line that cannot take the next span moves those to its
    // start. The decimator's line holds oversampled sample j of line frame q at [channel][j][q], so
    // that the same tap of successive frames lies side by side. Both have room for the frames the
    // filters compute past the span's end alongside its last ones.
    static constexpr std::uint64_t kHistoryKept = kInterpolatorTaps - 1;
    static constexpr std::uint64_t kDecimatorKept = (kDecimatorTaps - 1) / kOversampling;
    static constexpr std::uint64_t kDecimatorGroup = 8;
    static constexpr std::uint64_t kInterpolatorGroup = 8;
    Channels<kHistoryKept + kTruePeakSpanFrames + kInterpolatorGroup - 1> history{};
    std::array<std::array<std::array<float, kDecimatorKept + kTruePeakSpanFrames + kDecimatorGroup>, kOversampling>, 2>
        decimatorLine{};
    Channels<kOversampledRingSize> oversampledDelay{};
    Channels<kLimiterBaseDelaySize> baseDelay{};
    std::array<float, kOversampledRingSize> peakValues{};
    std::array<std::uint64_t, kOversampledRingSize> peakTimes{};
    std::uint64_t historyEnd = kHistoryKept;
    std::uint64_t decimatorEnd = kDecimatorKept; // in frames
    std::uint64_t oversampledCount = 0;
    std::uint64_t baseDelayPos = 0;
    std::uint64_t queueHead = 0;
    std::uint64_t queueTail = 0;
    std::int32_t lookahead = 0; // oversampled samples
    double gain = 1.0;
    float cachedRelease = 0.0f;
    float oversampledRelease = 0.0f;
    float minGain = 1.0f; // lowest gain applied during the last call
    bool enabled = false;
};

// Computes the tables; the result does not depend on the sample rate. Any thread, once per owner.
void designOversamplingFilters(OversamplingFilters& filters) noexcept;

// Clears the state, sets the gain to 1, stores the lookahead in oversampled samples (bounded to
// 0..2047, what the rings hold) and enables it. Called between frames by the owner.
void enableTruePeakLimiter(TruePeakLimiterState& state, std::int32_t lookahead) noexcept;

// Clears rings, positions and the gain in place, keeping the enabled flag and the lookahead; the
// next frame derives the oversampled release again. Called between frames by the owner.
void clearTruePeakLimiter(TruePeakLimiterState& state) noexcept;

// Latency of truePeakLimiterProcess in input frames: lookahead / 4 + 32.
int truePeakLimiterLatency(const TruePeakLimiterState& state) noexcept;

// One frame in place. `ceiling` is linear; the output stays at the ceiling minus 0.5 dB, measured
// on the 4x oversampled signal. `release` is the recovery fraction per input frame. With
// `applyGain` clear the frame becomes the input delayed by the same latency without gain, while
// the detector and gain keep running. Audio thread.
void truePeakLimiterProcess(float& left, float& right, TruePeakLimiterState& state, float ceiling,
                            float release, bool applyGain, const OversamplingFilters& filters) noexcept;

// The same on `frames` interleaved stereo frames in place, with the results of as many single
// frames in turn (minGain then covers them all); cheaper per frame, as the filters of successive
// frames run side by side.
void truePeakLimiterProcessBlock(float* interleaved, std::uint64_t frames, TruePeakLimiterState& state,
                                 float ceiling, float release, bool applyGain,
                                 const OversamplingFilters& filters) noexcept;

// Sample-peak limiting without lookahead or margin: full reduction on the sample that exceeds the
// ceiling, recovery by `release` per frame. `gain` is the caller's state.
inline void samplePeakLimiterProcess(float& left, float& right, float& gain, float ceiling, float release) noexcept
{
    const float peak = std::max(std::fabs(left), std::fabs(right));
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (target < gain)
        gain = target;
    else
        gain += (target - gain) * release;
    left *= gain;
    right *= gain;
}

} // namespace zolv::audio
