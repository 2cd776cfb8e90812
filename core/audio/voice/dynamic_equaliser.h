#pragma once

#include "core/audio/voice/biquad.h"
#include "core/audio/voice/voice_dsp_limits.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstdint>
#include <limits>

namespace zolv::audio {

using SectionCascade = std::array<BiquadSection, kEqSectionsPerBand>;

// One equaliser band: up to four cascaded sections (cut filters up to 48 dB per octave), the
// sections as they were before the last change of shape or slope (run only while the crossfade
// hides the switch), and the side-chain detector and envelope of a dynamic band.
struct EqBand {
    SectionCascade sections{};
    SectionCascade outgoing{};
    BiquadSection detector{};
    std::int32_t designedType = 0;
    std::int32_t designedSlope = kEqSlopePerSection;
    std::int32_t crossfadeFrames = 0;
    // Sections in use (the rest are pass-through and skipped), of the band and of its outgoing copy.
    std::int32_t activeSections = kEqSectionsPerBand;
    std::int32_t outgoingActiveSections = kEqSectionsPerBand;
    // The glide fractions under which the sections and the detector last stood still (NaN while
    // they may move), and whether the resting sections pass the signal through unchanged.
    float sectionsRestFraction = std::numeric_limits<float>::quiet_NaN();
    float detectorRestFraction = std::numeric_limits<float>::quiet_NaN();
    bool passesAtRest = false;
    float enableFade = 1.0f;
    float dynamicOffsetDb = 0.0f; // negative cuts
    float detectorPower = 0.0f;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    float detectorCoeff = 0.0f;
};

// The six bands of a strip's or a voice module's equaliser, the frame counter they share and the
// owner's smoothed stage switch. A default-constructed record is the pass-through state of a new
// owner. Designed on the settings side of the owner, processed by the audio thread only.
struct DynamicEqualiser {
    std::array<EqBand, session::kEqualizerBandCount> bands{};
    std::uint32_t frameCounter = 0;
    float stageFade = 1.0f;
    // The glide fraction under which the last frame found every band at rest and passing its
    // input unchanged (NaN when not), and the band switches it saw: while both hold, a frame
    // changes no state and returns its finite input plus zero. Every design clears it.
    float idleFraction = std::numeric_limits<float>::quiet_NaN();
    std::array<bool, session::kEqualizerBandCount> idleEnabled{};
};

// Recomputes every band's targets from the settings. A change of shape or slope switches the
// band at once (current = target, cleared states) and starts a 256-frame crossfade from the
// previous sections. Runs between frames on the thread that processes the equaliser.
void designEqBands(DynamicEqualiser& equaliser, const session::VoiceChainSettings& settings,
                   int sampleRate) noexcept;

// Clears states, offsets, envelopes and crossfades, designs, and starts every band at its target
// without glide; the counter restarts at 0. Enable fades and the stage switch are the owner's.
void resetDynamicEqualiser(DynamicEqualiser& equaliser,
                           const session::VoiceChainSettings& settings, int sampleRate) noexcept;

// One stereo frame in place through the six bands in series. `fraction` is the owner's per-frame
// smoothing fraction. Audio thread.
void processEqStage(DynamicEqualiser& equaliser, const session::VoiceChainSettings& settings,
                    float& left, float& right, int sampleRate, float fraction) noexcept;

// processEqStage over the first frames of planar channels while the equaliser is idle (see
// idleFraction) and their samples are finite; returns how many frames it passed, bit for bit as
// processEqStage would have. Audio thread.
std::size_t passIdleEqFrames(DynamicEqualiser& equaliser, const session::VoiceChainSettings& settings, float* left,
                             float* right, std::size_t frames, float fraction) noexcept;

} // namespace zolv::audio
