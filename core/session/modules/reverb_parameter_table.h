#pragma once

#include <array>
#include <cstddef>

namespace zolv::session {

// One parameter of "oss.reverb": its id, display name, unit and the range and default that the
// reverb module enforces. The row number is the parameter's event index and its place in the
// module's saved state.
struct ReverbParameterRow {
    const char *id;
    const char16_t *name;
    const char *unit;
    double minimum;
    double maximum;
    double defaultValue;
};

inline constexpr std::size_t kReverbParameterCount = 10;

inline constexpr std::array<ReverbParameterRow, kReverbParameterCount> kReverbParameterRows{{
    {"dry", u"干声", "gain", 0, 4, 1},
    {"wet", u"混响", "gain", 0, 4, 0.5},
    {"roomMs", u"空间大小", "ms", 10, 200, 80},
    {"rt20", u"衰减至 −20 dB", "s", 0.01, 30, 1},
    {"early", u"早期反射", "", 0, 2.5, 1.5},
    {"detune", u"调制速率", "", 0, 50, 2},
    {"lowCutHz", u"低切", "Hz", 10, 500, 80},
    {"highCutHz", u"高切", "Hz", 1000, 20000, 12000},
    {"lowDampRate", u"低频衰减", "", 1, 10, 1.5},
    {"highDampRate", u"高频衰减", "", 1, 10, 2.5},
}};

} // namespace zolv::session
