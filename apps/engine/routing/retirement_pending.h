#pragma once

#include <QtGlobal>

#include <array>
#include <atomic>
#include <memory>

// Whether plug-in control work of a stopped audio session may still be running. The audio stop
// and the workspace import wait on this; a worker thread updates its receipt, so one reading
// may be stale and callers test again on their next pass.

namespace zolv::engine {

// What a plug-in control worker leaves behind for the runtime to judge it, also after the
// worker object is gone. Written by the worker thread, read by the main thread.
struct ControlCloseReceipt {
    static constexpr quint32 kClosedWord = 0x80000000u; // closed, no posted task left
    static constexpr quint8 kBusyFlag = 0x01;

    std::atomic<quint32> word{0}; // bit 31 closed; low bits count the tasks still posted
    std::atomic<quint8> flags{0};
};

inline constexpr std::size_t kControlReceiptSlotCount = 64;
using ControlReceiptSlots = std::array<std::shared_ptr<const ControlCloseReceipt>, kControlReceiptSlotCount>;

// True when the retirement flag is set (a receipt found no free slot at the stop), or when any
// held receipt is not settled (word exactly closed and not busy). Empty slots never count.
bool isRetirementPending(bool retirementFlag, const ControlReceiptSlots &controlSlots);

} // namespace zolv::engine
