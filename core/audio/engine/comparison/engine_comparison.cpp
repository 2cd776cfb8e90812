#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/comparison/comparison_checks.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

// Isolated plug-in faults after which a chain's sound is not the chain's any more: crashed,
// protocol error, processing error, deadline overload.
bool comparisonBreakingFault(std::int32_t reason)
{
    return reason == 4 || reason == 5 || reason == 6 || reason == 12;
}

// Checks every plug-in of the compared chains and keeps their statistics; false when one of them
// left the stream it was compared on. `changed` tells whether one missed or lost blocks.
bool pluginsComparable(ComparisonJob &job, bool &changed)
{
    changed = false;
    for (ComparisonPluginEntry &entry : job.plugins) {
        if (!entry.plugin)
            continue;
        session::PluginStatistics now;
        entry.plugin->statistics(now);
        if (entry.plugin->readiness(-1) != 0 || now.streamGeneration != entry.expectedStreamGeneration
            || now.transportIdentity != entry.expectedTransportIdentity || now.restartFlags != 0
            || comparisonBreakingFault(now.faultReason))
            return false;
        changed = changed || now.lastCallbackGap != 0 || now.missedCallbacks != entry.statistics.missedCallbacks
            || now.lateBlocks != entry.statistics.lateBlocks;
        entry.statistics = now;
    }
    return true;
}

} // namespace

namespace comparison {

bool laneHolds(const WasapiAudio::Data &data, const ComparisonJob &job)
{
    if (!data.installedGraph || data.graphKey != job.bindingKey || !data.currentOutputPlan
        || data.currentOutputPlanKey != job.outputPlanKey || data.currentInputPlanKey != job.inputPlanKey)
        return false;
    const auto &lanes = data.currentOutputPlan->lanes;
    if (job.laneIndex >= lanes.size())
        return false;
    const OutputPlanEntry &entry = lanes[job.laneIndex];
    if (!entry.isMonitor || entry.mixKey != job.mixKey || !entry.path || entry.path != job.outputPath)
        return false;
    if (!entry.path->running.load() || platform::host::failed(entry.path->lastResult.load()))
        return false;
    return !data.forcedMute() && !data.mixSettings.micMuted && !data.mixSettings.emergency;
}

bool auditionActive(const WasapiAudio::Data &data)
{
    return data.auditionCurrentKey != 0 || data.auditionRequestedKey != 0;
}

bool stillComparable(const WasapiAudio::Data &data, const ComparisonJob &job)
{
    // Exactly the volume it was prepared with: a compared path is not ramped to a new one.
    return laneHolds(data, job) && !data.mixSettings.previewLive && data.previewGain.load() == job.monitorVolume
        && !auditionActive(data) && data.auditionRampGain == 1.0f && job.candidateGraph && job.comparison
        && job.stageA && job.stageB;
}

bool survivesSourceRestart(const WasapiAudio::Data &data, const ComparisonJob &job)
{
    if (!stillComparable(data, job) || !data.ownerWord || !data.ownerState
        || platform::host::failed(data.hresult.load()))
        return false;
    const std::uint64_t word = data.ownerWord->load();
    const std::uint32_t state = data.ownerState->state.load();
    return ownership::isValidToken(ownership::tokenOf(word)) && !ownership::isSaturated(word)
        && (ownership::flagsOf(word) & (ownership::kLatched | ownership::kHoldBits)) == 0
        && owner::phaseOf(state) == owner::kPhaseArmed && owner::stepOf(state) == owner::kStepQuiet
        && owner::tokenOf(state) == ownership::tokenOf(word);
}

float fadeWeight(std::uint32_t progress)
{
    // A raised cosine: no slope at either end, so neither end of a fade turns the sound.
    const float x = std::min(float(progress) / float(kComparisonFadeFrames), 1.0f);
    return 0.5f - 0.5f * std::cos(float(M_PI) * x);
}

ComparisonReport snapshotReport(const ComparisonJob &job, bool interrupted)
{
    audio::LoudnessComparisonSnapshot snapshot;
    job.comparison->snapshot(snapshot);
    ComparisonReport report;
    report.jobId = job.id;
    report.comparisonState = snapshot.state;
    report.failureReason = snapshot.failureCode;
    report.path = interrupted ? 0 : std::uint32_t(job.state);
    report.levelOffsetsDb = {snapshot.offsetADb, snapshot.offsetBDb};
    report.remainingDifferenceDb = snapshot.matchedDifference;
    report.valid = !interrupted && snapshot.state == audio::LoudnessComparison::Matched ? 1 : 0;
    report.interrupted = interrupted ? 1 : 0;
    return report;
}

} // namespace comparison

void WasapiAudio::Data::runComparisonBlock(const BlockSourceList &sources, std::uint32_t frames)
{
    ComparisonJob *job = runningComparison;
    if (!job)
        return;
    if (!comparison::stillComparable(*this, *job)) {
        publishComparisonReport(true);
        return;
    }
    session::SessionGraph &candidate = *job->candidateGraph;
    if (!graphBlock->render(candidate, sources.entries.data(), sources.count, frames, 0, nullptr)) {
        publishComparisonReport(true);
        return;
    }
    bool pluginsChanged = false;
    if (!pluginsComparable(*job, pluginsChanged)) {
        publishComparisonReport(true);
        return;
    }

    // Each path through its own limiter, at the monitor volume the job was prepared with.
    session::SessionGraph &graphA = job->liveSide == 0 ? *installedGraph : candidate;
    session::SessionGraph &graphB = job->liveSide == 0 ? candidate : *installedGraph;
    const auto limitPath = [&](private_audio::MonitorStage &stage, session::SessionGraph &graph, float *block) {
        if (!private_audio::processOutputLimiter(stage, graphBlock->mixOutputBuffer(graph, job->mixKey), nullptr,
                                                 block, frames, job->mixKey, 0, 0, nullptr))
            return false;
        for (std::size_t i = 0; i < std::size_t(frames) * 2; ++i)
            block[i] *= job->monitorVolume;
        return true;
    };
    if (!limitPath(*job->stageA, graphA, job->pathABlock.data())
        || !limitPath(*job->stageB, graphB, job->pathBBlock.data())) {
        publishComparisonReport(true);
        return;
    }

    // Both paths must have settled (the longer latency and one block) since the plug-ins last
    // missed or lost blocks; once measuring, such a loss spoils the measurement.
    if (pluginsChanged) {
        if (job->measuring) {
            publishComparisonReport(true);
            return;
        }
        job->warmupFrames = 0;
        return;
    }
    if (!job->measuring) {
        job->warmupFrames += frames;
        const std::uint64_t settled =
            std::uint64_t(std::max({job->pathALatency, job->pathBLatency, 0})) + kMaxBlockFrames;
        if (job->warmupFrames < settled)
            return;
        job->measuring = 1;
    }
    if (job->comparison->process(job->pathABlock.data(), job->pathBBlock.data(), frames))
        publishComparisonSnapshot(false);
    else
        publishComparisonReport(true);
}

bool WasapiAudio::Data::playComparison(std::uint32_t frames, std::int32_t &latency, std::uint64_t &stageKey)
{
    ComparisonJob &job = *runningComparison;
    std::fill_n(limiterSideBlock.begin(), std::size_t(frames) * 2, 0.0f);
    if (job.comparison->state() != audio::LoudnessComparison::Matched) {
        // Nothing of the comparison is heard before the match: an end asked for ends at once.
        if (job.endRequested)
            publishComparisonReport(false, false);
        return false;
    }
    // A path's matched output, or null for the normal monitor block.
    const auto pathSamples = [&job](std::int32_t path) -> const float * {
        return path == ComparisonPathA ? job.comparison->matchedOutput(0)
            : path == ComparisonPathB  ? job.comparison->matchedOutput(1)
                                       : nullptr;
    };
    if (job.fadeProgress == 0)
        job.fadeTarget = job.mode;
    const bool played = job.state != ComparisonPathNone || job.fadeTarget != ComparisonPathNone;
    if (!played) {
        comparisonReports.push(comparison::snapshotReport(job, false));
        return false;
    }
    // The paths carry the volume they were measured at; the monitor's volume comes after its
    // stage, on whatever the monitor plays, so that no sample the stage delays is heard at
    // another volume than it was meant for.
    const float unscaled = job.monitorVolume > 0.0f ? 1.0f / job.monitorVolume : 0.0f;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float *from = pathSamples(job.state);
        float weight = 0.0f;
        const float *to = nullptr;
        if (job.fadeTarget != job.state) {
            to = pathSamples(job.fadeTarget);
            ++job.fadeProgress;
            weight = comparison::fadeWeight(job.fadeProgress);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            float &sample = monitorBlock[2 * i + c];
            const float old = from ? from[2 * i + c] * unscaled : sample;
            const float next = to ? to[2 * i + c] * unscaled : sample;
            sample = old + (next - old) * weight;
        }
        if (job.fadeTarget != job.state && job.fadeProgress >= kComparisonFadeFrames) {
            job.state = job.fadeTarget;
            job.fadeProgress = 0;
        }
    }
    latency = std::max(job.pathALatency, job.pathBLatency) + job.stageA->reportedLatency;
    stageKey = job.mixKey;
    comparisonReports.push(comparison::snapshotReport(job, false));
    // Back on the normal monitor after an end on request: the job goes back to the control side,
    // and the lanes play on (nothing of the comparison is queued in them any more).
    if (job.endRequested && job.state == ComparisonPathNone && job.fadeProgress == 0)
        publishComparisonReport(false, false);
    return played;
}

void WasapiAudio::Data::publishComparisonReport(bool interrupted, bool restartMonitor)
{
    ComparisonJob *job = runningComparison;
    if (!job)
        return;
    const std::uint64_t id = job->id;
    runningComparison = nullptr;
    lastEndedComparisonId.store(id);
    lastEndedComparisonInterrupted.store(interrupted ? 1 : 0);
    ComparisonReport report;
    report.jobId = id;
    report.interrupted = interrupted ? 1 : 0;
    comparisonReports.push(report);
    // From here on the job belongs to the control side again.
    retireKey(retiredComparisons, id);
    if (!restartMonitor)
        return;
    if (currentOutputPlan)
        for (const OutputPlanEntry &entry : currentOutputPlan->lanes)
            if (entry.isMonitor && entry.path)
                entry.path->laneResetCounter.fetch_add(1);
    if (monitorStage)
        monitorStage->fullReset();
}

void WasapiAudio::Data::publishComparisonSnapshot(bool interrupted)
{
    ComparisonReport report;
    if (runningComparison && runningComparison->comparison)
        report = comparison::snapshotReport(*runningComparison, interrupted);
    report.interrupted = interrupted ? 1 : 0;
    comparisonReports.push(report);
}

} // namespace zolv::engine
