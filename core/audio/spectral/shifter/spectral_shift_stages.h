#pragma once

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace zolv::audio {

// What the shifter's owner sets, read once per block.
struct ShiftSettings {
    float pitchRatio = 1.0f;
    float tonalityLimit = 0.5f; // cycles per sample; above it every frequency moves by the same amount
    bool formantCompensation = false;
    float formantRatio = 1.0f;
    float formantRatioInverse = 1.0f;
    float formantBase = 0.0f; // assumed fundamental in cycles per sample; 0 or below: estimated
};

struct SpectralPeak {
    float input;  // fractional input band
    float output; // fractional output band it maps to
};

// The spectral stages of one SpectralPitchShifter block: rotation, energies, peaks, source map,
// formants, forecast and the main phase prediction.
//  - Per-channel quantities are rows of plain floats (real and imaginary parts apart). The rows
//    that fractional lookups read carry kRowPadding zeros on either side, so a lookup needs no
//    bounds check: bands outside 0..bands-1 read as zero.
//  - The loops over bands are written without branches so that the compiler vectorises them; the
//    peak scan, the smoothing passes and the main prediction's chain from band to band run in
//    order.
// Thread: owned by one shifter and used on its thread; configure allocates, nothing else does.
class ShiftStages {
public:
    static constexpr int kRowPadding = 4;

    void configure(int channels, int bands, int fftLength, int hop, float lobeBands);

    // Zeroes the input, previous, output and energy of every bin.
    void clearBins();
    // Forgets the running averages of the fundamental estimate.
    void clearFundamental();

    void loadInput(int channel, const std::complex<float> *spectrum);
    void loadPrevious(int channel, const std::complex<float> *spectrum);
    void storeOutput(int channel, std::complex<float> *spectrum) const;

    // The stages, in the order a block runs them. With previousOnly the outputs keep their phase
    // until the forecast turns them (forecast with turnOutputs), which saves a pass over them.
    void rotate(bool previousOnly = false);
    // With formant settings (the formant stage runs this block), the formant envelope is built here
    // too, its passes over the bands beside the smoothing's; formantStage then takes it as built.
    void trackEnergy(bool frequencyMapActive, const ShiftSettings *formantSettings = nullptr);
    void collectPeaks(const ShiftSettings &settings);
    void buildSourceMap();
    void formantStage(const ShiftSettings &settings);
    // Splits every band's source into its lower band and fraction, for the forecast and the
    // prediction; runs once the source map is final.
    void locateSources();
    // turnOutputs: the outputs first take the turn rotate(true) left out. With two channels it takes
    // some of the next predict's terms too, which hold until locateSources runs again.
    void forecast(bool formantsActive, bool turnOutputs = false);
    void predict(float stretchFactor, std::mt19937 &random);
    // The input becomes the previous input; the input rows hold nothing meaningful until the next
    // load, or until inputFromPrevious copies the previous input back (a block without a new
    // spectrum).
    void keepInputAsPrevious();
    void inputFromPrevious();

    int channels() const { return m_channels; }
    int bands() const { return m_bands; }
    int longStep() const { return m_longStep; }
    float lobeBands() const { return m_lobeBands; }

    // Rows of one channel, bands values each (the padded ones readable kRowPadding beyond either
    // end). Exposed for the stage tests.
    float *inputReal(int channel) { return padded(m_inputReal, channel); }
    float *inputImaginary(int channel) { return padded(m_inputImaginary, channel); }
    float *previousReal(int channel) { return padded(m_previousReal, channel); }
    float *previousImaginary(int channel) { return padded(m_previousImaginary, channel); }
    float *outputReal(int channel) { return padded(m_outputReal, channel); }
    float *outputImaginary(int channel) { return padded(m_outputImaginary, channel); }
    float *energy(int channel) { return padded(m_energy, channel); }
    float *forecastEnergy(int channel) { return plain(m_forecastEnergy, channel); }
    float *forecastReal(int channel) { return plain(m_forecastReal, channel); }
    float *forecastImaginary(int channel) { return plain(m_forecastImaginary, channel); }
    float *bandEnergy() { return m_bandEnergy.data(); }
    float *smoothedEnergy() { return m_smoothedEnergy.data(); }
    float *source() { return m_source.data(); }
    float *gradient() { return m_gradient.data(); }
    const SpectralPeak *peaks() const { return m_peaks.data(); }
    int peakCount() const { return m_peakCount; }
    const float *formantEnvelope() const { return m_formantEnvelope.data() + kRowPadding; }
    float fundamentalBands() const { return m_fundamentalBands; }

private:
    float *padded(std::vector<float> &rows, int channel)
    {
        return rows.data() + std::size_t(channel) * std::size_t(m_paddedStride) + kRowPadding;
    }
    float *plain(std::vector<float> &rows, int channel)
    {
        return rows.data() + std::size_t(channel) * std::size_t(m_bands);
    }
    float bandOfFrequency(float frequency) const;
    float frequencyOfBand(float band) const;
    float peakEnergy(float centre) const;
    // The spacing (cycles per sample) of the harmonic comb that holds every peak of at least
    // `audible` energy, up to `highest`; 0 when the peaks make no comb or its lowest tooth is the
    // loudest peak.
    float harmonicSpacing(float audible, float highest) const;
    void fillHarmonicGaps(const ShiftSettings &settings);
    float guessFundamental();
    // The formant envelope as measured and the fundamental; returns the envelope's decay per band.
    float startFormantEnvelope(const ShiftSettings &settings);
    void holdGainsOverLobes();
    void relateLoudest(bool unitSteps, bool uniformSteps);
    void relateStereoPairs(bool unitSteps, bool uniformSteps);
    void chainPrediction();
    void chainStereo(int split);

    int m_channels = 0;
    int m_bands = 0;
    int m_paddedStride = 0;
    int m_fftLength = 0;
    int m_longStep = 1;
    float m_lobeBands = 0.0f;

    // Per channel, padded.
    std::vector<float> m_inputReal;
    std::vector<float> m_inputImaginary;
    std::vector<float> m_previousReal;
    std::vector<float> m_previousImaginary;
    std::vector<float> m_outputReal;
    std::vector<float> m_outputImaginary;
    std::vector<float> m_energy;
    std::vector<float> m_rawEnergy; // |input|², before the formant weighting
    // Per channel, plain.
    std::vector<float> m_forecastEnergy;
    std::vector<float> m_forecastReal;
    std::vector<float> m_forecastImaginary;

    // Per band.
    std::vector<float> m_rotationReal; // exp(2πi·h·(b + ½)/N), built by the running product
    std::vector<float> m_rotationImaginary;
    std::vector<float> m_bandEnergy;
    std::vector<float> m_smoothedEnergy;
    float m_smoothingSlew = 0.0f;
    std::vector<float> m_smoothingPowers; // (1 - slew)^1 …
    std::vector<SpectralPeak> m_peaks; // room for (bands + 1)/2: runs are at least two bands apart
    int m_peakCount = 0;
    std::vector<SpectralPeak> m_mergedPeaks; // scratch of fillHarmonicGaps, as large as m_peaks
    std::vector<int> m_peakLoudest;          // scratch of collectPeaks: each run's loudest band
    std::vector<float> m_peakCentres;        // and the centre of its lobe
    std::vector<float> m_source;
    std::vector<float> m_gradient;
    // Scratch of buildSourceMap: for each band, the segment of the map it lies in (between two
    // peaks, or beyond the first or the last): where that starts to bend, its inverse length, offset
    // and change of offset. Each row has kSegmentRun entries of padding at the top.
    static constexpr int kSegmentRun = 8;
    std::vector<float> m_bandSegmentFrom;
    std::vector<float> m_bandSegmentInverseBend;
    std::vector<float> m_bandSegmentOffset;
    std::vector<float> m_bandSegmentDelta;
    // Every band's source split into its lower band and fraction; the lower band held.
    std::vector<int> m_sourceLow;

    std::vector<float> m_sourceFraction;
    std::vector<float> m_formantEnvelope; // padded; the two entries past the end stay 0
    std::vector<float> m_formantGain;
    std::vector<float> m_erodePowers; // growth^1 … of the envelope's erosion passes
    // The smoothed energy and the formant envelope held lane by lane during their passes.
    std::vector<float> m_laneMajorSmoothed;
    std::vector<float> m_laneMajorEnvelope;
    bool m_envelopeBuilt = false; // by trackEnergy, for this block's formant stage
    // Where each band's formant comes from (lower band, fraction, at or above band 0), kept while
    // the settings that place it hold.
    struct FormantSourceKey {
        bool valid = false;
        float pitchRatio = 1.0f;
        float tonalityLimit = 0.0f;
        float formantRatio = 1.0f;
        float formantRatioInverse = 1.0f;
    };
    FormantSourceKey m_formantSourceKey;
    std::vector<int> m_formantSourceLow;
    std::vector<float> m_formantSourceFraction;
    std::vector<int> m_formantSourceInside;
    std::vector<float> m_bandFrequency; // frequencyOfBand of every band, in cycles per sample
    float m_fundamentalWeighted = 0.0f;
    float m_fundamentalWeight = 0.0f;
    float m_fundamentalBands = 0.0f;
    std::vector<std::uint8_t> m_localMaximum; // scratch of the fundamental estimate

    // Main prediction scratch, per band: the step factors, the loudest channel, the input's phase
    // relations to the bands below (with two channels, of both, channel c's at c × bands; else of
    // the loudest channel) and that channel's terms from above (real and imaginary parts apart).
    std::vector<float> m_stepDown;
    std::vector<float> m_stepUp;
    std::vector<int> m_loudest;
    std::vector<float> m_downReal;
    std::vector<float> m_downImaginary;
    std::vector<float> m_downLongReal;
    std::vector<float> m_downLongImaginary;
    std::vector<float> m_aboveReal;
    std::vector<float> m_aboveImaginary;
    // The relations of the bands one and one long step above, indexed by the band below (laid out
    // as the ones below; with two channels and the same step factor everywhere, unused).
    std::vector<float> m_oneAboveReal;
    std::vector<float> m_oneAboveImaginary;
    std::vector<float> m_longAboveReal;
    std::vector<float> m_longAboveImaginary;
    // The stereo chain's terms that depend on the forecasts alone (see stereoLocks).
    std::vector<float> m_loudEmptyReal;
    std::vector<float> m_loudEmptyImaginary;
    std::vector<float> m_lockFactorReal;
    std::vector<float> m_lockFactorImaginary;
    std::vector<float> m_lockOwnReal;
    std::vector<float> m_lockOwnImaginary;
    // The bands whose prediction is sure to come out empty, a bit each (see quietBands).
    std::vector<std::uint64_t> m_quietBands;
    // Lookups one and one long step factor below each band's source (the prediction's).
    struct SourceSplit {
        std::vector<int> low;
        std::vector<float> fraction;
    };
    SourceSplit m_oneBelow;
    SourceSplit m_longBelow;
    // The forecast's relations to the band below each source (m_oneBelow as locateSources left
    // it) hold for bands 1 up to this one; 0 when it took none, and again once locateSources or
    // predict ran.
    int m_relatedBelowUpTo = 0;
};

} // namespace zolv::audio
