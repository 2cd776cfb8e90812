#pragma once

#include "core/audio/effect_kernels/stereo_processor.h"
#include "core/session/settings/stereo_settings.h"
#include "effects/free/free_effect_constants.h"

#include <cstdint>
#include <memory>

namespace zolv::freefx {

struct FreeStereoPositionSettings {
    session::StereoSettings stereo; // the stereo utility's own settings, unchanged
    std::int32_t panMode = 0;       // 0 stereo balance, 1 equal-power mono pan
    float position = 0.0f;          // -1 full left .. 1 full right
};

// "free.stereo_position": the stereo utility followed by a balance (unity on both sides at the
// centre) or an equal-power mono pan (-3 dB on both sides at the centre), with 8 ms gain glides.
//
// Thread: constructed where the owner is prepared (the stereo utility allocates there);
// configure, reset and processFrame run on the one thread that owns the kernel, without
// allocation or locks.
class FreeStereoPosition {
public:
    // Throws std::invalid_argument for rates other than 44100, 48000 and 96000 Hz.
    explicit FreeStereoPosition(int sampleRate);
    static std::unique_ptr<FreeStereoPosition> create(int sampleRate);

    // False, changing nothing, when position or pan mode is out of range or the stereo utility
    // refuses its settings.
    bool configure(const FreeStereoPositionSettings &settings);
    void reset();
    void processFrame(float &left, float &right);

    const FreeStereoPositionSettings &settings() const { return m_settings; }
    double leftGain() const { return m_currentLeft; }
    double rightGain() const { return m_currentRight; }

private:
    std::unique_ptr<audio::StereoProcessor> m_stereo;
    FreeStereoPositionSettings m_settings;
    double m_currentLeft = 1.0;
    double m_currentRight = 1.0;
    double m_targetLeft = 1.0;
    double m_targetRight = 1.0;
    double m_smoothing;
};

} // namespace zolv::freefx
