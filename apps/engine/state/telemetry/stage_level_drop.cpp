/*
 * Turns the RMS values on both sides of a stage into a drop in dB. The voice readout repacks the
 * de-esser's meters for the same calculation and passes on the other modules' own gain reduction.
 */
#include "apps/engine/state/telemetry/stage_level_drop.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

// Below -100 dBFS RMS a block carries nothing a listener could hear lowered.
constexpr double kSilentPower = 1e-10;

double power(const session::graph::LevelQuartet &levels)
{
    return 0.5 * (double(levels.rmsLeft) * levels.rmsLeft + double(levels.rmsRight) * levels.rmsRight);
}

} // namespace

double stageLevelDropDb(const session::graph::LevelQuartet &input, const session::graph::LevelQuartet &output)
{
    const double in = power(input);
    const double out = power(output);
    if (!std::isfinite(in) || !std::isfinite(out) || in < kSilentPower)
        return 0.0;
    // The floor under the output keeps the quotient finite and caps the drop at 120 dB, even for
    // an all-zero output. An input power of 0.5 and an output of 0.125 give about 6 dB.
    return std::max(0.0, 10.0 * std::log10(in / std::max(out, in * 1e-12)));
}

double voiceModuleReductionDb(int module, const audio::StripModuleMeter &meter)
{
    if (module != audio::StripModuleDeesser)
        return meter.gainReductionDb;
    const auto levels = [](const audio::StereoMeter &side) {
        return session::graph::LevelQuartet{side.peakLeft, side.peakRight, side.rmsLeft, side.rmsRight};
    };
    return stageLevelDropDb(levels(meter.input), levels(meter.output));
}

} // namespace zolv::engine
