/*
 * Runs one stereo voice channel through denoise, input gain, gate, equaliser, compressor, de-esser
 * and reverb, and crossfades the result against the gain-scaled input so that the whole strip can
 * be switched without a click. Denoise is a separate pass made before the rest; the remaining
 * stages run either frame by frame or a block at a time, and both paths have to give the same
 * results and state. Settings reach the stages by two routes: a settings change recomputes
 * coefficients, while gains, mixes and on/off fades glide a little with each frame. Meters gather
 * peaks, sums of squares and lowest gains across a block and hold RMS and decibels only once they
 * are finished. Allocation comes first, then a reset, then audio.
 */
#include "core/audio/voice/voice_channel_strip.h"

#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace zolv::audio {

using session::VoiceChainSettings;

namespace {

// Linear, so 64 is about 36 dB above full scale: 20 * log10(64) = 36.1.
constexpr float kStripOutputLimit = 64.0f;
// The bypass waits for the fade to drop below this small value instead of exactly 0. At 1e-5 the
// processed signal's share is 100 dB down, so cutting over to the dry path is inaudible.
constexpr float kStripBypassFade = 1e-5f;

float switchTarget(bool on) noexcept
{
    return on ? 1.0f : 0.0f;
}

// A stage's gain as the listener hears it: scaled by its stage fade and mix.
float appliedGain(double gain, float share) noexcept
{
    // A share of 0 gives exactly 1, a share of 1 the full stage gain. Gain 0.5 at share 0.5 gives
    // (0.5 - 1) * 0.5 + 1 = 0.75.
    return static_cast<float>((gain - 1.0) * share + 1.0);
}

float boundedOutput(float x) noexcept
{
    // The finite test has to come first because std::clamp would hand a NaN straight through. An
    // infinity becomes silence too, not the limit.
    return std::isfinite(x) ? std::clamp(x, -kStripOutputLimit, kStripOutputLimit) : 0.0f;
}

} // namespace

VoiceChannelStrip::VoiceChannelStrip() = default;

VoiceChannelStrip::~VoiceChannelStrip()
{
    freeDenoise();
}

// Starts by freeing, so a repeated call replaces the earlier states. A runner passed in is kept
// only as a raw pointer and must outlive its use here; the strip deletes only a runner it created
// itself.
void VoiceChannelStrip::allocateDenoise(RnnoiseRunner* runner)
{
    freeDenoise();
    if (!runner) {
        ownRunner_ = RnnoiseRunner::create();
        runner = ownRunner_.get();
    }
    RnnoiseState* left = allocateRnnoiseState();
    if (!left)
        throw std::bad_alloc();
    initRnnoiseState(*left);
    RnnoiseState* right = allocateRnnoiseState();
    if (!right) {
        // At this point the left state is held by a local pointer alone, so the destructor could
        // not release it after the throw.
        freeRnnoiseState(left);
        throw std::bad_alloc();
    }
    initRnnoiseState(*right);
    // The engine gets its pointers only after both allocations have succeeded, so hasDenoise(),
    // which looks at stateA alone, also vouches for stateB.
    denoise.stateA = left;
    denoise.stateB = right;
    denoise.runner = runner;
    primeRnnoiseOnce(*runner, *left);
}

// A second call, such as the destructor's after an explicit one, hands null pointers to
// freeRnnoiseState, which therefore has to accept them.
void VoiceChannelStrip::freeDenoise() noexcept
{
    freeRnnoiseState(denoise.stateA);
    freeRnnoiseState(denoise.stateB);
    denoise.stateA = denoise.stateB = nullptr;
    denoise.runner = nullptr;
    // With the stage inactive, the denoise functions take their pass-through branch and do not
    // reach for the released states.
    denoise.active = false;
    // Comes last, after the engine has dropped its pointer, which may refer to this very runner.
    ownRunner_.reset();
}

// The order matters: the stage structs are replaced whole, coefficients included, so
// updateStripCoefficients has to run after that. Fades and smoothed parameters are left alone; a
// restart that must not glide also needs snapSmoothing.
void VoiceChannelStrip::reset(const VoiceChainSettings& settings, int sampleRate) noexcept
{
    if (hasDenoise()) {
        initRnnoiseState(*denoise.stateA);
        initRnnoiseState(*denoise.stateB);
    }
    clearDenoiseFrameEngine(denoise, 0);
    resetStripReverb(reverb);
    gate = GateStage{};
    compressor = CompressorStage{};
    deesser = DeesserStage{};
    eqInput = eqOutput = {};
    clearStripMeters(*this);
    meanVoiceProbability = 0.0f;
    updateStripCoefficients(*this, settings, sampleRate);
    // Clears the equaliser's states and offsets, designs it again and starts every band and
    // detector at its target; the de-esser band starts at its target too.
    resetDynamicEqualiser(equaliser, settings, sampleRate);
    snapBiquadSection(deesser.band);
    // NaN compares unequal to every number, so no equality test can match this field to a fraction
    // from before the reset.
    deesser.bandRestFraction = std::numeric_limits<float>::quiet_NaN();
}

void VoiceChannelStrip::snapSmoothing(const VoiceChainSettings& settings) noexcept
{
    inputGain = settings.gain;
    makeupGain = settings.makeupGain;
    reverbMix = settings.reverbMix;
    compressorMix = settings.compressorMix;
    // Only the denoise strength also depends on `enabled`. Denoise runs ahead of the point where
    // the strip takes its dry signal, so stripFade cannot fade it out; its own strength has to go
    // to 0 when the strip is switched off.
    denoiseStrength = settings.enabled && settings.denoise ? settings.denoiseStrength : 0.0f;
    stripFade = switchTarget(settings.enabled);
    gateFade = switchTarget(settings.gate);
    equaliser.stageFade = switchTarget(settings.eq);
    compressorFade = switchTarget(settings.compressor);
    deesserFade = switchTarget(settings.deesser);
    reverbFade = switchTarget(settings.reverb);
    for (int band = 0; band < session::kEqualizerBandCount; ++band)
        equaliser.bands[band].enableFade = switchTarget(settings.eqBandEnabled[band]);
}

// Copied field by field because assignment is deleted and ownRunner_ must stay with its strip. A
// state field added to the struct has to be added here as well, or the copy will not continue as
// the source would.
void copyStripState(VoiceChannelStrip& strip, const VoiceChannelStrip& source) noexcept
{
    strip.equaliser = source.equaliser;
    strip.reverb = source.reverb;
    strip.gate = source.gate;
    strip.compressor = source.compressor;
    strip.deesser = source.deesser;
    strip.eqInput = source.eqInput;
    strip.eqOutput = source.eqOutput;
    strip.meters = source.meters;
    strip.squares = source.squares;
    strip.cachedEnabled = source.cachedEnabled;
    strip.cachedReverb = source.cachedReverb;
    strip.inputGain = source.inputGain;
    strip.makeupGain = source.makeupGain;
    strip.reverbMix = source.reverbMix;
    strip.compressorMix = source.compressorMix;
    strip.stripFade = source.stripFade;
    strip.gateFade = source.gateFade;
    strip.compressorFade = source.compressorFade;
    strip.deesserFade = source.deesserFade;
    strip.reverbFade = source.reverbFade;
    strip.meanVoiceProbability = source.meanVoiceProbability;
    strip.denoiseStrength = source.denoiseStrength;
    copyDenoiseFrameEngine(strip.denoise, source.denoise);
}

void clearStripMeters(VoiceChannelStrip& strip) noexcept
{
    // The empty braces bring back the member defaults, so lowestGain returns to 1, not 0. Starting
    // from 0 would pin every later minimum at 0 and report the largest reduction.
    strip.meters = {};
    strip.squares = {};
}

namespace {

void addToStripMeter(StereoMeter& meter, std::array<double, 2>& squares, const std::array<float, 2>& pair) noexcept
{
    // The argument order counts: std::max returns its first argument when a comparison with NaN
    // fails, so a NaN sample leaves the peak as it was.
    meter.peakLeft = std::max(meter.peakLeft, std::fabs(pair[0]));
    meter.peakRight = std::max(meter.peakRight, std::fabs(pair[1]));
    for (int c = 0; c < 2; ++c)
        squares[c] += static_cast<double>(pair[c]) * pair[c];
}

// addToStripMeter over a run of frames, `stride` floats apart on each channel, in frame order.
void addRunToStripMeter(StereoMeter& meter, std::array<double, 2>& squares, const float* left, const float* right,
                        std::size_t stride, std::size_t frames) noexcept
{
    // The running values live in locals because the sample pointers could alias the meter's
    // floats, which would force a load and a store for each frame.
    float peakLeft = meter.peakLeft, peakRight = meter.peakRight;
    double sumLeft = squares[0], sumRight = squares[1];
    for (std::size_t i = 0; i < frames; ++i) {
        const float l = left[i * stride], r = right[i * stride];
        peakLeft = std::max(peakLeft, std::fabs(l));
        peakRight = std::max(peakRight, std::fabs(r));
        sumLeft += static_cast<double>(l) * l;
        sumRight += static_cast<double>(r) * r;
    }
    meter.peakLeft = peakLeft;
    meter.peakRight = peakRight;
    squares = {sumLeft, sumRight};
}

// The output side of a module meter and its lowest gain. The stages after the gate take each
// frame's input from the stage before, so their input meters are that stage's output meters and
// finishStripMeters copies them instead of summing the same pairs twice.
void recordStageOutput(VoiceChannelStrip& strip, int module, const std::array<float, 2>& output,
                       float appliedGain = 1.0f) noexcept
{
    addToStripMeter(strip.meters[module].output, strip.squares[module].output, output);
    // One minimum serves both channels, and since it starts at 1, a gain above 1 does not show.
    strip.squares[module].lowestGain = std::min(strip.squares[module].lowestGain, appliedGain);
}

} // namespace

void recordStripMeter(VoiceChannelStrip& strip, int module, const std::array<float, 2>& input,
                      const std::array<float, 2>& output, float appliedGain) noexcept
{
    addToStripMeter(strip.meters[module].input, strip.squares[module].input, input);
    recordStageOutput(strip, module, output, appliedGain);
}

// Call it once per block, after the last frame, with `frames` above 0, because 0 / 0 would make
// the RMS values NaN. A sum of 64 over 256 frames has a mean of 0.25 and so an RMS of 0.5.
void finishStripMeters(VoiceChannelStrip& strip, std::uint64_t frames) noexcept
{
    // Starts after the gate because the gate's input is not the denoise output: the input gain
    // lies between them, so the gate meters its own input.
    for (int module = StripModuleGate + 1; module < kStripModuleCount; ++module) {
        strip.meters[module].input = strip.meters[module - 1].output;
        strip.squares[module].input = strip.squares[module - 1].output;
    }
    const double count = static_cast<double>(frames);
    for (int module = 0; module < kStripModuleCount; ++module) {
        StripModuleMeter& meter = strip.meters[module];
        const StripModuleSquares& squares = strip.squares[module];
        meter.input.rmsLeft = static_cast<float>(std::sqrt(squares.input[0] / count));
        meter.input.rmsRight = static_cast<float>(std::sqrt(squares.input[1] / count));
        meter.output.rmsLeft = static_cast<float>(std::sqrt(squares.output[0] / count));
        meter.output.rmsRight = static_cast<float>(std::sqrt(squares.output[1] / count));
        // A lowest gain of 0.5 reads as 6.02 dB. At gain 1 the product is -0.0, and adding 0.0f
        // turns it into plain 0. The floor keeps log10 away from 0 and caps the reading at 180 dB.
        meter.gainReductionDb = -20.0f * std::log10(std::max(kAmplitudeFloor, squares.lowestGain)) + 0.0f;
    }
}

void updateStripCoefficients(VoiceChannelStrip& strip, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    // Both edges must be read before the cached switches are overwritten below. The strip's own
    // edge counts even if the reverb stayed on, because a bypassed strip returns before its reverb
    // and leaves old sound in the memories.
    const bool reverbTurnedOn = settings.reverb && !strip.cachedReverb;
    const bool stripTurnedOn = settings.enabled && !strip.cachedEnabled;
    if (reverbTurnedOn || stripTurnedOn)
        clearStripReverbMemories(strip.reverb); // no stale tail
    strip.cachedEnabled = settings.enabled;
    strip.cachedReverb = settings.reverb;
    // Settings applied before allocateDenoise cannot activate the stage; after the allocation this
    // function, or reset, has to run again.
    if (settings.enabled && settings.denoise && strip.hasDenoise())
        strip.denoise.active = true;

    // Coefficients are computed for switched-off stages too, so a stage that fades in already has
    // the current settings.
    computeCompressorCoefficients(strip.compressor, settings, sampleRate);
    computeGateCoefficients(strip.gate, settings, sampleRate);
    computeDeesserCoefficients(strip.deesser, settings, sampleRate);
    designStripReverb(strip.reverb, settings, sampleRate);
    designEqBands(strip.equaliser, settings, sampleRate);
}

// Does not touch the denoise meter, unlike processStripDenoiseRun, so a caller that uses this one
// records the stage itself.
void processStripDenoise(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float& left, float& right,
                         float fraction, bool holdLibraryFrame) noexcept
{
    DenoiseFrameEngine& engine = strip.denoise;
    if (!engine.active) {
        engine.dryOut = {left, right};
        return;
    }
    const float target = settings.enabled && settings.denoise ? settings.denoiseStrength : 0.0f;
    smoothTowardTarget(strip.denoiseStrength, target, fraction);
    runDenoiseFrameEngine(engine, left, right, strip.denoiseStrength, strip.denoiseStrength, holdLibraryFrame);
    strip.meanVoiceProbability = engine.meanVoiceProbability;
}

// stageDry needs room for 2 * count floats. The run is cut into pieces of at most
// kStripBlockFrames because the per-frame strengths sit in a fixed array on the stack.
void processStripDenoiseRun(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float* left, float* right,
                            float* stageDry, std::uint64_t count, float fraction, bool holdLastLibraryFrame) noexcept
{
    DenoiseFrameEngine& engine = strip.denoise;
    const float target = settings.enabled && settings.denoise ? settings.denoiseStrength : 0.0f;
    std::array<float, kStripBlockFrames> strength;
    for (std::uint64_t start = 0; start < count; start += kStripBlockFrames) {
        const std::uint64_t n = std::min<std::uint64_t>(kStripBlockFrames, count - start);
        float* runLeft = left + start;
        float* runRight = right + start;
        float* runDry = stageDry + 2 * start;
        if (engine.active) {
            for (std::uint64_t j = 0; j < n; ++j) {
                smoothTowardTarget(strip.denoiseStrength, target, fraction);
                strength[j] = strip.denoiseStrength;
            }
            // Only the piece that reaches the end may hold a library frame. For count 600 the
            // pieces are 256, 256 and 88, and just the last satisfies 512 + 88 == 600.
            runDenoiseFrameEngineRun(engine, runLeft, runRight, strength.data(), runDry, n,
                                     holdLastLibraryFrame && start + n == count);
            strip.meanVoiceProbability = engine.meanVoiceProbability;
        } else {
            for (std::uint64_t j = 0; j < n; ++j) {
                runDry[2 * j] = runLeft[j];
                runDry[2 * j + 1] = runRight[j];
            }
            // The loop condition guarantees n of at least 1, so n - 1 is a valid index.
            engine.dryOut = {runLeft[n - 1], runRight[n - 1]};
        }
        // The denoise meter: the delayed dry pairs in, the denoised pairs out.
        StripModuleMeter& meter = strip.meters[StripModuleDenoise];
        StripModuleSquares& squares = strip.squares[StripModuleDenoise];
        addRunToStripMeter(meter.input, squares.input, runDry, runDry + 1, 2, n);
        addRunToStripMeter(meter.output, squares.output, runLeft, runRight, 1, n);
        // The denoiser counts as gain 1, which cannot lower the minimum, so this path adds no gain
        // reduction to its meter.
        squares.lowestGain = std::min(squares.lowestGain, 1.0f);
    }
}

void completeHeldDenoiseFrame(VoiceChannelStrip& strip) noexcept
{
    // With nothing held this does nothing, so an owner can call it before each pair without
    // checking.
    if (!strip.denoise.frameHeld)
        return;
    completeHeldFrame(strip.denoise);
    // The probability copied when the frame was held predates the library run, so it has to be
    // taken again here.
    strip.meanVoiceProbability = strip.denoise.meanVoiceProbability;
}

// The inputs arrive by value, so outLeft and outRight may point at the very samples they came
// from, as processStripBlock does.
void processStripFrame(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float inLeft, float inRight,
                       float* outLeft, float* outRight, int sampleRate, float fraction, int force) noexcept
{
    // Smoothing comes before the bypass test, so these parameters keep moving while the strip is
    // off and do not resume from outdated values when it is switched on again.
    smoothTowardTarget(strip.inputGain, settings.gain, fraction);
    smoothTowardTarget(strip.makeupGain, settings.makeupGain, fraction);
    smoothTowardTarget(strip.reverbMix, settings.reverbMix, fraction);
    smoothTowardTarget(strip.stripFade, switchTarget(settings.enabled), fraction);
    smoothTowardTarget(strip.gateFade, switchTarget(settings.gate), fraction);
    smoothTowardTarget(strip.equaliser.stageFade, switchTarget(settings.eq), fraction);
    smoothTowardTarget(strip.compressorFade, switchTarget(settings.compressor), fraction);
    smoothTowardTarget(strip.deesserFade, switchTarget(settings.deesser), fraction);
    smoothTowardTarget(strip.reverbFade, switchTarget(settings.reverb), fraction);
    smoothTowardTarget(strip.compressorMix, settings.compressorMix, fraction);

    // The dry signal already carries the input gain, so switching the strip off removes the stages
    // but not this gain.
    const float tLeft = strip.inputGain * inLeft;
    const float tRight = strip.inputGain * inRight;

    // The strip keeps processing after it is switched off until the fade has run down; leaving at
    // once would click.
    if (!settings.enabled && force == 0 && strip.stripFade < kStripBypassFade) {
        // The values an owner can read after a frame are brought in line with a strip that does
        // nothing: equal equaliser pairs and silent sidechains and band.
        strip.eqInput = strip.eqOutput = {tLeft, tRight};
        strip.gate.sidechain = {};
        strip.compressor.sidechain = {};
        strip.deesser.bandOutput = {};
        recordStripMeter(strip, StripModuleGate, {tLeft, tRight}, {tLeft, tRight});
        for (int module = StripModuleGate + 1; module < kStripModuleCount; ++module)
            recordStageOutput(strip, module, {tLeft, tRight});
        *outLeft = tLeft;
        *outRight = tRight;
        return;
    }

    const float fade = strip.stripFade;
    float left = tLeft, right = tRight;

    processGateStage(strip.gate, settings, left, right, sampleRate, strip.gateFade);
    // The share includes the strip fade, so the meter shows what is heard. Gate gain 0.25 with
    // gateFade 1 and strip fade 0.5 records 1 - 0.75 * 0.5 = 0.625.
    recordStripMeter(strip, StripModuleGate, {tLeft, tRight}, {left, right},
                     appliedGain(strip.gate.gain, strip.gateFade * fade));

    strip.eqInput = {left, right};
    processEqStage(strip.equaliser, settings, left, right, sampleRate, fraction);
    strip.eqOutput = {left, right};
    // No gain is passed, so the default of 1 applies and the equaliser reports no reduction; the
    // reverb does the same.
    recordStageOutput(strip, StripModuleEqualiser, strip.eqOutput);

    processCompressorStage(strip.compressor, settings, left, right, strip.compressorFade, strip.compressorMix,
                           strip.makeupGain);
    recordStageOutput(strip, StripModuleCompressor, {left, right},
                      appliedGain(strip.compressor.gain, strip.compressorFade * strip.compressorMix * fade));

    processDeesserStage(strip.deesser, settings, left, right, fraction, 0.0f, strip.deesserFade);
    recordStageOutput(strip, StripModuleDeesser, {left, right},
                      appliedGain(strip.deesser.gain, strip.deesserFade * fade));

    processStripReverb(strip.reverb, settings, left, right, sampleRate, strip.reverbMix, strip.reverbFade);
    // Taken before the strip crossfade and the output limit, so during a fade the meter can differ
    // from what leaves the strip.
    recordStageOutput(strip, StripModuleReverb, {left, right});

    *outLeft = boundedOutput(tLeft + (left - tLeft) * fade);
    *outRight = boundedOutput(tRight + (right - tRight) * fade);
}

namespace {

// The listener's compressor gain as the chain meters it.
float heardCompressorGain(double gain, float mix, float fade, float compressorFade) noexcept
{
    // The factors are multiplied in another order than in the module meter's share, so the last
    // bits may differ from that meter. Both paths of processStripBlock use this helper and so
    // agree with each other.
    const double share = mix * fade * compressorFade;
    return static_cast<float>(1.0 + (gain - 1.0) * share);
}

void copyPair(float* interleaved, std::size_t frame, const std::array<float, 2>& pair) noexcept
{
    interleaved[2 * frame] = pair[0];
    interleaved[2 * frame + 1] = pair[1];
}

// A module meter's side over a block of planar pairs, in the order the frames came.
void addBlockToMeter(StereoMeter& meter, std::array<double, 2>& squares, const float* left, const float* right,
                     std::size_t frames) noexcept
{
    float peakLeft = meter.peakLeft, peakRight = meter.peakRight;
    double sumLeft = squares[0], sumRight = squares[1];
    for (std::size_t i = 0; i < frames; ++i) {
        peakLeft = std::max(peakLeft, std::fabs(left[i]));
        peakRight = std::max(peakRight, std::fabs(right[i]));
        sumLeft += static_cast<double>(left[i]) * left[i];
        sumRight += static_cast<double>(right[i]) * right[i];
    }
    meter.peakLeft = peakLeft;
    meter.peakRight = peakRight;
    squares = {sumLeft, sumRight};
}

// A module's output meter over the block, its lowest gain from the stage gains and their shares.
void recordBlockOutput(VoiceChannelStrip& strip, int module, const float* left, const float* right,
                       std::size_t frames, const double* gains = nullptr, const float* share = nullptr,
                       const float* fade = nullptr) noexcept
{
    // When `gains` is given, `share` and `fade` must be given too, each with `frames` entries;
    // without it every frame counts as gain 1.
    addBlockToMeter(strip.meters[module].output, strip.squares[module].output, left, right, frames);
    float lowest = strip.squares[module].lowestGain;
    for (std::size_t i = 0; i < frames; ++i)
        lowest = std::min(lowest, gains ? appliedGain(gains[i], share[i] * fade[i]) : 1.0f);
    strip.squares[module].lowestGain = lowest;
}

// One smoothed parameter over the block, its value after each frame.
void smoothOverBlock(float& value, float target, float fraction, float* values, std::size_t frames) noexcept
{
    // The shortcut writes the resting value itself, not the target, since a value may come to rest
    // slightly off it and the frame path would go on using that value.
    if (smoothingRests(value, target, fraction)) {
        std::fill(values, values + frames, value);
        return;
    }
    float v = value;
    for (std::size_t i = 0; i < frames; ++i) {
        smoothTowardTarget(v, target, fraction);
        values[i] = v;
    }
    value = v;
}

} // namespace

void processStripBlock(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float* left, float* right,
                       std::size_t frames, int sampleRate, float fraction, const StripBlockTaps& taps) noexcept
{
    // Frames beyond the limit are left untouched and nothing reports it, so the caller has to
    // split longer runs itself.
    frames = std::min(frames, kStripBlockFrames);
    if (frames == 0)
        return;
    // The bypass may begin in the middle of a block once the fade is low enough, and
    // processStripFrame makes that decision for each frame.
    if (!settings.enabled) {
        // Switched off: the strip fades into its bypass, frame by frame.
        for (std::size_t i = 0; i < frames; ++i) {
            processStripFrame(strip, settings, left[i], right[i], &left[i], &right[i], sampleRate, fraction, 0);
            if (i < taps.captureFrames) {
                copyPair(taps.eqInput, i, strip.eqInput);
                copyPair(taps.eqOutput, i, strip.eqOutput);
                copyPair(taps.deessBand, i, strip.deesser.bandOutput);
            }
            // The compressor gain stands still in the bypass, but the strip fade is then below
            // 1e-5, so the heard gain stays practically 1.
            if (taps.lowestCompressorGain)
                *taps.lowestCompressorGain = std::min(*taps.lowestCompressorGain,
                    heardCompressorGain(strip.compressor.gain, strip.compressorMix, strip.stripFade, strip.compressorFade));
        }
        return;
    }

    float fade[kStripBlockFrames];
    // This array, like `gains` and `mix` below, is reused by one stage after another. Each stage's
    // meter and tap must be recorded before the next stage overwrites them.
    float stageFade[kStripBlockFrames];
    float inputGain[kStripBlockFrames];
    float dryLeft[kStripBlockFrames];
    float dryRight[kStripBlockFrames];
    double gains[kStripBlockFrames];
    // The target is a plain 1 because a switched-off strip has already returned. Parameters may be
    // smoothed in another order than in processStripFrame, as each depends only on its own
    // previous value.
    smoothOverBlock(strip.stripFade, 1.0f, fraction, fade, frames);
    smoothOverBlock(strip.inputGain, settings.gain, fraction, inputGain, frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The stages work in place, so the gain-scaled input is kept aside for the final
        // crossfade.
        dryLeft[i] = inputGain[i] * left[i];
        dryRight[i] = inputGain[i] * right[i];
        left[i] = dryLeft[i];
        right[i] = dryRight[i];
    }
    addBlockToMeter(strip.meters[StripModuleGate].input, strip.squares[StripModuleGate].input, dryLeft, dryRight,
                    frames);

    smoothOverBlock(strip.gateFade, switchTarget(settings.gate), fraction, stageFade, frames);
    processGateBlock(strip.gate, settings, left, right, frames, sampleRate, stageFade, gains);
    recordBlockOutput(strip, StripModuleGate, left, right, frames, gains, stageFade, fade);

    const float eqTarget = switchTarget(settings.eq);
    const std::size_t captured = std::min(frames, taps.captureFrames);
    for (std::size_t i = 0; i < captured; ++i) {
        taps.eqInput[2 * i] = left[i];
        taps.eqInput[2 * i + 1] = right[i];
    }
    // Only the last frame's pair is stored, which is what a run of processStripFrame would leave
    // behind.
    strip.eqInput = {left[frames - 1], right[frames - 1]};
    {
        // While the stage switch rests, an idle equaliser passes the frames at once.
        std::size_t i = 0;
        // `i` becomes the number of frames already passed, and the loop below continues from
        // there. If the stage fade is still moving, `i` stays 0 and every frame takes the full
        // path.
        if (smoothingRests(strip.equaliser.stageFade, eqTarget, fraction))
            i = passIdleEqFrames(strip.equaliser, settings, left, right, frames, fraction);
        // Frame by frame, because processEqStage is given no fade argument: its fade sits in the
        // equaliser and must be stepped before each call.
        for (; i < frames; ++i) {
            smoothTowardTarget(strip.equaliser.stageFade, eqTarget, fraction);
            processEqStage(strip.equaliser, settings, left[i], right[i], sampleRate, fraction);
        }
    }
    for (std::size_t i = 0; i < captured; ++i) {
        taps.eqOutput[2 * i] = left[i];
        taps.eqOutput[2 * i + 1] = right[i];
    }
    strip.eqOutput = {left[frames - 1], right[frames - 1]};
    recordBlockOutput(strip, StripModuleEqualiser, left, right, frames);

    float mix[kStripBlockFrames];
    float makeup[kStripBlockFrames];
    smoothOverBlock(strip.compressorFade, switchTarget(settings.compressor), fraction, stageFade, frames);
    smoothOverBlock(strip.compressorMix, settings.compressorMix, fraction, mix, frames);
    smoothOverBlock(strip.makeupGain, settings.makeupGain, fraction, makeup, frames);
    processCompressorBlock(strip.compressor, settings, left, right, frames, stageFade, mix, makeup, gains);
    {
        // The applied share multiplies fade, mix and strip fade in the frame function's order.
        float share[kStripBlockFrames];
        // Stage fade 1, mix 0.5 and strip fade 0.5 make a full share of 0.25, so a compressor gain
        // of 0.4 is metered as 1 - 0.6 * 0.25 = 0.85.
        for (std::size_t i = 0; i < frames; ++i)
            share[i] = stageFade[i] * mix[i];
        recordBlockOutput(strip, StripModuleCompressor, left, right, frames, gains, share, fade);
    }
    if (taps.lowestCompressorGain) {
        float lowest = *taps.lowestCompressorGain;
        for (std::size_t i = 0; i < frames; ++i)
            lowest = std::min(lowest, heardCompressorGain(gains[i], mix[i], fade[i], stageFade[i]));
        *taps.lowestCompressorGain = lowest;
    }

    smoothOverBlock(strip.deesserFade, switchTarget(settings.deesser), fraction, stageFade, frames);
    // Without a band buffer the capture count is forced to 0, so captureFrames alone cannot cause
    // a write.
    processDeesserBlock(strip.deesser, settings, left, right, frames, fraction, 0.0f, stageFade, gains,
                        taps.deessBand, taps.deessBand ? taps.captureFrames : 0);
    recordBlockOutput(strip, StripModuleDeesser, left, right, frames, gains, stageFade, fade);

    // From here `mix` holds the reverb mix; the compressor's meter and tap have already used the
    // old values.
    smoothOverBlock(strip.reverbMix, settings.reverbMix, fraction, mix, frames);
    smoothOverBlock(strip.reverbFade, switchTarget(settings.reverb), fraction, stageFade, frames);
    processStripReverbBlock(strip.reverb, settings, left, right, frames, sampleRate, mix, stageFade);
    recordBlockOutput(strip, StripModuleReverb, left, right, frames);

    // Dry 0.5 and processed 0.2 at fade 0.5 give 0.5 + (0.2 - 0.5) * 0.5 = 0.35. The limit comes
    // after the mix, so it also catches a non-finite stage result at a small fade.
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = boundedOutput(dryLeft[i] + (left[i] - dryLeft[i]) * fade[i]);
        right[i] = boundedOutput(dryRight[i] + (right[i] - dryRight[i]) * fade[i]);
    }
}

} // namespace zolv::audio
