#pragma once

#include "core/audio/spectral/fft/real_planned_fft.h"
#include "core/audio/spectral/spectral_constants.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace zolv::audio {

// Short-time Fourier analysis and windowed overlap-add resynthesis over half-bin spectra. Frames
// are aligned on the window peak (samples before the peak wrap to the end of the transform
// buffer with their sign flipped), and every output sample is divided by the running sum of the
// window products that reached it, so any hop and window give unity gain in steady state.
// configure and setWindow allocate; everything else allocates nothing and checks nothing (the
// owner passes valid channels and counts). Thread: owned by one shifter, used on its thread.
class StftEngine {
public:
    void configure(std::size_t analysisChannels, std::size_t synthesisChannels,
                   std::size_t frameLength, std::size_t extraHistory);
    void setWindow(std::size_t hop);
    void reset(float overlapWeight);

    void writeInput(std::size_t channel, const float *samples, std::size_t count)
    {
        // Once per frame from the shifter: the position is in the ring already, no division.
        if (count == 1)
            m_inputRing[channel * m_inputRingLength + m_inputPosition] = samples[0];
        else
            writeRuns(channel, samples, count);
    }
    void moveInput(std::size_t count);

    void analysisStep(std::size_t channel, std::size_t framesInPast);
    // The same into split halves (bands() real parts, bands() imaginary parts) instead of spectrum().
    void analysisStep(std::size_t channel, std::size_t framesInPast, float *real, float *imaginary);
    // Copies the last `count` input samples of a channel (at most the input ring's length), oldest
    // first, the newest being the one written just before the input position.
    void copyRecentInput(std::size_t channel, std::size_t count, float *destination) const;
    void synthesisStep(std::size_t channel);
    // The same from split halves instead of spectrum().
    void synthesisStep(std::size_t channel, const float *real, const float *imaginary);

    // Both run once per output frame, inline.
    float readOutput(std::size_t channel) const
    {
        return m_outputRing[channel * m_frameLength + m_outputPosition] / m_overlapWeights[m_outputPosition];
    }
    void advanceOutput(std::size_t frames)
    {
        // The position wraps without a division.
        std::size_t position = m_outputPosition;
        for (std::size_t k = 0; k < frames; ++k) {
            for (std::size_t channel = 0; channel < m_synthesisChannels; ++channel)
                m_outputRing[channel * m_frameLength + position] = 0.0f;
            m_overlapWeights[position] = spectral::kOverlapWeightFloor;
            position = position + 1 == m_frameLength ? 0 : position + 1;
        }
        m_outputPosition = position;
    }
    void addOverlapWeight();

    std::complex<float> *spectrum(std::size_t channel) { return m_spectra.data() + channel * m_bands; }
    const std::complex<float> *spectrum(std::size_t channel) const
    {
        return m_spectra.data() + channel * m_bands;
    }

    std::size_t frameLength() const { return m_frameLength; }
    std::size_t fftLength() const { return m_fftLength; }
    std::size_t bands() const { return m_bands; }
    std::size_t hop() const { return m_hop; }
    std::size_t inputRingLength() const { return m_inputRingLength; }
    std::size_t analysisPeak() const { return m_analysisPeak; }
    std::size_t synthesisPeak() const { return m_synthesisPeak; }
    double kaiserBeta() const { return m_kaiserBeta; }
    // Equivalent noise bandwidth of the analysis window in bands: N·Σw² / (Σw)².
    double resolutionBands() const { return m_resolutionBands; }
    const std::vector<float> &analysisWindow() const { return m_analysisWindow; }
    const std::vector<float> &synthesisWindow() const { return m_synthesisWindow; }
    const std::vector<float> &overlapWeights() const { return m_overlapWeights; }

private:
    void writeRuns(std::size_t channel, const float *samples, std::size_t count);
    // The windowed frame of a channel into the time buffer, aligned on the window peak.
    void windowFrame(std::size_t channel, std::size_t framesInPast);
    // The time buffer, windowed, added into a channel's output ring.
    void overlapAdd(std::size_t channel);

    std::size_t m_analysisChannels = 0;
    std::size_t m_synthesisChannels = 0;
    std::size_t m_frameLength = 0;
    std::size_t m_fftLength = 0;
    std::size_t m_bands = 0;
    std::size_t m_hop = 1;
    std::size_t m_inputRingLength = 0;
    std::size_t m_inputPosition = 0;
    std::size_t m_outputPosition = 0;
    std::size_t m_analysisPeak = 0;
    std::size_t m_synthesisPeak = 0;
    double m_kaiserBeta = 0.0;
    double m_resolutionBands = 0.0;
    std::vector<float> m_inputRing;
    std::vector<float> m_outputRing;
    std::vector<float> m_overlapWeights;
    std::vector<float> m_analysisWindow;
    std::vector<float> m_synthesisWindow;
    std::vector<std::complex<float>> m_spectra;
    std::vector<float> m_timeBuffer;
    RealPlannedFft m_fft;
};

} // namespace zolv::audio
