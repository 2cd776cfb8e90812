/*
 * Tests how an audio engine and its paths tie themselves to an owner token and report a fault
 * once. Each record has an atomic state holding a phase, a publication step and the token, while
 * all share one ownership word of flags, token and epoch. A record is armed with a token; a later
 * fault then latches the shared word and raises its epoch, or stays blocked until the word carries
 * the record's token again. Queries combine the records into one result and retry blocked
 * publications. Restamping moves live records to a new token, revoking closes them, and output
 * commands check against the same state.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/wasapi_audio.h"

#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace test_owner_state {

using namespace zolv::engine;
using namespace zolv::engine::owner;
using zolv::platform::host::AUDCLNT_E_DEVICE_INVALIDATED;
using zolv::platform::host::E_FAIL;
using zolv::platform::host::HRESULT;

namespace {

// Two valid tokens that differ, so that a mismatch between a record and the word can be staged.
constexpr std::uint32_t kToken = 5;
constexpr std::uint32_t kOtherToken = 9;
constexpr std::uint64_t kOwnerId = 7401;

// An engine with an ownership word carrying kToken, and plans whose paths carry records of their own.
struct OwnedEngine {
    // Members are initialised in this order, and it matters: the engine's constructor takes the
    // address of privacy and a copy of word, and data refers into the engine.
    std::uint8_t privacy = 0;
    std::shared_ptr<AudioOwnershipWord> word =
        std::make_shared<AudioOwnershipWord>(ownership::composeWord(0x48, kToken, 7));
    WasapiAudio engine{&privacy, word, nullptr, kOwnerId, zolv::platform::host::realServices()};
    WasapiAudio::Data &data = engine.data();

    // Adds the path to the plan only; a test must also enter the plan in the engine's maps or in a
    // preparation record for the engine to find it. The path holds raw pointers into this object,
    // so it must not be used after the OwnedEngine is gone.
    std::shared_ptr<OutputPath> addOutputPath(std::shared_ptr<OutputPlan> &plan)
    {
        auto path = std::make_shared<OutputPath>();
        path->ownerState = makeRecord();
        path->ownershipWord = word;
        path->safetyMuteLatch = &privacy;
        path->outputHeld = &data.outputHeld;
        plan->paths.push_back(path);
        return path;
    }

    std::shared_ptr<InputPath> addInputPath(std::shared_ptr<InputPlan> &plan)
    {
        auto path = makeInputPath(QString(), 0);
        path->ownerState = makeRecord();
        path->ownershipWord = word;
        plan->paths.push_back(path);
        return path;
    }

    // The record starts idle with state 0, under the engine's own owner id. Its generation comes
    // from the engine's counter, so records made here differ from one another.
    std::unique_ptr<AudioOwnerState> makeRecord()
    {
        auto record = std::make_unique<AudioOwnerState>();
        record->ownerId = kOwnerId;
        record->generation = data.nextPathGeneration.fetch_add(1);
        return record;
    }

    std::uint32_t epoch() const { return ownership::epochOf(word->load()); }
};

// One atomic read of the packed state, so that phase, step and token are compared as they stood at
// a single moment.
std::uint32_t stateOf(const AudioOwnerState &record)
{
    return record.state.load();
}

} // namespace

// Every slot that needs an engine builds its own OwnedEngine, because closed records and raised
// epochs cannot be taken back for the next test.
class TestOwnerState : public QObject
{
    Q_OBJECT

private slots:
    void classificationAndCombination()
    {
        QCOMPARE(classify(0), OwnerUnavailable);
        QCOMPARE(classify(armedState(kToken)), OwnerClear);
        QCOMPARE(classify(withStep(armedState(kToken), kStepPublishing)), OwnerPending);
        QCOMPARE(classify(withStep(armedState(kToken), kStepBlocked)), OwnerPending);
        QCOMPARE(classify(withStep(armedState(kToken), kStepSettled)), OwnerPublished);
        QCOMPARE(classify(withStep(0, kStepSettled)), OwnerFaultBeforeArming);
        // The token sits above the low eight bits of the state. A closed record is unavailable
        // even though it still carries a token.
        QCOMPARE(classify(kPhaseClosed | kToken << 8), OwnerUnavailable);
        // Pending over published over fault-before-arming over unavailable over clear.
        const OwnerResult order[] = {OwnerClear, OwnerUnavailable, OwnerFaultBeforeArming, OwnerPublished, OwnerPending};
        // Starting high at low includes equal pairs. The 15 pairs are combined in both argument
        // orders, so the result cannot depend on the order in which records are visited.
        for (int low = 0; low < 5; ++low) {
            for (int high = low; high < 5; ++high) {
                QCOMPARE(combine(order[low], order[high]), order[high]);
                QCOMPARE(combine(order[high], order[low]), order[high]);
            }
        }
    }

    void armingTheEngineRecord()
    {
        OwnedEngine owned;
        auto record = makePreparationRecord();
        // Zero and the exhausted token are not valid tokens: they are refused before the record is
        // touched, so its state is still 0 afterwards.
        QCOMPARE(owned.engine.armOwnerToken(*record, 0), OwnerUnavailable);
        QCOMPARE(owned.engine.armOwnerToken(*record, ownership::kExhaustedToken), OwnerUnavailable);
        QCOMPARE(stateOf(*owned.data.ownerState), 0u);
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerClear);
        QCOMPARE(stateOf(*owned.data.ownerState), armedState(kToken));
        // Arming again with the same token is harmless. A different token is refused and does not
        // replace the first; changing it takes restampOwnerToken.
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerClear);
        QCOMPARE(owned.engine.armOwnerToken(*record, kOtherToken), OwnerUnavailable);
        QCOMPARE(stateOf(*owned.data.ownerState), armedState(kToken));
    }

    void aFaultBeforeArmingIsKept()
    {
        OwnedEngine owned;
        // The record is still idle and has no token to publish under, so the fault is kept in the
        // record alone: step settled, phase idle, epoch still 7.
        owned.data.latchEngineFailure(E_FAIL);
        QCOMPARE(stepOf(stateOf(*owned.data.ownerState)), kStepSettled);
        QCOMPARE(phaseOf(stateOf(*owned.data.ownerState)), kPhaseIdle);
        QCOMPARE(owned.data.ownerFailureCode.load(), E_FAIL);
        QCOMPARE(owned.epoch(), 7u); // nothing published
        auto record = makePreparationRecord();
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerFaultBeforeArming);
        QCOMPARE(phaseOf(stateOf(*owned.data.ownerState)), kPhaseIdle);
        // A record with an early fault can be neither armed nor restamped into use, and the query
        // goes on reporting the fault.
        QCOMPARE(owned.engine.restampOwnerToken(kToken), OwnerUnavailable);
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerFaultBeforeArming);
    }

    void aFaultOnAnArmedOwnerIsPublishedOnce()
    {
        OwnedEngine owned;
        auto record = makePreparationRecord();
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerClear);
        owned.data.latchEngineFailure(AUDCLNT_E_DEVICE_INVALIDATED);
        // Publishing adds the latch bit 0x02 to the flags 0x48, giving 0x4A, and moves the epoch
        // from 7 to 8 in the same word.
        QCOMPARE(int(ownership::flagsOf(owned.word->load())), 0x4A);
        QCOMPARE(owned.epoch(), 8u);
        QCOMPARE(stepOf(stateOf(*owned.data.ownerState)), kStepSettled);
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerPublished);
        QVERIFY(!owned.data.ownerPending());
        // A second fault changes nothing and is not recorded as the owner's failure.
        owned.data.latchEngineFailure(E_FAIL);
        QCOMPARE(owned.data.ownerFailureCode.load(), AUDCLNT_E_DEVICE_INVALIDATED);
        QCOMPARE(owned.epoch(), 8u);
        // The two codes part here: hresult takes the latest engine failure, while ownerFailureCode
        // keeps the one that was published.
        QCOMPARE(owned.data.hresult.load(), E_FAIL);
    }

    void aBlockedPublicationIsRetriedByTheQueries()
    {
        OwnedEngine owned;
        auto record = makePreparationRecord();
        owned.engine.armOwnerToken(*record, kToken);
        // The runtime has moved the word to another token meanwhile.
        owned.word->store(ownership::composeWord(0x40, kOtherToken, 7));
        owned.data.latchEngineFailure(E_FAIL);
        QCOMPARE(stepOf(stateOf(*owned.data.ownerState)), kStepBlocked);
        QCOMPARE(owned.epoch(), 7u);
        QVERIFY(owned.data.ownerPending());
        // This query retries as well, but the tokens still differ, so the result stays pending and
        // the word is left alone.
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerPending);
        // Once the runtime restores the token, the next query latches the word.
        owned.word->store(ownership::composeWord(0x40, kToken, 7));
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerPublished);
        QCOMPARE(owned.epoch(), 8u);
        QVERIFY(ownership::flagsOf(owned.word->load()) & ownership::kLatched);
        QVERIFY(!owned.data.ownerPending());
    }

    // Revoking takes no preparation record and finds the paths through the engine's own plan maps,
    // whereas arming uses the plans in the record. That is why both are filled in here.
    void revokingClosesEveryRecord()
    {
        OwnedEngine owned;
        auto outputPlan = std::make_shared<OutputPlan>();
        auto inputPlan = std::make_shared<InputPlan>();
        auto output = owned.addOutputPath(outputPlan);
        auto input = owned.addInputPath(inputPlan);
        owned.data.outputPlans[1] = outputPlan;
        owned.data.inputPlans[2] = inputPlan;
        auto record = makePreparationRecord();
        record->outputPlan = outputPlan;
        record->inputPlan = inputPlan;
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerClear);

        // A blocked publication on the engine, then the revoke.
        owned.word->store(ownership::composeWord(0x40, kOtherToken, 7));
        owned.data.latchEngineFailure(E_FAIL);
        owned.engine.revokeOwnerTokens();
        for (const AudioOwnerState *closed : {owned.data.ownerState.get(), output->ownerState.get(), input->ownerState.get()})
            QCOMPARE(phaseOf(stateOf(*closed)), kPhaseClosed);
        // Closing changes the phase and leaves the step, so the record still reads as blocked. The
        // phase has to win: a retry is refused, and the record no longer counts as pending.
        QCOMPARE(stepOf(stateOf(*owned.data.ownerState)), kStepBlocked);
        QCOMPARE(owned.data.ownerState->retryPublication(owned.word.get()), OwnerUnavailable);
        // The engine's query reports clear once its records are closed, although classify calls a
        // single closed record unavailable.
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerClear);
        QVERIFY(!owned.data.ownerPending());
        // Closed is final: arming again changes nothing.
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerUnavailable);
    }

    // Arming reaches only the plans in the preparation record, while restamping visits all plans
    // the engine still holds, including one on its way out.
    void armAndRestampWalkEveryPlanPath()
    {
        OwnedEngine owned;
        auto current = std::make_shared<OutputPlan>();
        auto retiring = std::make_shared<OutputPlan>();
        auto inputs = std::make_shared<InputPlan>();
        auto first = owned.addOutputPath(current);
        auto second = owned.addOutputPath(current);
        auto older = owned.addOutputPath(retiring);
        auto microphone = owned.addInputPath(inputs);
        owned.data.outputPlans[10] = current;
        owned.data.outputPlans[11] = retiring; // not retired yet: still the engine's
        owned.data.inputPlans[12] = inputs;
        owned.data.currentOutputPlan = current.get();

        auto record = makePreparationRecord();
        record->outputPlan = current;
        record->inputPlan = inputs;
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerClear);
        QCOMPARE(stateOf(*older->ownerState), 0u); // not in the preparation record
        // Armed by hand so that all four paths carry kToken before the restamp.
        older->ownerState->arm(kToken);

        QCOMPARE(owned.engine.restampOwnerToken(kOtherToken), OwnerClear);
        for (const auto *path : {first.get(), second.get(), older.get()})
            QCOMPARE(stateOf(*path->ownerState), armedState(kOtherToken));
        QCOMPARE(stateOf(*microphone->ownerState), armedState(kOtherToken));
        QCOMPARE(stateOf(*owned.data.ownerState), armedState(kOtherToken));

        // A path without a record makes the whole result unavailable.
        second->ownerState.reset();
        QCOMPARE(owned.engine.restampOwnerToken(kToken), OwnerUnavailable);
        // An invalid token changes no state word.
        QCOMPARE(owned.engine.restampOwnerToken(0), OwnerUnavailable);
        // The first path still carries kToken from the restamp that returned unavailable, so that
        // result does not mean nothing changed: records already moved are not rolled back.
        QCOMPARE(stateOf(*first->ownerState), armedState(kToken));
    }

    void failedInputPathsAreClosedNotCounted()
    {
        OwnedEngine owned;
        auto inputs = std::make_shared<InputPlan>();
        auto healthy = owned.addInputPath(inputs);
        auto failedArmed = owned.addInputPath(inputs);
        auto failedEarly = owned.addInputPath(inputs);
        owned.data.inputPlans[3] = inputs;
        auto record = makePreparationRecord();
        record->inputPlan = inputs;

        // A capture that failed before arming records its fault without touching the word.
        QVERIFY(recordOwnerFault(failedEarly->ownerState.get(), E_FAIL, &failedEarly->lastResult));
        // One early fault decides the combined result, but the other records are armed all the
        // same; the published reading of failedArmed below depends on that.
        QCOMPARE(owned.engine.armOwnerToken(*record, kToken), OwnerFaultBeforeArming);

        // An armed path whose device failed reads as published although nothing was latched.
        QVERIFY(recordOwnerFault(failedArmed->ownerState.get(), AUDCLNT_E_DEVICE_INVALIDATED, &failedArmed->lastResult));
        QCOMPARE(classify(stateOf(*failedArmed->ownerState)), OwnerPublished);
        QCOMPARE(owned.epoch(), 7u);

        // The re-stamp closes both failed records and counts only the healthy path.
        QCOMPARE(owned.engine.restampOwnerToken(kOtherToken), OwnerClear);
        QCOMPARE(phaseOf(stateOf(*failedArmed->ownerState)), kPhaseClosed);
        QCOMPARE(phaseOf(stateOf(*failedEarly->ownerState)), kPhaseClosed);
        QCOMPARE(stateOf(*healthy->ownerState), armedState(kOtherToken));
        // The healthy path already carries this token, and the closed input records are passed
        // over. A closed engine record, by contrast, makes arming unavailable, as
        // revokingClosesEveryRecord shows.
        QCOMPARE(owned.engine.armOwnerToken(*record, kOtherToken), OwnerClear);
    }

    // A confirmation needs a record of the same owner with the submitted token and no fault. It
    // can also change the record: an idle one is armed, a blocked one gets another attempt at
    // publishing.
    void outputCommandConfirmation()
    {
        OwnedEngine owned;
        auto record = makePreparationRecord();
        owned.engine.armOwnerToken(*record, kToken);
        OutputCommandWait wait;
        wait.engine = &owned.data;
        wait.token = kToken;

        AudioOwnerState fresh;
        fresh.ownerId = kOwnerId;
        QVERIFY(wait.confirm(&fresh)); // an idle record is armed with the submitted token
        QCOMPARE(stateOf(fresh), armedState(kToken));
        QVERIFY(!wait.confirm(nullptr));

        AudioOwnerState foreign;
        foreign.ownerId = kOwnerId + 1;
        QVERIFY(!wait.confirm(&foreign));
        // The owner is checked before arming, so a record of another owner keeps its state of 0.
        QCOMPARE(stateOf(foreign), 0u);

        AudioOwnerState otherToken;
        otherToken.ownerId = kOwnerId;
        otherToken.arm(kOtherToken);
        QVERIFY(!wait.confirm(&otherToken));

        // A blocked path never confirms; the confirmation only retries its publication.
        AudioOwnerState blocked;
        blocked.ownerId = kOwnerId;
        blocked.state = withStep(armedState(kToken), kStepBlocked);
        const std::uint32_t epochBefore = owned.epoch();
        // The word still carries kToken, so this retry succeeds: the step settles and the epoch
        // rises by one. The call returns false all the same, because the path has a fault, and so
        // does the next one.
        QVERIFY(!wait.confirm(&blocked));
        QCOMPARE(stepOf(stateOf(blocked)), kStepSettled);
        QCOMPARE(owned.epoch(), epochBefore + 1);
        QVERIFY(!wait.confirm(&blocked));
    }

    // Starts from a wait that matches the engine, path and word in every compared value, then
    // breaks one condition at a time.
    void aCommandStaysCurrentOnlyWhileEverythingMatches()
    {
        OwnedEngine owned;
        auto plan = std::make_shared<OutputPlan>();
        auto path = owned.addOutputPath(plan);
        owned.data.outputPlans[4] = plan;
        auto record = makePreparationRecord();
        record->outputPlan = plan;
        owned.engine.armOwnerToken(*record, kToken);
        owned.word->store(ownership::composeWord(0x00, kToken, 7));
        owned.data.running = 1;
        owned.data.outputHeld = 0;
        owned.data.appliedGeneration = 3;
        owned.data.installedGraphKey = 77;
        path->startFlag = 1;
        path->running = 1;
        path->laneResetCounter = 12;
        path->seenCounter = 12;
        // The handover id sits above the low three bits: id 5 with value 2 is 42, and the
        // abandoned row changes only the low part, giving 43.
        path->handoverState = 5 * 8 + 2;

        OutputCommandWait wait;
        wait.engine = &owned.data;
        wait.token = kToken;
        wait.path = path.get();
        wait.handoverId = 5;
        wait.appliedGeneration = 3;
        wait.monitorBindingKey = 77;
        wait.ownerId = kOwnerId;
        // Read from the record, because the generation was handed out by the engine's counter and
        // is not fixed by this test.
        wait.ownerGeneration = path->ownerState->generation;
        wait.ownershipEpoch = 7;
        wait.laneResetCount = 12;
        QVERIFY(owned.data.commandStillCurrent(wait));

        struct Change {
            const char *what;
            std::function<void()> apply;
            std::function<void()> undo;
        };
        const std::vector<Change> changes = {
            {"handover abandoned", [&] { path->handoverState = 5 * 8 + 3; }, [&] { path->handoverState = 5 * 8 + 2; }},
            {"engine stopped", [&] { owned.data.running = 0; }, [&] { owned.data.running = 1; }},
            {"engine failed", [&] { owned.data.hresult = E_FAIL; }, [&] { owned.data.hresult = 0; }},
            {"new generation", [&] { owned.data.appliedGeneration = 4; }, [&] { owned.data.appliedGeneration = 3; }},
            {"word latched", [&] { owned.word->store(ownership::composeWord(0x02, kToken, 7)); },
             [&] { owned.word->store(ownership::composeWord(0x00, kToken, 7)); }},
            {"outputs held", [&] { owned.data.outputHeld = 1; }, [&] { owned.data.outputHeld = 0; }},
            {"path failed", [&] { path->lastResult = E_FAIL; }, [&] { path->lastResult = 0; }},
            {"thread ended", [&] { path->threadEnded = 1; }, [&] { path->threadEnded = 0; }},
            {"lane restarted", [&] { path->laneResetCounter = 13; }, [&] { path->laneResetCounter = 12; }},
            {"forced mute", [&] { owned.privacy = 1; }, [&] { owned.privacy = 0; }},
        };
        for (const Change &change : changes) {
            change.apply();
            QVERIFY2(!owned.data.commandStillCurrent(wait), change.what);
            change.undo();
            // Checking again after the undo proves that the row was put back; otherwise a leftover
            // change would make the following rows fail the command for the wrong reason.
            QVERIFY2(owned.data.commandStillCurrent(wait), change.what);
        }
    }

    void concurrentFaultsPublishOnce()
    {
        OwnedEngine owned;
        auto record = makePreparationRecord();
        owned.engine.armOwnerToken(*record, kToken);
        std::atomic<std::int32_t> failureCode{0};
        std::atomic<int> claims{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The loop index is captured by value, since it changes while the threads run;
            // everything else is shared by reference and outlives them because of the joins below.
            threads.emplace_back([&, t] {
                if (reportOwnerFault(owned.data.ownerState.get(), owned.word.get(), HRESULT(0x80000000 + t), &failureCode,
                                     &owned.privacy))
                    claims.fetch_add(1);
            });
        }
        for (auto &thread : threads)
            thread.join();
        // Four threads report different codes for one record, and only the one that claims it gets
        // true. The single step from epoch 7 to 8 shows that the losers did not touch the word.
        QCOMPARE(claims.load(), 1);
        QCOMPARE(owned.epoch(), 8u);
        QCOMPARE(owned.engine.ownerConfirmationState(), OwnerPublished);
        // A fault that is published normally leaves the mute latch passed to reportOwnerFault at
        // 0.
        QCOMPARE(owned.privacy, std::uint8_t(0));
    }
};

} // namespace test_owner_state

QTEST_GUILESS_MAIN(test_owner_state::TestOwnerState)
#include "test_owner_state.moc"
