#pragma once

#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

// Which process trees the system capture takes: the roots of trees with an active audio session,
// never this engine's own processes or ancestors, never a tree already captured elsewhere (at its
// root, below or above it), and of nested candidates only the topmost.

namespace zolv::platform {

using CreationTimeSource = std::function<std::uint64_t(std::uint32_t pid)>;

// Parent links (the first snapshot entry of a pid wins) and creation times of one snapshot.
class ProcessLineage
{
public:
    ProcessLineage(const ProcessSnapshot &snapshot, CreationTimeSource creationTime);
    // Whether `pid` is `ancestor` or descends from it through parents created no later than their
    // children, in fewer steps than the snapshot has processes.
    bool descendsFrom(std::uint32_t pid, std::uint32_t ancestor) const;

private:
    std::size_t m_processCount;
    std::unordered_map<std::uint32_t, std::uint32_t> m_parents;
    CreationTimeSource m_creationTime;
};

// The selected tree roots in the order their sessions were met.
std::vector<std::uint32_t> selectActiveSessionTrees(const ProcessSnapshot &snapshot,
                                                    const std::vector<AudioSessionEntry> &sessions,
                                                    const std::vector<std::uint32_t> &assigned,
                                                    const CreationTimeSource &creationTime, std::uint32_t ownPid);

class ActiveSessionSelector
{
public:
    ActiveSessionSelector(ProcessSnapshot snapshot, std::vector<AudioSessionEntry> sessions,
                          CreationTimeSource creationTime, std::uint32_t ownPid);
    // The selection, sorted ascending.
    std::vector<std::uint32_t> select(const std::vector<std::uint32_t> &assigned) const;

private:
    ProcessSnapshot m_snapshot;
    std::vector<AudioSessionEntry> m_sessions;
    CreationTimeSource m_creationTime;
    std::uint32_t m_ownPid;
};

// Runs the selection rule and the candidate assembly on fixed process tables; prints its one line
// when the selection holds. True when every scenario holds.
bool activeSessionSelectionSelfCheck();

} // namespace zolv::platform
