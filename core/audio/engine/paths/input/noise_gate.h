#pragma once

#include <cstdint>

namespace zolv::engine {

// The microphone noise gate of an input lane (and of the direct session's microphone): an envelope
// follower per channel opens the gate above the threshold, holds it for 7,199 frames after the
// level falls 3 dB below, then closes it over 3,840 frames; opening takes 48 frames. Disabled, it
// ramps back to unity over 48 frames. Plain state, zero-initialised by its owner.
//
// Thread use: the engine thread only.
struct InputNoiseGate {
    float gain = 0.0f;
    float thresholdDb = 0.0f;
    double openPower = 0.0;
    double closePower = 0.0;
    double envelopeLeft = 0.0;
    double envelopeRight = 0.0;
    std::uint64_t hold = 0;
    bool initialised = false;
    bool thresholdSet = false;
    bool open = false;

    // Gates `n` interleaved stereo frames in place.
    void process(float *frames, std::uint32_t n, bool enabled, float thresholdDbRequested);
    // Back to the untouched state (a lane reset).
    void reset() { *this = InputNoiseGate{}; }
};

} // namespace zolv::engine
