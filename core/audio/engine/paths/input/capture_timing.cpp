/*
 * Turns each captured packet's device position and timestamp into counts of gaps and backsteps and
 * the age of its first frame, and measures the packet rhythm separately from the times passed in.
 * A packet is compared with the valid one just before it, then replaces it as the stored pair.
 * That pair is published under a sequence number which readers check, and this relies on a single
 * writing thread.
 */
#include "core/audio/engine/paths/input/capture_timing.h"

#include "core/audio/engine/atomic_counters.h"

#include "platform/host/vocabulary/hresult.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace zolv::engine {

void CaptureTimingStats::record(std::uint32_t frames, std::uint32_t flags, std::uint64_t devicePosition,
                                std::uint64_t qpc100ns, std::int64_t nowQpc, std::int64_t qpcFrequency)
{
    using namespace platform::host;
    lastFlags.store(flags, std::memory_order_relaxed);
    const bool valid = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0;
    lastTimestampValid.store(valid, std::memory_order_relaxed);
    // Cleared up front, so that each early return below leaves the age marked unknown.
    lastFirstFrameAgeValid.store(0, std::memory_order_relaxed);
    if (!valid) {
        timestampErrors.fetch_add(1, std::memory_order_relaxed);
        // The next packet is then stored without a comparison, so no gap is measured across a bad
        // timestamp; readStamp still returns the older valid pair.
        previousPacketKnown.store(0, std::memory_order_relaxed);
        return;
    }
    if (previousPacketKnown.load(std::memory_order_relaxed)) {
        const std::uint64_t last = lastDevicePosition.load(std::memory_order_relaxed);
        const std::uint32_t previous = previousPacketFrames.load(std::memory_order_relaxed);
        const std::uint64_t expected = last > std::numeric_limits<std::uint64_t>::max() - previous
            ? std::numeric_limits<std::uint64_t>::max()
            : last + previous;
        // With last 1000 and previous 480, 1480 is expected: position 1960 adds a gap of 480
        // frames, position 1400 counts one backstep whatever its size.
        if (devicePosition > expected) {
            auto &gap = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) ? flaggedPositionGapFrames
                                                                         : unflaggedPositionGapFrames;
            gap.fetch_add(devicePosition - expected, std::memory_order_relaxed);
        } else if (devicePosition < expected) {
            positionBacksteps.fetch_add(1, std::memory_order_relaxed);
        }
        const std::uint64_t lastQpc = lastQpc100ns.load(std::memory_order_relaxed);
        if (qpc100ns < lastQpc)
            nativeTimeBacksteps.fetch_add(1, std::memory_order_relaxed);
        else
            raiseTo(nativeGapWorstUs, (qpc100ns - lastQpc) / 10);
    }
    const std::uint64_t sequence = stampSequence.load(std::memory_order_relaxed);
    stampSequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the odd number ahead of the two stores: a reader that picks up a new value cannot find
    // the old number at its second look.
    std::atomic_thread_fence(std::memory_order_release);
    lastDevicePosition.store(devicePosition, std::memory_order_relaxed);
    lastQpc100ns.store(qpc100ns, std::memory_order_relaxed);
    stampSequence.store(sequence + 2, std::memory_order_release);
    previousPacketFrames.store(frames, std::memory_order_relaxed);
    previousPacketKnown.store(1, std::memory_order_relaxed);
    if (qpcFrequency <= 0 || nowQpc < 0)
        return;
    // In 128 bits, because at a 10 MHz counter the product would pass the signed 64-bit range
    // after about 25 hours.
    const auto now100ns = std::uint64_t((__int128(nowQpc) * 10000000) / qpcFrequency);
    if (now100ns < qpc100ns) {
        futureTimestamps.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto age = std::int64_t((now100ns - qpc100ns) / 10);
    lastFirstFrameAgeUs.store(age, std::memory_order_relaxed);
    raiseTo(worstFirstFrameAgeUs, age);
    lastFirstFrameAgeValid.store(1, std::memory_order_relaxed);
}

bool CaptureTimingStats::readStamp(std::uint64_t &devicePosition, std::uint64_t &qpc100ns) const
{
    const std::uint64_t before = stampSequence.load(std::memory_order_acquire);
    devicePosition = lastDevicePosition.load(std::memory_order_relaxed);
    qpc100ns = lastQpc100ns.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Zero means nothing was recorded, odd a write under way, a changed number a write in between;
    // on false the two outputs may be mismatched.
    return before != 0 && before % 2 == 0 && stampSequence.load(std::memory_order_relaxed) == before;
}

void CaptureTimingStats::notePacket(std::uint32_t frames, std::int64_t nowQpc, std::int64_t qpcFrequency)
{
    const std::int64_t previous = lastPacketQpc.load(std::memory_order_relaxed);
    // Zero stands for no earlier packet, so the first one is counted without adding an interval.
    if (previous != 0 && qpcFrequency > 0 && nowQpc >= previous) {
        const auto interval = std::uint64_t((__int128(nowQpc - previous) * 1000000) / qpcFrequency);
        lastPacketIntervalUs.store(interval, std::memory_order_relaxed);
        raiseTo(maxPacketIntervalUs, interval);
        packetIntervalTotalUs.fetch_add(interval, std::memory_order_relaxed);
    }
    lastPacketFrames.store(frames, std::memory_order_relaxed);
    raiseTo(maxPacketFrames, frames);
    packetCount.fetch_add(1, std::memory_order_relaxed);
    lastPacketQpc.store(nowQpc, std::memory_order_relaxed);
}

} // namespace zolv::engine
