#pragma once

#include "platform/host/processes/process_system.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Processes are named by (pid, creation time), never by pid alone, so that a reused pid is never
// taken for the process it replaced. Image paths are absolute and keep their case, since Linux
// paths are case-sensitive. Every function asks the installed host system (host_system.h).

namespace zolv::platform {

using ProcessSnapshot = std::vector<host::ProcessEntry>;

struct ProcessIdentity {
    std::u16string imagePath;
    std::uint64_t creationTime = 0;

    bool empty() const { return imagePath.empty() && creationTime == 0; }
    bool operator==(const ProcessIdentity &) const = default;
};

struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::u16string imagePath;
    std::uint64_t creationTime = 0;

    bool operator==(const ProcessRecord &) const = default;
};

// Below this pid lie the system's own processes: climbs and scans stop there.
inline constexpr std::uint32_t kFirstApplicationPid = 5;

// Whether a file name marks one of the product's own processes ("zolv" in any letter case).
bool isProductImageName(std::u16string_view fileName);
// The part of a path after its last "/".
std::u16string_view imageFileName(std::u16string_view path);

bool processLoopbackSupported();
// Whether the pid may be captured as an application: not a system pid, not the product's own
// image, not this engine or one of its ancestors.
bool isForeignProcess(std::uint32_t pid);
// Whether a and b lie on one ancestor line (also when either cannot be found).
bool isDescendantProcess(std::uint32_t a, std::uint32_t b);
void processSnapshot(ProcessSnapshot &processes, bool *complete = nullptr);

std::u16string processImagePath(std::uint32_t pid);
ProcessIdentity processImageIdentityForPid(std::uint32_t pid);
std::uint64_t processCreationTime(std::uint32_t pid);
// Never fails: a null process or a failing query gives the empty identity.
ProcessIdentity processImageIdentity(const host::OpenedProcess *process);
bool processMatchesIdentity(const host::OpenedProcess *process, std::u16string_view imagePath,
                            std::uint64_t creationTime);

// The process tree of an application: the root first, then its descendants breadth first. False
// when the tree holds this engine, one of its ancestors or a product image, when a member cannot be
// identified or was created before its parent, or when the snapshot is inconsistent.
bool buildApplicationProcessTree(std::uint32_t pid, const ProcessSnapshot &snapshot, std::vector<ProcessRecord> &tree);

} // namespace zolv::platform
