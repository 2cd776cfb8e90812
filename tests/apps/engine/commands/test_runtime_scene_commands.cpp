// "voicePatch", "copyVoice", the version 4 "preset", "sceneSave", "scene" and "sceneReset" through the
// dispatcher over the seam fakes: the replies, the mix settings each leaves, the settings keys a
// switch writes in its batch, and the rollback of a switch that fails half-way.

#include "command_bench.h"

#include "apps/engine/scenes/empty_input_chain_migration.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"
#include "fixtures/session_document_edits.h"

#include <QJsonDocument>

#include <cstring>

namespace test_runtime_scene_commands {

using namespace zolv::engine;
using fixture::result;
using zolv::session::MixSettings;

namespace {

using fixture::MixCheck;

// Replies are compared as whole objects, so a member a command adds or drops fails the test. A
// reply that carries more than ok and the error text starts from a copy of this one, as the
// "sceneSave" test does with "committedRevision".
const QJsonObject kOk = result(true, QString());
// The refusal texts are compared word for word, so a rewording in a command has to be repeated
// here. This one answers for an unknown bus, empty values, values that are no object, and a
// surplus key.
const QString kVoicePatchRefusal = QStringLiteral("处理参数需要 monitor/live 目标和非空 values");
const QString kCopyRefusal = QStringLiteral("处理链复制需要不同的 monitor/live 来源和目标");
const QString kPresetRefusal = QStringLiteral("预设必须为版本 4 并包含监听/直播总线");
const QString kUnknownScene = QStringLiteral("未知场景，未改变任何参数");

// Neither argument is checked here, so that the rows can also build requests the command must
// refuse, such as "bus2" or an empty object.
QJsonObject patchOf(const char *bus, const QJsonObject &values)
{
    return QJsonObject{{"bus", bus}, {"values", values}};
}

// Every dispatch ends with one monitor mute sync: two for one request means the state save ran the
// operation again after it had looked for plug-in states to capture.
int dispatchRuns(fixture::CommandBench &bench)
{
    // The count runs on for the life of the bench and includes the setup commands. Tests therefore
    // read it before and after a request and compare the difference.
    return bench.fakes().externalSources->monitorMuteSyncs;
}

bool sameMix(const MixSettings &a, const MixSettings &b)
{
    // Comparing bytes covers every field of the record, including one added later, without a
    // change here. Floats count as equal only when they are bit for bit the same, which suits
    // checks that nothing was touched.
    return std::memcmp(&a, &b, sizeof(MixSettings)) == 0;
}

// The written form of a target with some of its members (and of its voice chain's) replaced.
QJsonObject targetWith(const zolv::session::MixTargetSettings &target, const QJsonObject &members,
                       const QJsonObject &voiceMembers = {})
{
    // Starting from the complete written form matters because a version 4 target with members
    // missing is refused. Only the named members then differ from the settings passed in.
    QJsonObject object = mixSettingsJson(target);
    for (auto it = members.begin(); it != members.end(); ++it)
        object.insert(it.key(), it.value());
    // The voice object is a copy, so changes to it reach the target only through the insert at the
    // end. It is read after the outer members went in, so a "voice" given there would be the base
    // for the voice members.
    QJsonObject voice = object.value("voice").toObject();
    for (auto it = voiceMembers.begin(); it != voiceMembers.end(); ++it)
        voice.insert(it.key(), it.value());
    object.insert("voice", voice);
    return object;
}

QJsonObject sceneOf(const char *name)
{
    return QJsonObject{{"name", name}};
}

// The runtime holds scene documents in normalised form, so a bare template would not compare equal
// to its session document. The error text is dropped here: the comparisons on the result are what
// the tests rely on.
QJsonObject normalised(const QJsonObject &scenery)
{
    QJsonObject document;
    QString error;
    zolv::session::normalizeSessionDocument(document, scenery, error);
    return document;
}

// Output and preview bindings stored, so that routing counts as configured.
void storeRouting(QSettings &stored)
{
    // One output binding, the mix "mix-monitor" on the headphones endpoint of the fixture. The
    // array is stored as compact JSON text under a single key, and the flag in the second key goes
    // with it.
    const QJsonArray outputs{QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"}, {"endpointId", fixture::endpointOf("headphones")}, {"left", 0}, {"right", 1}}};
    stored.setValue("devices/bindingsV1", QString::fromUtf8(QJsonDocument(outputs).toJson(QJsonDocument::Compact)));
    stored.setValue("devices/routingInitializedV1", true);
}

// The points where a switch fails after it has begun, so that it must roll back: the incoming
// document gives no panel, or the store refuses the batch that should record the new scene.
enum class Failure { PanelRefused, BatchNotWritten };
// The points where a switch fails before anything has changed, so that nothing needs rolling back:
// the stored panel or document of the incoming scene cannot be read, or the outgoing scene cannot
// be saved.
enum class Preparation { PanelUnreadable, DocumentUnparsable, OutgoingSaveRefused };

} // namespace

} // namespace test_runtime_scene_commands

// Qt needs these declarations at global scope and ahead of the first addColumn or QFETCH that uses
// the types. That is why the test namespace is closed here and opened again below.
Q_DECLARE_METATYPE(test_runtime_scene_commands::Failure)
Q_DECLARE_METATYPE(test_runtime_scene_commands::Preparation)

namespace test_runtime_scene_commands {

// Qt Test pairs a slot with the "_data" slot of the same name and calls it once for each row. Each
// call builds its own bench, so no settings, timers or stored keys carry over from one row to the
// next.
class TestRuntimeSceneCommands : public QObject
{
    Q_OBJECT

private slots:
    // Ducking keys and voice chain keys arrive together in one flat "values" object, and the
    // command sorts them into the target and its voice. The accepted rows for "live" also check
    // that the monitor target did not take the value.
    void voicePatch_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // Holds of the settings after the operation (an unchanged record when the reply refuses).
        QTest::addColumn<MixCheck>("holds");
        // The second half of the check means something only while the monitor's default differs
        // from the patched number. If a default ever becomes -20 or -30, these rows need another
        // value.
        QTest::newRow("live duck key") << patchOf("live", {{"duckThresholdDb", -20}}) << kOk
                                       << MixCheck([](const MixSettings &m) { return m.live.duckThresholdDb == -20.0f && m.monitor.duckThresholdDb != -20.0f; });
        QTest::newRow("live voice key") << patchOf("live", {{"thresholdDb", -30}}) << kOk
                                        << MixCheck([](const MixSettings &m) { return m.live.voice.thresholdDb == -30.0f && m.monitor.voice.thresholdDb != -30.0f; });
        QTest::newRow("monitor, two keys") << patchOf("monitor", {{"thresholdDb", -30}, {"duckHoldMs", 300}}) << kOk
                                           << MixCheck([](const MixSettings &m) { return m.monitor.voice.thresholdDb == -30.0f && m.monitor.duckHoldMs == 300.0f; });
        // Keys are bare names here. A path such as "voice.thresholdDb" is refused, although "set"
        // takes paths of the form "live.voice.gain".
        QTest::newRow("key with a point") << patchOf("live", {{"voice.thresholdDb", -30}}) << result(false, QStringLiteral("非法处理参数"))
                                          << MixCheck();
        QTest::newRow("value out of range") << patchOf("live", {{"thresholdDb", 99}})
                                            << result(false, QStringLiteral("参数类型或范围无效：thresholdDb")) << MixCheck();
        // A QJsonObject keeps its keys sorted, so the valid "attackMs" comes before the bad
        // "thresholdDb". A command that applied values as it read them would leave attackMs
        // changed, and the comparison of the settings would catch it.
        QTest::newRow("one bad value refuses all") << patchOf("live", {{"attackMs", 20}, {"thresholdDb", 99}})
                                                   << result(false, QStringLiteral("参数类型或范围无效：thresholdDb")) << MixCheck();
        QTest::newRow("unknown bus") << patchOf("bus2", {{"thresholdDb", -30}}) << result(false, kVoicePatchRefusal) << MixCheck();
        QTest::newRow("empty values") << patchOf("live", {}) << result(false, kVoicePatchRefusal) << MixCheck();
        QTest::newRow("values not an object") << QJsonObject{{"bus", "live"}, {"values", 1}} << result(false, kVoicePatchRefusal) << MixCheck();
        QJsonObject extra = patchOf("live", {{"thresholdDb", -30}});
        extra.insert("x", 1);
        QTest::newRow("a third key") << extra << result(false, kVoicePatchRefusal) << MixCheck();
    }

    void voicePatch()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(MixCheck, holds);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // This has to be a copy. A reference to the runtime's settings would follow the command's
        // changes, and comparing before with after would then compare the record with itself.
        const MixSettings before = runtime.mixSettings();
        QCOMPARE(bench.run("voicePatch", args), reply);
        // An empty MixCheck converts to false. Rows that expect a refusal leave it empty, which
        // asks for settings identical to those before the command.
        if (holds)
            QVERIFY(holds(runtime.mixSettings()));
        else
            QVERIFY(sameMix(runtime.mixSettings(), before));
        // An accepted patch leaves its save to the deferred timer, while a refused one must not
        // start it, since there would be nothing new to store.
        QCOMPARE(bench.world.active(RuntimeTimer::DeferredSceneSave), reply.value("ok").toBool());
        // A voice change is no scene change.
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
    }

    void copyVoice_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // Both directions are run so that a mix-up of source and destination cannot go unnoticed.
        QTest::newRow("monitor to live") << QJsonObject{{"from", "monitor"}, {"to", "live"}} << kOk;
        QTest::newRow("live to monitor") << QJsonObject{{"from", "live"}, {"to", "monitor"}} << kOk;
        QTest::newRow("same target") << QJsonObject{{"from", "monitor"}, {"to", "monitor"}} << result(false, kCopyRefusal);
        QTest::newRow("unknown target") << QJsonObject{{"from", "monitor"}, {"to", "bus2"}} << result(false, kCopyRefusal);
        QTest::newRow("missing target") << QJsonObject{{"from", "monitor"}} << result(false, kCopyRefusal);
        QTest::newRow("a third key") << QJsonObject{{"from", "monitor"}, {"to", "live"}, {"x", 1}} << result(false, kCopyRefusal);
    }

    void copyVoice()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // Two targets that differ in level, ducking and voice.
        QCOMPARE(bench.run("voicePatch", patchOf("monitor", {{"thresholdDb", -30}, {"duckHoldMs", 300}})), kOk);
        // The master level makes live differ from monitor in a value that must not travel with the
        // voice chain. If both levels were the same, a copy that took them along would look
        // correct.
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.master"}, {"value", 0.25}}), kOk);
        const MixSettings before = runtime.mixSettings();
        QCOMPARE(bench.run("copyVoice", args), reply);
        const MixSettings &after = runtime.mixSettings();
        if (!reply.value("ok").toBool()) {
            QVERIFY(sameMix(after, before));
            return;
        }
        // For "monitor" to "live", from is the earlier monitor with duckHoldMs 300, to is the live
        // target afterwards, and untouched is the earlier live with master 0.25. The result must
        // show 300 and still 0.25. The source is read from the earlier copy, so a command that
        // altered its own source would be noticed too.
        const bool toLive = args.value("to") == QJsonValue("live");
        const auto &from = toLive ? before.monitor : before.live;
        const auto &to = toLive ? after.live : after.monitor;
        const auto &untouched = toLive ? before.live : before.monitor;
        QVERIFY(to.voice == from.voice);
        QCOMPARE(to.duckHoldMs, from.duckHoldMs);
        QCOMPARE(to.duckThresholdDb, from.duckThresholdDb);
        // Levels stay the destination's own.
        QCOMPARE(to.master, untouched.master);
        QCOMPARE(to.muted, untouched.muted);
    }

    void presetVersion4_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // Targets are read whole: every member of the written form, changed where the preset says.
        const QJsonObject monitor = targetWith(MixSettings().monitor, {{"master", 0.5}}, {{"thresholdDb", -28}});
        // Together the two targets carry the numbers presetVersion4 looks for: monitor master 0.5,
        // monitor voice threshold -28 and live hold 250. The rest keeps its default.
        const QJsonObject live = targetWith(MixSettings().live, {{"duckHoldMs", 250}});
        QTest::newRow("applied") << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", live}} << kOk;
        QTest::newRow("extra key") << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", live}, {"name", "x"}}
                                   << result(false, QStringLiteral("不支持的预设字段：name"));
        // A wrong version and a missing or malformed target share one refusal. The version must be
        // the number 4: the text "4" in the next row is refused as well.
        QTest::newRow("version 3") << QJsonObject{{"version", 3}, {"monitor", monitor}, {"live", live}} << result(false, kPresetRefusal);
        QTest::newRow("version as text") << QJsonObject{{"version", "4"}, {"monitor", monitor}, {"live", live}} << result(false, kPresetRefusal);
        QTest::newRow("live missing") << QJsonObject{{"version", 4}, {"monitor", monitor}} << result(false, kPresetRefusal);
        QTest::newRow("monitor not an object") << QJsonObject{{"version", 4}, {"monitor", 1}, {"live", live}} << result(false, kPresetRefusal);
        // The monitor half of this preset is valid and only live is out of range. The settings
        // must still be untouched, so both targets have to be checked before either is applied.
        // The error names the full path, "live.master".
        QTest::newRow("bad live value") << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", targetWith(MixSettings().live, {{"master", 9}})}}
                                        << result(false, QStringLiteral("数值超出范围：live.master"));
        QTest::newRow("partial live") << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", QJsonObject{{"master", 0.5}}}}
                                      << result(false, QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：live"));
        // Targets a preset has no say over and the safety latches refuse it whole, even empty.
        for (const char *key : {"return", "record", "routing", "emergency", "micMuted"})
            QTest::newRow(qPrintable(QStringLiteral("with %1").arg(QLatin1String(key))))
                << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", live}, {QLatin1String(key), QJsonObject()}}
                << result(false, QStringLiteral("不支持的预设字段：") + QLatin1String(key));
        // A member outside the written form makes the target invalid even though all the required
        // members are there. It gets the same error as a partial target.
        QJsonObject withGuest = live;
        withGuest.insert("guest", 0.5);
        QTest::newRow("live with a guest level")
            << QJsonObject{{"version", 4}, {"monitor", monitor}, {"live", withGuest}}
            << result(false, QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：live"));
    }

    void presetVersion4()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const MixSettings before = runtime.mixSettings();
        QCOMPARE(bench.run("preset", args), reply);
        const bool applied = reply.value("ok").toBool();
        // An applied preset moves the session to the scene name "custom", unlike a voice patch,
        // which leaves the name alone. A refused preset keeps "workspace".
        QCOMPARE(runtime.sceneName(), applied ? QStringLiteral("custom") : QStringLiteral("workspace"));
        QCOMPARE(bench.world.active(RuntimeTimer::DeferredSceneSave), applied);
        if (!applied) {
            QVERIFY(sameMix(runtime.mixSettings(), before));
            return;
        }
        QCOMPARE(runtime.mixSettings().monitor.master, 0.5f);
        QCOMPARE(runtime.mixSettings().monitor.voice.thresholdDb, -28.0f);
        QCOMPARE(runtime.mixSettings().live.duckHoldMs, 250.0f);
        // A preset never releases a safety latch.
        QCOMPARE(runtime.mixSettings().emergency, before.emergency);
        QCOMPARE(runtime.mixSettings().micMuted, before.micMuted);
    }

    // The voice chain goes to the other target with the ducking, the target's own mutes stay; the
    // return target is no source.
    void copyVoiceKeepsTheTargetsOwnMutes()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // The two mutes are set to opposite values, monitor true and live false. Had the copy
        // taken the mute along, monitor would end up false and the check further down would fail.
        QCOMPARE(bench.run("set", QJsonObject{{"path", "monitor.systemMuted"}, {"value", true}}), kOk);
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.systemMuted"}, {"value", false}}), kOk);
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.voice.gain"}, {"value", 2}}), kOk);
        QCOMPARE(bench.run("voicePatch", patchOf("live", {{"duckHoldMs", 300}})), kOk);
        const MixSettings before = runtime.mixSettings();
        // Guards the setup: if live were muted as well, the later check on the monitor's mute
        // would pass whether or not it had been copied.
        QVERIFY(!before.live.systemMuted);
        QCOMPARE(bench.run("copyVoice", QJsonObject{{"from", "live"}, {"to", "monitor"}}), kOk);
        const MixSettings &after = runtime.mixSettings();
        QVERIFY(after.monitor.voice == before.live.voice);
        QCOMPARE(after.monitor.voice.gain, 2.0f);
        QCOMPARE(after.monitor.duck, before.live.duck);
        QCOMPARE(after.monitor.duckAttenuationDb, before.live.duckAttenuationDb);
        QCOMPARE(after.monitor.duckHoldMs, 300.0f);
        QCOMPARE(after.monitor.systemMuted, true);
        QCOMPARE(after.emergency, before.emergency);
        // The refused names include a target that exists in the settings. Only "monitor" and
        // "live" take part in a copy, so "return" gets the same answer as an unknown name.
        QCOMPARE(bench.run("copyVoice", QJsonObject{{"from", "return"}, {"to", "live"}}), result(false, kCopyRefusal));
    }

    void sceneSaveStoresTheSceneAndNamesTheRevision()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.master"}, {"value", 0.25}}), kOk);
        QVERIFY(bench.world.active(RuntimeTimer::DeferredSceneSave));
        QJsonObject expected = kOk;
        // The revision is read before the save and expected in its reply, so the test also
        // requires that saving does not advance the session revision.
        expected.insert("committedRevision", double(runtime.sessionRevision()));
        const int runs = dispatchRuns(bench);
        const int saves = bench.fakes().settings->writesOf("panelScenes/active");
        QCOMPARE(bench.run("sceneSave", {}), expected);
        QVERIFY(!bench.world.active(RuntimeTimer::DeferredSceneSave));
        // The operation runs twice because of the state capture, yet the next check allows only
        // one write of the active scene. The first run must therefore stop short of storing
        // anything.
        QCOMPARE(dispatchRuns(bench) - runs, 2);
        QCOMPARE(bench.fakes().settings->writesOf("panelScenes/active") - saves, 1);
        QCOMPARE(bench.stored("panelScenes/active").toString(), QStringLiteral("workspace"));
        // The level was set just before and its deferred save was still waiting. Finding 0.25 in
        // the stored panel shows that the save took the live settings and not an older copy.
        const QJsonObject panel = QJsonDocument::fromJson(bench.stored("panelScenes/v4/workspace").toByteArray()).object();
        QCOMPARE(panel.value("live").toObject().value("master"), QJsonValue(0.25));

        // The store stops taking writes.
        bench.fakes().settings->failingSyncFrom = bench.fakes().settings->syncCount + 1;
        // The store now refuses from the very next sync. The failed reply still carries the
        // revision, so the expected object is built afresh from the error and gets that member
        // again.
        expected = result(false, QStringLiteral("场景保存失败，当前设置保留在内存中"));
        expected.insert("committedRevision", double(runtime.sessionRevision()));
        QCOMPARE(bench.run("sceneSave", {}), expected);
    }

    void unknownOrCurrentScenesChangeNothing_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // "custom" is a name the session can bear after a preset, but not a scene that can be
        // switched to.
        QTest::newRow("custom") << "scene" << sceneOf("custom") << result(false, kUnknownScene);
        QTest::newRow("no scene") << "scene" << sceneOf("party") << result(false, kUnknownScene);
        // Names are matched with their case: "Chat" is unknown although "chat" is a scene.
        QTest::newRow("capital") << "scene" << sceneOf("Chat") << result(false, kUnknownScene);
        QTest::newRow("folk") << "scene" << sceneOf("folk") << result(false, kUnknownScene);
        QTest::newRow("acapella") << "scene" << sceneOf("acapella") << result(false, kUnknownScene);
        QTest::newRow("name not text") << "scene" << QJsonObject{{"name", 1}} << result(false, kUnknownScene);
        // "chat" alone would be accepted, so this refusal comes from the surplus key.
        QTest::newRow("a second key") << "scene" << QJsonObject{{"name", "chat"}, {"x", 1}} << result(false, kUnknownScene);
        // Asking for the current scene succeeds without doing anything. It shares the checks of
        // the refused rows: no settings change, no sync and no second run.
        QTest::newRow("the current one") << "scene" << sceneOf("workspace") << kOk;
    }

    void unknownOrCurrentScenesChangeNothing()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const MixSettings before = runtime.mixSettings();
        const QJsonObject document = runtime.sessionDocument();
        // An unchanged sync count shows that nothing was flushed to the store, which the settings
        // comparisons alone would not reveal.
        const int syncs = bench.fakes().settings->syncCount;
        const int runs = dispatchRuns(bench);
        QCOMPARE(bench.run(op, args), reply);
        QVERIFY(sameMix(runtime.mixSettings(), before));
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(bench.fakes().settings->syncCount, syncs);
        QCOMPARE(dispatchRuns(bench) - runs, 1);
    }

    void aSwitchAppliesTheSceneAndStoresItInOneBatch_data()
    {
        QTest::addColumn<bool>("routingConfigured");
        QTest::newRow("no routing yet") << false;
        QTest::newRow("routing configured") << true;
    }

    void aSwitchAppliesTheSceneAndStoresItInOneBatch()
    {
        QFETCH(bool, routingConfigured);
        fixture::CommandBench bench;
        // Without routing the bench gets an empty function and stores nothing beforehand. The
        // explicit std::function type gives both arms of the conditional a common type.
        Runtime &runtime = bench.make(routingConfigured ? storeRouting : std::function<void(QSettings &)>());
        QCOMPARE(runtime.routingConfigured(), routingConfigured);
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.master"}, {"value", 0.25}}), kOk);
        const quint64 bindingRevision = runtime.bindingRevision();
        // Placed by hand so that clearing can be seen. Effect comparisons belong to the scene
        // being left, and the switch must empty them.
        runtime.sessionGraphState().effectComparisons[QStringLiteral("effect-1")] = QJsonObject{{"currentIsB", true}};

        const int runs = dispatchRuns(bench);
        // Counts writes of the outgoing panel. The switch runs twice, so the difference of one
        // checked below shows that the first run did not store the scene already.
        const int saves = bench.fakes().settings->writesOf("panelScenes/v4/workspace");
        QCOMPARE(bench.run("scene", sceneOf("chat")), kOk);
        QCOMPARE(runtime.sceneName(), QStringLiteral("chat"));
        // The plug-ins' states were asked for first, then the outgoing scene was stored with its change.
        QCOMPARE(dispatchRuns(bench) - runs, 2);
        QCOMPARE(bench.fakes().settings->writesOf("panelScenes/v4/workspace") - saves, 1);
        const QJsonObject outgoing = QJsonDocument::fromJson(bench.stored("panelScenes/v4/workspace").toByteArray()).object();
        QCOMPARE(outgoing.value("live").toObject().value("master"), QJsonValue(0.25));
        // The chat preset on the chat template.
        QCOMPARE(runtime.mixSettings().live.voice.thresholdDb, -22.0f);
        QVERIFY(runtime.mixSettings().live.voice.denoise);
        // No document is stored for "chat" in this test, so the switch has to fall back to the
        // template. The normalised template is the exact document expected.
        QCOMPARE(runtime.sessionDocument(), normalised(zolv::session::buildSceneTemplate("chat")));
        QVERIFY(runtime.sessionGraphState().effectComparisons.empty());
        QVERIFY(runtime.bindingRevision() > bindingRevision);
        QVERIFY(!bench.world.active(RuntimeTimer::DeferredSceneSave));

        QCOMPARE(bench.stored("panelScenes/active").toString(), QStringLiteral("chat"));
        // A scene is stored under two keys: the "v5" key holds the session document and the "v4"
        // key the panel settings. Both must describe the state the runtime is in now.
        QCOMPARE(QJsonDocument::fromJson(bench.stored("panelScenes/v5/chat").toByteArray()).object(), runtime.sessionDocument());
        // The new scene's panel follows its document: the chat template's levels, not the outgoing one's.
        const QJsonObject panel = QJsonDocument::fromJson(bench.stored("panelScenes/v4/chat").toByteArray()).object();
        QCOMPARE(panel, panelSceneJson(runtime.mixSettings()));
        QVERIFY(runtime.mixSettings().live.master != 0.25f);
        QVERIFY(bench.fakes().settings->contains("panelScenes/applicationSelectionsV1/chat"));
        QVERIFY(bench.fakes().settings->contains("devices/applicationSelectionsV1"));
        QCOMPARE(bench.stored("devices/previewMixV1").toString(), runtime.previewMixId());
        // The marker stands only while a guarded routing write is under way. If it were still
        // there after the switch, the write would count as unfinished.
        QVERIFY(!bench.fakes().settings->contains(kRoutingWritePendingKey));
        // The input bindings and the audio mode are stored only once routing is configured.
        // Without routing the key is absent, and the stored value reads back as an empty string.
        QCOMPARE(bench.stored("devices/inputBindingsSceneV1").toString(), routingConfigured ? QStringLiteral("chat") : QString());
        QCOMPARE(bench.fakes().settings->contains("panelScenes/inputBindingsV1/chat"), routingConfigured);
        QCOMPARE(bench.fakes().settings->contains("devices/audioMode"), routingConfigured);

        // Back to the stored workspace: its stored document and panel come back.
        const QJsonObject workspace = QJsonDocument::fromJson(bench.stored("panelScenes/v5/workspace").toByteArray()).object();
        // This change belongs to "chat". Back in the workspace the level must read 0.25, the value
        // saved on leaving it, so 0.75 would mean that the panel had stayed behind from the scene
        // just left.
        QCOMPARE(bench.run("set", QJsonObject{{"path", "live.master"}, {"value", 0.75}}), kOk);
        QCOMPARE(bench.run("scene", sceneOf("workspace")), kOk);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.sessionDocument(), workspace);
        QCOMPARE(runtime.mixSettings().live.master, 0.25f);
    }

    void resetRebuildsTheSceneFromItsDefaults()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // Brings the session to "custom" with a monitor level that is not the default, so that the
        // reset has both a name and a value to put back.
        QCOMPARE(bench.run("preset", QJsonObject{{"version", 4}, {"monitor", targetWith(MixSettings().monitor, {{"master", 0.5}})},
                                                 {"live", targetWith(MixSettings().live, {})}}),
                 kOk);
        QCOMPARE(runtime.sceneName(), QStringLiteral("custom"));
        QCOMPARE(bench.run("set", QJsonObject{{"path", "micMuted"}, {"value", true}}), kOk);
        const int runs = dispatchRuns(bench);
        QCOMPARE(bench.run("sceneReset", {}), kOk);
        // "custom" resets to the workspace with the settings' defaults; the microphone mute stays.
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.mixSettings().monitor.master, MixSettings().monitor.master);
        QVERIFY(runtime.mixSettings().micMuted);
        // The reset must leave both of these targets muted.
        QVERIFY(runtime.mixSettings().bus2Target.muted && runtime.mixSettings().bus3Target.muted);
        // A reset captures nothing first.
        QCOMPARE(dispatchRuns(bench) - runs, 1);
        // The reset stores the active scene at once and does not leave it to the deferred save.
        QCOMPARE(bench.stored("panelScenes/active").toString(), QStringLiteral("workspace"));
    }

    void aFailedSwitchRollsBackToThePreviousScene_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::newRow("panel refused") << Failure::PanelRefused;
        QTest::newRow("batch not written") << Failure::BatchNotWritten;
    }

    void aFailedSwitchRollsBackToThePreviousScene()
    {
        QFETCH(Failure, failure);
        // The incoming scene's document cannot give a panel.
        QJsonObject chat = normalised(zolv::session::buildSceneTemplate(QStringLiteral("chat")));
        // Done after normalising, so the document is otherwise a normal one and the switch fails
        // only when it derives the panel from it.
        fixture::makePanelUnreadable(chat);
        // Kept as text so that the end of the test can compare the stored value character for
        // character.
        const QString storedChat = QString::fromUtf8(QJsonDocument(chat).toJson(QJsonDocument::Compact));
        fixture::CommandBench bench;
        // The function fills the store before the runtime is used. Only the refused panel case
        // stores a "chat" document; in the other case the key is absent at the start, so its
        // absence at the end shows that the failed batch left nothing behind.
        Runtime &runtime = bench.make([failure, storedChat](QSettings &stored) {
            storeRouting(stored);
            if (failure == Failure::PanelRefused)
                stored.setValue("panelScenes/v5/chat", storedChat);
        });
        QCOMPARE(bench.run("voicePatch", patchOf("live", {{"thresholdDb", -31}})), kOk);
        // Saving first puts "workspace" into the store as the active scene and settles the change
        // of the threshold. The checks at the end can then tell the stored name from that of the
        // failed switch.
        QCOMPARE(bench.run("sceneSave", {}).value("ok"), QJsonValue(true));
        // A successful switch clears this entry, so finding one entry after the failure shows that
        // the rollback brought it back.
        runtime.sessionGraphState().effectComparisons[QStringLiteral("effect-1")] = QJsonObject{{"currentIsB", true}};
        const MixSettings before = runtime.mixSettings();
        const QJsonObject document = runtime.sessionDocument();
        const QJsonArray inputs = runtime.inputBindings();
        const QJsonObject selections = runtime.applicationSelections();
        const QString previewMix = runtime.previewMixId();
        const quint64 sessionRevision = runtime.sessionRevision();
        const quint64 bindingRevision = runtime.bindingRevision();
        // Counted from here because only the stop caused by the failed switch is of interest.
        const int audioStops = bench.fakes().deviceWork->audioStops;
        QString expectedError;
        if (failure == Failure::PanelRefused) {
            expectedError = fixture::kUnreadablePanelError;
        } else {
            // The outgoing scene's save is the routing save's guarded write: its values go into the
            // store before its three syncs (marker, values, marker removed); the switch's batch fails
            // from then on.
            auto &settings = *bench.fakes().settings;
            // With 10 syncs done when the outgoing panel is written, syncs 11 to 13 complete its
            // save and 14 is the first to fail. The test for zero fixes that number at the first
            // such write, so a later write of the same key cannot move it. The hook is set after
            // "sceneSave", which writes this key too.
            settings.onWrite = [&settings](const QString &key) {
                if (key == QLatin1String("panelScenes/v4/workspace") && settings.failingSyncFrom == 0)
                    settings.failingSyncFrom = settings.syncCount + 4;
            };
        }

        const QJsonObject reply = bench.run("scene", sceneOf("chat"));
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        // The text is pinned only for the refused panel. For the failed batch it is enough that
        // there is one and that the runtime keeps the same text.
        if (!expectedError.isEmpty())
            QCOMPARE(reply.value("error").toString(), expectedError);
        QVERIFY(!reply.value("error").toString().isEmpty());
        QCOMPARE(runtime.errorText(), reply.value("error").toString());

        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.sessionDocument(), document);
        // The rollback restores the contents but not the counters. Both revisions rise although
        // document and bindings equal the earlier ones, so a holder of an older number can tell
        // that the state was replaced in between.
        QVERIFY(runtime.sessionRevision() > sessionRevision);
        QVERIFY(runtime.bindingRevision() > bindingRevision);
        QCOMPARE(runtime.inputBindings(), inputs);
        QCOMPARE(runtime.applicationSelections(), selections);
        QCOMPARE(runtime.previewMixId(), previewMix);
        QVERIFY(runtime.routingConfigured());
        QCOMPARE(runtime.sessionGraphState().effectComparisons.size(), std::size_t(1));
        // The comparisons come back, but the reports and native modules of the effects stay empty
        // after the rollback.
        QVERIFY(runtime.sessionGraphState().effectStageReports.isEmpty());
        QVERIFY(runtime.sessionGraphState().nativeModules.empty());
        QVERIFY(sameMix(runtime.mixSettings(), before));
        // Audio stopped and the outputs held silent.
        QCOMPARE(bench.fakes().deviceWork->audioStops, audioStops + 1);
        QVERIFY(runtime.safetyStopSet());
        QVERIFY(!bench.world.active(RuntimeTimer::DeferredSceneSave));
        QCOMPARE(bench.stored("panelScenes/active").toString(), QStringLiteral("workspace"));
        // The document that could not be used stays in the store exactly as it was: a failed
        // switch neither repairs nor removes it.
        if (failure == Failure::PanelRefused)
            QCOMPARE(bench.stored("panelScenes/v5/chat").toString(), storedChat);
        else
            QVERIFY(!bench.fakes().settings->contains("panelScenes/v5/chat"));
    }

    // What can be refused is prepared before anything changes: a refusal latches the audio fault and
    // leaves the panel, the document and the stored scenes as they were.
    void aSwitchThatCannotBePreparedLatchesTheFaultAndChangesNothing_data()
    {
        // The "runs" column tells how far the switch got. It is 1 when the incoming scene is
        // refused while being read, and 2 when the switch reached the save of the outgoing scene,
        // which runs the operation again. An empty error means that the text is not pinned.
        QTest::addColumn<Preparation>("preparation");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("runs");
        QTest::newRow("stored panel unreadable") << Preparation::PanelUnreadable << QStringLiteral("保存的场景格式无效") << 1;
        QTest::newRow("stored document unparsable") << Preparation::DocumentUnparsable << QString() << 1;
        QTest::newRow("outgoing save refused") << Preparation::OutgoingSaveRefused << kRoutingWriteFailedText << 2;
    }

    void aSwitchThatCannotBePreparedLatchesTheFaultAndChangesNothing()
    {
        QFETCH(Preparation, preparation);
        QFETCH(QString, error);
        QFETCH(int, runs);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([preparation](QSettings &stored) {
            // The outgoing save goes through the guarded routing write, whose first sync fails.
            if (preparation == Preparation::OutgoingSaveRefused)
                storeRouting(stored);
            if (preparation == Preparation::PanelUnreadable)
                stored.setValue("panelScenes/v4/chat", "not a scene");
            // An earlier run finished the chain migration, which would refuse the stored scene now.
            if (preparation == Preparation::DocumentUnparsable) {
                // The text breaks off after the colon, so it cannot be parsed as JSON at all. This
                // differs from a document that parses but has unusable contents.
                stored.setValue("panelScenes/v5/chat", "{\"schema\":");
                stored.setValue(kEmptyInputChainsCompleteKey, true);
            }
        });
        // Set after the runtime is made, so that syncs during its start still succeed and the next
        // one, in the switch itself, is the first to fail.
        if (preparation == Preparation::OutgoingSaveRefused)
            bench.fakes().settings->failingSyncFrom = bench.fakes().settings->syncCount + 1;
        // Makes sure that the stop found after the switch was set by the switch and not by the
        // prepared store at startup.
        QVERIFY(!runtime.safetyStopSet());
        const MixSettings before = runtime.mixSettings();
        const QJsonObject document = runtime.sessionDocument();
        const quint64 revision = runtime.sessionRevision();
        const int audioStops = bench.fakes().deviceWork->audioStops;
        const int dispatches = dispatchRuns(bench);
        const QJsonObject reply = bench.run("scene", sceneOf("chat"));
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        if (!error.isEmpty())
            QCOMPARE(reply.value("error").toString(), error);
        QVERIFY(!reply.value("error").toString().isEmpty());
        // The fault is latched: audio stopped, outputs held, the text kept.
        QCOMPARE(runtime.errorText(), reply.value("error").toString());
        QVERIFY(runtime.safetyStopSet());
        QCOMPARE(bench.fakes().deviceWork->audioStops, audioStops + 1);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.sessionDocument(), document);
        // The session revision stays the same here, unlike after a rollback, where it rises. An
        // unchanged number shows that the document was never replaced, not even for a moment.
        QCOMPARE(runtime.sessionRevision(), revision);
        QVERIFY(sameMix(runtime.mixSettings(), before));
        QVERIFY(!bench.world.active(RuntimeTimer::DeferredSceneSave));
        // Only the outgoing save looks for plug-in states to capture first.
        QCOMPARE(dispatchRuns(bench) - dispatches, runs);
        // Only the refused save got as far as setting its pending marker.
        QCOMPARE(bench.stored(kRoutingWritePendingKey).toBool(), preparation == Preparation::OutgoingSaveRefused);
        // This test saves no scene beforehand, so the key does not exist yet. Its absence shows
        // that the failed switch did not record an active scene, neither the new one nor the old
        // one.
        QVERIFY(!bench.fakes().settings->contains("panelScenes/active"));
    }
};

} // namespace test_runtime_scene_commands

// The tests need an event loop but no display, hence the main without a GUI. The moc file has to
// be included after the class because the Q_OBJECT class is declared in this .cpp; without it the
// meta-object that lists the test slots would be missing.
QTEST_GUILESS_MAIN(test_runtime_scene_commands::TestRuntimeSceneCommands)
#include "test_runtime_scene_commands.moc"
