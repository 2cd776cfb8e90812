/*
 * Holds the rules for the flat parameter vector of the free effects: which event ids address it,
 * what it starts with and what it may contain. Defaults, event ids and validation switch on the
 * effect type, and validation hands the vector to one checker per type, built from small
 * predicates. Types reuse the same slots, so a vector has meaning only together with its type:
 * slot 5 is a slope for the input stage but a feedback amount for the delay.
 */
#include "effects/free/free_effect_values.h"

#include "effects/free/free_effect_constants.h"

#include <algorithm>
#include <cmath>

namespace zolv::freefx {

namespace {

constexpr std::array<double, kEqualizerBandCount> kDefaultBandFrequencies{75, 140, 300, 800, 1800, 3200, 6500, 12000};
constexpr std::array<double, kEqualizerBandCount> kDefaultBandQualities{
    kButterworthQ, kButterworthQ, 1, 1, 0.9, 0.8, 1.4, kButterworthQ};

bool isFlag(double v)
{
    // NaN equals neither value, so it fails without a separate test.
    return v == 0.0 || v == 1.0;
}

bool isIntegerUpTo(double v, double highest)
{
    // Comparing with the floor rejects fractions: with a highest value of 5, 2.0 passes while 2.5
    // and 6.0 fail.
    return std::isfinite(v) && v >= 0.0 && v == std::floor(v) && v <= highest;
}

bool isWithin(double v, double low, double high)
{
    return std::isfinite(v) && v >= low && v <= high;
}

bool isSlope(double v)
{
    return v == 12.0 || v == 24.0 || v == 36.0 || v == 48.0;
}

bool inputValid(const FreeEffectValues &v)
{
    // Cutoff and slope must be in range even while the high-pass flag is 0.
    return isFlag(v[slot::kEnabled]) && isWithin(v[slot::kInputGainDb], kInputMinGainDb, kInputMaxGainDb)
           && isFlag(v[slot::kInputHighpass])
           && isWithin(v[slot::kInputCutoffHz], kInputMinCutoffHz, kInputMaxCutoffHz) && isSlope(v[slot::kInputSlope]);
}

bool stereoValid(const FreeEffectValues &v)
{
    return isFlag(v[slot::kEnabled]) && isWithin(v[slot::kStereoPosition], -1.0, 1.0)
           && isIntegerUpTo(v[slot::kStereoPanMode], kMaxPanMode) && isIntegerUpTo(v[slot::kStereoMode], 5)
           && isFlag(v[slot::kStereoSwap]) && isFlag(v[slot::kStereoInvertLeft])
           && isFlag(v[slot::kStereoInvertRight]) && isWithin(v[slot::kStereoWidth], 0.0, 2.0)
           && isWithin(v[slot::kStereoOutputDb], -24.0, 12.0);
}

bool equalizerValid(const FreeEffectValues &v, double sampleRate)
{
    if (!isFlag(v[slot::kEnabled]))
        return false;
    // At 44100 Hz the share decides, 0.45 * 44100 = 19845 Hz; at 48000 it would give 21600, so the
    // 20000 Hz cap applies.
    const double maxHz = std::min(kMaxFrequencyShare * sampleRate, kEqualizerMaxHz);
    // Disabled bands are checked as well, so one bad field refuses the whole vector.
    for (std::size_t b = 0; b < kEqualizerBandCount; ++b) {
        if (!isFlag(v[slot::band(b, slot::kBandEnabled)])
            || !isIntegerUpTo(v[slot::band(b, slot::kBandType)], kEqualizerMaxType)
            || !isWithin(v[slot::band(b, slot::kBandHz)], kEqualizerMinHz, maxHz)
            || !isWithin(v[slot::band(b, slot::kBandDb)], -kEqualizerMaxGainDb, kEqualizerMaxGainDb)
            || !isWithin(v[slot::band(b, slot::kBandQ)], kEqualizerMinQ, kEqualizerMaxQ)
            || !isSlope(v[slot::band(b, slot::kBandSlope)]))
            return false;
    }
    return true;
}

bool delayValid(const FreeEffectValues &v, double sampleRate)
{
    const double highpass = v[slot::kDelayHighpassHz];
    const double lowpass = v[slot::kDelayLowpassHz];
    // The cutoff ranges overlap between 100 and 1000 Hz, hence the separate order test: a
    // high-pass of 500 with a low-pass of 300 meets both ranges yet is refused. The low-pass limit
    // has no 20000 Hz cap and reaches 43200 at 96000 Hz.
    return isFlag(v[slot::kEnabled]) && isIntegerUpTo(v[slot::kDelayMode], kDelayMaxMode)
           && isWithin(v[slot::kDelayLeftMs], kDelayMinMs, kDelayMaxMs)
           && isWithin(v[slot::kDelayRightMs], kDelayMinMs, kDelayMaxMs)
           && isWithin(v[slot::kDelayFeedback], 0.0, static_cast<double>(kDelayMaxFeedback))
           && isWithin(highpass, 0.0, kDelayMaxHighpassHz)
           && isWithin(lowpass, kDelayMinLowpassHz, kMaxFrequencyShare * sampleRate) && lowpass > highpass
           && isWithin(v[slot::kDelayWet], 0.0, 1.0);
}

} // namespace

const char *freeEffectTypeId(std::uint32_t type)
{
    static constexpr const char *ids[kFreeEffectTypeCount] = {"free.input", "free.stereo_position",
                                                             "free.equalizer8", "free.voice_delay"};
    return type < kFreeEffectTypeCount ? ids[type] : "";
}

FreeEffectValues defaultFreeEffectValues(FreeEffectType type)
{
    // Zero-filling comes first, so the cases write only non-zero defaults; gains in dB stay at 0,
    // which is unity.
    FreeEffectValues v{};
    switch (type) {
    case FreeEffectType::Input:
        v[slot::kEnabled] = 1;
        v[slot::kInputCutoffHz] = kInputDefaultCutoffHz;
        v[slot::kInputSlope] = kSlopePerSection;
        break;
    case FreeEffectType::StereoPosition:
        v[slot::kEnabled] = 1;
        v[slot::kStereoWidth] = 1;
        break;
    case FreeEffectType::Equalizer8:
        v[slot::kEnabled] = 1;
        // Type and gain keep 0, so each default band is a bell without boost or cut.
        for (std::size_t b = 0; b < kEqualizerBandCount; ++b) {
            v[slot::band(b, slot::kBandEnabled)] = 1;
            v[slot::band(b, slot::kBandHz)] = kDefaultBandFrequencies[b];
            v[slot::band(b, slot::kBandQ)] = kDefaultBandQualities[b];
            v[slot::band(b, slot::kBandSlope)] = kSlopePerSection;
        }
        break;
    case FreeEffectType::VoiceDelay:
        // The enabled and wet slots stay 0 here, whereas the other types start enabled.
        v[slot::kDelayMode] = 1;
        v[slot::kDelayLeftMs] = 250;
        v[slot::kDelayRightMs] = 375;
        v[slot::kDelayFeedback] = 0.2;
        v[slot::kDelayHighpassHz] = 80;
        v[slot::kDelayLowpassHz] = 8000;
        break;
    }
    return v;
}

bool isFreeEffectEventId(FreeEffectType type, std::uint32_t eventId)
{
    switch (type) {
    case FreeEffectType::Input:
        return eventId >= 1 && eventId <= slot::kInputSlope;
    case FreeEffectType::StereoPosition:
        return eventId >= 1 && eventId <= slot::kStereoOutputDb;
    case FreeEffectType::VoiceDelay:
        return eventId >= 1 && eventId <= slot::kDelayWet;
    case FreeEffectType::Equalizer8:
        // The lower bound is tested before the subtraction, which would wrap for smaller ids. The
        // remainder then drops the gaps between bands: 125 gives 5 and is accepted, 126 gives 6
        // and is not, and 175 is the last valid id.
        return eventId == slot::kEnabled
               || (eventId >= slot::kBandBase && eventId < kValueCount
                   && (eventId - slot::kBandBase) % slot::kBandStride < slot::kBandFieldCount);
    }
    return false;
}

bool validateFreeEffectValues(FreeEffectType type, const FreeEffectValues &values, double sampleRate)
{
    // Slots the type does not use are not looked at; a type value outside the enumerators falls
    // through to false.
    switch (type) {
    case FreeEffectType::Input:
        return inputValid(values);
    case FreeEffectType::StereoPosition:
        return stereoValid(values);
    case FreeEffectType::Equalizer8:
        return equalizerValid(values, sampleRate);
    case FreeEffectType::VoiceDelay:
        return delayValid(values, sampleRate);
    }
    return false;
}

} // namespace zolv::freefx
