/*
 * Turns one block of inputs into the bus mixes and the dry microphone. Without an audition, the
 * block runs in chunks: the strips leave their results in the strip chunks and the microphone
 * scratch, then the buses mix from these before the next chunk overwrites them. With an audition,
 * a per-frame path does the same work one frame at a time, on the same bus states, sums and
 * meters, so a change to the arithmetic of one path belongs in the other too. Buses run in rising
 * order because a later one may reuse an earlier one's strip, duck run or output.
 */
#include "core/audio/voice/voice_chain.h"

#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::audio {

namespace {

using Pair = std::array<float, 2>;
using session::MixTargetSettings;
using session::VoiceChainSettings;

float boundedInput(float x) noexcept
{
    // The finite test has to come before the clamp: comparisons with NaN are false, so std::clamp
    // would hand a NaN on to the smoothed states. An infinity becomes 0, not the limit, while 8.5
    // becomes 8 and -20 becomes -8.
    return std::isfinite(x) ? std::clamp(x, -kVoiceChainInputLimit, kVoiceChainInputLimit) : 0.0f;
}

[[gnu::always_inline]] inline Pair readInput(const float* buffer, std::uint64_t frame) noexcept
{
    // A missing buffer reads as a silent pair, so callers can read any source at any frame without
    // testing it first.
    if (!buffer)
        return {};
    return {boundedInput(buffer[2 * frame]), boundedInput(buffer[2 * frame + 1])};
}

[[gnu::always_inline]] inline void writeOutput(float* buffer, std::uint64_t frame, const Pair& pair) noexcept
{
    for (int c = 0; c < 2; ++c) {
        const float x = pair[c];
        // Clamping alone would let a NaN through to the output. An infinite sample becomes silence
        // and not a full-scale peak.
        buffer[2 * frame + c] = std::isfinite(x) ? std::clamp(x, -kVoiceChainOutputLimit, kVoiceChainOutputLimit) : 0.0f;
    }
}

// The interleaved samples [start, start + count) of an output written as writeOutput writes them,
// in one loop over samples.
void writeOutputs(float* buffer, std::uint64_t start, const float* pairs, std::uint64_t count, bool muted) noexcept
{
    // Here start counts frames of the block and the buffer holds two samples per frame, so start
    // 64 writes from sample 128. The pairs are indexed from the chunk's own beginning.
    float* to = buffer + 2 * start;
    for (std::uint64_t k = 0; k < 2 * count; ++k) {
        // The mute is applied again at this point because pairs comes from the limiters, whose
        // delay may still be handing out frames mixed before the mute.
        const float x = muted ? 0.0f : pairs[k];
        to[k] = std::isfinite(x) ? std::clamp(x, -kVoiceChainOutputLimit, kVoiceChainOutputLimit) : 0.0f;
    }
}

// One source's pairs over a chunk as the frame loop forms them: off gives zeros; otherwise each
// read (zeros for a missing buffer) times the frame's gain.
template <typename GainAt>
[[gnu::always_inline]] inline void sourcePairs(float* to, const float* input, std::uint64_t start, std::uint64_t count,
                                               bool off, GainAt gainAt) noexcept
{
    if (off) {
        std::fill(to, to + 2 * count, 0.0f);
        return;
    }
    // A missing buffer is still multiplied by the gain instead of being filled with zeros, as the
    // gliding loop does when it scales an empty pair. Both forms then agree down to the sign of
    // zero.
    for (std::uint64_t j = 0; j < count; ++j) {
        const float gain = gainAt(j);
        for (int c = 0; c < 2; ++c)
            to[2 * j + c] = (input ? boundedInput(input[2 * (start + j) + c]) : 0.0f) * gain;
    }
}

Pair scaled(const Pair& pair, float gain) noexcept
{
    return {pair[0] * gain, pair[1] * gain};
}

const float* effectsInput(const VoiceChainInputs& inputs, int bus) noexcept
{
    return inputs.busEffects[bus] ? inputs.busEffects[bus] : inputs.sharedEffects;
}

// The dry microphone is not a mix: it keeps the input's ±8 range.
void writeDry(float* buffer, std::uint64_t frame, const Pair& pair) noexcept
{
    buffer[2 * frame] = pair[0];
    buffer[2 * frame + 1] = pair[1];
}

// The bit of a source whose input buffer is missing (the source is silent for the whole block).
unsigned absentBit(VoiceChainSource source, const float* input) noexcept
{
    // With music (1) and system (2) missing, the combined mask is 2 | 4 = 6. The microphone gets
    // no bit from process, so its source meter also runs over silence.
    return input ? 0u : 1u << source;
}

// Accepts null because the buffer of bus 3 is optional.
void zeroFrames(float* buffer, std::uint64_t frames) noexcept
{
    if (buffer)
        std::fill(buffer, buffer + 2 * frames, 0.0f);
}

// Whether no frame of the interleaved pairs has a sample peak over its ceiling (the sample-peak
// limiter's test, without an early exit so that it vectorises).
bool withinCeiling(const float* pairs, const float* ceiling, std::uint64_t count) noexcept
{
    // A sample exactly at its ceiling is not over it. Both channels are tested together, as the
    // larger magnitude decides for the pair.
    bool over = false;
    for (std::uint64_t j = 0; j < count; ++j)
        over |= std::max(std::fabs(pairs[2 * j]), std::fabs(pairs[2 * j + 1])) > ceiling[j];
    return !over;
}

} // namespace

// The stages after the mixing depend on their order: the output meters need the finished buffers,
// the meters are completed after the strips' remaining work, and the output mute comes last so
// that the meters still see the signal.
void VoiceChain::process(const VoiceChainInputs& inputs, float* bus0, float* bus1, float* bus2, float* dry,
                         std::uint64_t frames, float* bus3) noexcept
{
    // Cleared before any of the early returns below, so a block that produces no mix reads as
    // empty meters and not as the levels of the block before.
    meters_ = {};
    sums_ = {};
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        // A count of 0 marks the capture as empty. Its buffers keep their old samples, so a reader
        // has to go by frameCount.
        captures_[b].frameCount = 0;
        clearStripMeters(buses_[b].strip);
    }
    // If one of these four is null, nothing is written to the others either, not even silence. Bus
    // 3 is left out of the test because it may be null.
    if (!bus0 || !bus1 || !bus2 || !dry)
        return;
    float* outputs[kVoiceChainBusCount] = {bus0, bus1, bus2, bus3};
    // Silences the buffers without running a strip, duck envelope or limiter, so their signal
    // state stands still here until the latch is released.
    if (settings_.emergency) {
        for (float* output : outputs)
            zeroFrames(output, frames);
        zeroFrames(dry, frames);
        return;
    }
    // An empty block has to stop before finishMeters, which divides the sums of squares by the
    // frame count and would get NaN from 0 / 0.
    if (frames == 0)
        return;
    // A block of 480 frames gives a count of 480, one of 4096 gives 1024.
    for (VoiceChainCapture& capture : captures_)
        capture.frameCount = std::min(frames, kVoiceChainCaptureFrames);
    // Bus 2 never takes system playback.
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        absentSources_[b] = absentBit(VoiceChainSourceMusic, inputs.music)
            | absentBit(VoiceChainSourceSystem, b == kVoiceChainAppInputBus ? nullptr : inputs.system)
            | absentBit(VoiceChainSourceEffects, effectsInput(inputs, b));

    if (settings_.sidechainAudition == 0) {
        // The strips run a chunk at a time, each stage over the chunk; then the buses mix it.
        for (std::uint64_t start = 0; start < frames; start += kStripBlockFrames) {
            // The last chunk takes what is left, so count lies between 1 and kStripBlockFrames. If
            // a chunk were 64 frames, a block of 150 would run as 64, 64 and 22.
            const std::uint64_t count = std::min<std::uint64_t>(kStripBlockFrames, frames - start);
            // The two calls belong together: the strip results and the microphone scratch hold one
            // chunk, and the next runStripChunk overwrites them. The last argument is true just
            // for the chunk that reaches the end of the block.
            runStripChunk(inputs, start, count, start + count == frames);
            mixChunk(inputs, start, count, outputs, dry);
        }
    } else {
        // An audition taps a strip's detectors as each frame leaves them.
        for (std::uint64_t i = 0; i < frames; ++i)
            processFrame(inputs, i, outputs, dry);
    }
    // Measures the buffers as they stand now, after a live preview has replaced the monitor mix
    // but before the output mute zeroes them.
    meterOutputs(outputs, frames);
    completeHeldDenoiseFrames();
    // Reads the running strips' meters and voice probabilities, so it follows the held denoise
    // frames, which are still strip work.
    finishMeters(frames);

    // The whole chain has run by now, so envelopes, delays and meters stay current during an
    // output mute and the sound resumes in place when it ends. An emergency, in contrast, stops
    // the processing.
    if (settings_.outputMuted) {
        for (float* output : outputs)
            zeroFrames(output, frames);
        zeroFrames(dry, frames);
    }
}

// Works in three passes: it picks the buses whose strips run, denoises their input, then runs the
// rest of each strip over the chunk. The microphone scratch is filled on either denoising route,
// since mixChunk reads it as duck key and dry signal.
void VoiceChain::runStripChunk(const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                               bool lastChunk) noexcept
{
    const session::MixSettings& global = settings_;
    chunkStart_ = start;
    // Without this, a bus skipped below would keep its pointer from the chunk before and play that
    // voice again.
    chunkOf_ = {};
    std::array<bool, kVoiceChainBusCount> runs{};
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        if (b == kVoiceChainAppInputBus && !global.bus2OwnSettings)
            continue;
        // Nothing comes after the copy bus, so leaving the loop equals skipping it. Bus 2 above
        // has to use continue, because bus 3 may have settings of its own.
        if (b == kVoiceChainCopyBus && !global.bus3OwnSettings)
            break;
        const MixTargetSettings& target = effectiveTarget(b);
        // A muted bus does not run its strip at all: the strip's state stands still and the null
        // entry in chunkOf_ makes the voice zeros in the mix.
        if (global.micMuted || target.micMuted || target.muted)
            continue;
        // Relies on the monitor having been visited first in this loop. If the monitor's voice is
        // off, the following live bus takes its null as well.
        if (b == kVoiceChainLiveBus && liveStripFollows_)
            chunkOf_[b] = chunkOf_[kVoiceChainMonitorBus]; // its strip shares the monitor's
        else
            runs[b] = true, chunkOf_[b] = &stripChunks_[b];
    }

    // Ends as the bus number if exactly one strip runs, -1 if none does and -2 if several do. For
    // buses 0 and 3 it goes -1, 0, -2, and a third bus leaves it at -2.
    int onlyRunning = -1;
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        if (runs[b])
            onlyRunning = onlyRunning == -1 ? b : -2;
    if (onlyRunning >= 0) {
        // One strip alone denoises the chunk in one run.
        StripChunk& chunk = stripChunks_[onlyRunning];
        float* microphone = mixScratch_->microphone.data();
        const float* input = global.micMuted ? nullptr : inputs.mic;
        for (std::uint64_t k = 0; k < 2 * count; ++k)
            microphone[k] = input ? boundedInput(input[2 * start + k]) : 0.0f;
        // The strip works on separate channels, so the pairs are split here. The denoiser then
        // replaces left and right with its output, while the scratch keeps the microphone as it
        // was read.
        for (std::uint64_t j = 0; j < count; ++j) {
            chunk.left[j] = microphone[2 * j];
            chunk.right[j] = microphone[2 * j + 1];
        }
        processStripDenoiseRun(runningStrip(onlyRunning), effectiveTarget(onlyRunning).voice, chunk.left.data(),
                               chunk.right.data(), chunk.stageDry.data(), count, smoothing_, lastChunk);
    }
    // Else denoising frame by frame across the buses, as the engines follow the monitor's.
    for (std::uint64_t j = 0; j < count && onlyRunning < 0; ++j) {
        const Pair mic = global.micMuted ? Pair{} : readInput(inputs.mic, start + j);
        // This loop also runs when no strip does (onlyRunning is -1), because the duck envelopes
        // and the dry output still need the chunk's microphone.
        mixScratch_->microphone[2 * j] = mic[0];
        mixScratch_->microphone[2 * j + 1] = mic[1];
        for (int b = 0; b < kVoiceChainBusCount; ++b) {
            if (!runs[b])
                continue;
            VoiceChannelStrip& strip = runningStrip(b);
            StripChunk& chunk = stripChunks_[b];
            // Each bus starts from the microphone as read, not from the denoised pair of the bus
            // before it.
            Pair denoised = mic;
            processStripDenoise(strip, effectiveTarget(b).voice, denoised[0], denoised[1], smoothing_,
                                lastChunk && j + 1 == count);
            // Read after the denoise call, when it holds the dry pair in step with the output just
            // made. The module meter compares these two, and the dry output is later taken from
            // the stored copy.
            const Pair stageDry = strip.denoise.dryOut;
            recordStripMeter(strip, StripModuleDenoise, stageDry, denoised);
            chunk.left[j] = denoised[0];
            chunk.right[j] = denoised[1];
            chunk.stageDry[2 * j] = stageDry[0];
            chunk.stageDry[2 * j + 1] = stageDry[1];
        }
    }

    std::array<float, kVoiceChainBusCount> lowestCompressorGain{};
    // A gain of 1 means no reduction, so a bus whose strip does not run cannot lower its minimum.
    lowestCompressorGain.fill(1.0f);
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        if (!runs[b])
            continue;
        StripChunk& chunk = stripChunks_[b];
        StripBlockTaps taps;
        taps.eqInput = chunk.eqInput.data();
        taps.eqOutput = chunk.eqOutput.data();
        taps.deessBand = chunk.deessBand.data();
        // Limits the taps to the capture's 1024 frames: start 960 with count 128 gives min(128,
        // 64) = 64, and from start 1024 on it gives 0. The comparison has to come first, as the
        // unsigned subtraction would wrap past 1024.
        taps.captureFrames = start < kVoiceChainCaptureFrames ? std::min(count, kVoiceChainCaptureFrames - start) : 0;
        taps.lowestCompressorGain = &lowestCompressorGain[b];
        processStripBlock(runningStrip(b), effectiveTarget(b).voice, chunk.left.data(), chunk.right.data(), count,
                          sampleRate_, smoothing_, taps);
    }
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        if (!chunkOf_[b])
            continue;
        // A live bus that follows points at the monitor's chunk, so it takes the monitor's lowest
        // gain; its own entry is still 1 and would show no reduction. Keeping the minimum over the
        // chunks turns 0.8 and then 0.6 into 0.6 for the block.
        const int ran = chunkOf_[b] == &stripChunks_[kVoiceChainMonitorBus] ? kVoiceChainMonitorBus : b;
        sums_[b].lowestCompressorGain = std::min(sums_[b].lowestCompressorGain, lowestCompressorGain[ran]);
    }
}

// Writes the dry output, mixes the buses in rising order and lets the live preview replace the
// monitor last. The copy bus and the preview both read the live output, so the live bus has to be
// mixed before either.
void VoiceChain::mixChunk(const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                          float* outputs[kVoiceChainBusCount], float* dry) noexcept
{
    const session::MixSettings& global = settings_;
    // The dry microphone, or the dry bus's delayed pairs in step with its processed voice.
    const int dryBus = global.bus3OwnSettings ? kVoiceChainCopyBus : kVoiceChainLiveBus;
    const StripChunk* dryChunk = chunkOf_[dryBus];
    const bool dryMuted = effectiveTarget(dryBus).micMuted;
    const float* microphone = mixScratch_->microphone.data();
    duckRun_.bus = -1; // the keys are the new chunk's
    for (std::uint64_t j = 0; j < count; ++j) {
        // There are three cases: a voice that runs gives its delayed dry pairs, a muted bus
        // microphone gives zeros, and a bus muted as a whole still passes the microphone as read.
        // Under the global microphone mute the scratch already holds zeros.
        const Pair pair = dryChunk ? Pair{dryChunk->stageDry[2 * j], dryChunk->stageDry[2 * j + 1]}
            : dryMuted             ? Pair{}
                                   : Pair{microphone[2 * j], microphone[2 * j + 1]};
        writeDry(dry, start + j, pair);
    }

    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        if (b == kVoiceChainAppInputBus && !global.bus2OwnSettings)
            continue; // the live bus derives it
        if (b == kVoiceChainCopyBus && !global.bus3OwnSettings) {
            // Copies the finished live samples of this chunk, already limited and clamped. Bus 3's
            // own levels and limiters do not run meanwhile.
            if (outputs[kVoiceChainCopyBus])
                std::copy(outputs[kVoiceChainLiveBus] + 2 * start, outputs[kVoiceChainLiveBus] + 2 * (start + count),
                          outputs[kVoiceChainCopyBus] + 2 * start);
            break;
        }
        mixBusChunk(b, inputs, start, count, outputs);
    }

    // The monitor has still been mixed in full above, so its levels, duck and limiters keep moving
    // during a preview. The monitor's own mute keeps its effect on the replaced signal.
    if (global.previewLive) {
        float* monitor = outputs[kVoiceChainMonitorBus];
        const float* live = outputs[kVoiceChainLiveBus];
        for (std::uint64_t k = 2 * start; k < 2 * (start + count); ++k)
            monitor[k] = global.monitor.muted ? 0.0f : live[k];
    }
}

// Takes one bus from strip results to written output: duck gains, level smoothing, sum, source
// meters, limiters, output and captures. For the live bus it also makes bus 2's mix along the way,
// unless that bus has its own settings.
void VoiceChain::mixBusChunk(int b, const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                             float* outputs[kVoiceChainBusCount]) noexcept
{
    const session::MixSettings& global = settings_;
    const MixTargetSettings& target = effectiveTarget(b);
    VoiceChainBusState& state = buses_[b];
    MixScratch& scratch = *mixScratch_;
    const StripChunk* chunk = chunkOf_[b];
    const bool derivesAppInput = b == kVoiceChainLiveBus && !global.bus2OwnSettings;

    // The key is the microphone before denoising; a bus's own mute does not release the duck.
    const bool duckSuppressed = global.micMuted || target.micMuted;
    if (!takeDuckRun(target, state.duck, duckSuppressed)) {
        // The update changes the envelope in place, so its starting state is saved first.
        // takeDuckRun needs both ends: the start to recognise an equal run, the end to hand on its
        // result.
        duckRun_.before = state.duck;
        updateDuckEnvelopeBlock(state.duck, target.duck, target.duckDetector, target.duckHysteresisDb,
                                scratch.microphone.data(), count, duckSuppressed, scratch.duck.data());
        duckRun_ = {b, duckRun_.before, state.duck, duckSuppressed};
    }

    float smoothedMic = state.smoothedMic, smoothedMusic = state.smoothedMusic, smoothedSystem = state.smoothedSystem;
    float smoothedEffects = state.smoothedEffects, smoothedMaster = state.smoothedMaster, ceiling = state.ceiling;
    const float systemTarget = b == kVoiceChainAppInputBus ? 0.0f : target.system;
    const bool systemOff = b == kVoiceChainAppInputBus || target.systemMuted;
    const float* effects = effectsInput(inputs, b);
    // Bus 2 may have an effects buffer of its own, so its effects are read separately even while
    // it derives from the live bus.
    const float* derivedEffects = effectsInput(inputs, kVoiceChainAppInputBus);
    const auto store = [](std::array<float, 2 * kStripBlockFrames>& to, std::uint64_t j, const Pair& pair) {
        to[2 * j] = pair[0];
        to[2 * j + 1] = pair[1];
    };
    // Only the sources that are present reach the meters.
    const unsigned absent = absentSources_[b];
    // The gliding loop leaves an absent source's scratch unwritten, holding old samples.
    // meterSourceChunk skips it by the same bits, so these tests have to agree with the mask.
    const bool meterMusic = !((absent >> VoiceChainSourceMusic) & 1u);
    const bool meterSystem = !((absent >> VoiceChainSourceSystem) & 1u);
    const bool meterEffects = !((absent >> VoiceChainSourceEffects) & 1u);
    const bool meterDerivedEffects = !((absentSources_[kVoiceChainAppInputBus] >> VoiceChainSourceEffects) & 1u);
    // With every level and the ceiling at rest the frames take them as constants.
    const float s = smoothing_;
    // One level still on its way sends the whole chunk to the gliding loop. A pending drop of the
    // ceiling is tested separately, because the gliding loop applies it as a jump and not as a
    // glide.
    const bool resting = smoothingRests(smoothedMic, target.mic, s) && smoothingRests(smoothedMusic, target.music, s)
        && smoothingRests(smoothedSystem, systemTarget, s) && smoothingRests(smoothedEffects, target.effects, s)
        && smoothingRests(smoothedMaster, target.master, s) && !(state.ceilingTarget < ceiling)
        && smoothingRests(ceiling, state.ceilingTarget, s);
    const auto mixGlidingFrames = [&]() {
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::uint64_t i = start + j;
            // The levels move before they are used, so the first frame after a change already
            // carries one step towards the new target.
            smoothTowardTarget(smoothedMic, target.mic, smoothing_);
            smoothTowardTarget(smoothedMusic, target.music, smoothing_);
            smoothTowardTarget(smoothedSystem, systemTarget, smoothing_);
            smoothTowardTarget(smoothedEffects, target.effects, smoothing_);
            smoothTowardTarget(smoothedMaster, target.master, smoothing_);
            // The ceiling falls at once and rises smoothly: from 0.95 to a target of 0.8 the very
            // first frame is held to 0.8, whereas the way back up is spread over many frames.
            if (state.ceilingTarget < ceiling)
                ceiling = state.ceilingTarget;
            else
                smoothTowardTarget(ceiling, state.ceilingTarget, smoothing_);
            scratch.ceiling[j] = ceiling;

            const float duck = static_cast<float>(scratch.duck[j]);
            const Pair voiceIn = chunk ? scaled(Pair{chunk->left[j], chunk->right[j]}, smoothedMic) : scaled(Pair{}, smoothedMic);
            // The duck multiplies the smoothed level: music at 0.8 with a duck gain of 0.25 enters
            // at 0.2, or stays at 0.8 if this bus does not duck its music.
            const Pair musicIn = target.musicMuted
                ? Pair{}
                : scaled(readInput(inputs.music, i), smoothedMusic * (target.duckMusic ? duck : 1.0f));
            const Pair systemIn = systemOff
                ? Pair{}
                : scaled(readInput(inputs.system, i), smoothedSystem * (target.duckSystem ? duck : 1.0f));
            const Pair effectsIn = target.effectsMuted ? Pair{} : scaled(readInput(effects, i), smoothedEffects);
            // Float sums depend on their order, so this order has to match the resting branch and
            // processFrame for equal results. System playback comes last, which makes bus 2's sum
            // the same one without its final term.
            Pair mix;
            for (int c = 0; c < 2; ++c)
                mix[c] = (((voiceIn[c] + musicIn[c]) + effectsIn[c]) + systemIn[c]) * smoothedMaster;
            store(scratch.voice, j, voiceIn);
            if (meterMusic)
                store(scratch.music, j, musicIn);
            if (meterSystem)
                store(scratch.system, j, systemIn);
            if (meterEffects)
                store(scratch.effects, j, effectsIn);
            // A muted bus zeroes the mix but not the stored sources, so its music, system and
            // effects meters keep reading.
            store(scratch.mix, j, target.muted ? Pair{} : mix);
            if (derivesAppInput) {
                // The derived bus uses the live bus's effects mute, effects level and master; just
                // the buffer is its own.
                const Pair effects2 = target.effectsMuted ? Pair{} : scaled(readInput(derivedEffects, i), smoothedEffects);
                Pair mix2;
                for (int c = 0; c < 2; ++c)
                    mix2[c] = ((voiceIn[c] + musicIn[c]) + effects2[c]) * smoothedMaster;
                if (meterDerivedEffects)
                    store(scratch.derivedEffects, j, effects2);
                store(scratch.derivedMix, j, target.muted ? Pair{} : mix2);
            }
        }
    };
    if (resting) {
        // Constant levels: each source over the chunk, then the sums, in loops over samples.
        for (std::uint64_t j = 0; j < count; ++j)
            scratch.ceiling[j] = ceiling;
        const auto constant = [](float gain) { return [gain](std::uint64_t) { return gain; }; };
        // The duck gain may still move from frame to frame while the levels rest, so it is read
        // per frame and multiplied with the constant level.
        const auto ducked = [&](float level, bool ducks) {
            return [&scratch, level, ducks](std::uint64_t j) {
                return level * (ducks ? static_cast<float>(scratch.duck[j]) : 1.0f);
            };
        };
        if (chunk) {
            for (std::uint64_t j = 0; j < count; ++j) {
                scratch.voice[2 * j] = chunk->left[j] * smoothedMic;
                scratch.voice[2 * j + 1] = chunk->right[j] * smoothedMic;
            }
        } else {
            sourcePairs(scratch.voice.data(), nullptr, start, count, false, constant(smoothedMic));
        }
        // Absent sources are filled as well: the sum below reads the four arrays without testing
        // them, and old samples from an earlier chunk would otherwise be mixed in.
        sourcePairs(scratch.music.data(), inputs.music, start, count, target.musicMuted,
                    ducked(smoothedMusic, target.duckMusic));
        sourcePairs(scratch.system.data(), inputs.system, start, count, systemOff,
                    ducked(smoothedSystem, target.duckSystem));
        sourcePairs(scratch.effects.data(), effects, start, count, target.effectsMuted, constant(smoothedEffects));
        const float* voice = scratch.voice.data();
        const float* music = scratch.music.data();
        const float* system = scratch.system.data();
        const float* effectsIn = scratch.effects.data();
        for (std::uint64_t k = 0; k < 2 * count; ++k)
            scratch.mix[k] = target.muted ? 0.0f : (((voice[k] + music[k]) + effectsIn[k]) + system[k]) * smoothedMaster;
        if (derivesAppInput) {
            sourcePairs(scratch.derivedEffects.data(), derivedEffects, start, count, target.effectsMuted,
                        constant(smoothedEffects));
            const float* effects2 = scratch.derivedEffects.data();
            for (std::uint64_t k = 0; k < 2 * count; ++k)
                scratch.derivedMix[k] = target.muted ? 0.0f : ((voice[k] + music[k]) + effects2[k]) * smoothedMaster;
        }
    } else {
        mixGlidingFrames();
    }
    // Stored back so that the next chunk, or processFrame once an audition starts, continues from
    // the last frame's levels without a step.
    state.smoothedMic = smoothedMic;
    state.smoothedMusic = smoothedMusic;
    state.smoothedSystem = smoothedSystem;
    state.smoothedEffects = smoothedEffects;
    state.smoothedMaster = smoothedMaster;
    state.ceiling = ceiling;

    const float* sources[kVoiceChainSourceCount] = {scratch.voice.data(), scratch.music.data(), scratch.system.data(),
                                                    scratch.effects.data()};
    // Metered ahead of the limiters, with level and duck applied but not the master, which enters
    // with the sum.
    meterSourceChunk(b, sources, count, absentSources_[b]);
    limitChunk(scratch.mix.data(), count, state.peakLimiterGain, state.truePeakLimiter, state, target.voice, sums_[b]);
    if (derivesAppInput) {
        // Bus 2's voice and music are the live bus's pairs, and both meters start at the block's
        // start: they read alike. Bus 2 never takes system playback: its meter skips the source.
        for (const VoiceChainSource shared : {VoiceChainSourceMic, VoiceChainSourceMusic}) {
            meters_[kVoiceChainAppInputBus].sources[shared] = meters_[b].sources[shared];
            sums_[kVoiceChainAppInputBus].sourceSquares[shared] = sums_[b].sourceSquares[shared];
        }
        // The null entries make meterSourceChunk skip the sources copied above, which would
        // otherwise be counted twice.
        const float* derived[kVoiceChainSourceCount] = {nullptr, nullptr, nullptr, scratch.derivedEffects.data()};
        meterSourceChunk(kVoiceChainAppInputBus, derived, count, absentSources_[kVoiceChainAppInputBus]);
        // Bus 2 needs a limiter gain and delay line of its own, since its mix has other peaks than
        // the live mix. Ceiling and release are shared with the live bus.
        limitChunk(scratch.derivedMix.data(), count, state.derivedPeakLimiterGain, state.derivedTruePeakLimiter, state,
                   target.voice, sums_[kVoiceChainAppInputBus]);
        writeOutputs(outputs[kVoiceChainAppInputBus], start, scratch.derivedMix.data(), count, target.muted);
    }
    // Bus 3 can have its own settings but no buffer. Its mix, meters and limiters have then run as
    // usual and just the writing is left out.
    if (outputs[b])
        writeOutputs(outputs[b], start, scratch.mix.data(), count, target.muted);

    if (start < kVoiceChainCaptureFrames) {
        const VoiceChannelStrip& strip = runningStrip(b);
        VoiceChainCapture& capture = captures_[b];
        const std::uint64_t captured = std::min(count, kVoiceChainCaptureFrames - start);
        for (std::uint64_t j = 0; j < captured; ++j) {
            const std::uint64_t i = start + j;
            for (int c = 0; c < 2; ++c) {
                // With the voice off there is no chunk, so the strip's last pair is repeated over
                // the captured frames.
                capture.eqInput[2 * i + c] = chunk ? chunk->eqInput[2 * j + c] : strip.eqInput[c];
                capture.eqOutput[2 * i + c] = chunk ? chunk->eqOutput[2 * j + c] : strip.eqOutput[c];
                capture.deessBand[2 * i + c] = chunk ? chunk->deessBand[2 * j + c] : strip.deesser.bandOutput[c];
            }
        }
    }
}

// An envelope run depends on its starting state, the duck settings, the suppression and the key,
// and the buses share one key per chunk. If the rest matches too, the result would be the same and
// is copied. Just the latest run can be reused, because the scratch holds a single set of gains.
bool VoiceChain::takeDuckRun(const MixTargetSettings& target, DuckEnvelope& envelope, bool suppressed) const noexcept
{
    if (duckRun_.bus < 0)
        return false;
    const MixTargetSettings& ran = effectiveTarget(duckRun_.bus);
    // The hysteresis is compared by its bits, so a NaN matches itself and the two signs of zero
    // count as different. A mismatch costs no more than another envelope run.
    if (ran.duck != target.duck || ran.duckDetector != target.duckDetector
        || std::memcmp(&ran.duckHysteresisDb, &target.duckHysteresisDb, sizeof(float)) != 0
        || duckRun_.suppressed != suppressed || !sameDuckEnvelope(envelope, duckRun_.before))
        return false;
    envelope = duckRun_.after; // the scratch still holds that run's gains
    return true;
}

// Runs the sample-peak limiter if it is the one chosen, then the true-peak stage in either case,
// because that stage may have to act as a plain delay. Expects at least one frame, as it reads the
// first ceiling.
void VoiceChain::limitChunk(float* mix, std::uint64_t count, float& peakGain, TruePeakLimiterState& truePeak,
                            const VoiceChainBusState& state, const VoiceChainSettings& voice, BlockSums& sums) noexcept
{
    const float* ceiling = mixScratch_->ceiling.data();
    const bool truePeakOn = voice.limiter && voice.limiterTruePeak;
    if (voice.limiter && !voice.limiterTruePeak) {
        float gain = peakGain;
        float lowest = sums.lowestLimiterGain;
        // The shortcut leaves samples and gain untouched, so it needs a gain of exactly 1: a
        // limiter still recovering from 0.9 has to scale and release frame by frame. A release
        // that is not finite is left to the per-frame call.
        if (gain == 1.0f && std::isfinite(state.limiterRelease) && withinCeiling(mix, ceiling, count)) {
            // At unity gain with no frame over the ceiling every frame passes as it is.
            lowest = std::min(lowest, gain);
        } else {
            // The gain is carried from one frame to the next, so the frames have to run in order.
            for (std::uint64_t j = 0; j < count; ++j) {
                samplePeakLimiterProcess(mix[2 * j], mix[2 * j + 1], gain, ceiling[j], state.limiterRelease);
                lowest = std::min(lowest, gain);
            }
        }
        peakGain = gain;
        sums.lowestLimiterGain = lowest;
    }
    // The true-peak stage runs (as a delay while its gain is off) whenever it is armed; its block
    // form takes one ceiling.
    const bool steadyCeiling = std::all_of(ceiling, ceiling + count, [&](float c) { return c == ceiling[0]; });
    // A rising ceiling differs between frames and needs the loop below. After a drop the new value
    // already holds from the chunk's first frame, so the block form serves. An unarmed stage takes
    // the block form whatever the ceilings are.
    if (!truePeak.enabled || steadyCeiling) {
        truePeakLimiterProcessBlock(mix, count, truePeak, ceiling[0], state.limiterRelease, truePeakOn, filters_);
        // While true-peak limiting is off the stage's gain must not reach the meter, or a mere
        // delay could show as a reduction.
        if (truePeakOn)
            sums.lowestLimiterGain = std::min(sums.lowestLimiterGain, truePeak.minGain);
        return;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
        truePeakLimiterProcess(mix[2 * j], mix[2 * j + 1], truePeak, ceiling[j], state.limiterRelease, truePeakOn,
                               filters_);
        if (truePeakOn)
            sums.lowestLimiterGain = std::min(sums.lowestLimiterGain, truePeak.minGain);
    }
}

// Carries one frame through strip, duck, mix and limiters on each bus in turn, so that the monitor
// can play a detector signal of the strips. Its levels, mutes and sums follow the same rules as
// mixBusChunk.
void VoiceChain::processFrame(const VoiceChainInputs& inputs, std::uint64_t i, float* outputs[kVoiceChainBusCount],
                              float* dry) noexcept
{
    const session::MixSettings& global = settings_;
    const Pair mic = global.micMuted ? Pair{} : readInput(inputs.mic, i);
    const int dryBus = global.bus3OwnSettings ? kVoiceChainCopyBus : kVoiceChainLiveBus;
    // A first value that stands if the dry bus's voice is off. If its strip has run, the delayed
    // pair overwrites it further down.
    writeDry(dry, i, effectiveTarget(dryBus).micMuted ? Pair{} : mic);
    const Pair music = readInput(inputs.music, i);
    const Pair system = readInput(inputs.system, i);
    const std::int32_t audition = global.sidechainAudition;
    // Odd auditions listen to the monitor strip and even ones to the live strip: 1, 3 and 5 give
    // bus 0, while 2, 4 and 6 give bus 1.
    const int audited = audition != 0 ? (audition - 1) % 2 : kVoiceChainMonitorBus;

    // Sample-peak or true-peak limiting of one bus frame, with the lowest gain tracked for the meter.
    const auto limit = [this](Pair& mix, float& peakGain, TruePeakLimiterState& truePeak, const VoiceChainBusState& state,
                              const VoiceChainSettings& voice, BlockSums& sums) {
        const bool truePeakOn = voice.limiter && voice.limiterTruePeak;
        if (voice.limiter && !voice.limiterTruePeak) {
            samplePeakLimiterProcess(mix[0], mix[1], peakGain, state.ceiling, state.limiterRelease);
            sums.lowestLimiterGain = std::min(sums.lowestLimiterGain, peakGain);
        }
        truePeakLimiterProcess(mix[0], mix[1], truePeak, state.ceiling, state.limiterRelease, truePeakOn, filters_);
        if (truePeakOn)
            sums.lowestLimiterGain = std::min(sums.lowestLimiterGain, truePeak.minGain);
    };

    // Declared outside the bus loop so that a live bus following the monitor finds the monitor's
    // pairs here on the next pass.
    Pair stageDry{};   // the last strip's denoise stage: its delayed dry pair
    Pair stripVoice{}; // and its output
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        if (b == kVoiceChainAppInputBus && !global.bus2OwnSettings)
            continue; // the live bus derives it below
        if (b == kVoiceChainCopyBus && !global.bus3OwnSettings) {
            if (outputs[kVoiceChainCopyBus]) {
                outputs[kVoiceChainCopyBus][2 * i] = outputs[kVoiceChainLiveBus][2 * i];
                outputs[kVoiceChainCopyBus][2 * i + 1] = outputs[kVoiceChainLiveBus][2 * i + 1];
            }
            break;
        }
        const MixTargetSettings& target = effectiveTarget(b);
        const VoiceChainSettings& voiceSettings = target.voice;
        VoiceChainBusState& state = buses_[b];
        VoiceChannelStrip& strip = runningStrip(b);
        BlockSums& sums = sums_[b];

        // The levels move even on a bus that is muted or has no voice, so they have usually
        // settled by the time it is heard again.
        smoothTowardTarget(state.smoothedMic, target.mic, smoothing_);
        smoothTowardTarget(state.smoothedMusic, target.music, smoothing_);
        smoothTowardTarget(state.smoothedSystem, b == kVoiceChainAppInputBus ? 0.0f : target.system, smoothing_);
        smoothTowardTarget(state.smoothedEffects, target.effects, smoothing_);
        smoothTowardTarget(state.smoothedMaster, target.master, smoothing_);

        Pair voice{};
        if (!global.micMuted && !target.micMuted && !target.muted) {
            // A following live strip has just run as the monitor's: its results are still here.
            if (!(b == kVoiceChainLiveBus && liveStripFollows_)) {
                Pair denoised = mic;
                processStripDenoise(strip, voiceSettings, denoised[0], denoised[1], smoothing_);
                stageDry = strip.denoise.dryOut;
                recordStripMeter(strip, StripModuleDenoise, stageDry, denoised);
                processStripFrame(strip, voiceSettings, denoised[0], denoised[1], &stripVoice[0], &stripVoice[1],
                                  sampleRate_, smoothing_, audition);
            }
            voice = stripVoice;
            if (b == dryBus)
                writeDry(dry, i, stageDry); // in step with the processed voice
            // The compressor's gain counts only as far as its output is blended in. A gain of 0.5
            // with a share of 1 reads as 0.5, and with a share of 0.5 as 1 - 0.5 * 0.5 = 0.75.
            const double share = strip.compressorMix * strip.stripFade * strip.compressorFade;
            sums.lowestCompressorGain = std::min(sums.lowestCompressorGain,
                                                 static_cast<float>(1.0 + (strip.compressor.gain - 1.0) * share));
        }

        // The key is the microphone before denoising; a bus's own mute does not release the duck.
        updateDuckEnvelope(state.duck, target.duck, target.duckDetector, target.duckHysteresisDb, mic[0], mic[1],
                           global.micMuted || target.micMuted, nullptr);
        if (state.ceilingTarget < state.ceiling)
            state.ceiling = state.ceilingTarget;
        else
            smoothTowardTarget(state.ceiling, state.ceilingTarget, smoothing_);

        // Taken after the envelope update, so the program sources are already ducked by this
        // frame's microphone.
        const float duck = static_cast<float>(state.duck.gain);
        const Pair voiceIn = scaled(voice, state.smoothedMic);
        const Pair musicIn = target.musicMuted
            ? Pair{}
            : scaled(music, state.smoothedMusic * (target.duckMusic ? duck : 1.0f));
        const Pair systemIn = b == kVoiceChainAppInputBus || target.systemMuted
            ? Pair{}
            : scaled(system, state.smoothedSystem * (target.duckSystem ? duck : 1.0f));
        const Pair effectsIn = target.effectsMuted ? Pair{} : scaled(readInput(effectsInput(inputs, b), i), state.smoothedEffects);
        Pair mix;
        for (int c = 0; c < 2; ++c)
            mix[c] = (((voiceIn[c] + musicIn[c]) + effectsIn[c]) + systemIn[c]) * state.smoothedMaster;
        accumulateSourceMeters(b, voiceIn, musicIn, systemIn, effectsIn, absentSources_[b]);

        // Decided by the bus being listened to: muting the live microphone silences an audition of
        // the live strip on the monitor, even if the monitor's own microphone is open.
        const bool auditionSilenced = global.micMuted || effectiveTarget(audited).micMuted;
        if (b == kVoiceChainMonitorBus && audition != 0) {
            // The live bus's detector pair is read before it runs this frame: one frame old.
            const VoiceChannelStrip& tapped = runningStrip(audited);
            // Auditions 1 and 2 tap the gate's detector, 3 and 4 the compressor's, and higher ones
            // the de-esser's band.
            const Pair tap = audition <= 2 ? tapped.gate.sidechain
                : audition <= 4            ? tapped.compressor.sidechain
                                           : tapped.deesser.bandOutput;
            // The tap replaces the mix before the limiters, so it is held to the monitor's ceiling
            // like any other signal. The source meters above still show the monitor's real
            // sources.
            mix = auditionSilenced || target.muted ? Pair{} : scaled(tap, state.smoothedMaster);
        }
        if (target.muted)
            mix = {};
        limit(mix, state.peakLimiterGain, state.truePeakLimiter, state, voiceSettings, sums);
        if (b == kVoiceChainMonitorBus && audition != 0 && auditionSilenced)
            mix = {}; // again behind the limiter's delay

        if (b == kVoiceChainLiveBus && !global.bus2OwnSettings) {
            // Built from the live bus's voice and music as they entered its mix, before its
            // limiter, because bus 2 is limited separately.
            const Pair effects2 = target.effectsMuted
                ? Pair{}
                : scaled(readInput(effectsInput(inputs, kVoiceChainAppInputBus), i), state.smoothedEffects);
            Pair mix2;
            for (int c = 0; c < 2; ++c)
                mix2[c] = ((voiceIn[c] + musicIn[c]) + effects2[c]) * state.smoothedMaster;
            accumulateSourceMeters(kVoiceChainAppInputBus, voiceIn, musicIn, Pair{}, effects2,
                                   absentSources_[kVoiceChainAppInputBus]);
            if (target.muted)
                mix2 = {};
            limit(mix2, state.derivedPeakLimiterGain, state.derivedTruePeakLimiter, state, voiceSettings,
                  sums_[kVoiceChainAppInputBus]);
            writeOutput(outputs[kVoiceChainAppInputBus], i, target.muted ? Pair{} : mix2);
        }

        if (outputs[b])
            writeOutput(outputs[b], i, target.muted ? Pair{} : mix);
        if (i < kVoiceChainCaptureFrames) {
            // These members hold the pairs of the strip's latest frame. A strip that did not run
            // for this frame leaves its earlier pairs, which are then captured again.
            VoiceChainCapture& capture = captures_[b];
            for (int c = 0; c < 2; ++c) {
                capture.eqInput[2 * i + c] = strip.eqInput[c];
                capture.eqOutput[2 * i + c] = strip.eqOutput[c];
                capture.deessBand[2 * i + c] = strip.deesser.bandOutput[c];
            }
        }
    }

    if (global.previewLive && audition == 0) {
        float* monitor = outputs[kVoiceChainMonitorBus];
        const float* live = outputs[kVoiceChainLiveBus];
        for (int c = 0; c < 2; ++c)
            monitor[2 * i + c] = global.monitor.muted ? 0.0f : live[2 * i + c];
    }
}

} // namespace zolv::audio
