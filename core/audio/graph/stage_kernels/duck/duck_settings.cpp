/*
 * Converts, checks, repairs and compares the settings of a mix's duck. One table of numeric fields
 * drives the range check, the normalization and the comparison, so the three cover the same
 * floats. The flags and the two selectors are not in that table and are handled separately in each
 * function.
 */
#include "core/audio/graph/stage_kernels/duck/duck_settings.h"

#include "core/session/graph/graph_spec.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

namespace {

// One numeric field: its member, accepted range and replacement.
struct DuckField {
    // A pointer to member, so one loop can read or write the same field in any settings object.
    float DuckSettings::*member;
    float minimum;
    float maximum;
    float replacement;
};

// In the order create checks them.
constexpr DuckField kDuckFields[] = {
    {&DuckSettings::thresholdDb, kDuckThresholdMinDb, kDuckThresholdMaxDb, kDuckDefaultThresholdDb},
    {&DuckSettings::attenuationDb, kDuckAttenuationMinDb, kDuckAttenuationMaxDb, kDuckDefaultAttenuationDb},
    {&DuckSettings::attackMs, kDuckAttackMinMs, kDuckAttackMaxMs, kDuckDefaultAttackMs},
    {&DuckSettings::holdMs, kDuckHoldMinMs, kDuckHoldMaxMs, kDuckDefaultHoldMs},
    {&DuckSettings::releaseMs, kDuckReleaseMinMs, kDuckReleaseMaxMs, kDuckDefaultReleaseMs},
    {&DuckSettings::hysteresisDb, kDuckHysteresisMinDb, kDuckHysteresisMaxDb, kDuckDefaultHysteresisDb},
    {&DuckSettings::sidechainHPHz, kDuckSidechainHighPassMinHz, kDuckSidechainHighPassMaxHz,
     kDuckDefaultSidechainHighPassHz},
};

} // namespace

// Copies the values unchecked; range checks and repairs are left to the two functions below.
DuckSettings duckSettingsOfMix(const session::GraphMix &mix) noexcept
{
    DuckSettings settings;
    settings.enabled = mix.duckEnabled ? 1 : 0;
    settings.onlyVoice = mix.duckOnlyVoice ? 1 : 0;
    settings.useLibraryCompressor = mix.lspDynamics ? 1 : 0;
    settings.thresholdDb = mix.duckThresholdDb;
    settings.attenuationDb = mix.duckAttenuationDb;
    settings.attackMs = mix.duckAttackMs;
    settings.holdMs = mix.duckHoldMs;
    settings.releaseMs = mix.duckReleaseMs;
    settings.hysteresisDb = mix.duckHysteresisDb;
    settings.sidechainHPHz = mix.duckSidechainHPHz;
    settings.detector = mix.duckDetector;
    settings.mode = mix.duckMode;
    return settings;
}

bool duckSettingsAccepted(const DuckSettings &settings) noexcept
{
    for (const DuckField &field : kDuckFields) {
        const float value = settings.*field.member;
        // Written as a negated conjunction because comparisons with NaN are false: testing for
        // below or above the range would let NaN through.
        if (!(value >= field.minimum && value <= field.maximum))
            return false;
    }
    return settings.detector <= 1 && settings.mode <= 1;
}

DuckSettings normalizedDuckSettings(const DuckSettings &settings) noexcept
{
    DuckSettings normalized = settings;
    for (const DuckField &field : kDuckFields) {
        float &value = normalized.*field.member;
        // Must come before the clamp, which would pass NaN through unchanged and turn an infinity
        // into a range limit instead of the default.
        if (!std::isfinite(value))
            value = field.replacement;
        value = std::clamp(value, field.minimum, field.maximum);
    }
    normalized.detector = settings.detector == 1 ? 1 : 0;
    normalized.mode = settings.mode == 1 ? 1 : 0;
    return normalized;
}

// A NaN in either record makes them differ, even from themselves. The flags are compared as bytes,
// so 1 and 2 count as different although both are nonzero.
bool sameDuckSettings(const DuckSettings &a, const DuckSettings &b) noexcept
{
    for (const DuckField &field : kDuckFields) {
        if (!(a.*field.member == b.*field.member))
            return false;
    }
    return a.enabled == b.enabled && a.onlyVoice == b.onlyVoice
        && a.useLibraryCompressor == b.useLibraryCompressor && a.detector == b.detector
        && a.mode == b.mode;
}

} // namespace zolv::audio
