/*
 * Plays a two-tone signal sample by sample and, on the capture side, correlates each full window
 * with both tones to count the windows that carry one of them.
 */
#include "platform/route_guardian/native/calibration_detector.h"

#include <cmath>
#include <numbers>

namespace zolv::platform::route_guardian {

namespace {

constexpr double kLowestHeard = 0.00015;
constexpr double kHighestHeard = 0.002;
constexpr double kDominance = 4.0;

bool heard(double amplitude)
{
    return amplitude > kLowestHeard && amplitude < kHighestHeard;
}

} // namespace

CalibrationDetector::CalibrationDetector(std::uint32_t rate)
    : m_rate(rate)
    , m_window(rate / 50)
{
}

float CalibrationDetector::toneSample(std::uint64_t frame) const
{
    const double hz = frame < m_rate / 5 ? kLowHz : kHighHz;
    return float(kAmplitude * std::sin(double(frame) * hz * 2.0 * std::numbers::pi / double(m_rate)));
}

void CalibrationDetector::addSample(float sample)
{
    // At 48000 Hz a window is 960 frames, 16 whole cycles of 800 Hz and 32 of 1600 Hz, so neither
    // tone leaks into the other's sums.
    const double angle = 2.0 * std::numbers::pi * kLowHz * double(m_position) / double(m_rate);
    m_lowSin += sample * std::sin(angle);
    m_lowCos += sample * std::cos(angle);
    m_highSin += sample * std::sin(2.0 * angle);
    m_highCos += sample * std::cos(2.0 * angle);
    if (++m_position >= m_window)
        evaluateWindow();
}

void CalibrationDetector::discontinuity()
{
    resetWindow();
}

void CalibrationDetector::resetWindow()
{
    m_position = 0;
    m_lowSin = m_lowCos = m_highSin = m_highCos = 0.0;
}

void CalibrationDetector::evaluateWindow()
{
    // The hypotenuse of the sine and cosine sums gives the amplitude whatever the phase, so the
    // capture delay need not be known.
    const double low = 2.0 * std::hypot(m_lowCos, m_lowSin) / double(m_window);
    const double high = 2.0 * std::hypot(m_highCos, m_highSin) / double(m_window);
    // Low windows stop counting once a high one was seen.
    if (heard(low) && low > kDominance * high && m_highWindows == 0)
        ++m_lowWindows;
    if (m_lowWindows >= 2 && heard(high) && kDominance * low < high)
        ++m_highWindows;
    resetWindow();
}

} // namespace zolv::platform::route_guardian
