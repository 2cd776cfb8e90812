#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/engine_data.h"

#include <array>
#include <cstdint>
#include <cstdio>

// Group 1, the pre-check the runner calls first: the effect slots' playback contract through the
// engine's own applier and slot render, without devices or the engine thread. An exclusive play
// retires every normal slot at its command boundary while a preview plays on; a preview sounds only
// on the monitor's side block; a slot without a target feeds the effects block and both voice-chain
// blocks at their send gains; a targeted slot writes its own block at its gain and publishes its
// source; a slot can stream from a reader. Its failure line is its own, and the runner adds none.

namespace zolv::engine::selftest {

namespace effect_playback {

constexpr std::uint64_t kControlEpoch = 1;
constexpr std::uint64_t kClipSamples = 2048;
constexpr std::uint64_t kStreamSamples = 96000;
constexpr std::uint64_t kTargetSource = 123;
constexpr std::uint32_t kRenderFrames = 128;

enum Check {
    kRingFull = 101,
    kFirstBlock = 102,
    kExclusiveBoundary = 103,
    kPreviewStream = 104,
    kNormalStream = 105,
    kTargetedStream = 106,
};

bool cueFailedAt(int check)
{
    std::fflush(stdout);
    std::fprintf(stderr, "native cue PCM contract failed at %d\n", check);
    std::fflush(stderr);
    return false;
}

bool expectCue(bool holds, int check)
{
    return holds || cueFailedAt(check);
}

// A reader that always has 0.25 on both channels.
class ConstantStream final : public EffectStreamReader {
public:
    bool read(float *block, std::uint32_t frames) override
    {
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            block[i] = 0.25f;
        return true;
    }
    bool canRead(std::uint32_t) const override { return true; }
    std::int64_t totalSamples() const override { return std::int64_t(kStreamSamples); }
    bool failed() const override { return false; }
};

struct StereoClip {
    StereoClip(float left, float right)
    {
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            samples[i] = left;
            samples[i + 1] = right;
        }
    }
    std::array<float, 2 * kMaxBlockFrames> samples{};
};

// The check's engine data on a privacy byte of 0 (clips allowed); stopped and freed on every exit.
struct CueEngine {
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    ConstantStream stream;

    ~CueEngine()
    {
        for (EffectSlot &slot : data->effectSlots)
            data->retireObject(slot);
    }

    // A play command posted straight into the control ring (the play call's checks bypassed).
    bool post(std::uint64_t sequence, std::int32_t slot, const StereoClip &clip, bool exclusive, bool preview)
    {
        ControlCommand command;
        command.kind = CommandPlayEffect;
        command.epoch = kControlEpoch;
        command.sequence = sequence;
        command.slotIndex = slot;
        command.effectSlot.cueIndex = slot;
        command.effectSlot.pcm = clip.samples.data();
        command.effectSlot.end = kClipSamples;
        command.effectSlot.active = 1;
        command.effectSlot.exclusive = exclusive ? 1 : 0;
        command.effectSlot.preview = preview ? 1 : 0;
        return expectCue(data->commandRing.push(command), kRingFull);
    }

    void applyAndRender()
    {
        data->applyControlCommands();
        data->renderEffectSlots(kRenderFrames);
    }

    float effects(std::size_t i) const { return data->effectsBlock[i]; }
    float preview(std::size_t i) const { return data->limiterSideBlock[i]; }
    float slotBlock(std::size_t slot) const { return data->effectSlotBlocks[slot][0]; }
};

bool exclusivePlayReplacesAtTheBoundary(CueEngine &engine)
{
    const StereoClip first(0.125f, -0.25f);
    const StereoClip second(-0.375f, 0.5f);
    const StereoClip preview(0.0625f, 0.0625f);
    WasapiAudio::Data &data = *engine.data;
    data.appliedGeneration.store(kControlEpoch);
    if (!engine.post(1, 0, first, true, false) || !engine.post(2, 1, preview, false, true))
        return false;
    engine.applyAndRender();
    if (!expectCue(engine.effects(0) == 0.125f && engine.effects(1) == -0.25f && engine.preview(0) == 0.0625f,
                   kFirstBlock))
        return false;

    if (!engine.post(3, 2, second, true, false))
        return false;
    engine.applyAndRender();
    const bool boundary = data.appliedSequence.load() == 3 && data.effectSlots[0].active == 0
                          && data.effectSlots[1].active == 1 && data.effectSlots[2].active == 1
                          && engine.effects(0) == -0.375f && engine.effects(1) == 0.5f
                          && data.voiceChainBlockA[0] == -0.375f && data.voiceChainBlockB[1] == 0.5f
                          && engine.preview(0) == 0.0625f;
    if (!expectCue(boundary, kExclusiveBoundary))
        return false;
    std::printf("PASS native Play owner replaces all normal cues at one command boundary; first next-block PCM "
                "L=%.6f R=%.6f, independent preview=%.6f\n",
                -0.375, 0.5, 0.0625);
    return true;
}

bool streamedSlotStaysOutsideTheSources(CueEngine &engine)
{
    WasapiAudio::Data &data = *engine.data;
    for (EffectSlot &slot : data.effectSlots)
        data.retireObject(slot);
    EffectSlot &slot = data.effectSlots[0];
    slot.reader = &engine.stream;
    slot.end = kStreamSamples;
    slot.active = 1;
    slot.preview = 1;
    slot.gain = 0.5f;
    data.renderEffectSlots(kRenderFrames);
    if (!expectCue(engine.preview(0) == 0.125f && engine.effects(0) == 0.0f && data.voiceChainBlockB[0] == 0.0f
                       && engine.slotBlock(0) == 0.0f && data.slotSourceKeys[0] == 0,
                   kPreviewStream))
        return false;

    slot.preview = 0;
    data.renderEffectSlots(kRenderFrames);
    if (!expectCue(engine.effects(0) == 0.125f && engine.slotBlock(0) == 0.0f, kNormalStream))
        return false;

    slot.targetSourceId = kTargetSource;
    data.renderEffectSlots(kRenderFrames);
    if (!expectCue(engine.effects(0) == 0.0f && engine.slotBlock(0) == 0.125f
                       && data.slotSourceKeys[0] == kTargetSource,
                   kTargetedStream))
        return false;
    data.retireObject(slot);
    std::puts("PASS native streamed cue preview and legacy PCM stay outside formal source buffers; routed source "
              "uses actual cue gain");
    return true;
}

} // namespace effect_playback

bool runEffectPlaybackPreCheck(RunnerFixtures &)
{
    using namespace effect_playback;
    CueEngine engine;
    return exclusivePlayReplacesAtTheBoundary(engine) && streamedSlotStaysOutsideTheSources(engine);
}

} // namespace zolv::engine::selftest
