#include "core/audio/spectral/fft/real_planned_fft.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/fft_tables.h"

#include <algorithm>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr std::size_t kFastLengthSearchFloor = 16;
constexpr std::size_t kFastLengthMaxMultiple = 8;
constexpr double kHalfBin = 0.5;

} // namespace

void RealPlannedFft::resize(std::size_t length)
{
    m_core.resize(length, kHalfBin);
    m_halfBinTwists.resize(length / 2);
    for (std::size_t m = 0; m < m_halfBinTwists.size(); ++m) {
        const UnitPhasor phasor = unitPhasor(-2.0 * std::numbers::pi * double(m) / double(length));
        m_halfBinTwists[m] = {phasor.real, phasor.imaginary};
    }
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void RealPlannedFft::pack(const float *signal)
{
    const SplitComplex time = m_core.time();
    for (std::size_t m = 0; m < m_core.half(); ++m) {
        const ComplexFloat packed = multiply({signal[2 * m], signal[2 * m + 1]}, m_halfBinTwists[m]);
        time.real[m] = packed.real();
        time.imaginary[m] = packed.imag();
    }
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void RealPlannedFft::unpack(float *signal)
{
    const SplitComplex time = m_core.time();
    for (std::size_t m = 0; m < m_core.half(); ++m) {
        const ComplexFloat value = multiplyConjugate({time.real[m], time.imaginary[m]}, m_halfBinTwists[m]);
        signal[2 * m] = value.real();
        signal[2 * m + 1] = value.imag();
    }
}

void RealPlannedFft::forwardStep(std::size_t step, const float *signal, ComplexFloat *spectrum)
{
    if (step == 0)
        pack(signal);
    else if (step <= m_core.planSteps())
        m_core.forwardPlanStep(step - 1);
    else
        m_core.splitSpectrum(spectrum, 0, m_core.half() - 1);
}

void RealPlannedFft::inverseStep(std::size_t step, const ComplexFloat *spectrum, float *signal)
{
    if (step == 0)
        m_core.joinSpectrum(spectrum);
    else if (step <= m_core.planSteps())
        m_core.inversePlanStep(step - 1);
    else
        unpack(signal);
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

void RealPlannedFft::forward(const float *signal, float *real, float *imaginary)
{
    pack(signal);
    for (std::size_t step = 0; step < m_core.planSteps(); ++step)
        m_core.forwardPlanStep(step);
    m_core.splitSpectrum(real, imaginary, 0, m_core.half() - 1);
}

void RealPlannedFft::inverse(const float *real, const float *imaginary, float *signal)
{
    m_core.joinSpectrum(real, imaginary);
    for (std::size_t step = 0; step < m_core.planSteps(); ++step)
        m_core.inversePlanStep(step);
    unpack(signal);
}

std::size_t RealPlannedFft::fastLength(std::size_t request)
{
    if (request == 0)
        return 0;
    std::size_t power = 1;
    while (power < std::min(request, kFastLengthSearchFloor))
        power *= 2;
    while (kFastLengthMaxMultiple * power < request)
        power *= 2;
    std::size_t multiple = (request + power - 1) / power;
    if (multiple == 7)
        multiple = 8;
    return multiple * power;
}

} // namespace zolv::audio
