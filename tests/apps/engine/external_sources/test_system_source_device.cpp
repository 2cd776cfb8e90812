// The automatic system source over fixture inventories, a simulated machine and a controlled clock:
// the change key that lets an unchanged device situation pass untouched, the back-off after failed
// starts and without a candidate, the capture by process selection that follows a new default
// without a restart, the device loopback that waits after its start before following, the spare
// output as capture route, the missing system source, the monitor default choice and the release
// when an application capture starts.

#include "apps/engine/external_sources/system_source_device.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "core/audio/engine/external/external_music.h"
#include "core/session/document/default_session_document.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"
#include "tests/fixtures/inventory_entries.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace test_system_source_device {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

// The inventory needs QString and the simulated machine needs UTF-16. Both come from the same
// constant, so an output in the JSON and an endpoint of the machine are the same device.
const QString kSpeakers = QString::fromStdU16String(zolv::testing::kSpeakers);
const QString kHeadset = QString::fromStdU16String(zolv::testing::kHeadset);
// Neither this device nor the mixer is among the endpoints given to the simulated machine. They
// exist only in inventories.
const QString kGhost = QStringLiteral("{0.0.0.00000000}.{unplugged}");
const QString kMixer = QStringLiteral("{0.0.0.00000000}.{mixer}");
// The controlled clock starts here and the tests count in milliseconds from it: a retry expected
// after 2400 ms is the absolute time 1'002'400.
constexpr std::int64_t kStart = 1'000'000;

QString idOf(const QString &nativeId)
{
    return QString::fromLatin1(nativeId.toUtf8().toBase64());
}

// A usable stereo physical output of the inventory, its id the Base64 of its native id.
QJsonObject output(const QString &nativeId, const QString &name, bool isDefault)
{
    // The shared fixture fills in the remaining fields. The three set here are those that identify
    // the device and make it the default.
    QJsonObject record = zolv::testing::endpoint(idOf(nativeId), name);
    record.insert("nativeId", nativeId);
    record.insert("isDefault", isDefault);
    return record;
}

QJsonObject with(QJsonObject record, const QString &key, const QJsonValue &value)
{
    record.insert(key, value);
    return record;
}

// The default on `defaultId` among the speakers and the headset.
QJsonArray outputs(const QString &defaultId)
{
    // An id that is neither of the two leaves the list without a default. The order stays the same
    // whichever output is the default.
    return {output(kSpeakers, "Speakers", defaultId == kSpeakers), output(kHeadset, "Headset", defaultId == kHeadset)};
}

// Stands for the takeover of the system route. It answers from public fields that a test sets
// between passes, so a change counts from the next question on.
class FakeTakeover final : public SystemRouteTakeover
{
public:
    bool holdsSystemRoute(std::uint64_t) const override { return holding; }
    QString mutedSpareOutputId() const override { return spare; }
    bool spareGuarded() const override { return guarded; }
    bool ownsDefaultPlayback() const override { return ownsDefault; }
    bool monitorMuteHeld(const QString &nativeId) const override { return mutedMonitors.contains(nativeId); }
    void setMonitorSelectionPending(bool value) override { pending = value; }
    bool releaseTakeoverSource(QString &error) override
    {
        // Counts refused calls too, so a test can tell a refusal from a release that was never
        // asked for.
        ++releases;
        // Writes the error on success as well: an empty refusal clears a text left from an earlier
        // call and returns true.
        error = releaseRefusal;
        return releaseRefusal.isEmpty();
    }

    bool holding = false;
    QString spare;
    bool guarded = false;
    bool ownsDefault = false;
    QStringList mutedMonitors;
    bool pending = false;
    int releases = 0;
    QString releaseRefusal;
};

// Stands for the host around the device choice. It hands out the situation set by the test and
// records what the device asks for, and its requests succeed. Time stands still until a test moves
// it.
class FakeDeviceHost final : public SystemSourceDeviceHost
{
public:
    std::int64_t nowMs() const override { return now; }
    bool regressionFixtureInstalled() const override { return false; }
    SystemSourceSituation systemSourceSituation() const override { return situation; }
    MonitorOutputSituation monitorOutputSituation() const override { return monitor; }
    const QJsonObject &sessionDocument() const override { return session; }
    bool applySessionGraph(const QJsonObject &applied, QString &) override
    {
        // Taken over at once, so the next read of the session document already sees the repaired
        // graph.
        session = applied;
        ++graphApplications;
        return true;
    }
    bool setSystemSlot(ExternalMusic *source, QString &) override
    {
        // Null is recorded as well, since it means that the slot is emptied. Comparing the size of
        // this list therefore shows that nothing was attached and nothing detached.
        slotCalls.push_back(source);
        return true;
    }
    void migrateSelectedApplicationRender() override { ++migrations; }
    QStringList mixOutputEndpointIds() const override { return {}; }
    bool externalCapturesInUse() const override { return false; }
    void publishState(bool) override {}
    bool switchDefaultPlayback(const QString &nativeId, QString &) override
    {
        // Only records the request. The default in the inventories stays where it is until the
        // test moves it.
        switchedTo.append(nativeId);
        return true;
    }

    // The attachments of a source (detachments left out).
    int attachments() const
    {
        return int(std::count_if(slotCalls.begin(), slotCalls.end(), [](ExternalMusic *s) { return s != nullptr; }));
    }

    std::int64_t now = kStart;
    SystemSourceSituation situation;
    MonitorOutputSituation monitor;
    QJsonObject session = zolv::session::defaultSessionDocument();
    int graphApplications = 0;
    std::vector<ExternalMusic *> slotCalls;
    int migrations = 0;
    QStringList switchedTo;
};

// A simulated machine with the speakers and the headset, and the device choice over it.
struct DeviceWorld {
    // The members are built in the order of their declaration, not of this list. The graph needs
    // the services and the processes of the machine, the installed system needs both facts and
    // graph, and the device comes last because it refers to host, takeover and source. Destruction
    // runs the other way, so the device goes before everything it refers to.
    explicit DeviceWorld(bool processLoopback = true)
        : facts(machine(processLoopback))
        , graph(services, *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
        , source(services)
        , device(host, takeover, source)
    {
        graph.setEndpoints({zolv::testing::kSpeakers, zolv::testing::kHeadset});
        host.situation.audioReady = true;
        host.situation.clientConnected = true;
        host.situation.inventoryReady = true;
        host.situation.engineExists = true;
        host.situation.bindingRevision = 1;
        host.situation.outputs = outputs(kSpeakers);
        // The monitor is the headset while the default is the speakers, so moving the default to
        // the monitor shows up as a real change.
        host.monitor.sessionMonitorId = idOf(kHeadset);
        // A separate copy from the outputs of the situation: a test that changes one of them
        // leaves the other as it was.
        host.monitor.outputs = outputs(kSpeakers);
    }

    // Static because it runs in the initialiser list, before the first member exists.
    static SimPlatformDescription machine(bool processLoopback)
    {
        SimPlatformDescription description = zolv::testing::applicationMachine();
        for (const std::u16string &id : {zolv::testing::kSpeakers, zolv::testing::kHeadset}) {
            SimEndpoint endpoint;
            endpoint.id = id;
            description.endpoints.push_back(endpoint);
        }
        // An older system version takes away the capture by process selection, which leaves the
        // loopback of a single device.
        if (!processLoopback)
            description.version = SystemVersion{10, 0, 18363};
        return description;
    }

    // One pass `afterMs` after the start of the test.
    void passAt(std::int64_t afterMs)
    {
        // The offset counts from the start of the test and not from the last pass, so offsets have
        // to rise within a test for time to move forward.
        host.now = kStart + afterMs;
        device.update();
    }

    VirtualServices services{VirtualServices::Stepping::Automatic};
    SimPlatformFacts facts;
    SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
    FakeDeviceHost host;
    FakeTakeover takeover;
    ExternalMusic source;
    SystemSourceDevice device;
};

} // namespace

} // namespace test_system_source_device

// A test column can only hold a type known to the meta-type system. The macro specialises a
// template of the global namespace, so the test's namespace is closed before it and opened again
// after it. The comma between the parameters stands inside parentheses and does not split the
// macro argument.
Q_DECLARE_METATYPE(std::function<void(test_system_source_device::FakeTakeover &,
                                        test_system_source_device::MonitorOutputSituation &)>)

namespace test_system_source_device {

class TestSystemSourceDevice : public QObject
{
    Q_OBJECT

private slots:
    void startsOnTheDefaultAndKeepsAnUnchangedSituation()
    {
        DeviceWorld world;
        world.passAt(0);
        QVERIFY(world.source.selected());
        // Counts attachments only, so a detachment before the start would not disturb the number.
        QCOMPARE(world.host.attachments(), 1);
        QCOMPARE(world.host.slotCalls.back(), &world.source);
        QCOMPARE(world.device.deviceId(), idOf(kSpeakers));
        QCOMPARE(world.device.routeDescriptor(),
                 (QJsonObject{{"mode", "system"}, {"deviceId", idOf(kSpeakers)}, {"riskAccepted", true}}));
        QVERIFY(world.host.migrations > 0);

        // The same situation ends at the change key: nothing is detached, started or attached.
        const std::size_t calls = world.host.slotCalls.size();
        // Both counters are kept because a pass that got beyond the change key could move either
        // of them.
        const int migrations = world.host.migrations;
        world.passAt(100);
        QCOMPARE(world.host.slotCalls.size(), calls);
        QCOMPARE(world.host.migrations, migrations);
        // Even a muted spare that appeared meanwhile waits for a change of the device situation.
        world.takeover.spare = idOf(kHeadset);
        world.takeover.guarded = true;
        world.passAt(150);
        QCOMPARE(world.host.slotCalls.size(), calls);

        // A new binding revision evaluates again and keeps the healthy source on its device.
        world.host.situation.bindingRevision = 2;
        // The revision is part of the key. Without that, the spare set above would go unnoticed as
        // long as the outputs stay the same.
        const QString before = world.device.selectionKey();
        world.passAt(200);
        QVERIFY(world.device.selectionKey() != before);
        // Evaluated again: the capture is not on the spare's route, so it restarts there.
        QCOMPARE(world.host.attachments(), 2);
        // The target now carries the route of the spare, which shows that the source was started
        // anew and not just relabelled with another device id.
        QVERIFY(world.source.target().routeHeld);
        QCOMPARE(world.device.deviceId(), idOf(kHeadset));
    }

    void backsOffAfterFailedStarts()
    {
        DeviceWorld world;
        // The default output is listed but gone from the machine: every start fails.
        world.host.situation.outputs = QJsonArray{output(kGhost, "Speakers", true)};
        std::int64_t at = 0;
        // The wait doubles from 2400 to 4800 and 9600 ms and then stays there. The passes run at
        // 0, 2400, 7200 and 16800 ms, and the loop ends with the time at 26400 ms.
        for (const std::int64_t wait : {2400, 4800, 9600, 9600}) {
            const int failures = world.device.failureCount();
            world.passAt(at);
            QCOMPARE(world.device.failureCount(), failures + 1);
            QVERIFY(!world.source.selected());
            QCOMPARE(world.device.retryAtMs(), kStart + at + wait);
            // A failed start leaves no key behind. A stored key would make the unchanged situation
            // look settled, and the retry would never run.
            QVERIFY(world.device.selectionKey().isEmpty());
            // Nothing runs before the retry time, even with the situation unchanged.
            world.passAt(at + wait - 1);
            // One millisecond before the retry time the count stands still. The next round passes
            // exactly at that time and has to fail once more.
            QCOMPARE(world.device.failureCount(), failures + 1);
            at += wait;
        }
        QCOMPARE(world.host.attachments(), 0);
        // Signal from a running capture starts the back-off again from its beginning.
        world.device.noteSignal();
        world.passAt(at);
        // Still a failed start, now at 26400 ms, but the wait is 2400 ms again, so the retry falls
        // at 28800 ms. Without the signal it would have stayed at 9600 ms.
        QCOMPARE(world.device.retryAtMs(), kStart + at + 2400);
    }

    void waitsWithoutACandidateAndKeepsTheRunningSource()
    {
        DeviceWorld world;
        world.passAt(0);
        QVERIFY(world.source.selected());
        // No default, a mono output and a mixer console named as speakers: nothing to choose.
        world.host.situation.outputs = QJsonArray{
            with(output(kHeadset, "Headset", false), "preferredFormat", QJsonObject{{"channels", 1}}),
            output(kMixer, "Speakers (AG03)", false)};
        world.passAt(3000);
        QCOMPARE(world.device.routeState(), QStringLiteral("off"));
        // Having no candidate costs a fixed 2000 ms and does not enter the doubling of failed
        // starts, so the failure count below stays 0.
        QCOMPARE(world.device.retryAtMs(), kStart + 3000 + 2000);
        QVERIFY(world.source.selected());
        // The speakers are gone from the inventory, but the capture on them still runs. Finding
        // nothing better is no reason to stop it.
        QCOMPARE(world.device.deviceId(), idOf(kSpeakers));
        QCOMPARE(world.host.attachments(), 1);
        QCOMPARE(world.device.failureCount(), 0);
    }

    void processSelectionFollowsANewDefaultWithoutRestart()
    {
        DeviceWorld world(true);
        world.passAt(0);
        // The capture takes the sound of all processes outside one tree and is not bound to an
        // output. This is why a new default needs no restart.
        QVERIFY(world.source.target().excludeProcessTree);
        const std::size_t calls = world.host.slotCalls.size();
        world.host.situation.outputs = outputs(kHeadset);
        world.passAt(100);
        // Not even a detachment took place. Only the device id and the route descriptor move on to
        // the headset.
        QCOMPARE(world.host.slotCalls.size(), calls);
        QVERIFY(world.source.selected());
        QCOMPARE(world.device.deviceId(), idOf(kHeadset));
        QCOMPARE(world.device.routeDescriptor().value("deviceId").toString(), idOf(kHeadset));
    }

    void deviceLoopbackFollowsANewDefaultOnlyAfterItSettled()
    {
        // Without process selection the capture is bound to one endpoint, so following a new
        // default means stopping it and starting again.
        DeviceWorld world(false);
        world.passAt(0);
        QVERIFY(!world.source.target().processCapture);
        QCOMPARE(world.source.target().endpointId, zolv::testing::kSpeakers);
        world.host.situation.outputs = outputs(kHeadset);
        // Within 1500 ms of the start, with the monitor unchanged, the change waits.
        world.passAt(500);
        QCOMPARE(world.host.attachments(), 1);
        // The wait counts from the start of the capture at 0 ms, not from the pass that saw the
        // change, which would give 2000 ms.
        QCOMPARE(world.device.retryAtMs(), kStart + 1500);
        // The key stays empty while the change waits, so the pass at 1500 ms does not take the
        // situation for one already handled.
        QVERIFY(world.device.selectionKey().isEmpty());
        world.passAt(1499);
        QCOMPARE(world.host.attachments(), 1);
        // The limit itself is included: 1499 ms still waits and 1500 ms restarts.
        world.passAt(1500);
        QCOMPARE(world.host.attachments(), 2);
        QCOMPARE(world.source.target().endpointId, zolv::testing::kHeadset);
        QCOMPARE(world.device.deviceId(), idOf(kHeadset));
    }

    void capturesTheMutedSpareWithItsRoute()
    {
        DeviceWorld world;
        world.takeover.spare = idOf(kHeadset);
        world.takeover.guarded = true;
        // The takeover names its spare by Base64 id, and the device returns the native id. No pass
        // is needed for the answer.
        QCOMPARE(world.device.guardedOutputId(), kHeadset);
        world.passAt(0);
        QVERIFY(world.source.selected());
        // The default is still the speakers, so the guarded spare goes before the default as the
        // place to capture.
        QVERIFY(world.source.target().routeHeld);
        QCOMPARE(world.source.target().endpointId, zolv::testing::kHeadset);
        QCOMPARE(world.device.deviceId(), idOf(kHeadset));

        // Without a healthy guardian the spare is no capture route.
        world.takeover.guarded = false;
        QCOMPARE(world.device.guardedOutputId(), QString());
    }

    void leavesASpareThatIsAnOwnOutput()
    {
        DeviceWorld world;
        world.takeover.spare = idOf(kHeadset);
        world.takeover.guarded = true;
        // The spare is now also an output of the engine. Capturing it would bring the engine's own
        // sound back in as system sound.
        world.host.situation.ownEndpoints = {idOf(kHeadset)};
        world.passAt(0);
        QVERIFY(!world.source.selected());
        QCOMPARE(world.host.slotCalls.size(), std::size_t(0));
        // Leaving the spare alone is a decision and not a failed start, so it must not lengthen
        // the back-off.
        QCOMPARE(world.device.failureCount(), 0);
    }

    void restsWhileATakeoverHoldsTheRoute()
    {
        DeviceWorld world;
        world.takeover.holding = true;
        world.passAt(0);
        QVERIFY(!world.source.selected());
        // The key stays empty during the takeover. The situation is the same at 100 ms, and a
        // stored key would keep the source from starting once the route is free.
        QVERIFY(world.device.selectionKey().isEmpty());
        world.takeover.holding = false;
        world.passAt(100);
        QVERIFY(world.source.selected());
    }

    void releasesTheSourceWhenTheSessionDropsIt()
    {
        DeviceWorld world;
        world.passAt(0);
        QVERIFY(world.source.selected());
        QJsonArray sources;
        for (const QJsonValue &entry : world.host.session.value("sources").toArray())
            if (entry.toObject().value("id").toString() != QLatin1String("source-system"))
                sources.append(entry);
        // JSON arrays are values, so the filtered list takes effect only once it is put back into
        // the session.
        world.host.session.insert("sources", sources);
        // Dropping the source is combined with a new default, so the device situation differs and
        // the pass is not ended by the change key.
        world.host.situation.outputs = outputs(kHeadset);
        world.passAt(100);
        QVERIFY(!world.source.selected());
        // The last call on the slot is the detachment: the released source must not stay attached
        // to the engine.
        QCOMPARE(world.host.slotCalls.back(), nullptr);
        QCOMPARE(world.device.retryAtMs(), kStart + 100 + 2000);
        QVERIFY(world.device.routeDescriptor().isEmpty());
    }

    void repairsTheSessionBeforeTheStart()
    {
        DeviceWorld world;
        QJsonArray sources = world.host.session.value("sources").toArray();
        for (qsizetype i = 0; i < sources.size(); ++i)
            if (sources.at(i).toObject().value("id").toString() == QLatin1String("source-system")) {
                QJsonObject system = sources.at(i).toObject();
                // An application without identity is a wiring that the repair turns back, so the
                // pass can go on to the start.
                system.insert("kind", "application");
                system.insert("identity", "");
                sources.replace(i, system);
            }
        world.host.session.insert("sources", sources);
        world.passAt(0);
        // Exactly one application: the repaired document is handed to the host once, and the
        // source starts in the same pass.
        QCOMPARE(world.host.graphApplications, 1);
        QVERIFY(world.source.selected());
        for (const QJsonValue &entry : world.host.session.value("sources").toArray())
            if (entry.toObject().value("id").toString() == QLatin1String("source-system"))
                QCOMPARE(entry.toObject().value("identity").toString(), QStringLiteral("builtin:system"));
    }

    void selectsTheMonitorAsDefault_data()
    {
        // Each row carries a function that changes the finished world, because the rows are built
        // before any world exists.
        QTest::addColumn<std::function<void(FakeTakeover &, MonitorOutputSituation &)>>("change");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("switched");
        QTest::addColumn<bool>("pending"); // the selection still waits for the monitor mute
        using Change = std::function<void(FakeTakeover &, MonitorOutputSituation &)>;
        // The lambda is wrapped in Change because a row value must have exactly the type of its
        // column.
        QTest::newRow("physical monitor") << Change([](FakeTakeover &, MonitorOutputSituation &) {}) << true
                                          << QString() << true << false;
        QTest::newRow("running monitor binding wins")
            << Change([](FakeTakeover &, MonitorOutputSituation &m) {
                   // The session names a device that is missing from the outputs and could not be
                   // selected. Success therefore proves that the running binding was used.
                   m.sessionMonitorId = idOf(kGhost);
                   m.runningOutputBindings = QJsonArray{QJsonObject{
                       {"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", idOf(kHeadset)}}};
               })
            << true << QString() << true << false;
        QTest::newRow("virtual monitor") << Change([](FakeTakeover &, MonitorOutputSituation &m) {
            m.outputs = QJsonArray{with(output(kHeadset, "Headset", false), "virtual", true)};
        }) << false << "主监听当前没有唯一可用的物理输出，保留系统播放设置" << false << true;
        // Two entries with the same id leave open which record describes the device, so the
        // selection is refused just as if none were usable.
        QTest::newRow("listed twice") << Change([](FakeTakeover &, MonitorOutputSituation &m) {
            m.outputs.append(output(kHeadset, "Headset", false));
        }) << false << "主监听当前没有唯一可用的物理输出，保留系统播放设置" << false << true;
        QTest::newRow("unplugged jack") << Change([](FakeTakeover &, MonitorOutputSituation &m) {
            m.outputs = QJsonArray{with(output(kHeadset, "Headset", false), "jackKnown", true)};
        }) << false << "主监听当前没有唯一可用的物理输出，保留系统播放设置" << false << true;
        // The id names the headset and the native id names the speakers. Switching by native id
        // would move playback to the wrong device, so the selection is refused with an error of
        // its own.
        QTest::newRow("inconsistent id") << Change([](FakeTakeover &, MonitorOutputSituation &m) {
            m.outputs = QJsonArray{with(output(kHeadset, "Headset", false), "nativeId", kSpeakers)};
        }) << false << "主监听输出标识不完整，未更改系统播放输出" << false << true;
        // Switching now would let sound out on the new monitor although the output is muted. The
        // selection stays pending until the mute is held there.
        QTest::newRow("muted, mute not held") << Change([](FakeTakeover &, MonitorOutputSituation &m) {
            m.outputMuted = true;
        }) << false << "正在同步新监听设备的静音状态" << false << true;
        // A muted preview asks for the same care as a muted output. The mute is looked up by
        // native id, and because it is held on the headset the switch goes through.
        QTest::newRow("preview muted, mute held") << Change([](FakeTakeover &t, MonitorOutputSituation &m) {
            m.previewMuted = true;
            t.mutedMonitors = {kHeadset};
        }) << true << QString() << true << false;
        // The outputs are empty, which would otherwise give the error about the missing physical
        // output. Success shows that the owned default is checked first: nothing is switched and
        // the selection stays pending.
        QTest::newRow("spare owns the default") << Change([](FakeTakeover &t, MonitorOutputSituation &m) {
            t.ownsDefault = true;
            m.outputs = QJsonArray{};
        }) << true << QString() << false << true;
    }

    void selectsTheMonitorAsDefault()
    {
        QFETCH(std::function<void(FakeTakeover &, MonitorOutputSituation &)>, change);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(bool, switched);
        QFETCH(bool, pending);
        DeviceWorld world;
        world.host.monitor.audioStarted = true;
        // A selection left pending before: only one that reaches the switch clears it.
        world.takeover.pending = true;
        // Runs after the usual values are set, so a row states only what differs from a working
        // physical monitor.
        change(world.takeover, world.host.monitor);
        QString text;
        QCOMPARE(world.device.selectMonitorOutput(text), ok);
        QCOMPARE(text, error);
        // The host is asked with the native id, although the monitor is configured by its Base64
        // id.
        QCOMPARE(world.host.switchedTo, switched ? QStringList{kHeadset} : QStringList{});
        QCOMPARE(world.takeover.pending, pending);
    }

    void movesTheDefaultToTheMonitorWhenTheSituationChanges()
    {
        DeviceWorld world;
        // Names the endpoint bound to the monitor in the situation. With it, an ordinary pass also
        // moves the default, without a call to selectMonitorOutput.
        world.host.situation.monitorBindingEndpoint = idOf(kHeadset);
        world.passAt(0);
        QCOMPARE(world.host.switchedTo, QStringList{kHeadset});
        // A new binding revision alone leaves the monitor key unchanged.
        world.host.situation.bindingRevision = 2;
        world.passAt(100);
        // The source's key contains the revision but the monitor's does not. Otherwise each new
        // binding would override a default that the user has chosen meanwhile.
        QCOMPARE(world.host.switchedTo, QStringList{kHeadset});
        world.host.situation.outputs = outputs(kHeadset);
        world.passAt(200);
        // The outputs changed, so the monitor is selected again and the host gets a second request
        // for the same device.
        QCOMPARE(world.host.switchedTo, (QStringList{kHeadset, kHeadset}));
    }

    void releaseSwitchesToApplicationsMode()
    {
        DeviceWorld world;
        world.takeover.releaseRefusal = QStringLiteral("detach refused");
        QString error;
        QVERIFY(!world.device.releaseSystemSource(error));
        QCOMPARE(error, QStringLiteral("detach refused"));
        // A refused release leaves everything as it was: the mode is unchanged and no capture has
        // started.
        QVERIFY(!world.device.applicationsMode());
        QVERIFY(!world.source.selected());

        world.takeover.releaseRefusal.clear();
        // No pass is run by the test here, so the source selected below was started from within
        // this call.
        QVERIFY(world.device.releaseSystemSource(error));
        QVERIFY(error.isEmpty());
        // The device choice ran at once.
        QVERIFY(world.source.selected());
        // The refused and the successful call each reached the takeover once.
        QCOMPARE(world.takeover.releases, 2);
    }
};

} // namespace test_system_source_device

QTEST_GUILESS_MAIN(test_system_source_device::TestSystemSourceDevice)
#include "test_system_source_device.moc"
