// The pure checks of the session patch: which requests are one effect's enable switch, and when a
// hosted plug-in's instance can take a switch at once or must first be prepared again.

#include "apps/engine/session_patch/plugin_toggle_readiness.h"
#include "apps/engine/session_patch/session_patch_checks.h"
#include "apps/engine/session_patch/source_transfer_document.h"
#include "fixtures/fake_plugin_hosting.h"

#include "plugin_instance_change.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_session_patch_checks {

using namespace zolv::engine;
using fixture::FakeIsolatedPlugin;

namespace {

// Malformed text, or JSON whose top level is not an object, gives an empty object here and no
// failure, so a literal in a row has to be valid JSON for the row to test what its name says.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Serves on both sides of the readiness check: `readyInstance()` stores it in the instance and
// `switchReadiness()` passes it as the expected parameters. A row that edits `i.parameters`
// therefore creates a difference between the two.
const QJsonObject kParameters{{"modulePath", "/plug-ins/Echo.vst3"}, {"latencyFrames", 0}, {"tailFrames", 0}};
// Jobs from `jobOn()` carry this number and the readiness check receives it as the current one. It
// must stay above zero, because a row subtracts 1 to get an older generation and the type is
// unsigned.
constexpr std::uint64_t kGeneration = 3;

// An instance that can take a switch: ready worker, idle control that drives it, editor closed.
PluginInstance readyInstance()
{
    PluginInstance instance;
    instance.plugin = std::make_shared<FakeIsolatedPlugin>();
    instance.parameters = kParameters;
    instance.control = std::make_shared<PluginControl>();
    // The control has to hold the very same plug-in pointer as the instance; a control with a
    // different one makes the instance not ready.
    instance.control->plugin = instance.plugin;
    // The closed editor is stated explicitly because an empty state does not count as closed.
    instance.editorState = QJsonObject{{"editorOpen", false}};
    return instance;
}

// The cast is unchecked: it holds only while `plugin` is the fake that `readyInstance()` put
// there, and must not be used after a row has reset the pointer.
FakeIsolatedPlugin &fake(PluginInstance &instance)
{
    return static_cast<FakeIsolatedPlugin &>(*instance.plugin);
}

// Builds a job that matches the instance in generation and control, so a row can spoil a single
// field afterwards. The instance needs its control in place when this is called.
std::shared_ptr<PluginJob> jobOn(PluginInstance &instance, const QString &kind)
{
    auto job = std::make_shared<PluginJob>();
    job->kind = kind;
    job->pluginGeneration = kGeneration;
    job->control = instance.control;
    return job;
}

using Change = std::function<void(PluginInstance &)>;

} // namespace

// Qt Test runs each `_data` slot first and then calls the slot of the same name once per row. Each
// row of the instance tests holds a function that alters a fresh ready instance, so rows do not
// influence one another and their order is free.
class TestSessionPatchChecks : public QObject
{
    Q_OBJECT

private slots:
    void enableToggles_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("toggle");
        // The accepted form with exactly five keys. Rows that stream this same value vary only the
        // reason, so their differing results come from the reason alone.
        const QByteArray on = R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": true}})";
        QTest::newRow("switch on") << on << "sessionRemoval" << true;
        QTest::newRow("switch off")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": false}})")
            << "sessionRemoval" << true;
        // A sixth key is accepted when it is `preparedPluginEnable`; the row with `x` shows that
        // other additions are not.
        QTest::newRow("re-issued")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": true}, "preparedPluginEnable": true})")
            << "sessionRemoval" << true;
        QTest::newRow("source transfer") << on << "sourceTransfer" << false;
        QTest::newRow("reason in another case") << on << "SessionRemoval" << false;
        QTest::newRow("a sixth key")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": true}, "x": 1})")
            << "sessionRemoval" << false;
        // The key `x` takes the place of `ownerType`, which keeps the count at five. A check that
        // merely counted keys would accept this request.
        QTest::newRow("owner type missing")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "x": "channel", "patch": {"enabled": true}})")
            << "sessionRemoval" << false;
        // The number 1 must not be converted to true: the value has to be a JSON boolean.
        QTest::newRow("enabled a number")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": 1}})")
            << "sessionRemoval" << false;
        QTest::newRow("a second patch key")
            << QByteArray(R"({"action": "effect.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": true, "name": "n"}})")
            << "sessionRemoval" << false;
        QTest::newRow("another action")
            << QByteArray(R"({"action": "send.update", "id": "e", "ownerId": "c", "ownerType": "channel", "patch": {"enabled": true}})")
            << "sessionRemoval" << false;
    }

    void enableToggles()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, reason);
        QFETCH(bool, toggle);
        QCOMPARE(isEnableToggle(parse(arguments), reason), toggle);
    }

    // Timing reports of the plug-in do not make another effect; anything else does.
    void effectsAreComparedWithoutTheirTiming()
    {
        QJsonObject reported = kParameters;
        reported.insert("latencyFrames", 512);
        reported.insert("tailFrames", 48000);
        QVERIFY(sameEffectIgnoringLatency(kParameters, reported));
        // The timing values still differ here, but the check above has shown that they do not
        // matter, so the changed path alone turns the result.
        reported.insert("modulePath", "/plug-ins/Other.vst3");
        QVERIFY(!sameEffectIgnoringLatency(kParameters, reported));
    }

    void switchReadiness_data()
    {
        // The column type must match the streamed type exactly, which is why each lambda is
        // wrapped in `Change(...)`; a bare lambda has a type of its own.
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("ready");
        QTest::newRow("ready") << Change([](PluginInstance &) {}) << true;
        QTest::newRow("parameter refresh running") << Change([](PluginInstance &i) {
            i.control->currentJob = jobOn(i, "parameterRefresh");
        }) << true;
        QTest::newRow("refresh of an old generation") << Change([](PluginInstance &i) {
            i.control->currentJob = jobOn(i, "parameterRefresh");
            // Gives 2 against the current 3, while kind and control stay those of the accepted
            // refresh.
            i.control->currentJob->pluginGeneration = kGeneration - 1;
        }) << false;
        QTest::newRow("refresh cancelled") << Change([](PluginInstance &i) {
            i.control->currentJob = jobOn(i, "parameterRefresh");
            i.control->currentJob->cancelled = true;
        }) << false;
        QTest::newRow("capture running") << Change([](PluginInstance &i) { i.control->currentJob = jobOn(i, "captureState"); })
                                         << false;
        // The job is of the kind that is tolerated while running, so it is its place in the queue
        // that makes the instance not ready.
        QTest::newRow("job queued") << Change([](PluginInstance &i) { i.control->queuedJob = jobOn(i, "parameterRefresh"); })
                                    << false;
        QTest::newRow("control busy") << Change([](PluginInstance &i) { i.control->busy = true; }) << false;
        QTest::newRow("no control") << Change([](PluginInstance &i) { i.control.reset(); }) << false;
        QTest::newRow("control drives another plug-in") << Change([](PluginInstance &i) {
            // The new fake is built just like the first one; only the identity of the pointer
            // differs.
            i.control->plugin = std::make_shared<FakeIsolatedPlugin>();
        }) << false;
        QTest::newRow("control set aside") << Change([](PluginInstance &i) {
            i.setAsideControl = std::make_shared<PluginControl>();
        }) << false;
        QTest::newRow("recovery pending") << Change([](PluginInstance &i) { i.automaticRecoveryPending = true; }) << false;
        QTest::newRow("editor open") << Change([](PluginInstance &i) { i.editorState = {{"editorOpen", true}}; }) << false;
        QTest::newRow("editor state unknown") << Change([](PluginInstance &i) { i.editorState = {}; }) << false;
        QTest::newRow("recorded fault") << Change([](PluginInstance &i) { i.error = "boom"; }) << false;
        QTest::newRow("disabled") << Change([](PluginInstance &i) { i.disabled = true; }) << false;
        QTest::newRow("replay required") << Change([](PluginInstance &i) { i.replayRequired = true; }) << false;
        QTest::newRow("held") << Change([](PluginInstance &i) {
            i.runSafety = std::make_shared<PluginRunSafety>();
            i.runSafety->markFaulted();
        }) << false;
        // A record holding 1 blocks the switch, while the next row shows that one holding 0 does
        // not; the mere presence of a record decides nothing.
        QTest::newRow("operation finished") << Change([](PluginInstance &i) {
            i.control->operationRecord = std::make_shared<std::uint8_t>(1);
        }) << false;
        QTest::newRow("operation running") << Change([](PluginInstance &i) {
            i.control->operationRecord = std::make_shared<std::uint8_t>(0);
        }) << true;
        QTest::newRow("other parameters") << Change([](PluginInstance &i) { i.parameters.insert("modulePath", "/x.vst3"); })
                                          << false;
        // Compares 64 with the expected 0 and stays ready, in line with the comparison that leaves
        // timing out.
        QTest::newRow("only the latency differs") << Change([](PluginInstance &i) { i.parameters.insert("latencyFrames", 64); })
                                                  << true;
        QTest::newRow("paused") << Change([](PluginInstance &i) { fake(i).state = 2; }) << false;
        QTest::newRow("fault reason") << Change([](PluginInstance &i) { fake(i).faultReason = 4; }) << false;
        QTest::newRow("control pipe lost") << Change([](PluginInstance &i) { fake(i).control = false; }) << false;
    }

    void switchReadiness()
    {
        QFETCH(Change, change);
        QFETCH(bool, ready);
        PluginInstance instance = readyInstance();
        change(instance);
        QCOMPARE(isReadyForEnableSwitch(instance, kParameters, kGeneration), ready);
    }

    // Unavailable is narrower than not ready: an instance can fail the readiness check and still
    // not count as unavailable, as with an absent worker that has no recorded error.
    void unavailableInstances_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("ready") << Change([](PluginInstance &) {}) << false;
        QTest::newRow("late") << Change([](PluginInstance &i) { fake(i).state = 3; }) << false;
        // `status` is captured by value because the function runs later, when the loop is over.
        // `addRow` formats the number into the name, so each row can be told apart in the output.
        for (const int status : {4, 5, 6, 8, 10, 11, 12, 13})
            QTest::addRow("status %d", status) << Change([status](PluginInstance &i) { fake(i).state = status; }) << true;
        QTest::newRow("control pipe lost") << Change([](PluginInstance &i) { fake(i).control = false; }) << true;
        QTest::newRow("disabled") << Change([](PluginInstance &i) { i.disabled = true; }) << true;
        QTest::newRow("held") << Change([](PluginInstance &i) {
            i.runSafety = std::make_shared<PluginRunSafety>();
            i.runSafety->markFaulted();
        }) << true;
        // With the worker gone, the recorded error decides: an empty one gives false, and the next
        // row sets one and gives true.
        QTest::newRow("no worker, no error") << Change([](PluginInstance &i) { i.plugin.reset(); }) << false;
        QTest::newRow("no worker, an error") << Change([](PluginInstance &i) {
            i.plugin.reset();
            i.error = "load failed";
        }) << true;
    }

    void unavailableInstances()
    {
        QFETCH(Change, change);
        QFETCH(bool, unavailable);
        PluginInstance instance = readyInstance();
        change(instance);
        QCOMPARE(isPluginInstanceUnavailable(instance), unavailable);
    }

    // The move itself, on documents the session check would not even accept: every copy of the
    // source leaves every channel and the target ends with one copy, last.
    void aTransferLeavesOneCopy()
    {
        // Channel `a` lists the source twice, `b` holds nothing else, and the target `c` already
        // has it in first place. Moving `s` to `c` turns `[s, t, s]` into `[t]`, `[s]` into `[]`
        // and `[s, t]` into `[t, s]`.
        const QJsonObject document = parse(R"({"sources": [{"id": "s"}, {"id": "t"}], "channels": [
            {"id": "a", "sourceIds": ["s", "t", "s"]}, {"id": "b", "sourceIds": ["s"]}, {"id": "c", "sourceIds": ["s", "t"]}]})");
        QJsonObject moved = document;
        QString error;
        QCOMPARE(moveSourceForTransfer(parse(R"({"sourceId": "s", "targetChannelId": "c"})"), moved, error),
                 SourceTransferChange::Changed);
        // `parse()` returns objects only, so the expected array is wrapped under a key and taken
        // out again. Arrays compare in order, which also checks that `s` comes last.
        QCOMPARE(moved.value("channels").toArray(), parse(R"({"c": [{"id": "a", "sourceIds": ["t"]}, {"id": "b", "sourceIds": []},
            {"id": "c", "sourceIds": ["t", "s"]}]})").value("c").toArray());
        // Repeating the move on its own result must report no change and leave the document equal,
        // since `c` already ends with its single copy.
        QJsonObject again = moved;
        QCOMPARE(moveSourceForTransfer(parse(R"({"sourceId": "s", "targetChannelId": "c"})"), again, error),
                 SourceTransferChange::Unchanged);
        QCOMPARE(again, moved);
    }
};

} // namespace test_session_patch_checks

// Supplies `main` with an application object that needs no display. The generated moc source is
// included below it because the `Q_OBJECT` class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(test_session_patch_checks::TestSessionPatchChecks)
#include "test_session_patch_checks.moc"
