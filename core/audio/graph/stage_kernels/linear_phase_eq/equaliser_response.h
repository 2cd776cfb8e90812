#pragma once

#include "core/audio/voice/biquad.h"
#include "core/session/settings/voice_chain_settings.h"

#include <cstdint>
#include <vector>

namespace zolv::audio {

// The magnitude response that a linear-phase equaliser must match: the biquad cascade of its
// enabled bands, and the notch angles at which its zero-phase amplitude changes sign.
struct EqualiserCascade {
    std::vector<BiquadCoefficients> sections;
    std::vector<double> notchAngles; // radians per sample, ascending
};

// Result codes of the band check (and of LinearPhaseEq::design).
enum LinearPhaseEqResult : std::int32_t {
    LinearPhaseEqDesigned = 0,
    LinearPhaseEqBadSampleRate = 1,
    LinearPhaseEqBadBand = 2,
    LinearPhaseEqDynamicBand = 3,
    LinearPhaseEqAccuracyUnreachable = 4,
    LinearPhaseEqOutOfMemory = 5,
};

// The sample rate, then all six bands in order, enabled or not: the first band with a fault
// decides, and within a band a dynamic flag comes before its values.
LinearPhaseEqResult checkEqualiserBands(const session::VoiceChainSettings &settings,
                                        std::int32_t sampleRate) noexcept;

// The cascade of the enabled bands in band order when the effect and its equaliser are on;
// empty (a flat response) otherwise. Any thread; allocates.
EqualiserCascade equaliserCascade(const session::VoiceChainSettings &settings, std::int32_t sampleRate);

// |H(e^jω)| of the cascade: the product of the sections' magnitudes. A section whose response is
// not finite at that angle makes the result NaN.
double iirMagnitude(const std::vector<BiquadCoefficients> &sections, double angle) noexcept;

// The frequencies (Hz, ascending, distinct, within 0 to 0.499 fs) where a design is checked:
// logarithmic and linear sweeps and dense points around every enabled band.
std::vector<double> equaliserTestGrid(const session::VoiceChainSettings &settings, std::int32_t sampleRate);

// The check's distance in dB between an amplitude and its target, both floored at -80 dB;
// infinite when either is not finite.
double responseErrorDb(double amplitude, double target) noexcept;

} // namespace zolv::audio
