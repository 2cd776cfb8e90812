#include "core/audio/voice/true_peak_limiter.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
[[gnu::always_inline]] inline float slidingMaximum(TruePeakLimiterState& state, float peak) noexcept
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

using State = TruePeakLimiterState;
static_assert(kOversampling == 4 && (kDecimatorTaps - 1) % kOversampling == 0);

// One span's interpolated samples, [channel][branch][frame], with room for a last partial group.
using OversampledSpan = float[2][kOversampling][kTruePeakSpanFrames + TruePeakLimiterState::kInterpolatorGroup];

// Eight successive frames of one channel side by side, a lane each; or eight successive peaks.
using FrameLanes = float __attribute__((vector_size(sizeof(float) * TruePeakLimiterState::kDecimatorGroup)));
using LaneMask = std::int32_t __attribute__((vector_size(sizeof(float) * TruePeakLimiterState::kDecimatorGroup)));
static_assert(TruePeakLimiterState::kInterpolatorGroup == TruePeakLimiterState::kDecimatorGroup);
constexpr std::uint64_t kPeakChunk = TruePeakLimiterState::kDecimatorGroup;

// The highest lane; for lanes without a NaN.
[[gnu::always_inline]] inline float highestLane(const FrameLanes& lanes) noexcept
{
    float highest = lanes[0];
    for (std::uint64_t f = 1; f < kPeakChunk; ++f)
        highest = lanes[f] > highest ? lanes[f] : highest;
    return highest;
}

// A span's detector peaks in time order (the larger of the two channels' magnitudes, oversampled
// sample i of the span at i), padded with copies of the last to a whole number of chunks; whether
// all are at or under the limit (a NaN is not), and then the highest.
struct SpanPeaks {
    float values[kTruePeakSpanFrames * kOversampling + kPeakChunk];
    std::uint64_t count = 0;
    bool withinLimit = false;
    float highest = 0.0f;
};

[[gnu::always_inline]] inline void measurePeaks(const OversampledSpan& oversampled, std::uint64_t frames, float limit,
                                                SpanPeaks& peaks) noexcept
{
    peaks.count = frames * kOversampling;
    for (std::uint64_t n = 0; n < frames; ++n)
        for (int j = 0; j < kOversampling; ++j)
            peaks.values[n * kOversampling + std::uint64_t(j)] =
                std::max(std::fabs(oversampled[0][j][n]), std::fabs(oversampled[1][j][n]));
    for (std::uint64_t i = peaks.count; i % kPeakChunk != 0; ++i)
        peaks.values[i] = peaks.values[peaks.count - 1];
    LaneMask within = LaneMask{} - 1;
    FrameLanes highest{};
    for (std::uint64_t i = 0; i < peaks.count; i += kPeakChunk) {
        FrameLanes chunk;
        std::memcpy(&chunk, &peaks.values[i], sizeof(chunk));
        within &= chunk <= limit;
        highest = chunk > highest ? chunk : highest;
    }
    bool all = true;
    for (std::uint64_t f = 0; f < kPeakChunk; ++f)
        all &= within[f] != 0;
    peaks.withinLimit = all;
    peaks.highest = highestLane(highest);
}

// The gain's step towards a target at or above it.
[[gnu::always_inline]] inline double recoveredGain(double gain, double target, float release) noexcept
{
    return gain + (target - gain) * release;
}

// Whether the serial detector would leave the gain exactly where it is through the span: every
// peak in the window, the queued ones and the span's own, at or under the limit (so every target
// is 1; a NaN peak fails), and the gain a fixed point of its recovery towards 1. The recovery
// stalls within rounding of 1 after a reduction, so the gain stays put then too.
[[gnu::always_inline]] inline bool gainHeldThroughSpan(const State& state, const SpanPeaks& peaks, float limit) noexcept
{
    if (!peaks.withinLimit || !(state.gain <= 1.0)
        || recoveredGain(state.gain, 1.0, state.oversampledRelease) != state.gain)
        return false;
    bool within = true;
    for (std::uint64_t q = state.queueHead; q < state.queueTail; ++q)
        within &= state.peakValues[q & kOversampledRingMask] <= limit;
    return within;
}

// The detector's queue after pushing the span's peaks one by one, without a NaN among them or in
// the queue: the entries left are the peaks of the last lookahead + 1 oversampled samples that
// exceed every later one, in order. Queued entries stay if they are still in that window and
// exceed every peak of the span; the span's own follow them. The span is searched from its end a
// chunk at a time, passing over chunks with nothing above the last peak kept.
[[gnu::always_inline]] inline void advanceWindow(State& state, const SpanPeaks& peaks) noexcept
{
    const auto lookahead = static_cast<std::uint64_t>(state.lookahead);
    const std::uint64_t count = peaks.count;
    const std::uint64_t last = state.oversampledCount + count - 1;
    while (state.queueHead < state.queueTail
           && state.peakTimes[state.queueHead & kOversampledRingMask] + lookahead < last)
        ++state.queueHead;
    while (state.queueTail > state.queueHead
           && state.peakValues[(state.queueTail - 1) & kOversampledRingMask] <= peaks.highest)
        --state.queueTail;

    std::uint32_t kept[kTruePeakSpanFrames * kOversampling];
    std::uint64_t keptCount = 1;
    kept[0] = std::uint32_t(count - 1);
    float later = peaks.values[count - 1];
    const std::uint64_t oldest = count - 1 - std::min(lookahead, count - 1);
    for (std::uint64_t chunk = (count - 1) / kPeakChunk * kPeakChunk + kPeakChunk; chunk > oldest;) {
        chunk -= kPeakChunk;
        FrameLanes lanes;
        std::memcpy(&lanes, &peaks.values[chunk], sizeof(lanes));
        if (highestLane(lanes) <= later)
            continue;
        for (std::uint64_t i = std::min(chunk + kPeakChunk, count - 1); i-- > std::max(chunk, oldest);)
            if (peaks.values[i] > later) {
                kept[keptCount++] = std::uint32_t(i);
                later = peaks.values[i];
            }
    }
    while (keptCount > 0) {
        const std::uint32_t i = kept[--keptCount];
        state.peakValues[state.queueTail & kOversampledRingMask] = peaks.values[i];
        state.peakTimes[state.queueTail & kOversampledRingMask] = state.oversampledCount + i;
        ++state.queueTail;
    }
}

// Oversampled sample j of span frame n into the delay ring, and the one leaving it, at the
// current gain, into the decimator's line.
[[gnu::always_inline]] inline void delaySample(State& state, const OversampledSpan& oversampled, std::uint64_t n,
                                               int j, std::uint64_t first) noexcept
{
    const auto lookahead = static_cast<std::uint64_t>(state.lookahead);
    const std::uint64_t writeSlot = state.oversampledCount & kOversampledRingMask;
    const std::uint64_t readSlot = (state.oversampledCount - lookahead) & kOversampledRingMask;
    for (int c = 0; c < 2; ++c) {
        state.oversampledDelay[c][writeSlot] = oversampled[c][j][n];
        state.decimatorLine[c][j][first + n] = static_cast<float>(state.oversampledDelay[c][readSlot] * state.gain);
    }
    ++state.oversampledCount;
}

// The span through the delay at a gain that stays put.
[[gnu::always_inline]] inline void delayAtGain(State& state, const OversampledSpan& oversampled, std::uint64_t frames,
                                               std::uint64_t first) noexcept
{
    state.minGain = std::min(state.minGain, static_cast<float>(state.gain));
    for (std::uint64_t n = 0; n < frames; ++n)
        for (int j = 0; j < kOversampling; ++j)
            delaySample(state, oversampled, n, j, first);
}

// Passed by reference: a vector of this width returned by value would take another calling
// convention in the baseline build than in the AVX2 one.
[[gnu::always_inline]] inline void addFrames(FrameLanes& sum, float tap, const float* source) noexcept
{
    FrameLanes frames;
    std::memcpy(&frames, source, sizeof(frames));
    sum += tap * frames;
}

// The symmetric decimator for frames `first` .. first + 7 of the decimator's line, each over the
// 129 oversampled samples that end with its sample 0: each tap pair takes one sample walking
// forward from the oldest and one walking back from the newest. Lane f of a sum is frame first + f,
// summed as a frame on its own would be.
[[gnu::always_inline]] inline void decimateGroup(const State& state, std::uint64_t first,
                                                 const DecimatorTable& decimator, FrameLanes (&sums)[2]) noexcept
{
    constexpr std::uint64_t reach = State::kDecimatorKept;
    sums[0] = sums[1] = FrameLanes{};
    // Tap m = 4 step + phase: its older sample is that phase of frame first - reach + step, its
    // newer one the opposite phase of frame first - step, one frame earlier for phases 1 to 3.
    for (std::uint64_t step = 0; step < kDecimatorCentre / kOversampling; ++step)
        for (int phase = 0; phase < kOversampling; ++phase) {
            const float tap = decimator[std::size_t(kOversampling) * step + std::size_t(phase)];
            const std::uint64_t oldFrame = first - reach + step;
            const std::uint64_t newFrame = first - step - (phase != 0 ? 1 : 0);
            for (int c = 0; c < 2; ++c) {
                FrameLanes older, newer;
                std::memcpy(&older, &state.decimatorLine[c][phase][oldFrame], sizeof(older));
                std::memcpy(&newer, &state.decimatorLine[c][(kOversampling - phase) % kOversampling][newFrame],
                            sizeof(newer));
                sums[c] += tap * (older + newer);
            }
        }
    const float centre = decimator[kDecimatorCentre];
    for (int c = 0; c < 2; ++c)
        addFrames(sums[c], centre, &state.decimatorLine[c][0][first - reach / 2]);
}

// One span of at most kTruePeakSpanFrames frames: the interpolator on every frame, then the
// detector and gain through the oversampled samples in order (or, where they cannot move the gain,
// the span's peaks into the detector's queue at once), then the decimator on every frame.
// Built for AVX2 as well as the baseline; every lane takes the same operations in the same order.
ZOLV_TARGET_CLONES("avx2", "default")
void processSpan(float* interleaved, std::uint64_t frames, State& state, float limit, bool applyGain,
                 const OversamplingFilters& filters) noexcept
{
    if (state.historyEnd + frames > State::kHistoryKept + kTruePeakSpanFrames) {
        for (auto& line : state.history)
            std::copy_n(line.begin() + std::ptrdiff_t(state.historyEnd - State::kHistoryKept), State::kHistoryKept,
                        line.begin());
        state.historyEnd = State::kHistoryKept;
    }
    if (state.decimatorEnd + frames > State::kDecimatorKept + kTruePeakSpanFrames) {
        for (auto& channel : state.decimatorLine)
            for (auto& phase : channel)
                std::copy_n(phase.begin() + std::ptrdiff_t(state.decimatorEnd - State::kDecimatorKept),
                            State::kDecimatorKept, phase.begin());
        state.decimatorEnd = State::kDecimatorKept;
    }
    const std::uint64_t historyEnd = state.historyEnd;

    const std::uint64_t frameDelay = static_cast<std::uint64_t>(state.lookahead / kOversampling);
    float plain[kTruePeakSpanFrames][2];
    std::uint64_t plainPos = (state.baseDelayPos + kBaseDelayReadOffset - frameDelay) % kLimiterBaseDelaySize;
    for (std::uint64_t n = 0; n < frames; ++n) {
        const float left = interleaved[2 * n], right = interleaved[2 * n + 1];
        state.history[0][historyEnd + n] = left;
        state.history[1][historyEnd + n] = right;
        plain[n][0] = state.baseDelay[0][plainPos];
        plain[n][1] = state.baseDelay[1][plainPos];
        state.baseDelay[0][state.baseDelayPos] = left;
        state.baseDelay[1][state.baseDelayPos] = right;
        if (++plainPos == kLimiterBaseDelaySize)
            plainPos = 0;
        if (++state.baseDelayPos == kLimiterBaseDelaySize)
            state.baseDelayPos = 0;
    }

    // Eight frames side by side, a lane each, for both channels and the four branches: sixteen
    // independent sums, each still summed newest first (the same result as one branch of one
    // frame after the other). A span that is not a whole number of groups reads entries past its
    // end into lanes that are never used.
    constexpr std::uint64_t group = State::kInterpolatorGroup;
    OversampledSpan oversampled;
    for (std::uint64_t n = 0; n < frames; n += group) {
        const float* left = &state.history[0][historyEnd + n];
        const float* right = &state.history[1][historyEnd + n];
        FrameLanes sums[2][kOversampling] = {};
        for (int k = 0; k < kInterpolatorTaps; ++k)
            for (int p = 0; p < kOversampling; ++p) {
                addFrames(sums[0][p], filters.polyphase[p][k], left - k);
                addFrames(sums[1][p], filters.polyphase[p][k], right - k);
            }
        for (int c = 0; c < 2; ++c)
            for (int p = 0; p < kOversampling; ++p)
                std::memcpy(&oversampled[c][p][n], &sums[c][p], sizeof(FrameLanes));
    }
    state.historyEnd += frames;

    const std::uint64_t first = state.decimatorEnd;
    SpanPeaks peaks;
    measurePeaks(oversampled, frames, limit, peaks);
    if (gainHeldThroughSpan(state, peaks, limit)) {
        advanceWindow(state, peaks);
        delayAtGain(state, oversampled, frames, first);
    } else {
        for (std::uint64_t n = 0; n < frames; ++n)
            for (int j = 0; j < kOversampling; ++j) {
                const float envelope = slidingMaximum(state, peaks.values[n * kOversampling + std::uint64_t(j)]);
                const double target = envelope > limit ? limit / envelope : 1.0;
                if (target < state.gain)
                    state.gain = target; // instant attack: the lookahead already delays the signal
                else
                    state.gain = recoveredGain(state.gain, target, state.oversampledRelease);
                state.minGain = std::min(state.minGain, static_cast<float>(state.gain));
                delaySample(state, oversampled, n, j, first);
            }
    }
    state.decimatorEnd += frames;

    if (!applyGain) {
        for (std::uint64_t n = 0; n < frames; ++n) {
            interleaved[2 * n] = plain[n][0];
            interleaved[2 * n + 1] = plain[n][1];
        }
        return;
    }
    // Each frame's output is the decimator at its first oversampled sample, eight frames at a
    // time; past the span's end the lanes read stale entries and are dropped.
    for (std::uint64_t n = 0; n < frames; n += State::kDecimatorGroup) {
        FrameLanes sums[2];
        decimateGroup(state, first + n, filters.decimator, sums);
        const std::uint64_t count = std::min(State::kDecimatorGroup, frames - n);
        for (std::uint64_t f = 0; f < count; ++f) {
            interleaved[2 * (n + f)] = sums[0][f];
            interleaved[2 * (n + f) + 1] = sums[1][f];
        }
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
    for (auto& channel : state.decimatorLine)
        for (auto& phase : channel)
            phase.fill(0.0f);
    for (auto& channel : state.oversampledDelay)
        channel.fill(0.0f);
    for (auto& channel : state.baseDelay)
        channel.fill(0.0f);
    state.peakValues.fill(0.0f);
    state.peakTimes.fill(0);
    state.historyEnd = TruePeakLimiterState::kHistoryKept;
    state.decimatorEnd = TruePeakLimiterState::kDecimatorKept;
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
    if (!state.enabled) {
        state.minGain = 1.0f;
        return;
    }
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

} // namespace zolv::audio
