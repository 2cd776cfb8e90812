#pragma once

#include <vector>

namespace zolv::audio {

// Pitch detection of the voice transform: the analysed channel is low-passed at 3 kHz (three
// one-pole stages), decimated to about 12 kHz into a ring, and every analysis hop a cumulative
// mean normalised difference function finds the period, with an octave check, parabolic
// refinement and a guard against dips at lags shorter than the lowest voice period.
// All buffers are sized at construction; push and reset allocate nothing.
// Thread: owned by one VoiceTransform and used on its thread.
class PitchTracker {
public:
    struct Geometry {
        int decimation = 1;      // D
        int window = 1;          // W, decimated samples compared per lag
        int maximumLag = 1;      // Lmax
        int minimumLag = 2;      // Lmin
        int historyLength = 1;   // H = Lmax + W + 3
        int analysisHop = 1;     // decimated samples between analyses
    };

    enum class Outcome {
        None,       // no analysis ran on this frame
        Unvoiced,   // also while the history is not yet full or the signal is too quiet
        Voiced,
    };

    struct Analysis {
        Outcome outcome = Outcome::None;
        double pitchHz = 0.0;    // voiced only, clamped to 80..1000 Hz
        double confidence = 0.0; // 1 - normalised difference at the chosen lag, when computed
    };

    explicit PitchTracker(int sampleRate);

    static Geometry geometryFor(int sampleRate);
    const Geometry &geometry() const { return m_geometry; }

    void reset();
    // One sample of the analysed channel; runs an analysis when one is due. A pitch whose
    // confidence is below the minimum is unvoiced.
    Analysis push(float sample, double minimumConfidence);

private:
    static constexpr int kLagLanes = 8;
    // The most blocks of kLagLanes lags one pass over the window sums.
    static constexpr int kMostLagBlocks = 4;

    Analysis analyse(double minimumConfidence);
    double normalisedDifference(int lag) const;
    // Sums of squared differences between the window and the history `lag` samples back, for
    // `count` consecutive lags from firstLag (fewer than kLagLanes), in one pass over the window.
    void differenceSumsInTurn(int firstLag, int count, double *sums) const;
    // The same for `blocks` × kLagLanes lags (blocks 1 … kMostLagBlocks), four to a vector.
    void differenceSums(int firstLag, int blocks, double *sums) const;
    double fractionalDifference(double lag) const;
    double refine(int lag) const;
    // The history newest first: history()[d] is the sample d decimated samples back.
    const double *history() const;

    Geometry m_geometry;
    double m_decimatedRate;
    double m_antiAliasPole;
    double m_energyCoefficient;
    double m_lowPass[3] = {0.0, 0.0, 0.0};
    double m_energy = 0.0;
    int m_decimationCounter = 0;
    int m_fillCount = 0;
    int m_analysisCountdown = 0;
    int m_writeIndex = 0;
    // H decimated samples, newest first from the write index, each stored twice (at i and i + H)
    // so that the last H lie in one run. Kept in double, the precision the analysis works in.
    std::vector<double> m_ring;
    std::vector<double> m_difference;  // Lmax + 2 normalised differences
};

} // namespace zolv::audio
