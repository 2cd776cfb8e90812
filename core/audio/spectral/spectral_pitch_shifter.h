#pragma once

#include "core/audio/spectral/complex_math.h"
#include "core/audio/spectral/stft_engine.h"

#include <cstdint>
#include <random>
#include <vector>

namespace zolv::audio {

// Phase-vocoder pitch and formant shifter over the half-bin spectra of a StftEngine.
//  - Energy moves from input to output bands through a source map built from the spectral peaks,
//    so each peak lands on its shifted frequency and the bands between are stretched smoothly.
//  - Each output phase is predicted from the same bin one hop earlier and from neighbouring bins
//    (one band and about N/hop bands away), weighted by the input's own phase relations.
//  - In each bin every channel is phase-locked to the channel with the most energy.
//  - Band energies can follow a formant ratio, the envelope smoothed on the scale of the voice's
//    fundamental.
// After 2 frame lengths of silence the input passes through untouched at the cost of a copy.
// The delay is frameLength frames.
//
// Thread: constructed and configured on the preparation path (configure allocates); reset,
// process and the settings fields are used by the one thread that runs the owner. process
// allocates nothing, takes no lock and checks nothing (the owner passes finite samples).
class SpectralPitchShifter {
public:
    explicit SpectralPitchShifter(std::uint32_t seed);

    void configure(int channels, int frameLength, int hopLength);
    void reset();

    // inputs and outputs: one array per channel. The input is read at the rate
    // inputFrames/outputFrames; the owners pass one frame each way.
    void process(const float *const *inputs, int inputFrames, float *const *outputs, int outputFrames);

    int frameLength() const { return int(m_engine.frameLength()); }
    int hopLength() const { return int(m_engine.hop()); }
    int inputLatency() const { return int(m_engine.frameLength() - m_engine.analysisPeak()); }
    int outputLatency() const { return int(m_engine.synthesisPeak()); }
    int bands() const { return m_bands; }
    int fftLength() const { return int(m_engine.fftLength()); }

    // Settings, written by the owner between calls and read at the next block start.
    float pitchRatio = 1.0f;
    float tonalityLimit = 0.5f;   // cycles per sample; above it every frequency moves by the same amount
    bool formantCompensation = false;
    float formantRatio = 1.0f;
    float formantRatioInverse = 1.0f; // always written with formantRatio, as its reciprocal
    float formantBase = 0.0f;     // assumed fundamental in cycles per sample; 0 or below: estimated

private:
    struct ShiftSchedule {
        std::uint64_t framesSinceBlock = ~std::uint64_t(0); // all ones: no block yet, counts as due
        bool freshSpectrum = false;
        bool refreshPrevious = false;
        bool frequencyMapActive = false;
        bool formantsActive = false;
        float stretchFactor = 0.0f;
    };

    struct ShiftBin {
        ComplexFloat input;
        ComplexFloat previous;
        ComplexFloat output;
        float energy = 0.0f;
    };

    struct SpectralPeak {
        float input;
        float output;
    };

    struct BinSource {
        float source;
        float gradient;
    };

    struct BinForecast {
        float energy = 0.0f;
        ComplexFloat input;
    };

    void clearSchedule();
    void clearBins();
    void feedInput(const float *const *inputs, int toIndex);
    void startBlock(int outputFrame, int inputFrames, int outputFrames, const float *const *inputs);
    void runBlock();

    void rotate();
    void trackEnergy();
    void collectPeaks();
    float peakCentre(int band) const;
    void buildSourceMap();
    void formantStage();
    float guessFundamental();
    void forecast();
    void predict();
    float draw(float stretch);

    float pitchMap(float frequency) const;
    float frequencyOfBand(float band) const;
    float bandOfFrequency(float frequency) const;
    ShiftBin *row(int channel) { return m_bins.data() + std::size_t(channel) * std::size_t(m_bands); }
    BinForecast *forecastRow(int channel)
    {
        return m_forecasts.data() + std::size_t(channel) * std::size_t(m_bands);
    }

    ShiftSchedule m_schedule;
    std::uint64_t m_silentFrames = 0;
    bool m_silenceStarting = true;
    StftEngine m_engine;
    int m_channels = 0;
    int m_bands = 0;
    float m_lobeBands = 0.0f; // half-width of a partial's main lobe, in bands
    int m_previousInputPosition = -1;
    int m_copiedUpTo = 0; // input frames of the current call already written to the engine
    std::vector<ShiftBin> m_bins;
    std::vector<SpectralPeak> m_peaks; // room for bands/2: runs are at least two bands apart
    int m_peakCount = 0;
    std::vector<float> m_bandEnergy;
    std::vector<float> m_smoothedEnergy;
    std::vector<BinSource> m_sourceMap;
    std::vector<BinForecast> m_forecasts;
    std::mt19937 m_random;
    float m_smoothingCarry = 0.0f;
    float m_fundamentalWeighted = 0.0f;
    float m_fundamentalWeight = 0.0f;
    float m_fundamentalBands = 0.0f;
    std::vector<float> m_formantEnvelope; // bands + 2; the last two stay 0
};

} // namespace zolv::audio
