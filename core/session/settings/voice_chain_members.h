/*
 * Pairs each listed voice-chain field with its JSON name and limits and hands them to a visitor
 * one at a time. The visitor is instantiated per field type, so it can choose its handling at
 * compile time from the member pointer. The limits are plain data: the visitor decides whether to
 * refuse, clamp or ignore them. Limits that depend on the sample rate are not known here and are
 * put in by the normalisation.
 */
#pragma once

#include "core/session/settings/voice_chain_settings.h"

// The one list of the voice chain's members: JSON name, record member and the range that an
// edit accepts. Serialisation, the checked edit and the normalisation all walk this list, so a
// member is named and bounded in exactly one place.

namespace zolv::session {

// Held as double and narrowed to float by the normalisation. For band arrays the same limits apply
// to each band.
struct VoiceMemberLimits {
    double low = 0.0;
    double high = 0.0;
    // When set, low and high are not enough to judge a value: 30 lies between 12 and 48 but is not
    // a usable slope.
    bool slopesOnly = false; // band slopes: only 12, 24, 36 or 48 dB per octave
};

// The cut slopes a band may use, in dB per octave: 12, 24, 36 or 48.
constexpr bool isBandSlope(double slope)
{
    // Exact comparison is sound here, as these whole numbers and the integer codes passed in
    // convert to double without rounding.
    return slope == 12.0 || slope == 24.0 || slope == 36.0 || slope == 48.0;
}

// The zero range is a placeholder, not a limit; the normalisation leaves boolean fields alone.
inline constexpr VoiceMemberLimits kSwitchMember{};
inline constexpr VoiceMemberLimits kBandSlopeLimits{12.0, 48.0, true};

// Calls visit(name, pointer to member, limits) for every member in declared order. The member
// pointer's type tells the kind: bool, float, std::int32_t or a band array of one of them.
template <typename Visitor>
void forEachVoiceChainMember(Visitor &&visit)
{
    using S = VoiceChainSettings;
    // The visitor's result is dropped, so a walk cannot stop early; a search by name has to
    // remember its hit and let the remaining calls pass.
    visit("enabled", &S::enabled, kSwitchMember);
    visit("gate", &S::gate, kSwitchMember);
    visit("eq", &S::eq, kSwitchMember);
    visit("compressor", &S::compressor, kSwitchMember);
    visit("deesser", &S::deesser, kSwitchMember);
    visit("reverb", &S::reverb, kSwitchMember);
    visit("limiter", &S::limiter, kSwitchMember);
    visit("denoise", &S::denoise, kSwitchMember);
    visit("gain", &S::gain, VoiceMemberLimits{0.0, 8.0});
    visit("reverbMix", &S::reverbMix, VoiceMemberLimits{0.0, 1.0});
    visit("thresholdDb", &S::thresholdDb, VoiceMemberLimits{-60.0, 0.0});
    visit("ratio", &S::ratio, VoiceMemberLimits{1.0, 20.0});
    visit("attackMs", &S::attackMs, VoiceMemberLimits{0.1, 200.0});
    visit("releaseMs", &S::releaseMs, VoiceMemberLimits{10.0, 2000.0});
    visit("deessAmount", &S::deessAmount, VoiceMemberLimits{0.0, 1.0});
    visit("gateThresholdDb", &S::gateThresholdDb, VoiceMemberLimits{-90.0, -10.0});
    visit("eqDb", &S::eqDb, VoiceMemberLimits{-18.0, 18.0});
    // 21600 is 0.45 of 48000 Hz. The normalisation replaces this upper limit with 0.45 of the
    // actual rate, so at 44100 Hz a band stored at 21600 comes down to 19845.
    visit("eqHz", &S::eqHz, VoiceMemberLimits{20.0, 21600.0});
    visit("eqQ", &S::eqQ, VoiceMemberLimits{0.1, 10.0});
    visit("kneeDb", &S::kneeDb, VoiceMemberLimits{0.0, 24.0});
    visit("makeupGain", &S::makeupGain, VoiceMemberLimits{0.1, 8.0});
    // The lower limit can end up above the rate's limit: at 2000 Hz that is 900, and the
    // normalisation then settles on 900, not 1000.
    visit("deessHz", &S::deessHz, VoiceMemberLimits{1000.0, 21600.0});
    visit("reverbSeconds", &S::reverbSeconds, VoiceMemberLimits{0.1, 6.0});
    visit("preDelayMs", &S::preDelayMs, VoiceMemberLimits{0.0, 80.0});
    visit("denoiseStrength", &S::denoiseStrength, VoiceMemberLimits{0.0, 1.0});
    visit("limiterCeilingDb", &S::limiterCeilingDb, VoiceMemberLimits{-12.0, -0.1});
    visit("limiterReleaseMs", &S::limiterReleaseMs, VoiceMemberLimits{10.0, 1000.0});
    visit("gateRatio", &S::gateRatio, VoiceMemberLimits{1.0, 20.0});
    visit("gateRangeDb", &S::gateRangeDb, VoiceMemberLimits{0.0, 80.0});
    visit("gateKneeDb", &S::gateKneeDb, VoiceMemberLimits{0.0, 24.0});
    visit("gateAttackMs", &S::gateAttackMs, VoiceMemberLimits{0.1, 200.0});
    visit("gateHoldMs", &S::gateHoldMs, VoiceMemberLimits{0.0, 2000.0});
    visit("gateReleaseMs", &S::gateReleaseMs, VoiceMemberLimits{10.0, 3000.0});
    visit("gateHysteresisDb", &S::gateHysteresisDb, VoiceMemberLimits{0.0, 12.0});
    visit("gateSidechainHPHz", &S::gateSidechainHPHz, VoiceMemberLimits{0.0, 1000.0});
    visit("gateSidechainLPHz", &S::gateSidechainLPHz, VoiceMemberLimits{1000.0, 21600.0});
    // A single integer, which the normalisation reduces to 0 or 1 without reading this range;
    // widening the range here would not be enough to add a third code.
    visit("compressorDetector", &S::compressorDetector, VoiceMemberLimits{0.0, 1.0});
    visit("compressorRmsMs", &S::compressorRmsMs, VoiceMemberLimits{1.0, 100.0});
    visit("compressorSidechainHPHz", &S::compressorSidechainHPHz, VoiceMemberLimits{0.0, 1000.0});
    visit("compressorMix", &S::compressorMix, VoiceMemberLimits{0.0, 1.0});
    // An integer array without the slope flag, so the normalisation clamps each code: 9 becomes 5
    // and -1 becomes 0.
    visit("eqType", &S::eqType, VoiceMemberLimits{0.0, 5.0});
    visit("eqSlope", &S::eqSlope, kBandSlopeLimits);
    visit("eqBandEnabled", &S::eqBandEnabled, kSwitchMember);
    // Kept by the walk itself; the normalisation clears it afterwards for cut bands.
    visit("eqDynamic", &S::eqDynamic, kSwitchMember);
    visit("eqThresholdDb", &S::eqThresholdDb, VoiceMemberLimits{-60.0, 0.0});
    visit("eqRangeDb", &S::eqRangeDb, VoiceMemberLimits{-18.0, 18.0});
    visit("eqRatio", &S::eqRatio, VoiceMemberLimits{1.0, 20.0});
    visit("eqAttackMs", &S::eqAttackMs, VoiceMemberLimits{0.1, 200.0});
    visit("eqReleaseMs", &S::eqReleaseMs, VoiceMemberLimits{10.0, 3000.0});
    visit("deessMode", &S::deessMode, VoiceMemberLimits{0.0, 1.0});
    visit("deessBandwidthOct", &S::deessBandwidthOct, VoiceMemberLimits{0.1, 4.0});
    visit("deessThresholdDb", &S::deessThresholdDb, VoiceMemberLimits{-60.0, 0.0});
    visit("deessRangeDb", &S::deessRangeDb, VoiceMemberLimits{0.0, 30.0});
    visit("deessRatio", &S::deessRatio, VoiceMemberLimits{1.0, 20.0});
    visit("deessAttackMs", &S::deessAttackMs, VoiceMemberLimits{0.1, 50.0});
    visit("deessReleaseMs", &S::deessReleaseMs, VoiceMemberLimits{10.0, 1000.0});
    visit("reverbRoomSize", &S::reverbRoomSize, VoiceMemberLimits{0.1, 1.0});
    visit("reverbDiffusion", &S::reverbDiffusion, VoiceMemberLimits{0.0, 1.0});
    // Unlike the other limits that follow the rate, this upper one can only be lowered; it starts
    // to drop below 40000 Hz.
    visit("reverbDampingHz", &S::reverbDampingHz, VoiceMemberLimits{500.0, 18000.0});
    visit("reverbLowCutHz", &S::reverbLowCutHz, VoiceMemberLimits{20.0, 1000.0});
    visit("reverbHighCutHz", &S::reverbHighCutHz, VoiceMemberLimits{1000.0, 21600.0});
    visit("reverbEarlyMix", &S::reverbEarlyMix, VoiceMemberLimits{0.0, 1.0});
    visit("reverbWidth", &S::reverbWidth, VoiceMemberLimits{0.0, 2.0});
    visit("limiterTruePeak", &S::limiterTruePeak, kSwitchMember);
    // A field added to the record needs a row in this list as well. Without one the walk passes it
    // by, and a non-finite or out-of-range value stays in place.
    visit("limiterLookaheadMs", &S::limiterLookaheadMs, VoiceMemberLimits{1.0, 5.0});
}

} // namespace zolv::session
