/*
 * Judges at each update whether the snapshot in the caller's copy is fresh, and blanks its levels
 * in place once the hold time has run out. The last frame position, its time and the held peaks
 * are shared between update() and clear(). Going stale leaves the entry counts and frame position
 * alone, whereas clear() replaces the whole snapshot.
 */
#include "apps/engine/faults/meter_freshness.h"

#include "core/audio/engine/block/meter_snapshot.h"

namespace zolv::engine {

namespace {

std::array<float, 14> peaksOf(const MeterSnapshot &meters)
{
    // Layout: 0 to 3 sources, 4 monitor, 5 live, 6 to 13 channels.
    std::array<float, 14> peaks{};
    for (std::size_t k = 0; k < 4; ++k)
        peaks[k] = meters.sourcePeaks[k];
    peaks[4] = meters.monitorPeak;
    peaks[5] = meters.livePeak;
    for (std::size_t k = 0; k < 8; ++k)
        peaks[6 + k] = meters.channelPeaks[k];
    return peaks;
}

template <typename Records>
void silenceEntries(Records &records, std::uint64_t count)
{
    // The count is clamped, so one larger than the array cannot index past its end.
    const std::size_t limit = std::size_t(std::min<std::uint64_t>(count, records.size()));
    for (std::size_t k = 0; k < limit; ++k) {
        records[k].input = {};
        records[k].output = {};
    }
}

} // namespace

void MeterFreshness::update(MeterSnapshot &meters, bool taken, std::int64_t nowNs)
{
    if (taken || meters.framePosition != m_lastMeterFrame) {
        m_lastMeterFrame = meters.framePosition;
        m_lastMeterAt = nowNs;
        m_heldPeaks = peaksOf(meters);
        return;
    }
    // Exactly 350000000 ns after the last fresh snapshot the levels still stand; one nanosecond
    // later they are blanked.
    if (m_lastMeterAt == 0 || nowNs - m_lastMeterAt <= kStaleAfterNs)
        return;
    m_heldPeaks.fill(0.0f);
    meters.sourcePeaks.fill(0.0f);
    meters.monitorPeak = 0.0f;
    meters.livePeak = 0.0f;
    meters.channelPeaks.fill(0.0f);
    meters.monitorStrip = {};
    meters.liveStrip = {};
    silenceEntries(meters.channelMeters, meters.channelMeterCount);
    silenceEntries(meters.mixMeters, meters.mixMeterCount);
    silenceEntries(meters.sendMeters, meters.sendMeterCount);
    // The telemetry records describe the last block only while blocks keep coming.
    meters.duckProbe.matched = false;
    meters.analysisProbe.matched = false;
}

void MeterFreshness::clear(MeterSnapshot &meters)
{
    meters = MeterSnapshot{};
    m_heldPeaks.fill(0.0f);
    m_lastMeterFrame = 0;
    m_lastMeterAt = 0;
}

} // namespace zolv::engine
