/*
 * Builds a device-free engine whose control commands are posted and applied on the calling thread,
 * and uses it to check which commands the applier accepts and how session graphs change hands. The
 * creation function must run first; it leaves the engine in the runner's fixtures, where later
 * groups borrow it. Commands are made with the fixture's generation, filled in by the caller and
 * injected, after which the caller inspects the engine's state. Sequence numbers continue from one
 * check to the next, so the checks depend on their order.
 */
#include "apps/engine/selftest/ring_fixture_engine.h"

#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/command_events.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/services.h"

#include <memory>

// Group 27: the command guards of the engine's applier (generation and sequence) and the
// installation of session graphs through the ring, on the ring fixture engine that groups 27 to 35
// share.

namespace zolv::engine::selftest {

using namespace platform::host;

namespace {

constexpr std::uint64_t kFirstGraphKey = 101;
constexpr std::uint64_t kSecondGraphKey = 102;
// A recognisable non-zero value: if anything resets the input group, this marker disappears.
constexpr std::uint64_t kDeadlineMarker = 123;
constexpr std::uint64_t kResetEpoch = 24;

// The smallest connected chain: source 1 feeds channel 2, and send 4 takes channel 2 to mix 3. The
// ids refer to each other, so changing one means changing its references.
session::GraphSpec minimalGraph()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = 1});
    session::GraphChannel channel;
    channel.id = 2;
    channel.sourceIds = {1};
    spec.channels.push_back(channel);
    session::GraphMix mix;
    mix.id = 3;
    spec.mixes.push_back(mix);
    session::GraphSend send;
    send.id = 4;
    send.channelId = 2;
    send.mixId = 3;
    spec.sends.push_back(send);
    return spec;
}

// What the graph scenario installs, released on every exit: the plan is detached from the engine
// and the engine's graph records cleared before the graphs go.
struct GraphScenario {
    explicit GraphScenario(WasapiAudio::Data &engine) : data(engine) {}
    ~GraphScenario()
    {
        // Detaches only its own plan, which is a member of this object and would otherwise leave
        // the engine with a dangling pointer.
        if (data.currentInputPlan == &plan)
            data.currentInputPlan = nullptr;
        data.installedGraph = nullptr;
        data.graphKey = 0;
        data.installedGraphKey.store(0);
        data.retiredGraphs.readIndex.store(data.retiredGraphs.writeIndex.load());
        // Cleared after the raw graph pointer above is null, since this releases the graphs it
        // pointed to.
        data.graphs.clear();
        // The next scenario on this engine then starts its commands at sequence 2.
        data.appliedSequence.store(1);
    }
    GraphScenario(const GraphScenario &) = delete;
    GraphScenario &operator=(const GraphScenario &) = delete;

    WasapiAudio::Data &data;
    InputPlan plan;
};

bool settingsGuarded(WasapiAudio::Data &data)
{
    // The first command is the baseline: sequence 1 with the current generation sets the master to
    // 0.25.
    ControlCommand command = ringCommand(CommandMixSettings, 1);
    command.settings.monitor.master = 0.25f;
    command.settings.micMuted = false;
    command.settings.emergency = false;
    if (!injectCommand(data, command, check::kRingInjection))
        return false;
    if (!expect(data.appliedSequence.load() == 1 && data.voiceChain->settings().monitor.master == 0.25f,
                check::kAppliedSettings))
        return false;
    // The master changes to 0.9, so an accepted command would show. The sequence is new, which
    // leaves the old generation as the only ground for rejection, and the applied sequence must
    // stay at 1.
    command.settings.monitor.master = 0.9f;
    command.sequence = 2;
    command.epoch = kRingFixtureGeneration - 1;
    if (!injectCommand(data, command, check::kRingInjection))
        return false;
    if (!expect(data.appliedSequence.load() == 1 && data.voiceChain->settings().monitor.master == 0.25f,
                check::kStaleGeneration))
        return false;
    // Now the generation is right and the sequence repeated, so only the sequence guard can keep
    // the master at 0.25.
    command.sequence = 1;
    command.epoch = kRingFixtureGeneration;
    if (!injectCommand(data, command, check::kRingInjection))
        return false;
    return expect(data.voiceChain->settings().monitor.master == 0.25f, check::kReplayedSequence);
}

bool groupUntouched(const InputCapture &group)
{
    return group.shortfallDeadline == kDeadlineMarker && group.primed == 1;
}

bool graphsHandedOver(RunnerFixtures &fixtures)
{
    WasapiAudio &audio = *fixtures.ringEngine->audio;
    WasapiAudio::Data &data = audio.data();
    GraphScenario scenario(data);
    const session::GraphSpec spec = minimalGraph();
    std::shared_ptr<session::SessionGraph> first = session::SessionGraph::create(spec, 48000, 1024);
    std::shared_ptr<session::SessionGraph> second = session::SessionGraph::create(spec, 48000, 1024);
    if (!expect(first && second, check::kGraphCreation))
        return false;
    data.graphs[kFirstGraphKey] = first;
    data.graphs[kSecondGraphKey] = second;
    // The local references are dropped so that the engine's map is the only owner held here, and
    // erasing an entry really releases a graph.
    first.reset();
    second.reset();

    // A hand-made input group marked as primed and with a deadline. Installing a graph must leave
    // both alone, which is checked after each installation.
    scenario.plan.captures.push_back(std::make_unique<InputCapture>());
    InputCapture &group = *scenario.plan.captures.front();
    group.shortfallDeadline = kDeadlineMarker;
    group.primed = 1;
    data.currentInputPlan = &scenario.plan;

    // Sequence 2 is still free, because the stale command that used it before was not applied.
    ControlCommand install = ringCommand(CommandInstallGraph, 2);
    install.newGraph = data.graphs[kFirstGraphKey].get();
    install.targetKey = kFirstGraphKey;
    if (!injectCommand(data, install, check::kRingInjection))
        return false;
    if (!expect(data.installedGraph == data.graphs[kFirstGraphKey].get() && data.graphs.size() == 2
                    && groupUntouched(group),
                check::kFirstInstall))
        return false;
    install = ringCommand(CommandInstallGraph, 3);
    install.newGraph = data.graphs[kSecondGraphKey].get();
    install.targetKey = kSecondGraphKey;
    if (!injectCommand(data, install, check::kRingInjection))
        return false;
    // The map still holds both graphs after the switch: the applier changes the installed pointer
    // but leaves releasing the old graph to the control side.
    if (!expect(data.installedGraph == data.graphs[kSecondGraphKey].get() && data.graphs.size() == 2
                    && groupUntouched(group),
                check::kSecondInstall))
        return false;

    // Shows that the two marks can be cleared, so finding them intact after the installations
    // means something.
    resetInputGroup(group, kResetEpoch);
    if (!expect(group.shortfallDeadline == 0 && group.primed == 0 && group.seenResyncMark == kResetEpoch,
                check::kGroupReset))
        return false;

    data.currentInputPlan = nullptr;
    auto meters = std::make_unique<MeterSnapshot>();
    audio.collectRetiredAndMeters(WasapiAudio::Data::resetMeterSnapshot(*meters));
    // Collection removes the replaced graph 101 and leaves 102, whose key is now the installed
    // one.
    return expect(data.graphs.size() == 1 && data.graphs.count(kSecondGraphKey) == 1
                      && data.installedGraphKey.load() == kSecondGraphKey,
                  check::kRetiredGraph);
}

} // namespace

// Fills in only the kind, sequence and current generation; the caller must set the payload for
// that kind before injecting it.
ControlCommand ringCommand(std::uint32_t kind, std::uint64_t sequence)
{
    ControlCommand command;
    command.kind = kind;
    command.sequence = sequence;
    command.epoch = kRingFixtureGeneration;
    return command;
}

// True means that the command was queued and the applier ran, not that the command took effect:
// the stale and repeated ones above return true as well. Callers must check the engine's state
// afterwards.
bool injectCommand(WasapiAudio::Data &data, const ControlCommand &command, int check)
{
    if (!data.postCommand(command))
        return failedAt(check);
    data.applyControlCommands();
    return true;
}

// Surplus and deadline are cleared after the restart, so they end at zero whatever the restart
// does with them.
void resetInputGroup(InputCapture &group, std::uint64_t epoch)
{
    restartInputCapture(group, epoch);
    group.surplusFrames = 0;
    group.shortfallDeadline = 0;
}

bool makeRingFixtureEngine(RunnerFixtures &fixtures)
{
    auto engine = std::make_unique<RingFixtureEngine>();
    // The audio object receives the address of a flag inside the heap-allocated fixture. Moving
    // the unique_ptr below does not move the fixture, so that address stays valid.
    engine->audio = std::make_unique<WasapiAudio>(&engine->ownerPrivacy, nullptr, nullptr, 1, realServices());
    // Handed to the fixtures before the checks, so on failure a partly prepared engine remains
    // there. An engine from an earlier call is replaced.
    fixtures.ringEngine = std::move(engine);
    WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
    data.qpcFrequency = data.services.clock().qpcFrequency();
    if (!expect(data.qpcFrequency >= 1, check::kFixtureFrequency))
        return false;
    if (!expect(giveCommandEvents(data, kRingFixtureGeneration), check::kFixtureEvents))
        return false;
    // The settings checks read the monitor master back from this voice chain, so it must exist
    // before the first command is injected.
    data.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    return true;
}

bool runCommandGuardAndGraphHandover(RunnerFixtures &fixtures)
{
    if (!makeRingFixtureEngine(fixtures))
        return false;
    // Settings come first, because the graph commands continue with sequences 2 and 3 after its 1.
    return settingsGuarded(fixtures.ringEngine->audio->data()) && graphsHandedOver(fixtures);
}

} // namespace zolv::engine::selftest
