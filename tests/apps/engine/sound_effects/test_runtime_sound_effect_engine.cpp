// Sound-board plays on a Runtime that holds a running engine of the simulated machine: a formal
// play's chain in slot 0 and its source node handed to the engine, a second play on the running
// chain, stops that keep a silenced tail, and a refusal of the engine latching the audio fault.
#include "apps/engine/runtime/runtime_on_running_session.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "clip_files.h"
#include "decoded_clip.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

#include <atomic>

namespace test_runtime_sound_effect_engine {

using namespace zolv::engine;
using zolv::testing::runEventsUntil;

class TestRuntimeSoundEffectEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    fixture::RuntimeOnRunningSession m_world;

    QString clip() const { return m_folder.filePath(QStringLiteral("pad.wav")); }
    QJsonObject run(const char *op, const QJsonObject &args = {})
    {
        return m_world.runtime().executeCommand(QString::fromLatin1(op), args);
    }
    QJsonObject slotState(int slot)
    {
        for (const QJsonValue &entry : m_world.runtime().buildStateSnapshot().value("effectSlots").toArray())
            if (entry.toObject().value("slot").toInt() == slot)
                return entry.toObject();
        return {};
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_CACHE_HOME", m_folder.filePath(QStringLiteral("cache")).toUtf8());
        // Ten seconds: it plays on while the test looks.
        QVERIFY(zolv::testing::writeFloatWav(clip(), 480000, [](std::int64_t) { return 0.1f; }));
    }

    void init()
    {
        QVERIFY(m_world.start(zolv::session::defaultSessionDocument(), [](fixture::SeamFakes &fakes) {
            fakes.clipPlayback = std::make_unique<SoundEffectLoader>();
        }));
        QVERIFY(run("effectPrepare", {{"id", 3}, {"path", clip()}}).value("ok").toBool());
        QVERIFY(runEventsUntil([&] {
            for (const QJsonValue &entry : m_world.runtime().buildStateSnapshot().value("preparedEffects").toArray())
                if (entry.toObject().value("status") == QJsonValue("ready"))
                    return true;
            return false;
        }, 20000));
    }
    void cleanup() { m_world.stop(); }

    void formalPlaysRunOnSlotZerosChain()
    {
        Runtime &runtime = m_world.runtime();
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 3}, {"monitor", 0.8}, {"live", 0.5}}).value("error").toString(), QString());
        const SoundEffectSlot first = runtime.soundEffectSlotRecords()[0];
        QVERIFY(first.active);
        QCOMPARE(first.serial, std::uint64_t(1));
        QVERIFY(first.key != 0);
        QVERIFY(!first.channelKeys.empty() && !first.sendKeys.empty());
        QCOMPARE(first.gains.value("monitor").toDouble(), double(0.8f));
        QCOMPARE(first.gains.value("live").toDouble(), double(0.5f));
        QCOMPARE(runtime.soundEffectPlaybackRecords()[0].sourceId, first.key);
        QVERIFY(m_world.engine->isEffectSlotActive(0));
        QCOMPARE(slotState(0).value("sourceId").toString(), QString::number(first.key));
        QCOMPARE(slotState(0).value("id").toInt(), 3);
        QCOMPARE(slotState(0).value("playing").toBool(), true);
        QCOMPARE(slotState(0).value("tailWaiting").toBool(), false);

        // The same routes again: the running chain stays, with the new play's serial and its source.
        const std::uint64_t graph = m_world.engine->monitorBindingKey();
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 3}, {"monitor", 0.8}, {"live", 0.5}}).value("error").toString(), QString());
        QCOMPARE(m_world.engine->monitorBindingKey(), graph);
        const SoundEffectSlot second = runtime.soundEffectSlotRecords()[0];
        QCOMPARE(second.serial, std::uint64_t(2));
        QCOMPARE(second.key, first.key);
        QCOMPARE(runtime.soundEffectPlaybackRecords()[0].sourceId, first.key);
        QVERIFY(m_world.engine->isEffectSlotActive(0));

        // A session graph application meanwhile wires the playing slot again: the next play on the
        // running chain still finds its source in the graph.
        QString error;
        QVERIFY2(runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error), qPrintable(error));
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 3}, {"monitor", 0.8}, {"live", 0.5}}).value("error").toString(), QString());
        QCOMPARE(runtime.soundEffectPlaybackRecords()[0].sourceId, first.key);
        QVERIFY(m_world.engine->isEffectSlotActive(0));

        // A formal stop silences the chain and keeps it for its tail.
        QCOMPARE(run("effectStop", {{"id", 3}, {"preview", false}}).value("error").toString(), QString());
        const SoundEffectSlot stopped = runtime.soundEffectSlotRecords()[0];
        QVERIFY(stopped.active);
        QCOMPARE(stopped.gains, (QJsonObject{{"monitor", 0}, {"live", 0}}));
        QVERIFY(!m_world.engine->isEffectSlotActive(0));
        QCOMPARE(slotState(0).value("tailWaiting").toBool(), true);
        QVERIFY(runtime.buildStateSnapshot().value("activeEffects").toArray().isEmpty());
    }

    void previewsAndStopAll()
    {
        Runtime &runtime = m_world.runtime();
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 3}, {"preview", true}}).value("error").toString(), QString());
        QVERIFY(m_world.engine->isEffectSlotActive(1));
        QVERIFY(!runtime.soundEffectSlotRecords()[1].active);
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 3}}).value("error").toString(), QString());
        QVERIFY(m_world.engine->isEffectSlotActive(0));
        // A preview's stop leaves the formal play.
        QCOMPARE(run("effectStop", {{"id", 3}, {"preview", true}}).value("error").toString(), QString());
        QVERIFY(!m_world.engine->isEffectSlotActive(1));
        QVERIFY(m_world.engine->isEffectSlotActive(0));
        QCOMPARE(run("effect", {{"path", clip()}, {"id", 4}, {"preview", true}}).value("error").toString(), QString());
        QCOMPARE(run("effectsStop").value("error").toString(), QString());
        for (std::uint32_t slot = 0; slot < 8; ++slot)
            QVERIFY(!m_world.engine->isEffectSlotActive(slot));
        QCOMPARE(runtime.soundEffectSlotRecords()[0].gains, (QJsonObject{{"monitor", 0}, {"live", 0}}));
        QCOMPARE(runtime.buildStateSnapshot().value("effectCount").toInt(), 0);
    }

    void anEngineRefusalLatchesTheAudioFault()
    {
        Runtime &runtime = m_world.runtime();
        // The engine's own safety latch: it refuses clips while it is set. The render threads read
        // it while they run: it is set and cleared as the engine's own writers do.
        std::uint8_t *latch = m_world.engine->data().safetyMuteLatch;
        QVERIFY(latch);
        std::atomic_ref<std::uint8_t>(*latch).store(1);
        const QJsonObject reply = run("effect", {{"path", clip()}, {"id", 3}, {"preview", true}});
        std::atomic_ref<std::uint8_t>(*latch).store(0);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("紧急静音期间不能播放音效"));
        const QJsonObject state = runtime.buildStateSnapshot();
        QCOMPARE(state.value("error").toString(), QStringLiteral("紧急静音期间不能播放音效"));
        QCOMPARE(state.value("running").toBool(), false);
        QVERIFY(state.value("activeEffects").toArray().isEmpty());
    }
};

} // namespace test_runtime_sound_effect_engine

QTEST_GUILESS_MAIN(test_runtime_sound_effect_engine::TestRuntimeSoundEffectEngine)
#include "test_runtime_sound_effect_engine.moc"
