// The start preflight of a Runtime with its own device work: a start the routing planner refuses
// publishes that no safe device plan exists, with the planner's text, and claims nothing.

#include "tests/apps/engine/runtime/bound_runtime.h"

#include "apps/engine/runtime/runtime.h"

#include <QTest>

namespace test_runtime_start_preflight {

using namespace zolv::engine;
using fixture::inventoryId;

class TestRuntimeStartPreflight : public QObject
{
    Q_OBJECT

private slots:
    // A start whose routing intent names a binding revision that has moved on.
    void aPlannerRefusalPublishesNoSafeDevicePlan()
    {
        fixture::BoundRuntime bound;
        Runtime &runtime = bound.make({}, [](QSettings &stored) {
            stored.setValue("devices/routingInitializedV1", true);
        });
        AudioDeviceControl *control = runtime.audioDeviceControl();
        QVERIFY(control);
        const QJsonObject routing{{"intent", "restore"}, {"revision", double(runtime.bindingRevision() + 1)}};
        const QJsonObject args{{"input", inventoryId("mic")}, {"monitor", inventoryId("headphones")},
                               {"output", inventoryId("speakers")}, {"routing", routing}};
        const QString refusal = QStringLiteral("设备绑定已改变，请刷新后重新选择");
        QCOMPARE(runtime.dispatchControlCommand("start", args, false),
                 (QJsonObject{{"ok", false}, {"error", refusal}}));
        const QJsonObject status = control->switchStatus.status;
        QCOMPARE(status.value("status").toString(), QStringLiteral("unavailable"));
        QCOMPARE(status.value("reason").toString(), QStringLiteral("no-safe-device-plan"));
        QCOMPARE(status.value("message").toString(), refusal);
        QVERIFY(!control->isAudioEngaged());
        QVERIFY(!control->audioRunning);
    }
};

} // namespace test_runtime_start_preflight

QTEST_GUILESS_MAIN(test_runtime_start_preflight::TestRuntimeStartPreflight)
#include "test_runtime_start_preflight.moc"
