#pragma once

#include "core/audio/graph/process/analysis_probe.h"
#include "core/audio/graph/stages/stage_records.h"
#include "core/audio/voice/true_peak_limiter.h"
#include "core/session/graph/graph_limits.h"
#include "core/session/graph/session_graph.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::session {

// Everything a built graph holds, as a plain record: the block path, the stage operations, the
// handover between graphs and the tests read and write its members directly. The stages refer to
// the description copy's channels, sends and mixes by index, in description order.
//
// Threads: constructed and destroyed on the control side; once built, used by the one thread
// that owns the graph (the engine thread when installed). Processing allocates nothing: every
// buffer is sized here.
struct SessionGraph::Impl {
    // Builds every stage from the validated (monitor-split) description, or throws an Error code
    // (8, 13, 14 or 20, or 9 for an effect whose kernel is not available); memory exhaustion
    // escapes as std::bad_alloc. Whatever was built is destroyed on the way out.
    Impl(GraphSpec description, std::int32_t sampleRate, std::uint64_t blockCapacity);
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    GraphSpec spec;
    std::int32_t sampleRate = 0;
    std::uint64_t blockCapacity = 0;
    float smoothing8ms = 0.0f;  // gains, fades and wet amounts move by this per frame
    float smoothing40ms = 0.0f; // slower decays

    std::vector<graph::ChannelStage> channels;
    std::vector<graph::SendStage> sends;
    std::vector<graph::MixStage> mixes;
    std::vector<graph::StageMeterRecord> channelMeters;
    std::vector<graph::StageMeterRecord> sendMeters;
    std::vector<graph::StageMeterRecord> mixMeters;
    std::vector<graph::MeterGroup> channelGroups;
    std::vector<graph::MeterGroup> sendGroups;
    std::vector<float> groupScratch; // one block, only when a group exists

    std::array<std::uint8_t, kGraphMaximumSources> sourceLive{}; // raised when a source delivers live audio
    zolv::audio::OversamplingFilters oversampling;               // of the mixes' true-peak limiters
    std::uint64_t voiceStripCount = 0;
    std::uint64_t delayMemoryBytes = 0; // granted to delay lines so far

    std::vector<float> stageInput;    // one block: the input of a stage crossfading into or out of its chain
    std::vector<float> captureBuffer; // the audition capture, one block
    bool captureValid = false;
    std::int32_t captureLatency = 0;

    // Block processing. The sample table is valid for the current block only.
    std::array<const float *, kGraphMaximumSources> sourceSamples{};
    std::array<std::uint64_t, kGraphMaximumMixes> mixExclusionMask{}; // sources a mix must not hear
    bool appliedMicMute = false;
    bool halted = false;      // meter-only blocks are running
    bool controlMute = false; // the applied microphone mute came from a control

    // Selections of the inspected effect, the audition and the duck probe, and what they report.
    std::uint64_t inspectedEffectId = 0;
    std::uint64_t inspectedKey = 0;
    std::uint64_t auditionEffectId = 0;
    std::int32_t auditionMode = 0;
    std::uint64_t duckInspectMixId = 0;
    std::uint64_t duckInspectChannelId = 0;
    graph::AnalysisProbe probe;
    graph::DuckProbe duckProbe;

    // Stored by the graph's owner: mixes that may be armed for direct writing at the handover,
    // and the sources it lists (their channels may leave a mix quietly).
    std::array<std::uint64_t, kGraphMaximumMixes> mixesToClear{};
    std::array<std::uint64_t, kGraphMaximumSources> listedSourceIds{};
    std::size_t listedSourceCount = 0;

    // Handover from a predecessor graph.
    Impl *previousGraph = nullptr;
    bool handoverEnabled = false;
    std::uint64_t denoiseToggleId = 0; // the one denoise effect whose bypass may change in place
    std::array<bool, 2> handoverBlocked{}; // either forbids a structural handover
};

} // namespace zolv::session
