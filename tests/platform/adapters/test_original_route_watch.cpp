// The original-route watch: which endpoints a copy-only capture's evidence lists as free of the
// application's own playback, the shared pace, and the registry's thread on the virtual clock.

#include "platform/adapters/loopback_capture.h"
#include "platform/adapters/original_route_watch.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/processes/process_faults.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"

#include <QTest>

#include <atomic>
#include <thread>

namespace test_original_route_watch {

using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

using zolv::testing::kHeadset;
using zolv::testing::kSpeakers;
// An endpoint on which no test places a session. It stays free in every evaluation that lists it
// and yields any keys.
const std::u16string kUsb = u"{0.0.0.00000000}.{usb}";
const std::u16string kPlayer = zolv::testing::kPlayerImage;

SimPlatformDescription machine()
{
    return zolv::testing::applicationMachine();
}

// Makes an active session entry with the owner's image path and creation time already filled in.
// The tests hand such lists straight to evaluate(), so the sessions don't come from the simulated
// machine.
AudioSessionEntry pinned(std::uint32_t pid, const std::u16string &endpoint, const std::u16string &image,
                         std::uint64_t created, const char16_t *instance = u"instance")
{
    return {pid, true, endpoint, image, created, instance};
}

// Copies only the first keyCount slots; what lies behind them does not count. It does not look at
// the generation, so call it when no evaluation can be publishing.
std::vector<std::uint64_t> keysOf(const OriginalRouteEvidence &evidence)
{
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < evidence.keyCount.load(); ++i)
        keys.push_back(evidence.keys[i].load());
    return keys;
}

// Keeps the order of the ids. The comparison with keysOf() is ordered, so expected keys have to
// follow the order of the attributed endpoints.
std::vector<std::uint64_t> routeKeys(std::initializer_list<std::u16string> ids)
{
    std::vector<std::uint64_t> keys;
    for (const std::u16string &id : ids)
        keys.push_back(endpointRouteKey(id));
    return keys;
}

// A process table whose snapshots wait at a gate once it is closed, and which counts what is asked
// of it: the watch thread's evaluation can be held in flight.
class GatedProcesses final : public ProcessSystem
{
public:
    // Keeps a reference only: the wrapped process table must outlive this object.
    explicit GatedProcesses(const ProcessSystem &inner) : m_inner(inner) {}

    // Holds snapshots that start from now on. open(pid) and creationTimeOf() are counted but not
    // held.
    void close() { m_open.store(false); }
    void open()
    {
        // The store comes before the notification: a woken waiter checks the value again and would
        // go back to sleep if it were still false.
        m_open.store(true);
        m_open.notify_all();
    }
    // Stays true after the gate opens again, since the count is never reset.
    bool entered() const { return m_entered.load() != 0; }
    int calls() const { return m_calls.load(); }

    std::uint32_t currentPid() const override { return m_inner.currentPid(); }
    bool snapshot(std::vector<ProcessEntry> &processes) const override
    {
        // Counted before the gate, so a held snapshot is already included in calls() while it
        // waits.
        ++m_calls;
        if (!m_open.load()) {
            // Raised before the wait, which lets the test thread learn that the evaluation has
            // arrived while this thread is blocked.
            ++m_entered;
            // Returns at once if the gate was opened after the check above, so an opening in
            // between is not lost.
            m_open.wait(false);
        }
        return m_inner.snapshot(processes);
    }
    std::unique_ptr<OpenedProcess> open(std::uint32_t pid) const override
    {
        ++m_calls;
        return m_inner.open(pid);
    }
    std::uint64_t creationTimeOf(std::uint32_t pid) const override
    {
        ++m_calls;
        return m_inner.creationTimeOf(pid);
    }

private:
    const ProcessSystem &m_inner;
    // Starts open, so that calls pass until a test closes the gate. The members are mutable
    // because the overridden methods are const.
    mutable std::atomic<bool> m_open{true};
    mutable std::atomic<int> m_entered{0};
    mutable std::atomic<int> m_calls{0};
};

} // namespace

} // namespace test_original_route_watch

// The namespace is closed around these lines because the macro must be used at global scope.
Q_DECLARE_METATYPE(std::vector<zolv::platform::AudioSessionEntry>)
Q_DECLARE_METATYPE(std::vector<std::u16string>)

namespace test_original_route_watch {

class TestOriginalRouteWatch : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the inputs of one evaluate() call and what it must publish: the keys of the
    // attributed endpoints on which the watched tree has no session, and whether its sessions were
    // matched.
    void evaluation_data()
    {
        QTest::addColumn<std::vector<AudioSessionEntry>>("sessions");
        QTest::addColumn<std::vector<std::u16string>>("attributed");
        QTest::addColumn<std::uint64_t>("watchedCreation");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<std::vector<std::uint64_t>>("keys");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<int>("treeChange"); // 1: gains child 101 after the caller's snapshot, 2: loses it

        // Pid 200 plays on the headset but is not in the player's tree, so the headset still
        // counts as free: of the three endpoints only the speakers drop out.
        const std::vector<AudioSessionEntry> apart{pinned(100, kSpeakers, kPlayer, 1000),
                                                   pinned(200, kHeadset, u"/opt/other/other", 2000)};
        std::vector<AudioSessionEntry> alsoOnHeadset = apart;
        // The child 101 belongs to the tree, so its session takes the headset off the list and
        // leaves only the USB endpoint.
        alsoOnHeadset.push_back(pinned(101, kHeadset, u"/opt/player/helper", 1001));
        std::vector<AudioSessionEntry> unkeyed = apart;
        // No key can be made for this id. The evaluation then lists nothing at all, although the
        // headset and the USB endpoint carry no session of the tree that it could recognise.
        unkeyed.push_back(pinned(101, u"bad id", u"/opt/player/helper", 1001));
        // Without an instance id the session still keeps the speakers off the list, but it does
        // not count as matched. The two results are independent.
        const std::vector<AudioSessionEntry> anonymous{pinned(100, kSpeakers, kPlayer, 1000, u"")};
        const std::vector<std::u16string> all{kSpeakers, kHeadset, kUsb};

        QTest::newRow("playing on speakers") << apart << all << std::uint64_t(1000) << true
                                             << routeKeys({kHeadset, kUsb}) << true << 0;
        QTest::newRow("child also on the headset") << alsoOnHeadset << all << std::uint64_t(1000) << true
                                                   << routeKeys({kUsb}) << true << 0;
        // The headset would be free too, but it is not among the attributed endpoints and so must
        // not be listed.
        QTest::newRow("only attributed endpoints count") << apart << std::vector<std::u16string>{kSpeakers, kUsb}
                                                         << std::uint64_t(1000) << true << routeKeys({kUsb}) << true << 0;
        QTest::newRow("session without instance id") << anonymous << all << std::uint64_t(1000) << true
                                                     << routeKeys({kHeadset, kUsb}) << false << 0;
        QTest::newRow("session on an endpoint without key") << unkeyed << all << std::uint64_t(1000) << true
                                                            << std::vector<std::uint64_t>{} << false << 0;
        // Pid 100 was created at 1000. A watch made for 999 means an earlier process, and nothing
        // may be claimed for it.
        QTest::newRow("watched process replaced") << apart << all << std::uint64_t(999) << true
                                                  << std::vector<std::uint64_t>{} << false << 0;
        QTest::newRow("incomplete snapshot") << apart << all << std::uint64_t(1000) << false
                                             << std::vector<std::uint64_t>{} << false << 0;
        // With nothing to list, the match is also false, although the player's session is there
        // with its instance id.
        QTest::newRow("no attributed endpoint") << apart << std::vector<std::u16string>{} << std::uint64_t(1000)
                                                << true << std::vector<std::uint64_t>{} << false << 0;
        QTest::newRow("tree gains a child between the snapshots") << apart << all << std::uint64_t(1000) << true
                                                                  << std::vector<std::uint64_t>{} << false << 1;
        QTest::newRow("tree loses a child between the snapshots") << apart << all << std::uint64_t(1000) << true
                                                                  << std::vector<std::uint64_t>{} << false << 2;
    }
    void evaluation()
    {
        QFETCH(std::vector<AudioSessionEntry>, sessions);
        QFETCH(std::vector<std::u16string>, attributed);
        QFETCH(std::uint64_t, watchedCreation);
        QFETCH(bool, complete);
        QFETCH(std::vector<std::uint64_t>, keys);
        QFETCH(bool, matched);
        QFETCH(int, treeChange);
        SimPlatformFacts facts(machine());
        ProcessFaults faults(*facts.hostSystem().processes);
        HostSystem system = facts.hostSystem();
        system.processes = &faults;
        zolv::testing::InstalledHostSystem installed(system);
        VirtualServices services;
        OriginalRouteWatchRegistry registry(services);
        auto watch = std::make_shared<OriginalRouteWatch>(
            OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>(), 100, kPlayer, watchedCreation});
        QVERIFY(registry.add(watch));
        // The fault set below covers a single snapshot. If the watch thread's evaluation were
        // still to come, it could use that snapshot up and the tree change would not happen where
        // the row wants it.
        QVERIFY(services.settle()); // the watch thread's own first evaluation is done before ours
        // Set before the caller's snapshot: that one lacks 101, and the one evaluate() takes
        // itself shows it.
        if (treeChange == 1)
            faults.hideFromSnapshots(101, 1);
        ProcessSnapshot processes;
        processSnapshot(processes);
        // Set after the caller's snapshot: that one has 101, and the one evaluate() takes itself
        // lacks it. A difference in either direction has to void the evidence.
        if (treeChange == 2)
            faults.hideFromSnapshots(101, 1);
        registry.evaluate({watch}, 5000, complete, processes, sessions, attributed);
        // Holds for the rows without keys as well: an evaluation that finds nothing usable still
        // publishes with its time, so older keys do not stay in force.
        QCOMPARE(watch->evidence->evidenceTime.load(), 5000u);
        // The generation must be even once evaluate() has returned, with no publication left half
        // done.
        QCOMPARE(watch->evidence->generation.load() % 2, 0u);
        QCOMPARE(keysOf(*watch->evidence), keys);
        QCOMPARE(watch->evidence->sessionMatched.load() != 0, matched);
    }

    void publicationKeepsNewerEvidenceAndSkipsRemovedWatches()
    {
        SimPlatformFacts facts(machine());
        zolv::testing::InstalledHostSystem installed(facts.hostSystem());
        VirtualServices services;
        OriginalRouteWatchRegistry registry(services);
        auto watch = std::make_shared<OriginalRouteWatch>(
            OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>(), 100, kPlayer, 1000});
        QVERIFY(registry.add(watch));
        ProcessSnapshot processes;
        processSnapshot(processes);
        const std::vector<AudioSessionEntry> sessions{pinned(100, kSpeakers, kPlayer, 1000)};
        registry.evaluate({watch}, 5000, true, processes, sessions, {kSpeakers, kHeadset});
        registry.evaluate({watch}, 5000, true, processes, sessions, {kSpeakers, kUsb}); // same tick: left alone
        // The second call would have given the USB key alone. Seeing the headset's key shows that
        // its result was dropped.
        QCOMPARE(keysOf(*watch->evidence), routeKeys({kHeadset}));
        registry.remove(watch->evidence);
        // The watch is passed in explicitly and the tick is newer, so only the removal can keep
        // the time at 5000. This is the case of a caller that took its list of watches before the
        // removal.
        registry.evaluate({watch}, 6000, true, processes, sessions, {kSpeakers, kUsb});
        QCOMPARE(watch->evidence->evidenceTime.load(), 5000u);
    }

    // A watch removed while the watch thread evaluates it: the removal returns only after that
    // evaluation, and nothing of the registry reads the host's processes afterwards, so that the
    // host system the watch was made on may go as soon as its capture has ended.
    void removalWaitsForTheEvaluationInFlight()
    {
        SimPlatformFacts facts(machine());
        GatedProcesses gated(*facts.hostSystem().processes);
        HostSystem system = facts.hostSystem();
        system.processes = &gated;
        zolv::testing::InstalledHostSystem installed(system);
        // Runs on real time and real threads, because the watch thread has to block at the gate
        // while this thread goes on.
        OriginalRouteWatchRegistry registry(realServices());
        auto watch = std::make_shared<OriginalRouteWatch>(
            OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>(), 100, kPlayer, 1000});
        // Closed before the watch is added, so that the first evaluation is the one that gets
        // held.
        gated.close();
        QVERIFY(registry.add(watch));
        QTRY_VERIFY_WITH_TIMEOUT(gated.entered(), 5000);

        std::atomic<bool> removed{false};
        // The removal needs its own thread: it blocks until the evaluation ends, and the
        // evaluation ends only when this thread opens the gate.
        std::thread remover([&] {
            registry.remove(watch->evidence);
            removed.store(true);
        });
        // However long the evaluation stays at the gate, the removal waits for it.
        QTest::qWait(200);
        QVERIFY(!removed.load());
        // Has to come before the join, or each thread would wait for the other.
        gated.open();
        remover.join();
        QVERIFY(removed.load());
        const int callsAtRemoval = gated.calls();
        // Two full paces leave time for at least one more evaluation, which would raise the call
        // count if the registry still read the processes.
        QTest::qWait(2 * int(OriginalRouteWatchRegistry::kWatchPaceMs));
        QCOMPARE(gated.calls(), callsAtRemoval);
        QCOMPARE(registry.size(), std::size_t(0));
    }

    // Both threads share the time of the last granted snapshot. The ticks below show the plan
    // thread served after 350 ms and the watch thread after 650 ms.
    void pace()
    {
        VirtualServices services;
        OriginalRouteWatchRegistry registry(services);
        // An empty registry must not use up the turn: the same tick 1000 is granted below once a
        // watch exists.
        QVERIFY(registry.snapshot(1000, OriginalRouteWatchRegistry::Pace::PlanThread).empty()); // no watches
        auto watch = std::make_shared<OriginalRouteWatch>(OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>()});
        QVERIFY(registry.add(watch));
        QCOMPARE(registry.snapshot(1000, OriginalRouteWatchRegistry::Pace::PlanThread).size(), 1u);
        QVERIFY(registry.snapshot(1349, OriginalRouteWatchRegistry::Pace::PlanThread).empty());
        // 600 ms after the last grant is too soon for the watch thread, though the plan thread
        // would be served.
        QVERIFY(registry.snapshot(1600, OriginalRouteWatchRegistry::Pace::WatchThread).empty());
        // 350 ms after 1000. The refused calls at 1349 and 1600 did not move the time of the last
        // grant.
        QCOMPARE(registry.snapshot(1350, OriginalRouteWatchRegistry::Pace::PlanThread).size(), 1u);
        QVERIFY(registry.snapshot(1300, OriginalRouteWatchRegistry::Pace::PlanThread).empty()); // earlier tick
        // 650 ms after the plan thread's grant at 1350, not after the watch thread's own last
        // turn.
        QCOMPARE(registry.snapshot(2000, OriginalRouteWatchRegistry::Pace::WatchThread).size(), 1u);
        // Starts at 1 because one watch is already registered. The loop fills the registry to its
        // limit and the next add is refused.
        for (std::size_t i = 1; i < OriginalRouteWatchRegistry::kMaximumWatches; ++i)
            QVERIFY(registry.add(std::make_shared<OriginalRouteWatch>()));
        QVERIFY(!registry.add(std::make_shared<OriginalRouteWatch>()));
    }

    void watchThreadRefreshesAtItsPace()
    {
        SimPlatformFacts facts(machine());
        zolv::testing::InstalledHostSystem installed(facts.hostSystem());
        // Time moves only through advance(). The clock starts at 10 s, which the evidence shows as
        // 10000 ms.
        VirtualServices services(VirtualServices::Stepping::Manual, 10 * kNanosecondsPerSecond);
        OriginalRouteWatchRegistry registry(services);
        auto watch = std::make_shared<OriginalRouteWatch>(
            OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>(), 100, kPlayer, 1000});
        QVERIFY(registry.add(watch));
        QVERIFY(services.settle());
        QCOMPARE(watch->evidence->evidenceTime.load(), 10000u);
        // Waits of 250 ms; evaluations at least 650 ms apart.
        QVERIFY(services.advance(std::chrono::milliseconds(749)));
        QCOMPARE(watch->evidence->evidenceTime.load(), 10000u);
        // The thread wakes at 10250, 10500 and 10750. At 10500 only 500 ms have passed, so the
        // evaluation due from 10650 on happens at the next wake, 10750.
        QVERIFY(services.advance(std::chrono::milliseconds(1)));
        QCOMPARE(watch->evidence->evidenceTime.load(), 10750u);
    }

    void copyOnlyCaptureRegistersWhileItRuns()
    {
        SimPlatformFacts facts(machine());
        VirtualServices services(VirtualServices::Stepping::Manual, 10 * kNanosecondsPerSecond);
        HostSystem system = facts.hostSystem();
        SimRenderGraph graph(services, *system.processes);
        system.loopback = &graph;
        zolv::testing::InstalledHostSystem installed(system);
        OriginalRouteWatchRegistry registry(services);
        // Keeps a pointer to the registry and is declared after it, so it is destroyed first.
        LoopbackCapture capture(services, &registry);
        LoopbackCapture::Target target;
        target.processCapture = true;
        // Pid, image path and creation time together name the process, as in the watches above;
        // they have to match the simulated player.
        target.processId = 100;
        target.imagePath = kPlayer;
        target.creationTime = 1000;
        target.systemPlan = true;
        QVERIFY(capture.start(target, [](void *, const float *, std::uint64_t, std::int64_t) { return true; }, nullptr));
        // Lets the capture's start-up finish on the virtual clock before its state and its
        // registration are read.
        QVERIFY(services.settle());
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        QCOMPARE(registry.size(), 1u);
        capture.stop();
        // The watch is gone as soon as stop() returns, with no further settling.
        QCOMPARE(registry.size(), 0u);

        // Fills every place in the registry, so that the second start finds no room for its own
        // watch.
        for (std::size_t i = 0; i < OriginalRouteWatchRegistry::kMaximumWatches; ++i)
            QVERIFY(registry.add(std::make_shared<OriginalRouteWatch>(
                OriginalRouteWatch{std::make_shared<OriginalRouteEvidence>()})));
        QVERIFY(capture.start(target, [](void *, const float *, std::uint64_t, std::int64_t) { return true; }, nullptr));
        QVERIFY(services.settle());
        QCOMPARE(capture.state(), LoopbackCapture::Capturing); // captures without a watch
        // Still exactly the maximum: the capture neither added a watch nor pushed another one out.
        QCOMPARE(registry.size(), OriginalRouteWatchRegistry::kMaximumWatches);
        // Without a watch there is no evidence to answer from, and the capture must then say no.
        QVERIFY(!capture.routesToEndpoint(kHeadset));
        capture.stop();
    }
};

} // namespace test_original_route_watch

// Supplies main() with a QCoreApplication and no GUI, which is enough for the timed waits used
// above.
QTEST_GUILESS_MAIN(test_original_route_watch::TestOriginalRouteWatch)
#include "test_original_route_watch.moc"
