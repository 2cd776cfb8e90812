// Documents applied through the Runtime to a running engine on the simulated machine: every apply
// installs a new graph and commits the key the engine confirms; the revisions follow the rules;
// an engine that refuses the graph latches the fault, stops audio and leaves the old document.

#include "apps/engine/device_work/running_session.h"
#include "runtime_over_fakes.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_runtime_session_graph_engine {

using namespace zolv::engine;
using zolv::session::fnv1a64;
using fixture::setMixGain;

namespace {

using fixture::DocumentEdit;

} // namespace

class TestRuntimeSessionGraphEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;

    // The Runtime holds the session's engine while the session's lease lives.
    static std::shared_ptr<WasapiAudio> runningEngine(fixture::RunningSession &session)
    {
        const std::shared_ptr<AudioSessionLease> lease = session.lease.lock();
        return lease ? std::shared_ptr<WasapiAudio>(lease, lease->engine.get()) : nullptr;
    }

private slots:
    void everyApplyInstallsAndCommitsTheConfirmedKey_data()
    {
        fixture::addRevisionRows();
    }

    void everyApplyInstallsAndCommitsTheConfirmedKey()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(int, sessionRevisions);
        QFETCH(int, bindingRevisions);
        fixture::RunningSession session;
        QVERIFY(session.startAndAdopt());
        fixture::RuntimeOverFakes world;
        Runtime &runtime = world.make(m_root.path());
        const std::shared_ptr<WasapiAudio> engine = runningEngine(session);
        QVERIFY(engine);
        runtime.attachAudioEngine(engine);
        runtime.setAudioRunning(true);

        QString error;
        QVERIFY2(runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error), qPrintable(error));
        const SessionGraphState &state = runtime.sessionGraphState();
        const std::uint64_t firstKey = engine->monitorBindingKey();
        QVERIFY(firstKey != 0);
        QCOMPARE(state.graphKey, firstKey);
        QCOMPARE(state.graphEngine.lock(), engine);

        const quint64 sessionRevision = runtime.sessionRevision();
        const quint64 bindingRevision = runtime.bindingRevision();
        QJsonObject document = runtime.sessionDocument();
        edit(document);
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(runtime.sessionRevision(), sessionRevision + sessionRevisions);
        QCOMPARE(runtime.bindingRevision(), bindingRevision + bindingRevisions);
        // A new graph was installed, also for an equal document.
        QVERIFY(engine->monitorBindingKey() != firstKey);
        QCOMPARE(state.graphKey, engine->monitorBindingKey());
    }

    // A single toggle of a module effect carries over, with the key the engine confirmed for the
    // graph in force; a reload, listed mixes or another engine carry nothing.
    void aSingleToggleCarriesOver_data()
    {
        QTest::addColumn<bool>("reload");
        QTest::addColumn<bool>("listedMixes");
        QTest::addColumn<bool>("replacedEngine");
        QTest::addColumn<bool>("carried");
        QTest::newRow("plain toggle") << false << false << false << true;
        QTest::newRow("reload") << true << false << false << false;
        QTest::newRow("listed mixes") << false << true << false << false;
        QTest::newRow("engine replaced since the commit") << false << false << true << false;
    }

    void aSingleToggleCarriesOver()
    {
        QFETCH(bool, reload);
        QFETCH(bool, listedMixes);
        QFETCH(bool, replacedEngine);
        QFETCH(bool, carried);
        fixture::RunningSession session;
        QVERIFY(session.startAndAdopt());
        fixture::RuntimeOverFakes world;
        Runtime &runtime = world.make(m_root.path());
        const std::shared_ptr<WasapiAudio> engine = runningEngine(session);
        runtime.attachAudioEngine(engine);
        runtime.setAudioRunning(true);
        // The built-in voice effects of the default sends have no module, which turns the general
        // pass off: this session keeps module effects only.
        QJsonObject document = zolv::session::defaultSessionDocument();
        for (const char *send : {"send-mic-monitor", "send-mic-live"})
            fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
        fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &channel) {
            channel.insert("effects", QJsonArray{zolv::session::makeEffectRecord("eq8", "free.equalizer8")});
        });
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        const std::uint64_t key = runtime.sessionGraphState().graphKey;
        QVERIFY(key != 0);
        if (replacedEngine)
            runtime.sessionGraphState().graphEngine.reset();

        fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &channel) {
            QJsonArray effects = channel.value("effects").toArray();
            QJsonObject effect = effects.at(0).toObject();
            effect.insert("enabled", false);
            effects.replace(0, effect);
            channel.insert("effects", effects);
        });
        const std::vector<std::uint64_t> mixes = listedMixes ? std::vector<std::uint64_t>{fnv1a64(u"mix-capture")}
                                                             : std::vector<std::uint64_t>{};
        QVERIFY2(runtime.applySessionGraph(document, error, reload, true, false, mixes), qPrintable(error));
        const zolv::session::EffectCarryOver record = runtime.sessionGraphState().lastCarryOver;
        QCOMPARE(record.graphKey, carried ? key : 0);
        QCOMPARE(record.effectHash, carried ? fnv1a64(u"eq8") : 0);
        QCOMPARE(record.generalPass, std::uint8_t(carried ? 1 : 0));
        QCOMPARE(record.pluginGraphKey, std::uint64_t(0));
        QCOMPARE(runtime.sessionGraphState().graphKey, engine->monitorBindingKey());
    }

    // With audio running, a selected application whose source a channel lists and that has no
    // capture yet is queued once, and the start timer runs.
    void capturesTheDocumentNeedsAreQueued()
    {
        fixture::RunningSession session;
        QVERIFY(session.startAndAdopt());
        fixture::RuntimeOverFakes world;
        QJsonObject document = zolv::session::defaultSessionDocument();
        fixture::editEntry(document, "sources", "source-music", [](QJsonObject &s) { s.insert("identity", "app:player"); });
        // Restored with the scene's document, which names the program: the selection.
        Runtime &runtime = world.make(m_root.path(), [&](QSettings &stored) {
            stored.setValue("panelScenes/v5/workspace", QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
        });
        runtime.attachAudioEngine(runningEngine(session));
        runtime.setAudioRunning(true);
        QString error;
        QVERIFY2(runtime.applySessionGraph(document, error), qPrintable(error));
        QCOMPARE(runtime.pendingApplicationCaptures(), QStringList{"source-music"});
        QVERIFY(world.active(RuntimeTimer::ApplicationCapturePump));
        QVERIFY(runtime.applySessionGraph(document, error));
        QCOMPARE(runtime.pendingApplicationCaptures(), QStringList{"source-music"});
    }

    void aRefusedGraphLatchesTheFaultAndKeepsTheDocument()
    {
        fixture::RunningSession session;
        QVERIFY(session.startAndAdopt());
        fixture::RuntimeOverFakes world;
        Runtime &runtime = world.make(m_root.path());
        const std::shared_ptr<WasapiAudio> engine = runningEngine(session);
        runtime.attachAudioEngine(engine);
        runtime.setAudioRunning(true);
        QString error;
        QVERIFY(runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error));
        const QJsonObject before = runtime.sessionDocument();
        const quint64 revision = runtime.sessionRevision();

        QJsonObject document = before;
        setMixGain(document, "mix-live", -9);
        // The engine takes at most five mixes to clear.
        const std::vector<std::uint64_t> sixMixes{1, 2, 3, 4, 5, 6};
        QVERIFY(!runtime.applySessionGraph(document, error, false, true, false, sixMixes));
        QVERIFY(!error.isEmpty());
        QCOMPARE(runtime.errorText(), error);
        QCOMPARE(world.fakes->deviceWork->audioStops, 1);
        QCOMPARE(runtime.sessionDocument(), before);
        QCOMPARE(runtime.sessionRevision(), revision);
        QCOMPARE(runtime.sessionGraphState().graphKey, std::uint64_t(0));
    }
};

} // namespace test_runtime_session_graph_engine

QTEST_GUILESS_MAIN(test_runtime_session_graph_engine::TestRuntimeSessionGraphEngine)
#include "test_runtime_session_graph_engine.moc"
