#pragma once

#include "core/audio/engine/engine_constants.h"

#include <algorithm>

namespace zolv::engine {

// The drift law of a device queue: the resampling ratio that holds the queue at its target while
// two clocks disagree. A proportional term alone needs a standing error to produce the ratio a skew
// asks for (a slow device leaves the queue below its target, close to running dry); the integral
// of the error settles at that ratio instead, so the queue returns to its target at any skew within
// the limit. Errors are in seconds of audio, so one law serves every rate. Above 1 the queue drains
// faster.
//
// Thread use: the one thread that consumes the queue. No allocation.
struct DriftController {
    double integral = 0.0; // the ratio's settled offset from 1, what the clocks' skew asks for

    // The ratio the queue asks for now, without learning from it.
    double desired(double errorSeconds, double limit) const
    {
        return 1.0 + std::clamp(errorSeconds / kDriftProportionalSeconds + integral, -limit, limit);
    }
    // Learns from an error that stood for `elapsedSeconds`, then returns the ratio it asks for.
    double step(double errorSeconds, double elapsedSeconds, double limit)
    {
        return step(errorSeconds, errorSeconds, elapsedSeconds, limit);
    }
    // The same with the proportional term on a smoothed error and the integral on the raw one
    // (which the integral averages by itself).
    double step(double smoothedErrorSeconds, double errorSeconds, double elapsedSeconds, double limit)
    {
        integral = std::clamp(integral + errorSeconds * elapsedSeconds * kDriftIntegralGain, -limit, limit);
        return desired(smoothedErrorSeconds, limit);
    }
    // Where a re-primed queue starts: the skew learnt so far (1 after a reset).
    double primedRatio() const { return 1.0 + integral; }
    // A real discontinuity (a restart, a resync, a trim): what was learnt no longer holds.
    void reset() { integral = 0.0; }
};

} // namespace zolv::engine
