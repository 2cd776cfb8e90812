#pragma once

#include <cstddef>
#include <vector>

// The estimators of the pitch accuracy test, sharing nothing with the code under test: the normalised
// autocorrelation for the fundamental, a sinusoid fitted by least squares for short stretches, and a
// double-precision spectrum for the share of the power on the expected harmonics.
namespace spectral_test {

struct Periodicity {
    double hz = 0.0;             // autocorrelation peak within a semitone of the expected period
    double strength = 0.0;       // normalised autocorrelation there
    double shorterStrength = -1; // the largest one near a half or a third of that period
};

// The period of a stretch by normalised autocorrelation, searched within a semitone of an expected
// frequency and refined by a parabola through the peak and its neighbours. Where the strongest
// periodicity lies (an octave up or down) is told by comparing strength with shorterStrength.
Periodicity periodicityNear(const std::vector<float> &signal, std::size_t begin, std::size_t count, double sampleRate,
                            double expectedHz);

// Share of a stretch's power (Hann window) within ±tolerance of a multiple of the fundamental, or
// within the window's main lobe of it where that is wider.
double harmonicShare(const std::vector<float> &signal, std::size_t begin, std::size_t count, double sampleRate,
                     double fundamentalHz, double tolerance = 0.03);

// The frequency of a stretch's strongest spectral line (Hann window) within a semitone of an
// expected one: the windowed transform evaluated on a grid of 2 cents, then a golden-section search
// around the best grid point. With the stretch many periods long the line of the fundamental stands
// apart from its neighbours, so its peak is the fundamental's frequency.
double fundamentalLine(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate,
                       double expectedHz);

// The amplitude of a stretch's sinusoid at a known frequency: its Hann-windowed transform there,
// scaled by the window's sum. Partials further apart than the window's main lobe do not mix.
double amplitudeAt(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate, double hz);

// The frequency of the sinusoid that best fits a stretch in the least-squares sense (amplitude
// and phase free), searched within a factor of `span` around a guess: a coarse grid in log
// frequency, then a golden-section search around the best grid point. Unlike the peak of a
// windowed spectrum it stays unbiased with only one or two periods in the stretch. With more
// partials, the sum of what each harmonic of the frequency explains.
double fittedFrequency(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate,
                       double guessHz, double span, int partials = 1);

} // namespace spectral_test
