// The live roads of "sessionEdit" on a running engine over the simulated machine: a fader, a mute,
// a limiter switch or an effect knob is one acknowledged engine command and installs no graph;
// anything else installs a new graph; a refused engine command latches the fault.

#include "apps/engine/runtime/runtime_on_running_session.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace test_runtime_session_edits_engine {

using namespace zolv::engine;

namespace {

QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// The default session with an eight-band equaliser on the microphone channel and a denoiser on
// the music channel (the built-in voice effects of the microphone sends left out: they have no module).
QJsonObject moduleSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &channel) {
        channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("eq8", "free.equalizer8")});
    });
    fixture::editEntry(document, "channels", "channel-music", [](QJsonObject &channel) {
        channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("denoise", "oss.denoise")});
    });
    return document;
}

} // namespace

class TestRuntimeSessionEditsEngine : public QObject
{
    Q_OBJECT

private:
    fixture::RuntimeOnRunningSession m_running;
    fixture::RuntimeOverFakes &m_world = m_running.world;
    std::shared_ptr<WasapiAudio> &m_engine = m_running.engine;

    Runtime &runtime() { return m_running.runtime(); }
    SessionGraphState &state() { return runtime().sessionGraphState(); }
    // A Runtime holding the session's engine, with the module session applied to it.
    bool startWithModules() { return m_running.start(moduleSession()); }
    std::uint64_t appliedCommands() const { return m_running.appliedCommands(); }

private slots:
    void cleanup() { m_running.stop(); }

    // Each row: the edit, and whether it goes live (exactly one engine command, the graph in force
    // kept) or installs a new graph.
    void liveRoadsMakeOneEngineCall_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("revised");
        QTest::newRow("fader") << QByteArray(R"({"action": "channel.update", "id": "channel-mic", "patch": {"gainDb": -6}})")
                               << true << true;
        QTest::newRow("mute") << QByteArray(R"({"action": "send.update", "id": "send-music-monitor", "patch": {"muted": true}})")
                              << true << true;
        QTest::newRow("mix level") << QByteArray(R"({"action": "mix.update", "id": "mix-monitor", "patch": {"gainDb": -12}})")
                                   << true << true;
        QTest::newRow("limiter switch")
            << QByteArray(R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": true, "ceilingDb": -1, "releaseMs": 80, "truePeak": true, "lookaheadMs": 2}}})")
            << true << false;
        QTest::newRow("limiter switch alone")
            << QByteArray(R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"enabled": true}}})")
            << true << false;
        QTest::newRow("equaliser knob")
            << QByteArray(R"({"action": "effect.update", "id": "eq8", "ownerId": "channel-mic", "ownerType": "channel", "patch": {"parameters": {"eqDb": [6, 0, 0, 0, 0, 0, 0, 0]}}})")
            << true << true;
        QTest::newRow("denoiser strength")
            << QByteArray(R"({"action": "effect.update", "id": "denoise", "ownerId": "channel-music", "ownerType": "channel", "patch": {"parameters": {"strength": 0.5}}})")
            << true << true;
        QTest::newRow("knob and switch")
            << QByteArray(R"({"action": "effect.update", "id": "eq8", "ownerId": "channel-mic", "ownerType": "channel", "patch": {"enabled": true, "parameters": {"eqDb": [6, 0, 0, 0, 0, 0, 0, 0]}}})")
            << false << true;
        QTest::newRow("level and switch")
            << QByteArray(R"({"action": "send.update", "id": "send-music-monitor", "patch": {"gainDb": -3, "enabled": true}})")
            << false << true;
    }

    void liveRoadsMakeOneEngineCall()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, live);
        QFETCH(bool, revised);
        QVERIFY(startWithModules());
        const quint64 revision = runtime().sessionRevision();
        const std::uint64_t key = m_engine->monitorBindingKey();
        QCOMPARE(runtime().sessionGraphState().graphKey, key);
        const std::uint64_t commands = appliedCommands();

        const QJsonObject reply = runtime().dispatchControlCommand("sessionEdit", parse(arguments), false);
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
        // Every mix stays protected: switching the limiter on again leaves the document as it was.
        QCOMPARE(runtime().sessionRevision(), revision + (revised ? 1 : 0));
        QCOMPARE(reply.value("sessionRevision"), QJsonValue(double(runtime().sessionRevision())));
        if (live) {
            QCOMPARE(appliedCommands(), commands + 1);
            QCOMPARE(m_engine->monitorBindingKey(), key);
        } else {
            QVERIFY(m_engine->monitorBindingKey() != key);
            QCOMPARE(runtime().sessionGraphState().graphKey, m_engine->monitorBindingKey());
        }
        QCOMPARE(m_world.fakes->deviceWork->audioStops, 0);
    }

    // A knob turned live leaves the module's record with the parameters it now runs with.
    void aLiveKnobUpdatesTheModuleRecord()
    {
        QVERIFY(startWithModules());
        const QJsonObject reply = runtime().dispatchControlCommand(
            "sessionEdit",
            parse(R"({"action": "effect.update", "id": "eq8", "ownerId": "channel-mic", "ownerType": "channel", "patch": {"parameters": {"eqDb": [6, 0, 0, 0, 0, 0, 0, 0]}}})"),
            false);
        QVERIFY(reply.value("ok").toBool());
        const auto &record = runtime().sessionGraphState().nativeModules.at("eq8");
        QCOMPARE(record.parameters.value("eqDb").toArray().at(0).toDouble(), 6.0);
        QCOMPARE(record.updatedLive, std::uint8_t(1));
    }

    // The live parameter road needs the graph in force on this engine under the key it confirmed
    // and no tuning comparison (a transition in flight is refused by the dispatcher's gate):
    // otherwise the change rebuilds.
    void theParameterRoadNeedsTheGraphInForce_data()
    {
        QTest::addColumn<int>("condition");
        QTest::newRow("comparison running") << 0;
        // The engine would refuse a stale key as well: the edit then falls through to the full road.
        QTest::newRow("graph key stale") << 2;
        QTest::newRow("another engine") << 3;
    }

    void theParameterRoadNeedsTheGraphInForce()
    {
        QFETCH(int, condition);
        QVERIFY(startWithModules());
        SessionGraphState &state = runtime().sessionGraphState();
        switch (condition) {
        case 0: m_world.fakes->tuning->comparisonRunning = true; break;
        case 2: state.graphKey += 1; break;
        case 3: state.graphEngine.reset(); break;
        }
        const std::uint64_t key = m_engine->monitorBindingKey();
        const QJsonObject reply = runtime().dispatchControlCommand(
            "sessionEdit",
            parse(R"({"action": "effect.update", "id": "eq8", "ownerId": "channel-mic", "ownerType": "channel", "patch": {"parameters": {"eqDb": [3, 0, 0, 0, 0, 0, 0, 0]}}})"),
            false);
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
        QVERIFY(m_engine->monitorBindingKey() != key);
    }

    // An engine that refuses the command latches the fault: audio stops and the document stays.
    void aRefusedLiveCommandLatchesTheFault()
    {
        QVERIFY(startWithModules());
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        m_engine->stop();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        const QJsonObject reply = runtime().dispatchControlCommand(
            "sessionEdit", parse(R"({"action": "channel.update", "id": "channel-mic", "patch": {"gainDb": -6}})"), false);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        const QString error = reply.value("error").toString();
        QVERIFY(!error.isEmpty());
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
        QCOMPARE(runtime().errorText(), error);
        QCOMPARE(m_world.fakes->deviceWork->audioStops, 1);
        QCOMPARE(runtime().sessionDocument(), before);
        QCOMPARE(runtime().sessionRevision(), revision);
        QVERIFY(!runtime().sessionGraphState().history.canUndo());
    }

    // An effect removed with no hosted plug-in behind it fades out in the new graph: the mixes it
    // reached keep playing. Taking its channel out still empties them.
    void anEffectRemovalKeepsTheOutputsPlaying_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("emptied");
        QTest::newRow("module effect removed")
            << QByteArray(R"({"action": "effect.remove", "id": "eq8", "ownerId": "channel-mic", "ownerType": "channel"})")
            << false;
        QTest::newRow("built-in effect removed")
            << QByteArray(R"({"action": "effect.remove", "id": "eq", "ownerId": "channel-mic", "ownerType": "channel"})")
            << false;
        QTest::newRow("channel removed") << QByteArray(R"({"action": "channel.remove", "id": "channel-mic"})") << true;
    }

    void anEffectRemovalKeepsTheOutputsPlaying()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, emptied);
        QJsonObject document = moduleSession();
        fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &channel) {
            channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("eq", "equalizer"),
                                                 zolv::session::makeEffectRecord("eq8", "free.equalizer8")});
        });
        QVERIFY(m_running.start(document));
        QVERIFY(m_engine->data().currentOutputPlan);
        // Lanes also restart when their sources come and go (a starved engine's do); only the
        // outputs an installed graph emptied count here.
        const std::uint64_t clears = m_engine->data().mixHistoryClears.load();
        const QJsonObject reply = runtime().dispatchControlCommand("sessionEdit", parse(arguments), false);
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
        QCOMPARE(m_engine->data().mixHistoryClears.load() > clears, emptied);
        QCOMPARE(m_world.fakes->deviceWork->audioStops, 0);
    }
};

} // namespace test_runtime_session_edits_engine

QTEST_GUILESS_MAIN(test_runtime_session_edits_engine::TestRuntimeSessionEditsEngine)
#include "test_runtime_session_edits_engine.moc"
