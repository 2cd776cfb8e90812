// The engine thread's side of output plans and the endpoint transport: which paths keep running,
// which restart their lanes, when the monitor stage starts over, how the first plan takes over
// from the direct session's render streams, and the failures that stop the engine.
#include "../command_fixture.h"
#include "../fake_session_graph.h"

#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

namespace test_output_plan_commands {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using zolv::engine::private_audio::MonitorStage;

namespace {

// A plan over given paths: {path, mix, main}.
struct Lane {
    // Shared so that the finished plan co-owns the path; the lane entry made from it carries only
    // the raw address.
    std::shared_ptr<OutputPath> path;
    std::uint64_t mixKey = 0;
    bool main = false;
};

// Appends to paths and lanes in step, so index i of one describes index i of the other. An empty
// list gives a valid plan with no lanes, which the transport and retirement tests use.
std::shared_ptr<OutputPlan> planOf(std::initializer_list<Lane> lanes)
{
    auto plan = std::make_shared<OutputPlan>();
    for (const Lane &lane : lanes) {
        // This copy of the shared pointer keeps the path alive for as long as the plan exists; the
        // raw pointer in the lane entry below depends on it.
        plan->paths.push_back(lane.path);
        plan->lanes.push_back(OutputPlanEntry{lane.path.get(), lane.mixKey, std::uint8_t(lane.main ? 1 : 0), 0});
    }
    return plan;
}

// Adds a monitor stage to the command fixture and runs the command intake on the test thread, so
// the effects of a plan can be read as soon as apply() returns.
struct PlanEngine : CommandEngine {
    PlanEngine()
    {
        data->monitorStage = &stage;
    }

    // Applies kind 13 with the plan under `key` on this thread; true when it was acknowledged.
    bool apply(const std::shared_ptr<OutputPlan> &plan, std::uint64_t key, ControlOutcome *outcome = nullptr)
    {
        // The map holds the owning pointer while the command carries a raw one, so the plan is
        // entered before posting and stays valid after the caller's temporary from planOf() is
        // gone.
        data->outputPlans[key] = plan;
        ControlCommand command = stamped(CommandOutputBindings);
        command.outputPlan = plan.get();
        command.targetKey = key;
        command.outcomeRequested = 1;
        // Cleared before each command, so that a 1 read by stageReset() afterwards was set by this
        // plan and not by an earlier one.
        stage.armed = 0;
        post(command);
        data->applyControlCommands();
        ControlOutcome received;
        // Popped even when the caller passed no outcome pointer; otherwise a report left in the
        // mailbox would be taken for the answer to the next plan.
        const bool hadOutcome = data->outcomeMailbox.pop(received);
        // Without a report the caller's object keeps its old contents, so a default-constructed
        // outcome stays at its default.
        if (outcome && hadOutcome)
            *outcome = received;
        return acknowledged();
    }
    // Meaningful only after apply(), which clears the flag first.
    bool stageReset() const { return stage.armed == 1; }

    MonitorStage stage{64};
};

std::shared_ptr<OutputPath> bare()
{
    // A default path already has its stream record, so tests can set fields such as
    // stream->exclusive without opening a device.
    return std::make_shared<OutputPath>();
}

// A running engine whose main monitor path can take a handover from mix 1 to mix 2: graph with both
// mixes, armed owner records, a primed audible lane on a 48 kHz stream, the stage serving mix 1.
struct HandoverEngine : PlanEngine {
    // The order matters: graph, owner records and stream format come first, then the plan, which
    // raises the lane reset counter, then settleLane(), which copies that counter, and last a
    // processed block, which makes the stage serve mix 1. A failed QVERIFY here returns from the
    // constructor only, so the calling test goes on with a partly filled fixture although it is
    // already marked as failed.
    HandoverEngine()
    {
        graph.spec.mixes.resize(2);
        graph.spec.mixes[0].id = 1;
        graph.spec.mixes[1].id = 2;
        data->graphBlock = &fakeGraphOperations();
        data->installedGraph = graph.asSessionGraph();
        // Comes back as graphKey in the outcome of a queued handover.
        data->installedGraphKey = 7;
        data->mixSettings = openMixSettings();
        // Token 5 and epoch 3 reappear in the outcome's ownerStamp. The armed states below use the
        // same token 5, and the engine and the path share owner id 77.
        data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
        data->ownerState = std::make_unique<AudioOwnerState>();
        data->ownerState->ownerId = 77;
        data->ownerState->state = owner::armedState(5);
        path->stream->format = makeWaveFormat(48000, 2, true, 32, 32, true).release();
        path->stream->periodFrames = 480;
        // 1056 frames at 48 kHz are 22 ms, which a handover accepts; the refusal test raises this
        // to 2928 frames, or 61 ms.
        path->stream->bufferFrames = 1056;
        path->ownershipWord = data->ownerWord;
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->ownerId = 77;
        path->ownerState->generation = 2;
        path->ownerState->state = owner::armedState(5);
        path->running = 1;
        QVERIFY(apply(planOf({{path, 1, true}}), 10));
        settleLane();
        const zolv::session::GraphMix mix = graph.spec.mixes[0];
        // 128 floats are the 64 stereo frames passed to the limiter, all silent.
        std::array<float, 128> block{};
        QVERIFY(private_audio::processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, 1, 0, 0, &mix));
    }
    // The render side caught up with the lane and plays audio.
    void settleLane()
    {
        // A lane counts as settled while these copies equal laneResetCounter. One more reset, as
        // in the "not yet seen" refusal, leaves them one behind.
        path->seenCounter = path->laneResetCounter.load();
        path->audibleCounter = path->laneResetCounter.load();
        path->audibleFlag = 1;
    }
    // For calling armMonitorHandover() directly: the command is not posted, and it names no plan
    // object, only the key 11.
    ControlCommand armingCommand()
    {
        ControlCommand command = stamped(CommandOutputBindings);
        command.outcomeRequested = 1;
        command.targetKey = 11;
        return command;
    }

    FakeSessionGraph graph;
    // Member initialisers run before the constructor body, so the path exists by the time its
    // stream is filled in.
    std::shared_ptr<OutputPath> path = bare();
};

} // namespace

// A slot ending in _data supplies the rows for the slot of the same name, which then runs once per
// row and builds a new engine each time.
class TestOutputPlanCommands : public QObject
{
    Q_OBJECT

private slots:
    void samePlanAgainRestartsNothing()
    {
        PlanEngine engine;
        auto monitor = bare(), other = bare();
        QVERIFY(engine.apply(planOf({{monitor, 1, true}, {other, 2}}), 10));
        // The first plan: every lane starts over, the monitor stage too.
        QCOMPARE(monitor->laneResetCounter.load(), 1u);
        QCOMPARE(other->laneResetCounter.load(), 1u);
        QVERIFY(engine.stageReset());
        QCOMPARE(monitor->startFlag.load(), 1);
        QCOMPARE(monitor->monitorRole.load(), 1);
        QCOMPARE(other->monitorRole.load(), 0);

        ControlOutcome outcome;
        // planOf() builds a second plan object under another key, so the lanes can only be
        // recognised as unchanged by their contents: path, mix and main flag.
        QVERIFY(engine.apply(planOf({{monitor, 1, true}, {other, 2}}), 11, &outcome));
        QCOMPARE(monitor->laneResetCounter.load(), 1u);
        QCOMPARE(other->laneResetCounter.load(), 1u);
        QVERIFY(!engine.stageReset());
        // The status is LanesRestarted although no counter moved; here it says that the plan was
        // applied without a handover.
        QCOMPARE(outcome.status, std::uint32_t(ControlOutcome::LanesRestarted));
        QCOMPARE(engine.data->currentOutputPlan, engine.data->outputPlans[11].get());
        QCOMPARE(engine.data->currentOutputPlanKey, 11u);
        std::uint64_t retired = 0;
        // The first plan had no predecessor to retire, so the first key in the ring is 10, pushed
        // when plan 11 replaced it.
        QVERIFY(engine.data->retiredOutputPlans.pop(retired));
        QCOMPARE(retired, 10u);
    }

    void changedEntriesRestartDroppedPathsGoQuiet()
    {
        PlanEngine engine;
        auto monitor = bare(), changed = bare(), dropped = bare(), added = bare();
        QVERIFY(engine.apply(planOf({{monitor, 1, true}, {changed, 2}, {dropped, 3}}), 10));
        // The added path takes over the third position and mix 3 from the dropped one, yet starts
        // over, because it is a different path.
        QVERIFY(engine.apply(planOf({{monitor, 1, true}, {changed, 4}, {added, 3}}), 11));
        QCOMPARE(monitor->laneResetCounter.load(), 1u); // unchanged: keeps playing
        QCOMPARE(changed->laneResetCounter.load(), 2u); // another mix
        QCOMPARE(added->laneResetCounter.load(), 1u);
        QCOMPARE(added->startFlag.load(), 1);
        // The dropped path is silenced but stays with the old plan until that is retired.
        QCOMPARE(dropped->startFlag.load(), 0);
        // One reset came from the first plan and the second from being silenced.
        QCOMPARE(dropped->laneResetCounter.load(), 2u);
        // The two owners are the local variable and plan 10, which the engine's map still holds
        // after its key was retired.
        QCOMPARE(dropped.use_count(), 2L);
        QVERIFY(!engine.stageReset()); // the main lane plays on
    }

    void mainMonitorChanges_data()
    {
        QTest::addColumn<bool>("newDevice");
        QTest::addColumn<bool>("exclusive");
        QTest::addColumn<bool>("previewLive");
        QTest::newRow("new monitor device: marked start") << true << false << false;
        QTest::newRow("new exclusive monitor device: plain restart") << true << true << false;
        QTest::newRow("mix change on the same device: restart") << false << false << false;
        QTest::newRow("mix change while previewing live: restart") << false << false << true;
    }

    void mainMonitorChanges()
    {
        QFETCH(bool, newDevice);
        QFETCH(bool, exclusive);
        QFETCH(bool, previewLive);
        PlanEngine engine;
        engine.data->mixSettings.previewLive = previewLive;
        auto first = bare(), second = bare();
        second->stream->exclusive = exclusive;
        QVERIFY(engine.apply(planOf({{first, 1, true}}), 10));
        ControlOutcome outcome;
        if (newDevice)
            QVERIFY(engine.apply(planOf({{second, 1, true}}), 11, &outcome));
        else
            QVERIFY(engine.apply(planOf({{first, 2, true}}), 11, &outcome));
        // The path that is the main monitor after the second plan, whichever way the row got
        // there.
        OutputPath &monitor = newDevice ? *second : *first;
        // A new device has only the reset from plan 11, while the kept one already had one from
        // plan 10.
        QCOMPARE(monitor.laneResetCounter.load(), newDevice ? 1u : 2u);
        LaneMarker marker;
        const bool marked = monitor.laneMarkers.pop(marker);
        QCOMPARE(marked, newDevice && !exclusive);
        if (marked) {
            QCOMPARE(marker.flag, std::uint8_t(1));
            // The marker carries the lane counter as it stands after the restart, so it can be
            // matched to that restart.
            QCOMPARE(marker.counter, 1u);
        }
        QCOMPARE(monitor.startFlag.load(), 1);
        // No handover: the monitor stage starts over and the outcome reports restarted lanes.
        QVERIFY(engine.stageReset());
        QCOMPARE(outcome.status, std::uint32_t(ControlOutcome::LanesRestarted));
        if (newDevice)
            QCOMPARE(first->startFlag.load(), 0);
    }

    void aMainMixChangeIsHandedOver()
    {
        HandoverEngine engine;
        OutputPath &path = *engine.path;
        // Read after the fixture's own plan has already reset the lane once, so only a further
        // restart would change it.
        const std::uint64_t resets = path.laneResetCounter.load();
        ControlOutcome outcome;
        QVERIFY(engine.apply(planOf({{engine.path, 2, true}}), 11, &outcome));
        QCOMPARE(outcome.status, std::uint32_t(ControlOutcome::HandoverQueued));
        QCOMPARE(outcome.outputPath, &path);
        QCOMPARE(outcome.planKey, 11u);
        QCOMPARE(outcome.graphKey, 7u);
        QCOMPARE(outcome.owner.id, 77u);
        QCOMPARE(outcome.ownerStamp.token, 5u);
        QCOMPARE(outcome.ownerStamp.epoch, 3u);
        // No lane restart, no stage reset: the stage now serves mix 2 and the crossfade runs.
        QCOMPARE(path.laneResetCounter.load(), resets);
        QVERIFY(!engine.stageReset());
        QCOMPARE(engine.stage.mixKey, 2u);
        QCOMPARE(engine.data->crossfadeOldMixKey, 1u);
        QCOMPARE(engine.data->crossfadeExpectedMixKey, 2u);
        // The word holds the handover id times eight plus a state in the low three bits: id 1 in
        // state 1 gives 9.
        QCOMPARE(path.handoverState.load(), 1u * 8 + 1);
        QCOMPARE(path.pendingHandover.record.id, 1u);
        QCOMPARE(path.pendingHandover.record.laneCounter, resets);
        QCOMPARE(path.pendingHandover.remainingFrames, 96u + 304u); // no delay, look-ahead, margin
    }

    void handoverRefusals_data()
    {
        // These numbers select the case in the switch of the test below, so both lists have to
        // change together.
        QTest::addColumn<int>("refusal");
        QTest::newRow("device buffer of 61 ms") << 0;
        QTest::newRow("no outcome requested") << 1;
        QTest::newRow("emergency mute") << 2;
        QTest::newRow("lane restart not yet seen") << 3;
        QTest::newRow("new mix not in the graph") << 4;
        QTest::newRow("path of another owner") << 5;
        QTest::newRow("armed twice") << 6;
        QTest::newRow("handover ids used up") << 7;
    }

    void handoverRefusals()
    {
        QFETCH(int, refusal);
        HandoverEngine engine;
        OutputPath &path = *engine.path;
        ControlCommand command = engine.armingCommand();
        std::uint64_t newMix = 2;
        switch (refusal) {
        case 0: path.stream->bufferFrames = 2928; break;
        case 1: command.outcomeRequested = 0; break;
        case 2: engine.data->mixSettings.emergency = true; break;
        // Raised after settleLane(), so the render side's seenCounter is now one behind.
        case 3: path.laneResetCounter.fetch_add(1); break;
        case 4: newMix = 3; break;
        case 5: path.ownerState->ownerId = 78; break;
        case 6: {
            ControlOutcome first;
            // This first request succeeds and moves the stage to mix 2, so the call under test
            // asks to go from 2 back to 1.
            QVERIFY(engine.data->armMonitorHandover(path, 1, 2, command, first));
            newMix = 1; // back again while the first is still requested
            break;
        }
        // The largest id that still fits in 64 bits once multiplied by eight; the next one would
        // overflow the state word.
        case 7: path.handoverCounter = (std::uint64_t(1) << 61) - 1; break;
        }
        // Taken after the switch, because some cases change these values themselves: case 3 raises
        // the reset counter, case 6 arms a handover.
        const std::uint64_t resets = path.laneResetCounter.load();
        const std::uint64_t stateBefore = path.handoverState.load();
        const std::uint64_t stageMix = engine.stage.mixKey;
        ControlOutcome outcome;
        // Called directly instead of through a plan, so that the refusal shows as the return
        // value, without the lane restart that a plan would fall back to.
        QVERIFY(!engine.data->armMonitorHandover(path, stageMix, newMix, command, outcome));
        QCOMPARE(outcome.status, std::uint32_t(ControlOutcome::NothingToReport));
        QCOMPARE(path.laneResetCounter.load(), resets);
        QCOMPARE(path.handoverState.load(), stateBefore);
        QCOMPARE(engine.stage.mixKey, stageMix);
        // In case 6 the refused second attempt still uses up an id, hence 2; the other refusals
        // leave the counter as it was.
        QCOMPARE(path.handoverCounter, refusal == 6 ? 2u : refusal == 7 ? (std::uint64_t(1) << 61) - 1 : 0u);
        // Only running out of ids is fatal and stops the engine. The other refusals leave it
        // running without an error.
        QCOMPARE(engine.data->hresult.load(), refusal == 7 ? E_OUTOFMEMORY : S_OK);
        QCOMPARE(engine.data->stopFlag.load(), refusal == 7 ? 1 : 0);
    }

    void pathsWaitForTheRoutingRelease()
    {
        PlanEngine engine;
        engine.data->sessionOnly = 1;
        auto path = bare();
        QVERIFY(engine.apply(planOf({{path, 1, true}}), 10));
        // With sessionOnly set, the plan is applied and the lane reset is counted, but the path is
        // not told to start.
        QCOMPARE(path->startFlag.load(), 0);
        QCOMPARE(path->laneResetCounter.load(), 1u);
    }

    void transportWithThePlanOrAlone()
    {
        PlanEngine engine;
        std::uint8_t transportObject = 0;
        // Only this address matters: the test compares pointers and never reads a transport
        // through it.
        auto *transport = reinterpret_cast<zolv::platform::EndpointTransport *>(&transportObject);
        // Set beforehand, so that the 0 checked below proves that attaching clears an earlier
        // failure.
        engine.data->transportFailed = 1;

        ControlCommand attach = engine.stamped(CommandEndpointTransport);
        attach.transport = transport;
        attach.transportSlots = {1, 2, 3, 4, 5};
        engine.post(attach);
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->transport, transport);
        QCOMPARE(engine.data->slotMixKeys, (std::array<std::uint64_t, kVirtualOutputSlots>{1, 2, 3, 4, 5}));
        QCOMPARE(engine.data->multiSlot, std::uint8_t(1));
        QCOMPARE(engine.data->transportAttached.load(), 1);
        QCOMPARE(engine.data->transportFailed.load(), 0);

        // A plan without the option leaves the transport; with it, a null transport detaches.
        QVERIFY(engine.apply(planOf({}), 10));
        QCOMPARE(engine.data->transport, transport);
        auto plan = planOf({});
        engine.data->outputPlans[11] = plan;
        // Posted by hand because apply() does not set the option. The transport field is left
        // unset, which together with option 1 means detach.
        ControlCommand detach = engine.stamped(CommandOutputBindings);
        detach.outputPlan = plan.get();
        detach.targetKey = 11;
        detach.option = 1;
        engine.post(detach);
        engine.data->applyControlCommands();
        QVERIFY(engine.acknowledged());
        QCOMPARE(engine.data->transport, nullptr);
        QCOMPARE(engine.data->transportAttached.load(), 0);
        QCOMPARE(engine.data->slotMixKeys, (std::array<std::uint64_t, kVirtualOutputSlots>{}));
    }

    void blockWritesTheTransportAndLatchesARefusal()
    {
        // Records what the block hands the transport, and refuses when told to.
        static int writes = 0;
        // Captureless lambdas are needed to convert to the plain function pointers of the table,
        // so what they record has to live in static variables.
        static bool refuse = false;
        static const float *sentLive = nullptr;
        static const float *sentSlots[5] = {};
        // The entries are positional: two queries that answer true, then the write for five slot
        // buffers, then the write for the single live buffer.
        static const EndpointTransportQueries queries{
            [](const zolv::platform::EndpointTransport &) { return true; },
            [](const zolv::platform::EndpointTransport &, std::uint32_t) { return true; },
            [](zolv::platform::EndpointTransport &, const float *const buffers[5], const float *, std::uint32_t) {
                ++writes;
                // Copies the five buffer addresses, not the samples, so the checks can tell which
                // block each slot was given.
                std::copy_n(buffers, 5, sentSlots);
                return !refuse;
            },
            [](zolv::platform::EndpointTransport &, const float *live, const float *, std::uint32_t) {
                ++writes;
                sentLive = live;
                return !refuse;
            },
        };
        PlanEngine engine;
        engine.data->transportQueries = &queries;
        std::uint8_t transportObject = 0;
        engine.data->transport = reinterpret_cast<zolv::platform::EndpointTransport *>(&transportObject);

        engine.data->writeEndpointTransport(256);
        QCOMPARE(writes, 1);
        // With multiSlot still unset, the block goes through the single live write.
        QCOMPARE(sentLive, engine.data->liveBlock.data());

        // Slot mode without a graph: every slot gets the silence block.
        engine.data->multiSlot = 1;
        engine.data->slotMixKeys = {1, 2, 3, 4, 5};
        engine.data->writeEndpointTransport(256);
        QCOMPARE(writes, 2);
        for (const float *sent : sentSlots)
            QCOMPARE(sent, engine.data->silenceBlock.data());

        refuse = true;
        // The refused write is still counted, which brings the total to 3; the call after it must
        // not add a fourth.
        engine.data->writeEndpointTransport(256);
        QCOMPARE(engine.data->transportFailed.load(), 1);
        engine.data->writeEndpointTransport(256);
        QCOMPARE(writes, 3); // latched: later blocks leave the transport alone
    }

    void fullRetirementRingStopsTheEngine()
    {
        PlanEngine engine;
        // Puts a plan in force first; without one, the second plan would have nothing to retire
        // and would never meet the full ring.
        QVERIFY(engine.apply(planOf({}), 1));
        // Pushes until the ring refuses, so the test does not depend on its capacity.
        for (std::uint64_t key = 100; engine.data->retiredOutputPlans.push(key); ++key) {
        }
        QVERIFY(!engine.apply(planOf({}), 2));
        QCOMPARE(engine.data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(engine.data->stopFlag.load(), 1);
        QCOMPARE(engine.data->currentOutputPlanKey, 1u); // the plan in force stays
    }

    void firstPlanStopsTheDirectRenderStreams_data()
    {
        QTest::addColumn<int>("failingCall");
        QTest::addColumn<int>("failure");
        // A failingCall of -1 means that no call is made to fail.
        QTest::newRow("stopped and reset") << -1 << 0;
        QTest::newRow("stop refused") << int(SimCall::Stop) << int(E_FAIL);
        QTest::newRow("reset refused, device gone") << int(SimCall::Reset) << int(AUDCLNT_E_DEVICE_INVALIDATED);
    }

    void firstPlanStopsTheDirectRenderStreams()
    {
        QFETCH(int, failingCall);
        QFETCH(int, failure);
        VirtualServices services(VirtualServices::Stepping::Automatic, kNanosecondsPerSecond);
        SimAudioWorld world(services);
        SimEndpoint endpoint;
        endpoint.id = u"monitor";
        world.addEndpoint(endpoint);
        // Declared after the world and its services, so the engine and the stream it owns are
        // destroyed before them.
        PlanEngine engine;
        engine.data->monitorStream = std::make_unique<StreamClient>();
        StreamClient &stream = *engine.data->monitorStream;
        QCOMPARE(stream.open(world, u"monitor", false, 0, false), S_OK);
        QCOMPARE(stream.client->start(), S_OK);
        // Any nonzero value will do: the 0 checked later shows that the fade was cancelled, also
        // when stopping the stream fails.
        stream.fadeRemaining = 5;
        const float frame[2] = {0.5f, 0.5f};
        // One queued frame makes the later check for an empty ring meaningful.
        QVERIFY(writeStereoRing(engine.data->monitorFifo, frame, 1));
        // Set up only after the stream has opened and started, so that the failure hits the stop
        // or reset made while the plan is applied.
        if (failingCall >= 0)
            world.failNext(SimCall(failingCall), HRESULT(failure));

        const bool acknowledged = engine.apply(planOf({{bare(), 1, true}}), 10);
        QCOMPARE(acknowledged, failingCall < 0);
        QCOMPARE(stream.fadeRemaining, 0);
        if (failingCall < 0) {
            QCOMPARE(world.renderStats(u"monitor").stops, 1);
            QCOMPARE(world.renderStats(u"monitor").resets, 1);
            QCOMPARE(engine.data->monitorFifo.queued(), 0u);
            QCOMPARE(engine.data->currentOutputPlanKey, 10u);
        } else {
            QCOMPARE(engine.data->hresult.load(), HRESULT(failure));
            QCOMPARE(engine.data->stopFlag.load(), 1);
            // A lost device is not the engine's own failure.
            QCOMPARE(engine.data->nonDeviceFailure.load(), failure == int(E_FAIL) ? 1 : 0);
            // The streams are stopped before the plan takes over, so a failure there leaves no
            // plan in force.
            QCOMPARE(engine.data->currentOutputPlan, nullptr);
        }
        stream.stop();
    }
};

} // namespace test_output_plan_commands

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included here for
// the test to link.
QTEST_GUILESS_MAIN(test_output_plan_commands::TestOutputPlanCommands)
#include "test_output_plan_commands.moc"
