#pragma once

#include "core/session/settings/voice_chain_settings.h"

#include <QMetaType>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

// Settings and signals shared by the tests of the graph's duck stage and linear-phase equaliser.
namespace zolv::testing {

// One equaliser band as the tests describe it.
struct Band {
    std::int32_t type = 0;
    float hz = 1000.0f;
    float q = 1.0f;
    float gainDb = 0.0f;
    std::int32_t slope = 12;
};

// An equaliser with the given bands enabled (bands 0, 1, … in order) and every other band off.
inline session::VoiceChainSettings equaliserSettings(std::initializer_list<Band> bands)
{
    session::VoiceChainSettings settings;
    settings.eqBandEnabled.fill(false);
    int index = 0;
    for (const Band &band : bands) {
        settings.eqBandEnabled[index] = true;
        settings.eqType[index] = band.type;
        settings.eqHz[index] = band.hz;
        settings.eqQ[index] = band.q;
        settings.eqDb[index] = band.gainDb;
        settings.eqSlope[index] = band.slope;
        ++index;
    }
    return settings;
}

// Settings that design kernels of a known length at 48000 Hz.
inline session::VoiceChainSettings bellAt1kHz() { return equaliserSettings({{0, 1000.0f, 1.0f, 6.0f, 12}}); }
inline session::VoiceChainSettings dipAt3kHz() { return equaliserSettings({{0, 3000.0f, 2.0f, -6.0f, 12}}); }
inline session::VoiceChainSettings lowShelfAt40Hz() { return equaliserSettings({{1, 40.0f, 1.0f, 12.0f, 12}}); }
inline session::VoiceChainSettings lowCutAt40Hz() { return equaliserSettings({{3, 40.0f, 0.707f, 0.0f, 24}}); }
inline session::VoiceChainSettings lowCutAndBell()
{
    return equaliserSettings({{3, 40.0f, 0.707f, 0.0f, 24}, {0, 1000.0f, 1.0f, 6.0f, 12}});
}

// Interleaved-free white noise for one channel, reproducible by seed.
inline std::vector<float> noise(std::size_t frames, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    std::vector<float> samples(frames);
    for (float &sample : samples)
        sample = value(generator);
    return samples;
}

} // namespace zolv::testing

Q_DECLARE_METATYPE(zolv::session::VoiceChainSettings)
