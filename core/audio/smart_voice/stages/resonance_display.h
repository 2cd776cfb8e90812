#pragma once

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/voice/biquad.h"
#include "core/session/settings/resonance_settings.h"

#include <array>

namespace zolv::audio {

// One notch slot of the suppressor as its response needs it: the current section, the previous
// one it glides from while crossfade is below 1, and the depth it is mixed in with.
struct ResonanceSlotResponse {
    BiquadCoefficients current = kIdentityBiquad;
    BiquadCoefficients previous = kIdentityBiquad;
    float depth = 0.0f;
    float crossfade = 1.0f;
};

using ResonanceSlotResponses = std::array<ResonanceSlotResponse, kResonanceSlotCount>;

// exp(-iω) and exp(-2iω) of one frequency, where a section's response is evaluated.
struct ResponsePoint {
    double real1 = 1.0;
    double imaginary1 = 0.0;
    double real2 = 1.0;
    double imaginary2 = 0.0;
};

ResponsePoint responsePoint(double frequencyHz, int sampleRate);

// |Π (1 + depth·(H - 1))|² over the slots at one point, H being a slot's section crossfaded with
// the previous one while it glides. A slot without depth contributes exactly 1.
double bankResponseSquared(const ResonanceSlotResponses &bank, const ResponsePoint &point);

// The user nodes' bias at a frequency: Σ sensitivity·exp(-2·(log2(f / node)·q)²) over the enabled
// nodes in use, held within ±24 dB.
double resonanceNodeBiasDb(const session::ResonanceSettings &settings, double frequencyHz);

} // namespace zolv::audio
