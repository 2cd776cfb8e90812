#pragma once

#include "core/audio/effect_kernels/effect_kernel_support.h"
#include "core/session/settings/stereo_settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::audio {

// Kernel of the "stereo" effect (and of the free stereo-position effect): swaps and inverts the
// channels, then narrows or widens the image, folds it to mono, keeps one side or only the side
// signal, and applies an output gain. Every change glides over 8 ms. It meters input and output
// and measures the output's left/right correlation over the last 50 ms. No latency, no tail.
//
// Threads: create allocates everything on the control side; configure, reset, processFrame and
// the readouts then run on the one thread that runs the graph, without allocation or locks.
class StereoProcessor {
public:
    // Throws std::invalid_argument "effect sample rate must be 8000..96000" outside that range.
    static std::unique_ptr<StereoProcessor> create(int sampleRate);

    StereoProcessor(const StereoProcessor&) = delete;
    StereoProcessor& operator=(const StereoProcessor&) = delete;

    // False, changing nothing, when a value is out of range (session::isValidStereoSettings).
    // Otherwise the matrix and gain glide to the new targets.
    bool configure(const session::StereoSettings& settings) noexcept;
    // Clears meters and correlation; the matrix and gain jump to their targets.
    void reset() noexcept;
    void processFrame(float& left, float& right) noexcept;

    const session::StereoSettings& settings() const { return m_settings; }
    const EffectLevelMeter& inputMeter() const { return m_input; }
    const EffectLevelMeter& outputMeter() const { return m_output; }
    // Normalised output correlation, -1..1; 0 while not valid (fewer than 32 frames since the
    // reset, or one channel silent over the window).
    float correlation() const { return m_correlation; }
    bool correlationValid() const { return m_correlationValid; }
    int sampleRate() const { return m_sampleRate; }

private:
    explicit StereoProcessor(int sampleRate);

    // Output left = m[0] L + m[1] R, output right = m[2] L + m[3] R.
    using Matrix = std::array<float, 4>;
    struct alignas(32) CorrelationEntry {
        double leftSquare = 0.0;
        double rightSquare = 0.0;
        double product = 0.0;
    };

    static Matrix matrixFor(const session::StereoSettings& settings) noexcept;
    void updateCorrelation(float left, float right) noexcept;

    int m_sampleRate;
    float m_smoothing;
    float m_meterCoefficient;
    session::StereoSettings m_settings;
    EffectLevelMeter m_input;
    EffectLevelMeter m_output;
    float m_correlation = 0.0f;
    bool m_correlationValid = false;
    std::vector<CorrelationEntry> m_ring;
    double m_sumLeftSquare = 0.0;
    double m_sumRightSquare = 0.0;
    double m_sumProduct = 0.0;
    std::uint64_t m_ringPosition = 0;
    std::uint64_t m_ringFill = 0;
    Matrix m_matrix{1.0f, 0.0f, 0.0f, 1.0f};
    Matrix m_targetMatrix{1.0f, 0.0f, 0.0f, 1.0f};
    float m_gain = 1.0f;
    float m_targetGain = 1.0f;
};

} // namespace zolv::audio
