#pragma once

#include "core/audio/common/vector_lanes.h"
#include "core/audio/voice/voice_dsp_limits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

// The feedback-delay-network design shared by the strip reverb and the voice module's reverb
// stage: line and allpass lengths at 48 kHz, early reflections, the orthogonal feedback matrix,
// input injection and late taps.
namespace zolv::audio::reverb_network {

inline constexpr std::array<float, kReverbLineCount> kBaseLineLengths{1423, 1619, 1789, 1999,
                                                                      2137, 2371, 2551, 2801};
inline constexpr std::array<float, kReverbTapCount> kTapSeconds{0.004f, 0.0099f, 0.0158f, 0.0217f};
inline constexpr std::array<float, kReverbTapCount> kTapWeights{0.23f, -0.18f, 0.23f, -0.18f};
inline constexpr std::array<std::array<float, kReverbAllpassCount>, 2> kAllpassBaseLengths{{
    {149, 211, 263, 293},
    {166, 228, 280, 310},
}};
inline constexpr double kEarlyGain = 2.421084;
inline constexpr double kAllpassDiffusionScale = 0.72;
inline constexpr float kSixtyDbGain = 0.001f;
inline constexpr float kDecayStretch = 1.1f; // lines lose 60 dB in 1.1 x reverbSeconds
inline constexpr float kRoomLineOffset = 0.45f; // line lengths scale with room size + 0.45
inline constexpr float kRoomTapOffset = 0.5f;   // early taps with room size + 0.5

// Orthogonal feedback matrix (scaled by 1/sqrt(7)); rows are destination lines.
inline constexpr std::int8_t kFeedbackSigns[kReverbLineCount][kReverbLineCount] = {
    {0, 1, 1, 1, 1, 1, 1, 1},
    {-1, 0, 1, 1, -1, 1, -1, -1},
    {-1, -1, 0, 1, 1, -1, 1, -1},
    {-1, -1, -1, 0, 1, 1, -1, 1},
    {-1, 1, -1, -1, 0, 1, 1, -1},
    {-1, -1, 1, -1, -1, 0, 1, 1},
    {-1, 1, -1, 1, -1, -1, 0, 1},
    {-1, 1, 1, -1, 1, -1, -1, 0},
};
inline constexpr double kFeedbackScale = 0.37796447;
// Signs with which the diffused left and right signals enter each line.
inline constexpr std::int8_t kInputSigns[kReverbLineCount][2] = {
    {1, 1}, {-1, 1}, {1, -1}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1},
};
inline constexpr double kLateScale = 0.35355339059327373; // 1/sqrt(8)

// One glide step of a double-precision smoothed value towards its target.
template <typename T>
double glide(double value, T target, float fraction) noexcept
{
    return value + (static_cast<double>(target) - value) * fraction;
}

// The old value blended towards the new one by weight (0 old, 1 new).
template <typename T>
T crossfade(T from, T to, T weight) noexcept
{
    return from + (to - from) * weight;
}

// Truncation of a non-negative frame count, bounded by `maximum`.
inline std::uint64_t truncatedFrames(float value, std::uint64_t maximum) noexcept
{
    if (!(value > 0.0f))
        return 0;
    if (value >= static_cast<float>(maximum))
        return maximum;
    return static_cast<std::uint64_t>(value);
}

// Feedback into `line` from the damped, gained line outputs.
inline double feedbackInto(int line, const double* gained) noexcept
{
    double sum = 0.0;
    for (int source = 0; source < kReverbLineCount; ++source)
        sum += kFeedbackSigns[line][source] * gained[source];
    return sum * kFeedbackScale;
}

// The signs of the feedback matrix and of the input injection as lane pairs: lanes q of source s
// hold the signs for destination lines 2q and 2q + 1.
inline constexpr int kLinePairCount = kReverbLineCount / 2;
using LinePairSigns = std::array<DoubleLanes, kLinePairCount>;

constexpr std::array<LinePairSigns, kReverbLineCount> feedbackSignLanes() noexcept
{
    std::array<LinePairSigns, kReverbLineCount> table{};
    for (int source = 0; source < kReverbLineCount; ++source)
        for (int q = 0; q < kLinePairCount; ++q)
            table[source][q] = DoubleLanes{static_cast<double>(kFeedbackSigns[2 * q][source]),
                                           static_cast<double>(kFeedbackSigns[2 * q + 1][source])};
    return table;
}

constexpr std::array<LinePairSigns, 2> inputSignLanes() noexcept
{
    std::array<LinePairSigns, 2> table{};
    for (int channel = 0; channel < 2; ++channel)
        for (int q = 0; q < kLinePairCount; ++q)
            table[channel][q] = DoubleLanes{static_cast<double>(kInputSigns[2 * q][channel]),
                                            static_cast<double>(kInputSigns[2 * q + 1][channel])};
    return table;
}

// What every line receives, feedbackInto(j, gained) + inputGain x injectionInto(j, left, right)
// for all eight lines at once: two lines per lane pair, each with the scalar rule's operations.
inline void lineInputs(const double* gained, double inputGain, double left, double right,
                       double* inputs) noexcept
{
    static constexpr auto feedbackSigns = feedbackSignLanes();
    static constexpr auto inputSigns = inputSignLanes();
    DoubleLanes sums[kLinePairCount] = {};
    for (int source = 0; source < kReverbLineCount; ++source)
        for (int q = 0; q < kLinePairCount; ++q)
            sums[q] += feedbackSigns[source][q] * gained[source];
    for (int q = 0; q < kLinePairCount; ++q) {
        const DoubleLanes injected = inputSigns[0][q] * left + inputSigns[1][q] * right;
        storeLanes(inputs + 2 * q, sums[q] * kFeedbackScale + inputGain * injected);
    }
}

// Input gain that makes up the energy the feedback does not keep (the sum of squared line gains).
inline double inputMakeUpGain(double keptEnergy) noexcept
{
    return std::sqrt(std::max(static_cast<double>(kReverbLineCount) - keptEnergy, 0.0)) * 0.25;
}

inline double injectionInto(int line, double left, double right) noexcept
{
    return kInputSigns[line][0] * left + kInputSigns[line][1] * right;
}

// What a line stores: the new sample held within +-64 and flushed near zero.
inline float lineSample(double value) noexcept
{
    const double limit = kReverbLineClamp;
    const auto held = static_cast<float>(std::clamp(value, -limit, limit));
    return std::fabs(held) < kDenormalFlushLevel ? 0.0f : held;
}

// Late output of a line for the left (even lines +) and right (lines 0, 1, 4, 5 +) channel.
inline double lateTap(int line, int channel, double sample) noexcept
{
    const int bit = channel == 0 ? 1 : 2;
    return sample * ((line & bit) == 0 ? kLateScale : -kLateScale);
}

// Allpass length at the sample rate: floor(fs x n / 48000), within 1..1023.
inline std::uint64_t allpassLength(int channel, int index, int sampleRate) noexcept
{
    const float scale = static_cast<float>(sampleRate) / static_cast<float>(kReverbReferenceRate);
    const std::uint64_t length = truncatedFrames(kAllpassBaseLengths[channel][index] * scale, kReverbMaxAllpassLength);
    return length < 1 ? 1 : length;
}

// One allpass diffuser step: v = buffer[pos] - g x in; buffer[pos] = in + g x v; out = v.
inline double allpassStep(float* buffer, std::uint64_t& position, std::uint64_t length, double input,
                          double coefficient) noexcept
{
    const double v = buffer[position] - coefficient * input;
    buffer[position] = static_cast<float>(input + coefficient * v);
    if (++position >= length)
        position = 0;
    return v;
}

// Feedback gain of a line `length` samples long: 0.001^(length / (reverbSeconds x fs x 1.1)).
inline float lineDecayGain(std::uint64_t length, float reverbSeconds, float sampleRate) noexcept
{
    return std::pow(kSixtyDbGain, static_cast<float>(length) / (reverbSeconds * sampleRate * kDecayStretch));
}

} // namespace zolv::audio::reverb_network
