#pragma once

#include "core/audio/smart_voice/fft_plan.h"
#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/smart_voice/stereo_biquad.h"

#include <array>
#include <complex>
#include <memory>
#include <utility>

namespace zolv::audio {

struct SpectralDeesserSettings {
    bool enabled = true;
    float frequencyHz = 6000.0f; // nominal sibilance frequency
    float width = 3.0f;          // the split lies width/4 octaves below the frequency
    float maxReductionDb = 6.0f;
    float strength = 0.5f;
};

// Splits each channel with a high-pass and lowers the high band while it dominates the rest.
// A 1024-point analysis every 256 pairs decides whether 2.5..12 kHz holds broadband, hiss-like
// energy and moves the split toward its centroid. Reduction builds up only while the owner's
// adaptation flag is set, and never beyond the budget the owner passes with each pair.
// Thread: constructed on the control side (it allocates its analysis block); then the owner's one
// thread.
class SpectralDeesser {
public:
    explicit SpectralDeesser(int sampleRate);

    static bool check(const SpectralDeesserSettings &settings, int sampleRate);
    // On success designs the split high-pass; the filter states are kept.
    bool configure(const SpectralDeesserSettings &settings);
    void process(float &left, float &right, bool adapt, float budgetDb);
    void reset();

    float currentReductionDb() const { return m_reductionDb; }
    std::array<float, 2> removedPair() const { return m_removed; }
    bool broadband() const { return m_analysis->broadband; }
    float centroidHz() const { return m_analysis->centroidHz; }
    // First and last bin of the analysed 2.5..12 kHz region.
    std::pair<int, int> analysedBins() const { return {m_lowBin, m_highBin}; }
    // The split frequency the high-pass was last designed for.
    double splitHz() const { return m_splitHz; }
    const SpectralDeesserSettings &settings() const { return m_settings; }

private:
    struct Analysis {
        FftPlan plan;
        std::array<float, kDeesserFrameSize> ringLeft{};
        std::array<float, kDeesserFrameSize> ringRight{};
        std::array<double, kDeesserFrameSize> window{};
        std::array<std::complex<double>, kDeesserFrameSize> input{};
        std::array<std::complex<double>, kDeesserFrameSize> output{};
        std::array<double, kDeesserBinCount> power{};
        int writePosition = 0;
        int filled = 0;
        int hopCounter = 0;
        bool broadband = false;
        float centroidHz = kDeesserInitialCentroidHz;
    };

    bool push(float left, float right);
    void analyse();
    void designSplit(double centreHz);

    int m_sampleRate;
    SpectralDeesserSettings m_settings;
    StereoBiquad m_highPass;
    std::unique_ptr<Analysis> m_analysis;
    double m_highPower = 0.0;
    double m_restPower = 0.0;
    float m_reductionDb = 0.0f;
    std::array<float, 2> m_removed{};
    double m_splitHz = 0.0;
    double m_powerCoefficient;
    double m_attackCoefficient;
    double m_releaseCoefficient;
    int m_lowBin;
    int m_highBin;
};

} // namespace zolv::audio
