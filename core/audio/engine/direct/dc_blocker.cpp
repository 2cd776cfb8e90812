/*
 * Filters interleaved stereo in place, carrying each channel's last input and output between
 * calls, so splitting a stream into blocks does not change the result.
 */
#include "core/audio/engine/direct/dc_blocker.h"

#include <cmath>

namespace zolv::engine {

namespace {

constexpr double kFlushBelow = 1e-30; // keeps the decaying tail out of denormals

} // namespace

void DcBlocker::process(float *samples, std::uint64_t frames)
{
    const double r = coefficient;
    for (std::uint64_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < 2; ++c) {
            float &sample = samples[2 * i + c];
            const double x = sample;
            if (!std::isfinite(x)) {
                // A NaN kept here would return through the feedback term and make each later
                // output NaN.
                previousInput[c] = previousOutput[c] = 0.0;
                started[c] = false;
                sample = 0.0f;
                continue;
            }
            if (!started[c]) {
                // With x' = x and y' = 0 the first output is 0: an offset of 0.5 starts without a
                // step.
                previousInput[c] = x;
                started[c] = true;
            }
            double y = r * previousOutput[c] + (r + 1.0) / 2.0 * (x - previousInput[c]);
            if (std::fabs(y) < kFlushBelow)
                y = 0.0;
            previousInput[c] = x;
            previousOutput[c] = y;
            sample = float(y);
        }
}

void DcBlocker::reset()
{
    previousInput.fill(0.0);
    previousOutput.fill(0.0);
    started.fill(false);
}

} // namespace zolv::engine
