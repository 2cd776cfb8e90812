/*
 * Compares settings from the outside in: the mix comparison checks its own fields and then four
 * targets, and each target checks its levels, switches and voice chain. Members reached through
 * the session tables are picked up from there, while those written out here must be extended by
 * hand.
 */
#include "core/audio/engine/commands/mix_settings_compare.h"

#include "core/session/settings/mix_target_members.h"
#include "core/session/settings/voice_chain_members.h"

#include <array>
#include <type_traits>

namespace zolv::engine {

namespace {

bool sameValue(float a, float b)
{
    // Both orderings are also false when a value is NaN, so NaN against 1 would pass without the
    // two self-comparisons.
    return !(a < b) && !(b < a) && a == a && b == b;
}

template <typename T>
bool sameValue(const T &a, const T &b)
{
    // Other floating types are narrowed to float first, so doubles that differ only beyond float
    // precision would count as equal.
    if constexpr (std::is_floating_point_v<T>)
        return sameValue(float(a), float(b));
    else
        return a == b;
}

template <typename T, std::size_t N>
bool sameValue(const std::array<T, N> &a, const std::array<T, N> &b)
{
    for (std::size_t i = 0; i < N; ++i)
        if (!sameValue(a[i], b[i]))
            return false;
    return true;
}

} // namespace

bool sameVoiceChainSettings(const session::VoiceChainSettings &a, const session::VoiceChainSettings &b)
{
    bool same = true;
    // The visitor cannot stop early; once same is false, the short circuit skips the remaining
    // comparisons.
    session::forEachVoiceChainMember([&](const char *, auto member, const session::VoiceMemberLimits &) {
        same = same && sameValue(a.*member, b.*member);
    });
    return same;
}

bool sameMixTargetSettings(const session::MixTargetSettings &a, const session::MixTargetSettings &b)
{
    for (const auto &level : session::kTargetLevelMembers)
        if (!sameValue(a.*level.member, b.*level.member))
            return false;
    for (const auto &toggle : session::kTargetSwitchMembers)
        if (a.*toggle.member != b.*toggle.member)
            return false;
    // These members are compared outside the two table loops.
    return sameValue(a.reservedLevel, b.reservedLevel) && a.duck == b.duck && a.duckDetector == b.duckDetector
        && sameVoiceChainSettings(a.voice, b.voice);
}

bool sameMixSettingsIgnoringPreview(const session::MixSettings &a, const session::MixSettings &b)
{
    // A field added to MixSettings is ignored by this comparison until it is listed here.
    return a.micMuted == b.micMuted && a.emergency == b.emergency && a.outputMuted == b.outputMuted
        && a.microphoneNoiseGate == b.microphoneNoiseGate
        && sameValue(a.microphoneNoiseGateThresholdDb, b.microphoneNoiseGateThresholdDb)
        && a.sidechainAudition == b.sidechainAudition && a.bus2OwnSettings == b.bus2OwnSettings
        && a.bus3OwnSettings == b.bus3OwnSettings && sameMixTargetSettings(a.monitor, b.monitor)
        && sameMixTargetSettings(a.live, b.live) && sameMixTargetSettings(a.bus2Target, b.bus2Target)
        && sameMixTargetSettings(a.bus3Target, b.bus3Target);
}

} // namespace zolv::engine
