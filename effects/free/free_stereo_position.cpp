/*
 * Runs each frame through the stereo utility, optionally folds it to mono, and applies separate
 * left and right gains. Configuring computes the target gains from position and pan mode;
 * processing glides towards them, while reset jumps there.
 */
#include "effects/free/free_stereo_position.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::freefx {

namespace {

std::unique_ptr<audio::StereoProcessor> stereoFor(int sampleRate)
{
    requireSupportedRate(sampleRate); // before the utility checks its wider range
    return audio::StereoProcessor::create(sampleRate);
}

} // namespace

FreeStereoPosition::FreeStereoPosition(int sampleRate)
    : m_stereo(stereoFor(sampleRate)), m_smoothing(smoothingCoefficient(sampleRate))
{
}

std::unique_ptr<FreeStereoPosition> FreeStereoPosition::create(int sampleRate)
{
    return std::make_unique<FreeStereoPosition>(sampleRate);
}

bool FreeStereoPosition::configure(const FreeStereoPositionSettings &settings)
{
    if (!std::isfinite(settings.position) || std::fabs(settings.position) > 1.0f || settings.panMode < 0
        || settings.panMode > kMaxPanMode)
        return false;
    // The utility is configured after the other checks because it is the last step that can fail;
    // its settings and the stored ones therefore stay in step.
    if (!m_stereo->configure(settings.stereo))
        return false;
    m_settings = settings;
    const double position = settings.position;
    if (!settings.stereo.enabled) {
        m_targetLeft = m_targetRight = 1.0;
    } else if (settings.panMode == 1) {
        // Position -1 gives an angle of 0 and gains 1 and 0; the centre gives pi/4 and about 0.707
        // on both sides, keeping the sum of squares at 1.
        const double theta = (position + 1.0) * std::numbers::pi / 4.0;
        m_targetLeft = std::cos(theta);
        m_targetRight = std::sin(theta);
    } else {
        // Balance only attenuates the far side: position 0.5 gives 0.5 on the left and 1 on the
        // right.
        m_targetLeft = std::min(1.0 - position, 1.0);
        m_targetRight = std::min(1.0 + position, 1.0);
    }
    return true;
}

void FreeStereoPosition::reset()
{
    m_stereo->reset();
    m_currentLeft = m_targetLeft;
    m_currentRight = m_targetRight;
}

void FreeStereoPosition::processFrame(float &left, float &right)
{
    if (!std::isfinite(left))
        left = 0.0f;
    if (!std::isfinite(right))
        right = 0.0f;
    m_stereo->processFrame(left, right);
    // The fold comes before the gains, so panning spreads one common signal. It switches at once
    // with the mode, while the gains glide.
    if (m_settings.stereo.enabled && m_settings.panMode == 1)
        left = right = (left + right) * 0.5f;
    m_currentLeft += m_smoothing * (m_targetLeft - m_currentLeft);
    m_currentRight += m_smoothing * (m_targetRight - m_currentRight);
    left = static_cast<float>(left * m_currentLeft);
    right = static_cast<float>(right * m_currentRight);
}

} // namespace zolv::freefx
