// The spare-output takeover behind a product-mode Runtime with its own device work on the simulated
// world, the scripted guardian double in place of the guardian process: while audio runs and a
// control client is connected, the device tick asks for the idle speakers as the muted spare, the
// speakers' own mute follows the admitted lease, and the audio stop gives them back. The spare is
// seen where the system route takeover and the automatic system source look for it, and a route stop
// keeps new spares away until the next audio stop.

#include "../runtime/bound_runtime.h"
#include "../control/control_test_client.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_audio_world.h"
#include "platform/host/local_socket.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zolv::engine;
using namespace fixture;

namespace {

const QString kHeadphones = QStringLiteral("headphones");
const QString kSpeakers = QStringLiteral("speakers");
const QString kEngineOutput = QStringLiteral(R"({"channels":2,"supportsEngineFormat":true})");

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
    Runtime &make(bool ownExternalSources = false)
    {
        Runtime &made = m_bound.make(m_directory.path(), [this, ownExternalSources](SeamFakes &fakes) {
            if (ownExternalSources)
                fakes.externalSources.reset();
            auto guardians = std::make_unique<ScriptedRouteGuardians>(*m_bound.world);
            m_guardians = guardians.get();
            fakes.ownedGuardians = std::move(guardians);
            fakes.discovery->setInventory(QJsonObject{
                {QStringLiteral("inputs"), QJsonArray{inventoryEntry("mic")}},
                {QStringLiteral("outputs"),
                 QJsonArray{inventoryOutput(kHeadphones, kEngineOutput), inventoryOutput(kSpeakers, kEngineOutput)}},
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
};

QTEST_GUILESS_MAIN(TestRuntimeSpareOutput)
#include "test_runtime_spare_output.moc"
