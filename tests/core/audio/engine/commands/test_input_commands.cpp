#include "../command_fixture.h"
#include "../fake_session_graph.h"

#include <QTest>

namespace test_input_commands {

using namespace zolv::engine;
using zolv::engine::testing::BarePlan;
using zolv::engine::testing::CommandEngine;
using zolv::engine::testing::FakeSessionGraph;
namespace host = zolv::platform::host;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kLine = 9;

ExternalMusic *captureAt(std::uintptr_t address)
{
    return reinterpret_cast<ExternalMusic *>(address);
}

// An engine applying commands on the test thread, with a stand-in graph that counts the sources it
// was told to forget or restart.
struct InputEngine : CommandEngine {
    InputEngine()
    {
        graph.spec.sources = {{kMicrophone, true}, {kMusic, false}, {kLine, true}};
        data->graphBlock = &zolv::engine::testing::fakeGraphOperations();
        data->installedGraph = graph.asSessionGraph();
        data->musicSourceKey = kMusic;
    }
    ~InputEngine()
    {
        data->installedGraph = nullptr;
        data->currentInputPlan = nullptr;
        data->currentOutputPlan = nullptr;
    }

    bool apply(ControlCommand command)
    {
        if (!post(command))
            return false;
        data->applyControlCommands();
        return acknowledged();
    }
    ControlCommand capture(std::int32_t slot, ExternalMusic *source)
    {
        ControlCommand command = stamped(CommandExternalCapture);
        command.slotIndex = slot;
        command.capture = source;
        command.restartMonitorLanes = 1;
        return command;
    }
    ControlCommand inputs(InputPlan &plan, std::uint64_t key)
    {
        ControlCommand command = stamped(CommandInputBindings);
        command.inputPlan = &plan;
        command.targetKey = key;
        return command;
    }

    FakeSessionGraph graph;
};

// An input plan over bare paths: one capture per distinct path, one lane per binding.
struct PlanBuilder {
    std::shared_ptr<InputPlan> plan = std::make_shared<InputPlan>();

    PlanBuilder &bind(const std::shared_ptr<InputPath> &path, std::uint64_t source, std::int32_t left)
    {
        plan->bindings.push_back({source, path->deviceId, left, left + 1, 0});
        InputCapture *capture = nullptr;
        for (auto &candidate : plan->captures)
            if (candidate->path == path)
                capture = candidate.get();
        if (!capture) {
            plan->paths.push_back(path);
            plan->captures.push_back(makeInputCapture(path));
            capture = plan->captures.back().get();
        }
        addInputLane(*capture, source, left, left + 1, false);
        return *this;
    }
};

} // namespace

class TestInputCommands : public QObject
{
    Q_OBJECT

private slots:
    void externalCaptureSlots();
    void applicationSourceSlots();
    void inputPlanKeepsRunningCaptures();
    void inputPlanStartValueAndDirectCapture();
    void fullRetirementRingStopsTheCommand();
};

void TestInputCommands::externalCaptureSlots()
{
    InputEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // Without output plan the command restarts the direct session's monitor lane.
    d.monitorFifo.writePosition = 10;
    QVERIFY(engine.apply(engine.capture(0, captureAt(0x100))));
    QCOMPARE(d.musicSource, captureAt(0x100));
    QCOMPARE(d.monitorFifo.writePosition.load(), std::uint64_t(0));
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(0));

    // With an output plan the monitor lane keeps playing.
    BarePlan outputs({{30, true}});
    d.currentOutputPlan = outputs.plan.get();
    QVERIFY(engine.apply(engine.capture(0, captureAt(0x100)))); // the same capture: nothing to forget
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(0));
    QCOMPARE(outputs.resets(0), std::uint64_t(0));

    // A replaced or detached capture: the graph forgets the slot's source first.
    QVERIFY(engine.apply(engine.capture(0, captureAt(0x200))));
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(1));
    QCOMPARE(engine.graph.lastSourceKey, kMusic);
    QCOMPARE(d.musicSource, captureAt(0x200));
    QVERIFY(engine.apply(engine.capture(0, nullptr)));
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(2));
    QCOMPARE(d.musicSource, nullptr);
    QVERIFY(engine.apply(engine.capture(1, captureAt(0x300))));
    QCOMPARE(d.systemSource, captureAt(0x300));
    QCOMPARE(d.musicSource, nullptr);
}

void TestInputCommands::applicationSourceSlots()
{
    InputEngine engine;
    WasapiAudio::Data &d = *engine.data;
    const auto attach = [&engine](ExternalMusic *capture, std::uint64_t source) {
        ControlCommand command = engine.stamped(CommandAttachAppSource);
        command.slotIndex = 5;
        command.capture = capture;
        command.targetKey = source;
        return engine.apply(command);
    };
    QVERIFY(attach(captureAt(0x100), 100));
    QCOMPARE(d.externalSources[5].source, captureAt(0x100));
    QCOMPARE(d.externalSources[5].sourceKey, std::uint64_t(100));
    QVERIFY(attach(captureAt(0x100), 101)); // the same capture under a new source: only the key changes
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(0));
    QCOMPARE(d.externalSources[5].sourceKey, std::uint64_t(101));
    QVERIFY(attach(captureAt(0x200), 102));
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(1));
    QCOMPARE(engine.graph.lastSourceKey, std::uint64_t(101));
    QCOMPARE(d.externalSources[5].source, captureAt(0x200));
}

void TestInputCommands::inputPlanKeepsRunningCaptures()
{
    InputEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto usb = makeInputPath(QStringLiteral("dXNi"), 0);
    auto dock = makeInputPath(QStringLiteral("ZG9jaw=="), 0);
    for (auto *path : {usb.get(), dock.get()})
        path->wakeEvent = std::make_unique<host::Event>(host::EventReset::Automatic);

    PlanBuilder first;
    first.bind(usb, kMicrophone, 0);
    QVERIFY(engine.apply(engine.inputs(*first.plan, 1)));
    QCOMPARE(d.currentInputPlan, first.plan.get());
    QCOMPARE(d.currentInputPlanKey, std::uint64_t(1));
    QCOMPARE(usb->captureWanted.load(), std::uint8_t(1));
    QVERIFY(usb->wakeEvent->tryAcquire());
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(1)); // every binding of the first plan
    InputCapture *running = first.plan->captures[0].get();
    running->primed = 1; // state the engine built up while gathering

    // The microphone stays on the same path and lanes; a line input joins on another device.
    PlanBuilder second;
    second.bind(usb, kMicrophone, 0).bind(dock, kLine, 2);
    InputCapture *fresh = second.plan->captures[0].get();
    QVERIFY(engine.apply(engine.inputs(*second.plan, 2)));
    QCOMPARE(second.plan->captures[0].get(), running); // the running capture moved over
    QCOMPARE(first.plan->captures[0].get(), fresh);    // the fresh one leaves with the old plan
    QCOMPARE(second.plan->captures[0]->primed, std::uint8_t(1));
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(2)); // only the new line binding
    QCOMPARE(engine.graph.lastSourceKey, kLine);
    QCOMPARE(dock->captureWanted.load(), std::uint8_t(1));
    QCOMPARE(d.inputTopologyChanges.load(), std::uint64_t(2));
    std::uint64_t retired = 0;
    QVERIFY(d.retiredInputPlans.pop(retired));
    QCOMPARE(retired, std::uint64_t(1));

    // The microphone moves to other channels of the same path: a new layout, a fresh capture.
    PlanBuilder third;
    third.bind(usb, kMicrophone, 2);
    QVERIFY(engine.apply(engine.inputs(*third.plan, 3)));
    QVERIFY(third.plan->captures[0].get() != running);
    QCOMPARE(dock->captureWanted.load(), std::uint8_t(0)); // no longer captured
    QVERIFY(dock->wakeEvent->tryAcquire());
    QCOMPARE(usb->captureWanted.load(), std::uint8_t(1));
    // Restarted: the old microphone and line bindings, then the new microphone binding.
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(5));
}

void TestInputCommands::inputPlanStartValueAndDirectCapture()
{
    InputEngine engine;
    WasapiAudio::Data &d = *engine.data;
    auto usb = makeInputPath(QStringLiteral("dXNi"), 0);
    usb->captureWanted = 1;
    PlanBuilder plan;
    plan.bind(usb, kMicrophone, 0);
    plan.plan->replacesDirectInput = 1;
    d.captureFifo.writePosition = 100;
    d.primed = 1;
    // A session-only engine whose routing is not released yet keeps its captures waiting.
    d.sessionOnly = 1;
    QVERIFY(engine.apply(engine.inputs(*plan.plan, 4)));
    QCOMPARE(usb->captureWanted.load(), std::uint8_t(0));
    QCOMPARE(d.captureFifo.writePosition.load(), std::uint64_t(0));
    QCOMPARE(d.primed.load(), std::uint8_t(0));
    // Once released, the next plan's captures start.
    d.sessionRoutingReady = 1;
    d.captureFifo.writePosition = 100;
    PlanBuilder next;
    next.bind(usb, kMicrophone, 0);
    next.plan->replacesDirectInput = 1;
    QVERIFY(engine.apply(engine.inputs(*next.plan, 5)));
    QCOMPARE(usb->captureWanted.load(), std::uint8_t(1));
    QCOMPARE(d.captureFifo.writePosition.load(), std::uint64_t(100)); // the direct capture was already replaced
}

void TestInputCommands::fullRetirementRingStopsTheCommand()
{
    InputEngine engine;
    WasapiAudio::Data &d = *engine.data;
    PlanBuilder first;
    QVERIFY(engine.apply(engine.inputs(*first.plan, 1)));
    for (std::size_t i = 0; i < kAuxiliaryRetirementSlots; ++i)
        QVERIFY(d.retiredInputPlans.push(100 + i));
    PlanBuilder second;
    QVERIFY(!engine.apply(engine.inputs(*second.plan, 2)));
    QCOMPARE(d.currentInputPlan, first.plan.get());
    QCOMPARE(d.hresult.load(), host::E_OUTOFMEMORY);
}

} // namespace test_input_commands

QTEST_GUILESS_MAIN(test_input_commands::TestInputCommands)
#include "test_input_commands.moc"
