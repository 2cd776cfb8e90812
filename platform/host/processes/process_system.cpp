/*
 * Collects a process tree breadth first from the parent links of one snapshot, with the result
 * vector doubling as the work queue.
 */
#include "platform/host/processes/process_system.h"

#include <algorithm>

namespace zolv::platform::host {

std::vector<std::uint32_t> processTreeOf(const std::vector<ProcessEntry> &processes, std::uint32_t pid)
{
    std::vector<std::uint32_t> tree{pid};
    for (std::size_t next = 0; next < tree.size(); ++next) {
        for (const ProcessEntry &entry : processes) {
            // No pid enters twice, so a loop in the parent links still ends.
            if (entry.parentPid == tree[next] && entry.pid != tree[next]
                && std::find(tree.begin(), tree.end(), entry.pid) == tree.end())
                tree.push_back(entry.pid);
        }
    }
    return tree;
}

} // namespace zolv::platform::host
