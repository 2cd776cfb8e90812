#pragma once

#include "core/audio/common/aligned_double_vector.h"
#include "core/audio/denoise/denoise_core.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::audio {

// Runs the 48000 Hz denoise core for a processor at 44100 or 96000 Hz. The native input is
// resampled to 48000 Hz for the core, only the component the core removed is resampled back, and
// that is subtracted from the native input delayed by the adapter's fixed latency: the dry path
// never passes a resampler, so a core that removes nothing leaves the delayed input bit-exact.
// Created with its processor on the control side; processed and reset by its audio thread.
class RateAdapter {
public:
    using Table = std::array<std::array<float, kRateAdapterTaps>, kRateAdapterPhases + 1>;
    using History = std::array<DenoisePair, kRateAdapterHistory>;

    // Designs the tables and sizes the delay line. Throws std::bad_alloc.
    static std::unique_ptr<RateAdapter> create(int sampleRate);

    // One native pair (finite, within ±8) in, the output pair out. Calls the core for every
    // 48000 Hz pair that the pair completes.
    DenoisePair processFrame(DenoisePair input, DenoiseCore& core) noexcept;

    void reset() noexcept;

    int latency() const noexcept { return latency_; }
    std::uint64_t bufferedCount() const noexcept { return bufferedCount_; }
    // The native input delayed by the latency, and the removed component, of the last pair.
    const DenoisePair& alignedDry() const noexcept { return alignedDry_; }
    const DenoisePair& removed() const noexcept { return removed_; }
    std::size_t memoryBytes() const noexcept;

private:
    explicit RateAdapter(int sampleRate);

    Table downTable_{};
    History downHistory_{};
    std::uint64_t downWrite_ = 0;
    double downPos_ = 1.0;
    double downStep_ = 1.0;
    Table upTable_{};
    History upHistory_{};
    std::uint64_t upWrite_ = 0;
    double upPos_ = 1.0;
    double upStep_ = 1.0;
    std::array<DenoisePair, kRateAdapterInputRing> inputRing_{};
    AlignedDoubleVector<DenoisePair> delay_;
    std::uint64_t inputRead_ = 0;
    std::uint64_t inputWrite_ = 0;
    std::uint64_t delayPos_ = 0;
    std::uint64_t bufferedCount_ = 0;
    std::int32_t latency_ = 0;
    double initialUpPos_ = 1.0;
    DenoisePair alignedDry_{};
    DenoisePair removed_{};
};

} // namespace zolv::audio
