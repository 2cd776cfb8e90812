#pragma once

#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include <complex>
#include <vector>

namespace zolv::audio {

class StftEngine;

// Harmonic resynthesis of the low band, for voices whose partials lie closer together than the
// analysis window can tell apart.
//  - The fundamental is tracked from the loudest channel's input history in the time domain: the
//    normalised autocorrelation over a signal decimated by four, refined at the full rate around
//    its peak.
//  - The partials' amplitudes are read on a Hann window exactly two periods long, on which every
//    harmonic falls on the zeros of its neighbours' lobes.
//  - Below a crossover the output spectrum is replaced by partials at exact multiples of the shifted
//    fundamental: phases advanced from it, amplitudes read from the input's harmonic envelope at the
//    frequency the formant settings map each from, each drawn as the analysis window's own lobe
//    (and its mirror image below 0 Hz), so that the overlap-add rebuilds the sinusoid exactly.
//    Across a taper up to the crossover the spectral path's output takes over.
// The stage engages while the input is voiced with a fundamental under twice the window's
// resolution, and fades in and out over some blocks.
// Thread: configure allocates; everything else runs on the shifter's thread and allocates nothing.
class LowVoiceResynthesis {
public:
    void configure(const StftEngine &engine, int channels);
    void reset();

    // Once per block, after the input has been analysed: tracks the input and advances the phases.
    void analyse(const StftEngine &engine, const ShiftSettings &settings);
    bool active() const { return m_engaged > 0.0f; }
    // Blends the resynthesised low band into one channel's output spectrum (split halves).
    void blend(int channel, float *real, float *imaginary);
    // The bands blend changes: 0 … blendedBands() - 1.
    int blendedBands() const { return m_topBand; }

    // The tracked input fundamental in cycles per sample; 0 while the input is not voiced.
    float fundamental() const { return m_voiced ? m_fundamental : 0.0f; }
    float engaged() const { return m_engaged; }

private:
    void measure(const StftEngine &engine, const ShiftSettings &settings);
    // The period in samples (fractional), or 0 when the history holds no clear one.
    float trackPeriod();
    void measureAmplitudes(float period, float highestFrequency);
    float lobe(float distance) const;
    // The lobe weights of every partial at the bands it reaches, for the current output fundamental.
    void placePartialLobes();
    float envelope(int channel, float harmonic) const;

    int m_channels = 0;
    int m_bands = 0;
    int m_fftLength = 0;
    int m_hop = 1;
    int m_historyLength = 0;
    int m_frameCentre = 0; // index in the history of the analysis frame's peak
    int m_shortestLag = 1;
    int m_longestLag = 1;
    int m_taperStart = 0;  // first band of the crossover taper
    int m_topBand = 0;     // first band left to the spectral path alone
    float m_engageBelow = 0.0f;

    // The analysis window's transform, real and even, sampled every 1/kLobeSteps band up to
    // m_lobeExtent bands from its centre.
    std::vector<float> m_lobe;
    float m_lobeExtent = 0.0f;

    std::vector<float> m_history; // per channel, m_historyLength samples, oldest first
    int m_trackedChannel = 0; // the loudest one
    std::vector<float> m_decimated;
    std::vector<float> m_correlation; // of the decimated signal, by lag
    std::vector<float> m_windowed;    // the two-period window, then each channel's samples under it
    std::vector<float> m_squares;     // running sums of squares of the signal being correlated
    std::vector<float> m_amplitudes; // per channel, kMaxHarmonics: input partial amplitudes
    int m_harmonics = 0;             // partials measured
    std::vector<float> m_partialAmplitudes; // per channel, kMaxHarmonics: output partials
    int m_partials = 0;
    std::vector<float> m_synthReal;
    std::vector<float> m_synthImaginary;
    std::vector<float> m_partialCosine;
    std::vector<float> m_partialSine;
    // Per partial: the bands its lobe and its mirror image's reach below the crossover, and the lobe
    // weights there (m_lobeSpan values per partial for the lobe, m_mirrorSpan for the mirror). Shared
    // by the channels, and kept while the output fundamental and the partial count hold.
    int m_lobeSpan = 0;
    int m_mirrorSpan = 0;
    std::vector<int> m_lobeLow;
    std::vector<int> m_lobeHigh;
    std::vector<int> m_mirrorHigh;
    std::vector<float> m_lobeWeights;
    std::vector<float> m_mirrorWeights;
    float m_placedFundamental = -1.0f; // the output fundamental the lobes were placed for; below 0: none
    int m_placedPartials = 0;

    int m_blocksToMeasure = 0;
    bool m_voiced = false;
    bool m_comb = false; // at least two audible partials (tracked channel)
    float m_fundamental = 0.0f; // cycles per sample
    float m_outputFundamental = 0.0f;
    double m_phase = 0.0; // of the output fundamental at the frame's peak, radians
    float m_engaged = 0.0f;
};

} // namespace zolv::audio
