#pragma once

#include <cstdint>

namespace zolv::platform::route_guardian {

// The tone the spare loopback check plays and the analysis of what comes back: 0.001 × sine at
// 800 Hz for the first fifth of a second, 1600 Hz after (phase from the frame count, so it jumps at
// the change). The analysis takes windows of rate / 50 frames and counts those that carry one tone
// at its own level and dominate the other: at least two low ones, then two high ones, prove the
// signal. Allocates nothing.
class CalibrationDetector
{
public:
    static constexpr float kAmplitude = 0.001f;
    static constexpr double kLowHz = 800.0;
    static constexpr double kHighHz = 1600.0;

    explicit CalibrationDetector(std::uint32_t rate);

    // The tone's sample for rendered frame n.
    float toneSample(std::uint64_t frame) const;
    // One captured sample (channel 0).
    void addSample(float sample);
    // The stream broke: the window starts anew.
    void discontinuity();
    bool proven() const { return m_highWindows >= 2; }

private:
    void resetWindow();
    void evaluateWindow();

    const std::uint32_t m_rate;
    const std::uint32_t m_window;
    std::uint32_t m_position = 0;
    double m_lowSin = 0.0;
    double m_lowCos = 0.0;
    double m_highSin = 0.0;
    double m_highCos = 0.0;
    int m_lowWindows = 0;
    int m_highWindows = 0;
};

} // namespace zolv::platform::route_guardian
