#pragma once

#include "core/audio/smart_voice/fft_plan.h"
#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/smart_voice/stages/resonance_display.h"
#include "core/audio/smart_voice/stereo_biquad.h"
#include "core/audio/voice/biquad.h"
#include "core/session/settings/resonance_settings.h"

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::audio {

// What the suppressor shows of its work; the graph's inspection copies it whole. The engine thread
// fills everything but the sensitivity and reduction curves, which only a display needs: the
// control side draws them from its copy with drawResonanceCurves.
struct ResonanceTelemetry {
    struct Slot {
        float frequencyHz = 0.0f;
        float q = 0.0f;
        float gainDb = 0.0f; // current gain at the centre
    };
    using Curve = std::array<float, kResonanceDisplayPoints>;

    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float reductionDb = 0.0f; // the deepest current cut, at most 0
    bool active = false;
    bool keyActive = false;
    bool harmonic = false;
    std::array<Slot, kResonanceSlotCount> slotTable{};
    Curve frequencyHz{};
    Curve spectrumDb{};
    Curve averageSpectrumDb{};
    Curve peakSpectrumDb{};
    Curve sensitivityDb{};
    Curve reductionCurveDb{};
    // What the two drawn curves are computed from.
    int sampleRate = 0;
    ResonanceSlotResponses slotResponses{};
    session::ResonanceSettings settings;
};

// Control side: draws the node sensitivity curve and the bank's reduction curve at the display
// frequencies, and deepens reductionDb to the curve's lowest value. A record that no suppressor
// filled (sample rate 0) is left as it is.
void drawResonanceCurves(ResonanceTelemetry &telemetry);

// Finds narrow resonant peaks in overlapping FFT frames of the recent input and cuts them with up
// to eight moving notch filters in the sample path, so it adds no delay. A peak on a harmonic of a
// detected voice is cut only lightly.
//
// Thread: create allocates everything (control side); configure, process, reset and the readers
// then run on the one thread that owns the stage (the engine thread) and allocate nothing.
class ResonanceSuppressor {
public:
    // Throws std::invalid_argument("invalid resonance rate or quality") outside 8000..96000 Hz or
    // quality 0..2.
    static std::unique_ptr<ResonanceSuppressor> create(int sampleRate, int quality);

    ResonanceSuppressor(const ResonanceSuppressor &) = delete;
    ResonanceSuppressor &operator=(const ResonanceSuppressor &) = delete;

    // The range checks, also used before anything is applied elsewhere.
    static bool validate(const session::ResonanceSettings &settings, int sampleRate);

    // False, nothing changed, when validate fails against this rate or the quality differs from
    // the created one. Keeps filter states, depths and analysis history.
    bool configure(const session::ResonanceSettings &settings);
    const session::ResonanceSettings &settings() const { return m_settings; }

    void process(float &left, float &right);
    void process(float &left, float &right, float keyLeft, float keyRight);
    void reset();

    const ResonanceTelemetry &telemetry() const { return m_telemetry; }
    // What the last pair lost, for auditioning.
    std::array<float, 2> removedSamples() const { return m_removed; }
    // Bin magnitudes of the last analysis frame (bins 1..N/2-1; a full-scale sine reads 1).
    const std::vector<double> &magnitudeSpectrum() const { return m_magnitude; }
    int frameSize() const { return m_frameSize; }
    int hop() const { return m_hop; }
    std::uint32_t tailFrames() const;

private:
    struct Section {
        BiquadCoefficients coefficients = kIdentityBiquad;
        StereoLanes s1{}; // left, right
        StereoLanes s2{};
    };
    struct Slot {
        Section current;
        Section previous;
        ResponsePoint centre; // where the slot's cut is deepest
        float frequencyHz = 0.0f; // 0: never designed
        float q = 0.0f;
        float depth = 0.0f;
        float targetDepth = 0.0f;
        float crossfade = 1.0f;
    };
    struct Peak {
        double frequencyHz;
        double prominenceDb;
        double levelDb;
    };

    ResonanceSuppressor(int sampleRate, int quality);

    void applySettings();
    void processPair(float &left, float &right, const std::array<float, 2> *key);
    double timeCoefficient(float milliseconds) const;
    void analyse();
    enum class AnalysisSource { Left, Right, Mid };
    void transformPass(AnalysisSource source, double &energy);
    void cutNodes(double thresholdDb);
    void cutPeaks(double thresholdDb);
    int collectPeaks(std::array<Peak, kResonanceMaxPeaks> &peaks) const;
    double harmonicFundamental(const std::array<Peak, kResonanceMaxPeaks> &peaks, int count,
                               int &bestScore) const;
    bool onHarmonic(double frequencyHz, double f0) const;
    double prominenceDb(int bin) const;
    int chooseSlot(double frequencyHz, const std::array<bool, kResonanceSlotCount> &used) const;
    void aimSlot(Slot &slot, double frequencyHz, double q, double cutDb);
    void redesign(Slot &slot, double frequencyHz, double q);
    void publishAnalysis();
    double cutFor(double excessDb) const;

    int m_sampleRate;
    int m_frameSize;
    int m_hop;
    int m_quality;
    int m_writePosition = 0;
    int m_filled = 0;
    int m_countdown = 0;

    FftPlan m_plan;
    std::vector<std::complex<double>> m_fftInput;
    std::vector<std::complex<double>> m_fftOutput;
    std::vector<double> m_ringLeft;
    std::vector<double> m_ringRight;
    std::vector<double> m_window;
    std::vector<double> m_frame;
    std::vector<double> m_magnitude;
    std::vector<std::complex<double>> m_spectrum;

    session::ResonanceSettings m_settings;
    ResonanceTelemetry m_telemetry;
    ResonanceTelemetry::Curve m_displayFrequencies{};
    // The display frequencies' spectrum bins.
    std::array<int, kResonanceDisplayPoints> m_displayBins{};

    std::array<Slot, kResonanceSlotCount> m_slots{};

    std::array<float, 4> m_matrix{};
    std::array<float, 4> m_targetMatrix{};
    double m_attackCoefficient = 0.0;
    double m_releaseCoefficient = 0.0;
    double m_averageCoefficient = 0.0;
    float m_smoothing;
    float m_crossfadeStep;
    float m_wet = 1.0f;
    float m_leftGain = 1.0f;
    float m_rightGain = 1.0f;
    float m_targetLeftGain = 1.0f;
    float m_targetRightGain = 1.0f;
    std::array<float, 2> m_removed{};
};

} // namespace zolv::audio
