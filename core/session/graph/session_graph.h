#pragma once

#include "core/session/graph/graph_controls.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session {

// Stack that one validate call takes for its tables (identifiers and attachments of a description
// at every limit): about 116 KiB.
inline constexpr std::size_t kGraphValidationStackBytes = 120 * 1024;

struct NativeModuleInstance;
struct ParameterEvent;

namespace graph {
struct AnalysisTap;
struct AnalysisProbe;
struct DuckProbe;
struct StageMeterRecord;
struct StageStatistics;
}

// One source's block given to SessionGraph::render: interleaved stereo samples (at least the
// block's frames). `live` is 1 for live inputs (the microphone and physical capture inputs),
// which the microphone mute silences.
// One channel's declared processing latency (SessionGraph::channelLatencies).
struct ChannelLatency {
    std::uint64_t channelId = 0;
    std::int32_t latencyFrames = 0;
};

struct SourceInput {
    std::uint64_t sourceId = 0;
    const float *samples = nullptr;
    std::uint8_t live = 0;
};

// The running audio graph of one session: its sources, channels, sends and mixes with their
// effect stages, built from a GraphSpec for one sample rate and block capacity with every buffer
// sized up front.
//
// The data core defines only the static validation, which the document check shares with graph
// creation; creation, destruction and the built graph belong to the audio graph library
// (core/audio/graph), which callers of create link.
//
// Threads: validate runs on any control-side thread with a default stack (see validate). create
// and the destructor run on the control-side thread that builds or frees the graph. A built graph is used by one thread at a time: its owner while
// it is private, the engine thread once installed; nothing inside it is locked.
class SessionGraph {
public:
    // The built stages, buffers and meters (core/audio/graph/build/graph_implementation.h).
    struct Impl;

    // Whether the description can be built at this sample rate and block capacity. Stops at the
    // first fault; when error is given it is set to ok first and then to the fault's code.
    // Changes nothing, allocates nothing and never throws. Its tables take up to
    // kGraphValidationStackBytes of the caller's stack, so the callers are control-side threads
    // with default stacks (the control thread, the document model's callers, threads of Qt or the
    // standard library, 8 MiB on Linux); never an audio callback or a thread made with a small stack.
    static bool validate(const GraphSpec &description, std::uint32_t sampleRate, std::uint64_t blockCapacity,
                         Error *error = nullptr);

    // Builds a graph from its own copy of the description (the caller's copy is never changed):
    // derives the low-latency monitor variants, validates, then builds every stage. Null on
    // failure with the code in *error; nothing half-built survives. Never throws.
    static std::unique_ptr<SessionGraph> create(const GraphSpec &description, std::uint32_t sampleRate,
                                                std::uint64_t blockCapacity, Error *error = nullptr);

    ~SessionGraph();
    SessionGraph(const SessionGraph &) = delete;
    SessionGraph &operator=(const SessionGraph &) = delete;

    // Renders one block of `frames` frames (0 to the block capacity) from the given sources
    // through every channel, send and mix; each mix's block is left in its work buffer. Flag bit 0
    // mutes the microphone (live sources are not mixed), bit 8 asks for a meter-only block. The
    // tap, when given, receives the inspected effect's input and output. False when the inputs
    // are refused (too many frames or inputs, an unknown or repeated source) or a stage failed;
    // the graph is then reset. Thread that owns the graph; no allocation, no locks.
    bool render(const SourceInput *inputs, std::size_t inputCount, std::uint64_t frames, std::uint32_t flags,
                graph::AnalysisTap *tap = nullptr);
    // Back to the state of a freshly built graph, keeping the description, selections, exclusion
    // masks and live flags. Thread that owns the graph.
    void reset();

    // The effect timing report of the stage serving `effectId` (as its effect or its pair): the
    // last such stage of the channels, then sends, then mixes decides; all zero when none does.
    // Declared in core/audio/graph/stages/stage_statistics.h. Thread that owns the graph.
    graph::StageStatistics stageStatistics(std::uint64_t effectId) const;

    // The graph's own copy of its (monitor-split) description.
    const GraphSpec &spec() const;

    // Takes over the running state of the graph this one replaces, wherever both describe the
    // same thing with the same routing; the previous graph is left holding this graph's fresh
    // objects, to be freed on the control side. previousToken: the token the previous graph was
    // installed under. Engine thread, between blocks; no allocation, no freeing, no locks.
    void takeOver(SessionGraph &previous, const GraphHandoverHint &hint, std::uint64_t previousToken);

    // Queries. Mixes are named by identifier; an unknown one gives null, 0 or false. Engine
    // thread around render, or the owner of a graph not handed over; no allocation.
    const float *mixOutputBuffer(std::uint64_t mixId) const; // the last block's final output
    const float *mixStageBuffer(std::uint64_t mixId) const;  // before the output stage; null when stale
    std::int32_t mixLatencyFrames(std::uint64_t mixId) const;
    std::int32_t mixOutputDelayFrames(std::uint64_t mixId) const; // the latency minus the output stage's
    bool mixArmedForDirect(std::uint64_t mixId) const;
    bool mixBypassable(std::uint64_t mixId) const;
    bool mixHasDirectFeed(std::uint64_t mixId) const;
    // The masked sources (bit i: source index i) that reach the mix.
    std::uint64_t excludedSourcesReaching(std::uint64_t mixId, std::uint64_t mask) const;
    // The mix's last block without the masked sources: its own output when the mask is its
    // exclusion mask, else rebuilt from its sends. False when nothing was written.
    bool readMixTap(std::uint64_t mixId, std::uint64_t mask, float *destination, std::uint64_t frames,
                    bool afterOutputStage);
    const std::vector<graph::StageMeterRecord> &channelMeters() const;
    const std::vector<graph::StageMeterRecord> &sendMeters() const;
    const std::vector<graph::StageMeterRecord> &mixMeters() const;
    const graph::AnalysisProbe &analysisProbe() const;
    const graph::DuckProbe &duckProbe() const;
    const float *analysisCapture() const; // the audition capture of the last block, or null
    // Every channel's processing latency in its current bypass state, in description order.
    // Allocates the list: the owner of a private graph only, never the engine thread.
    std::vector<ChannelLatency> channelLatencies() const;
    std::int32_t analysisLatency() const;

    // Live controls: the engine thread between blocks, or the owner of a graph not handed over.
    // They change the running stages and the description copy, so that a later handover compares
    // against the values in force. False means "rebuild the graph" and changes nothing (except
    // setLimiterToggles, which keeps the entries before an unknown mix). No allocation, except
    // that updateEffectParameters may grow a stage's event vectors.
    bool applyLevels(const LevelUpdate &update);
    bool setLimiterToggles(const LimiterToggle *entries, std::size_t count);
    bool updateDenoise(std::uint64_t effectKey, float strength, float residualAttenuationDb);
    bool updateEffectParameters(std::uint64_t effectId, const NativeModuleInstance *module,
                                const ParameterEvent *events, std::size_t eventCount);
    bool setEffectBypassed(std::uint64_t effectIdOrKey, bool bypassed);
    void setMicMuted(bool muted);
    void setMixesToClear(const std::vector<std::uint64_t> &mixIds);
    void setListedSourceIds(const std::vector<std::uint64_t> &sourceIds);
    void resetSource(std::uint64_t sourceId);
    ResetMixes restartSource(std::uint64_t sourceId, bool direct);
    void setMixExclusionMasks(const std::array<std::uint64_t, kGraphMaximumMixes> &masks);
    void setInspectedEffect(std::uint64_t effectIdOrKey);
    void setDuckInspect(std::uint64_t mixId, std::uint64_t channelId);
    void setAnalysisTarget(std::uint64_t effectIdOrKey, std::int32_t auditionMode);
    Impl &implementation() { return *m_impl; }
    const Impl &implementation() const { return *m_impl; }

private:
    explicit SessionGraph(std::unique_ptr<Impl> implementation);

    std::unique_ptr<Impl> m_impl;
};

} // namespace zolv::session
