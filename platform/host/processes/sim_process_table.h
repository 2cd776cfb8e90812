#pragma once

#include "platform/host/processes/process_system.h"

#include <QJsonArray>
#include <QString>

#include <unordered_map>

namespace zolv::platform::host {

// One simulated process: what a snapshot lists and what opening it tells.
struct SimProcess {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::u16string exeFile;
    std::u16string imagePath;
    std::uint64_t creationTime = 0;
    bool openable = true;          // false: it cannot be opened
    std::uint32_t exitCode = kStillActive;
};

// A fixed table of processes standing in for the machine's (tests, benchmarks and the simulated
// world). Immutable once built; any thread.
class SimProcessTable final : public ProcessSystem
{
public:
    SimProcessTable(std::uint32_t currentPid, std::vector<SimProcess> processes);

    // From a JSON array of {"pid", "parent", "exe", "image", "created", "openable", "exitCode"};
    // false with `error` when an entry has no pid.
    static bool fromJson(const QJsonArray &array, std::vector<SimProcess> &processes, QString *error);

    std::uint32_t currentPid() const override { return m_currentPid; }
    bool snapshot(std::vector<ProcessEntry> &processes) const override;
    std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const override;
    std::uint64_t creationTimeOf(std::uint32_t pid) const override;

private:
    const SimProcess *find(std::uint32_t pid) const;

    std::uint32_t m_currentPid;
    std::vector<SimProcess> m_processes;
    std::unordered_map<std::uint32_t, std::size_t> m_byPid;
};

} // namespace zolv::platform::host
