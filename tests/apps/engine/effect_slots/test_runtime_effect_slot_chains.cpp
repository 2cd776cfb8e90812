// The sound-effect slots' chains handed to a running engine on the simulated machine: unchanged
// slots keep the running graph and its records, a changed slot or a listed source installs a new
// graph with the slot's copies, and a refused build leaves everything as it was.

#include "apps/engine/device_work/running_session.h"
#include "apps/engine/runtime/runtime_over_fakes.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/default_session_document.h"

#include <QTest>

namespace test_runtime_effect_slot_chains {

using namespace zolv::engine;

namespace {

// Each test hands a full set of slot records to a runtime that already plays the default document,
// then compares the engine's monitorBindingKey() with the one noted before: an equal key means the
// running graph stayed, another key means a new one was installed. The records start as a copy of
// the runtime's own, so a test alters only what it is about. The session, runtime and engine live
// in members that runningRuntime() fills and cleanup() empties after each test.
const QJsonObject kPlayOptions{{"monitor", 1.0}, {"live", 0.5}};
constexpr std::size_t kPlayingSlot = 2;

// Takes the records by value, so the caller's set stays as it was; the refusal test still compares
// against its own copy afterwards.
SoundEffectSlots withSlotPlaying(SoundEffectSlots records)
{
    records[kPlayingSlot].active = true;
    records[kPlayingSlot].gains = kPlayOptions;
    return records;
}

} // namespace

class TestRuntimeEffectSlotChains : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    std::unique_ptr<fixture::RunningSession> m_session;
    fixture::RuntimeOverFakes m_world;
    // Shares ownership of the whole lease, not just of the engine, so while it is set the lease
    // stays alive.
    std::shared_ptr<WasapiAudio> m_engine;

    // A Runtime whose default document runs on the session's engine.
    Runtime &runningRuntime()
    {
        m_session = std::make_unique<fixture::RunningSession>();
        // QVERIFY returns without a value on failure, which a function returning a reference
        // cannot do, hence the void lambda. A failure ends only the lambda, so the lines below
        // still run and have to cope with an expired lease.
        [&] { QVERIFY(m_session->startAndAdopt()); }();
        Runtime &runtime = m_world.make(m_root.path());
        const std::shared_ptr<AudioSessionLease> lease = m_session->lease.lock();
        m_engine = lease ? std::shared_ptr<WasapiAudio>(lease, lease->engine.get()) : nullptr;
        runtime.attachAudioEngine(m_engine);
        runtime.setAudioRunning(true);
        QString error;
        [&] { QVERIFY2(runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error), qPrintable(error)); }();
        return runtime;
    }

private slots:
    void cleanup()
    {
        // The runtime was given the engine and goes first; m_engine then lets go of the lease
        // before the session that it came from is destroyed.
        m_world.runtime.reset();
        m_engine.reset();
        m_session.reset();
    }

    void unchangedSlotsKeepTheRunningGraph()
    {
        Runtime &runtime = runningRuntime();
        const std::uint64_t key = m_engine->monitorBindingKey();
        QString error;
        QVERIFY2(runtime.applySoundEffectSlotChains(runtime.soundEffectSlotRecords(), error, {}), qPrintable(error));
        QCOMPARE(m_engine->monitorBindingKey(), key);
        // The runtime's committed key and the engine's key must agree, as parameter commands are
        // matched by it.
        QCOMPARE(runtime.sessionGraphState().graphKey, key);
    }

    void aChangedSlotInstallsItsCopies()
    {
        Runtime &runtime = runningRuntime();
        const std::uint64_t key = m_engine->monitorBindingKey();
        QString error;
        QVERIFY2(runtime.applySoundEffectSlotChains(withSlotPlaying(runtime.soundEffectSlotRecords()), error, {}),
                 qPrintable(error));
        QVERIFY(m_engine->monitorBindingKey() != key);
        // Live parameter commands find no graph key until the next session application commits one.
        QCOMPARE(runtime.sessionGraphState().graphKey, std::uint64_t(0));
        const SoundEffectSlot &slot = runtime.soundEffectSlotRecords()[kPlayingSlot];
        QVERIFY(slot.active);
        QCOMPARE(slot.gains, kPlayOptions);
        QVERIFY(slot.key != 0);
        QVERIFY(!slot.channelKeys.empty());
        QVERIFY(!slot.sendKeys.empty());
        // The wiring of later session applications plays the same slot.
        QVERIFY(m_world.fakes->soundEffects->routes[kPlayingSlot].active);
        QCOMPARE(m_world.fakes->soundEffects->routes[kPlayingSlot].sourceId, slot.key);
        // Slot 2 alone may be active; a build that touched a neighbouring slot fails here.
        for (std::size_t n = 0; n < kSoundEffectSlots; ++n)
            QCOMPARE(runtime.soundEffectSlotRecords()[n].active, n == kPlayingSlot);
    }

    // The fast road takes the running record (its source node among it), with the new play's
    // serial and fresh tail counters.
    void theFastRoadKeepsTheRunningRecords()
    {
        Runtime &runtime = runningRuntime();
        QString error;
        QVERIFY(runtime.applySoundEffectSlotChains(withSlotPlaying(runtime.soundEffectSlotRecords()), error, {}));
        // A copy, not a reference, because the next application rewrites the runtime's records.
        const SoundEffectSlot running = runtime.soundEffectSlotRecords()[kPlayingSlot];
        const std::uint64_t key = m_engine->monitorBindingKey();
        QVERIFY(running.key != 0);

        SoundEffectSlots next = runtime.soundEffectSlotRecords();
        // A new play's record: its serial, no source node yet.
        next[kPlayingSlot].serial = 77;
        // Active flag and gains still equal the running ones, so no new graph is due. The other
        // values are markers: 5 and 6 must come back as 0, while 999, the zero key and the emptied
        // channel keys must give way to the running record's values.
        next[kPlayingSlot].key = 0;
        next[kPlayingSlot].tailSeenAtFrame = 5;
        next[kPlayingSlot].silentSinceFrame = 6;
        next[kPlayingSlot].tailFrames = 999;
        next[kPlayingSlot].channelKeys.clear();
        QVERIFY(runtime.applySoundEffectSlotChains(next, error, {}));
        QCOMPARE(m_engine->monitorBindingKey(), key);
        const SoundEffectSlot &slot = runtime.soundEffectSlotRecords()[kPlayingSlot];
        QCOMPARE(slot.serial, std::uint64_t(77));
        QCOMPARE(slot.key, running.key);
        QCOMPARE(slot.tailSeenAtFrame, std::uint64_t(0));
        QCOMPARE(slot.silentSinceFrame, std::uint64_t(0));
        QCOMPARE(slot.tailFrames, running.tailFrames);
        QCOMPARE(slot.channelKeys, running.channelKeys);
        QCOMPARE(slot.sendKeys, running.sendKeys);
    }

    void listedSourcesNeedANewGraph()
    {
        Runtime &runtime = runningRuntime();
        const std::uint64_t key = m_engine->monitorBindingKey();
        QString error;
        // The records go back unchanged, so only the non-empty list can cause the new graph. The
        // listed key is one above slot 0's, so it never equals that slot's own.
        const std::vector<std::uint64_t> listed{runtime.soundEffectSlotRecords()[0].key + 1};
        QVERIFY2(runtime.applySoundEffectSlotChains(runtime.soundEffectSlotRecords(), error, listed), qPrintable(error));
        QVERIFY(m_engine->monitorBindingKey() != key);
    }

    void aRefusedBuildChangesNothing()
    {
        Runtime &runtime = runningRuntime();
        const std::uint64_t key = m_engine->monitorBindingKey();
        const SoundEffectSlots before = runtime.soundEffectSlotRecords();
        m_world.fakes->soundEffects->playOptionsRefusal = QStringLiteral("音效发送与增益应在 0 至 1 之间");
        QString error;
        QVERIFY(!runtime.applySoundEffectSlotChains(withSlotPlaying(before), error, {}));
        QCOMPARE(error, QStringLiteral("音效发送与增益应在 0 至 1 之间"));
        QVERIFY(runtime.soundEffectSlotRecords() == before);
        QCOMPARE(m_engine->monitorBindingKey(), key);
        // A successful change would have left 0 here; after a refusal the old key stays, so
        // parameter commands still reach the running graph.
        QCOMPARE(runtime.sessionGraphState().graphKey, key);
        // The refusal is reported through the error argument alone and does not become the
        // runtime's own error text.
        QVERIFY(runtime.errorText().isEmpty());
    }
};

} // namespace test_runtime_effect_slot_chains

QTEST_GUILESS_MAIN(test_runtime_effect_slot_chains::TestRuntimeEffectSlotChains)
#include "test_runtime_effect_slot_chains.moc"
