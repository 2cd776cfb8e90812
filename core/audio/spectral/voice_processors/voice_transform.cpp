/*
 * Alters the pitch, formants and tone of a stereo stream, one frame per processFrame call. The
 * channel chosen as louder feeds the pitch tracker, whose results set a correction target; the
 * settings set the other targets, and smoothed values chase them all. Those smoothed values steer
 * the shifter at control intervals, its output passes the colour and grain stage, and the result
 * is mixed with a dry copy delayed by the shifter's latency. With no pitch tracked or nothing
 * active the mix glides back to that dry copy, so the delay stays the same either way.
 */
#include "core/audio/spectral/voice_processors/voice_transform.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/spectral/voice_processors/paired_tanh.h"
#include "core/audio/spectral/voice_processors/target_note.h"
#include "core/audio/target_clones.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zolv::audio {

using namespace spectral;

namespace {

// One one-pole step: a coefficient of 1 lands on the target at once, 0 holds the value.
void smoothTowards(float &value, float target, float coefficient)
{
    value += coefficient * (target - value);
}

} // namespace

std::unique_ptr<VoiceTransform> VoiceTransform::create(int sampleRate)
{
    if (sampleRate < kTransformMinSampleRate || sampleRate > kTransformMaxSampleRate)
        throw std::invalid_argument("voice transform sample rate must be 8000..96000");
    return std::unique_ptr<VoiceTransform>(new VoiceTransform(sampleRate));
}

VoiceTransform::VoiceTransform(int sampleRate)
    : m_sampleRate(sampleRate),
      m_controlInterval(framesForMilliseconds(kControlIntervalMilliseconds, sampleRate)),
      m_frameLength(framesForMilliseconds(kTransformFrameMilliseconds, sampleRate)),
      m_parameterSmoothing(onePoleStep<double>(kSmoothingSeconds, sampleRate)),
      m_colourPole(cornerCoefficient<double>(kColourCrossoverHz, sampleRate)),
      m_energyCoefficient(onePoleStep<double>(kEnergyFollowerSeconds, sampleRate)),
      m_shifter(kShifterSeed),
      m_tracker(sampleRate)
{
    // The shifter must be configured before its latencies are read, since they size the dry line.
    // applySettings must precede reset, which copies the targets into the smoothed values.
    m_shifter.configure(2, m_frameLength, m_controlInterval);
    m_dryLength = m_shifter.inputLatency() + m_shifter.outputLatency();
    m_dryLine.assign(std::size_t(2 * m_dryLength), 0.0f);
    applySettings(m_transform, m_pitch);
    reset();
}

VoiceTransform::~VoiceTransform() = default;

int VoiceTransform::analysisWindowFrames() const
{
    const PitchTracker::Geometry &g = m_tracker.geometry();
    return g.decimation * g.historyLength;
}

// Adds up the waits before a pitch change is heard: up to one analysis hop, a full tracker
// history, one control interval, then the shifter's output latency. Hop and history count
// decimated samples, hence the multiplication.
int VoiceTransform::decisionLatencyFrames() const
{
    const PitchTracker::Geometry &g = m_tracker.geometry();
    return (g.analysisHop + g.historyLength) * g.decimation + m_controlInterval + m_shifter.outputLatency();
}

int VoiceTransform::tailFrames() const
{
    return kTailFrameLengths * m_frameLength;
}

bool VoiceTransform::configure(const session::VoiceTransformSettings &transform,
                               const session::PitchCorrectionSettings &pitch)
{
    if (!session::VoiceTransformSettings::isValid(transform, pitch))
        return false;
    applySettings(transform, pitch);
    return true;
}

// A disabled transform acts as strength 0, which makes its shifts 0 and its width and gains 1.
// Width scales around 1: 1.4 at strength 0.5 gives 1.2. With only pitch correction enabled the mix
// is fully wet.
void VoiceTransform::applySettings(const session::VoiceTransformSettings &transform,
                                   const session::PitchCorrectionSettings &pitch)
{
    m_transform = transform;
    m_pitch = pitch;
    const float strength = transform.enabled ? transform.strength : 0.0f;
    m_targets.shift = strength * transform.semitones;
    m_targets.formantShift = strength * transform.formantSemitones;
    m_targets.colour = strength * transform.color;
    m_targets.grain = strength * transform.grain;
    m_targets.width = 1.0f + (transform.width - 1.0f) * strength;
    m_targets.wet = transform.enabled ? transform.wet : (pitch.enabled ? 1.0f : 0.0f);
    m_targets.outputGain = transform.enabled ? dbToAmplitude(transform.outputDb) : 1.0f;
    m_targets.lowGain = dbToAmplitude(-kColourTiltDb * transform.color * strength);
    m_targets.highGain = dbToAmplitude(kColourTiltDb * transform.color * strength);
    m_targets.drive = dbToAmplitude(kGrainDriveDb * transform.grain * strength);
    // A speed of 0 would divide by zero in the time constant, so it selects a coefficient of 1:
    // the correction jumps in a single frame.
    m_correctionGlide =
        pitch.speedMs > 0.0f ? float(onePoleStep<double>(pitch.speedMs * 0.001, m_sampleRate)) : 1.0f;
}

// Clears the signal history but keeps settings and targets. The voiced gate restarts at 0, so
// output is dry until a pitch is found.
void VoiceTransform::reset()
{
    m_shifter.reset();
    m_shifter.pitchRatio = 1.0f;
    m_shifter.tonalityLimit = 1.0f;
    m_shifter.formantRatio = 1.0f;
    m_shifter.formantRatioInverse = 1.0f;
    m_shifter.formantCompensation = false;
    m_shifter.formantBase = 0.0f;

    std::fill(m_dryLine.begin(), m_dryLine.end(), 0.0f);
    m_dryIndex = 0;
    m_tracker.reset();
    m_controlCountdown = 0;
    m_energyLeft = 0.0;
    m_energyRight = 0.0;
    m_analysedChannel = 0;
    m_colourLow[0] = 0.0;
    m_colourLow[1] = 0.0;
    m_detectedPitch = 0.0;
    m_heldNote = -1;
    m_correctionTarget = 0.0f;
    m_smoothedCorrection = 0.0f;
    m_correctionActive = false;
    m_voicedGate = 0.0f;
    m_status = PitchTrackingStatus{};

    // Start on the targets instead of gliding from old values. The activity starts to match;
    // correction needs no term here because it was just zeroed.
    m_smoothed = m_targets;
    const float deviation = std::abs(m_smoothed.width - 1.0f) + std::abs(m_smoothed.shift)
                            + std::abs(m_smoothed.formantShift) + std::abs(m_smoothed.colour)
                            + std::abs(m_smoothed.grain);
    m_activity = deviation > kActivityThreshold ? 1.0f : 0.0f;
}

void VoiceTransform::processFrame(float &left, float &right)
{
    // Clean before anything recursive sees the sample: a NaN would stay in the energy followers
    // for good.
    left = cleanSample(left);
    right = cleanSample(right);
    m_status.inputPeak = std::max(std::abs(left), std::abs(right));

    // Analyse the louder channel; switching needs a clear margin.
    m_energyLeft += m_energyCoefficient * (double(left) * double(left) - m_energyLeft);
    m_energyRight += m_energyCoefficient * (double(right) * double(right) - m_energyRight);
    const double analysedEnergy = m_analysedChannel == 0 ? m_energyLeft : m_energyRight;
    const double otherEnergy = m_analysedChannel == 0 ? m_energyRight : m_energyLeft;
    if (otherEnergy > kChannelSwitchRatio * analysedEnergy)
        m_analysedChannel = 1 - m_analysedChannel;
    const PitchTracker::Analysis analysis =
        m_tracker.push(m_analysedChannel == 0 ? left : right, m_pitch.minConfidence);
    // None leaves the held note and correction target as they are between analyses. Handling comes
    // before the smoothing, so a new target takes effect in this same frame.
    if (analysis.outcome != PitchTracker::Outcome::None)
        handleAnalysis(analysis);

    float *dry = &m_dryLine[std::size_t(2 * m_dryIndex)];
    // Read before write: the slot still holds the frame from m_dryLength calls ago, which is the
    // delay needed to line up with the shifter's output.
    const float dryLeft = dry[0];
    const float dryRight = dry[1];
    dry[0] = left;
    dry[1] = right;
    m_dryIndex = m_dryIndex + 1 == m_dryLength ? 0 : m_dryIndex + 1; // once per frame: no division

    const float a = float(m_parameterSmoothing);
    smoothTowards(m_smoothed.shift, m_targets.shift, a);
    smoothTowards(m_smoothed.formantShift, m_targets.formantShift, a);
    smoothTowards(m_smoothed.colour, m_targets.colour, a);
    smoothTowards(m_smoothed.grain, m_targets.grain, a);
    smoothTowards(m_smoothed.width, m_targets.width, a);
    smoothTowards(m_smoothed.wet, m_targets.wet, a);
    smoothTowards(m_smoothed.outputGain, m_targets.outputGain, a);
    smoothTowards(m_smoothed.lowGain, m_targets.lowGain, a);
    smoothTowards(m_smoothed.highGain, m_targets.highGain, a);
    smoothTowards(m_smoothed.drive, m_targets.drive, a);
    smoothTowards(m_smoothedCorrection, m_correctionTarget, m_correctionGlide);
    smoothTowards(m_voicedGate, m_detectedPitch > 0.0 ? 1.0f : 0.0f, a);

    // Latches on once a correction is needed and stays on when the singer drifts into tune, so the
    // mix does not flip between wet and dry within a voiced stretch. Only disabling, zero strength
    // or a closed gate releases it.
    if (!m_pitch.enabled || m_pitch.strength == 0.0f || m_voicedGate < kActivityThreshold)
        m_correctionActive = false;
    else if (std::abs(m_correctionTarget) > kActivityThreshold)
        m_correctionActive = true;

    const float applied = appliedShift();
    // reset leaves 0, so the first frame updates at once. With an interval of 48, 47 frames then
    // count down and the next one updates again.
    if (m_controlCountdown <= 1) {
        m_controlCountdown = m_controlInterval;
        controlUpdate(applied);
    } else {
        --m_controlCountdown;
    }

    // Separate output storage keeps left and right intact while the shifter reads them.
    float processed[2] = {left, right};
    {
        const float *inputs[2] = {&left, &right};
        float *outputs[2] = {&processed[0], &processed[1]};
        m_shifter.process(inputs, 1, outputs, 1);
    }

    colourAndGrain(processed);

    smoothTowards(m_activity, processingActive(applied) ? 1.0f : 0.0f, a);
    // Exponential decay only creeps towards 0; the snap makes the wet share exactly 0. It also
    // applies while rising, so one step from 0, which equals a, must reach kActivitySnap.
    if (m_activity < kActivitySnap)
        m_activity = 0.0f;

    // Width scales only the side signal. Left 0.6 and right 0.2 give mid 0.4 and side 0.2; width 2
    // doubles the side, yielding 0.8 and 0.0.
    const float mid = (processed[0] + processed[1]) * 0.5f;
    const float side = (processed[0] - processed[1]) * 0.5f * m_smoothed.width;
    // A product, so any factor at 0 leaves the pure dry signal. The output gain below still
    // applies to it.
    const float wet = m_smoothed.wet * m_voicedGate * m_activity;
    const float gain = m_smoothed.outputGain;
    left = cleanSample((dryLeft + wet * (mid + side - dryLeft)) * gain);
    right = cleanSample((dryRight + wet * (mid - side - dryRight)) * gain);

    m_status.outputPeak = std::max(std::abs(left), std::abs(right));
    m_status.correctionCents = m_smoothedCorrection * 100.0f;
    m_status.appliedSemitones = applied;
}

// Built for x86-64-v3 as well: fused multiply-adds shorten the grain's series. Nothing here decides
// what runs next, so the two builds differ only in rounding.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void VoiceTransform::colourAndGrain(float (&processed)[2])
{
    const float gains[2] = {m_smoothed.lowGain, m_smoothed.highGain};
    for (int channel = 0; channel < 2; ++channel) {
        double &low = m_colourLow[channel];
        const double x = processed[channel];
        // The high band is what the low-pass leaves over, so with both gains at 1 the bands add
        // back to the input. The filter runs even then, keeping its state current for when colour
        // returns.
        low += m_colourPole * (x - low);
        processed[channel] = float(low * gains[0] + (x - low) * gains[1]);
    }
    const float grain = m_smoothed.grain;
    if (grain > kGrainThreshold) {
        const float drive = m_smoothed.drive;
        float saturated[2]; // tanh(drive · x) / drive
        pairedTanh(drive * processed[0], drive * processed[1], saturated[0], saturated[1], drive);
        // Drive 4 turns 0.5 into tanh(2) / 4 = 0.241; grain 0.5 blends that to about 0.37.
        for (int channel = 0; channel < 2; ++channel)
            processed[channel] = (1.0f - grain) * processed[channel] + grain * saturated[channel];
    }
}

// Tests smoothed values, not targets, so processing stays audible until a glide back to neutral
// has practically ended.
bool VoiceTransform::processingActive(float applied) const
{
    return m_correctionActive || std::abs(applied) >= kActivityThreshold
           || std::abs(m_smoothed.formantShift) >= kActivityThreshold
           || std::abs(m_smoothed.colour) >= kActivityThreshold || m_smoothed.grain >= kActivityThreshold
           || std::abs(m_smoothed.width - 1.0f) >= kActivityThreshold;
}

void VoiceTransform::controlUpdate(float applied)
{
    // Semitones to frequency ratio: 12 gives 2, -12 gives 0.5.
    m_shifter.pitchRatio = std::exp2(applied / 12.0f);
    m_shifter.tonalityLimit = 1.0f;
    m_shifter.formantRatio = std::exp2(m_smoothed.formantShift / 12.0f);
    m_shifter.formantRatioInverse = 1.0f / m_shifter.formantRatio;
    m_shifter.formantCompensation = m_pitch.preserveFormants || m_transform.enabled;
    // Pitch as a fraction of the sample rate: 240 Hz at 48000 gives 0.005, and unvoiced input
    // gives 0.
    m_shifter.formantBase = float(m_detectedPitch / m_sampleRate);
}

// Leaves the peaks, correction and applied shift alone, because processFrame writes those every
// frame.
void VoiceTransform::publishUnvoiced(float confidence)
{
    m_status.inputHz = 0.0f;
    m_status.targetHz = 0.0f;
    m_status.confidence = confidence;
    m_status.targetMidi = -1;
    m_status.voiced = false;
}

void VoiceTransform::handleAnalysis(const PitchTracker::Analysis &analysis)
{
    // Zero means unvoiced and closes the voiced gate; only a voiced result overwrites it below.
    m_detectedPitch = 0.0;
    if (analysis.outcome != PitchTracker::Outcome::Voiced) {
        m_heldNote = -1;
        m_correctionTarget = 0.0f;
        publishUnvoiced(float(analysis.confidence));
        return;
    }

    m_detectedPitch = analysis.pitchHz;
    // Fractional MIDI position, with the reference pitch at 69. For a 440 Hz reference, 450 Hz
    // lies at about 69.39.
    const float position = 12.0f * std::log2(float(analysis.pitchHz) / m_pitch.referenceHz) + 69.0f;

    const int note = targetNote(position, m_heldNote, m_pitch);
    m_heldNote = note;

    m_correctionTarget = 0.0f;
    if (m_pitch.enabled && note >= 0) {
        // From 69.39 to note 69 the error is -39 cents; strength 0.5 makes the target -0.195
        // semitones. Errors within the tolerance stay uncorrected.
        const float errorCents = (float(note) - position) * 100.0f;
        if (std::abs(errorCents) > m_pitch.toleranceCents)
            m_correctionTarget = errorCents * 0.01f * m_pitch.strength;
    }

    m_status.inputHz = float(analysis.pitchHz);
    m_status.confidence = float(analysis.confidence);
    m_status.voiced = true;
    m_status.targetMidi = note;
    // Inverse of the position formula: note 57 with a 440 Hz reference gives 220 Hz.
    m_status.targetHz =
        note >= 0 ? m_pitch.referenceHz * std::exp2((float(note) - 69.0f) / 12.0f) : 0.0f;
}

} // namespace zolv::audio
