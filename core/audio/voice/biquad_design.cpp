/*
 * Guards the coefficient formulas against unusable parameters and splits a cut band into 12 dB
 * sections, each with its own Q. A rejected set yields the identity filter, so callers need no
 * error path.
 */
#include "core/audio/voice/biquad_design.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

bool isDesignable(std::uint32_t type, double frequencyHz, double q, double gainDb,
                  std::int32_t sampleRate) noexcept
{
    // A NaN Q would slip past the `q <= 0.0` test below, since comparisons with NaN are false.
    if (!std::isfinite(q) || !std::isfinite(frequencyHz) || !std::isfinite(gainDb))
        return false;
    if (type > kBiquadMaxType)
        return false;
    if (sampleRate < kBiquadMinSampleRate || sampleRate > kBiquadMaxSampleRate)
        return false;
    if (frequencyHz <= 0.0 || q <= 0.0)
        return false;
    return frequencyHz < sampleRate * 0.5;
}

} // namespace

BiquadCoefficients& designBiquad(BiquadCoefficients& out, std::uint32_t type, double frequencyHz,
                                 double q, double gainDb, std::int32_t sampleRate) noexcept
{
    if (!isDesignable(type, frequencyHz, q, gainDb, sampleRate)) {
        out = kIdentityBiquad;
        return out;
    }
    computeBiquadCoefficients(out, static_cast<int>(type), frequencyHz, q, gainDb, sampleRate);
    return out;
}

int bandSectionCount(std::int32_t type, std::int32_t slope) noexcept
{
    // Integer division drops a partial section: slope 30 gives 2, and slope 6 gives 0.
    if (type == BiquadHighPass || type == BiquadLowPass)
        return std::max(slope / kEqSlopePerSection, 0);
    return 1;
}

double cascadeSectionQ(double bandQ, int sectionCount, int section) noexcept
{
    // For `section` below `sectionCount` the angle stays under 90 degrees, so the cosine is
    // positive. Two sections at the reference Q get about 0.54 and 1.31.
    const double angle = (2.0 * section + 1.0) * std::numbers::pi / (4.0 * sectionCount);
    return (bandQ / kEqButterworthReferenceQ) / (2.0 * std::cos(angle));
}

} // namespace zolv::audio
