#pragma once

#include "platform/host/processes/process_system.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace zolv::platform::host {

// A process system that answers like another one except where a test made it fail: a snapshot that
// reports itself incomplete, a pid that cannot be opened, or a pid that was reused by a process with
// another creation time (its opened process and its creation time answer the new one), or a pid
// that the next snapshots leave out (a tree that changes between two snapshots).
//
// Thread use: any thread.
class ProcessFaults final : public ProcessSystem
{
public:
    explicit ProcessFaults(const ProcessSystem &inner) : m_inner(inner) {}

    void setSnapshotIncomplete(bool incomplete);
    void refuseOpen(std::uint32_t pid);
    void reusePid(std::uint32_t pid, std::uint64_t creationTime);
    // The next `count` snapshots leave the pid out; later ones list it again.
    void hideFromSnapshots(std::uint32_t pid, int count);

    std::uint32_t currentPid() const override { return m_inner.currentPid(); }
    bool snapshot(std::vector<ProcessEntry> &processes) const override;
    std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const override;
    std::uint64_t creationTimeOf(std::uint32_t pid) const override;

private:
    const ProcessSystem &m_inner;
    mutable std::mutex m_mutex;
    bool m_snapshotIncomplete = false;
    std::unordered_set<std::uint32_t> m_refused;
    std::unordered_map<std::uint32_t, std::uint64_t> m_reused;
    mutable std::unordered_map<std::uint32_t, int> m_hidden; // pid: snapshots still to leave it out
};

} // namespace zolv::platform::host
