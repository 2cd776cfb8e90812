// The audio lifecycle on the Runtime: the start preconditions in their order, audioRecover's
// checks, the fault latch and its side effects, the full audio stop, panic and resume without an
// audio session, and power suspend and wake over the simulated power source.

#include "apps/engine/runtime/runtime.h"
#include "bound_runtime.h"
#include "platform/host/local_socket.h"

#include "../control/control_test_client.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_lifecycle {

using namespace zolv::engine;
using namespace fixture;

namespace {

const QString kSleeping = QStringLiteral("系统正在休眠，音频保持停止，请等待系统唤醒");
const QString kPowerUnavailable = QStringLiteral("系统电源通知不可用，已保持停止，请重新启动程序");
const QString kInventoryUnconfirmed = QStringLiteral("音频设备信息尚未确认，未启动音频");
const QString kBusy = QStringLiteral("音频准备、清理或配置工作尚未完成，请等待确认");
const QString kLatched = QStringLiteral("音频故障仍保持静音，需要明确恢复后才能启动");
const QString kUnknownMode = QStringLiteral("未知音频设备模式");
const QString kRecoverNeedsRouting = QStringLiteral("恢复音频需要明确的手动设备路由。");
const QString kRecoverNeedsConnection = QStringLiteral("恢复音频需要当前控制连接与有效设备路由。");
const QString kWakeChanged = QStringLiteral("唤醒后的连接、配置或音频状态已改变，未自动恢复；请检查后手动启动");

// The start refusals, each set up with every later one as well, so that only the order decides.
enum Condition : unsigned {
    Sleeping = 1,
    PowerRefused = 2,
    InventoryPending = 4,
    Busy = 8,
    Latched = 16,
    BadMode = 32,
};

QJsonObject startArguments(bool badMode)
{
    // The first start of a fresh installation: input and monitor chosen by the user.
    QJsonObject arguments{{QStringLiteral("input"), inventoryId("mic")}, {QStringLiteral("monitor"), inventoryId("headphones")}};
    if (badMode)
        arguments.insert(QStringLiteral("mode"), QStringLiteral("Shared"));
    return arguments;
}

std::uint32_t epochOfWord(const Runtime &runtime)
{
    return ownership::epochOf(runtime.audioOwnershipWord());
}

} // namespace

class TestRuntimeLifecycle : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;
    QSemaphore m_held;
    std::unique_ptr<ControlTestClient> m_client;
    int m_socketCount = 0;
    QString m_socketPath;

    Runtime &runtime() { return *m_bound.bench.runtime; }
    SeamFakes &fakes() { return m_bound.fakes(); }

    // Connects a control client; connecting again replaces it (a new owner generation).
    bool connectClient()
    {
        const quint64 generation = runtime().ownerGeneration();
        if (m_socketPath.isEmpty()) {
            const QString name = QStringLiteral("lifecycle-%1").arg(++m_socketCount);
            QString error;
            if (!zolv::platform::host::localSocketPath(name, &m_socketPath, &error) || !runtime().listenControlSocket(name))
                return false;
        }
        if (m_client) {
            m_client.reset();
            if (!ControlTestClient::spinUntil([&] { return !runtime().controlClient(); }))
                return false;
        }
        m_client = std::make_unique<ControlTestClient>();
        if (!m_client->connectTo(m_socketPath))
            return false;
        return ControlTestClient::spinUntil([&] { return runtime().ownerGeneration() > generation; });
    }
    QJsonObject dispatch(const QString &op, const QJsonObject &args = {})
    {
        return runtime().dispatchControlCommand(op, args, false);
    }
    void latch(const QString &message, bool deviceChange)
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        runtime().latchAudioFault(message, deviceChange);
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }

    void cleanup()
    {
        m_client.reset();
        m_socketPath.clear();
        if (m_bound.bench.fakes)
            fakes().discovery->hold = nullptr;
        m_held.release(8);
        m_bound.reset();
        m_held.acquire(m_held.available());
    }

    void startRefusalsComeInOrder_data()
    {
        QTest::addColumn<unsigned>("conditions");
        QTest::addColumn<QString>("refusal");
        const unsigned all = Sleeping | PowerRefused | InventoryPending | Busy | Latched | BadMode;
        // A refused registration never announces a sleep: the first row goes without it.
        QTest::newRow("sleeping") << (all & ~PowerRefused) << kSleeping;
        QTest::newRow("power registration refused") << (all & ~Sleeping) << kPowerUnavailable;
        QTest::newRow("inventory unconfirmed") << (Busy | InventoryPending | Latched | BadMode) << kInventoryUnconfirmed;
        QTest::newRow("lifecycle busy") << (Busy | Latched | BadMode) << kBusy;
        QTest::newRow("latched without a recovery value") << (Latched | BadMode) << kLatched;
        QTest::newRow("mode in another case") << unsigned(BadMode) << kUnknownMode;
    }
    void startRefusalsComeInOrder()
    {
        QFETCH(unsigned, conditions);
        QFETCH(QString, refusal);
        Runtime &runtime = m_bound.make(
            [&](SeamFakes &fakes) {
                if (conditions & PowerRefused)
                    fakes.power->failRegistration(0x5aa);
                if (conditions & InventoryPending)
                    fakes.discovery->hold = &m_held;
            },
            {}, !(conditions & InventoryPending));
        if (conditions & PowerRefused)
            QCOMPARE(runtime.errorText(), QStringLiteral("系统电源通知注册失败 0x000005aa，音频尚未启动"));
        if (conditions & Sleeping)
            QVERIFY(m_bound.fakes().power->announceSuspend());
        if (conditions & Latched)
            latch(QStringLiteral("fault"), true);
        m_bound.fakes().commits->capturePending = conditions & Busy;

        QString error;
        QVERIFY(!runtime.checkStartPreconditions(startArguments(conditions & BadMode), error, std::nullopt));
        QCOMPARE(error, refusal);
        QVERIFY(!runtime.audioDeviceControl()->isStartOutstanding());
    }

    // Nothing refuses: the start is submitted; a latched word needs the recovery value, and a start
    // without a mode takes the Runtime's.
    void aStartPassesTheChecksAndIsSubmitted()
    {
        Runtime &runtime = m_bound.make();
        latch(QStringLiteral("fault"), true);
        QString error;
        QVERIFY2(runtime.checkStartPreconditions(startArguments(false), error, epochOfWord(runtime)), qPrintable(error));
        QVERIFY(runtime.audioDeviceControl()->isStartOutstanding());
        QCOMPARE(runtime.audioDeviceControl()->outstandingStart().audioMode, QStringLiteral("shared"));
    }

    void audioRecoverChecksItsRequest_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("refusal");
        // The word is latched once: its epoch is 1.
        const auto epoch = [](const QJsonValue &value) { return QJsonObject{{QStringLiteral("expectedFaultEpoch"), value}}; };
        QTest::newRow("stale epoch") << epoch(0) << kRecoverNeedsRouting;
        QTest::newRow("fraction") << epoch(1.5) << kRecoverNeedsRouting;
        QTest::newRow("negative") << epoch(-1) << kRecoverNeedsRouting;
        QTest::newRow("above 32 bits") << epoch(4294967296.0) << kRecoverNeedsRouting;
        QTest::newRow("string") << epoch(QStringLiteral("1")) << kRecoverNeedsRouting;
        QJsonObject extra = epoch(1);
        extra.insert(QStringLiteral("force"), true);
        QTest::newRow("extra key") << extra << kRecoverNeedsRouting;
        QTest::newRow("no client connected") << epoch(1) << kRecoverNeedsConnection;
    }
    void audioRecoverChecksItsRequest()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, refusal);
        m_bound.make();
        latch(QStringLiteral("fault"), true);
        QCOMPARE(epochOfWord(runtime()), 1u);
        QCOMPARE(dispatch(QStringLiteral("audioRecover"), arguments),
                 (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), refusal}}));
    }

    // The latch: recovery armed or cancelled only without a device change, the word latched once
    // (epoch + 1), the safety flag, a stop, the message; a second latch repeats all but the word.
    void theFaultLatchStopsAndRecords_data()
    {
        QTest::addColumn<bool>("deviceChange");
        QTest::addColumn<QString>("cause");
        QTest::newRow("device change") << true << QStringLiteral("device-change");
        QTest::newRow("no engine") << false << QStringLiteral("control-failure");
    }
    void theFaultLatchStopsAndRecords()
    {
        QFETCH(bool, deviceChange);
        QFETCH(QString, cause);
        Runtime &runtime = m_bound.make();
        QVERIFY(!runtime.safetyStopSet());
        const std::uint64_t before = runtime.audioOwnershipWord();
        const quint64 stops = runtime.runningAudio().stopCount;
        const QString line = QStringLiteral("^ZolvAudioFault cause=%1 owner=0 generation=\\d+ token=\\d+ epoch=1 "
                                            "observedAtMs=\\d+$").arg(cause);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(line));
        runtime.latchAudioFault(QStringLiteral("first"), deviceChange);
        const std::uint64_t latched = runtime.audioOwnershipWord();
        QVERIFY(ownership::flagsOf(latched) & ownership::kLatched);
        QCOMPARE(ownership::epochOf(latched), ownership::epochOf(before) + 1);
        QVERIFY(runtime.safetyStopSet());
        QCOMPARE(runtime.errorText(), QStringLiteral("first"));
        QCOMPARE(runtime.runningAudio().stopCount, stops + 1);
        const QList<QPair<QString, bool>> cancelled =
            deviceChange ? QList<QPair<QString, bool>>{}
                         : QList<QPair<QString, bool>>{{QStringLiteral("发生其它音频故障，自动恢复已停止"), false}};
        QCOMPARE(fakes().recovery->cancellations, cancelled);
        QVERIFY(fakes().recovery->armRequests.isEmpty()); // no engine: neither flag

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(line));
        runtime.latchAudioFault(QStringLiteral("second"), deviceChange);
        QCOMPARE(ownership::epochOf(runtime.audioOwnershipWord()), ownership::epochOf(latched));
        QCOMPARE(runtime.errorText(), QStringLiteral("second"));
        QCOMPARE(runtime.runningAudio().stopCount, stops + 2);
        QCOMPARE(fakes().recovery->cancellations.size(), deviceChange ? 0 : 2);
    }

    // Without native audio the stop runs every step: queued cues unload (others keep their status),
    // the counters and the claim move on, the live link stops; a second stop leaves the same state
    // and only counts again.
    void theFullStopResetsRunningAudio()
    {
        Runtime &runtime = m_bound.make();
        RunningAudioState &state = runtime.runningAudio();
        state.cues[0] = QJsonObject{{QStringLiteral("status"), QStringLiteral("queued")}};
        state.cues[1] = QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}};
        state.auditionEffectId = QStringLiteral("effect-1");
        int lifecycleSteps = 0;
        state.pendingLifecycleStep = [&] { ++lifecycleSteps; };
        fakes().liveEndpoint->running = true;
        const std::uint64_t word = runtime.audioOwnershipWord();

        const QJsonObject reply = dispatch(QStringLiteral("stop"));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(reply.value(QStringLiteral("accepted")), QJsonValue(true));
        QCOMPARE(reply.value(QStringLiteral("pending")), QJsonValue(false));
        QCOMPARE(reply.value(QStringLiteral("gateToken")).toString(),
                 QString::number(ownership::tokenOf(runtime.audioOwnershipWord())));
        QCOMPARE(state.cues[0].value(QStringLiteral("status")), QJsonValue(QStringLiteral("unloaded")));
        QCOMPARE(state.cues[1].value(QStringLiteral("status")), QJsonValue(QStringLiteral("ready")));
        QVERIFY(state.auditionEffectId.isNull());
        QCOMPARE(state.stopCount, 1u);
        QCOMPARE(state.soundEffectGeneration, 1u);
        QCOMPARE(lifecycleSteps, 1);
        QCOMPARE(fakes().liveEndpoint->stops, 1);
        QVERIFY(ownership::tokenOf(runtime.audioOwnershipWord()) != ownership::tokenOf(word));
        QVERIFY(!runtime.audioDeviceControl()->isAudioEngaged());

        const std::array<QJsonObject, RunningAudioState::kCueCount> cues = state.cues;
        dispatch(QStringLiteral("stop"));
        QCOMPARE(state.cues, cues);
        QCOMPARE(state.stopCount, 2u);
        QCOMPARE(lifecycleSteps, 2);
        QVERIFY(state.pendingLifecycleStep);
    }

    // Panic and resume without an audio session: the reply, the stored flag and the safety flag.
    void panicAndResumeWithoutASession()
    {
        Runtime &runtime = m_bound.make();
        const QJsonObject panic = dispatch(QStringLiteral("panic"));
        QCOMPARE(panic.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(panic.value(QStringLiteral("accepted")), QJsonValue(true));
        QVERIFY(panic.value(QStringLiteral("generation")).isString());
        QVERIFY(panic.value(QStringLiteral("gateToken")).isString());
        QVERIFY(runtime.mixSettings().emergency);
        QVERIFY(runtime.safetyStopSet());
        QCOMPARE(fakes().settings->value(QStringLiteral("safety/userEmergency")), QVariant(true));

        const QJsonObject resume = dispatch(QStringLiteral("resume"));
        QVERIFY2(resume.value(QStringLiteral("ok")).toBool(), QJsonDocument(resume).toJson());
        QVERIFY(!runtime.mixSettings().emergency);
        QVERIFY(!runtime.safetyStopSet());
        QCOMPARE(fakes().settings->value(QStringLiteral("safety/userEmergency")), QVariant(false));
        QVERIFY(!runtime.audioDeviceControl()->isAudioEngaged());
    }

    // A resume whose flush of the live output is not confirmed keeps the mute applied and stored:
    // a restart still finds the user's emergency mute.
    void aFailedResumeKeepsTheStoredMute_data()
    {
        QTest::addColumn<bool>("flushFails");
        QTest::addColumn<bool>("latchedBefore");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("live flush unconfirmed") << true << false << QStringLiteral("直播端点清空确认失败，保持紧急静音");
        QTest::newRow("claim refused on a latched word")
            << false << true << QStringLiteral("音频故障或准备工作尚未完成，已保持静音；请等待完成或恢复音频后再解除静音");
    }
    void aFailedResumeKeepsTheStoredMute()
    {
        QFETCH(bool, flushFails);
        QFETCH(bool, latchedBefore);
        QFETCH(QString, refusal);
        Runtime &runtime = m_bound.make();
        QVERIFY(dispatch(QStringLiteral("panic")).value(QStringLiteral("ok")).toBool());
        if (latchedBefore)
            latch(QStringLiteral("fault"), true);
        fakes().liveEndpoint->running = flushFails;
        fakes().liveEndpoint->resyncConfirms = false;
        if (flushFails)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        const QJsonObject resume = dispatch(QStringLiteral("resume"));
        QCOMPARE(resume, (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), refusal}}));
        QCOMPARE(fakes().settings->value(QStringLiteral("safety/userEmergency")), QVariant(true));
        QVERIFY(runtime.mixSettings().emergency);
        QVERIFY(runtime.safetyStopSet());
    }

    // The unmute the microphone-privacy recovery applies: stored, or muted again when the store
    // fails, so that a restart finds what the user last saw confirmed.
    void anUnmuteThatIsNotStoredMutesAgain_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("stored") << false;
        QTest::newRow("store fails") << true;
    }
    void anUnmuteThatIsNotStoredMutesAgain()
    {
        QFETCH(bool, storeFails);
        Runtime &runtime = m_bound.make({}, [](QSettings &stored) {
            stored.setValue(QStringLiteral("safety/userMicMuted"), true);
        });
        QVERIFY(runtime.mixSettings().micMuted);
        if (storeFails)
            fakes().settings->failingSyncFrom = fakes().settings->syncCount + 1;
        QString error;
        QCOMPARE(runtime.applyMicUnmute(error), !storeFails);
        QCOMPARE(runtime.mixSettings().micMuted, storeFails);
        QCOMPARE(fakes().settings->value(QStringLiteral("safety/userMicMuted")), QVariant(storeFails));
        const QString notStored = QStringLiteral("解除静音状态未能保存，麦克风保持静音");
        QCOMPARE(error, storeFails ? notStored : QString());
        QCOMPARE(runtime.errorText() == notStored, storeFails);
    }

    void aRegistrationFailureRefusesEveryStart()
    {
        Runtime &runtime =
            m_bound.make([](SeamFakes &fakes) { fakes.power->failRegistration(0x80004005u); });
        QCOMPARE(runtime.errorText(), QStringLiteral("系统电源通知注册失败 0x80004005，音频尚未启动"));
        QVERIFY(runtime.automaticStartAllowed());
        const QJsonObject reply = dispatch(QStringLiteral("start"), startArguments(false));
        QCOMPARE(reply.value(QStringLiteral("error")), QJsonValue(kPowerUnavailable));
    }

    // The snapshot is taken only when the plug-ins and the word allow it; a suspend always stops
    // audio.
    void suspendTakesASnapshotOnlyWhenEligible_data()
    {
        QTest::addColumn<std::uint32_t>("status");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("snapshot");
        QTest::newRow("ready plug-in") << 1u << false << true;
        QTest::newRow("history invalidated") << 10u << false << true;
        for (std::uint32_t status : {4u, 5u, 6u, 12u})
            QTest::addRow("status %u", status) << status << false << false;
        QTest::newRow("pending flag") << 1u << true << false;
    }
    void suspendTakesASnapshotOnlyWhenEligible()
    {
        QFETCH(std::uint32_t, status);
        QFETCH(bool, pending);
        QFETCH(bool, snapshot);
        Runtime &runtime = m_bound.make([&](SeamFakes &fakes) {
            HostedPluginFacts plugin;
            plugin.id = QStringLiteral("effect-vst");
            plugin.hasWorker = true;
            plugin.hasPowerCapture = true;
            plugin.controlAvailable = true;
            plugin.status = status;
            plugin.pendingSlot = pending;
            HostedPluginFacts slotPlugin = plugin;
            slotPlugin.id = QStringLiteral("runtime:7");
            slotPlugin.status = 1;
            slotPlugin.pendingSlot = false;
            fakes.plugins->hosted = {plugin, slotPlugin};
        });
        QVERIFY(connectClient());
        const quint64 stops = runtime.runningAudio().stopCount;
        QVERIFY(fakes().power->announceSuspend());
        QVERIFY(runtime.systemSuspended());
        QCOMPARE(runtime.runningAudio().stopCount, stops + 1);
        QCOMPARE(bool(runtime.wakeSnapshot()), snapshot);
        if (snapshot) {
            QCOMPARE(runtime.wakeSnapshot()->pluginStates.keys(), QStringList{QStringLiteral("effect-vst")});
            QCOMPARE(fakes().plugins->powerCaptures, QStringList{QStringLiteral("effect-vst")});
            QVERIFY(!runtime.wakeSnapshot()->restartAudio);
        }
    }

    // Running audio stops at the suspend with nothing audible after it, and starts again after the
    // wake once the inventory is confirmed and the stop has retired.
    void aSuspendStopsRunningAudioAndTheWakeStartsItAgain()
    {
        Runtime &runtime = m_bound.make({}, [](QSettings &stored) {
            stored.setValue(QStringLiteral("devices/routingInitializedV1"), true);
        });
        QVERIFY(connectClient());
        AudioDeviceControl &control = *runtime.audioDeviceControl();
        QString error;
        QVERIFY2(runtime.beginAudioDeviceStart(headphonePlan(), error), qPrintable(error));
        // The Runtime's device tick adopts the prepared start.
        QTRY_VERIFY_WITH_TIMEOUT(control.runningSession() && !control.isAudioEngaged(), 10000);
        const PlayedSound played{*m_bound.world};
        QVERIFY(played.waitForTone());
        // From here the test runs the device tick itself: the Runtime's own would also begin the
        // wake's start and adopt it between two of the test's looks, on a loaded machine often.
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);

        QVERIFY(fakes().power->announceSuspend());
        const std::uint64_t heldFrom = played.writtenFrames();
        QVERIFY(runtime.wakeSnapshot());
        QVERIFY(runtime.wakeSnapshot()->restartAudio);
        QVERIFY(!control.runningSession());
        QTest::qWait(100);
        QVERIFY(played.silentSince(heldFrom));

        QVERIFY(fakes().power->announceResume());
        QVERIFY(m_bound.bench.fire(RuntimeTimer::DiscoveryQueue));
        // The ticks retire the stop (a discovery finished before counts only after it), and the first
        // tick that finds the inventory confirmed begins the wake's start.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                m_bound.bench.fire(RuntimeTimer::PeriodicTick);
                return !runtime.wakeSnapshot();
            }(),
            10000);
        QVERIFY(runtime.inventoryReady());
        QVERIFY2(control.isStartOutstanding(), qPrintable(runtime.errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                m_bound.bench.fire(RuntimeTimer::PeriodicTick);
                return control.runningSession() && !control.isStartOutstanding();
            }(),
            10000);
    }

    // One resume counts: the inventory is confirmed again once; a second announcement is ignored.
    // A new connection during the sleep cancels the wake handling with its notice.
    void aDuplicateResumeIsIgnoredAndAChangeCancelsTheWake()
    {
        Runtime &runtime = m_bound.make([](SeamFakes &fakes) {
            HostedPluginFacts plugin;
            plugin.id = QStringLiteral("effect-vst");
            plugin.hasWorker = true;
            plugin.hasPowerCapture = true;
            plugin.controlAvailable = true;
            plugin.status = 1;
            fakes.plugins->hosted = {plugin};
        });
        QVERIFY(connectClient());
        QVERIFY(fakes().power->announceSuspend());
        QVERIFY(fakes().power->announceSuspend());
        QVERIFY(runtime.wakeSnapshot());
        QVERIFY(connectClient()); // the user interface reconnects during the sleep

        const int discoveries = fakes().discovery->discoveries.load();
        QVERIFY(fakes().power->announceResume());
        QVERIFY(!runtime.systemSuspended());
        QVERIFY(runtime.wakeSnapshot()->woke);
        QVERIFY(!runtime.inventoryReady());
        QVERIFY(m_bound.bench.fire(RuntimeTimer::DiscoveryQueue));
        QTRY_VERIFY(runtime.inventoryReady());
        QVERIFY(fakes().power->announceResume());
        QVERIFY(runtime.inventoryReady());
        QTest::qWait(50);
        QCOMPARE(fakes().discovery->discoveries.load(), discoveries + 1);

        QVERIFY(m_bound.bench.fire(RuntimeTimer::PeriodicTick));
        QVERIFY(!runtime.wakeSnapshot());
        QCOMPARE(runtime.errorText(), kWakeChanged);
    }
};

} // namespace test_runtime_lifecycle

QTEST_MAIN(test_runtime_lifecycle::TestRuntimeLifecycle)
#include "test_runtime_lifecycle.moc"
