/*
 * Mixes the clips held in the effect slots into the blocks of the current render call, and applies
 * the commands that start and stop them. Samples come from memory or a reader, get a gain and a
 * fade, and land in the limiter side block, in the shared effects block with its two sends, or in
 * the slot's own block under a source key. The graph code queues those slot blocks by
 * slotSourceKeys, so the slots have to be rendered before it runs.
 */
#include "core/audio/engine/commands/command_handlers.h"
#include "core/audio/engine/block/effect_stream_reader.h"

#include <algorithm>
#include <cstring>

namespace zolv::engine {

namespace {

// A null latch counts as not muted. The byte is read through atomic_ref because another thread may
// change it meanwhile.
bool safetyMuted(const std::uint8_t *latch)
{
    return latch && std::atomic_ref<const std::uint8_t>(*latch).load() != 0;
}

// The clip envelope at the left sample's position: the fade-in measured from the loop start, the
// fade-out towards the end, whichever is smaller (integer halving to frames, then float division).
float envelopeAt(const EffectSlot &slot)
{
    float fadeIn = 1.0f;
    if (slot.fadeInFrames != 0)
        fadeIn = std::min(1.0f, float((slot.position - slot.loopStart) / 2) / float(slot.fadeInFrames));
    if (slot.fadeOutFrames == 0)
        return fadeIn;
    // Position must be below end here. With end at 1000 the last frame starts at 998 and gives
    // (1000 - 998 - 1) / 2 = 0, so a fade-out ends in exact silence.
    const float fadeOut = float((slot.end - slot.position - 1) / 2) / float(slot.fadeOutFrames);
    return fadeOut < fadeIn ? fadeOut : fadeIn;
}

} // namespace

void WasapiAudio::Data::renderEffectSlots(std::uint32_t frames)
{
    frames = std::min(frames, kMaxBlockFrames);
    if (frames != 0)
        for (StereoBlock *block : {&effectsBlock, &voiceChainBlockA, &voiceChainBlockB, &limiterSideBlock})
            clearFrames(*block, frames);
    slotSourceKeys.fill(0);

    for (std::size_t i = 0; i < effectSlots.size(); ++i) {
        EffectSlot &slot = effectSlots[i];
        StereoBlock &slotBlock = effectSlotBlocks[i];
        std::uint32_t &written = effectSlotWrittenFrames[i];
        // The mark tells how far the slot block was filled. After 480 written frames, a block of
        // 256 clears just the first 256 and keeps the mark, so that a longer block later clears
        // the rest.
        if (written != 0) {
            clearFrames(slotBlock, frames);
            if (written <= frames)
                written = 0;
        }
        if (slot.active != 1)
            continue;
        // Set before rendering, so a clip that ends within this block still has its last frames
        // queued for its source.
        slotSourceKeys[i] = slot.preview ? 0 : slot.targetSourceId;
        if (frames == 0)
            continue;
        written = std::max(written, frames);

        if (slot.reader) {
            const std::uint64_t left = slot.position < slot.end ? (slot.end - slot.position) / 2 : 0;
            // A looping slot asks for the whole block and leaves the wrap to the reader. Without a
            // loop, 100 frames left of a 256-frame block reads 100, and the loop below retires the
            // slot at frame 100.
            const auto wanted = slot.loop ? frames : std::uint32_t(std::min<std::uint64_t>(frames, left));
            if (wanted != 0 && !slot.reader->read(slotBlock.data(), wanted)) {
                retireObject(slot);
                continue;
            }
        }
        const bool streamed = slot.reader != nullptr;
        for (std::uint32_t k = 0; k < frames; ++k) {
            if (slot.position >= slot.end) {
                if (!slot.loop) {
                    retireObject(slot);
                    break;
                }
                // This also restarts the fade-in, which envelopeAt measures from loopStart.
                slot.position = slot.loopStart;
            }
            const float scale = slot.gain * envelopeAt(slot);
            const float leftValue = (streamed ? slotBlock[2 * k] : slot.pcm[slot.position]) * scale;
            ++slot.position;
            const float rightValue = (streamed ? slotBlock[2 * k + 1] : slot.pcm[slot.position]) * scale;
            ++slot.position;

            if (slot.preview) {
                limiterSideBlock[2 * k] += leftValue;
                limiterSideBlock[2 * k + 1] += rightValue;
            } else if (slot.targetSourceId == 0) {
                effectsBlock[2 * k] += leftValue;
                effectsBlock[2 * k + 1] += rightValue;
                voiceChainBlockA[2 * k] += slot.sendGainA * leftValue;
                voiceChainBlockA[2 * k + 1] += slot.sendGainA * rightValue;
                voiceChainBlockB[2 * k] += slot.sendGainB * leftValue;
                voiceChainBlockB[2 * k + 1] += slot.sendGainB * rightValue;
            } else {
                slotBlock[2 * k] = leftValue;
                slotBlock[2 * k + 1] = rightValue;
                continue;
            }
            // A reader leaves raw samples in the slot block, so they are wiped once mixed
            // elsewhere.
            slotBlock[2 * k] = 0.0f;
            slotBlock[2 * k + 1] = 0.0f;
        }
    }
}

void WasapiAudio::Data::publishActiveSlotMask()
{
    std::uint64_t cueMask = 0;
    std::uint8_t slotMask = 0;
    for (std::size_t k = 0; k < effectSlots.size(); ++k) {
        const EffectSlot &slot = effectSlots[k];
        if (slot.active != 1)
            continue;
        slotMask |= std::uint8_t(1u << k);
        // Each cue has two bits, the upper one for a preview: cue 3 sets bit 6 or 7, and cue 31
        // reaches bit 63, the last that fits.
        if (slot.cueIndex >= 0 && slot.cueIndex <= 31)
            cueMask |= std::uint64_t(1) << (2 * slot.cueIndex + (slot.preview & 1));
    }
    playingCueMask.exchange(cueMask);
    occupiedSlotMask.exchange(slotMask);
}

namespace commands {

void applyEffectSlotCommand(Data &data, const ControlCommand &command)
{
    switch (command.kind) {
    case CommandPlayEffect: {
        if (safetyMuted(data.safetyMuteLatch)) {
            // Not played: the clip goes straight back to be freed.
            EffectSlot refused = command.effectSlot;
            data.retireObject(refused);
            return;
        }
        if (command.effectSlot.exclusive == 1)
            for (EffectSlot &slot : data.effectSlots)
                if (slot.preview == 0)
                    data.retireObject(slot);
        EffectSlot &target = data.effectSlots[std::size_t(command.slotIndex)];
        // The old clip must be retired before the assignment overwrites the slot's hold on it.
        data.retireObject(target);
        target = command.effectSlot;
        return;
    }
    case CommandStopEffectSlot:
        for (EffectSlot &slot : data.effectSlots)
            if (slot.cueIndex == command.cueIndex && slot.preview == command.option)
                data.retireObject(slot);
        if (command.option != 0)
            resetMonitorStage(data);
        return;
    case CommandStopAllEffects:
        for (EffectSlot &slot : data.effectSlots)
            data.retireObject(slot);
        resetMonitorStage(data);
        return;
    default:
        return;
    }
}

} // namespace commands

} // namespace zolv::engine
