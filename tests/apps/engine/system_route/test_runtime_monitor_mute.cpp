// The monitor mute behind a product-mode Runtime on the simulated world, with the scripted guardian
// double in place of the guardian process: the user's "outputMuted" mutes the physical outputs of
// the inventory once a control client is connected, the state document's "windowsMonitorMute"
// follows, a failure becomes the top-level error, and unmuting gives the endpoints back.

#include "../control/control_test_client.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/system_route/monitor_mute_targets.h"
#include "guarded_runtime_bench.h"
#include "platform/host/local_socket.h"

#include <QTest>

using namespace zolv::engine;

namespace {

const QString kSpeakers = fixture::GuardedRuntimeBench::kSpeakers;
const QString kCable = fixture::GuardedRuntimeBench::kCable;
const QString kFailurePrefix = QStringLiteral("本地静音未完成：");

using fixture::inventoryOutput;
using fixture::monitorMuteStatus;

} // namespace

class TestRuntimeMonitorMute : public QObject
{
    Q_OBJECT

private:
    fixture::GuardedRuntimeBench m_guarded;
    fixture::RuntimeOverFakes &m_bench = m_guarded.bench;
    fixture::ScriptedRouteGuardians *m_guardians = nullptr;
    std::unique_ptr<ControlTestClient> m_client;
    int m_socketSerial = 0;

    bool muted(const QString &id) const
    {
        bool value = false;
        return zolv::platform::host::succeeded(m_guarded.world->endpointMute(id.toStdU16String(), value)) && value;
    }

    // The Runtime over a fresh world, the speakers' guardian scripted.
    Runtime &make(const fixture::ScriptedRouteGuardians::Script &speakersScript = {})
    {
        m_client.reset();
        Runtime &runtime =
            m_guarded.make([&](fixture::ScriptedRouteGuardians &guardians) { guardians.script(kSpeakers, speakersScript); });
        m_guardians = m_guarded.guardians;
        return runtime;
    }

    void connectClient()
    {
        const QString name = QStringLiteral("Zolv.Engine.v1.monitor-mute-%1").arg(++m_socketSerial);
        QString path, error;
        QVERIFY2(zolv::platform::host::localSocketPath(name, &path, &error), qPrintable(error));
        QVERIFY(m_bench.runtime->listenControlSocket(name));
        m_client = std::make_unique<ControlTestClient>();
        QVERIFY(m_client->connectTo(path));
        QVERIFY(ControlTestClient::spinUntil([&] { return m_bench.runtime->controlClient() != nullptr; }));
    }

    void setOutputMuted(bool on)
    {
        const QJsonObject reply = m_client->request(++m_socketSerial, QStringLiteral("set"),
                                                    QJsonObject{{"path", "outputMuted"}, {"value", on}});
        QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
    }

    void tick() { QVERIFY(m_bench.fire(RuntimeTimer::PeriodicTick)); }

private slots:
    void initTestCase() { QVERIFY(m_guarded.isolate()); }

    void cleanup()
    {
        m_client.reset();
        m_guarded.reset();
    }

    // Muted through the control channel: the physical speakers (not the virtual cable) get one
    // guardian in their journal folder under the engine's data location; the tick after it answered
    // shows them muted; unmuting gives them back at the end of the command.
    void outputMutedMutesThePhysicalOutputs()
    {
        Runtime &runtime = make();
        // The test steps the tick itself: a tick while the request is answered would settle the lease.
        m_bench.hold(RuntimeTimer::PeriodicTick);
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
        m_bench.hold(RuntimeTimer::PeriodicTick);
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

    // The program's own binding has no guardian: the mute is refused with a clear text.
    void theAbsentGuardianRefuses()
    {
        fixture::RuntimeOverFakes bench;
        Runtime &runtime = bench.make(m_guarded.directory.path(), {}, [&](fixture::SeamFakes &fakes) {
            fakes.discovery->setInventory(QJsonObject{{QStringLiteral("inputs"), QJsonArray()},
                                                      {QStringLiteral("outputs"), QJsonArray{inventoryOutput(kSpeakers)}},
                                                      {QStringLiteral("endpointService"), false}});
        });
        QTRY_VERIFY(runtime.inventoryReady());
        const QString name = QStringLiteral("Zolv.Engine.v1.monitor-mute-absent");
        QString path, error;
        QVERIFY(zolv::platform::host::localSocketPath(name, &path, &error));
        QVERIFY(runtime.listenControlSocket(name));
        ControlTestClient client;
        QVERIFY(client.connectTo(path));
        QVERIFY(ControlTestClient::spinUntil([&] { return runtime.controlClient() != nullptr; }));
        QVERIFY(client.request(1, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        const QString refusal = runtime.buildStateSnapshot().value("windowsMonitorMute").toObject().value("error").toString();
        QVERIFY(!refusal.isEmpty());
        QCOMPARE(runtime.buildStateSnapshot().value("error").toString(), kFailurePrefix + refusal);
    }
};

QTEST_GUILESS_MAIN(TestRuntimeMonitorMute)
#include "test_runtime_monitor_mute.moc"
