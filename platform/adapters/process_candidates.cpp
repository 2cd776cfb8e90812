/*
 * Joins a process snapshot, audio sessions and window creation times into one sorted list of
 * application candidates. Identities that contradict a window are emptied first, in the caller's
 * own map, because the parent climbs afterwards rely on them. Processes sharing an image then fold
 * into their topmost one, and windows and sessions are credited to records through those roots.
 * Sorting comes last, since records are found by position until then.
 */
#include "platform/adapters/application_scan.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace zolv::platform {

namespace {

struct KnownPlayer {
    std::u16string_view fileName; // lower case
    std::u16string_view displayName;
};

// Music players whose trees are offered first, by their executable file names.
constexpr std::array<KnownPlayer, 7> kKnownPlayers{{
    {u"songbird", u"歌鸟"},
    {u"songbirdmusic", u"歌鸟"},
    {u"wavecat", u"浪猫"},
    {u"wavecatmusic", u"浪猫"},
    {u"wcmusic", u"浪猫"},
    {u"melodybox", u"旋律盒"},
    {u"skymusic", u"天空音乐"},
}};

// Null means the pid has no entry; an emptied identity still comes back as a pointer.
const ProcessIdentity *identityOf(const ProcessIdentities &identities, std::uint32_t pid)
{
    const auto found = identities.find(pid);
    return found == identities.end() ? nullptr : &found->second;
}

// The flags outrank the name: a known player without a session sorts before an unknown process
// with an active one. The pid settles ties, so equal names keep a fixed order.
bool candidateBefore(const ProcessCandidate &a, const ProcessCandidate &b)
{
    if (a.recognized != b.recognized)
        return a.recognized;
    if (a.activeSession != b.activeSession)
        return a.activeSession;
    if (a.audioSession != b.audioSession)
        return a.audioSession;
    if (a.name != b.name)
        return a.name < b.name; // code units; a prefix sorts first
    return a.pid < b.pid;
}

} // namespace

// The whole name must match once lowered: "SongBird" is found, "songbird2" is not. An empty result
// means no known player.
std::u16string knownPlayerName(std::u16string_view fileName)
{
    std::u16string lower(fileName);
    for (char16_t &unit : lower)
        unit = char16_t(QChar::toLower(char32_t(unit)));
    for (const KnownPlayer &player : kKnownPlayers) {
        if (lower == player.fileName)
            return std::u16string(player.displayName);
    }
    return {};
}

std::vector<ProcessCandidate> assembleProcessCandidates(const ProcessSnapshot &snapshot,
                                                        const std::vector<AudioSessionEntry> &sessions,
                                                        std::uint32_t ownPid, ProcessIdentities &identities,
                                                        const WindowCreationTimes &windows)
{
    // A climb without a cycle cannot take more steps than there are entries, so this bound ends
    // loops of parent links.
    const std::size_t bound = snapshot.size();
    // A window whose recorded creation time differs from its process's marks a reused pid.
    for (const auto &[pid, windowCreated] : windows) {
        const auto identity = identities.find(pid);
        // A window time of 0 counts as a mismatch too. With an empty path and time 0 the process
        // can neither fold into a parent nor be climbed through.
        if (identity != identities.end() && (windowCreated == 0 || windowCreated != identity->second.creationTime))
            identity->second = {};
    }

    std::unordered_map<std::uint32_t, const host::ProcessEntry *> index;
    index.reserve(snapshot.size());
    for (const host::ProcessEntry &entry : snapshot)
        index[entry.pid] = &entry;

    std::unordered_set<std::uint32_t> own;
    std::uint32_t current = ownPid;
    for (std::size_t step = 0; step < bound && current >= kFirstApplicationPid; ++step) {
        // Inserted before the lookup, so the engine's own pid counts even when the snapshot does
        // not list it.
        own.insert(current);
        const auto found = index.find(current);
        if (found == index.end() || found->second->parentPid == current)
            break;
        current = found->second->parentPid;
    }

    // Same-image trees fold into their topmost member.
    std::unordered_map<std::uint32_t, std::uint32_t> treeRoots;
    for (const host::ProcessEntry &entry : snapshot) {
        std::uint32_t root = entry.pid;
        // With one image throughout, 300 (created 30) under 200 (created 20) under 100 (created
        // 10) climbs to root 100. Had 100 been created at 25, it could not be the real parent of
        // 200, and the root would be 200.
        for (std::size_t step = 0; step < bound; ++step) {
            const ProcessIdentity *identity = identityOf(identities, root);
            const auto rootEntry = index.find(root);
            if (!identity || identity->imagePath.empty() || rootEntry == index.end())
                break;
            const std::uint32_t parent = rootEntry->second->parentPid;
            const ProcessIdentity *parentIdentity = identityOf(identities, parent);
            if (parent == root || !index.count(parent) || !parentIdentity
                || parentIdentity->imagePath != identity->imagePath || parentIdentity->creationTime == 0
                || parentIdentity->creationTime > identity->creationTime)
                break;
            root = parent;
        }
        // A process that is its own root is entered only for a known name or a window. The session
        // walk below stops at the first entry it meets, so plain helpers must stay out for their
        // sessions to reach the application above them.
        if (!knownPlayerName(entry.exeFile).empty() || root != entry.pid || windows.count(entry.pid))
            treeRoots[entry.pid] = root;
    }

    std::vector<ProcessCandidate> records;
    std::unordered_map<std::uint32_t, std::size_t> positions;
    for (const host::ProcessEntry &entry : snapshot) {
        const auto root = treeRoots.find(entry.pid);
        if (entry.pid < kFirstApplicationPid || (root != treeRoots.end() && root->second != entry.pid))
            continue;
        ProcessCandidate record;
        record.pid = entry.pid;
        record.name = entry.exeFile;
        record.app = knownPlayerName(entry.exeFile);
        record.recognized = !record.app.empty();
        record.foreign = !own.count(entry.pid) && !isProductImageName(entry.exeFile);
        if (const ProcessIdentity *identity = identityOf(identities, entry.pid)) {
            record.imagePath = identity->imagePath;
            record.creationTime = identity->creationTime;
        }
        positions[entry.pid] = records.size();
        records.push_back(std::move(record));
    }
    // The returned pointer stays valid because nothing is added to the records after this point.
    const auto recordOf = [&](std::uint32_t pid) -> ProcessCandidate * {
        const auto found = positions.find(pid);
        return found == positions.end() ? nullptr : &records[found->second];
    };

    for (const auto &window : windows) {
        const auto root = treeRoots.find(window.first);
        if (ProcessCandidate *record = recordOf(root == treeRoots.end() ? window.first : root->second))
            record->guiApplication = true;
    }

    // A session counts for the tree its process belongs to; image paths do not matter here, only
    // parents created no later than their children.
    for (const AudioSessionEntry &session : sessions) {
        std::uint32_t owner = session.pid;
        std::uint32_t walk = session.pid;
        // A session of helper 220 whose parent 200 is a known player goes to 200, whatever the
        // helper's image. When no tree is met, the session stays with its own pid. The one extra
        // step tests the last pid reached.
        for (std::size_t step = 0; step <= bound; ++step) {
            if (const auto root = treeRoots.find(walk); root != treeRoots.end()) {
                owner = root->second;
                break;
            }
            const auto found = index.find(walk);
            if (step == bound || found == index.end())
                break;
            const std::uint32_t parent = found->second->parentPid;
            const ProcessIdentity *identity = identityOf(identities, walk);
            const ProcessIdentity *parentIdentity = identityOf(identities, parent);
            if (parent == walk || !identity || !parentIdentity || parentIdentity->creationTime == 0
                || parentIdentity->creationTime > identity->creationTime)
                break;
            walk = parent;
        }
        if (ProcessCandidate *record = recordOf(owner)) {
            record->audioSession = true;
            // The first session sets the pid and any active one replaces it: 210 idle, 220 active,
            // 230 idle leaves 220.
            if (record->sessionPid == 0 || session.active)
                record->sessionPid = session.pid;
            record->activeSession = record->activeSession || session.active;
        }
    }

    std::stable_sort(records.begin(), records.end(), candidateBefore);
    return records;
}

} // namespace zolv::platform
