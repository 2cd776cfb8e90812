#pragma once

#include <cstddef>
#include <cstdint>

// Fixed limits of graph descriptions, kept in one place.

namespace zolv::session {

inline constexpr std::uint32_t kGraphMinimumSampleRate = 8000;
inline constexpr std::uint32_t kGraphMaximumSampleRate = 96000;
inline constexpr std::uint64_t kGraphMaximumBlockFrames = 1024;

inline constexpr std::size_t kGraphMaximumSources = 64;
inline constexpr std::size_t kGraphMaximumChannels = 32;
inline constexpr std::size_t kGraphMaximumSends = 160;
inline constexpr std::size_t kGraphMaximumMixes = 5;
inline constexpr std::size_t kGraphMaximumOutputs = 32;
inline constexpr std::size_t kGraphMaximumChannelSources = 64;
inline constexpr std::size_t kGraphMaximumChainEffects = 16;
inline constexpr std::size_t kGraphMaximumChains = kGraphMaximumChannels + kGraphMaximumSends + kGraphMaximumMixes;
inline constexpr std::size_t kGraphMaximumEffects = kGraphMaximumChains * kGraphMaximumChainEffects;
// Every identifier one description can hold: its objects and every effect of every chain.
inline constexpr std::size_t kGraphMaximumIdentifiers = kGraphMaximumSources + kGraphMaximumChannels
    + kGraphMaximumSends + kGraphMaximumMixes + kGraphMaximumOutputs + kGraphMaximumEffects;

inline constexpr float kGraphMaximumGain = 8.0f;
inline constexpr std::uint32_t kGraphMaximumChannelOffset = 127;
inline constexpr std::int64_t kGraphMaximumPluginLatencyFrames = 192000;
inline constexpr std::size_t kGraphMaximumParameterEvents = 64;
inline constexpr std::uint32_t kModuleMaximumLatencyFrames = 192000;
inline constexpr std::uint32_t kModuleTailFramesBound = 44547222; // a finite tail stays below
inline constexpr std::uint32_t kModuleMaximumChannels = 2;

// Kernels built on the module library and the denoiser run only at these rates.
inline bool isModuleSampleRate(std::uint32_t sampleRate)
{
    return sampleRate == 44100 || sampleRate == 48000 || sampleRate == 96000;
}

} // namespace zolv::session
