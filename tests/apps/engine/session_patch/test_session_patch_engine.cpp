// The switch of a built-in effect through the session patch on a running engine over the
// simulated machine: a module without latency is bypassed inside the graph in force with one
// acknowledged engine command; a module with latency, a change of the panel targets, or a stage the
// graph cannot switch rebuild the graph; a refused command latches the fault, which stops audio.

#include "../runtime/runtime_on_running_session.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/effects/effect_record.h"
#include "core/session/modules/native_module_instance.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace test_session_patch_engine {

using namespace zolv::engine;

namespace {

QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The default session with an eight-band equaliser (no latency) on the microphone channel and a
// limiter with look-ahead (latency) on the music channel; the voice effects of the microphone
// sends stay (they have no module).
QJsonObject moduleSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &channel) {
        channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("eq8", "free.equalizer8")});
    });
    fixture::editEntry(document, "channels", "channel-music", [](QJsonObject &channel) {
        channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("limiter", "oss.limiter")});
    });
    return document;
}

QJsonObject toggle(const QString &effectId, const QString &ownerId, const QString &ownerType, bool enabled)
{
    return QJsonObject{{"action", "effect.update"}, {"id", effectId},  {"ownerId", ownerId},
                       {"ownerType", ownerType},    {"patch", QJsonObject{{"enabled", enabled}}}};
}

QJsonObject edited(const QJsonObject &document, const QJsonObject &request)
{
    QJsonObject result = document;
    QJsonObject operation = request;
    operation.remove("action");
    QString error;
    if (!zolv::session::applySessionOperation(result, request.value("action").toString(), operation, error))
        qWarning("the edit was refused: %s", qPrintable(error));
    return result;
}

} // namespace

class TestSessionPatchEngine : public QObject
{
    Q_OBJECT

private:
    fixture::RuntimeOnRunningSession m_running;

    Runtime &runtime() { return m_running.runtime(); }
    SessionGraphState &state() { return runtime().sessionGraphState(); }
    WasapiAudio &engine() { return *m_running.engine; }

private slots:
    void cleanup() { m_running.stop(); }

    void theLimiterReportsLatency()
    {
        QVERIFY(m_running.start(moduleSession()));
        const auto record = state().nativeModules.find("limiter");
        QVERIFY(record != state().nativeModules.end() && record->second.instance);
        QVERIFY(record->second.instance->timing.latencyFrames > 0);
        QCOMPARE(state().nativeModules.at("eq8").instance->timing.latencyFrames, 0u);
    }

    // Each row: the switch, and whether the graph in force switches the effect itself (one engine
    // command, the binding key kept) or a new graph is installed.
    void switchingABuiltInEffect_data()
    {
        QTest::addColumn<QString>("effect");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("ownerType");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("bypassed");
        QTest::addColumn<bool>("revised");
        QTest::newRow("module off") << "eq8" << "channel-mic" << "channel" << false << true << true;
        QTest::newRow("module on as it is") << "eq8" << "channel-mic" << "channel" << true << true << false;
        QTest::newRow("module with latency off") << "limiter" << "channel-music" << "channel" << false << false << true;
        // The voice effect has no module: nothing for the graph to switch in place.
        QTest::newRow("voice effect off") << "voice-monitor" << "send-mic-monitor" << "send" << false << false << true;
    }

    void switchingABuiltInEffect()
    {
        QFETCH(QString, effect);
        QFETCH(QString, owner);
        QFETCH(QString, ownerType);
        QFETCH(bool, enabled);
        QFETCH(bool, bypassed);
        QFETCH(bool, revised);
        QVERIFY(m_running.start(moduleSession()));
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        const std::uint64_t key = engine().monitorBindingKey();
        QCOMPARE(state().graphKey, key);
        const std::uint64_t commands = m_running.appliedCommands();
        const std::uint64_t refusedInPlace = engine().data().inPlaceRefusedSequence.load();
        const QJsonObject request = toggle(effect, owner, ownerType, enabled);

        const QJsonObject reply = runtime().dispatchControlCommand("sessionEdit", request, false);
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QCOMPARE(runtime().sessionDocument(), edited(before, request));
        QCOMPARE(runtime().sessionRevision(), revision + (revised ? 1 : 0));
        QCOMPARE(reply.value("sessionRevision"), QJsonValue(double(runtime().sessionRevision())));
        if (bypassed) {
            QCOMPARE(m_running.appliedCommands(), commands + 1);
            QCOMPARE(engine().monitorBindingKey(), key);
        } else {
            QVERIFY(engine().monitorBindingKey() != key);
            QCOMPARE(state().graphKey, engine().monitorBindingKey());
            // The engine was not asked to switch it in place first.
            QCOMPARE(engine().data().inPlaceRefusedSequence.load(), refusedInPlace);
        }
        if (revised)
            QCOMPARE(*state().history.top(SessionUndoHistory::Direction::Undo), before);
        QCOMPARE(m_running.world.fakes->deviceWork->audioStops, 0);
    }

    // A module without latency the graph cannot switch in place (its stage is not the module the
    // record names) is switched by a rebuild: the engine answers "not applied".
    void aSwitchTheGraphDoesNotTakeRebuilds()
    {
        QVERIFY(m_running.start(moduleSession()));
        // The voice effect gets a record of a prepared module without latency.
        state().nativeModules["voice-monitor"] = state().nativeModules.at("eq8");
        const std::uint64_t key = engine().monitorBindingKey();
        const std::uint64_t commands = m_running.appliedCommands();
        const QJsonObject reply =
            runtime().dispatchControlCommand("sessionEdit", toggle("voice-monitor", "send-mic-monitor", "send", false), false);
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(m_running.appliedCommands() > commands);
        QVERIFY(engine().monitorBindingKey() != key);
    }

    // A change whose panel targets differ from those in force is never a bypass alone.
    void otherPanelTargetsRebuild()
    {
        QVERIFY(m_running.start(moduleSession()));
        const QJsonObject request = toggle("eq8", "channel-mic", "channel", false);
        QJsonObject candidate = edited(runtime().sessionDocument(), request);
        fixture::editEntry(candidate, "mixes", "mix-monitor", [](QJsonObject &mix) { mix.insert("gainDb", -12.0); });
        const std::uint64_t key = engine().monitorBindingKey();
        const QJsonObject reply = runtime().applySessionPatch(candidate, request, "sessionRemoval");
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(engine().monitorBindingKey() != key);
        QCOMPARE(runtime().sessionDocument(), candidate);
    }

    // An engine that refuses the bypass latches the fault: audio stops, document and revision stay.
    void aRefusedBypassLatchesTheFault()
    {
        QVERIFY(m_running.start(moduleSession()));
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        // The audio thread is gone while the graph key still reads as confirmed.
        const std::uint64_t key = engine().monitorBindingKey();
        engine().stop();
        engine().data().installedGraphKey.store(key);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        const QJsonObject reply =
            runtime().dispatchControlCommand("sessionEdit", toggle("eq8", "channel-mic", "channel", false), false);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        const QString error = reply.value("error").toString();
        QVERIFY(!error.isEmpty());
        QCOMPARE(runtime().errorText(), error);
        QCOMPARE(m_running.world.fakes->deviceWork->audioStops, 1);
        QCOMPARE(runtime().sessionDocument(), before);
        QCOMPARE(runtime().sessionRevision(), revision);
        QVERIFY(!state().history.canUndo());
    }
};

} // namespace test_session_patch_engine

QTEST_GUILESS_MAIN(test_session_patch_engine::TestSessionPatchEngine)
#include "test_session_patch_engine.moc"
