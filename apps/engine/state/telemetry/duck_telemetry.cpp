/*
 * Turns the engine's duck record into one JSON object keyed by the mix id, with readings only when
 * the record belongs to the inspected pair. The record identifies its pair by hashes, so the ids
 * are hashed and compared before a reading is used. An empty mix id gives an empty object, and a
 * foreign record gives an entry marked unavailable without readings.
 */
#include "apps/engine/state/telemetry/duck_telemetry.h"

#include "apps/engine/state/writing/state_json.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"

#include <algorithm>

namespace zolv::engine {

namespace {

// Indexes without a bounds check of its own, so count must be at most Size.
template <std::size_t Size>
QJsonArray pointsJson(const std::array<float, Size> &points, std::size_t count)
{
    QJsonArray list;
    for (std::size_t k = 0; k < count; ++k)
        list.append(finiteOrNull(points[k]));
    return list;
}

} // namespace

QJsonObject duckTelemetry(const QString &mixId, const QString &targetChannelId,
                          const session::graph::DuckProbe &record, bool running)
{
    if (mixId.isEmpty())
        return {};
    // The keys tell a reading of this pair from one of a pair inspected before.
    const std::uint64_t targetKey = targetChannelId.isEmpty() ? 0 : session::fnv1a64(targetChannelId);
    // With no target channel chosen, the key is 0 and matches a record whose channelId is 0.
    const bool available =
        running && record.matched && record.mixId == session::fnv1a64(mixId) && record.channelId == targetKey;
    QJsonObject telemetry{{QStringLiteral("available"), available},
                          {QStringLiteral("mixId"), mixId},
                          {QStringLiteral("targetChannelId"), targetChannelId}};
    if (available) {
        // Limits the recorded count to the array length that pointsJson relies on.
        const std::size_t count = std::size_t(std::min<std::uint64_t>(record.sampleCount, session::graph::kProbeSamples));
        const audio::DuckMeters &meters = record.telemetry;
        telemetry.insert(QStringLiteral("waveform"), pointsJson(record.sendSamples, count));
        telemetry.insert(QStringLiteral("sidechainWaveform"), pointsJson(record.keySamples, count));
        telemetry.insert(QStringLiteral("reductionDb"), finiteOrNull(meters.reductionDb));
        telemetry.insert(QStringLiteral("voiceProbability"), finiteOrNull(meters.voiceProbability));
        telemetry.insert(QStringLiteral("voiceAvailable"), meters.voiceAvailable != 0);
        telemetry.insert(QStringLiteral("triggered"), meters.triggered != 0);
        telemetry.insert(QStringLiteral("detectorDb"), finiteOrNull(meters.detectorDb));
    }
    return QJsonObject{{mixId, telemetry}};
}

} // namespace zolv::engine
