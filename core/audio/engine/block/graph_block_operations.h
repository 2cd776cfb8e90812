#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolv::session {
class SessionGraph;
struct GraphSpec;
} // namespace zolv::session

namespace zolv::engine {

struct AnalyzerBlock;
struct MeterSnapshot;

// One source block offered to the graph for one engine block.
struct GraphBlockSource {
    std::uint64_t key = 0;
    const float *samples = nullptr; // interleaved stereo, the block's frames
    std::uint8_t calibrate = 0;     // a capture the calibration may take
};

// The mixes a restarted source reset (by mix index, 0 where none), and those among them whose
// whole-chain comparison may continue.
struct SourceRestartMixes {
    std::array<std::uint64_t, 5> reset{};
    std::array<std::uint64_t, 5> spared{};
};

// The sources of one block, each key at most once (the first entry wins), at most 64.
struct BlockSourceList {
    std::array<GraphBlockSource, 64> entries{};
    std::size_t count = 0;
};

// What the engine's block path asks of the installed session graph. A table of plain functions, so
// that the engine library does not link the graph library: the engine record points at the table
// in force, the program installs the graph library's, tests install a fake graph's.
//
// Thread use: the engine thread, between and during its blocks (or the thread that runs blocks
// while no engine thread runs). Nothing here may allocate, lock or wait.
struct GraphBlockOperations {
    const session::GraphSpec &(*spec)(const session::SessionGraph &graph);
    // One block of every offered source through channels, sends and mixes. flags: low byte the
    // microphone mute, high byte the emergency or forced mute. `analysis`, when given, receives the
    // inspected effect's lanes and frame counts. False when the graph refused or failed the block.
    bool (*render)(session::SessionGraph &graph, const GraphBlockSource *sources, std::size_t count,
                   std::uint32_t frames, std::uint32_t flags, AnalyzerBlock *analysis);
    // A mix's finished block and the input of its final stage; null when the graph has no such mix.
    const float *(*mixOutputBuffer)(session::SessionGraph &graph, std::uint64_t mixKey);
    const float *(*mixStageBuffer)(session::SessionGraph &graph, std::uint64_t mixKey);
    // The mix rebuilt from the sources outside `mask` into `out`; false when it cannot be.
    bool (*readMixTap)(session::SessionGraph &graph, std::uint64_t mixKey, std::uint64_t mask, float *out,
                       std::uint32_t frames, bool lane);
    std::int32_t (*mixLatencyFrames)(session::SessionGraph &graph, std::uint64_t mixKey);
    std::int32_t (*mixOutputDelayFrames)(session::SessionGraph &graph, std::uint64_t mixKey);
    bool (*mixBypassable)(session::SessionGraph &graph, std::uint64_t mixKey);
    void (*setMeterSink)(session::SessionGraph &graph, std::uint64_t effectKey);
    void (*setDuckInspect)(session::SessionGraph &graph, std::uint64_t mixKey, std::uint64_t targetKey);
    void (*setAnalysisTarget)(session::SessionGraph &graph, std::uint64_t effectKey, std::int32_t mode);
    // The audition's captured block and its latency.
    const float *(*analysisCapture)(session::SessionGraph &graph);
    std::int32_t (*analysisCaptureLatency)(session::SessionGraph &graph);
    // Of the sources in `candidates` (bits of the description's source order), those that reach the
    // mix only as copies the mix can leave out.
    std::uint64_t (*routedSourceMask)(session::SessionGraph &graph, std::uint64_t mixKey, std::uint64_t candidates);
    void (*applyMixSourceMasks)(session::SessionGraph &graph, const std::uint64_t *masks, std::size_t count);
    // Copies the channel, mix and send meters (and their counts) of the last block.
    void (*copyMeters)(const session::SessionGraph &graph, MeterSnapshot &snapshot);
    // An input behind a source was replaced: the graph forgets the source's running state.
    void (*forgetSource)(session::SessionGraph &graph, std::uint64_t sourceKey);
    // An input behind a source restarted: the graph resets what depends on it and reports the mixes
    // it reset; `comparisonEligible` lets a running whole-chain comparison spare its mixes.
    SourceRestartMixes (*restartSource)(session::SessionGraph &graph, std::uint64_t sourceKey,
                                        bool comparisonEligible);
};

// The table in force until the program installs the graph library's: it knows no graph, so a block
// with a graph installed fails (render refuses) instead of playing something unrelated.
const GraphBlockOperations &unboundGraphBlockOperations();

// The table new engine records start with: the unbound one until the program binds the graph
// library's (once, at start-up, before it makes an engine). Any thread.
const GraphBlockOperations &boundGraphBlockOperations();
void bindGraphBlockOperations(const GraphBlockOperations &operations);

} // namespace zolv::engine
