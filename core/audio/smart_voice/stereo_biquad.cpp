/*
 * Handles a section's coefficients and states separately: a redesign leaves the states running so
 * that the signal carries on through it, while a reset restores the identity coefficients and
 * clears the states.
 */
#include "core/audio/smart_voice/stereo_biquad.h"

#include "core/audio/voice/biquad_design.h"

namespace zolv::audio {

void redesignStereoBiquad(StereoBiquad &section, std::uint32_t type, double frequencyHz, double q,
                          double gainDb, std::int32_t sampleRate) noexcept
{
    designBiquad(section.coefficients, type, frequencyHz, q, gainDb, sampleRate);
}

void resetStereoBiquad(StereoBiquad &section) noexcept
{
    section.coefficients = kIdentityBiquad;
    clearStereoBiquadStates(section);
}

void clearStereoBiquadStates(StereoBiquad &section) noexcept
{
    section.s1 = {};
    section.s2 = {};
}

} // namespace zolv::audio
