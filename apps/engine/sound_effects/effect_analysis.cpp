/*
 * Measures a clip's loudness and derives from it a gain and a start position for playback. Running
 * totals gather the peak, the sum of squares and the sample count, and both analyses turn them
 * into the same JSON object. A clip held in memory is also searched for its first sound, while a
 * spooled one is judged by its totals alone. Samples are interleaved stereo, so two of them make
 * one frame.
 */
#include "apps/engine/sound_effects/effect_analysis.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

// Loud clips are brought down to -12 dBFS peak and -20 dBFS RMS; quiet ones are never raised.
constexpr double kPeakTarget = 0.251188643150958;
constexpr double kRmsTarget = 0.1;
// Lead-in kept before the first sound: 5 ms.
constexpr std::int64_t kLeadInFrames = 240;

// Silence has no finite level in dB, so it is reported as null.
QJsonValue levelDb(double level)
{
    return level > 0.0 ? QJsonValue(20.0 * std::log10(level)) : QJsonValue(QJsonValue::Null);
}

QJsonObject analysisObject(std::int64_t samples, double peak, double rms, double suggestedStart)
{
    // The gain starts at 1 and only shrinks, so the stricter target wins: a peak of 1.0 asks for
    // 0.251, an RMS of 0.5 for 0.2, and the result is 0.2.
    double gain = 1.0;
    if (peak > 0.0)
        gain = std::min(gain, kPeakTarget / peak);
    if (rms > 0.0)
        gain = std::min(gain, kRmsTarget / rms);
    return QJsonObject{{QStringLiteral("duration"), double(samples / 2) / kEffectSampleRate},
                       {QStringLiteral("peakDbFS"), levelDb(peak)},
                       {QStringLiteral("rmsDbFS"), levelDb(rms)},
                       {QStringLiteral("suggestedGain"), gain},
                       {QStringLiteral("suggestedStart"), suggestedStart}};
}

} // namespace

// May be called piece after piece, since the totals carry on. It stops at the first NaN or
// infinity, which would spoil every later sum, and keeps what it had counted before that.
bool EffectAnalysisTotals::add(const float *data, std::int64_t count)
{
    for (std::int64_t k = 0; k < count; ++k) {
        const double value = data[k];
        if (!std::isfinite(value))
            return false;
        peak = std::max(peak, std::fabs(value));
        sumOfSquares += value * value;
        ++samples;
    }
    return true;
}

// Returns an empty object when a sample is not finite.
QJsonObject analyseEffectSamples(const std::vector<float> &samples)
{
    EffectAnalysisTotals totals;
    if (!totals.add(samples.data(), std::int64_t(samples.size())))
        return {};
    const std::int64_t count = totals.samples;
    const double rms = count > 0 ? std::sqrt(totals.sumOfSquares / double(count)) : 0.0;
    double suggestedStart = 0.0;
    if (count >= 2) {
        // A sound counts from a thousandth of the peak, but never below 0.00001. That floor keeps
        // an all-zero clip from matching at its first frame.
        const double threshold = std::max(0.001 * totals.peak, 0.00001);
        const std::int64_t frames = count / 2;
        for (std::int64_t frame = 0; frame < frames; ++frame) {
            const double loudest = std::max(std::fabs(double(samples[std::size_t(2 * frame)])),
                                            std::fabs(double(samples[std::size_t(2 * frame + 1)])));
            if (loudest >= threshold) {
                // A first sound at frame 4800 gives (4800 - 240) / 48000 = 0.095 s. One within the
                // first 240 frames leaves the start at 0.
                if (frame > kLeadInFrames)
                    suggestedStart = double(frame - kLeadInFrames) / kEffectSampleRate;
                break;
            }
        }
    }
    return analysisObject(count, totals.peak, rms, suggestedStart);
}

// There are no samples to search here, so the suggested start is fixed at 0.
QJsonObject analyseSpooledEffect(const EffectAnalysisTotals &totals)
{
    const double rms = totals.samples > 0 ? std::sqrt(totals.sumOfSquares / double(totals.samples)) : 0.0;
    QJsonObject analysis = analysisObject(totals.samples, totals.peak, rms, 0.0);
    analysis.insert(QStringLiteral("storage"), QStringLiteral("stream"));
    return analysis;
}

} // namespace zolv::engine
