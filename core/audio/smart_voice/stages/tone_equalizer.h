#pragma once

#include "core/audio/smart_voice/stereo_biquad.h"

#include <array>

namespace zolv::audio {

struct ToneEqualizerSettings {
    float lowGainDb = 0.0f;
    float midGainDb = 0.0f;
    float highGainDb = 0.0f;
    float slewDbPerSecond = 1.0f; // largest gain change per second
};

// Three fixed bands (low shelf 300 Hz, peak 1500 Hz, high shelf 3000 Hz) whose gains glide to
// their targets at a limited rate, redesigned every 5 ms, so that tone corrections never jump.
// Thread: the owner's one thread (configure may also run before the stage is handed over).
class ToneEqualizer {
public:
    explicit ToneEqualizer(int sampleRate);

    // False, keeping the old settings, for a gain beyond ±6 dB or a slew outside 0.01..1. The
    // current gains then glide to the new targets.
    bool configure(const ToneEqualizerSettings &settings);
    void process(float &left, float &right);
    void reset();

    float currentHighGainDb() const { return m_currentGainDb[2]; }
    const ToneEqualizerSettings &settings() const { return m_settings; }

private:
    void refresh();

    int m_sampleRate;
    int m_countdown;
    ToneEqualizerSettings m_settings;
    std::array<float, 3> m_currentGainDb{};
    std::array<StereoBiquad, 3> m_sections{};
};

} // namespace zolv::audio
