#pragma once

#include "platform/host/memory/huge_page_allocator.h"

#include <complex>
#include <cstddef>

namespace zolv::audio {

// Twiddles and scratch of one forward/inverse complex FFT size (a power of two from 2 up), in
// double precision. setSize allocates; the transforms allocate nothing and call no sine or cosine.
// Thread: set up on the control side by its owner, then used by the one thread that runs the owner.
struct FftPlan {
    // Entry i = exp(-2πi·i/N); ⌊3N/4⌋ entries.
    platform::host::LargeVector<std::complex<double>> twiddles;
    // Scratch of the transform; its length is the plan's size N.
    platform::host::LargeVector<std::complex<double>> work;

    // Keeps existing capacity when shrinking.
    void setSize(std::size_t size);
    std::size_t size() const { return work.size(); }
};

// output[k] = Σ input[n]·exp(-2πi·n·k/N), unscaled, in natural order (Stockham autosort with
// radix-4 passes and one radix-2 pass when N is twice a power of four). The top-level call uses
// n = plan size, stride 1 and the plan's work; input, output and work are three distinct buffers
// and the input is only read. A plan of size 1 is not transformed: copy the element instead.
void fftRadix4(const FftPlan &plan, std::size_t n, std::size_t stride,
               const std::complex<double> *input, std::complex<double> *output,
               std::complex<double> *work);

// The same recursion with the positive exponent; unnormalised (divide by n).
void fftRadix4Inverse(const FftPlan &plan, std::size_t n, std::size_t stride,
                      const std::complex<double> *input, std::complex<double> *output,
                      std::complex<double> *work);

// The whole forward or inverse transform of the plan's size through the plan's own work buffer.
void fftForward(FftPlan &plan, const std::complex<double> *input, std::complex<double> *output);
void fftInverse(FftPlan &plan, const std::complex<double> *input, std::complex<double> *output);

} // namespace zolv::audio
