// The original-route probe over a simulated machine: its verdicts (kinds 0-3 with their reasons)
// for the faults of the process table, the session listing and the per-application preferences;
// and the regression-fixture latch refusing the probe and ending a loopback capture's start (in
// child processes: the latch is process-wide and final).

#include "platform/adapters/loopback_capture.h"
#include "platform/adapters/original_route_probe.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/processes/process_faults.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/child_run.h"
#include "tests/fixtures/installed_host_system.h"

#include <QTest>

#include <functional>

using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

using zolv::testing::kHeadset;
using zolv::testing::kSpeakers;
// The simulated application's executable path. The rows probe pid 100 with it, and the
// application's tree also holds the child 101.
const std::u16string kPlayer = zolv::testing::kPlayerImage;

// A session row: pid, endpoint, active, instance id.
struct Session {
    // One row becomes one session entry in machine(). The process id decides whose session it is:
    // 100 and 101 belong to the player's tree, 200 to an unrelated application.
    std::uint32_t pid;
    // Must equal kSpeakers or kHeadset exactly. machine() compares it with those two ids only, so
    // a row with another endpoint would not appear on the machine at all.
    std::u16string endpoint;
    bool active = true;
    // An empty id is a case of its own: the last row of verdicts_data() shows that the probe does
    // not accept an active session without one.
    std::u16string instance = u"instance";
};

// The shared machine with these sessions on its endpoints.
SimPlatformDescription machine(const std::vector<Session> &sessions)
{
    SimPlatformDescription description = zolv::testing::applicationMachine();
    // Both endpoints are added even when no session names them, so a listing always has the
    // headset to visit. The row with the incomplete listing relies on this: its failure is set on
    // the headset, where no session exists.
    for (const std::u16string &id : {kSpeakers, kHeadset}) {
        SimEndpoint endpoint;
        endpoint.id = id;
        for (const Session &session : sessions) {
            if (session.endpoint == id)
                endpoint.facts.sessions.push_back({session.pid, std::uint8_t(session.active ? 1 : 0), false, session.instance, 0});
        }
        description.endpoints.push_back(endpoint);
    }
    return description;
}

// Everything one probe case changes on the machine before it probes.
struct Setup {
    // By default the player itself, pid 100, plays on the speakers. Most rows start from this
    // state and change one thing.
    std::vector<Session> sessions{{100, kSpeakers}};
    SimApplicationDefaults::Faults faults;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::u16string>> preferences; // pid, role, value
    // Runs in verdicts() after the fault wrapper exists and before the probe. Left empty by rows
    // that need no process or platform fault.
    std::function<void(ProcessFaults &, SimPlatformFacts &)> processFaults;
    // Makes verdicts() pass a null store, so the host system offers no per-application preferences
    // to read.
    bool noPolicy = false;
};

} // namespace

// QFETCH and addColumn carry these types through QVariant, which needs them declared as metatypes.
// The macro specialises a Qt template and so has to stand outside any namespace.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(RouteProbeResult)

class TestOriginalRouteProbe : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<quint32>("pid");
        QTest::addColumn<quint64>("creationTime");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<RouteProbeResult>("expected");

        const QString speakers = QString::fromStdU16String(kSpeakers);
        // Builds a row from the setup and the expected kind, reason and active session count. The
        // defaults pid 100, created at 1000, match the simulated player, so a row passes more
        // arguments only to get them wrong.
        const auto row = [&](const char *name, Setup setup, RouteProbeResult expected, quint32 pid = 100,
                             quint64 created = 1000, QString endpoint = {}) {
            // Only a null string falls back to the speakers. The row "no endpoint" passes
            // QStringLiteral(""), which is empty but not null, so the empty endpoint really
            // reaches the probe.
            QTest::newRow(name) << setup << pid << created << (endpoint.isNull() ? speakers : endpoint) << expected;
        };
        Setup plays;
        row("plays to the endpoint", plays, {0, 0, 1});
        Setup bothPlay = plays;
        bothPlay.sessions.push_back({101, kSpeakers});
        row("parent and child play there", bothPlay, {0, 0, 2});
        Setup silentChild = plays;
        silentChild.faults.noAudioIdentity = {101}; // no session: its refusal reads as no preference
        row("silent child without audio identity", silentChild, {0, 0, 1});
        Setup interfacePath = plays;
        // The preference is stored as the device interface path and not as the endpoint id. Both
        // forms have to count as the same endpoint, or this row would end as {2, 7, 1}.
        interfacePath.preferences = {{101, 1, renderEndpointInterfacePath(kSpeakers)}};
        row("preference names the endpoint's path", interfacePath, {0, 0, 1});
        Setup inactive;
        // The player's only session is inactive and the active one belongs to pid 200, outside the
        // tree, so the count stays 0.
        inactive.sessions = {{100, kSpeakers, false}, {200, kHeadset}};
        row("no active session", inactive, {1, 1, 0});
        row("pid below 5", plays, {3, 2, 0}, 4);
        row("no creation time", plays, {3, 2, 0}, 100, 0);
        row("no endpoint", plays, {3, 2, 0}, 100, 1000, QStringLiteral(""));
        // The NUL is appended to an otherwise valid id. The strings keep their length, so it is
        // not cut off on the way to the probe.
        row("endpoint with NUL", plays, {3, 2, 0}, 100, 1000, speakers + QChar(0));
        Setup unopenable = plays;
        unopenable.processFaults = [](ProcessFaults &processes, SimPlatformFacts &) { processes.refuseOpen(100); };
        row("root cannot be opened", unopenable, {3, 5, 0});
        // Unlike the row above, the root opens and only its child 101 does not. One unidentified
        // member is enough for the same verdict, even though that member plays nothing.
        Setup childUnknown = plays;
        childUnknown.processFaults = [](ProcessFaults &processes, SimPlatformFacts &) { processes.refuseOpen(101); };
        row("member cannot be identified", childUnknown, {3, 5, 0});
        Setup incomplete = plays;
        incomplete.processFaults = [](ProcessFaults &processes, SimPlatformFacts &) { processes.setSnapshotIncomplete(true); };
        row("incomplete process snapshot", incomplete, {3, 5, 0});
        Setup noPolicy = plays;
        noPolicy.noPolicy = true;
        row("no policy factory", noPolicy, {3, 6, 0});
        Setup getFails = plays;
        // The child has no session here, yet its failed read still decides the verdict. Only the
        // refusal for want of an audio identity is excused for a silent member.
        getFails.faults.getFails = {{101, E_FAIL}};
        row("a member's read fails", getFails, {3, 6, 0});
        Setup playingWithoutIdentity = bothPlay;
        playingWithoutIdentity.faults.noAudioIdentity = {101}; // it plays: the refusal is a failure
        row("playing member without audio identity", playingWithoutIdentity, {3, 6, 0});
        Setup preferenceElsewhere = plays;
        // The count stays 1 because the player still plays on the speakers: a preference for
        // another endpoint outweighs a session on the right one.
        preferenceElsewhere.preferences = {{101, 2, kHeadset}};
        row("a member's preference names another endpoint", preferenceElsewhere, {2, 7, 1});
        Setup sessionElsewhere = plays;
        // The count covers the whole tree on all endpoints: one session on the speakers and one on
        // the headset give 2.
        sessionElsewhere.sessions.push_back({101, kHeadset});
        row("a member plays on another endpoint", sessionElsewhere, {2, 8, 2});
        Setup bothElsewhere = sessionElsewhere;
        // Reasons 7 and 8 both apply now. The result must carry 7, with the count of 2 kept from
        // the sessions.
        bothElsewhere.preferences = {{100, 0, kHeadset}};
        row("preference ranks before session", bothElsewhere, {2, 7, 2});
        Setup sessionsIncomplete = plays;
        sessionsIncomplete.processFaults = [](ProcessFaults &, SimPlatformFacts &facts) {
            // The failure hits the headset while the probe asks about the speakers. A session
            // elsewhere could have been missed, so the verdict cannot rest on the speakers alone.
            facts.failNext(SimCall::SessionCount, E_FAIL, 1, kHeadset);
        };
        row("session listing incomplete", sessionsIncomplete, {3, 9, 0});
        // Pid 100 exists but was created at 1000, not 999: the id now belongs to a different
        // process than the one meant.
        row("root replaced", plays, {1, 4, 0}, 100, 999);
        Setup changing = plays;
        changing.preferences = {{100, 1, kSpeakers}};
        // The first read names the speakers and a later one the headset. The expected verdict is
        // the change itself, {1, 4, 0}, and not reason 7 for a preference elsewhere.
        changing.faults.changesOnReread = {{100, kHeadset}};
        row("preference changes while probing", changing, {1, 4, 0});
        Setup gainsChild = plays;
        // Child 101 is left out of one snapshot only, so the first lacks it and the next shows it.
        gainsChild.processFaults = [](ProcessFaults &processes, SimPlatformFacts &) { processes.hideFromSnapshots(101, 1); };
        row("tree gains a child between the snapshots", gainsChild, {1, 4, 0});
        Setup anonymous;
        anonymous.sessions = {{100, kSpeakers, true, u""}};
        row("session without instance id", anonymous, {1, 4, 0});
    }
    void verdicts()
    {
        QFETCH(Setup, setup);
        QFETCH(quint32, pid);
        QFETCH(quint64, creationTime);
        QFETCH(QString, endpoint);
        QFETCH(RouteProbeResult, expected);
        SimPlatformFacts facts(machine(setup.sessions));
        ProcessFaults processes(*facts.hostSystem().processes);
        // Calling an empty std::function would throw, and most rows leave it empty.
        if (setup.processFaults)
            setup.processFaults(processes, facts);
        SimApplicationDefaults store;
        for (const auto &[member, role, value] : setup.preferences)
            store.setPreference(member, role, value);
        store.setFaults(setup.faults);
        HostSystem system = zolv::testing::withLoopbackAndPolicy(facts, nullptr, setup.noPolicy ? nullptr : &store);
        // The helper built the system from the plain facts. Without this line the probe would read
        // the unwrapped process table and no process fault would take effect.
        system.processes = &processes;
        zolv::testing::InstalledHostSystem installed(system);
        const RouteProbeResult result = probeOriginalRoute(pid, kPlayer, creationTime, endpoint.toStdU16String());
        QCOMPARE(result.kind, expected.kind);
        QCOMPARE(result.reason, expected.reason);
        QCOMPARE(result.activeSessions, expected.activeSessions);
        QCOMPARE(store.setCalls(), 0); // a probe never changes a preference
    }

    // One reader, snapshot and session list shared by the probes of a pass; the baseline is filled
    // by the first probe and then left to the caller.
    void sharedInputs()
    {
        SimPlatformFacts facts(machine({{100, kSpeakers}, {200, kHeadset}}));
        SimApplicationDefaults store;
        zolv::testing::InstalledHostSystem installed(zolv::testing::withLoopbackAndPolicy(facts, nullptr, &store));
        AudioPolicyReader reader;
        ProcessSnapshot snapshot;
        processSnapshot(snapshot);
        // The listing is made for the speakers but must also show the headset's session: the
        // second probe below needs it to find pid 200 playing elsewhere.
        const std::vector<AudioSessionEntry> sessions = listApplicationAudioSessions(true, kSpeakers);
        std::vector<ProcessRecord> baseline;
        // These are plain pointers to the locals above, which have to outlive both probes.
        const RouteProbeInputs inputs{&reader, &snapshot, &sessions, &baseline};
        QCOMPARE(probeOriginalRoute(100, kPlayer, 1000, kSpeakers, inputs), (RouteProbeResult{0, 0, 1}));
        // The tree is the player and its child 101, with the root first.
        QCOMPARE(baseline.size(), 2u);
        QCOMPARE(baseline.front().pid, 100u);
        // The value 1 matches no process, so a rewrite by the next probe would show. That probe is
        // for another application's tree and must still reach its own verdict.
        baseline.front().creationTime = 1; // the caller's from now on: a probe never overwrites it
        QCOMPARE(probeOriginalRoute(200, u"/opt/other/other", 2000, kSpeakers, inputs), (RouteProbeResult{2, 8, 1}));
        QCOMPARE(baseline.front().creationTime, 1u);
    }

    void fixtureLatchRefusesTheProbe()
    {
        // The child process runs main() below with the entry "probe": 0 means the expected
        // refusal, 1 another verdict, 2 that the latch could not be set.
        const zolv::testing::ChildRun run = zolv::testing::runChild("probe");
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 0);
    }

    void fixtureLatchEndsCaptureStart()
    {
        const zolv::testing::ChildRun run = zolv::testing::runChild("start");
        // Exit code 3 would mean that start() returned. How the process ends otherwise is left
        // open; the message checked next proves that it ended at the latch, which also rules out
        // exit code 2.
        QVERIFY(run.crashed || run.exitCode != 3);
        QVERIFY2(run.errors.contains("Native device access forbidden in regression fixture: LoopbackCapture::start"),
                 run.errors.constData());
    }
};

// One executable serves as test and as child. The child branch comes first and returns before any
// test object exists, so the latch is set only in the child.
int main(int argc, char **argv)
{
    const QByteArray entry = zolv::testing::childEntry();
    if (!entry.isEmpty()) {
        DiscoverySelection &latch = processDiscoverySelection();
        if (!latch.beginRegressionInstall())
            return 2;
        latch.completeRegressionInstall();
        // Pid, path, creation time and endpoint are the ones that give {0, 0, 1} in the table, so
        // the refusal comes from the latch and not from bad arguments.
        if (entry == "probe")
            return probeOriginalRoute(100, kPlayer, 1000, kSpeakers) == RouteProbeResult{3, 3, 0} ? 0 : 1;
        LoopbackCapture capture;
        capture.start({}, [](void *, const float *, std::uint64_t, std::int64_t) { return true; }, nullptr);
        // Reached only if start() comes back, which the parent treats as a failure.
        return 3;
    }
    QCoreApplication application(argc, argv);
    TestOriginalRouteProbe test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_original_route_probe.moc"
