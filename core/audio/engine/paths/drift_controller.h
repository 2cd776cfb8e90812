#pragma once

#include "core/audio/engine/engine_constants.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::engine {

// The drift law of a device queue: the resampling ratio that holds the queue at its target while
// two clocks disagree. A proportional term alone needs a standing error to produce the ratio a skew
// asks for (a slow device leaves the queue below its target, close to running dry); the integral
// of the error settles at that ratio instead, so the queue returns to its target at any skew within
// the limit. The proportional term follows the error through two one-pole stages (the levels a
// consumer reads beat with the producer's blocks; the stages take those beats out, far above the
// law's own loop); the integral averages the raw error by itself. Errors are in seconds of audio,
// so one law serves every rate. Above 1 the queue drains faster.
//
// Thread use: the one thread that consumes the queue. No allocation.
struct DriftController {
    double integral = 0.0; // the ratio's settled offset from 1, what the clocks' skew asks for
    std::array<double, 2> smoothed{}; // the error through the two stages (seconds)

    // A queue that starts anew at `errorSeconds` from its target: the stages start there.
    void prime(double errorSeconds) { smoothed.fill(errorSeconds); }
    // The ratio the queue asks for now, without learning.
    double desired(double limit) const
    {
        return 1.0 + std::clamp(smoothed[1] / kDriftProportionalSeconds + integral, -limit, limit);
    }
    // Learns from an error that stood for `elapsedSeconds`, then returns the ratio it asks for.
    double step(double errorSeconds, double elapsedSeconds, double limit)
    {
        const double share = 1.0 - std::exp(-elapsedSeconds / kDriftSmoothingSeconds);
        smoothed[0] += share * (errorSeconds - smoothed[0]);
        smoothed[1] += share * (smoothed[0] - smoothed[1]);
        integral = std::clamp(integral + errorSeconds * elapsedSeconds * kDriftIntegralGain, -limit, limit);
        return desired(limit);
    }
    // The same with the proportional term on the raw error, for a queue read at one phase of its
    // producer's blocks (no beats to take out).
    double stepOnRawError(double errorSeconds, double elapsedSeconds, double limit)
    {
        integral = std::clamp(integral + errorSeconds * elapsedSeconds * kDriftIntegralGain, -limit, limit);
        return 1.0 + std::clamp(errorSeconds / kDriftProportionalSeconds + integral, -limit, limit);
    }
    // Where a re-primed queue starts: the skew learnt so far (1 after a reset).
    double primedRatio() const { return 1.0 + integral; }
    // A real discontinuity (a restart, a resync, a trim): what was learnt no longer holds.
    void reset()
    {
        integral = 0.0;
        smoothed.fill(0.0);
    }
};

} // namespace zolv::engine
