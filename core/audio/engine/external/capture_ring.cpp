/*
 * Takes stereo float packets from a capture callback into a ring of frames that another thread
 * reads. externalCaptureSink is the entry: it discards packets until admission, waits briefly for
 * room, then calls write, which cleans the samples, stores what fits and publishes the new count.
 * The written and read counters only grow, so their difference is the fill level and the slot is
 * the count modulo capacity.
 */
#include "core/audio/engine/external/capture_ring.h"

#include "platform/host/timing/timer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zolv::engine {

namespace {

constexpr qint64 kBackPressureStep100ns = 2500;     // 250 µs
constexpr quint32 kBackPressureStepBoundMs = 20;
constexpr qint64 kBackPressureLimitNs = 20'000'000; // 20 ms

float finiteOrZero(float sample)
{
    return std::isfinite(sample) ? sample : 0.0f;
}

// Looks at both channels of each frame and ignores values that are not finite.
bool carriesSignal(const float *frames, std::uint64_t count)
{
    for (std::uint64_t i = 0; i < count * 2; ++i)
        if (std::isfinite(frames[i]) && std::fabs(frames[i]) > CaptureRing::kSignalFloor)
            return true;
    return false;
}

// For the writing thread alone: it may read its own counter relaxed, but needs acquire on the
// reader's.
std::uint64_t freeFrames(const CaptureRing &ring)
{
    return ring.capacity - (ring.written.load(std::memory_order_relaxed) - ring.read.load(std::memory_order_acquire));
}

// One short pacing wait on the capture thread's own timer.
void waitOneStep(platform::host::Services &services)
{
    // Falls back to a plain sleep of the same length when there is no timer or it cannot be armed.
    if (platform::host::Timer *timer = services.threadTimer(); timer && timer->armRelative(kBackPressureStep100ns)) {
        services.waitOne(timer->handle(), kBackPressureStepBoundMs);
        return;
    }
    services.clock().sleepFor(std::chrono::microseconds(250));
}

} // namespace

CaptureRing::CaptureRing(std::uint64_t capacityFrames, bool admittedAtStart, platform::host::Services &services)
    : samples(std::size_t(capacityFrames) * 2, 0.0f)
    , capacity(capacityFrames)
    , admitted(admittedAtStart)
    , services(services)
{
}

// Stores the front of the packet and drops the rest: with capacity 1000, written 1900 and read
// 1000, a packet of 480 fills slots 900 to 999 and loses 380 frames. Peaks and signal counts cover
// the dropped frames too.
std::uint64_t CaptureRing::write(const float *frames, std::uint64_t count)
{
    const std::uint64_t start = written.load(std::memory_order_relaxed);
    const std::uint64_t room = capacity - (start - read.load(std::memory_order_acquire));
    const std::uint64_t taken = std::min(count, room);
    float left = 0.0f;
    float right = 0.0f;
    float both = 0.0f;
    std::uint64_t nonZero = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const float l = finiteOrZero(frames[2 * i]);
        const float r = finiteOrZero(frames[2 * i + 1]);
        if (i < taken) {
            const std::size_t slot = std::size_t((start + i) % capacity) * 2;
            samples[slot] = l;
            samples[slot + 1] = r;
        }
        const float frame = std::max(std::fabs(l), std::fabs(r));
        left = std::max(left, std::fabs(l));
        right = std::max(right, std::fabs(r));
        both = std::max(both, frame);
        if (frame > kSignalFloor)
            ++nonZero;
    }
    peakLeft.store(left, std::memory_order_relaxed);
    peakRight.store(right, std::memory_order_relaxed);
    peak.store(both, std::memory_order_relaxed);
    nonZeroFrames.fetch_add(nonZero);
    droppedFrames.fetch_add(count - taken);
    const std::uint64_t packet = std::min(count, kLargestPacket);
    if (packet > largestPacket.load(std::memory_order_relaxed))
        largestPacket.store(packet, std::memory_order_relaxed);
    // The release comes after the samples are in place, so a reader that acquires the new count
    // also sees them.
    written.store(start + taken, std::memory_order_release);
    return taken;
}

void CaptureRing::withdrawAdmission()
{
    admitted.store(false);
    generation.fetch_add(1);
}

void CaptureRing::clearBridge()
{
    for (std::size_t c = 0; c < 2; ++c) {
        lastFrame[c].store(0.0f, std::memory_order_relaxed);
        bridgeFrom[c].store(0.0f, std::memory_order_relaxed);
    }
    bridgeRemaining.store(0, std::memory_order_relaxed);
}

bool externalCaptureSink(void *user, const float *frames, std::uint64_t count)
{
    CaptureRing &ring = *static_cast<CaptureRing *>(user);
    if (!ring.admitted.load()) {
        // Scans only until signal was found once, since the flag stays set.
        if (!ring.signalBeforeAdmission.load(std::memory_order_relaxed) && carriesSignal(frames, count))
            ring.signalBeforeAdmission.store(true);
        return true;
    }
    // A packet larger than the ring could never fit, so waiting for it would be pointless.
    if (count <= ring.capacity) {
        platform::host::Clock &clock = ring.services.clock();
        const qint64 started = clock.qpc();
        // Waits in 250 µs steps for up to 20 ms, after which write drops what does not fit.
        while (freeFrames(ring) < count
               && platform::host::qpcNanosecondsBetween(clock, started, clock.qpc()) < kBackPressureLimitNs) {
            waitOneStep(ring.services);
            if (!ring.admitted.load())
                return true;
        }
        // Admission may have been withdrawn since the first test, even if no step was waited.
        if (!ring.admitted.load())
            return true;
    }
    ring.write(frames, count);
    return true;
}

} // namespace zolv::engine
