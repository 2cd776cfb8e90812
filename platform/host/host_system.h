#pragma once

#include <cstdint>

namespace zolv::platform::host {

class AudioLoopback;
class AudioPolicy;
class DeviceNodeTree;
class EndpointEnumerator;
class ProcessSystem;
class RouteEndpoints;
class TopLevelWindows;

// The operating system's version as the capture helpers gate on it.
struct SystemVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

// The implementations the platform adapters ask, chosen once by the program at start: the real
// processes of this machine, and either a sound server's or the simulated world's endpoints, device
// tree, windows, loopback, per-application defaults and route endpoints. A missing service counts as one that
// cannot be created. `version` null: the version cannot be read.
struct HostSystem {
    const ProcessSystem *processes = nullptr;
    EndpointEnumerator *endpoints = nullptr;
    const DeviceNodeTree *deviceNodes = nullptr;
    const TopLevelWindows *windows = nullptr;
    const SystemVersion *version = nullptr;
    AudioLoopback *loopback = nullptr;
    AudioPolicy *policy = nullptr;
    RouteEndpoints *routeEndpoints = nullptr;
};

// The installed implementations; until a program installs its own, the real processes of this
// machine and nothing else.
HostSystem installedHostSystem();
void installHostSystem(const HostSystem &system);

} // namespace zolv::platform::host
