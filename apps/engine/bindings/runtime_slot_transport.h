#pragma once

#include "core/audio/engine/engine_constants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

// The virtual slots' transport of the output bindings (runtime_output_bindings.cpp) while no running
// session has one. Main thread, but for the silence byte, which the link sets (atomic).
struct RuntimeSlotTransport {
    // The Runtime's own virtual endpoint transport, made when a slot binding first needs one while
    // the running session has none; its silence byte is set by the link on a failed confirmation.
    std::unique_ptr<platform::EndpointTransport> endpointTransport;
    std::atomic<std::uint8_t> silence{0};
    // The slot description accepted without device work (tests bind none).
    std::array<std::uint64_t, kVirtualOutputSlots> virtualSlotMixKeys{};
};

} // namespace zolv::engine
