/*
 * Exercises the calls on a WasapiAudio handle that bypass an ordinary graph edit: monitor volume,
 * adoption of the first resources, the safety command, its confirmation, the device failure
 * queries and calibration capture. Adoption and safety commands share one direct slot,
 * d.directState, and travel through d.commandRing, so a second one has to wait until the first is
 * confirmed. No audio callback runs here: the tests read the ring themselves and write by hand the
 * states that the engine, the paths and the owner would otherwise report. The tests then check the
 * answer of the handle, the state left behind and the error text.
 */
#include "../command_fixture.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/bindings/preparation_record.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_direct_operations {

using namespace zolv::engine;
using zolv::engine::testing::BarePlan;
using zolv::engine::testing::CommandEngine;
namespace host = zolv::platform::host;

namespace {

// Goes into both the ownership word and the armed owner states, so that they name the same owner.
// A state built with another token would not belong to this word.
constexpr std::uint32_t kToken = 0x42;
// The id that the engine's owner state and the states of the output paths share in these tests.
constexpr std::uint64_t kOwnerId = 77;

// An engine with its owner links (ownership word, cancel record, an armed owner state) and a
// preparation record whose plans and graph are stand-ins (the command is never applied here).
struct DirectEngine : CommandEngine {
    // Sets up everything an adoption looks at, so that a test can spoil one item and know that the
    // refusal comes from it.
    DirectEngine()
    {
        data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, kToken, 3));
        data->preparationCancel = std::make_shared<AudioStopContext>();
        data->ownerState = std::make_unique<AudioOwnerState>();
        data->ownerState->ownerId = kOwnerId;
        data->ownerState->state = owner::armedState(kToken);
        // The graph pointer aims at a plain int and has a deleter that does nothing. It is good
        // for null checks and for being stored and counted, but must never be dereferenced, so no
        // test may apply the adoption command.
        record.graph = std::shared_ptr<zolv::session::SessionGraph>(
            reinterpret_cast<zolv::session::SessionGraph *>(&graphStandIn), [](zolv::session::SessionGraph *) {});
        record.monitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        record.inputPlan = std::make_shared<InputPlan>();
        record.outputPlan = std::make_shared<OutputPlan>();
        // The 5 turns up again as transportSlots[0] of the posted adoption command.
        record.slotMixKeys = {5, 0, 0, 0, 0};
    }
    ~DirectEngine() { data->graphs.clear(); }

    // Settles `record` as a published fault of this owner with `failure`, and latches the word.
    void publish(AudioOwnerState &owner, std::atomic<host::HRESULT> &code, host::HRESULT failure)
    {
        owner.ownerId = kOwnerId;
        owner.state = owner::withStep(owner::armedState(kToken), owner::kStepSettled);
        code = failure;
        // Latched last, once the state and the failure code it points to are in place. The token
        // stays the same, so the fault still belongs to this owner.
        data->ownerWord->store(ownership::composeWord(ownership::kLatched, kToken, 3));
    }

    int graphStandIn = 0;
    PreparationRecord record;
};

// Pops until the ring reports empty and throws the commands away, without applying them or
// touching the direct slot.
void drainRing(WasapiAudio::Data &data)
{
    ControlCommand command;
    while (data.commandRing.pop(command)) {
    }
}

} // namespace

// As the tests drive it, d.directState is 0 when the slot is free, 1 once a command is posted, 2
// when the engine has applied it and 3 when it could not. With no callback running, a test must
// set 2 or 3 itself, and must write 0 to free a slot that was never confirmed.
class TestDirectOperations : public QObject
{
    Q_OBJECT

private slots:
    void monitorVolume_data();
    void monitorVolume();
    void adoptionPostsOnceAndRegistersTheResources();
    void adoptionRefusals_data();
    void adoptionRefusals();
    void safetyCommandWaitsForTheDirectSlotAndTheRing();
    void confirmationFollowsTheDirectCommand();
    void pathFailureQueries_data();
    void pathFailureQueries();
    void bindingValidityAndFailedInputs();
    void calibrationCapture();
};

// Both ends of the range are allowed. Negative zero passes because it compares equal to zero, and
// nextafter gives the smallest float above 1, so a tolerance in the check would be noticed. NaN
// needs a row of its own since every ordered comparison with it is false.
void TestDirectOperations::monitorVolume_data()
{
    QTest::addColumn<float>("volume");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("-0") << -0.0f << true;
    QTest::newRow("0") << 0.0f << true;
    QTest::newRow("half") << 0.5f << true;
    QTest::newRow("1") << 1.0f << true;
    QTest::newRow("just above 1") << std::nextafter(1.0f, 2.0f) << false;
    QTest::newRow("negative") << -0.0001f << false;
    QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << false;
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << false;
}

void TestDirectOperations::monitorVolume()
{
    QFETCH(float, volume);
    QFETCH(bool, accepted);
    CommandEngine engine;
    engine.data->running = 0; // works without a running engine
    engine.data->previewGain = 0.25f;
    WasapiAudio audio = engine.handle();
    // Starts with an old text so that an accepted call must be seen to clear it, not merely to
    // leave it alone.
    QString error = QStringLiteral("earlier");
    QCOMPARE(audio.setMonitorVolume(volume, &error), accepted);
    // A refused volume must not reach the gain: it stays at 0.25.
    QCOMPARE(engine.data->previewGain.load(), accepted ? volume : 0.25f);
    QCOMPARE(error, accepted ? QString() : QStringLiteral("监听音量必须是 0 到 1 的有限值"));
}

void TestDirectOperations::adoptionPostsOnceAndRegistersTheResources()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    WasapiAudio audio = engine.handle();
    // Known starting values make the results predictable: the next object key is 10 and the next
    // command sequence is 21.
    d.objectKeyCounter = 9;
    d.commandSequence = 20;
    zolv::session::MixSettings settings;
    settings.emergency = true;
    QString error;
    const WasapiAudio::ConfirmationTicket ticket = audio.adoptInitialResources(engine.record, settings, error);
    QCOMPARE(ticket.generation, std::uint64_t(1));
    QCOMPARE(ticket.sequence, std::uint64_t(21));
    QCOMPARE(d.directState.load(), 1);
    // The emergency setting takes effect on the mute flag at once, while the command is still
    // waiting in the ring.
    QCOMPARE(engine.safetyMute, std::uint8_t(1));
    QCOMPARE(d.objectKeyCounter.load(), std::uint64_t(10));
    // Graph, stages and both plans are registered under the one new key, which is why the counter
    // moves by one and not by four.
    QVERIFY(d.graphs.count(10) && d.graphStages.count(10) && d.inputPlans.count(10) && d.outputPlans.count(10));
    QCOMPARE(d.postedInputPlanKey, std::uint64_t(10));
    QCOMPARE(d.postedOutputPlanKey, std::uint64_t(10));
    ControlCommand posted;
    QVERIFY(d.commandRing.pop(posted));
    QCOMPARE(posted.kind, std::uint32_t(CommandAdoptInitialResources));
    QCOMPARE(posted.targetKey, std::uint64_t(10));
    QCOMPARE(posted.sequence, std::uint64_t(21));
    QVERIFY(posted.restartMonitorLanes && posted.restartOtherLanes);
    QCOMPARE(posted.inputPlan, engine.record.inputPlan.get());
    QCOMPARE(posted.transportSlots[0], std::uint64_t(5));
    // Posting is not applying: the command was taken from the ring by the test, so nothing has
    // acknowledged it.
    QVERIFY(engine.acknowledged() == false);

    // A second adoption on the same engine is refused even once the first is confirmed.
    d.directState = 0;
    // The slot was freed just above, so this refusal cannot come from a command in flight. A
    // sequence of 0 is how a ticket says that nothing was posted.
    const auto again = audio.adoptInitialResources(engine.record, settings, error);
    QCOMPARE(again.sequence, std::uint64_t(0));
    QCOMPARE(error, QStringLiteral("当前无法接管初始音频资源，请检查音频状态"));
}

// The number selects the case in the switch of adoptionRefusals; each row spoils one precondition
// of an otherwise complete engine.
void TestDirectOperations::adoptionRefusals_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("not running") << 0;
    QTest::newRow("no graph") << 1;
    QTest::newRow("no input plan") << 2;
    QTest::newRow("direct command in flight") << 3;
    QTest::newRow("cancelled") << 4;
    QTest::newRow("sequence exhausted") << 5;
    QTest::newRow("object keys exhausted") << 6;
}

void TestDirectOperations::adoptionRefusals()
{
    QFETCH(int, fault);
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // The largest counter value: one more would wrap to 0, which is the sequence of a refused
    // ticket.
    constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
    switch (fault) {
    case 0: d.running = 0; break;
    case 1: engine.record.graph.reset(); break;
    case 2: engine.record.inputPlan.reset(); break;
    // Applied but not yet confirmed still counts as occupied, so 2 refuses just as 1 does.
    case 3: d.directState = 2; break;
    case 4: d.preparationCancel->flags = AudioStopContext::kCancelRequested; break;
    case 5: d.commandSequence = kAllOnes; break;
    case 6: d.objectKeyCounter = kAllOnes; break;
    }
    WasapiAudio audio = engine.handle();
    QString error;
    const auto ticket = audio.adoptInitialResources(engine.record, {}, error);
    QCOMPARE(ticket.generation, std::uint64_t(0));
    QCOMPARE(ticket.sequence, std::uint64_t(0));
    QCOMPARE(error, QStringLiteral("当前无法接管初始音频资源，请检查音频状态"));
    // A refusal leaves no half-finished work: nothing registered and nothing posted.
    QVERIFY(d.graphs.empty());
    QVERIFY(d.commandRing.empty());
}

void TestDirectOperations::safetyCommandWaitsForTheDirectSlotAndTheRing()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    WasapiAudio audio = engine.handle();
    QString error;
    // Occupies the direct slot for the refusal that follows.
    QVERIFY(audio.adoptInitialResources(engine.record, {}, error).sequence != 0);
    // Refused while the adoption is unconfirmed.
    QCOMPARE(audio.submitSafetyCommand({}, false, error).sequence, std::uint64_t(0));
    QCOMPARE(error, QStringLiteral("当前无法提交音频安全命令，输出保持静音"));

    // A full ring gives the slot back.
    d.directState = 0;
    // The adoption command is still in the ring. Without this drain the last of the
    // kCommandRingSlots posts below would find no room and the loop would fail.
    drainRing(d);
    for (std::size_t i = 0; i < kCommandRingSlots; ++i)
        QVERIFY(engine.post(engine.stamped(CommandMixSettings)));
    // The slot is free this time, so the full ring is what stops the command. The slot must return
    // to 0, or every later direct command would be refused for one that was never posted.
    QCOMPARE(audio.submitSafetyCommand({}, true, error).sequence, std::uint64_t(0));
    QCOMPARE(error, QStringLiteral("音频命令队列已满，请等待当前操作完成后重试"));
    QCOMPARE(d.directState.load(), 0);
    drainRing(d);
    zolv::session::MixSettings settings;
    settings.emergency = false;
    const auto ticket = audio.submitSafetyCommand(settings, true, error);
    QVERIFY(ticket.sequence != 0);
    // Clearing the emergency setting lowers the mute flag as the command is posted.
    QCOMPARE(engine.safetyMute, std::uint8_t(0));
    ControlCommand posted;
    QVERIFY(d.commandRing.pop(posted));
    QCOMPARE(posted.kind, std::uint32_t(CommandAudioSafety));
    // The true passed as second argument arrives here as option 1.
    QCOMPARE(posted.option, std::uint8_t(1));
    QCOMPARE(posted.sequence, ticket.sequence);
}

// The answers checked here are 0 for still waiting, 1 for confirmed, 2 for a fault the owner has
// published, 3 for an owner that settled without being armed, and 4 for a failure described in the
// error text.
void TestDirectOperations::confirmationFollowsTheDirectCommand()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    WasapiAudio audio = engine.handle();
    BarePlan outputs({{30, true}, {40, false}});
    QString error;
    const auto ticket = audio.submitSafetyCommand({}, false, error);
    QVERIFY(ticket.sequence != 0);
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 0u); // posted, not applied

    // Applied: the lanes must have restarted past the recorded counters.
    d.directState = 2;
    // Each entry pairs a path with the counter it has to reach. Path 0 needs 3 and has seen 2, so
    // the answer is still 0 although path 1 is already there; when path 0 reaches 3, the command
    // is confirmed and the slot is released.
    d.directCompletion.pathCount = 2;
    d.directCompletion.paths[0] = {&outputs.path(0), 3};
    d.directCompletion.paths[1] = {&outputs.path(1), 1};
    outputs.path(0).seenCounter = 2;
    outputs.path(1).seenCounter = 1;
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 0u);
    outputs.path(0).seenCounter = 3;
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 1u);
    QCOMPARE(d.directState.load(), 0);

    // A flushed path that failed.
    d.directState = 2;
    // Both counters have been reached by now, so the stored error alone must turn the answer from
    // 1 to 4.
    outputs.path(1).lastResult = host::AUDCLNT_E_DEVICE_INVALIDATED;
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 4u);
    QCOMPARE(error, QStringLiteral("音频输出缓冲区刷新失败，输出保持静音，请检查设备连接"));
    outputs.path(1).lastResult = 0;

    // A ticket of an earlier generation, and a command the engine failed to apply.
    WasapiAudio::ConfirmationTicket stale = ticket;
    // Differs from the generation the command was submitted under, while the sequence still
    // matches. A ticket has to agree in both to be confirmed.
    stale.generation += 1;
    QCOMPARE(audio.confirmationFailureMessage(stale, error), 4u);
    QCOMPARE(error, QStringLiteral("音频设备确认已取消或失败，输出保持静音，请检查音频状态"));
    d.directState = 3;
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 4u);
    QCOMPARE(error, QStringLiteral("音频设备未能应用命令，输出保持静音，请检查当前故障提示"));

    // The owner's own answer comes first: a published fault, a fault before arming.
    error.clear();
    // The slot still says 3 or later from the step above, yet the answer is 2: the owner's fault
    // is looked at before the direct command.
    engine.publish(*d.ownerState, d.ownerFailureCode, host::E_OUTOFMEMORY);
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 2u);
    // Settled, but built from 0 and not from an armed state, so the state carries no token of this
    // owner and the answer becomes 3. Neither owner answer writes a message, which is why the text
    // was cleared first.
    d.ownerState->state = owner::withStep(0, owner::kStepSettled);
    QCOMPARE(audio.confirmationFailureMessage(ticket, error), 3u);
    QVERIFY(error.isEmpty());
}

// The rows show that the two queries are not opposites: a lost or occupied device answers the
// first, running out of memory the second, and a time-out neither.
void TestDirectOperations::pathFailureQueries_data()
{
    QTest::addColumn<qint32>("failure");
    QTest::addColumn<bool>("deviceLost");
    QTest::addColumn<bool>("confirmedFailure");
    QTest::newRow("device invalidated") << qint32(host::AUDCLNT_E_DEVICE_INVALIDATED) << true << false;
    QTest::newRow("device in use") << qint32(host::AUDCLNT_E_DEVICE_IN_USE) << true << false;
    QTest::newRow("out of memory") << qint32(host::E_OUTOFMEMORY) << false << true;
    QTest::newRow("time-out") << qint32(host::E_OPERATION_TIMEOUT) << false << false;
}

void TestDirectOperations::pathFailureQueries()
{
    QFETCH(qint32, failure);
    QFETCH(bool, deviceLost);
    QFETCH(bool, confirmedFailure);
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    BarePlan outputs({{30, true}, {40, false}});
    // Each path gets its own armed state with the engine's owner id and token, so a fault
    // published on one of them is recognised as this owner's.
    for (std::size_t i = 0; i < 2; ++i) {
        outputs.path(i).ownerState = std::make_unique<AudioOwnerState>();
        outputs.path(i).ownerState->ownerId = kOwnerId;
        outputs.path(i).ownerState->state = owner::armedState(kToken);
    }
    d.outputPlans[4] = outputs.plan;
    // The posted key selects the plan the queries look at, so it must name the entry filled above.
    d.postedOutputPlanKey = 4;
    WasapiAudio audio = engine.handle();
    // Armed but not settled means no fault yet, so both queries have to say no.
    QVERIFY(!audio.outputDeviceLost());
    QVERIFY(!audio.confirmedPathFailure());

    // The fault is put on the second path while the first stays sound, so a query that looks at
    // the first path alone would miss it.
    engine.publish(*outputs.path(1).ownerState, outputs.path(1).failureResult, failure);
    QCOMPARE(audio.outputDeviceLost(), deviceLost);
    QCOMPARE(audio.confirmedPathFailure(), confirmedFailure);
    // Losing a device leaves the binding valid. Being out of memory does not, and neither does the
    // time-out, although it is not a confirmed failure.
    QCOMPARE(audio.currentBindingValid(), !confirmedFailure && failure != host::E_OPERATION_TIMEOUT);
    // A cancelled start answers nothing.
    d.preparationCancel->flags = AudioStopContext::kCancelRequested;
    QVERIFY(!audio.confirmedPathFailure());
    QVERIFY(!audio.outputDeviceLost());
}

void TestDirectOperations::bindingValidityAndFailedInputs()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto inputs = std::make_shared<InputPlan>();
    const QString usb = QStringLiteral("dXNi");
    const QString dock = QStringLiteral("ZG9jaw==");
    // Paths 0 and 2 share an id. The list of failed devices must name it once, in the order of
    // first appearance: usb, then dock.
    for (const QString &id : {usb, dock, usb}) // the same endpoint twice (two plans' worth of paths)
        inputs->paths.push_back(makeInputPath(id, 0));
    d.inputPlans[6] = inputs;
    d.postedInputPlanKey = 6;
    WasapiAudio audio = engine.handle();
    QVERIFY(audio.currentBindingValid());
    QVERIFY(audio.failedInputDeviceIds().isEmpty());

    inputs->paths[0]->lastResult = host::AUDCLNT_E_DEVICE_IN_USE;
    inputs->paths[2]->lastResult = host::AUDCLNT_E_DEVICE_IN_USE;
    // A stopped audio service is treated like an occupied device: the binding stays valid and the
    // endpoint is listed.
    inputs->paths[1]->lastResult = host::AUDCLNT_E_SERVICE_NOT_RUNNING;
    QVERIFY(audio.currentBindingValid());
    QCOMPARE(audio.failedInputDeviceIds(), (QStringList{usb, dock}));

    // Any other failure makes the binding invalid, and nothing is offered for reopening.
    inputs->paths[1]->lastResult = host::E_OUTOFMEMORY;
    QVERIFY(!audio.currentBindingValid());
    // Paths 0 and 2 still hold their device errors, yet the list is empty: one failure of another
    // kind withdraws the whole offer.
    QVERIFY(audio.failedInputDeviceIds().isEmpty());
    inputs->paths[1]->lastResult = 0;
    // Path 1 is back to 0, so this flag alone has to make the binding invalid.
    d.nonDeviceFailure = 1;
    QVERIFY(!audio.currentBindingValid());
    // A key the table does not hold is no plan.
    d.nonDeviceFailure = 0;
    // The failing paths still sit under key 6. The list is empty because key 7 finds no plan, not
    // because the paths recovered.
    d.postedInputPlanKey = 7;
    QVERIFY(audio.failedInputDeviceIds().isEmpty());
}

void TestDirectOperations::calibrationCapture()
{
    CommandEngine engine;
    WasapiAudio::Data &d = *engine.data;
    WasapiAudio audio = engine.handle();
    QString error;
    // The source key and the session id must both be nonzero: each of the two calls passes one
    // zero and is refused.
    QVERIFY(!audio.beginCalibrationCapture(0, 5, &error));
    QCOMPARE(error, QStringLiteral("请先启动并绑定当前麦克风"));
    QVERIFY(!audio.beginCalibrationCapture(1, 0, &error));

    // Plays the audio side. The slot is filled in place first and published afterwards, since
    // publishing is what lets the reader have it.
    const auto queueBlock = [&d](std::uint64_t session, float value) {
        CalibrationBlock *slot = d.calibrationQueue.producerSlot();
        slot->sessionId = session;
        slot->frames = 16;
        slot->samples.fill(value);
        d.calibrationQueue.publish();
    };
    // Queued under session 3 before the capture of session 4 begins, as a leftover that the new
    // capture must not return.
    queueBlock(3, 0.5f);
    QVERIFY(audio.beginCalibrationCapture(1, 4, &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(d.calibrationSourceKey.load(), std::uint64_t(1));
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(1));
    QCOMPARE(d.calibrationSessionId.load(), std::uint64_t(4));
    CalibrationBlock taken;
    QVERIFY(!audio.takeCalibrationBlock(taken)); // the earlier capture's block was discarded

    queueBlock(4, 0.25f);
    queueBlock(4, 0.75f);
    // Blocks come out in the order they were queued, so 0.25 is taken and 0.75 stays behind for
    // the discard below.
    QVERIFY(audio.takeCalibrationBlock(taken));
    QCOMPARE(taken.sessionId, std::uint64_t(4));
    QCOMPARE(taken.samples[0], 0.25f);
    QCOMPARE(d.calibrationQueue.entries[0].samples[0], 0.0f); // the slot is zeroed once taken

    // Removes the waiting block and clears the source key. The armed key goes only when the
    // argument is true, so a caller that passes false has to clear it later.
    audio.discardCalibrationBlocks(false);
    QVERIFY(!audio.takeCalibrationBlock(taken));
    QCOMPARE(d.calibrationSourceKey.load(), std::uint64_t(0));
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(1)); // kept unless asked
    audio.discardCalibrationBlocks(true);
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(0));
    d.calibrationGeneration = 8;
    QCOMPARE(audio.calibrationGeneration(), std::uint64_t(8));
}

} // namespace test_direct_operations

// Runs all slots of the class without a GUI. The moc output is included after it because the
// Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(test_direct_operations::TestDirectOperations)
#include "test_direct_operations.moc"
