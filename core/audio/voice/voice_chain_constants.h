#pragma once

#include <cstdint>

// Limits and fixed values of the four-bus voice chain, in one place.
namespace zolv::audio {

inline constexpr std::int32_t kVoiceChainMinSampleRate = 8000;
inline constexpr std::int32_t kVoiceChainMaxSampleRate = 96000;
inline constexpr float kVoiceChainInputLimit = 8.0f;  // inputs are bounded before any gain
inline constexpr float kVoiceChainOutputLimit = 1.0f; // outputs are clamped to full scale
inline constexpr float kVoiceChainDefaultCeiling = 0.95f;
inline constexpr float kVoiceChainDuckPowerSeconds = 0.01f;
inline constexpr std::int32_t kVoiceChainMaxAudition = 6;
inline constexpr int kVoiceChainMonitorBus = 0;
inline constexpr int kVoiceChainLiveBus = 1;
inline constexpr int kVoiceChainAppInputBus = 2; // the live mix without system playback
inline constexpr int kVoiceChainCopyBus = 3;
// Frames of one bus output that the true-peak meter interpolates at a time.
inline constexpr std::uint64_t kVoiceChainTruePeakChunk = 256;
// Frames the true-peak meter interpolates side by side.
inline constexpr int kVoiceChainTruePeakGroup = 4;

} // namespace zolv::audio
