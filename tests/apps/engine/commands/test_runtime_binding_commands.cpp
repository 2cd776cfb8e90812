// The output and input binding operations: where a new binding goes and what it runs into (a table
// over the placement alone), and "sessionBind", "sessionUnbind", "monitorSelect", "previewSelect",
// "sourceInputBind" and "sourceInputUnbind" through the dispatcher over the seam fakes, with the
// routing keys persisted, the settings keys written and persistence failures.

#include "command_bench.h"

#include "apps/engine/commands/output_binding_placement.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <QJsonDocument>

namespace test_runtime_binding_commands {

using namespace zolv::engine;
using fixture::endpointOf;
using fixture::result;

} // namespace test_runtime_binding_commands

// The metatype macro has to stand at global scope, so the namespace is closed before it and opened
// again after it. The test namespace's using directive lets the qualified name find the engine's
// type. Without the declaration the request could not be a column of the placement table.
Q_DECLARE_METATYPE(test_runtime_binding_commands::OutputBindingRequest)

namespace test_runtime_binding_commands {

namespace {

// Builds a binding in the form the runtime lists it. The right channel always follows the left
// one, so left 2 means channels 2 and 3; a swapped pair has to be written out by hand.
QJsonObject entry(const QString &id, const QString &mix, const QString &endpoint, int left)
{
    return QJsonObject{{"id", id}, {"mixId", mix}, {"endpointId", endpoint}, {"left", left}, {"right", left + 1}};
}

// Serves two uses: readable text for a failed placement row, and the stored form of the input
// bindings that inputBinding() seeds.
QString compact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Expected from both "sessionBind" and "previewSelect", so the tests also hold the two operations
// to one wording.
const QString kFeedback = QStringLiteral("该设备同时用于 Zolv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");

// The system source records the playback of this device.
QJsonObject systemCaptureOf(const QString &endpoint)
{
    // Tests assign this to the fake sources' systemStatus after the bench is made, so the capture
    // appears while the runtime is already up and the next command has to notice it.
    return QJsonObject{{"active", true}, {"mode", "system"}, {"deviceId", endpoint}};
}

// The full argument set of "sessionBind", with right derived as left + 1. All five keys are
// needed: the "missing key" row leaves out only "replace" and is refused.
QJsonObject bindArgs(const QString &mix, const QString &endpoint, int left, bool replace)
{
    return QJsonObject{{"endpointId", endpoint}, {"left", left}, {"mixId", mix}, {"replace", replace}, {"right", left + 1}};
}

void storeOutputs(QSettings &stored, const QJsonArray &outputs)
{
    // The bindings are kept as JSON text under one key, not as a native settings list. Call this
    // from the setup callback of CommandBench::make, so that the value is there before the test
    // uses the runtime.
    stored.setValue("devices/bindingsV1", QString::fromUtf8(QJsonDocument(outputs).toJson(QJsonDocument::Compact)));
}

} // namespace

// Qt Test pairs each slot with the "_data" slot of the same name and runs it once per row. Apart
// from placement(), which needs no runtime, every test builds its own CommandBench, so no row sees
// bindings or settings left by another.
class TestRuntimeBindingCommands : public QObject
{
    Q_OBJECT

private slots:
    // An empty "conflict" means the placement must succeed. Only then is "expected" compared with
    // the resulting list, so in a refused row that column has no effect.
    void placement_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<OutputBindingRequest>("request");
        QTest::addColumn<QJsonArray>("expected");
        QTest::addColumn<QJsonObject>("conflict");
        const QString a = "A", b = "B";
        const auto live = [&](const QString &endpoint, int left, bool replace = false) {
            // The last flag is false for an ordinary output and true only for the monitor request
            // below. The rows show its effect: a flagged request drops the mix's binding elsewhere
            // and insists on its own id.
            return OutputBindingRequest{"binding-new", "mix-live", endpoint, left, left + 1, replace, false};
        };
        // The monitor request carries a fixed id instead of a new one, and does not ask to
        // replace, so the rows using it succeed without confirmation.
        const OutputBindingRequest monitorOnA{"binding-monitor", "mix-monitor", a, 0, 1, false, true};

        // The simplest case: nothing is in the way, so the request becomes an entry under the id
        // it brought along.
        QTest::newRow("appended to an empty list") << QJsonArray{} << live(a, 0) << QJsonArray{entry("binding-new", "mix-live", a, 0)}
                                                   << QJsonObject();
        // The request brings "binding-new", yet the result keeps "binding-old": binding a mix
        // again to the pair it already plays on must not invalidate an id that a client holds.
        QTest::newRow("the same mix keeps its id")
            << QJsonArray{entry("binding-old", "mix-live", a, 0)} << live(a, 0) << QJsonArray{entry("binding-old", "mix-live", a, 0)}
            << QJsonObject();
        // A collision needs both the same endpoint and the same pair. A/2 shares only the device
        // with A/0 and B/0 shares only the channels, so both stay, in their order, and the new
        // entry goes to the end.
        QTest::newRow("another pair is left alone")
            << QJsonArray{entry("binding-x", "mix-capture", a, 2), entry("binding-y", "mix-capture", b, 0)} << live(a, 0)
            << QJsonArray{entry("binding-x", "mix-capture", a, 2), entry("binding-y", "mix-capture", b, 0),
                          entry("binding-new", "mix-live", a, 0)}
            << QJsonObject();
        // The refusal carries the whole existing entry, so the caller can show what a confirmed
        // replacement would remove.
        QTest::newRow("another mix without replace")
            << QJsonArray{entry("binding-x", "mix-capture", a, 0)} << live(a, 0) << QJsonArray{entry("binding-x", "mix-capture", a, 0)}
            << bindingConflict(entry("binding-x", "mix-capture", a, 0), "该声道对已有混音组，请明确确认替换");
        // With "replace" the old entry disappears and the new one comes under its own id; the id
        // of another mix's binding is not inherited.
        QTest::newRow("another mix replaced")
            << QJsonArray{entry("binding-x", "mix-capture", a, 0)} << live(a, 0, true)
            << QJsonArray{entry("binding-new", "mix-live", a, 0)} << QJsonObject();
        // "mix-gone" is not in the set of mixes that placement() passes in. A binding of a mix
        // that no longer exists protects nothing, so it is dropped although "replace" is false.
        QTest::newRow("a stale mix goes without asking")
            << QJsonArray{entry("binding-x", "mix-gone", a, 0)} << live(a, 0) << QJsonArray{entry("binding-new", "mix-live", a, 0)}
            << QJsonObject();
        // Two entries hold the same pair. Scanned from the front, binding-1 would match the
        // requested mix first; the expected conflict names binding-2, which fixes the scan as
        // running from the end. The empty "expected" list is not compared here.
        QTest::newRow("the last entry is met first")
            << QJsonArray{entry("binding-1", "mix-live", a, 0), entry("binding-2", "mix-capture", a, 0)} << live(a, 0)
            << QJsonArray{} << bindingConflict(entry("binding-2", "mix-capture", a, 0), "该声道对已有混音组，请明确确认替换");
        // The monitor's old entry on B/0 goes even though the request is for A/0, since the
        // monitor plays in one place. It is appended anew rather than edited, so binding-z moves
        // to the front.
        QTest::newRow("the monitor moves")
            << QJsonArray{entry("binding-monitor", "mix-monitor", b, 0), entry("binding-z", "mix-live", b, 2)} << monitorOnA
            << QJsonArray{entry("binding-z", "mix-live", b, 2), entry("binding-monitor", "mix-monitor", a, 0)} << QJsonObject();
        // The counterpart of "the same mix keeps its id": mix and pair match here too, but the
        // flagged request replaces "binding-old" with the fixed monitor id.
        QTest::newRow("the monitor takes no other id")
            << QJsonArray{entry("binding-old", "mix-monitor", a, 0)} << monitorOnA
            << QJsonArray{entry("binding-monitor", "mix-monitor", a, 0)} << QJsonObject();
    }

    // Runs the placement alone, on plain JSON, with no runtime, settings or devices behind it.
    void placement()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(OutputBindingRequest, request);
        QFETCH(QJsonArray, expected);
        QFETCH(QJsonObject, conflict);
        // The mixes that count as existing. Entries naming any other mix are stale to the
        // placement, which the "mix-gone" row relies on.
        const QSet<QString> mixes{"mix-monitor", "mix-live", "mix-capture"};
        // The list is edited in place and the return value is only the refusal, empty on success.
        // QFETCH gives a local copy, so the edit does not reach the table.
        const std::optional<QJsonObject> refusal = placeOutputBinding(outputs, request, mixes);
        QCOMPARE(refusal.value_or(QJsonObject()), conflict);
        if (!refusal)
            QVERIFY2(outputs == expected, qPrintable(compact(outputs)));
    }

    // An empty "reply" marks a row that must succeed. Such a reply cannot be written out in the
    // table, because the binding id is generated, so sessionBind() checks its parts instead.
    void sessionBind_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("preview");
        QTest::addColumn<QJsonObject>("reply");
        const QString headphones = endpointOf("headphones");
        const QString speakers = endpointOf("speakers");
        QTest::newRow("bound") << bindArgs("mix-live", speakers, 0, false) << QJsonObject() << QJsonObject();
        QTest::newRow("missing key") << QJsonObject{{"endpointId", speakers}, {"left", 0}, {"mixId", "mix-live"}, {"right", 1}}
                                     << QJsonObject() << result(false, "输出绑定参数无效");
        // The number 1 is not taken for true: a confirmation that removes another output has to be
        // a JSON boolean. It gets its own text, apart from the one for a wrong set of keys.
        QTest::newRow("replace not a bool") << QJsonObject{{"endpointId", speakers}, {"left", 0}, {"mixId", "mix-live"}, {"replace", 1}, {"right", 1}}
                                            << QJsonObject() << result(false, "替换输出需明确布尔确认");
        // The id is formed like the others but is not in the bench inventory, so it is the lookup
        // that refuses it and not the format.
        QTest::newRow("unknown endpoint") << bindArgs("mix-live", endpointOf("radio"), 0, false) << QJsonObject()
                                          << result(false, "所选输出设备当前不可用");
        // CommandBench attaches no engine by itself, so this row runs with audio stopped, which is
        // the state the refusal text speaks of.
        QTest::newRow("virtual slot without engine") << bindArgs("mix-live", "zolv-endpoint:mix2", 0, false) << QJsonObject()
                                                     << result(false, "虚拟槽仅用于正式输出；请先启动音频设备");
        QTest::newRow("unknown mix") << bindArgs("mix-nothing", speakers, 0, false) << QJsonObject() << result(false, "混音组不存在");
        // A stored preview has only an endpoint and a pair. In the conflict it is reported in the
        // form of a binding, with the id "binding-preview" and the mix it plays, so clients can
        // read both kinds of conflict alike.
        const QJsonObject preview{{"endpointId", headphones}, {"left", 0}, {"right", 1}};
        QTest::newRow("pair used by the preview")
            << bindArgs("mix-live", headphones, 0, false) << preview
            << QJsonObject{{"ok", false}, {"code", "bindingConflict"}, {"error", "该声道对用于本机监听，确认后改为正式混音输出"},
                           {"existing", QJsonObject{{"id", "binding-preview"}, {"mixId", "mix-monitor"}, {"endpointId", headphones},
                                                    {"left", 0}, {"right", 1}}}};
        // Same collision, but confirmed: the preview gives up the pair, and sessionBind() then
        // expects an empty preview output beside the new binding.
        QTest::newRow("preview replaced") << bindArgs("mix-live", headphones, 0, true) << preview << QJsonObject();
    }

    // A capture of the system playback of the device a new binding plays on would record the
    // engine's own output: the binding is refused and nothing changes. Another device is fine.
    void bindingOntoACapturedDeviceIsRefused()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // Set after make(), so the runtime started without the capture and has to look at the
        // status when the command comes.
        bench.fakes().externalSources->meters.systemStatus = systemCaptureOf(endpointOf("speakers"));
        QCOMPARE(bench.run("sessionBind", bindArgs("mix-live", endpointOf("speakers"), 0, false)), result(false, kFeedback));
        QCOMPARE(runtime.outputBindings(), QJsonArray());
        // A persisted routing change writes this scene key, as the successful rows of
        // sessionBind() show. Its absence tells that the refused command did not get as far as
        // storing anything.
        QVERIFY(!bench.stored("devices/inputBindingsSceneV1").isValid());
        // The capture of the speakers is still active here. Only the target differs, which shows
        // that the refusal depends on the recorded device and not on a capture running at all.
        QCOMPARE(bench.run("sessionBind", bindArgs("mix-live", endpointOf("headphones"), 0, false)).value("ok"), QJsonValue(true));
        QCOMPARE(runtime.outputBindings().size(), 1);
    }

    // A preview of its own on the device whose playback the system source records would feed the
    // engine's output back into its capture: refused, and nothing of the bindings or the preview
    // changes. Following the monitor on another device is fine.
    void previewOntoACapturedDeviceIsRefused()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        bench.fakes().externalSources->meters.systemStatus = systemCaptureOf(endpointOf("headphones"));
        const QJsonObject args{{"endpointId", endpointOf("headphones")}, {"left", 0}, {"mixId", "mix-live"}, {"replace", false}, {"right", 1}};
        QCOMPARE(bench.run("previewSelect", args), result(false, kFeedback));
        QCOMPARE(runtime.previewOutput(), QJsonObject());
        // The request named "mix-live". The mix still being the monitor's shows that the check
        // comes before the preview mix is switched, not only before the endpoint is.
        QCOMPARE(runtime.previewMixId(), QStringLiteral("mix-monitor"));
        QCOMPARE(runtime.outputBindings(), QJsonArray());
        QVERIFY(!bench.stored("devices/previewOutputV1").isValid());
        // Only the endpoint changes from the refused request; mix, pair and "replace" stay the
        // same, so the device alone decides between the two answers.
        QJsonObject onSpeakers = args;
        onSpeakers.insert("endpointId", endpointOf("speakers"));
        QCOMPARE(bench.run("previewSelect", onSpeakers), result(true, QString()));
    }

    // Outputs onto the spare output that the takeover keeps muted, while audio runs: the spare is
    // given up and the captures detached once the engine has the new paths open, and only then are
    // the captures checked. A failed detach latches an audio fault.
    void outputsOntoTheMutedSpare_data()
    {
        // "detachRefusal" is the error the fake gives for the detach, "clearedOnDetach" lists the
        // sources that stop recording through it, and "error" is the expected reply text, empty
        // for success.
        QTest::addColumn<QString>("detachRefusal");
        QTest::addColumn<QStringList>("clearedOnDetach");
        QTest::addColumn<QString>("error");
        QTest::newRow("detached, then accepted") << QString() << QStringList{"system"} << QString();
        // The detach itself succeeds but the system source still records the spare, so the check
        // that follows it refuses the binding with the feedback text.
        QTest::newRow("still recording it after the detach") << QString() << QStringList() << kFeedback;
        // The detach's own error text reaches the caller unchanged. The feedback text does not
        // appear, although the capture is still active.
        QTest::newRow("detach refused") << QStringLiteral("slot busy") << QStringList() << QStringLiteral("slot busy");
    }
    void outputsOntoTheMutedSpare()
    {
        QFETCH(QString, detachRefusal);
        QFETCH(QStringList, clearedOnDetach);
        QFETCH(QString, error);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) { stored.setValue("devices/routingInitializedV1", true); });
        // The path under test needs audio marked as running. The attached engine has no threads,
        // so the fakes alone answer for devices and captures.
        bench.attachIdleEngine(true);
        const QString spare = endpointOf("speakers");
        auto &sources = *bench.fakes().externalSources;
        sources.meters.systemStatus = systemCaptureOf(spare);
        sources.detachRefusal = detachRefusal;
        sources.clearedOnDetach = clearedOnDetach;
        // The spare is described in two places: the device facts name the muted endpoint, and the
        // flag says the runtime holds it. The binding below targets exactly that endpoint.
        bench.fakes().state->facts.mutedSpareOutputId = spare;
        runtime.spareRouteFlags().held = true;

        const QJsonObject reply = bench.run("sessionBind", bindArgs("mix-live", spare, 0, false));
        QCOMPARE(reply.value("error").toString(), error);
        QCOMPARE(reply.value("ok").toBool(), error.isEmpty());
        // One detach and one gate run are expected in all three rows. The capture seen beforehand
        // must not refuse the command early, as it does for an ordinary output.
        QCOMPARE(sources.detaches, 1);
        QCOMPARE(bench.fakes().deviceWork->bindingGateRuns, 1);
        // The spare is given up before the outcome is known, so the flags change in the refused
        // rows too and do not return to held.
        QVERIFY(runtime.spareRouteFlags().releasedForRouteChange);
        QVERIFY(!runtime.spareRouteFlags().held);
        // Bindings reach the device work and the runtime's list only on success. A refusal after
        // the detach leaves both empty, even though the spare has been released.
        QCOMPARE(bench.fakes().deviceWork->appliedOutputBindings.size(), error.isEmpty() ? 1 : 0);
        QCOMPARE(runtime.outputBindings().size(), error.isEmpty() ? 1 : 0);
        // The latch separates the two refusals: a detach that failed sets it, while a capture
        // still recording after a successful detach only refuses the command.
        const bool latched = zolv::engine::ownership::flagsOf(runtime.audioOwnershipWord()) & zolv::engine::ownership::kLatched;
        QCOMPARE(latched, !detachRefusal.isEmpty());
        if (!error.isEmpty())
            return;
        // Given up once: the next change that keeps playing on it checks the captures at once.
        sources.meters.systemStatus = systemCaptureOf(spare);
        // The new target is the headphones, but the accepted binding on the speakers stays in the
        // list, and the speakers are being captured again. The whole resulting set of outputs is
        // checked, not just the added one. The unchanged counters show that no second detach was
        // tried.
        QCOMPARE(bench.run("sessionBind", bindArgs("mix-live", endpointOf("headphones"), 0, false)), result(false, kFeedback));
        QCOMPARE(sources.detaches, 1);
        QCOMPARE(bench.fakes().deviceWork->bindingGateRuns, 1);
    }

    // Refused rows must leave bindings, preview and stored scene as they were; accepted rows are
    // checked piece by piece because of the generated id.
    void sessionBind()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, preview);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        // The preview goes into the settings before the runtime is made, so it comes from the
        // store as it would after a restart and not from an earlier command.
        Runtime &runtime = bench.make([&](QSettings &stored) {
            if (!preview.isEmpty())
                stored.setValue("devices/previewOutputV1", QString::fromUtf8(QJsonDocument(preview).toJson(QJsonDocument::Compact)));
        });
        const QJsonObject answer = bench.run("sessionBind", args);
        if (!reply.isEmpty()) {
            QCOMPARE(answer, reply);
            QCOMPARE(runtime.outputBindings(), QJsonArray());
            // A conflict with the preview must not already have cleared it: the stored preview is
            // still in force after the refusal.
            QCOMPARE(runtime.previewOutput(), preview);
            QVERIFY(!bench.stored("devices/inputBindingsSceneV1").isValid());
            return;
        }
        QCOMPARE(answer.value("ok"), QJsonValue(true));
        QVERIFY(answer.value("startupRouting").isObject());
        const QJsonArray outputs = runtime.outputBindings();
        QCOMPARE(outputs.size(), 1);
        const QJsonObject bound = outputs.first().toObject();
        QVERIFY(bound.value("id").toString().startsWith("binding-"));
        // The generated part has 36 characters, the length of a UUID written with hyphens and
        // without braces, so the whole id has 8 + 36 = 44.
        QCOMPARE(bound.value("id").toString().size(), int(QStringLiteral("binding-").size() + 36));
        // The listed binding is the request without "replace", which is only a confirmation and
        // not part of the binding, plus the id. Comparing whole objects also catches any extra
        // key.
        QJsonObject expected = args;
        expected.remove("replace");
        expected.insert("id", bound.value("id"));
        QCOMPARE(bound, expected);
        // Holds for both accepted rows: in "bound" there was no preview, and in "preview replaced"
        // the binding has taken its pair.
        QCOMPARE(runtime.previewOutput(), QJsonObject());
        QCOMPARE(bench.stored("devices/inputBindingsSceneV1"), QVariant("workspace"));
    }

    // A pair that plays another mix of the document is taken only with "replace" true; the refusal
    // names the entry in the way and changes nothing.
    void aPairOfAnotherMixNeedsReplace_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("replaced");
        const QString speakers = endpointOf("speakers");
        QTest::newRow("bind") << "sessionBind" << bindArgs("mix-monitor", speakers, 0, false) << false;
        QTest::newRow("bind, replace") << "sessionBind" << bindArgs("mix-monitor", speakers, 0, true) << true;
        // "monitorSelect" names no channels. It takes the pair 0 and 1, which is the one binding-l
        // already holds on the speakers, and so meets the same conflict as "sessionBind".
        QTest::newRow("monitor") << "monitorSelect" << QJsonObject{{"endpointId", speakers}} << false;
        // An explicit false is valid and means the same as leaving the key out.
        QTest::newRow("monitor, replace false") << "monitorSelect" << QJsonObject{{"endpointId", speakers}, {"replace", false}} << false;
        QTest::newRow("monitor, replace") << "monitorSelect" << QJsonObject{{"endpointId", speakers}, {"replace", true}} << true;
    }

    void aPairOfAnotherMixNeedsReplace()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(bool, replaced);
        const QJsonObject live = entry("binding-l", "mix-live", endpointOf("speakers"), 0);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([&](QSettings &stored) { storeOutputs(stored, QJsonArray{live}); });
        const QJsonObject reply = bench.run(op, args);
        if (!replaced) {
            // The stored entry comes back whole, with its id, and the text is the same for both
            // operations.
            QCOMPARE(reply, bindingConflict(live, "该声道对已有混音组，请明确确认替换"));
            QCOMPARE(runtime.outputBindings(), QJsonArray{live});
            return;
        }
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        const QJsonArray outputs = runtime.outputBindings();
        QCOMPARE(outputs.size(), 1);
        QCOMPARE(outputs.first().toObject().value("mixId"), QJsonValue("mix-monitor"));
        // The pair changed to another mix, so the old id must not live on: a client still holding
        // "binding-l" would otherwise address a different output.
        QVERIFY(outputs.first().toObject().value("id") != QJsonValue("binding-l"));
    }

    // The same mix on the same pair again: the binding keeps its id.
    void rebindKeepsTheId()
    {
        // The second call succeeds with "replace" false, since a pair already playing the same mix
        // is no conflict. Comparing the whole list also shows that no duplicate entry was added.
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const QJsonObject args = bindArgs("mix-live", endpointOf("speakers"), 0, false);
        QCOMPARE(bench.run("sessionBind", args).value("ok"), QJsonValue(true));
        const QJsonArray first = runtime.outputBindings();
        QCOMPARE(bench.run("sessionBind", args).value("ok"), QJsonValue(true));
        QCOMPARE(runtime.outputBindings(), first);
    }

    void persistenceFailureKeepsTheBinding()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // Startup may already have synced, so the failure is set relative to the current count:
        // after 3 syncs, number 4 is the first to fail. Setting it before make() could break the
        // startup instead of the command.
        bench.fakes().settings->failingSyncFrom = bench.fakes().settings->syncCount + 1;
        QCOMPARE(bench.run("sessionBind", bindArgs("mix-live", endpointOf("speakers"), 0, false)),
                 result(false, kRoutingWriteFailedText));
        // The reply says failure, yet the binding is there. A caller must not read "ok" false as
        // "nothing changed" when the text is the one for a failed write.
        QCOMPARE(runtime.outputBindings().size(), 1);
    }

    // "left" is the number of bindings remaining out of the two seeded, and "automaticMonitor" is
    // the endpoint the runtime must still remember as its own choice of monitor.
    void sessionUnbind_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("left");
        QTest::addColumn<QString>("automaticMonitor");
        const QString missing = "移除输出需要绑定标识";
        QTest::newRow("removed") << QJsonObject{{"id", "binding-x"}} << QJsonObject() << 1 << endpointOf("headphones");
        // With the monitor's binding gone, the remembered automatic endpoint goes too. Removing
        // binding-x in the row above leaves it alone.
        QTest::newRow("monitor removed") << QJsonObject{{"id", "binding-monitor"}} << QJsonObject() << 1 << QString();
        QTest::newRow("no such binding") << QJsonObject{{"id", "binding-y"}} << result(false, "输出绑定不存在") << 2 << endpointOf("headphones");
        QTest::newRow("not a string") << QJsonObject{{"id", 3}} << result(false, missing) << 2 << endpointOf("headphones");
        // A valid id does not help when another key comes with it: the argument object must hold
        // the id and nothing else, and binding-x stays.
        QTest::newRow("another key") << QJsonObject{{"id", "binding-x"}, {"x", 1}} << result(false, missing) << 2 << endpointOf("headphones");
    }

    void sessionUnbind()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(int, left);
        QFETCH(QString, automaticMonitor);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) {
            storeOutputs(stored, QJsonArray{entry("binding-monitor", "mix-monitor", endpointOf("headphones"), 0),
                                            entry("binding-x", "mix-live", endpointOf("speakers"), 0)});
            stored.setValue("devices/automaticMonitorEndpointV1", endpointOf("headphones"));
        });
        const QJsonObject answer = bench.run("sessionUnbind", args);
        if (reply.isEmpty())
            QCOMPARE(answer.value("ok"), QJsonValue(true));
        else
            QCOMPARE(answer, reply);
        QCOMPARE(runtime.outputBindings().size(), left);
        QCOMPARE(runtime.automaticMonitorEndpoint(), automaticMonitor);
    }

    // The "headphones" column replaces the headphones of the bench inventory, so each row decides
    // which properties the selected device reports.
    void monitorSelect_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("headphones");
        QTest::addColumn<QJsonObject>("reply");
        const QString headphones = endpointOf("headphones");
        const QJsonObject plain = zolv::testing::endpoint(headphones, "Headphones");
        // The revision is written relative to the binding revision now.
        const auto routing = [](double revision) {
            return QJsonObject{{"intent", "replace"}, {"replaceRoles", QJsonArray{"monitor"}}, {"revision", revision}};
        };
        QTest::newRow("selected") << QJsonObject{{"endpointId", headphones}} << plain << QJsonObject();
        QTest::newRow("selected with a current routing") << QJsonObject{{"endpointId", headphones}, {"routing", routing(0)}} << plain
                                                         << QJsonObject();
        // The offset -1 makes a revision one behind the current one: at binding revision 5 the
        // request carries 4 and is refused as out of date.
        QTest::newRow("stale routing") << QJsonObject{{"endpointId", headphones}, {"routing", routing(-1)}} << plain
                                       << result(false, "监听选择已过期，请刷新后重试");
        // The revision is current here, so it is the "automatic" mark alone that has this routing
        // refused, with the same text as a stale one.
        QJsonObject automatic = routing(0);
        automatic.insert("automatic", true);
        QTest::newRow("automatic routing") << QJsonObject{{"endpointId", headphones}, {"routing", automatic}} << plain
                                           << result(false, "监听选择已过期，请刷新后重试");
        QTest::newRow("another key") << QJsonObject{{"endpointId", headphones}, {"mixId", "mix-live"}} << plain
                                     << result(false, "监听选择参数无效");
        QTest::newRow("replace not a bool") << QJsonObject{{"endpointId", headphones}, {"replace", "yes"}} << plain
                                            << result(false, "替换监听输出需明确布尔确认");
        QTest::newRow("a virtual output") << QJsonObject{{"endpointId", headphones}} << zolv::testing::with(plain, R"({"virtual": true})")
                                          << result(false, "主监听请选择耳机或扬声器");
        QTest::newRow("a recording cable") << QJsonObject{{"endpointId", headphones}}
                                           << zolv::testing::with(plain, R"({"recordingEndpointNativeId": "rec"})")
                                           << result(false, "主监听请选择耳机或扬声器");
        // A flag that is present but null counts as unknown and is refused, while the next row
        // shows that a missing flag is accepted. The two must not be treated alike.
        QTest::newRow("software, unknown") << QJsonObject{{"endpointId", headphones}}
                                           << zolv::testing::with(plain, R"({"softwareEnumerated": null})")
                                           << result(false, "主监听请选择耳机或扬声器");
        QTest::newRow("software flag absent") << QJsonObject{{"endpointId", headphones}}
                                              << zolv::testing::with(plain, "{}", {"softwareEnumerated"}) << QJsonObject();
        QTest::newRow("blocked") << QJsonObject{{"endpointId", headphones}} << zolv::testing::with(plain, R"({"monitorBlocked": true})")
                                 << result(false, "主监听请选择耳机或扬声器");
        // The headphones are a plain device here, but the request names a virtual slot. It gets
        // the slot's own refusal, not the text about unsuitable devices.
        QTest::newRow("a virtual slot") << QJsonObject{{"endpointId", "zolv-endpoint:live"}} << plain
                                        << result(false, "虚拟槽仅用于正式输出；请先启动音频设备");
    }

    void monitorSelect()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, headphones);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make({}, {}, fixture::benchInventory(headphones));
        if (args.contains("routing")) {
            QJsonObject routing = args.value("routing").toObject();
            // Turns the offset of the table into an absolute revision, read after the runtime is
            // ready. Absolute numbers in the table would depend on how often startup changes the
            // bindings.
            routing.insert("revision", double(runtime.bindingRevision()) + routing.value("revision").toDouble());
            args.insert("routing", routing);
        }
        const QJsonObject answer = bench.run("monitorSelect", args);
        if (!reply.isEmpty()) {
            QCOMPARE(answer, reply);
            QCOMPARE(runtime.outputBindings(), QJsonArray());
            return;
        }
        QCOMPARE(answer.value("ok"), QJsonValue(true));
        QVERIFY(answer.value("startupRouting").isObject());
        // The request gave only an endpoint; the fixed id, the monitor mix and the pair 0 and 1
        // are filled in by the command.
        QCOMPARE(runtime.outputBindings(), QJsonArray{entry("binding-monitor", "mix-monitor", endpointOf("headphones"), 0)});
        // Besides the binding, the choice itself is remembered together with a hold time. Both are
        // set by a successful selection.
        QCOMPARE(runtime.routingState().monitorSelection.value_or(QString()), endpointOf("headphones"));
        QVERIFY(runtime.routingState().monitorSelectionHoldUntilNs > 0);
        QCOMPARE(bench.stored("devices/inputBindingsSceneV1"), QVariant("workspace"));
    }

    // The user picks the monitor the engine chose and already plays on: it only becomes theirs.
    void confirmingTheAutomaticMonitor_data()
    {
        // "internal" is passed on to the dispatcher, and is the only difference between the two
        // rows: the same request means a confirmation from the user but not from the engine.
        QTest::addColumn<bool>("internal");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("the user confirms") << false << true;
        QTest::newRow("the engine's own replay selects") << true << false;
    }

    void confirmingTheAutomaticMonitor()
    {
        QFETCH(bool, internal);
        QFETCH(bool, confirmed);
        const QString headphones = endpointOf("headphones");
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([&](QSettings &stored) {
            storeOutputs(stored, QJsonArray{entry("binding-monitor", "mix-monitor", headphones, 0)});
            stored.setValue("devices/automaticMonitorEndpointV1", headphones);
        });
        // Taken after startup, so the comparison below counts only what the command does.
        const quint64 revision = runtime.bindingRevision();
        const QJsonObject reply = bench.run("monitorSelect", QJsonObject{{"endpointId", headphones}}, internal);
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QVERIFY(reply.value("startupRouting").isObject());
        // An empty automatic endpoint is what makes the monitor the user's own. After the engine's
        // replay it has to stay, or the engine's choice would pass for the user's.
        QCOMPARE(runtime.automaticMonitorEndpoint(), confirmed ? QString() : headphones);
        // A confirmation counts as a binding change although the same device keeps playing. The
        // replay leaves the revision alone, so routings a client already holds do not become stale
        // through it.
        QCOMPARE(runtime.bindingRevision(), revision + (confirmed ? 1 : 0));
        QCOMPARE(bench.stored("devices/automaticMonitorEndpointV1").toString(), confirmed ? QString() : headphones);
        // A confirmation writes only its own key; a selection persists the routing.
        QCOMPARE(!bench.stored("devices/inputBindingsSceneV1").isValid(), confirmed);
    }

    // "preview" and "outputs" describe the state after the command. Every row starts with mix-live
    // bound to the speakers, so "outputs" is 1 unless that binding is replaced.
    void previewSelect_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QJsonObject>("preview");
        QTest::addColumn<int>("outputs");
        const QString speakers = endpointOf("speakers");
        // The left channel is taken as a JSON value, and right is computed from its integer form,
        // so left 2 asks for channels 2 and 3.
        const auto args = [](const QString &endpoint, const QString &mix, const QJsonValue &left, bool replace) {
            return QJsonObject{{"endpointId", endpoint}, {"left", left}, {"mixId", mix}, {"replace", replace}, {"right", left.toInt() + 1}};
        };
        const QString headphones = endpointOf("headphones");
        const QJsonObject onHeadphones{{"endpointId", headphones}, {"left", 0}, {"right", 1}};
        QTest::newRow("own endpoint") << args(headphones, "mix-live", 0, false) << QJsonObject() << onHeadphones << 1;
        // The speakers have two channels.
        QTest::newRow("own endpoint, pair it lacks") << args(speakers, "mix-live", 2, false)
                                                     << result(false, "监听设备没有该声道对") << QJsonObject() << 1;
        // An empty endpoint means that the preview has no device of its own and plays where the
        // monitor does. The preview output therefore stays empty although the command succeeds,
        // and only the mix changes.
        QTest::newRow("follows the monitor") << args("", "mix-live", 0, false) << QJsonObject() << QJsonObject() << 1;
        // While following, the pair belongs to the monitor, so only 0 and 1 are accepted; asking
        // for 2 and 3 is refused rather than ignored.
        QTest::newRow("follows with another pair") << args("", "mix-live", 2, false)
                                                   << result(false, "跟随主监听时使用其原有声道对") << QJsonObject() << 1;
        // Two things are wrong here: the mix is unknown, and the speakers lack channels 2 and 3.
        // The expected text names the mix, which fixes the order of the two checks.
        QTest::newRow("unknown mix") << args(speakers, "mix-x", 2, false) << result(false, "监听混音组不存在") << QJsonObject() << 1;
        QTest::newRow("follows the monitor, unknown mix") << args("", "absent", 0, false) << result(false, "监听混音组不存在")
                                                          << QJsonObject() << 1;
        QTest::newRow("absent endpoint") << args(endpointOf("radio"), "mix-live", 0, false)
                                         << result(false, "请选择当前存在的本机监听设备") << QJsonObject() << 1;
        QTest::newRow("replace not a bool") << QJsonObject{{"endpointId", speakers}, {"left", 0}, {"mixId", "mix-live"}, {"replace", 0}, {"right", 1}}
                                            << result(false, "监听选择参数无效") << QJsonObject() << 1;
        // The existing output plays the very mix the preview asks for, and it is still a conflict:
        // what collides is the use of the pair as output or as preview, not the mix.
        QTest::newRow("pair used by an output")
            << args(speakers, "mix-live", 0, false)
            << previewConflict(entry("binding-x", "mix-live", speakers, 0)) << QJsonObject() << 1;
        // The confirmed preview removes the output binding from the pair, which leaves no outputs
        // at all.
        QTest::newRow("output replaced") << args(speakers, "mix-live", 0, true) << QJsonObject()
                                         << QJsonObject{{"endpointId", speakers}, {"left", 0}, {"right", 1}} << 0;
    }

    void previewSelect()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(QJsonObject, preview);
        QFETCH(int, outputs);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) {
            storeOutputs(stored, QJsonArray{entry("binding-x", "mix-live", endpointOf("speakers"), 0)});
        });
        const QJsonObject answer = bench.run("previewSelect", args);
        QCOMPARE(answer, reply.isEmpty() ? result(true, QString()) : reply);
        QCOMPARE(runtime.previewOutput(), preview);
        QCOMPARE(runtime.outputBindings().size(), outputs);
        // The mix moves only together with a successful command; a refused one leaves the monitor
        // mix, even where the requested mix was valid.
        QCOMPARE(runtime.previewMixId(), reply.isEmpty() ? QStringLiteral("mix-live") : QStringLiteral("mix-monitor"));
        QVERIFY(!runtime.mixSettings().previewLive);
    }

    // "inputs" is the full list expected afterwards. Refused rows repeat the seeded microphone
    // binding, so a refusal that still changed something would show.
    void inputBinding_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QJsonArray>("inputs");
        const QString mic = endpointOf("mic");
        const QJsonObject micBinding{{"endpointId", mic}, {"left", 0}, {"right", 1}, {"sourceId", "source-mic"}};
        // The same two channels swapped. An input may take its right channel from the lower
        // number, so no code may assume right to be left + 1 here.
        const QJsonObject otherPair{{"endpointId", mic}, {"left", 1}, {"right", 0}, {"sourceId", "source-mic"}};
        // The list still has one entry: binding a source again replaces its binding instead of
        // adding a second one.
        QTest::newRow("bound again on another pair") << "sourceInputBind" << otherPair << QJsonObject() << QJsonArray{otherPair};
        QTest::newRow("unbound") << "sourceInputUnbind" << QJsonObject{{"sourceId", "source-mic"}} << QJsonObject() << QJsonArray{};
        // The endpoint and the channels are missing as well, but the answer is about the source,
        // so that is checked first.
        QTest::newRow("empty source") << "sourceInputBind" << QJsonObject{{"sourceId", ""}} << result(false, "请选择物理音源")
                                      << QJsonArray{micBinding};
        QTest::newRow("absent input") << "sourceInputBind"
                                      << QJsonObject{{"endpointId", endpointOf("radio")}, {"left", 0}, {"right", 1}, {"sourceId", "source-mic"}}
                                      << result(false, "请选择当前可用的输入设备") << QJsonArray{micBinding};
        // The speakers are present in the inventory, only on the output side. The lookup must
        // search the inputs alone.
        QTest::newRow("an output as input") << "sourceInputBind"
                                            << QJsonObject{{"endpointId", endpointOf("speakers")}, {"left", 0}, {"right", 1}, {"sourceId", "source-mic"}}
                                            << result(false, "请选择当前可用的输入设备") << QJsonArray{micBinding};
        QTest::newRow("not a device source") << "sourceInputBind"
                                             << QJsonObject{{"endpointId", mic}, {"left", 0}, {"right", 1}, {"sourceId", "source-music"}}
                                             << result(false, "物理音源不存在") << QJsonArray{micBinding};
        QTest::newRow("unbind with more") << "sourceInputUnbind" << QJsonObject{{"sourceId", "source-mic"}, {"x", 1}}
                                          << result(false, "解除输入参数无效") << QJsonArray{micBinding};
        QTest::newRow("nothing to unbind") << "sourceInputUnbind" << QJsonObject{{"sourceId", "source-other"}}
                                           << result(false, "输入绑定不存在") << QJsonArray{micBinding};
    }

    void inputBinding()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(QJsonArray, inputs);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) {
            stored.setValue("devices/inputBindingsV1",
                            compact(QJsonArray{QJsonObject{{"endpointId", endpointOf("mic")}, {"left", 0}, {"right", 1}, {"sourceId", "source-mic"}}}));
        });
        const quint64 revision = runtime.bindingRevision();
        const QJsonObject answer = bench.run(op, args);
        QCOMPARE(answer, reply.isEmpty() ? result(true, QString()) : reply);
        QCOMPARE(runtime.inputBindings(), inputs);
        // The revision moves by exactly one on success and not at all on a refusal, so a client
        // comparing revisions sees real changes only.
        QCOMPARE(runtime.bindingRevision(), revision + (reply.isEmpty() ? 1 : 0));
        QCOMPARE(bench.stored("devices/inputBindingsSceneV1").isValid(), reply.isEmpty());
    }

    // With routing set up, every binding operation stores the routing keys in one batch; a store
    // that fails leaves the applied change in force and says so.
    void routingKeysStored_data()
    {
        // "key" is the setting that must hold the changed list or preview; routingKeysStored()
        // uses it to choose the live value to compare with as well.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("storeFails");
        const QJsonObject bind = bindArgs("mix-live", endpointOf("speakers"), 0, false);
        const QJsonObject monitor{{"endpointId", endpointOf("headphones")}};
        const QJsonObject preview{{"endpointId", endpointOf("speakers")}, {"left", 0}, {"mixId", "mix-live"}, {"replace", false}, {"right", 1}};
        const QJsonObject input{{"endpointId", endpointOf("mic")}, {"left", 1}, {"right", 0}, {"sourceId", "source-mic"}};
        QTest::newRow("bind") << "sessionBind" << bind << "devices/bindingsV1" << false;
        QTest::newRow("monitor") << "monitorSelect" << monitor << "devices/bindingsV1" << false;
        QTest::newRow("preview") << "previewSelect" << preview << "devices/previewOutputV1" << false;
        QTest::newRow("input") << "sourceInputBind" << input << "devices/inputBindingsV1" << false;
        QTest::newRow("bind, store fails") << "sessionBind" << bind << "devices/bindingsV1" << true;
        QTest::newRow("input, store fails") << "sourceInputBind" << input << "devices/inputBindingsV1" << true;
    }

    void routingKeysStored()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, key);
        QFETCH(bool, storeFails);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make([](QSettings &stored) { stored.setValue("devices/routingInitializedV1", true); });
        // Set after make() for the same reason as in persistenceFailureKeepsTheBinding(): the
        // command's own sync has to be the one that fails.
        if (storeFails)
            bench.fakes().settings->failingSyncFrom = bench.fakes().settings->syncCount + 1;
        const QJsonObject reply = bench.run(op, args);
        // Text that is missing or does not parse becomes a JSON null. The detour through a variant
        // gives arrays and objects the same value type, so one comparison serves bindings and
        // preview alike.
        const QJsonValue stored = QJsonDocument::fromJson(bench.stored(key).toByteArray()).isNull()
            ? QJsonValue()
            : QJsonValue::fromVariant(QJsonDocument::fromJson(bench.stored(key).toByteArray()).toVariant());
        // The runtime's own state for the key under test. An unlisted key would fall through to
        // the input bindings, so a new row with another key needs its own branch.
        const QJsonValue live = key == "devices/bindingsV1"         ? QJsonValue(runtime.outputBindings())
                                : key == "devices/previewOutputV1" ? QJsonValue(runtime.previewOutput())
                                                                   : QJsonValue(runtime.inputBindings());
        // The change is in force either way.
        QVERIFY(live != QJsonValue(QJsonArray()) && live != QJsonValue(QJsonObject()));
        if (storeFails) {
            QCOMPARE(reply.value("ok"), QJsonValue(false));
            QVERIFY(!reply.value("error").toString().isEmpty());
            // The store must not hold the new state after a failed write, while the line above has
            // shown that the runtime does.
            QVERIFY(stored != live);
            return;
        }
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson());
        QCOMPARE(stored, live);
        // The preview is spread over two keys: the output holds only the endpoint and the pair,
        // and the mix is stored separately.
        if (op == "previewSelect")
            QCOMPARE(bench.stored("devices/previewMixV1").toString(), QStringLiteral("mix-live"));
        // The pending mark must not outlast a successful write; the key has to be absent, not
        // merely false.
        QVERIFY(!bench.fakes().settings->contains("devices/routingWritePendingV1"));
    }

private:
    // Outside the private slots, so Qt Test does not take it for a test. It gives the preview's
    // conflict the same shape as a binding conflict, with the preview's own question as the text.
    static QJsonObject previewConflict(const QJsonObject &existing)
    {
        return bindingConflict(existing, "该声道对用于正式混音输出，确认后改为本机监听");
    }
};

} // namespace test_runtime_binding_commands

// Starts a core application without a GUI; its event loop is what the bench's wait for a ready
// inventory runs on. The moc include after it is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(test_runtime_binding_commands::TestRuntimeBindingCommands)
#include "test_runtime_binding_commands.moc"
