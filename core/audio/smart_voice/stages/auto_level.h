#pragma once

namespace zolv::audio {

struct AutoLevelSettings {
    bool enabled = true; // off: the gain is exactly 1
    float targetDb = -18.0f;
    float maxBoostDb = 6.0f;
    float maxCutDb = 12.0f;
    float speedDbPerSecond = 1.0f;
};

// Slow gain rider: measures the mean square of the voice (400 ms) and moves a gain toward the
// target level within the boost and cut limits at a limited speed. It learns only while the
// owner's adaptation flag is set and holds its gain otherwise.
// Thread: the owner's one thread.
class AutoLevel {
public:
    explicit AutoLevel(int sampleRate);

    // False, keeping the old settings, when a value is out of range or not finite.
    bool configure(const AutoLevelSettings &settings);
    // Linear gain for one pair; x is the pair's sample of larger magnitude.
    float gain(float x, bool adapt);
    void reset();

    float currentGainDb() const { return m_gainDb; }
    const AutoLevelSettings &settings() const { return m_settings; }

private:
    int m_sampleRate;
    AutoLevelSettings m_settings;
    double m_meanSquare = 0.0;
    float m_gainDb = 0.0f;
    double m_meanSquareCoefficient;
    float m_convertedGainDb = 0.0f;
    float m_linearGain = 1.0f; // 10^(m_convertedGainDb / 20)
};

} // namespace zolv::audio
