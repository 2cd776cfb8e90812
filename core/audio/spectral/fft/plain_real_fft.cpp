/*
 * Runs a real transform as numbered steps: step 0 packs the signal into the half-length complex
 * input, the middle steps run the complex plan, and the last splits its result into the real
 * signal's bins.
 */
#include "core/audio/spectral/fft/plain_real_fft.h"

namespace zolv::audio {

void PlainRealFft::resize(std::size_t length)
{
    m_core.resize(length, 0.0);
}

void PlainRealFft::forwardStep(std::size_t step, const float *signal, std::complex<float> *spectrum)
{
    if (step == 0) {
        const SplitComplex time = m_core.time();
        for (std::size_t m = 0; m < m_core.half(); ++m) {
            time.real[m] = signal[2 * m];
            time.imaginary[m] = signal[2 * m + 1];
        }
    } else if (step <= m_core.planSteps()) {
        m_core.forwardPlanStep(step - 1);
    } else {
        // Bin 0 pairs with itself: its two real halves give DC and Nyquist.
        const SplitComplex packed = m_core.frequency();
        // For the signal 1, 2, 3, 4 the packed bin 0 is 4 + 6i, so DC is 10 and Nyquist is -2.
        spectrum[0] = {packed.real[0] + packed.imaginary[0], packed.real[0] - packed.imaginary[0]};
        m_core.splitSpectrum(spectrum, 1, m_core.half());
    }
}

void PlainRealFft::forward(const float *signal, std::complex<float> *spectrum)
{
    for (std::size_t step = 0; step < stepCount(); ++step)
        forwardStep(step, signal, spectrum);
}

} // namespace zolv::audio
