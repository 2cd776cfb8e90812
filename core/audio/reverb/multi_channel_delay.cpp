/*
 * Sizes a shared ring for eight delay lines, chooses each line's delay, and reads the lines at
 * whole or fractional delays. Both delay setters first save the current set as the previous one,
 * which is what the crossfaded reads blend from. The reads don't move the write counter, so a
 * caller controls whether a delay counts from this sample's frame or the one before by writing
 * before or after it reads.
 */
#include "core/audio/reverb/multi_channel_delay.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zolv::audio {

namespace {

// 1 / prod_{j != k} (k - j): the fixed denominators of the 8-point Lagrange basis.
constexpr std::array<float, reverb::kChannels> kLagrangeDenominators{
    -1.0f / 5040.0f, 1.0f / 720.0f, -1.0f / 240.0f, 1.0f / 144.0f,
    -1.0f / 144.0f,  1.0f / 240.0f, -1.0f / 720.0f, 1.0f / 5040.0f};

std::size_t ringSizeFor(int stride)
{
    const std::size_t needed = static_cast<std::size_t>(reverb::kChannels) * static_cast<std::size_t>(stride);
    std::size_t size = 1;
    // Positions wrap by masking, which needs a power of two: a stride of 1201 needs 9608 slots and
    // gets 16384.
    while (size < needed)
        size *= 2;
    return size;
}

// An index drawn uniformly from 0..bound-1 by the multiply-and-reject method, so the draws do
// not depend on the standard library's distribution.
std::uint32_t boundedDraw(std::mt19937 &generator, std::uint32_t bound)
{
    std::uint64_t product = static_cast<std::uint64_t>(generator()) * bound;
    std::uint32_t low = static_cast<std::uint32_t>(product);
    if (low < bound) {
        // This is 2^32 mod bound, the number of low words that would bias the result. For bound 3
        // it is 1, so just a low word of 0 is drawn again. It is below bound, so the test above
        // can skip the division.
        const std::uint32_t threshold = (0u - bound) % bound;
        while (low < threshold) {
            product = static_cast<std::uint64_t>(generator()) * bound;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 32);
}

} // namespace

// One zeroed slot with mask 0 keeps reads and writes inside the ring even before configure.
MultiChannelDelay::MultiChannelDelay() : m_ring(1, 0.0f)
{
}

void MultiChannelDelay::configure(double scale, int stride)
{
    m_scale = scale;
    m_stride = stride;
    m_ring.assign(ringSizeFor(stride), 0.0f);
    m_mask = static_cast<std::uint32_t>(m_ring.size() - 1);
    m_writeIndex = 0;
}

void MultiChannelDelay::clear()
{
    // The write counter and both delay sets stay as they are.
    std::fill(m_ring.begin(), m_ring.end(), 0.0f);
}

void MultiChannelDelay::readCrossfaded(float phi, ReverbFrame &out) const
{
    for (int c = 0; c < reverb::kChannels; ++c) {
        const float current = sample(c, m_delays[c]);
        const float previous = sample(c, m_previousDelays[c]);
        out[c] = previous + (current - previous) * phi;
    }
}

float MultiChannelDelay::readInterpolated(int channel, float delay) const
{
    // The eight taps sit at whole to whole + 7, and x lies between the middle two. A delay of
    // 10.25 gives whole 10 and x 3.25, so the result is the signal 13.25 samples back.
    const std::int64_t whole = static_cast<std::int64_t>(delay);
    const float x = (delay - static_cast<float>(whole)) + 3.0f;
    // Basis k is the product of (x - j) over j != k: prefix and suffix products share the work.
    std::array<float, reverb::kChannels> prefix;
    std::array<float, reverb::kChannels> suffix;
    prefix[0] = 1.0f;
    for (int k = 1; k < reverb::kChannels; ++k)
        prefix[k] = prefix[k - 1] * (x - static_cast<float>(k - 1));
    suffix[reverb::kChannels - 1] = 1.0f;
    for (int k = reverb::kChannels - 2; k >= 0; --k)
        suffix[k] = suffix[k + 1] * (x - static_cast<float>(k + 1));
    float sum = 0.0f;
    for (int k = 0; k < reverb::kChannels; ++k)
        sum += sample(channel, whole + k) * kLagrangeDenominators[k] * prefix[k] * suffix[k];
    return sum;
}

void MultiChannelDelay::readAt(const std::array<std::int32_t, reverb::kChannels> &delays,
                               const std::array<float, 3> *modulation, ReverbFrame &out) const
{
    for (int c = 0; c < reverb::kChannels; ++c) {
        out[c] = modulation && c < 3 ? readInterpolated(c, static_cast<float>(delays[c]) + (*modulation)[c])
                                     : sample(c, delays[c]);
    }
}

void MultiChannelDelay::readModulated(const std::array<float, 3> &modulation, ReverbFrame &out) const
{
    readAt(m_delays, &modulation, out);
}

void MultiChannelDelay::readModulatedCrossfaded(const std::array<float, 3> &modulation, float phi,
                                                ReverbFrame &out) const
{
    ReverbFrame previous;
    readAt(m_delays, &modulation, out);
    readAt(m_previousDelays, &modulation, previous);
    for (int c = 0; c < reverb::kChannels; ++c)
        out[c] = previous[c] + (out[c] - previous[c]) * phi;
}

void MultiChannelDelay::randomizeDelays(std::uint32_t seed, double roomSamples, bool zeroShortest)
{
    m_previousDelays = m_delays;
    std::mt19937 generator(seed);
    const double length = roomSamples * m_scale;
    for (int c = 0; c < reverb::kChannels; ++c) {
        // The top 24 bits fit a float exactly, giving a value from 0 up to but not including 1.
        const float unit = static_cast<float>(generator() >> 8) * 0x1p-24f;
        const float position = static_cast<float>(c) + unit;
        m_delays[c] = static_cast<std::int32_t>(std::floor(static_cast<double>(position) * length * 0.125));
        // Swapping each new delay with a random slot up to its own shuffles while filling. Both
        // draws share one generator, so changing their order would change the delays a seed
        // yields.
        const std::uint32_t other = boundedDraw(generator, static_cast<std::uint32_t>(c + 1));
        std::swap(m_delays[c], m_delays[other]);
    }
    // One channel then has delay 0 and the differences between channels stay the same.
    if (zeroShortest) {
        const std::int32_t shortest = *std::min_element(m_delays.begin(), m_delays.end());
        for (std::int32_t &delay : m_delays)
            delay -= shortest;
    }
}

void MultiChannelDelay::setDelaysFromRatios(double roomSamples, const std::array<double, reverb::kChannels> &ratios)
{
    m_previousDelays = m_delays;
    const double length = m_scale * roomSamples;
    // A ratio may exceed 1, so the stride given to configure has to cover the largest one.
    for (int c = 0; c < reverb::kChannels; ++c)
        m_delays[c] = static_cast<std::int32_t>(std::floor(length * ratios[c]));
}

} // namespace zolv::audio
