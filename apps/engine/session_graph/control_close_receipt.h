#pragma once

#include <QtGlobal>

#include <atomic>

namespace zolv::engine {

// What a plug-in control worker leaves behind for the runtime to judge it, also after the
// worker object is gone. Written by the worker thread, read by the main thread.
struct ControlCloseReceipt {
    static constexpr quint32 kClosedWord = 0x80000000u; // closed, no posted task left
    static constexpr quint8 kBusyFlag = 0x01;

    std::atomic<quint32> word{0}; // bit 31 closed; low bits count the tasks still posted
    std::atomic<quint8> flags{0};
};

} // namespace zolv::engine
