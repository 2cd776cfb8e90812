#include "core/audio/voice/true_peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr double kWindowPi = 3.1415927410125732; // the single-precision pi
constexpr double kSincTolerance = 1e-12;
constexpr int kInterpolatorCentre = kInterpolatorTaps / 2;
constexpr int kDecimatorCentre = kDecimatorTaps / 2;
constexpr std::uint64_t kBaseDelayReadOffset = kLimiterBaseDelaySize - kLimiterFilterLatencyFrames;

double blackman(double t, double halfWidth) noexcept
{
    return 0.42 + 0.5 * std::cos(kWindowPi * t / halfWidth) + 0.08 * std::cos(2.0 * kWindowPi * t / halfWidth);
}

double sinc(double t) noexcept
{
    if (std::fabs(t) < kSincTolerance)
        return 1.0;
    return std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
}

// Pushes one oversampled peak into the sliding-maximum queue and returns the maximum over the
// last lookahead + 1 oversampled samples. Expired entries leave before the new one enters: the
// queue then never holds more than lookahead + 1 entries, which the 2048-slot ring holds for
// every lookahead up to 2047 (appending first would overwrite the oldest entry at 2047).
float slidingMaximum(TruePeakLimiterState& state, float peak) noexcept
{
    const auto lookahead = static_cast<std::uint64_t>(state.lookahead);
    while (state.queueHead < state.queueTail
           && state.peakTimes[state.queueHead & kOversampledRingMask] + lookahead < state.oversampledCount)
        ++state.queueHead;
    while (state.queueTail > state.queueHead
           && peak >= state.peakValues[(state.queueTail - 1) & kOversampledRingMask])
        --state.queueTail;
    state.peakValues[state.queueTail & kOversampledRingMask] = peak;
    state.peakTimes[state.queueTail & kOversampledRingMask] = state.oversampledCount;
    ++state.queueTail;
    return state.peakValues[state.queueHead & kOversampledRingMask];
}

// The symmetric decimator over the last 129 ring entries, newest at decimatorPos: each tap pair
// takes one entry walking forward from the oldest and one walking back from the newest.
std::array<float, 2> decimate(const TruePeakLimiterState& state, const DecimatorTable& decimator) noexcept
{
    const std::array<float, 2>* oldest = &state.decimatorRing[state.decimatorPos + 1];
    const std::array<float, 2>* newest = oldest + (kDecimatorTaps - 1);
    float left = 0.0f, right = 0.0f;
    for (int m = 0; m < kDecimatorCentre; ++m) {
        left += decimator[m] * (oldest[m][0] + newest[-m][0]);
        right += decimator[m] * (oldest[m][1] + newest[-m][1]);
    }
    left += decimator[kDecimatorCentre] * oldest[kDecimatorCentre][0];
    right += decimator[kDecimatorCentre] * oldest[kDecimatorCentre][1];
    return {left, right};
}

} // namespace

void designOversamplingFilters(OversamplingFilters& filters) noexcept
{
    PolyphaseTable& polyphase = filters.polyphase;
    DecimatorTable& decimator = filters.decimator;
    constexpr double interpolatorHalfWidth = kInterpolatorCentre + 1;
    for (int p = 0; p < kOversampling; ++p) {
        double sum = 0.0;
        for (int k = 0; k < kInterpolatorTaps; ++k) {
            const double t = p * 0.25 + (k - kInterpolatorCentre);
            polyphase[p][k] = static_cast<float>(blackman(t, interpolatorHalfWidth) * sinc(t));
            sum += polyphase[p][k];
        }
        for (float& tap : polyphase[p])
            tap = static_cast<float>(tap / sum);
    }

    constexpr double decimatorHalfWidth = kDecimatorCentre + 1;
    std::array<double, kDecimatorTaps> taps{};
    double sum = 0.0;
    for (int i = 0; i < kDecimatorTaps; ++i) {
        const double t = i - kDecimatorCentre;
        const double x = t * 0.25;
        const double lowPass = std::fabs(x) < kSincTolerance ? 0.25 : 0.25 * sinc(x);
        taps[i] = blackman(t, decimatorHalfWidth) * lowPass;
        sum += taps[i];
    }
    for (int i = 0; i < kDecimatorTaps; ++i)
        decimator[i] = static_cast<float>(taps[i] / sum);

    static_assert(kOversampling == 4);
    for (int k = 0; k < kInterpolatorTaps; ++k)
        filters.branchTaps[k] = FloatLanes{polyphase[0][k], polyphase[1][k], polyphase[2][k], polyphase[3][k]};
}

void enableTruePeakLimiter(TruePeakLimiterState& state, std::int32_t lookahead) noexcept
{
    state.lookahead = std::clamp(lookahead, 0, kMaxLimiterLookahead);
    state.enabled = true;
    clearTruePeakLimiter(state);
}

void clearTruePeakLimiter(TruePeakLimiterState& state) noexcept
{
    // In place: the state is about 47 KB, too much for a temporary on the audio thread's stack.
    for (auto& channel : state.history)
        channel.fill(0.0f);
    for (auto& pair : state.decimatorRing)
        pair = {};
    for (auto& channel : state.oversampledDelay)
        channel.fill(0.0f);
    for (auto& channel : state.baseDelay)
        channel.fill(0.0f);
    state.peakValues.fill(0.0f);
    state.peakTimes.fill(0);
    state.historyPos = state.decimatorPos = state.oversampledCount = state.baseDelayPos = 0;
    state.queueHead = state.queueTail = 0;
    state.gain = 1.0;
    state.cachedRelease = -1.0f;
    state.oversampledRelease = 0.0f;
    state.minGain = 1.0f;
}

int truePeakLimiterLatency(const TruePeakLimiterState& state) noexcept
{
    return state.lookahead / kOversampling + kLimiterFilterLatencyFrames;
}

void truePeakLimiterProcess(float& left, float& right, TruePeakLimiterState& state, float ceiling,
                            float release, bool applyGain, const OversamplingFilters& filters) noexcept
{
    state.minGain = 1.0f;
    if (!state.enabled)
        return;

    const std::uint64_t frameDelay = static_cast<std::uint64_t>(state.lookahead / kOversampling);
    state.history[0][state.historyPos] = state.history[0][state.historyPos + kInterpolatorTaps] = left;
    state.history[1][state.historyPos] = state.history[1][state.historyPos + kInterpolatorTaps] = right;
    const std::uint64_t plainPos =
        (state.baseDelayPos + kBaseDelayReadOffset - frameDelay) % kLimiterBaseDelaySize;
    const float plain[2] = {state.baseDelay[0][plainPos], state.baseDelay[1][plainPos]};
    state.baseDelay[0][state.baseDelayPos] = left;
    state.baseDelay[1][state.baseDelayPos] = right;
    state.baseDelayPos = (state.baseDelayPos + 1) % kLimiterBaseDelaySize;

    if (release != state.cachedRelease || std::isnan(release)) {
        state.cachedRelease = release;
        state.oversampledRelease = 1.0f - std::pow(1.0f - release, 1.0f / kOversampling);
    }
    const float limit = ceiling * kLimiterCeilingMargin;

    // The four branches advance tap by tap side by side, a lane each: eight independent sums,
    // each still summed newest first (the same result as one branch after the other).
    const float* newestLeft = &state.history[0][state.historyPos + kInterpolatorTaps];
    const float* newestRight = &state.history[1][state.historyPos + kInterpolatorTaps];
    FloatLanes sumsLeft{}, sumsRight{};
    for (int k = 0; k < kInterpolatorTaps; ++k) {
        sumsLeft += filters.branchTaps[k] * newestLeft[-k];
        sumsRight += filters.branchTaps[k] * newestRight[-k];
    }
    const float oversampled[kOversampling][2] = {
        {sumsLeft[0], sumsRight[0]}, {sumsLeft[1], sumsRight[1]}, {sumsLeft[2], sumsRight[2]}, {sumsLeft[3], sumsRight[3]}};

    std::array<float, 2> limited{};
    const auto lookahead = static_cast<std::uint64_t>(state.lookahead);
    for (int j = 0; j < kOversampling; ++j) {
        const float peak = std::max(std::fabs(oversampled[j][0]), std::fabs(oversampled[j][1]));
        const float envelope = slidingMaximum(state, peak);
        const double target = envelope > limit ? limit / envelope : 1.0;
        if (target < state.gain)
            state.gain = target; // instant attack: the lookahead already delays the signal
        else
            state.gain += (target - state.gain) * state.oversampledRelease;
        state.minGain = std::min(state.minGain, static_cast<float>(state.gain));

        const std::uint64_t writeSlot = state.oversampledCount & kOversampledRingMask;
        const std::uint64_t readSlot = (state.oversampledCount - lookahead) & kOversampledRingMask;
        for (int c = 0; c < 2; ++c) {
            state.oversampledDelay[c][writeSlot] = oversampled[j][c];
            state.decimatorRing[state.decimatorPos][c] = state.decimatorRing[state.decimatorPos + kDecimatorTaps][c] =
                static_cast<float>(state.oversampledDelay[c][readSlot] * state.gain);
        }
        if (j == 0)
            limited = decimate(state, filters.decimator);
        state.decimatorPos = (state.decimatorPos + 1) % kDecimatorTaps;
        ++state.oversampledCount;
    }
    state.historyPos = (state.historyPos + 1) % kInterpolatorTaps;

    if (applyGain) {
        left = limited[0];
        right = limited[1];
    } else {
        left = plain[0];
        right = plain[1];
    }
}

void samplePeakLimiterProcess(float& left, float& right, float& gain, float ceiling, float release) noexcept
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
