#pragma once

#include "effects/free/free_equalizer8.h"

#include <cstdint>
#include <memory>

namespace zolv::freefx {

struct FreeInputSettings {
    bool enabled = true;
    bool highpass = false;
    float gainDb = 0.0f;
    float cutoffHz = kInputDefaultCutoffHz;
    std::int32_t slope = kSlopePerSection; // 12, 24, 36 or 48 dB per octave
};

// "free.input": a smoothed gain followed by an optional Butterworth high-pass (the first band of
// an embedded equaliser, so a change of cutoff or slope crossfades like any equaliser change).
//
// Thread: constructed where the owner is prepared; configure, reset and processFrame run on the
// one thread that owns the kernel. No locks, no allocation.
class FreeInputStage {
public:
    // Throws std::invalid_argument for rates other than 44100, 48000 and 96000 Hz.
    explicit FreeInputStage(int sampleRate);
    static std::unique_ptr<FreeInputStage> create(int sampleRate);

    // False, keeping the old settings, when gain, cutoff or slope is out of range.
    bool configure(const FreeInputSettings &settings);
    void reset();
    void processFrame(float &left, float &right);

    const FreeInputSettings &settings() const { return m_settings; }
    double currentGain() const { return m_currentGain; }
    double targetGain() const { return m_targetGain; }
    const FreeEqualizer8 &equalizer() const { return m_equalizer; }

private:
    FreeInputSettings m_settings;
    FreeEqualizer8 m_equalizer;
    double m_currentGain = 1.0;
    double m_targetGain = 1.0;
    double m_smoothing;
};

} // namespace zolv::freefx
