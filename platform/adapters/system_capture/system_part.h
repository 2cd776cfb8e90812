#pragma once

#include "platform/adapters/loopback_capture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolv::platform {

// One captured process tree of the system capture: its own include-tree capture writes into a
// 100 ms ring, and the pump reads it back resampled, steering the read rate by at most 0.2 % so
// that the ring stays near its target fill although the part's clock drifts against the pump's.
//
// Thread use: created, started and destroyed on the plan thread; `write` on the part's capture
// thread (the one writer), `mixInto` on the pump (the one reader); `setActive` on the plan thread.
class SystemPart
{
public:
    static constexpr std::uint64_t kRingFrames = 4800;
    static constexpr std::uint32_t kBlockFrames = 240;
    static constexpr std::uint32_t kHistoryFrames = 64;
    static constexpr std::uint32_t kPhases = 256;
    static constexpr std::uint64_t kMinimumTarget = 960;
    static constexpr std::uint64_t kMinimumTrimLevel = 2400;
    static constexpr double kMaximumRatio = 1.002;
    static constexpr double kRatioSmoothing = 0.05;
    static constexpr double kSteeringFrames = 480000.0;
    static constexpr double kPhaseLimit = 0.999999999999;

    SystemPart(std::uint32_t pid, std::uint64_t creationTime, host::Services &services,
               OriginalRouteWatchRegistry *watches);
    ~SystemPart();
    SystemPart(const SystemPart &) = delete;
    SystemPart &operator=(const SystemPart &) = delete;

    std::uint32_t pid() const { return m_pid; }
    std::uint64_t creationTime() const { return m_creationTime; }
    LoopbackCapture &capture() { return m_capture; }

    // The capture's sink: the part as user pointer; always true.
    static bool sink(void *part, const float *frames, std::uint64_t frameCount, std::int64_t capturedTicks = 0);
    // Stores what fits into the ring; the rest is dropped.
    void write(const float *frames, std::uint64_t frameCount);

    // Adds one block of 240 frames into `block`, nothing while inactive or prefilling.
    void mixInto(float *block);
    void setActive(bool active) { m_active.store(active ? 1 : 0, std::memory_order_release); }
    bool active() const { return m_active.load(std::memory_order_acquire) != 0; }

    // Frames buffered and the fill the reader steers towards.
    // Plan thread only: the streams (session instance ids) of the part's tree that played when its
    // capture started. A capture that does not follow a tree's new streams hears none once these
    // have all ended.
    const std::vector<std::u16string> &startedWith() const { return m_startedWith; }
    void setStartedWith(std::vector<std::u16string> sessions) { m_startedWith = std::move(sessions); }

    std::uint64_t fill() const;
    std::uint64_t targetFill() const;
    double ratio() const { return m_ratio; }
    bool locked() const { return m_locked; }

private:
    // Fills `out` with up to `frames` frames; the number produced.
    std::uint32_t resample(float *out, std::uint32_t frames, std::uint64_t &readPosition, std::uint64_t writePosition);

    const std::uint32_t m_pid;
    const std::uint64_t m_creationTime;
    std::unique_ptr<float[]> m_ring;
    std::atomic<std::uint64_t> m_writePosition{0};
    std::atomic<std::uint64_t> m_readPosition{0};
    std::atomic<std::uint64_t> m_largestChunk{0};
    std::atomic<std::uint8_t> m_active{1};
    // The reader's own state.
    bool m_locked = false;
    double m_ratio = 1.0;
    // The last 64 frames per channel, each stored twice (at i and i + 64) so that the newest 64 always
    // lie contiguous from m_historyIndex + 1 on, oldest first.
    float m_historyLeft[kHistoryFrames * 2] = {};
    float m_historyRight[kHistoryFrames * 2] = {};
    std::int64_t m_historyIndex = 0;
    double m_phase = 1.0;
    double m_step = 1.0;
    std::vector<std::u16string> m_startedWith;
    LoopbackCapture m_capture;
};

} // namespace zolv::platform
