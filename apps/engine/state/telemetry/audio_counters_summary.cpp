/*
 * Reduces a state document to one compact JSON line of counters under a fixed byte limit. The copy
 * helpers act as a whitelist: a member reaches the result by being named here and having the
 * expected form, so unknown members and free text fall away. buildAudioIoDiagnostics first asks
 * the limiter, then builds the fixed part with empty arrays, measures it, and spends the remaining
 * bytes on inputs, outputs and sources in that order. One budget and one truncated flag pass by
 * reference through those steps, so a long earlier list leaves less room for a later one.
 */
#include "apps/engine/state/telemetry/audio_counters_summary.h"

#include "apps/engine/state/writing/state_json.h"
#include "core/session/common/string_hash.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace zolv::engine {

namespace {

constexpr int kSummarySchemaVersion = 1;

// A missing member, or one that is not an object, yields an empty object. Callers can therefore
// copy from nested members without checking first: the copy helpers find nothing in it and add
// nothing.
QJsonObject objectMember(const QJsonObject &source, const char *name)
{
    return source.value(QLatin1String(name)).toObject();
}

// Measures with the same compact form as the final document, so the budget counts UTF-8 bytes
// rather than characters. The object {"index":0} counts as 11.
qsizetype compactLength(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

bool isDecimalCounter(const QString &text)
{
    // The length test comes first, so a long string is refused before its characters are walked.
    // Twenty digits are enough for the largest unsigned 64-bit value, 18446744073709551615.
    if (text.isEmpty() || text.size() > kCountersMaximumDecimalDigits)
        return false;
    // The conversion below ignores surrounding whitespace, so it cannot be the only test.
    // Comparing with the ASCII digits also refuses signs and the digits of other scripts.
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    // Twenty digits can still be too large: 18446744073709551616 passes the checks above and fails
    // here. Leading zeros are accepted, so "007" counts as a decimal counter.
    bool fits = false;
    text.toULongLong(&fits, 10);
    return fits;
}

// Works for a missing source too, giving an empty object, so the caller can insert the result
// unconditionally.
QJsonObject capturePackets(const QJsonObject &source)
{
    QJsonObject packets;
    copyFiniteNumbers(packets, source, {"count", "observedFrames", "publishedFrames", "lastFrames", "maxFrames",
                                        "lastGapUs", "meanGapUs", "worstGapUs"});
    copyBooleans(packets, source, {"combinedAtomicSnapshot"});
    // The timeline appears only when the source has it, so a reader can tell an absent timeline
    // from one whose members were all refused, which is written as an empty object.
    if (source.contains(QStringLiteral("nativeTimeline"))) {
        const QJsonObject timelineSource = objectMember(source, "nativeTimeline");
        QJsonObject timeline;
        copyDecimalStrings(timeline, timelineSource, {"lastDevicePosition", "lastQpc100ns"});
        copyFiniteNumbers(timeline, timelineSource,
                          {"lastFlags", "timestampErrors", "unflaggedPositionGapFrames", "flaggedPositionGapFrames",
                           "positionBacksteps", "nativeTimeBacksteps", "nativeGapWorstUs", "lastFirstFrameAgeUs",
                           "worstFirstFrameAgeUs", "futureTimestamps"});
        copyBooleans(timeline, timelineSource, {"lastTimestampValid", "lastFirstFrameAgeValid"});
        packets.insert(QStringLiteral("nativeTimeline"), timeline);
    }
    return packets;
}

// Unlike the native timeline of the capture packets, "realtime" is inserted even when the source
// lacks it; it is then an empty object.
QJsonObject producerTiming(const QJsonObject &source)
{
    QJsonObject timing;
    copyFiniteNumbers(timing, source, {"qosSetResult", "wakeSamples", "worstWakeLatenessUs", "wakesOverPeriodLate",
                                       "worstCommandUs", "commandsOverPeriod", "worstDispatchWorkUs",
                                       "dispatchesOverPeriod", "catchupResets", "catchupResetThresholdFrames"});
    copyAllowedString(timing, source, "qosClass", {"user-interactive", "other"});
    const QJsonObject realtimeSource = objectMember(source, "realtime");
    QJsonObject realtime;
    copyFiniteNumbers(realtime, realtimeSource,
                      {"bootstrapAttempts", "policySetResult", "policyGetResult", "joinResult", "lastStartResult",
                       "lastFinishResult", "intervalStarts", "intervalFinishes", "intervalErrors", "leaveCount",
                       "releaseCount", "policyRestoreResult"});
    copyBooleans(realtime, realtimeSource, {"kernelPolicyVerified", "joined"});
    timing.insert(QStringLiteral("realtime"), realtime);
    return timing;
}

// Sets `truncated` when stages are cut off and otherwise leaves it alone, so a loss noted earlier
// by the caller is kept.
QJsonObject worstProcessTrace(const QJsonObject &source, bool &truncated)
{
    QJsonObject trace;
    copyFiniteNumbers(trace, source, {"wallUs", "threadCpuUs", "frames"});
    copyDecimalStrings(trace, source, {"atProcessedFrame"});
    const QJsonArray stagesSource = source.value(QStringLiteral("stages")).toArray();
    // With seven stages in the source, the first five are looked at and the flag is set. The cut
    // is by position, before the names are checked, so an unknown stage among the first five still
    // uses up a place.
    if (stagesSource.size() > kCountersMaximumStages)
        truncated = true;
    QJsonArray stages;
    for (qsizetype k = 0; k < std::min(stagesSource.size(), kCountersMaximumStages); ++k) {
        const QJsonObject stageSource = stagesSource.at(k).toObject();
        QJsonObject stage;
        copyAllowedString(stage, stageSource, "stage",
                          {"physical-input", "legacy-sources-effects", "session-dsp-and-application-sources",
                           "device-routing", "meter-and-analysis-publication"});
        // copyAllowedString adds the name only if it is on the list, so its absence marks an
        // unknown or missing stage. Timings without a name could not be attributed, so the whole
        // entry is dropped; this does not set `truncated`.
        if (!stage.contains(QStringLiteral("stage")))
            continue;
        copyFiniteNumbers(stage, stageSource, {"wallUs", "threadCpuUs"});
        stages.append(stage);
    }
    trace.insert(QStringLiteral("stages"), stages);
    return trace;
}

// Builds the part of "audioIo" that does not grow with the number of devices. Optional sections
// are inserted only when the source has them; the others are written even if empty, which keeps
// the basic shape the same from one summary to the next.
QJsonObject audioIoSummary(const QJsonObject &source, bool &truncated)
{
    QJsonObject audio;
    copyFiniteNumbers(audio, source, {"hresult", "processedFrames", "meterDrops", "analysisDrops", "periodMs",
                                      "nominalBlockFrames", "processBlocks", "processWorstUs", "processP99UpperUs",
                                      "processP999UpperUs", "processBudgetMisses", "deadlineMisses",
                                      "monitorProtectionLatencyFrames", "monitorPreviewDelayFrames"});
    copyAllowedString(audio, source, "mode", {"shared", "exclusive-low-latency"});
    copyBooleans(audio, source, {"running", "sessionRoutingReady", "virtualOutputFailed"});
    if (source.contains(QStringLiteral("resamplerLatencyMs"))) {
        QJsonObject resampler;
        copyFiniteNumbers(resampler, objectMember(source, "resamplerLatencyMs"),
                          {"input", "monitor", "live", "externalSource"});
        audio.insert(QStringLiteral("resamplerLatencyMs"), resampler);
    }
    const QJsonObject nativeSource = objectMember(source, "nativeSafety");
    QJsonObject native;
    copyDecimalStrings(native, nativeSource, {"session", "instance", "appliedGeneration", "appliedSequence"});
    copyBooleans(native, nativeSource, {"active", "healthy", "admissionOpen", "acknowledgedUserPanic"});
    audio.insert(QStringLiteral("nativeSafety"), native);
    if (source.contains(QStringLiteral("monitorSafety"))) {
        const QJsonObject safetySource = objectMember(source, "monitorSafety");
        QJsonObject safety;
        copyAllowedString(safety, safetySource, "policy", {"allow-copy", "protect"});
        copyBooleans(safety, safetySource, {"blocked", "previewBlocked", "additionalMonitorBlocked", "localCopyOmitted",
                                            "copyPresent", "originalPlaybackManaged"});
        audio.insert(QStringLiteral("monitorSafety"), safety);
    }
    audio.insert(QStringLiteral("producerTiming"), producerTiming(objectMember(source, "producerTiming")));
    audio.insert(QStringLiteral("worstProcessTrace"), worstProcessTrace(objectMember(source, "worstProcessTrace"), truncated));
    QJsonObject blockFrames;
    copyFiniteNumbers(blockFrames, objectMember(source, "processBlockFrames"), {"min", "max", "last", "capacity"});
    audio.insert(QStringLiteral("processBlockFrames"), blockFrames);
    // Empty arrays hold the places of the device lists, so that their names and brackets are
    // already counted when buildAudioIoDiagnostics measures the summary. It replaces them with the
    // filled lists at the end.
    audio.insert(QStringLiteral("inputs"), QJsonArray());
    audio.insert(QStringLiteral("outputs"), QJsonArray());
    return audio;
}

// The id goes in as the decimal text of its 64-bit hash, never as itself. The same id gives the
// same number in each summary, so a source can be followed across summaries.
QJsonObject sourceSummary(const QString &sourceId, const QJsonObject &entry)
{
    QJsonObject summary{{QStringLiteral("source"), decimalText(session::fnv1a64(sourceId))}};
    copyBooleans(summary, entry, {"online"});
    // "online" comes from the entry itself, while the rest is read from its "status" object and
    // laid flat in the summary. The "status" of the summary is the string inside that object, not
    // the object.
    const QJsonObject status = objectMember(entry, "status");
    copyBooleans(summary, status, {"active", "selected", "captureNeedsRestart", "captureNeedsUserAction",
                                   "systemSelectionReady"});
    copyDecimalStrings(summary, status, {"systemSelectionRevision"});
    copyAllowedString(summary, status, "nativeCaptureMode",
                      {"system-process-selection", "application-process", "device-loopback"});
    copyFiniteNumbers(summary, status, {"captureHresult", "receivedFrames", "bufferedSeconds", "capacitySeconds",
                                        "droppedFrames", "underruns", "nonZeroFrames", "ingressRejectedFrames"});
    copyAllowedString(summary, status, "lastIngressFailure",
                      {"invalid-request", "no-active-sessions", "identity-changed", "unsupported",
                       "incomplete-audio-sessions", "incomplete-inventory", "external-preference",
                       "policy-unavailable", "external-session"});
    // This list and the one for "captureState" overlap but differ: "playing" is accepted here and
    // not there, "capturing" there and not here. A state added to the engine must be added to the
    // right list, or it is left out of the summary without a sign.
    copyAllowedString(summary, status, "status",
                      {"starting", "stopped", "playing", "buffering", "ended", "error", "offline", "waiting"});
    copyAllowedString(summary, status, "captureState",
                      {"starting", "stopped", "error", "capturing", "offline", "ended"});
    copyAllowedString(summary, status, "admissionState", {"preparing", "admitted", "inactive"});
    return summary;
}

// Passes each device's position to `build`, so the index in a summary refers to the state's own
// array. If the second of three devices does not fit, the result holds indexes 0 and 2. Devices
// past the limit are ignored without setting the flag; the caller checks the array sizes for that.
void appendDevices(QJsonArray &destination, const QJsonArray &devices,
                   QJsonObject (*build)(const QJsonObject &, int), qsizetype &budget, bool &truncated)
{
    for (qsizetype k = 0; k < std::min(devices.size(), kCountersMaximumDevices); ++k)
        appendWithinBudget(destination, build(devices.at(k).toObject(), int(k)), budget, truncated);
}

} // namespace

bool DiagnosticsRateLimiter::admit(std::uint64_t steadyNs)
{
    // The comparison with the last time must come before the subtraction, which is unsigned and
    // would wrap to a huge interval if the clock were behind. After an admission at 20 s, 34.9 s
    // is refused and 35 s is admitted. A refusal does not move the recorded time, so frequent
    // calls cannot postpone the next admission. The first call is admitted at any time, zero
    // included.
    if (m_hasLast && (steadyNs < m_lastNs || steadyNs - m_lastNs < kMinimumIntervalNs))
        return false;
    m_hasLast = true;
    m_lastNs = steadyNs;
    return true;
}

DiagnosticsRateLimiter &processDiagnosticsRateLimiter()
{
    // Created on the first call and kept until the process ends, so all callers share one recorded
    // time. The language makes the creation thread-safe, but not the calls to admit.
    static DiagnosticsRateLimiter limiter;
    return limiter;
}

// A name missing from the source leaves the destination as it was, so a default inserted
// beforehand survives. The other copy helpers behave the same way.
void copyFiniteNumbers(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QJsonValue value = source.value(QLatin1String(name));
        // JSON has no form for infinity or NaN, so such a value is left out. Numbers held as text
        // are not doubles and are left out too.
        if (value.isDouble() && std::isfinite(value.toDouble()))
            destination.insert(QLatin1String(name), value);
    }
}

void copyBooleans(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QJsonValue value = source.value(QLatin1String(name));
        if (value.isBool())
            destination.insert(QLatin1String(name), value);
    }
}

void copyDecimalStrings(QJsonObject &destination, const QJsonObject &source, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QJsonValue value = source.value(QLatin1String(name));
        // The original string is inserted, not the converted number, so large counters keep all
        // their digits even for readers that hold JSON numbers as doubles, which are exact only up
        // to 2^53.
        if (value.isString() && isDecimalCounter(value.toString()))
            destination.insert(QLatin1String(name), value);
    }
}

// The comparison is exact and case-sensitive. Text outside the list is dropped rather than
// replaced, which keeps arbitrary strings of the state out of the summary.
void copyAllowedString(QJsonObject &destination, const QJsonObject &source, const char *name,
                       std::initializer_list<const char *> allowed)
{
    const QJsonValue value = source.value(QLatin1String(name));
    // The length limit applies before the list is searched, so an entry longer than 64 characters
    // added to a list would never match.
    if (!value.isString() || value.toString().size() > kCountersMaximumEnumeratedLength)
        return;
    for (const char *candidate : allowed) {
        if (value.toString() == QLatin1String(candidate)) {
            destination.insert(QLatin1String(name), value);
            return;
        }
    }
}

void appendWithinBudget(QJsonArray &destination, const QJsonObject &element, qsizetype &budget, bool &truncated)
{
    const qsizetype length = compactLength(element);
    // Strictly shorter, because the separator needs a byte as well. With 300 bytes left, an
    // element of 299 fits and leaves 0, while one of 300 is refused. The budget therefore never
    // goes from positive to negative.
    if (length < budget) {
        destination.append(element);
        budget -= length + 1;
    } else {
        // The budget stays as it was, so a smaller element that comes later can still be taken.
        truncated = true;
    }
}

// The three nested objects are written even when the input lacks them, so a reader finds them in
// each input summary, possibly empty. The "source" member is kept only if it is a decimal string.
QJsonObject buildCaptureTimingDiagnostics(const QJsonObject &input, int index)
{
    QJsonObject summary{{QStringLiteral("index"), index}};
    copyDecimalStrings(summary, input, {"source"});
    copyFiniteNumbers(summary, input,
                      {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
                       "softwareBufferedFrames", "softwareTargetFrames", "softwareBufferedMs", "softwareTargetMs",
                       "correctionPpm", "underrunFrames", "overflowCount", "rebufferCount", "discontinuities",
                       "primingFrames", "backlogTrimCount", "backlogDroppedFrames", "inputPhaseAllowanceFrames",
                       "inputPhaseAllowanceMs", "flushRequested", "flushCompleted", "driverLatencyMs",
                       "driverLatencyHresult", "bufferFrames", "bufferMs", "endpointBufferCapacityMs"});
    copyBooleans(summary, input, {"exclusive", "connected", "inputTargetCapacityLimited", "privacyMuted", "captureFailure"});
    summary.insert(QStringLiteral("capturePackets"), capturePackets(objectMember(input, "capturePackets")));
    const QJsonObject timingSource = objectMember(input, "captureTiming");
    QJsonObject timing;
    copyDecimalStrings(timing, timingSource, {"lastArrivalNs", "lastHostTicks"});
    copyFiniteNumbers(timing, timingSource, {"lastGapUs", "worstGapUs", "sampleDiscontinuities", "missingNativeSamples",
                                             "overlappingNativeSamples"});
    copyBooleans(timing, timingSource, {"combinedAtomicSnapshot"});
    summary.insert(QStringLiteral("captureTiming"), timing);
    const QJsonObject shortageSource = objectMember(input, "lastShortage");
    QJsonObject shortage;
    copyDecimalStrings(shortage, shortageSource, {"atEngineFrame"});
    copyFiniteNumbers(shortage, shortageSource,
                      {"availableNativeFrames", "consumedNativeFrames", "requestedEngineFrames", "producedEngineFrames",
                       "arrivalAgeUs", "lastGapUs", "worstGapUs", "callbackCount", "missingNativeSamples"});
    copyBooleans(shortage, shortageSource, {"combinedAtomicSnapshot"});
    summary.insert(QStringLiteral("lastShortage"), shortage);
    return summary;
}

QJsonObject buildOutputTimingDiagnostics(const QJsonObject &output, int index)
{
    // "countersAdditive" is a constant of the summary, not a reading of the output; the state
    // cannot change it.
    QJsonObject summary{{QStringLiteral("index"), index}, {QStringLiteral("countersAdditive"), false}};
    copyDecimalStrings(summary, output, {"mix"});
    copyFiniteNumbers(summary, output,
                      {"sampleRate", "channels", "periodFrames", "periodMs", "maximumFrames", "left", "right", "hresult",
                       "overflowCount", "outputUnderrunFrames", "outputUnderrunCallbacks", "outputPrimingSilentFrames",
                       "outputQueuedFramesBeforeCallback", "outputTargetFrames", "softwareBufferedFrames",
                       "softwareTargetFrames", "softwareBufferedMs", "softwareTargetMs", "correctionPpm",
                       "rebufferCount", "backlogTrimCount", "backlogDroppedFrames", "primingSilentFrames",
                       "unattachedSilentFrames", "starvedFrames", "driverLatencyMs", "driverLatencyHresult",
                       "bufferFrames", "bufferMs", "endpointBufferCapacityMs", "endpointQueuedAfterFrames",
                       "endpointQueuedAfterMs", "dspLatencyFrames", "dspLatencyMs"});
    copyBooleans(summary, output, {"exclusive", "endpointQueueMeasured", "connected", "monitor", "localMonitor"});
    copyAllowedString(summary, output, "nativeFailureReason",
                      {"none", "device-change", "callback-overlap", "buffer-layout", "input-nonfinite",
                       "input-overflow", "output-packet", "output-overflow", "output-nonfinite", "callback-window",
                       "lane-clock", "converted-nonfinite", "unspecified"});
    const QJsonObject callbackSource = objectMember(output, "outputCallbackTiming");
    QJsonObject callback;
    copyFiniteNumbers(callback, callbackSource,
                      {"observations", "nativeFrames", "overPeriodCallbacks", "sampleDiscontinuities", "missingSamples",
                       "overlappingSamples", "invalidSampleTimes", "sampleBaselineResets", "invalidHostTimes",
                       "hostBaselineResets", "invalidDurations", "droppedObservations", "firstSampleTime",
                       "lastSampleTime", "hostTimeNumer", "hostTimeDenom"});
    copyDecimalStrings(callback, callbackSource,
                       {"lastEntryNs", "lastExitNs", "lastGapNs", "worstGapNs", "lastDurationNs", "worstDurationNs",
                        "pairedTimeEpoch", "firstHostTicks", "lastHostTicks"});
    copyBooleans(callback, callbackSource, {"pairedTimeValid", "combinedAtomicSnapshot"});
    summary.insert(QStringLiteral("outputCallbackTiming"), callback);
    const QJsonObject shortageSource = objectMember(output, "outputLastShortage");
    QJsonObject shortage;
    copyDecimalStrings(shortage, shortageSource,
                       {"callbackIndex", "arrivalNs", "publishedEngineFramesBefore", "consumedEngineFramesBefore"});
    copyFiniteNumbers(shortage, shortageSource,
                      {"requestedNativeFrames", "producedNativeFrames", "queuedEngineFramesBefore", "targetEngineFrames"});
    copyBooleans(shortage, shortageSource, {"flushPendingBefore", "combinedAtomicSnapshot"});
    summary.insert(QStringLiteral("outputLastShortage"), shortage);
    // Present only if the output reports it, unlike the callback, shortage and cleanup objects
    // around it, which are always written.
    if (output.contains(QStringLiteral("lastShortSupply"))) {
        const QJsonObject supplySource = objectMember(output, "lastShortSupply");
        QJsonObject supply;
        copyFiniteNumbers(supply, supplySource,
                          {"availableEngineFrames", "consumedEngineFrames", "requestedNativeFrames",
                           "packetRemainingNativeFrames", "producedNativeFrames", "queuedDriverFrames",
                           "lastPushEngineFrames", "lastPushAgeUs", "correctionPpm", "nativePacketGapUs",
                           "previousNativePacketFrames", "previousNativePacketGapUs"});
        copyBooleans(supply, supplySource, {"combinedAtomicSnapshot"});
        summary.insert(QStringLiteral("lastShortSupply"), supply);
    }
    const QJsonObject cleanupSource = objectMember(output, "outputBacklogCleanup");
    QJsonObject cleanup;
    copyFiniteNumbers(cleanup, cleanupSource,
                      {"events", "droppedFrames", "callbacks", "headerReads", "thresholdFrames", "afterTrimFrames"});
    copyDecimalStrings(cleanup, cleanupSource, {"cutoffFrames"});
    copyBooleans(cleanup, cleanupSource, {"pending", "combinedAtomicSnapshot"});
    summary.insert(QStringLiteral("outputBacklogCleanup"), cleanup);
    return summary;
}

QByteArray buildAudioIoDiagnostics(const QJsonObject &state, qint64 processId, qint64 wallTimeMs,
                                   std::uint64_t steadyNs, bool enabled, DiagnosticsRateLimiter &limiter)
{
    // The order matters: a disabled call returns before asking the limiter, so it does not use up
    // the interval for the next enabled one.
    if (!enabled || !limiter.admit(steadyNs))
        return {};
    bool truncated = false;
    const QJsonObject audioSource = objectMember(state, "audioIo");
    QJsonObject audio = audioIoSummary(audioSource, truncated);
    // The summary takes `audio` by value, so later inserts into `audio` do not reach it until the
    // object is inserted again below.
    QJsonObject summary{
        {QStringLiteral("schemaVersion"), kSummarySchemaVersion},
        {QStringLiteral("pid"), double(processId)},
        {QStringLiteral("generation"), QStringLiteral("unknown")},
        {QStringLiteral("wallTimeMs"), double(wallTimeMs)},
        {QStringLiteral("monotonicNs"), decimalText(steadyNs)},
        {QStringLiteral("audioIo"), audio},
        {QStringLiteral("sources"), QJsonArray()},
        {QStringLiteral("truncated"), false},
        {QStringLiteral("monotonicClock"), QStringLiteral("steady_clock")},
    };
    // Replaces the "unknown" set above if the state has a valid decimal generation; otherwise
    // "unknown" stays.
    copyDecimalStrings(summary, objectMember(state, "audioSafety"), {"generation"});
    copyBooleans(summary, state, {"running"});
    // Taken after the fixed members are in, since what is added later without being charged would
    // exceed the limit. If they take 2,700 bytes, 30,000 remain for the lists. Setting "truncated"
    // to true at the end is harmless to the count, as it is one byte shorter than false.
    qsizetype budget = kCountersByteBudget - compactLength(summary);

    const QJsonArray inputs = audioSource.value(QStringLiteral("inputs")).toArray();
    const QJsonArray outputs = audioSource.value(QStringLiteral("outputs")).toArray();
    if (inputs.size() > kCountersMaximumDevices || outputs.size() > kCountersMaximumDevices)
        truncated = true;
    QJsonArray inputSummaries;
    QJsonArray outputSummaries;
    appendDevices(inputSummaries, inputs, &buildCaptureTimingDiagnostics, budget, truncated);
    appendDevices(outputSummaries, outputs, &buildOutputTimingDiagnostics, budget, truncated);

    const QJsonObject sources = objectMember(objectMember(state, "sessionMeters"), "sources");
    if (sources.size() > kCountersMaximumSources)
        truncated = true;
    QJsonArray sourceSummaries;
    qsizetype visited = 0;
    // Skipped entries count as visited as well, because `continue` still runs the increments. At
    // most 32 entries are looked at, whether or not they end up in the summary.
    for (auto it = sources.begin(); it != sources.end() && visited < kCountersMaximumSources; ++it, ++visited) {
        if (it.key().isEmpty() || it.key().size() > kCountersMaximumSourceIdLength) {
            truncated = true;
            continue;
        }
        appendWithinBudget(sourceSummaries, sourceSummary(it.key(), it.value().toObject()), budget, truncated);
    }

    // Puts the filled lists in place of the empty ones; `audio` has to be complete before it goes
    // back into the summary.
    audio.insert(QStringLiteral("inputs"), inputSummaries);
    audio.insert(QStringLiteral("outputs"), outputSummaries);
    summary.insert(QStringLiteral("audioIo"), audio);
    summary.insert(QStringLiteral("sources"), sourceSummaries);
    summary.insert(QStringLiteral("truncated"), truncated);
    return QJsonDocument(summary).toJson(QJsonDocument::Compact);
}

} // namespace zolv::engine
