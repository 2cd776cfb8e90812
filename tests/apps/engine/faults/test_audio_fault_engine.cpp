#include "fault_fixture.h"
#include "../device_work/engine_world.h"

#include "core/audio/engine/block/effect_stream_reader.h"
#include "platform/host/audio/codec/wav_reader.h"

#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace test_audio_fault_engine {

using namespace zolv::engine;
using namespace fixture;

namespace {

// The engine's log lines, collected from any thread.
struct LogCapture {
    LogCapture()
    {
        instance = this;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            QMutexLocker lock(&instance->mutex);
            instance->lines.append(message);
        });
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    QStringList matching(const QString &prefix)
    {
        QMutexLocker lock(&mutex);
        QStringList found;
        for (const QString &line : lines)
            if (line.startsWith(prefix))
                found.append(line);
        return found;
    }
    static inline LogCapture *instance = nullptr;
    QtMessageHandler previous = nullptr;
    QMutex mutex;
    QStringList lines;
};

// The simulated machine (headphones with a WAV copy, a microphone playing a 1 kHz tone) and the
// fault tick over the real engine, with the saved routing of the one to the other.
struct EngineFaults {
    EngineFaults()
        : world(realServices())
    {
        world.addEndpoint(simEndpoint(u"headphones", SimFlow::Render, wavPath(0)));
        world.addEndpoint(simEndpoint(u"mic", SimFlow::Capture));
        // A USB microphone (500 Hz) the tests plug in or list.
        SimEndpoint usb = simEndpoint(u"usbmic", SimFlow::Capture);
        usb.capture.frequency = kUsbToneHz;
        world.addEndpoint(usb);
        faults = std::make_unique<FaultFixture>(enginePreparation(world));
    }
    static constexpr double kUsbToneHz = 500.0;
    ~EngineFaults() { faults.reset(); }

    QString wavPath(int copy) const { return scratch.filePath(QStringLiteral("monitor-%1.wav").arg(copy)); }
    FaultFixture &f() { return *faults; }
    void advance(qint64 units) { faults->control.clock.advance(std::chrono::nanoseconds(units * 100)); }
    bool startAndCommit()
    {
        QString error;
        if (!faults->startRestore(error)) {
            qWarning("start: %s", qPrintable(error));
            return false;
        }
        return faults->tickUntil([&] { return !faults->audio().isStartOutstanding(); }) && faults->audio().audioRunning;
    }
    QString recoveryStatus() { return faults->tick.recovery().status().value(QStringLiteral("status")).toString(); }
    std::vector<float> copy(int index)
    {
        WavSamples samples;
        QString error;
        if (!WavSamples::load(wavPath(index), samples, &error))
            qWarning("copy: %s", qPrintable(error));
        return samples.samples;
    }

    QTemporaryDir scratch;
    SimAudioWorld world;
    std::unique_ptr<FaultFixture> faults;
};

// A streamed clip whose spool either served every read or failed one.
class SpoolReader final : public EffectStreamReader
{
public:
    explicit SpoolReader(bool failed) : m_failed(failed) {}
    bool read(float *, std::uint32_t) override { return false; }
    bool canRead(std::uint32_t) const override { return false; }
    std::int64_t totalSamples() const override { return 0; }
    bool failed() const override { return m_failed; }

private:
    bool m_failed;
};

// Audio started with the microphone heard on the headphones, then another program takes the
// microphone for a moment: its capture stops with "device in use" and asks for a discovery.
bool microphoneTakenWhilePlaying(EngineFaults &machine)
{
    FaultFixture &f = machine.f();
    if (!machine.startAndCommit() || !waitForTone(machine.world, u"headphones"))
        return false;
    machine.world.failNext(SimCall::NextPacketSize, AUDCLNT_E_DEVICE_IN_USE, 1, u"mic");
    return f.tickUntil([&] { return f.services.discoveries > 0; });
}

} // namespace

class TestAudioFaultEngine : public QObject
{
    Q_OBJECT

private slots:
    void startIsAdoptedConfirmedAndCommitted();
    void automaticSwitchIsPublished();
    void failedCommitRollsBack_data();
    void failedCommitRollsBack();
    void slowSettingsWriteStillCommits_data();
    void slowSettingsWriteStillCommits();
    void engineFaultIsLoggedAndRecoveredSilently();
    void unpluggedOutputWaitsAndComesBack();
    void microphoneArrivalIsAppliedLiveAndSaved();
    void failedInputIsRecoveredOncePerFingerprint();
    void refusedLiveChangeIsNotTriedAgainOnTheSameInventory();
    void liveChangeTheServiceDidNotAnswerIsTriedAgain_data();
    void liveChangeTheServiceDidNotAnswerIsTriedAgain();
    void engineThatStopsIsLatched();
    void monitorArrivalSelectsTheInterface_data();
    void monitorArrivalSelectsTheInterface();
    void committedStartSavesTheRequestedRouting_data();
    void committedStartSavesTheRequestedRouting();
    void confirmationOverrunWhileAdopting_data();
    void confirmationOverrunWhileAdopting();
    void refusedVirtualOutputIsReported();
    void finishedEffectPlaybackReportsAShortSupply_data();
    void finishedEffectPlaybackReportsAShortSupply();
};

void TestAudioFaultEngine::startIsAdoptedConfirmedAndCommitted()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    f.routing.activeOutputBindings = QJsonArray();
    f.routing.activeInputBindings = QJsonArray();
    QVERIFY(machine.startAndCommit());
    QVERIFY2(f.control.errorText.isEmpty(), qPrintable(f.control.errorText));
    QCOMPARE(f.control.claim.state(), claim::kStateStartReleased);
    QCOMPARE(ownership::flagsOf(f.word()) & (ownership::kLatched | ownership::kDeviceHold), 0);
    QCOMPARE(f.routing.bindingRevision, std::uint64_t(2));
    // The plan's routing is live and stored.
    QCOMPARE(f.routing.activeOutputBindings, f.routing.savedOutputBindings);
    QCOMPARE(f.routing.activeInputBindings, f.routing.savedInputBindings);
    QCOMPARE(f.control.settings->value(QStringLiteral("devices/bindingsV1")).toString(),
             compactJson(f.routing.savedOutputBindings));
    QCOMPARE(f.control.settings->value(QStringLiteral("devices/routingInitializedV1")).toBool(), true);
    QVERIFY(!f.control.settings->contains(kRoutingWritePendingKey));
    QCOMPARE(f.services.writeBacks, 0);
    QVERIFY(!f.audio().engineStatus.isEmpty());
    QVERIFY(waitForTone(machine.world, u"headphones"));
}

void TestAudioFaultEngine::automaticSwitchIsPublished()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    // The saved monitor output is offline; the plan moves the monitor to the headphones.
    f.routing.savedOutputBindings = QJsonArray{outputBinding(QStringLiteral("binding-monitor"), inventoryId("old-phones"),
                                                             QStringLiteral("mix-monitor"))};
    f.routing.activeOutputBindings = f.routing.savedOutputBindings;
    f.setInventory(zolv::testing::inventory(
        QJsonArray{deviceEntry("mic")},
        QJsonArray{zolv::testing::withRole(deviceEntry("headphones"), QStringLiteral("headphones"))}));
    QVERIFY(machine.startAndCommit());
    QCOMPARE(f.routing.activeOutputBindings.at(0).toObject().value(QStringLiteral("endpointId")).toString(),
             inventoryId("headphones"));
    const QJsonObject status = f.audio().switchStatus.status;
    QCOMPARE(f.audio().switchStatus.sequence, std::uint64_t(1));
    QCOMPARE(status.value(QStringLiteral("sequence")).toInt(), 1);
    QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("switched"));
    QCOMPARE(status.value(QStringLiteral("message")).toString(),
             QStringLiteral("已自动切换到可用设备；离线设备卡片和偏好已保留"));
    QCOMPARE(status.value(QStringLiteral("reason")).toString(), QStringLiteral("preferred-device-unavailable"));
    // The saved preference stays.
    QCOMPARE(f.routing.savedOutputBindings.at(0).toObject().value(QStringLiteral("endpointId")).toString(),
             inventoryId("old-phones"));
    QVERIFY(waitForTone(machine.world, u"headphones"));
}

void TestAudioFaultEngine::failedCommitRollsBack_data()
{
    QTest::addColumn<bool>("persistFails");
    QTest::addColumn<bool>("faultDuringWrite");
    QTest::addColumn<bool>("writeBackFails");
    QTest::newRow("settings write fails") << true << false << false;
    QTest::newRow("engine fault during the write") << false << true << false;
    QTest::newRow("and the write-back fails") << false << true << true;
}

void TestAudioFaultEngine::failedCommitRollsBack()
{
    QFETCH(bool, persistFails);
    QFETCH(bool, faultDuringWrite);
    QFETCH(bool, writeBackFails);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    const QJsonArray previousOutputs;
    f.routing.activeOutputBindings = previousOutputs;
    f.control.settings->setValue(QStringLiteral("devices/audioMode"), QStringLiteral("before"));
    f.services.onPersist = [&] {
        const int syncs = f.control.settings->syncs;
        // The guarded write syncs three times (marker, values, marker removed), then the write-back.
        if (persistFails)
            f.control.settings->failingSyncs = {syncs + 2};
        if (writeBackFails)
            f.control.settings->failingSyncs = {syncs + 4};
        // The engine latches a fault while the store is written: its confirmation no longer holds.
        if (faultDuringWrite) {
            AudioOwnershipWord &word = *f.control.claim.word();
            latchAudioOwnership(word, ownership::tokenOf(word.load()), ownership::epochOf(word.load()));
        }
    };
    const std::uint32_t epoch = ownership::epochOf(f.word());
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    QVERIFY(f.tickUntil([&] { return f.services.persists > 0 && !f.audio().isAudioEngaged(); }));
    QVERIFY(!f.audio().audioRunning);
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
    // Only a store that may hold neither routing poisons the word.
    QCOMPARE(ownership::epochOf(f.word()) == ownership::kPoisonedEpoch, writeBackFails);
    if (!writeBackFails)
        QCOMPARE(ownership::epochOf(f.word()), epoch + 1);
    // The live routing is what it was; the store holds what it held, unless even that write failed.
    QCOMPARE(f.routing.activeOutputBindings, previousOutputs);
    QCOMPARE(f.routing.bindingRevision, std::uint64_t(1));
    QCOMPARE(f.services.writeBacks, faultDuringWrite ? 1 : 0);
    if (!writeBackFails) {
        QCOMPARE(f.control.settings->value(QStringLiteral("devices/audioMode")).toString(), QStringLiteral("before"));
        QVERIFY(!f.control.settings->contains(QStringLiteral("devices/bindingsV1")));
    }
    // The store may hold neither routing: the user is told to restart.
    if (writeBackFails)
        QVERIFY2(f.control.errorText.startsWith(QStringLiteral("设备绑定保存未完成"))
                     && f.control.errorText.endsWith(QStringLiteral("已保持静音，请重新启动程序")),
                 qPrintable(f.control.errorText));
    QVERIFY(waitForSilence(machine.world, u"headphones"));
}

// The engine confirms at once, then the control side's settings write is held up (a busy disk
// can hold a synced write for seconds): the devices answered in time, so the start commits.
void TestAudioFaultEngine::slowSettingsWriteStillCommits_data()
{
    QTest::addColumn<qint64>("writeTime");
    QTest::newRow("2 s and 100 ns") << qint64(20000001);
    QTest::newRow("10 s") << qint64(100000000);
}

void TestAudioFaultEngine::slowSettingsWriteStillCommits()
{
    QFETCH(qint64, writeTime);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    f.services.onPersist = [&] { machine.advance(writeTime); };
    const std::uint32_t epoch = ownership::epochOf(f.word());
    QVERIFY(machine.startAndCommit());
    QCOMPARE(f.services.persists, 1);
    QVERIFY2(f.control.errorText.isEmpty(), qPrintable(f.control.errorText));
    QCOMPARE(ownership::flagsOf(f.word()) & (ownership::kLatched | ownership::kDeviceHold), 0);
    QCOMPARE(ownership::epochOf(f.word()), epoch);
    QCOMPARE(f.services.writeBacks, 0);
    QCOMPARE(f.control.settings->value(QStringLiteral("devices/bindingsV1")).toString(),
             compactJson(f.routing.savedOutputBindings));
    QVERIFY(waitForTone(machine.world, u"headphones"));
}

void TestAudioFaultEngine::engineFaultIsLoggedAndRecoveredSilently()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    LogCapture log;
    QVERIFY(machine.startAndCommit());
    QVERIFY(waitForTone(machine.world, u"headphones"));
    QTest::qWait(200);
    // The render stream fails with a fault that is not a device loss.
    machine.world.failNext(SimCall::CurrentPadding, E_FAIL, 1, u"headphones");
    QVERIFY(f.tickUntil([&] { return !f.audio().audioRunning; }));
    // (The recovery's clock stands still here: it is moved on only once the stop has finished.)
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
    const std::uint64_t stoppedAt = machine.world.renderStats(u"headphones").writtenFrames;
    const QStringList faultLines = log.matching(QStringLiteral("ZolvAudioFault cause="));
    QCOMPARE(faultLines.size(), 1);
    QVERIFY2(faultLines[0].startsWith(QStringLiteral("ZolvAudioFault cause=native-contract recovery=1 owner=1 ")),
             qPrintable(faultLines[0]));
    QCOMPARE(f.control.errorText, QStringLiteral("音频运行故障，正在安全恢复音频"));
    QVERIFY(f.tick.recovery().isArmed());
    QVERIFY(f.tick.recovery().record()->pathFailure);
    // Whatever the failed stream still plays after the stop is silence.
    QTest::qWait(200);
    SimRenderStats stats;
    const std::vector<float> stopped = machine.world.renderedSamples(u"headphones", &stats);
    const std::size_t afterStop = std::size_t(stats.writtenFrames - stoppedAt);
    QVERIFY(afterStop <= stopped.size() / 2);
    QVERIFY(measure(stopped, stopped.size() / 2 - afterStop, afterStop).peak < 1e-6);

    // The first attempt 0.5 s later brings the routing back on the same devices.
    machine.advance(5000000);
    QVERIFY2(f.tickUntil([&] { return machine.recoveryStatus() != QLatin1StringView("waiting-device")
                                   && machine.recoveryStatus() != QLatin1StringView("retrying"); }),
             qPrintable(machine.recoveryStatus() + QLatin1Char(' ') + f.control.errorText));
    QCOMPARE(machine.recoveryStatus(), QStringLiteral("ready"));
    QCOMPARE(f.tick.recovery().record()->attempts, std::uint32_t(1));
    QCOMPARE(log.matching(QStringLiteral("ZolvAudioRecovery state=ready attempts=1 ")).size(), 1);
    QVERIFY(f.control.errorText.isEmpty());
    QVERIFY(waitForTone(machine.world, u"headphones"));
    QTest::qWait(200);

    // Fail closed: nothing but silence from the fault until the recovered start, and no burst.
    const std::vector<float> samples = machine.world.renderedSamples(u"headphones");
    const double tonePeak = tonePeakIn(samples, 0, samples.size() / 2);
    QVERIFY(tonePeak > 0.0);
    const double peak = measure(samples, 0, samples.size() / 2).peak;
    QVERIFY2(peak <= tonePeak * 1.5, qPrintable(QStringLiteral("burst %1 over %2").arg(peak).arg(tonePeak)));
}

void TestAudioFaultEngine::unpluggedOutputWaitsAndComesBack()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    LogCapture log;
    const QJsonObject inventory = f.routing.deviceInventory;
    QVERIFY(machine.startAndCommit());
    QVERIFY(waitForTone(machine.world, u"headphones"));

    const qsizetype startsBefore = f.services.intents.size();
    machine.world.unplug(u"headphones");
    QVERIFY(f.tickUntil([&] { return !f.audio().audioRunning && !f.audio().isAudioEngaged(); }));
    QVERIFY(f.tick.recovery().isArmed());
    QCOMPARE(log.matching(QStringLiteral("ZolvAudioFault cause=device-change")).size()
                 + f.services.latches.count(QStringLiteral("原设备连接或格式已变化，等待恢复相同设备")),
             1);
    // Discovery has not confirmed the headphones' format: the recovery waits and polls after 0.5 s,
    // then after 1, 2, 4 and 8 s.
    f.holdHeadphonesUnconfirmed();
    const qint64 gaps[] = {5000000, 10000000, 20000000, 40000000, 80000000};
    for (int poll = 1; poll <= 5; ++poll) {
        machine.advance(gaps[poll - 1]);
        f.tick.onDeviceWorkChanged();
        QCOMPARE(f.services.rediscoveries, poll);
        QCOMPARE(machine.recoveryStatus(), QStringLiteral("waiting-device"));
    }
    QCOMPARE(f.services.intents.size(), startsBefore);

    // Plugged back in, and listed again: the next poll starts on it.
    SimEndpoint headphones = simEndpoint(u"headphones", SimFlow::Render, machine.wavPath(1));
    machine.world.addEndpoint(headphones);
    f.setInventory(inventory);
    machine.advance(80000000);
    QVERIFY(f.tickUntil([&] { return machine.recoveryStatus() != QLatin1StringView("retrying")
                                  && machine.recoveryStatus() != QLatin1StringView("waiting-device"); }));
    QCOMPARE(machine.recoveryStatus(), QStringLiteral("ready"));
    QCOMPARE(log.matching(QStringLiteral("ZolvAudioRecovery state=ready")).size(), 1);
    QVERIFY(waitForTone(machine.world, u"headphones"));
    QTest::qWait(300);
    f.audio().stopAudioDevices();
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
    // The replugged endpoint's copy holds the tone and no burst.
    const std::vector<float> replugged = machine.copy(1);
    const double tonePeak = tonePeakIn(replugged, 0, replugged.size() / 2);
    QVERIFY(tonePeak > 0.0);
    const double peak = measure(replugged, 0, replugged.size() / 2).peak;
    QVERIFY2(peak <= tonePeak * 1.5, qPrintable(QStringLiteral("burst %1 over %2").arg(peak).arg(tonePeak)));
}

void TestAudioFaultEngine::microphoneArrivalIsAppliedLiveAndSaved()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    f.setInventory(f.inventoryWith("inputs", zolv::testing::withRole(deviceEntry("usbmic"), QStringLiteral("microphone"))));
    QVERIFY(machine.startAndCommit());
    QVERIFY(waitForTone(machine.world, u"headphones"));
    const QJsonObject arrival{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                              {QStringLiteral("endpointId"), inventoryId("usbmic")},
                              {QStringLiteral("left"), 0},
                              {QStringLiteral("right"), 0}};
    f.routing.pendingMicrophoneArrival = arrival;
    const std::uint64_t revision = f.routing.bindingRevision;
    f.tick.onDeviceWorkChanged();
    QVERIFY(f.routing.pendingMicrophoneArrival.isEmpty());
    // The new microphone opens off the main thread; the change is recorded when it reports.
    QTRY_COMPARE(f.routing.activeInputBindings, QJsonArray{arrival});
    QCOMPARE(f.routing.savedInputBindings, QJsonArray{arrival});
    QCOMPARE(f.routing.bindingRevision, revision + 1);
    QCOMPARE(f.control.settings->value(QStringLiteral("devices/inputBindingsV1")).toString(),
             compactJson(QJsonArray{arrival}));
    // The engine captures the new microphone now: its tone reaches the headphones, audio never stopped.
    QVERIFY(f.audio().audioRunning);
    QVERIFY(waitForTone(machine.world, u"headphones", 20000, EngineFaults::kUsbToneHz));
}

// The engine refuses the live change (the microphone cannot be opened again): one refusal, and a
// discovery that brings the same inventory again does not try the same change a second time.
void TestAudioFaultEngine::refusedLiveChangeIsNotTriedAgainOnTheSameInventory()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QVERIFY(microphoneTakenWhilePlaying(machine));
    // Every way of opening it again fails for a while.
    machine.world.failNext(SimCall::Activate, AUDCLNT_E_DEVICE_IN_USE, 50, u"mic");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvInputRecovery rejected=")));
    f.discover(f.routing.deviceInventory);
    QVERIFY(f.tickUntil([&] { return !f.tick.arrivals().liveChange().busy(); }));
    QVERIFY(!f.routing.inputRecoveryKey.isEmpty());
    // A second refusal would be a second warning, which fails the test from here on.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^ZolvInputRecovery rejected=")));
    f.discover(f.routing.deviceInventory);
    QVERIFY(!f.tick.arrivals().liveChange().busy());
    for (int tick = 0; tick < 10; ++tick) {
        f.tick.onDeviceWorkChanged();
        QTest::qWait(5);
    }
}

void TestAudioFaultEngine::liveChangeTheServiceDidNotAnswerIsTriedAgain_data()
{
    QTest::addColumn<bool>("slowOpening");
    // The service refuses to make the stream while it does not answer.
    QTest::newRow("stream not made") << false;
    // The service answers, but so slowly that the capture has not started when its start wait runs out.
    QTest::newRow("start wait ran out") << true;
}

// The microphone is lost while the audio service does not answer, and its live change fails for
// that reason: the change is tried again a second later, without any device change, and once the
// service answers the microphone is heard again.
void TestAudioFaultEngine::liveChangeTheServiceDidNotAnswerIsTriedAgain()
{
    QFETCH(bool, slowOpening);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QVERIFY(microphoneTakenWhilePlaying(machine));
    QCOMPARE(f.services.discoveries, 1);
    if (slowOpening)
        machine.world.delayActivations(int(kThreadReadyTimeoutMs) + 1000);
    else
        machine.world.failNext(SimCall::Activate, AUDCLNT_E_SERVICE_NOT_RUNNING, 1, u"mic");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvInputRecovery rejected=")));
    f.discover(f.routing.deviceInventory);
    QVERIFY(f.tickUntil([&] { return !f.tick.arrivals().liveChange().busy(); }));
    // The service answers again; the change asks for a discovery of its own, and that one opens it.
    machine.world.delayActivations(0);
    QVERIFY2(f.tickUntil([&] { return f.services.discoveries > 1; }, 5000), "the change is not tried again");
    f.discover(f.routing.deviceInventory);
    QVERIFY(f.tickUntil([&] { return !f.tick.arrivals().liveChange().busy(); }));
    QVERIFY(f.services.latches.isEmpty());
    QVERIFY(f.audio().audioRunning);
    QVERIFY(waitForTone(machine.world, u"headphones"));
}

void TestAudioFaultEngine::failedInputIsRecoveredOncePerFingerprint()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QVERIFY(microphoneTakenWhilePlaying(machine));
    // One discovery request for the failed input, however many ticks see it.
    for (int tick = 0; tick < 20; ++tick) {
        f.tick.onDeviceWorkChanged();
        QTest::qWait(5);
    }
    QCOMPARE(f.services.discoveries, 1);
    QVERIFY(!f.tick.failedInputWatchKey.isEmpty());
    QVERIFY(waitForSilence(machine.world, u"headphones"));

    // The discovery still lists it: the full input recovery binds it again, live.
    f.discover(f.routing.deviceInventory);
    const QByteArray key = f.routing.inputRecoveryKey;
    QVERIFY(!key.isEmpty());
    QVERIFY(f.services.latches.isEmpty());
    QCOMPARE(f.routing.activeInputBindings, f.routing.savedInputBindings);
    QVERIFY(f.audio().audioRunning);
    QVERIFY(waitForTone(machine.world, u"headphones"));
    // The engine no longer reports it: the watch forgets the failure and the recovery's key.
    QVERIFY(f.tickUntil([&] { return f.tick.failedInputWatchKey.isEmpty(); }));
    QVERIFY(f.routing.inputRecoveryKey.isEmpty());
    QCOMPARE(f.services.discoveries, 1);
}

void TestAudioFaultEngine::engineThatStopsIsLatched()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QVERIFY(machine.startAndCommit());
    QVERIFY(waitForTone(machine.world, u"headphones"));
    // The engine thread ends on its own.
    f.audio().runningEngine()->requestStop();
    QVERIFY(f.tickUntil([&] { return !f.services.latches.isEmpty(); }));
    QCOMPARE(f.services.latches.size(), 1);
    static const QRegularExpression message(QStringLiteral("^原生音频设备失效 0x[0-9a-f]{8}，已停止并锁定静音$"));
    QVERIFY2(message.match(f.services.latches[0]).hasMatch(), qPrintable(f.services.latches[0]));
    QVERIFY(!f.audio().audioRunning);
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
}

void TestAudioFaultEngine::monitorArrivalSelectsTheInterface_data()
{
    QTest::addColumn<QString>("hold"); // what keeps the arrival waiting at first
    QTest::addColumn<bool>("accepted");
    QTest::newRow("selected") << QString() << true;
    QTest::newRow("refused") << QString() << false;
    QTest::newRow("after the emergency mute") << QStringLiteral("emergency") << true;
    QTest::newRow("after the safety mute") << QStringLiteral("safety") << true;
    QTest::newRow("after the recovery") << QStringLiteral("recovery") << true;
}

void TestAudioFaultEngine::monitorArrivalSelectsTheInterface()
{
    QFETCH(QString, hold);
    QFETCH(bool, accepted);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    LogCapture log;
    QVERIFY(machine.startAndCommit());
    // The monitor sits where it was put automatically; a USB interface has arrived.
    f.routing.automaticMonitorEndpoint = inventoryId("headphones");
    QJsonObject interface = zolv::testing::withRole(deviceEntry("usbout"), QStringLiteral("headphones"));
    interface.insert(QStringLiteral("usbDuplexOutput"), true);
    f.setInventory(f.inventoryWith("outputs", interface));
    // A microphone arrival waits too; the selection drops it, as a binding change does.
    const QJsonObject pendingArrival{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                     {QStringLiteral("endpointId"), QStringLiteral("later")}};
    f.routing.pendingMicrophoneArrival = pendingArrival;
    f.services.dispatchReply = accepted ? QJsonObject{{QStringLiteral("ok"), true}}
                                        : QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("busy")}};
    f.services.onDispatch = [&] {
        f.routing.pendingMicrophoneArrival = QJsonObject();
        f.routing.bumpBindingRevision();
    };
    if (hold == QLatin1StringView("emergency"))
        f.control.mix.emergency = true;
    else if (hold == QLatin1StringView("safety"))
        f.safetyMute = 1;
    else if (hold == QLatin1StringView("recovery"))
        QVERIFY(f.tick.recovery().arm(nullptr, false, false));

    f.tick.arrivals().onMonitorArrival();
    if (!hold.isEmpty()) {
        QVERIFY(f.services.dispatched.isEmpty());
        QVERIFY(f.tick.arrivals().monitorArrivalPending());
        f.control.mix.emergency = false;
        f.safetyMute = 0;
        if (hold == QLatin1StringView("recovery"))
            f.tick.recovery().cancel(QStringLiteral("test"), false);
        // The tick retries it (its pending microphone arrival is not for a listed input: dropped).
        f.routing.pendingMicrophoneArrival = QJsonObject();
        f.tick.onDeviceWorkChanged();
    }
    QCOMPARE(f.services.dispatched.size(), 1);
    QCOMPARE(f.services.dispatched[0],
             (QJsonObject{{QStringLiteral("op"), QStringLiteral("monitorSelect")},
                          {QStringLiteral("args"), QJsonObject{{QStringLiteral("endpointId"), inventoryId("usbout")},
                                                               {QStringLiteral("replace"), false}}},
                          {QStringLiteral("automatic"), true}}));
    QVERIFY(!f.tick.arrivals().monitorArrivalPending());
    QCOMPARE(f.tick.arrivals().lastMonitorArrivalEndpoint(), std::optional<QString>(inventoryId("usbout")));
    if (hold.isEmpty())
        QCOMPARE(f.routing.pendingMicrophoneArrival, accepted ? pendingArrival : QJsonObject());
    QCOMPARE(log.matching(QStringLiteral("Zolv monitor arrival rejected: busy")).size(), accepted ? 0 : 1);
    // The same target is not tried again.
    f.tick.arrivals().onMonitorArrival();
    QCOMPARE(f.services.dispatched.size(), 1);
}

// A start that replaces the microphone saves the new choice with the rest of its routing, as the
// Runtime's saved bindings and in the store; a commit that fails keeps both as they were.
void TestAudioFaultEngine::committedStartSavesTheRequestedRouting_data()
{
    QTest::addColumn<bool>("persistFails");
    QTest::newRow("committed") << false;
    QTest::newRow("settings write fails") << true;
}

void TestAudioFaultEngine::committedStartSavesTheRequestedRouting()
{
    QFETCH(bool, persistFails);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    f.setInventory(f.inventoryWith("inputs", zolv::testing::withRole(deviceEntry("usbmic"), QStringLiteral("microphone"))));
    const QJsonArray savedBefore = f.routing.savedInputBindings;
    const QJsonArray outputsBefore = f.routing.savedOutputBindings;
    if (persistFails)
        f.services.onPersist = [&] { f.control.settings->failingSyncs = {f.control.settings->syncs + 2}; };
    QString error;
    QVERIFY2(f.startReplacingInput(inventoryId("usbmic"), error), qPrintable(error));
    QVERIFY(f.tickUntil([&] { return f.services.persists > 0 && !f.audio().isStartOutstanding(); }));
    QCOMPARE(f.audio().audioRunning, !persistFails);
    // A microphone is bound mono.
    const QJsonArray replaced{inputBinding(QStringLiteral("source-mic"), inventoryId("usbmic"), 0, 0)};
    QCOMPARE(f.routing.savedInputBindings, persistFails ? savedBefore : replaced);
    QCOMPARE(f.routing.savedOutputBindings, outputsBefore);
    if (persistFails) {
        QVERIFY(!f.control.settings->contains(QStringLiteral("devices/inputBindingsV1")));
    } else {
        QCOMPARE(f.control.settings->value(QStringLiteral("devices/inputBindingsV1")).toString(), compactJson(replaced));
        QVERIFY(waitForTone(machine.world, u"headphones", 20000, EngineFaults::kUsbToneHz));
    }
}

// The engine has the adopt command but cannot answer (its streams are stalled): 2 s of waiting for
// the confirmation are allowed, one tick more poisons the word and stops the start.
void TestAudioFaultEngine::confirmationOverrunWhileAdopting_data()
{
    QTest::addColumn<qint64>("waited");
    QTest::addColumn<bool>("poisoned");
    QTest::newRow("2 s") << qint64(20000000) << false;
    QTest::newRow("2 s and 100 ns") << qint64(20000001) << true;
}

void TestAudioFaultEngine::confirmationOverrunWhileAdopting()
{
    QFETCH(qint64, waited);
    QFETCH(bool, poisoned);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    // The preparation finishes without a tick taking it; then the engine stops hearing its devices.
    QTRY_VERIFY_WITH_TIMEOUT(
        f.audio().audioDeviceWorkStatus(1).value(QStringLiteral("completed")).toString() != QLatin1StringView("0"), 20000);
    machine.world.stall(u"headphones", 3000);
    machine.world.stall(u"mic", 3000);
    f.tick.onDeviceWorkChanged();
    // Taken and sent: the start is no longer preparing but still outstanding.
    QCOMPARE(f.audio().audioDeviceWorkStatus(1).value(QStringLiteral("preparation")).toObject().value(
                 QStringLiteral("busy")), QJsonValue(false));
    QVERIFY(f.audio().isStartOutstanding());
    QVERIFY(!f.audio().audioRunning);

    machine.advance(waited);
    f.tick.onDeviceWorkChanged();
    QCOMPARE(ownership::epochOf(f.word()) == ownership::kPoisonedEpoch, poisoned);
    if (poisoned) {
        QCOMPARE(f.control.errorText, QStringLiteral("音频设备确认超过 2000 毫秒，已保持静音，请重新启动程序"));
        QVERIFY(!f.audio().audioRunning);
        QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
        QVERIFY(!f.audio().isStartOutstanding());
    } else {
        QVERIFY2(f.control.errorText.isEmpty(), qPrintable(f.control.errorText));
    }
}

// The engine's write to the virtual endpoint service is refused: the user is told, and the
// physical monitor plays on.
void TestAudioFaultEngine::refusedVirtualOutputIsReported()
{
    EngineFaults machine;
    FaultFixture &f = machine.f();
    QVERIFY(machine.startAndCommit());
    QVERIFY(waitForTone(machine.world, u"headphones"));
    f.tick.onDeviceWorkChanged();
    QVERIFY(f.control.errorText.isEmpty());
    // This process binds no endpoint transport, so every write to one is refused; the engine holds
    // the pointer without looking inside.
    char service = 0;
    QString error;
    QVERIFY2(f.audio().runningEngine()->attachEndpointTransport(
                 reinterpret_cast<zolv::platform::EndpointTransport *>(&service), {1, 0, 0, 0, 0}, error),
             qPrintable(error));
    QVERIFY(f.tickUntil([&] { return !f.control.errorText.isEmpty(); }));
    QCOMPARE(f.control.errorText, QStringLiteral("虚拟端点传输已保护性停止；物理监听继续运行，请检查服务后重新绑定输出"));
    QCOMPARE(f.audio().engineStatus.value(QStringLiteral("virtualOutputFailed")), QJsonValue(true));
    QVERIFY(f.audio().audioRunning);
    QVERIFY(f.services.latches.isEmpty());
    const std::uint64_t from = machine.world.renderStats(u"headphones").writtenFrames;
    QTRY_VERIFY_WITH_TIMEOUT(machine.world.renderStats(u"headphones").writtenFrames > from + 4800, 10000);
    QVERIFY(waitForTone(machine.world, u"headphones"));
}

// A clip the engine has finished (or, with no engine, one no longer playing) gives its reader
// back; a spool that failed a read tells the user.
void TestAudioFaultEngine::finishedEffectPlaybackReportsAShortSupply_data()
{
    QTest::addColumn<bool>("engine");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<bool>("released");
    QTest::newRow("no engine, finished, failed") << false << false << true << true << true;
    QTest::newRow("no engine, finished, served") << false << false << false << false << true;
    QTest::newRow("no engine, still playing") << false << true << true << false << false;
    QTest::newRow("engine finished it, failed") << true << true << true << true << true;
    QTest::newRow("engine finished it, served") << true << true << false << false << true;
}

void TestAudioFaultEngine::finishedEffectPlaybackReportsAShortSupply()
{
    QFETCH(bool, engine);
    QFETCH(bool, playing);
    QFETCH(bool, failed);
    QFETCH(bool, reported);
    QFETCH(bool, released);
    EngineFaults machine;
    FaultFixture &f = machine.f();
    if (engine)
        QVERIFY(machine.startAndCommit());
    f.tick.onDeviceWorkChanged();
    QVERIFY(f.control.errorText.isEmpty());
    // Slot 3 never played in the engine, so a running engine reports it finished.
    SoundEffectReader &slot = f.tick.effectPlaybackSlots[3];
    slot.playing = playing;
    slot.reader = std::make_shared<SpoolReader>(failed);
    f.tick.onDeviceWorkChanged();
    QCOMPARE(f.control.errorText,
             reported ? QStringLiteral("音效磁盘缓存供给不足，本次播放已停止") : QString());
    QCOMPARE(slot.reader == nullptr, released);
    QCOMPARE(slot.playing, playing && !released);
    QVERIFY(f.services.latches.isEmpty());
}

} // namespace test_audio_fault_engine

QTEST_GUILESS_MAIN(test_audio_fault_engine::TestAudioFaultEngine)
#include "test_audio_fault_engine.moc"
