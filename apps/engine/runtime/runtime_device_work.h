#pragma once

#include <memory>

namespace zolv::engine {

// The device work's types that the Runtime's members hold or take.
class AudioDeviceControl;
struct AudioDeviceRequest;
class AudioSessionLease;
class DeviceFaultTick;
struct LifecycleFacts;
class SessionTransport;
class StartServices;

// The device work the Runtime binds over the program's audio host (runtime_device_work.cpp) and the
// device tick over it (runtime_fault_tick.cpp). Main thread only.
struct RuntimeDeviceWork {
    // The bound device work and what it borrows; both null when a seam stands in for it.
    std::unique_ptr<StartServices> startServices;
    AudioDeviceControl *audioDeviceControl = nullptr;
    std::unique_ptr<DeviceFaultTick> faultTick;
};

} // namespace zolv::engine
