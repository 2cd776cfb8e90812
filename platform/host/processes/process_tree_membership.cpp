#include "platform/host/processes/process_tree_membership.h"

#include <algorithm>

namespace zolv::platform::host {

ProcessTreeMembership::ProcessTreeMembership(const ProcessSystem &processes, std::uint32_t rootPid)
    : m_processes(processes), m_rootPid(rootPid)
{
}

bool ProcessTreeMembership::load()
{
    return reread();
}

const ProcessTreeMembership::Known *ProcessTreeMembership::find(std::uint32_t pid) const
{
    const auto known = std::find_if(m_known.begin(), m_known.end(), [pid](const Known &entry) { return entry.pid == pid; });
    if (known == m_known.end())
        return nullptr;
    // A process that ended leaves its pid free for another: only the same creation time is the same
    // process (an unreadable one is taken as the one remembered, whose stream is going anyway).
    const std::uint64_t creationTime = m_processes.creationTimeOf(pid);
    return creationTime == 0 || creationTime == known->creationTime ? &*known : nullptr;
}

void ProcessTreeMembership::remember(std::uint32_t pid, bool inTree)
{
    const std::uint64_t creationTime = m_processes.creationTimeOf(pid);
    const auto known = std::find_if(m_known.begin(), m_known.end(), [pid](const Known &entry) { return entry.pid == pid; });
    if (known == m_known.end()) {
        m_known.push_back({pid, creationTime, inTree});
    } else if (known->creationTime != creationTime) {
        *known = {pid, creationTime, inTree};
    } else {
        known->inTree = known->inTree || inTree;
    }
}

bool ProcessTreeMembership::reread()
{
    std::vector<ProcessEntry> snapshot;
    if (!m_processes.snapshot(snapshot) && snapshot.empty())
        return false;
    // Processes that ended are forgotten; the root's descendants are read again, and those of every
    // member still alive whose own parent has gone.
    std::erase_if(m_known, [this](const Known &known) { return m_processes.creationTimeOf(known.pid) == 0; });
    std::vector<std::uint32_t> roots{m_rootPid};
    for (const Known &known : m_known)
        if (known.inTree && known.pid != m_rootPid && m_processes.creationTimeOf(known.pid) == known.creationTime)
            roots.push_back(known.pid);
    for (const std::uint32_t root : roots)
        for (const std::uint32_t pid : processTreeOf(snapshot, root))
            remember(pid, true);
    return true;
}

bool ProcessTreeMembership::contains(std::uint32_t pid)
{
    if (pid == 0)
        return false;
    if (const Known *known = find(pid))
        return known->inTree;
    reread();
    if (const Known *known = find(pid); known && known->inTree)
        return true;
    remember(pid, false);
    return false;
}

} // namespace zolv::platform::host
