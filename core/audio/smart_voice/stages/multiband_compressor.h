#pragma once

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/smart_voice/stereo_biquad.h"
#include "core/session/packages/smart_voice_settings.h"

#include <array>
#include <cstdint>

namespace zolv::audio {

using CompressorBand = session::SmartVoiceBand;

struct MultibandCompressorSettings {
    bool enabled = false;
    std::uint32_t bandCount = 3;
    std::array<float, kCompressorCrossovers> crossoversHz{250.0f, 2500.0f, 6000.0f};
    std::array<CompressorBand, kCompressorMaxBands> bands{};
};

// One to four bands split by fourth-order Linkwitz-Riley crossovers, each with a peak-envelope
// compressor (soft knee, range, make-up gain), summed back to stereo. Lower bands run through
// all-pass copies of the higher crossovers so the bands stay phase-aligned and an idle compressor
// sums flat in magnitude. The first processed pair locks the band layout until reset.
// Thread: the owner's one thread; configure may run on the control side before hand-over.
class MultibandCompressor {
public:
    explicit MultibandCompressor(int sampleRate);

    // False, changing nothing, for an out-of-range value, crossovers too close together, or a
    // change of band count or crossovers while locked.
    bool configure(const MultibandCompressorSettings &settings);
    void process(float &left, float &right);
    void reset();

    float bandReductionDb(int band) const { return m_bands[band].reductionDb; }
    bool locked() const { return m_locked; }
    const MultibandCompressorSettings &settings() const { return m_settings; }

private:
    // Low-pass twice, then high-pass twice, at one crossover frequency.
    using FilterSet = std::array<StereoBiquad, 4>;
    struct BandState {
        float envelope = 0.0f;
        float reductionDb = 0.0f;
        float attackCoefficient = 0.0f;
        float releaseCoefficient = 0.0f;
        float convertedGainDb = 0.0f; // the make-up minus reduction that linearGain holds
        float linearGain = 1.0f;
    };

    bool isAcceptable(const MultibandCompressorSettings &settings) const;
    static void designSet(FilterSet &set, double frequencyHz, int sampleRate);
    void split(float left, float right, std::array<std::array<float, 2>, kCompressorMaxBands> &bands);

    int m_sampleRate;
    bool m_locked = false;
    MultibandCompressorSettings m_settings;
    std::array<FilterSet, kCompressorCrossovers> m_crossovers{};
    // [band][crossover], used for crossover > band.
    std::array<std::array<FilterSet, kCompressorCrossovers>, kCompressorCrossovers> m_compensation{};
    std::array<BandState, kCompressorMaxBands> m_bands{};
};

} // namespace zolv::audio
