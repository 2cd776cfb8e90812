// The monitor output selection behind a product-mode Runtime with its own external sources, on the
// simulated world with the scripted guardian double: a monitor chosen while the outputs are muted
// becomes the system default only once its mute lease holds, and the state document shows the spare
// output that the takeover guards.

#include "../runtime/runtime_over_fakes.h"
#include "connected_runtime.h"
#include "apps/engine/external_sources/system_source_device.h"
#include "fixtures/scripted_route_guardians.h"
#include "inventory_outputs.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/processes/sim_process_table.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

namespace test_runtime_monitor_selection {

using namespace zolv::engine;

namespace {

const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");
const QString kHeadset = QStringLiteral("{0.0.0.00000000}.{headset}");
constexpr int kTickPatience = 20;
constexpr std::uint32_t kRoleCount = 3;

using fixture::inventoryOutput;
using fixture::outputIdOf;

// A physical stereo output that the engine can play to and the monitor may take.
QJsonObject physicalOutput(const QString &nativeId, const QString &name)
{
    QJsonObject record = inventoryOutput(nativeId, R"({"virtual": false, "softwareEnumerated": false,
        "routingBlocked": false, "supportsEngineFormat": true, "preferredFormat": {"channels": 2},
        "engineFormat": {"channels": 2}})");
    record.insert(QStringLiteral("name"), name);
    return record;
}

// The spare-output takeover as the system source sees it: holding a muted spare, or not.
class SpareTakeover final : public SystemRouteTakeover
{
public:
    explicit SpareTakeover(bool guarded) : m_guarded(guarded) {}
    QString mutedSpareOutputId() const override { return m_guarded ? outputIdOf(kHeadset) : QString(); }
    bool spareGuarded() const override { return m_guarded; }

private:
    bool m_guarded;
};

} // namespace

class TestRuntimeMonitorSelection : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    zolv::platform::host::VirtualServices m_services;
    zolv::platform::host::SimProcessTable m_processes{1, {}};
    std::unique_ptr<zolv::platform::host::SimAudioWorld> m_world;
    std::unique_ptr<zolv::platform::host::SimRenderGraph> m_graph;
    fixture::RuntimeOverFakes m_bench;
    std::unique_ptr<ControlTestClient> m_client;
    int m_serial = 0;

    bool muted(const QString &nativeId) const
    {
        bool value = false;
        return zolv::platform::host::succeeded(m_world->endpointMute(nativeId.toStdU16String(), value)) && value;
    }

    bool isSystemDefault(const QString &nativeId) const
    {
        for (std::uint32_t role = 0; role < kRoleCount; ++role)
            if (m_graph->roleDefault(role) != nativeId.toStdU16String())
                return false;
        return true;
    }

    // A product-mode Runtime that binds its own external sources over an inventory of the speakers
    // and the headset, the guardian double answering for both, with a connected control client.
    Runtime &make(const fixture::ScriptedRouteGuardians::Script &speakersScript,
                  std::shared_ptr<SystemRouteTakeover> takeovers = {})
    {
        m_client.reset();
        m_bench.runtime.reset();
        m_world = std::make_unique<zolv::platform::host::SimAudioWorld>(m_services);
        m_graph = std::make_unique<zolv::platform::host::SimRenderGraph>(m_services, m_processes);
        for (const QString &id : {kSpeakers, kHeadset}) {
            zolv::platform::host::SimEndpoint endpoint;
            endpoint.id = id.toStdU16String();
            m_world->addEndpoint(endpoint);
        }
        m_graph->setEndpoints({kSpeakers.toStdU16String(), kHeadset.toStdU16String()});
        // The tests run audio, which a start only does with routing set up.
        const auto routingSetUp = [](QSettings &stored) { stored.setValue(QStringLiteral("devices/routingInitializedV1"), true); };
        Runtime &runtime = m_bench.make(m_directory.path(), routingSetUp, [&](fixture::SeamFakes &fakes) {
            auto guardians = std::make_unique<fixture::ScriptedRouteGuardians>(*m_world, m_graph.get());
            guardians->script(kSpeakers, speakersScript);
            fakes.ownedGuardians = std::move(guardians);
            fakes.externalSources.reset();
            fakes.routeTakeovers = std::move(takeovers);
            fakes.discovery->setInventory(QJsonObject{
                {QStringLiteral("inputs"), QJsonArray()},
                {QStringLiteral("outputs"),
                 QJsonArray{physicalOutput(kSpeakers, QStringLiteral("Speakers")), physicalOutput(kHeadset, QStringLiteral("Headset"))}},
                {QStringLiteral("endpointService"), false}});
        });
        [&] { QTRY_VERIFY(runtime.inventoryReady()); }();
        m_bench.hold(RuntimeTimer::PeriodicTick);
        fixture::connectControlClient(runtime, QStringLiteral("Zolv.Engine.v1.monitor-selection-%1").arg(++m_serial),
                                      m_client);
        return runtime;
    }

    QJsonObject request(const QString &op, const QJsonObject &args)
    {
        return m_client->request(++m_serial, op, args);
    }

private slots:
    void initTestCase() { fixture::keepRuntimeFoldersIn(m_directory); }

    void cleanup()
    {
        m_client.reset();
        m_bench.runtime.reset();
        m_graph.reset();
        m_world.reset();
    }

    // The outputs are muted and the speakers' guardian takes a few exchanges to answer: the monitor
    // chosen meanwhile is refused with the waiting text and never made the default before its mute
    // holds; the tick after the lease holds makes it the default and the waiting text goes.
    void aSelectionWhileMutedWaitsForTheMuteLease()
    {
        Runtime &runtime = make({QString(), QString(), 3, 0, QString()});
        runtime.setAudioRunning(true);
        QVERIFY(request(QStringLiteral("set"), {{"path", "outputMuted"}, {"value", true}}).value("ok").toBool());

        const QJsonObject selected = request(QStringLiteral("monitorSelect"), {{"endpointId", outputIdOf(kSpeakers)}});
        QVERIFY2(selected.value("ok").toBool(), qPrintable(selected.value("error").toString()));
        const QString waiting = QString::fromUtf8(SystemSourceDevice::kMonitorMuteSyncing);
        QCOMPARE(selected.value("warning").toString(), waiting);
        QCOMPARE(runtime.errorText(), waiting);
        QVERIFY(!isSystemDefault(kSpeakers));

        for (int tick = 0; tick < kTickPatience && !isSystemDefault(kSpeakers); ++tick) {
            QVERIFY(!isSystemDefault(kSpeakers) || muted(kSpeakers));
            QVERIFY(m_bench.fire(RuntimeTimer::PeriodicTick));
        }
        QVERIFY(isSystemDefault(kSpeakers));
        QVERIFY(muted(kSpeakers));
        QCOMPARE(runtime.errorText(), QString());
    }

    // Without a mute the selection is done at once.
    void aSelectionWithoutMuteIsDoneAtOnce()
    {
        Runtime &runtime = make({});
        runtime.setAudioRunning(true);
        const QJsonObject selected = request(QStringLiteral("monitorSelect"), {{"endpointId", outputIdOf(kSpeakers)}});
        QVERIFY2(selected.value("ok").toBool(), qPrintable(selected.value("error").toString()));
        QVERIFY(!selected.contains("warning"));
        QVERIFY(isSystemDefault(kSpeakers));
        QVERIFY(!muted(kSpeakers));
    }

    // The state reads the guarded output from the external sources: the spare held under a healthy
    // guardian makes the system playback an isolated physical ingress.
    void theStateShowsTheGuardedOutput_data()
    {
        QTest::addColumn<bool>("guarded");
        QTest::newRow("a spare guarded") << true;
        QTest::newRow("no spare") << false;
    }

    void theStateShowsTheGuardedOutput()
    {
        QFETCH(bool, guarded);
        Runtime &runtime = make({}, std::make_shared<SpareTakeover>(guarded));
        const QJsonObject safety = runtime.buildStateSnapshot().value("monitorSafety").toObject();
        QCOMPARE(safety.value("systemPlaybackCaptureMode").toString(),
                 guarded ? QStringLiteral("isolated-physical-ingress") : QString());
        QCOMPARE(safety.value("originalPlaybackManaged").toBool(), guarded);
    }
};

} // namespace test_runtime_monitor_selection

QTEST_GUILESS_MAIN(test_runtime_monitor_selection::TestRuntimeMonitorSelection)
#include "test_runtime_monitor_selection.moc"
