/*
 * Convolves two channels with a long kernel by cutting it into equal partitions and multiplying
 * spectra (overlap-save), which delays the output by one block. Each frame stores its input,
 * returns a sample computed at the last block end and does a share of the products with older
 * input blocks. The block end transforms the new input, adds partition 0 and produces the next
 * block of output. After a takeover the swapped-in history first finishes its block with the old
 * kernel, then both kernels are computed side by side while a crossfade is pending.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/partitioned_convolver.h"

#include <algorithm>
#include <utility>

namespace zolv::audio {

namespace {

// accumulator += kernel × input over one packed spectrum of `bins` bins: bin 0 as two real
// products (DC, Nyquist), the others as complex products.
void multiplyAccumulate(std::complex<double> *accumulator, const std::complex<double> *kernel,
                        const std::complex<double> *input, std::size_t bins) noexcept
{
    double *a = reinterpret_cast<double *>(accumulator);
    const double *k = reinterpret_cast<const double *>(kernel);
    const double *x = reinterpret_cast<const double *>(input);
    a[0] += k[0] * x[0];
    a[1] += k[1] * x[1];
    for (std::size_t i = 2; i < 2 * bins; i += 2) {
        a[i] += k[i] * x[i] - k[i + 1] * x[i + 1];
        a[i + 1] += k[i] * x[i + 1] + k[i + 1] * x[i];
    }
}

} // namespace

// Each partition is padded with as many zeros and stored as a spectrum. 2049 taps in blocks of 256
// give (2049 + 255) / 256 = 9 partitions, the last with a single tap. A packed spectrum has
// blockLength bins, so the same offset serves the taps and the spectra.
PartitionedConvolver::PartitionedConvolver(const double *taps, std::size_t count, std::size_t blockLength,
                                           std::int32_t validDelay)
    : blockLength_(blockLength)
    , partitions_((count + blockLength - 1) / blockLength)
    , validDelay_(validDelay)
    , workspace_(2 * blockLength)
    , currentSpectra_(partitions_ * blockLength)
    , scratch_(2 * blockLength)
{
    for (std::size_t p = 0; p < partitions_; ++p) {
        std::fill(scratch_.begin(), scratch_.end(), 0.0);
        const std::size_t first = p * blockLength;
        const std::size_t last = std::min(count, first + blockLength);
        std::copy(taps + first, taps + last, scratch_.begin());
        workspace_.forward(scratch_.data(), currentSpectra_.data() + first);
    }
    for (int channel = 0; channel < 2; ++channel) {
        history_.input[channel].assign(2 * blockLength, 0.0);
        history_.outputCurrent[channel].assign(blockLength, 0.0);
        history_.outputPrevious[channel].assign(blockLength, 0.0);
        history_.accumulatorCurrent[channel].assign(blockLength, {});
        history_.accumulatorPrevious[channel].assign(blockLength, {});
        history_.delayLine[channel].assign(partitions_ * blockLength, {});
    }
    std::fill(scratch_.begin(), scratch_.end(), 0.0);
}

const std::complex<double> *PartitionedConvolver::kernelSpectrum(const Spectrum &spectra,
                                                                 std::size_t partition) const noexcept
{
    return spectra.data() + partition * blockLength_;
}

// The slot at writeIndex is filled only at the block's end, so partition 0 may be asked for only
// after that. Adding partitions_ first keeps the unsigned difference from wrapping: write index 2
// of 9 and partition 3 give slot 8.
const std::complex<double> *PartitionedConvolver::inputSpectrum(int channel, std::size_t partition) const noexcept
{
    // Partition v meets the input block of v blocks ago.
    const std::size_t slot = (history_.writeIndex + partitions_ - partition) % partitions_;
    return history_.delayLine[channel].data() + slot * blockLength_;
}

void PartitionedConvolver::step(const double *input, bool crossfadePending, double *current,
                                double *previous) noexcept
{
    History &h = history_;
    const std::size_t p = h.position;
    for (int channel = 0; channel < 2; ++channel) {
        h.input[channel][blockLength_ + p] = input[channel];
        current[channel] = h.outputCurrent[channel][p];
        previous[channel] = h.bothOutputsValid ? h.outputPrevious[channel][p] : current[channel];
    }

    // The partitions due by this frame, so that all of 1 to P - 1 are done by the block's end.
    const std::size_t limit = ((p + 1) * (partitions_ - 1)) / blockLength_;
    // After a takeover the accumulator already holds products of the old kernel, so this block
    // must be finished with that kernel; a sum mixed from two kernels would match neither.
    const Spectrum &primary = h.primaryUsesPrevious ? previousSpectra_ : currentSpectra_;
    const bool alsoPrevious = crossfadePending && !h.primaryUsesPrevious;
    // With 9 partitions and 256 frames one falls due every 32 frames: frame 31 gives 32 · 8 / 256
    // = 1, frame 255 gives 8. A single partition keeps the limit at 0 and the loop idle.
    for (; h.nextPartition <= limit; ++h.nextPartition) {
        const std::size_t v = h.nextPartition;
        for (int channel = 0; channel < 2; ++channel) {
            const std::complex<double> *x = inputSpectrum(channel, v);
            multiplyAccumulate(h.accumulatorCurrent[channel].data(), kernelSpectrum(primary, v), x, blockLength_);
            if (alsoPrevious)
                multiplyAccumulate(h.accumulatorPrevious[channel].data(), kernelSpectrum(previousSpectra_, v), x,
                                   blockLength_);
        }
    }

    if (h.countdown > 0)
        --h.countdown;
    if (p + 1 == blockLength_)
        endBlock(crossfadePending);
    else
        ++h.position;
}

void PartitionedConvolver::finishOutput(const Spectrum &accumulator, std::vector<double> &output) noexcept
{
    workspace_.inverse(accumulator.data(), scratch_.data());
    const double scale = 1.0 / static_cast<double>(2 * blockLength_);
    // The first half contains circular wraparound and is dropped; the second half is the true
    // convolution for the newest block.
    for (std::size_t i = 0; i < blockLength_; ++i)
        output[i] = scratch_[blockLength_ + i] * scale;
}

void PartitionedConvolver::endBlock(bool crossfadePending) noexcept
{
    History &h = history_;
    const Spectrum &primary = h.primaryUsesPrevious ? previousSpectra_ : currentSpectra_;
    const bool alsoPrevious = crossfadePending && !h.primaryUsesPrevious;
    for (int channel = 0; channel < 2; ++channel) {
        std::complex<double> *fresh = h.delayLine[channel].data() + h.writeIndex * blockLength_;
        workspace_.forward(h.input[channel].data(), fresh);

        multiplyAccumulate(h.accumulatorCurrent[channel].data(), kernelSpectrum(primary, 0), fresh, blockLength_);
        finishOutput(h.accumulatorCurrent[channel], h.outputCurrent[channel]);
        if (alsoPrevious) {
            multiplyAccumulate(h.accumulatorPrevious[channel].data(), kernelSpectrum(previousSpectra_, 0), fresh,
                               blockLength_);
            finishOutput(h.accumulatorPrevious[channel], h.outputPrevious[channel]);
        }

        std::vector<double> &samples = h.input[channel];
        // The newest block becomes the older half of the next transform, which needs it as the
        // past of its samples.
        std::copy(samples.begin() + blockLength_, samples.end(), samples.begin());
        std::fill(h.accumulatorCurrent[channel].begin(), h.accumulatorCurrent[channel].end(), std::complex<double>{});
        std::fill(h.accumulatorPrevious[channel].begin(), h.accumulatorPrevious[channel].end(), std::complex<double>{});
    }

    // The first block end after a takeover only switches to the new kernel. The next block
    // accumulates both from its start, so both outputs are valid at its end; the countdown then
    // covers the delay the caller adds to them.
    if (h.primaryUsesPrevious) {
        h.primaryUsesPrevious = false;
    } else if (crossfadePending && !h.bothOutputsValid) {
        // This block computed both kernels' outputs.
        h.bothOutputsValid = true;
        h.countdown = validDelay_;
    }
    h.nextPartition = 1;
    h.writeIndex = (h.writeIndex + 1) % partitions_;
    h.position = 0;
}

// Keeps both sets of spectra but drops a switch in progress, so the next block uses the current
// kernel from its first product.
void PartitionedConvolver::clear() noexcept
{
    History &h = history_;
    for (int channel = 0; channel < 2; ++channel) {
        std::fill(h.input[channel].begin(), h.input[channel].end(), 0.0);
        std::fill(h.outputCurrent[channel].begin(), h.outputCurrent[channel].end(), 0.0);
        std::fill(h.outputPrevious[channel].begin(), h.outputPrevious[channel].end(), 0.0);
        std::fill(h.accumulatorCurrent[channel].begin(), h.accumulatorCurrent[channel].end(), std::complex<double>{});
        std::fill(h.accumulatorPrevious[channel].begin(), h.accumulatorPrevious[channel].end(), std::complex<double>{});
        std::fill(h.delayLine[channel].begin(), h.delayLine[channel].end(), std::complex<double>{});
    }
    std::fill(scratch_.begin(), scratch_.end(), 0.0);
    h.position = 0;
    h.writeIndex = 0;
    h.nextPartition = 1;
    h.countdown = 0;
    h.primaryUsesPrevious = false;
    h.bothOutputsValid = false;
}

// Swaps buffers without allocating. Both sides need the same block length and partition count,
// since history_ brings its own buffers and write index. The old kernel's spectra become
// previousSpectra_, and running no longer has them.
void PartitionedConvolver::takeOver(PartitionedConvolver &running) noexcept
{
    std::swap(history_, running.history_);
    std::swap(previousSpectra_, running.currentSpectra_);
    history_.primaryUsesPrevious = true;
    history_.bothOutputsValid = false;
    history_.countdown = 0;
}

std::uint64_t PartitionedConvolver::currentSpectraBytes() const noexcept
{
    return currentSpectra_.capacity() * sizeof(std::complex<double>);
}

// Counts the old kernel's spectra from a takeover on; neither the end of the fade nor clear
// releases them.
std::uint64_t PartitionedConvolver::previousSpectraBytes() const noexcept
{
    return previousSpectra_.capacity() * sizeof(std::complex<double>);
}

std::uint64_t PartitionedConvolver::delayLineBytes() const noexcept
{
    return (history_.delayLine[0].capacity() + history_.delayLine[1].capacity()) * sizeof(std::complex<double>);
}

} // namespace zolv::audio
