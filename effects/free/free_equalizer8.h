#pragma once

#include "effects/free/free_effect_constants.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::freefx {

// One band of the eight-band equaliser.
struct FreeEqualizerBand {
    bool enabled = false;
    std::int32_t type = 0;        // 0 bell, 1 low shelf, 2 high shelf, 3 high-pass, 4 low-pass, 5 notch
    double frequency = kDefaultBandHz;
    double gain = 0.0;            // dB, types 0 to 2
    double q = kButterworthQ;     // ignored by the cuts, which are Butterworth
    std::int32_t slope = kSlopePerSection; // dB per octave, 12..48, types 3 and 4
};

struct FreeEqualizer8Settings {
    bool enabled = true;
    std::array<FreeEqualizerBand, kEqualizerBandCount> bands{};
};

// One normalised second-order section with transposed direct form II memory per channel.
struct FreeBiquadSection {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::array<double, 2> z1{};
    std::array<double, 2> z2{};

    bool sameCoefficients(const FreeBiquadSection &other) const;
};

struct FilterBank {
    std::array<std::array<FreeBiquadSection, kSectionsPerBand>, kEqualizerBandCount> sections{};
    std::array<std::int32_t, kEqualizerBandCount> counts{};
};

// Eight-band parametric equaliser of "free.equalizer8" (and the high-pass of "free.input").
// Every settings change designs a new filter bank that is crossfaded in over 8 ms; a change that
// arrives during a crossfade waits in `pending` and fades in when the running one ends.
//
// Thread: created and first configured where the owner is prepared (the constructor allocates
// nothing but the object); configure, reset, processFrame and magnitudeAt then run on the one
// thread that owns the kernel. No locks, no allocation.
class FreeEqualizer8 {
public:
    // Throws std::invalid_argument for rates other than 44100, 48000 and 96000 Hz.
    explicit FreeEqualizer8(int sampleRate);
    static std::unique_ptr<FreeEqualizer8> create(int sampleRate);

    // False, changing nothing, when a band (enabled or not) is out of range.
    bool configure(const FreeEqualizer8Settings &settings);
    void reset();
    void processFrame(float &left, float &right);
    // Linear magnitude of the heard bank at hz; 0 outside 0..sampleRate/2.
    double magnitudeAt(double hz) const;

    const FreeEqualizer8Settings &settings() const { return m_settings; }
    int sampleRate() const { return m_sampleRate; }
    bool crossfading() const { return m_crossfadeRemaining > 0; }
    bool changePending() const { return m_pendingChange; }
    int crossfadeLength() const { return m_crossfadeLength; }

    static bool sameSettings(const FreeEqualizer8Settings &a, const FreeEqualizer8Settings &b);

private:
    bool bandValid(const FreeEqualizerBand &band) const;
    void design(const FreeEqualizer8Settings &settings, FilterBank &bank) const;
    void beginCrossfade();
    double bankMagnitude(const FilterBank &bank, double hz) const;
    static double runBank(FilterBank &bank, double x, int channel);

    FreeEqualizer8Settings m_settings;
    std::array<FilterBank, 2> m_banks{};
    FilterBank m_pending{};
    int m_sampleRate;
    int m_activeBank = 0;
    int m_crossfadeRemaining = 0;
    int m_crossfadeLength;
    bool m_pendingChange = false;
};

} // namespace zolv::freefx
