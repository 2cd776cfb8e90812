#pragma once

#include "core/audio/loudness/loudness_constants.h"

#include <array>
#include <cstdint>

namespace zolv::audio {

// Counts of mean-square energies in 0.1 LU bins from -70 to +30 LUFS (the loudness library's
// bins), with the two gatings of EBU R128 over them: the integrated loudness (relative gate
// -10 LU) and the loudness range (relative gate -20 LU, 10th to 95th percentile).
//
// Thread: the owner's; no allocation.
class LoudnessHistogram {
public:
    void clear();
    // Energies below the -70 LUFS gate are not entered.
    void add(double energy);
    bool empty() const { return m_total == 0; }
    std::uint64_t total() const { return m_total; }

    // LUFS; minus infinity when nothing passes the gates.
    double integratedLoudness() const;
    // LU; 0 without data.
    double loudnessRange() const;

    static double energyToLoudness(double energy);

private:
    std::array<std::uint64_t, loudness::kHistogramBins> m_counts{};
    std::uint64_t m_total = 0;
};

} // namespace zolv::audio
