#pragma once

#include "core/audio/effect_kernels/effect_kernel_support.h"
#include "core/audio/voice/biquad.h"
#include "core/session/settings/adaptive_eq_settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::audio {

// Kernel of the "adaptiveeq" effect. It measures the low, mid and high band levels of input and
// output every 20 ms and, while the input is voiced and loud enough, slowly steers a low shelf
// (300 Hz), a peak (1500 Hz) and a high shelf (3000 Hz), each within +-6 dB, so that the output's
// band balance approaches a tonal target; optionally it trims the output level (within +-12 dB)
// towards the input level. Learning survives configure, stops while frozen and is lost on reset.
// No latency; the graph reports a tail of fs / 2 frames.
//
// Threads: create allocates on the control side; configure, reset, processFrame and the
// readouts (the effect telemetry) run on the one thread that runs the graph, without allocation
// or locks.
class AdaptiveEqProcessor {
public:
    using BandValues = std::array<float, session::kAdaptiveEqBandCount>;
    // The level a silent band reads at (the analysis's floor of 1e-18 of full-scale power).
    static constexpr float kSilentBandDb = -180.0f;

    // What the latest frame went through: each section's coefficients and the output gain.
    // A switched-off kernel passes its input unchanged, which reads as identity sections and unit
    // gain.
    struct LiveFilter {
        std::array<BiquadCoefficients, session::kAdaptiveEqBandCount> sections{kIdentityBiquad, kIdentityBiquad,
                                                                              kIdentityBiquad};
        float gain = 1.0f;
    };

    // Throws std::invalid_argument "effect sample rate must be 8000..96000" outside that range.
    static std::unique_ptr<AdaptiveEqProcessor> create(int sampleRate);

    AdaptiveEqProcessor(const AdaptiveEqProcessor&) = delete;
    AdaptiveEqProcessor& operator=(const AdaptiveEqProcessor&) = delete;

    // False, changing nothing, when a value is out of range (session::isValidAdaptiveEqSettings).
    // Keeps what was learned and redesigns the filters from it.
    bool configure(const session::AdaptiveEqSettings& settings) noexcept;
    // Forgets everything learned and measured; flat filters, unit output gain.
    void reset() noexcept;
    void processFrame(float& left, float& right) noexcept;

    const session::AdaptiveEqSettings& settings() const { return m_settings; }
    const EffectLevelMeter& inputMeter() const { return m_input; }
    const EffectLevelMeter& outputMeter() const { return m_output; }
    // Low, mid and high levels of the last analysis block in dB (mean square).
    const BandValues& inputBandLevelsDb() const { return m_inputLevelsDb; }
    const BandValues& outputBandLevelsDb() const { return m_outputLevelsDb; }
    // The filter gains in use (learned gain x strength, 0 for a band that may not adapt).
    const BandValues& appliedGainsDb() const { return m_appliedGainsDb; }
    const BandValues& learnedGainsDb() const { return m_learnedGainsDb; }
    float voicing() const { return m_voicing; }
    // The learned level trim while level matching is on and strength above 0, else 0.
    float reportedTrimDb() const { return m_reportedTrimDb; }
    bool voiced() const { return m_voiced; }
    bool adapting() const { return m_adapting; }
    std::uint64_t analysedFrames() const { return m_analysedFrames; }
    // The three sections (low shelf, peak, high shelf); `target` is the current design.
    const std::array<BiquadSection, session::kAdaptiveEqBandCount>& sections() const { return m_sections; }
    LiveFilter liveFilter() const noexcept;
    int tailFrames() const { return m_sampleRate / 2; }
    static constexpr int latencyFrames() { return 0; }
    int analysisBlockFrames() const { return m_blockFrames; }
    int pitchDecimation() const { return m_decimation; }
    int pitchRingSize() const { return static_cast<int>(m_pitchRing.size()); }

private:
    explicit AdaptiveEqProcessor(int sampleRate);
    static constexpr BandValues silentBands()
    {
        BandValues bands{};
        bands.fill(kSilentBandDb);
        return bands;
    }

    // One-pole low-passes at 300 and 3000 Hz per channel that split a signal into three bands.
    struct BandSplit {
        std::array<float, 2> low{};
        std::array<float, 2> lowAndMid{};
    };

    // Adds the frame's band powers (average of the channels) to energies[0..2].
    void splitIntoBands(BandSplit& split, float left, float right, double* energies) const noexcept;
    void designFilters() noexcept;
    void analyse() noexcept;
    double measureVoicing() noexcept;
    void learn() noexcept;
    float outputGainTarget() const noexcept;

    int m_sampleRate;
    int m_decimation;
    int m_blockFrames;
    float m_lowSplitCoefficient;
    float m_highSplitCoefficient;
    float m_pitchLowPassCoefficient;
    float m_meterCoefficient;
    float m_smoothing;

    session::AdaptiveEqSettings m_settings;
    EffectLevelMeter m_input;
    EffectLevelMeter m_output;
    // Before the first analysis block a band reads as silence does, not as full scale.
    BandValues m_inputLevelsDb = silentBands();
    BandValues m_outputLevelsDb = silentBands();
    BandValues m_appliedGainsDb{};
    BandValues m_learnedGainsDb{};
    float m_voicing = 0.0f;
    float m_reportedTrimDb = 0.0f;
    bool m_voiced = false;
    bool m_adapting = false;
    std::uint64_t m_analysedFrames = 0;

    std::array<BiquadSection, session::kAdaptiveEqBandCount> m_sections{};
    BandSplit m_inputSplit;
    BandSplit m_outputSplit;
    // Input low, mid, high, output low, mid, high, input total, output total of the block.
    std::array<double, 8> m_energies{};
    std::vector<float> m_pitchRing;
    std::vector<double> m_pitchScratch; // the ring in time order, less its mean
    std::size_t m_pitchPosition = 0;
    std::size_t m_pitchFill = 0;
    int m_blockCounter = 0;
    int m_decimationCounter = 0;
    float m_pitchLowPass = 0.0f;
    float m_trimDb = 0.0f;
    float m_outputGain = 1.0f;
    float m_targetOutputGain = 1.0f;
};

} // namespace zolv::audio
