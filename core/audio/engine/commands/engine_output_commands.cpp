#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

namespace {

constexpr std::uint64_t kHandoverRequested = 1;
constexpr std::uint64_t kHandoverAudible = 2;
constexpr std::uint64_t kHandoverAbandoned = 3;
constexpr std::uint64_t kHandoverCancelled = 4;

std::uint64_t handoverIdOf(std::uint64_t word) { return word >> 3; }
std::uint64_t handoverStepOf(std::uint64_t word) { return word & 7; }

} // namespace

void WasapiAudio::Data::settleOutputCommands(bool before)
{
    if (!currentOutputPlan)
        return;
    for (const auto &entry : currentOutputPlan->lanes) {
        if (!entry.isMonitor || !entry.path || entry.path->pendingHandover.record.id == 0)
            continue;
        OutputPath &path = *entry.path;
        const HandoverRecord &record = path.pendingHandover.record;
        const std::uint64_t word = path.handoverState.load();
        const std::uint64_t step = handoverStepOf(word);
        const bool stale = record.appliedGeneration != appliedGeneration.load()
            || record.graphKey != installedGraphKey.load() || record.planKey != currentOutputPlanKey
            || !path.commandApplies(record) || previewBlocked.load() || auditionCurrentKey != 0
            || auditionRequestedKey != 0 || runningComparison || mixSettings.outputMuted || mixSettings.emergency
            || step == kHandoverAbandoned || step == kHandoverCancelled || handoverIdOf(word) != record.id
            || (step == kHandoverRequested && before);
        if (stale)
            cancelOutputCommand(path, true);
        else if (step == kHandoverAudible)
            path.pendingHandover = HandoverCommand{};
    }
}

void WasapiAudio::Data::cancelOutputCommand(OutputPath &path, bool bumpReset)
{
    const HandoverCommand command = path.pendingHandover;
    if (command.record.id == 0)
        return;
    const std::uint64_t id = command.record.id;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint64_t word = path.handoverState.load();
        const std::uint64_t step = handoverStepOf(word);
        if (handoverIdOf(word) != id || (step != kHandoverRequested && step != kHandoverAudible))
            break;
        if (path.handoverState.compare_exchange_strong(word, id * 8 + kHandoverCancelled))
            break;
    }
    path.pendingHandover = HandoverCommand{};
    path.handoverPublished = 0;
    crossfadeOldMixKey = crossfadeExpectedMixKey = crossfadeProgress = 0;
    if (bumpReset) {
        std::uint64_t counter = command.record.laneCounter;
        path.laneResetCounter.compare_exchange_strong(counter, counter + 1);
    }
}

// The monitor handover needs the output paths' render side. Until the paths can confirm one, no
// handover is armed: the callers restart the lanes instead.
bool WasapiAudio::Data::armMonitorHandover(OutputPath &, std::uint64_t, std::uint64_t, const ControlCommand &,
                                           ControlOutcome &)
{
    return false;
}

void WasapiAudio::Data::restartDirectStream(StreamClient &stream)
{
    // Render from a cleared state; the stream holds no device client to stop and start yet.
    stream.storedSnapshot = PathSnapshot{};
    stream.fadeRemaining = 0;
}

} // namespace zolv::engine
