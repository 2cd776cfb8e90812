/*
 * Decides, from channel and send meters, when the chain of a finished effect may go. Each call
 * advances two frame marks per slot, the first sight of the tail and the start of silence, and 0
 * means a mark is not set.
 */
#include "apps/engine/faults/effect_tail_watchdog.h"

#include "core/audio/engine/block/meter_snapshot.h"

#include <algorithm>

namespace zolv::engine {

namespace {

struct TailReading {
    std::int32_t maxLatency = 0;
    float peak = 0.0f;
    bool matched = false;
};

template <typename Records>
void readEntries(const Records &records, std::uint64_t count, const std::vector<std::uint64_t> &keys,
                 TailReading &reading)
{
    // The reported count is capped at the array's size, so it can't lead past the end.
    const std::size_t limit = std::size_t(std::min<std::uint64_t>(count, records.size()));
    for (std::size_t k = 0; k < limit; ++k) {
        const auto &entry = records[k];
        if (std::find(keys.begin(), keys.end(), entry.id) == keys.end())
            continue;
        // Tells silence apart from having no meter at all, where the peak is 0 too.
        reading.matched = true;
        reading.maxLatency = std::max(reading.maxLatency, entry.latency);
        reading.peak = std::max({reading.peak, entry.output.peakLeft, entry.output.peakRight});
    }
}

} // namespace

std::vector<std::uint64_t> EffectTailWatchdog::advance(SoundEffectSlots &effectSlots, const EffectPlaybackSlots &playback,
                                                      const MeterSnapshot &meters, std::uint64_t frames)
{
    std::vector<std::uint64_t> finished;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        SoundEffectSlot &slot = effectSlots[n];
        if (!slot.active || playback[n].playing)
            continue;
        TailReading reading;
        readEntries(meters.channelMeters, meters.channelMeterCount, slot.channelKeys, reading);
        readEntries(meters.sendMeters, meters.sendMeterCount, slot.sendKeys, reading);
        if (!reading.matched || frames == 0)
            continue;
        if (slot.tailSeenAtFrame == 0)
            slot.tailSeenAtFrame = frames;
        if (reading.peak > kSilencePeak) {
            // One audible reading restarts the silence count, while the first sight stays.
            slot.silentSinceFrame = 0;
            continue;
        }
        if (slot.silentSinceFrame == 0)
            slot.silentSinceFrame = frames;
        const std::uint64_t latency = std::uint64_t(std::int64_t(reading.maxLatency));
        // With the tail seen at 100000, silence from 130000, latency 480 and a tail of 48000, the
        // second condition holds from 148480 and the first from 154000, so release comes at
        // 154000.
        if (frames - slot.silentSinceFrame >= kSilentFrames && frames - slot.tailSeenAtFrame >= latency + slot.tailFrames) {
            finished.push_back(slot.key);
            slot = SoundEffectSlot();
        }
    }
    return finished;
}

} // namespace zolv::engine
