#pragma once

#include <cstdint>
#include <type_traits>

namespace zolv::audio {

// Published by a VoiceTransform after every frame; the graph copies it whole into the effect
// telemetry. Field order fixed.
struct PitchTrackingStatus {
    float inputHz = 0.0f;          // detected fundamental; 0 when unvoiced
    float targetHz = 0.0f;         // frequency of the target note; 0 when unvoiced or no note
    float confidence = 0.0f;       // tracker confidence 0..1 of the last analysis
    float correctionCents = 0.0f;  // smoothed correction currently applied
    float appliedSemitones = 0.0f; // smoothed transformation shift plus smoothed correction
    float inputPeak = 0.0f;        // larger magnitude of the last clamped input frame
    float outputPeak = 0.0f;       // larger magnitude of the last output frame
    std::int32_t targetMidi = -1;  // -1 when none
    bool voiced = false;
};

// Published by a VoiceChanger after every frame. Field order fixed.
struct VoiceChangerStatus {
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    bool transitioning = false; // left false here; the graph sets its copy while it crossfades
    std::int32_t actualLatencyFrames = 0;
};

static_assert(std::is_trivially_copyable_v<PitchTrackingStatus>);
static_assert(std::is_trivially_copyable_v<VoiceChangerStatus>);

} // namespace zolv::audio
