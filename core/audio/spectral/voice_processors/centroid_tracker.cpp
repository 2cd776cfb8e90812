/*
 * Incoming samples fill a ring of kCentroidLength values, and each time kCentroidInterval pushes
 * have passed the ring is unrolled, windowed and transformed into one centroid. A one-pole step
 * then mixes that centroid into the smoothed value, which callers can read between analyses. The
 * constructor fills the window and sizes the transform before the first push, and reset leaves
 * both alone.
 */
#include "core/audio/spectral/voice_processors/centroid_tracker.h"

#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

using namespace spectral;

CentroidTracker::CentroidTracker(int sampleRate)
    : m_sampleRate(sampleRate),
      m_smoothing(1.0 - std::exp(-double(kCentroidInterval) / (kCentroidSmoothingSeconds * sampleRate))),
      m_ring(kCentroidLength, 0.0f),
      m_window(kCentroidLength, 0.0f),
      m_frame(kCentroidLength, 0.0f),
      m_spectrum(kCentroidLength / 2)
{
    for (std::size_t i = 0; i < kCentroidLength; ++i) {
        m_window[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i)
                                                 / double(kCentroidLength - 1)));
    }
    m_fft.resize(kCentroidLength);
    reset();
}

void CentroidTracker::reset()
{
    std::fill(m_ring.begin(), m_ring.end(), 0.0f);
    m_writeIndex = 0;
    // The first analysis comes one full interval after a reset: 512 samples in, 1536 of the 2048
    // ring slots are still zero.
    m_countdown = kCentroidInterval;
    m_smoothedCentroid = kCentroidStartHz;
}

void CentroidTracker::push(float sample)
{
    m_ring[m_writeIndex] = sample;
    m_writeIndex = (m_writeIndex + 1) % kCentroidLength;
    if (m_countdown > 1) {
        --m_countdown;
        return;
    }
    m_countdown = kCentroidInterval;
    analyse();
}

void CentroidTracker::analyse()
{
    // Oldest sample first: the write index has just moved past the newest.
    for (std::size_t i = 0; i < kCentroidLength; ++i)
        m_frame[i] = m_ring[(m_writeIndex + i) % kCentroidLength] * m_window[i];
    m_fft.forward(m_frame.data(), m_spectrum.data());

    const double binHz = m_sampleRate / double(kCentroidLength);
    double weighted = 0.0;
    double total = 0.0;
    // Bin 0 is left out because its slot packs two real values, DC and Nyquist, instead of one
    // complex bin.
    for (std::size_t k = 1; k < kCentroidLength / 2; ++k) {
        const double magnitude = std::abs(m_spectrum[k]);
        weighted += double(k) * binHz * magnitude;
        total += magnitude;
    }
    // The Nyquist value rides in the imaginary part of the first slot.
    const double nyquist = std::abs(double(m_spectrum[0].imag()));
    weighted += m_sampleRate / 2.0 * nyquist;
    total += nyquist;
    if (total < kCentroidSilence)
        return;
    // The floor in the divisor pulls the quotient slightly down; the clamp then keeps it within
    // the filters' corner range.
    const double centroid = std::clamp(weighted / (total + kCentroidFloor), kLowestCornerHz, kHighestCornerHz);
    m_smoothedCentroid += float(m_smoothing * (centroid - double(m_smoothedCentroid)));
}

} // namespace zolv::audio
