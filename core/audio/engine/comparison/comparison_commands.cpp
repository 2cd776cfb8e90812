#include "core/audio/engine/commands/command_handlers.h"
#include "core/audio/engine/comparison/comparison_checks.h"

namespace zolv::engine::commands {

namespace {

// Kind 20: the prepared job becomes the running comparison when its lane is still the engine's
// and nothing else plays on the monitor; a refused job goes straight back to the control side.
void startComparison(Data &data, const ControlCommand &command)
{
    ComparisonJob *job = command.comparisonJob;
    const bool accepted = job && job->comparison && comparison::laneHolds(data, *job)
        && !data.mixSettings.previewLive && !comparison::auditionActive(data);
    if (!accepted) {
        data.comparisonRefusedSequence.exchange(command.sequence);
        // A full retirement ring stops the engine, but this command still completes.
        if (job)
            data.retireKey(data.retiredComparisons, command.comparisonId);
        return;
    }
    data.publishComparisonReport(true);
    data.runningComparison = job;
    job->mode = job->state = ComparisonPathNone;
    data.comparisonReports.push(comparison::snapshotReport(*job, false));
}

// Kind 21: which path the monitor plays, once the running job's loudness is matched.
void selectComparisonPath(Data &data, const ControlCommand &command)
{
    ComparisonJob *job = data.runningComparison;
    const bool pathKnown = command.comparisonMode == ComparisonPathA || command.comparisonMode == ComparisonPathB;
    const bool accepted = job && job->id == command.comparisonId && pathKnown && !job->endRequested
        && comparison::laneHolds(data, *job) && job->comparison->state() == audio::LoudnessComparison::Matched;
    if (accepted)
        job->mode = command.comparisonMode;
    else
        data.comparisonRefusedSequence.exchange(command.sequence);
}

// Kind 22: a comparison the monitor plays fades back to the normal monitor first and ends at the
// end of that fade (playComparison); one not heard yet ends at once.
void endComparisonOnRequest(Data &data)
{
    ComparisonJob *job = data.runningComparison;
    const bool heard = job && job->comparison && job->comparison->state() == audio::LoudnessComparison::Matched
        && (job->state != ComparisonPathNone || job->fadeProgress != 0);
    if (!heard) {
        data.publishComparisonReport(false);
        return;
    }
    job->endRequested = 1;
    job->mode = ComparisonPathNone;
}

} // namespace

void endComparisonForCommand(Data &data, const ControlCommand &command)
{
    if (!data.runningComparison)
        return;
    const bool exempt = command.kind == CommandMonitorCopyPolicy || command.kind == CommandStartComparison
        || command.kind == CommandWholeChainComparison || command.kind == CommandEndComparison
        || (command.kind == CommandMixSettings && command.keepComparison);
    if (!exempt)
        data.publishComparisonReport(true);
}

void applyComparisonCommand(Data &data, const ControlCommand &command)
{
    if (command.kind == CommandEndComparison)
        endComparisonOnRequest(data);
    else if (command.kind == CommandStartComparison)
        startComparison(data, command);
    else if (command.kind == CommandWholeChainComparison)
        selectComparisonPath(data, command);
}

} // namespace zolv::engine::commands
