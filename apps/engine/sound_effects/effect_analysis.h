#pragma once

#include <QJsonObject>

#include <cstdint>
#include <vector>

namespace zolv::engine {

// Decoded clips are 48 kHz interleaved stereo float; counts are in samples (two per frame).
inline constexpr int kEffectSampleRate = 48000;

// The running totals of one load, kept as samples arrive so that a spooled clip is never read back.
struct EffectAnalysisTotals
{
    std::int64_t samples = 0;
    double peak = 0.0;
    double sumOfSquares = 0.0;

    // Adds count samples; false at the first sample that is not finite (the totals then hold the ones
    // before it).
    bool add(const float *data, std::int64_t count);
};

// The analysis of a clip in memory: length, levels, a suggested gain and a start that skips leading
// silence; empty when a sample is not finite.
QJsonObject analyseEffectSamples(const std::vector<float> &samples);

// The same numbers from the totals of a spooled clip, starting at 0 and marked as streamed.
QJsonObject analyseSpooledEffect(const EffectAnalysisTotals &totals);

} // namespace zolv::engine
