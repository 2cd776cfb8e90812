#pragma once

#include <array>
#include <cstdint>

namespace zolv::engine {

inline constexpr int kSincTaps = 64;
inline constexpr int kSincPhases = 256;
// A phase at or above this needs one more input frame before the next output.
inline constexpr double kSincPhaseLimit = 0.999999999999;

// The engine's one stereo rate converter and drift corrector: a 64-tap Hann-windowed sinc
// tabulated at 256 sub-sample positions (row 256 only closes the interpolation), coefficients
// interpolated linearly between rows. A plain record kept inside its owner; it never allocates or
// blocks. An output frame lies 32 - phase input frames behind the newest input frame.
//
// Thread use: the one thread that owns the stream; init and reset between runs.
struct SincResampler {
    std::array<std::array<float, kSincTaps>, kSincPhases + 1> taps{};
    // The last kSincTaps input frames by channel, the newest at `newest` and older ones after it:
    // each frame is written twice, kSincTaps apart, so that the window is one run from `newest`.
    std::array<float, 2 * kSincTaps> historyLeft{};
    std::array<float, 2 * kSincTaps> historyRight{};
    std::uint64_t newest = 0;
    double phase = 1.0;
    double step = 1.0; // input frames per output frame
};

// Fills the table for the rate pair (positive rates in Hz) and resets the stream state.
void initSincResampler(SincResampler &state, std::uint32_t inRate, std::uint32_t outRate);
// Forgets buffered input (history zero, newest 0, phase 1.0); table and step stay.
void resetSincResampler(SincResampler &state);

// The phase once one more input frame has been taken in.
inline double phaseAfterInput(double phase)
{
    return phase - 1.0 > 0.0 ? phase - 1.0 : 0.0;
}

// One output frame from the current history and phase (the caller has taken the inputs it needs).
void sincOutputFrame(const SincResampler &state, float *out);

// Produces at most n interleaved stereo frames into `out`, taking input frames one at a time from
// `source`, a callable bool(float &left, float &right) that yields the next frame or reports none.
// `ratio` scales the step: above 1 consumes input faster, below 1 slower. Returns the frames
// produced (n unless the source ran dry; the phase keeps its value, so the next call resumes there).
template <typename Source>
std::uint64_t runSincResampler(SincResampler &state, Source &&source, float *out, std::uint64_t n, double ratio)
{
    for (std::uint64_t i = 0; i < n; ++i) {
        while (state.phase >= kSincPhaseLimit) {
            float left = 0.0f;
            float right = 0.0f;
            if (!source(left, right))
                return i;
            state.newest = (state.newest + kSincTaps - 1) % kSincTaps;
            state.historyLeft[state.newest] = state.historyLeft[state.newest + kSincTaps] = left;
            state.historyRight[state.newest] = state.historyRight[state.newest + kSincTaps] = right;
            state.phase = phaseAfterInput(state.phase);
        }
        sincOutputFrame(state, out + 2 * i);
        state.phase = state.phase + state.step * ratio;
    }
    return n;
}

// How many output frames (at most `limit`) runSincResampler would produce from `available` more
// input frames at `ratio`, without changing the state: whether queued input covers a request.
std::uint64_t sincOutputFramesFrom(const SincResampler &state, std::uint64_t available, std::uint64_t limit,
                                   double ratio);

} // namespace zolv::engine
