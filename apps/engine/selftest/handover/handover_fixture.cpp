#include "apps/engine/selftest/handover/handover_fixture.h"

#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"

#include <algorithm>

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kAppliedGeneration = 81;

session::GraphSpec handoverGraph()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kHandoverSource});
    session::GraphChannel channel;
    channel.id = 12;
    channel.sourceIds = {kHandoverSource};
    spec.channels.push_back(channel);
    spec.mixes.push_back({.id = kHandoverMonitorMix});
    spec.mixes.push_back({.id = kHandoverLiveMix});
    for (const auto &[id, mix, gain] : {std::tuple{30ull, kHandoverMonitorMix, kMonitorSendGain}, {31ull, kHandoverLiveMix, kLiveSendGain}}) {
        session::GraphSend send;
        send.id = id;
        send.channelId = 12;
        send.mixId = mix;
        send.gain = gain;
        spec.sends.push_back(send);
    }
    return spec;
}

} // namespace

HandoverFixture::HandoverFixture(platform::host::Services &services, std::uint32_t rate, bool exclusive,
                                 std::uint32_t bufferFrames, std::uint32_t periodFrames)
    : rate(rate)
    , exclusive(exclusive)
    , bufferFrames(bufferFrames)
    , periodFrames(periodFrames)
    , data(makeEngineData(&ownerPrivacy, services))
{
}

HandoverFixture::~HandoverFixture()
{
    data->stop();
    data.reset();
}

const char *HandoverFixture::build()
{
    WasapiAudio::Data &d = *data;
    d.appliedGeneration.store(kAppliedGeneration);
    d.running.store(1);
    d.outputHeld.store(0);
    d.mixSettings.micMuted = false;
    d.mixSettings.emergency = false;
    d.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    d.voiceChain->applySettings(d.mixSettings);
    d.mainMonitorStage = makeComparisonMonitorStage();
    d.monitorStage = d.mainMonitorStage.get();
    if (!prepareFixtureOwnership(d.ownerWord, d.ownerState, kHandoverOwner))
        return "safety-authority";

    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(handoverGraph(), 48000, 1024);
    if (!graph)
        return "graph-prepare";
    d.graphCommands = &sessionGraphCommandOperations();
    d.graphBlock = &sessionGraphBlockOperations();
    d.graphs[kHandoverGraphKey] = graph;
    d.installedGraph = graph.get();
    d.graphKey = kHandoverGraphKey;
    d.installedGraphKey.store(kHandoverGraphKey);
    d.monitorMixKey.store(kHandoverMonitorMix);
    d.liveMixKey.store(kHandoverLiveMix);

    auto capture = std::make_unique<InputCapture>();
    auto lane = std::make_unique<InputLane>();
    lane->sourceKey = kHandoverSource;
    std::fill(lane->block.begin(), lane->block.end(), kHandoverSourceLevel);
    capture->lanes.push_back(std::move(lane));
    inputPlan.captures.push_back(std::move(capture));
    d.currentInputPlan = &inputPlan;

    OutputBindingEntry binding;
    binding.mainMonitor = 1;
    path = newFixtureOutputPath(&ownerPrivacy, &d.outputHeld, binding);
    if (!prepareFixtureOutputPath(*path, {rate, periodFrames, bufferFrames, exclusive}))
        return "format-storage";
    path->cancelSignal = std::make_shared<AudioStopContext>();
    if (!path->cancelSignal->event)
        return "stop-context";
    path->ownershipWord = d.ownerWord;
    path->ownerState = std::make_unique<AudioOwnerState>();
    path->ownerState->ownerId = kHandoverOwner;
    path->ownerState->generation = 2;
    if (!path->ownerState->arm(ownership::tokenOf(d.ownerWord->load())))
        return "path-authority";

    auto plan = std::make_shared<OutputPlan>();
    plan->paths.push_back(path);
    plan->lanes.push_back(OutputPlanEntry{path.get(), kHandoverMonitorMix, 1, 0});
    d.outputPlans[kHandoverPlanKey] = plan;
    d.currentOutputPlan = plan.get();
    d.currentOutputPlanKey = kHandoverPlanKey;
    device.path = path.get();
    return nullptr;
}

bool HandoverFixture::produce(std::uint64_t frames)
{
    while (frames > 0) {
        const std::uint32_t block = std::uint32_t(std::min<std::uint64_t>(frames, kMaxBlockFrames));
        if (!data->processBlock(block))
            return false;
        frames -= block;
    }
    return true;
}

const char *HandoverFixture::warmUp()
{
    const std::uint64_t prefill = (std::uint64_t(bufferFrames) * 2 * 48000 + rate - 1) / rate + 64;
    if (!produce(prefill))
        return "prefill-produce";
    if (!path->renderStep(device))
        return "first-native-render";
    if (!produce(refillFrames()))
        return "prefill-produce";
    if (!playAndRender() || !path->audibleFlag.load())
        return "warm-native-ready";
    return nullptr;
}

std::uint64_t HandoverFixture::refillFrames() const
{
    return (std::uint64_t(bufferFrames) * 48000 + rate - 1) / rate;
}

bool HandoverFixture::applyMonitorSwitch(bool alsoMaster)
{
    WasapiAudio::Data &d = *data;
    ControlCommand command;
    command.kind = CommandMixSettings;
    command.settings = d.mixSettings;
    command.settings.previewLive = true;
    if (alsoMaster)
        command.settings.monitor.master = 0.5f;
    command.restartMonitorLanes = 1;
    command.outcomeRequested = 1;
    command.sequence = d.commandSequence.fetch_add(1) + 1;
    command.epoch = d.appliedGeneration.load();
    if (!d.postCommand(command))
        return false;
    d.applyControlCommands();
    return true;
}

OutputCommandWait HandoverFixture::waitFor(WasapiAudio::Data &data, const ControlOutcome &outcome)
{
    OutputCommandWait wait;
    wait.engine = &data;
    wait.token = outcome.ownerStamp.token;
    wait.path = outcome.outputPath;
    wait.handoverId = outcome.outputCommand.id;
    wait.appliedGeneration = outcome.generation;
    wait.monitorBindingKey = outcome.graphKey;
    wait.ownerId = outcome.owner.id;
    wait.ownerGeneration = outcome.owner.generation;
    wait.ownershipEpoch = outcome.ownerStamp.epoch;
    wait.laneResetCount = outcome.outputCommand.laneCounter;
    return wait;
}

bool HandoverFixture::playAndRender()
{
    device.play(bufferFrames);
    return path->renderStep(device);
}

} // namespace zolv::engine::selftest
