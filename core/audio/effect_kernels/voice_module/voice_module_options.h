#pragma once

#include <cstdint>

namespace zolv::audio {

// Options of a voice module beyond its VoiceChainSettings block; the graph's stage factory takes
// them from the effect's node record. Plain value.
struct VoiceModuleOptions {
    float reverbModDepthMs = 0.0f;  // reverb delay modulation depth, 0..2 ms
    float reverbModRateHz = 0.3f;   // reverb modulation rate, 0.05..2 Hz
    std::uint8_t compressorAutoMakeup = 0; // 1: make up half of the full-scale reduction
    std::uint8_t deessRelative = 1;        // non-zero: threshold follows the wide-band level
    std::uint8_t deessDetectorGate = 0;    // reduce only while sibilance is detected (relative only)
};

} // namespace zolv::audio
