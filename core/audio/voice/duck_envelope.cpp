/*
 * Turns a stereo key signal into a smoothed duck gain, one frame or one block at a time. Each
 * frame runs the key through mean removal, level detection, the trigger with its hold, and gain
 * smoothing, in that order. Both public update functions go through the same inlined frame step,
 * which keeps their results identical.
 */
#include "core/audio/voice/duck_envelope.h"

#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::audio {

void clearDuckEnvelope(DuckEnvelope& envelope) noexcept
{
    envelope.gain = 1.0;
    envelope.holdRemaining = 0.0f;
    envelope.power = 0.0f;
    envelope.dcMean = {};
    envelope.triggered = false;
}

bool sameDuckEnvelope(const DuckEnvelope& a, const DuckEnvelope& b) noexcept
{
    // Comparing bits lets a NaN match itself and tells +0 from -0, which `==` would not. Going
    // field by field leaves out the padding after `triggered`.
    const auto same = [](auto x, auto y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    return same(a.gain, b.gain) && same(a.holdRemaining, b.holdRemaining) && same(a.threshold, b.threshold)
        && same(a.duckGain, b.duckGain) && same(a.fallCoeff, b.fallCoeff) && same(a.riseCoeff, b.riseCoeff)
        && same(a.holdFrames, b.holdFrames) && same(a.power, b.power) && same(a.dcCoeff, b.dcCoeff)
        && same(a.powerCoeff, b.powerCoeff) && same(a.dcMean, b.dcMean) && a.triggered == b.triggered;
}

namespace {

// One frame; `releaseLevel` is the threshold lowered by the hysteresis.
[[gnu::always_inline]] inline void duckFrame(DuckEnvelope& envelope, std::uint8_t enable, int rmsDetector,
                                             float keyLeft, float keyRight, bool suppress, float* channelPower,
                                             float hysteresisDb, const float* releaseLevel) noexcept
{
    const float key[2] = {keyLeft, keyRight};
    float filtered[2];
    for (int c = 0; c < 2; ++c) {
        envelope.dcMean[c] += (key[c] - envelope.dcMean[c]) * envelope.dcCoeff;
        // With the coefficient at 0 the mean stands still but may hold an old value, so the raw
        // key is used instead of the difference.
        filtered[c] = envelope.dcCoeff > 0.0f ? key[c] - envelope.dcMean[c] : key[c];
    }
    const float peak = std::max(std::fabs(filtered[0]), std::fabs(filtered[1]));
    // These powers live in the caller's memory, so clearDuckEnvelope does not reset them.
    if (channelPower) {
        for (int c = 0; c < 2; ++c)
            channelPower[c] += (filtered[c] * filtered[c] - channelPower[c]) * envelope.powerCoeff;
        envelope.power = std::max(channelPower[0], channelPower[1]);
    } else {
        envelope.power += (peak * peak - envelope.power) * envelope.powerCoeff;
    }
    const float level = rmsDetector != 0 ? std::sqrt(std::max(envelope.power, 0.0f)) : peak;

    // The hold restarts on every frame above the threshold and counts down only afterwards. The
    // trigger can drop once the hold has reached 0, and then only below the release level or under
    // `suppress`.
    if (!suppress && level > envelope.threshold) {
        envelope.triggered = true;
        envelope.holdRemaining = envelope.holdFrames;
    } else if (envelope.holdRemaining > 0.0f) {
        envelope.holdRemaining = std::max(envelope.holdRemaining - 1.0f, 0.0f);
    } else if (suppress || level < (releaseLevel ? *releaseLevel : envelope.threshold * dbToAmplitude(-hysteresisDb))) {
        envelope.triggered = false;
    }

    // A cleared enable bit affects just the target: trigger and hold keep following the key, so
    // enabling during a loud key ducks at once.
    const double target = envelope.triggered && (enable & 1u) != 0 ? envelope.duckGain : 1.0;
    // From gain 1 towards 0.25 with a fall coefficient of 0.1, the first frame gives 0.925 and the
    // second 0.8575.
    envelope.gain += (target - envelope.gain)
        * (envelope.gain > target ? envelope.fallCoeff : envelope.riseCoeff);
}

} // namespace

void updateDuckEnvelope(DuckEnvelope& envelope, std::uint8_t enable, int rmsDetector, float hysteresisDb,
                        float keyLeft, float keyRight, bool suppress, float* channelPower) noexcept
{
    duckFrame(envelope, enable, rmsDetector, keyLeft, keyRight, suppress, channelPower, hysteresisDb, nullptr);
}

void updateDuckEnvelopeBlock(DuckEnvelope& envelope, std::uint8_t enable, int rmsDetector, float hysteresisDb,
                             const float* keys, std::size_t frames, bool suppress, double* gains) noexcept
{
    // Works on a copy because `gains` also points to doubles, and a store through it could
    // otherwise force the envelope's gain to be reloaded.
    DuckEnvelope state = envelope;
    const float releaseLevel = state.threshold * dbToAmplitude(-hysteresisDb);
    for (std::size_t i = 0; i < frames; ++i) {
        duckFrame(state, enable, rmsDetector, keys[2 * i], keys[2 * i + 1], suppress, nullptr, hysteresisDb,
                  &releaseLevel);
        gains[i] = state.gain;
    }
    envelope = state;
}

} // namespace zolv::audio
