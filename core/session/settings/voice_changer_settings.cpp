/*
 * Decides whether a VoiceChangerSettings record may be used, by testing its numbers and the order
 * of its band limits in one short-circuiting expression.
 */
#include "core/session/settings/voice_changer_settings.h"

#include "core/session/common/float_range.h"

#include <cstdint>

namespace zolv::session {

bool isValidVoiceChangerSettings(const VoiceChangerSettings &settings)
{
    // As unsigned, -1 becomes 4294967295, so one comparison refuses negative modes and those above
    // 1. The limits below match kNumberParameters in voice_changer_schema.cpp; a range widened
    // only there would still be refused here.
    return static_cast<std::uint32_t>(settings.mode) < 2u
        && isFiniteMagnitudeAtMost(settings.semitones, 24.0f)
        && isFiniteMagnitudeAtMost(settings.cents, 200.0f)
        && isFiniteMagnitudeAtMost(settings.formantSemitones, 24.0f)
        && isFiniteMagnitudeAtMost(settings.formantCents, 200.0f)
        && isFiniteWithin(settings.tonalityHz, 200.0f, 20000.0f)
        && isFiniteMagnitudeAtMost(settings.tiltDb, 6.0f)
        && isFiniteWithin(settings.tiltCentreHz, 200.0f, 20000.0f)
        && isFiniteWithin(settings.ringHz, 0.0f, 2000.0f)
        && isFiniteWithin(settings.ringMix, 0.0f, 1.0f)
        && isFiniteWithin(settings.highpassHz, 20.0f, 20000.0f)
        && isFiniteWithin(settings.lowpassHz, 20.0f, 20000.0f)
        && settings.lowpassHz > settings.highpassHz
        && isFiniteWithin(settings.wet, 0.0f, 1.0f)
        && isFiniteWithin(settings.outputDb, -24.0f, 12.0f);
}

} // namespace zolv::session
