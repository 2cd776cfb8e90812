#pragma once

#include "core/audio/spectral/shifter/low_voice_resynthesis.h"
#include "core/audio/spectral/shifter/spectral_shift_stages.h"
#include "core/audio/spectral/shifter/stft_engine.h"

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
//  - For voices too low for the window to part their partials, the low band is resynthesised from
//    the tracked fundamental (LowVoiceResynthesis).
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
    int bands() const { return int(m_engine.bands()); }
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
        bool inputTraded = false; // the input rows hold the previous input's place (keepInputAsPrevious)
        bool frequencyMapActive = false;
        bool formantsActive = false;
        float stretchFactor = 0.0f;
    };

    void clearSchedule();
    void feedInput(const float *const *inputs, int toIndex);
    void startBlock(int outputFrame, int inputFrames, int outputFrames, const float *const *inputs);
    void runBlock();
    ShiftSettings settings() const;

    ShiftSchedule m_schedule;
    std::uint64_t m_silentFrames = 0;
    bool m_silenceStarting = true;
    StftEngine m_engine;
    int m_channels = 0;
    int m_previousInputPosition = -1;
    int m_copiedUpTo = 0; // input frames of the current call already written to the engine
    ShiftStages m_stages;
    LowVoiceResynthesis m_resynthesis;
    std::vector<float> m_blendReal; // one channel's output bands under the resynthesised low band, kept aside
    std::vector<float> m_blendImaginary;
    std::mt19937 m_random;
};

} // namespace zolv::audio
