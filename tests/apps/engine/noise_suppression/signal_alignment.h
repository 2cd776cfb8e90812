#pragma once

// Where recorded audio lines up with a known periodic signal and with another recording, from
// their 10 ms energy envelopes (level comparisons over stretches of hundreds of milliseconds need
// no finer alignment), and the level of a stretch.

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace zolv::testing::alignment {

inline constexpr std::size_t kEnvelopeBlock = 480;
inline constexpr std::size_t kCoarseStep = 48;

// Mean square of signal[begin + delay, end + delay) in dB.
inline double levelDb(const std::vector<float> &signal, std::array<std::size_t, 2> stretch, std::size_t delay)
{
    double sum = 0.0;
    for (std::size_t n = stretch[0] + delay; n < stretch[1] + delay && n < signal.size(); ++n)
        sum += double(signal[n]) * signal[n];
    return 10.0 * std::log10(sum / double(stretch[1] - stretch[0]) + 1e-30);
}

// Prefix sums of squares, so that any window's energy comes at once.
inline std::vector<double> squareSums(const std::vector<float> &signal)
{
    std::vector<double> sums(signal.size() + 1, 0.0);
    for (std::size_t n = 0; n < signal.size(); ++n)
        sums[n + 1] = sums[n] + double(signal[n]) * signal[n];
    return sums;
}

inline double windowRms(const std::vector<double> &sums, std::size_t from)
{
    return std::sqrt(std::max(0.0, sums[from + kEnvelopeBlock] - sums[from]));
}

// The best of the offsets `candidates` yields for the normalised correlation of `reference`'s block
// envelope with the other signal's envelope at an offset (`envelopeAt(offset, block)`).
template <typename EnvelopeAt>
std::size_t bestOffset(const std::vector<double> &reference, std::size_t lowest, std::size_t highest, std::size_t step,
                       const EnvelopeAt &envelopeAt)
{
    std::size_t best = lowest;
    double bestScore = -1.0;
    for (std::size_t offset = lowest; offset <= highest; offset += step) {
        double cross = 0.0, energy = 0.0, referenceEnergy = 0.0;
        for (std::size_t k = 0; k < reference.size(); ++k) {
            const double other = envelopeAt(offset, k);
            cross += reference[k] * other;
            energy += other * other;
            referenceEnergy += reference[k] * reference[k];
        }
        const double score = cross / std::sqrt(energy * referenceEnergy + 1e-30);
        if (score > bestScore) {
            bestScore = score;
            best = offset;
        }
    }
    return best;
}

// The phase p at which `recording` follows the periodic `cycle`: recording[n] is a scaled
// cycle[(n + p) mod period].
inline std::size_t cyclePhase(const std::vector<float> &cycle, const std::vector<float> &recording)
{
    const std::size_t period = cycle.size();
    std::vector<float> twice(cycle);
    twice.insert(twice.end(), cycle.begin(), cycle.end());
    twice.insert(twice.end(), cycle.begin(), cycle.begin() + std::ptrdiff_t(kEnvelopeBlock));
    const std::vector<double> cycleSums = squareSums(twice);
    const std::vector<double> recordingSums = squareSums(recording);
    std::vector<double> reference;
    for (std::size_t from = 0; from + kEnvelopeBlock <= std::min(recording.size(), period); from += kEnvelopeBlock)
        reference.push_back(windowRms(recordingSums, from));
    const auto at = [&](std::size_t phase, std::size_t k) { return windowRms(cycleSums, (phase % period) + k * kEnvelopeBlock); };
    const std::size_t coarse = bestOffset(reference, 0, period - 1, kCoarseStep, at);
    const std::size_t fine = bestOffset(reference, coarse + period - kCoarseStep, coarse + period + kCoarseStep, 1, at);
    return fine % period;
}

// The delay d in [0, maxDelay] at which `delayed` follows `reference`: delayed[n + d] is a scaled
// reference[n].
inline std::size_t envelopeDelay(const std::vector<float> &reference, const std::vector<float> &delayed, std::size_t maxDelay)
{
    const std::vector<double> referenceSums = squareSums(reference);
    const std::vector<double> delayedSums = squareSums(delayed);
    std::vector<double> envelope;
    for (std::size_t from = 0; from + kEnvelopeBlock <= reference.size() && from + kEnvelopeBlock + maxDelay + kCoarseStep <= delayed.size();
         from += kEnvelopeBlock)
        envelope.push_back(windowRms(referenceSums, from));
    const auto at = [&](std::size_t delay, std::size_t k) { return windowRms(delayedSums, delay + k * kEnvelopeBlock); };
    const std::size_t coarse = bestOffset(envelope, 0, maxDelay, kCoarseStep, at);
    return bestOffset(envelope, coarse >= kCoarseStep ? coarse - kCoarseStep : 0, coarse + kCoarseStep, 1, at);
}

} // namespace zolv::testing::alignment
