#pragma once

#include "core/audio/reverb/reverb_constants.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::audio {

using ReverbFrame = std::array<float, reverb::kChannels>;

// Eight delay lines in one power-of-two ring with one shared write counter: channel c of the
// frame written at counter w lives at (w + c * stride) & mask. Each channel has its own delay;
// the previous delay set is kept so that a change can be crossfaded.
//
// Thread: configure allocates (control side); everything else runs on the thread that owns the
// reverb and allocates nothing.
class MultiChannelDelay {
public:
    MultiChannelDelay();

    // Sizes the ring for `stride` samples per channel (zeroed) and records the line's scale.
    void configure(double scale, int stride);
    void clear();

    void write(const ReverbFrame &frame)
    {
        ++m_writeIndex;
        for (int c = 0; c < reverb::kChannels; ++c)
            m_ring[(m_writeIndex + static_cast<std::uint32_t>(c * m_stride)) & m_mask] = frame[c];
    }
    // Channel c as written delays[c] writes before the latest write.
    void read(ReverbFrame &out) const
    {
        for (int c = 0; c < reverb::kChannels; ++c)
            out[c] = sample(c, m_delays[c]);
    }
    // Previous delays faded into the current ones at position phi (0..1).
    void readCrossfaded(float phi, ReverbFrame &out) const;
    // 8-point Lagrange read of one channel at a fractional delay (plus 3 samples of reach).
    float readInterpolated(int channel, float delay) const;
    // Channels 0..2 read interpolated at their delay plus their modulation, 3..7 plainly.
    void readModulated(const std::array<float, 3> &modulation, ReverbFrame &out) const;
    void readModulatedCrossfaded(const std::array<float, 3> &modulation, float phi, ReverbFrame &out) const;

    // New random delays for a room of roomSamples: one delay in each eighth of the line's
    // length, in shuffled channel order; the draw depends only on seed and room.
    void randomizeDelays(std::uint32_t seed, double roomSamples, bool zeroShortest);
    // New delays floor(scale * roomSamples * ratio[c]).
    void setDelaysFromRatios(double roomSamples, const std::array<double, reverb::kChannels> &ratios);

    double scale() const { return m_scale; }
    int stride() const { return m_stride; }
    std::size_t ringSize() const { return m_ring.size(); }
    const std::array<std::int32_t, reverb::kChannels> &delays() const { return m_delays; }
    const std::array<std::int32_t, reverb::kChannels> &previousDelays() const { return m_previousDelays; }

private:
    float sample(int channel, std::int64_t delay) const
    {
        const std::uint32_t position =
            m_writeIndex + static_cast<std::uint32_t>(channel * m_stride) - static_cast<std::uint32_t>(delay);
        return m_ring[position & m_mask];
    }
    void readAt(const std::array<std::int32_t, reverb::kChannels> &delays, const std::array<float, 3> *modulation,
                ReverbFrame &out) const;

    int m_stride = 0;
    std::uint32_t m_writeIndex = 0;
    std::uint32_t m_mask = 0;
    std::vector<float> m_ring;
    double m_scale = 1.0;
    std::array<std::int32_t, reverb::kChannels> m_delays{};
    std::array<std::int32_t, reverb::kChannels> m_previousDelays{};
};

} // namespace zolv::audio
