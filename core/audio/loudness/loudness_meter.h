#pragma once

#include "core/audio/loudness/k_weighting_filter.h"
#include "core/audio/loudness/loudness_histogram.h"

#include <ebur128.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

namespace zolv::audio {

// What a loudness meter reports; a fresh meter's values are the initialisers.
struct LoudnessValues {
    double momentary = -std::numeric_limits<double>::infinity();    // LUFS, last 400 ms
    double shortTerm = -std::numeric_limits<double>::infinity();    // LUFS, last 3 s
    double integrated = -std::numeric_limits<double>::infinity();   // gated LUFS
    double range = 0.0;                                             // LU
    double maxMomentary = -std::numeric_limits<double>::infinity();
    double maxShortTerm = -std::numeric_limits<double>::infinity();
    std::array<double, 2> samplePeak{}; // linear, left and right
    std::array<double, 2> truePeak{};   // linear, never below the sample peak
    std::uint64_t totalFrames = 0;
    bool momentaryValid = false;  // 40 hops measured
    bool shortTermValid = false;  // 300 hops measured
    bool integratedValid = false; // integrated is finite
    bool rangeHasData = false;    // a short-term value entered the range histogram
    bool rangeValid = false;      // and 60 s measured
};

// EBU R128 loudness of a stereo signal. The loudness library measures sample and true peaks;
// beside it the meter runs the BS.1770 pre-filter itself, sums K-weighted energy in 10 ms hops so
// that momentary and short-term loudness are exact at every hop boundary, and gates its own
// histograms for the integrated loudness and the loudness range (the library offers neither the
// weighted samples, nor a way to feed its range histogram, nor a reset in place).
//
// Thread: create and destruction allocate and free (control side or the owner's preparation
// path); addFrames, readValues and reset run on the owner's thread (the engine thread for the
// graph's meters) and allocate nothing.
class LoudnessMeter {
public:
    enum CreateError {
        NoError = 0,
        UnsupportedRate = 1,  // not 44100, 48000 or 96000 Hz
        UnsupportedCapacity = 2, // not 1..65536 frames
        OutOfResources = 3,   // allocation or library initialisation failed
    };

    // Null on failure, with the reason in *error when given; never throws.
    static std::unique_ptr<LoudnessMeter> create(int sampleRate, std::size_t blockCapacity, int *error = nullptr);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter &) = delete;
    LoudnessMeter &operator=(const LoudnessMeter &) = delete;

    // Interleaved stereo. False, measuring nothing, for a null pointer, more frames than the
    // capacity, a total that would overflow, or a sample that is not finite or above 8 in
    // magnitude; false as well when the library refuses a piece (earlier pieces stay measured).
    bool addFrames(const float *interleaved, std::size_t frames);
    void readValues(LoudnessValues &values) const { values = m_values; }
    const LoudnessValues &values() const { return m_values; }
    // Back to a fresh meter's state, in place.
    void reset();

    int sampleRate() const { return m_sampleRate; }
    std::size_t blockCapacity() const { return m_blockCapacity; }
    std::size_t hopFrames() const { return m_hopFrames; }

private:
    LoudnessMeter(int sampleRate, std::size_t blockCapacity, ebur128_state *state);
    void completeHop();
    double windowMeanSquare(int hops) const;

    ebur128_state *m_state;
    int m_sampleRate;
    std::size_t m_blockCapacity;
    std::size_t m_hopFrames;
    KWeightingFilter m_filter;
    std::size_t m_hopFill = 0;
    double m_hopEnergy = 0.0;
    std::array<double, loudness::kShortTermHops> m_hopRing{};
    std::uint64_t m_hops = 0;
    LoudnessHistogram m_gatingBlocks;
    LoudnessHistogram m_shortTermValues;
    std::array<double, 2> m_samplePeak{};
    std::array<double, 2> m_truePeak{};
    LoudnessValues m_values;
};

} // namespace zolv::audio
