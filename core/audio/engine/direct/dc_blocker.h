#pragma once

#include "core/audio/engine/engine_constants.h"

#include <array>
#include <cstdint>

namespace zolv::engine {

// The 10 Hz high-pass that takes the DC offset off a captured stereo stream (every input lane and the
// direct session's microphone): y = R y' + (x - x') (R + 1) / 2 per channel in double precision,
// started from the channel's first sample so that a constant input begins at 0. A non-finite sample
// becomes 0 and restarts its channel. Plain state; the coefficient survives a reset.
//
// Thread use: the engine thread only.
struct DcBlocker {
    double coefficient = kDcBlockerCoefficient;
    std::array<double, 2> previousInput{};
    std::array<double, 2> previousOutput{};
    std::array<bool, 2> started{};

    // Filters `frames` interleaved stereo frames in place.
    void process(float *samples, std::uint64_t frames);
    // Forgets both channels' history (a capture restart).
    void reset();
};

} // namespace zolv::engine
