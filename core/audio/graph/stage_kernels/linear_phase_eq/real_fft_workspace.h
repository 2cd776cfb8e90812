#pragma once

#include "core/audio/smart_voice/fft_plan.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace zolv::audio {

// Transforms between `size` real samples and their packed half spectrum: size / 2 complex bins
// of which bin 0 carries the real DC value in its real part and the real Nyquist value in its
// imaginary part. Runs the shared double-precision FFT over two complex work vectors of the
// plan's size. Built (allocating) on the thread that builds its owner; the transforms allocate
// nothing and are used by the one thread that runs the owner.
class RealFftWorkspace {
public:
    explicit RealFftWorkspace(std::size_t size);

    std::size_t size() const noexcept { return plan_.size(); }

    // The packed spectrum of `size` real samples.
    void forward(const double *samples, std::complex<double> *packed) noexcept;
    // The inverse transform of a packed spectrum, unscaled: the real sequence times `size`.
    void inverse(const std::complex<double> *packed, double *samples) noexcept;

private:
    FftPlan plan_;
    std::vector<std::complex<double>> timeSide_;
    std::vector<std::complex<double>> frequencySide_;
};

} // namespace zolv::audio
