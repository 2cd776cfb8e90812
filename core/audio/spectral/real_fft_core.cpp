/*
 * Holds the shared part of a real transform: a complex plan of half the length, its work arrays
 * and the conversion between the plan's bins and those of the real signal. A forward run goes from
 * the time arrays through the plan steps to the frequency arrays and then splitSpectrum; an
 * inverse run starts with joinSpectrum and ends in the time arrays. resize comes first.
 */
#include "core/audio/spectral/real_fft_core.h"

#include "core/audio/spectral/complex_math.h"
#include "core/audio/spectral/fft_tables.h"

#include <numbers>

namespace zolv::audio {

void RealFftCore::resize(std::size_t length, double binOffset)
{
    m_length = length;
    const std::size_t count = length / 2;
    m_complex.resize(count);
    m_timeReal.assign(count, 0.0f);
    m_timeImaginary.assign(count, 0.0f);
    m_frequencyReal.assign(count, 0.0f);
    m_frequencyImaginary.assign(count, 0.0f);
    m_postTwiddles.assign(length / 4 + 1, ComplexFloat{});
    for (std::size_t k = 0; k < m_postTwiddles.size(); ++k) {
        // The extra quarter turn folds the -i of the odd samples' share into the twiddle.
        const UnitPhasor phasor =
            unitPhasor(-2.0 * std::numbers::pi * (double(k) + binOffset) / double(length) - std::numbers::pi / 2);
        m_postTwiddles[k] = {phasor.real, phasor.imaginary};
    }
}

void RealFftCore::forwardPlanStep(std::size_t step)
{
    m_complex.forwardStep(step, m_timeReal.data(), m_timeImaginary.data(), m_frequencyReal.data(),
                          m_frequencyImaginary.data());
}

void RealFftCore::inversePlanStep(std::size_t step)
{
    m_complex.inverseStep(step, m_frequencyReal.data(), m_frequencyImaginary.data(), m_timeReal.data(),
                          m_timeImaginary.data());
}

// Bin k and its mirror come from the same two plan bins. For half() = 4 and mirror 3, k = 2
// repeats the pair of k = 1 with the roles swapped, which works because the source arrays are not
// written.
void RealFftCore::splitSpectrum(ComplexFloat *spectrum, std::size_t first, std::size_t mirror) const
{
    for (std::size_t k = first; k <= half() / 2; ++k) {
        const std::size_t c = mirror - k;
        const ComplexFloat zk{m_frequencyReal[k], m_frequencyImaginary[k]};
        const ComplexFloat zc{m_frequencyReal[c], -m_frequencyImaginary[c]};
        const ComplexFloat a = scaled(zk + zc, 0.5f);
        const ComplexFloat b = multiply(scaled(zk - zc, 0.5f), m_postTwiddles[k]);
        spectrum[k] = a + b;
        spectrum[c] = std::conj(a - b);
    }
}

// Pairs bins by the half-bin mirror, half() - 1 - k. Leaving out the factor 0.5 of splitSpectrum
// doubles the plan's bins.
void RealFftCore::joinSpectrum(const ComplexFloat *spectrum)
{
    for (std::size_t k = 0; k <= half() / 2; ++k) {
        const std::size_t c = half() - 1 - k;
        const ComplexFloat xc = std::conj(spectrum[c]);
        const ComplexFloat a = spectrum[k] + xc;
        const ComplexFloat b = multiplyConjugate(spectrum[k] - xc, m_postTwiddles[k]);
        const ComplexFloat low = a + b;
        const ComplexFloat high = std::conj(a - b);
        m_frequencyReal[k] = low.real();
        m_frequencyImaginary[k] = low.imag();
        m_frequencyReal[c] = high.real();
        m_frequencyImaginary[c] = high.imag();
    }
}

} // namespace zolv::audio
