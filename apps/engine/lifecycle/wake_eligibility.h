#pragma once

#include "apps/engine/seams/plugin_hosting.h"

#include <cstdint>
#include <vector>

namespace zolv::engine {

// A plug-in of the session (not one serving a sound-effect slot) that has a worker.
bool isSessionPlugin(const HostedPluginFacts &plugin);

// The plug-ins let the engine carry their states over a sleep: none has a pending flag or
// operation, and every one with a worker has its capture record, a usable control pipe and a
// status other than crashed (4), protocol error (5), processing error (6) and deadline overload (12).
bool pluginsAllowWake(const std::vector<HostedPluginFacts> &plugins);

// The word lets a wake restart audio: not latched, no client reset mark, token and epoch not
// exhausted.
bool ownershipAllowsWake(std::uint64_t word);

} // namespace zolv::engine
