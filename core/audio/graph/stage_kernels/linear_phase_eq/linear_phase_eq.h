#pragma once

#include "core/audio/graph/stage_kernels/graph_stage_constants.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/equaliser_response.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/partitioned_convolver.h"
#include "core/session/settings/voice_chain_settings.h"
#include "platform/host/memory/huge_page_allocator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zolv::audio {

// Levels and sums of the block in progress; the graph clears them before each block.
struct LinearPhaseEqStatistics {
    float inputPeakL = 0.0f;
    float inputPeakR = 0.0f;
    std::array<float, 2> inputRms{}; // filled by the reader; the stage only clears them
    float outputPeakL = 0.0f;
    float outputPeakR = 0.0f;
    std::array<float, 2> outputRms{};
    double inputSquaresL = 0.0;
    double inputSquaresR = 0.0;
    double outputSquaresL = 0.0;
    double outputSquaresR = 0.0;
    std::uint64_t frames = 0;
};

// The built-in equaliser run with linear phase: one symmetric FIR kernel whose magnitude matches
// the equaliser's biquad cascade within 0.195 dB, convolved with a stereo stream frame by frame in
// the frequency domain: a head of 256-frame partitions and, for kernels of 16385 taps or more, a
// tail of 2048-frame partitions whose output is delayed 256 frames to line up with the head. The
// stream is delayed by 256 frames plus half the kernel. When a new graph replaces the running
// one and the kernel changed but kept its length, the new stage takes over the running stage's
// history and fades from the old kernel's output to the new one's over 8 ms.
//
// Threads: design (and destruction) on the thread that builds or frees the graph; processFrame,
// reset, resetStatistics and takeOver on the thread that processes the graph (takeOver between
// blocks while a new graph is installed); none of these allocates. The queries read fixed values
// and may run on either.
class LinearPhaseEq {
public:
    // Null on failure, with the reason in `result` (a LinearPhaseEqResult) when given.
    static std::unique_ptr<LinearPhaseEq> design(const session::VoiceChainSettings &settings,
                                                 std::int32_t sampleRate, std::int32_t *result = nullptr);
    LinearPhaseEq(const LinearPhaseEq &) = delete;
    LinearPhaseEq &operator=(const LinearPhaseEq &) = delete;

    // Replaces the pair with the filtered pair. Non-finite input counts as silence; an output that
    // is not finite or does not fit a float is written as 0.
    void processFrame(float *left, float *right) noexcept;
    void reset() noexcept;
    void resetStatistics() noexcept;
    // `incoming` continues from `running`'s history with its own kernel and crossfades from the
    // running kernel's output; `running` gives its history and kernel away and from then on only
    // outputs silence. Refused (false, nothing changed) for one and the same stage, different
    // sample rates or kernel lengths, or when either stage has a crossfade pending.
    static bool takeOver(LinearPhaseEq &incoming, LinearPhaseEq &running) noexcept;

    std::int32_t latencyFrames() const noexcept;
    std::int64_t tailFrames() const noexcept;
    std::size_t kernelTaps() const noexcept { return kernel_.size(); }
    float verifiedErrorDb() const noexcept { return verifiedErrorDb_; }
    // The kernel's magnitude in dB at a frequency from 0 to fs / 2; NaN for any other value.
    double responseDb(double frequencyHz) const noexcept;
    std::uint64_t stateBytes() const noexcept;

    std::int32_t sampleRate() const noexcept { return sampleRate_; }
    const session::VoiceChainSettings &settings() const noexcept { return settings_; }
    const platform::host::LargeVector<double> &kernel() const noexcept { return kernel_; }
    const LinearPhaseEqStatistics &statistics() const noexcept { return statistics_; }
    std::size_t headPartitions() const noexcept { return head_.partitions(); }
    std::size_t tailPartitions() const noexcept { return tail_ ? tail_->partitions() : 0; }
    bool crossfadePending() const noexcept { return crossfadeCountdown_ > 0; }
    std::int32_t crossfadeFrames() const noexcept { return crossfadeLength_; }

private:
    LinearPhaseEq(const session::VoiceChainSettings &settings, std::int32_t sampleRate, platform::host::LargeVector<double> &&kernel,
                  float verifiedErrorDb);

    // The tail's outputs, delayed by one head block: current left, previous left, current right,
    // previous right.
    using TailRings = std::array<std::array<double, kLinearEqHeadBlock>, 4>;

    void addTail(const double *input, bool crossfadePending, double *current, double *previous) noexcept;
    void advanceCrossfade() noexcept;
    void record(const double *input, const double *output) noexcept;

    session::VoiceChainSettings settings_;
    std::int32_t sampleRate_;
    float verifiedErrorDb_;
    platform::host::LargeVector<double> kernel_;
    PartitionedConvolver head_;
    std::optional<PartitionedConvolver> tail_;
    TailRings tailRings_{};
    std::int32_t crossfadeCountdown_ = 0;
    std::int32_t crossfadeLength_;
    bool crossfadeRunning_ = false;
    LinearPhaseEqStatistics statistics_;
};

} // namespace zolv::audio
