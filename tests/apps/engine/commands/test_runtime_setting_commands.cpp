// "set", "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode" through the dispatcher
// over the seam fakes: the replies, the mix settings they leave, the settings keys each writes, store
// failures that keep the applied change, and the engine's monitor volume.

#include "command_bench.h"

#include "core/audio/engine/engine_data.h"

#include <QJsonDocument>

namespace test_runtime_setting_commands {

using namespace zolv::engine;
using fixture::result;

namespace {

using Keys = QVariantMap;
using fixture::MixCheck;
// Operations with their arguments, run in order.
using Steps = QList<QPair<QString, QJsonObject>>;

// The keys a "set" in this test may write. set() walks the whole list on each row, so a key the
// row doesn't name has to be absent, and a write to an unrelated key fails the row.
const QStringList kSetKeys{QStringLiteral("input/noiseGateEnabledV1"), QStringLiteral("input/noiseGateThresholdV1"),
                           QStringLiteral("safety/userMicMuted"), QStringLiteral("devices/previewLiveV1")};

// Takes a QJsonValue so that a row can pass a value of the wrong type on purpose, such as the
// number 1 for a path that wants a bool.
QJsonObject setOf(const QString &path, const QJsonValue &value)
{
    return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("value"), value}};
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Each test with a matching _data slot runs once per row, and each run builds its own
// CommandBench, so neither settings nor engine state carry over from one row to the next.
class TestRuntimeSettingCommands : public QObject
{
    Q_OBJECT

private slots:
    // "micMutedBefore" is seeded into the store before the runtime is made. "keys" lists each
    // settings key that has to hold a new value afterwards, and "holds" is a predicate run on the
    // mix settings the command leaves.
    void set_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("micMutedBefore");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<Keys>("keys");
        QTest::addColumn<MixCheck>("holds");
        using Mix = zolv::session::MixSettings;
        const auto ok = result(true, QString());

        // Switching the gate off stores the pair: the switch as false and the threshold the
        // runtime already had, -45.
        QTest::newRow("noise gate off") << setOf("microphoneNoiseGate", false) << false << ok
                                        << Keys{{"input/noiseGateEnabledV1", false}, {"input/noiseGateThresholdV1", -45.0}}
                                        << MixCheck([](const Mix &m) { return !m.microphoneNoiseGate; });
        // The reverse case of the row above: only the threshold was sent, yet the switch is stored
        // with it as true. Comparing floats with == is fine here because -50 has an exact float
        // value.
        QTest::newRow("noise gate threshold") << setOf("microphoneNoiseGateThresholdDb", -50) << false << ok
                                              << Keys{{"input/noiseGateEnabledV1", true}, {"input/noiseGateThresholdV1", -50.0}}
                                              << MixCheck([](const Mix &m) { return m.microphoneNoiseGateThresholdDb == -50.0f; });
        QTest::newRow("microphone muted") << setOf("micMuted", true) << false << ok << Keys{{"safety/userMicMuted", true}}
                                          << MixCheck([](const Mix &m) { return m.micMuted && m.sidechainAudition == 0; });
        QTest::newRow("microphone unmuted") << setOf("micMuted", false) << true << ok << Keys{{"safety/userMicMuted", false}}
                                            << MixCheck([](const Mix &m) { return !m.micMuted; });
        QTest::newRow("preview live turned on") << setOf("previewLive", true) << false << ok
                                               << Keys{{"devices/previewLiveV1", true}}
                                               << MixCheck([](const Mix &m) { return m.previewLive; });
        // The reply is still ok, but an empty Keys means "devices/previewLiveV1" must not exist
        // afterwards.
        QTest::newRow("preview live left off: nothing stored") << setOf("previewLive", false) << false << ok << Keys{}
                                                               << MixCheck([](const Mix &m) { return !m.previewLive; });
        // 2 is accepted while 2.5 is refused further down. The level lands in the mix settings
        // only; none of the watched keys is written.
        QTest::newRow("monitor mic level 2") << setOf("monitor.mic", 2) << false << ok << Keys{}
                                             << MixCheck([](const Mix &m) { return m.monitor.mic == 2.0f; });
        // The request for true is answered with ok although the flag reads false afterwards, so a
        // caller can't take the reply as proof that the duck is on.
        QTest::newRow("live duck is stored off") << setOf("live.duck", true) << false << ok << Keys{}
                                                 << MixCheck([](const Mix &m) { return !m.live.duck; });
        QTest::newRow("emergency is no path") << setOf("emergency", true) << false
                                              << result(false, QStringLiteral("未知参数：emergency")) << Keys{}
                                              << MixCheck([](const Mix &m) { return !m.micMuted; });
        // The number 1 isn't converted to true; the type is refused before the flag is touched.
        QTest::newRow("live duck needs a bool") << setOf("live.duck", 1) << false
                                                << result(false, QStringLiteral("需要布尔值：live.duck")) << Keys{}
                                                << MixCheck([](const Mix &m) { return !m.live.duck; });
        QTest::newRow("monitor mic over range") << setOf("monitor.mic", 2.5) << false
                                                << result(false, QStringLiteral("数值超出范围：monitor.mic")) << Keys{}
                                                << MixCheck([](const Mix &m) { return m.monitor.mic != 2.5f; });
        // The seeded mute makes this refusal happen: with micMuted already true, a side chain
        // choice of 3 is turned down and the audition stays at 0.
        QTest::newRow("side chain while muted") << setOf("sidechainAudition", 3) << true
                                                << result(false, QStringLiteral("静音锁定期间不能开启旁链监听")) << Keys{}
                                                << MixCheck([](const Mix &m) { return m.sidechainAudition == 0; });
    }

    void set()
    {
        QFETCH(QJsonObject, args);
        QFETCH(bool, micMutedBefore);
        QFETCH(QJsonObject, reply);
        QFETCH(Keys, keys);
        QFETCH(MixCheck, holds);
        fixture::CommandBench bench;
        // The mute is written into the store inside the callback, so the runtime comes up with it
        // already in force; the "side chain while muted" row depends on that.
        Runtime &runtime = bench.make([&](QSettings &stored) { stored.setValue("safety/userMicMuted", micMutedBefore); });
        // Held before the command runs, because active() is read at the end as the sign that a
        // scene save was scheduled.
        bench.world.hold(RuntimeTimer::DeferredSceneSave);
        QCOMPARE(bench.run("set", args), reply);
        QVERIFY(holds(runtime.mixSettings()));
        for (const QString &key : kSetKeys) {
            // This key was seeded above, so it can't be tested for absence. When the row expects
            // no write, it has to keep its seeded value instead. Expected values are compared as
            // doubles, which lets one comparison serve both kinds: true becomes 1, false becomes 0
            // and -45 stays as it is.
            if (key == QLatin1String("safety/userMicMuted") && !keys.contains(key))
                QCOMPARE(bench.stored(key).toBool(), micMutedBefore);
            else if (keys.contains(key))
                QCOMPARE(bench.stored(key).toDouble(), keys.value(key).toDouble());
            else
                QVERIFY2(!bench.fakes().settings->contains(key), qPrintable(key));
        }
        // Only a change that took effect is saved with the scene, later.
        QCOMPARE(bench.world.active(RuntimeTimer::DeferredSceneSave), reply.value("ok").toBool());
    }

    // The store refuses: the change stays applied and the reply says it was not saved.
    void setStoreFailures_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<MixCheck>("applied");
        using Mix = zolv::session::MixSettings;
        // Both noise gate paths share one failure text, in line with the switch and threshold
        // being stored as a pair.
        QTest::newRow("noise gate") << setOf("microphoneNoiseGate", false) << QStringLiteral("底噪保护已应用，但保存失败")
                                    << MixCheck([](const Mix &m) { return !m.microphoneNoiseGate; });
        QTest::newRow("threshold") << setOf("microphoneNoiseGateThresholdDb", -30) << QStringLiteral("底噪保护已应用，但保存失败")
                                   << MixCheck([](const Mix &m) { return m.microphoneNoiseGateThresholdDb == -30.0f; });
        QTest::newRow("microphone mute") << setOf("micMuted", true) << QStringLiteral("麦克风静音状态已应用，但保存失败")
                                         << MixCheck([](const Mix &m) { return m.micMuted; });
        QTest::newRow("preview live") << setOf("previewLive", true) << QStringLiteral("监听复制模式已应用，但保存失败")
                                      << MixCheck([](const Mix &m) { return m.previewLive; });
    }

    void setStoreFailures()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(MixCheck, applied);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        // The predicate has to be false beforehand, or it would prove nothing after the command. A
        // row added here must therefore ask for something other than the starting value, as -30
        // does against a threshold of -45.
        QVERIFY(!applied(runtime.mixSettings()));
        // Set after make(), so the runtime starts on a working store and it is the command that
        // meets the error.
        bench.fakes().settings->injectedStatus = QSettings::AccessError;
        QCOMPARE(bench.run("set", args), result(false, error));
        // A failed save doesn't roll the mix settings back, so the reply says ok is false while
        // the new value is in force.
        QVERIFY(applied(runtime.mixSettings()));
    }

    // A mute is applied and stored; an unmute with nothing parked goes through. (An unmute asked while
    // the last one is still being prepared is answered as pending: see the prepared change tests.)
    void microphoneMuteAndUnmute()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        QCOMPARE(bench.run("set", setOf("micMuted", true)), result(true, QString()));
        QVERIFY(runtime.mixSettings().micMuted);
        QCOMPARE(bench.stored("safety/userMicMuted").toBool(), true);
        // Runs on the same bench as the mute, so it starts from a store that holds true and has to
        // replace that with false.
        QCOMPARE(bench.run("set", setOf("micMuted", false)), result(true, QString()));
        QVERIFY(!runtime.mixSettings().micMuted);
        QCOMPARE(bench.stored("safety/userMicMuted").toBool(), false);
    }

    // Turning the copy off again stores it off; setting it to what it already is stores nothing.
    void previewLiveStoredOnEveryTurn()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        QCOMPARE(bench.run("set", setOf("previewLive", true)), result(true, QString()));
        QCOMPARE(bench.stored("devices/previewLiveV1").toBool(), true);
        // With the store refusing, a write would turn the next reply into the failure seen in
        // setStoreFailures(). An ok reply for the value already set therefore shows that no write
        // was tried.
        bench.fakes().settings->injectedStatus = QSettings::AccessError;
        QCOMPARE(bench.run("set", setOf("previewLive", true)), result(true, QString()));
        // Cleared again because the next command does change the value and has to reach the store.
        bench.fakes().settings->injectedStatus = QSettings::NoError;
        QCOMPARE(bench.run("set", setOf("previewLive", false)), result(true, QString()));
        QVERIFY(!runtime.mixSettings().previewLive);
        QCOMPARE(bench.stored("devices/previewLiveV1").toBool(), false);
    }

    // "gain" is the linear level the runtime keeps and "engineVolume" the level the engine is
    // given. They agree except while muted, when the engine gets 0 and the gain is kept.
    void previewLevel_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QJsonObject>("lastReply");
        QTest::addColumn<float>("gain");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<float>("engineVolume");
        const auto ok = result(true, QString());
        const auto gainRefusal = result(false, QStringLiteral("耳机衰减需为 -60 至 0 dB 或静音"));
        const auto muteRefusal = result(false, QStringLiteral("耳机静音开关无效"));
        // The stored gain starts at 0.8.
        QTest::newRow("0 dB") << Steps{{"previewGain", {{"gainDb", 0}}}} << ok << 1.0f << false << 1.0f;
        QTest::newRow("-60 dB") << Steps{{"previewGain", {{"gainDb", -60}}}} << ok << 0.001f << false << 0.001f;
        // The level is converted as 10^(dB/20): 0 dB gives 1, -60 dB gives 10^-3 = 0.001, and -6
        // dB gives 10^-0.3, about 0.501187.
        QTest::newRow("-6 dB") << Steps{{"previewGain", {{"gainDb", -6}}}} << ok << 0.501187f << false << 0.501187f;
        // Silence by null replaces the gain itself with 0, so unlike a mute there is no earlier
        // level left to return to.
        QTest::newRow("null is silence, not a mute") << Steps{{"previewGain", {{"gainDb", QJsonValue()}}}} << ok << 0.0f << false << 0.0f;
        QTest::newRow("above 0 dB") << Steps{{"previewGain", {{"gainDb", 0.5}}}} << gainRefusal << 0.8f << false << 0.8f;
        // Half a decibel past the limit is refused, not clamped; -60 and 0 themselves are accepted
        // above.
        QTest::newRow("below -60 dB") << Steps{{"previewGain", {{"gainDb", -60.5}}}} << gainRefusal << 0.8f << false << 0.8f;
        QTest::newRow("a text") << Steps{{"previewGain", {{"gainDb", "-6"}}}} << gainRefusal << 0.8f << false << 0.8f;
        // A valid level doesn't rescue a request with an extra key: the whole request is refused
        // and the gain stays at 0.8.
        QTest::newRow("another key") << Steps{{"previewGain", {{"gainDb", -6}, {"x", 1}}}} << gainRefusal << 0.8f << false << 0.8f;
        QTest::newRow("muted keeps the gain") << Steps{{"previewMute", {{"muted", true}}}} << ok << 0.8f << true << 0.0f;
        // The new level is recorded as 0.501187 at once, but the engine stays at 0 until an
        // unmute, which the next row goes on to do.
        QTest::newRow("a level while muted stays silent")
            << Steps{{"previewMute", {{"muted", true}}}, {"previewGain", {{"gainDb", -6}}}} << ok << 0.501187f << true << 0.0f;
        QTest::newRow("unmuted plays the gain")
            << Steps{{"previewGain", {{"gainDb", -6}}}, {"previewMute", {{"muted", true}}}, {"previewMute", {{"muted", false}}}}
            << ok << 0.501187f << false << 0.501187f;
        QTest::newRow("mute needs a bool") << Steps{{"previewMute", {{"muted", 1}}}} << muteRefusal << 0.8f << false << 0.8f;
    }

    void previewLevel()
    {
        QFETCH(Steps, steps);
        QFETCH(QJsonObject, lastReply);
        QFETCH(float, gain);
        QFETCH(bool, muted);
        QFETCH(float, engineVolume);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        WasapiAudio &engine = bench.attachIdleEngine(true);
        // Puts the engine at the same 0.8 the runtime starts with, so a refused command can be
        // checked on both sides as having changed nothing.
        QVERIFY(engine.setMonitorVolume(0.8f, nullptr));
        QJsonObject reply;
        for (const auto &[op, args] : steps)
            reply = bench.run(op, args);
        QCOMPARE(reply, lastReply);
        // The tolerance covers the rounded expectations: -6 dB is really 0.5011872, about 2e-7
        // away from the 0.501187 in the table.
        QVERIFY(qAbs(runtime.previewGain() - gain) < 1e-6f);
        QCOMPARE(runtime.previewMuted(), muted);
        QVERIFY2(qAbs(engine.data().previewGain.load() - engineVolume) < 1e-6f, qPrintable(QString::number(engine.data().previewGain.load())));
        // A refused single step must leave the gain key absent, which also shows that the starting
        // 0.8 isn't written by itself. With several steps an earlier one has already stored
        // something, so the key is expected whatever the last reply was.
        const bool written = lastReply.value("ok").toBool() || steps.size() > 1;
        QCOMPARE(bench.fakes().settings->contains("devices/previewGainV1"), written);
        if (written) {
            // What is stored is the linear gain, not decibels, and the kept gain rather than the
            // engine's 0 while muted. A lone "previewMute" writes both keys: 0.8 and true.
            QVERIFY(qAbs(bench.stored("devices/previewGainV1").toFloat() - gain) < 1e-6f);
            QCOMPARE(bench.stored("devices/previewMutedV1").toBool(), muted);
        }
    }

    // None of these rows ends in ok. The bench's engine is idle, so even a valid policy on an
    // engine said to run comes back with the engine's own refusal.
    void monitorCopyPolicy_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<int>("engine"); // 0 none, 1 idle and stopped, 2 idle and said to run
        QTest::addColumn<QJsonObject>("reply");
        const auto choose = result(false, QStringLiteral("请选择保护本机监听或明确允许重复监听"));
        const auto notRunning = result(false, QStringLiteral("请先启动原生音频后选择当前采集的监听策略"));
        // The two argument rows use an engine said to run, so their refusal can't be mistaken for
        // the one about audio not running.
        QTest::newRow("another policy") << QJsonObject{{"policy", "copy"}} << 2 << choose;
        QTest::newRow("another key") << QJsonObject{{"policy", "protect"}, {"x", 1}} << 2 << choose;
        QTest::newRow("no engine") << QJsonObject{{"policy", "protect"}} << 0 << notRunning;
        QTest::newRow("audio stopped") << QJsonObject{{"policy", "allow-copy"}} << 1 << notRunning;
        // The engine's own refusal is passed on.
        QTest::newRow("engine refuses") << QJsonObject{{"policy", "allow-copy"}} << 2 << result(false, QStringLiteral("原生音频未运行"));
    }

    void monitorCopyPolicy()
    {
        QFETCH(QJsonObject, args);
        QFETCH(int, engine);
        QFETCH(QJsonObject, reply);
        fixture::CommandBench bench;
        bench.make();
        if (engine > 0)
            bench.attachIdleEngine(engine == 2);
        QCOMPARE(bench.run("monitorCopyPolicy", args), reply);
    }

    // An empty "mode" means nothing is stored under "devices/audioMode" and the runtime stays on
    // "shared".
    void audioMode_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("mode");
        const auto choose = result(false, QStringLiteral("请选择共享或独占低延迟模式"));
        QTest::newRow("exclusive") << QJsonObject{{"mode", "exclusive-low-latency"}} << false << false
                                   << result(true, QString()) << "exclusive-low-latency";
        // Asking for the mode already in use still writes it: the key is absent before and holds
        // "shared" afterwards.
        QTest::newRow("shared") << QJsonObject{{"mode", "shared"}} << false << false << result(true, QString()) << "shared";
        QTest::newRow("unknown mode") << QJsonObject{{"mode", "exclusive"}} << false << false << choose << "";
        QTest::newRow("another key") << QJsonObject{{"mode", "shared"}, {"x", 1}} << false << false << choose << "";
        // Refused even though "shared" is already the mode; a running engine blocks the request
        // whatever it asks for.
        QTest::newRow("while running") << QJsonObject{{"mode", "shared"}} << true << false
                                       << result(false, QStringLiteral("请先停止音频，再更换设备模式")) << "";
        // The empty reply is a placeholder. audioMode() checks this row on its own and returns
        // before the reply is compared.
        QTest::newRow("store fails") << QJsonObject{{"mode", "exclusive-low-latency"}} << false << true << QJsonObject() << "";
    }

    void audioMode()
    {
        QFETCH(QJsonObject, args);
        QFETCH(bool, running);
        QFETCH(bool, storeFails);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, mode);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        if (running)
            bench.attachIdleEngine(true);
        // Counted after make(), so syncs done during startup don't shift it: with a syncCount of 2
        // the failure begins at sync 3, the first one the command causes.
        if (storeFails)
            bench.fakes().settings->failingSyncFrom = bench.fakes().settings->syncCount + 1;
        const QJsonObject answer = bench.run("audioMode", args);
        if (storeFails) {
            QCOMPARE(answer.value("ok"), QJsonValue(false));
            QVERIFY2(!answer.value("error").toString().isEmpty(), qPrintable(text(answer)));
            // Unlike "set", a failed save here doesn't leave the new mode applied.
            QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));
            // A routing write that failed half-way stops routing changes until a restart.
            QVERIFY(!runtime.automaticStartAllowed());
            return;
        }
        QCOMPARE(answer, reply);
        QCOMPARE(runtime.audioMode(), mode.isEmpty() ? QStringLiteral("shared") : mode);
        // An absent key reads back as an empty string, so this one comparison covers both the
        // stored modes and the rows that store nothing.
        QCOMPARE(bench.stored("devices/audioMode").toString(), mode);
    }
};

} // namespace test_runtime_setting_commands

QTEST_GUILESS_MAIN(test_runtime_setting_commands::TestRuntimeSettingCommands)
#include "test_runtime_setting_commands.moc"
