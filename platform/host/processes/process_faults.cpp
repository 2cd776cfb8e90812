/*
 * Answers process queries by asking a wrapped process system and then altering the result as the
 * setters ordered. Setters and queries share the fault tables under one mutex, so faults can be
 * changed while other threads ask. The wrapped system is called with that mutex released, so a
 * slow answer there holds up no setter. A refusal is looked up before a reuse, so a pid registered
 * for both is refused.
 */
#include "platform/host/processes/process_faults.h"

namespace zolv::platform::host {

namespace {

// Forwards to the opened process it owns, except for the creation time, which is the given one and
// can always be read.
class ReusedProcess final : public OpenedProcess
{
public:
    ReusedProcess(std::unique_ptr<OpenedProcess> inner, std::uint64_t creationTime)
        : m_inner(std::move(inner)), m_creationTime(creationTime) {}
    std::uint32_t pid() const override { return m_inner->pid(); }
    bool imagePath(std::u16string &path) const override { return m_inner->imagePath(path); }
    bool creationTime(std::uint64_t &time) const override
    {
        time = m_creationTime;
        return true;
    }
    bool exitCode(std::uint32_t &code) const override { return m_inner->exitCode(code); }

private:
    std::unique_ptr<OpenedProcess> m_inner;
    std::uint64_t m_creationTime;
};

} // namespace

void ProcessFaults::setSnapshotIncomplete(bool incomplete)
{
    std::lock_guard lock(m_mutex);
    m_snapshotIncomplete = incomplete;
}

void ProcessFaults::refuseOpen(std::uint32_t pid)
{
    std::lock_guard lock(m_mutex);
    m_refused.insert(pid);
}

void ProcessFaults::reusePid(std::uint32_t pid, std::uint64_t creationTime)
{
    std::lock_guard lock(m_mutex);
    m_reused[pid] = creationTime;
}

void ProcessFaults::hideFromSnapshots(std::uint32_t pid, int count)
{
    std::lock_guard lock(m_mutex);
    m_hidden[pid] = count;
}

bool ProcessFaults::snapshot(std::vector<ProcessEntry> &processes) const
{
    const bool complete = m_inner.snapshot(processes);
    std::lock_guard lock(m_mutex);
    // Each snapshot uses up one count of every pid still hidden, whether or not it was listed:
    // with a count of 2 the pid is missing from two snapshots and back in the third.
    for (auto &[pid, remaining] : m_hidden) {
        if (remaining <= 0)
            continue;
        --remaining;
        std::erase_if(processes, [pid = pid](const ProcessEntry &entry) { return entry.pid == pid; });
    }
    return complete && !m_snapshotIncomplete;
}

std::unique_ptr<OpenedProcess> ProcessFaults::open(std::uint32_t pid) const
{
    // 0 stands for no reuse here, so a pid registered with time 0 opens as the wrapped system's
    // own process.
    std::uint64_t reusedTime = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_refused.count(pid))
            return nullptr;
        if (const auto found = m_reused.find(pid); found != m_reused.end())
            reusedTime = found->second;
    }
    auto opened = m_inner.open(pid);
    if (opened && reusedTime != 0)
        return std::make_unique<ReusedProcess>(std::move(opened), reusedTime);
    return opened;
}

std::uint64_t ProcessFaults::creationTimeOf(std::uint32_t pid) const
{
    {
        std::lock_guard lock(m_mutex);
        if (m_refused.count(pid))
            return 0;
        if (const auto found = m_reused.find(pid); found != m_reused.end())
            return found->second;
    }
    return m_inner.creationTimeOf(pid);
}

} // namespace zolv::platform::host
