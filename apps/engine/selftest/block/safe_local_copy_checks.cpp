/*
 * Runs the monitor copy policy on four engine set-ups and compares output levels and policy flags
 * with fixed expectations. CopyScenario owns the engine data together with the graph, paths and
 * plans that the engine data points at; setUp wires them, and three step functions then run on
 * that same scenario. The steps hand state on: muting follows the protected run, allow-copy lifts
 * the mute, and the last check removes the monitor lane, so their order is fixed. Levels come from
 * processGraphBlock, the omitted-copy flag from processBlock.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonObject>

#include <cmath>
#include <cstdio>
#include <memory>

// Group 6, the safe local monitor copy: under "protect" the monitor lane carries the microphone
// without the captured music (0.0625) while the live mix carries both (0.1875), with the two
// sources on one channel or two and whether or not the monitor plays the live mix; a muted
// microphone leaves the monitor silent and the live mix with the music (0.125); under "allow-copy"
// the monitor carries the whole mix and no source is held back. The block reports the omitted
// copy only while a monitor lane holds one, and a lane that is no monitor never takes a source
// mask (so it is never restarted for a copy change). The graph block and the engine block run on
// the test thread.

namespace zolv::engine::selftest {

namespace safe_local_copy {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMonitorMix = 20;
constexpr std::uint64_t kLiveMix = 21;
constexpr std::uint64_t kOwnMonitorMix = 22;
constexpr std::uint32_t kBlockFrames = 240;
constexpr std::size_t kProbeSample = 200; // frame 100, left
// The expected levels (0, 0.0625, 0.125, 0.1875) lie 0.0625 apart, so this margin absorbs small
// deviations without taking one mix for another.
constexpr float kTolerance = 0.002f;

// A check's number: 600 + 20 x variant + its step.
enum Step {
    // Steps stay below 20 so that two variants never share a number: kMutedLevels with a shared
    // mix and separate channels is 640 + 15 = 655.
    kFrequency = 1,
    kGraph = 3,
    kPaths = 5,
    // Used by the graph runs of three steps, so this number alone does not tell which of them
    // failed.
    kGraphBlocks = 9,
    kProtectedLevels = 10,
    kNotBlocked = 11,
    kCopyOmitted = 12,
    kLiveUnmasked = 13,
    kAdditionalOmitted = 14,
    kMutedLevels = 15,
    kAllowedLevels = 16,
    kAllowedNotOmitted = 17,
    kProtectWithoutMonitor = 18,
};

QString base64(const char *text)
{
    return QString::fromLatin1(QByteArray(text).toBase64());
}

// Both sources reach kLiveMix and kOwnMonitorMix, through one channel or through one channel each.
// No send feeds kMonitorMix; setUp gives the output lanes one of the other two mixes.
session::GraphSpec copyGraph(bool mixedChannel)
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kMicrophone, .live = true});
    spec.sources.push_back({.id = kMusic, .live = false});
    session::GraphChannel microphone;
    microphone.id = 10;
    microphone.sourceIds = mixedChannel ? std::vector<std::uint64_t>{kMicrophone, kMusic}
                                        : std::vector<std::uint64_t>{kMicrophone};
    spec.channels.push_back(microphone);
    if (!mixedChannel) {
        session::GraphChannel music;
        music.id = 11;
        music.sourceIds = {kMusic};
        spec.channels.push_back(music);
    }
    for (const std::uint64_t id : {kMonitorMix, kLiveMix, kOwnMonitorMix}) {
        session::GraphMix mix;
        mix.id = id;
        spec.mixes.push_back(mix);
    }
    // Ids count down from 40: one channel uses 40 and 39, two channels use 40 to 37, which keeps
    // them distinct and clear of the channel and mix ids.
    std::uint64_t sendId = 40;
    for (const session::GraphChannel &channel : std::vector<session::GraphChannel>(spec.channels))
        for (const std::uint64_t mix : {kLiveMix, kOwnMonitorMix}) {
            session::GraphSend send;
            send.id = sendId--;
            send.channelId = channel.id;
            send.mixId = mix;
            spec.sends.push_back(send);
        }
    return spec;
}

// One variant's engine and what it lends the engine; detached before the engine data goes.
struct CopyScenario {
    explicit CopyScenario(int variantCheck) : base(variantCheck) {}
    // The engine data holds raw pointers to members declared after it, and those members are
    // destroyed before it. The pointers are therefore cleared first, and the stop then runs with
    // nothing lent.
    ~CopyScenario()
    {
        data->installedGraph = nullptr;
        data->currentOutputPlan = nullptr;
        data->currentInputPlan = nullptr;
        data->musicSource = nullptr;
        audio.stop();
    }
    CopyScenario(const CopyScenario &) = delete;
    CopyScenario &operator=(const CopyScenario &) = delete;

    int check(Step step) const { return base + int(step); }

    // Writes the settings twice, to the engine's copy and to the voice chain, so a change such as
    // the mute reaches both. The voice chain must exist before the first call.
    void applySettings()
    {
        data->mixSettings = settings;
        data->voiceChain->applySettings(settings);
    }

    // The monitor copy policy through the engine's own command handler.
    bool setPolicy(bool allowCopy)
    {
        ControlCommand command;
        command.kind = CommandMonitorCopyPolicy;
        command.epoch = data->appliedGeneration.load();
        // Sequences start at 1 and rise by one per command, so the comparison below shows that
        // this very command was applied, not an earlier one.
        command.sequence = ++sequence;
        command.option = allowCopy ? 1 : 0;
        if (!data->commandRing.push(command))
            return false;
        data->applyControlCommands();
        return data->appliedSequence.load() == sequence;
    }

    // Music is twice the microphone, so a level names its sources: 0.0625 microphone, 0.125 music,
    // 0.1875 both, 0 neither.
    void fillSources()
    {
        data->microphoneBlock.fill(0.0625f);
        data->musicBlock.fill(0.125f);
    }

    // Stops at the first block that fails. The levels checked afterwards are those left by the
    // last block.
    bool graphBlocks(int count)
    {
        for (int i = 0; i < count; ++i)
            if (!data->processGraphBlock(kBlockFrames))
                return false;
        return true;
    }

    // Looks at one sample of the block, which is enough because fillSources gives each source one
    // constant value.
    bool near(const StereoBlock &block, float expected) const
    {
        return std::fabs(block[kProbeSample] - expected) <= kTolerance;
    }

    // A key that is absent or not a boolean reads as false, so the spelling must match the
    // report's, above all where a check expects false.
    bool report(const char *key) const
    {
        return audio.monitorCopyPolicyJson().value(QLatin1String(key)).toBool();
    }

    // The declaration order matters: the privacy byte comes before the engine data that takes its
    // address, and the engine data before the audio object that borrows it.
    int base;
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    WasapiAudio audio = WasapiAudio::borrow(*data);
    session::MixSettings settings;
    std::shared_ptr<session::SessionGraph> graph;
    ExternalMusic music;
    std::unique_ptr<OutputPath> monitorPath;
    std::unique_ptr<OutputPath> livePath;
    OutputPlan outputPlan;
    InputPlan inputPlan;
    std::uint64_t sequence = 0;
};

// Returns false at the first failed check and leaves the scenario partly wired; the destructor
// copes with that, since it just clears pointers and stops.
bool setUp(CopyScenario &s, bool shared, bool mixedChannel)
{
    WasapiAudio::Data &data = *s.data;
    data.qpcFrequency = data.services.clock().qpcFrequency();
    if (!expect(data.qpcFrequency >= 1, s.check(kFrequency)))
        return false;
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    data.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    session::initVoiceChainDefaults(s.settings);
    s.settings.micMuted = false;
    s.settings.emergency = false;
    s.settings.previewLive = false;
    s.settings.outputMuted = false;
    s.applySettings();
    data.outputHeld.store(0);

    s.graph = session::SessionGraph::create(copyGraph(mixedChannel), 48000, 1024);
    if (!expect(s.graph != nullptr, s.check(kGraph)))
        return false;
    data.installedGraph = s.graph.get();
    data.microphoneSourceKey.store(kMicrophone);
    data.musicSourceKey.store(kMusic);
    data.monitorMixKey.store(kMonitorMix);
    data.liveMixKey.store(kLiveMix);
    data.musicSource = &s.music;

    OutputBindingEntry monitor{base64("motherboard"), 0, 1, 1, 1};
    OutputBindingEntry live{base64("live-cable"), 0, 1, 0, 0};
    // Both paths receive the address of the engine data's own hold flag, so the value stored above
    // applies to the two of them.
    s.monitorPath = newFixtureOutputPath(&s.privacy, &data.outputHeld, monitor);
    s.livePath = newFixtureOutputPath(&s.privacy, &data.outputHeld, live);
    if (!expect(prepareFixtureOutputPath(*s.monitorPath, FixtureStream{})
                    && prepareFixtureOutputPath(*s.livePath, FixtureStream{}),
                s.check(kPaths)))
        return false;
    // The monitor lane has to be pushed first: later steps reach it as lanes[0] and
    // laneSourceMasks[0], and the last one erases the first entry. With a shared mix both lanes
    // play kLiveMix, and the levels must still differ.
    s.outputPlan.lanes.push_back({s.monitorPath.get(), shared ? kLiveMix : kOwnMonitorMix, 1, 1});
    s.outputPlan.lanes.push_back({s.livePath.get(), kLiveMix, 0, 0});
    data.currentOutputPlan = &s.outputPlan;
    s.inputPlan.replacesDirectInput = 1;
    data.currentInputPlan = &s.inputPlan;
    return true;
}

// No policy command has been posted at this point, so the step runs on the policy the engine data
// starts with.
bool protectHoldsTheMicrophoneAlone(CopyScenario &s)
{
    WasapiAudio::Data &data = *s.data;
    s.fillSources();
    if (!expect(s.graphBlocks(12), s.check(kGraphBlocks)))
        return false;
    // The non-zero mask on lane 0 shows that the music was held back by source: 0.0625 on the
    // monitor against 0.0625 + 0.125 = 0.1875 live.
    if (!expect(data.laneSourceMasks[0] != 0 && s.near(data.monitorBlock, 0.0625f) && s.near(data.liveBlock, 0.1875f),
                s.check(kProtectedLevels)))
        return false;
    if (!expect(!s.report("previewBlocked"), s.check(kNotBlocked)))
        return false;
    if (!expect(data.processBlock(kBlockFrames) && s.report("localCopyOmitted") && !s.report("previewBlocked"),
                s.check(kCopyOmitted)))
        return false;
    if (!expect(s.livePath->laneSourceMask == 0, s.check(kLiveUnmasked)))
        return false;
    // An additional monitor still holds the copy; the live lane still takes no mask.
    s.outputPlan.lanes[0].isMonitor = 0;
    if (!expect(data.processBlock(kBlockFrames) && s.report("localCopyOmitted") && s.livePath->laneSourceMask == 0,
                s.check(kAdditionalOmitted)))
        return false;
    // Restored because the following steps expect lane 0 to be the monitor again.
    s.outputPlan.lanes[0].isMonitor = 1;
    return true;
}

// Still under protect: the monitor loses its one remaining source and falls to 0, while the live
// mix keeps 0.125.
bool mutedMicrophoneLeavesTheMusic(CopyScenario &s)
{
    s.fillSources();
    s.settings.micMuted = true;
    s.applySettings();
    if (!expect(s.graphBlocks(4), s.check(kGraphBlocks)))
        return false;
    return expect(s.near(s.data->monitorBlock, 0.0f) && s.near(s.data->liveBlock, 0.125f), s.check(kMutedLevels));
}

// Must run last, as it changes the policy and then the lane list. It first lifts the mute left by
// the step before; otherwise both levels would lack the microphone's 0.0625.
bool allowCopyCarriesTheMix(CopyScenario &s)
{
    WasapiAudio::Data &data = *s.data;
    s.settings.micMuted = false;
    s.applySettings();
    if (!expect(s.setPolicy(true), s.check(kAllowedLevels)))
        return false;
    s.fillSources();
    if (!expect(s.graphBlocks(12), s.check(kGraphBlocks)))
        return false;
    if (!expect(data.laneSourceMasks[0] == 0 && s.near(data.monitorBlock, 0.1875f) && s.near(data.liveBlock, 0.1875f),
                s.check(kAllowedLevels)))
        return false;
    if (!expect(data.processBlock(kBlockFrames) && !s.report("localCopyOmitted"), s.check(kAllowedNotOmitted)))
        return false;
    if (!expect(s.setPolicy(false), s.check(kProtectWithoutMonitor)))
        return false;
    // Back under protect with just the live lane left, no monitor holds a copy, so the flag must
    // be false although the music source is still attached.
    s.outputPlan.lanes.erase(s.outputPlan.lanes.begin());
    return expect(data.processBlock(kBlockFrames) && !s.report("localCopyOmitted"), s.check(kProtectWithoutMonitor));
}

} // namespace safe_local_copy

bool runSafeLocalCopy(RunnerFixtures &)
{
    using namespace safe_local_copy;
    for (const std::uint32_t shared : {0u, 1u})
        for (const std::uint32_t mixedChannel : {0u, 1u}) {
            // A fresh scenario per variant keeps policy, mute and lane changes from leaking into
            // the next; the bases are 600, 620, 640 and 660.
            CopyScenario scenario(600 + 20 * int(2 * shared + mixedChannel));
            if (!setUp(scenario, shared != 0, mixedChannel != 0) || !protectHoldsTheMicrophoneAlone(scenario)
                || !mutedMicrophoneLeavesTheMusic(scenario) || !allowCopyCarriesTheMix(scenario))
                return false;
            std::printf("SAFE_LOCAL_COPY shared=%u mixedChannel=%u localMic=.0625 formalMicAndCopy=.1875 "
                        "physicalDevices=0\n",
                        shared, mixedChannel);
        }
    return true;
}

} // namespace zolv::engine::selftest
