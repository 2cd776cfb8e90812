// The Runtime's seven timers and the slots they drive. Timeouts are fired by the test, so no case
// waits on the wall clock; only the pool tasks of discovery and jack reading are waited for.

#include "apps/engine/runtime/runtime.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"
#include "runtime_over_fakes.h"
#include "fixtures/inventory_entries.h"
#include "platform/host/local_socket.h"
#include "platform/host/timing/services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_timers {

using namespace zolv::engine;
using zolv::testing::jackInput;

namespace {

// One row states how a timer must look straight after the runtime is built. theSevenTimers()
// compares each field with the QTimer that the runtime hands out, and name becomes the failure
// text, so a broken row can be told from the others.
struct TimerShape
{
    RuntimeTimer timer;
    const char *name;
    int intervalMs;
    bool singleShot;
    bool runsAfterConstruction;
};

// The last column describes the moment after make(), before the event loop has had a turn. Only
// the periodic tick runs then. The jack poll, for example, is false here but is found active in
// aChangedJackLeadsToOneDiscovery() once the inventory is ready.
const TimerShape kTimers[] = {
    {RuntimeTimer::DiscoveryQueue, "discovery queue", 20, true, false},
    {RuntimeTimer::JackPoll, "jack poll", 3000, false, false},
    {RuntimeTimer::ApplicationCapturePump, "application capture pump", 150, false, false},
    {RuntimeTimer::PluginCapturePoll, "plug-in capture poll", 16, false, false},
    {RuntimeTimer::ExternalSourceRefresh, "external-source refresh", 10000, false, false},
    {RuntimeTimer::PeriodicTick, "periodic tick", 100, false, true},
    {RuntimeTimer::DeferredSceneSave, "deferred scene save", 300, true, false},
};

} // namespace

class TestRuntimeTimers : public QObject
{
    Q_OBJECT

private:
    // Shared by all cases, and declared before the bench so that it is destroyed after it: the
    // directory is removed only when nothing in the bench can still use it.
    QTemporaryDir m_directory;
    fixture::RuntimeOverFakes m_bench;
    // The audio engine receives this byte's address, so it has to stay in place for as long as an
    // engine is attached.
    std::uint8_t m_safetyMute = 0;

    // A case that needs stored settings puts them in place through setup; an empty function means
    // that the case adds none.
    Runtime &make(const std::function<void(QSettings &)> &setup = {}) { return m_bench.make(m_directory.path(), setup); }

    // A failing QVERIFY returns from this helper only. The case is marked as failed, but the
    // statements after the fire() call still run.
    void fire(RuntimeTimer which) { QVERIFY(m_bench.fire(which)); }
    bool active(RuntimeTimer which) const { return m_bench.active(which); }

    // A running audio engine and three sources with selected applications.
    void runAudioWithThreeSelections()
    {
        // Two stored values have to agree here. Key "a" gives a source with id app-a and identity
        // a.exe, and the selections map app-a to a.exe in the same way.
        make([](QSettings &stored) {
            // The scene's document has the three application sources the selections name.
            QJsonObject document = zolv::session::defaultSessionDocument();
            QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
            for (const char *key : {"a", "b", "c"}) {
                QJsonObject source = zolv::session::makeSourceRecord(QStringLiteral("app-") + QLatin1String(key), QLatin1String(key));
                source.insert(QStringLiteral("kind"), QStringLiteral("application"));
                source.insert(QStringLiteral("identity"), QLatin1String(key) + QStringLiteral(".exe"));
                sources.append(source);
            }
            // toArray() returned a copy, so without this insert the three appended sources would
            // never reach the document.
            document.insert(QStringLiteral("sources"), sources);
            stored.setValue(QStringLiteral("panelScenes/v5/workspace"),
                            QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
            stored.setValue(QStringLiteral("panelScenes/applicationSelectionsV1/workspace"),
                            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("app-a"), QStringLiteral("a.exe")},
                                                                        {QStringLiteral("app-b"), QStringLiteral("b.exe")},
                                                                        {QStringLiteral("app-c"), QStringLiteral("c.exe")}})
                                                  .toJson(QJsonDocument::Compact)));
        });
        m_bench.runtime->attachAudioEngine(std::make_shared<WasapiAudio>(&m_safetyMute,
                                                                   std::make_shared<AudioOwnershipWord>(ownership::kInitialWord),
                                                                   nullptr, 1, zolv::platform::host::realServices()));
        m_bench.runtime->setAudioRunning(true);
    }

private slots:
    void initTestCase()
    {
        // Runs once before the first case, so the variable is set before any runtime exists and
        // whatever looks up the runtime directory finds the temporary one instead of the user's
        // own.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path()));
    }

    void cleanup()
    {
        // Qt Test calls this after every case, failed ones included, so no timer of one case's
        // runtime can fire during the next.
        m_bench.runtime.reset();
    }

    void theSevenTimers()
    {
        make();
        // Nothing between make() and this loop processes events, so the table is compared with the
        // state that construction left behind.
        for (const TimerShape &shape : kTimers) {
            const QTimer &timer = m_bench.runtime->timer(shape.timer);
            QVERIFY2(timer.interval() == shape.intervalMs, shape.name);
            QVERIFY2(timer.isSingleShot() == shape.singleShot, shape.name);
            // Qt may shift a coarse timer by about 5 percent to group wake-ups, so the 3000 ms
            // jack poll can come some 150 ms early or late.
            QVERIFY2(timer.timerType() == Qt::CoarseTimer, shape.name);
            QVERIFY2(timer.isActive() == shape.runsAfterConstruction, shape.name);
        }
        // The refresh runs from the listen on; the first discovery from the first turn of the loop.
        QVERIFY(m_bench.runtime->listenControlSocket(QStringLiteral("Zolv.Engine.v1.timers")));
        QVERIFY(active(RuntimeTimer::ExternalSourceRefresh));
        // Waiting with QTRY keeps the event loop turning, which the queued discovery needs in
        // order to start and to deliver its result.
        QTRY_VERIFY(m_bench.runtime->inventoryReady());
        QCOMPARE(m_bench.runtime->discoveryGeneration(), quint64(1));
        // One request and one call of the fake: start-up must not discover twice. The counter is
        // atomic because discovery runs as a pool task.
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 1);
    }

    void periodicTickRunsDeviceWorkThenMonitorMute()
    {
        make();
        fixture::CallLog log;
        // Both fakes write to the same log, which is what makes the order between them visible.
        // Two ticks must give exactly four entries: device work, mute, device work, mute.
        m_bench.fakes->deviceWork->log = &log;
        m_bench.fakes->externalSources->log = &log;
        fire(RuntimeTimer::PeriodicTick);
        fire(RuntimeTimer::PeriodicTick);
        const QStringList oneTick{QStringLiteral("onDeviceWorkChanged"), QStringLiteral("syncMonitorMute")};
        QCOMPARE(log.entries, oneTick + oneTick);
        // The log is a local variable while the fakes belong to the bench, so both are detached
        // before the log goes out of scope.
        m_bench.fakes->deviceWork->log = nullptr;
        m_bench.fakes->externalSources->log = nullptr;
    }

    void deferredSceneSaveWaitsForARunningCapture()
    {
        make();
        m_bench.fakes->commits->capturePending = true;
        // before is read when the lambda is created, so writes made during construction do not
        // count: with one earlier write, a later total of two gives 1.
        const auto saves = [this, before = m_bench.fakes->settings->writesOf("panelScenes/active")] {
            return m_bench.fakes->settings->writesOf("panelScenes/active") - before;
        };
        m_bench.runtime->scheduleSceneSave();
        // The timer is single shot, so finding it active after a timeout means that the handler
        // armed it again. Three rounds show that the retry goes on and that its interval stays at
        // 300 ms.
        for (int retry = 0; retry < 3; ++retry) {
            fire(RuntimeTimer::DeferredSceneSave);
            QCOMPARE(saves(), 0);
            QVERIFY(active(RuntimeTimer::DeferredSceneSave));
            QCOMPARE(m_bench.runtime->timer(RuntimeTimer::DeferredSceneSave).interval(), 300);
        }
        m_bench.fakes->commits->capturePending = false;
        // The capture is over, but now a device transition is engaged. That alone must hold the
        // save back too.
        m_bench.fakes->deviceWork->engaged = true;
        fire(RuntimeTimer::DeferredSceneSave);
        QCOMPARE(saves(), 0);
        m_bench.fakes->deviceWork->engaged = false;
        fire(RuntimeTimer::DeferredSceneSave);
        // However many timeouts were held back, one write follows, and the timer then stays
        // stopped.
        QCOMPARE(saves(), 1);
        QVERIFY(!active(RuntimeTimer::DeferredSceneSave));
        // The save syncs on the settings writer: the file holds it once the write has ended.
        QTRY_VERIFY(!m_bench.runtime->isRoutingWriteHeld());

        // A separate QSettings object reads what was really stored, where the checks above only
        // counted calls on the fake. It is opened after the write hold has ended, since the file
        // may be incomplete until then.
        QSettings stored(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
        QVERIFY(stored.contains(QStringLiteral("panelScenes/v4/workspace")));
        QCOMPARE(stored.value(QStringLiteral("panelScenes/active")).toString(), QStringLiteral("workspace"));
    }

    void aFailedSceneSaveBecomesTheErrorText()
    {
        make();
        // The store stops taking writes.
        m_bench.fakes->settings->failingSyncFrom = m_bench.fakes->settings->syncCount + 1;
        m_bench.runtime->scheduleSceneSave();
        fire(RuntimeTimer::DeferredSceneSave);
        // The write is still under way right after the timeout. Its failure is reported later
        // through the event loop, which is why the error text is waited for.
        QVERIFY(m_bench.runtime->isRoutingWriteHeld());
        QTRY_COMPARE(m_bench.runtime->errorText(), QStringLiteral("场景保存失败，当前设置保留在内存中"));
    }

    void capturePumpRestartsOneCapturePerTick()
    {
        runAudioWithThreeSelections();
        m_bench.runtime->startApplicationCapturePump(m_bench.runtime->applicationSelections().keys());
        QVERIFY(active(RuntimeTimer::ApplicationCapturePump));
        fire(RuntimeTimer::ApplicationCapturePump);
        // One tick takes one entry from the front of the list, in the order of the keys passed in.
        QCOMPARE(m_bench.fakes->externalSources->refreshedCaptures, QStringList{QStringLiteral("app-a")});
        fire(RuntimeTimer::ApplicationCapturePump);
        QVERIFY(active(RuntimeTimer::ApplicationCapturePump));
        fire(RuntimeTimer::ApplicationCapturePump);
        QCOMPARE(m_bench.fakes->externalSources->refreshedCaptures,
                 (QStringList{QStringLiteral("app-a"), QStringLiteral("app-b"), QStringLiteral("app-c")}));
        // The tick that takes the last entry also stops the pump; no extra empty tick is needed.
        QVERIFY(!active(RuntimeTimer::ApplicationCapturePump));
        QCOMPARE(m_bench.fakes->externalSources->systemDeviceUpdates, 3);
    }

    // Requests that come quicker than the pump's interval (a source listing after every tick of a
    // fast recovery) must not put its next pass off for ever.
    void aRequestDoesNotPutOffTheRunningPump()
    {
        runAudioWithThreeSelections();
        const QTimer &pump = m_bench.runtime->timer(RuntimeTimer::ApplicationCapturePump);
        m_bench.runtime->startApplicationCapturePump(m_bench.runtime->applicationSelections().keys());
        // Waits until fewer than 75 of the 150 ms are left. The isActive() test is needed because
        // remainingTime() is -1 for a stopped timer, which would also be below 75.
        QTRY_VERIFY_WITH_TIMEOUT(pump.isActive() && pump.remainingTime() < pump.interval() / 2, 10000);
        const int remaining = pump.remainingTime();
        m_bench.runtime->startApplicationCapturePump(m_bench.runtime->applicationSelections().keys());
        QVERIFY(pump.isActive());
        // A restarted timer would be back near 150 ms, well above the value read before. Equality
        // is allowed because both readings can fall within the same millisecond.
        QVERIFY(pump.remainingTime() <= remaining);
    }

    void capturePumpWaitsOutATransitionAndStopsOnEmergency()
    {
        runAudioWithThreeSelections();
        m_bench.runtime->startApplicationCapturePump(m_bench.runtime->applicationSelections().keys());
        m_bench.fakes->deviceWork->engaged = true;
        fire(RuntimeTimer::ApplicationCapturePump);
        QVERIFY(m_bench.fakes->externalSources->refreshedCaptures.isEmpty());
        // A tick during a transition consumes nothing, so all three entries are still there for
        // later.
        QCOMPARE(m_bench.runtime->pendingApplicationCaptures().size(), 3);
        m_bench.fakes->deviceWork->engaged = false;
        fire(RuntimeTimer::ApplicationCapturePump);
        m_bench.runtime->setUserEmergency(true);
        // app-a was restarted by the tick before. An emergency drops the remaining two entries
        // instead of postponing them, and the pump stops.
        fire(RuntimeTimer::ApplicationCapturePump);
        QCOMPARE(m_bench.fakes->externalSources->refreshedCaptures, QStringList{QStringLiteral("app-a")});
        QVERIFY(m_bench.runtime->pendingApplicationCaptures().isEmpty());
        QVERIFY(!active(RuntimeTimer::ApplicationCapturePump));
    }

    void externalSourceResultStartsThePumpForTheSelections()
    {
        runAudioWithThreeSelections();
        QVERIFY(m_bench.runtime->listenControlSocket(QStringLiteral("Zolv.Engine.v1.refresh")));
        fire(RuntimeTimer::ExternalSourceRefresh);
        // The refresh result arrives through the event loop. The next check expects the full list,
        // so it relies on the pump not having ticked yet.
        QTRY_VERIFY(active(RuntimeTimer::ApplicationCapturePump));
        QCOMPARE(m_bench.runtime->pendingApplicationCaptures(),
                 (QStringList{QStringLiteral("app-a"), QStringLiteral("app-b"), QStringLiteral("app-c")}));
    }

    void pluginCapturePollFinishesTheChangeOnceACaptureFinished()
    {
        make();
        fire(RuntimeTimer::PluginCapturePoll);
        m_bench.fakes->commits->capturePending = true;
        fire(RuntimeTimer::PluginCapturePoll);
        // Covers both timeouts so far: one with no capture pending and one with a capture still
        // running. Neither may finish the change.
        QCOMPARE(m_bench.fakes->commits->finishedChanges, 0);
        m_bench.fakes->commits->captureFinished = true;
        fire(RuntimeTimer::PluginCapturePoll);
        QCOMPARE(m_bench.fakes->commits->finishedChanges, 1);
    }

    void aChangedJackLeadsToOneDiscovery()
    {
        make();
        const QJsonObject inventory = zolv::testing::inventory({jackInput(QStringLiteral("in-1"), true), jackInput(QStringLiteral("in-2"), true)});
        // Set before the event loop first turns, so the start-up discovery already reports these
        // two jacks and they become the state that later readings are compared with.
        m_bench.fakes->discovery->setInventory(inventory);
        QTRY_VERIFY(m_bench.runtime->inventoryReady());
        QVERIFY(active(RuntimeTimer::JackPoll));
        const quint64 requests = m_bench.runtime->discoveryGeneration();

        // A newly appearing endpoint alone does not count.
        m_bench.fakes->discovery->setJacks({{QStringLiteral("in-1"), true}, {QStringLiteral("in-2"), true}, {QStringLiteral("in-3"), false}});
        fire(RuntimeTimer::JackPoll);
        QTRY_VERIFY(!m_bench.runtime->discoveryTaskInFlight());
        // Proves that the poll did read the jacks, so the unchanged generation below is a decision
        // and not a skipped poll.
        QCOMPARE(m_bench.fakes->discovery->jackReadings.load(), 1);
        QCOMPARE(m_bench.runtime->discoveryGeneration(), requests);

        // in-2 goes from plugged to unplugged, a change of a known endpoint, and that raises the
        // generation by exactly one.
        m_bench.fakes->discovery->setJacks({{QStringLiteral("in-1"), true}, {QStringLiteral("in-2"), false}});
        fire(RuntimeTimer::JackPoll);
        QTRY_VERIFY(!m_bench.runtime->discoveryTaskInFlight());
        QCOMPARE(m_bench.runtime->discoveryGeneration(), requests + 1);
    }

    void jackPollStaysIdleWhileADiscoveryIsRequested()
    {
        make();
        m_bench.fakes->discovery->setInventory(zolv::testing::inventory({jackInput(QStringLiteral("in-1"), true)}));
        QTRY_VERIFY(m_bench.runtime->inventoryReady());
        // No event is processed between this request and the checks, so the discovery is still
        // queued and not yet in flight. The poll must give way to it already at this stage.
        m_bench.runtime->requestDeviceDiscovery();
        fire(RuntimeTimer::JackPoll);
        QVERIFY(!m_bench.runtime->discoveryTaskInFlight());
        QCOMPARE(m_bench.fakes->discovery->jackReadings.load(), 0);
    }
};

} // namespace test_runtime_timers

QTEST_GUILESS_MAIN(test_runtime_timers::TestRuntimeTimers)
#include "test_runtime_timers.moc"
