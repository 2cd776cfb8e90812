/*
 * Sorts mean-square energies into fixed 0.1 LU bins and derives the gated loudness figures from
 * the counts alone. An entry costs one binary search over edges held as energies, so adding takes
 * no logarithm. Both readings first find the mean energy of the entries, scale it to a relative
 * gate and then work from the bins that pass it. An entry counts as its bin's centre, so -19.97
 * LUFS reads back as -19.95.
 */
#include "core/audio/loudness/loudness_histogram.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace zolv::audio {

using namespace loudness;

namespace {

double loudnessToEnergy(double lufs)
{
    return std::pow(10.0, (lufs - kLoudnessOffset) / 10.0);
}

// Bin edges and bin centres as energies; built before main, so the audio thread never waits on
// their initialisation.
struct HistogramTables {
    std::array<double, kHistogramBins + 1> boundaries{};
    std::array<double, kHistogramBins> energies{};

    HistogramTables()
    {
        for (int i = 0; i <= kHistogramBins; ++i)
            boundaries[i] = loudnessToEnergy(kHistogramLowestLufs + i * kHistogramBinLu);
        for (int i = 0; i < kHistogramBins; ++i)
            energies[i] = loudnessToEnergy(kHistogramLowestLufs + (i + 0.5) * kHistogramBinLu);
    }
};

const HistogramTables kTables;

// The bin whose lower edge is the largest one not above the energy (energies beyond the top
// edge land in the last bin).
std::size_t binOf(double energy)
{
    // Halves [low, high) until one bin is left. An energy under the lowest edge, or NaN, ends in
    // bin 0, so callers have to sort those out first.
    std::size_t low = 0, high = kHistogramBins;
    do {
        const std::size_t middle = (low + high) / 2;
        if (energy >= kTables.boundaries[middle])
            low = middle;
        else
            high = middle;
    } while (high - low != 1);
    return low;
}

// First bin that the relative gate lets through: the gate's own bin only when its centre is not
// below the gate.
std::size_t firstBinAbove(double gate)
{
    if (gate < kTables.boundaries[0])
        return 0;
    const std::size_t bin = binOf(gate);
    return gate > kTables.energies[bin] ? bin + 1 : bin;
}

} // namespace

void LoudnessHistogram::clear()
{
    m_counts.fill(0);
    m_total = 0;
}

void LoudnessHistogram::add(double energy)
{
    // Written as a negated comparison so that NaN is turned away too; it would otherwise be
    // counted in bin 0.
    if (!(energy >= kTables.boundaries[0]))
        return;
    ++m_counts[binOf(energy)];
    ++m_total;
}

double LoudnessHistogram::energyToLoudness(double energy)
{
    return 10.0 * std::log10(energy) + kLoudnessOffset;
}

double LoudnessHistogram::integratedLoudness() const
{
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (m_total == 0)
        return none;
    double sum = 0.0;
    for (int j = 0; j < kHistogramBins; ++j)
        sum += static_cast<double>(m_counts[j]) * kTables.energies[j];
    // The gate is relative to the ungated mean. With one block at -19.95 and one at -59.95 LUFS
    // the mean is about -22.96, the gate about -32.96, and the quiet block drops out: the result
    // is -19.95, not -22.96.
    const double gate = sum / static_cast<double>(m_total) * kIntegratedRelativeGate;
    double gated = 0.0;
    std::uint64_t count = 0;
    for (std::size_t j = firstBinAbove(gate); j < kHistogramBins; ++j) {
        gated += static_cast<double>(m_counts[j]) * kTables.energies[j];
        count += m_counts[j];
    }
    return count == 0 ? none : energyToLoudness(gated / static_cast<double>(count));
}

double LoudnessHistogram::loudnessRange() const
{
    if (m_total == 0)
        return 0.0;
    double power = 0.0;
    for (int j = 0; j < kHistogramBins; ++j)
        power += static_cast<double>(m_counts[j]) * kTables.energies[j];
    const std::size_t first = firstBinAbove(power / static_cast<double>(m_total) * kRangeRelativeGate);
    std::uint64_t size = 0;
    for (std::size_t j = first; j < kHistogramBins; ++j)
        size += m_counts[j];
    if (size == 0)
        return 0.0;
    // Zero-based ranks, rounded to nearest: 21 values give ranks 2 and 19. Neither exceeds size -
    // 1, which is what ends the two loops below inside the bins.
    const auto lowRank = static_cast<std::uint64_t>(static_cast<double>(size - 1) * kRangeLowPercentile + 0.5);
    const auto highRank = static_cast<std::uint64_t>(static_cast<double>(size - 1) * kRangeHighPercentile + 0.5);
    std::uint64_t seen = 0;
    std::size_t j = first;
    while (seen <= lowRank)
        seen += m_counts[j++];
    const double lowEnergy = kTables.energies[j - 1];
    // Carries on from the low rank's position. If that bin already covers the high rank, the loop
    // does not run and the range is 0, as with a single value.
    while (seen <= highRank)
        seen += m_counts[j++];
    const double highEnergy = kTables.energies[j - 1];
    return energyToLoudness(highEnergy) - energyToLoudness(lowEnergy);
}

} // namespace zolv::audio
