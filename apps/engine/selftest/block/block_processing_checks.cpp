/*
 * Drives the engine's block processing directly and compares single samples with levels worked out
 * from constant clips. BlockScenario owns the clips, plans, output path and graph and lends them
 * to the engine as plain pointers, which detach takes back before anything is destroyed.
 * runDeviceFreeBlocks changes one setting at a time, renders enough blocks for the monitor to
 * settle and reads the result. The stages share one engine and build on each other's state, so
 * their order matters, and the first failed check ends the run.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/shared_checks.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonObject>

#include <array>
#include <cmath>
#include <memory>

// Group 25: the engine block by hand, on an engine without thread or device. A looping clip feeds
// source 2, whose channel sends into mixes 20 to 24 at gains 0 to 1 (exact zeros at gain 0); a
// looping preview clip is heard on the monitor lane alone; a monitor-flagged output picks the mix
// the monitor plays, and the live preview the live mix; a microphone mute cancels an audition; the
// monitor volume ramps; a one-shot clip ends at its last frame within one render; the block size
// statistics follow the blocks and a stop clears them.

namespace zolv::engine::selftest {

namespace block_processing {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kClipSource = 2;
constexpr std::uint64_t kStageKey = 80;
constexpr std::uint32_t kBlock = 256;
// Sample 500 of the 512 in a full block. A shorter block of 240 frames does not reach it, so
// levels are read only after blocks of 256.
constexpr std::size_t kProbe = 2 * 250; // frame 250, left
constexpr int kSettleBlocks = 16;       // past the monitor stage's delay

constexpr int kGraph = 2501;
constexpr int kMixLevels = 2502;
constexpr int kSlotBlocks = 2503;
constexpr int kPreviewOnMonitor = 2504;
constexpr int kMonitorOutput = 2505;
constexpr int kLivePreview = 2506;
// Shared by all the stages that render blocks, so this number alone does not tell which stage
// failed.
constexpr int kBlocks = 2507;
constexpr int kAuditionCancelled = 2508;
constexpr int kUnmuted = 2509;
constexpr int kSlotMask = 2510;
constexpr int kBlockStatistics = 2511;
constexpr int kClipEnd = 2512;
constexpr int kStatisticsCleared = 2513;
constexpr int kAudition = 2514;

session::GraphSpec fiveMixGraph()
{
    // Only channel 12 has sends; the microphone's channel reaches no mix, so the expected mix
    // levels depend on the clip alone.
    session::GraphSpec spec;
    spec.sources = {{.id = kMicrophone, .live = true}, {.id = kClipSource}};
    session::GraphChannel microphone;
    microphone.id = 11;
    microphone.sourceIds = {kMicrophone};
    spec.channels.push_back(microphone);
    session::GraphChannel clip;
    clip.id = 12;
    clip.sourceIds = {kClipSource};
    // The expected levels count on this stage passing the clip at unchanged level with its default
    // parameters. Its key is what the audition asks for later.
    session::EffectNodeSpec stage;
    session::initProcessingParameters(stage);
    stage.idHash = kStageKey;
    stage.kind = session::EffectKind::Stereo;
    clip.effects.push_back(stage);
    spec.channels.push_back(clip);
    for (std::uint64_t i = 0; i < 5; ++i) {
        session::GraphMix mix;
        mix.id = 20 + i;
        spec.mixes.push_back(mix);
        session::GraphSend send;
        send.id = 30 + i;
        send.channelId = 12;
        send.mixId = 20 + i;
        // Gains 0, 0.25, 0.5, 0.75 and 1 for mixes 20 to 24.
        send.gain = 0.25f * float(i);
        spec.sends.push_back(send);
    }
    return spec;
}

bool near(float value, float expected, float tolerance)
{
    // A NaN sample makes the comparison false and so fails the check.
    return std::fabs(value - expected) <= tolerance;
}

// The engine and what it lends the engine, detached before the engine is stopped and freed.
struct BlockScenario {
    BlockScenario()
    {
        clip.fill(0.6f);
        preview.fill(0.2f);
        WasapiAudio::Data &d = *data;
        d.qpcFrequency = d.services.clock().qpcFrequency();
        d.sessionOnly.store(1);
        d.graphCommands = &sessionGraphCommandOperations();
        d.graphBlock = &sessionGraphBlockOperations();
        // The voice chain must exist before applySettings, which dereferences it.
        d.voiceChain = std::make_shared<audio::VoiceChain>(48000);
        session::initVoiceChainDefaults(settings);
        settings.micMuted = false;
        settings.emergency = false;
        applySettings();
        d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        d.monitorStage = d.mainMonitorStage.get();
        d.currentInputPlan = &inputs;
        d.currentOutputPlan = &outputs;
        // The path is marked as running and started by hand, since no device thread does so here.
        path.running.store(1);
        path.startFlag.store(1);
    }
    ~BlockScenario()
    {
        detach();
        audio.stop();
    }
    BlockScenario(const BlockScenario &) = delete;
    BlockScenario &operator=(const BlockScenario &) = delete;

    // The plans, clips and graph are declared after the engine data and so destroyed before it;
    // without this the engine would be left with dangling pointers. The last stage calls it too,
    // so it runs a second time from the destructor.
    void detach()
    {
        data->currentInputPlan = nullptr;
        data->currentOutputPlan = nullptr;
        data->installedGraph = nullptr;
        for (EffectSlot &slot : data->effectSlots)
            data->retireObject(slot);
    }

    // The engine and its voice chain are both given the settings, so every change made to the
    // settings member needs this call to take effect.
    void applySettings()
    {
        data->mixSettings = settings;
        data->voiceChain->applySettings(settings);
    }

    void startClips()
    {
        // Slot 0 feeds the graph through its target source, slot 1 is the preview. Each clip is
        // 512 floats, 256 stereo frames, so one full block plays exactly one loop.
        EffectSlot &feed = data->effectSlots[0];
        feed.pcm = clip.data();
        feed.end = clip.size();
        feed.loop = 1;
        feed.active = 1;
        feed.targetSourceId = kClipSource;
        EffectSlot &heard = data->effectSlots[1];
        heard.pcm = preview.data();
        heard.end = preview.size();
        heard.loop = 1;
        heard.active = 1;
        heard.preview = 1;
    }

    bool blocks(int count, std::uint32_t frames = kBlock)
    {
        for (int i = 0; i < count; ++i) {
            if (!data->processBlock(frames))
                return false;
            // No device drains the lane, so its queue is emptied after each block.
            path.lane.dropQueued();
        }
        return true;
    }

    bool mixesAtTheirGains(bool everySample) const
    {
        for (std::uint64_t i = 0; i < 5; ++i) {
            const float *mix = graph->mixOutputBuffer(20 + i);
            if (!mix)
                return false;
            // The clip's 0.6 times the send gain of 0.25 i gives 0.15 i: 0, 0.15, 0.3, 0.45 and
            // 0.6.
            const float expected = 0.15f * float(i);
            // Runs over all 512 samples, or over the probe sample alone.
            for (std::size_t k = everySample ? 0 : kProbe; k < (everySample ? 2 * kBlock : kProbe + 1); ++k)
                if (!(i == 0 ? mix[k] == 0.0f : near(mix[k], expected, 1e-5f)))
                    return false;
        }
        return true;
    }

    float monitor() const { return data->monitorBlock[kProbe]; }

    // Declaration order matters: the engine data is given the address of privacy, and audio
    // borrows the data, so each must be built before and destroyed after its user.
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    WasapiAudio audio = WasapiAudio::borrow(*data);
    session::MixSettings settings;
    std::shared_ptr<session::SessionGraph> graph;
    std::array<float, 512> clip{};
    std::array<float, 512> preview{};
    InputPlan inputs;
    OutputPlan outputs;
    OutputPath path;
};

// A missing JSON value reads as 0, so the zeros expected after a stop would also match an absent
// object; the capacity of 1024 rules that out.
bool statisticsRead(const WasapiAudio &audio, double min, double max, double last)
{
    const QJsonObject frames = audio.status().value(QStringLiteral("processBlockFrames")).toObject();
    return frames.value(QStringLiteral("min")).toDouble() == min && frames.value(QStringLiteral("max")).toDouble() == max
           && frames.value(QStringLiteral("last")).toDouble() == last
           && frames.value(QStringLiteral("capacity")).toDouble() == 1024.0;
}

} // namespace block_processing

bool runDeviceFreeBlocks(RunnerFixtures &)
{
    using namespace block_processing;
    BlockScenario s;
    WasapiAudio::Data &data = *s.data;
    s.graph = session::SessionGraph::create(fiveMixGraph(), 48000, 1024);
    if (!expect(s.graph != nullptr, kGraph))
        return false;
    // The engine gets a plain pointer, while the scenario's shared pointer keeps the graph alive
    // until detach has cleared it.
    data.installedGraph = s.graph.get();
    data.installedGraphKey.store(1);
    data.monitorMixKey.store(20);
    data.liveMixKey.store(21);
    s.startClips();

    if (!expect(s.blocks(kSettleBlocks), kBlocks) || !expect(s.mixesAtTheirGains(true), kMixLevels))
        return false;
    // The clip with a target source stays in its own slot block and must not leak into the common
    // effects block.
    if (!expect(data.effectSlotBlocks[0][100] == 0.6f && data.effectsBlock[100] == 0.0f, kSlotBlocks))
        return false;
    // Monitor mix 20 has gain 0, so only the preview's 0.2 is left.
    if (!expect(near(s.monitor(), 0.2f, 1e-4f), kPreviewOnMonitor))
        return false;

    // The flagged output moves the monitor to mix 22: 0.3 plus the preview's 0.2 gives 0.5.
    s.outputs.lanes = {{&s.path, 22, 1, 0}};
    if (!expect(s.blocks(kSettleBlocks), kBlocks) || !expect(near(s.monitor(), 0.5f, 1e-4f), kMonitorOutput))
        return false;
    // The live preview overrides the flagged output: live mix 21 carries 0.15, and the preview
    // brings it to 0.35.
    s.settings.previewLive = true;
    s.applySettings();
    if (!expect(s.blocks(kSettleBlocks), kBlocks) || !expect(near(s.monitor(), 0.35f, 1e-4f), kLivePreview))
        return false;

    data.auditionRequestedKey = kStageKey;
    data.auditionRequestedMode = 3;
    if (!expect(s.blocks(8), kBlocks))
        return false;
    // The audition plays the stage's own signal on the monitor; the mixes go on as before.
    if (!expect(near(s.monitor(), 0.6f, 1e-4f) && near(data.liveBlock[kProbe], 0.15f, 1e-4f)
                    && s.mixesAtTheirGains(false),
                kAudition))
        return false;
    // Has to run while the audition still holds the monitor at 0.6, before the mute below cancels
    // it.
    const MonitorVolumeRampBlock ramp{&s.audio, &data, s.graph.get()};
    if (!checkMonitorVolumeRamp(ramp, 0.6f))
        return false;
    s.settings.micMuted = true;
    s.applySettings();
    if (!expect(s.blocks(1), kBlocks)
        || !expect(data.auditionRequestedKey == 0 && data.auditionCurrentKey == 0, kAuditionCancelled))
        return false;
    // Reading 0.35 instead of 0.6 shows that unmuting does not bring the cancelled audition back.
    s.settings.micMuted = false;
    s.applySettings();
    if (!expect(s.blocks(kSettleBlocks), kBlocks) || !expect(near(s.monitor(), 0.35f, 1e-4f), kUnmuted))
        return false;
    if (!checkMonitorVolumeRamp(ramp, 0.35f))
        return false;
    // Bits 0 and 1 stand for the two clip slots; the mask of 3 ignores the others.
    if (!expect((data.occupiedSlotMask.load() & 3) == 3, kSlotMask))
        return false;

    // The earlier blocks of 256 supply the maximum, and the final 16 is both the minimum and the
    // last size.
    if (!expect(s.blocks(1, 240) && s.blocks(1, 16), kBlocks)
        || !expect(statisticsRead(s.audio, 16, 256, 16), kBlockStatistics))
        return false;

    // 512 frames are asked of a 256-frame clip: frame 255 still holds 0.6 and frame 256 is silent.
    // Slot 0 leaves the mask, giving 2, yet its source key remains for the block in which it
    // ended.
    EffectSlot &feed = data.effectSlots[0];
    feed.loop = 0;
    feed.position = 0;
    data.renderEffectSlots(512);
    data.publishActiveSlotMask();
    if (!expect((data.occupiedSlotMask.load() & 3) == 2 && data.slotSourceKeys[0] == kClipSource
                    && data.effectSlotBlocks[0][2 * 255] == 0.6f && data.effectSlotBlocks[0][2 * 256] == 0.0f,
                kClipEnd))
        return false;

    // The borrowed objects are taken back before the stop, in the destructor's order.
    s.detach();
    s.audio.stop();
    return expect(statisticsRead(s.audio, 0, 0, 0)
                      && s.audio.status().value(QStringLiteral("processBlocks")).toDouble() == 0.0,
                  kStatisticsCleared);
}

} // namespace zolv::engine::selftest
