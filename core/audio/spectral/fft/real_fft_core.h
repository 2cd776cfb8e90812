#pragma once

#include "core/audio/spectral/fft/planned_fft.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace zolv::audio {

// What both real transforms share: a real signal of even length N packed into N/2 complex points,
// the complex plan over them, and the split of the packed transform into the spectrum of the real
// signal with its post-processing twiddles t[k] = exp(i·(-2π(k + binOffset)/N - π/2)), k ≤ N/4.
// Built in resize; the steps allocate nothing. Thread: owned by one transform object.
class RealFftCore {
public:
    void resize(std::size_t length, double binOffset);

    std::size_t length() const { return m_length; }
    std::size_t half() const { return m_length / 2; }
    // Inner plan steps plus the packing step and the post-processing step.
    std::size_t stepCount() const { return m_complex.stepCount() + 2; }
    std::size_t planSteps() const { return m_complex.stepCount(); }

    // The packed time side z and the frequency side Z, N/2 values each in split halves.
    SplitComplex time() { return {m_timeReal.data(), m_timeImaginary.data()}; }
    SplitComplex frequency() { return {m_frequencyReal.data(), m_frequencyImaginary.data()}; }

    void forwardPlanStep(std::size_t step);
    // For a plan of outer order 3, the last (the order-3 butterflies) is left to the unpacking of the
    // half-bin transform, which runs them fused with it.
    void inversePlanStep(std::size_t step);

    bool fusesOrder3() const { return m_complex.outer() == 3; }
    const PlannedFft &complexPlan() const { return m_complex; }
    // Whether splitSpectrumAfterButterflies applies: a plan of outer order 3 and inner length ≥ 2.
    bool splitsAfterButterflies3() const { return fusesOrder3() && m_complex.inner() >= 2; }
    // The plan's last step (the order-3 butterflies) fused with splitSpectrum (first = 0,
    // mirror = N/2 - 1) into split halves, after the plan's other steps.
    void splitSpectrumAfterButterflies3(float *real, float *imaginary) const;

    // spectrum[k] = A + B and spectrum[c] = conj(A - B) for k = first … N/4 with c = mirror - k,
    // A = (Z[k] + conj(Z[c]))·½, B = (Z[k] - conj(Z[c]))·½·t[k].
    void splitSpectrum(std::complex<float> *spectrum, std::size_t first, std::size_t mirror) const;
    // The same into split halves (N/2 real parts, N/2 imaginary parts).
    void splitSpectrum(float *real, float *imaginary, std::size_t first, std::size_t mirror) const;
    // The inverse of splitSpectrum for mirror = N/2 - 1 (without the factor ½): Z[k] = A + B and
    // Z[c] = conj(A - B) with A = X[k] + conj(X[c]), B = (X[k] - conj(X[c]))·conj(t[k]).
    void joinSpectrum(const std::complex<float> *spectrum);
    // The same from split halves, which must not be the time side.
    void joinSpectrum(const float *real, const float *imaginary);

private:
    std::size_t m_length = 0;
    PlannedFft m_complex;
    std::vector<float> m_timeReal;
    std::vector<float> m_timeImaginary;
    std::vector<float> m_frequencyReal;
    std::vector<float> m_frequencyImaginary;
    std::vector<float> m_postTwiddleReal;
    std::vector<float> m_postTwiddleImaginary;
};

} // namespace zolv::audio
