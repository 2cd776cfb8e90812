#include "core/audio/engine/engine_data.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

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

static_assert(std::is_trivially_copyable_v<MeterSnapshot>);

namespace {

constexpr std::size_t kCacheLineBytes = 64;

// The bytes of `from` from offset `begin` up to offset `end`, put at the same place in `to`.
void copyBytes(const MeterSnapshot &from, MeterSnapshot &to, std::size_t begin, std::size_t end)
{
    std::memcpy(reinterpret_cast<char *>(&to) + begin, reinterpret_cast<const char *>(&from) + begin, end - begin);
}

template <std::size_t N>
void copyRecords(const std::array<session::graph::StageMeterRecord, N> &from,
                 std::array<session::graph::StageMeterRecord, N> &to, std::uint64_t count)
{
    std::copy_n(from.begin(), std::min<std::uint64_t>(count, N), to.begin());
}

void prefetchBytes(const void *begin, std::size_t bytes)
{
    const auto *first = static_cast<const char *>(begin);
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLineBytes)
        __builtin_prefetch(first + offset);
    __builtin_prefetch(first + bytes - 1);
}

// The id and both level quartets of the first `count` records.
template <std::size_t N>
void prefetchRecordLevels(const std::array<session::graph::StageMeterRecord, N> &records, std::uint64_t count)
{
    constexpr std::size_t kLevelBytes = offsetof(session::graph::StageMeterRecord, output)
        + sizeof(session::graph::StageMeterRecord::output);
    for (std::size_t index = 0; index < std::min<std::uint64_t>(count, N); ++index)
        prefetchBytes(&records[index], kLevelBytes);
}

} // namespace

void copyMeterSnapshot(const MeterSnapshot &from, MeterSnapshot &to)
{
    copyBytes(from, to, 0, offsetof(MeterSnapshot, channelMeters));
    copyRecords(from.channelMeters, to.channelMeters, from.channelMeterCount);
    copyRecords(from.mixMeters, to.mixMeters, from.mixMeterCount);
    copyRecords(from.sendMeters, to.sendMeters, from.sendMeterCount);
    copyBytes(from, to, offsetof(MeterSnapshot, channelMeterCount), sizeof(MeterSnapshot));
}

void prefetchMergedFields(const MeterSnapshot &snapshot, const MeterSnapshot &counts)
{
    // The identity, frame count, strip outputs and peaks, then the lists' counts and entries.
    prefetchBytes(&snapshot, offsetof(MeterSnapshot, monitorStrip));
    prefetchBytes(&snapshot.monitorStrip.output, sizeof snapshot.monitorStrip.output);
    prefetchBytes(&snapshot.liveStrip.output, sizeof snapshot.liveStrip.output);
    prefetchBytes(&snapshot.sourcePeaks, offsetof(MeterSnapshot, monitorStageLatency) - offsetof(MeterSnapshot, sourcePeaks));
    prefetchBytes(&snapshot.channelMeterCount, 3 * sizeof snapshot.channelMeterCount);
    prefetchRecordLevels(snapshot.channelMeters, counts.channelMeterCount);
    prefetchRecordLevels(snapshot.mixMeters, counts.mixMeterCount);
    prefetchRecordLevels(snapshot.sendMeters, counts.sendMeterCount);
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
