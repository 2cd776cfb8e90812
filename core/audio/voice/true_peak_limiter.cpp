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

// The symmetric decimator over the 129 line entries that end with `newest`: each tap pair takes
// one entry walking forward from the oldest and one walking back from the newest.
std::array<float, 2> decimate(const std::array<float, 2>* newest, const DecimatorTable& decimator) noexcept
{
    const std::array<float, 2>* oldest = newest - (kDecimatorTaps - 1);
    float left = 0.0f, right = 0.0f;
    for (int m = 0; m < kDecimatorCentre; ++m) {
        left += decimator[m] * (oldest[m][0] + newest[-m][0]);
        right += decimator[m] * (oldest[m][1] + newest[-m][1]);
    }
    left += decimator[kDecimatorCentre] * oldest[kDecimatorCentre][0];
    right += decimator[kDecimatorCentre] * oldest[kDecimatorCentre][1];
    return {left, right};
}

// Moves a line's last `kept` entries before `end` to its start.
template <typename Line>
void moveTail(Line& line, std::uint64_t end, std::uint64_t kept) noexcept
{
    std::copy(line.begin() + std::ptrdiff_t(end - kept), line.begin() + std::ptrdiff_t(end), line.begin());
}

// One span of at most kTruePeakSpanFrames frames: the interpolator on every frame, then the
// detector and gain through the oversampled samples in order, then the decimator on every frame.
void processSpan(float* interleaved, std::uint64_t frames, TruePeakLimiterState& state, float limit,
                 bool applyGain, const OversamplingFilters& filters) noexcept
{
    constexpr std::uint64_t historyKept = kInterpolatorTaps - 1;
    constexpr std::uint64_t decimatorKept = kDecimatorTaps - 1;
    if (state.historyEnd + frames > state.history[0].size()) {
        for (auto& line : state.history)
            moveTail(line, state.historyEnd, historyKept);
        state.historyEnd = historyKept;
    }
    if (state.decimatorEnd + kOversampling * frames > state.decimatorLine.size()) {
        moveTail(state.decimatorLine, state.decimatorEnd, decimatorKept);
        state.decimatorEnd = decimatorKept;
    }
    const std::uint64_t historyEnd = state.historyEnd;

    const std::uint64_t frameDelay = static_cast<std::uint64_t>(state.lookahead / kOversampling);
    float plain[kTruePeakSpanFrames][2];
    for (std::uint64_t n = 0; n < frames; ++n) {
        const float left = interleaved[2 * n], right = interleaved[2 * n + 1];
        state.history[0][historyEnd + n] = left;
        state.history[1][historyEnd + n] = right;
        const std::uint64_t plainPos =
            (state.baseDelayPos + kBaseDelayReadOffset - frameDelay) % kLimiterBaseDelaySize;
        plain[n][0] = state.baseDelay[0][plainPos];
        plain[n][1] = state.baseDelay[1][plainPos];
        state.baseDelay[0][state.baseDelayPos] = left;
        state.baseDelay[1][state.baseDelayPos] = right;
        state.baseDelayPos = (state.baseDelayPos + 1) % kLimiterBaseDelaySize;
    }

    // The four branches advance tap by tap side by side, a lane each: eight independent sums per
    // frame, each still summed newest first (the same result as one branch after the other).
    static_assert(kOversampling == 4);
    FloatLanes oversampled[kTruePeakSpanFrames][2];
    for (std::uint64_t n = 0; n < frames; ++n) {
        const float* newestLeft = &state.history[0][historyEnd + n];
        const float* newestRight = &state.history[1][historyEnd + n];
        FloatLanes sumsLeft{}, sumsRight{};
        for (int k = 0; k < kInterpolatorTaps; ++k) {
            sumsLeft += filters.branchTaps[k] * newestLeft[-k];
            sumsRight += filters.branchTaps[k] * newestRight[-k];
        }
        oversampled[n][0] = sumsLeft;
        oversampled[n][1] = sumsRight;
    }
    state.historyEnd += frames;

    const auto lookahead = static_cast<std::uint64_t>(state.lookahead);
    const std::uint64_t firstEntry = state.decimatorEnd;
    for (std::uint64_t n = 0; n < frames; ++n)
        for (int j = 0; j < kOversampling; ++j) {
            const float sample[2] = {oversampled[n][0][j], oversampled[n][1][j]};
            const float peak = std::max(std::fabs(sample[0]), std::fabs(sample[1]));
            const float envelope = slidingMaximum(state, peak);
            const double target = envelope > limit ? limit / envelope : 1.0;
            if (target < state.gain)
                state.gain = target; // instant attack: the lookahead already delays the signal
            else
                state.gain += (target - state.gain) * state.oversampledRelease;
            state.minGain = std::min(state.minGain, static_cast<float>(state.gain));

            const std::uint64_t writeSlot = state.oversampledCount & kOversampledRingMask;
            const std::uint64_t readSlot = (state.oversampledCount - lookahead) & kOversampledRingMask;
            std::array<float, 2>& entry = state.decimatorLine[state.decimatorEnd++];
            for (int c = 0; c < 2; ++c) {
                state.oversampledDelay[c][writeSlot] = sample[c];
                entry[c] = static_cast<float>(state.oversampledDelay[c][readSlot] * state.gain);
            }
            ++state.oversampledCount;
        }

    // Each frame's output is the decimator at its first oversampled sample.
    for (std::uint64_t n = 0; n < frames; ++n) {
        const std::array<float, 2> limited = decimate(&state.decimatorLine[firstEntry + kOversampling * n],
                                                      filters.decimator);
        const float* out = applyGain ? limited.data() : plain[n];
        interleaved[2 * n] = out[0];
        interleaved[2 * n + 1] = out[1];
    }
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
    for (auto& pair : state.decimatorLine)
        pair = {};
    for (auto& channel : state.oversampledDelay)
        channel.fill(0.0f);
    for (auto& channel : state.baseDelay)
        channel.fill(0.0f);
    state.peakValues.fill(0.0f);
    state.peakTimes.fill(0);
    state.historyEnd = kInterpolatorTaps - 1;
    state.decimatorEnd = kDecimatorTaps - 1;
    state.oversampledCount = state.baseDelayPos = 0;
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
    float frame[2] = {left, right};
    truePeakLimiterProcessBlock(frame, 1, state, ceiling, release, applyGain, filters);
    left = frame[0];
    right = frame[1];
}

void truePeakLimiterProcessBlock(float* interleaved, std::uint64_t frames, TruePeakLimiterState& state,
                                 float ceiling, float release, bool applyGain,
                                 const OversamplingFilters& filters) noexcept
{
    state.minGain = 1.0f;
    if (!state.enabled)
        return;
    if (release != state.cachedRelease || std::isnan(release)) {
        state.cachedRelease = release;
        state.oversampledRelease = 1.0f - std::pow(1.0f - release, 1.0f / kOversampling);
    }
    const float limit = ceiling * kLimiterCeilingMargin;
    for (std::uint64_t done = 0; done < frames; done += kTruePeakSpanFrames)
        processSpan(interleaved + 2 * done, std::min(frames - done, kTruePeakSpanFrames), state, limit, applyGain,
                    filters);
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
