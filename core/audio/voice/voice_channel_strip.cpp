#include "core/audio/voice/voice_channel_strip.h"

#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::audio {

using session::VoiceChainSettings;

namespace {

constexpr float kStripOutputLimit = 64.0f;
constexpr float kStripBypassFade = 1e-5f;

float switchTarget(bool on) noexcept
{
    return on ? 1.0f : 0.0f;
}

// A stage's gain as the listener hears it: scaled by its stage fade and mix.
float appliedGain(double gain, float share) noexcept
{
    return static_cast<float>((gain - 1.0) * share + 1.0);
}

float boundedOutput(float x) noexcept
{
    return std::isfinite(x) ? std::clamp(x, -kStripOutputLimit, kStripOutputLimit) : 0.0f;
}

} // namespace

VoiceChannelStrip::VoiceChannelStrip() = default;

VoiceChannelStrip::~VoiceChannelStrip()
{
    freeDenoise();
}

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
        freeRnnoiseState(left);
        throw std::bad_alloc();
    }
    initRnnoiseState(*right);
    denoise.stateA = left;
    denoise.stateB = right;
    denoise.runner = runner;
    primeRnnoiseOnce(*runner, *left);
}

void VoiceChannelStrip::freeDenoise() noexcept
{
    freeRnnoiseState(denoise.stateA);
    freeRnnoiseState(denoise.stateB);
    denoise.stateA = denoise.stateB = nullptr;
    denoise.runner = nullptr;
    denoise.active = false;
    ownRunner_.reset();
}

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
}

void VoiceChannelStrip::snapSmoothing(const VoiceChainSettings& settings) noexcept
{
    inputGain = settings.gain;
    makeupGain = settings.makeupGain;
    reverbMix = settings.reverbMix;
    compressorMix = settings.compressorMix;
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
    strip.meters = {};
    strip.squares = {};
}

namespace {

void addToStripMeter(StereoMeter& meter, std::array<double, 2>& squares, const std::array<float, 2>& pair) noexcept
{
    meter.peakLeft = std::max(meter.peakLeft, std::fabs(pair[0]));
    meter.peakRight = std::max(meter.peakRight, std::fabs(pair[1]));
    for (int c = 0; c < 2; ++c)
        squares[c] += static_cast<double>(pair[c]) * pair[c];
}

// The output side of a module meter and its lowest gain. The stages after the gate take each
// frame's input from the stage before, so their input meters are that stage's output meters and
// finishStripMeters copies them instead of summing the same pairs twice.
void recordStageOutput(VoiceChannelStrip& strip, int module, const std::array<float, 2>& output,
                       float appliedGain = 1.0f) noexcept
{
    addToStripMeter(strip.meters[module].output, strip.squares[module].output, output);
    strip.squares[module].lowestGain = std::min(strip.squares[module].lowestGain, appliedGain);
}

} // namespace

void recordStripMeter(VoiceChannelStrip& strip, int module, const std::array<float, 2>& input,
                      const std::array<float, 2>& output, float appliedGain) noexcept
{
    addToStripMeter(strip.meters[module].input, strip.squares[module].input, input);
    recordStageOutput(strip, module, output, appliedGain);
}

void finishStripMeters(VoiceChannelStrip& strip, std::uint64_t frames) noexcept
{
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
        meter.gainReductionDb = -20.0f * std::log10(std::max(kAmplitudeFloor, squares.lowestGain)) + 0.0f;
    }
}

void updateStripCoefficients(VoiceChannelStrip& strip, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    const bool reverbTurnedOn = settings.reverb && !strip.cachedReverb;
    const bool stripTurnedOn = settings.enabled && !strip.cachedEnabled;
    if (reverbTurnedOn || stripTurnedOn)
        clearStripReverbMemories(strip.reverb); // no stale tail
    strip.cachedEnabled = settings.enabled;
    strip.cachedReverb = settings.reverb;
    if (settings.enabled && settings.denoise && strip.hasDenoise())
        strip.denoise.active = true;

    computeCompressorCoefficients(strip.compressor, settings, sampleRate);
    computeGateCoefficients(strip.gate, settings, sampleRate);
    computeDeesserCoefficients(strip.deesser, settings, sampleRate);
    designStripReverb(strip.reverb, settings, sampleRate);
    designEqBands(strip.equaliser, settings, sampleRate);
}

void processStripDenoise(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float& left, float& right,
                         float fraction) noexcept
{
    DenoiseFrameEngine& engine = strip.denoise;
    if (!engine.active) {
        engine.dryOut = {left, right};
        return;
    }
    const float target = settings.enabled && settings.denoise ? settings.denoiseStrength : 0.0f;
    smoothTowardTarget(strip.denoiseStrength, target, fraction);
    runDenoiseFrameEngine(engine, left, right, strip.denoiseStrength, strip.denoiseStrength);
    strip.meanVoiceProbability = engine.meanVoiceProbability;
}

void processStripFrame(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float inLeft, float inRight,
                       float* outLeft, float* outRight, int sampleRate, float fraction, int force) noexcept
{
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

    const float tLeft = strip.inputGain * inLeft;
    const float tRight = strip.inputGain * inRight;

    if (!settings.enabled && force == 0 && strip.stripFade < kStripBypassFade) {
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
    recordStripMeter(strip, StripModuleGate, {tLeft, tRight}, {left, right},
                     appliedGain(strip.gate.gain, strip.gateFade * fade));

    strip.eqInput = {left, right};
    processEqStage(strip.equaliser, settings, left, right, sampleRate, fraction);
    strip.eqOutput = {left, right};
    recordStageOutput(strip, StripModuleEqualiser, strip.eqOutput);

    processCompressorStage(strip.compressor, settings, left, right, strip.compressorFade, strip.compressorMix,
                           strip.makeupGain);
    recordStageOutput(strip, StripModuleCompressor, {left, right},
                      appliedGain(strip.compressor.gain, strip.compressorFade * strip.compressorMix * fade));

    processDeesserStage(strip.deesser, settings, left, right, fraction, 0.0f, strip.deesserFade);
    recordStageOutput(strip, StripModuleDeesser, {left, right},
                      appliedGain(strip.deesser.gain, strip.deesserFade * fade));

    processStripReverb(strip.reverb, settings, left, right, sampleRate, strip.reverbMix, strip.reverbFade);
    recordStageOutput(strip, StripModuleReverb, {left, right});

    *outLeft = boundedOutput(tLeft + (left - tLeft) * fade);
    *outRight = boundedOutput(tRight + (right - tRight) * fade);
}

} // namespace zolv::audio
