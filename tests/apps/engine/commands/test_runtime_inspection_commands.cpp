// Inspection, audition, duck inspection, the session snapshot, the version-5 preset and the A/B
// comparison through the dispatcher over the seam fakes, with audio stopped (or an engine object
// that never started where a row needs one to exist).

#include "command_bench.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/engine_data.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/session_document_edits.h"

#include <QJsonDocument>

namespace test_runtime_inspection_commands {

using namespace zolv::engine;
using fixture::result;

namespace {

// The default session with a chain on the microphone's channel: an equaliser, a de-esser, a
// denoiser, a free equaliser and a voice changer that is switched off.
QJsonObject documentWithChain()
{
    using zolv::session::makeEffectRecord;
    QJsonObject document = zolv::session::defaultSessionDocument();
    // The voice changer is in the chain but disabled, which lets the audition rows reach the
    // refusal that asks for it to be enabled first. The other four effects keep the enabled state
    // makeEffectRecord gives them.
    QJsonObject changer = makeEffectRecord("vc-1", "voicechanger");
    changer.insert("enabled", false);
    const QJsonArray chain{makeEffectRecord("eq-1", "equalizer"), makeEffectRecord("ds-1", "deesser"),
                           makeEffectRecord("dn-1", "denoise"), makeEffectRecord("feq-1", "free.equalizer8"), changer};
    // Inserting under an existing key replaces its value, so the microphone channel ends up with
    // exactly this chain, in this order, whatever effects the default document gave it.
    fixture::editEntry(document, "channels", "channel-mic", [&](QJsonObject &channel) { channel.insert("effects", chain); });
    return document;
}

// Looks through the channels only and returns a copy of the first effect with this id. An effect
// that sits on a mix is not found.
QJsonObject effectIn(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &channel : document.value("channels").toArray())
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
            if (effect.toObject().value("id").toString() == id)
                return effect.toObject();
    // An unknown id gives an empty object, and two empty objects compare equal, so a caller should
    // know that the effect exists before it compares two results.
    return {};
}

} // namespace

// Qt Test runs the private slots on one object, and a slot with a matching _data slot runs once
// per row. State must therefore not be carried from row to row: the tests begin by asking
// chainRuntime for a runtime and then set up what they need themselves.
class TestRuntimeInspectionCommands : public QObject
{
    Q_OBJECT

private:
    fixture::CommandBench m_bench;

    // Makes a runtime through the bench and applies the document with the chain. The optional
    // setup receives the stored settings, which is how a test chooses values such as the
    // microphone mute. The reference belongs to the bench, so callers must not delete it.
    Runtime &chainRuntime(const std::function<void(QSettings &)> &setup = {})
    {
        Runtime &runtime = m_bench.make(setup);
        QString error;
        // qFatal aborts the whole run. QVERIFY is no choice here, because on failure it executes a
        // plain return, which does not compile in a function that returns a reference.
        if (!runtime.applySessionGraph(documentWithChain(), error))
            qFatal("the chain was refused: %s", qPrintable(error));
        return runtime;
    }

private slots:
    void effectInspect_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // The id expected in the state after the command. The test inspects ds-1 first, so ds-1 in
        // this column means that the row must leave the inspection alone.
        QTest::addColumn<QString>("inspected");
        const auto ok = result(true, QString());
        const auto unknown = result(false, "效果器实例不存在或检查参数无效");
        const auto badView = result(false, "插件检查参数无效");
        QTest::newRow("an effect") << QJsonObject{{"id", "eq-1"}} << ok << "eq-1";
        // An empty id is a valid request that closes the inspection, not an error.
        QTest::newRow("nothing") << QJsonObject{{"id", ""}} << ok << "";
        QTest::newRow("unknown effect") << QJsonObject{{"id", "nope"}} << unknown << "ds-1";
        QTest::newRow("not a string") << QJsonObject{{"id", 3}} << unknown << "ds-1";
        QTest::newRow("too long") << QJsonObject{{"id", QString(97, 'e')}} << unknown << "ds-1";
        QTest::newRow("another key") << QJsonObject{{"id", "eq-1"}, {"x", 1}} << unknown << "ds-1";
        // The id exists and the arguments are well formed, yet an equaliser has no plug-in
        // instance, so this refusal has a text of its own.
        QTest::newRow("plug-in view of an equaliser") << QJsonObject{{"id", "eq-1"}, {"pluginView", true}}
                                                      << result(false, "插件实例不存在") << "ds-1";
        // The number 1 is not taken for true; the JSON value has to be a real boolean.
        QTest::newRow("plug-in view not a bool") << QJsonObject{{"id", "eq-1"}, {"pluginView", 1}} << badView << "ds-1";
        // The empty id accepted above is refused as soon as pluginView is present, because a
        // plug-in view always needs an effect.
        QTest::newRow("plug-in view without id") << QJsonObject{{"id", ""}, {"pluginView", false}} << badView << "ds-1";
        // Accepted, but the inspection stays on ds-1: a request that carries pluginView does not
        // move it, even when it names another effect.
        QTest::newRow("plug-in view closed") << QJsonObject{{"id", "eq-1"}, {"pluginView", false}} << ok << "ds-1";
    }

    void effectInspect()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, inspected);
        Runtime &runtime = chainRuntime();
        // Starts from a non-empty inspection. Without it, a refusal that wrongly cleared the id
        // could not be told from one that left it alone, and the row that inspects nothing would
        // have nothing to clear.
        QCOMPARE(m_bench.run("effectInspect", QJsonObject{{"id", "ds-1"}}), result(true, QString()));
        QCOMPARE(m_bench.run("effectInspect", args), reply);
        QCOMPARE(runtime.sessionGraphState().inspectedEffectId, inspected);
    }

    // Another editor opening ends the audition of the one before; the same one keeps it.
    void inspectingAnotherEffectEndsTheAudition_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("audition");
        QTest::newRow("another effect") << "eq-1" << "";
        QTest::newRow("nothing") << "" << "";
        QTest::newRow("the same effect") << "ds-1" << "ds-1";
    }

    void inspectingAnotherEffectEndsTheAudition()
    {
        QFETCH(QString, next);
        QFETCH(QString, audition);
        Runtime &runtime = chainRuntime();
        QCOMPARE(m_bench.run("effectInspect", QJsonObject{{"id", "ds-1"}}), result(true, QString()));
        // The audition is written straight into the state, because effectAudition refuses to start
        // one while audio is stopped. Mode 2 is the one that suits a de-esser such as ds-1.
        runtime.sessionGraphState().auditionEffectId = "ds-1";
        runtime.sessionGraphState().auditionMode = 2;
        QCOMPARE(m_bench.run("effectInspect", QJsonObject{{"id", next}}), result(true, QString()));
        QCOMPARE(runtime.sessionGraphState().auditionEffectId, audition);
        // Id and mode must change together: moving to eq-1 gives an empty id and mode 0, staying
        // on ds-1 keeps the id and mode 2.
        QCOMPARE(runtime.sessionGraphState().auditionMode, audition.isEmpty() ? 0 : 2);
    }

    // The engine measures what is inspected by the hash of its id, 0 for none.
    void theEngineKeysFollowTheInspection()
    {
        chainRuntime();
        // The engine has to exist before the commands run, since the keys under test are fields of
        // its data.
        WasapiAudio &engine = m_bench.attachIdleEngine(false);
        using zolv::session::fnv1a64;
        QCOMPARE(m_bench.run("effectInspect", QJsonObject{{"id", "eq-1"}}), result(true, QString()));
        QCOMPARE(engine.data().inspectedEffectKey.load(), fnv1a64(u"eq-1"));
        QCOMPARE(m_bench.run("effectInspect", QJsonObject{{"id", ""}}), result(true, QString()));
        // The cast matters: QCOMPARE wants both sides to have the same type, and a plain 0 would
        // be an int.
        QCOMPARE(engine.data().inspectedEffectKey.load(), std::uint64_t(0));
        QCOMPARE(m_bench.run("duckInspect", QJsonObject{{"mixId", "mix-live"}, {"targetChannelId", "channel-mic"}}), result(true, QString()));
        QCOMPARE(engine.data().duckInspectMixKey.load(), fnv1a64(u"mix-live"));
        QCOMPARE(engine.data().duckInspectTargetKey.load(), fnv1a64(u"channel-mic"));
        // The mix is still named and only the target is empty, which is a valid request; the
        // target key must fall from the hash of channel-mic back to 0.
        QCOMPARE(m_bench.run("duckInspect", QJsonObject{{"mixId", "mix-live"}, {"targetChannelId", ""}}), result(true, QString()));
        QCOMPARE(engine.data().duckInspectTargetKey.load(), std::uint64_t(0));
    }

    void effectAudition_data()
    {
        QTest::addColumn<QJsonObject>("args");
        // The effect whose editor counts as open before the command, not an expected result.
        QTest::addColumn<QString>("inspected");
        QTest::addColumn<bool>("micMuted");
        QTest::addColumn<bool>("engine");
        QTest::addColumn<QJsonObject>("reply");
        const auto invalid = result(false, "试听参数无效");
        const auto unsuited = result(false, "此实例不支持该试听模式或编辑器未打开");
        const auto notRunning = result(false, "请先启动音频并绑定本机监听输出");
        // The mode is a QJsonValue so that rows can pass whole numbers, fractions and text through
        // the same helper.
        const auto args = [](const QString &id, const QJsonValue &mode) { return QJsonObject{{"id", id}, {"mode", mode}}; };
        // The one accepted row of this table: mode 0 stops an audition and must come with an empty
        // id. The next row shows that naming an effect makes the same mode invalid.
        QTest::newRow("stop without an inspection") << args("", 0) << "" << false << false << result(true, QString());
        QTest::newRow("stop names an effect") << args("eq-1", 0) << "eq-1" << false << false << invalid;
        // 2.5 lies inside the range 0 to 5, so it is refused for not being whole; rounding or
        // truncating it would start a mode nobody asked for.
        QTest::newRow("a fraction") << args("eq-1", 2.5) << "eq-1" << false << false << invalid;
        QTest::newRow("beyond 5") << args("eq-1", 6) << "eq-1" << false << false << invalid;
        QTest::newRow("a mode without an effect") << args("", 3) << "" << false << false << invalid;
        QTest::newRow("a text mode") << args("eq-1", "3") << "eq-1" << false << false << invalid;
        QTest::newRow("another key") << QJsonObject{{"id", "eq-1"}, {"mode", 3}, {"x", 1}} << "eq-1" << false << false << invalid;
        // ds-1 exists and is inspected, which leaves the mode as the only mismatch.
        QTest::newRow("denoise mode on a de-esser") << args("ds-1", 1) << "ds-1" << false << false << unsuited;
        QTest::newRow("de-esser mode on a denoiser") << args("dn-1", 2) << "dn-1" << false << false << unsuited;
        // dn-1 and mode 1 fit together, as a later row shows. The refusal comes from eq-1 being
        // the inspected effect instead.
        QTest::newRow("editor not open") << args("dn-1", 1) << "eq-1" << false << false << unsuited;
        // The state names the same unknown id as inspected, so the check for an open editor cannot
        // be what refuses it; the effect is missing from the document.
        QTest::newRow("unknown effect") << args("nope", 3) << "nope" << false << false << unsuited;
        // Being told to start audio first is the proof of a match here: the command got past the
        // checks on arguments, effect and mode and stopped only at the missing engine.
        QTest::newRow("denoise mode suits") << args("dn-1", 1) << "dn-1" << false << false << notRunning;
        QTest::newRow("de-esser mode suits") << args("ds-1", 2) << "ds-1" << false << false << notRunning;
        QTest::newRow("a free effect suits mode 3") << args("feq-1", 3) << "feq-1" << false << false << notRunning;
        QTest::newRow("an equaliser suits mode 4") << args("eq-1", 4) << "eq-1" << false << false << notRunning;
        // No engine exists in this row either, yet the reply is about the disabled effect, so that
        // check comes before the one for running audio. The muted microphone in the next row is
        // likewise reported first.
        QTest::newRow("voice changer switched off") << args("vc-1", 5) << "vc-1" << false << false
                                                    << result(false, "请先启用变声，再试听效果");
        QTest::newRow("microphone muted") << args("ds-1", 2) << "ds-1" << true << false << result(false, "静音锁定期间不能开启效果试听");
        // The same request as the row where the de-esser mode suits, but with an engine attached:
        // the reply moves on from the missing audio to the missing monitor output.
        QTest::newRow("no monitor output") << args("ds-1", 2) << "ds-1" << false << true << result(false, "没有已连接的本机监听输出");
    }

    void effectAudition()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, inspected);
        QFETCH(bool, micMuted);
        QFETCH(bool, engine);
        QFETCH(QJsonObject, reply);
        // The mute is written for every row, false included, so the result does not hang on a
        // default.
        Runtime &runtime = chainRuntime([&](QSettings &stored) { stored.setValue("safety/userMicMuted", micMuted); });
        // Set directly instead of through effectInspect, which would refuse the id "nope" that one
        // row needs here.
        runtime.sessionGraphState().inspectedEffectId = inspected;
        if (engine)
            m_bench.attachIdleEngine(true);
        QCOMPARE(m_bench.run("effectAudition", args), reply);
        // A refused audition must leave no mode behind; the state starts at 0 and has to stay
        // there.
        if (!reply.value("ok").toBool())
            QCOMPARE(runtime.sessionGraphState().auditionMode, 0);
    }

    void duckInspect_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("accepted");
        const auto args = [](const QString &mix, const QJsonValue &target) { return QJsonObject{{"mixId", mix}, {"targetChannelId", target}}; };
        QTest::newRow("a mix") << args("mix-live", "") << true;
        QTest::newRow("a mix and a sending channel") << args("mix-live", "channel-mic") << true;
        QTest::newRow("nothing") << args("", "") << true;
        // Both names exist in the document. The row is refused because the microphone channel has
        // no send to this mix, unlike mix-live above.
        QTest::newRow("a channel without a send to the mix") << args("mix-capture", "channel-mic") << false;
        QTest::newRow("a channel without a mix") << args("", "channel-mic") << false;
        QTest::newRow("an unknown mix") << args("mix-nothing", "") << false;
        QTest::newRow("a number") << args("mix-live", 3) << false;
        QTest::newRow("another key") << QJsonObject{{"mixId", "mix-live"}, {"targetChannelId", ""}, {"x", 1}} << false;
    }

    void duckInspect()
    {
        QFETCH(QJsonObject, args);
        QFETCH(bool, accepted);
        Runtime &runtime = chainRuntime();
        // No row asks for mix-monitor, so finding it afterwards proves that a refusal wrote
        // nothing, and finding an empty id in the row with no names proves that the inspection was
        // cleared.
        runtime.sessionGraphState().duckInspectMixId = "mix-monitor";
        const QJsonObject reply = m_bench.run("duckInspect", args);
        QCOMPARE(reply, accepted ? result(true, QString()) : result(false, "闪避混音或目标发送不存在"));
        QCOMPARE(runtime.sessionGraphState().duckInspectMixId, accepted ? args.value("mixId").toString() : QStringLiteral("mix-monitor"));
        if (accepted)
            QCOMPARE(runtime.sessionGraphState().duckInspectTargetId, args.value("targetChannelId").toString());
    }

    void sessionSnapshot()
    {
        Runtime &runtime = chainRuntime();
        // Unlike the inspection commands, which refuse an additional key, the snapshot takes no
        // notice of its arguments.
        const QJsonObject reply = m_bench.run("sessionSnapshot", QJsonObject{{"ignored", true}});
        // The whole object is compared, so adding a field to the reply breaks this test as surely
        // as dropping one.
        QCOMPARE(reply, (QJsonObject{{"ok", true}, {"schemaVersion", 5}, {"document", runtime.sessionDocument()}}));
        // Applying a graph must store the document as given: no field filled in, dropped or
        // reordered within an array.
        QCOMPARE(runtime.sessionDocument(), documentWithChain());
    }

    void preset_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error"); // empty: applied; "*": some refusal of the document routines
        // The plain default document, without the chain, so an applied preset differs from the
        // session in force.
        const QJsonObject preset = zolv::session::defaultSessionDocument();
        const QString needsSession = "第 5 版预设需要完整 session";
        QTest::newRow("applied") << QJsonObject{{"session", preset}, {"version", 5}} << "";
        QTest::newRow("a text session") << QJsonObject{{"session", "x"}, {"version", 5}} << needsSession;
        QTest::newRow("no session") << QJsonObject{{"version", 5}} << needsSession;
        QTest::newRow("another key") << QJsonObject{{"session", preset}, {"version", 5}, {"x", 1}} << needsSession;
        // The session is an object, so it passes the first check and is refused only when the
        // document itself is examined, where "mixes" is text. The wording belongs to those
        // routines and is left open with "*".
        QTest::newRow("an unusable session") << QJsonObject{{"session", QJsonObject{{"schema", 5}, {"mixes", "none"}}}, {"version", 5}} << "*";
        QJsonObject withoutCapture = preset;
        fixture::removeEntry(withoutCapture, "mixes", "mix-capture");
        // The bindings in force still name the removed mix: they stay stored and render nothing.
        QTest::newRow("bindings to a removed mix") << QJsonObject{{"session", withoutCapture}, {"version", 5}} << "";
    }

    void preset()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        Runtime &runtime = chainRuntime();
        // Binds the speakers to mix-capture, the mix that the last row removes, so that there is a
        // stored binding that could get lost.
        const QJsonObject bound = m_bench.run("sessionBind", QJsonObject{{"endpointId", fixture::endpointOf("speakers")}, {"left", 0},
                                                                         {"mixId", "mix-capture"}, {"replace", false}, {"right", 1}});
        QVERIFY2(bound.value("ok").toBool(), QJsonDocument(bound).toJson());
        // Taken before the edit, because the undo history needs the document to go back to.
        // Applying the edit and pushing this copy gives a history that can undo; without it, the
        // check that a preset empties the history would pass for nothing.
        const QJsonObject previous = runtime.sessionDocument();
        QJsonObject edited = previous;
        fixture::setMixGain(edited, "mix-live", -6);
        QString ignored;
        QVERIFY(runtime.applySessionGraph(edited, ignored));
        runtime.pushSessionUndo(previous);
        // An effect both documents hold, so that only the preset itself may forget its comparison.
        runtime.sessionGraphState().effectComparisons["voice-live"] = QJsonObject{{"currentIsB", true}};

        const QJsonObject reply = m_bench.run("preset", args);
        if (error.isEmpty()) {
            QCOMPARE(reply, result(true, QString()));
            // The mixes must be those of the preset, not the ones edited above.
            QCOMPARE(runtime.sessionDocument().value("mixes"), args.value("session").toObject().value("mixes"));
            QCOMPARE(runtime.routingState().sceneName, QStringLiteral("custom"));
            QVERIFY(!runtime.sessionGraphState().history.canUndo());
            QVERIFY(runtime.sessionGraphState().effectComparisons.empty());
            // The command only schedules the save; the timer being active is what shows that the
            // new scene will be written later.
            QVERIFY(m_bench.world.active(RuntimeTimer::DeferredSceneSave));
            // The binding made above stays stored, also when its mix is gone.
            bool stored = false;
            // One matching binding is enough, so other stored bindings do not disturb the check.
            for (const QJsonValue &binding : runtime.routingState().savedOutputBindings)
                stored = stored || binding.toObject().value("mixId") == QJsonValue("mix-capture");
            QVERIFY(stored);
            return;
        }
        // A refused preset must leave everything around the session as it was: the undo history,
        // the one comparison and the scene name, which is still "workspace" and not "custom".
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        if (error != "*")
            QCOMPARE(reply.value("error").toString(), error);
        else
            QVERIFY(!reply.value("error").toString().isEmpty());
        QVERIFY(runtime.sessionGraphState().history.canUndo());
        QCOMPARE(runtime.sessionGraphState().effectComparisons.size(), std::size_t(1));
        QCOMPARE(runtime.routingState().sceneName, QStringLiteral("workspace"));
    }

    // Only version 5 is handled here; any other preset goes on down the operation table.
    void presetOfAnotherVersion()
    {
        chainRuntime();
        // The empty session object would be judged by the version 5 rules if this command took it;
        // the different error text shows which handler answered.
        const QJsonObject reply = m_bench.run("preset", QJsonObject{{"session", QJsonObject()}, {"version", 4}});
        // The version 4 handler further down takes it, and knows no "session".
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", QStringLiteral("不支持的预设字段：session")}}));
    }

    // The first switch stores the effect in both slots and changes nothing; a change made in B is
    // kept in B when A is restored, and comes back with B.
    void effectComparison()
    {
        Runtime &runtime = chainRuntime();
        const QJsonObject original = effectIn(runtime.sessionDocument(), "eq-1");
        // Kept to show that the first switch does not count as a change of the document.
        const quint64 revision = runtime.sessionRevision();
        QCOMPARE(m_bench.run("effectAB", QJsonObject{{"id", "eq-1"}, {"slot", "B"}}), result(true, QString()));
        QCOMPARE(runtime.sessionRevision(), revision);
        QCOMPARE(runtime.sessionGraphState().effectComparisons.at("eq-1"),
                 (QJsonObject{{"a", original}, {"b", original}, {"currentIsB", true}}));

        // A copy: QJsonObject has value semantics, so the operation below edits only this object,
        // and the runtime sees the change when applySessionGraph is called.
        QJsonObject document = runtime.sessionDocument();
        QString error;
        QVERIFY2(zolv::session::applySessionOperation(document, "effect.update",
                                                      QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"id", "eq-1"},
                                                                  {"patch", QJsonObject{{"enabled", false}}}},
                                                      error),
                 qPrintable(error));
        QVERIFY(runtime.applySessionGraph(document, error));
        const QJsonObject changed = effectIn(runtime.sessionDocument(), "eq-1");
        QCOMPARE(changed.value("enabled"), QJsonValue(false));

        // Before A is restored, the effect as it stands has to be saved into slot B. In the other
        // order the disabled state would be overwritten and lost. Slot b thus goes from original
        // to changed, while a keeps original.
        QCOMPARE(m_bench.run("effectAB", QJsonObject{{"id", "eq-1"}, {"slot", "A"}}), result(true, QString()));
        QCOMPARE(effectIn(runtime.sessionDocument(), "eq-1"), original);
        QCOMPARE(runtime.sessionGraphState().effectComparisons.at("eq-1"),
                 (QJsonObject{{"a", original}, {"b", changed}, {"currentIsB", false}}));
        QVERIFY(runtime.sessionGraphState().history.canUndo());

        // Now the effect in force equals slot A, so the switch must bring back the disabled state
        // from slot B.
        QCOMPARE(m_bench.run("effectAB", QJsonObject{{"id", "eq-1"}, {"slot", "B"}}), result(true, QString()));
        QCOMPARE(effectIn(runtime.sessionDocument(), "eq-1"), changed);

        // Undo forgets every comparison.
        QCOMPARE(m_bench.run("sessionUndo", QJsonObject()), result(true, QString()));
        // Undo takes back just the last switch, from A to B, so the effect is again the one that
        // slot A had restored.
        QCOMPARE(effectIn(runtime.sessionDocument(), "eq-1"), original);
        QVERIFY(runtime.sessionGraphState().effectComparisons.empty());
    }

    void effectComparisonRefusals_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("unknown effect") << QJsonObject{{"id", "nope"}, {"slot", "A"}};
        QTest::newRow("slot C") << QJsonObject{{"id", "eq-1"}, {"slot", "C"}};
        // Slot names are case-sensitive: "a" is not read as "A".
        QTest::newRow("lower-case slot") << QJsonObject{{"id", "eq-1"}, {"slot", "a"}};
        QTest::newRow("no slot") << QJsonObject{{"id", "eq-1"}};
        QTest::newRow("another key") << QJsonObject{{"id", "eq-1"}, {"slot", "A"}, {"x", 1}};
    }

    void effectComparisonRefusals()
    {
        QFETCH(QJsonObject, args);
        Runtime &runtime = chainRuntime();
        const QJsonObject before = runtime.sessionDocument();
        QCOMPARE(m_bench.run("effectAB", args), result(false, "A/B 比较需要现有实例和 A 或 B 状态"));
        QCOMPARE(runtime.sessionDocument(), before);
        // An accepted first switch creates an entry even though the document stays the same, so
        // comparing the document alone would not show that a refusal left no trace.
        QVERIFY(runtime.sessionGraphState().effectComparisons.empty());
    }
};

} // namespace test_runtime_inspection_commands

// Runs the tests under a QCoreApplication, without any GUI. The moc include after it is needed
// because the Q_OBJECT class is defined in a source file, and its generated code must see that
// definition.
QTEST_GUILESS_MAIN(test_runtime_inspection_commands::TestRuntimeInspectionCommands)
#include "test_runtime_inspection_commands.moc"
