// Panel changes through the Runtime over the seam fakes: a block the cross-field rules refuse
// changes nothing; a change of the side-chain audition alone leaves the session document and its
// graph alone while a mute is merged into the document; an engine that refuses the new graph or the
// block latches the fault and keeps the panel settings and the control voice chain as they were (an
// output mute being switched on excepted); and an endpoint transport that does not confirm a flush
// latches it.

#include "../commands/command_bench.h"
#include "../runtime/runtime_on_running_session.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/document/default_session_document.h"
#include "fixtures/session_document_edits.h"

#include <QJsonDocument>

#include <cstring>

namespace test_runtime_panel_apply {

using namespace zolv::engine;
using fixture::result;
using zolv::session::MixSettings;

namespace {

bool sameMix(const MixSettings &a, const MixSettings &b)
{
    return std::memcmp(&a, &b, sizeof(MixSettings)) == 0;
}

QJsonObject voicePatch(const char *bus, const QJsonObject &values)
{
    return QJsonObject{{"bus", bus}, {"values", values}};
}

QJsonObject setOf(const char *path, const QJsonValue &value)
{
    return QJsonObject{{"path", path}, {"value", value}};
}

// The default session without the voice effects of the microphone sends (they have no module on
// the simulated machine).
QJsonObject runningDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    return document;
}

} // namespace

class TestRuntimePanelApply : public QObject
{
    Q_OBJECT

private slots:
    void crossFieldRulesRefuseBeforeAnythingChanges_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("gate 1000/1000") << voicePatch("monitor", {{"gateSidechainHPHz", 1000}, {"gateSidechainLPHz", 1000}})
                                        << QStringLiteral("低切频率必须低于高切频率");
        QTest::newRow("gate 999/1000") << voicePatch("monitor", {{"gateSidechainHPHz", 999}, {"gateSidechainLPHz", 1000}}) << "";
        QTest::newRow("live reverb 1000/1000") << voicePatch("live", {{"reverbLowCutHz", 1000}, {"reverbHighCutHz", 1000}})
                                               << QStringLiteral("低切频率必须低于高切频率");
        QTest::newRow("dynamic band type 3")
            << voicePatch("live", {{"eqDynamic", QJsonArray{true, false, false, false, false, false}}, {"eqType", QJsonArray{3, 0, 0, 0, 0, 0}}})
            << QStringLiteral("动态 EQ 仅支持 Bell 与 Shelf 滤波器");
        QTest::newRow("dynamic band type 2")
            << voicePatch("live", {{"eqDynamic", QJsonArray{true, false, false, false, false, false}}, {"eqType", QJsonArray{2, 0, 0, 0, 0, 0}}})
            << "";
    }

    void crossFieldRulesRefuseBeforeAnythingChanges()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const MixSettings before = runtime.mixSettings();
        const QJsonObject document = runtime.sessionDocument();
        const quint64 revision = runtime.sessionRevision();
        QCOMPARE(bench.run("voicePatch", args), result(error.isEmpty(), error));
        if (error.isEmpty()) {
            QVERIFY(!sameMix(runtime.mixSettings(), before));
            return;
        }
        QVERIFY(sameMix(runtime.mixSettings(), before));
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(runtime.sessionRevision(), revision);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QVERIFY(runtime.errorText().isEmpty());
    }

    // Targets that serialise alike skip the document merge and the graph; a mute does not.
    void onlyChangedTargetsReachTheDocument()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const QJsonObject document = runtime.sessionDocument();
        const quint64 revision = runtime.sessionRevision();
        const std::uint64_t commits = runtime.sessionGraphState().documentCommits;
        QCOMPARE(bench.run("set", setOf("sidechainAudition", 3)), result(true, QString()));
        QCOMPARE(runtime.mixSettings().sidechainAudition, 3);
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(runtime.sessionRevision(), revision);
        QCOMPARE(runtime.sessionGraphState().documentCommits, commits);

        QVERIFY(!runtime.mixSettings().monitor.muted);
        QCOMPARE(bench.run("set", setOf("monitor.muted", true)), result(true, QString()));
        QVERIFY(runtime.mixSettings().monitor.muted);
        QVERIFY(runtime.sessionDocument() != document);
        QVERIFY(runtime.sessionRevision() > revision);
        QCOMPARE(runtime.sessionGraphState().documentCommits, commits + 1);
        // The document now holds the muted monitor mix.
        for (const QJsonValue &mix : runtime.sessionDocument().value("mixes").toArray())
            if (mix.toObject().value("id") == QJsonValue("mix-monitor"))
                QCOMPARE(mix.toObject().value("muted"), QJsonValue(true));
    }

    // A burst of panel changes restarts the one debounced save: the store is written once, with the
    // last change.
    void aBurstOfChangesIsSavedOnce()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        const int saves = bench.fakes().settings->writesOf("panelScenes/v4/workspace");
        for (int change = 1; change <= 50; ++change)
            QCOMPARE(bench.run("set", setOf("live.master", change / 100.0)), result(true, QString()));
        QCOMPARE(bench.fakes().settings->writesOf("panelScenes/v4/workspace"), saves);
        QVERIFY(bench.world.active(RuntimeTimer::DeferredSceneSave));
        QCOMPARE(runtime.timer(RuntimeTimer::DeferredSceneSave).interval(), 300);
        QVERIFY(bench.world.fire(RuntimeTimer::DeferredSceneSave));
        QCOMPARE(bench.fakes().settings->writesOf("panelScenes/v4/workspace"), saves + 1);
        QVERIFY(!bench.world.active(RuntimeTimer::DeferredSceneSave));
        const QJsonObject stored = QJsonDocument::fromJson(bench.stored("panelScenes/v4/workspace").toByteArray()).object();
        QCOMPARE(stored.value("live").toObject().value("master").toDouble(), double(0.5f));
    }

    void aRefusedEnginePushKeepsThePanel_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("outputMute");
        // Target changes reach the document first: the engine refuses their graph.
        QTest::newRow("voice gain") << "voicePatch" << voicePatch("monitor", {{"gain", 2}}) << false;
        QTest::newRow("live master") << "set" << setOf("live.master", 0.3) << false;
        // Global switches skip the document: the engine refuses the mix settings themselves.
        QTest::newRow("noise gate") << "set" << setOf("microphoneNoiseGate", true) << false;
        QTest::newRow("side-chain audition") << "set" << setOf("sidechainAudition", 3) << false;
        QTest::newRow("preview live") << "set" << setOf("previewLive", true) << false;
        QTest::newRow("output mute on") << "set" << setOf("outputMuted", true) << true;
    }

    void aRefusedEnginePushKeepsThePanel()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(bool, outputMute);
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        bench.attachIdleEngine(true);
        MixSettings before = runtime.mixSettings();
        const MixSettings chainBefore = runtime.controlVoiceChain().settings();
        const int stops = bench.fakes().deviceWork->audioStops;
        const QJsonObject reply = bench.run(op, args);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QVERIFY(!reply.value("error").toString().isEmpty());
        // The fault is latched with the engine's text and audio is stopped.
        QCOMPARE(runtime.errorText(), reply.value("error").toString());
        QVERIFY(bench.fakes().deviceWork->audioStops > stops);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        if (outputMute)
            before.outputMuted = true;
        QVERIFY(sameMix(runtime.mixSettings(), before));
        MixSettings chainExpected = chainBefore;
        chainExpected.outputMuted = before.outputMuted;
        QVERIFY(sameMix(runtime.controlVoiceChain().settings(), chainExpected));
    }

    // Without an audio engine a live mute is confirmed at the Runtime's endpoint transport; one that
    // does not confirm latches the fault and keeps the outputs held.
    void anUnconfirmedLiveFlushWithoutAnEngine()
    {
        fixture::CommandBench bench;
        Runtime &runtime = bench.make();
        bench.fakes().liveEndpoint->running = true;
        bench.fakes().liveEndpoint->resyncConfirms = false;
        QVERIFY(!runtime.mixSettings().live.muted);
        const QJsonObject reply = bench.run("set", setOf("live.muted", true));
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), QStringLiteral("直播端点清空确认失败，保持紧急静音"));
        QVERIFY(runtime.safetyStopSet());
        QCOMPARE(bench.fakes().liveEndpoint->resyncs, 1);
    }

    // With a running engine that takes the block, the endpoint transport confirms the output mute
    // and every live flush; a failed confirmation latches the fault with the new block in force.
    void transportConfirmationsOnARunningEngine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("held");
        QTest::newRow("output mute") << "outputMuted" << QStringLiteral("输出静音清空确认失败") << false;
        QTest::newRow("live mute") << "live.muted" << QStringLiteral("直播端点清空确认失败") << true;
    }

    void transportConfirmationsOnARunningEngine()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(bool, held);
        fixture::RuntimeOnRunningSession running;
        QVERIFY(running.start(runningDocument()));
        Runtime &runtime = running.runtime();
        fixture::FakeLiveEndpoint &transport = *running.world.fakes->liveEndpoint;
        transport.running = true;
        transport.resyncConfirms = false;
        const int resyncs = transport.resyncs;

        const QJsonObject reply = runtime.dispatchControlCommand("set", setOf(path.toUtf8().constData(), true), false);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), error);
        QCOMPARE(runtime.errorText(), error);
        QVERIFY(transport.resyncs > resyncs);
        // The new block stays in force.
        if (path == QLatin1String("outputMuted"))
            QVERIFY(runtime.mixSettings().outputMuted);
        else
            QVERIFY(runtime.mixSettings().live.muted);
        if (held)
            QVERIFY(runtime.safetyStopSet());
        running.stop();
    }
};

} // namespace test_runtime_panel_apply

QTEST_GUILESS_MAIN(test_runtime_panel_apply::TestRuntimePanelApply)
#include "test_runtime_panel_apply.moc"
