/*
 * Sends each stereo frame through a 2 x 2 matrix and a gain, then feeds the result to a sliding
 * correlation and the level meters. The settings are turned into a target matrix once, in
 * configure, so the work per frame does not depend on the mode, and a change of mode glides just
 * like a change of width. The correlation keeps three running sums beside a ring of the terms they
 * consist of; sums and ring must be changed or cleared together.
 */
#include "core/audio/effect_kernels/stereo_processor.h"

#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

using session::StereoSettings;

namespace {

// Matched against the mode number in the settings, so the values must stay as they are.
enum StereoMode : std::int32_t {
    StereoWidth = 0,
    StereoMono = 1,
    StereoLeftOnly = 2,
    StereoRightOnly = 3,
    StereoMonoAlternate = 4,
    StereoSideOnly = 5,
};

// A channel as a combination of the raw inputs: value = left x l + right x r.
struct Mix {
    float l;
    float r;
};

Mix operator+(Mix a, Mix b) { return {a.l + b.l, a.r + b.r}; }
Mix operator-(Mix a, Mix b) { return {a.l - b.l, a.r - b.r}; }
Mix operator*(float k, Mix a) { return {k * a.l, k * a.r}; }

} // namespace

std::unique_ptr<StereoProcessor> StereoProcessor::create(int sampleRate)
{
    requireEffectSampleRate(sampleRate);
    return std::unique_ptr<StereoProcessor>(new StereoProcessor(sampleRate));
}

// The ring length is rounded down: 2400 entries at 48 kHz, 551 at 11025 Hz. Even 8000 Hz gives
// 400, so the 32 frames a reading needs always fit.
StereoProcessor::StereoProcessor(int sampleRate)
    : m_sampleRate(sampleRate)
    , m_smoothing(smoothingFraction(static_cast<float>(sampleRate)))
    , m_meterCoefficient(levelMeterCoefficient(sampleRate))
    , m_ring(static_cast<std::size_t>(sampleRate / kCorrelationWindowDivisor))
{
}

// Carries the weights of the two raw inputs through the steps a signal would take, which folds
// swap, inversion and mode into four numbers.
StereoProcessor::Matrix StereoProcessor::matrixFor(const StereoSettings& settings) noexcept
{
    Mix left{1.0f, 0.0f};
    Mix right{0.0f, 1.0f};
    // The swap comes first, so the inversions act on the channels after it: swap with invertLeft
    // makes left {0, -1}, the negated raw right input.
    if (settings.swap)
        std::swap(left, right);
    if (settings.invertLeft)
        left = -1.0f * left;
    if (settings.invertRight)
        right = -1.0f * right;
    const Mix mid = 0.5f * (left + right);
    const Mix side = 0.5f * (left - right);

    Mix outLeft = mid;
    Mix outRight = mid;
    switch (settings.mode) {
    // Width 1 gives the channels back unchanged, width 0 gives mono, and 0.5 gives left = 0.75 L +
    // 0.25 R.
    case StereoWidth:
        outLeft = mid + settings.width * side;
        outRight = mid - settings.width * side;
        break;
    case StereoLeftOnly:
        outLeft = outRight = left;
        break;
    case StereoRightOnly:
        outLeft = outRight = right;
        break;
    case StereoSideOnly:
        outLeft = outRight = side;
        break;
    default: // both mono modes
        break;
    }
    return {outLeft.l, outLeft.r, outRight.l, outRight.r};
}

bool StereoProcessor::configure(const StereoSettings& settings) noexcept
{
    if (!session::isValidStereoSettings(settings))
        return false;
    m_settings = settings;
    m_targetGain = dbToAmplitude(settings.outputDb);
    m_targetMatrix = matrixFor(settings);
    return true;
}

void StereoProcessor::reset() noexcept
{
    m_input = {};
    m_output = {};
    m_correlation = 0.0f;
    m_correlationValid = false;
    std::fill(m_ring.begin(), m_ring.end(), CorrelationEntry{});
    // Must go with the ring: sums kept over an emptied ring would hold terms that are never
    // subtracted again.
    m_sumLeftSquare = m_sumRightSquare = m_sumProduct = 0.0;
    m_ringPosition = 0;
    m_ringFill = 0;
    m_matrix = m_targetMatrix;
    m_gain = m_targetGain;
}

void StereoProcessor::processFrame(float& left, float& right) noexcept
{
    const float inLeft = cleanSample(left);
    const float inRight = cleanSample(right);

    for (std::size_t i = 0; i < m_matrix.size(); ++i)
        m_matrix[i] += (m_targetMatrix[i] - m_matrix[i]) * m_smoothing;
    m_gain += (m_targetGain - m_gain) * m_smoothing;

    float outLeft = inLeft;
    float outRight = inRight;
    // Matrix and gain have already moved above, so they keep following the settings while the
    // effect is disabled.
    if (m_settings.enabled) {
        outLeft = cleanSample(m_gain * (m_matrix[0] * inLeft + m_matrix[1] * inRight));
        outRight = cleanSample(m_gain * (m_matrix[2] * inLeft + m_matrix[3] * inRight));
    }
    left = outLeft;
    right = outRight;

    updateCorrelation(outLeft, outRight);
    updateLevelMeter(m_input, inLeft, inRight, m_meterCoefficient);
    updateLevelMeter(m_output, outLeft, outRight, m_meterCoefficient);
}

void StereoProcessor::updateCorrelation(float left, float right) noexcept
{
    CorrelationEntry& slot = m_ring[m_ringPosition];
    // Takes out the terms of the frame that leaves the window. Until the ring has filled once
    // these are zeros and change nothing.
    m_sumLeftSquare -= slot.leftSquare;
    m_sumRightSquare -= slot.rightSquare;
    m_sumProduct -= slot.product;
    const double l = left;
    const double r = right;
    slot = {l * l, r * r, l * r};
    m_sumLeftSquare += slot.leftSquare;
    m_sumRightSquare += slot.rightSquare;
    m_sumProduct += slot.product;
    if (++m_ringPosition >= m_ring.size())
        m_ringPosition = 0;
    m_ringFill = std::min<std::uint64_t>(m_ringFill + 1, m_ring.size());

    const double n = static_cast<double>(m_ringFill);
    // The floor grows with the number of frames held: 2.4e-9 for 2400. Both channel sums must lie
    // above it, which also keeps the divisor below from being 0.
    const double floor = n * kCorrelationSilencePower;
    m_correlationValid = false;
    m_correlation = 0.0f;
    if (m_ringFill >= kCorrelationMinimumFrames && m_sumLeftSquare > floor) {
        m_correlationValid = m_sumRightSquare > floor;
        if (m_correlationValid) {
            const double c = m_sumProduct / std::sqrt(m_sumLeftSquare * m_sumRightSquare);
            // Rounding in the running sums can push the quotient slightly beyond 1 in size.
            m_correlation = static_cast<float>(std::clamp(c, -1.0, 1.0));
        }
    }
}

} // namespace zolv::audio
