/*
 * Turns equaliser bands into the figures a linear-phase design is checked against.
 * checkEqualiserBands belongs first, because later steps divide by Q and by the sample rate
 * without testing them again. equaliserCascade then builds the biquad sections, iirMagnitude gives
 * their combined response at one angle, equaliserTestGrid picks the frequencies to compare at, and
 * responseErrorDb scores a comparison. No state is kept between calls.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/equaliser_response.h"

#include "core/audio/graph/stage_kernels/graph_stage_constants.h"
#include "core/audio/voice/biquad_design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zolv::audio {

namespace {

using session::kEqualizerBandCount;
using session::VoiceChainSettings;

// Offsets around a band's centre, in bandwidths, checked on both sides.
constexpr double kBandOffsets[] = {0.0001, 0.001, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 4.0};

bool validSlope(std::int32_t slope) noexcept
{
    return slope == 12 || slope == 24 || slope == 36 || slope == 48;
}

// Finiteness is tested separately because a NaN compares false against both limits and would slip
// through. The frequency ceiling is the lower of 0.45 of the sample rate and 20 kHz: 3600 Hz at a
// rate of 8000, but 20000 Hz at 48000, where the ratio alone would allow 21600.
bool bandAccepted(const VoiceChainSettings &settings, int band, double sampleRate) noexcept
{
    const double hz = settings.eqHz[band];
    const double q = settings.eqQ[band];
    const double gainDb = settings.eqDb[band];
    const double topHz = std::min(kLinearEqMaxFrequencyRatio * sampleRate, kLinearEqMaxFrequencyHz);
    if (!std::isfinite(hz) || hz < kLinearEqMinFrequencyHz || hz > topHz)
        return false;
    if (!std::isfinite(q) || q < kLinearEqMinQ || q > kLinearEqMaxQ)
        return false;
    if (!std::isfinite(gainDb) || std::fabs(gainDb) > kLinearEqMaxGainDb)
        return false;
    // The unsigned cast turns a negative type into a huge number, so one comparison refuses both
    // ends.
    if (static_cast<std::uint32_t>(settings.eqType[band]) > kLinearEqMaxBandType)
        return false;
    return validSlope(settings.eqSlope[band]);
}

} // namespace

LinearPhaseEqResult checkEqualiserBands(const VoiceChainSettings &settings, std::int32_t sampleRate) noexcept
{
    if (sampleRate < kGraphStageMinSampleRate || sampleRate > kGraphStageMaxSampleRate)
        return LinearPhaseEqBadSampleRate;
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (settings.eqDynamic[band])
            return LinearPhaseEqDynamicBand;
        if (!bandAccepted(settings, band, sampleRate))
            return LinearPhaseEqBadBand;
    }
    return LinearPhaseEqDesigned;
}

EqualiserCascade equaliserCascade(const VoiceChainSettings &settings, std::int32_t sampleRate)
{
    EqualiserCascade cascade;
    if (!settings.enabled || !settings.eq)
        return cascade;
    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (!settings.eqBandEnabled[band])
            continue;
        const std::int32_t type = settings.eqType[band];
        const double hz = settings.eqHz[band];
        // An enabled notch adds one angle: 1000 Hz at 48000 gives about 0.131 radians per sample.
        if (type == BiquadNotch)
            cascade.notchAngles.push_back(2.0 * std::numbers::pi * hz / sampleRate);
        const int count = bandSectionCount(type, settings.eqSlope[band]);
        for (int k = 0; k < count; ++k) {
            // A lone section takes the band's Q unchanged; in a longer cascade each section gets
            // its own.
            const double q = count == 1 ? settings.eqQ[band] : cascadeSectionQ(settings.eqQ[band], count, k);
            BiquadCoefficients section;
            designBiquad(section, static_cast<std::uint32_t>(type), hz, q, settings.eqDb[band], sampleRate);
            cascade.sections.push_back(section);
        }
    }
    // Band order need not follow frequency, but the angles must come out ascending.
    std::sort(cascade.notchAngles.begin(), cascade.notchAngles.end());
    return cascade;
}

double iirMagnitude(const std::vector<BiquadCoefficients> &sections, double angle) noexcept
{
    // z^-1 and z^-2 on the unit circle.
    const double c1 = std::cos(angle);
    const double s1 = -std::sin(angle);
    const double c2 = c1 * c1 - s1 * s1;
    const double s2 = 2.0 * c1 * s1;
    // Squared magnitudes are multiplied and a single root is taken at the end; with no sections
    // the result is 1.
    double power = 1.0;
    for (const BiquadCoefficients &b : sections) {
        const double numeratorReal = b[0] + b[1] * c1 + b[2] * c2;
        const double numeratorImaginary = b[1] * s1 + b[2] * s2;
        const double denominatorReal = 1.0 + b[3] * c1 + b[4] * c2;
        const double denominatorImaginary = b[3] * s1 + b[4] * s2;
        const double ratio = (numeratorReal * numeratorReal + numeratorImaginary * numeratorImaginary)
            / (denominatorReal * denominatorReal + denominatorImaginary * denominatorImaginary);
        // A pole on the unit circle at this angle makes the denominator zero; the NaN returned
        // here becomes an infinite error in responseErrorDb.
        if (!std::isfinite(ratio))
            return std::numeric_limits<double>::quiet_NaN();
        power *= ratio;
    }
    return std::sqrt(power);
}

std::vector<double> equaliserTestGrid(const VoiceChainSettings &settings, std::int32_t sampleRate)
{
    const double top = kLinearEqGridTopRatio * sampleRate;
    std::vector<double> grid;
    grid.reserve(kLinearEqLogPoints + kLinearEqLinearPoints
                 + kEqualizerBandCount * (2 * kLinearEqBandStepsEachSide + 2 + 2 * std::size(kBandOffsets)));

    const double lowLog = std::log(kLinearEqGridLowestHz);
    const double logSpan = std::log(top) - lowLog;
    for (int i = 0; i < kLinearEqLogPoints; ++i)
        grid.push_back(std::exp(lowLog + logSpan * i / (kLinearEqLogPoints - 1)));
    // This sweep supplies 0 Hz, which a logarithmic one cannot reach.
    for (int i = 0; i < kLinearEqLinearPoints; ++i)
        grid.push_back(i * top / (kLinearEqLinearPoints - 1));

    for (int band = 0; band < kEqualizerBandCount; ++band) {
        if (!settings.eqBandEnabled[band])
            continue;
        const double centre = settings.eqHz[band];
        const double bandwidth = centre / settings.eqQ[band];
        // The steps reach four bandwidths either way: 1000 Hz with Q 2 has a bandwidth of 500 Hz,
        // so points run from -1000 to 3000 Hz, 7.8125 Hz apart.
        for (int i = -kLinearEqBandStepsEachSide; i <= kLinearEqBandStepsEachSide; ++i)
            grid.push_back(centre + i * bandwidth * kLinearEqBandStepFraction);
        grid.push_back(centre);
        for (const double offset : kBandOffsets) {
            grid.push_back(centre - offset * bandwidth);
            grid.push_back(centre + offset * bandwidth);
        }
    }

    // Negating the range test also removes NaN, which would break the ordering that sort relies
    // on.
    std::erase_if(grid, [top](double f) { return !(f >= 0.0 && f <= top); });
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    return grid;
}

double responseErrorDb(double amplitude, double target) noexcept
{
    // Without this a NaN error would compare false against any limit and could pass for a match.
    if (!std::isfinite(amplitude) || !std::isfinite(target))
        return std::numeric_limits<double>::infinity();
    // The inner floor keeps log10 away from zero; the outer one makes -95 dB against -120 dB count
    // as no error.
    const auto floored = [](double value) {
        return std::max(20.0 * std::log10(std::max(std::fabs(value), kLinearEqMagnitudeFloor)), kLinearEqCheckFloorDb);
    };
    return std::fabs(floored(amplitude) - floored(target));
}

} // namespace zolv::audio
