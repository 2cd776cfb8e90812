#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolv::audio {

// Key-triggered duck gain with hold and hysteresis: while the key (the microphone, or a graph
// ducking stage's side-chain) is above the threshold the gain falls towards `duckGain`; after the
// key stops it holds for `holdFrames`, then recovers. The owner fills the threshold, duck gain,
// coefficients and hold length from its settings; the audio thread updates it once per frame.
struct DuckEnvelope {
    double gain = 1.0; // applied by the caller to the ducked signals; 1 = no ducking
    float holdRemaining = 0.0f;
    float threshold = 0.0f; // linear amplitude
    float duckGain = 1.0f;  // linear gain while ducked
    float fallCoeff = 0.0f; // fraction of the remaining distance per frame while ducking
    float riseCoeff = 0.0f; // the same while recovering
    float holdFrames = 0.0f;
    float power = 0.0f;
    float dcCoeff = 0.0f; // 0: side-chain high-pass off
    float powerCoeff = 0.0f;
    std::array<float, 2> dcMean{};
    bool triggered = false;
};

// Clears the running state (gain 1, no hold, detector at rest) and keeps the owner's settings.
void clearDuckEnvelope(DuckEnvelope& envelope) noexcept;

// Whether two envelopes hold the same bits in every field: fed the same keys under the same
// enable, detector, hysteresis and suppression, they give the same gains and end alike.
bool sameDuckEnvelope(const DuckEnvelope& a, const DuckEnvelope& b) noexcept;

// One frame. Bit 0 of `enable` allows ducking; a nonzero `rmsDetector` detects on the smoothed
// power instead of the peak; `suppress` keeps the key from triggering. With `channelPower` (two
// floats) each channel keeps its own smoothed power and the louder one counts.
void updateDuckEnvelope(DuckEnvelope& envelope, std::uint8_t enable, int rmsDetector,
                        float hysteresisDb, float keyLeft, float keyRight, bool suppress,
                        float* channelPower) noexcept;

// updateDuckEnvelope over `frames` frames of interleaved key pairs without channel powers, the gain
// after each frame written to `gains`; bit for bit the frame function's results.
void updateDuckEnvelopeBlock(DuckEnvelope& envelope, std::uint8_t enable, int rmsDetector, float hysteresisDb,
                             const float* keys, std::size_t frames, bool suppress, double* gains) noexcept;

} // namespace zolv::audio
