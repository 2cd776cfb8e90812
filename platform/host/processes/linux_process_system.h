#pragma once

#include "platform/host/processes/process_system.h"

namespace zolv::platform::host {

// The process facts of this Linux machine, from procfs: the snapshot lists /proc, the executable
// file name is that of the image (the 15-character command name only when the image cannot be
// read), the creation time is the start time after boot plus the boot time, and an opened process
// is held by a pidfd, so that its exit is seen even when its pid has been reused.
class LinuxProcessSystem final : public ProcessSystem
{
public:
    std::uint32_t currentPid() const override;
    bool snapshot(std::vector<ProcessEntry> &processes) const override;
    std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const override;
    std::uint64_t creationTimeOf(std::uint32_t pid) const override;

    // The snapshot of a procfs-shaped folder (`/proc` for the machine's own).
    static bool snapshotOf(const char *root, std::vector<ProcessEntry> &processes);
};

} // namespace zolv::platform::host
