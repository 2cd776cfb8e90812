/*
 * Turns real samples into packed half spectra and back through a full-length complex FFT; both
 * directions overwrite the same two work vectors, so calls on one workspace must not overlap.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/real_fft_workspace.h"

#include <algorithm>

namespace zolv::audio {

RealFftWorkspace::RealFftWorkspace(std::size_t size)
    : timeSide_(size)
    , frequencySide_(size)
{
    plan_.setSize(size);
}

void RealFftWorkspace::forward(const double *samples, std::complex<double> *packed) noexcept
{
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i)
        timeSide_[i] = {samples[i], 0.0};
    fftRadix4(plan_, n, 1, timeSide_.data(), frequencySide_.data(), plan_.work.data());
    const std::size_t half = n / 2;
    // Both bins are real for real input, so they share a slot: with n = 8, packed[0] holds bins 0
    // and 4.
    packed[0] = {frequencySide_[0].real(), frequencySide_[half].real()};
    std::copy(frequencySide_.begin() + 1, frequencySide_.begin() + half, packed + 1);
}

void RealFftWorkspace::inverse(const std::complex<double> *packed, double *samples) noexcept
{
    const std::size_t n = size();
    const std::size_t half = n / 2;
    frequencySide_[0] = {packed[0].real(), 0.0};
    frequencySide_[half] = {packed[0].imag(), 0.0};
    for (std::size_t k = 1; k < half; ++k) {
        frequencySide_[k] = packed[k];
        // Conjugate symmetry makes the output real; with n = 8, bin 5 mirrors bin 3.
        frequencySide_[n - k] = std::conj(packed[k]);
    }
    fftRadix4Inverse(plan_, n, 1, frequencySide_.data(), timeSide_.data(), plan_.work.data());
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = timeSide_[i].real();
}

} // namespace zolv::audio
