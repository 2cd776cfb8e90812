#pragma once

#include "platform/host/processes/process_system.h"

#include <cstdint>
#include <vector>

namespace zolv::platform::host {

// Which processes belong to one process tree (a root and its descendants), asked pid by pid as
// playback streams name their processes. The tree is re-read from a process snapshot when a pid
// not seen before is asked about, so a child started later joins it. A process once found in the
// tree stays in it while it lives, though its parent may end and leave it re-parented outside the
// root's lineage. Processes are remembered by pid and creation time: a reused pid is asked anew.
//
// Thread use: one thread at a time.
class ProcessTreeMembership
{
public:
    ProcessTreeMembership(const ProcessSystem &processes, std::uint32_t rootPid);

    // Reads the tree; false when no snapshot could be taken.
    bool load();
    // Whether the process belongs to the tree; 0 (a stream that names no process) never does.
    bool contains(std::uint32_t pid);

private:
    struct Known {
        std::uint32_t pid = 0;
        std::uint64_t creationTime = 0;
        bool inTree = false;
    };
    const Known *find(std::uint32_t pid) const;
    bool reread();
    void remember(std::uint32_t pid, bool inTree);

    const ProcessSystem &m_processes;
    std::uint32_t m_rootPid;
    std::vector<Known> m_known;
};

} // namespace zolv::platform::host
