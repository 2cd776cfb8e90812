#pragma once

#include "platform/host/timing/event.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace zolv::engine {

// The cancel record of an audio start: a flag byte (bit 0 = cancel requested) and a manual-reset
// event. Shared by the device work, the engine (whose stop event it then is) and the device paths.
// The event is null when the system refused one.
//
// Thread use: set and read from any thread.
struct AudioStopContext {
    static constexpr std::uint8_t kCancelRequested = 0x1;

    AudioStopContext();

    // Sets the flag and signals the event.
    void set();
    bool isSet() const { return (flags.load(std::memory_order_acquire) & kCancelRequested) != 0; }

    std::atomic<std::uint8_t> flags{0};
    std::unique_ptr<platform::host::Event> event;
};

} // namespace zolv::engine
