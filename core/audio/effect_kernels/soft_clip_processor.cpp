/*
 * Saturates stereo frames in place through an oversampled tanh curve and mixes the result with an
 * equally delayed dry signal. New settings mostly become targets: each processed frame moves the
 * running values a step towards them, advances the factor switch, then runs both channels over
 * shared ring positions that move on only when both are done. A new factor is taken up inside the
 * frame loop once the wet path has faded to zero, so that the change of filters is not heard. A
 * reset skips both the glides and the switch.
 */
#include "core/audio/effect_kernels/soft_clip_processor.h"

#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

using session::SoftClipSettings;

float softClipCurve(float x, float ceiling, float knee) noexcept
{
    if (!std::isfinite(x) || !std::isfinite(ceiling) || ceiling < kSoftClipMinCeiling
        || ceiling > kSoftClipMaxCeiling || !std::isfinite(knee) || knee < 0.0f || knee > 1.0f)
        return 0.0f;
    // Handled apart from the general case, because softRange would be 0 and the division below
    // would fail.
    if (knee == 0.0f)
        return std::clamp(x, -ceiling, ceiling);
    // With ceiling 1 and knee 0.5, x = 0.3 passes unchanged and x = 1 gives 0.5 + 0.5 tanh(1),
    // about 0.88. The tanh starts with slope 1, so the curve joins the linear part without a step
    // or a corner.
    const float linearUpTo = (1.0f - knee) * ceiling;
    const float magnitude = std::fabs(x);
    if (magnitude <= linearUpTo)
        return x;
    const float softRange = knee * ceiling;
    return std::copysign(linearUpTo + softRange * std::tanh((magnitude - linearUpTo) / softRange), x);
}

std::unique_ptr<SoftClipProcessor> SoftClipProcessor::create(int sampleRate)
{
    requireEffectSampleRate(sampleRate);
    return std::unique_ptr<SoftClipProcessor>(new SoftClipProcessor(sampleRate));
}

SoftClipProcessor::SoftClipProcessor(int sampleRate)
    : m_sampleRate(sampleRate)
    , m_smoothing(smoothingFraction(static_cast<float>(sampleRate)))
    , m_meterCoefficient(levelMeterCoefficient(sampleRate))
    , m_rampStep(1.0f / (kSmoothingSeconds * static_cast<float>(sampleRate)))
{
    selectFactor(m_settings.oversample);
}

void SoftClipProcessor::selectFactor(int factor) noexcept
{
    m_factor = factor;
    m_tables = &softClipTableSet(factor);
}

bool SoftClipProcessor::configure(const SoftClipSettings& settings) noexcept
{
    if (!session::isValidSoftClipSettings(settings))
        return false;
    m_settings = settings;
    m_targetDrive = dbToAmplitude(settings.driveDb);
    m_targetCeiling = dbToAmplitude(settings.ceilingDb);
    m_targetOutputGain = dbToAmplitude(settings.outputDb);
    // Compares with the running factor, not with the previous settings, so a request made in the
    // middle of a switch still ends at the latest factor. Asking for the running factor again
    // during the fade-out turns the fade round from its present gain and leaves the filters alone.
    if (settings.oversample != m_factor)
        m_switchState = FadingOut;
    else if (m_switchState == FadingOut)
        m_switchState = FadingIn; // back to the running factor before it was switched
    return true;
}

void SoftClipProcessor::clearWetHistories() noexcept
{
    for (Channel& channel : m_channels) {
        channel.curve.fill(0.0f);
        channel.oversampled.fill(0.0f);
    }
    m_oversampledPosition = 0;
}

void SoftClipProcessor::reset() noexcept
{
    m_input = {};
    m_output = {};
    for (Channel& channel : m_channels)
        channel.input.fill(0.0f);
    m_inputPosition = 0;
    clearWetHistories();
    // A switch still under way is dropped: the pending factor starts at full wet gain, as the
    // emptied histories leave nothing to fade.
    selectFactor(m_settings.oversample);
    m_switchState = Steady;
    m_waitFrames = 0;
    m_crossfadeGain = 1.0f;
    m_drive = m_targetDrive;
    m_ceiling = m_targetCeiling;
    m_outputGain = m_targetOutputGain;
    m_knee = m_settings.knee;
    m_wet = m_settings.wet;
}

// Runs once per frame, before the channels, so both see the same factor and gain. At 48 kHz an 8
// ms fade takes about 384 frames.
void SoftClipProcessor::advanceSwitch() noexcept
{
    switch (m_switchState) {
    case FadingIn:
        m_crossfadeGain = std::min(1.0f, m_crossfadeGain + m_rampStep);
        if (m_crossfadeGain >= 1.0f)
            m_switchState = Steady;
        break;
    case Waiting:
        // The counter reads 128 on the first call and 1 on the 128th, which starts the fade-in.
        // The cleared histories reach back 64 frames, so they have refilled by then.
        if (m_waitFrames-- < 2)
            m_switchState = FadingIn;
        break;
    case FadingOut:
        m_crossfadeGain = std::max(0.0f, m_crossfadeGain - m_rampStep);
        if (m_crossfadeGain <= 0.0f) {
            // The dry delay keeps running: only the wet path starts afresh.
            selectFactor(m_settings.oversample);
            clearWetHistories();
            m_waitFrames = kSoftClipSwitchWaitFrames;
            m_switchState = Waiting;
        }
        break;
    case Steady:
        break;
    }
}

namespace {

// Sum of taps[i] x samples[i] with four partial sums, so that the additions overlap.
double dotProduct(const double* taps, const float* samples, int count) noexcept
{
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        for (int j = 0; j < 4; ++j)
            sums[j] += taps[i + j] * samples[i + j];
    }
    // Filter lengths here are a multiple of four plus one: of 65 taps, 64 go through the blocks
    // above and the last is added here.
    for (; i < count; ++i)
        sums[0] += taps[i] * samples[i];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

int stepBack(int index, int size) noexcept
{
    return index == 0 ? size - 1 : index - 1;
}

} // namespace

float SoftClipProcessor::wetSample(Channel& channel) noexcept
{
    const float* history = channel.input.data() + m_inputPosition; // newest first
    if (m_factor == 1) {
        channel.curve[m_inputPosition] = softClipCurve(m_drive * history[0], m_ceiling, m_knee);
        // The ring is written backwards, so 64 slots up lies the value of 64 frames ago. This ring
        // is not mirrored, hence the modulo.
        return channel.curve[(m_inputPosition + kSoftClipLatencyFrames) % kInputRingSize];
    }

    const int decimationTaps = 2 * kSoftClipHalfTaps * m_factor + 1;
    float wet = 0.0f;
    // Works on a copy, since the other channel has to start from the same slot; processFrame moves
    // the shared position afterwards.
    int position = m_oversampledPosition;
    for (int phase = 0; phase < m_factor; ++phase) {
        // Phase p estimates the input 32 - p / factor frames ago: at factor 4 the four estimates
        // lie 32, 31.75, 31.5 and 31.25 frames back.
        const double value = dotProduct(m_tables->phases[phase].data(), history, kSoftClipPhaseTaps);
        const float y = softClipCurve(m_drive * static_cast<float>(value), m_ceiling, m_knee);
        channel.oversampled[position] = y;
        channel.oversampled[position + kSoftClipDecimatorTaps] = y;
        // One output per input frame is needed, so the decimator runs on phase 0 alone. Its centre
        // tap lies 32 frames back, which together with the interpolator's 32 makes the latency of
        // 64.
        if (phase == 0) {
            wet = static_cast<float>(
                dotProduct(m_tables->decimation.data(), channel.oversampled.data() + position, decimationTaps));
        }
        // Later phases are newer: they go one slot further back.
        position = stepBack(position, kSoftClipDecimatorTaps);
    }
    return wet;
}

void SoftClipProcessor::processFrame(float& left, float& right) noexcept
{
    const float input[2] = {cleanSample(left), cleanSample(right)};

    const float s = m_smoothing;
    m_drive += (m_targetDrive - m_drive) * s;
    m_ceiling += (m_targetCeiling - m_ceiling) * s;
    m_outputGain += (m_targetOutputGain - m_outputGain) * s;
    m_knee += (m_settings.knee - m_knee) * s;
    m_wet += (m_settings.wet - m_wet) * s;

    advanceSwitch();

    float output[2];
    for (int c = 0; c < 2; ++c) {
        Channel& channel = m_channels[c];
        channel.input[m_inputPosition] = input[c];
        channel.input[m_inputPosition + kInputRingSize] = input[c];
        const float dry = channel.input[m_inputPosition + kSoftClipLatencyFrames];
        const float wet = wetSample(channel);
        // The crossfade gain scales the wet sample alone: at full wet a switch passes through
        // silence, at lower mixes the dry share stays. When disabled, the output is still the
        // delayed dry signal, so the latency does not change.
        output[c] = m_settings.enabled
            ? cleanSample((dry + m_wet * (m_crossfadeGain * wet - dry)) * m_outputGain)
            : dry;
    }
    if (m_factor != 1) {
        // The phases filled `factor` slots downwards from the shared position, so the next frame
        // starts just below them. At factor 4, position 2 becomes -2 and wraps to 511.
        m_oversampledPosition -= m_factor;
        if (m_oversampledPosition < 0)
            m_oversampledPosition += kSoftClipDecimatorTaps;
    }
    m_inputPosition = stepBack(m_inputPosition, kInputRingSize);

    left = output[0];
    right = output[1];
    updateLevelMeter(m_input, input[0], input[1], m_meterCoefficient);
    updateLevelMeter(m_output, output[0], output[1], m_meterCoefficient);
}

} // namespace zolv::audio
