#pragma once

#include "core/audio/graph/stage_kernels/linear_phase_eq/equaliser_response.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/even_sequence_transform.h"
#include "platform/host/memory/huge_page_allocator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolv::audio {

// One kernel length tried by the design and the FFT size its amplitude is sampled on.
struct KernelCandidate {
    std::size_t taps;
    std::size_t fftSize;
};

// The candidates in the order they are tried: for N = 2049, 4097, … 524289 first 4(N - 1), then N - 1.
std::vector<KernelCandidate> kernelCandidates();

// Turns an equaliser's band settings into the shortest symmetric FIR kernel (2049, 4097, …
// 524289 taps) whose magnitude matches the biquad cascade's within 0.195 dB: for each length it
// samples the signed cascade amplitude on a 4x and then a 1x oversampled FFT grid, takes the
// inverse transform, and checks the kernel on the test grid in double precision (from a gridded
// transform, stopping at the first point over the limit) and then, rounded to single precision as
// the convolver runs it, on a 4(N - 1)-point FFT.
//
// Threads: one design on one thread, off the audio thread; it allocates (std::bad_alloc escapes to
// the caller).
class KernelDesigner {
public:
    KernelDesigner(const session::VoiceChainSettings &settings, std::int32_t sampleRate);

    // LinearPhaseEqDesigned with the kernel and its verified error, or LinearPhaseEqAccuracyUnreachable.
    LinearPhaseEqResult design();

    platform::host::LargeVector<double> &kernel() { return kernel_; }
    double verifiedErrorDb() const { return verifiedErrorDb_; }

private:
    // A run of test points on one side of π/2, evaluated in one pass over the kernel.
    struct Batch {
        std::size_t start;
        std::size_t count;
    };

    // |H| at the angles 2πk/M, k = 0 … M/2, for M = 4(N - 1); the previous length's table gives
    // every second entry. Also places the notches on that grid.
    void extendTables(std::size_t gridSize);
    // The cascade amplitude at grid index k with its sign flipped once per notch below its angle.
    double signedAmplitude(std::size_t k) const noexcept;
    // The kernel of N taps from the signed amplitude sampled on an FFT grid of `size` points.
    void buildKernel(std::size_t taps, std::size_t size);
    // Largest error on the test grid, or a value over the limit as soon as a point holds one: first
    // the batch that failed last, summed over the kernel, then every point from one gridded transform.
    double testGridError();
    double batchError(const Batch &batch) const;
    std::size_t batchHolding(std::size_t point) const noexcept;
    // Largest error of the single-precision kernel on the 4(N - 1)-point FFT grid.
    double fftGridError();

    EqualiserCascade cascade_;
    std::vector<double> gridAngles_;
    std::vector<double> gridTargets_;
    std::vector<Batch> batches_;
    std::size_t failedBatch_ = 0;

    std::size_t tableGrid_ = 0;
    platform::host::LargeVector<double> magnitudes_;
    std::vector<std::size_t> notchIndexes_; // first grid index above each notch angle

    EvenSequenceTransform transform_;
    platform::host::LargeVector<double> kernel_;
    double verifiedErrorDb_ = 0.0;
};

} // namespace zolv::audio
