#pragma once

#include "core/audio/graph/stage_kernels/linear_phase_eq/real_fft_workspace.h"
#include "platform/host/memory/huge_page_allocator.h"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolv::audio {

// One level of the linear-phase equaliser's convolver: uniformly partitioned overlap-save
// convolution of a stereo stream with a run of kernel taps, in partitions of B frames (FFT size
// 2B). Its output lags its input by one block of B frames. The multiply-accumulate work of the
// partitions is spread over the frames of a block; the transforms and the first partition fall on
// the block's last frame. During a crossfade it also runs the previous kernel's spectra, so that
// the owner can fade from the old kernel's output to the new one's.
//
// Threads: built (allocating) on the thread that builds the graph; every other call comes from
// the thread that processes the graph and allocates nothing.
class PartitionedConvolver {
public:
    // `taps` points at the `count` taps this level covers; `validDelay` is the countdown that
    // starts once both kernels' outputs are valid (the delay of the owner's rings after the level).
    PartitionedConvolver(const double *taps, std::size_t count, std::size_t blockLength, std::int32_t validDelay);

    std::size_t blockLength() const noexcept { return blockLength_; }
    std::size_t partitions() const noexcept { return partitions_; }
    std::size_t position() const noexcept { return history_.position; }

    // One stereo frame: takes the input pair and gives the outputs of the current kernel and of
    // the previous one (the current one's while the previous one has no valid output yet).
    void step(const double *input, bool crossfadePending, double *current, double *previous) noexcept;
    // Clears every history, position and flag; the kernel spectra stay.
    void clear() noexcept;
    // Continues from `running`'s history with this level's kernel, keeping `running`'s kernel as the
    // previous one; `running` is left with this level's fresh history and no kernel.
    void takeOver(PartitionedConvolver &running) noexcept;

    // Both kernels' outputs are valid and the delay after that has run out.
    bool crossfadeReady() const noexcept { return history_.bothOutputsValid && history_.countdown == 0; }
    // The kernel was handed to a newer stage by takeOver.
    bool handedOver() const noexcept { return currentSpectra_.empty(); }

    std::uint64_t currentSpectraBytes() const noexcept;
    std::uint64_t previousSpectraBytes() const noexcept;
    std::uint64_t delayLineBytes() const noexcept;

private:
    using Spectrum = platform::host::LargeVector<std::complex<double>>;

    // Everything that moves to the new stage in a take-over.
    struct History {
        std::array<std::vector<double>, 2> input;          // previous block, then current block
        std::array<std::vector<double>, 2> outputCurrent;  // this block's output, current kernel
        std::array<std::vector<double>, 2> outputPrevious; // the same for the previous kernel
        std::array<Spectrum, 2> accumulatorCurrent;
        std::array<Spectrum, 2> accumulatorPrevious;
        std::array<Spectrum, 2> delayLine; // P input spectra per channel, used as a ring
        std::size_t position = 0;
        std::size_t writeIndex = 0;
        std::size_t nextPartition = 1;
        std::int32_t countdown = 0;
        bool primaryUsesPrevious = false; // the partial sums in progress belong to the previous kernel
        bool bothOutputsValid = false;    // the previous-kernel output buffers hold valid output
    };

    const std::complex<double> *kernelSpectrum(const Spectrum &spectra, std::size_t partition) const noexcept;
    const std::complex<double> *inputSpectrum(int channel, std::size_t partition) const noexcept;
    void endBlock(bool crossfadePending) noexcept;
    // Inverse transform of an accumulator into an output buffer (samples B to 2B - 1, scaled).
    void finishOutput(const Spectrum &accumulator, std::vector<double> &output) noexcept;

    std::size_t blockLength_;
    std::size_t partitions_;
    std::int32_t validDelay_;
    RealFftWorkspace workspace_;
    Spectrum currentSpectra_;
    Spectrum previousSpectra_; // empty until a take-over
    History history_;
    std::vector<double> scratch_;
};

} // namespace zolv::audio
