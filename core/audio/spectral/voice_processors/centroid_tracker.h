#pragma once

#include "core/audio/spectral/fft/plain_real_fft.h"

#include <complex>
#include <vector>

namespace zolv::audio {

// Smoothed spectral centroid of a mono signal: every 512 samples the last 2048 are Hann-windowed
// and transformed, and the smoothed centroid moves towards the magnitude-weighted mean frequency
// (DC ignored). Silence keeps the previous value. Sized at construction; push and reset allocate
// nothing. Thread: owned by one VoiceChanger and used on its thread.
class CentroidTracker {
public:
    explicit CentroidTracker(int sampleRate);

    void reset();
    void push(float sample);
    float centroidHz() const { return m_smoothedCentroid; }

private:
    void analyse();

    double m_sampleRate;
    double m_smoothing;
    std::vector<float> m_ring;
    std::size_t m_writeIndex = 0;
    std::size_t m_countdown = 0;
    std::vector<float> m_window;
    std::vector<float> m_frame;
    std::vector<std::complex<float>> m_spectrum;
    float m_smoothedCentroid = 0.0f;
    PlainRealFft m_fft;
};

} // namespace zolv::audio
