#pragma once

#include "core/audio/spectral/planned_fft.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace zolv::audio {

// Transform of a real signal of even length N through a complex PlannedFft of length N/2.
// Spectra are N/2 interleaved complex values.
//  - HalfBin: bins at (k + ½)/N, no DC or Nyquist bin; forward and inverse (the inverse returns N
//    times the input after a forward transform). Used by the short-time Fourier engine.
//  - Plain: bins at k/N; bin 0 carries DC in its real part and Nyquist in its imaginary part.
//    Forward only (spectrum analysis).
// Built in resize; the steps allocate nothing. Thread: owned by one processor.
class RealPlannedFft {
public:
    enum class Variant { HalfBin, Plain };

    RealPlannedFft() = default;

    void resize(std::size_t length, Variant variant = Variant::HalfBin);

    std::size_t length() const { return m_length; }
    Variant variant() const { return m_variant; }
    // Inner plan steps plus the packing step and the post-processing step.
    std::size_t stepCount() const { return m_complex.stepCount() + 2; }

    void forwardStep(std::size_t step, const float *signal, std::complex<float> *spectrum);
    // Half-bin variant only.
    void inverseStep(std::size_t step, const std::complex<float> *spectrum, float *signal);

    // Every step in order.
    void forward(const float *signal, std::complex<float> *spectrum);
    void inverse(const std::complex<float> *spectrum, float *signal);

    // The smallest fast length at or above a request: a power of two times 1, 2, 3, 4, 5, 6 or 8.
    static std::size_t fastLength(std::size_t request);

private:
    std::size_t m_length = 0;
    Variant m_variant = Variant::HalfBin;
    PlannedFft m_complex;
    // Time side and frequency side, N/2 complex values each, split into halves for the plan.
    std::vector<float> m_timeReal;
    std::vector<float> m_timeImaginary;
    std::vector<float> m_frequencyReal;
    std::vector<float> m_frequencyImaginary;
    // N/4 + 1 post-processing twiddles; N/2 half-bin twists (half-bin variant only).
    std::vector<std::complex<float>> m_postTwiddles;
    std::vector<std::complex<float>> m_halfBinTwists;
};

} // namespace zolv::audio
