/*
 * Checks how audio sessions, processes and windows of a machine become the list of applications
 * that can be captured. Most tests read a JSON world, build simulated platform facts from it with
 * machine(), install their host system and then call the adapter functions, which take no machine
 * argument and so depend on what is installed at that moment. The selector and lineage tests skip
 * the installation and pass a process snapshot, sessions and creation times directly. Checks that
 * need captured output or the process-wide fixture latch run in a child: the test starts itself
 * again, and main() sends that run to runChildEntry(), whose exit code carries the result.
 */
#include "platform/adapters/active_session_selection.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/endpoint_hardware_identity.h"
#include "platform/adapters/endpoint_roles.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/discovery_selection.h"

#include "fixtures/child_run.h"
#include "fixtures/installed_host_system.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <cstdlib>

using namespace zolv::platform;
using host::SimCall;
using host::SimPlatformDescription;
using host::SimPlatformFacts;

namespace {

// A world that does not parse ends the whole test program through qFatal, because no test could
// say anything useful without its machine. Tests keep the returned facts, since failNext() on them
// injects failures after installation.
std::unique_ptr<SimPlatformFacts> machine(const QJsonObject &world)
{
    SimPlatformDescription description;
    QString error;
    if (!SimPlatformDescription::fromJson(world, description, &error))
        qFatal("world: %s", qPrintable(error));
    return std::make_unique<SimPlatformFacts>(std::move(description));
}

QJsonObject sessionWorld()
{
    return zolv::testing::jsonObjectFromFile(QFINDTESTDATA("data/session_world.json"));
}

// The world is taken by value, so the caller's object keeps its endpoints. Tests drop "phones"
// this way, because its session alone would make an active-only listing incomplete and hide the
// effect under test.
QJsonObject withoutEndpoint(QJsonObject world, const QString &id)
{
    QJsonArray kept;
    for (const QJsonValue endpoint : world.value(QStringLiteral("endpoints")).toArray()) {
        if (endpoint.toObject().value(QStringLiteral("id")).toString() != id)
            kept.append(endpoint);
    }
    world.insert(QStringLiteral("endpoints"), kept);
    return world;
}

// An entry without identity: empty image path, creation time 0 and empty instance id. Comparisons
// cover these fields too, so it also states that the listing did not identify the process.
AudioSessionEntry session(std::uint32_t pid, bool active, const char16_t *endpoint)
{
    return {pid, active, endpoint, {}, 0, {}};
}

// The counterpart of session() with image, creation time and instance id filled in. It is always
// active, as inactive sessions are expected without identity.
AudioSessionEntry pinned(std::uint32_t pid, const char16_t *endpoint, const char16_t *image, std::uint64_t created,
                         const char16_t *instance)
{
    return {pid, true, endpoint, image, created, instance};
}

// The flags, the player name and the session pid keep their defaults; a test sets those it
// expects. An empty image with time 0 stands for a process that was not identified.
ProcessCandidate candidate(std::uint32_t pid, const char16_t *name, bool foreign, const char16_t *image = u"",
                           std::uint64_t created = 0)
{
    ProcessCandidate record;
    record.pid = pid;
    record.name = name;
    record.foreign = foreign;
    record.imagePath = image;
    record.creationTime = created;
    return record;
}

std::vector<std::uint32_t> pidsOf(const std::vector<ProcessCandidate> &records)
{
    std::vector<std::uint32_t> pids;
    for (const ProcessCandidate &record : records)
        pids.push_back(record.pid);
    return pids;
}

// What a child process started by this test does (the fixture latch is process-wide and final).
int runChildEntry(const QByteArray &entry)
{
    // Answered before the latch is touched, so the self-check runs in an ordinary process.
    if (entry == "self-check")
        return activeSessionSelectionSelfCheck() ? 0 : 1;
    auto &latch = host::processDiscoverySelection();
    // Exit code 2 separates a latch that could not be taken from a wrong result further down.
    if (!latch.beginRegressionInstall())
        return 2;
    latch.completeRegressionInstall();
    if (entry == "neutral") {
        // With the latch complete, these queries have to return empty values without any host
        // system having been installed by this child.
        const bool neutral = listRenderEndpoints().empty() && enumerateApplicationProcesses().empty()
            && endpointRoles().empty() && readCaptureJacks({{u"mic", false}}).empty() && !cachedLiveVirtualEndpointId()
            && liveVirtualEndpointId().empty();
        return neutral ? 0 : 3;
    }
    // The call is expected to end the process. Coming back from it falls through to exit code 4,
    // which an unknown entry name gives as well.
    if (entry == "sessions")
        listApplicationAudioSessions(true);
    return 4;
}

} // namespace

class TestApplicationScan : public QObject
{
    Q_OBJECT

private slots:
    void selfCheckHoldsAndSaysSo()
    {
        // A child is used so that the complete output can be compared byte for byte, including the
        // final newline, without the test framework's own lines in it.
        const zolv::testing::ChildRun run = zolv::testing::runChild("self-check");
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!run.crashed);
        QCOMPARE(run.output, QByteArray("SYSTEM_ACTIVE_SESSION_SELECTION inactive retained sessions omitted; newly "
                                        "active and unassigned trees restored without duplicate application capture\n"));
    }

    void selectionOfActiveTrees_data()
    {
        QTest::addColumn<QList<uint>>("assigned");
        QTest::addColumn<bool>("thirtyActive");
        QTest::addColumn<QList<uint>>("selected");
        QTest::newRow("root assigned") << QList<uint>{10} << false << QList<uint>{20};
        QTest::newRow("both assigned") << QList<uint>{10, 20} << false << QList<uint>{};
        // 11 and 12 play as well, but both descend from 10, so one root stands for the three and
        // nothing is captured twice.
        QTest::newRow("none assigned: children pruned") << QList<uint>{} << false << QList<uint>{10, 20};
        // Assigning 12 also rules out 11 and 10, since capturing the tree of 10 would include the
        // assigned 12 again. That leaves 20.
        QTest::newRow("leaf assigned: its ancestors too") << QList<uint>{12} << false << QList<uint>{20};
        QTest::newRow("tree active again") << QList<uint>{10} << true << QList<uint>{20, 30};
        // Pid 4 is in no tree of the snapshot, so having it assigned takes nothing away.
        QTest::newRow("system pid assigned") << QList<uint>{4} << false << QList<uint>{10, 20};
    }
    void selectionOfActiveTrees()
    {
        QFETCH(QList<uint>, assigned);
        QFETCH(bool, thirtyActive);
        QFETCH(QList<uint>, selected);
        // Each entry is pid, parent pid and name. 40 gets no session below and so is never
        // expected, even though knownPlayers() shows its name is a recognized one.
        const ProcessSnapshot snapshot{{10, 1, u"MelodyBox"}, {11, 10, u"MelodyBox"}, {12, 11, u"renderer"},
                                       {20, 1, u"skymusic"},  {30, 1, u"SongBird"},   {40, 1, u"WcMusic"},
                                       {50, 1, u"Zolv"},      {51, 50, u"ZolvEngine"}, {60, 51, u"child"}};
        std::vector<AudioSessionEntry> sessions;
        // 20 is listed twice to show that two sessions of one process give one root. 50, 51 and 60
        // are all active, yet no row expects them.
        for (const auto &[pid, active] : std::vector<std::pair<std::uint32_t, bool>>{
                 {10, true}, {11, true}, {12, true}, {20, true}, {20, true}, {30, thirtyActive}, {50, true}, {51, true}, {60, true}})
            sessions.push_back(session(pid, active, u"spk"));
        // Parents must not be younger than their children, or the links between them would be
        // ignored: 10, 11 and 12 get 1, 2 and 3, and the others use their pid, so 50, 51 and 60
        // are in order too.
        const CreationTimeSource times = [](std::uint32_t pid) -> std::uint64_t {
            return pid == 10 ? 1 : pid == 11 ? 2 : pid == 12 ? 3 : pid;
        };
        // The last argument is the pid of the calling process. With 51, its parent 50 and its
        // child 60 are left out along with it.
        const ActiveSessionSelector selector(snapshot, sessions, times, 51);
        const std::vector<std::uint32_t> result = selector.select({assigned.begin(), assigned.end()});
        QCOMPARE(QList<uint>(result.begin(), result.end()), selected);
    }

    void lineageFollowsOnlyOlderParents()
    {
        // 90 names itself as its parent, so a walk up the chain has to stop there instead of going
        // round forever.
        const ProcessSnapshot snapshot{{80, 1, u"a"}, {81, 80, u"a"}, {82, 81, u"a"}, {90, 90, u"self"}};
        const ProcessLineage lineage(snapshot, [](std::uint32_t pid) -> std::uint64_t { return pid == 80 ? 3 : pid == 81 ? 2 : pid == 82 ? 4 : 0; });
        // The link from 82 to 81 holds because 81 was created at 2 and 82 at 4.
        QVERIFY(lineage.descendsFrom(82, 81));
        QVERIFY(!lineage.descendsFrom(82, 80)); // 80 was created after 81
        // A process in the snapshot counts as its own descendant. 4 is not in the snapshot and
        // does not, and the empty snapshot below gives the same answer for 80 although its
        // creation time is known.
        QVERIFY(lineage.descendsFrom(80, 80));
        QVERIFY(!lineage.descendsFrom(4, 4));
        QVERIFY(!lineage.descendsFrom(90, 1));
        QVERIFY(!ProcessLineage({}, [](std::uint32_t) { return std::uint64_t(1); }).descendsFrom(80, 80));
    }

    // A parent counts while its creation time is known and not later than its child's; a parent
    // and child started within one clock tick (10 ms on Linux) carry the same time.
    void lineageAcrossCreationTimes_data()
    {
        QTest::addColumn<quint64>("parentCreated");
        QTest::addColumn<quint64>("childCreated");
        QTest::addColumn<bool>("descends");
        QTest::newRow("parent older") << quint64(7) << quint64(8) << true;
        QTest::newRow("same tick") << quint64(8) << quint64(8) << true;
        QTest::newRow("parent newer: pid reused") << quint64(9) << quint64(8) << false;
        // Time 0 means unknown. It must not pass as very old, although 0 is numerically smaller
        // than 8.
        QTest::newRow("parent time unknown") << quint64(0) << quint64(8) << false;
    }
    void lineageAcrossCreationTimes()
    {
        QFETCH(quint64, parentCreated);
        QFETCH(quint64, childCreated);
        QFETCH(bool, descends);
        // 70 → 71 → 72, where 71 and 72 carry the row's times and 70 is older than both.
        const ProcessSnapshot snapshot{{70, 1, u"player"}, {71, 70, u"player"}, {72, 71, u"renderer"}};
        // 70 has time 1, no later than any known time in the rows, so the row decides the link
        // between 71 and 72 alone.
        const CreationTimeSource times = [&](std::uint32_t pid) -> std::uint64_t {
            return pid == 70 ? 1 : pid == 71 ? parentCreated : childCreated;
        };
        const ProcessLineage lineage(snapshot, times);
        QCOMPARE(lineage.descendsFrom(72, 71), descends);
        // The same rule picks the trees: a session of the child under its playing parent is no
        // tree of its own.
        const std::vector<AudioSessionEntry> sessions{session(71, true, u"spk"), session(72, true, u"spk")};
        // 70 has no session, so 71 is expected as a root even though it has a parent. When the
        // link to 71 is rejected, 72 becomes a second root. 99 is not in the snapshot, so no tree
        // is excluded as the caller's own.
        const std::vector<std::uint32_t> roots = ActiveSessionSelector(snapshot, sessions, times, 99).select({});
        const std::vector<std::uint32_t> expected = descends ? std::vector<std::uint32_t>{71} : std::vector<std::uint32_t>{71, 72};
        QCOMPARE(roots, expected);
    }

    void sessionsInBothModes()
    {
        const auto facts = machine(sessionWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());

        bool complete = false;
        // The stale value shows that the listing replaces the vector's content and does not append
        // to it.
        std::vector<std::u16string> inventoried{u"stale"};
        // Without the output arguments even the active session of 101 comes back without identity.
        // The same session carries image, time and instance id in the next call, which passes
        // them.
        QCOMPARE(listApplicationAudioSessions(false),
                 (std::vector<AudioSessionEntry>{session(101, true, u"spk"), session(100, false, u"spk"),
                                                 session(103, true, u"phones"), session(104, true, u"cable")}));
        QCOMPARE(listApplicationAudioSessions(false, {}, &inventoried, &complete),
                 (std::vector<AudioSessionEntry>{pinned(101, u"spk", u"/opt/music/MelodyBox", 101, u"s-101"),
                                                 session(100, false, u"spk"), session(103, true, u"phones"),
                                                 session(104, true, u"cable")}));
        QVERIFY(complete);
        // phones and cable are absent here although their sessions are listed: an endpoint can
        // contribute entries without counting as inventoried.
        QCOMPARE(inventoried, (std::vector<std::u16string>{u"spk", u"quiet"}));

        // In active-only mode the sessions of 103 and 104 are gone as well as the inactive one of
        // 100, which leaves a single identified entry.
        const std::vector<AudioSessionEntry> activeOnly{pinned(101, u"spk", u"/opt/music/MelodyBox", 101, u"s-101")};
        QCOMPARE(listApplicationAudioSessions(true, u"cable", &inventoried, &complete), activeOnly);
        QVERIFY(!complete); // the several-process session on an endpoint that is not exempt
        QCOMPARE(inventoried, (std::vector<std::u16string>{u"spk", u"quiet"}));
    }

    // With phones removed, cable is the one endpoint left that can spoil completeness, so the
    // result depends on the exemption alone.
    void exemptEndpointKeepsTheListingComplete()
    {
        const auto facts = machine(withoutEndpoint(sessionWorld(), QStringLiteral("phones")));
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        bool complete = false;
        QCOMPARE(listApplicationAudioSessions(true, u"cable", nullptr, &complete).size(), std::size_t(1));
        QVERIFY(complete);
        // The exempt id is compared with case: "Cable" does not exempt "cable". An empty id
        // exempts nothing, as the last call shows.
        QCOMPARE(listApplicationAudioSessions(true, u"Cable", nullptr, &complete).size(), std::size_t(1));
        QVERIFY(!complete);
        QCOMPARE(listApplicationAudioSessions(true, {}, nullptr, &complete).size(), std::size_t(1));
        QVERIFY(!complete);
    }

    void failedStepsMakeTheListingIncomplete_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QList<uint>>("pids");
        QTest::addColumn<bool>("spkInventoried");
        QTest::newRow("session manager") << int(SimCall::SessionManager) << "spk" << QList<uint>{} << false;
        QTest::newRow("endpoint id") << int(SimCall::EndpointId) << "spk" << QList<uint>{} << false;
        QTest::newRow("session count") << int(SimCall::SessionCount) << "spk" << QList<uint>{} << false;
        QTest::newRow("one session") << int(SimCall::SessionItem) << "spk" << QList<uint>{} << false;
        QTest::newRow("session state") << int(SimCall::SessionState) << "spk" << QList<uint>{} << false;
        QTest::newRow("session pid") << int(SimCall::SessionProcessId) << "spk" << QList<uint>{} << false;
        // A missing instance id is not fatal: the session stays listed, the endpoint stays
        // inventoried and the listing stays complete, but the identity is withheld.
        QTest::newRow("instance id: kept without identity") << int(SimCall::SessionInstanceId) << "spk" << QList<uint>{101} << true;
    }
    void failedStepsMakeTheListingIncomplete()
    {
        QFETCH(int, call);
        QFETCH(QString, endpoint);
        QFETCH(QList<uint>, pids);
        QFETCH(bool, spkInventoried);
        const auto facts = machine(withoutEndpoint(sessionWorld(), QStringLiteral("phones")));
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        // One failure on the row's endpoint. The other endpoints answer normally, so an incomplete
        // listing comes from this step.
        facts->failNext(SimCall(call), host::E_FAIL, 1, endpoint.toStdU16String());
        bool complete = true;
        std::vector<std::u16string> inventoried;
        const auto entries = listApplicationAudioSessions(true, u"cable", &inventoried, &complete);
        QList<uint> listed;
        for (const AudioSessionEntry &entry : entries)
            listed.append(entry.pid);
        QCOMPARE(listed, pids);
        // One column serves both checks: the listing is complete exactly when spk was inventoried.
        QCOMPARE(complete, spkInventoried);
        QCOMPARE(std::count(inventoried.begin(), inventoried.end(), u"spk") == 1, spkInventoried);
        // The pid comparison above has already returned on a mismatch, so this row has an entry
        // for front() to read.
        if (SimCall(call) == SimCall::SessionInstanceId)
            QVERIFY(entries.front().imagePath.empty() && entries.front().sessionInstanceId.empty());
    }

    void sessionActivityOfOneEndpoint()
    {
        QJsonObject world = sessionWorld();
        QJsonArray endpoints = world.value(QStringLiteral("endpoints")).toArray();
        // An endpoint whose sessions are inactive or expired, to tell "sessions, but none active"
        // from "could not be read".
        endpoints.append(zolv::testing::jsonValue(QStringLiteral(
            R"({"id": "paused", "facts": {"sessions": [{"pid": 102, "state": "inactive"}, {"pid": 103, "state": "expired"}]}})")));
        world.insert(QStringLiteral("endpoints"), endpoints);
        const auto facts = machine(world);
        const auto activity = [&facts](const char16_t *endpointId) {
            // The result of device() is ignored on purpose: the unknown id "absent" has to come
            // out as 0 from the activity check itself.
            std::unique_ptr<host::AudioEndpoint> endpoint;
            facts->device(endpointId, endpoint);
            return endpointHasActiveSession(endpoint.get());
        };
        // 1 means an active session, 2 means the endpoint was read and none is active, and 0 means
        // there is no answer.
        QCOMPARE(activity(u"spk"), 1);
        QCOMPARE(activity(u"quiet"), 2);
        QCOMPARE(activity(u"paused"), 2);
        QCOMPARE(activity(u"absent"), 0);
        // A failed step must give 0 and not 2, because 2 would claim that nothing is playing. Each
        // injected failure is used up by one call, so the next round starts from a working
        // endpoint.
        for (const SimCall call : {SimCall::SessionManager, SimCall::SessionCount, SimCall::SessionItem, SimCall::SessionState}) {
            facts->failNext(call, host::E_FAIL, 1, u"spk");
            QCOMPARE(activity(u"spk"), 0);
        }
    }

    void enumerationFailureGivesNothing()
    {
        const auto facts = machine(sessionWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        for (const SimCall call : {SimCall::EnumerateEndpoints, SimCall::EndpointCount}) {
            facts->failNext(call, host::E_FAIL);
            bool complete = true;
            // Both outputs start with the wrong values, so the test sees that a failure clears the
            // inventory and the flag instead of leaving them untouched.
            std::vector<std::u16string> inventoried{u"stale"};
            QVERIFY(listApplicationAudioSessions(false, {}, &inventoried, &complete).empty());
            QVERIFY(!complete);
            QVERIFY(inventoried.empty());
        }
        // Here just the process source is present. Listings without an endpoint source have to be
        // empty.
        zolv::testing::InstalledHostSystem nothing({facts->hostSystem().processes, nullptr, nullptr, nullptr, nullptr});
        QVERIFY(listApplicationAudioSessions(false).empty());
        QVERIFY(listRenderEndpoints().empty());
    }

    void candidatesOfTheMachine()
    {
        const auto facts = machine(sessionWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        // The order is part of the expectation: recognized players first, then another program
        // with a session, then the rest by name with capitals before small letters, so Zolv and
        // ZolvEngine precede editor.
        std::vector<ProcessCandidate> expected;
        ProcessCandidate record = candidate(100, u"MelodyBox", true, u"/opt/music/MelodyBox", 100);
        record.app = u"旋律盒";
        record.recognized = record.audioSession = record.activeSession = true;
        // The record is for the root 100, while the session that is playing belongs to 101. The
        // two pids may differ, and the browser's record pairs 103 with 104 in the same way.
        record.sessionPid = 101;
        expected.push_back(record);
        record = candidate(107, u"skymusic", true, u"/opt/sky/skymusic", 107);
        record.app = u"天空音乐";
        record.recognized = true;
        expected.push_back(record);
        record = candidate(103, u"browser", true, u"/usr/bin/browser", 103);
        record.audioSession = record.activeSession = record.guiApplication = true;
        record.sessionPid = 104;
        expected.push_back(record);
        // The application's own processes are listed but not foreign, and they carry neither image
        // nor creation time.
        expected.push_back(candidate(50, u"Zolv", false));
        expected.push_back(candidate(51, u"ZolvEngine", false));
        record = candidate(102, u"editor", true, u"/usr/bin/editor", 102);
        record.guiApplication = true;
        expected.push_back(record);
        record = candidate(106, u"renamed", true); // its image names another program: a reused pid
        record.guiApplication = true;
        expected.push_back(record);
        record = candidate(105, u"zolvhelper", false, u"/opt/zolv/zolvhelper", 105);
        record.guiApplication = true;
        expected.push_back(record);

        const std::vector<ProcessCandidate> records = enumerateApplicationProcesses();
        // Comparing the pids first shows a wrong order or a missing record clearly, and it ensures
        // equal lengths before the loop indexes both lists.
        QCOMPARE(pidsOf(records), pidsOf(expected));
        for (std::size_t index = 0; index < records.size(); ++index)
            QVERIFY2(records[index] == expected[index], qPrintable(QString::number(expected[index].pid)));
    }

    void overlongWindowWalksGiveNoWindowFacts_data()
    {
        QTest::addColumn<int>("hidden");
        QTest::addColumn<int>("shown");
        QTest::addColumn<bool>("windowFacts");
        // Two limits are tested at their edges: 4096 windows stored and 16384 windows offered. One
        // more than either discards all window facts, not just the surplus.
        QTest::newRow("4096 stored") << 0 << 4096 << true;
        QTest::newRow("4097 stored") << 0 << 4097 << false;
        QTest::newRow("16384 offered") << 16383 << 1 << true;
        QTest::newRow("16385 offered") << 16384 << 1 << false;
    }
    void overlongWindowWalksGiveNoWindowFacts()
    {
        QFETCH(int, hidden);
        QFETCH(int, shown);
        QFETCH(bool, windowFacts);
        SimPlatformDescription description;
        QVERIFY(SimPlatformDescription::fromJson(sessionWorld(), description, nullptr));
        // The world's own windows are removed so that the counts of the row are exact.
        description.windows.clear();
        // The shown windows come first, so that a walk cut short later has already stored them.
        host::SimWindow window;
        // 102 has no session in the expected candidates, so its being a GUI application rests on
        // these windows alone.
        window.ownerPid = 102;
        description.windows.resize(std::size_t(shown), window);
        window.visible = false;
        // The second resize appends hidden copies after the shown ones. For 16384 hidden and 1
        // shown, the list grows from 1 to 16385, and the visible window is still its first.
        description.windows.resize(std::size_t(hidden + shown), window);
        const SimPlatformFacts facts(std::move(description));
        zolv::testing::InstalledHostSystem installed(facts.hostSystem());
        const std::vector<ProcessCandidate> records = enumerateApplicationProcesses();
        const auto editor = std::find_if(records.begin(), records.end(), [](const ProcessCandidate &r) { return r.pid == 102; });
        QVERIFY(editor != records.end());
        QCOMPARE(editor->guiApplication, windowFacts);
        QCOMPARE(editor->imagePath.empty(), !windowFacts); // no window: not interesting, not identified
    }

    void failedWindowWalkGivesNoWindowFacts()
    {
        QJsonObject world = sessionWorld();
        world.insert(QStringLiteral("windowWalkFails"), true);
        const auto facts = machine(world);
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        for (const ProcessCandidate &record : enumerateApplicationProcesses())
            QVERIFY(!record.guiApplication);
    }

    void renderEndpointsAndTheLiveVirtualEndpoint()
    {
        const auto facts = machine(sessionWorld());
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        QCOMPARE(listRenderEndpoints(),
                 (std::vector<RenderEndpointEntry>{{u"spk", u"Speakers"}, {u"phones", u"Headphones"},
                                                   {u"cable", u"CABLE Input (VB-CABLE Virtual Cable)"},
                                                   {u"quiet", u"Zolv Live"}}));
        // Both cable and "Zolv Live" have a fitting name; cable is taken because it comes earlier
        // in the list.
        QCOMPARE(liveVirtualEndpointId(), std::u16string(u"cable"));
        // A failed name falls back to the endpoint's id, while a failed id below drops the
        // endpoint, since nothing could address it: three of the four remain.
        facts->failNext(SimCall::EndpointProperty, host::E_FAIL, 1, u"spk");
        QCOMPARE(listRenderEndpoints().front(), (RenderEndpointEntry{u"spk", u"spk"}));
        facts->failNext(SimCall::EndpointId, host::E_FAIL, 1, u"phones");
        QCOMPARE(listRenderEndpoints().size(), std::size_t(3));
    }

    void liveVirtualEndpointByName_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("live");
        QTest::newRow("cable name") << QStringList{"Speakers", "CABLE Input (VB-CABLE)"} << "e1";
        QTest::newRow("own name") << QStringList{"Zolv Live", "CABLE Input (VB-CABLE)"} << "e0";
        // The names are matched with case, so neither of these two counts.
        QTest::newRow("lower case") << QStringList{"vb-cable input", "zolv live"} << "";
        QTest::newRow("none") << QStringList{"Speakers"} << "";
    }
    void liveVirtualEndpointByName()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, live);
        QJsonArray endpoints;
        // The id follows the position, so "e1" in a row means the second name was chosen.
        for (qsizetype index = 0; index < names.size(); ++index)
            endpoints.append(QJsonObject{{"id", QStringLiteral("e%1").arg(index)}, {"name", names[index]}});
        const auto facts = machine(QJsonObject{{"endpoints", endpoints}});
        zolv::testing::InstalledHostSystem installed(facts->hostSystem());
        QCOMPARE(QString::fromStdU16String(liveVirtualEndpointId()), live);
    }

    void knownPlayers()
    {
        // Letter case is ignored but the whole name must match: a prefix or a suffix around a
        // known name gives an empty result.
        QCOMPARE(knownPlayerName(u"MELODYBOX"), std::u16string(u"旋律盒"));
        QCOMPARE(knownPlayerName(u"WcMusic"), std::u16string(u"浪猫"));
        QVERIFY(knownPlayerName(u"not-melodybox").empty());
        QVERIFY(knownPlayerName(u"melodybox2").empty());
    }

    void worldDescriptionInstallsTheSimulatedMachine()
    {
        // Installing a simulated platform changes process-wide state, so the earlier system is
        // kept for the comparisons and put back at the end for the tests that follow.
        const host::HostSystem previous = host::installedHostSystem();
        QString error;
        // An endpoint without any fields is rejected, and a rejected world must leave the
        // installed system as it was.
        QVERIFY(!host::installSimulatedPlatform(QJsonObject{{"endpoints", QJsonArray{QJsonObject{}}}}, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(host::installedHostSystem().endpoints, previous.endpoints);

        QJsonObject world = sessionWorld();
        // A world without processes replaces the endpoints but keeps the earlier process source.
        // The full world afterwards replaces both.
        world.remove(QStringLiteral("processes"));
        QVERIFY(host::installSimulatedPlatform(world, &error));
        QCOMPARE(host::installedHostSystem().processes, previous.processes);
        QCOMPARE(listRenderEndpoints().size(), std::size_t(4));
        QVERIFY(host::installSimulatedPlatform(sessionWorld(), &error));
        QVERIFY(host::installedHostSystem().processes != previous.processes);
        QCOMPARE(enumerateApplicationProcesses().front().pid, 100u);
        host::installHostSystem(previous);
    }

    void fixtureLatchGivesNeutralValues()
    {
        const zolv::testing::ChildRun run = zolv::testing::runChild("neutral");
        QVERIFY(!run.crashed);
        // Code 0 is the neutral outcome; 2 means the latch was refused and 3 that some query
        // returned a real value.
        QCOMPARE(run.exitCode, 0);
    }

    void fixtureLatchEndsTheSessionListing()
    {
        const zolv::testing::ChildRun run = zolv::testing::runChild("sessions");
        // How the process ends is left open, as a crash or another exit code, but it must not
        // reach the return of 4. The message then proves that the session listing was what stopped
        // it.
        QVERIFY(run.crashed || run.exitCode != 4);
        QVERIFY2(run.errors.contains("Native device access forbidden in regression fixture: listApplicationAudioSessions"),
                 run.errors.constData());
    }
};

int main(int argc, char **argv)
{
    // The child entry is looked up before any application or test object exists, so a child run
    // executes its entry and none of the test slots.
    const QByteArray entry = zolv::testing::childEntry();
    if (!entry.isEmpty())
        return runChildEntry(entry);
    QCoreApplication application(argc, argv);
    TestApplicationScan test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application_scan.moc"
