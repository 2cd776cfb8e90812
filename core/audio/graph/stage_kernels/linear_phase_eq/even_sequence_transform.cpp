/*
 * Holds the buffers, the FFT call and the root table behind the templated run, which fills
 * folded_, calls transformFolded and reads spectrum_.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/even_sequence_transform.h"

namespace zolv::audio {

void EvenSequenceTransform::reserve(std::size_t largestSize)
{
    const std::size_t quarter = largestSize / 4;
    plan_.twiddles.reserve(3 * quarter / 4);
    plan_.work.reserve(quarter);
    folded_.reserve(quarter);
    spectrum_.reserve(quarter);
}

// Must precede run for that size, since run writes folded_ without a bounds check.
void EvenSequenceTransform::prepare(std::size_t size)
{
    // A plan serves every smaller power of two too, so it only ever grows.
    const std::size_t quarter = size / 4;
    if (plan_.size() >= quarter)
        return;
    plan_.setSize(quarter);
    folded_.resize(quarter);
    spectrum_.resize(quarter);
}

// Passes the requested length, not the plan's, so a larger plan can serve it.
void EvenSequenceTransform::transformFolded(std::size_t quarter)
{
    fftRadix4(plan_, quarter, 1, folded_.data(), spectrum_.data(), plan_.work.data());
}

// The all-ones block number matches no real block, so the first lookup computes its coarse root.
EvenSequenceTransform::RisingRoots::RisingRoots(std::size_t size)
    : step_(2.0 * std::numbers::pi / static_cast<double>(size))
    , coarseBlock_(static_cast<std::size_t>(-1))
{
    for (std::size_t j = 0; j < kFineSteps; ++j)
        fine_[j] = std::polar(1.0, step_ * static_cast<double>(j));
}

std::complex<double> EvenSequenceTransform::RisingRoots::at(std::size_t j) noexcept
{
    const std::size_t block = j / kFineSteps;
    // Index 130 is block 2, entry 2: the root at 128 times fine_[2].
    if (block != coarseBlock_) {
        coarse_ = std::polar(1.0, step_ * static_cast<double>(block * kFineSteps));
        coarseBlock_ = block;
    }
    return coarse_ * fine_[j % kFineSteps];
}

} // namespace zolv::audio
