#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolv::engine::testing {

// Follows a played tone of known frequency window by window: its amplitude and phase (least squares
// at that frequency), the largest step between neighbouring samples, and how far the delay wanders.
// Built optimised: it fits every output sample of the drift run's minutes of device time.
struct ToneFollower {
    double omega = 0.0;        // radians per output frame
    std::size_t window = 0;    // frames per 10 ms
    double expectedAmplitude = 0.0;
    double stepLimit = 0.0;
    std::uint64_t frame = 0;   // absolute index of pending.front()
    std::vector<float> pending;
    float previous = 0.0f;
    bool havePrevious = false;
    bool measuring = false;    // past the settling time
    QString failure;           // the first broken rule
    double phaseSum = 0.0;     // unwrapped phase, summed over the measured windows
    double lastPhase = 0.0;
    int phases = 0;

    // Takes the first channel of interleaved frames and measures every whole window.
    void take(const std::vector<float> &frames, std::uint32_t channels);
    void measure(const float *y);
};

} // namespace zolv::engine::testing
