#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace zolv::session {

inline constexpr int kResonanceNodeCapacity = 8;

// One user sensitivity node of the resonance suppressor.
struct ResonanceNode {
    bool enabled = true;
    float frequencyHz = 1000.0f;
    float sensitivityDb = 0.0f;
    float q = 2.0f;
};

// Settings of the resonance suppressor ("resonance" effect). Copied whole into the suppressor
// and read as it stands, so the field order and widths are fixed. Only the first nodeCount
// nodes are in use.
struct ResonanceSettings {
    std::int32_t mode = 0; // 0 automatic detection, 1 nodes only
    float strength = 3.0f;
    float attackMs = 2.0f;
    float releaseMs = 100.0f;
    float sharpness = 4.5f;
    float selectivity = 3.8f;
    std::array<ResonanceNode, kResonanceNodeCapacity> nodes{{
        {true, 80.0f, 0.0f, 2.0f},
        {true, 400.0f, 0.0f, 2.0f},
        {true, 1000.0f, 0.0f, 2.0f},
        {true, 3500.0f, 0.0f, 2.0f},
        {true, 8000.0f, 0.0f, 2.0f},
        {true, 16000.0f, 0.0f, 2.0f},
        {false, 1000.0f, 0.0f, 2.0f},
        {false, 1000.0f, 0.0f, 2.0f},
    }};
    std::uint64_t nodeCount = 6;
    float wet = 1.0f;
    float outputDb = 0.0f;
    float balance = 0.0f; // positive attenuates the left output, negative the right
    std::int32_t stereo = 0; // 0 both, 1 left only, 2 right only, 3 mid
    std::int32_t quality = 2; // analysis size class 0 to 2
    bool hasSidechain = false; // the analysis listens to the key input
};

static_assert(std::is_trivially_copyable_v<ResonanceSettings>);
static_assert(std::is_standard_layout_v<ResonanceSettings>);

// True when the settings are in range for the sample rate (itself 8000 to 96000 Hz). Node
// frequencies stay below 0.45 of the rate. The suppressor and the graph check both use it.
bool isValidResonanceSettings(const ResonanceSettings &settings, std::uint32_t sampleRate);

} // namespace zolv::session
