#include "core/audio/engine/engine_data.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

struct RunWeights {
    double older = 1.0;
    double newer = 1.0;
};

// One level quartet of a run: peaks by maximum, RMS as the root of the frame-weighted mean square.
template <typename Quartet>
void mergeLevels(const Quartet &older, Quartet &newer, RunWeights weights)
{
    const double total = weights.older + weights.newer;
    const auto rms = [&](float a, float b) {
        return float(std::sqrt((double(a) * a * weights.older + double(b) * b * weights.newer) / total));
    };
    newer.peakLeft = std::max(older.peakLeft, newer.peakLeft);
    newer.peakRight = std::max(older.peakRight, newer.peakRight);
    newer.rmsLeft = rms(older.rmsLeft, newer.rmsLeft);
    newer.rmsRight = rms(older.rmsRight, newer.rmsRight);
}

// Each newer entry meets the older entry of the same identity: at the same index first, else the
// first one in the older list. Entries without a partner keep their own levels.
template <std::size_t N>
void mergeEntries(const std::array<session::graph::StageMeterRecord, N> &older, std::uint64_t olderCount,
                  std::array<session::graph::StageMeterRecord, N> &newer, std::uint64_t newerCount,
                  RunWeights weights)
{
    olderCount = std::min<std::uint64_t>(olderCount, N);
    newerCount = std::min<std::uint64_t>(newerCount, N);
    for (std::uint64_t i = 0; i < newerCount; ++i) {
        const session::graph::StageMeterRecord *partner = nullptr;
        if (i < olderCount && older[i].id == newer[i].id)
            partner = &older[i];
        for (std::uint64_t j = 0; !partner && j < olderCount; ++j)
            if (older[j].id == newer[i].id)
                partner = &older[j];
        if (!partner)
            continue;
        mergeLevels(partner->input, newer[i].input, weights);
        mergeLevels(partner->output, newer[i].output, weights);
    }
}

template <std::size_t N>
void maxElementwise(const std::array<float, N> &older, std::array<float, N> &newer)
{
    for (std::size_t i = 0; i < N; ++i)
        newer[i] = std::max(older[i], newer[i]);
}

} // namespace

void mergeMeterSnapshots(const MeterSnapshot &older, MeterSnapshot &newer)
{
    const RunWeights weights{older.blockFrames ? double(older.blockFrames) : 1.0,
                             newer.blockFrames ? double(newer.blockFrames) : 1.0};
    mergeLevels(older.monitorStrip.output, newer.monitorStrip.output, weights);
    mergeLevels(older.liveStrip.output, newer.liveStrip.output, weights);
    maxElementwise(older.sourcePeaks, newer.sourcePeaks);
    newer.monitorPeak = std::max(older.monitorPeak, newer.monitorPeak);
    newer.livePeak = std::max(older.livePeak, newer.livePeak);
    maxElementwise(older.channelPeaks, newer.channelPeaks);
    mergeEntries(older.channelMeters, older.channelMeterCount, newer.channelMeters, newer.channelMeterCount, weights);
    mergeEntries(older.mixMeters, older.mixMeterCount, newer.mixMeters, newer.mixMeterCount, weights);
    mergeEntries(older.sendMeters, older.sendMeterCount, newer.sendMeters, newer.sendMeterCount, weights);
    newer.blockFrames = std::uint32_t(std::uint64_t(weights.older + weights.newer));
}

namespace {

// Empties the first `count` records of a list; the others are left as they are.
template <std::size_t N>
void clearRecords(std::array<session::graph::StageMeterRecord, N> &records, std::uint64_t count)
{
    std::fill_n(records.begin(), std::min<std::uint64_t>(count, N), session::graph::StageMeterRecord{});
}

// Empties every field and, of each record list, the first `channels`, `mixes` and `sends` records.
MeterSnapshot &clearSnapshot(MeterSnapshot &snapshot, std::uint64_t channels, std::uint64_t mixes,
                             std::uint64_t sends)
{
    snapshot.framePosition = 0;
    snapshot.bindingKey = 0;
    snapshot.appliedSequence = 0;
    snapshot.blockFrames = 0;
    snapshot.micMuted = 0;
    snapshot.muted = 0;
    snapshot.monitorStrip = {};
    snapshot.liveStrip = {};
    snapshot.sourcePeaks.fill(0.0f);
    snapshot.monitorPeak = 0.0f;
    snapshot.livePeak = 0.0f;
    snapshot.channelPeaks.fill(0.0f);
    snapshot.monitorStageLatency = 0;
    snapshot.liveLatency = 0;
    snapshot.monitorLatency = 0;
    // A default meter record is the empty one: levels 0, loudness readings at minus infinity.
    clearRecords(snapshot.channelMeters, channels);
    clearRecords(snapshot.mixMeters, mixes);
    clearRecords(snapshot.sendMeters, sends);
    snapshot.channelMeterCount = 0;
    snapshot.mixMeterCount = 0;
    snapshot.sendMeterCount = 0;
    snapshot.analysisProbe = {};
    snapshot.duckProbe = {};
    return snapshot;
}

} // namespace

MeterSnapshot &WasapiAudio::Data::resetMeterSnapshot(MeterSnapshot &snapshot)
{
    return clearSnapshot(snapshot, session::kGraphMaximumChannels, session::kGraphMaximumMixes,
                         session::kGraphMaximumSends);
}

MeterSnapshot &WasapiAudio::Data::recycleMeterSnapshot(MeterSnapshot &snapshot)
{
    return clearSnapshot(snapshot, snapshot.channelMeterCount, snapshot.mixMeterCount, snapshot.sendMeterCount);
}

} // namespace zolv::engine
