/*
 * Keeps one process-wide set of service pointers behind a mutex and hands it out by copy, so a
 * later install does not change a set already taken.
 */
#include "platform/host/host_system.h"

#include "platform/host/processes/linux_process_system.h"

#include <mutex>

namespace zolv::platform::host {

namespace {

std::mutex &systemMutex()
{
    static std::mutex mutex;
    return mutex;
}

HostSystem &currentSystem()
{
    static LinuxProcessSystem processes;
    static HostSystem system{&processes, nullptr, nullptr, nullptr, nullptr};
    return system;
}

} // namespace

HostSystem installedHostSystem()
{
    std::lock_guard lock(systemMutex());
    return currentSystem();
}

void installHostSystem(const HostSystem &system)
{
    std::lock_guard lock(systemMutex());
    // Only pointers are copied; the services must outlive their users.
    currentSystem() = system;
}

} // namespace zolv::platform::host
