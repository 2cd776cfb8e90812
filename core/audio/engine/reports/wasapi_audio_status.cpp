/*
 * Builds the engine's status report from atomics and the posted plans, with one set of templates
 * serving two forms: a QJsonObject and ready text. engineReport drives it, writing engine-wide
 * members first, then one entry per output binding, then the inputs, and last the percentiles and
 * latencies that depend on what those walks found. No lock is taken and values are loaded one by
 * one, so a report can mix neighbouring moments. Where two members must agree, the value is loaded
 * once into a local.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/reports/copy_policy_report.h"
#include "core/audio/engine/reports/json_members.h"
#include "core/audio/engine/reports/json_report_text.h"
#include "core/audio/engine/reports/stream_report.h"
#include "core/audio/engine/reports/timing_report.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

// Frames divided by this give milliseconds: at 48 frames per ms, 480 frames are 10 ms. It applies
// to engine-rate counts; device-rate counts go through streamFramesToMs.
constexpr double kEngineFramesPerMs = kEngineSampleRate / 1000.0;
// Width of one histogram bin, so bin 0 ends at 50 us and bin 3 at 200 us. It must match the width
// used to fill processHistogram, or the reported percentiles are scaled wrongly.
constexpr double kHistogramBinUs = 50.0;
// Command batch budgets passed to the timing evidence: 2 ms in exclusive mode, 5 ms otherwise.
constexpr std::uint64_t kExclusiveBudgetUs = 2000;
constexpr std::uint64_t kSharedBudgetUs = 5000;
// Reported as a fixed figure, not a measurement. The scope text in scheduledDeferrals also says 20
// ms, so the two have to change together.
constexpr double kMaxDeferralWaitMs = 20.0;
// The resampler delays by 32 frames: 32 / 48 ms at the engine rate.
constexpr double kResamplerDelayFrames = 32.0;
// 32 / 48 is about 0.667 ms. The input's resampler is not covered by this, since its delay is
// counted at the device's rate.
constexpr double kEngineResamplerLatencyMs = kResamplerDelayFrames / kEngineFramesPerMs;
// Largest reported deviation from 1.0 in either direction, which is 2000 ppm. Output and input
// corrections are both clamped to it.
constexpr double kRatioLimit = 0.002;

// Keys, generations and positions are written as strings because a JSON number read as a double is
// exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
QString decimal(std::uint64_t value)
{
    return QString::number(value);
}

// Stands in where a plan is in force but has no entry to show for the monitor, the live output or
// the primary input.
template <typename Members>
typename Members::Object disconnected()
{
    Members report;
    report.insert(QStringLiteral("connected"), false);
    return report.object();
}

// Clamps before converting: 1.0005 gives 500 ppm, while 1.01 is first cut to 1.002 and gives 2000
// ppm.
double ratioToPpm(double ratio)
{
    return (std::clamp(ratio, 1.0 - kRatioLimit, 1.0 + kRatioLimit) - 1.0) * 1000000.0;
}

// The caller must have checked ownerWord and ownerState, as both are dereferenced here. The word
// and the state are each loaded once, so every member derived from them describes the same pair of
// values.
template <typename Members>
typename Members::Object nativeSafety(const WasapiAudio::Data &engine)
{
    const std::uint64_t word = engine.ownerWord->load();
    const std::uint32_t state = engine.ownerState->state.load();
    // Compares bits 8 to 31 and ignores the low byte, which does not belong to the token. Word
    // 0x500 and state 0x502 differ by 0x002, which the mask clears, so they match; state 0x602
    // leaves 0x300 and does not.
    const bool sameToken = ((std::uint32_t(word) ^ state) & 0xFFFFFF00u) == 0;
    Members safety;
    safety.insert(QStringLiteral("session"), decimal(engine.ownerState->ownerId));
    safety.insert(QStringLiteral("instance"), decimal(engine.ownerState->generation));
    // Drops the same low byte: state 0x502 reports token 5. A 24-bit value fits a double exactly,
    // so no string is needed.
    safety.insert(QStringLiteral("token"), double(state >> 8));
    safety.insert(QStringLiteral("active"), owner::phaseOf(state) == owner::kPhaseArmed);
    safety.insert(QStringLiteral("healthy"), owner::stepOf(state) == owner::kStepQuiet);
    // Admission is open when the word carries no flag, the low five bits of the state equal the
    // armed phase with nothing else set among them, and both tokens match. This is stricter than
    // "active", which tests the phase alone.
    safety.insert(QStringLiteral("admissionOpen"),
                  ownership::flagsOf(word) == 0 && (state & 0x1F) == owner::kPhaseArmed && sameToken);
    safety.insert(QStringLiteral("acknowledgedUserPanic"), engine.acknowledgedUserPanic.load() != 0);
    safety.insert(QStringLiteral("appliedGeneration"), decimal(engine.appliedGeneration.load()));
    safety.insert(QStringLiteral("appliedSequence"), decimal(engine.appliedSequence.load()));
    return safety.object();
}

// The upper edge of the histogram bin that holds the percentile target; the worst time for the
// open-ended last bin.
double percentileUpperUs(const std::array<std::uint64_t, kProcessHistogramBins> &bins, std::uint64_t target,
                         std::uint64_t worstUs)
{
    std::uint64_t sum = 0;
    // Adds up the bins until the target rank is reached. With counts 90, 9 and 1 at the front of
    // the histogram, target 99 is met in bin 1 and gives 100 us; target 100 is met in bin 2 and
    // gives 150 us. The last bin has no upper edge, hence the worst time there.
    for (std::size_t bin = 0; bin < bins.size(); ++bin) {
        sum += bins[bin];
        if (sum >= target)
            return bin + 1 == bins.size() ? double(worstUs) : double(bin + 1) * kHistogramBinUs;
    }
    // Reached when the bins hold fewer samples than the target. The caller derives its targets
    // from the sum of these same bins.
    return 0.0;
}

// Copies the histogram before ranking, so that the total and both percentile walks see the same
// counts while blocks may still be recorded. The worst time and the block counters are loaded
// apart and can be slightly newer.
template <typename Members>
void addProcessPercentiles(const WasapiAudio::Data &engine, Members &report)
{
    std::array<std::uint64_t, kProcessHistogramBins> bins{};
    std::uint64_t total = 0;
    for (std::size_t bin = 0; bin < bins.size(); ++bin) {
        bins[bin] = engine.processHistogram[bin].load();
        total += bins[bin];
    }
    const std::uint64_t worstUs = engine.processWorstUs.load();
    double p99 = 0.0;
    double p999 = 0.0;
    // With no samples both percentiles stay 0.
    if (total > 0) {
        // Rounds 99 % of the total up in integers. Splitting off the thousands keeps the
        // multiplication from overflowing for large totals. For 1234 blocks: 1 * 990 + (234 * 990
        // + 999) / 1000 = 990 + 232 = 1222, the ceiling of 1221.66.
        std::uint64_t target99 = (total / 1000) * 990 + ((total % 1000) * 990 + 999) / 1000;
        // A target of 0 would be met by the first bin even when that bin is empty. A total of 1
        // already yields 1 above, so this is a floor for the rank rather than a usual case.
        target99 = std::max<std::uint64_t>(target99, 1);
        // For 1234 blocks this is the ceiling of 1232.766, so 1233. Below 1000 blocks the target
        // equals the total, and the figure then describes the bin of the slowest block.
        const auto target999 = std::uint64_t(std::ceil(double(total) * 0.999));
        p99 = percentileUpperUs(bins, target99, worstUs);
        p999 = percentileUpperUs(bins, target999, worstUs);
    }
    report.insert(QStringLiteral("processP99UpperUs"), p99);
    report.insert(QStringLiteral("processBlocks"), double(engine.processBlocks.load()));
    report.insert(QStringLiteral("processP999UpperUs"), p999);
    report.insert(QStringLiteral("processHistogramResolutionUs"), kHistogramBinUs);
    report.insert(QStringLiteral("processWorstUs"), double(worstUs));
    report.insert(QStringLiteral("processBudgetMisses"), double(engine.processBudgetMisses.load()));
}

// The counters are strings and the wait limit is a number, so a reader has to parse the two
// differently.
template <typename Members>
typename Members::Object scheduledDeferrals(const WasapiAudio::Data &engine)
{
    Members deferrals;
    deferrals.insert(QStringLiteral("requestedFramesDeferred"), decimal(engine.requestedFramesDeferred.load()));
    deferrals.insert(QStringLiteral("bursts"), decimal(engine.bursts.load()));
    deferrals.insert(QStringLiteral("maximumWaitMs"), kMaxDeferralWaitMs);
    deferrals.insert(QStringLiteral("expiredWaits"), decimal(engine.expiredWaits.load()));
    deferrals.insert(QStringLiteral("scope"),
                     QStringLiteral("Windows scheduled primary input; short-tail demand stays in engineRemainder for "
                                    "at most two native packets / 20 ms; then only microphone re-primes"));
    return deferrals.object();
}

template <typename Members>
typename Members::Object blockFrames(const WasapiAudio::Data &engine)
{
    // Loaded once and used both as "max" and as the cap on "min", so a report never shows a
    // minimum above its maximum, whatever the smallest-block counter holds at that moment.
    const std::uint32_t largest = engine.largestBlockFrames.load();
    Members frames;
    frames.insert(QStringLiteral("min"), double(std::min(engine.smallestBlockFrames.load(), largest)));
    frames.insert(QStringLiteral("max"), double(largest));
    frames.insert(QStringLiteral("last"), double(engine.lastBlockFrames.load()));
    frames.insert(QStringLiteral("capacity"), double(kMaxBlockFrames));
    return frames.object();
}

// Details of a path's last short supply. The members are loaded one after another, and the
// constant combinedAtomicSnapshot = false tells readers that they may come from different events
// and should not be balanced against each other.
template <typename Members>
typename Members::Object outputShortSupply(const OutputShortSupply &supply)
{
    Members record;
    record.insert(QStringLiteral("availableEngineFrames"), double(supply.availableEngineFrames.load()));
    record.insert(QStringLiteral("consumedEngineFrames"), double(supply.consumedEngineFrames.load()));
    record.insert(QStringLiteral("requestedNativeFrames"), double(supply.requestedNativeFrames.load()));
    record.insert(QStringLiteral("packetRemainingNativeFrames"), double(supply.packetRemainingNativeFrames.load()));
    record.insert(QStringLiteral("producedNativeFrames"), double(supply.producedNativeFrames.load()));
    record.insert(QStringLiteral("queuedDriverFrames"), double(supply.queuedDriverFrames.load()));
    record.insert(QStringLiteral("lastPushEngineFrames"), double(supply.lastPushEngineFrames.load()));
    record.insert(QStringLiteral("lastPushAgeUs"), double(supply.lastPushAgeUs.load()));
    record.insert(QStringLiteral("correctionPpm"), supply.correctionPpm.load());
    record.insert(QStringLiteral("combinedAtomicSnapshot"), false);
    record.insert(QStringLiteral("nativePacketGapUs"), double(supply.nativePacketGapUs.load()));
    record.insert(QStringLiteral("previousNativePacketFrames"), double(supply.previousNativePacketFrames.load()));
    record.insert(QStringLiteral("previousNativePacketGapUs"), double(supply.previousNativePacketGapUs.load()));
    return record.object();
}

// The processing latency of a binding's mix: the monitor's preview delay and protection limiter,
// or what the installed graph records for the mix (0 without a graph).
double dspLatencyFrames(const WasapiAudio::Data &engine, const OutputBinding &binding)
{
    // A main monitor returns here, so its figure never includes the graph's latency for its mix
    // key.
    if (binding.mainMonitor != 0)
        return double(engine.monitorPreviewDelayFrames.load()) + double(engine.monitorProtectionLatencyFrames.load());
    // The graph is dereferenced below, so this test has to come first.
    if (engine.installedGraph == nullptr)
        return 0.0;
    // A negative latency from the graph is reported as 0.
    return double(std::max(engine.graphBlock->mixLatencyFrames(*engine.installedGraph, binding.mixKey), 0));
}

// Accepts a null path, which counts as not connected. engineReport asks the same question when it
// picks the live entry, so both places use one definition.
bool outputConnected(const WasapiAudio::Data &engine, const OutputPath *path)
{
    return engine.running.load() != 0 && path != nullptr && path->running.load() != 0 && path->startFlag.load() != 0;
}

// The entry has two parts: what the binding alone can tell, which is written for every binding,
// and the path's figures, which need a path. Readers must expect the second part to be absent.
template <typename Members>
typename Members::Object outputEntry(const WasapiAudio::Data &engine, const OutputBinding &binding, const OutputPath *path)
{
    Members entry;
    addStreamClientMembers(entry, engine, path != nullptr ? path->stream.get() : nullptr);
    const bool connected = outputConnected(engine, path);
    const double latency = dspLatencyFrames(engine, binding);
    entry.insert(QStringLiteral("connected"), connected);
    entry.insert(QStringLiteral("deviceId"), binding.endpointId);
    entry.insert(QStringLiteral("mix"), decimal(binding.mixKey));
    entry.insert(QStringLiteral("left"), binding.left);
    entry.insert(QStringLiteral("right"), binding.right);
    entry.insert(QStringLiteral("monitor"), binding.mainMonitor != 0);
    entry.insert(QStringLiteral("localMonitor"), binding.additionalMonitor != 0);
    entry.insert(QStringLiteral("dspLatencyFrames"), latency);
    entry.insert(QStringLiteral("dspLatencyMs"), latency / kEngineFramesPerMs);
    // Without a path the entry ends with the latency members and says connected = false.
    // Everything below dereferences the path.
    if (path == nullptr)
        return entry.object();
    const OutputSupplyStats &supply = path->supply;
    // The lane ring holds interleaved stereo float frames at the engine rate.
    const double buffered = double(path->lane.queued() / (2 * sizeof(float)));
    // A fill limit of 0 means that the base target applies. It is loaded once, so the value tested
    // is the value reported.
    const std::uint64_t currentTarget = path->fillLimit.load();
    const double target = double(currentTarget != 0 ? currentTarget : path->baseTarget.load(std::memory_order_relaxed));
    entry.insert(QStringLiteral("hresult"), double(path->lastResult.load()));
    // The lane is measured in bytes and a stereo float frame takes 8 of them, so 3840 queued bytes
    // are 480 frames, or 10 ms at the engine rate.
    entry.insert(QStringLiteral("softwareBufferedFrames"), buffered);
    entry.insert(QStringLiteral("softwareBufferedMs"), buffered / kEngineFramesPerMs);
    entry.insert(QStringLiteral("softwareTargetFrames"), target);
    entry.insert(QStringLiteral("softwareTargetMs"), target / kEngineFramesPerMs);
    entry.insert(QStringLiteral("correctionPpm"), ratioToPpm(supply.ratio.load()));
    entry.insert(QStringLiteral("deviceMarginFrames"), double(path->deviceMarginFrames.load(std::memory_order_relaxed)));
    entry.insert(QStringLiteral("overflowCount"), double(path->overflowCount.load()));
    entry.insert(QStringLiteral("rebufferCount"), double(supply.rebufferCount.load()));
    entry.insert(QStringLiteral("backlogTrimCount"), double(supply.backlogTrimCount.load()));
    entry.insert(QStringLiteral("backlogDroppedFrames"), double(supply.backlogDroppedFrames.load()));
    entry.insert(QStringLiteral("primeSkipCount"), double(supply.primeSkipCount.load()));
    entry.insert(QStringLiteral("primeSkippedFrames"), double(supply.primeSkippedFrames.load()));
    entry.insert(QStringLiteral("settleSkipCount"), double(supply.settleSkipCount.load()));
    entry.insert(QStringLiteral("settleSkippedFrames"), double(supply.settleSkippedFrames.load()));
    entry.insert(QStringLiteral("primingSilentFrames"), double(supply.primingSilentFrames.load()));
    entry.insert(QStringLiteral("unattachedSilentFrames"), double(supply.unattachedSilentFrames.load()));
    entry.insert(QStringLiteral("starvedFrames"), double(supply.starvedFrames.load()));
    entry.insert(QStringLiteral("primingRequiredFrames"), double(supply.primingRequiredFrames.load()));
    entry.insert(QStringLiteral("maxPrimingRequiredFrames"), double(supply.maxPrimingRequiredFrames.load()));
    // Two separate counters read at two moments; a flush that happens in between can make them
    // differ.
    entry.insert(QStringLiteral("flushRequested"), double(path->laneResetCounter.load()));
    entry.insert(QStringLiteral("flushCompleted"), double(path->confirmedCounter.load()));
    entry.insert(QStringLiteral("sharedHardResetCount"), double(supply.sharedHardResetCount.load()));
    entry.insert(QStringLiteral("sharedSilentFlushCount"), double(supply.sharedSilentFlushCount.load()));
    entry.insert(QStringLiteral("sharedDeferredRefillFrames"), double(supply.sharedDeferredRefillFrames.load()));
    entry.insert(QStringLiteral("sharedDeferredRefillCount"), double(supply.sharedDeferredRefillCount.load()));
    entry.insert(QStringLiteral("lastShortSupply"), outputShortSupply<Members>(supply.lastShortSupply));
    return entry.object();
}

// First-frame timestamps and device positions as the capture thread last recorded them. Two
// members ending in "Valid" qualify the last timestamp and the last age, so readers should check
// them before using those values.
template <typename Members>
typename Members::Object nativeTimeline(const CaptureTimingStats &timing)
{
    Members timeline;
    // Position and time go out as strings to keep all 64 bits; the counters below are plain
    // numbers.
    timeline.insert(QStringLiteral("lastDevicePosition"), decimal(timing.lastDevicePosition.load()));
    timeline.insert(QStringLiteral("lastQpc100ns"), decimal(timing.lastQpc100ns.load()));
    timeline.insert(QStringLiteral("lastFlags"), double(timing.lastFlags.load()));
    timeline.insert(QStringLiteral("lastTimestampValid"), timing.lastTimestampValid.load() != 0);
    timeline.insert(QStringLiteral("timestampErrors"), double(timing.timestampErrors.load()));
    timeline.insert(QStringLiteral("unflaggedPositionGapFrames"), double(timing.unflaggedPositionGapFrames.load()));
    timeline.insert(QStringLiteral("flaggedPositionGapFrames"), double(timing.flaggedPositionGapFrames.load()));
    timeline.insert(QStringLiteral("positionBacksteps"), double(timing.positionBacksteps.load()));
    timeline.insert(QStringLiteral("nativeTimeBacksteps"), double(timing.nativeTimeBacksteps.load()));
    timeline.insert(QStringLiteral("nativeGapWorstUs"), double(timing.nativeGapWorstUs.load()));
    timeline.insert(QStringLiteral("lastFirstFrameAgeUs"), double(timing.lastFirstFrameAgeUs.load()));
    timeline.insert(QStringLiteral("lastFirstFrameAgeValid"), timing.lastFirstFrameAgeValid.load() != 0);
    timeline.insert(QStringLiteral("worstFirstFrameAgeUs"), double(timing.worstFirstFrameAgeUs.load()));
    timeline.insert(QStringLiteral("futureTimestamps"), double(timing.futureTimestamps.load()));
    timeline.insert(QStringLiteral("scope"), QStringLiteral("API first-frame timestamp to packet release; includes "
                                                            "native buffering; not Zolv-added or physical roundtrip "
                                                            "latency"));
    return timeline.object();
}

template <typename Members>
typename Members::Object capturePackets(const InputPath &path)
{
    // The capture thread's own packet rhythm, the one record it keeps.
    const CaptureTimingStats &packets = path.captureTiming;
    // Loaded once, so the reported count is the same one that divides the interval total below.
    const std::uint64_t count = packets.packetCount.load();
    Members record;
    record.insert(QStringLiteral("count"), double(count));
    record.insert(QStringLiteral("lastFrames"), double(packets.lastPacketFrames.load()));
    record.insert(QStringLiteral("maxFrames"), double(packets.maxPacketFrames.load()));
    record.insert(QStringLiteral("lastGapUs"), double(packets.lastPacketIntervalUs.load()));
    // N packets have N - 1 gaps: 5 packets with 40000 us between them in total give a mean of
    // 10000 us. Below two packets there is no gap, and the test also keeps the unsigned count - 1
    // from being 0 or wrapping around.
    record.insert(QStringLiteral("meanGapUs"),
                  count >= 2 ? double(packets.packetIntervalTotalUs.load()) / double(count - 1) : 0.0);
    record.insert(QStringLiteral("worstGapUs"), double(packets.maxPacketIntervalUs.load()));
    record.insert(QStringLiteral("combinedAtomicSnapshot"), false);
    record.insert(QStringLiteral("nativeTimeline"), nativeTimeline<Members>(path.captureTiming));
    return record.object();
}

// Some names appear twice with different meanings: in the outer record consumedNativeFrames,
// requestedEngineFrames and producedEngineFrames come from the short supply itself, in
// "sincePrime" from the totals kept since the last prime.
template <typename Members>
typename Members::Object inputShortSupply(const InputShortSupply &supply)
{
    const InputSincePrime &since = supply.sincePrime;
    Members sincePrime;
    sincePrime.insert(QStringLiteral("elapsedUs"), double(since.elapsedUs.load()));
    sincePrime.insert(QStringLiteral("initialNativeFrames"), double(since.initialNativeFrames.load()));
    sincePrime.insert(QStringLiteral("initialEngineRequest"), double(since.initialEngineRequest.load()));
    sincePrime.insert(QStringLiteral("capturePackets"), double(since.capturePackets.load()));
    sincePrime.insert(QStringLiteral("consumedNativeFrames"), double(since.consumedNativeFrames.load()));
    sincePrime.insert(QStringLiteral("requestedEngineFrames"), double(since.requestedEngineFrames.load()));
    sincePrime.insert(QStringLiteral("producedEngineFrames"), double(since.producedEngineFrames.load()));
    sincePrime.insert(QStringLiteral("initialCapturePackets"), double(since.initialCapturePackets.load()));
    Members record;
    record.insert(QStringLiteral("availableNativeFrames"), double(supply.availableNativeFrames.load()));
    record.insert(QStringLiteral("consumedNativeFrames"), double(supply.consumedNativeFrames.load()));
    record.insert(QStringLiteral("requestedEngineFrames"), double(supply.requestedEngineFrames.load()));
    record.insert(QStringLiteral("producedEngineFrames"), double(supply.producedEngineFrames.load()));
    record.insert(QStringLiteral("scratchExhausted"), supply.scratchExhausted.load());
    record.insert(QStringLiteral("correctionPpm"), supply.correctionPpm.load());
    record.insert(QStringLiteral("packetAgeUs"), double(supply.packetAgeUs.load()));
    record.insert(QStringLiteral("combinedAtomicSnapshot"), false);
    record.insert(QStringLiteral("sincePrime"), sincePrime.object());
    return record.object();
}

// Frames of a stream at its own rate in milliseconds; 0 without a usable rate.
double streamFramesToMs(const StreamClient *stream, double frames)
{
    // Uses the device's rate because input buffers hold device frames: 441 frames at 44100 Hz are
    // 10 ms. The rate of 0 is caught here as it would be the divisor.
    if (stream == nullptr || stream->format == nullptr || stream->format->nSamplesPerSec == 0)
        return 0.0;
    return frames * 1000.0 / double(stream->format->nSamplesPerSec);
}

// The stream's sample rate, 0 without a stream or format (as its report leaves it out).
double streamRate(const StreamClient *stream)
{
    // The 0 means "unknown" to resamplerLatency, which then reports no input delay.
    return stream != nullptr && stream->format != nullptr ? double(stream->format->nSamplesPerSec) : 0.0;
}

// Null when the capture has no path or the path has no stream; streamRate and streamFramesToMs
// both accept that.
const StreamClient *inputStream(const InputCapture &capture)
{
    const InputPath *path = capture.path.get();
    return path != nullptr ? path->stream.get() : nullptr;
}

// Writes into an object the caller still holds open. It fills the entries of "inputs" and also the
// primary "input" object, to which the engine's own counters are added afterwards.
template <typename Members>
void addInputEntryMembers(Members &entry, const WasapiAudio::Data &engine, const InputBinding &binding,
                          const InputCapture &capture, const InputLane &lane)
{
    const InputPath *path = capture.path.get();
    const StreamClient *stream = inputStream(capture);
    addStreamClientMembers(entry, engine, stream);
    entry.insert(QStringLiteral("deviceId"), binding.endpointId);
    entry.insert(QStringLiteral("source"), decimal(binding.sourceKey));
    entry.insert(QStringLiteral("left"), binding.left);
    entry.insert(QStringLiteral("right"), binding.right);
    // The peaks and the binding members are the lane's own. The buffer, counter and packet figures
    // below belong to the capture and its path, so lanes of one capture report the same sources
    // and must not be added up.
    entry.insert(QStringLiteral("peak"), Members::pair(double(lane.peakLeft.load()), double(lane.peakRight.load())));
    entry.insert(QStringLiteral("privacySensitive"), true);
    // The null test comes before the path's flags are read. A capture must be wanted, running and
    // started, and the engine running, to count as connected.
    const bool connected = engine.running.load() != 0 && path != nullptr && path->captureWanted.load() != 0 &&
                           path->running.load() != 0 && path->started.load() != 0;
    entry.insert(QStringLiteral("connected"), connected);
    // Without a path the entry stops here, so hresult, buffer figures and counters are absent
    // rather than 0.
    if (path == nullptr)
        return;
    // The device lane's ring is the path's capture ring, in device frames.
    const std::uint32_t frameBytes = stream != nullptr && stream->format != nullptr ? stream->format->nBlockAlign : 0;
    // The division is in whole bytes and drops a partial frame: 1922 bytes at 4 bytes per frame
    // are 480 frames. Without a format the frame size is 0, and 0 is reported instead of dividing
    // by it.
    const double buffered = frameBytes > 0 ? double(path->captureRing.queued() / frameBytes) : 0.0;
    const double target = double(capture.softwareTargetFrames);
    const InputSupplyStats &supply = capture.supply;
    entry.insert(QStringLiteral("hresult"), double(path->lastResult.load()));
    entry.insert(QStringLiteral("softwareBufferedFrames"), buffered);
    entry.insert(QStringLiteral("softwareTargetFrames"), target);
    // Both durations use the stream's own rate, unlike the output entries, which divide by engine
    // frames per ms.
    entry.insert(QStringLiteral("softwareBufferedMs"), streamFramesToMs(stream, buffered));
    entry.insert(QStringLiteral("softwareTargetMs"), streamFramesToMs(stream, target));
    // The engine thread's mirror of its ratio: the ratio itself is that thread's alone.
    entry.insert(QStringLiteral("correctionPpm"),
                 std::clamp(capture.ratioPpm.load(), -kRatioLimit * 1000000.0, kRatioLimit * 1000000.0));
    entry.insert(QStringLiteral("overflowCount"), double(path->overflowCount.load()));
    entry.insert(QStringLiteral("rebufferCount"), double(supply.rebufferCount.load()));
    entry.insert(QStringLiteral("underrunFrames"), double(supply.underrunFrames.load()));
    entry.insert(QStringLiteral("primingFrames"), double(supply.primingFrames.load()));
    entry.insert(QStringLiteral("backlogTrimCount"), double(supply.backlogTrimCount.load()));
    entry.insert(QStringLiteral("backlogDroppedFrames"), double(supply.backlogDroppedFrames.load()));
    entry.insert(QStringLiteral("primeSkipCount"), double(supply.primeSkipCount.load()));
    entry.insert(QStringLiteral("primeSkippedFrames"), double(supply.primeSkippedFrames.load()));
    entry.insert(QStringLiteral("settleSkipCount"), double(supply.settleSkipCount.load()));
    entry.insert(QStringLiteral("settleSkippedFrames"), double(supply.settleSkippedFrames.load()));
    // Constant, because the bindings and captures passed to this function come from an input plan.
    entry.insert(QStringLiteral("capturePath"), QStringLiteral("input-plan"));
    entry.insert(QStringLiteral("capturePackets"), capturePackets<Members>(*path));
    entry.insert(QStringLiteral("lastShortSupply"), inputShortSupply<Members>(supply.lastShortSupply));
}

template <typename Members>
typename Members::Object inputEntry(const WasapiAudio::Data &engine, const InputBinding &binding,
                                    const InputCapture &capture, const InputLane &lane)
{
    Members entry;
    addInputEntryMembers(entry, engine, binding, capture, lane);
    return entry.object();
}

// The engine's own counters of the primary input, when no plan serves it.
template <typename Members>
void addPrimaryInputCounters(const WasapiAudio::Data &engine, Members &input)
{
    const double buffered = double(engine.softwareBufferedFrames.load());
    const double target = double(engine.softwareTargetFrames.load());
    const platform::host::HRESULT result = engine.previousHresult.load();
    // Several of these names were already written by addInputEntryMembers when the plan has a
    // microphone entry. The call therefore has to come second, for the engine's own values to be
    // the later ones.
    input.insert(QStringLiteral("primingFrames"), double(engine.primingFrames.load()));
    input.insert(QStringLiteral("rebufferCount"), double(engine.rebufferCount.load()));
    input.insert(QStringLiteral("softwareBufferedFrames"), buffered);
    input.insert(QStringLiteral("softwareTargetFrames"), target);
    input.insert(QStringLiteral("correctionPpm"), engine.correctionPpm.load());
    input.insert(QStringLiteral("hresult"), double(result));
    // A negative HRESULT is a failure. This can only mark the input as disconnected; success says
    // nothing about the connection and leaves the member alone.
    if (result < 0)
        input.insert(QStringLiteral("connected"), false);
    // The durations need the capture stream's rate, so without a format they are left out here.
    const StreamClient *stream = engine.captureStream.get();
    if (stream != nullptr && stream->format != nullptr) {
        input.insert(QStringLiteral("softwareBufferedMs"), streamFramesToMs(stream, buffered));
        input.insert(QStringLiteral("softwareTargetMs"), streamFramesToMs(stream, target));
    }
}

template <typename Members>
typename Members::Object resamplerLatency(const WasapiAudio::Data &engine, double inputRate, bool liveConnected)
{
    // Live resampling counts as in use when a live output is connected or the transport is
    // attached, so the delay can be reported with no live device at all.
    const bool liveInUse = liveConnected || engine.transportAttached.load() != 0;
    Members latency;
    // The delay is 32 frames at the device's rate: about 0.726 ms at 44100 Hz and 0.667 ms at
    // 48000 Hz. An unknown rate arrives as 0 and reports 0 instead of dividing by it.
    latency.insert(QStringLiteral("input"), inputRate >= 1.0 ? kResamplerDelayFrames * 1000.0 / inputRate : 0.0);
    latency.insert(QStringLiteral("monitor"), kEngineResamplerLatencyMs);
    latency.insert(QStringLiteral("live"), liveInUse ? kEngineResamplerLatencyMs : 0.0);
    latency.insert(QStringLiteral("externalSource"), kEngineResamplerLatencyMs);
    return latency.object();
}

// The whole report, made by `Members`; each entry of "inputs" also into `inputEntries` when given.
template <typename Members>
typename Members::Object engineReport(const WasapiAudio::Data &engine,
                                      std::vector<typename Members::Object> *inputEntries)
{
    using Object = typename Members::Object;
    // Mode 1 is exclusive low latency; any other value takes the shared names and limits in this
    // function.
    const bool exclusiveLowLatency = engine.mode.load() == 1;
    // Loaded once, as the period, the nominal block and the maximum block below must describe the
    // same block size.
    const std::uint32_t nominalBlock = engine.nominalBlockFrames.load();

    Members report;
    report.insert(QStringLiteral("backend"), QStringLiteral("WASAPI event-driven"));
    report.insert(QStringLiteral("running"), engine.running.load() != 0);
    report.insert(QStringLiteral("hresult"), double(engine.hresult.load()));
    report.insert(QStringLiteral("processedFrames"), double(engine.processedFrames.load()));
    report.insert(QStringLiteral("meterDrops"), double(engine.meterDrops.load()));
    report.insert(QStringLiteral("analysisDrops"), double(engine.analysisDrops.load()));
    // nativeSafety dereferences both pointers, so the member is left out unless both exist.
    if (engine.ownerWord && engine.ownerState)
        report.insert(QStringLiteral("nativeSafety"), nativeSafety<Members>(engine));
    report.insert(QStringLiteral("previewGain"), double(engine.previewGain.load()));
    report.insert(QStringLiteral("sessionOnly"), engine.sessionOnly.load() != 0);
    report.insert(QStringLiteral("sessionRoutingReady"), engine.sessionRoutingReady.load() != 0);
    report.insert(QStringLiteral("monitorSafety"), monitorCopyPolicy<Members>(engine));
    report.insert(QStringLiteral("mode"), exclusiveLowLatency ? QStringLiteral("exclusive-low-latency")
                                                              : QStringLiteral("shared"));
    report.insert(QStringLiteral("multipleOutputPairsPerEndpoint"), engine.mode.load() == 0);
    report.insert(QStringLiteral("monitorProtectionLatencyFrames"),
                  double(engine.monitorProtectionLatencyFrames.load()));
    report.insert(QStringLiteral("monitorPreviewDelayFrames"), double(engine.monitorPreviewDelayFrames.load()));
    report.insert(QStringLiteral("mmcss"), engine.mmcss.load() != 0);
    report.insert(QStringLiteral("worstCallbackUs"), double(engine.worstCallbackUs.load()));
    report.insert(QStringLiteral("deadlineMisses"), double(engine.deadlineMisses.load()));

    const std::uint64_t budgetUs = exclusiveLowLatency ? kExclusiveBudgetUs : kSharedBudgetUs;
    // Each braced group fills a TimingTriple by position: count, worst ticks, over limit. All
    // three have the same type, so swapped values would still compile. The worst values are in
    // ticks and need qpcFrequency to become durations.
    report.insert(QStringLiteral("timingEvidence"),
                  timingEvidence<Members>(engine.qpcFrequency, budgetUs,
                                          {engine.commandBatches.load(), engine.worstBatchTicks.load(),
                                           engine.batchesOverBudget.load()},
                                          {engine.wakeSamples.load(), engine.worstWakeLatenessTicks.load(),
                                           engine.wakesOverPeriodLate.load()},
                                          {engine.completionSamples.load(), engine.worstCompletionLatenessTicks.load(),
                                           engine.completionDeadlineMisses.load()},
                                          engine.lateWakes.load(), engine.skippedNominalPeriods.load()));

    // Starting values for an engine without an output plan: the reports of its direct monitor and
    // live streams. A posted output plan replaces them below.
    Object monitor = streamClient<Members>(engine, engine.monitorStream.get());
    Object live = streamClient<Members>(engine, engine.liveStream.get());
    bool liveConnected = engine.liveStream != nullptr && engine.running.load() != 0;

    typename Members::Array outputs;
    // A key that is not in the table and an entry with a null plan are treated alike: "outputs"
    // stays empty and the clock and block members are left out.
    const auto outputPlan = engine.outputPlans.find(engine.postedOutputPlanKey);
    if (outputPlan != engine.outputPlans.end() && outputPlan->second) {
        const OutputPlan &plan = *outputPlan->second;
        report.insert(QStringLiteral("clock"), QStringLiteral("independent-high-resolution-timer"));
        // At 48 frames per ms, a nominal block of 240 frames is a period of 5 ms.
        report.insert(QStringLiteral("periodMs"), double(nominalBlock) / kEngineFramesPerMs);
        report.insert(QStringLiteral("nominalBlockFrames"), double(nominalBlock));
        // A nominal block shorter than the usual one is its own maximum; otherwise the maximum is
        // 256 frames.
        report.insert(QStringLiteral("maxBlockFrames"), nominalBlock < kNominalBlockFrames ? double(nominalBlock) : 256.0);
        report.insert(QStringLiteral("fastMonitorTimingFallback"), engine.fastMonitorTimingFallback.load() != 0);
        // 192 frames are 4 ms and 256 frames about 5.33 ms at the engine rate.
        report.insert(QStringLiteral("maxBurstFrames"), exclusiveLowLatency ? 192.0 : 256.0);
        // With a plan in force the direct streams no longer speak for the monitor and live
        // outputs, so both start as disconnected and stay so if no binding claims them.
        monitor = disconnected<Members>();
        live = monitor;
        liveConnected = false;
        for (std::size_t index = 0; index < plan.bindings.size(); ++index) {
            const OutputBinding &binding = plan.bindings[index];
            // Bindings and paths are paired by index. The path list may be shorter, and a binding
            // beyond its end is still reported, with a null path.
            const OutputPath *path = index < plan.paths.size() ? plan.paths[index].get() : nullptr;
            const Object entry = outputEntry<Members>(engine, binding, path);
            outputs.append(entry);
            // The last main monitor wins; the first connected live binding wins, else the last one.
            if (binding.mainMonitor != 0) {
                // A main monitor binding is never considered for "live", even if it carries the
                // live mix key.
                monitor = entry;
            } else if (binding.mixKey == engine.liveMixKey && !liveConnected) {
                // With live bindings A disconnected, B connected and C connected, A is taken
                // first, B replaces it, and C is skipped as liveConnected is then set.
                live = entry;
                liveConnected = outputConnected(engine, path);
            }
        }
    }
    report.insert(QStringLiteral("monitor"), monitor);
    report.insert(QStringLiteral("live"), live);
    report.insert(QStringLiteral("outputs"), outputs);

    // The primary input's report: the microphone's entry of the input plan (the last one), else
    // {connected: false} when the plan serves the primary input, else the capture stream's; with the
    // engine's own counters when no plan serves it.
    typename Members::Array inputs;
    // The plan can list inputs without taking over the primary one; replacesDirectInput decides
    // that. The two cases lead to different "input" objects below.
    const auto inputPlan = engine.inputPlans.find(engine.postedInputPlanKey);
    const bool planServesPrimary = inputPlan != engine.inputPlans.end() && inputPlan->second &&
                                   inputPlan->second->replacesDirectInput != 0;
    // Borrowed pointers into the posted plan, set together when the microphone is found, so
    // testing micBinding is enough for all three.
    const InputBinding *micBinding = nullptr;
    const InputCapture *micCapture = nullptr;
    const InputLane *micLane = nullptr;
    Object micEntry;
    if (inputPlan != engine.inputPlans.end() && inputPlan->second) {
        const InputPlan &plan = *inputPlan->second;
        // Matches every binding against every lane of every capture by source key. A binding
        // without a matching lane yields no entry, and one matched by several lanes yields
        // several.
        for (const InputBinding &binding : plan.bindings) {
            for (const auto &capture : plan.captures) {
                if (!capture)
                    continue;
                for (const auto &lane : capture->lanes) {
                    if (!lane || lane->sourceKey != binding.sourceKey)
                        continue;
                    const Object entry = inputEntry<Members>(engine, binding, *capture, *lane);
                    inputs.append(entry);
                    // Filled in the same order as "inputs", so index i in both refers to the same
                    // entry.
                    if (inputEntries != nullptr)
                        inputEntries->push_back(entry);
                    // Later matches overwrite earlier ones, and the entry is kept so that it can
                    // be reused as "input" without reading the atomics again.
                    if (binding.sourceKey == engine.microphoneSourceKey) {
                        micBinding = &binding;
                        micCapture = capture.get();
                        micLane = lane.get();
                        micEntry = entry;
                    }
                }
            }
        }
        // Counts the plan's paths rather than its bindings; several bindings can be served by one
        // capture.
        report.insert(QStringLiteral("captureWorkers"), double(plan.paths.size()));
    }
    report.insert(QStringLiteral("inputs"), inputs);
    report.insert(QStringLiteral("inputTopologyChanges"), double(engine.inputTopologyChanges.load()));
    // The rate follows the source that "input" describes: the microphone's stream if the plan has
    // one, the direct capture stream if no plan serves the primary input. It stays 0 when the plan
    // serves it but has no microphone entry.
    double inputRate = 0.0;
    if (micBinding != nullptr)
        inputRate = streamRate(inputStream(*micCapture));
    else if (!planServesPrimary)
        inputRate = streamRate(engine.captureStream.get());
    if (!planServesPrimary) {
        Members input;
        // micEntry is already a finished object, so the members are written again into an open one
        // that can still take the engine's counters. The values are loaded anew and may differ
        // slightly from the entry in "inputs".
        if (micBinding != nullptr)
            addInputEntryMembers(input, engine, *micBinding, *micCapture, *micLane);
        else
            addStreamClientMembers(input, engine, engine.captureStream.get());
        addPrimaryInputCounters(engine, input);
        report.insert(QStringLiteral("input"), input.object());
    } else {
        // Here "input" is the very entry listed in "inputs", without the engine's own counters.
        report.insert(QStringLiteral("input"), micBinding != nullptr ? micEntry : disconnected<Members>());
    }

    addProcessPercentiles(engine, report);
    report.insert(QStringLiteral("inputScheduledDeferrals"), scheduledDeferrals<Members>(engine));
    report.insert(QStringLiteral("processBlockFrames"), blockFrames<Members>(engine));
    report.insert(QStringLiteral("virtualOutputFailed"), engine.transportFailed.load() != 0);
    // Has to follow both plan walks, since they settle the input rate and whether a live output is
    // connected.
    report.insert(QStringLiteral("resamplerLatencyMs"), resamplerLatency<Members>(engine, inputRate, liveConnected));
    // Constant: the latencies in this report are worked out from frame counts and rates, not
    // measured through the hardware.
    report.insert(QStringLiteral("physicalLatencyMeasured"), false);
    return report.object();
}

} // namespace

// Needs no separate input entries, hence the null list; they are still part of the "inputs" array.
QJsonObject WasapiAudio::status() const
{
    return engineReport<JsonMembers>(*m_data, nullptr);
}

// Same report as status(), made as text, plus the text of each input entry on its own so that a
// caller can use one without parsing the whole.
WasapiAudio::StatusText WasapiAudio::statusText() const
{
    StatusText report;
    std::vector<JsonReportText::Object> inputs;
    // The list is filled during this call, so it must be read after it.
    JsonReportText::Object made = engineReport<JsonReportText>(*m_data, &inputs);
    report.text = std::move(made.text);
    report.view = std::move(made.view);
    report.inputTexts.reserve(inputs.size());
    // Taken by non-const reference so that each text can be moved out; the list is local and not
    // used again.
    for (JsonReportText::Object &input : inputs)
        report.inputTexts.push_back(std::move(input.text));
    return report;
}

} // namespace zolv::engine
