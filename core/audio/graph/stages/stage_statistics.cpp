/*
 * Fills the report of one effect stage: identifiers, latency and tail first, then the timings of
 * the processor the stage holds, then the figures of a linear-phase equaliser. The equaliser's
 * response is sampled at the same logarithmically spaced frequencies that callers can ask for to
 * label the points.
 */
#include "core/audio/graph/stages/stage_statistics.h"

#include "core/audio/graph/stages/effect_stage.h"
#include "core/session/modules/native_module_instance.h"

#include <cmath>

namespace zolv::session::graph {

namespace {

std::uint32_t frames(int value)
{
    // A negative count becomes 0 instead of wrapping to a huge unsigned value: -1 gives 0, 512
    // stays 512.
    return value > 0 ? static_cast<std::uint32_t>(value) : 0u;
}

} // namespace

double reportFrequencyHz(std::size_t index)
{
    // Dividing by the point count minus one puts the last index at exponent 1, so both ends of the
    // range are reported.
    const double position = double(index) / double(zolv::audio::kLinearEqReportPoints - 1);
    return zolv::audio::kLinearEqReportLowestHz * std::pow(zolv::audio::kLinearEqReportSpan, position);
}

StageStatistics stageStatisticsOf(const EffectStage &stage, std::uint64_t key)
{
    StageStatistics statistics;
    statistics.id = key;
    // Whichever of the stage's two identifiers was asked for, the report names the other.
    statistics.otherId = key == stage.entry.idHash ? stage.pairedEntryId : stage.entry.idHash;
    statistics.latencyFrames = stage.activeLatency();
    statistics.tailFrames = stage.tailFrames();
    if (const NativeModuleInstance *module = stage.entry.moduleReference.get())
        statistics.moduleState = module->timing.infiniteTail ? 1 : 0;

    // The first processor present, in this order, supplies the timings; with none of them they
    // stay 0.
    if (stage.transform) {
        statistics.analysisWindowFrames = frames(stage.transform->analysisWindowFrames());
        statistics.decisionLatencyFrames = frames(stage.transform->decisionLatencyFrames());
    } else if (stage.denoiser) {
        statistics.analysisWindowFrames = frames(stage.denoiser->analysisWindowFrames());
        statistics.decisionLatencyFrames = frames(stage.denoiser->processingLatencyFrames());
        statistics.stateBytes = stage.denoiser->memoryBytes();
    } else if (stage.resonance) {
        statistics.analysisWindowFrames = frames(stage.resonance->frameSize());
        statistics.decisionLatencyFrames = frames(stage.resonance->hop());
    } else if (stage.voiceChanger) {
        statistics.decisionLatencyFrames = stage.voiceChangerLatency;
    }

    if (const zolv::audio::LinearPhaseEq *equaliser = stage.linearPhaseEq.get()) {
        statistics.kernelTaps = equaliser->kernelTaps();
        statistics.stateBytes = equaliser->stateBytes();
        statistics.verifiedErrorDb = equaliser->verifiedErrorDb();
        for (std::size_t i = 0; i < statistics.responseDb.size(); ++i)
            statistics.responseDb[i] = static_cast<float>(equaliser->responseDb(reportFrequencyHz(i)));
    }
    return statistics;
}

} // namespace zolv::session::graph
