/*
 * Runs a stereo reverb one frame at a time, with settings changes kept apart from the sound.
 * configure() turns settings into target lengths, taps, gains and filter coefficients;
 * processFrame() then glides towards them, and startCrossfades() swaps in new delays once the
 * previous fade has ended. Within a frame the signal passes through pre-delay, early taps and
 * allpass diffusion into the feedback lines, then through the output filters and width to the
 * dry/wet mix. update() or reset() must run before the first frame, since the lengths are 0 until
 * configure() has set them.
 */
#include "core/audio/effect_kernels/voice_module/voice_reverb_stage.h"

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/audio/voice/reverb_network.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

using namespace reverb_network;
using session::VoiceChainSettings;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// LFO rate of line k relative to the modulation rate, and its phase offset k x pi / 4.
constexpr double kLfoRateStep = 0.037;
constexpr double kLfoPhaseStep = std::numbers::pi / 4.0;

std::size_t lineBufferFrames(int sampleRate) noexcept
{
    const double longest = kReverbStageModulationSeconds * sampleRate
        + kReverbStageLongestLineAt48k * sampleRate / kReverbReferenceRate;
    // The spare frames leave room for an interpolated read, which needs one sample beyond its
    // whole delay.
    return static_cast<std::size_t>(std::ceil(longest)) + 3;
}

// Counter weight 1 - counter / length, 1 when the counter is not running.
float fadeWeight(std::int32_t counter, std::int32_t length) noexcept
{
    // The counter runs down, so a 256-frame fade starts at weight 0, reaches 0.75 with 64 frames
    // left and ends at 1.
    return counter > 0 ? 1.0f - static_cast<float>(counter) / static_cast<float>(length) : 1.0f;
}

} // namespace

VoiceReverbStage::VoiceReverbStage(int sampleRate)
    : m_sampleRate(sampleRate)
    , m_lineSize(lineBufferFrames(sampleRate))
    , m_preDelaySize(static_cast<std::size_t>(std::ceil(kReverbStageMaxPreDelaySeconds * sampleRate)) + 2)
    , m_preDelayFadeFrames(std::max(1, static_cast<std::int32_t>(kSmoothingSeconds * static_cast<float>(sampleRate))))
{
    for (auto& line : m_lines)
        line.assign(m_lineSize, 0.0f);
    for (auto& line : m_preDelayLines)
        line.assign(m_preDelaySize, 0.0f);
    // Allpass lengths depend on the rate alone and are fixed here; line lengths, taps and
    // pre-delay follow the settings and are left to configure().
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kReverbAllpassCount; ++i)
            m_allpassLength[c][i] = reverb_network::allpassLength(c, i, sampleRate);
    }
}

double VoiceReverbStage::tailFrames(const VoiceModuleContext& context) const noexcept
{
    // In single precision, as the settings are: 12 ms and 1.2 s give exactly 3.712 s.
    const VoiceChainSettings& settings = context.settings;
    const float seconds = settings.preDelayMs * 0.001f + static_cast<float>(kReverbStageTailDecays) * settings.reverbSeconds
        + static_cast<float>(kReverbStageTailPaddingSeconds);
    return static_cast<double>(seconds * static_cast<float>(context.sampleRate));
}

void VoiceReverbStage::configure(const VoiceModuleContext& context) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const float fs = static_cast<float>(m_sampleRate);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kReverbAllpassCount; ++i)
            m_allpassPosition[c][i] %= m_allpassLength[c][i];
    }
    m_dampCoeff = cornerCoefficient(settings.reverbDampingHz, fs);
    m_lowCutCoeff = cornerCoefficient(settings.reverbLowCutHz, fs);
    m_highCutCoeff = cornerCoefficient(settings.reverbHighCutHz, fs);
    // The cap is one less than the buffer size, the furthest back a read can go without coming
    // round to the sample just written.
    m_targetPreDelay = truncatedFrames(settings.preDelayMs * 0.001f * fs, m_preDelaySize - 1);

    const std::uint64_t longestLine = m_lineSize - 1;
    for (int j = 0; j < kReverbLineCount; ++j) {
        const float length = (settings.reverbRoomSize + kRoomLineOffset) * kBaseLineLengths[j] * fs
            / static_cast<float>(kReverbReferenceRate);
        // At least 1, because a line is read before the frame's new sample is stored: a delay of 0
        // would return the slot about to be overwritten, which is a whole buffer old.
        m_targetLineLength[j] = std::max<std::uint64_t>(truncatedFrames(length, longestLine), 1);
    }
    for (int k = 0; k < kReverbTapCount; ++k)
        m_targetTap[k] = truncatedFrames(kTapSeconds[k] * fs * (settings.reverbRoomSize + kRoomTapOffset), m_preDelaySize - 1);
    m_tailLength = static_cast<std::int32_t>(std::ceil(tailFrames(context)));

    // The first pass has nothing to fade from, so lengths and smoothed values jump straight to
    // their targets. Later passes leave the sounding lengths alone and only move the targets.
    const bool first = !m_initialised;
    if (first) {
        m_lineLength = m_previousLineLength = m_targetLineLength;
        m_tap = m_previousTap = m_targetTap;
        m_preDelay = m_previousPreDelay = m_targetPreDelay;
        m_preDelayFade = 0;
        m_lineFade = 0;
        m_smoothedDamp = m_dampCoeff;
        m_smoothedLowCut = m_lowCutCoeff;
        m_smoothedHighCut = m_highCutCoeff;
        m_smoothedDiffusion = settings.reverbDiffusion;
        m_smoothedEarlyMix = settings.reverbEarlyMix;
        m_smoothedWidth = settings.reverbWidth;
        m_initialised = true;
    }
    // A new decay time changes the gains even if no length changes, so they are worked out again
    // for the current, previous and target lengths. That keeps both sides of a running crossfade
    // decaying at the new rate.
    for (int j = 0; j < kReverbLineCount; ++j) {
        m_lineGain[j] = lineDecayGain(m_lineLength[j], settings.reverbSeconds, fs);
        m_previousLineGain[j] = lineDecayGain(m_previousLineLength[j], settings.reverbSeconds, fs);
        m_targetLineGain[j] = lineDecayGain(m_targetLineLength[j], settings.reverbSeconds, fs);
        if (first) {
            m_smoothedGain[j] = m_lineGain[j];
            m_smoothedPreviousGain[j] = m_previousLineGain[j];
        }
    }
}

void VoiceReverbStage::update(VoiceModuleContext& context) noexcept
{
    configure(context);
}

void VoiceReverbStage::reset(VoiceModuleContext& context) noexcept
{
    for (auto& line : m_lines)
        std::fill(line.begin(), line.end(), 0.0f);
    for (auto& line : m_preDelayLines)
        std::fill(line.begin(), line.end(), 0.0f);
    for (auto& channel : m_allpass) {
        for (auto& buffer : channel)
            buffer.fill(0.0f);
    }
    m_lineWrite = {};
    m_preDelayWrite = 0;
    m_allpassPosition = {};
    m_dampState = {};
    m_lowCutState = {};
    m_highCutState = {};
    m_modulationOffset = {};
    m_phase = {};
    m_lineFade = 0;
    m_preDelayFade = 0;
    m_tailCountdown = 0;
    m_previousLineLength = m_lineLength;
    // Must be cleared before configure(), which otherwise would keep the old lengths and leave
    // them to crossfade.
    m_initialised = false;
    configure(context);
    // Set directly, as these four would otherwise glide from their values before the reset.
    m_mix = context.settings.reverbMix;
    m_active = stageTarget(context.settings, context.settings.reverb);
    m_depth = context.options.reverbModDepthMs;
    m_rate = context.options.reverbModRateHz;
}

// A target that moves during a fade waits until the counter is back at 0, and the next fade goes
// straight to the latest target, skipping those in between. Restarting midway would drop the delay
// still fading out and cause a jump. Line lengths and early taps share one counter, so they move
// together.
void VoiceReverbStage::startCrossfades() noexcept
{
    if (m_preDelayFade == 0 && m_preDelay != m_targetPreDelay) {
        m_previousPreDelay = m_preDelay;
        m_preDelay = m_targetPreDelay;
        m_preDelayFade = m_preDelayFadeFrames;
    }
    if (m_lineFade == 0 && (m_lineLength != m_targetLineLength || m_tap != m_targetTap)) {
        m_previousLineLength = m_lineLength;
        m_previousTap = m_tap;
        m_previousLineGain = m_lineGain;
        // The outgoing delay carries on from the gain it had reached. The incoming one starts at
        // its own gain without a glide, as the crossfade already smooths the change.
        m_smoothedPreviousGain = m_smoothedGain;
        m_lineLength = m_targetLineLength;
        m_tap = m_targetTap;
        m_lineGain = m_targetLineGain;
        for (int j = 0; j < kReverbLineCount; ++j)
            m_smoothedGain[j] = m_lineGain[j];
        m_lineFade = kReverbLineFadeFrames;
    }
}

void VoiceReverbStage::modulate(float sampleRate) noexcept
{
    // With negligible depth, or once the stage is idle and its tail is over, the phases stand
    // still and zero offsets send readLine() down its cheaper whole-frame path.
    if (!(m_depth > kReverbStageMinModDepth && (m_active > kReverbIdleFade || m_tailCountdown > 0))) {
        m_modulationOffset = {};
        return;
    }
    for (int k = 0; k < kReverbLineCount; ++k) {
        // The offset is in frames: a depth of 2 ms at 48000 Hz swings up to 96 frames either way.
        m_modulationOffset[k] =
            static_cast<float>(sampleRate * std::sin(m_phase[k] + k * kLfoPhaseStep) * m_depth * 0.001);
        m_phase[k] += kTwoPi * m_rate * (1.0 + k * kLfoRateStep) / sampleRate;
        if (m_phase[k] > kTwoPi)
            m_phase[k] -= kTwoPi;
    }
}

float VoiceReverbStage::readBack(const std::vector<float>& buffer, std::uint64_t writePosition,
                                 std::uint64_t back) noexcept
{
    const std::uint64_t size = buffer.size();
    // Positions are unsigned, so the wrap is added before subtracting: with size 10, write
    // position 3 and back 5 the index is 8. The distance must not exceed the buffer size.
    return buffer[writePosition >= back ? writePosition - back : writePosition + size - back];
}

float VoiceReverbStage::readPreDelayed(int channel, std::uint64_t offset, float weight) const noexcept
{
    const auto& line = m_preDelayLines[channel];
    const std::uint64_t longest = m_preDelaySize - 1;
    // Pre-delay plus tap offset can exceed the buffer, in which case the tap reads the oldest
    // usable sample.
    const float now = readBack(line, m_preDelayWrite, std::min(m_preDelay + offset, longest));
    if (m_preDelayFade <= 0)
        return now;
    return crossfade(readBack(line, m_preDelayWrite, std::min(m_previousPreDelay + offset, longest)), now, weight);
}

float VoiceReverbStage::readLine(int line, std::uint64_t length) const noexcept
{
    const auto& buffer = m_lines[line];
    const float offset = m_modulationOffset[line];
    if (offset == 0.0f)
        return readBack(buffer, m_lineWrite[line], length);
    // The upper bound keeps the second read, at whole + 1, inside the buffer. A length of 1000
    // with offset -2.25 gives 997.75, so the result lies three quarters of the way from the sample
    // 997 back to the one 998 back.
    const double delay = std::min(std::max(static_cast<double>(length) + offset, 1.0), static_cast<double>(m_lineSize - 2));
    const auto whole = static_cast<std::uint64_t>(delay);
    const auto fraction = static_cast<float>(delay - static_cast<double>(whole));
    const float nearer = readBack(buffer, m_lineWrite[line], whole);
    const float further = readBack(buffer, m_lineWrite[line], whole + 1);
    return nearer + (further - nearer) * fraction;
}

double VoiceReverbStage::diffuse(int channel, float input, float preDelayWeight, float lineWeight, float& early) noexcept
{
    // Stored before reading, so a pre-delay of 0 returns the current sample. The write position is
    // shared by both channels, so processFrame() advances it only after both have passed through
    // here.
    m_preDelayLines[channel][m_preDelayWrite] = input;
    double signal = readPreDelayed(channel, 0, preDelayWeight);
    early = 0.0f;
    for (int k = 0; k < kReverbTapCount; ++k) {
        float tap = readPreDelayed(channel, m_tap[k], preDelayWeight);
        if (m_lineFade > 0)
            tap = crossfade(readPreDelayed(channel, m_previousTap[k], preDelayWeight), tap, lineWeight);
        early += kTapWeights[k] * tap;
    }
    const double coefficient = m_smoothedDiffusion * kAllpassDiffusionScale;
    for (int i = 0; i < kReverbAllpassCount; ++i)
        signal = allpassStep(m_allpass[channel][i].data(), m_allpassPosition[channel][i], m_allpassLength[channel][i],
                             signal, coefficient);
    return signal;
}

float VoiceReverbStage::processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const float s = context.smoothing;
    const float fs = static_cast<float>(m_sampleRate);
    m_active = glideWeight(m_active, stageTarget(settings, settings.reverb), s);
    m_mix += (settings.reverbMix - m_mix) * s;
    m_depth += (context.options.reverbModDepthMs - m_depth) * s;
    m_rate += (context.options.reverbModRateHz - m_rate) * s;
    modulate(fs);

    // While the weight is above the idle level the countdown is refilled on each frame, so the
    // tail is timed from the end of the fade-out. A countdown of 3 then gives two more processed
    // frames before the early return.
    if (m_active <= kReverbIdleFade) {
        if (m_tailCountdown > 0)
            --m_tailCountdown;
        if (m_tailCountdown < 1)
            return 0.0f; // the tail has run out: nothing runs, the frame stays as it is
    } else {
        m_tailCountdown = m_tailLength;
    }

    startCrossfades();
    const float preDelayWeight = fadeWeight(m_preDelayFade, m_preDelayFadeFrames);
    const float lineWeight = fadeWeight(m_lineFade, kReverbLineFadeFrames);

    m_smoothedDiffusion = glide(m_smoothedDiffusion, settings.reverbDiffusion, s);
    m_smoothedDamp = glide(m_smoothedDamp, m_dampCoeff, s);
    m_smoothedLowCut = glide(m_smoothedLowCut, m_lowCutCoeff, s);
    m_smoothedHighCut = glide(m_smoothedHighCut, m_highCutCoeff, s);
    m_smoothedEarlyMix = glide(m_smoothedEarlyMix, settings.reverbEarlyMix, s);
    m_smoothedWidth = glide(m_smoothedWidth, settings.reverbWidth, s);

    const float input[2] = {left, right};
    float early[2];
    double diffused[2];
    // Scaling the input by the active weight starves the network gradually as the stage is
    // switched off, while what is already in the lines goes on decaying.
    for (int c = 0; c < 2; ++c)
        diffused[c] = diffuse(c, input[c] * m_active, preDelayWeight, lineWeight, early[c]);

    double gained[kReverbLineCount];
    double keptEnergy = 0.0;
    double wet[2] = {0.0, 0.0};
    for (int j = 0; j < kReverbLineCount; ++j) {
        m_smoothedGain[j] = glide(m_smoothedGain[j], m_lineGain[j], s);
        m_smoothedPreviousGain[j] = glide(m_smoothedPreviousGain[j], m_previousLineGain[j], s);
        float out = readLine(j, m_lineLength[j]);
        double gain = m_smoothedGain[j];
        // During a length change both the signal and its decay gain are blended, since each length
        // needs its own gain for the same decay time.
        if (m_lineFade > 0) {
            out = crossfade(readLine(j, m_previousLineLength[j]), out, lineWeight);
            gain = crossfade(m_smoothedPreviousGain[j], gain, static_cast<double>(lineWeight));
        }
        float& damp = m_dampState[j];
        // A one-pole low-pass inside the loop, so high frequencies lose more on each pass. The
        // flush stops the decaying state from lingering in the denormal range. Only the feedback
        // is damped here; the late output below takes the undamped read.
        damp = flushDenormal(static_cast<float>(damp + (out - damp) * m_smoothedDamp));
        gained[j] = damp * gain;
        keptEnergy += gain * gain;
        wet[0] += lateTap(j, 0, out);
        wet[1] += lateTap(j, 1, out);
    }

    const double inputGain = inputMakeUpGain(keptEnergy);
    // A second loop is needed because the feedback into a line is mixed from the gained outputs,
    // and the input gain depends on the energy summed over all eight lines.
    for (int j = 0; j < kReverbLineCount; ++j) {
        const double v = feedbackInto(j, gained) + inputGain * injectionInto(j, diffused[0], diffused[1]);
        m_lines[j][m_lineWrite[j]] = lineSample(v);
        if (++m_lineWrite[j] == m_lineSize)
            m_lineWrite[j] = 0;
    }
    // Lowered only after both loops, so that the whole frame sees the same fade state.
    if (m_lineFade > 0)
        --m_lineFade;

    float filtered[2];
    for (int c = 0; c < 2; ++c) {
        // An early mix of 0 leaves only the late reverb, and 1 only the scaled early reflections.
        const float blend = static_cast<float>(wet[c] * (1.0 - m_smoothedEarlyMix) + kEarlyGain * m_smoothedEarlyMix * early[c]);
        float& lowCut = m_lowCutState[c];
        lowCut = static_cast<float>(lowCut + (blend - lowCut) * m_smoothedLowCut);
        // The low-cut state follows the low frequencies, and subtracting it leaves the rest, which
        // the high-cut low-pass then smooths.
        const float highPassed = blend - lowCut;
        float& highCut = m_highCutState[c];
        highCut = static_cast<float>(highCut + (highPassed - highCut) * m_smoothedHighCut);
        filtered[c] = highCut;
    }
    const double mid = (filtered[0] + filtered[1]) / 2.0;
    // Width scales the difference between channels: 0.6 and 0.2 stay as they are at width 1,
    // become 0.5 and 0.3 at 0.5, and both 0.4 at 0.
    const double side = m_smoothedWidth * (filtered[0] - filtered[1]) / 2.0;
    const float reverberant[2] = {static_cast<float>(mid + side), static_cast<float>(mid - side)};
    // At weight 0 the input comes through unchanged, at 1 it is the full dry/wet mix. Input 0.5,
    // mix 0.25 and reverb 0.1 give 0.4 at full weight.
    left = input[0] + m_active * ((1.0f - m_mix) * input[0] + m_mix * reverberant[0] - input[0]);
    right = input[1] + m_active * ((1.0f - m_mix) * input[1] + m_mix * reverberant[1] - input[1]);

    if (m_preDelayFade > 0)
        --m_preDelayFade;
    if (++m_preDelayWrite == m_preDelaySize)
        m_preDelayWrite = 0;
    // A reverb applies no gain reduction, so the readout is 0.
    return 0.0f;
}

} // namespace zolv::audio
