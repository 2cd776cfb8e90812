#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/loudness/loudness_comparison.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session {
class SessionGraph;
}

namespace zolv::engine {

struct OutputPath;
namespace private_audio {
class MonitorStage;
}

// Frames of the monitor's crossfade between two paths, and from or back to the normal monitor.
inline constexpr std::uint32_t kComparisonFadeFrames = 768;

// The path a comparison plays on the main monitor (`state`) or is asked to play (`mode`).
enum ComparisonPath : std::int32_t {
    ComparisonPathNone = 0,
    ComparisonPathA = 1,
    ComparisonPathB = 2,
};

// One isolated plug-in of the compared chains: the statistics seen last, and the stream it must
// stay on for the comparison to mean anything.
struct ComparisonPluginEntry {
    std::shared_ptr<session::PreparedPluginWorker> plugin;
    session::PluginStatistics statistics;
    std::uint64_t expectedStreamGeneration = 0;
    std::uint64_t expectedTransportIdentity = 0;
};

// One slot of the comparison report ring.
struct ComparisonReport {
    std::uint64_t jobId = 0;
    std::int32_t comparisonState = 0; // the loudness comparison's state: 4 matched, 5 failed
    std::int32_t failureReason = 0;
    std::uint32_t path = 0;           // the path being heard; 0 in interrupted reports
    std::array<double, 2> levelOffsetsDb{}; // path A, path B: the quieter loudness minus this path's
    double remainingDifferenceDb = 0.0;      // A minus B after matching; NaN until measured
    std::uint8_t valid = 0;                  // matched, and not an interrupted report
    std::uint8_t interrupted = 0;            // ends a job that a check or another change stopped
};

// An A/B comparison of the installed effect chain with a candidate chain, prepared on the control
// side for one main monitor lane and run by the engine thread beside the normal processing: each
// block renders the candidate from the same sources, limits both versions through their own
// monitor stages and feeds both to the loudness comparison. Path A is the installed graph when
// `liveSide` is 0, the candidate otherwise.
//
// Thread use: built and freed on the control thread (the job table owns it); while it is the
// engine's running comparison only the engine thread touches it.
class ComparisonJob
{
public:
    ComparisonJob();
    ~ComparisonJob();
    ComparisonJob(const ComparisonJob &) = delete;
    ComparisonJob &operator=(const ComparisonJob &) = delete;

    // The measurement starts over: warm-up from 0 and the loudness comparison back to aligning.
    // Engine thread; allocates nothing.
    void restartMeasurement();

    std::shared_ptr<session::SessionGraph> candidateGraph;
    std::int32_t liveSide = 0;
    std::unique_ptr<private_audio::MonitorStage> stageA;
    std::unique_ptr<private_audio::MonitorStage> stageB;
    std::unique_ptr<audio::LoudnessComparison> comparison;
    std::vector<ComparisonPluginEntry> plugins;
    std::array<float, kBlockSamples> pathABlock{};
    std::array<float, kBlockSamples> pathBBlock{};
    std::uint64_t id = 0;
    // The engine state the job was prepared for.
    std::uint64_t bindingKey = 0; // the installed graph's key
    std::uint64_t outputPlanKey = 0;
    std::uint64_t inputPlanKey = 0;
    std::uint64_t mixKey = 0;
    std::uint64_t laneIndex = 0;
    OutputPath *outputPath = nullptr;
    std::int32_t pathALatency = 0;
    std::int32_t pathBLatency = 0;
    std::uint64_t warmupFrames = 0;
    std::uint8_t measuring = 0;
    float monitorVolume = 1.0f;
    // The monitor crossfades from `state` (what it plays, None the normal monitor) to `fadeTarget`
    // over kComparisonFadeFrames; `mode` is the path asked for, taken up when no fade runs.
    std::int32_t state = ComparisonPathNone;
    std::int32_t mode = ComparisonPathNone;
    std::int32_t fadeTarget = ComparisonPathNone;
    std::uint32_t fadeProgress = 0;
    // An end on request: the monitor fades back to its normal mix before the job ends.
    std::uint8_t endRequested = 0;
};

} // namespace zolv::engine
