/*
 * Builds, fails, stops and tears down the record that the control, engine and analyzer threads
 * share. A failure on any thread ends in one latch, which stores the result and raises the stop
 * flag and event; the retirement helpers use it when their ring is full. Stopping signals the
 * engine thread, joins it, does the same for the analyzer, and only then touches plain state those
 * threads used. The destructor refuses to run while either thread is joinable, so the stop has to
 * come first; the deleter at the end keeps that order for records made by the factory.
 */
#include "core/audio/engine/engine_data.h"

#include <QtGlobal>

#include <cstring>

namespace zolv::engine {

using platform::host::HRESULT;

WasapiAudio::Data::Data(std::uint8_t *latch, platform::host::Services &hostServices)
    : services(hostServices)
    , safetyMuteLatch(latch)
{
    // At a load factor of 1.0 a table needs one bucket per entry, so up to kGraphTableBuckets
    // entries go in without an insertion rehashing it.
    graphs.max_load_factor(1.0f);
    graphs.rehash(kGraphTableBuckets);
    graphStages.max_load_factor(1.0f);
    graphStages.rehash(kGraphTableBuckets);
    // These are addresses of members of this very record, so the table holds only while the record
    // stays where it was built.
    rings = RingTable{&commandRing,
                      &retiredEffectSlots,
                      {&retiredGraphs, &retiredComparisons, &retiredOutputPlans, &retiredInputPlans},
                      &commandSequence};
    qpcFrequency = services.clock().qpcFrequency();
}

WasapiAudio::Data::~Data()
{
    if (engineThread.joinable() || analyzerThread.joinable())
        qFatal("Engine data destroyed while its engine or analyzer thread still runs");
    captureStream.reset();
    monitorStream.reset();
    liveStream.reset();
    inputPlans.clear();
    outputPlans.clear();
    comparisonJobs.clear();
    effectPcmSources.clear();
    effectReaders.clear();
    ownerState.reset();
    stopEvent = nullptr; // may be the cancel record's event
    preparationCancel.reset();
    ownerWord.reset();
    mainMonitorStage.reset();
    voiceChain.reset();
    graphStages.clear();
    graphs.clear();
}

bool WasapiAudio::Data::stopRequested() const
{
    // Either source is enough. With no cancel record and no event yet, the answer is false.
    return (preparationCancel && preparationCancel->isSet()) || (stopEvent && stopEvent->isSignalled());
}

void WasapiAudio::Data::latchEngineFailure(HRESULT failure)
{
    // Sticky: a later device loss does not clear the mark, and stop() leaves it set as well.
    if (!platform::host::isDeviceLoss(failure))
        nonDeviceFailure.store(1);
    reportOwnerFault(ownerState.get(), ownerWord.get(), failure, &ownerFailureCode, safetyMuteLatch);
    hresult.store(failure);
    std::int32_t pending = 1;
    // Only a pending direct command (1) turns into failed (3). If the state is 0 or 2 the exchange
    // does nothing, so a command already applied keeps its outcome.
    directState.compare_exchange_strong(pending, 3);
    // The flag goes up before the event, so a thread woken by the event already finds it set.
    stopFlag.store(1);
    if (stopEvent)
        stopEvent->set();
}

void WasapiAudio::Data::retireObject(EffectSlot &slot)
{
    // An id of 0 means there is nothing to hand back, so an empty slot uses no ring entry.
    if (slot.retireId != 0 && !retiredEffectSlots.push(slot.retireId))
        latchEngineFailure(platform::host::E_OUTOFMEMORY);
    slot = EffectSlot{};
}

bool WasapiAudio::Data::retireKey(SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> &ring, std::uint64_t key)
{
    // On false the key was not handed over, and the engine is already stopping by the time the
    // caller sees it.
    if (ring.push(key))
        return true;
    latchEngineFailure(platform::host::E_OUTOFMEMORY);
    return false;
}

bool WasapiAudio::Data::postCommand(const ControlCommand &command)
{
    // The command is in the ring before the event fires, so the woken thread finds it there. A
    // full ring returns early without a signal.
    if (!commandRing.push(command))
        return false;
    if (commandEvent)
        commandEvent->set();
    return true;
}

void WasapiAudio::Data::discardCalibrationBlocks(bool forgetSource)
{
    // Unbinding the source comes before draining, so the queue is not emptied while the capture is
    // still bound.
    calibrationSourceKey.store(0);
    if (forgetSource)
        calibrationArmedKey.store(0);
    while (CalibrationBlock *block = calibrationQueue.consumerSlot()) {
        // The slot is wiped while the consumer still holds it; after release() the producer may be
        // writing to it.
        std::memset(static_cast<void *>(block), 0, sizeof(CalibrationBlock));
        calibrationQueue.release();
    }
}

namespace {

void joinOrFail(platform::host::Thread &thread, const char *which)
{
    // A thread that was never started or is already joined is skipped, which lets stop() run
    // again.
    if (thread.joinable() && !thread.join())
        qFatal("Engine stop could not join the %s thread (stop must not run on it)", which);
}

} // namespace

void WasapiAudio::Data::stop()
{
    // The engine thread may still be queueing a block at this point, so the queue is drained once
    // more after the joins.
    discardCalibrationBlocks(true);

    stopFlag.store(1);
    if (stopEvent)
        stopEvent->set();
    joinOrFail(engineThread, "engine");
    analyzerStop.exchange(1);
    if (analyzerWakeEvent)
        analyzerWakeEvent->set();
    joinOrFail(analyzerThread, "analyzer");

    // The threads are gone: what they owned can be reset.
    outcomeMailbox.reset();
    // The plain pointer does not own the plan, so it is cleared before the table that does.
    currentOutputPlan = nullptr;
    currentOutputPlanKey = 0;
    outputPlans.clear();
    retiredOutputPlans.reset();
    previousHresult.store(0);
    currentInputPlan = nullptr;
    currentInputPlanKey = 0;
    inputPlans.clear();
    retiredInputPlans.reset();
    directState.store(0);
    directGeneration = 0;
    directSequence = 0;
    directCompletion = DirectCompletion{};
    for (auto &bin : processHistogram)
        bin.store(0);
    for (auto *counter : {&processBlocks, &processWorstUs, &processBudgetMisses, &requestedFramesDeferred, &bursts,
                          &expiredWaits, &worstCallbackUs, &deadlineMisses, &commandBatches, &worstBatchTicks,
                          &batchesOverBudget, &wakeSamples, &worstWakeLatenessTicks, &wakesOverPeriodLate,
                          &completionSamples, &worstCompletionLatenessTicks, &completionDeadlineMisses, &lateWakes,
                          &skippedNominalPeriods})
        counter->store(0);
    smallestBlockFrames.store(kSmallestBlockUnset);
    largestBlockFrames.store(0);
    lastBlockFrames.store(0);

    captureStream.reset();
    monitorStream.reset();
    liveStream.reset();

    // The cancel record's event belongs to the device work: forgotten, never closed.
    stopEvent = nullptr;
    // stopEvent may have pointed at this event, which is why it was set to null first.
    ownedStopEvent.reset();
    commandEvent.reset();
    readyEvent.reset();
    ackEvent.reset();
    analyzerWakeEvent.reset();
    timer.reset();

    discardCalibrationBlocks(true);

    sessionOnly.store(0);
    sessionRoutingReady.store(0);
    postedOutputPlanKey = postedInputPlanKey = 0;
    inputTopologyChanges.store(0);
    // Back to held: outputs are written silent until something clears this byte.
    outputHeld.store(1);
    // The copy policy back to protect; whether the local copy was omitted keeps its last value.
    for (auto *policyByte : {&copyPolicy, &copyPresent, &previewBlocked, &graphPresent, &additionalMonitorBlocked})
        policyByte->store(0);
    laneArmed = 0;
    // The user's volume survives the stop. The ramp restarts at that value, so a volume of 0.5
    // begins at 0.5 instead of sliding down from 1.0.
    previewGainRamped.store(previewGain.load());
    externalSources.fill(ExternalSourceSlot{});
    musicSource = nullptr;
    systemSource = nullptr;
    runningComparison = nullptr;
    comparisonJobs.clear();
    retiredComparisons.reset();
    comparisonReports.reset();
    latestComparisonReport = ComparisonReport{};
    lastEndedComparisonId.store(0);
    lastEndedComparisonInterrupted.store(0);
    installedGraph = nullptr;
    // Assigning to an atomic yields the plain value, so the chain stores 0 in each key without
    // reading one back.
    microphoneSourceKey = musicSourceKey = systemSourceKey = effectsSourceKey = 0;
    monitorMixKey = liveMixKey = 0;
    graphKey = 0;
    installedGraphKey.store(0);
    graphs.clear();
    retiredGraphs.reset();
    effectSlots.fill(EffectSlot{});
    appCaptureSlots.fill(0);
    playingSlotSources.fill(0);
    transport = nullptr;
    transportAttached.store(0);
    transportFailed.store(0);
    multiSlot = 0;
    slotMixKeys.fill(0);
    voiceChain.reset();
    mainMonitorStage.reset();
    monitorStage = nullptr;
    monitorPreviewDelayFrames.store(0);
    graphStages.clear();
    effectPcmSources.clear();
    effectReaders.clear();
    retiredEffectSlots.reset();
    meterRing.reset();
    analysisRing.reset();
    analyzerResults.reset();
    newestAnalyzerResult = AnalyzerResult{};
    crossfadeOldMixKey = crossfadeExpectedMixKey = crossfadeProgress = 0;
    laneSourceMasks.fill(0);
    monitorTapMask = monitorSourceMask = monitorTapMaskSeen = selectedMonitorMixKey = 0;
    auditionReach = 0;
    mixSourceMasks.fill(0);
    graphLatencyFrames.store(0);
    captureFifo.clear();
    monitorFifo.clear();
    liveFifo.clear();
    occupiedSlotMask.store(0);
    playingCueMask.store(0);
    processedFrames.store(0);
    primingFrames.store(0);
    rebufferCount.store(0);
    softwareBufferedFrames.store(0);
    softwareTargetFrames.store(0);
    correctionPpm.store(0.0);
    primed.store(0);
    driftRatio.store(1.0);
    captureDrift.reset();
    running.store(0);
}

void EngineDataDeleter::operator()(WasapiAudio::Data *data) const
{
    if (!data)
        return;
    // Without this call the destructor would end the process if a thread were still joinable.
    data->stop();
    delete data;
}

EngineDataPtr makeEngineData(std::uint8_t *ownerPrivacy, platform::host::Services &services)
{
    return EngineDataPtr(new WasapiAudio::Data(ownerPrivacy, services));
}

} // namespace zolv::engine
