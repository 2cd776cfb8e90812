/*
 * Reads process identities and parent links from the installed host system and decides from them
 * which processes may be captured. Most questions take a fresh reading, so two answers can
 * describe different moments; the tree builder works on its caller's snapshot and therefore checks
 * every member live before it accepts. Without a process system, lookups give empty values and the
 * checks that need it refuse, except the ancestor-line test, which answers true when it cannot
 * tell.
 */
#include "platform/adapters/process_identity.h"

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/host_system.h"

#include <unordered_map>
#include <unordered_set>

namespace zolv::platform {

namespace {

constexpr std::uint32_t kLoopbackMajor = 10;
constexpr std::uint32_t kLoopbackFirstBuild = 19041;

char16_t foldAscii(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? char16_t(unit - u'A' + u'a') : unit;
}

// Null when the host has no process system, so callers test it before use.
const host::ProcessSystem *processes()
{
    return host::installedHostSystem().processes;
}

using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// The first snapshot entry of a pid wins.
ParentMap parentMap(const ProcessSnapshot &snapshot)
{
    ParentMap parents;
    parents.reserve(snapshot.size());
    for (const host::ProcessEntry &entry : snapshot)
        parents.emplace(entry.pid, entry.parentPid);
    return parents;
}

// Whether walking up from `from` meets `target`, bounded by the snapshot size and stopping at a
// missing entry, a self-parent or parent 0.
bool climbReaches(const ParentMap &parents, std::size_t bound, std::uint32_t from, std::uint32_t target)
{
    std::uint32_t current = from;
    // The target is compared before the lookup, so a start equal to the target is found even
    // without an entry. The bound ends a cycle such as 10 under 20 under 10.
    for (std::size_t step = 0; step < bound; ++step) {
        if (current == target)
            return true;
        const auto found = parents.find(current);
        if (found == parents.end() || found->second == current || found->second == 0)
            return false;
        current = found->second;
    }
    return false;
}

} // namespace

// The word may stand anywhere in the name: "My-ZOLV-helper" matches at position 3. Only ASCII
// letters are folded.
bool isProductImageName(std::u16string_view fileName)
{
    static constexpr std::u16string_view kProductWord = u"zolv";
    if (fileName.size() < kProductWord.size())
        return false;
    for (std::size_t start = 0; start + kProductWord.size() <= fileName.size(); ++start) {
        std::size_t matched = 0;
        while (matched < kProductWord.size() && foldAscii(fileName[start + matched]) == kProductWord[matched])
            ++matched;
        if (matched == kProductWord.size())
            return true;
    }
    return false;
}

// The result views the caller's characters and must not outlive them. A path without a slash comes
// back whole, one ending in a slash gives an empty name.
std::u16string_view imageFileName(std::u16string_view path)
{
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// A loopback that captures processes by itself settles the question before any version is read.
// Otherwise 10.0 needs build 19041 or later, 10.1 passes with any build, major 11 passes and major
// 9 does not.
bool processLoopbackSupported()
{
    const host::HostSystem system = host::installedHostSystem();
    if (system.loopback && system.loopback->capturesProcessesByItself())
        return true;
    const host::SystemVersion *version = system.version;
    if (!version)
        return false;
    if (version->major != kLoopbackMajor)
        return version->major > kLoopbackMajor;
    return version->build >= kLoopbackFirstBuild || version->minor != 0;
}

void processSnapshot(ProcessSnapshot &snapshot, bool *complete)
{
    snapshot.clear();
    const host::ProcessSystem *system = processes();
    // Without a process system the list stays empty and counts as incomplete.
    const bool whole = system && system->snapshot(snapshot);
    if (complete)
        *complete = whole;
}

bool isForeignProcess(std::uint32_t pid)
{
    if (pid < 4)
        return false;
    const host::ProcessSystem *system = processes();
    if (!system)
        return false;
    ProcessSnapshot snapshot;
    processSnapshot(snapshot);
    ParentMap parents;
    parents.reserve(snapshot.size());
    bool listed = false;
    for (const host::ProcessEntry &entry : snapshot) {
        parents.emplace(entry.pid, entry.parentPid);
        // Only the first entry of the pid is judged by name, matching the parent map, where the
        // first entry wins as well.
        if (entry.pid == pid && !listed) {
            listed = true;
            if (isProductImageName(entry.exeFile))
                return false;
        }
    }
    if (!listed)
        return false;
    // Climbing from the engine finds the engine itself and its ancestors; its descendants are not
    // excluded here.
    return !climbReaches(parents, snapshot.size(), system->currentPid(), pid);
}

// With 300 under 200 under 100, the pair 300 and 100 gives true in either order, hence the two
// climbs; two children of 100 give false. An empty snapshot or an unlisted pid counts as related.
bool isDescendantProcess(std::uint32_t a, std::uint32_t b)
{
    if (a == b)
        return true;
    ProcessSnapshot snapshot;
    processSnapshot(snapshot);
    if (snapshot.empty())
        return true;
    const ParentMap parents = parentMap(snapshot);
    if (!parents.count(a) || !parents.count(b))
        return true;
    return climbReaches(parents, snapshot.size(), b, a) || climbReaches(parents, snapshot.size(), a, b);
}

ProcessIdentity processImageIdentity(const host::OpenedProcess *process)
{
    ProcessIdentity identity;
    if (!process)
        return identity;
    std::u16string path;
    std::uint64_t created = 0;
    // Both values or neither: a half-read identity could not tell a reused pid apart.
    if (!process->imagePath(path) || !process->creationTime(created))
        return identity;
    identity.imagePath = std::move(path);
    identity.creationTime = created;
    return identity;
}

ProcessIdentity processImageIdentityForPid(std::uint32_t pid)
{
    const host::ProcessSystem *system = processes();
    if (!system)
        return {};
    const auto opened = system->open(pid);
    return processImageIdentity(opened.get());
}

std::u16string processImagePath(std::uint32_t pid)
{
    return processImageIdentityForPid(pid).imagePath;
}

// Gives 0 also when only the image path could not be read, since both come from one identity.
std::uint64_t processCreationTime(std::uint32_t pid)
{
    return processImageIdentityForPid(pid).creationTime;
}

bool processMatchesIdentity(const host::OpenedProcess *process, std::u16string_view imagePath,
                            std::uint64_t creationTime)
{
    // An exited process fails even if its path and creation time would still match.
    std::uint32_t exitCode = 0;
    if (!process || !process->exitCode(exitCode) || exitCode != host::kStillActive)
        return false;
    const ProcessIdentity identity = processImageIdentity(process);
    return identity.imagePath == imagePath && identity.creationTime == creationTime;
}

// The tree is usable only after true; a refusal can leave it partly filled.
bool buildApplicationProcessTree(std::uint32_t pid, const ProcessSnapshot &snapshot, std::vector<ProcessRecord> &tree)
{
    tree.clear();
    const host::ProcessSystem *system = processes();
    if (!system)
        return false;
    std::unordered_map<std::uint32_t, const host::ProcessEntry *> index;
    index.reserve(snapshot.size());
    for (const host::ProcessEntry &entry : snapshot) {
        // A pid listed twice makes parent links ambiguous, so the snapshot is refused.
        if (!index.emplace(entry.pid, &entry).second)
            return false;
    }
    const auto rootEntry = index.find(pid);
    if (rootEntry == index.end())
        return false;
    const ProcessIdentity root = processImageIdentityForPid(pid);
    if (root.imagePath.empty() || root.creationTime == 0)
        return false;

    // No ancestor may be this engine or a product image; the climb only follows parents that are
    // not newer than their child, so a reused parent pid ends it.
    const std::uint32_t ownPid = system->currentPid();
    std::uint32_t current = pid;
    std::uint64_t currentCreated = root.creationTime;
    for (std::size_t step = 0; step < snapshot.size(); ++step) {
        if (current < kFirstApplicationPid)
            break;
        const auto found = index.find(current);
        if (found == index.end())
            break;
        if (current == ownPid || isProductImageName(found->second->exeFile))
            return false;
        const std::uint32_t parent = found->second->parentPid;
        if (parent == current || parent < kFirstApplicationPid || !index.count(parent))
            break;
        const std::uint64_t parentCreated = processCreationTime(parent);
        // A parent created at 80 cannot have started a child created at 50, so the climb ends. An
        // unreadable parent reads as 0 and does not end it; the next link is then followed without
        // a time comparison.
        if (currentCreated != 0 && parentCreated > currentCreated)
            break;
        currentCreated = parentCreated;
        current = parent;
    }

    std::unordered_set<std::uint32_t> members{pid};
    tree.push_back({pid, rootEntry->second->parentPid, root.imagePath, root.creationTime});
    // The tree doubles as the queue: children appended here are visited later in the same loop.
    // The parent is copied because appending may move the records.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        const ProcessRecord parent = tree[next];
        for (const host::ProcessEntry &entry : snapshot) {
            if (entry.parentPid != parent.pid || entry.pid == parent.pid)
                continue;
            // Meeting a member again means the parent links form a cycle.
            if (entry.pid < kFirstApplicationPid || members.count(entry.pid))
                return false;
            const ProcessIdentity child = processImageIdentityForPid(entry.pid);
            // One unidentifiable or too old child refuses the whole tree instead of being left
            // out. Equal creation times are accepted.
            if (child.imagePath.empty() || child.creationTime == 0 || child.creationTime < parent.creationTime)
                return false;
            members.insert(entry.pid);
            tree.push_back({entry.pid, entry.parentPid, child.imagePath, child.creationTime});
        }
    }

    // The earlier climb went up from the application; this one goes up from the engine and refuses
    // a tree holding the engine or an ancestor of it.
    if (!snapshot.empty() && ownPid >= kFirstApplicationPid) {
        std::uint32_t walk = ownPid;
        for (std::size_t step = 0; step < snapshot.size(); ++step) {
            if (members.count(walk))
                return false;
            const auto found = index.find(walk);
            if (found == index.end())
                break;
            const std::uint32_t parent = found->second->parentPid;
            if (parent == walk || parent <= 4)
                break;
            walk = parent;
        }
    }

    // Identities were read one after another, so a member may have exited or its pid been reused
    // meanwhile. Each is opened again and must still run with the recorded path and creation time.
    for (const ProcessRecord &record : tree) {
        if (isProductImageName(imageFileName(record.imagePath)))
            return false;
        const auto opened = system->open(record.pid);
        if (!processMatchesIdentity(opened.get(), record.imagePath, record.creationTime))
            return false;
    }
    return true;
}

} // namespace zolv::platform
