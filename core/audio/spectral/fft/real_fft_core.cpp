#include "core/audio/spectral/fft/real_fft_core.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/fft_tables.h"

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
    m_postTwiddleReal.assign(length / 4 + 1, 0.0f);
    m_postTwiddleImaginary.assign(length / 4 + 1, 0.0f);
    for (std::size_t k = 0; k < m_postTwiddleReal.size(); ++k) {
        const UnitPhasor phasor =
            unitPhasor(-2.0 * std::numbers::pi * (double(k) + binOffset) / double(length) - std::numbers::pi / 2);
        m_postTwiddleReal[k] = phasor.real;
        m_postTwiddleImaginary[k] = phasor.imaginary;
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

ZOLV_TARGET_CLONES("avx2", "default")
void RealFftCore::splitSpectrum(ComplexFloat *spectrum, std::size_t first, std::size_t mirror) const
{
    // Complex values are read and written as their two floats (the layout std::complex guarantees).
    float *out = reinterpret_cast<float *>(spectrum);
    const float *zRe = m_frequencyReal.data();
    const float *zIm = m_frequencyImaginary.data();
    const float *tRe = m_postTwiddleReal.data();
    const float *tIm = m_postTwiddleImaginary.data();
    for (std::size_t k = first; k <= half() / 2; ++k) {
        const std::size_t c = mirror - k;
        // A = (Z[k] + conj(Z[c]))·½, D = (Z[k] - conj(Z[c]))·½, B = D·t[k]
        const float aRe = (zRe[k] + zRe[c]) * 0.5f;
        const float aIm = (zIm[k] - zIm[c]) * 0.5f;
        const float dRe = (zRe[k] - zRe[c]) * 0.5f;
        const float dIm = (zIm[k] + zIm[c]) * 0.5f;
        const float bRe = dRe * tRe[k] - dIm * tIm[k];
        const float bIm = dRe * tIm[k] + dIm * tRe[k];
        out[2 * k] = aRe + bRe;
        out[2 * k + 1] = aIm + bIm;
        out[2 * c] = aRe - bRe;
        out[2 * c + 1] = -(aIm - bIm);
    }
}

ZOLV_TARGET_CLONES("avx2", "default")
void RealFftCore::joinSpectrum(const ComplexFloat *spectrum)
{
    const float *in = reinterpret_cast<const float *>(spectrum);
    float *zRe = m_frequencyReal.data();
    float *zIm = m_frequencyImaginary.data();
    const float *tRe = m_postTwiddleReal.data();
    const float *tIm = m_postTwiddleImaginary.data();
    for (std::size_t k = 0; k <= half() / 2; ++k) {
        const std::size_t c = half() - 1 - k;
        // A = X[k] + conj(X[c]), D = X[k] - conj(X[c]), B = D·conj(t[k])
        const float aRe = in[2 * k] + in[2 * c];
        const float aIm = in[2 * k + 1] - in[2 * c + 1];
        const float dRe = in[2 * k] - in[2 * c];
        const float dIm = in[2 * k + 1] + in[2 * c + 1];
        const float bRe = dRe * tRe[k] + dIm * tIm[k];
        const float bIm = dIm * tRe[k] - dRe * tIm[k];
        zRe[k] = aRe + bRe;
        zIm[k] = aIm + bIm;
        zRe[c] = aRe - bRe;
        zIm[c] = -(aIm - bIm);
    }
}

} // namespace zolv::audio
