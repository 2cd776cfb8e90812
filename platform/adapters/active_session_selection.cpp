/*
 * Picks the processes whose sound is to be taken by joining a process snapshot with the audio
 * sessions found. ProcessLineage holds the parent links and answers whether one pid lies below
 * another; selectActiveSessionTrees uses it to drop the engine's own family, trees already
 * assigned and nested picks. ActiveSessionSelector keeps one set of inputs, so select can be asked
 * again with other assigned lists.
 */
#include "platform/adapters/active_session_selection.h"

#include <algorithm>
#include <unordered_set>

namespace zolv::platform {

ProcessLineage::ProcessLineage(const ProcessSnapshot &snapshot, CreationTimeSource creationTime)
    : m_processCount(snapshot.size()), m_creationTime(std::move(creationTime))
{
    m_parents.reserve(snapshot.size());
    for (const host::ProcessEntry &entry : snapshot)
        m_parents.emplace(entry.pid, entry.parentPid);
}

// The pid is compared before its parent is looked up, so a pid counts as its own descendant even
// when a non-empty snapshot lacks it. An empty snapshot answers false.
bool ProcessLineage::descendsFrom(std::uint32_t pid, std::uint32_t ancestor) const
{
    if (m_processCount == 0 || pid < kFirstApplicationPid)
        return false;
    std::size_t steps = 0;
    while (true) {
        if (pid == ancestor)
            return true;
        const auto parent = m_parents.find(pid);
        if (parent == m_parents.end() || parent->second == pid)
            return false;
        // Pids are reused, so a link alone proves nothing: a parent created after its child is
        // another process that took the number. Time 0 counts as unknown and ends the climb; an
        // unknown child fails too, since a known parent time exceeds 0.
        const std::uint64_t parentCreated = m_creationTime(parent->second);
        if (parentCreated == 0 || parentCreated > m_creationTime(pid))
            return false;
        // Ends the climb on circular links. Three processes in a chain have two links, so the
        // third step gives up.
        if (++steps >= m_processCount)
            return false;
        pid = parent->second;
        if (pid < kFirstApplicationPid)
            return false;
    }
}

std::vector<std::uint32_t> selectActiveSessionTrees(const ProcessSnapshot &snapshot,
                                                    const std::vector<AudioSessionEntry> &sessions,
                                                    const std::vector<std::uint32_t> &assigned,
                                                    const CreationTimeSource &creationTime, std::uint32_t ownPid)
{
    const ProcessLineage lineage(snapshot, creationTime);
    std::unordered_map<std::uint32_t, std::uint32_t> parents;
    std::unordered_set<std::uint32_t> own;
    for (const host::ProcessEntry &entry : snapshot) {
        parents.emplace(entry.pid, entry.parentPid);
        if (isProductImageName(entry.exeFile))
            own.insert(entry.pid);
    }
    // These raw links are followed without comparing creation times, so an ancestor is left out
    // even when its time cannot be read.
    std::uint32_t current = ownPid;
    for (std::size_t step = 0; current >= kFirstApplicationPid && step < snapshot.size(); ++step) {
        own.insert(current);
        const auto parent = parents.find(current);
        if (parent == parents.end() || parent->second == current)
            break;
        current = parent->second;
    }

    std::vector<std::uint32_t> selected;
    for (const AudioSessionEntry &session : sessions) {
        const std::uint32_t pid = session.pid;
        if (!session.active || pid < kFirstApplicationPid || own.count(pid) || lineage.descendsFrom(pid, ownPid))
            continue;
        // A tree is taken from either side: with 10 above 11 above 12, assigning 10 rules out a
        // session in 12, and assigning 12 rules out one in 10.
        const bool taken = std::any_of(assigned.begin(), assigned.end(), [&](std::uint32_t other) {
            return lineage.descendsFrom(pid, other) || (other >= kFirstApplicationPid && lineage.descendsFrom(other, pid));
        });
        if (!taken && std::find(selected.begin(), selected.end(), pid) == selected.end())
            selected.push_back(pid);
    }
    // Only topmost roots remain, judged against the selection as it stood.
    std::vector<std::uint32_t> roots;
    for (const std::uint32_t pid : selected) {
        // descendsFrom is true for a pid and itself, so without the first test each pick would
        // count as nested.
        const bool nested = std::any_of(selected.begin(), selected.end(), [&](std::uint32_t other) {
            return other != pid && lineage.descendsFrom(pid, other);
        });
        if (!nested)
            roots.push_back(pid);
    }
    return roots;
}

ActiveSessionSelector::ActiveSessionSelector(ProcessSnapshot snapshot, std::vector<AudioSessionEntry> sessions,
                                             CreationTimeSource creationTime, std::uint32_t ownPid)
    : m_snapshot(std::move(snapshot)), m_sessions(std::move(sessions)), m_creationTime(std::move(creationTime)),
      m_ownPid(ownPid)
{
}

std::vector<std::uint32_t> ActiveSessionSelector::select(const std::vector<std::uint32_t> &assigned) const
{
    std::vector<std::uint32_t> roots = selectActiveSessionTrees(m_snapshot, m_sessions, assigned, m_creationTime, m_ownPid);
    std::sort(roots.begin(), roots.end());
    return roots;
}

} // namespace zolv::platform
