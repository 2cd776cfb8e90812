/*
 * Delays a send's block through a ring buffer, applies ducking or silence, and adds the result to
 * its mix. While the delay changes, each output frame is a blend of two read positions, current
 * and destination, and the weight comes from a changer follow, a hold follow or a plain crossfade,
 * in that order of precedence. Once current, destination and target delay agree, a faster copy
 * loop takes over. addSendContribution serves a listener who must not hear certain sources: it
 * adds either the finished send output or a fresh sum of the sources that remain.
 */
#include "core/audio/graph/process/block_steps.h"

#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/block_levels.h"

#include <algorithm>

namespace zolv::session::graph {

namespace {

// The crossfade position of a send following a voice changer's switch: it waits out the
// countdown at the stored position, then replays the changer's from -> to (-> next) crossfade.
float changerFollowPosition(SendStage &send, std::uint32_t length, bool &ends)
{
    ChangerFollow &follow = send.changerFollow;
    if (follow.countdown > 0) {
        --follow.countdown;
        return follow.storedPosition;
    }
    // Ending is signalled one frame after the last crossfade has arrived, and the stored position
    // is repeated for that frame.
    if (!follow.pending) {
        ends = true;
        return follow.storedPosition;
    }
    float position = follow.from;
    if (follow.step > 0) {
        // The step counts frames, so with a length of 480 and step 240 x is 0.5. The casts to int
        // in the next statement keep the difference signed when the fade runs downwards.
        const float x = std::min(1.0f, float(follow.step) / float(length));
        position = float(follow.from) + float(int(follow.to) - int(follow.from)) * smootherStep(x);
    }
    if (follow.step >= length) {
        position = follow.to;
        // A further switch starts from the position just reached: the next frame has step 0 and
        // returns from, which equals the old to, so there is no jump.
        if (follow.next != follow.to) {
            follow.from = follow.to;
            follow.to = follow.next;
            follow.step = 0;
        } else {
            follow.pending = false;
        }
    } else {
        ++follow.step;
    }
    follow.storedPosition = position;
    return position;
}

// The crossfade position of a send following a channel hold: it fades to the new delay while
// the hold runs, then waits out the hold countdown and fades again.
float holdFollowPosition(SendStage &send, std::uint32_t length, bool &settleCurrent, bool &ends)
{
    HoldFollow &follow = send.holdFollow;
    // The countdown also runs during the first fade. With a length of 480, a countdown of 1000 and
    // the counter starting at 0, the fade takes 481 frames and 519 frames of waiting remain.
    if (follow.holdCountdown > 0 && follow.holding)
        --follow.holdCountdown;
    if (follow.holding) {
        const float position = smoothstep(std::min(1.0f, float(follow.counter) / float(length)));
        if (++follow.counter > length) {
            // Position 1 has just been returned, so the destination is what sounds. The caller
            // makes it the current delay after this frame, and the 0 returned while waiting then
            // means that same delay.
            settleCurrent = true;
            follow.holding = false;
        }
        return position;
    }
    if (follow.holdCountdown > 0) {
        --follow.holdCountdown;
        return 0.0f;
    }
    const float position = smoothstep(std::min(1.0f, float(follow.secondCounter) / float(length)));
    if (++follow.secondCounter > length)
        ends = true;
    return position;
}

} // namespace

// The ring's write index and history carry over between calls, so blocks must arrive in order.
// Without a delay line the block passes undelayed, but it is still ducked, mixed and measured.
// When ducking applies, mix.gainTrack must already hold this block's gains.
LevelQuartet delaySendIntoMix(BlockContext &context, SendStage &send, bool duckTarget, bool silenced, MixStage &mix)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    float *block = send.output.data();
    const std::uint64_t capacity = send.delayLine.size() / 2;
    // At least 1, because the length is a divisor in every kind of fade.
    const auto length = static_cast<std::uint32_t>(std::max(1, graph.sampleRate / kChangerCrossfadeDivisor));

    if (capacity > 0) {
        float *line = send.delayLine.data();
        auto read = [&](std::int64_t delay, int side) {
            // The newest frame is written before reading, so delay 0 returns the current frame and
            // capacity - 1 the oldest. With capacity 1000, write index 10 and delay 30 the index
            // is 10 + 1000 - 30 = 980.
            const std::uint64_t back = std::uint64_t(std::clamp<std::int64_t>(delay, 0, std::int64_t(capacity) - 1));
            const std::uint64_t index = send.writeIndex >= back ? send.writeIndex - back : send.writeIndex + capacity - back;
            return line[2 * index + std::uint64_t(side)];
        };
        std::uint64_t j = 0;
        while (j < frames) {
            // Tested again for each frame on the slow path, so the fast copy can take over in the
            // middle of a block as soon as a fade ends.
            const bool transitional = send.changerFollow.active || send.holdFollow.active
                || send.crossfadeRemaining > 0 || send.currentDelay != send.targetDelay
                || send.destinationDelay != send.targetDelay;
            if (!transitional) {
                // A steady delay: copy through the ring up to its end or the block's.
                const std::uint64_t back = std::uint64_t(std::clamp<std::int64_t>(send.targetDelay, 0,
                                                                                 std::int64_t(capacity) - 1));
                std::uint64_t readIndex = send.writeIndex >= back ? send.writeIndex - back
                                                                  : send.writeIndex + capacity - back;
                // The run stops at the ring's end, so the write index needs no wrap test inside
                // the loop; the read index may still wrap there.
                const std::uint64_t run = std::min(frames - j, capacity - send.writeIndex);
                for (std::uint64_t k = 0; k < run; ++k, ++j) {
                    // The frame goes into the ring before the read, because with delay 0 both
                    // indexes are the same. Going frame by frame also lets a delay shorter than
                    // the run read frames stored earlier in it.
                    line[2 * send.writeIndex] = block[2 * j];
                    line[2 * send.writeIndex + 1] = block[2 * j + 1];
                    block[2 * j] = line[2 * readIndex];
                    block[2 * j + 1] = line[2 * readIndex + 1];
                    ++send.writeIndex;
                    readIndex = readIndex + 1 == capacity ? 0 : readIndex + 1;
                }
                if (send.writeIndex == capacity)
                    send.writeIndex = 0;
                send.historyFrames = std::min(send.historyFrames + run, capacity - 1);
                continue;
            }
            line[2 * send.writeIndex] = block[2 * j];
            line[2 * send.writeIndex + 1] = block[2 * j + 1];
            float position = 1.0f;
            bool settleCurrent = false;
            bool ends = false;
            if (send.changerFollow.active) {
                position = changerFollowPosition(send, length, ends);
            } else if (send.holdFollow.active) {
                position = holdFollowPosition(send, length, settleCurrent, ends);
            } else {
                // A longer delay waits until the line holds enough history.
                if (send.crossfadeRemaining == 0 && send.targetDelay != send.destinationDelay
                    && send.historyFrames >= std::uint64_t(std::max<std::int64_t>(send.targetDelay, 0))) {
                    // The old destination is what currently sounds, so it has to be saved as the
                    // current delay before it is replaced. A target that changes during a
                    // crossfade waits until that crossfade is over.
                    send.currentDelay = send.destinationDelay;
                    send.destinationDelay = send.targetDelay;
                    send.crossfadeRemaining = std::int32_t(length);
                }
                if (send.crossfadeRemaining > 0)
                    position = float(std::int64_t(length) - send.crossfadeRemaining + 1) / float(length);
            }
            for (int side = 0; side < 2; ++side) {
                const float from = read(send.currentDelay, side);
                const float to = read(send.destinationDelay, side);
                block[2 * j + std::uint64_t(side)] = from + (to - from) * position;
            }
            // These updates come after both sides have been read, so they take effect from the
            // next frame.
            if (settleCurrent) {
                send.currentDelay = send.destinationDelay;
                send.destinationDelay = send.targetDelay;
            }
            if (ends) {
                send.changerFollow.active = false;
                send.holdFollow.active = false;
                send.currentDelay = send.destinationDelay = send.targetDelay;
            }
            send.writeIndex = send.writeIndex + 1 == capacity ? 0 : send.writeIndex + 1;
            // Capped at the longest delay that read can reach.
            send.historyFrames = std::min(send.historyFrames + 1, capacity - 1);
            if (send.crossfadeRemaining > 0 && --send.crossfadeRemaining == 0)
                send.currentDelay = send.destinationDelay; // the crossfade has arrived
            ++j;
        }
    }

    float *mixBlock = mix.output.data();
    LevelAccumulator levels;
    for (std::uint64_t j = 0; j < frames; ++j) {
        // Silence takes precedence over ducking.
        const float duck = silenced ? 0.0f : duckTarget ? mix.gainTrack[j] : 1.0f;
        const float left = block[2 * j] * duck;
        const float right = block[2 * j + 1] * duck;
        // Written back so that send.output holds the delayed and ducked signal, which
        // addSendContribution reads.
        block[2 * j] = left;
        block[2 * j + 1] = right;
        mixBlock[2 * j] += left;
        mixBlock[2 * j + 1] += right;
        levels.add(left, right);
    }
    return levels.levels(frames);
}

// Adds to destination without clearing it. The mask has one bit per source index, and a set bit
// leaves that source out.
void addSendContribution(BlockContext &context, std::size_t sendIndex, std::uint64_t mask, float *destination,
                         float gain)
{
    SessionGraph::Impl &graph = context.graph;
    const SendStage &send = graph.sends[sendIndex];
    const GraphSend &sendEntry = graph.spec.sends[sendIndex];
    const ChannelStage &channel = graph.channels[send.channelIndex];
    const GraphChannel &channelEntry = graph.spec.channels[send.channelIndex];
    const MixStage &mix = graph.mixes[send.mixIndex];
    const GraphMix &mixEntry = graph.spec.mixes[send.mixIndex];
    const std::uint64_t frames = context.frames;

    // With mask 0b100 and a channel fed by sources 0 and 2 this becomes true, and only source 0 is
    // added below. If the channel carries no masked source, its processed output can be used as it
    // is.
    bool carriesMasked = false;
    for (std::uint64_t index : channel.sourceIndexes)
        carriesMasked = carriesMasked || (index < 64 && (mask >> index) & 1u);
    // The sources are summed afresh only while nothing on the path mutes, holds or disables the
    // signal; otherwise the send's own output is used, which already reflects that state.
    const bool raw = mask != 0 && !mixEntry.muted && mixEntry.gain > 0.0f && !sendEntry.disabled
        && sendEntry.gain > 0.0f && !channelEntry.muted && channelEntry.gain > 0.0f && carriesMasked && !channel.hold
        && !channel.mute && !send.hold && !send.mute;
    if (!raw) {
        for (std::uint64_t i = 0; i < 2 * frames; ++i)
            destination[i] += send.output[i] * gain;
        return;
    }
    // The channel's remaining sources, raw: without the channel's or the send's effects.
    for (std::uint64_t index : channel.sourceIndexes) {
        if (index >= graph.spec.sources.size() || ((mask >> index) & 1u) || !graph.sourceSamples[index])
            continue;
        // Under an applied microphone mute, live sources stay out of the raw sum too.
        if (graph.appliedMicMute && graph.sourceLive[index])
            continue;
        const float *samples = graph.sourceSamples[index];
        for (std::uint64_t j = 0; j < frames; ++j) {
            const float duck = sendEntry.duckTarget ? mix.gainTrack[j] : 1.0f;
            // The channel and send gains are constant over the block, while the duck gain follows
            // the mix frame by frame. These factors are needed here because the raw samples bypass
            // the processing that normally applies them.
            const float scale = gain * channel.currentGain * send.currentGain * duck;
            for (int side = 0; side < 2; ++side) {
                const float sample = std::clamp(sanitizeSample(samples[2 * j + side], kChainOutputLimit),
                                                -kSourceSampleLimit, kSourceSampleLimit);
                destination[2 * j + std::uint64_t(side)] += sample * scale;
            }
        }
    }
}

} // namespace zolv::session::graph
