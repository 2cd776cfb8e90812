/*
 * Processes a voice one stereo frame at a time through a fixed chain: denoising, tone, resonance
 * cut, de-essing, level, compression, morph or pitch, saturation and convolution space. configure
 * checks the settings, derives the stages' parameters and only then changes the stages, so
 * settings that fail a check leave the sound as it was. The first processFrame call sets
 * m_running, after which configure refuses changes to several switches and to the pre-delay. An
 * unacceptable sample or a failing denoiser sets m_faulted, and processFrame then gives silence.
 * Resonance cut, lowered high shelf and de-esser share one limit on high-frequency reduction.
 */
#include "core/audio/smart_voice/pro_voice_processor.h"

#include "core/audio/smart_voice/stereo_sample.h"
#include "core/session/common/float_range.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zolv::audio {

namespace {

using session::isFiniteMagnitudeAtMost;
using session::isFiniteWithin;
using session::SmartVoiceSettings;

// Needed once the tilt is added: a band already at kToneMaxGainDb with intensity 1 would otherwise
// pass the limit.
float clampTone(float gainDb)
{
    return std::clamp(gainDb, -kToneMaxGainDb, kToneMaxGainDb);
}

bool usesTransform(const SmartVoiceSettings &settings)
{
    return settings.morph.enabled || settings.pitch.enabled;
}

// The checks made before the optional paths are looked at.
bool outputRangesAcceptable(const SmartVoiceSettings &s)
{
    return std::all_of(s.eqDb.begin(), s.eqDb.end(), [](float db) { return isFiniteMagnitudeAtMost(db, kToneMaxGainDb); })
        && isFiniteWithin(s.resonanceStrength, 0.0f, 10.0f) && isFiniteWithin(s.deessStrength, 0.0f, 1.0f)
        && isFiniteWithin(s.compressionRatio, 1.0f, 20.0f)
        && isFiniteWithin(s.reverbPreDelayMs, 0.0f, kProcessorMaxPreDelayMs)
        && isFiniteWithin(s.reverbDampingHz, 1000.0f, 24000.0f) && isFiniteWithin(s.reverbWidth, 0.0f, 2.0f)
        && isFiniteMagnitudeAtMost(s.reverbOutputDb, 12.0f);
}

// configure runs this after the denoiser and impulse response checks, so with a missing runner and
// a bad intensity the caller gets DenoiseUnavailable, not SettingsRefused.
bool controlRangesAcceptable(const SmartVoiceSettings &s)
{
    return isFiniteWithin(s.intensity, 0.0f, 1.0f) && isFiniteMagnitudeAtMost(s.tone, 1.0f)
        && isFiniteWithin(s.stability, 0.0f, 1.0f) && isFiniteWithin(s.space, 0.0f, 1.0f)
        && isFiniteWithin(s.maxHighReductionDb, 0.0f, kDeesserMaxReductionDb)
        && isFiniteWithin(s.saturation, 0.0f, 0.2f) && session::VoiceTransformSettings::isValid(s.morph, s.pitch);
}

} // namespace

std::unique_ptr<ProVoiceProcessor> ProVoiceProcessor::create(int sampleRate)
{
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        throw std::invalid_argument("supported sample rate");
    return std::unique_ptr<ProVoiceProcessor>(new ProVoiceProcessor(sampleRate));
}

// The pre-delay ring has one slot more than 250 ms of frames, so the full 250 ms still fits: 48000
// Hz gives 12001 slots for delays of 0 to 12000. kProcessorMaxPreDelayMs must not exceed that.
ProVoiceProcessor::ProVoiceProcessor(int sampleRate)
    : m_sampleRate(sampleRate),
      m_tone(sampleRate),
      m_level(sampleRate),
      m_deesser(std::make_unique<SpectralDeesser>(sampleRate)),
      m_compressor(sampleRate),
      m_resonance(ResonanceSuppressor::create(sampleRate, kProcessorResonanceQuality)),
      m_convolution(ConvolutionEngine::create(sampleRate, kProcessorPartitionFrames)),
      m_dryRing(kProcessorDryRingFrames, {0.0f, 0.0f}),
      m_preDelayRing(static_cast<std::size_t>(sampleRate / 4 + 1), {0.0f, 0.0f})
{
}

ProVoiceProcessor::~ProVoiceProcessor()
{
    m_preDelayRing = {};
    m_dryRing = {};
    m_denoise.reset(); // joins its worker, then releases its model libraries
    m_convolution.reset();
    m_transform.reset();
    m_resonance.reset();
    m_deesser.reset();
}

// Replacing a runner destroys the old one, which waits for its worker, so this does not belong on
// the audio thread. configure accepts denoiseEnabled only with a runner attached, and processFrame
// relies on it staying attached.
void ProVoiceProcessor::attachDenoiseRunner(std::unique_ptr<DenoiseModelRunner> runner)
{
    m_denoise = std::move(runner);
}

bool ProVoiceProcessor::refuse(ErrorCode code)
{
    m_errorCode = code;
    return false;
}

bool ProVoiceProcessor::structuralFieldsMatch(const SmartVoiceSettings &s) const
{
    const SmartVoiceSettings &c = m_settings;
    return s.enabled == c.enabled && s.denoiseEnabled == c.denoiseEnabled
        && s.convolutionEnabled == c.convolutionEnabled && s.pitch.enabled == c.pitch.enabled
        && s.morph.enabled == c.morph.enabled && s.multibandEnabled == c.multibandEnabled;
}

ProVoiceProcessor::StageSettings ProVoiceProcessor::deriveStageSettings(const SmartVoiceSettings &s) const
{
    const float intensity = s.intensity;
    // Lowers the low band and raises the high band by the same amount, or the reverse for a
    // negative tone. Unlike the band gains it is not scaled by intensity.
    const float tilt = kProcessorToneTiltDb * s.tone;
    StageSettings stages;
    stages.tone = {clampTone(intensity * s.eqDb[0] - tilt), clampTone(intensity * s.eqDb[1]),
                   clampTone(intensity * s.eqDb[2] + tilt), s.eqSlewDbPerSecond};
    const float highGainDb = stages.tone.highGainDb;

    stages.level = {s.autoLevelEnabled, s.targetVoiceDb, kProcessorMaxBoostDb, kProcessorMaxCutDb,
                    2.0f * s.stability + 0.5f};

    // Intensity 0.5 leaves the strength as set; 0.8 with strength 0.9 gives 1.44, cut to 1.
    stages.deesser = {s.deesserEnabled, kProcessorDeesserFrequencyHz, kProcessorDeesserWidth, s.maxHighReductionDb,
                      std::min(1.0f, 2.0f * intensity * s.deessStrength)};

    MultibandCompressorSettings &compressor = stages.compressor;
    compressor.enabled = s.compressionEnabled;
    compressor.bandCount = s.multibandEnabled ? static_cast<std::uint32_t>(s.multibandCount) : 1u;
    compressor.crossoversHz = s.crossovers;
    compressor.bands = s.bands;
    // Without multiband, the single threshold and ratio overwrite those of the bands. Stability
    // 0.5 keeps the set ratio; for ratio 4, stability 0 gives 1 + 3 * 0.5 = 2.5 and stability 1
    // gives 5.5.
    if (!s.multibandEnabled) {
        for (CompressorBand &band : compressor.bands) {
            band.thresholdDb = s.compressionThresholdDb;
            band.ratio = 1.0f + (s.compressionRatio - 1.0f) * (s.stability + 0.5f);
        }
    }

    // The resonance cut shares the high-frequency budget with a lowered high shelf.
    session::ResonanceSettings &resonance = stages.resonance;
    resonance = session::ResonanceSettings{};
    // With a limit of 3.6 dB and the shelf at -1.2 dB, the strength can reach 2.4 / 1.2 = 2 at
    // most; a raised shelf takes nothing from the limit.
    resonance.strength = std::min(std::max(0.0f, s.maxHighReductionDb - std::max(0.0f, -highGainDb)) / 1.2f,
                                  2.0f * intensity * s.resonanceStrength);
    resonance.wet = s.resonanceEnabled ? 1.0f : 0.0f;
    resonance.quality = kProcessorResonanceQuality;
    return stages;
}

// Tries the tone, level and compressor settings on temporary instances, so a refusal leaves the
// running stages untouched; the other two stages have static checks.
bool ProVoiceProcessor::stageSettingsAcceptable(const StageSettings &stages) const
{
    ToneEqualizer tone(m_sampleRate);
    AutoLevel level(m_sampleRate);
    MultibandCompressor compressor(m_sampleRate);
    return tone.configure(stages.tone) && level.configure(stages.level)
        && SpectralDeesser::check(stages.deesser, m_sampleRate) && compressor.configure(stages.compressor)
        && ResonanceSuppressor::validate(stages.resonance, m_sampleRate);
}

bool ProVoiceProcessor::configure(const SmartVoiceSettings &settings)
{
    if (m_running && !structuralFieldsMatch(settings))
        return refuse(SettingsRefused);
    if (!outputRangesAcceptable(settings))
        return refuse(SettingsRefused);
    // The pre-delay is a read offset into a ring that already holds audio, so a change while
    // running would make the wet signal jump.
    if (m_running && settings.reverbPreDelayMs != m_settings.reverbPreDelayMs)
        return refuse(SettingsRefused);
    if (settings.denoiseEnabled && !m_denoise)
        return refuse(DenoiseUnavailable);
    if (settings.convolutionEnabled && !m_convolution->hasImpulseResponse())
        return refuse(ImpulseResponseMissing);
    if (!controlRangesAcceptable(settings))
        return refuse(SettingsRefused);

    const StageSettings stages = deriveStageSettings(settings);
    if (!stageSettingsAcceptable(stages))
        return refuse(SettingsRefused);
    // Built before any stage is changed, so a throw leaves the old settings in force. The Fault
    // code only reports the failure here; m_faulted stays as it was.
    if (usesTransform(settings) && !m_transform) {
        try {
            m_transform = VoiceTransform::create(m_sampleRate);
        } catch (...) {
            return refuse(Fault);
        }
    }
    // The compressor goes first because its result is still checked; past this point nothing is
    // refused.
    if (!m_compressor.configure(stages.compressor))
        return refuse(SettingsRefused);

    applySpace(settings);
    m_tone.configure(stages.tone);
    m_level.configure(stages.level);
    m_deesser->configure(stages.deesser);
    m_resonance->configure(stages.resonance);
    if (m_transform)
        m_transform->configure(settings.morph, settings.pitch);

    m_settings = settings;
    m_errorCode = SettingsApplied;
    return true;
}

void ProVoiceProcessor::applySpace(const SmartVoiceSettings &settings)
{
    const float product = static_cast<float>(m_sampleRate) * settings.reverbPreDelayMs;
    // 48000 Hz and 20 ms give 960000 * 0.001 = 960 frames.
    m_preDelayFrames = static_cast<std::int32_t>(std::lround(double(product) * 0.001));
    m_spaceGain = std::pow(10.0f, settings.reverbOutputDb / 20.0f);
    // The damping setting may reach 24000 Hz, which is above half of a 44100 Hz rate, where a
    // low-pass has no valid design. From the given share of the rate upwards the filter passes the
    // signal unchanged.
    if (settings.reverbDampingHz >= kProcessorDampingIdentityShare * static_cast<float>(m_sampleRate)) {
        m_damping.coefficients = kIdentityBiquad;
    } else {
        redesignStereoBiquad(m_damping, BiquadLowPass, settings.reverbDampingHz, kProcessorDampingQ, 0.0,
                             m_sampleRate);
    }
}

float ProVoiceProcessor::saturate(float value, float amount)
{
    // Drive is at least 1, so tanh(drive) is not zero and the division holds. At the top amount of
    // 0.2 drive is 1.8, and a sample of 1.0 comes out near 0.90.
    const float drive = 4.0f * amount + 1.0f;
    const float normaliser = drive / std::tanh(drive);
    return (1.0f - amount) * value + amount * std::tanh(drive * value) / normaliser;
}

void ProVoiceProcessor::faultFrame(float &left, float &right)
{
    m_faulted = true;
    m_errorCode = Fault;
    left = 0.0f;
    right = 0.0f;
}

void ProVoiceProcessor::processFrame(float &left, float &right)
{
    // Set even when the processor is disabled, so after one frame configure can no longer change
    // the enabled switch either.
    m_running = true;
    if (m_faulted) {
        left = 0.0f;
        right = 0.0f;
        return;
    }
    if (!m_settings.enabled)
        return;
    if (!isAcceptableSample(left) || !isAcceptableSample(right)) {
        faultFrame(left, right);
        return;
    }
    m_inputPeak = std::max({m_inputPeak, std::fabs(left), std::fabs(right)});

    if (m_settings.denoiseEnabled && !m_denoise->exchange(left, right)) {
        faultFrame(left, right);
        return;
    }
    m_tone.process(left, right);
    if (m_settings.resonanceEnabled) {
        m_resonance->process(left, right);
        m_resonanceReductionDb = std::max(0.0f, -m_resonance->telemetry().reductionDb);
    } else {
        m_resonanceReductionDb = 0.0f;
    }
    // The de-esser gets what the resonance stage and the current shelf have left over: a 6 dB
    // limit less 2 and 1 leaves 3 dB, and an overspent limit leaves 0.
    const float budgetDb = std::max(0.0f, m_settings.maxHighReductionDb - m_resonanceReductionDb
                                              - std::max(0.0f, -m_tone.currentHighGainDb()));
    m_deesser->process(left, right, m_adapting, budgetDb);
    m_deesserReductionDb = m_deesser->currentReductionDb();

    // The louder channel sets one gain for both, which keeps the stereo balance; for -0.5 and 0.2
    // the level stage sees -0.5.
    const float gain = m_level.gain(std::fabs(right) < std::fabs(left) ? left : right, m_adapting);
    left *= gain;
    right *= gain;

    m_compressor.process(left, right);
    m_compressorReductionDb = m_compressor.bandReductionDb(0);
    if (usesTransform(m_settings))
        m_transform->processFrame(left, right);
    if (m_settings.saturation > 0.0f) {
        left = saturate(left, m_settings.saturation);
        right = saturate(right, m_settings.saturation);
    }
    if (m_settings.convolutionEnabled)
        runSpace(left, right);

    if (!isAcceptableSample(left) || !isAcceptableSample(right)) {
        faultFrame(left, right);
        return;
    }
    m_outputPeak = std::max({m_outputPeak, std::fabs(left), std::fabs(right)});
}

void ProVoiceProcessor::runSpace(float &left, float &right)
{
    // Read before write, so the dry signal lags by the full ring length. It lines up with the
    // convolution's lag of one partition only if kProcessorDryRingFrames equals
    // kProcessorPartitionFrames.
    const std::array<float, 2> dry = m_dryRing[m_dryPosition];
    m_dryRing[m_dryPosition] = {left, right};
    m_dryPosition = (m_dryPosition + 1) % m_dryRing.size();

    float wetLeft = left;
    float wetRight = right;
    m_convolution->process(wetLeft, wetRight);

    const std::size_t length = m_preDelayRing.size();
    // Written before the read, so a delay of 0 returns the current frame. Adding length keeps the
    // unsigned difference from wrapping: slot 0 with delay 960 in 12001 slots reads slot 11041.
    m_preDelayRing[m_preDelayWrite] = {wetLeft, wetRight};
    const std::array<float, 2> delayed =
        m_preDelayRing[(m_preDelayWrite + length - static_cast<std::size_t>(m_preDelayFrames)) % length];
    m_preDelayWrite = (m_preDelayWrite + 1) % length;

    wetLeft = processStereoBiquad(m_damping, delayed[0], 0);
    wetRight = processStereoBiquad(m_damping, delayed[1], 1);
    // Width scales only the difference between the channels: 0 gives mono, 1 changes nothing, and
    // at 2 a wet pair of 0.6 and 0.2 becomes 0.8 and 0.0.
    const float mid = (wetLeft + wetRight) / 2.0f;
    const float side = (wetLeft - wetRight) / 2.0f * m_settings.reverbWidth;
    const float space = m_settings.space;
    left = (mid + side) * m_spaceGain * space + dry[0] * (1.0f - space);
    right = (mid - side) * m_spaceGain * space + dry[1] * (1.0f - space);
}

void ProVoiceProcessor::clearPeaks()
{
    m_inputPeak = 0.0f;
    m_outputPeak = 0.0f;
}

// Leaves the settings, the peaks, m_running and an earlier fault in place.
void ProVoiceProcessor::reset()
{
    m_tone.reset();
    m_level.reset();
    m_deesser->reset();
    m_compressor.reset();
    m_resonance->reset();
    if (m_transform)
        m_transform->reset();
    m_convolution->reset();
    clearStereoBiquadStates(m_damping);
    std::fill(m_dryRing.begin(), m_dryRing.end(), std::array<float, 2>{});
    std::fill(m_preDelayRing.begin(), m_preDelayRing.end(), std::array<float, 2>{});
    m_dryPosition = 0;
    m_preDelayWrite = 0;
    m_adapting = false;
    // The model runner keeps blocks in flight and cannot be rewound.
    if (m_running && m_settings.denoiseEnabled) {
        m_faulted = true;
        m_errorCode = Fault;
    }
}

std::uint32_t ProVoiceProcessor::latencyFrames() const
{
    // Disabled frames leave processFrame untouched, so nothing is delayed.
    if (!m_settings.enabled)
        return 0;
    std::uint32_t latency = 0;
    if (m_settings.denoiseEnabled)
        latency += kProcessorDenoiseLatency;
    if (usesTransform(m_settings) && m_transform)
        latency += static_cast<std::uint32_t>(m_transform->latencyFrames());
    if (m_settings.convolutionEnabled)
        latency += m_convolution->latencyFrames();
    return latency;
}

std::uint32_t ProVoiceProcessor::tailFrames() const
{
    std::uint32_t tail = 0;
    if (m_settings.convolutionEnabled) {
        // The last input frame passes through block lag, response and pre-delay in turn, so their
        // lengths add up.
        tail += m_convolution->tailFrames() + static_cast<std::uint32_t>(m_preDelayFrames)
            + m_convolution->latencyFrames() + static_cast<std::uint32_t>(m_sampleRate / kProcessorConvolutionTailDivisor);
    }
    if (m_settings.resonanceEnabled)
        tail += m_resonance->tailFrames();
    if (usesTransform(m_settings) && m_transform)
        tail += static_cast<std::uint32_t>(m_transform->tailFrames());
    return tail;
}

} // namespace zolv::audio
