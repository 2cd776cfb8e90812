/*
 * Checks the engine record away from the audio path: its defaults, how stop() resets it, how
 * failures are latched, and the small records and permission checks around it. makeEngine() builds
 * an engine that was never prepared, and giveSessionEvents() adds the events and timer of a
 * session, so a test can stop or fail a session without opening a device. State flows through one
 * shared record, which tests dirty by hand and compare after the call under test. The mute byte
 * and an optional cancel record come from the caller and outlive a stop, and several checks depend
 * on that split of ownership.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/wasapi_audio.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <cstring>
#include <memory>
#include <new>

namespace test_engine_data {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

constexpr std::uint64_t kOwnerId = 7401;

// The engine keeps the address of the caller's mute byte, so the tests declare the byte before the
// engine. `cancel` may be left null, in which case giveSessionEvents() gives the engine a stop
// event of its own.
std::unique_ptr<WasapiAudio> makeEngine(std::uint8_t *privacy, std::shared_ptr<AudioStopContext> cancel = nullptr)
{
    return std::make_unique<WasapiAudio>(privacy, std::make_shared<AudioOwnershipWord>(ownership::kInitialWord),
                                         std::move(cancel), kOwnerId, realServices());
}

// What a prepared session would have created.
void giveSessionEvents(WasapiAudio::Data &data)
{
    // The stop event is either owned by the record or borrowed from the cancel record, and
    // `stopEvent` is a plain pointer in both cases. preparationCancel must therefore be set before
    // this helper is called.
    if (!data.preparationCancel) {
        data.ownedStopEvent = std::make_unique<Event>(EventReset::Manual);
        data.stopEvent = data.ownedStopEvent.get();
    } else {
        data.stopEvent = data.preparationCancel->event.get();
    }
    // Manual-reset events stay signalled for each waiter and later poll, as a stop or ready signal
    // must. The automatic ones release a single wait and clear themselves, which suits a wake-up
    // for one thread.
    data.commandEvent = std::make_unique<Event>(EventReset::Automatic);
    data.readyEvent = std::make_unique<Event>(EventReset::Manual);
    data.ackEvent = std::make_unique<Event>(EventReset::Automatic);
    data.analyzerWakeEvent = std::make_unique<Event>(EventReset::Automatic);
    // The timer comes from the record's own services, so an engine built on virtual services gets
    // its timer from those as well.
    data.timer = data.services.createTimer();
}

} // namespace

class TestEngineData : public QObject
{
    Q_OBJECT

private slots:
    void aNewEngineHasItsDefaults()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngine(&privacy);
        const WasapiAudio::Data &data = engine->data();
        // Compares addresses and not values: the engine must write to the caller's byte, not to a
        // copy of it.
        QCOMPARE(data.safetyMuteLatch, &privacy);
        QCOMPARE(data.running.load(), std::uint8_t(0));
        QCOMPARE(data.outputHeld.load(), std::uint8_t(1));
        QCOMPARE(data.hresult.load(), HRESULT(0));
        QCOMPARE(data.nominalBlockFrames.load(), 240u);
        // 1025 stands for "no block yet". It is one above the largest block the engine accepts, so
        // the first recorded block replaces it as the smallest.
        QCOMPARE(data.smallestBlockFrames.load(), 1025u);
        QVERIFY(data.ownerState);
        QCOMPARE(data.ownerState->ownerId, kOwnerId);
        QCOMPARE(data.ownerState->generation, std::uint64_t(1));
        QCOMPARE(data.ownerState->state.load(), 0u);
        // Generation 1 already belongs to the engine's own owner state, so the counter for paths
        // begins at 2.
        QCOMPARE(data.nextPathGeneration.load(), std::uint64_t(2));
        QCOMPARE(data.inspectedEffectChanges.load(), std::uint64_t(1));
        QCOMPARE(data.previewGain.load(), 1.0f);
        QCOMPARE(data.previewGainRamped.load(), 1.0f);
        QCOMPARE(data.auditionRampGain, 1.0f);
        QCOMPARE(data.driftRatio.load(), 1.0);
        QCOMPARE(data.acknowledgedUserPanic.load(), std::uint8_t(1));
        // QCOMPARE compares floating-point values with a relative tolerance, so this checks the
        // coefficient without demanding the last bit.
        QCOMPARE(data.microphoneDcBlocker.coefficient, 0.9986918594237979);
        QCOMPARE(data.microphoneGate.gain, 1.0f);
        QCOMPARE(data.captureResampler.phase, 1.0);
        QCOMPARE(data.liveResampler.step, 1.0);
        // A new engine starts muted and in emergency, so nothing is heard until settings have been
        // applied on purpose.
        QVERIFY(data.mixSettings.micMuted && data.mixSettings.emergency);
        QCOMPARE(data.effectSlots[7].cueIndex, -1);
        QCOMPARE(data.effectSlots[0].sendGainB, 1.0f);
        // The rings point at members of this same record. Copying or moving the record to another
        // address would leave them aimed at the old one.
        QCOMPARE(data.rings.mainRetirement, &data.retiredEffectSlots);
        QCOMPARE(data.rings.auxiliaryRetirement[3], &data.retiredInputPlans);
        QCOMPARE(data.rings.commandSequence, &data.commandSequence);
        // Every command slot starts as a default command.
        QCOMPARE(data.commandRing.entries[63].cueIndex, -1);
        QCOMPARE(data.commandRing.entries[0].resetVoiceChain, std::uint8_t(1));
        // None of the session's objects exist yet, so code that can run before preparation, stop()
        // included, has to cope with null events and a thread that was never started.
        QVERIFY(!data.stopEvent && !data.commandEvent && !data.timer);
        QVERIFY(!data.engineThread.joinable());
    }

    void aDefaultCommandIsMutedWhateverTheMemoryHeld()
    {
        // The command is built in storage filled with 0xAB, so a member that the constructor
        // forgets shows up as that pattern instead of passing as a lucky zero. The buffer needs
        // the type's alignment for placement new.
        alignas(ControlCommand) unsigned char memory[sizeof(ControlCommand)];
        std::memset(memory, 0xAB, sizeof memory);
        const ControlCommand &command = *new (memory) ControlCommand();
        QCOMPARE(command.kind, 0u);
        QCOMPARE(command.sequence, std::uint64_t(0));
        QCOMPARE(command.epoch, std::uint64_t(0));
        QVERIFY(command.settings.micMuted);
        QVERIFY(command.settings.emergency);
        QVERIFY(!command.settings.previewLive);
        QCOMPARE(command.settings.monitor.music, 0.5f);
        QCOMPARE(command.settings.bus3Target.master, 0.8f);
        // Level entries default to a gain of 1 with id 0 and no mute, so an unused entry changes
        // nothing if it is applied. A zeroed gain would silence a channel.
        for (const auto &entry : command.channelLevels)
            QVERIFY(entry.gain == 1.0f && entry.id == 0 && entry.mute == 0);
        for (const auto &entry : command.sendLevels)
            QVERIFY(entry.gain == 1.0f && entry.id == 0 && entry.mute == 0);
        for (const auto &entry : command.mixLevels)
            QVERIFY(entry.gain == 1.0f);
        // The three counts are added to check them in one comparison: a default command carries
        // the level tables but marks no entry as used.
        QCOMPARE(command.channelLevelCount + command.sendLevelCount + command.mixLevelCount, std::uint64_t(0));
        QCOMPARE(command.effectSlot.gain, 1.0f);
        QCOMPARE(command.effectSlot.sendGainA, 1.0f);
        QCOMPARE(command.effectSlot.sendGainB, 1.0f);
        QCOMPARE(command.effectSlot.cueIndex, -1);
        QCOMPARE(command.effectSlot.retireId, std::uint64_t(0));
        QCOMPARE(command.cueIndex, -1);
        // The one option that defaults to on. The flags summed below default to 0, so a command
        // that should leave the voice chain running has to clear this one explicitly.
        QCOMPARE(command.resetVoiceChain, std::uint8_t(1));
        // Adding the byte flags promotes them to int, which is why the expected value is a plain 0
        // without a cast.
        QCOMPARE(command.restartMonitorLanes + command.restartOtherLanes + command.option + command.keepComparison
                     + command.outcomeRequested,
                 0);
        QVERIFY(!command.newGraph && !command.outputPlan && !command.transport && !command.comparisonJob);
        QCOMPARE(command.stateTransfer.graphKey, std::uint64_t(0));
        QCOMPARE(command.clearedMixCount, 0u);
        QCOMPARE(command.targetKey, std::uint64_t(0));
    }

    void stopOnANeverPreparedEngineIsHarmless()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngine(&privacy);
        WasapiAudio::Data &data = engine->data();
        // Values other than the defaults, so that a stop which wrongly resets the generations is
        // noticed.
        data.calibrationGeneration = 4;
        data.appliedGeneration = 6;
        engine->stop();
        // The second call shows that stop() may be repeated. There are no events to signal and no
        // thread to join either time.
        engine->stop();
        QCOMPARE(data.running.load(), std::uint8_t(0));
        QCOMPARE(data.outputHeld.load(), std::uint8_t(1));
        QCOMPARE(data.hresult.load(), HRESULT(0));
        QCOMPARE(data.calibrationGeneration.load(), std::uint64_t(4));
        QCOMPARE(data.appliedGeneration.load(), std::uint64_t(6));
        QCOMPARE(data.smallestBlockFrames.load(), 1025u);
        // Stopping is not a failure, so the forced-mute byte of the caller stays untouched.
        QCOMPARE(privacy, std::uint8_t(0));
    }

    void stopResetsTheSessionButKeepsWhatOutlivesIt()
    {
        std::uint8_t privacy = 0;
        auto engine = makeEngine(&privacy);
        WasapiAudio::Data &data = engine->data();
        giveSessionEvents(data);
        // From here on fields are set to values a fresh engine does not have, so each comparison
        // after stop() can tell a reset from a field that was never changed.
        data.sessionOnly = 1;
        data.outputHeld = 0;
        data.copyPolicy = 1;
        data.previewGain = 0.25f;
        data.processedFrames = 480;
        data.smallestBlockFrames = 96;
        data.processHistogram[3] = 2;
        data.deadlineMisses = 5;
        data.calibrationGeneration = 9;
        data.appliedGeneration = 2;
        data.hresult = E_FAIL;
        data.directState = 1;
        data.effectSlots[2].retireId = 17;
        data.effectSlots[2].cueIndex = 3;
        // The map owns the plan and the current plan points into it. stop() has to clear both, or
        // the raw pointer would outlive the plan.
        data.outputPlans[5] = std::make_shared<OutputPlan>();
        data.currentOutputPlan = data.outputPlans[5].get();
        data.retiredOutputPlans.push(4);
        data.captureStream = std::make_unique<StreamClient>();
        // Two calibration blocks pending for the tuning side.
        data.calibrationSourceKey = 11;
        data.calibrationArmedKey = 11;
        for (int i = 0; i < 2; ++i) {
            // A block is filled in place in the producer's slot and becomes visible to the reader
            // with publish(). Writing it after that call would race with a reader.
            CalibrationBlock *block = data.calibrationQueue.producerSlot();
            block->sessionId = 3;
            block->frames = 256;
            block->samples[0] = 0.5f;
            data.calibrationQueue.publish();
        }

        engine->stop();
        QVERIFY(data.calibrationQueue.empty());
        // The sample is read from the slot itself, past the empty queue: stop() wipes the recorded
        // audio and does not merely move the queue positions.
        QCOMPARE(data.calibrationQueue.entries[0].samples[0], 0.0f);
        QCOMPARE(data.calibrationSourceKey.load() + data.calibrationArmedKey.load(), std::uint64_t(0));
        // The two generations survive, so work from before the stop can still be told from what
        // comes later. Restarting them at 0 would let old and new numbers coincide.
        QCOMPARE(data.calibrationGeneration.load(), std::uint64_t(9));
        QCOMPARE(data.appliedGeneration.load(), std::uint64_t(2));
        // The result code stays too, so the reason a session ended can be read after it has been
        // stopped.
        QCOMPARE(data.hresult.load(), E_FAIL);
        QVERIFY(!data.stopEvent && !data.commandEvent && !data.readyEvent && !data.ackEvent && !data.analyzerWakeEvent
                && !data.timer);
        QCOMPARE(data.sessionOnly.load(), std::uint8_t(0));
        // Held output is the resting state, so stop() goes back to 1 here, while sessionOnly and
        // copyPolicy go back to 0.
        QCOMPARE(data.outputHeld.load(), std::uint8_t(1));
        QCOMPARE(data.copyPolicy.load(), std::uint8_t(0));
        // The ramped gain jumps to the chosen 0.25 instead of the default 1.0, so the next session
        // starts at the set volume without a fade.
        QCOMPARE(data.previewGainRamped.load(), 0.25f);
        QCOMPARE(data.processedFrames.load(), std::uint64_t(0));
        QCOMPARE(data.smallestBlockFrames.load(), 1025u);
        QCOMPARE(data.processHistogram[3].load(), std::uint64_t(0));
        QCOMPARE(data.deadlineMisses.load(), std::uint64_t(0));
        QCOMPARE(data.directState.load(), 0);
        // An emptied slot has cue -1, not 0, because 0 is a valid cue index.
        QCOMPARE(data.effectSlots[2].cueIndex, -1);
        QVERIFY(data.outputPlans.empty() && !data.currentOutputPlan);
        QVERIFY(data.retiredOutputPlans.empty());
        QVERIFY(!data.captureStream);
    }

    void stopLeavesTheCancelRecordsEventOpen()
    {
        std::uint8_t privacy = 0;
        auto cancel = std::make_shared<AudioStopContext>();
        QVERIFY(cancel->event);
        auto engine = makeEngine(&privacy, cancel);
        giveSessionEvents(engine->data());
        // With a cancel record present the engine borrows that record's event and creates none of
        // its own.
        QCOMPARE(engine->data().stopEvent, cancel->event.get());
        engine->stop();
        // The engine forgets the borrowed pointer but does not close the event, which others
        // holding the cancel record may still wait on.
        QVERIFY(!engine->data().stopEvent);
        QVERIFY(cancel->event->isOpen());
        // stop signalled it, as the engine's stop event.
        QCOMPARE(realServices().waitOne(*cancel->event, 0), kWaitObject0);
        // Signalling the event is not the same as asking for a cancel. The record's own flags stay
        // clear, so its other users do not mistake a normal stop for a cancelled preparation.
        QVERIFY(!cancel->isSet());
    }

    void stopJoinsAThreadMovedIntoTheEngineSlot()
    {
        std::uint8_t privacy = 0;
        // Declared before `data`, so the services are still alive when the record and its thread
        // slot are destroyed.
        VirtualServices services;
        auto data = makeEngineData(&privacy, services);
        giveSessionEvents(*data);
        // Starts as a failure code, so kWaitObject0 can only come from the worker's wait having
        // been satisfied.
        quint32 woke = kWaitFailed;
        Thread worker;
        QVERIFY(services.startThread(worker, [&] { woke = services.waitOne(*data->stopEvent, kInfiniteWait); }));
        // The record takes over the running thread here, and with it the duty to join it. `worker`
        // no longer stands for it.
        data->engineThread = std::move(worker);
        QVERIFY(services.settle());
        data->stop();
        QVERIFY(!data->engineThread.joinable());
        // Reading `woke` without a lock is sound because stop() has joined the thread that writes
        // it.
        QCOMPARE(woke, kWaitObject0);
        // The stop flag is still set after the stop, unlike the counters and modes that stop()
        // puts back to their defaults.
        QCOMPARE(data->stopFlag.load(), std::uint8_t(1));
    }

    void stopRequested()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        QVERIFY(!data->stopRequested()); // no stop event: the poll is skipped
        giveSessionEvents(*data);
        QVERIFY(!data->stopRequested());
        data->stopEvent->set();
        QVERIFY(data->stopRequested());
        QVERIFY(data->stopRequested()); // a poll consumes nothing

        auto cancelled = makeEngineData(&privacy);
        // Assigned before giveSessionEvents(), which picks the stop event by whether a cancel
        // record exists.
        cancelled->preparationCancel = std::make_shared<AudioStopContext>();
        giveSessionEvents(*cancelled);
        QVERIFY(!cancelled->stopRequested());
        // The flag is set without signalling the event, so stopRequested() must look at the cancel
        // record itself and not rely on the event alone.
        cancelled->preparationCancel->flags = AudioStopContext::kCancelRequested;
        QVERIFY(cancelled->stopRequested());
    }

    void theFailureLatch_data()
    {
        QTest::addColumn<HRESULT>("failure");
        QTest::addColumn<bool>("withOwner");
        QTest::addColumn<bool>("nonDevice");
        // Faults of memory, arguments or timeouts count as non-device, and the audio client's
        // device and service errors do not. The rows cover both kinds with and without an owner.
        QTest::newRow("out of memory, owned") << E_OUTOFMEMORY << true << true;
        QTest::newRow("contract fault, owned") << E_INVALIDARG << true << true;
        QTest::newRow("device invalidated, owned") << AUDCLNT_E_DEVICE_INVALIDATED << true << false;
        QTest::newRow("device in use, owned") << AUDCLNT_E_DEVICE_IN_USE << true << false;
        QTest::newRow("service stopped, owned") << AUDCLNT_E_SERVICE_NOT_RUNNING << true << false;
        QTest::newRow("timed out, bare") << E_OPERATION_TIMEOUT << false << true;
        QTest::newRow("device invalidated, bare") << AUDCLNT_E_DEVICE_INVALIDATED << false << false;
    }

    void theFailureLatch()
    {
        QFETCH(HRESULT, failure);
        QFETCH(bool, withOwner);
        QFETCH(bool, nonDevice);
        std::uint8_t privacy = 0;
        auto engine = makeEngine(&privacy);
        WasapiAudio::Data &data = engine->data();
        // Dropping the ownership word is what makes the engine bare. The owner state object stays,
        // so the test can check that it was left in its quiet step.
        if (!withOwner)
            data.ownerWord.reset();
        giveSessionEvents(data);
        // 1 is a direct command still under way. Latching a failure turns it into 3, so whoever
        // waits for the command learns that it will not complete.
        data.directState = 1;
        data.latchEngineFailure(failure);
        QCOMPARE(data.hresult.load(), failure);
        QCOMPARE(data.nonDeviceFailure.load(), std::uint8_t(nonDevice));
        QCOMPARE(data.directState.load(), 3);
        QCOMPARE(data.stopFlag.load(), std::uint8_t(1));
        // The latch does more than store the code: it sets the stop flag and signals the event, so
        // both a polling loop and a blocked wait come to an end.
        QVERIFY(data.stopEvent->isSignalled());
        // With an owner the fault is recorded in its state, else the forced-mute byte is set.
        QCOMPARE(privacy, std::uint8_t(withOwner ? 0 : 1));
        QCOMPARE(data.ownerFailureCode.load(), withOwner ? failure : 0);
        // With an owner the step goes straight to settled and the mute byte stays 0. Without one
        // the step stays quiet and the byte is the only sign of the fault outside the record.
        QCOMPARE(owner::stepOf(data.ownerState->state.load()), withOwner ? owner::kStepSettled : owner::kStepQuiet);
        // A direct command that completed is not failed again.
        data.directState = 2;
        data.latchEngineFailure(failure);
        QCOMPARE(data.directState.load(), 2);
    }

    void bareInputPathsDecodeLenientlyAndJoinTheirThread()
    {
        // The endpoint id arrives as Base64 of UTF-8 text and is kept as UTF-16, so the non-ASCII
        // part shows that the bytes are not widened one by one.
        auto path = makeInputPath(QStringLiteral("bWljcm9waG9uZS3pn7PpopE="), 0); // "microphone-音频"
        QCOMPARE(QString::fromStdU16String(path->endpointId), QStringLiteral("microphone-音频"));
        // Until the stream has been initialised its result is E_NOTIMPL, so an attempt that never
        // ran cannot be read as success, which would be 0.
        QCOMPARE(path->stream->initializeResult.load(), E_NOTIMPL);
        QCOMPARE(path->stream->stage.load(), std::uint32_t(StageNotStarted));
        QVERIFY(!path->ownerState && !path->ownershipWord && !path->stopEvent);
        QCOMPARE(path->running.load() + path->captureWanted.load() + path->started.load(), 0);

        // An empty id, a plain name and characters outside the Base64 alphabet each still give a
        // path with a stream. A bad id does not make the creation itself fail.
        for (const QString &odd : {QString(), QStringLiteral("synthetic-wired-mic"), QStringLiteral("%%%")})
            QVERIFY(makeInputPath(odd, 0)->stream);

        // The destructor stops and joins a started capture thread.
        auto started = makeInputPath(QString(), 0);
        // The path has to own the event before the thread starts, because the lambda takes a raw
        // pointer to it.
        started->stopEvent = std::make_unique<Event>(EventReset::Manual);
        started->captureWanted = 1;
        quint32 woke = kWaitFailed;
        QVERIFY(started->captureThread.start([&woke, event = started->stopEvent.get()] {
            woke = waitOne(*event, kInfiniteWait);
        }));
        // The destructor must signal the event, join the thread and then free the event, in that
        // order. Freeing it first would pull it away from under the wait, and without the join
        // `woke` would be read too early.
        started.reset();
        QCOMPARE(woke, kWaitObject0);
    }

    void preparationRecords()
    {
        auto record = makePreparationRecord();
        QCOMPARE(record->bindingError.reason, std::uint8_t(0));
        QVERIFY(!record->graph && !record->outputPlan && !record->inputPlan && !record->transport);
        record->bindingError = {BindingReasonChannelPair, 2, 3, 3, 1};
        // The snapshot is returned by value, so the copy can be examined without keeping hold of
        // the record.
        const InitialOutputBindingError copy = ownerStateSnapshot(*record);
        QCOMPARE(copy.reason, std::uint8_t(BindingReasonChannelPair));
        QCOMPARE(copy.bindingIndex, 2);
        QCOMPARE(copy.mixPresent, std::uint8_t(1));
        // The position in the table is the reason code. Code 8 has no name of its own and, like
        // 255, falls back to "none", so an unknown code still gives a printable string.
        const char *names[] = {"none", "id-empty", "id-encoding", "id-nul", "id-utf8", "channel-range", "channel-pair",
                               "mix-missing", "none"};
        for (std::uint8_t reason = 0; reason <= 8; ++reason)
            QCOMPARE(initialOutputBindingErrorName(reason), names[reason]);
        QCOMPARE(initialOutputBindingErrorName(255), "none");
    }

    void fixtureHooksOnlyInsideTheIsolatedInstallation()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        DiscoverySelection product;
        QCOMPARE(fixtureHookPermission(*data, product), FixturePermission::NoHooks);
        // The selection has not been touched: without hooks the check answers before it consults
        // discovery.
        QCOMPARE(product.state(), quint32(DiscoverySelection::NothingSelected)); // no hooks: nothing asked

        FixtureHooks hooks;
        data->fixtureHooks = &hooks;
        // Permission needs hooks, fixture mode and an isolated discovery selection together. The
        // steps below add one condition at a time, and the answer stays Refused until the last is
        // met.
        QCOMPARE(fixtureHookPermission(*data, product), FixturePermission::Refused); // no fixture mode
        data->fixtureMode = 1;
        QCOMPARE(fixtureHookPermission(*data, product), FixturePermission::Refused); // product discovery
        DiscoverySelection isolated;
        // The isolated selection is made in two steps, begin and complete, and permission is asked
        // for once both are done.
        QVERIFY(isolated.beginRegressionInstall());
        isolated.completeRegressionInstall();
        QCOMPARE(fixtureHookPermission(*data, isolated), FixturePermission::Allowed);
        // Taking fixture mode away again is enough to refuse, even though hooks and isolated
        // discovery are still in place.
        data->fixtureMode = 0;
        QCOMPARE(fixtureHookPermission(*data, isolated), FixturePermission::Refused);
        data->fixtureHooks = nullptr;
        // Without hooks a fixture-mode engine may still touch endpoints (nothing is installed).
        data->fixtureMode = 1;
        refusePhysicalEndpointInFixture(*data);
        QVERIFY(!acceptedFixtureHooks(*data, FixtureThread::Engine));
    }

    void aBorrowedHandleLeavesTheRecordToItsOwner()
    {
        std::uint8_t privacy = 0;
        auto data = makeEngineData(&privacy);
        // The word carries token 3, the same token that armOwnerToken() is given below, so arming
        // finds a matching owner.
        data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0x48, 3, 1));
        data->ownerState = std::make_unique<AudioOwnerState>();
        data->hresult = E_FAIL;
        {
            // The inner scope ends the handle's life before the checks. A handle that owned the
            // record would stop and free it there, and the reads that follow would touch freed
            // memory.
            WasapiAudio handle = WasapiAudio::borrow(*data);
            auto record = makePreparationRecord();
            QCOMPARE(handle.armOwnerToken(*record, 3), OwnerClear);
        }
        QCOMPARE(data->hresult.load(), E_FAIL); // not stopped, not freed
        // What was done through the handle stays in the record: the owner is still armed with
        // token 3 after the handle is gone.
        QCOMPARE(data->ownerState->state.load(), owner::armedState(3));
    }
};

} // namespace test_engine_data

QTEST_GUILESS_MAIN(test_engine_data::TestEngineData)
#include "test_engine_data.moc"
