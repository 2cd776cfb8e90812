/*
 * Runs real transforms through a complex plan of half the length, cut into steps that a caller can
 * spread over time. Step 0 converts the input into member arrays, the middle steps advance the
 * plan, and the last step writes the result. The steps share those arrays, so a transform must run
 * its steps in ascending order and finish before another starts on the same object. forward and
 * inverse do this in one call.
 */
#include "core/audio/spectral/real_planned_fft.h"

#include "core/audio/spectral/complex_math.h"
#include "core/audio/spectral/fft_tables.h"

#include <algorithm>
#include <cassert>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr std::size_t kFastLengthSearchFloor = 16;
constexpr std::size_t kFastLengthMaxMultiple = 8;

ComplexFloat toComplex(UnitPhasor phasor)
{
    return {phasor.real, phasor.imaginary};
}

} // namespace

// Must run before a transform. Calling it again rebuilds the tables and clears the arrays of a
// transform in progress.
void RealPlannedFft::resize(std::size_t length, Variant variant)
{
    m_length = length;
    m_variant = variant;
    const std::size_t half = length / 2;
    m_complex.resize(half);
    m_timeReal.assign(half, 0.0f);
    m_timeImaginary.assign(half, 0.0f);
    m_frequencyReal.assign(half, 0.0f);
    m_frequencyImaginary.assign(half, 0.0f);

    const double n = double(length);
    const double binOffset = variant == Variant::HalfBin ? 0.5 : 0.0;
    m_postTwiddles.assign(length / 4 + 1, ComplexFloat{});
    for (std::size_t k = 0; k < m_postTwiddles.size(); ++k) {
        // The extra -π/2 supplies the factor -i that turns half the difference of mirrored bins
        // into the odd samples' spectrum.
        m_postTwiddles[k] = toComplex(
            unitPhasor(-2.0 * std::numbers::pi * (double(k) + binOffset) / n - std::numbers::pi / 2));
    }
    m_halfBinTwists.clear();
    if (variant == Variant::HalfBin) {
        // Turning sample pair m by exp(-2πi·m/N) moves the bins of the half-length plan up by half
        // a bin.
        m_halfBinTwists.resize(half);
        for (std::size_t m = 0; m < half; ++m)
            m_halfBinTwists[m] = toComplex(unitPhasor(-2.0 * std::numbers::pi * double(m) / n));
    }
}

void RealPlannedFft::forwardStep(std::size_t step, const float *signal, ComplexFloat *spectrum)
{
    const std::size_t half = m_length / 2;
    const std::size_t planSteps = m_complex.stepCount();
    if (step == 0) {
        for (std::size_t m = 0; m < half; ++m) {
            ComplexFloat packed{signal[2 * m], signal[2 * m + 1]};
            if (m_variant == Variant::HalfBin)
                packed = multiply(packed, m_halfBinTwists[m]);
            m_timeReal[m] = packed.real();
            m_timeImaginary[m] = packed.imag();
        }
        return;
    }
    if (step <= planSteps) {
        m_complex.forwardStep(step - 1, m_timeReal.data(), m_timeImaginary.data(),
                              m_frequencyReal.data(), m_frequencyImaginary.data());
        return;
    }

    auto bin = [this](std::size_t k) { return ComplexFloat{m_frequencyReal[k], m_frequencyImaginary[k]}; };
    // Bin k pairs with its mirror c; the half-bin mirror is H - 1 - k, the plain one H - k with bin
    // 0 holding DC and Nyquist.
    std::size_t first = 0;
    std::size_t mirrorBase = half - 1;
    if (m_variant == Variant::Plain) {
        // For the signal 1, 2, 3, 4 plan bin 0 is 4 + 6i, giving DC 10 and Nyquist -2.
        const ComplexFloat zero = bin(0);
        spectrum[0] = {zero.real() + zero.imag(), zero.real() - zero.imag()};
        first = 1;
        mirrorBase = half;
    }
    // Around the middle a pair can repeat with its roles swapped, or a bin can be its own mirror.
    // Reading the member arrays and writing spectrum keeps the results consistent.
    for (std::size_t k = first; k <= half / 2; ++k) {
        const std::size_t c = mirrorBase - k;
        const ComplexFloat zk = bin(k);
        const ComplexFloat zc = std::conj(bin(c));
        const ComplexFloat a = scaled(zk + zc, 0.5f);
        const ComplexFloat b = multiply(scaled(zk - zc, 0.5f), m_postTwiddles[k]);
        spectrum[k] = a + b;
        spectrum[c] = std::conj(a - b);
    }
}

void RealPlannedFft::inverseStep(std::size_t step, const ComplexFloat *spectrum, float *signal)
{
    // The last step reads m_halfBinTwists, which is empty in the plain variant.
    assert(m_variant == Variant::HalfBin);
    const std::size_t half = m_length / 2;
    const std::size_t planSteps = m_complex.stepCount();
    if (step == 0) {
        for (std::size_t k = 0; k <= half / 2; ++k) {
            const std::size_t c = half - 1 - k;
            const ComplexFloat xc = std::conj(spectrum[c]);
            const ComplexFloat a = spectrum[k] + xc;
            // The factor 0.5 of the forward split is left out, so the bins come back doubled,
            // which is part of the overall gain of N.
            const ComplexFloat b = multiplyConjugate(spectrum[k] - xc, m_postTwiddles[k]);
            const ComplexFloat low = a + b;
            const ComplexFloat high = std::conj(a - b);
            m_frequencyReal[k] = low.real();
            m_frequencyImaginary[k] = low.imag();
            m_frequencyReal[c] = high.real();
            m_frequencyImaginary[c] = high.imag();
        }
        return;
    }
    if (step <= planSteps) {
        m_complex.inverseStep(step - 1, m_frequencyReal.data(), m_frequencyImaginary.data(),
                              m_timeReal.data(), m_timeImaginary.data());
        return;
    }
    for (std::size_t m = 0; m < half; ++m) {
        const ComplexFloat value =
            multiplyConjugate({m_timeReal[m], m_timeImaginary[m]}, m_halfBinTwists[m]);
        signal[2 * m] = value.real();
        signal[2 * m + 1] = value.imag();
    }
}

void RealPlannedFft::forward(const float *signal, ComplexFloat *spectrum)
{
    for (std::size_t step = 0; step < stepCount(); ++step)
        forwardStep(step, signal, spectrum);
}

void RealPlannedFft::inverse(const ComplexFloat *spectrum, float *signal)
{
    for (std::size_t step = 0; step < stepCount(); ++step)
        inverseStep(step, spectrum, signal);
}

// Requests up to 16 round up to a power of two, so 5 gives 8. Larger ones take the smallest power,
// from 16 up, that reaches the request with a multiple of at most 8.
std::size_t RealPlannedFft::fastLength(std::size_t request)
{
    if (request == 0)
        return 0;
    std::size_t power = 1;
    while (power < std::min(request, kFastLengthSearchFloor))
        power *= 2;
    while (kFastLengthMaxMultiple * power < request)
        power *= 2;
    // Rounds up: 100 takes power 16 and multiple 7, which becomes 8 and gives 128; 700 takes power
    // 128 and multiple 6, giving 768.
    std::size_t multiple = (request + power - 1) / power;
    if (multiple == 7)
        multiple = 8;
    return multiple * power;
}

} // namespace zolv::audio
