#pragma once

#include <atomic>
#include <cstdint>

namespace zolv::engine {

// Timing evidence of one capture stream, updated per packet by its capture thread and read by the
// status report: device positions and timestamps of the packets, gaps, backsteps and how old the
// first frame of a packet was when it was released.
//
// Thread use: written by the capture thread, read from any thread.
struct CaptureTimingStats {
    std::atomic<std::uint64_t> lastDevicePosition{0};
    std::atomic<std::uint64_t> lastQpc100ns{0};
    std::atomic<std::uint32_t> lastFlags{0};
    std::atomic<std::uint8_t> lastTimestampValid{0};
    std::atomic<std::uint8_t> lastFirstFrameAgeValid{0};
    std::atomic<std::uint8_t> previousPacketKnown{0};
    std::atomic<std::uint32_t> previousPacketFrames{0};
    std::atomic<std::uint64_t> timestampErrors{0};
    std::atomic<std::uint64_t> unflaggedPositionGapFrames{0};
    std::atomic<std::uint64_t> flaggedPositionGapFrames{0};
    std::atomic<std::uint64_t> positionBacksteps{0};
    std::atomic<std::uint64_t> nativeTimeBacksteps{0};
    std::atomic<std::uint64_t> nativeGapWorstUs{0};
    std::atomic<std::int64_t> lastFirstFrameAgeUs{0};
    std::atomic<std::int64_t> worstFirstFrameAgeUs{0};
    std::atomic<std::uint64_t> futureTimestamps{0};
    // Odd while record() writes lastDevicePosition and lastQpc100ns: readStamp takes them as one pair.
    std::atomic<std::uint64_t> stampSequence{0};

    // Packet rhythm.
    std::atomic<std::int64_t> lastPacketQpc{0};
    std::atomic<std::uint32_t> lastPacketFrames{0};
    std::atomic<std::uint32_t> maxPacketFrames{0};
    std::atomic<std::uint64_t> packetCount{0};
    std::atomic<std::uint64_t> lastPacketIntervalUs{0};
    std::atomic<std::uint64_t> maxPacketIntervalUs{0};
    std::atomic<std::uint64_t> packetIntervalTotalUs{0};

    // The timestamp evidence of one packet of `frames` > 0 frames: device position and its
    // performance-counter time (100 ns units) as the device reported them, `nowQpc` in ticks of
    // `qpcFrequency` (0: unknown, then no age is computed).
    void record(std::uint32_t frames, std::uint32_t flags, std::uint64_t devicePosition, std::uint64_t qpc100ns,
                std::int64_t nowQpc, std::int64_t qpcFrequency);
    // The last valid packet's device position and time as one pair; false while none was recorded
    // or when a packet's record met the read (the caller tries at its next step). Never waits.
    bool readStamp(std::uint64_t &devicePosition, std::uint64_t &qpc100ns) const;
    // The packet rhythm after a drained packet, `nowQpc` in ticks of `qpcFrequency`.
    void notePacket(std::uint32_t frames, std::int64_t nowQpc, std::int64_t qpcFrequency);
};

} // namespace zolv::engine
