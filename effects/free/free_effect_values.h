#pragma once

#include <array>
#include <cstdint>

// The parameter vector of the free effects: one slot per manifest event id, 176 in all, with the
// layout, ranges and defaults of each type in one table.
namespace zolv::freefx {

inline constexpr std::size_t kValueCount = 176;
using FreeEffectValues = std::array<double, kValueCount>;

enum class FreeEffectType : std::uint32_t {
    Input = 0,
    StereoPosition = 1,
    Equalizer8 = 2,
    VoiceDelay = 3,
};
inline constexpr std::uint32_t kFreeEffectTypeCount = 4;

// Event ids (slots) of the scalar parameters.
namespace slot {
inline constexpr std::size_t kEnabled = 1;

inline constexpr std::size_t kInputGainDb = 2;
inline constexpr std::size_t kInputHighpass = 3;
inline constexpr std::size_t kInputCutoffHz = 4;
inline constexpr std::size_t kInputSlope = 5;

inline constexpr std::size_t kStereoPosition = 2;
inline constexpr std::size_t kStereoPanMode = 3;
inline constexpr std::size_t kStereoMode = 4;
inline constexpr std::size_t kStereoSwap = 5;
inline constexpr std::size_t kStereoInvertLeft = 6;
inline constexpr std::size_t kStereoInvertRight = 7;
inline constexpr std::size_t kStereoWidth = 8;
inline constexpr std::size_t kStereoOutputDb = 9;

inline constexpr std::size_t kDelayMode = 2;
inline constexpr std::size_t kDelayLeftMs = 3;
inline constexpr std::size_t kDelayRightMs = 4;
inline constexpr std::size_t kDelayFeedback = 5;
inline constexpr std::size_t kDelayHighpassHz = 6;
inline constexpr std::size_t kDelayLowpassHz = 7;
inline constexpr std::size_t kDelayWet = 8;

// Equaliser band b uses the six slots from kBandBase + kBandStride * b.
inline constexpr std::size_t kBandBase = 100;
inline constexpr std::size_t kBandStride = 10;
inline constexpr std::size_t kBandEnabled = 0;
inline constexpr std::size_t kBandType = 1;
inline constexpr std::size_t kBandHz = 2;
inline constexpr std::size_t kBandDb = 3;
inline constexpr std::size_t kBandQ = 4;
inline constexpr std::size_t kBandSlope = 5;
inline constexpr std::size_t kBandFieldCount = 6;

constexpr std::size_t band(std::size_t bandIndex, std::size_t field)
{
    return kBandBase + kBandStride * bandIndex + field;
}
} // namespace slot

// "free.input" and the others; empty for an index outside 0..3.
const char *freeEffectTypeId(std::uint32_t type);
// The manifest's defaults; 0 in every slot the type does not use.
FreeEffectValues defaultFreeEffectValues(FreeEffectType type);
// Whether an event may address this slot of the type.
bool isFreeEffectEventId(FreeEffectType type, std::uint32_t eventId);
// Checks every slot the type uses against its range at this sample rate.
bool validateFreeEffectValues(FreeEffectType type, const FreeEffectValues &values, double sampleRate);

} // namespace zolv::freefx
