// Voice chain mix routing on a stand-alone chain: each of the four sources alone reaches the monitor
// at 1.0 and the live output at 0.5, a mute of the live target silences it there only, and
// preview-live makes the monitor a sample-exact copy of the live output from the first block on.

#include "apps/engine/selftest/contracts/panel/scenarios/qt_path_scenarios.h"

#include "core/audio/voice/voice_chain.h"
#include "core/session/settings/mix_settings.h"

#include <cmath>
#include <memory>
#include <vector>

namespace zolv::engine::contracts {

namespace {

constexpr std::uint64_t kRoutingBlockFrames = 512;
constexpr int kRoutingRunBlocks = 64;
constexpr float kRoutingTolerance = 1e-5f;

std::unique_ptr<audio::VoiceChain> makeVoiceChain()
{
    return std::make_unique<audio::VoiceChain>(48000);
}

struct RoutingBlocks {
    std::vector<float> signal = std::vector<float>(2 * kRoutingBlockFrames, 0.1f);
    std::vector<float> monitor = std::vector<float>(2 * kRoutingBlockFrames, 0.0f);
    std::vector<float> live = std::vector<float>(2 * kRoutingBlockFrames, 0.0f);
    std::vector<float> derived = std::vector<float>(2 * kRoutingBlockFrames, 0.0f);
    std::vector<float> dry = std::vector<float>(2 * kRoutingBlockFrames, 0.0f);
    std::vector<float> fourth = std::vector<float>(2 * kRoutingBlockFrames, 0.0f);
};

// The settings record V: the monitor at 1.0 and the live target at 0.5 for every source, both masters
// 1.0, no voice stage or limiter, no microphone mute or emergency, the third and fourth strips' own
// parameter blocks on.
session::MixSettings routingSettings()
{
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    for (session::MixTargetSettings *target : {&settings.monitor, &settings.live}) {
        const float level = target == &settings.monitor ? 1.0f : 0.5f;
        target->mic = level;
        target->music = level;
        target->system = level;
        target->effects = level;
        target->master = 1.0f;
        target->voice.enabled = false;
        target->voice.limiter = false;
    }
    settings.micMuted = false;
    settings.emergency = false;
    settings.bus2OwnSettings = true;
    settings.bus3OwnSettings = true;
    return settings;
}

// Source 0..3: microphone, music, system sound, sound effects; the signal there, silence elsewhere.
audio::VoiceChainInputs routingInputs(const RoutingBlocks &blocks, int source)
{
    audio::VoiceChainInputs inputs;
    const float *signal = blocks.signal.data();
    inputs.mic = source == 0 ? signal : nullptr;
    inputs.music = source == 1 ? signal : nullptr;
    inputs.system = source == 2 ? signal : nullptr;
    inputs.sharedEffects = source == 3 ? signal : nullptr;
    return inputs;
}

void processRoutingBlocks(audio::VoiceChain &chain, RoutingBlocks &blocks, const audio::VoiceChainInputs &inputs,
                          int count)
{
    for (int block = 0; block < count; ++block)
        chain.process(inputs, blocks.monitor.data(), blocks.live.data(), blocks.derived.data(), blocks.dry.data(),
                      kRoutingBlockFrames, blocks.fourth.data());
}

bool lastSampleNear(const std::vector<float> &output, float expected)
{
    return std::fabs(output.back() - expected) <= kRoutingTolerance;
}

bool &liveSourceMute(session::MixSettings &settings, int source)
{
    switch (source) {
    case 0:
        return settings.live.micMuted;
    case 1:
        return settings.live.musicMuted;
    case 2:
        return settings.live.systemMuted;
    default:
        return settings.live.effectsMuted;
    }
}

} // namespace

bool voiceChainRoutingScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    const std::unique_ptr<audio::VoiceChain> chain = makeVoiceChain();
    auto blocks = std::make_unique<RoutingBlocks>();
    session::MixSettings settings = routingSettings();
    for (int source = 0; source < 4; ++source) {
        const audio::VoiceChainInputs inputs = routingInputs(*blocks, source);
        chain->applySettings(settings);
        processRoutingBlocks(*chain, *blocks, inputs, kRoutingRunBlocks);
        if (!check(lastSampleNear(blocks->monitor, 0.1f) && lastSampleNear(blocks->live, 0.05f)))
            return false;
        session::MixSettings muted = settings;
        liveSourceMute(muted, source) = true;
        chain->applySettings(muted);
        processRoutingBlocks(*chain, *blocks, inputs, kRoutingRunBlocks);
        if (!check(lastSampleNear(blocks->monitor, 0.1f) && lastSampleNear(blocks->live, 0.0f)))
            return false;
    }
    const audio::VoiceChainInputs effects = routingInputs(*blocks, 3);
    chain->applySettings(settings);
    processRoutingBlocks(*chain, *blocks, effects, kRoutingRunBlocks);
    const std::vector<float> liveBefore = blocks->live;
    settings.previewLive = true;
    chain->applySettings(settings);
    processRoutingBlocks(*chain, *blocks, effects, 1);
    if (!check(blocks->monitor == blocks->live && blocks->live == liveBefore))
        return false;
    settings.previewLive = false;
    chain->applySettings(settings);
    processRoutingBlocks(*chain, *blocks, effects, 1);
    return check(lastSampleNear(blocks->monitor, 0.1f) && blocks->live == liveBefore);
}

} // namespace zolv::engine::contracts
