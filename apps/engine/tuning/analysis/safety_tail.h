#pragma once

#include "apps/engine/tuning/analysis/measurement_windows.h"
#include "core/audio/graph/stages/stage_statistics.h"
#include "core/session/effects/effect_kind.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// The safety tail of a tuned built-in compressor: after the capture, the prefix still holds the
// delayed remainder of the voice; a bounded flush of silence, as long as the latencies and tails
// of the effects ahead of the compressor, must not drive it beyond 9 dB. Analysis task only.
namespace zolv::engine {

inline constexpr std::uint64_t kMaximumFlushFrames = 192000; // 4 s
inline constexpr float kMaximumFlushReductionDb = 9.0f;

struct SafetyTailWindow {
    std::uint64_t latencyFrames = 0; // the stages ahead of the candidate, summed
    std::uint64_t tailFrames = 0;
    std::uint64_t windowFrames = 0;  // the flush length
    std::uint64_t flushedFrames = 0;
    std::uint64_t flushBlocks = 0;
    std::uint64_t lastBlockFrames = 0;
    float maximumReductionDb = 0.0f;
};

// What the plan reads of a candidate graph: its channels, their declared latencies, the kept
// channel's chain and the stages' timing reports.
struct SafetyTailEvidence {
    struct Effect {
        std::uint64_t identity = 0;
        session::EffectKind kind = session::EffectKind::Voice;
    };
    std::size_t channelCount = 0;
    std::uint64_t channelId = 0;
    std::vector<session::ChannelLatency> declaredLatencies;
    std::vector<Effect> effects;
    std::function<session::graph::StageStatistics(std::uint64_t)> statistics;
};

SafetyTailEvidence safetyTailEvidence(const session::SessionGraph &graph);

// Sizes the window from the evidence: the graph must be one channel ending in the candidate
// compressor (latency 0, bounded tail), every stage ahead of it readable, each stage counted once,
// their latencies adding up to the channel's declared latency, and the window within 4 s. Fills
// latencyFrames, tailFrames and windowFrames; false with the reason in `error`.
bool planSafetyTail(const SafetyTailEvidence &evidence, std::uint64_t candidateIdentity, SafetyTailWindow &window,
                    const TuningCancelFlag &cancel, QString &error);
bool planSafetyTail(const session::SessionGraph &graph, std::uint64_t candidateIdentity, SafetyTailWindow &window,
                    const TuningCancelFlag &cancel, QString &error);

// One flushed block of `frames` frames whose reduction was `reductionDb`: refuses a negative or
// non-finite value, or a reduction beyond 9 dB.
bool takeFlushBlock(SafetyTailWindow &window, float reductionDb, std::uint64_t frames, QString &error);

// Renders windowFrames of silence through the graph right after renderProcessedPrefix, watching the
// candidate's reduction. Fills the flush fields; false with the reason in `error`.
bool measureSafetyTail(session::SessionGraph &graph, const QString &sourceId, SafetyTailWindow &window,
                       const TuningCancelFlag &cancel, QString &error);

} // namespace zolv::engine
