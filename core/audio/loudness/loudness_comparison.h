#pragma once

#include "core/audio/loudness/loudness_meter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::audio {

struct LoudnessComparisonSnapshot {
    std::int32_t state = 0;
    std::int32_t failureCode = 0;
    LoudnessValues rawA;
    LoudnessValues rawB;
    LoudnessValues matchedA;
    LoudnessValues matchedB;
    double offsetADb = 0.0;
    double offsetBDb = 0.0;
    double matchedDifference = 0.0; // integrated A matched minus B matched; NaN until computed
    std::uint64_t rawAFrames = 0;
    std::uint64_t matchedAFrames = 0;
    bool matched = false;
};

// A loudness-matched A/B comparison of two versions of one signal: aligns the two paths'
// latencies, measures both for one phase, glides the louder path down to the quieter one,
// verifies the match over a second phase and then supplies both paths at equal loudness while it
// keeps verifying. Any error latches the failed state with its code until reset.
//
// Thread: create and destruction on the control side; process, snapshot, matchedOutput and reset
// on the engine thread, without allocation.
class LoudnessComparison {
public:
    enum State { Aligning = 0, Measuring = 1, Ramping = 2, Verifying = 3, Matched = 4, Failed = 5 };
    enum Failure { NoFailure = 0, InvalidInput = 1, Clipping = 2, Unusable = 3, Mismatch = 4 };
    enum CreateError { NoError = 0, UnsupportedRate = 1, UnsupportedCapacity = 2, LatencyTooLarge = 3, OutOfResources = 4 };

    // Null on failure, with the reason in *error when given; never throws.
    static std::unique_ptr<LoudnessComparison> create(int sampleRate, std::size_t blockCapacity,
                                                      std::uint32_t latencyA, std::uint32_t latencyB,
                                                      int *error = nullptr);

    // Interleaved stereo blocks of both paths, equally long. True when the block was taken (also
    // while still measuring); false when the comparison is or becomes failed.
    bool process(const float *pathA, const float *pathB, std::size_t frames);
    void snapshot(LoudnessComparisonSnapshot &out) const;
    // The last block's matched output of path 0 (A) or 1 (B); null unless matched output exists.
    const float *matchedOutput(int path) const;
    std::size_t matchedFrames() const { return m_matchedFrames; }
    void reset();

    State state() const { return m_state; }
    Failure failure() const { return m_failure; }
    double gain(int path) const { return m_gain[path]; }
    double targetGain(int path) const { return m_target[path]; }
    int delayedPath() const { return m_delayedPath; }

private:
    enum Meter { RawA, RawB, MatchedA, MatchedB, MeterCount };

    LoudnessComparison() = default;
    bool fail(Failure failure);
    bool feed(std::size_t offset, std::size_t frames, bool matched);
    bool peaksClip() const;
    static bool usable(const LoudnessValues &values);
    void clearAll();

    int m_sampleRate = 0;
    std::size_t m_capacity = 0;
    std::uint32_t m_maxLatency = 0;
    int m_delayedPath = -1;
    std::vector<float> m_delayLine;
    std::size_t m_delayIndex = 0;
    std::uint64_t m_framesToSkip = 0;
    std::uint64_t m_phaseFrames = 0;
    std::uint64_t m_phaseLength = 0;
    std::size_t m_matchedFrames = 0;
    State m_state = Aligning;
    Failure m_failure = NoFailure;
    std::array<std::unique_ptr<LoudnessMeter>, MeterCount> m_meters;
    std::array<std::vector<float>, 2> m_input;
    std::array<std::vector<float>, 2> m_output;
    std::array<double, 2> m_gain{1.0, 1.0};
    std::array<double, 2> m_target{1.0, 1.0};
    std::array<double, 2> m_offsetDb{};
    double m_rampCoefficient = 0.0;
    double m_difference = 0.0;
};

} // namespace zolv::audio
