/*
 * Adds a stereo reverb to a voice strip, in place, one frame or one block at a time. The input
 * enters a pre-delay line, whose early taps are summed while its main read passes through allpass
 * diffusers into a network of delay lines that feed back into each other; early and late sound are
 * then filtered, widened and blended with the dry signal. The design step writes targets, which
 * the frame code reaches by gliding values or by crossfading between two delay layouts, so a
 * design must precede processing. A block runs frame by frame until nothing moves any more, then
 * hands the rest to a vectorised kernel working on the same state.
 */
#include "core/audio/voice/strip_reverb.h"

#include "core/audio/target_clones.h"
#include "core/audio/voice/reverb_network.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zolv::audio {

using session::VoiceChainSettings;
using namespace reverb_network;

namespace {

// Compares whole arrays, so one changed line or tap is enough. The frame function uses the answer
// to start a crossfade, and the block function to stay out of the steady kernel until it is done.
bool lineLayoutPending(const StripReverb& reverb) noexcept
{
    return reverb.lineLength != reverb.targetLineLength || reverb.tapOffset != reverb.targetTapOffset;
}

// Makes the current layout the previous one and the target the current one. It runs only when
// lineFade is 0, because overwriting the previous layout while it is still audible would make a
// jump. A target that changes during a fade waits until that fade has ended.
void startLineCrossfade(StripReverb& reverb) noexcept
{
    // The line gains and their targets change below, so the record of a finished glide no longer
    // holds. NaN equals nothing, which forces the next glide to run.
    reverb.glideRestFraction = std::numeric_limits<float>::quiet_NaN();
    reverb.previousLineLength = reverb.lineLength;
    reverb.previousTapOffset = reverb.tapOffset;
    reverb.previousLineGain = reverb.lineGain;
    // The smoothed gain moves along with its old layout, so a gain glide that was under way goes
    // on there without a step.
    reverb.smoothedPreviousLineGain = reverb.smoothedLineGain;
    reverb.lineLength = reverb.targetLineLength;
    reverb.tapOffset = reverb.targetTapOffset;
    reverb.lineGain = reverb.targetLineGain;
    // The new layout takes its gains at once instead of gliding from those of other lengths. It
    // enters with weight 0, so the jump is not heard.
    for (int j = 0; j < kReverbLineCount; ++j)
        reverb.smoothedLineGain[j] = reverb.lineGain[j];
    // Set last as a countdown: above 0 it tells the frame code to read both layouts.
    reverb.lineFade = kReverbLineFadeFrames;
}

// Everything the reverb glides: the six smoothed coefficients and mixes, then the line gains.
using GlidedValues = std::array<double, 6 + 2 * kReverbLineCount>;

// Collects the values in a fixed order, the line gains from index 6 on, so that two snapshots can
// be compared byte by byte.
GlidedValues glidedValues(const StripReverb& reverb) noexcept
{
    GlidedValues values{reverb.smoothedHighCut,   reverb.smoothedLowCut,    reverb.smoothedDamping,
                        reverb.smoothedDiffusion, reverb.smoothedEarlyMix, reverb.smoothedWidth};
    std::copy(reverb.smoothedLineGain.begin(), reverb.smoothedLineGain.end(), values.begin() + 6);
    std::copy(reverb.smoothedPreviousLineGain.begin(), reverb.smoothedPreviousLineGain.end(),
              values.begin() + 6 + kReverbLineCount);
    return values;
}

// Glides the smoothed values towards their targets. Once a glide has left all of them as they
// were, later ones under the same fraction and settings would too, and are skipped.
void glideSmoothedValues(StripReverb& reverb, const VoiceChainSettings& settings, float s) noexcept
{
    // These settings are glide targets themselves and may change without a design, so they are
    // part of the rest record. The other targets change in designStripReverb and
    // startLineCrossfade, which both invalidate the record.
    const std::array<float, 3> glided{settings.reverbDiffusion, settings.reverbEarlyMix, settings.reverbWidth};
    if (s == reverb.glideRestFraction && glided == reverb.glideRestSettings)
        return;
    // A snapshot before and after is how rest is detected: a glide may stop short of its target
    // through rounding, so comparing with the target could fail for ever.
    const GlidedValues before = glidedValues(reverb);
    reverb.smoothedHighCut = glide(reverb.smoothedHighCut, reverb.highCutCoeff, s);
    reverb.smoothedLowCut = glide(reverb.smoothedLowCut, reverb.lowCutCoeff, s);
    reverb.smoothedDamping = glide(reverb.smoothedDamping, reverb.dampCoeff, s);
    reverb.smoothedDiffusion = glide(reverb.smoothedDiffusion, settings.reverbDiffusion, s);
    reverb.smoothedEarlyMix = glide(reverb.smoothedEarlyMix, settings.reverbEarlyMix, s);
    reverb.smoothedWidth = glide(reverb.smoothedWidth, settings.reverbWidth, s);
    for (int j = 0; j < kReverbLineCount; ++j) {
        reverb.smoothedLineGain[j] = glide(reverb.smoothedLineGain[j], reverb.lineGain[j], s);
        reverb.smoothedPreviousLineGain[j] = glide(reverb.smoothedPreviousLineGain[j], reverb.previousLineGain[j], s);
    }

    const GlidedValues after = glidedValues(reverb);
    // The comparison is on bits, so the smallest change still counts as movement and skipping
    // later glides cannot alter a result.
    const bool resting = std::memcmp(before.data(), after.data(), sizeof(before)) == 0;
    reverb.glideRestFraction = resting ? s : std::numeric_limits<float>::quiet_NaN();
    reverb.glideRestSettings = glided;
}

// Positions of the pre-delay reads of one frame, the same for both channels: the dry read and the
// early taps, at the current and at the previous layout.
struct PreDelayReads {
    std::uint64_t dry[2];                       // current, previous pre-delay
    std::uint64_t taps[kReverbTapCount][2][2]; // [tap][current, previous layout][current, previous pre-delay]
};

// Works out each read position once per frame. Both pre-delays and both layouts are filled in even
// when no fade runs; preDelayChannel decides which of them it reads.
PreDelayReads preDelayReads(const StripReverb& reverb) noexcept
{
    const std::uint64_t writePos = reverb.preDelayWritePos;
    // The sum of pre-delay and tap offset can exceed the limit though each part is capped, hence
    // the cap here. The unsigned subtraction may wrap below zero, and the mask brings it back into
    // the ring: position 10 less 15 lands 5 cells before the end of the line.
    const auto at = [&](std::uint64_t back) { return (writePos - std::min(back, kReverbMaxDelay)) & kReverbLineMask; };
    PreDelayReads reads;
    const std::uint64_t delays[2] = {reverb.preDelay, reverb.previousPreDelay};
    for (int d = 0; d < 2; ++d) {
        reads.dry[d] = at(delays[d]);
        for (int k = 0; k < kReverbTapCount; ++k) {
            reads.taps[k][0][d] = at(delays[d] + reverb.tapOffset[k]);
            reads.taps[k][1][d] = at(delays[d] + reverb.previousTapOffset[k]);
        }
    }
    return reads;
}

// Pre-delay and early taps of one channel; returns the delayed signal that enters diffusion.
double preDelayChannel(StripReverb& reverb, int channel, float x, const PreDelayReads& reads, float wPreDelay,
                       float wLine, float& early) noexcept
{
    StripReverb::Line& line = reverb.preDelayLine[channel];
    // Written before any read, so a delay of 0 returns this very frame's sample. The write
    // position is shared by both channels and moves on at the end of reverbFrame.
    line[reverb.preDelayWritePos & kReverbLineMask] = x;
    const bool preDelayFading = reverb.preDelayFade > 0;
    // Expects a pair of positions, current pre-delay first, and touches the second only while the
    // pre-delay fades.
    const auto readDelayed = [&](const std::uint64_t* at) {
        const float now = line[at[0]];
        return preDelayFading ? crossfade(line[at[1]], now, wPreDelay) : now;
    };

    double signal = readDelayed(reads.dry);
    early = 0.0f;
    for (int k = 0; k < kReverbTapCount; ++k) {
        float tap = readDelayed(reads.taps[k][0]);
        // Both fades can run together. Each layout is then blended across the two pre-delays
        // first, and the two results across the layouts, which makes four reads per tap.
        if (reverb.lineFade > 0)
            tap = crossfade(readDelayed(reads.taps[k][1]), tap, wLine);
        early += kTapWeights[k] * tap;
    }
    return signal;
}

// The allpass diffusers of both channels side by side, a lane each (allpassStep's operations).
void diffuse(StripReverb& reverb, const double (&delayed)[2], double allpassCoeff, double (&diffused)[2]) noexcept
{
    // Only the arithmetic is shared between the lanes; each channel keeps its own buffers, lengths
    // and positions.
    DoubleLanes signal{delayed[0], delayed[1]};
    for (int i = 0; i < kReverbAllpassCount; ++i) {
        float& left = reverb.allpass[0][i][reverb.allpassPos[0][i]];
        float& right = reverb.allpass[1][i][reverb.allpassPos[1][i]];
        // The cell at the position holds the sample stored one full length ago. It is read here
        // and then overwritten in place, so the buffer length is the delay.
        const DoubleLanes v = DoubleLanes{left, right} - allpassCoeff * signal;
        const DoubleLanes stored = signal + allpassCoeff * v;
        left = static_cast<float>(stored[0]);
        right = static_cast<float>(stored[1]);
        for (int c = 0; c < 2; ++c)
            if (++reverb.allpassPos[c][i] >= reverb.allpassLength[c][i])
                reverb.allpassPos[c][i] = 0;
        // The output of one allpass is the input of the next, so the stages have to run in order.
        signal = v;
    }
    diffused[0] = signal[0];
    diffused[1] = signal[1];
}

// The allpass lengths follow the sample rate; a position past a new length wraps into it.
void fitAllpassesToRate(StripReverb& reverb, int sampleRate) noexcept
{
    // Called on each processed frame, so an unchanged rate must cost no more than this test.
    if (reverb.allpassRate == sampleRate)
        return;
    reverb.allpassRate = sampleRate;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kReverbAllpassCount; ++i) {
            reverb.allpassLength[c][i] = allpassLength(c, i, sampleRate);
            // Keeps the position inside the part of the buffer in use: position 700 with a new
            // length of 500 becomes 200. The stored samples stay as they are.
            reverb.allpassPos[c][i] %= reverb.allpassLength[c][i];
        }
}

} // namespace

// Silences the tail by zeroing the sample buffers and filter states. Positions, fades, smoothed
// values and the design stay, so processing can go on without a new design.
void clearStripReverbMemories(StripReverb& reverb) noexcept
{
    for (auto& line : reverb.lines)
        line.fill(0.0f);
    for (auto& line : reverb.preDelayLine)
        line.fill(0.0f);
    for (auto& channel : reverb.allpass)
        for (auto& buffer : channel)
            buffer.fill(0.0f);
    reverb.dampState.fill(0.0f);
    reverb.lowCutState.fill(0.0f);
    reverb.highCutState.fill(0.0f);
}

// Goes further than clearing: it also rewinds the positions, ends a line crossfade and marks the
// reverb as undesigned, so the next design sets its values at once instead of gliding to them.
void resetStripReverb(StripReverb& reverb) noexcept
{
    clearStripReverbMemories(reverb);
    reverb.lineWritePos.fill(0);
    for (auto& channel : reverb.allpassPos)
        channel.fill(0);
    reverb.preDelayWritePos = 0;
    reverb.lineFade = 0;
    reverb.previousLineLength = reverb.lineLength;
    reverb.designed = false;
}

// Turns settings into coefficients and targets without touching the sample memories. On the first
// call after a reset the live values jump to their targets; on later calls they stay where they
// are and the frame function moves them.
void designStripReverb(StripReverb& reverb, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    // Targets may change below, so a glide that had come to rest must run again.
    reverb.glideRestFraction = std::numeric_limits<float>::quiet_NaN();
    const float fs = static_cast<float>(sampleRate);
    reverb.dampCoeff = cornerCoefficient(settings.reverbDampingHz, fs);
    reverb.lowCutCoeff = cornerCoefficient(settings.reverbLowCutHz, fs);
    reverb.highCutCoeff = cornerCoefficient(settings.reverbHighCutHz, fs);

    // Whole frames, limited to what the line can hold: 20 ms at 48 kHz comes to about 960 frames
    // before the limit.
    reverb.targetPreDelay = truncatedFrames(settings.preDelayMs * 0.001f * fs, kReverbMaxDelay);
    const auto fadeFrames = static_cast<std::int32_t>(fs * kSmoothingSeconds);
    // At least one frame, because reverbFrame divides by this count.
    reverb.preDelayFadeFrames = fadeFrames < 2 ? 1 : fadeFrames;
    reverb.smoothing = smoothingFraction(fs);

    // With nothing audible to move away from, gliding would only let values from before the reset
    // colour the first sound.
    const bool first = !reverb.designed;
    if (first) {
        reverb.preDelay = reverb.previousPreDelay = reverb.targetPreDelay;
        reverb.preDelayFade = 0;
        reverb.smoothedEarlyMix = settings.reverbEarlyMix;
        reverb.smoothedWidth = settings.reverbWidth;
        reverb.smoothedHighCut = reverb.highCutCoeff;
        reverb.smoothedLowCut = reverb.lowCutCoeff;
        reverb.smoothedDamping = reverb.dampCoeff;
        reverb.smoothedDiffusion = settings.reverbDiffusion;
        reverb.designed = true;
        reverb.lineFade = 0;
    }

    // The gain depends on the line's own length, so that lines of different length decay together
    // over the set reverb time.
    const auto lineDecay = [&](std::uint64_t length) { return lineDecayGain(length, settings.reverbSeconds, fs); };
    for (int j = 0; j < kReverbLineCount; ++j) {
        // Lengths are given at the reference rate and scaled to the actual one: at twice the
        // reference rate a line has twice the frames and lasts the same time.
        const float length = (settings.reverbRoomSize + kRoomLineOffset) * kBaseLineLengths[j] * fs
            / static_cast<float>(kReverbReferenceRate);
        // A line is read before it is written, so a length of 0 would not mean no delay: it would
        // fetch the oldest sample in the ring. Hence the minimum of 1.
        reverb.targetLineLength[j] = std::max<std::uint64_t>(truncatedFrames(length, kReverbMaxDelay), 1);
        if (first)
            reverb.lineLength[j] = reverb.previousLineLength[j] = reverb.targetLineLength[j];
        // The current and previous layouts may still be sounding, so a new decay time has to reach
        // their gains too, not just the target's. The smoothed gains then glide to these.
        reverb.lineGain[j] = lineDecay(reverb.lineLength[j]);
        reverb.previousLineGain[j] = lineDecay(reverb.previousLineLength[j]);
        reverb.targetLineGain[j] = lineDecay(reverb.targetLineLength[j]);
        if (first) {
            reverb.smoothedLineGain[j] = reverb.lineGain[j];
            reverb.smoothedPreviousLineGain[j] = reverb.previousLineGain[j];
        }
    }

    for (int k = 0; k < kReverbTapCount; ++k) {
        // An offset of 0 is allowed here, unlike for the lines, because the pre-delay line is
        // written before it is read.
        reverb.targetTapOffset[k] =
            truncatedFrames((settings.reverbRoomSize + kRoomTapOffset) * kTapSeconds[k] * fs, kReverbMaxDelay);
        if (first)
            reverb.tapOffset[k] = reverb.previousTapOffset[k] = reverb.targetTapOffset[k];
    }
}

namespace {

// Processes one frame. The order matters: new layouts are adopted first, then values glide, then
// the lines are read, mixed and written, and the fade counters and the pre-delay position advance
// after their last use.
[[gnu::always_inline]] inline void reverbFrame(StripReverb& reverb, const VoiceChainSettings& settings, float& left,
                                               float& right, int sampleRate, float mix, float fade) noexcept
{
    // At an idle fade the samples pass unchanged and the whole state stands still, including
    // positions, running fades and pending layouts.
    if (fade <= kReverbIdleFade)
        return;

    // A new pre-delay waits for a running fade to end. If the target changed several times
    // meanwhile, the fade goes straight to the latest one.
    if (reverb.preDelayFade == 0 && reverb.targetPreDelay != reverb.preDelay) {
        reverb.previousPreDelay = reverb.preDelay;
        reverb.preDelay = reverb.targetPreDelay;
        reverb.preDelayFade = reverb.preDelayFadeFrames;
    }
    if (reverb.lineFade == 0 && lineLayoutPending(reverb))
        startLineCrossfade(reverb);

    // Weight of the current layout. A fade of 4 frames counts 4, 3, 2, 1 and gives 0, 0.25, 0.5,
    // 0.75, then 1 once it has ended.
    const float wLine = reverb.lineFade > 0
        ? 1.0f - static_cast<float>(reverb.lineFade) / static_cast<float>(kReverbLineFadeFrames)
        : 1.0f;
    const float wPreDelay = reverb.preDelayFade > 0
        ? 1.0f - static_cast<float>(reverb.preDelayFade) / static_cast<float>(reverb.preDelayFadeFrames)
        : 1.0f;

    // Comes after startLineCrossfade, which replaces the line gains this glide aims at.
    glideSmoothedValues(reverb, settings, reverb.smoothing);
    const double allpassCoeff = reverb.smoothedDiffusion * kAllpassDiffusionScale;

    fitAllpassesToRate(reverb, sampleRate);
    // Taken after a new pre-delay or layout was adopted and before the write position moves, so
    // the reads and the write of this frame agree.
    const PreDelayReads reads = preDelayReads(reverb);
    const float input[2] = {left, right};
    float early[2];
    double delayed[2], diffused[2];
    for (int c = 0; c < 2; ++c)
        delayed[c] = preDelayChannel(reverb, c, input[c], reads, wPreDelay, wLine, early[c]);
    diffuse(reverb, delayed, allpassCoeff, diffused);

    float outs[kReverbLineCount];
    double gains[kReverbLineCount];
    // Every line is read before any is written, since each line's input may draw on the outputs of
    // the others.
    for (int j = 0; j < kReverbLineCount; ++j) {
        const StripReverb::Line& line = reverb.lines[j];
        const std::uint64_t writePos = reverb.lineWritePos[j];
        outs[j] = line[(writePos - reverb.lineLength[j]) & kReverbLineMask];
        gains[j] = reverb.smoothedLineGain[j];
        if (reverb.lineFade > 0) {
            const float previousOut = line[(writePos - reverb.previousLineLength[j]) & kReverbLineMask];
            outs[j] = crossfade(previousOut, outs[j], wLine);
            // The gain belongs to the line length, so it is blended with the same weight as the
            // output.
            gains[j] = crossfade(reverb.smoothedPreviousLineGain[j], gains[j], static_cast<double>(wLine));
        }
    }

    double feedback[kReverbLineCount];
    for (int j = 0; j < kReverbLineCount; ++j) {
        float& damp = reverb.dampState[j];
        // A one-pole low-pass, so high frequencies lose more on each trip round the loop. Flushing
        // keeps a fading tail from lingering in denormal numbers, which are slow on many
        // processors.
        damp = flushDenormal(static_cast<float>(damp + (outs[j] - damp) * reverb.smoothedDamping));
        feedback[j] = damp * gains[j];
    }
    // The sum of the squared line gains sets how strongly new input is fed in; during a crossfade
    // it follows the blended gains.
    double keptEnergy = 0.0;
    double late[2] = {0.0, 0.0};
    for (int j = 0; j < kReverbLineCount; ++j) {
        keptEnergy += gains[j] * gains[j];
        // The late sound is tapped from the line outputs before damping and gain, which act on the
        // feedback path.
        late[0] += lateTap(j, 0, outs[j]);
        late[1] += lateTap(j, 1, outs[j]);
    }

    double lineInput[kReverbLineCount];
    lineInputs(feedback, inputMakeUpGain(keptEnergy), diffused[0], diffused[1], lineInput);
    for (int j = 0; j < kReverbLineCount; ++j) {
        // The sample is limited on its way into the line, which bounds what can circulate in the
        // loop.
        reverb.lines[j][reverb.lineWritePos[j] & kReverbLineMask] = lineSample(lineInput[j]);
        reverb.lineWritePos[j] = (reverb.lineWritePos[j] + 1) & kReverbLineMask;
    }
    if (reverb.lineFade > 0)
        --reverb.lineFade;

    const double earlyMix = reverb.smoothedEarlyMix;
    float filtered[2];
    for (int c = 0; c < 2; ++c) {
        // An early mix of 0 leaves just the late sound, and 1 just the early taps, scaled by their
        // gain.
        const float blend = static_cast<float>(late[c] * (1.0 - earlyMix) + early[c] * (kEarlyGain * earlyMix));
        float& lowCut = reverb.lowCutState[c];
        // The low cut tracks the low frequencies and the next step subtracts them; the high cut
        // then smooths what is left.
        lowCut = static_cast<float>(lowCut + (blend - lowCut) * reverb.smoothedLowCut);
        const float highPassed = blend - lowCut;
        float& highCut = reverb.highCutState[c];
        highCut = static_cast<float>(highCut + (highPassed - highCut) * reverb.smoothedHighCut);
        filtered[c] = highCut;
    }
    const double mid = (filtered[0] + filtered[1]) / 2.0;
    // Width scales the difference between the channels: 0.6 and 0.2 give mid 0.4 and side 0.2, so
    // a width of 0.5 yields 0.5 and 0.3, and a width of 0 the same 0.4 on both sides.
    const double side = (filtered[0] - filtered[1]) / 2.0 * reverb.smoothedWidth;
    const float wet[2] = {static_cast<float>(mid + side), static_cast<float>(mid - side)};

    float* samples[2] = {&left, &right};
    for (int c = 0; c < 2; ++c) {
        // The fade scales the distance from the dry sample. With x 0.5, wet 0.1 and mix 0.25 the
        // full effect is 0.4, and a fade of 0.5 gives 0.45.
        const float x = input[c];
        *samples[c] = x + ((1.0f - mix) * x + wet[c] * mix - x) * fade;
    }

    // Counted down here because the reads above still depended on it.
    if (reverb.preDelayFade > 0)
        --reverb.preDelayFade;
    reverb.preDelayWritePos = (reverb.preDelayWritePos + 1) & kReverbLineMask;
}

} // namespace

void processStripReverb(StripReverb& reverb, const VoiceChainSettings& settings, float& left, float& right,
                        int sampleRate, float mix, float fade) noexcept
{
    reverbFrame(reverb, settings, left, right, sampleRate, mix, fade);
}

namespace {

// Frames the steady kernel takes at a time.
constexpr std::size_t kStripReverbBlockFrames = 256;

// Whether the next frames run at rest: no pre-delay or line crossfade running or about to start,
// every glided value standing still and the allpasses fitted to the rate. Then the frame function
// reduces to the steady kernel below, which hoists what stays fixed.
bool steady(const StripReverb& reverb, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    // The same three settings, in the same order, as glideSmoothedValues records them.
    const std::array<float, 3> glided{settings.reverbDiffusion, settings.reverbEarlyMix, settings.reverbWidth};
    // The rest fraction becomes a number only after a glide that changed nothing, so after each
    // design at least one frame has to pass through reverbFrame before this can hold.
    return reverb.preDelayFade == 0 && reverb.targetPreDelay == reverb.preDelay && reverb.lineFade == 0
        && !lineLayoutPending(reverb) && reverb.smoothing == reverb.glideRestFraction
        && glided == reverb.glideRestSettings && reverb.allpassRate == sampleRate;
}

// Four lines side by side, a lane each.
using LineQuad = double __attribute__((vector_size(4 * sizeof(double))));
// The quads cover every line only if the line count is a multiple of 4.
constexpr int kLineQuadCount = kReverbLineCount / 4;
using LineQuadSigns = std::array<LineQuad, kLineQuadCount>;

constexpr std::array<LineQuadSigns, kReverbLineCount> feedbackSignQuads() noexcept
{
    std::array<LineQuadSigns, kReverbLineCount> table{};
    for (int source = 0; source < kReverbLineCount; ++source)
        for (int q = 0; q < kLineQuadCount; ++q) {
            const auto sign = [&](int lane) { return double(kFeedbackSigns[4 * q + lane][source]); };
            table[source][q] = LineQuad{sign(0), sign(1), sign(2), sign(3)};
        }
    return table;
}

// The same arrangement for the input, with the channel in place of the source line.
constexpr std::array<LineQuadSigns, 2> inputSignQuads() noexcept
{
    std::array<LineQuadSigns, 2> table{};
    for (int channel = 0; channel < 2; ++channel)
        for (int q = 0; q < kLineQuadCount; ++q) {
            const auto sign = [&](int lane) { return double(kInputSigns[4 * q + lane][channel]); };
            table[channel][q] = LineQuad{sign(0), sign(1), sign(2), sign(3)};
        }
    return table;
}

// lineInputs with four lines to a vector: each lane takes its line's operations in the same order.
[[gnu::always_inline]] inline void lineInputQuads(const double* gained, double inputGain, double left, double right,
                                                  double* inputs) noexcept
{
    static constexpr auto feedbackSigns = feedbackSignQuads();
    static constexpr auto inputSigns = inputSignQuads();
    LineQuad sums[kLineQuadCount] = {};
    // Sources are added in rising order in each lane. Floating-point sums depend on their order,
    // so exchanging it could change the last bits against the frame function.
    for (int source = 0; source < kReverbLineCount; ++source)
        for (int q = 0; q < kLineQuadCount; ++q)
            sums[q] += feedbackSigns[source][q] * gained[source];
    for (int q = 0; q < kLineQuadCount; ++q) {
        const LineQuad injected = inputSigns[0][q] * left + inputSigns[1][q] * right;
        const LineQuad result = sums[q] * kFeedbackScale + inputGain * injected;
        // Copied bytewise, as the output is a plain array that need not have a vector's alignment.
        std::memcpy(inputs + 4 * q, &result, sizeof(result));
    }
}

using FloatLaneBits = std::int32_t __attribute__((vector_size(4 * sizeof(float))));

// flushDenormal on four lanes.
[[gnu::always_inline]] inline FloatLanes flushedLanes(FloatLanes value) noexcept
{
    // Clearing the sign bit gives the absolute value, so small negative samples are flushed as
    // well.
    const FloatLanes magnitude = reinterpret_cast<FloatLanes>(reinterpret_cast<FloatLaneBits>(value) & 0x7fffffff);
    return magnitude < kDenormalFlushLevel ? FloatLanes{} : value;
}

// lineSample on four lanes: held within the clamp as std::clamp holds it, rounded, flushed.
[[gnu::always_inline]] inline FloatLanes lineSampleLanes(LineQuad value) noexcept
{
    constexpr double limit = kReverbLineClamp;
    const LineQuad low = LineQuad{} - limit, high = LineQuad{} + limit;
    // A NaN fails both comparisons and passes through unchanged.
    const LineQuad held = value < low ? low : (high < value ? high : value);
    // Flushing follows the rounding to float, because the rounding itself can produce a denormal.
    return flushedLanes(__builtin_convertvector(held, FloatLanes));
}

// lateTap's signed scales for the left and right channel of each line.
constexpr std::array<DoubleLanes, kReverbLineCount> lateTapLanes() noexcept
{
    std::array<DoubleLanes, kReverbLineCount> table{};
    for (int j = 0; j < kReverbLineCount; ++j)
        table[j] = DoubleLanes{(j & 1) == 0 ? kLateScale : -kLateScale, (j & 2) == 0 ? kLateScale : -kLateScale};
    return table;
}
constexpr auto kLateTapLanes = lateTapLanes();

// The frame function's operations over the frames at rest, in three passes that each keep the
// frame order of their own state: pre-delay and diffusion, the line network, the output filters.
// The passes share no state, so splitting them leaves every result as the frame function's; each
// loop holds fewer values than the whole frame did and runs ahead of its slowest recursion. Built
// for AVX2 as well as the baseline; the vector lanes take the scalar operations, so the results
// are the same.
ZOLV_TARGET_CLONES("avx2", "default")
void steadyFrames(StripReverb& reverb, float* left, float* right, std::size_t frames, const float* mix,
                  const float* fade) noexcept
{
    // The frames the reverb runs on (an idle fade leaves a frame and every state untouched).
    std::uint16_t active[kStripReverbBlockFrames];
    // From here on k counts active frames and i is a frame's place in the block. The caller must
    // pass at most kStripReverbBlockFrames frames, the size of the arrays here.
    std::size_t count = 0;
    for (std::size_t i = 0; i < frames; ++i)
        if (fade[i] > kReverbIdleFade)
            active[count++] = static_cast<std::uint16_t>(i);
    if (count == 0)
        return;

    // Pre-delay, early taps and the allpass diffusers.
    double diffused[2][kStripReverbBlockFrames];
    // Indexed by active frame, like the diffused signal, so the later passes need no test for idle
    // frames.
    float early[2][kStripReverbBlockFrames];
    {
        const double allpassCoeff = reverb.smoothedDiffusion * kAllpassDiffusionScale;
        // No crossfade runs at rest, so one distance per read is enough, capped just as in
        // preDelayReads.
        const std::uint64_t dryBack = std::min(reverb.preDelay, kReverbMaxDelay);
        std::uint64_t tapBack[kReverbTapCount];
        for (int k = 0; k < kReverbTapCount; ++k)
            tapBack[k] = std::min(reverb.preDelay + reverb.tapOffset[k], kReverbMaxDelay);
        // Positions are worked on as local copies and stored back after the pass.
        std::uint64_t preDelayWritePos = reverb.preDelayWritePos;
        std::uint64_t allpassPos[2][kReverbAllpassCount];
        for (int c = 0; c < 2; ++c)
            for (int a = 0; a < kReverbAllpassCount; ++a)
                allpassPos[c][a] = reverb.allpassPos[c][a];
        // In runs of frames in which no allpass position wraps: every position then advances with
        // the frame, from its buffer's place at the run's start.
        for (std::size_t k = 0; k < count;) {
            std::uint64_t run = count - k;
            float* cells[2][kReverbAllpassCount];
            for (int c = 0; c < 2; ++c)
                for (int a = 0; a < kReverbAllpassCount; ++a) {
                    // The run ends at the nearest wrap of any allpass. With 100 frames left and
                    // one position at 480 of 500, it is 20 frames, and the next run starts with 80
                    // left. A position is always below its length here, so a run has at least one
                    // frame.
                    run = std::min(run, reverb.allpassLength[c][a] - allpassPos[c][a]);
                    cells[c][a] = reverb.allpass[c][a].data() + allpassPos[c][a];
                }
            for (std::uint64_t t = 0; t < run; ++t, ++k) {
                const std::size_t i = active[k];
                const float input[2] = {left[i], right[i]};
                double delayed[2];
                for (int c = 0; c < 2; ++c) {
                    StripReverb::Line& line = reverb.preDelayLine[c];
                    // Stored before the reads, as in preDelayChannel, so a pre-delay of 0 still
                    // works.
                    line[preDelayWritePos & kReverbLineMask] = input[c];
                    delayed[c] = line[(preDelayWritePos - dryBack) & kReverbLineMask];
                    float sum = 0.0f;
                    for (int tap = 0; tap < kReverbTapCount; ++tap)
                        sum += kTapWeights[tap] * line[(preDelayWritePos - tapBack[tap]) & kReverbLineMask];
                    early[c][k] = sum;
                }
                DoubleLanes signal{delayed[0], delayed[1]};
                for (int a = 0; a < kReverbAllpassCount; ++a) {
                    float& l = cells[0][a][t];
                    float& r = cells[1][a][t];
                    // The references l and r are read here before the stored values replace them
                    // below.
                    const DoubleLanes v = DoubleLanes{l, r} - allpassCoeff * signal;
                    const DoubleLanes stored = signal + allpassCoeff * v;
                    l = static_cast<float>(stored[0]);
                    r = static_cast<float>(stored[1]);
                    signal = v;
                }
                diffused[0][k] = signal[0];
                diffused[1][k] = signal[1];
                preDelayWritePos = (preDelayWritePos + 1) & kReverbLineMask;
            }
            for (int c = 0; c < 2; ++c)
                for (int a = 0; a < kReverbAllpassCount; ++a) {
                    // No run goes past the nearest end, so a position can at most reach its length
                    // and restarts at exactly 0.
                    allpassPos[c][a] += run;
                    if (allpassPos[c][a] >= reverb.allpassLength[c][a])
                        allpassPos[c][a] = 0;
                }
        }
        for (int c = 0; c < 2; ++c)
            for (int a = 0; a < kReverbAllpassCount; ++a)
                reverb.allpassPos[c][a] = allpassPos[c][a];
        reverb.preDelayWritePos = preDelayWritePos;
    }

    // The line network. The lines' write positions start together at reset and advance together,
    // so one position serves them all.
    float blend[2][kStripReverbBlockFrames];
    {
        double gains[kReverbLineCount];
        std::uint64_t lineLength[kReverbLineCount];
        float dampState[kReverbLineCount];
        double keptEnergy = 0.0;
        for (int j = 0; j < kReverbLineCount; ++j) {
            gains[j] = reverb.smoothedLineGain[j];
            lineLength[j] = reverb.lineLength[j];
            dampState[j] = reverb.dampState[j];
            keptEnergy += gains[j] * gains[j];
        }
        // The gains stand still at rest, so one value serves the whole call.
        const double makeUp = inputMakeUpGain(keptEnergy);
        const double damping = reverb.smoothedDamping;
        const double earlyMix = reverb.smoothedEarlyMix;
        const double lateShare = 1.0 - earlyMix;
        const double earlyShare = kEarlyGain * earlyMix;
        std::uint64_t position = reverb.lineWritePos[0];
        LineQuad gainQuads[kLineQuadCount];
        FloatLanes dampQuads[kLineQuadCount];
        for (int q = 0; q < kLineQuadCount; ++q) {
            gainQuads[q] = LineQuad{gains[4 * q], gains[4 * q + 1], gains[4 * q + 2], gains[4 * q + 3]};
            dampQuads[q] = loadLanes(dampState + 4 * q);
        }
        for (std::size_t k = 0; k < count; ++k) {
            float outs[kReverbLineCount];
            // As in the frame function, all lines are read before the new samples are stored.
            for (int j = 0; j < kReverbLineCount; ++j)
                outs[j] = reverb.lines[j][(position - lineLength[j]) & kReverbLineMask];
            // Damping and gain four lines to a vector: damp + (out - damp) x damping, in double,
            // rounded to float and flushed; the feedback is the damped sample times the gain.
            double feedback[kReverbLineCount];
            for (int q = 0; q < kLineQuadCount; ++q) {
                const FloatLanes out = loadLanes(outs + 4 * q);
                // The difference is taken in float before widening, as the scalar code does;
                // taking it in double could round differently.
                const FloatLanes step = out - dampQuads[q];
                const LineQuad damped = __builtin_convertvector(dampQuads[q], LineQuad)
                    + __builtin_convertvector(step, LineQuad) * damping;
                dampQuads[q] = flushedLanes(__builtin_convertvector(damped, FloatLanes));
                // The gain acts on the rounded and flushed state, the same value the next frame
                // starts from.
                const LineQuad gained = __builtin_convertvector(dampQuads[q], LineQuad) * gainQuads[q];
                std::memcpy(feedback + 4 * q, &gained, sizeof(gained));
            }
            // Both channels' late sums side by side, each in line order.
            DoubleLanes late{0.0, 0.0};
            for (int j = 0; j < kReverbLineCount; ++j) {
                const double out = outs[j];
                late += DoubleLanes{out, out} * kLateTapLanes[j];
            }
            double lineInput[kReverbLineCount];
            lineInputQuads(feedback, makeUp, diffused[0][k], diffused[1][k], lineInput);
            float stored[kReverbLineCount];
            for (int q = 0; q < kLineQuadCount; ++q) {
                LineQuad value;
                std::memcpy(&value, lineInput + 4 * q, sizeof(value));
                const FloatLanes sample = lineSampleLanes(value);
                std::memcpy(stored + 4 * q, &sample, sizeof(sample));
            }
            // Runs after the last read of this frame, at one position for all lines.
            for (int j = 0; j < kReverbLineCount; ++j)
                reverb.lines[j][position & kReverbLineMask] = stored[j];
            position = (position + 1) & kReverbLineMask;
            // Late and early shares are grouped as in the frame function, so the rounding matches.
            for (int c = 0; c < 2; ++c)
                blend[c][k] = static_cast<float>(late[c] * lateShare + early[c][k] * earlyShare);
        }
        for (int q = 0; q < kLineQuadCount; ++q)
            std::memcpy(dampState + 4 * q, &dampQuads[q], sizeof(dampQuads[q]));
        for (int j = 0; j < kReverbLineCount; ++j) {
            // Giving each line the same position keeps them equal for the next call, whichever
            // path it takes.
            reverb.lineWritePos[j] = position;
            reverb.dampState[j] = dampState[j];
        }
    }

    // The output filters: their recursions are the network's longest chains from frame to frame.
    const double lowCutCoeff = reverb.smoothedLowCut;
    const double highCutCoeff = reverb.smoothedHighCut;
    const double width = reverb.smoothedWidth;
    float lowCut[2] = {reverb.lowCutState[0], reverb.lowCutState[1]};
    float highCut[2] = {reverb.highCutState[0], reverb.highCutState[1]};
    for (std::size_t k = 0; k < count; ++k) {
        // Maps back to the place in the block; frames with an idle fade are never visited and keep
        // their dry samples.
        const std::size_t i = active[k];
        float filtered[2];
        for (int c = 0; c < 2; ++c) {
            lowCut[c] = static_cast<float>(lowCut[c] + (blend[c][k] - lowCut[c]) * lowCutCoeff);
            const float highPassed = blend[c][k] - lowCut[c];
            highCut[c] = static_cast<float>(highCut[c] + (highPassed - highCut[c]) * highCutCoeff);
            filtered[c] = highCut[c];
        }
        const double mid = (filtered[0] + filtered[1]) / 2.0;
        const double side = (filtered[0] - filtered[1]) / 2.0 * width;
        const float wet[2] = {static_cast<float>(mid + side), static_cast<float>(mid - side)};
        // The dry samples are saved first because the results overwrite them.
        const float x[2] = {left[i], right[i]};
        const float m = mix[i], f = fade[i];
        left[i] = x[0] + ((1.0f - m) * x[0] + wet[0] * m - x[0]) * f;
        right[i] = x[1] + ((1.0f - m) * x[1] + wet[1] * m - x[1]) * f;
    }
    for (int c = 0; c < 2; ++c) {
        reverb.lowCutState[c] = lowCut[c];
        reverb.highCutState[c] = highCut[c];
    }
}

} // namespace

// Processes planar channels in place with a mix and a fade per frame. Both paths work on the same
// state, so a block may begin in one and end in the other.
void processStripReverbBlock(StripReverb& reverb, const VoiceChainSettings& settings, float* left, float* right,
                             std::size_t frames, int sampleRate, const float* mix, const float* fade) noexcept
{
    // A private copy, which the stores to the sample arrays cannot alias.
    const VoiceChainSettings local = settings;
    std::size_t i = 0;
    // Frame by frame while anything moves; the rest of the block at once when all rests.
    while (i < frames && !steady(reverb, local, sampleRate)) {
        float l = left[i], r = right[i];
        // May bring the state to rest, which is why the loop tests again before each frame.
        reverbFrame(reverb, local, l, r, sampleRate, mix[i], fade[i]);
        left[i] = l;
        right[i] = r;
        ++i;
    }
    // Rest is not tested again, since the steady kernel moves no target, fade or glided value. If
    // 10 of 600 frames went singly, the remaining 590 are taken as 256, 256 and 78.
    for (; i < frames; i += kStripReverbBlockFrames) {
        const std::size_t count = std::min(frames - i, kStripReverbBlockFrames);
        steadyFrames(reverb, left + i, right + i, count, mix + i, fade + i);
    }
}

} // namespace zolv::audio
