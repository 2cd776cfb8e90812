#include "core/audio/voice/biquad_design.h"

#include <cmath>

namespace zolv::audio {

namespace {

bool isDesignable(std::uint32_t type, double frequencyHz, double q, double gainDb,
                  std::int32_t sampleRate) noexcept
{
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

} // namespace zolv::audio
