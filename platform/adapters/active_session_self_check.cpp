/*
 * Checks the selection and the candidate assembly against small process tables whose right answers
 * are written into the conditions. The fixture builders supply a snapshot and matching identities,
 * sessions and creationTimes supply the other inputs, and Candidates runs the assembly and looks
 * records up by pid. activeSessionSelectionSelfCheck runs the selection scenarios first and the
 * assembly scenarios after them, and the first mismatch ends the run with false.
 */
#include "platform/adapters/active_session_selection.h"

#include <cstdio>

// The engine's self-check of the session selection and the candidate assembly, on fixed process
// tables that stand in for a machine with music players, a browser, a helper process and the
// engine itself (own pid 51).

namespace zolv::platform {

namespace {

constexpr std::uint32_t kOwnPid = 51;

struct FixtureProcess {
    std::uint32_t pid;
    std::uint32_t parent;
    const char16_t *name;
};

// A pid in the snapshot without an entry in identities stands for a process whose image could not
// be read.
struct Fixture {
    ProcessSnapshot snapshot;
    ProcessIdentities identities;
};

Fixture fixture(std::initializer_list<FixtureProcess> processes,
                std::initializer_list<std::pair<std::uint32_t, ProcessIdentity>> identities)
{
    Fixture built;
    for (const FixtureProcess &process : processes)
        built.snapshot.push_back({process.pid, process.parent, process.name});
    for (const auto &[pid, identity] : identities)
        built.identities[pid] = identity;
    return built;
}

// The chain 10, 11, 12 has rising creation times, so its links hold. 10 and 11 share an image path
// while 12 has another, which lets the scenarios tell parent links from image matches.
Fixture players()
{
    return fixture({{10, 1, u"MelodyBox"}, {11, 10, u"MelodyBox"}, {12, 11, u"renderer"}, {20, 1, u"skymusic"},
                    {30, 1, u"SongBird"}, {40, 1, u"WcMusic"}, {50, 1, u"Zolv"}, {51, 50, u"ZolvEngine"}},
                   {{10, {u"/opt/music/MelodyBox", 1}}, {11, {u"/opt/music/MelodyBox", 2}},
                    {12, {u"/opt/music/renderer", 3}}});
}

// Two separate trees, 60 with children 61 and 62, and 70 alone, run the same image, so a shared
// path must not be enough to merge them.
Fixture browsers()
{
    return fixture({{60, 1, u"browser"}, {61, 60, u"browser"}, {62, 60, u"browser"}, {70, 1, u"browser"}},
                   {{60, {u"/opt/browser/browser", 1}}, {61, {u"/opt/browser/browser", 2}},
                    {62, {u"/opt/browser/browser", 3}}, {70, {u"/opt/browser/browser", 4}}});
}

// 80 was created at 3, after its supposed child 81 at 2, so that link is false; 81 to 82 (2 to 4)
// is a true one.
Fixture laterParent()
{
    return fixture({{80, 1, u"MelodyBox"}, {81, 80, u"MelodyBox"}, {82, 81, u"MelodyBox"}},
                   {{80, {u"/opt/melody/MelodyBox", 3}}, {81, {u"/opt/melody/MelodyBox", 2}},
                    {82, {u"/opt/melody/MelodyBox", 4}}});
}

// 91 runs another image than its parent 90. 130 has no identity, and 140 has one created at 50 for
// a window time to disagree with.
Fixture helpers()
{
    return fixture({{90, 1, u"visible"}, {91, 90, u"audiohelper"}, {130, 1, u"denied"}, {140, 1, u"reused"},
                    {50, 1, u"Zolv"}, {51, 50, u"ZolvEngine"}},
                   {{90, {u"/opt/app/visible", 10}}, {91, {u"/opt/app/audiohelper", 20}}, {140, {u"/opt/app/reused", 50}}});
}

std::vector<AudioSessionEntry> sessions(std::initializer_list<std::pair<std::uint32_t, bool>> list)
{
    std::vector<AudioSessionEntry> entries;
    for (const auto &[pid, active] : list)
        entries.push_back({pid, active, {}, {}, 0, {}});
    return entries;
}

// Creation times from the fixture's identities; a pid without one answers itself.
CreationTimeSource creationTimes(const ProcessIdentities &identities)
{
    // The map is captured by value, so the returned source stays valid after the fixture is gone.
    return [identities](std::uint32_t pid) {
        const auto found = identities.find(pid);
        return found == identities.end() ? std::uint64_t(pid) : found->second.creationTime;
    };
}

// Looks up assembled records by pid. A null result means the pid has no record of its own, which
// the scenarios use to check that a child was folded into its parent.
class Candidates
{
public:
    Candidates(Fixture fixture, const std::vector<AudioSessionEntry> &sessionList, const WindowCreationTimes &windows)
        : m_records(assembleProcessCandidates(fixture.snapshot, sessionList, kOwnPid, fixture.identities, windows))
    {
    }
    const ProcessCandidate *operator[](std::uint32_t pid) const
    {
        for (const ProcessCandidate &record : m_records) {
            if (record.pid == pid)
                return &record;
        }
        return nullptr;
    }
    int recognizedCount() const
    {
        return int(std::count_if(m_records.begin(), m_records.end(), [](const ProcessCandidate &r) { return r.recognized; }));
    }

private:
    std::vector<ProcessCandidate> m_records;
};

bool selectionHolds()
{
    const Fixture a = players();
    const auto sessionsA = sessions({{10, true}, {11, true}, {12, true}, {20, true}, {20, true}, {30, false}, {50, true}, {51, true}});
    const ActiveSessionSelector selector(a.snapshot, sessionsA, creationTimes(a.identities), kOwnPid);
    using Pids = std::vector<std::uint32_t>;
    // With 10 assigned, 11 and 12 fall with it, 30 is inactive and 50 and 51 are the engine's,
    // which leaves 20, listed once despite its two sessions. With nothing assigned, 11 and 12 are
    // nested under 10. Assigning 12 also rules out 10 and 11 above it.
    if (selector.select({10}) != Pids{20} || !selector.select({10, 20}).empty() || selector.select({}) != Pids{10, 20}
        || selector.select({12}) != Pids{20})
        return false;
    auto reactivated = sessionsA;
    // Index 5 is the session of pid 30, so the result must gain 30 beside 20.
    reactivated[5].active = true;
    Pids restored = selectActiveSessionTrees(a.snapshot, reactivated, {10}, creationTimes(a.identities), kOwnPid);
    std::sort(restored.begin(), restored.end());
    return restored == Pids{20, 30};
}

bool assemblyHolds()
{
    const auto active12 = sessions({{12, true}});
    const Candidates b1(players(), active12, {});
    const ProcessCandidate *r10 = b1[10];
    // The session of 12 must be credited to 10, with sessionPid still naming 12, and 11 must have
    // no record. The engine's processes 50 and 51 keep records but are not foreign.
    if (!r10 || !r10->recognized || !r10->activeSession || r10->sessionPid != 12 || !r10->foreign
        || r10->imagePath != u"/opt/music/MelodyBox" || b1[11] || !b1[20] || !b1[20]->recognized || !b1[20]->foreign
        || b1[20]->audioSession || !b1[50] || b1[50]->foreign || !b1[51] || b1[51]->foreign || b1.recognizedCount() != 4)
        return false;

    // With 11 run from another path than 10, the session of 12 must climb no further than 11.
    Fixture moved = players();
    moved.identities[11].imagePath = u"/srv/other/MelodyBox";
    const Candidates b2(moved, active12, {});
    if (!b2[11] || b2[11]->imagePath != u"/srv/other/MelodyBox" || !b2[11]->audioSession || b2[11]->sessionPid != 12
        || !b2[10] || b2[10]->audioSession)
        return false;

    // 10 now seems created at 99, after 11 at 2, so it is no true parent and must not receive the
    // session.
    Fixture late = players();
    late.identities[10].creationTime = 99;
    const Candidates b3(late, active12, {});
    if (!b3[10] || b3[10]->audioSession)
        return false;

    const Candidates b4(browsers(), sessions({{61, true}, {62, true}, {70, true}}), {});
    if (b4[61] || b4[62] || !b4[70] || !b4[70]->audioSession || !b4[60] || !b4[60]->audioSession || b4[60]->recognized)
        return false;

    const Candidates b5(laterParent(), sessions({{82, true}}), {});
    if (!b5[81] || !b5[81]->audioSession || b5[81]->sessionPid != 82 || !b5[80] || b5[80]->audioSession)
        return false;

    // A window alone is enough to mark 60 as an application, and time 1 agrees with its identity.
    // 70 keeps a record without window or session.
    const Candidates b6(browsers(), {}, {{60, 1}});
    if (!b6[60] || !b6[60]->guiApplication || b6[60]->audioSession || b6[60]->activeSession || !b6[60]->foreign
        || b6[60]->imagePath != u"/opt/browser/browser" || b6[60]->creationTime != 1 || !b6[70]
        || b6[70]->guiApplication || b6[61] || b6[62])
        return false;

    // A window owned by the child 61 counts for its parent 60, which runs the same image.
    const Candidates b7(browsers(), {}, {{61, 2}});
    if (!b7[60] || !b7[60]->guiApplication || b7[61])
        return false;

    const Candidates b8(browsers(), {}, {{60, 1}, {70, 4}});
    if (!b8[60] || !b8[60]->guiApplication || !b8[70] || !b8[70]->guiApplication)
        return false;

    // The helper's different image does not keep its session from 90, which owns a window; the
    // record keeps the path of 90.
    const Candidates b9(helpers(), sessions({{91, true}}), {{90, 10}});
    if (!b9[90] || !b9[90]->guiApplication || !b9[90]->audioSession || !b9[90]->activeSession
        || b9[90]->sessionPid != 91 || b9[90]->imagePath != u"/opt/app/visible")
        return false;

    const Candidates b10(helpers(), sessions({{91, false}}), {{90, 10}});
    if (!b10[90] || !b10[90]->guiApplication || !b10[90]->audioSession || b10[90]->activeSession)
        return false;

    // Three ways a window's time fails to confirm an identity: 130 has none, 140 reads 49 against
    // 50, and 90 reads 0 against 10. The record stays, but its path and creation time must be
    // blank.
    const Candidates b11(helpers(), {}, {{130, 1}, {140, 49}, {90, 0}, {50, 1}, {51, 2}});
    for (const std::uint32_t pid : {130u, 140u, 90u}) {
        if (!b11[pid] || !b11[pid]->guiApplication || !b11[pid]->imagePath.empty() || b11[pid]->creationTime != 0)
            return false;
    }
    for (const std::uint32_t pid : {50u, 51u}) {
        if (!b11[pid] || !b11[pid]->guiApplication || b11[pid]->foreign)
            return false;
    }

    Fixture split = browsers();
    split.identities[61].imagePath = u"/srv/other/browser";
    const Candidates b12(split, {}, {{61, 2}});
    if (!b12[61] || !b12[61]->guiApplication || !b12[60] || b12[60]->guiApplication)
        return false;

    // The window time 99 agrees with the identity of 90, so here just the creation order (99 after
    // 20) keeps the session on 91.
    Fixture reused = helpers();
    reused.identities[90].creationTime = 99;
    const Candidates b13(reused, sessions({{91, true}}), {{90, 99}});
    if (!b13[90] || b13[90]->audioSession || !b13[91] || !b13[91]->audioSession)
        return false;

    // Window time 9 against identity time 10 means two different processes, so 90 gets neither the
    // path nor the helper's session.
    const Candidates b14(helpers(), sessions({{91, true}}), {{90, 9}});
    if (!b14[90] || b14[90]->audioSession || !b14[90]->imagePath.empty())
        return false;

    // The window and process interfaces are null here, so the visit limit has to be tested before
    // either is used.
    WindowProcessList list{};
    list.visited = WindowProcessList::kMaximumVisited;
    if (collectWindowProcess(1, list) || !list.truncated || list.count != 0)
        return false;
    return knownPlayerName(u"not-melodybox").empty();
}

} // namespace

bool activeSessionSelectionSelfCheck()
{
    if (!selectionHolds())
        return false;
    // The line vouches for the selection alone; a failing assembly shows just in the result
    // returned after it.
    std::fputs("SYSTEM_ACTIVE_SESSION_SELECTION inactive retained sessions omitted; newly active and unassigned "
               "trees restored without duplicate application capture\n",
               stdout);
    std::fflush(stdout);
    return assemblyHolds();
}

} // namespace zolv::platform
