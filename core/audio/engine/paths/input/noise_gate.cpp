/*
 * Silences a stereo signal below a threshold, in place and frame by frame. Each channel's squared
 * level feeds its own follower; the louder one is compared with an opening power and a lower
 * closing power, which decides whether one gain shared by both channels steps up or down.
 * Envelopes, hold and gain carry over between calls, so a ramp continues across block borders.
 */
#include "core/audio/engine/paths/input/noise_gate.h"

#include "core/audio/engine/finite_samples.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

constexpr float kGateRise = 1.0f / 48.0f;
constexpr float kGateFall = 1.0f / 3840.0f;
constexpr std::uint64_t kGateHoldFrames = 7199;
// After a step in level, the envelope covers about 63% of the change in 24 frames.
constexpr double kEnvelopeCoefficient = 0.04081054289086183;
constexpr double kCloseBelowOpen = 0.5011872336272722; // 3 dB
constexpr float kDefaultThresholdDb = -45.0f;
constexpr float kLowestThresholdDb = -80.0f;
constexpr float kHighestThresholdDb = -20.0f;
constexpr double kGateFlushBelow = 1e-30;

double follow(double envelope, float sample)
{
    envelope += (double(sample) * sample - envelope) * kEnvelopeCoefficient;
    // Snapping tiny values to zero keeps a long decay out of the slow denormal range.
    return envelope < kGateFlushBelow ? 0.0 : envelope;
}

} // namespace

void InputNoiseGate::process(float *frames, std::uint32_t n, bool enabled, float thresholdDbRequested)
{
    if (n == 0)
        return;
    if (!initialised) {
        gain = enabled ? 0.0f : 1.0f;
        initialised = true;
    }
    if (!enabled) {
        open = false;
        envelopeLeft = envelopeRight = 0.0;
        hold = 0;
        // The ramp is clamped to exactly 1.0f, so this comparison is reliable, and at unity the
        // samples stay untouched.
        if (gain == 1.0f)
            return;
        for (std::uint32_t i = 0; i < n; ++i) {
            gain = std::min(1.0f, gain + kGateRise);
            frames[2 * i] = finiteOrZero(frames[2 * i]) * gain;
            frames[2 * i + 1] = finiteOrZero(frames[2 * i + 1]) * gain;
        }
        return;
    }
    // Clamping would let a NaN through, so non-finite requests are replaced first.
    float threshold = std::isfinite(thresholdDbRequested) ? thresholdDbRequested : kDefaultThresholdDb;
    threshold = std::clamp(threshold, kLowestThresholdDb, kHighestThresholdDb);
    if (!thresholdSet || threshold != thresholdDb) {
        thresholdDb = threshold;
        thresholdSet = true;
        // At -45 dB the gate opens at a power of about 3.16e-5 and closes below about 1.58e-5.
        openPower = std::pow(10.0, double(threshold) / 10.0);
        closePower = openPower * kCloseBelowOpen;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const float left = finiteOrZero(frames[2 * i]);
        const float right = finiteOrZero(frames[2 * i + 1]);
        envelopeLeft = follow(envelopeLeft, left);
        envelopeRight = follow(envelopeRight, right);
        const double power = std::max(envelopeLeft, envelopeRight);
        bool rise = false;
        if (power >= openPower) {
            open = true;
            hold = kGateHoldFrames;
            rise = true;
        } else if (power >= closePower && open) {
            hold = kGateHoldFrames;
            rise = true;
        } else {
            if (power < closePower)
                open = false;
            // Once open is cleared, a level between the two powers no longer renews the hold; it
            // runs down until openPower is reached again.
            if (hold > 0) {
                --hold;
                rise = true;
            }
        }
        gain = rise ? std::min(1.0f, gain + kGateRise) : std::max(0.0f, gain - kGateFall);
        frames[2 * i] = left * gain;
        frames[2 * i + 1] = right * gain;
    }
}

} // namespace zolv::engine
