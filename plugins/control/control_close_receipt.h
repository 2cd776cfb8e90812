#pragma once

#include <QtGlobal>

#include <atomic>

namespace zolv::plugins {

// What a control worker leaves behind for its owner to judge it, also after the worker object is
// gone. Written by the worker (and its posters), read by the main thread.
struct ControlCloseReceipt {
    static constexpr quint32 kClosedWord = 0x80000000u; // closed, no posted task left
    static constexpr quint8 kBusyFlag = 0x01;           // an adopted resource is not destroyed yet

    std::atomic<quint32> word{0}; // bit 31 closed; bits 0-30 the tasks posted and not yet finished
    std::atomic<quint8> flags{0};

    // Closed, every posted task finished and the adopted resource (if any) destroyed.
    bool settled() const
    {
        return word.load(std::memory_order_acquire) == kClosedWord
            && (flags.load(std::memory_order_acquire) & kBusyFlag) == 0;
    }
};

} // namespace zolv::plugins
