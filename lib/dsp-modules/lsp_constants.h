#pragma once

#include <cstdint>

// Limits, codes and fixed values of the DSP-module library, in one place.

namespace zolv::lsp {

inline constexpr std::uint32_t kApiVersion = 1;

// Instance format.
inline constexpr std::int32_t kSupportedSampleRates[] = {44100, 48000, 96000};
inline constexpr std::uint32_t kMaxBlockFrames = 1024;

// Audio reaching a module is limited to this magnitude; NaN becomes the negative limit.
inline constexpr float kInputSampleLimit = 1000000.0f;

// Frames of silence every fresh module instance processes once, so that it has applied its
// settings and reported its latency before the first real block.
inline constexpr std::uint32_t kSettleFrames = 1;

// Smallest atom buffer given to a module, whatever its metadata asks for.
inline constexpr std::uint32_t kMinAtomBufferBytes = 8192;

// Port roles, as LSP numbers them.
enum PortRole : std::uint32_t {
    kRoleAudioInput = 0,
    kRoleAudioOutput = 1,
    kRoleControl = 2,
    kRoleMeter = 3,
    kRoleMesh = 4,
    kRolePath = 6,
    kRoleBypass = 17,
};

// Port flags, as LSP numbers them.
enum PortFlag : std::uint32_t {
    kFlagOutput = 0x1,
    kFlagUpperBound = 0x2,
    kFlagLowerBound = 0x4,
    kFlagStep = 0x8,
    kFlagLogarithmic = 0x10,
    kFlagInteger = 0x20,
    kFlagPeak = 0x200,
    kFlagCyclic = 0x400,
};

// Unit codes with a meaning of their own.
enum UnitCode : std::uint32_t {
    kUnitNone = 0,
    kUnitBoolean = 1,
    kUnitPercent = 3,
    kUnitMillimetre = 4,
    kUnitCentimetre = 5,
    kUnitMetre = 6,
    kUnitInch = 7,
    kUnitKilometre = 8,
    kUnitSamples = 11,
    kUnitHertz = 12,
    kUnitKilohertz = 13,
    kUnitMegahertz = 14,
    kUnitBpm = 15,
    kUnitCent = 16,
    kUnitOctave = 17,
    kUnitSemitone = 18,
    kUnitBar = 19,
    kUnitBeat = 20,
    kUnitMinute = 21,
    kUnitSecond = 22,
    kUnitMillisecond = 23,
    kUnitDecibel = 24,
    kUnitAmplitudeGain = 25,
    kUnitPowerGain = 26,
    kUnitDegree = 29,
    kUnitEnumeration = 39,
    kUnitCodeCount = 40,
};

// The identifier and name LSP gives its bypass switch.
inline constexpr const char *kBypassPortId = "bypass";
inline constexpr const char *kBypassPortName = "Bypass";

} // namespace zolv::lsp
