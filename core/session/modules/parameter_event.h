#pragma once

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// One parameter change a module applies before the frames from frameOffset on. In a graph
// description the offset is always 0 (the change applies before the first block).
struct ParameterEvent {
    std::uint32_t parameterIndex = 0; // the module's parameter or event index
    std::uint32_t frameOffset = 0;
    double value = 0.0;
    std::uint64_t sequence = 0; // batch number
};

static_assert(std::is_trivially_copyable_v<ParameterEvent>);

} // namespace zolv::session
