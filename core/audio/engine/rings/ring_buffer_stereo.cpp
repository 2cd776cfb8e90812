#include "core/audio/engine/rings/ring_buffer_stereo.h"

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/finite_samples.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

constexpr float kAudibleLevel = 1e-7f;
constexpr qint64 kSinkWaitNanoseconds = 20 * platform::host::kNanosecondsPerMillisecond;
constexpr qint64 kSinkStep100ns = 2500; // 250 microseconds
constexpr quint32 kSinkStepWaitLimitMs = 20;

} // namespace

RingBufferStereo::RingBufferStereo(std::uint64_t capacityFrames, bool acceptingAtStart,
                                   platform::host::Services &services)
    : storage(new float[capacityFrames * 2]())
    , capacity(capacityFrames)
    , accepting(acceptingAtStart)
    , services(services)
{
}

std::uint64_t RingBufferStereo::buffered() const
{
    return writeCount.load(std::memory_order_acquire) - readCount.load(std::memory_order_acquire);
}

std::uint64_t RingBufferStereo::write(const float *frames, std::uint64_t n, std::int64_t capturedTicks)
{
    const std::uint64_t written = writeCount.load(std::memory_order_relaxed);
    const std::uint64_t room = capacity - (written - readCount.load(std::memory_order_acquire));
    const std::uint64_t stored = std::min(n, room);
    float left = 0.0f;
    float right = 0.0f;
    std::uint64_t audible = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float l = finiteOrZero(frames[2 * i]);
        const float r = finiteOrZero(frames[2 * i + 1]);
        if (i < stored) {
            const std::uint64_t at = (written + i) % capacity;
            storage[2 * at] = l;
            storage[2 * at + 1] = r;
        }
        left = std::max(left, std::fabs(l));
        right = std::max(right, std::fabs(r));
        if (std::max(std::fabs(l), std::fabs(r)) > kAudibleLevel)
            ++audible;
    }
    blockPeak.store(std::max(left, right), std::memory_order_relaxed);
    peakLeft.store(left, std::memory_order_relaxed);
    peakRight.store(right, std::memory_order_relaxed);
    audibleFrames.fetch_add(audible, std::memory_order_relaxed);
    droppedFrames.fetch_add(n - stored, std::memory_order_relaxed);
    const std::uint64_t counted = std::min<std::uint64_t>(n, kMaxBlockFrames);
    if (counted > largestWrite.load(std::memory_order_relaxed))
        largestWrite.store(counted, std::memory_order_relaxed);
    lastWriteTicks.store(services.clock().qpc(), std::memory_order_relaxed);
    lastCapturedTicks.store(stored == n ? capturedTicks : 0, std::memory_order_relaxed);
    writeCount.store(written + stored, std::memory_order_release);
    return stored;
}

bool RingBufferStereo::read(float *frames, std::uint64_t n)
{
    const std::uint64_t consumed = readCount.load(std::memory_order_relaxed);
    if (writeCount.load(std::memory_order_acquire) - consumed < n)
        return false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = (consumed + i) % capacity;
        frames[2 * i] = storage[2 * at];
        frames[2 * i + 1] = storage[2 * at + 1];
    }
    readCount.store(consumed + n, std::memory_order_release);
    return true;
}

bool ringCaptureSink(void *context, const float *frames, std::uint64_t n, std::int64_t capturedTicks)
{
    auto &ring = *static_cast<RingBufferStereo *>(context);
    if (!ring.accepting.load(std::memory_order_acquire)) {
        if (ring.signalSeen.load(std::memory_order_relaxed))
            return true;
        for (std::uint64_t i = 0; i < 2 * n; ++i) {
            if (std::isfinite(frames[i]) && std::fabs(frames[i]) > kAudibleLevel) {
                ring.signalSeen.store(true, std::memory_order_relaxed);
                break;
            }
        }
        return true;
    }
    if (n <= ring.capacity) {
        platform::host::Services &services = ring.services;
        platform::host::Clock &clock = services.clock();
        const qint64 deadline = clock.qpc() + kSinkWaitNanoseconds * clock.qpcFrequency()
                                                  / platform::host::kNanosecondsPerSecond;
        while (ring.capacity - ring.buffered() < n) {
            if (!ring.accepting.load(std::memory_order_acquire))
                return true;
            if (clock.qpc() >= deadline)
                break;
            platform::host::Timer *timer = services.threadTimer();
            if (!timer || !timer->armRelative(kSinkStep100ns)
                || services.waitOne(timer->handle(), kSinkStepWaitLimitMs) != platform::host::kWaitObject0)
                break;
        }
        if (!ring.accepting.load(std::memory_order_acquire))
            return true;
    }
    ring.write(frames, n, capturedTicks);
    return true;
}

} // namespace zolv::engine
