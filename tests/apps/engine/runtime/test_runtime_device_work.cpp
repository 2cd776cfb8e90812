// The Runtime's own device work over the audio host the program chose: a start opens the chosen
// endpoints of the simulated world and plays the session, the lifecycle gate reads the Runtime's
// neighbours at the time of the test, and a seam given for the device work replaces it.

#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/state_save/state_save_state.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/timing/services.h"
#include "bound_runtime.h"
#include "../control/runtime_control_link.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_device_work {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace fixture;

namespace {

// What the gate reads from the Runtime's neighbours.
enum class Busy { None, CapturePending, SceneStoreRunning, SceneSaveScheduled };

} // namespace

class TestRuntimeDeviceWork : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;

    Runtime &makeBound(const std::function<void(SeamFakes &)> &adjust = {}) { return m_bound.make(adjust); }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }

    void cleanup() { m_bound.reset(); }

    // The start opens only the planned endpoints, the adopted session plays the microphone's tone on
    // the headphones, and the Runtime's end stops it and lets the session retire.
    void aStartOpensTheChosenEndpointsAndPlaysTheSession()
    {
        Runtime &runtime = makeBound();
        // The test takes the prepared start itself: the Runtime's device tick would adopt it first.
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        AudioDeviceControl *control = runtime.audioDeviceControl();
        QVERIFY(control);
        QString error;
        QVERIFY2(runtime.beginAudioDeviceStart(headphonePlan(), error), qPrintable(error));
        QVERIFY(control->isAudioEngaged());
        std::unique_ptr<PreparationJob> job = waitForPreparedStart(*control);
        QVERIFY(job);
        QVERIFY2(job->ok, qPrintable(job->message));
        QVERIFY(m_bound.world->activations(u"headphones") > 0);
        QVERIFY(m_bound.world->activations(u"mic") > 0);
        QCOMPARE(m_bound.world->activations(u"speakers"), 0);

        QVERIFY(adoptPreparedStart(*job, *control, runtime.audioOwnershipWord(), runtime.mixSettings()));
        job.reset();
        const PlayedSound played{*m_bound.world};
        QVERIFY(played.waitForTone());

        // Nothing audible once the stop has returned; the Runtime's end lets the session retire,
        // which closes the headphones.
        QVERIFY(control->stopAudioDevices());
        const std::uint64_t heldFrom = played.writtenFrames();
        m_bound.bench.runtime.reset();
        QVERIFY(AudioDeviceWork::waitForPendingWork(kSessionStepPatienceMs));
        QVERIFY(m_bound.world->renderStats(u"headphones").stops > 0);
        QVERIFY(played.silentSince(heldFrom));
    }

    // A stop ends only once the plug-in control work of the stopped session has settled: a control
    // worker that still has a task posted when the stop closes it holds the stop open, and the next
    // retirement pass after it has settled lets the stop end.
    void aStopWaitsForPluginControlWork_data()
    {
        QTest::addColumn<quint32>("postedTasks");
        QTest::addColumn<quint8>("flags");
        QTest::newRow("a task still posted") << quint32(1) << quint8(0);
        QTest::newRow("busy with its operation") << quint32(0) << ControlCloseReceipt::kBusyFlag;
        QTest::newRow("settled already") << quint32(0) << quint8(0);
    }
    void aStopWaitsForPluginControlWork()
    {
        QFETCH(quint32, postedTasks);
        QFETCH(quint8, flags);
        Runtime &runtime = makeBound();
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        QVERIFY(m_bound.startHeadphonePlan());
        AudioDeviceControl &control = *runtime.audioDeviceControl();
        auto receipt = std::make_shared<ControlCloseReceipt>();
        receipt->word.store(postedTasks);
        receipt->flags.store(flags);
        runtime.stateSaves().pluginControlSlots[7] = receipt;

        QVERIFY(control.stopAudioDevices());
        QVERIFY(receipt->word.load() & ControlCloseReceipt::kClosedWord);
        const bool settled = postedTasks == 0 && flags == 0;
        // Passes until the stopped session has retired: after that only the worker can hold the stop.
        QDeadlineTimer retired(kSessionStepPatienceMs);
        do {
            control.awaitAudioRetirement();
            QTest::qWait(5);
        } while (control.currentStopStamp().isHeld() && !control.deviceWork()->isIdle() && !retired.hasExpired());
        control.awaitAudioRetirement();
        QVERIFY(control.deviceWork()->isIdle());
        QCOMPARE(control.currentStopStamp().isHeld(), !settled);
        if (settled)
            return;
        QVERIFY(runtime.isRetirementPending());
        receipt->word.store(ControlCloseReceipt::kClosedWord);
        receipt->flags.store(0);
        control.awaitAudioRetirement();
        QVERIFY(!control.currentStopStamp().isHeld());
        QVERIFY(!runtime.isRetirementPending());
    }

    // A binding of a running session whose device opens slowly: the control channel answers the
    // requests after it meanwhile, a second binding is refused as busy, and the binding answers once
    // its device is open. When the client goes meanwhile, nothing is applied and the opened device
    // is let go.
    void aBindingOpensItsDeviceOffTheControlThread_data()
    {
        QTest::addColumn<bool>("clientStays");
        QTest::newRow("the client waits") << true;
        QTest::newRow("the client goes") << false;
    }
    void aBindingOpensItsDeviceOffTheControlThread()
    {
        QFETCH(bool, clientStays);
        Runtime &runtime = makeBound();
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        QVERIFY(m_bound.startHeadphonePlan());
        RuntimeControlLink link;
        QVERIFY(link.listen(runtime, QStringLiteral("device-work-%1-%2").arg(QCoreApplication::applicationPid()).arg(clientStays)));
        QVERIFY(link.reconnect(runtime));
        const QString speakers = inventoryId("speakers");
        const auto boundToSpeakers = [&] {
            for (const QJsonValue &binding : runtime.outputBindings())
                if (binding.toObject().value(QStringLiteral("endpointId")) == QJsonValue(speakers))
                    return true;
            return false;
        };
        QVERIFY(!boundToSpeakers());
        const QJsonObject bind{{QStringLiteral("mixId"), QStringLiteral("mix-live")},
                               {QStringLiteral("endpointId"), speakers},
                               {QStringLiteral("left"), 0},
                               {QStringLiteral("right"), 1},
                               {QStringLiteral("replace"), false}};
        m_bound.world->delayActivations(1000);
        ControlTestClient &client = *link.client;
        client.write(client.requestLine(1, QStringLiteral("sessionBind"), bind));
        QVERIFY(ControlTestClient::spinUntil([&] { return runtime.isDeviceOpeningPending(); }));

        if (!clientStays) {
            link.client.reset();
            QVERIFY(ControlTestClient::spinUntil([&] { return !runtime.isDeviceOpeningPending(); }));
            QVERIFY(!boundToSpeakers());
            QCOMPARE(m_bound.world->activations(u"speakers"), 1);
            QTRY_VERIFY(m_bound.world->renderStats(u"speakers").stops > 0);
            return;
        }
        client.write(client.requestLine(2, QStringLiteral("sessionSnapshot")));
        client.write(client.requestLine(3, QStringLiteral("sessionBind"), bind));
        QList<double> order;
        QHash<int, QJsonObject> acks;
        QVERIFY(ControlTestClient::spinUntil([&] {
            const QJsonObject message = client.readMessage(50);
            if (message.value(QStringLiteral("type")) == QLatin1String("ack")) {
                order.append(message.value(QStringLiteral("id")).toDouble());
                acks.insert(message.value(QStringLiteral("id")).toInt(), message);
            }
            return acks.size() == 3;
        }));
        // The binding waits for its device; what came after it is answered first.
        QCOMPARE(order, (QList<double>{2, 3, 1}));
        QVERIFY(acks.value(2).value(QStringLiteral("ok")).toBool());
        QCOMPARE(acks.value(3).value(QStringLiteral("code")), QJsonValue(QStringLiteral("lifecycle_busy")));
        QVERIFY2(acks.value(1).value(QStringLiteral("ok")).toBool(),
                 qPrintable(acks.value(1).value(QStringLiteral("error")).toString()));
        QVERIFY(boundToSpeakers());
        // The binding took the device opened for it; it opened no second one on this thread.
        QCOMPARE(m_bound.world->activations(u"speakers"), 1);
        QTRY_VERIFY(m_bound.world->renderStats(u"speakers").writtenFrames > 0);
    }

    // The gate reads the neighbours when it is asked, not when the device work was bound: a pending
    // plug-in capture or a running scene store refuse a start; a scheduled scene save counts only
    // for the strict test.
    void theLifecycleGateReadsTheNeighboursNow_data()
    {
        QTest::addColumn<Busy>("busy");
        QTest::addColumn<bool>("loose");
        QTest::addColumn<bool>("strict");
        QTest::newRow("idle") << Busy::None << false << false;
        QTest::newRow("plug-in capture pending") << Busy::CapturePending << true << true;
        QTest::newRow("scene store running") << Busy::SceneStoreRunning << true << true;
        QTest::newRow("scene save scheduled") << Busy::SceneSaveScheduled << false << true;
    }
    void theLifecycleGateReadsTheNeighboursNow()
    {
        QFETCH(Busy, busy);
        QFETCH(bool, loose);
        QFETCH(bool, strict);
        FakeCommits *commits = nullptr;
        Runtime &runtime = makeBound([&](SeamFakes &fakes) { commits = fakes.commits; });
        AudioDeviceControl &control = *runtime.audioDeviceControl();
        QVERIFY(!control.isLifecycleBusy(true));
        commits->capturePending = busy == Busy::CapturePending;
        commits->sceneStoreRunning = busy == Busy::SceneStoreRunning;
        if (busy == Busy::SceneSaveScheduled)
            runtime.scheduleSceneSave();
        QCOMPARE(control.isLifecycleBusy(false), loose);
        QCOMPARE(control.isLifecycleBusy(true), strict);

        QString error;
        const bool started = runtime.beginAudioDeviceStart(headphonePlan(), error);
        QCOMPARE(started, !loose);
        if (loose)
            QCOMPARE(error, QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动"));
    }

    // A device-work seam given to the Runtime stands in for its own: nothing is bound, a start is
    // refused and the seam answers the gates.
    void aGivenSeamReplacesTheDeviceWork()
    {
        Runtime &runtime = m_bound.bench.make(m_directory.path());
        QVERIFY(!runtime.audioDeviceControl());
        QString error;
        QVERIFY(!runtime.beginAudioDeviceStart(headphonePlan(), error));
        QVERIFY(!error.isEmpty());
        m_bound.fakes().deviceWork->engaged = true;
        QCOMPARE(runtime.dispatchControlCommand(QStringLiteral("devices"), {}, false).value(QStringLiteral("code")),
                 QJsonValue(QStringLiteral("lifecycle_busy")));
    }
};

} // namespace test_runtime_device_work

QTEST_MAIN(test_runtime_device_work::TestRuntimeDeviceWork)
#include "test_runtime_device_work.moc"
