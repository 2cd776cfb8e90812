/*
 * Exercises the two-thread device work directly, without the control above it. A submitted request
 * runs through the scripted steps on the preparation thread and comes back as a job whose lease
 * holds everything that was opened; dropping the last reference sends that lease to the retirement
 * thread, which tears it down. New submissions are refused until that has happened, so the tests
 * wait for the work to be idle between two starts. A shared log records the teardown steps and
 * their threads.
 */
#include "scripted_preparation.h"

#include "apps/engine/device_work/audio_device_work.h"

#include <QTest>

namespace test_audio_device_work {

using namespace zolv::engine;
using namespace fixture;

namespace {

// Upper limit for each wait, in milliseconds. The waits poll and end as soon as their condition
// holds, so the value costs time only when something fails.
constexpr int kPatienceMs = 10000;

// A fresh work of the process over a scripted preparation; destroyed (and its threads waited for)
// at the end of each test.
struct WorkFixture {
    // The process allows one work, so the mark left by the previous test is cleared before a new
    // one is started. The log is attached before the start as well, since from then on the
    // preparation is shared with other threads.
    WorkFixture()
    {
        AudioDeviceWork::resetStartedOnceForTesting();
        preparation->log = &log;
        work = AudioDeviceWork::start(preparation);
    }
    ~WorkFixture()
    {
        // The observer may refer to this fixture, so it is removed before anything is taken apart.
        // Then the work is closed, and the wait lets its threads finish while the log and the
        // preparation still exist.
        setLeaseTeardownObserver({});
        work.reset();
        AudioDeviceWork::waitForPendingWork(kPatienceMs);
    }

    // Polls for the finished job and takes it out of the work, so a result can be collected once.
    // On timeout it returns null, which is why callers check the pointer before they use the job.
    std::unique_ptr<PreparationJob> waitForJob()
    {
        std::unique_ptr<PreparationJob> job;
        QDeadlineTimer deadline(kPatienceMs);
        while (!(job = work->takeCompleted()) && !deadline.hasExpired())
            QTest::qWait(5);
        return job;
    }

    // Declared first and therefore destroyed last: the preparation and the objects it creates
    // write to it through a plain pointer.
    TeardownLog log;
    std::shared_ptr<ScriptedPreparation> preparation = std::make_shared<ScriptedPreparation>();
    // Held by a shared pointer because requests refer to the word too and may outlive the
    // statement that built them.
    std::shared_ptr<AudioOwnershipWord> word = std::make_shared<AudioOwnershipWord>(ownership::kInitialWord);
    std::shared_ptr<AudioDeviceWork> work;
};

} // namespace

class TestAudioDeviceWork : public QObject
{
    Q_OBJECT

private slots:
    void oneWorkPerProcess();
    void failedThreadCreationAllowsALaterStart();
    void submitRefusals_data();
    void submitRefusals();
    void preparedLeaseRetiresInOrderOnTheRetirementThread();
    void cancellationBeforeAndAfterTheSteps_data();
    void cancellationBeforeAndAfterTheSteps();
    void failedStepHaltsTheSessionBeforePosting();
    void auxiliaryReservations();
    void closingDiscardsAWaitingResult();
};

// The fixture has already started the one permitted work, so a further start returns null while it
// lives.
void TestAudioDeviceWork::oneWorkPerProcess()
{
    WorkFixture fixture;
    QVERIFY(fixture.work);
    QCOMPARE(fixture.work->status().workers, 2u);
    QVERIFY(!AudioDeviceWork::start(fixture.preparation));
    // Not even after the first work is gone.
    fixture.work.reset();
    // Waiting for the threads to end shows that the refusal after it comes from the
    // once-per-process rule and not from threads that are still running.
    QVERIFY(AudioDeviceWork::waitForPendingWork(kPatienceMs));
    QVERIFY(!AudioDeviceWork::start(fixture.preparation));
}

void TestAudioDeviceWork::failedThreadCreationAllowsALaterStart()
{
    AudioDeviceWork::resetStartedOnceForTesting();
    auto preparation = std::make_shared<ScriptedPreparation>();
    // Round 0 fails on the first thread and round 1 on the second, when one thread is already
    // running. The started mark is not cleared between rounds, so a failed start must not use up
    // the single permitted one.
    for (int failing = 0; failing < 2; ++failing) {
        int launched = 0;
        AudioDeviceWork::setThreadLauncher([&launched, failing](std::function<void()> body, QString &error) {
            // Counts the launches of this round: with failing = 1 the first call sees 0 and starts
            // its thread, the second sees 1 and fails.
            if (launched++ == failing) {
                error = QStringLiteral("Resource temporarily unavailable");
                return false;
            }
            // The thread is detached, so nothing here can join it. The wait for pending work is
            // what shows that it has ended.
            std::thread(std::move(body)).detach();
            return true;
        });
        QString error;
        QVERIFY(!AudioDeviceWork::start(preparation, &error));
        QCOMPARE(error, QStringLiteral("Resource temporarily unavailable"));
        // The launcher refers to a counter that ends with this round, so it is taken out again
        // before the next one begins.
        AudioDeviceWork::setThreadLauncher({});
        // The thread that did start leaves on its own.
        QVERIFY(AudioDeviceWork::waitForPendingWork(kPatienceMs));
    }
    auto work = AudioDeviceWork::start(preparation);
    QVERIFY(work);
    QCOMPARE(work->status().workers, 2u);
    work.reset();
    QVERIFY(AudioDeviceWork::waitForPendingWork(kPatienceMs));
}

// Each row alters one thing in a request that would be accepted. An empty refusal means accepted,
// and accepted rows mark the edges next to the refused ones.
void TestAudioDeviceWork::submitRefusals_data()
{
    QTest::addColumn<std::function<void(AudioDeviceRequest &)>>("change");
    QTest::addColumn<QString>("refusal");
    const QString malformed = QStringLiteral("音频设备请求无效或超过容量，请检查设备绑定数量");
    using Change = std::function<void(AudioDeviceRequest &)>;
    QTest::newRow("accepted, no slot") << Change([](AudioDeviceRequest &) {}) << QString();
    // Slot 4 is the last of the five virtual slots: bit 1 << 4 is 16, and its hash has to be set
    // at the same index.
    QTest::newRow("accepted, slot 4") << Change([](AudioDeviceRequest &r) {
        r.endpointSlotMask = 16;
        r.endpointSlotMixHash[4] = 9;
    }) << QString();
    // The budget must be exactly 5000 ms. One less and one more are both refused, so it is no
    // upper limit.
    QTest::newRow("budget 4999") << Change([](AudioDeviceRequest &r) { r.budgetMs = 4999; }) << malformed;
    QTest::newRow("budget 5001") << Change([](AudioDeviceRequest &r) { r.budgetMs = 5001; }) << malformed;
    QTest::newRow("65 inputs") << Change([](AudioDeviceRequest &r) { r.inputClaims.resize(65); }) << malformed;
    // Both lists at their capacity at once are still accepted; 65 inputs or 33 outputs are one too
    // many.
    QTest::newRow("64 inputs, 32 outputs") << Change([](AudioDeviceRequest &r) {
        r.inputClaims.resize(64);
        r.outputClaims.resize(32);
    }) << QString();
    QTest::newRow("33 outputs") << Change([](AudioDeviceRequest &r) { r.outputClaims.resize(33); }) << malformed;
    // 32 is 1 << 5, a sixth slot that does not exist. It is refused as malformed, before the
    // missing hash could give the other message.
    QTest::newRow("mask 32") << Change([](AudioDeviceRequest &r) { r.endpointSlotMask = 32; }) << malformed;
    QTest::newRow("no stamp") << Change([](AudioDeviceRequest &r) { r.stamp = {}; }) << malformed;
    QTest::newRow("token out of range") << Change([](AudioDeviceRequest &r) { r.stamp.ownerToken = 0xFFFFFF; })
                                        << malformed;
    QTest::newRow("no word") << Change([](AudioDeviceRequest &r) { r.ownershipWord.reset(); }) << malformed;
    QTest::newRow("no cancel flag") << Change([](AudioDeviceRequest &r) { r.cancelFlag.reset(); }) << malformed;
    QTest::newRow("no stop event") << Change([](AudioDeviceRequest &r) { r.stopContext->event.reset(); })
                                   << malformed;
    // Mask and hashes have to agree in both directions: a bit without a hash here, a hash without
    // its bit in the next row. These get their own message, as the fault lies in the output
    // binding.
    QTest::newRow("mask without hash") << Change([](AudioDeviceRequest &r) { r.endpointSlotMask = 1; })
                                       << QStringLiteral("虚拟输出槽与混音组声明不一致，请检查输出绑定");
    QTest::newRow("hash without mask") << Change([](AudioDeviceRequest &r) { r.endpointSlotMixHash[2] = 5; })
                                       << QStringLiteral("虚拟输出槽与混音组声明不一致，请检查输出绑定");
}

void TestAudioDeviceWork::submitRefusals()
{
    QFETCH(std::function<void(AudioDeviceRequest &)>, change);
    QFETCH(QString, refusal);
    WorkFixture fixture;
    AudioDeviceRequest request = acceptableRequest(fixture.word);
    change(request);
    QString error;
    QCOMPARE(fixture.work->submit(std::move(request), error), refusal.isEmpty());
    QCOMPARE(error, refusal);
    // A refused request is not counted and leaves the work idle, so the caller may correct it and
    // submit again.
    QCOMPARE(fixture.work->status().submitted, refusal.isEmpty() ? 1u : 0u);
    if (!refusal.isEmpty()) {
        QVERIFY(fixture.work->isIdle());
        return;
    }
    // While the start's lease is held, the next start is refused as busy.
    std::unique_ptr<PreparationJob> job = fixture.waitForJob();
    QVERIFY(job);
    QVERIFY(job->ok);
    QCOMPARE(fixture.work->status().reserved, 1u);
    QVERIFY(!fixture.work->submit(acceptableRequest(fixture.word), error));
    QCOMPARE(error, QStringLiteral("音频设备正在处理其他操作，请等待完成后重试"));
    // Dropping the job lets go of its lease, but the teardown runs on another thread. The next
    // submission is accepted only after the work has become idle.
    job.reset();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.work->isIdle(), kPatienceMs);
    QVERIFY(fixture.work->submit(acceptableRequest(fixture.word), error));
}

void TestAudioDeviceWork::preparedLeaseRetiresInOrderOnTheRetirementThread()
{
    WorkFixture fixture;
    // The observer is told the name of each teardown step. Two are written to the log here; the
    // other entries come from the scripted objects when they are destroyed, so nothing is logged
    // twice.
    setLeaseTeardownObserver([&fixture](std::string_view step) {
        if (step == "record" || step == "engine")
            fixture.log.note(QString::fromLatin1(step.data(), qsizetype(step.size())));
    });
    AudioDeviceRequest request = acceptableRequest(fixture.word);
    // Mask 2 is bit 1, so the hash belongs at index 1. The different amounts of 3 inputs, 2
    // outputs and 1 endpoint make it visible if the status mixes them up.
    request.endpointSlotMask = 2;
    request.endpointSlotMixHash[1] = 0x77;
    request.inputClaims.resize(3);
    request.outputClaims.resize(2);
    QString error;
    QVERIFY(fixture.work->submit(std::move(request), error));
    std::unique_ptr<PreparationJob> job = fixture.waitForJob();
    QVERIFY(job);
    QVERIFY2(job->ok, qPrintable(job->message));
    // The transport was started with the very mask of the request.
    QCOMPARE(fixture.preparation->lastTransport.load()->startedMask.load(), 2u);
    QVERIFY(fixture.preparation->preparingThread != std::this_thread::get_id());
    AudioDeviceWork::Status held = fixture.work->status();
    QCOMPARE(held.preparing, 0u);
    // The preparation is over, but the reservation lasts as long as the lease. It is held rather
    // than retiring, so isRetiring() is still false.
    QCOMPARE(held.reserved, 1u);
    QCOMPARE(held.reservedInputs, 3u);
    QCOMPARE(held.reservedOutputs, 2u);
    QCOMPARE(held.reservedEndpoints, 1u);
    QVERIFY(!fixture.work->isRetiring());

    // The control thread drops the last reference; the retirement thread tears it down.
    job.reset();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.work->isIdle(), kPatienceMs);
    // The order matters to whoever changes the teardown: the record and the engine go first, then
    // the device objects, then the transport they used, and last the dependencies and retained
    // objects.
    QCOMPARE(fixture.log.snapshot(), (QStringList{QStringLiteral("record"), QStringLiteral("engine"),
                                                  QStringLiteral("objects"), QStringLiteral("transport"),
                                                  QStringLiteral("dependencies"), QStringLiteral("retained")}));
    // No entry may come from the control thread or from the thread that prepared the session,
    // which leaves the retirement thread.
    for (std::thread::id thread : fixture.log.threadSnapshot())
        QVERIFY(thread != std::this_thread::get_id() && thread != fixture.preparation->preparingThread);
    AudioDeviceWork::Status after = fixture.work->status();
    QCOMPARE(after.submitted, 1u);
    QCOMPARE(after.completed, 1u);
    QCOMPARE(after.destroyed, 1u);
    QCOMPARE(after.reservedInputs + after.reservedOutputs + after.reservedEndpoints, 0u);
}

void TestAudioDeviceWork::cancellationBeforeAndAfterTheSteps_data()
{
    QTest::addColumn<bool>("beforeSteps");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("stepsRun");
    // Cancelled before submission, no step runs at all. In the other row the flag is raised during
    // the fourth and last step, so all four have run and the message says that the output stayed
    // silent.
    QTest::newRow("before") << true << QStringLiteral("音频准备已在设备启动前取消") << 0;
    QTest::newRow("after") << false << QStringLiteral("音频准备已在启动确认前取消，输出保持静音") << 4;
}

void TestAudioDeviceWork::cancellationBeforeAndAfterTheSteps()
{
    QFETCH(bool, beforeSteps);
    QFETCH(QString, message);
    QFETCH(int, stepsRun);
    WorkFixture fixture;
    AudioDeviceRequest request = acceptableRequest(fixture.word);
    if (beforeSteps)
        request.cancelFlag->store(true);
    else
        fixture.preparation->cancelAt = ScriptedPreparation::Initial;
    QString error;
    QVERIFY(fixture.work->submit(std::move(request), error));
    std::unique_ptr<PreparationJob> job = fixture.waitForJob();
    QVERIFY(job);
    QVERIFY(!job->ok);
    QCOMPARE(job->message, message);
    QCOMPARE(fixture.preparation->stepsRun.load(), stepsRun);
    // In both cases the job still brings a lease, and it arrives already halted with its stop
    // event set, so a cancelled session cannot be taken for a running one.
    QVERIFY(job->lease->isHalted());
    QVERIFY(job->request.stopContext->isSet());
}

void TestAudioDeviceWork::failedStepHaltsTheSessionBeforePosting()
{
    WorkFixture fixture;
    // A step after the session was created fails: nothing later runs, and the transport was told to
    // stop before the job was posted.
    fixture.preparation->failAt = ScriptedPreparation::Begin;
    // Marks the failure as a lost device, which is what makes the job retryable below.
    fixture.preparation->deviceLost = true;
    AudioDeviceRequest request = acceptableRequest(fixture.word);
    request.endpointSlotMask = 1;
    request.endpointSlotMixHash[0] = 3;
    QString error;
    QVERIFY(fixture.work->submit(std::move(request), error));
    std::unique_ptr<PreparationJob> job = fixture.waitForJob();
    QVERIFY(job);
    QVERIFY(!job->ok);
    QVERIFY(job->retryable);
    QCOMPARE(job->message, QStringLiteral("step failed"));
    // The failing step is the third and is counted itself. The fourth never runs, and the started
    // mask of 0 shows that the transport was not started.
    QCOMPARE(fixture.preparation->stepsRun.load(), 3);
    ScriptedTransport *transport = fixture.preparation->lastTransport.load();
    QCOMPARE(transport->startedMask.load(), 0u);
    QVERIFY(transport->stopRequested.load());
    QVERIFY(job->lease->isHalted());
    QVERIFY(job->lease->stopContext->isSet());

    // An exception in a step is reported as one.
    job.reset();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.work->isIdle(), kPatienceMs);
    fixture.preparation->failAt = -1;
    // The exception is caught on the preparation thread and comes back as an ordinary failed job
    // with a fixed text, so it does not end the process.
    fixture.preparation->throwAt = ScriptedPreparation::Initial;
    QVERIFY(fixture.work->submit(acceptableRequest(fixture.word), error));
    job = fixture.waitForJob();
    QVERIFY(job);
    QVERIFY(!job->ok);
    QVERIFY(!job->retryable || fixture.preparation->deviceLost);
    QCOMPARE(job->message, QStringLiteral("音频准备发生异常，请检查系统资源和设备连接"));
}

void TestAudioDeviceWork::auxiliaryReservations()
{
    WorkFixture fixture;
    QString error;
    // One reservation covers at most 64 items. The source variant also refuses 0, while the
    // auxiliary one accepts 0, as the third reservation below shows.
    QVERIFY(!fixture.work->reserveAuxiliaryRetirement(65, error));
    QCOMPARE(error, QStringLiteral("音源回收请求无效或正在关闭"));
    for (unsigned count : {0u, 65u}) {
        QVERIFY(!fixture.work->reserveSourceRetirement(count, error));
        QCOMPARE(error, QStringLiteral("音源回收数量无效"));
    }
    auto first = fixture.work->reserveAuxiliaryRetirement(64, error);
    auto second = fixture.work->reserveSourceRetirement(64, error);
    QVERIFY(first && second);
    // The two hold 128 items: one more is over the total, none more still fits.
    QVERIFY(!fixture.work->reserveAuxiliaryRetirement(1, error));
    QCOMPARE(error, QStringLiteral("音源正在回收，请等待完成后重试"));
    // Three leases can be parked at the same time. The third fits because it adds nothing to the
    // 128 items; a fourth is refused even with 0 items, since the number of leases is limited too.
    auto third = fixture.work->reserveAuxiliaryRetirement(0, error);
    QVERIFY(third);
    QVERIFY(!fixture.work->reserveAuxiliaryRetirement(0, error));
    QCOMPARE(error, QStringLiteral("音源正在回收，请等待完成后重试"));
    QCOMPARE(fixture.work->status().reserved, 3u);
    // Parked items are counted among the reserved inputs: 64 + 64 + 0 = 128.
    QCOMPARE(fixture.work->status().reservedInputs, 128u);
    // A start waits until every parked lease has retired.
    QVERIFY(!fixture.work->submit(acceptableRequest(fixture.word), error));
    QCOMPARE(error, QStringLiteral("音频设备正在处理其他操作，请等待完成后重试"));

    fixture.log.clear();
    // Placed in the lease so that its destruction can be observed. The other two leases hold
    // nothing that logs, so a single entry is expected, written on another thread.
    first->retiredObjects[0] = loggedObject(fixture.log, QStringLiteral("parked"));
    first.reset();
    second.reset();
    third.reset();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.work->isIdle(), kPatienceMs);
    QCOMPARE(fixture.log.snapshot(), QStringList{QStringLiteral("parked")});
    QVERIFY(fixture.log.threadSnapshot().front() != std::this_thread::get_id());
    // Empty leases pass through the retirement as well, so all three are counted and their items
    // are given back.
    QCOMPARE(fixture.work->status().destroyed, 3u);
    QCOMPARE(fixture.work->status().reservedInputs, 0u);
}

void TestAudioDeviceWork::closingDiscardsAWaitingResult()
{
    WorkFixture fixture;
    QString error;
    QVERIFY(fixture.work->submit(acceptableRequest(fixture.word), error));
    // The result is watched through the status and not taken, so it is still waiting inside the
    // work when the work is closed.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.work->status().result == 1, kPatienceMs);
    fixture.work.reset();
    QVERIFY(AudioDeviceWork::waitForPendingWork(kPatienceMs));
    // The result's lease went through the retirement thread with everything it held.
    QVERIFY(fixture.log.snapshot().contains(QStringLiteral("transport")));
}

} // namespace test_audio_device_work

// QCoreApplication is enough here, as no window is involved. The include after it supplies the moc
// output for the class defined in this source file.
QTEST_GUILESS_MAIN(test_audio_device_work::TestAudioDeviceWork)
#include "test_audio_device_work.moc"
