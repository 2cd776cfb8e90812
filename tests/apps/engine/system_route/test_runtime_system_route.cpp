// The system route takeover behind a product-mode Runtime on the simulated world, with the scripted
// guardian double: the two operations through the dispatcher, the state document's
// "windowsSystemRoute", the journals rolled back at construction under the engine's data location,
// and the 100 ms tick with no takeover running.

#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "guarded_runtime_bench.h"

#include <QTest>

namespace test_runtime_system_route {

using namespace zolv::engine;

namespace {

const QString kCable = fixture::GuardedRuntimeBench::kCable;
const QString kAudioNotSettled = QStringLiteral("等待已确认的音频设备；静音选择保持不变");

QString dataLocation()
{
    return writableStorageLocation(QStandardPaths::AppLocalDataLocation);
}

} // namespace

class TestRuntimeSystemRoute : public QObject
{
    Q_OBJECT

private:
    fixture::GuardedRuntimeBench m_bench;

    Runtime &make(const std::function<void(fixture::ScriptedRouteGuardians &)> &script = {})
    {
        Runtime &runtime = m_bench.make(script);
        m_guardians = m_bench.guardians;
        return runtime;
    }

    fixture::ScriptedRouteGuardians *m_guardians = nullptr;

    QJsonObject routeState(const Runtime &runtime) const
    {
        return runtime.buildStateSnapshot().value("windowsSystemRoute").toObject();
    }

private slots:
    void initTestCase() { QVERIFY(m_bench.isolate()); }

    void cleanup() { m_bench.reset(); }

    // Both guardian clients exist from construction, one per journal under the data location; the
    // state reports the idle takeover.
    void constructionMakesBothClients()
    {
        Runtime &runtime = make();
        QCOMPARE(m_guardians->record().clientsMade, 2);
        QCOMPARE(runtime.systemRouteTakeover().guardian()->journalPath(), dataLocation() + "/windows-system-route-v1");
        QCOMPARE(runtime.systemRouteTakeover().localTakeoverGuardian()->journalPath(),
                 dataLocation() + "/windows-local-takeover-v1");
        const QJsonObject status = routeState(runtime);
        QCOMPARE(status.value("status").toString(), QStringLiteral("off"));
        QCOMPARE(status.value("supported").toBool(), true);
        QCOMPARE(status.value("mode").toString(), QStringLiteral("system"));
        QCOMPARE(status.value("active").toBool(), false);
        QCOMPARE(status.value("pending").toBool(), false);
        QCOMPARE(status.value("rollbackPending").toBool(), false);
        QVERIFY(!status.contains("deviceId"));
    }

    // Without running audio the start is refused through the dispatcher; the refusal is the
    // visible state, and no guardian was asked.
    void startRefusedWhileAudioIsStopped()
    {
        Runtime &runtime = make();
        const QJsonObject reply =
            runtime.dispatchControlCommand(QStringLiteral("windowsSystemRouteStart"), {{"deviceId", fixture::outputIdOf(kCable)}}, false);
        QCOMPARE(reply.value("ok").toBool(), false);
        QCOMPARE(reply.value("error").toString(), kAudioNotSettled);
        const QJsonObject status = routeState(runtime);
        QCOMPARE(status.value("status").toString(), QStringLiteral("error"));
        QCOMPARE(status.value("error").toString(), kAudioNotSettled);
        QVERIFY(m_guardians->record().requests.isEmpty());
    }

    // The stop takes no argument; with nothing running it answers ok and changes nothing. The
    // tick's poll leaves an idle takeover idle.
    void stopAndTickWithNothingRunning()
    {
        Runtime &runtime = make();
        const QJsonObject refused =
            runtime.dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {{"force", true}}, false);
        QCOMPARE(refused.value("ok").toBool(), false);
        QCOMPARE(refused.value("error").toString(), QStringLiteral("停止系统接管不接受参数"));
        const QJsonObject stopped = runtime.dispatchControlCommand(QStringLiteral("windowsSystemRouteStop"), {}, false);
        QCOMPARE(stopped.value("ok").toBool(), true);
        QVERIFY(m_bench.bench.fire(RuntimeTimer::PeriodicTick));
        QCOMPARE(routeState(runtime).value("status").toString(), QStringLiteral("off"));
        QCOMPARE(m_guardians->record().runningGuardians, 0);
    }

    void journalRecoveryFailures_data()
    {
        QTest::addColumn<QString>("journal");
        QTest::addColumn<QString>("state");
        QTest::newRow("system route") << "/windows-system-route-v1" << "error";
        QTest::newRow("local takeover") << "/windows-local-takeover-v1" << "off";
    }

    // A journal a crashed run left that cannot be rolled back: its text is the engine's error and
    // the route's error (the local takeover's first); only the system route's turns the state to
    // "error". The takeover can still be tried.
    void journalRecoveryFailures()
    {
        QFETCH(QString, journal);
        QFETCH(QString, state);
        const QString failure = QStringLiteral("Pending independent route journal requires recovery");
        Runtime &runtime = make([&](fixture::ScriptedRouteGuardians &guardians) {
            guardians.failRecoveryAt(dataLocation() + journal, failure);
        });
        const QJsonObject status = routeState(runtime);
        QCOMPARE(status.value("status").toString(), state);
        QCOMPARE(status.value("error").toString(), failure);
        QCOMPARE(runtime.errorText(), failure);
    }
};

} // namespace test_runtime_system_route

QTEST_GUILESS_MAIN(test_runtime_system_route::TestRuntimeSystemRoute)
#include "test_runtime_system_route.moc"
