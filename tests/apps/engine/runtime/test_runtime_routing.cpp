// The Runtime's start-up routing members: built from stored settings, they decide exactly as the
// pure decisions do over the equivalent snapshot and the Runtime's current inventory, and a stored
// binding that the decisions refuse shows its refusal text.

#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"
#include "apps/engine/runtime/runtime.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/inventory_entries.h"
#include "fixtures/isolated_settings.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace test_runtime_routing {

using namespace zolv::engine;
using zolv::testing::endpoint;
using zolv::testing::withRole;

namespace {

// An array is written as an array document and anything else goes through toObject(), so a value
// that is neither comes out as {}. The settings hold this text, not JSON values.
QString compactJson(const QJsonValue &value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Both sides take channel 0, so one input channel feeds left and right.
QJsonObject inputBinding(const QString &sourceId, const QString &endpointId)
{
    return {{QStringLiteral("sourceId"), sourceId}, {QStringLiteral("endpointId"), endpointId},
            {QStringLiteral("left"), 0}, {QStringLiteral("right"), 0}};
}

// The pair is derived from its left channel: the default 0 gives channels 0 and 1, while 1 gives 1
// and 2, the pair that the odd channel row expects to be refused.
QJsonObject outputBinding(const QString &id, const QString &mixId, const QString &endpointId, int left = 0)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("mixId"), mixId}, {QStringLiteral("endpointId"), endpointId},
            {QStringLiteral("left"), left}, {QStringLiteral("right"), left + 1}};
}

// Unlike an output binding, this record has no id and no mixId: it names an endpoint and a channel
// pair and nothing else.
QJsonObject previewOn(const QString &endpointId)
{
    return {{QStringLiteral("endpointId"), endpointId}, {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1}};
}

// A microphone, headphones, speakers and the live slot, all usable.
QJsonObject deskInventory()
{
    // The live slot is the one entry marked virtual, and it gets no role, unlike the microphone,
    // headphones and speakers.
    QJsonObject live = endpoint(QStringLiteral("zolv-endpoint:live"), QStringLiteral("Zolv Live"));
    live.insert(QStringLiteral("virtual"), true);
    return zolv::testing::inventory(
        {withRole(endpoint(QStringLiteral("mic"), QStringLiteral("Microphone"), 1), QStringLiteral("microphone"))},
        {withRole(endpoint(QStringLiteral("hp"), QStringLiteral("Headphones")), QStringLiteral("headphones")),
         withRole(endpoint(QStringLiteral("spk"), QStringLiteral("Speakers")), QStringLiteral("speakers")), live});
}

// The bindings a user confirmed: microphone, headphone monitor, live slot and an independent
// monitor on the speakers.
struct StoredRouting
{
    // These members are both what store() writes and what the first test copies into its expected
    // snapshot, so a changed binding stays in step on both sides.
    QJsonArray inputs{inputBinding(QStringLiteral("source-mic"), QStringLiteral("mic"))};
    QJsonArray outputs{outputBinding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"), QStringLiteral("hp")),
                       outputBinding(QStringLiteral("binding-live"), QStringLiteral("mix-live"), QStringLiteral("zolv-endpoint:live"))};
    QJsonObject preview = previewOn(QStringLiteral("spk"));

    void store(QSettings &settings) const
    {
        // The flag goes in together with the bindings and matches routingInitialized in the
        // expected snapshot.
        settings.setValue(QStringLiteral("devices/routingInitializedV1"), true);
        settings.setValue(QStringLiteral("devices/inputBindingsV1"), compactJson(inputs));
        settings.setValue(QStringLiteral("devices/bindingsV1"), compactJson(outputs));
        settings.setValue(QStringLiteral("devices/previewOutputV1"), compactJson(preview));
    }
};

// The revision is a double because that is how a JSON number is held; the caller picks it to be
// current or out of date.
QJsonObject restoreRequest(double revision)
{
    return {{QStringLiteral("mode"), QStringLiteral("shared")},
            {QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                                   {QStringLiteral("revision"), revision}}}};
}

// The role appears twice, as the key that names the new endpoint and as the sole entry of
// replaceRoles, so the request changes one role and leaves the others unlisted.
QJsonObject replaceRequest(const QString &role, const QString &endpointId)
{
    return {{role, endpointId},
            {QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("replace")},
                                                   {QStringLiteral("revision"), 1},
                                                   {QStringLiteral("replaceRoles"), QJsonArray{role}}}}};
}

} // namespace

// Each test stores settings, lets restore() build a Runtime from them and then asks that Runtime
// for its decisions. Nothing is bound through the Runtime's own commands, so what is seen comes
// from the stored values.
class TestRuntimeRouting : public QObject
{
    Q_OBJECT

private:
    // Kept in the test object so that the settings directory outlives restore() and stays there
    // for the Runtime it returns. The next restore() replaces it, which deletes the previous
    // directory.
    std::unique_ptr<QTemporaryDir> m_directory;

    // A Runtime restored from what setup stores, with the inventory of its first discovery.
    std::unique_ptr<Runtime> restore(const std::function<void(QSettings &)> &setup)
    {
        // A new directory per call keeps the keys of one data row from showing up in the next. The
        // isolation has to come before the QSettings object below is made, since that is when its
        // path is resolved.
        m_directory = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_directory->path());
        {
            // The inner block ends the life of this QSettings before the Runtime is built, and its
            // destructor writes pending values out, so the Runtime finds them stored.
            QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            setup(settings);
        }
        fixture::SeamFakes fakes;
        // The inventory is set before take() hands the fakes over, so the first discovery already
        // reports the desk devices.
        fakes.discovery->setInventory(deskInventory());
        auto runtime = std::make_unique<Runtime>(nullptr, true, fakes.take());
        // The handler is replaced by one that does nothing, so a quit request from the Runtime
        // cannot end the test process.
        runtime->setQuitHandler([](int) {});
        return runtime;
    }

private slots:
    // Builds by hand the snapshot that the stored settings should lead to, then gives the same
    // questions to the Runtime and to the free functions and compares the answers.
    void storedRoutingDecidesAsTheSnapshotDoes()
    {
        const StoredRouting stored;
        auto runtime = restore([&](QSettings &settings) { stored.store(settings); });
        // Discovery finishes later than construction, so the event loop has to run until the
        // inventory is there; decisions taken earlier would not see the devices that
        // deskInventory() lists.
        QTRY_VERIFY(runtime->inventoryReady());
        QVERIFY(runtime->automaticStartAllowed());

        RoutingBindingsSnapshot expected;
        expected.routingInitialized = true;
        expected.bindingsUsable = true;
        // The restores of the stored output bindings, preview output and input bindings are one
        // change of bindings each.
        expected.bindingRevision = 4;
        // The session document is the one part taken from the Runtime itself. The bindings and
        // flags are stated independently, so the comparison below still tests how they were
        // restored.
        expected.sessionDocument = runtime->sessionDocument();
        expected.inputBindings = stored.inputs;
        expected.outputBindings = stored.outputs;
        expected.previewOutput = stored.preview;
        // Comparing whole snapshots first means that a later difference in a plan comes from the
        // decision and not from its input.
        QVERIFY(runtime->routingState().savedSnapshot() == expected);

        const QJsonObject report = runtime->planStartupRouting();
        QCOMPARE(report, planStartupRouting(expected, deskInventory()));
        // The saved routing is sound and its devices are present: the comparison is not one of two refusals.
        QCOMPARE(report.value(QStringLiteral("ready")), QJsonValue(true));
        QCOMPARE(report.value(QStringLiteral("input")), QJsonValue(QStringLiteral("mic")));
        // The resolved preview is the stored speaker pair, not the headphones that the monitor mix
        // is bound to.
        QCOMPARE(report.value(QStringLiteral("autoResolved")).toObject().value(QStringLiteral("preview")), QJsonValue(stored.preview));

        // The list mixes intents, devices and revisions, because the Runtime must agree with the
        // free function on refusals as well as on accepted plans. The text of each pair names the
        // failing request in the test output.
        const QList<QPair<const char *, QJsonObject>> requests{
            {"default intent", QJsonObject()},
            {"restore", restoreRequest(2)},
            {"restore of a stale revision", restoreRequest(1)},
            {"replace the monitor", replaceRequest(QStringLiteral("monitor"), QStringLiteral("spk"))},
            {"replace the input with an absent device", replaceRequest(QStringLiteral("input"), QStringLiteral("gone"))},
            {"initialize an initialised routing",
             QJsonObject{{QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                                                                 {QStringLiteral("revision"), 1}}}}},
        };
        for (const auto &[name, request] : requests) {
            // Both plans and messages are made anew for each request, so nothing left by an
            // earlier one can make two results look equal.
            StartupRoutingPlan fromRuntime;
            StartupRoutingPlan fromSnapshot;
            QString runtimeMessage;
            QString snapshotMessage;
            const bool runtimeAccepted = runtime->parseStartupRoutingIntent(request, fromRuntime, &runtimeMessage);
            const bool snapshotAccepted = parseStartupRoutingIntent(expected, request, deskInventory(), fromSnapshot, &snapshotMessage);
            QVERIFY2(runtimeAccepted == snapshotAccepted, name);
            QVERIFY2(runtimeMessage == snapshotMessage, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), runtimeMessage)));
            // A plan is compared only after acceptance; for a refusal the equal verdict and the
            // equal message are what counts.
            if (runtimeAccepted)
                QVERIFY2(fromRuntime == fromSnapshot, name);
        }

        StartupRoutingPlan plan;
        QString message;
        // The bindings stand at revision 4, so a restore that names 3 is one change behind and is
        // told to refresh, while 4 is accepted.
        QVERIFY(!runtime->parseStartupRoutingIntent(restoreRequest(3), plan, &message));
        QCOMPARE(message, QStringLiteral("设备绑定已改变，请刷新后重新选择"));
        QVERIFY(runtime->parseStartupRoutingIntent(restoreRequest(4), plan, &message));
        // An accepted restore carries the stored preview and input bindings into the plan
        // unchanged.
        QCOMPARE(plan.preferredPreview, stored.preview);
        QCOMPARE(plan.preferredInputs, stored.inputs);
    }

    // A row gives full settings keys with their raw text, the refusal expected word for word, and
    // whether the Runtime may still start by itself.
    void storedBindingThatFailsValidationIsRefused_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("automaticStart");

        const QString globalInputs = QStringLiteral("devices/inputBindingsV1");
        QTest::newRow("output pair on an odd channel")
            << QVariantMap{{QStringLiteral("devices/bindingsV1"),
                            compactJson(QJsonArray{outputBinding(QStringLiteral("binding-monitor"), QStringLiteral("mix-monitor"),
                                                             QStringLiteral("hp"), 1)})}}
            << QStringLiteral("输出绑定读取失败，原配置未覆盖：请选择有效立体声声道对") << false;
        QTest::newRow("independent monitor on the live slot")
            << QVariantMap{{QStringLiteral("devices/previewOutputV1"), compactJson(previewOn(QStringLiteral("zolv-endpoint:live")))}}
            << QStringLiteral("监听设备读取失败，原配置未覆盖：监听需要有效的本机输出声道对") << false;
        // Outside the session document the load cannot tell; the document the Runtime holds can.
        QTest::newRow("input binding of the system source")
            << QVariantMap{{globalInputs, compactJson(QJsonArray{inputBinding(QStringLiteral("source-system"), QStringLiteral("mic"))})}}
            << QStringLiteral("混合区音源恢复失败，原配置未覆盖：只有物理音源能绑定输入设备") << false;
        // The same source is listed twice with the same endpoint; either entry alone is the
        // binding that the first test accepts.
        QTest::newRow("input bindings that fail at load")
            << QVariantMap{{globalInputs, compactJson(QJsonArray{inputBinding(QStringLiteral("source-mic"), QStringLiteral("mic")),
                                                             inputBinding(QStringLiteral("source-mic"), QStringLiteral("mic"))})}}
            << QStringLiteral("混合区音源恢复失败，原配置未覆盖：保存的输入绑定字段无效") << false;
        // The owner is spelled "Chat" with a capital, whereas the last test uses "chat" as a scene
        // that can own bindings. The same input binding is fine there, so the owner is what fails
        // here.
        QTest::newRow("input bindings of no known scene")
            << QVariantMap{{globalInputs, compactJson(QJsonArray{inputBinding(QStringLiteral("source-mic"), QStringLiteral("mic"))})},
                           {QStringLiteral("devices/inputBindingsSceneV1"), QStringLiteral("Chat")}}
            << QStringLiteral("混合区音源恢复失败，原配置未覆盖：保存的输入绑定场景归属不明") << false;
        // The text {} is valid JSON but holds an object, so the load gets past parsing and fails
        // on the type.
        QTest::newRow("input bindings not an array")
            << QVariantMap{{globalInputs, QStringLiteral("{}")}}
            << QStringLiteral("混合区音源恢复失败，原配置未覆盖：保存的全局输入绑定无效，未覆盖原配置") << false;
        QTest::newRow("preview mix unknown")
            << QVariantMap{{QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-nowhere")}}
            << QStringLiteral("保存的监听混音组引用无效，原配置未覆盖") << false;
    }

    // One stored value is broken per row, and the same refusal must come back through three ways:
    // the report's error, its autoResolved message and the parsing of a request.
    void storedBindingThatFailsValidationIsRefused()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, refusal);
        QFETCH(bool, automaticStart);

        // The initialised flag is set for each row before its own keys, so the refusal comes from
        // the stored value and not from a routing that was never set up.
        auto runtime = restore([&](QSettings &settings) {
            settings.setValue(QStringLiteral("devices/routingInitializedV1"), true);
            for (auto it = stored.cbegin(); it != stored.cend(); ++it)
                settings.setValue(it.key(), it.value());
        });
        QTRY_VERIFY(runtime->inventoryReady());
        QCOMPARE(runtime->automaticStartAllowed(), automaticStart);

        const QJsonObject report = runtime->planStartupRouting();
        QCOMPARE(report.value(QStringLiteral("valid")), QJsonValue(false));
        QCOMPARE(report.value(QStringLiteral("error")).toString(), refusal);
        QCOMPARE(report.value(QStringLiteral("autoResolved")).toObject().value(QStringLiteral("message")).toString(), refusal);

        StartupRoutingPlan plan;
        QString message;
        // The request is empty, so the refusal does not depend on a particular intent or revision.
        QVERIFY(!runtime->parseStartupRoutingIntent({}, plan, &message));
        QCOMPARE(message, refusal);
    }

    // The global input bindings are the active scene's only when that scene owns them.
    void inputBindingsFollowTheirOwnerScene()
    {
        // The two lists bind the same source to different endpoints, so the endpoint in the result
        // tells which list was read.
        const QJsonArray global{inputBinding(QStringLiteral("source-mic"), QStringLiteral("mic"))};
        const QJsonArray workspace{inputBinding(QStringLiteral("source-mic"), QStringLiteral("usb-mic"))};
        // With owner "workspace" the global list is used and the result is mic; with owner "chat"
        // the global list belongs to another scene, so the workspace's own list applies and the
        // result is usb-mic.
        for (const QString &owner : {QStringLiteral("workspace"), QStringLiteral("chat")}) {
            auto runtime = restore([&](QSettings &settings) {
                settings.setValue(QStringLiteral("devices/inputBindingsV1"), compactJson(global));
                settings.setValue(QStringLiteral("devices/inputBindingsSceneV1"), owner);
                settings.setValue(QStringLiteral("panelScenes/inputBindingsV1/workspace"), compactJson(workspace));
            });
            // The test does not wait for discovery, so the owner has been settled by the time
            // construction ends. A failure prints the routing notice.
            QVERIFY2(runtime->automaticStartAllowed(), qPrintable(runtime->routingNotice()));
            QVERIFY(runtime->routingConfigured());
            QCOMPARE(runtime->routingState().savedSnapshot().inputBindings, owner == QLatin1String("workspace") ? global : workspace);
        }
    }
};

} // namespace test_runtime_routing

// The guiless main supplies a QCoreApplication: the waits above get their event loop and no
// display is needed.
QTEST_GUILESS_MAIN(test_runtime_routing::TestRuntimeRouting)
#include "test_runtime_routing.moc"
