#pragma once

#include "apps/engine/tuning/capture/tuning_capture.h"
#include "apps/engine/tuning/capture/voice_memory.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/session_graph.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session::graph {
struct AnalysisTap;
}

// Measurements of a candidate prefix graph over the tuning capture, 256 frames a block: the
// metered stage's value per block, the processed prefix (the signal entering the candidate), and a
// stand-alone replay of a compressor's detector. Analysis task only.
namespace zolv::engine {

// The run's cancellation flag; an absent flag never cancels.
using TuningCancelFlag = std::shared_ptr<const std::atomic<bool>>;
inline bool tuningCancelled(const TuningCancelFlag &flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

inline constexpr std::uint64_t kSeriesMaximumFrom = 96000; // blocks from second 2 count to the maximum
inline constexpr std::uint64_t kSeriesValuesFrom = 144000; // blocks from second 3 are appended
inline constexpr std::uint64_t kMeasureBlockFrames = 256;

// One value per block from second 3, and the largest value from second 2 (starting at the
// caller's value, 0 for a fresh series).
struct ProbeSeries {
    std::vector<float> values;
    float maximum = 0.0f;

    void clear()
    {
        values.clear();
        maximum = 0.0f;
    }
    // Takes the block's value by where the block starts.
    void take(std::uint64_t blockStart, float value);
};

// The graph's output for one block: the signal entering the metered stage (first) and the stage's
// output, which ends the candidate prefix's chain (second). Its memory comes from the voice
// allocator and is zeroed before it is released.
class RenderBlock {
public:
    RenderBlock();
    ~RenderBlock();
    RenderBlock(const RenderBlock &) = delete;
    RenderBlock &operator=(const RenderBlock &) = delete;

    bool valid() const { return m_tap != nullptr; }
    session::graph::AnalysisTap *tap() { return m_tap; }
    std::uint64_t frames() const;
    const float *first() const;
    const float *second() const;
    void clear();

private:
    session::graph::AnalysisTap *m_tap = nullptr;
};

// The value at position floor((9n − 9) / 10) of the ascending order, found by partial selection
// (the series is reordered); 0 for an empty series.
float ninetiethPercentile(std::vector<float> &values);

// Renders the whole capture through the candidate graph, the series taking the metered stage's
// value per block; with a prefix buffer (2 floats a captured frame at least) the signal entering
// the candidate is kept frame for frame. False with the reason in `error`.
bool renderProcessedPrefix(session::SessionGraph &graph, const QString &sourceId, const SmartTuning::Capture &capture,
                           SmartTuning::VoiceBuffer *prefix, ProbeSeries &series, const TuningCancelFlag &cancel,
                           QString &error);

// The signal entering the candidate effect, frame for frame over the whole capture: the candidate
// prefix graph of `document` (see candidate_graph.h) built, rendered once and dropped; `candidate`
// receives the candidate's record. False with the reason in `error`; throws std::bad_alloc when the
// buffer cannot be had.
bool renderCandidatePrefix(const QJsonObject &document, const QString &channelId, const QString &sourceId,
                           const QString &candidateEffectId, const SmartTuning::Capture &capture,
                           const TuningCancelFlag &cancel, session::EffectNodeSpec &candidate,
                           SmartTuning::VoiceBuffer &prefix, QString &error);

// Replays 384000 frames of the prefix through a stand-alone built-in compressor made from the
// record at the trial threshold, the series taking the largest reduction of each 256-frame block.
// False only when cancelled.
bool simulateVoiceCompressor(const float *prefix, session::EffectNodeSpec compressor, float thresholdDb,
                             ProbeSeries &series, const TuningCancelFlag &cancel);

// Zeroes every element and releases the buffer.
void wipeFloatVector(SmartTuning::VoiceBuffer &buffer);

} // namespace zolv::engine
