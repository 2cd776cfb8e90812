/*
 * Translates between unit codes, their short names and the units named in LV2 metadata, using two
 * constant tables. unitName indexes the first table directly and unitCodeForSymbol searches it
 * backwards from name to code, while unitCodeForLv2Unit searches the second by URI fragment. The
 * returned names are string literals, so they stay valid for the whole process.
 */
#include "lib/dsp-modules/unit_names.h"

#include "lib/dsp-modules/lsp_constants.h"

#include <array>

namespace zolv::lsp {

namespace {

// Indexed by unit code.
constexpr std::array<const char *, kUnitCodeCount> kUnitNames = {
    nullptr,         nullptr,          nullptr,         "%",     "mm",    "cm",    "m",
    "\"",            "km",             "m/s",           "km/h",  "samp",  "Hz",    "kHz",
    "MHz",           "bpm",            "cent",          "oct",   "st",    "bar",   "beat",
    "min",           "s",              "ms",            "dB",    "G",     "G",     "Np",
    "LUFS",          "\xC2\xB0",       "\xC2\xB0" "C",  "\xC2\xB0" "F",  "\xC2\xB0" "K",
    "\xC2\xB0" "R",  "B",              "kB",            "MB",    "GB",    "TB",    nullptr,
};

struct Lv2Unit {
    std::string_view name;
    std::uint32_t code;
};

// LV2's standard units (the part of the URI after '#') that LSP's codes cover.
constexpr Lv2Unit kLv2Units[] = {
    {"bar", kUnitBar},          {"beat", kUnitBeat},         {"bpm", kUnitBpm},
    {"cent", kUnitCent},        {"cm", kUnitCentimetre},     {"db", kUnitDecibel},
    {"degree", kUnitDegree},    {"frame", kUnitSamples},     {"hz", kUnitHertz},
    {"inch", kUnitInch},        {"khz", kUnitKilohertz},     {"km", kUnitKilometre},
    {"m", kUnitMetre},          {"mhz", kUnitMegahertz},     {"min", kUnitMinute},
    {"mm", kUnitMillimetre},    {"ms", kUnitMillisecond},    {"oct", kUnitOctave},
    {"pc", kUnitPercent},       {"s", kUnitSecond},          {"semitone12TET", kUnitSemitone},
};

constexpr std::string_view kLv2UnitsPrefix = "http://lv2plug.in/ns/extensions/units#";

} // namespace

const char *unitName(std::uint32_t unit)
{
    return unit < kUnitNames.size() ? kUnitNames[unit] : nullptr;
}

// Amplitude and power gain share the short name "G", so the kind is what tells them apart.
std::uint32_t parameterKind(std::uint32_t unit)
{
    switch (unit) {
    case kUnitBoolean:
        return 1;
    case kUnitEnumeration:
        return 2;
    case kUnitAmplitudeGain:
        return 3;
    case kUnitPowerGain:
        return 4;
    default:
        return 0;
    }
}

std::uint32_t unitCodeForLv2Unit(std::string_view uri)
{
    // This check also guarantees that substr starts within the string, where it would otherwise
    // throw.
    if (!uri.starts_with(kLv2UnitsPrefix))
        return kUnitNone;
    const std::string_view name = uri.substr(kLv2UnitsPrefix.size());
    for (const Lv2Unit &unit : kLv2Units) {
        // The whole fragment must match, case included: "db" is found here, while the short name
        // "dB" belongs to unitCodeForSymbol.
        if (unit.name == name)
            return unit.code;
    }
    return kUnitNone;
}

std::uint32_t unitCodeForSymbol(std::string_view symbol)
{
    for (std::uint32_t code = 0; code < kUnitNames.size(); ++code) {
        // Codes without a name are skipped first, because comparing a string_view with a null
        // pointer is undefined. "dB" stops at index 24, and "G" at 25, ahead of its twin at 26.
        if (kUnitNames[code] != nullptr && symbol == kUnitNames[code])
            return code;
    }
    return kUnitNone;
}

} // namespace zolv::lsp
