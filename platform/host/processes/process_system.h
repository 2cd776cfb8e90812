#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolv::platform::host {

// The process facts the system's identity checks read: a snapshot of every process (id, parent id,
// executable file name; on this machine also its group, session and whether it ended), and per
// opened process its image path, creation time and exit state. A process is opened once and then
// pinned: a pid reused later never answers for the opened one.
//
// Creation times count 100 ns units since the Unix epoch; 0 means unknown.
//
// Thread use: every member may be called from any thread.

inline constexpr std::uint32_t kStillActive = 259;

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::u16string exeFile; // the executable's file name, case kept
    std::uint32_t groupId = 0;   // the process group (0 when not known)
    std::uint32_t sessionId = 0; // the session (0 when not known)
    bool zombie = false;         // ended, waiting to be reaped
};

class OpenedProcess
{
public:
    virtual ~OpenedProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // The absolute image path, case kept; false when it cannot be read.
    virtual bool imagePath(std::u16string &path) const = 0;
    virtual bool creationTime(std::uint64_t &time) const = 0;
    // kStillActive while the process runs, else its exit code (0 when not known); false when the
    // state cannot be read.
    virtual bool exitCode(std::uint32_t &code) const = 0;
};

class ProcessSystem
{
public:
    virtual ~ProcessSystem() = default;
    virtual std::uint32_t currentPid() const = 0;
    // Every process; the result tells whether the enumeration ran to its end.
    virtual bool snapshot(std::vector<ProcessEntry> &processes) const = 0;
    // Null when the process cannot be opened.
    virtual std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const = 0;
    // The creation time of a pid without keeping it open (0 when unknown); never allocates, so
    // that a window walk can ask it from its callback.
    virtual std::uint64_t creationTimeOf(std::uint32_t pid) const = 0;
};

// The process ids of `pid` and all its descendants in a snapshot, `pid` first.
std::vector<std::uint32_t> processTreeOf(const std::vector<ProcessEntry> &processes, std::uint32_t pid);

} // namespace zolv::platform::host
