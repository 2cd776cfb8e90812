#pragma once

#include "core/session/modules/module_processor.h"

#include <cstdint>

namespace zolv::engine {

// The format every graph handed to the running engine is built for: its rate, its block capacity in
// frames and the format its native modules are prepared with.
inline constexpr std::uint32_t kLiveGraphSampleRate = 48000;
inline constexpr std::uint64_t kLiveGraphBlockCapacity = 256;
inline constexpr zolv::modules::ModuleFormat kLiveModuleFormat{48000, 2, 1024};

} // namespace zolv::engine
