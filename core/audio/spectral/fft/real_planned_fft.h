#pragma once

#include "core/audio/spectral/fft/real_fft_core.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace zolv::audio {

// Half-bin transform of a real signal of even length N through a complex PlannedFft of length
// N/2: N/2 bins at (k + ½)/N, no DC or Nyquist bin, X[k] = Σ x[n]·exp(-2πi·(k + ½)·n/N). The
// inverse returns N times the input after a forward transform. Used by the short-time Fourier
// engine. Built in resize; the steps allocate nothing. Thread: owned by one processor.
class RealPlannedFft {
public:
    void resize(std::size_t length);

    std::size_t length() const { return m_core.length(); }
    std::size_t stepCount() const { return m_core.stepCount(); }

    void forwardStep(std::size_t step, const float *signal, std::complex<float> *spectrum);
    void inverseStep(std::size_t step, const std::complex<float> *spectrum, float *signal);

    // Every step in order.
    void forward(const float *signal, std::complex<float> *spectrum);
    void inverse(const std::complex<float> *spectrum, float *signal);
    // The same with the spectrum in split halves (N/2 real parts, N/2 imaginary parts).
    void forward(const float *signal, float *real, float *imaginary);
    void inverse(const float *real, const float *imaginary, float *signal);

    // The smallest fast length at or above a request: a power of two times 1, 2, 3, 4, 5, 6 or 8.
    static std::size_t fastLength(std::size_t request);

private:
    void pack(const float *signal);
    void unpack(float *signal);

    RealFftCore m_core;
    // exp(-2πi·m/N), m < N/2, real and imaginary parts apart.
    std::vector<float> m_twistReal;
    std::vector<float> m_twistImaginary;
};

} // namespace zolv::audio
