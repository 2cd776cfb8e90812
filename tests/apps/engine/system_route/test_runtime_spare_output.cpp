// The spare-output takeover behind a product-mode Runtime with its own device work on the simulated
// world, the scripted guardian double in place of the guardian process: while audio runs and a
// control client is connected, the device tick asks for the idle speakers as the muted spare, the
// speakers' own mute follows the admitted lease, and the audio stop gives them back. The spare is
// seen where the system route takeover and the automatic system source look for it, and a route stop
// keeps new spares away until the next audio stop. A system route takeover that is acquiring its
// lease on a virtual cable keeps the spare away as well; taking the spare makes the Runtime's own
// external sources stop following the old route.

#include "../runtime/bound_runtime.h"
#include "../control/control_test_client.h"
#include "../external_sources/player_session.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"
#include "platform/host/local_socket.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_spare_output {

using namespace zolv::engine;
using namespace fixture;

namespace {

const QString kHeadphones = QStringLiteral("headphones");
const QString kSpeakers = QStringLiteral("speakers");
const QString kEngineOutput = QStringLiteral(R"({"channels":2,"supportsEngineFormat":true})");
// The live mix plays on the desk, a virtual endpoint; the cable is the verified virtual endpoint a
// system route takeover asks for.
const QString kDesk = QStringLiteral("desk");
const QString kCable = QStringLiteral("cable");
const QString kDeskOutput = QStringLiteral(
    R"({"channels":2,"supportsEngineFormat":true,"virtual":true,"recordingEndpointNativeId":"desk.capture"})");
const QString kCableOutput = QStringLiteral(
    R"({"channels":2,"virtual":true,"recordingEndpointNativeId":"cable.capture","preferredFormat":{"channels":2}})");
const QString kPlayerSource = QStringLiteral("source-player");
// The guardian of the cable never answers within the test.
constexpr int kEndlessExchanges = 1'000'000;
constexpr int kTicksWhileAcquiring = 20;

// The machine's render endpoints, of which the cable is captured as the system route's ingress.
struct CableMachine {
    CableMachine()
        : facts(description())
        , graph(zolv::platform::host::realServices(), *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
    {
        graph.setEndpoints({u"cable"});
    }

    static zolv::platform::host::SimPlatformDescription description()
    {
        zolv::platform::host::SimPlatformDescription machine = zolv::testing::applicationMachine();
        for (const char16_t *id : {u"headphones", u"speakers", u"desk", u"cable"}) {
            zolv::platform::host::SimEndpoint endpoint;
            endpoint.id = id;
            machine.endpoints.push_back(endpoint);
        }
        return machine;
    }

    zolv::platform::host::SimPlatformFacts facts;
    zolv::platform::host::SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
};

// The headphone plan with the live mix on the desk.
StartupRoutingPlan livePlan()
{
    StartupRoutingPlan plan = headphonePlan();
    plan.outputs.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-live")},
                                    {QStringLiteral("endpointId"), inventoryId("desk")},
                                    {QStringLiteral("mixId"), QStringLiteral("mix-live")},
                                    {QStringLiteral("left"), 0},
                                    {QStringLiteral("right"), 1}});
    plan.preferredOutputs = plan.outputs;
    return plan;
}

} // namespace

class TestRuntimeSpareOutput : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;
    std::unique_ptr<ControlTestClient> m_client;
    ScriptedRouteGuardians *m_guardians = nullptr;
    int m_socketCount = 0;

    Runtime &runtime() { return *m_bound.bench.runtime; }

    // The headphones are the monitor; the speakers are a second physical output nothing plays on.
    // `ownExternalSources`: the Runtime's own external sources, which see the takeovers, instead of
    // the fake.
    // `virtualOutputs`: the desk and the cable are there as well.
    Runtime &make(bool ownExternalSources = false, bool virtualOutputs = false)
    {
        Runtime &made = m_bound.make([this, ownExternalSources, virtualOutputs](SeamFakes &fakes) {
            if (ownExternalSources)
                fakes.externalSources.reset();
            auto guardians = std::make_unique<ScriptedRouteGuardians>(*m_bound.world);
            m_guardians = guardians.get();
            fakes.ownedGuardians = std::move(guardians);
            QJsonArray outputs{inventoryOutput(kHeadphones, kEngineOutput), inventoryOutput(kSpeakers, kEngineOutput)};
            if (virtualOutputs) {
                for (const char16_t *id : {u"desk", u"cable"})
                    m_bound.world->addEndpoint(simEndpoint(id, zolv::platform::host::SimFlow::Render));
                outputs.append(inventoryOutput(kDesk, kDeskOutput));
                outputs.append(inventoryOutput(kCable, kCableOutput));
            }
            fakes.discovery->setInventory(QJsonObject{{QStringLiteral("inputs"), QJsonArray{inventoryEntry("mic")}},
                                                      {QStringLiteral("outputs"), outputs},
                                                      {QStringLiteral("endpointService"), false}});
        });
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        return made;
    }

    bool connectClient()
    {
        const QString name = QStringLiteral("spare-output-%1").arg(++m_socketCount);
        QString path, error;
        if (!zolv::platform::host::localSocketPath(name, &path, &error) || !runtime().listenControlSocket(name))
            return false;
        m_client = std::make_unique<ControlTestClient>();
        return m_client->connectTo(path)
            && ControlTestClient::spinUntil([&] { return runtime().controlClient() != nullptr; });
    }

    void tick() { m_bound.bench.fire(RuntimeTimer::PeriodicTick); }

    // Ticks until the spare is guarded; false when it never is.
    bool tickUntilGuarded()
    {
        const SpareOutputTakeover &takeover = runtime().spareOutputTakeover();
        return QTest::qWaitFor(
            [&] {
                tick();
                return takeover.spareGuarded();
            },
            30000);
    }

    bool muted(const QString &id) const
    {
        bool value = false;
        return zolv::platform::host::succeeded(m_bound.world->endpointMute(id.toStdU16String(), value)) && value;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_directory.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path()));
    }

    void cleanup()
    {
        m_client.reset();
        m_bound.reset();
        m_guardians = nullptr;
    }

    void tickTakesTheIdleSpareAndTheStopGivesItBack()
    {
        make();
        QVERIFY(connectClient());
        QVERIFY(m_bound.startHeadphonePlan());
        const SpareOutputTakeover &takeover = runtime().spareOutputTakeover();
        QVERIFY(tickUntilGuarded());
        const QList<SystemRouteLeaseRequest> &requests = m_guardians->record().requests;
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().ingress, kSpeakers);
        QCOMPARE(requests.first().physicalMonitor, kHeadphones);
        QVERIFY(requests.first().changeDefaults);
        QVERIFY(requests.first().directory.endsWith(QStringLiteral("/windows-local-takeover-v1")));
        QCOMPARE(takeover.mutedSpareOutputId(), outputIdOf(kSpeakers));
        QVERIFY(muted(kSpeakers));
        QVERIFY(!muted(kHeadphones));

        QVERIFY(runtime().dispatchControlCommand(QStringLiteral("stop"), {}, false).value(QStringLiteral("ok")).toBool());
        QVERIFY(!muted(kSpeakers));
        QCOMPARE(takeover.mutedSpareOutputId(), QString());
        QCOMPARE(m_guardians->record().runningGuardians, 0);
    }

    // The route's status names the held spare, which it learns through the automatic system source's
    // guarded output; the route's own guardian stays idle.
    void heldSpareIsSeenByTheRouteAndTheSystemSource()
    {
        make(true);
        QVERIFY(connectClient());
        QVERIFY(m_bound.startHeadphonePlan());
        QVERIFY(tickUntilGuarded());
        const QJsonObject route = runtime().buildStateSnapshot().value(QStringLiteral("windowsSystemRoute")).toObject();
        QCOMPARE(route.value(QStringLiteral("mutedSpareOutputId")).toString(), outputIdOf(kSpeakers));
        QCOMPARE(route.value(QStringLiteral("status")).toString(), QStringLiteral("off"));
        QVERIFY(!runtime().systemRouteTakeover().guardian()->isLeaseActive());
    }

    // "windowsSystemRouteStop" before audio starts: the candidates are still worked out, but no
    // spare is asked for until audio has stopped once more.
    void routeStopHoldsSparesBackUntilTheNextAudioStop()
    {
        make();
        QVERIFY(connectClient());
        QVERIFY(runtime()
                    .dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {}, false)
                    .value(QStringLiteral("ok"))
                    .toBool());
        QVERIFY(m_bound.startHeadphonePlan());
        const SpareOutputTakeover &takeover = runtime().spareOutputTakeover();
        QVERIFY(QTest::qWaitFor(
            [&] {
                tick();
                return takeover.candidates() == QStringList{outputIdOf(kSpeakers)};
            },
            30000));
        tick();
        QVERIFY(m_guardians->record().requests.isEmpty());
        QCOMPARE(takeover.mutedSpareOutputId(), QString());

        QVERIFY(runtime().dispatchControlCommand(QStringLiteral("stop"), {}, false).value(QStringLiteral("ok")).toBool());
        QVERIFY(m_bound.startHeadphonePlan());
        QVERIFY(tickUntilGuarded());
        QCOMPARE(m_guardians->record().requests.size(), 1);
    }

    void routeTakeoverKeepsTheSpareAway_data()
    {
        QTest::addColumn<int>("pendingExchanges");
        QTest::newRow("acquiring") << kEndlessExchanges;
        QTest::newRow("admitted") << 0;
    }

    // While the system route takeover acquires or holds its lease on the cable no spare is asked for,
    // though the spare is free from the first tick on; the route's stop holds spares back until audio
    // has stopped once more, and then the spare is taken.
    void routeTakeoverKeepsTheSpareAway()
    {
        QFETCH(int, pendingExchanges);
        CableMachine machine;
        make(false, true);
        ScriptedRouteGuardians::Script cable;
        cable.pendingExchanges = pendingExchanges;
        m_guardians->script(kCable, cable);
        // The client comes after the start ticks, so no tick could ask for the spare before the route.
        QVERIFY(m_bound.startPlan(livePlan()));
        QVERIFY(connectClient());
        const QJsonObject reply = runtime().dispatchControlCommand(
            QStringLiteral("windowsSystemRouteStart"), {{QStringLiteral("deviceId"), outputIdOf(kCable)}}, false);
        QVERIFY2(reply.value(QStringLiteral("accepted")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        const RouteGuardianClient &routeGuardian = *runtime().systemRouteTakeover().guardian();
        const SystemRouteTakeoverFlow &route = runtime().systemRouteTakeover();
        // An admitted route ticks on until its capture runs.
        int ticks = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                tick();
                ++ticks;
                const bool settled = pendingExchanges != 0 || QStringList{"active", "capturing-muted"}.contains(route.state());
                return (ticks >= kTicksWhileAcquiring && settled) || m_guardians->record().requests.size() > 1
                    || !(routeGuardian.isAcquiring() || routeGuardian.isLeaseActive());
            },
            30000));
        QVERIFY2(routeGuardian.isAcquiring() || routeGuardian.isLeaseActive(), qPrintable(route.error()));
        QCOMPARE(routeGuardian.isLeaseActive(), pendingExchanges == 0);
        QCOMPARE(m_guardians->record().requests.size(), 1);
        QCOMPARE(m_guardians->record().requests.first().ingress, kCable);
        QCOMPARE(runtime().spareOutputTakeover().mutedSpareOutputId(), QString());

        QVERIFY(runtime()
                    .dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {}, false)
                    .value(QStringLiteral("ok"))
                    .toBool());
        QVERIFY(!routeGuardian.isAcquiring() && !routeGuardian.isLeaseActive());
        QVERIFY(runtime().dispatchControlCommand(QStringLiteral("stop"), {}, false).value(QStringLiteral("ok")).toBool());
        QVERIFY(m_bound.startPlan(livePlan()));
        QVERIFY(tickUntilGuarded());
        QCOMPARE(m_guardians->record().requests.size(), 2);
        QCOMPARE(m_guardians->record().requests.last().ingress, kSpeakers);
        QVERIFY(muted(kSpeakers));
    }

    // The spare's guardian dies and its journal cannot be rolled back: the route needs a rollback. The
    // stop rolls back the local takeover's journal too; while that fails the route stays as it is.
    void spareRollbackRecoversTheLocalJournal()
    {
        make();
        const QString failure = QStringLiteral("Default endpoint restore failed");
        ScriptedRouteGuardians::Script failing;
        failing.recoveryError = failure;
        m_guardians->script(kSpeakers, failing);
        QVERIFY(connectClient());
        QVERIFY(m_bound.startHeadphonePlan());
        QVERIFY(tickUntilGuarded());
        m_guardians->kill(kSpeakers);
        SystemRouteTakeoverFlow &route = runtime().systemRouteTakeover();
        QVERIFY(QTest::qWaitFor(
            [&] {
                tick();
                return route.state() == QLatin1String("rollback-required");
            },
            30000));
        QCOMPARE(route.status().value(QStringLiteral("error")).toString(), failure);
        // The latched fault's audio stop runs through the device work first.
        QVERIFY(QTest::qWaitFor(
            [&] {
                tick();
                return !runtime().audioDeviceControl()->isAudioEngaged();
            },
            30000));

        const QString localJournal = route.localTakeoverJournalDirectory();
        const QString locked = QStringLiteral("Another independent route guardian owns this directory");
        m_guardians->failRecoveryAt(localJournal, locked);
        const QJsonObject refused = runtime().dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {}, false);
        QCOMPARE(refused.value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), locked);
        QCOMPARE(route.state(), QStringLiteral("rollback-required"));

        m_guardians->failRecoveryAt(localJournal, QString());
        QVERIFY(runtime()
                    .dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {}, false)
                    .value(QStringLiteral("ok"))
                    .toBool());
        QCOMPARE(route.state(), QStringLiteral("off"));
        QCOMPARE(route.status().value(QStringLiteral("error")).toString(), QString());
    }

    // Taking the spare makes the Runtime's own external sources stop following the old route: at that
    // very tick the selected applications are queued to start again.
    void takenSpareRequeuesTheSelectedApplications()
    {
        make(true);
        QVERIFY(connectClient());
        const QString program = QFileInfo(QStringLiteral("/bin/true")).canonicalFilePath().toLower();
        QString error;
        QVERIFY2(runtime().applySessionGraph(playerSession({{kPlayerSource, program}}), error), qPrintable(error));
        QVERIFY(runtime()
                    .dispatchControlCommand(QStringLiteral("sourceSelect"),
                                            {{QStringLiteral("sourceId"), kPlayerSource}, {QStringLiteral("pid"), 0}}, false)
                    .value(QStringLiteral("ok"))
                    .toBool());
        QVERIFY(m_bound.startHeadphonePlan());
        QStringList &queue = runtime().faultTick()->applicationSources().fastRecoveryList;
        QTRY_VERIFY_WITH_TIMEOUT(queue.isEmpty() && runtime().pendingApplicationCaptures().isEmpty(), 30000);
        const SpareOutputTakeover &takeover = runtime().spareOutputTakeover();
        QStringList queuedAtHold;
        QVERIFY(QTest::qWaitFor(
            [&] {
                tick();
                queuedAtHold = queue;
                return takeover.spareGuarded();
            },
            30000));
        QCOMPARE(queuedAtHold, QStringList{kPlayerSource});
    }
};

} // namespace test_runtime_spare_output

QTEST_GUILESS_MAIN(test_runtime_spare_output::TestRuntimeSpareOutput)
#include "test_runtime_spare_output.moc"
