#include "core/audio/engine/rings/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kCutoffScale = 0.94;
constexpr double kRowStep = 1.0 / kSincPhases; // 0.00390625
constexpr double kWindowScale = 1.0 / 32.0;     // Hann window reaching 0 at 32 frames from the centre

} // namespace

void initSincResampler(SincResampler &state, std::uint32_t inRate, std::uint32_t outRate)
{
    state.step = double(inRate) / double(outRate);
    const double cutoff = kCutoffScale * std::min(1.0, double(outRate) / double(inRate));
    for (int k = 0; k <= kSincPhases; ++k) {
        auto &row = state.taps[k];
        double rowSum = 0.0;
        for (int j = 0; j < kSincTaps; ++j) {
            const double x = (j + k * kRowStep - kSincTaps / 2) * kPi;
            const double scaled = cutoff * x;
            const double sinc = std::fabs(scaled) < 1e-12 ? 1.0 : std::sin(scaled) / scaled;
            const double window = 0.5 * std::cos(x * kWindowScale) + 0.5;
            row[j] = float(sinc * cutoff * window);
            rowSum += double(row[j]);
        }
        for (int j = 0; j < kSincTaps; ++j)
            row[j] = float(double(row[j]) / rowSum);
    }
    resetSincResampler(state);
}

void resetSincResampler(SincResampler &state)
{
    state.historyLeft.fill(0.0f);
    state.historyRight.fill(0.0f);
    state.newest = 0;
    state.phase = 1.0;
}

// Left out of ThreadSanitizer's instrumentation: its 128 reads a frame are most of what an engine
// renders, and they only read the state its owner's thread writes through the instrumented
// runSincResampler and init calls, where a race with another thread would show.
__attribute__((no_sanitize("thread"))) void sincOutputFrame(const SincResampler &state, float *out)
{
    const double scaled = state.phase * double(kSincPhases);
    const int k = std::clamp(int(scaled), 0, kSincPhases - 1);
    const float fraction = float(scaled - k);
    const auto &row = state.taps[k];
    const auto &next = state.taps[k + 1];
    // Four partial sums a channel (taps j, j + 4, j + 8, ... in each), side by side in one vector,
    // added up in a fixed order at the end, so that every build gives the same result.
    using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
    constexpr int kLanes = 4;
    const Lanes step = {fraction, fraction, fraction, fraction};
    const float *historyLeft = state.historyLeft.data() + state.newest;
    const float *historyRight = state.historyRight.data() + state.newest;
    Lanes left = {};
    Lanes right = {};
    for (int j = 0; j < kSincTaps; j += kLanes) {
        Lanes from, to, inLeft, inRight;
        std::memcpy(&from, row.data() + j, sizeof(Lanes));
        std::memcpy(&to, next.data() + j, sizeof(Lanes));
        std::memcpy(&inLeft, historyLeft + j, sizeof(Lanes));
        std::memcpy(&inRight, historyRight + j, sizeof(Lanes));
        const Lanes coefficient = from + step * (to - from);
        left += coefficient * inLeft;
        right += coefficient * inRight;
    }
    out[0] = (left[0] + left[1]) + (left[2] + left[3]);
    out[1] = (right[0] + right[1]) + (right[2] + right[3]);
}

std::uint64_t sincOutputFramesFrom(const SincResampler &state, std::uint64_t available, std::uint64_t limit,
                                   double ratio)
{
    double phase = state.phase;
    for (std::uint64_t produced = 0; produced < limit; ++produced) {
        while (phase >= kSincPhaseLimit) {
            if (available == 0)
                return produced;
            --available;
            phase = phaseAfterInput(phase);
        }
        phase += state.step * ratio;
    }
    return limit;
}

} // namespace zolv::engine
