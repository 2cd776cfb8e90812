/*
 * Replaces the low bands of a pitch-shifted spectrum with a harmonic series built from measured
 * amplitudes, for voices whose fundamental is low against the window's resolution. analyse runs
 * once per hop: at intervals it calls measure, which copies the input history, finds the period
 * and reads each channel's harmonic amplitudes; then it advances one running phase and sets the
 * output partials. blend adds up the window lobes of those partials for a channel and crossfades
 * them into the caller's spectrum. configure must come first, and analyse before the blend calls
 * of a block.
 */
#include "core/audio/spectral/shifter/low_voice_resynthesis.h"

#include "core/audio/spectral/shifter/stft_engine.h"
#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Running sums of squares: squares[n] = Σ signal[i]² for i < n, so squares has count + 1 entries.
void sumSquares(const float *signal, int count, float *squares)
{
    squares[0] = 0.0f;
    for (int n = 0; n < count; ++n)
        squares[n + 1] = squares[n] + signal[n] * signal[n];
}

// Normalised autocorrelation of signal[0..count) at every lag from firstLag to lastLag, over the
// overlap of the signal and its shifted copy. Each lag's products add up in eight running sums side
// by side (vector lanes), the rest after them one by one, then the lanes in order; four lags run
// together, as each lag's sums are a chain of dependent additions.
// Eight floats in GCC's vector extensions: the eight running sums of a lag.
typedef float EightFloats __attribute__((vector_size(32)));

// Each value is 2·Σxy / (Σx² + Σy²), which reaches 1 when both parts match in shape and level. The
// signal 1, 2, 1, 2 at lag 2 gives 2·5 / (5 + 5) = 1, while a copy twice as loud would give 0.8.
// squares must come from sumSquares on the same signal, and lags must lie between 0 and count. The
// result for firstLag goes to entry 0.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void normalisedCorrelations(const float *__restrict signal, const float *__restrict squares, int count,
                            int firstLag, int lastLag, float *__restrict correlations)
{
    constexpr int kLanes = 8;
    constexpr int kLags = 4;
    // Loads and sums pass by reference: an eight-float vector by value would change the baseline
    // build's calling convention.
    auto load = [signal](EightFloats &values, int at) { std::memcpy(&values, signal + at, sizeof values); };
    // Takes over at sample n with the sums so far, so a lag adds its products in the same order
    // whether it ran in a group of four or alone.
    auto finish = [&](int lag, EightFloats &sums, int n) {
        const int overlap = count - lag;
        for (; n + kLanes <= overlap; n += kLanes) {
            EightFloats values;
            EightFloats shifted;
            load(values, n);
            load(shifted, n + lag);
            sums += values * shifted;
        }
        float product = 0.0f;
        for (; n < overlap; ++n)
            product += signal[n] * signal[n + lag];
        for (int lane = 0; lane < kLanes; ++lane)
            product += sums[lane];
        // Energy of the first count - lag samples plus that of the last count - lag; a silent
        // overlap gives 0 instead of a division by zero.
        const float energy = squares[count - lag] + (squares[count] - squares[lag]);
        correlations[lag - firstLag] = energy > 0.0f ? 2.0f * product / energy : 0.0f;
    };
    int lag = firstLag;
    for (; lag + kLags - 1 <= lastLag; lag += kLags) {
        EightFloats sums[kLags] = {};
        // The largest lag has the shortest overlap: up to its end every lag takes whole blocks.
        const int shortest = count - (lag + kLags - 1);
        int n = 0;
        for (; n + kLanes <= shortest; n += kLanes) {
            EightFloats values;
            load(values, n);
            for (int k = 0; k < kLags; ++k) {
                EightFloats shifted;
                load(shifted, n + lag + k);
                sums[k] += values * shifted;
            }
        }
        for (int k = 0; k < kLags; ++k)
            finish(lag + k, sums[k], n);
    }
    for (; lag <= lastLag; ++lag) {
        EightFloats sums = {};
        finish(lag, sums, 0);
    }
}

// Harmonics run through the Goertzel recurrence eight side by side (vector lanes), and up to three
// such groups at once.
constexpr int kGoertzelLanes = 8;
constexpr int kGoertzelGroups = 3;
constexpr int kGoertzelHarmonics = kGoertzelLanes * kGoertzelGroups;

// The last two recurrence values of each harmonic, enough to work out its power. Lanes beyond the
// groups that ran stay unset and must not be read.
struct GoertzelState {
    double previous[kGoertzelHarmonics];
    double beforePrevious[kGoertzelHarmonics];
};

// The Goertzel recurrence s[n] = x[n] + c·s[n-1] - s[n-2] over count samples of Signals rows
// (`stride` apart), for Harmonics coefficients; ends with s[count-1] and s[count-2] of each.
template<int Signals, int Harmonics>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void runGoertzel(const float *__restrict rows, int stride, int count, const double *__restrict coefficient,
                 GoertzelState *__restrict states)
{
    double previous[Signals][Harmonics] = {};
    double beforePrevious[Signals][Harmonics] = {};
    for (int n = 0; n < count; ++n) {
        for (int signal = 0; signal < Signals; ++signal) {
            const double x = rows[signal * stride + n];
            for (int lane = 0; lane < Harmonics; ++lane) {
                // For low frequencies the coefficient is close to 2 and rounding errors build up
                // over the samples, so the state needs double precision.
                const double current = x + coefficient[lane] * previous[signal][lane] - beforePrevious[signal][lane];
                beforePrevious[signal][lane] = previous[signal][lane];
                previous[signal][lane] = current;
            }
        }
    }
    for (int signal = 0; signal < Signals; ++signal) {
        for (int lane = 0; lane < Harmonics; ++lane) {
            states[signal].previous[lane] = previous[signal][lane];
            states[signal].beforePrevious[lane] = beforePrevious[signal][lane];
        }
    }
}

// Turns the run-time number of groups into a template argument, which fixes the width of the inner
// loop. groups is 1 to 3, with 8 coefficients ready for each.
template<int Signals>
void runGoertzelGroups(int groups, const float *rows, int stride, int count, const double *coefficient,
                       GoertzelState *states)
{
    if (groups >= 3)
        runGoertzel<Signals, 3 * kGoertzelLanes>(rows, stride, count, coefficient, states);
    else if (groups == 2)
        runGoertzel<Signals, 2 * kGoertzelLanes>(rows, stride, count, coefficient, states);
    else
        runGoertzel<Signals, kGoertzelLanes>(rows, stride, count, coefficient, states);
}

} // namespace

// Takes its sizes and window from the engine, so it must run again when those change. It ends in
// reset, which drops a fade or phase in progress.
void LowVoiceResynthesis::configure(const StftEngine &engine, int channels)
{
    m_channels = channels;
    m_bands = int(engine.bands());
    m_fftLength = int(engine.fftLength());
    m_hop = int(engine.hop());
    m_historyLength = int(engine.inputRingLength());
    const int frameLength = int(engine.frameLength());
    const int peak = int(engine.analysisPeak());
    // The analysis frame ends at the input position.
    m_frameCentre = m_historyLength - frameLength + peak;
    m_shortestLag = std::max(2, int(std::ceil(1.0f / spectral::kTrackedHighest)));
    // Two periods (the amplitude window) fit in the history with a sample to spare.
    m_longestLag = std::min((m_historyLength - 3) / 2, int(1.0f / spectral::kTrackedLowest));
    m_taperStart = std::min(m_bands, int(std::lround(spectral::kResynthesisTaperFrom * float(m_fftLength))));
    m_topBand = std::min(m_bands, int(std::lround(spectral::kResynthesisTop * float(m_fftLength))));
    m_engageBelow =
        spectral::kResynthesisBelowResolutions * float(engine.resolutionBands()) / float(m_fftLength);

    // The window's transform: W(d) = Σ w[i]·cos(2π·d·(i − peak)/N), to where it falls below the
    // floor at a whole band.
    const std::vector<float> &window = engine.analysisWindow();
    // Sums the cosine part alone, with the angle at zero on the window's peak. The sine serves the
    // rotation that replaces a cosine call per sample.
    auto transformAt = [&](double distance) {
        const double step = kTwoPi * distance / double(m_fftLength);
        const double stepCosine = std::cos(step), stepSine = std::sin(step);
        double cosine = std::cos(-step * peak), sine = std::sin(-step * peak);
        double sum = 0.0;
        for (int i = 0; i < frameLength; ++i) {
            sum += double(window[std::size_t(i)]) * cosine;
            const double turned = cosine * stepCosine - sine * stepSine;
            sine = sine * stepCosine + cosine * stepSine;
            cosine = turned;
        }
        return sum;
    };
    m_lobe.clear();
    const double centre = transformAt(0.0);
    constexpr int kLongestExtent = 64;
    int extent = kLongestExtent;
    for (int band = 0; band < kLongestExtent; ++band) {
        for (int step = 0; step < spectral::kLobeSteps; ++step)
            m_lobe.push_back(float(transformAt(band + double(step) / spectral::kLobeSteps)));
        if (std::abs(transformAt(band + 1.0)) < spectral::kLobeFloor * centre) {
            extent = band + 1;
            break;
        }
    }
    // The first zero gives the last stored value something to interpolate towards; the second lets
    // lobe read one entry further at the very edge.
    m_lobe.push_back(0.0f);
    m_lobe.push_back(0.0f);
    m_lobeExtent = float(extent);

    m_history.assign(std::size_t(channels) * std::size_t(m_historyLength), 0.0f);
    const int decimated = m_historyLength / spectral::kTrackerDecimation;
    m_decimated.assign(std::size_t(decimated), 0.0f);
    m_correlation.assign(std::size_t(decimated) + 2, 0.0f);
    // Row 0 holds the window, row channel + 1 that channel's windowed samples.
    m_windowed.assign(std::size_t(channels + 1) * std::size_t(m_historyLength), 0.0f);
    m_squares.assign(std::size_t(m_historyLength) + 1, 0.0f);
    const std::size_t partials = std::size_t(channels) * spectral::kResynthesisMaxHarmonics;
    m_amplitudes.assign(partials, 0.0f);
    m_partialAmplitudes.assign(partials, 0.0f);
    m_partialCosine.assign(spectral::kResynthesisMaxHarmonics, 0.0f);
    m_partialSine.assign(spectral::kResynthesisMaxHarmonics, 0.0f);
    m_synthReal.assign(std::size_t(m_bands), 0.0f);
    m_synthImaginary.assign(std::size_t(m_bands), 0.0f);
    // A lobe reaches at most floor(extent) bands on either side of its centre, a mirror image at
    // most floor(extent) bands above 0.
    m_lobeSpan = 2 * extent + 1;
    m_mirrorSpan = extent + 1;
    m_lobeLow.assign(spectral::kResynthesisMaxHarmonics, 0);
    // An upper end of -1 makes the range empty until lobes are placed.
    m_lobeHigh.assign(spectral::kResynthesisMaxHarmonics, -1);
    m_mirrorHigh.assign(spectral::kResynthesisMaxHarmonics, -1);
    // One row of fixed length per partial, sized for the widest case: with an extent of 4, a
    // partial exactly on band 10 covers bands 6 to 14, which is 9 entries, and one at 10.3 covers
    // 7 to 14.
    m_lobeWeights.assign(std::size_t(spectral::kResynthesisMaxHarmonics) * std::size_t(m_lobeSpan), 0.0f);
    m_mirrorWeights.assign(std::size_t(spectral::kResynthesisMaxHarmonics) * std::size_t(m_mirrorSpan), 0.0f);
    reset();
}

// Leaves the buffers alone, since measure refills the history before reading it. The zero block
// count makes the next wanted block measure at once, and the negative placed fundamental matches
// no real one, so the lobes are placed anew.
void LowVoiceResynthesis::reset()
{
    m_blocksToMeasure = 0;
    m_voiced = false;
    m_comb = false;
    m_fundamental = 0.0f;
    m_outputFundamental = 0.0f;
    m_phase = 0.0;
    m_engaged = 0.0f;
    m_harmonics = 0;
    m_partials = 0;
    m_placedFundamental = -1.0f;
    m_placedPartials = 0;
}

float LowVoiceResynthesis::lobe(float distance) const
{
    const float at = std::abs(distance) * float(spectral::kLobeSteps);
    const int index = int(at);
    if (index >= int(m_lobe.size()) - 1)
        return 0.0f;
    const float fraction = at - float(index);
    return m_lobe[std::size_t(index)] + (m_lobe[std::size_t(index) + 1] - m_lobe[std::size_t(index)]) * fraction;
}

// Input amplitude at a fractional harmonic number, where entry h - 1 belongs to harmonic h.
// Harmonic 2.25 lies a quarter of the way from entry 1 to entry 2. Below harmonic 1 the first
// amplitude holds; past a last harmonic of 10, 10.5 gives half of it and 11 gives zero.
float LowVoiceResynthesis::envelope(int channel, float harmonic) const
{
    const float *amplitudes = m_amplitudes.data() + std::size_t(channel) * spectral::kResynthesisMaxHarmonics;
    if (m_harmonics <= 0)
        return 0.0f;
    if (harmonic <= 1.0f)
        return amplitudes[0];
    const int below = int(harmonic); // harmonic number at or below, from 1
    if (below > m_harmonics)
        return 0.0f;
    const float fraction = harmonic - float(below);
    const float next = below < m_harmonics ? amplitudes[below] : 0.0f;
    return amplitudes[below - 1] + (next - amplitudes[below - 1]) * fraction;
}

// Returns the period in samples with a fraction, or 0 when no clear period is found. A coarse
// search on the decimated signal picks a lag, a full-rate search around it refines that lag, and a
// parabola adds the fraction. measure must have set m_trackedChannel first.
float LowVoiceResynthesis::trackPeriod()
{
    const float *tracked = m_history.data() + std::size_t(m_trackedChannel) * std::size_t(m_historyLength);
    constexpr int kDecimation = spectral::kTrackerDecimation;
    const int count = int(m_decimated.size());
    for (int j = 0; j < count; ++j) {
        float sum = 0.0f;
        for (int i = 0; i < kDecimation; ++i)
            sum += tracked[j * kDecimation + i];
        m_decimated[std::size_t(j)] = sum;
    }
    float *squares = m_squares.data();
    sumSquares(m_decimated.data(), count, squares);
    const int shortest = std::max(1, m_shortestLag / kDecimation);
    const int longest = std::min(count / 2, m_longestLag / kDecimation + 1);
    if (longest <= shortest + 1)
        return 0.0f;
    // One lag more on either side gives the peak test both neighbours. The shifted pointer makes
    // m_correlation indexed by lag.
    normalisedCorrelations(m_decimated.data(), squares, count, shortest - 1, longest + 1,
                           m_correlation.data() + (shortest - 1));
    float highest = 0.0f;
    for (int lag = shortest; lag <= longest; ++lag)
        highest = std::max(highest, m_correlation[std::size_t(lag)]);
    // Multiples of the period correlate about as well as the period itself, so the first peak near
    // the highest value wins. With a share of 0.9, peaks of 0.93 at lag 50 and 0.95 at lag 100
    // give 50, as 0.93 exceeds 0.855.
    int key = 0;
    for (int lag = shortest; lag <= longest; ++lag) {
        const float value = m_correlation[std::size_t(lag)];
        if (value >= spectral::kKeyPeakShare * highest && value >= m_correlation[std::size_t(lag) - 1]
            && value >= m_correlation[std::size_t(lag) + 1]) {
            key = lag;
            break;
        }
    }
    if (key == 0)
        return 0.0f;

    // At the full rate around the decimated peak, with a lag to spare on either side.
    sumSquares(tracked, m_historyLength, squares);
    // With a decimation of 4, key 50 stands for lag 200 and the search runs from 196 to 204, cut
    // to the permitted range.
    const int from = std::max(m_shortestLag, key * kDecimation - kDecimation);
    const int to = std::min(m_longestLag, key * kDecimation + kDecimation);
    if (to < from)
        return 0.0f;
    float refined[2 * kDecimation + 3];
    normalisedCorrelations(tracked, squares, m_historyLength, from - 1, to + 1, refined);
    const float *at = refined - (from - 1); // indexed by lag
    int best = from;
    float bestValue = -1.0f;
    for (int lag = from; lag <= to; ++lag) {
        const float value = at[lag];
        if (value > bestValue) {
            bestValue = value;
            best = lag;
        }
    }
    if (bestValue < spectral::kVoicedClarity)
        return 0.0f;
    const float below = at[best - 1];
    const float above = at[best + 1];
    // Vertex of the parabola through three values: 0.90, 0.96 and 0.92 give a curvature of -0.10
    // and an offset of +0.1 lag. At the end of the range a neighbour may exceed the best value, so
    // the offset is limited to half a lag.
    const float curvature = below - 2.0f * bestValue + above;
    const float offset = curvature < 0.0f ? std::clamp(0.5f * (below - above) / curvature, -0.5f, 0.5f) : 0.0f;
    return float(best) + offset;
}

// Fills m_amplitudes for harmonics 1 to m_harmonics of each channel and sets m_comb. period is in
// samples, highestFrequency in cycles per sample. A Hann window of two periods has its zeros at
// the spacing of the harmonics, so neighbouring harmonics hardly leak into the one being measured.
void LowVoiceResynthesis::measureAmplitudes(float period, float highestFrequency)
{
    // A Hann window two periods long centred on the analysis frame's peak (moved inside the history
    // where it would leave it).
    const double half = double(period);
    // The limits cannot cross, because m_longestLag keeps two periods, even with the half lag
    // trackPeriod may add, within the history.
    const double centre =
        std::clamp(double(m_frameCentre), half, double(m_historyLength - 1) - half);
    const int first = int(std::ceil(centre - half));
    const int last = int(std::floor(centre + half));
    const int count = last - first + 1;
    // A period of 200 samples and a highest frequency of 0.125 give 25 harmonics.
    m_harmonics = std::clamp(int(std::min(highestFrequency, 0.5f) * period), 1, spectral::kResynthesisMaxHarmonics);
    // The window by a rotation from sample to sample: cos(π·(n − centre)/period).
    float *window = m_windowed.data();
    double windowSum = 0.0;
    {
        const double step = std::numbers::pi / half;
        const double stepCosine = std::cos(step), stepSine = std::sin(step);
        double cosine = std::cos(step * (double(first) - centre)), sine = std::sin(step * (double(first) - centre));
        for (int n = 0; n < count; ++n) {
            window[n] = float(0.5 + 0.5 * cosine);
            windowSum += window[n];
            const double turned = cosine * stepCosine - sine * stepSine;
            sine = sine * stepCosine + cosine * stepSine;
            cosine = turned;
        }
    }
    // Every channel's samples under the window, then each harmonic's magnitude by the Goertzel
    // recurrence, up to 24 harmonics and two channels at once: the recurrences are chains of
    // dependent steps, which run faster several at a time.
    for (int channel = 0; channel < m_channels; ++channel) {
        const float *history = m_history.data() + std::size_t(channel) * std::size_t(m_historyLength) + first;
        float *windowed = m_windowed.data() + std::size_t(channel + 1) * std::size_t(m_historyLength);
        for (int n = 0; n < count; ++n)
            windowed[n] = window[n] * history[n];
    }
    for (int from = 1; from <= m_harmonics; from += kGoertzelHarmonics) {
        // Rounds up to whole groups: 30 harmonics run as 24 and then one group for 25 to 32, of
        // which 31 and 32 are worked out but not stored.
        const int groups =
            std::min(kGoertzelGroups, (m_harmonics - from + kGoertzelLanes) / kGoertzelLanes);
        const int lanes = groups * kGoertzelLanes;
        double coefficient[kGoertzelHarmonics];
        for (int lane = 0; lane < lanes; ++lane)
            coefficient[lane] = 2.0 * std::cos(kTwoPi * double(from + lane) / double(period));
        for (int channel = 0; channel < m_channels; channel += 2) {
            const int together = std::min(2, m_channels - channel);
            const float *windowed = m_windowed.data() + std::size_t(channel + 1) * std::size_t(m_historyLength);
            GoertzelState states[2];
            if (together == 2)
                runGoertzelGroups<2>(groups, windowed, m_historyLength, count, coefficient, states);
            else
                runGoertzelGroups<1>(groups, windowed, m_historyLength, count, coefficient, states);
            for (int k = 0; k < together; ++k) {
                float *amplitudes =
                    m_amplitudes.data() + std::size_t(channel + k) * spectral::kResynthesisMaxHarmonics;
                const double *previous = states[k].previous;
                const double *beforePrevious = states[k].beforePrevious;
                for (int lane = 0; lane < lanes && from + lane <= m_harmonics; ++lane) {
                    // Squared magnitude of the transform at the harmonic. Rounding can push it
                    // slightly below zero, so it is limited before the square root.
                    const double power = previous[lane] * previous[lane]
                                         + beforePrevious[lane] * beforePrevious[lane]
                                         - coefficient[lane] * previous[lane] * beforePrevious[lane];
                    // A sinusoid of amplitude A sums to A/2 times the window's sum, so the factor
                    // 2 / windowSum returns A.
                    amplitudes[from + lane - 1] = float(2.0 * std::sqrt(std::max(0.0, power)) / windowSum);
                }
            }
        }
    }
    // A lone partial (a pure tone) is resolved by the spectral path; only a comb is resynthesised.
    const float *tracked = m_amplitudes.data() + std::size_t(m_trackedChannel) * spectral::kResynthesisMaxHarmonics;
    float loudest = 0.0f;
    for (int k = 0; k < m_harmonics; ++k)
        loudest = std::max(loudest, tracked[k]);
    int audible = 0;
    for (int k = 0; k < m_harmonics; ++k)
        audible += tracked[k] >= spectral::kAudiblePartialShare * loudest ? 1 : 0;
    m_comb = audible >= 2;
}

// Renews the measured state. On a quiet or unvoiced input it clears m_voiced and m_comb but keeps
// the last fundamental and amplitudes, which a fade-out still under way goes on reading.
void LowVoiceResynthesis::measure(const StftEngine &engine, const ShiftSettings &settings)
{
    // The loudest channel is tracked (a channel's copy in opposite phase would cancel a sum).
    float energy = 0.0f;
    m_trackedChannel = 0;
    for (int channel = 0; channel < m_channels; ++channel) {
        float *history = m_history.data() + std::size_t(channel) * std::size_t(m_historyLength);
        engine.copyRecentInput(std::size_t(channel), std::size_t(m_historyLength), history);
        float channelEnergy = 0.0f;
        for (int n = 0; n < m_historyLength; ++n)
            channelEnergy += history[n] * history[n];
        if (channelEnergy > energy) {
            energy = channelEnergy;
            m_trackedChannel = channel;
        }
    }
    m_voiced = false;
    m_comb = false;
    if (energy < spectral::kTrackerEnergyFloorPerSample * float(m_historyLength))
        return;
    const float period = trackPeriod();
    if (period <= 0.0f)
        return;
    m_voiced = true;
    m_fundamental = 1.0f / period;
    // The input partials the output's may be read from, up to the top of the lobes that reach the
    // crossover.
    const float top = (float(m_topBand) + m_lobeExtent + 1.0f) / float(m_fftLength);
    const float ratio = std::max(settings.pitchRatio, 1e-3f);
    // This mapping must agree with readScale in analyse; a lower limit here would leave upper
    // partials reading as silent.
    const float readFrom =
        top * settings.formantRatioInverse * (settings.formantCompensation ? 1.0f : 1.0f / ratio);
    measureAmplitudes(period, readFrom);
}

// Call once per hop, since the phase moves on by one hop per call. While the synthesis is neither
// wanted nor active, it returns without moving the phase or the measuring countdown.
void LowVoiceResynthesis::analyse(const StftEngine &engine, const ShiftSettings &settings)
{
    const float top = float(m_topBand) / float(m_fftLength);
    const bool wanted = settings.pitchRatio != 1.0f && settings.tonalityLimit >= top && m_topBand > 0;
    if (!wanted && !active())
        return;
    if (--m_blocksToMeasure <= 0) {
        measure(engine, settings);
        m_blocksToMeasure = spectral::kResynthesisMeasureBlocks;
    }
    const bool engage = wanted && m_voiced && m_comb && m_fundamental < m_engageBelow;
    const float step = 1.0f / float(spectral::kResynthesisFadeBlocks);
    // Moves by one step per block, so a change of state is a linear fade that can turn round
    // part-way.
    m_engaged = engage ? std::min(1.0f, m_engaged + step) : std::max(0.0f, m_engaged - step);
    if (!active())
        return;

    // During a fade-out the last output pitch is held, so the partials do not follow a fundamental
    // that no longer qualifies.
    if (engage)
        m_outputFundamental = m_fundamental * settings.pitchRatio;
    // Adding up phase keeps the partials continuous when the pitch changes. At 0.002 cycles per
    // sample and a hop of 256 it moves 0.512 turns.
    m_phase = std::fmod(m_phase + kTwoPi * double(m_outputFundamental) * double(m_hop), kTwoPi);
    const float reach = (float(m_topBand) + m_lobeExtent + 0.5f) / float(m_fftLength);
    m_partials = std::clamp(int(std::min(reach, 0.5f) / m_outputFundamental), 0, spectral::kResynthesisMaxHarmonics);
    const float ratio = std::max(settings.pitchRatio, 1e-3f);
    const float readScale =
        settings.formantRatioInverse * (settings.formantCompensation ? 1.0f : 1.0f / ratio);
    for (int j = 0; j < m_partials; ++j) {
        // Partials run at whole multiples of one phase, so they stay locked together, and wrapping
        // m_phase shifts them by whole turns.
        const double phase = std::fmod(double(j + 1) * m_phase, kTwoPi);
        m_partialCosine[std::size_t(j)] = float(std::cos(phase));
        m_partialSine[std::size_t(j)] = float(std::sin(phase));
        const float frequency = float(j + 1) * m_outputFundamental;
        // Input harmonic whose level the partial takes. At ratio 1.5 and a formant inverse of 1,
        // output partial 2 lies at three input fundamentals: with compensation it reads harmonic
        // 3, without it harmonic 2.
        const float harmonic = frequency * readScale / m_fundamental;
        for (int channel = 0; channel < m_channels; ++channel)
            m_partialAmplitudes[std::size_t(channel) * spectral::kResynthesisMaxHarmonics + std::size_t(j)] =
                envelope(channel, harmonic);
    }
    // A steady pitch reuses the weights, which depend on no other value that changes between
    // blocks.
    if (m_outputFundamental != m_placedFundamental || m_partials != m_placedPartials)
        placePartialLobes();
}

// Works out the bands that each partial's lobe covers and their weights once, for blend to use on
// each channel.
void LowVoiceResynthesis::placePartialLobes()
{
    const float bandsPerCycle = float(m_fftLength);
    for (int j = 0; j < m_partials; ++j) {
        // The band of the partial's frequency, and of its mirror image below 0 Hz.
        const float position = float(j + 1) * m_outputFundamental * bandsPerCycle - 0.5f;
        const float mirror = -float(j + 1) * m_outputFundamental * bandsPerCycle - 0.5f;
        // Bands lie at b + ½, hence the half subtracted above. At a length of 4096 and a frequency
        // of 0.01 the position is 40.46, and an extent of 4 gives bands 37 to 44.
        const int low = std::max(0, int(std::ceil(position - m_lobeExtent)));
        const int high = std::min(m_topBand - 1, int(std::floor(position + m_lobeExtent)));
        // Negative when the mirror image does not reach band 0, so its loops do not run.
        const int mirrorHigh = std::min(m_topBand - 1, int(std::floor(mirror + m_lobeExtent)));
        m_lobeLow[std::size_t(j)] = low;
        m_lobeHigh[std::size_t(j)] = high;
        m_mirrorHigh[std::size_t(j)] = mirrorHigh;
        float *weights = m_lobeWeights.data() + std::size_t(j) * std::size_t(m_lobeSpan);
        for (int b = low; b <= high; ++b)
            weights[b - low] = lobe(float(b) - position);
        float *mirrorWeights = m_mirrorWeights.data() + std::size_t(j) * std::size_t(m_mirrorSpan);
        for (int b = 0; b <= mirrorHigh; ++b)
            mirrorWeights[b] = lobe(float(b) - mirror);
    }
    m_placedFundamental = m_outputFundamental;
    m_placedPartials = m_partials;
}

// Mixes the synthesised spectrum into one channel's bands below m_topBand and leaves the others as
// they are. It reads what the last analyse call set and moves no phase, so channels can come in
// any order.
void LowVoiceResynthesis::blend(int channel, float *real, float *imaginary)
{
    if (!active())
        return;
    std::fill(m_synthReal.begin(), m_synthReal.begin() + m_topBand, 0.0f);
    std::fill(m_synthImaginary.begin(), m_synthImaginary.begin() + m_topBand, 0.0f);
    const float *amplitudes = m_partialAmplitudes.data() + std::size_t(channel) * spectral::kResynthesisMaxHarmonics;
    for (int j = 0; j < m_partials; ++j) {
        // A real sinusoid splits into two halves, at its positive and its negative frequency.
        const float half = 0.5f * amplitudes[j];
        if (!(half > 0.0f))
            continue;
        const float real = half * m_partialCosine[std::size_t(j)];
        const float imaginary = half * m_partialSine[std::size_t(j)];
        const int low = m_lobeLow[std::size_t(j)];
        const int high = m_lobeHigh[std::size_t(j)];
        const float *weights = m_lobeWeights.data() + std::size_t(j) * std::size_t(m_lobeSpan) - low;
        for (int b = low; b <= high; ++b) {
            m_synthReal[std::size_t(b)] += real * weights[b];
            m_synthImaginary[std::size_t(b)] += imaginary * weights[b];
        }
        const int mirrorHigh = m_mirrorHigh[std::size_t(j)];
        const float *mirrorWeights = m_mirrorWeights.data() + std::size_t(j) * std::size_t(m_mirrorSpan);
        for (int b = 0; b <= mirrorHigh; ++b) {
            m_synthReal[std::size_t(b)] += real * mirrorWeights[b];
            // The negative-frequency half is the complex conjugate, so its imaginary part is
            // subtracted.
            m_synthImaginary[std::size_t(b)] -= imaginary * mirrorWeights[b];
        }
    }
    const float taper = float(std::max(1, m_topBand - m_taperStart));
    for (int b = 0; b < m_topBand; ++b) {
        // With a taper from band 80 to 100, band 80 and those below take the full m_engaged, band
        // 90 half of it and band 99 a twentieth.
        const float share = m_engaged * std::min(1.0f, float(m_topBand - b) / taper);
        real[b] = share * m_synthReal[std::size_t(b)] + (1.0f - share) * real[b];
        imaginary[b] = share * m_synthImaginary[std::size_t(b)] + (1.0f - share) * imaginary[b];
    }
}

} // namespace zolv::audio
