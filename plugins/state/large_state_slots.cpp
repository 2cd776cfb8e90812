/*
 * Counts granted slots under one mutex. acquireLargeStateSlot raises the count and returns a
 * token, and the token's release lowers it and wakes a waiter. Moving a token moves the duty to
 * release, so each grant is given back once.
 */
#include "plugins/state/large_state_slots.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zolv::plugins {

namespace {

// How often a waiter looks at its cancel callback.
constexpr std::chrono::milliseconds kCancelPollInterval(20);

struct SlotCounter
{
    std::mutex mutex;
    std::condition_variable released;
    int granted = 0;
};

SlotCounter &slotCounter()
{
    // Built on first use, which C++ makes thread-safe, and shared by all callers.
    static SlotCounter counter;
    return counter;
}

} // namespace

LargeStateSlot &LargeStateSlot::operator=(LargeStateSlot &&other) noexcept
{
    if (this != &other) {
        // Gives back the slot this token holds before taking over the other's; otherwise its count
        // would never be lowered.
        release();
        m_granted = other.m_granted;
        other.m_granted = false;
    }
    return *this;
}

void LargeStateSlot::release()
{
    if (!m_granted)
        return;
    m_granted = false;
    SlotCounter &counter = slotCounter();
    {
        const std::lock_guard lock(counter.mutex);
        --counter.granted;
    }
    counter.released.notify_one();
}

bool pluginStateCancelled(const CancelCallback &cancel, QString &error)
{
    if (!cancel || !cancel())
        return false;
    error = QStringLiteral("插件状态操作已取消，保留上次成功状态");
    return true;
}

std::optional<LargeStateSlot> acquireLargeStateSlot(QString &error, CancelCallback cancel, int waitMs)
{
    error.clear();
    if (pluginStateCancelled(cancel, error))
        return std::nullopt;
    // The monotonic clock stands still while the machine sleeps, so a suspend spends no wait.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, kLargeStateSlotLongestWaitMs));
    SlotCounter &counter = slotCounter();
    for (;;) {
        // Runs before the mutex is taken, so a slow callback does not hold up other threads.
        if (pluginStateCancelled(cancel, error))
            return std::nullopt;
        std::unique_lock lock(counter.mutex);
        // Tested before the deadline, so a wait of 0 still gets a free slot.
        if (counter.granted < kLargeStateSlotCount) {
            ++counter.granted;
            return LargeStateSlot();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            error = QStringLiteral("大型插件状态等待内存额度超时，请稍后重试");
            return std::nullopt;
        }
        // With 5 ms left it waits at most 5 ms, with 300 ms left at most 20. The loop rechecks
        // everything, so a spurious wake-up does no harm.
        counter.released.wait_until(lock, std::min(deadline, now + kCancelPollInterval));
    }
}

} // namespace zolv::plugins
