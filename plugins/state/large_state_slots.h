#pragma once

#include "plugins/state/handle_relative_files.h"

#include <QString>

#include <optional>

// The two process-wide large-state slots: each holds room for one large plug-in state in memory,
// so that at most two such states are in flight at once in the process. Any thread but the audio
// thread; acquiring blocks for at most its wait.

namespace zolv::plugins {

inline constexpr int kLargeStateSlotCount = 2;
// How long the store's own operations wait for a slot when their caller holds none.
inline constexpr int kLargeStateSlotWaitMs = 5000;
inline constexpr int kLargeStateSlotLongestWaitMs = 60000;

// One granted slot. Move-only; destroying the token releases the slot and wakes one waiter.
class LargeStateSlot
{
public:
    LargeStateSlot(LargeStateSlot &&other) noexcept : m_granted(other.m_granted) { other.m_granted = false; }
    LargeStateSlot &operator=(LargeStateSlot &&other) noexcept;
    LargeStateSlot(const LargeStateSlot &) = delete;
    LargeStateSlot &operator=(const LargeStateSlot &) = delete;
    ~LargeStateSlot() { release(); }

private:
    friend std::optional<LargeStateSlot> acquireLargeStateSlot(QString &error, CancelCallback cancel, int waitMs);
    LargeStateSlot() : m_granted(true) {}
    void release();

    bool m_granted = false;
};

// Whether cancel is set and reports true; then error becomes the store's cancellation text.
bool pluginStateCancelled(const CancelCallback &cancel, QString &error);

// A slot, or none with the time-out or the cancellation text once waitMs (clamped to
// 0..60,000) has passed or cancel reported true; cancel is polled at least every 20 ms.
std::optional<LargeStateSlot> acquireLargeStateSlot(QString &error, CancelCallback cancel, int waitMs);

} // namespace zolv::plugins
