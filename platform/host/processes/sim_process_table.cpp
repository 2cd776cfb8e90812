/*
 * Serves process queries from a fixed vector of rows with a pid index beside it. Snapshots copy
 * every row in table order, while opens and creation times go through the index and respect the
 * openable flag. Nothing changes after construction, so the queries need no lock.
 */
#include "platform/host/processes/sim_process_table.h"

#include <QJsonObject>

namespace zolv::platform::host {

namespace {

// Holds its own copy of the row, so it stays usable after the table is gone. An empty image path
// or a creation time of 0 makes that query return false and leaves the output untouched.
class SimOpenedProcess final : public OpenedProcess
{
public:
    explicit SimOpenedProcess(const SimProcess &process) : m_process(process) {}
    std::uint32_t pid() const override { return m_process.pid; }
    bool imagePath(std::u16string &path) const override
    {
        if (m_process.imagePath.empty())
            return false;
        path = m_process.imagePath;
        return true;
    }
    bool creationTime(std::uint64_t &time) const override
    {
        if (m_process.creationTime == 0)
            return false;
        time = m_process.creationTime;
        return true;
    }
    bool exitCode(std::uint32_t &code) const override
    {
        code = m_process.exitCode;
        return true;
    }

private:
    SimProcess m_process;
};

} // namespace

SimProcessTable::SimProcessTable(std::uint32_t currentPid, std::vector<SimProcess> processes)
    : m_currentPid(currentPid), m_processes(std::move(processes))
{
    // emplace keeps a key that is already there: with pids 7, 8, 7 in the table, pid 7 maps to
    // index 0, though a snapshot still lists all three rows.
    for (std::size_t index = 0; index < m_processes.size(); ++index)
        m_byPid.emplace(m_processes[index].pid, index); // the first entry of a pid answers opens
}

bool SimProcessTable::fromJson(const QJsonArray &array, std::vector<SimProcess> &processes, QString *error)
{
    for (const QJsonValue value : array) {
        const QJsonObject object = value.toObject();
        SimProcess process;
        // A missing or non-numeric pid reads as 0, and so does an element that is no object, so
        // all of these end in the error. Rows appended before the bad one stay in the output.
        process.pid = std::uint32_t(object.value(QStringLiteral("pid")).toInteger());
        if (process.pid == 0) {
            if (error)
                *error = QStringLiteral("process without pid");
            return false;
        }
        process.parentPid = std::uint32_t(object.value(QStringLiteral("parent")).toInteger());
        process.exeFile = object.value(QStringLiteral("exe")).toString().toStdU16String();
        process.imagePath = object.value(QStringLiteral("image")).toString().toStdU16String();
        process.creationTime = std::uint64_t(object.value(QStringLiteral("created")).toInteger());
        process.openable = object.value(QStringLiteral("openable")).toBool(true);
        // An absent exit code means a process still running, whereas an absent creation time above
        // becomes 0, which is unknown.
        process.exitCode = std::uint32_t(object.value(QStringLiteral("exitCode")).toInteger(kStillActive));
        processes.push_back(std::move(process));
    }
    return true;
}

const SimProcess *SimProcessTable::find(std::uint32_t pid) const
{
    const auto found = m_byPid.find(pid);
    return found == m_byPid.end() ? nullptr : &m_processes[found->second];
}

bool SimProcessTable::snapshot(std::vector<ProcessEntry> &processes) const
{
    processes.clear();
    processes.reserve(m_processes.size());
    for (const SimProcess &process : m_processes)
        processes.push_back({process.pid, process.parentPid, process.exeFile});
    return true;
}

std::unique_ptr<OpenedProcess> SimProcessTable::open(std::uint32_t pid) const
{
    const SimProcess *process = find(pid);
    if (!process || !process->openable)
        return nullptr;
    return std::make_unique<SimOpenedProcess>(*process);
}

std::uint64_t SimProcessTable::creationTimeOf(std::uint32_t pid) const
{
    const SimProcess *process = find(pid);
    // A process that cannot be opened answers 0 just like an absent one, even though snapshots
    // list it.
    return process && process->openable ? process->creationTime : 0;
}

} // namespace zolv::platform::host
