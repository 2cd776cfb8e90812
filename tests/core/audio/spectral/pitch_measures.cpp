/*
 * Measures frequency, periodicity, harmonic content and amplitude over stretches of a signal, in
 * double precision. fundamentalLine and fittedFrequency each hand a score function to one shared
 * search, which picks the best grid point and then narrows a bracket around it; periodicityNear
 * scans integer lags and harmonicShare sums spectrum bins. Where the signal is correlated with a
 * sinusoid, a cosine and sine pair is turned by a fixed angle per sample. Nothing is kept between
 * calls, and no bounds are checked, so the stretch must lie within the signal.
 */
#include "pitch_measures.h"

#include "tests/fixtures/reference_fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

namespace spectral_test {

namespace {

// Normalised autocorrelation of a stretch at an integer lag, over its first `span` samples.
double autocorrelation(const std::vector<float> &signal, std::size_t begin, std::size_t lag,
                              std::size_t span)
{
    double product = 0.0;
    double early = 0.0;
    double late = 0.0;
    // Reads up to begin + span + lag - 1, so the caller must choose span to leave room for the
    // lag.
    for (std::size_t n = begin; n < begin + span; ++n) {
        product += double(signal[n]) * double(signal[n + lag]);
        early += double(signal[n]) * double(signal[n]);
        late += double(signal[n + lag]) * double(signal[n + lag]);
    }
    // The tiny term makes a silent stretch give 0 instead of 0 / 0.
    return product / std::sqrt(early * late + 1e-300);
}

// Where a function of one variable is largest on [low, high]: the best of `steps` + 1 grid points,
// then a golden-section search between its neighbours with the given number of reductions.
template<typename Function>
double largestOnGrid(double low, double high, int steps, int reductions, Function value)
{
    const double step = (high - low) / steps;
    int best = 0;
    // Lies below the powers and energies that are searched here, which are not negative. The
    // strict comparison keeps the lowest of equal grid points.
    double bestValue = -1.0;
    for (int i = 0; i <= steps; ++i) {
        const double at = value(low + step * i);
        if (at > bestValue) {
            bestValue = at;
            best = i;
        }
    }
    // At an end of the range the missing neighbour is replaced by the end itself, so the bracket
    // is one step wide there instead of two.
    double from = low + step * std::max(0, best - 1);
    double to = low + step * std::min(steps, best + 1);
    // This fraction, (3 - √5) / 2, lets one inner point serve again after each reduction, so a
    // reduction costs one evaluation. Each keeps about 0.618 of the bracket: 24 of them shrink 4
    // cents to about 0.00004.
    constexpr double kGolden = 0.3819660112501051;
    double a = from + kGolden * (to - from);
    double b = to - kGolden * (to - from);
    double fa = value(a);
    double fb = value(b);
    for (int i = 0; i < reductions; ++i) {
        // The larger inner value tells which outer part to drop, provided there is a single peak
        // in the bracket. The surviving point and its value must be moved before the new point is
        // computed over them.
        if (fa > fb) {
            to = b;
            b = a;
            fb = fa;
            a = from + kGolden * (to - from);
            fa = value(a);
        } else {
            from = a;
            a = b;
            fa = fb;
            b = to - kGolden * (to - from);
            fb = value(b);
        }
    }
    return 0.5 * (from + to);
}

} // namespace

Periodicity periodicityNear(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                                   double sampleRate, double expectedHz)
{
    const double semitone = std::exp2(1.0 / 12.0);
    const double period = sampleRate / expectedHz;
    // At 48000 Hz and an expected 200 Hz the period is 240 samples, and the lags searched are 226
    // to 255.
    const std::size_t shortest = std::size_t(std::floor(period / semitone));
    const std::size_t longest = std::size_t(std::ceil(period * semitone));
    // Leaves room for the lag longest + 1, which the parabola may ask for. One span for all lags
    // keeps their strengths comparable. count must exceed longest + 2, as the subtraction is
    // unsigned.
    const std::size_t span = count - longest - 2;
    auto at = [&](std::size_t lag) { return autocorrelation(signal, begin, lag, span); };
    std::size_t best = shortest;
    double bestValue = at(shortest);
    for (std::size_t lag = shortest + 1; lag <= longest; ++lag) {
        const double value = at(lag);
        if (value > bestValue) {
            best = lag;
            bestValue = value;
        }
    }
    const double below = at(best - 1);
    const double above = at(best + 1);
    const double curvature = below - 2.0 * bestValue + above;
    // Vertex of the parabola through the three points: with 0.90, 0.98 and 0.94 the curvature is
    // -0.12 and the offset 0.17 of a lag, towards the higher neighbour. Without a downward bend
    // the integer lag stands; the clamp matters when the best lag is at the edge of the search and
    // a neighbour outside is higher.
    const double offset = curvature < 0.0 ? std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5) : 0.0;
    // The frequency uses the refined lag, but the strength is the one measured at the integer lag.
    Periodicity result{sampleRate / (double(best) + offset), bestValue, -1.0};
    for (const double divisor : {2.0, 3.0}) {
        // Four integer lags around each fraction are tried, since it seldom falls on a whole
        // sample: a period of 240 gives 119 to 122 and 79 to 82.
        const double lag = (double(best) + offset) / divisor;
        for (std::size_t k = std::size_t(lag) - 1; k <= std::size_t(lag) + 2; ++k)
            result.shorterStrength = std::max(result.shorterStrength, at(k));
    }
    return result;
}

double harmonicShare(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                            double sampleRate, double fundamentalHz, double tolerance)
{
    // Zero padding to a power of two at least twice the stretch places bins closer than the window
    // resolves: 4800 samples are padded to 16384.
    std::size_t length = 1;
    while (length < 2 * count)
        length *= 2;
    std::vector<std::complex<double>> spectrum(length, 0.0);
    for (std::size_t n = 0; n < count; ++n) {
        // The half-sample shift makes the window symmetric over the stretch.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(n) + 0.5) / double(count));
        spectrum[n] = double(signal[begin + n]) * window;
    }
    zolv::testing::fftInPlace(spectrum);
    // Half the width of the Hann window's main lobe: 20 Hz for 4800 samples at 48000 Hz.
    const double lobeHz = 2.0 * sampleRate / double(count);
    double total = 0.0;
    double harmonic = 0.0;
    // DC and the Nyquist bin are left out, and so is the mirrored upper half, which would not
    // change the ratio.
    for (std::size_t k = 1; k < length / 2; ++k) {
        const double hz = double(k) * sampleRate / double(length);
        const double power = std::norm(spectrum[k]);
        total += power;
        // Bins below half the fundamental would round to multiple 0; they are compared with the
        // fundamental instead. For 200 Hz, a bin at 60 Hz is 140 Hz away and counts only in the
        // total.
        const double nearest = std::max(1.0, std::round(hz / fundamentalHz)) * fundamentalHz;
        if (std::abs(hz - nearest) <= std::max(tolerance * nearest, lobeHz))
            harmonic += power;
    }
    return total > 0.0 ? harmonic / total : 0.0;
}

double fundamentalLine(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate,
                       double expectedHz)
{
    // The window is applied once here because the search below evaluates the power 127 times: 101
    // grid points, two inner points and 24 reductions.
    std::vector<double> windowed(count);
    for (std::size_t n = 0; n < count; ++n)
        windowed[n] = double(signal[begin + n]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(count)));
    auto power = [&](double cents) {
        const double step = 2.0 * std::numbers::pi * expectedHz * std::exp2(cents / 1200.0) / rate;
        // A phasor turned by one step per sample, as in fittedFrequency.
        const double stepCosine = std::cos(step), stepSine = std::sin(step);
        double cosine = 1.0, sine = 0.0, real = 0.0, imaginary = 0.0;
        for (std::size_t n = 0; n < count; ++n) {
            real += windowed[n] * cosine;
            imaginary -= windowed[n] * sine;
            // The new cosine waits here until the sine has been computed from the old one.
            const double turned = cosine * stepCosine - sine * stepSine;
            sine = sine * stepCosine + cosine * stepSine;
            cosine = turned;
        }
        return real * real + imaginary * imaginary;
    };
    const double cents = largestOnGrid(-100.0, 100.0, 100, 24, power);
    return expectedHz * std::exp2(cents / 1200.0);
}

double amplitudeAt(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate, double hz)
{
    const double step = 2.0 * std::numbers::pi * hz / rate;
    const double stepCosine = std::cos(step), stepSine = std::sin(step);
    double cosine = 1.0, sine = 0.0, real = 0.0, imaginary = 0.0, windowSum = 0.0;
    for (std::size_t n = 0; n < count; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(count));
        windowSum += window;
        real += window * double(signal[begin + n]) * cosine;
        imaginary -= window * double(signal[begin + n]) * sine;
        const double turned = cosine * stepCosine - sine * stepSine;
        sine = sine * stepCosine + cosine * stepSine;
        cosine = turned;
    }
    // A real sinusoid puts half its amplitude at the positive frequency, hence the 2: amplitude
    // 0.3 gives a magnitude near 0.15 times the window's sum.
    return 2.0 * std::hypot(real, imaginary) / windowSum;
}

namespace {

// Two lanes of doubles, each computed as a scalar would be (no multiply-add is contracted here).
typedef double Pair __attribute__((vector_size(16)));

// The share of a stretch's energy that a sinusoid at hz explains (least squares about the stretch's
// centre), for two frequencies at once in lanes.
struct Explained {
    // Borrowed, not owned: the signal must outlive this object.
    const float *samples;
    std::size_t count;
    double rate;

    // Each lane as one frequency alone would be fitted: the same operations on the same values (a
    // lane costs no more than a scalar).
    std::pair<double, double> two(double first, double second) const
    {
        const double centre = 0.5 * double(count - 1);
        const double stepFirst = 2.0 * std::numbers::pi * first / rate;
        const double stepSecond = 2.0 * std::numbers::pi * second / rate;
        const Pair stepCosine = {std::cos(stepFirst), std::cos(stepSecond)};
        const Pair stepSine = {std::sin(stepFirst), std::sin(stepSecond)};
        // Starting at minus step times centre brings both phases to zero in the middle of the
        // stretch, where the cosine is even and the sine odd, so their product sums to nearly
        // nothing.
        Pair cosine = {std::cos(-stepFirst * centre), std::cos(-stepSecond * centre)};
        Pair sine = {std::sin(-stepFirst * centre), std::sin(-stepSecond * centre)};
        Pair c = {}, s = {}, cc = {}, ss = {}, cs = {};
        // The phasors turn by one step per sample (a rotation instead of a sine and a cosine each);
        // over a window their length drifts by about 1e-12.
        for (std::size_t n = 0; n < count; ++n) {
            const double sample = samples[n];
            const Pair x = {sample, sample};
            c += x * cosine;
            s += x * sine;
            cc += cosine * cosine;
            ss += sine * sine;
            cs += cosine * sine;
            const Pair turned = cosine * stepCosine - sine * stepSine;
            sine = sine * stepCosine + cosine * stepSine;
            cosine = turned;
        }
        return {share(c[0], s[0], cc[0], ss[0], cs[0]), share(c[1], s[1], cc[1], ss[1], cs[1])};
    }

    // About the centre the cosine and sine columns are nearly orthogonal; the 2 × 2 normal
    // equations are solved anyway.
    static double share(double c, double s, double cc, double ss, double cs)
    {
        // The result is an energy, not divided by the stretch's total, which is the same for each
        // candidate. With cs at 0 it becomes c²/cc + s²/ss: a cosine of amplitude 0.5 with cc = 50
        // has c = 25 and gives 12.5, its own energy. The two columns must be independent; at 0 Hz
        // the sine column and the determinant vanish.
        const double determinant = cc * ss - cs * cs;
        return (c * c * ss - 2.0 * c * s * cs + s * s * cc) / determinant;
    }
};

} // namespace

double fittedFrequency(const std::vector<float> &signal, std::size_t begin, std::size_t count, double rate,
                       double guessHz, double span, int partials)
{
    const Explained explained{signal.data() + begin, count, rate};
    // Equal steps in log frequency are equal musical intervals. With a span of √2 the range is one
    // octave and each of the 48 steps is 25 cents.
    const double logHz = largestOnGrid(std::log(guessHz / span), std::log(guessHz * span), 48, 30,
                                       [&](double x) {
                                           // Partial by partial in order, two fitted in one pass.
                                           double sum = 0.0;
                                           int k = 1;
                                           for (; k + 1 <= partials; k += 2) {
                                               const auto [first, second] = explained.two(k * std::exp(x), (k + 1) * std::exp(x));
                                               // Added one after the other, so the sum is rounded
                                               // as in a loop over single partials.
                                               sum += first;
                                               sum += second;
                                           }
                                           // An odd count leaves the last partial alone: with
                                           // five, the pairs are 1-2 and 3-4. It then fills both
                                           // lanes and one result is used.
                                           if (k <= partials)
                                               sum += explained.two(k * std::exp(x), k * std::exp(x)).first;
                                           return sum;
                                       });
    return std::exp(logHz);
}

} // namespace spectral_test
