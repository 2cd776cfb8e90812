/*
 * Walks the voice-chain member table and the target level table and rewrites the fields in place,
 * the field's type choosing the rule: a float is replaced if non-finite and then clamped, a code
 * is reduced to a known one, a switch is kept. A target's own levels come first, then its voice
 * block goes through the same routine that callers may use alone. Limits that follow the sample
 * rate override the table's during the walk, so the tables themselves stay constant.
 */
#include "core/session/settings/mix_settings_normalisation.h"

#include "core/session/settings/mix_target_members.h"
#include "core/session/settings/voice_chain_members.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace zolv::session {

namespace {

constexpr std::int32_t kDenoiserSampleRate = 48000;
constexpr float kFilterLimitShare = 0.45f;       // of the sample rate
constexpr float kDeesserFallbackShare = 0.4f;    // of the sample rate
constexpr float kEqualizerFallbackHz = 1000.0f;

// A non-finite value takes the fallback; then the value is clamped. Should the limits cross
// (at very low sample rates) the upper one wins: it is the one that keeps filters stable.
float finiteClamped(float value, float fallback, float low, float high)
{
    // std::max and std::min would pass a NaN straight through, because comparisons with it are
    // false, so it has to be replaced before the clamp. The fallback is clamped too.
    if (!std::isfinite(value)) {
        value = fallback;
    }
    return std::min(std::max(value, low), high);
}

std::int32_t onWhenPositive(std::int32_t value)
{
    return value > 0 ? 1 : 0;
}

// Upper limit and non-finite fallback of the members whose limits follow the sample rate.
struct RateLimits {
    float filterLimitHz;
    float deesserFallbackHz;
};

void rateLimitedFloat(float VoiceChainSettings::*member, const RateLimits &rate, float &fallback,
                      float &high)
{
    if (member == &VoiceChainSettings::deessHz) {
        high = rate.filterLimitHz;
        fallback = rate.deesserFallbackHz;
    } else if (member == &VoiceChainSettings::gateSidechainLPHz) {
        high = rate.filterLimitHz;
        fallback = rate.filterLimitHz;
    } else if (member == &VoiceChainSettings::reverbDampingHz) {
        // The table's own limit still counts here: at 48000 Hz it stays 18000, at 32000 Hz it
        // drops to 14400.
        high = std::min(rate.filterLimitHz, high);
    } else if (member == &VoiceChainSettings::reverbHighCutHz) {
        high = rate.filterLimitHz;
    }
}

} // namespace

void normaliseVoiceChainSettings(VoiceChainSettings &settings, std::int32_t sampleRate)
{
    static constexpr VoiceChainSettings defaults{};
    const float rateHz = static_cast<float>(sampleRate);
    const RateLimits rate{rateHz * kFilterLimitShare,
                          std::min(rateHz * kDeesserFallbackShare, defaults.deessHz)};

    // The match is exact, so 44100 and 96000 both clear the switch; the denoise strength is kept.
    if (sampleRate != kDenoiserSampleRate) {
        settings.denoise = false;
    }
    // Dynamic processing exists for bell and shelf bands only, judged on the type handed in.
    const auto typesHandedIn = settings.eqType;

    forEachVoiceChainMember([&](const char *, auto member, const VoiceMemberLimits &limits) {
        auto &field = settings.*member;
        using Field = std::remove_cvref_t<decltype(field)>;
        const auto low = static_cast<float>(limits.low);
        auto high = static_cast<float>(limits.high);
        // The branches must be resolved at compile time, as the body for one field type would not
        // compile for another.
        if constexpr (std::is_same_v<Field, float>) {
            float fallback = defaults.*member;
            rateLimitedFloat(member, rate, fallback, high);
            field = finiteClamped(field, fallback, low, high);
        } else if constexpr (std::is_same_v<Field, std::int32_t>) {
            // The table's range is not read for single integers: -3 becomes 0 and 7 becomes 1. A
            // member with more than two codes would need a branch of its own.
            field = onWhenPositive(field);
        } else if constexpr (std::is_same_v<Field, std::array<float, kEqualizerBandCount>>) {
            const bool isFrequency = member == &VoiceChainSettings::eqHz;
            if (isFrequency) {
                high = rate.filterLimitHz;
            }
            for (int band = 0; band < kEqualizerBandCount; ++band) {
                const float fallback = isFrequency ? kEqualizerFallbackHz : (defaults.*member)[band];
                field[band] = finiteClamped(field[band], fallback, low, high);
            }
        } else if constexpr (std::is_same_v<Field, std::array<std::int32_t, kEqualizerBandCount>>) {
            for (std::int32_t &code : field) {
                if (limits.slopesOnly) {
                    // An unknown slope is not rounded to its neighbour: 30 becomes the first
                    // band's default, whichever band it is in.
                    code = isBandSlope(code) ? code : defaults.eqSlope[0];
                } else {
                    code = std::clamp(code, static_cast<std::int32_t>(limits.low),
                                      static_cast<std::int32_t>(limits.high));
                }
            }
        }
        // Switches and band switches stay as they are.
    });

    // Runs after the walk, which leaves band switches alone, and clears the dynamic switch of cut
    // bands.
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (typesHandedIn[band] >= EqualizerLowCut) {
            settings.eqDynamic[band] = false;
        }
    }
}

void normaliseMixTargetSettings(MixTargetSettings &target, std::int32_t sampleRate)
{
    static constexpr MixTargetSettings defaults{};
    // Switches, the duck bits and reservedLevel have no row in this table and pass through
    // unchanged.
    for (const TargetLevelMember &level : kTargetLevelMembers) {
        target.*level.member = finiteClamped(target.*level.member, defaults.*level.member,
                                             static_cast<float>(level.low), static_cast<float>(level.high));
    }
    target.duckDetector = onWhenPositive(target.duckDetector);
    normaliseVoiceChainSettings(target.voice, sampleRate);
}

} // namespace zolv::session
