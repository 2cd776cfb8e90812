// The monitor mute behind a product-mode Runtime on the simulated world, with the scripted guardian
// double in place of the guardian process: the user's "outputMuted" mutes the physical outputs of
// the inventory once a control client is connected, the state document's "windowsMonitorMute"
// follows, a failure becomes the top-level error, and unmuting gives the endpoints back.

#include "../runtime/runtime_over_fakes.h"
#include "connected_runtime.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/system_route/monitor_mute_targets.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

namespace test_runtime_monitor_mute {

using namespace zolv::engine;

namespace {

const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");
const QString kCable = QStringLiteral("{0.0.0.00000000}.{cable-input}");
const QString kHeadphones = QStringLiteral("{0.0.0.00000000}.{headphones}");
const QString kFailurePrefix = QStringLiteral("本地静音未完成：");

using fixture::inventoryOutput;
using fixture::monitorMuteStatus;

} // namespace

class TestRuntimeMonitorMute : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    zolv::platform::host::VirtualServices m_services;
    std::unique_ptr<zolv::platform::host::SimAudioWorld> m_world;
    fixture::ScriptedRouteGuardians *m_guardians = nullptr;
    fixture::RuntimeOverFakes m_bench;
    std::unique_ptr<ControlTestClient> m_client;
    int m_socketSerial = 0;

    bool muted(const QString &id) const
    {
        bool value = false;
        return zolv::platform::host::succeeded(m_world->endpointMute(id.toStdU16String(), value)) && value;
    }

    // A product-mode Runtime whose inventory lists the speakers and a virtual cable, the guardian
    // double on a fresh world holding both endpoints.
    // With `headphones` they are a second physical output, and `spare` (a native id) the output the
    // system sound takeover holds muted.
    Runtime &make(const fixture::ScriptedRouteGuardians::Script &speakersScript = {}, bool headphones = false,
                  const QString &spare = {})
    {
        m_client.reset();
        m_bench.runtime.reset();
        m_world = std::make_unique<zolv::platform::host::SimAudioWorld>(m_services);
        for (const QString &id : {kSpeakers, kCable, kHeadphones}) {
            zolv::platform::host::SimEndpoint endpoint;
            endpoint.id = id.toStdU16String();
            m_world->addEndpoint(endpoint);
        }
        Runtime &runtime = m_bench.make(m_directory.path(), {}, [&](fixture::SeamFakes &fakes) {
            auto guardians = std::make_unique<fixture::ScriptedRouteGuardians>(*m_world);
            guardians->script(kSpeakers, speakersScript);
            m_guardians = guardians.get();
            fakes.ownedGuardians = std::move(guardians);
            QJsonArray outputs{inventoryOutput(kSpeakers), inventoryOutput(kCable, R"({"virtual": true})")};
            if (headphones)
                outputs.append(inventoryOutput(kHeadphones));
            fakes.discovery->setInventory(QJsonObject{{QStringLiteral("inputs"), QJsonArray()},
                                                      {QStringLiteral("outputs"), outputs},
                                                      {QStringLiteral("endpointService"), false}});
            if (!spare.isEmpty())
                fakes.state->facts.mutedSpareOutputId = fixture::outputIdOf(spare);
        });
        [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        // The test runs the tick itself: one firing while a request waits for its reply would answer
        // the guardian before the test looked.
        m_bench.hold(RuntimeTimer::PeriodicTick);
        return runtime;
    }

    void connectClient()
    {
        fixture::connectControlClient(*m_bench.runtime,
                                      QStringLiteral("Zolv.Engine.v1.monitor-mute-%1").arg(++m_socketSerial), m_client);
    }

    void setOutputMuted(bool on)
    {
        const QJsonObject reply = m_client->request(++m_socketSerial, QStringLiteral("set"),
                                                    QJsonObject{{"path", "outputMuted"}, {"value", on}});
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
    }

    void tick() { QVERIFY(m_bench.fire(RuntimeTimer::PeriodicTick)); }

private slots:
    void initTestCase() { fixture::keepRuntimeFoldersIn(m_directory); }

    void cleanup()
    {
        m_client.reset();
        m_bench.runtime.reset();
        m_world.reset();
    }

    // Muted through the control channel: the physical speakers (not the virtual cable) get one
    // guardian in their journal folder under the engine's data location; the tick after it answered
    // shows them muted; unmuting gives them back at the end of the command.
    void outputMutedMutesThePhysicalOutputs()
    {
        Runtime &runtime = make();
        connectClient();
        setOutputMuted(true);
        QCOMPARE(m_guardians->record().requests.size(), 1);
        const SystemRouteLeaseRequest request = m_guardians->record().requests.first();
        QCOMPARE(request.ingress, kSpeakers);
        QCOMPARE(request.directory,
                 monitorMuteJournalDirectory(writableStorageLocation(QStandardPaths::AppLocalDataLocation), kSpeakers));
        QCOMPARE(runtime.buildStateSnapshot().value("windowsMonitorMute").toObject(), monitorMuteStatus(true, true, QString()));

        tick();
        QVERIFY(muted(kSpeakers));
        QVERIFY(!muted(kCable));
        const QJsonObject state = runtime.buildStateSnapshot();
        QCOMPARE(state.value("windowsMonitorMute").toObject(), monitorMuteStatus(true, false, QString()));
        QCOMPARE(state.value("error").toString(), runtime.errorText());

        setOutputMuted(false);
        QVERIFY(!muted(kSpeakers));
        QCOMPARE(runtime.buildStateSnapshot().value("windowsMonitorMute").toObject(), monitorMuteStatus(false, false, QString()));
        QCOMPARE(m_guardians->record().runningGuardians, 0);
    }

    // Every physical output is muted but the spare the system sound takeover holds muted itself: its
    // mute stays the takeover's, to be given back by it alone.
    void theTakeoversSpareIsLeftToIt_data()
    {
        QTest::addColumn<QString>("spare");
        QTest::addColumn<QStringList>("leased");
        QTest::newRow("no spare held") << QString() << QStringList{kHeadphones, kSpeakers};
        QTest::newRow("the headphones held as the spare") << kHeadphones << QStringList{kSpeakers};
    }

    void theTakeoversSpareIsLeftToIt()
    {
        QFETCH(QString, spare);
        QFETCH(QStringList, leased);
        make({}, true, spare);
        connectClient();
        setOutputMuted(true);
        QStringList ingresses;
        for (const SystemRouteLeaseRequest &request : m_guardians->record().requests)
            ingresses.append(request.ingress);
        ingresses.sort();
        QCOMPARE(ingresses, leased);
        tick();
        QVERIFY(muted(kSpeakers));
        QCOMPARE(muted(kHeadphones), spare.isEmpty());
        QVERIFY(!muted(kCable));
    }

    // Without a control client nothing is muted, however often the tick runs; the client's arrival
    // lets the next reconciliation act.
    void nothingWithoutAClient()
    {
        Runtime &runtime = make();
        QVERIFY(runtime.dispatchControlCommand(QStringLiteral("set"), {{"path", "outputMuted"}, {"value", true}}, false)
                    .value("ok").toBool());
        tick();
        tick();
        QCOMPARE(m_guardians->record().requests.size(), 0);
        QVERIFY(!muted(kSpeakers));
        QCOMPARE(runtime.buildStateSnapshot().value("windowsMonitorMute").toObject(), monitorMuteStatus(true, false, QString()));

        connectClient();
        tick();
        tick();
        QVERIFY(muted(kSpeakers));
    }

    // A command that ends by an exception still reconciles the mutes on its way out.
    void aCommandEndingByAnExceptionStillReconciles()
    {
        Runtime &runtime = make();
        QVERIFY(runtime.dispatchControlCommand(QStringLiteral("set"), {{"path", "outputMuted"}, {"value", true}}, false)
                    .value("ok").toBool());
        connectClient();
        QCOMPARE(m_guardians->record().requests.size(), 0);
        m_bench.fakes->externalSources->sourceCommandThrows = true;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 runtime.dispatchControlCommand(QStringLiteral("sourceSelect"),
                                                                {{"sourceId", "source-player"}, {"pid", 0}}, false));
        QCOMPARE(m_guardians->record().requests.size(), 1);
    }

    // A guardian that refuses leaves the endpoint as it was and puts its text into the state's
    // top-level error; the failed entry is not retried.
    void aFailureIsTheTopLevelError()
    {
        const QString failure = QStringLiteral("Another independent route guardian owns this directory");
        Runtime &runtime = make({QString(), failure, 0, 0, QString()});
        connectClient();
        setOutputMuted(true);
        tick();
        tick();
        QVERIFY(!muted(kSpeakers));
        const QJsonObject state = runtime.buildStateSnapshot();
        QCOMPARE(state.value("windowsMonitorMute").toObject(), monitorMuteStatus(true, false, failure));
        QCOMPARE(state.value("error").toString(), kFailurePrefix + failure);
        QCOMPARE(m_guardians->record().requests.size(), 1);
    }

    // The program's own binding starts this program as the guardian, and a test program is none: the
    // child ends without a reply, and the mute fails with the client's text.
    void aProgramWithoutGuardianModeRefuses()
    {
        fixture::RuntimeOverFakes bench;
        Runtime &runtime = bench.make(m_directory.path(), {}, [&](fixture::SeamFakes &fakes) {
            fakes.discovery->setInventory(QJsonObject{{QStringLiteral("inputs"), QJsonArray()},
                                                      {QStringLiteral("outputs"), QJsonArray{inventoryOutput(kSpeakers)}},
                                                      {QStringLiteral("endpointService"), false}});
        });
        QTRY_VERIFY(runtime.inventoryReady());
        std::unique_ptr<ControlTestClient> client;
        fixture::connectControlClient(runtime, QStringLiteral("Zolv.Engine.v1.monitor-mute-absent"), client);
        QVERIFY(client->request(1, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        const auto refusal = [&] {
            return runtime.buildStateSnapshot().value("windowsMonitorMute").toObject().value("error").toString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!refusal().isEmpty(), 10000);
        QVERIFY2(refusal().startsWith(QStringLiteral("Independent route guardian exited during acquisition: ")),
                 qPrintable(refusal()));
        QCOMPARE(runtime.buildStateSnapshot().value("error").toString(), kFailurePrefix + refusal());
    }
};

} // namespace test_runtime_monitor_mute

QTEST_GUILESS_MAIN(test_runtime_monitor_mute::TestRuntimeMonitorMute)
#include "test_runtime_monitor_mute.moc"
