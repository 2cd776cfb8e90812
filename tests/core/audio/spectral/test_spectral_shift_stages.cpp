// Each spectral stage of the shifter against a direct transcription of its rules: plain loops in
// band order over array-of-record copies, lookups with explicit bounds, no lanes, no padding, no
// precomputed splits. A one-line fault in a stage (a sign, an index, a skipped term) shows as a
// mismatch far beyond rounding.
#include "core/audio/spectral/shifter/spectral_shift_stages.h"
#include "spectral_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace test_spectral_shift_stages {

using namespace zolv::audio;

namespace {

constexpr int kChannels = 2;
constexpr int kBands = 98;      // not a multiple of eight: the lane-split recursions have a remainder
constexpr int kFftLength = 196;
constexpr int kHop = 6;
constexpr int kLongStep = 33; // round(196 / 6)
constexpr float kLobe = 3.0f;

using Complex = std::complex<float>;
using Row = std::vector<float>;

// --- The direct model -----------------------------------------------------------------------

// q at a fractional band, linear between neighbours, 0 outside 0 … count - 1; positions held
// within two bands beyond either end first.
float lookup(const Row &q, float position)
{
    const int count = int(q.size());
    const float held = std::clamp(position, -2.0f, float(count) + 1.0f);
    const int low = int(std::floor(held));
    const float fraction = held - float(low);
    auto at = [&](int k) { return k >= 0 && k < count ? q[std::size_t(k)] : 0.0f; };
    return at(low) + (at(low + 1) - at(low)) * fraction;
}

Complex lookup(const std::vector<Complex> &q, float position)
{
    Row re(q.size());
    Row im(q.size());
    for (std::size_t k = 0; k < q.size(); ++k) {
        re[k] = q[k].real();
        im[k] = q[k].imag();
    }
    return {lookup(re, position), lookup(im, position)};
}

float bandOf(float frequency) { return frequency * float(kFftLength) - 0.5f; }
float frequencyOf(float band) { return (band + 0.5f) / float(kFftLength); }
float pitchMap(float f, const ShiftSettings &s)
{
    return f <= s.tonalityLimit ? f * s.pitchRatio : f + (s.pitchRatio - 1.0f) * s.tonalityLimit;
}

Complex shape(Complex phase, float energy, Complex forecastInput)
{
    float norm = std::norm(phase);
    if (norm <= 1e-15f) {
        phase = forecastInput;
        norm = std::norm(forecastInput) + 1e-15f;
    }
    return phase * std::sqrt(energy / norm);
}

struct ModelPeak {
    float input;
    float output;
};

std::vector<ModelPeak> modelPeaks(const Row &band, const Row &smoothed, const ShiftSettings &settings)
{
    std::vector<ModelPeak> peaks;
    for (int b = 0; b < kBands;) {
        if (!(band[b] > smoothed[b])) {
            ++b;
            continue;
        }
        int loudest = b;
        int k = b;
        while (k < kBands && band[k] > smoothed[k]) {
            if (band[k] > band[loudest])
                loudest = k;
            ++k;
        }
        float centre = float(loudest);
        if (loudest > 0 && loudest + 1 < kBands) {
            const float lo = std::log(band[loudest - 1] + 1e-30f);
            const float mid = std::log(band[loudest] + 1e-30f);
            const float hi = std::log(band[loudest + 1] + 1e-30f);
            const float curvature = lo - 2.0f * mid + hi;
            if (curvature < 0.0f)
                centre += std::clamp(0.5f * (lo - hi) / curvature, -0.5f, 0.5f);
        }
        peaks.push_back({centre, bandOf(pitchMap(frequencyOf(centre), settings))});
        b = k + 1;
    }
    return peaks;
}

void modelSourceMap(const std::vector<ModelPeak> &peaks, Row &source, Row &gradient)
{
    source.assign(kBands, 0.0f);
    gradient.assign(kBands, 1.0f);
    for (int b = 0; b < kBands; ++b)
        source[b] = float(b);
    if (peaks.empty())
        return;
    for (int b = 0; b < std::min(kBands, int(std::ceil(peaks.front().output))); ++b)
        source[b] = float(b) + peaks.front().input - peaks.front().output;
    for (std::size_t p = 0; p + 1 < peaks.size(); ++p) {
        const ModelPeak &a = peaks[p];
        const ModelPeak &c = peaks[p + 1];
        const float span = c.output - a.output;
        const float lobe = std::min(kLobe, 0.25f * span);
        const float delta = (c.input - c.output) - (a.input - a.output);
        for (int b = std::max(0, int(std::ceil(a.output))); b < std::min(kBands, int(std::ceil(c.output))); ++b) {
            const float r = std::clamp((float(b) - a.output - lobe) / (span - 2.0f * lobe), 0.0f, 1.0f);
            source[b] = float(b) + (a.input - a.output) + r * r * (3.0f - 2.0f * r) * delta;
            gradient[b] = 1.0f + 6.0f * r * (1.0f - r) * delta / (span - 2.0f * lobe);
        }
    }
    const ModelPeak &z = peaks.back();
    for (int b = std::max(0, int(z.output)); b < kBands; ++b) {
        source[b] = float(b) + z.input - z.output;
        gradient[b] = 1.0f;
    }
}

float modelFundamental(const Row &envelope)
{
    int top = 0;
    int second = 0;
    int third = 0;
    for (int b = 1; b + 1 < kBands; ++b) {
        const float v = envelope[b];
        if (v >= envelope[b - 1] && v > envelope[b + 1] && v > envelope[third]) {
            third = b;
            if (v > envelope[second]) {
                if (v > envelope[top]) {
                    third = second;
                    second = top;
                    top = b;
                } else {
                    third = second;
                    second = b;
                }
            }
        }
    }
    int estimate = top;
    bool refined = false;
    if (envelope[second] > 0.1f * envelope[top]) {
        const int d = std::abs(estimate - second);
        if (estimate / 8 < d && d < estimate * 7 / 8) {
            estimate %= d;
            if (estimate <= 1)
                estimate = d;
            refined = true;
        }
    }
    if (refined && envelope[third] > 0.01f * envelope[top]) {
        const int d = std::abs(estimate - third);
        if (estimate / 8 < d && d < estimate * 7 / 8) {
            estimate %= d;
            if (estimate <= 1)
                estimate = d;
        }
    }
    // A fresh stage: both running averages start at 0.
    const float weighted = (float(estimate) * envelope[top]) * 0.25f;
    const float weight = envelope[top] * 0.25f;
    return weighted / (weight + 1e-30f);
}

// --- Checks ---------------------------------------------------------------------------------

// Largest difference relative to the largest reference magnitude.
template<typename A, typename B>
double worstRelative(const A &actual, const B &expected, std::size_t count)
{
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        worst = std::max(worst, double(std::abs(actual[k] - expected[k])));
        scale = std::max(scale, double(std::abs(expected[k])));
    }
    return scale > 0.0 ? worst / scale : worst;
}

Row copyRow(const float *row) { return Row(row, row + kBands); }

Row noiseRow(std::uint32_t seed, float amplitude) { return spectral_test::noise(kBands, seed, amplitude); }

void setRow(float *row, const Row &values) { std::copy(values.begin(), values.end(), row); }

// A harmonic spectrum (lobes 9.3 bands apart falling off as 1/k, or with the third the loudest and
// the second louder than the fourth) over a noise floor, different per channel.
void fillInputs(ShiftStages &stages, std::uint32_t seed, bool loudestThird = false, int channels = kChannels)
{
    constexpr float kThirdLoudest[] = {1.2f, 2.4f, 4.0f, 1.6f, 1.2f, 1.0f, 0.8f, 0.7f, 0.6f, 0.5f};
    for (int c = 0; c < channels; ++c) {
        Row re = noiseRow(seed + 10 * c, 0.05f);
        Row im = noiseRow(seed + 10 * c + 1, 0.05f);
        for (int b = 0; b < kBands; ++b) {
            float lobes = 0.0f;
            for (int k = 1; k <= 10; ++k) {
                const float distance = float(b) - (9.3f * float(k) - 0.5f);
                const float amplitude = loudestThird ? kThirdLoudest[k - 1] : 4.0f / float(k);
                lobes += amplitude * std::exp(-0.25f * distance * distance);
            }
            re[b] += lobes * (c == 0 ? 1.0f : 0.6f);
            im[b] += lobes * (c == 0 ? 0.3f : -0.5f);
        }
        setRow(stages.inputReal(c), re);
        setRow(stages.inputImaginary(c), im);
    }
}

std::vector<Complex> complexRow(const float *re, const float *im)
{
    std::vector<Complex> row(kBands);
    for (int b = 0; b < kBands; ++b)
        row[b] = {re[b], im[b]};
    return row;
}

// A source map with a stretch, a bend and positions beyond either end of the bands; squeezed, one
// that climbs by less than a band per band almost everywhere (a shift upwards), with a bend, and
// runs past the top of the bands.
void setSourceMap(ShiftStages &stages, bool squeezed = false)
{
    for (int b = 0; b < kBands; ++b) {
        if (squeezed) {
            stages.source()[b] = 0.9f * float(b) + 12.0f + 1.1f * std::sin(0.11f * float(b));
            stages.gradient()[b] = 0.9f + 0.121f * std::cos(0.11f * float(b)) - (b % 17 == 3 ? 2.0f : 0.0f);
            continue;
        }
        stages.source()[b] = 1.3f * float(b) - 5.7f + 2.0f * std::sin(0.11f * float(b));
        stages.gradient()[b] = 1.3f + 0.22f * std::cos(0.11f * float(b)) - (b % 17 == 3 ? 2.0f : 0.0f);
    }
}

// One channel's rows before the forecast, and the forecast the model gives from them: each band's
// energy (times the map's slope) and input at its source, and the last output advanced by the
// input's phase change there.
struct ForecastModel {
    Row energy, raw, previousEnergy;
    std::vector<Complex> input, previous, output;

    static ForecastModel before(ShiftStages &stages, int c)
    {
        ForecastModel values{copyRow(stages.energy(c)), Row(kBands), copyRow(stages.forecastEnergy(c)),
                             complexRow(stages.inputReal(c), stages.inputImaginary(c)),
                             complexRow(stages.previousReal(c), stages.previousImaginary(c)),
                             complexRow(stages.outputReal(c), stages.outputImaginary(c))};
        for (int b = 0; b < kBands; ++b)
            values.raw[b] = std::norm(values.input[b]);
        return values;
    }

    ForecastModel after(const Row &source, const Row &gradient, bool formantsActive) const
    {
        ForecastModel result{Row(kBands), {}, {}, std::vector<Complex>(kBands), {}, std::vector<Complex>(kBands)};
        for (int b = 0; b < kBands; ++b) {
            const float x = source[b];
            const float slope = std::max(gradient[b], 0.0f);
            result.energy[b] = slope * lookup(energy, x);
            result.input[b] = lookup(input, x);
            float norm = std::max(previousEnergy[b], result.energy[b]) + 1e-15f;
            if (formantsActive)
                norm *= (slope * lookup(raw, x) + 1e-15f) / (result.energy[b] + 1e-15f);
            result.output[b] = output[b] * (result.input[b] * std::conj(lookup(previous, x))) / norm;
        }
        return result;
    }
};

// Noise in a channel's previous input and output and its last forecast energy.
void fillForecastState(ShiftStages &stages, int c)
{
    setRow(stages.previousReal(c), noiseRow(40 + c, 2.0f));
    setRow(stages.previousImaginary(c), noiseRow(42 + c, 2.0f));
    setRow(stages.outputReal(c), noiseRow(44 + c, 1.0f));
    setRow(stages.outputImaginary(c), noiseRow(46 + c, 1.0f));
    Row previousEnergy = noiseRow(48 + c, 3.0f);
    for (float &value : previousEnergy)
        value = std::abs(value);
    setRow(stages.forecastEnergy(c), previousEnergy);
}

} // namespace

class TestSpectralShiftStages : public QObject {
    Q_OBJECT

    ShiftStages stages;

private slots:
    void init()
    {
        stages.configure(kChannels, kBands, kFftLength, kHop, kLobe);
        QCOMPARE(stages.longStep(), kLongStep);
    }

    // At the end of a block the input becomes the previous input; a block without a new spectrum
    // takes it back as its input. The padding around the rows reads zero throughout.
    void inputKeptAsPrevious()
    {
        std::vector<Row> real, imaginary;
        for (int c = 0; c < kChannels; ++c) {
            real.push_back(noiseRow(60 + c, 1.0f));
            imaginary.push_back(noiseRow(62 + c, 1.0f));
            setRow(stages.inputReal(c), real[c]);
            setRow(stages.inputImaginary(c), imaginary[c]);
            setRow(stages.previousReal(c), noiseRow(64 + c, 1.0f));
            setRow(stages.previousImaginary(c), noiseRow(66 + c, 1.0f));
        }
        auto padding = [](const float *row) {
            float sum = 0.0f;
            for (int k = 1; k <= ShiftStages::kRowPadding; ++k)
                sum += std::abs(row[-k]) + std::abs(row[kBands - 1 + k]);
            return sum;
        };
        stages.keepInputAsPrevious();
        for (int c = 0; c < kChannels; ++c) {
            QVERIFY(copyRow(stages.previousReal(c)) == real[c]);
            QVERIFY(copyRow(stages.previousImaginary(c)) == imaginary[c]);
            QCOMPARE(padding(stages.previousReal(c)) + padding(stages.previousImaginary(c)), 0.0f);
        }
        stages.inputFromPrevious();
        for (int c = 0; c < kChannels; ++c) {
            QVERIFY(copyRow(stages.inputReal(c)) == real[c]);
            QVERIFY(copyRow(stages.inputImaginary(c)) == imaginary[c]);
            QCOMPARE(padding(stages.inputReal(c)) + padding(stages.inputImaginary(c)), 0.0f);
        }
    }

    // Output and previous turn by the phase a band's centre advances in one hop.
    void rotation()
    {
        for (int c = 0; c < kChannels; ++c) {
            setRow(stages.outputReal(c), noiseRow(1 + c, 1.0f));
            setRow(stages.outputImaginary(c), noiseRow(3 + c, 1.0f));
            setRow(stages.previousReal(c), noiseRow(5 + c, 1.0f));
            setRow(stages.previousImaginary(c), noiseRow(7 + c, 1.0f));
        }
        std::vector<std::vector<Complex>> before;
        for (int c = 0; c < kChannels; ++c) {
            before.push_back(complexRow(stages.outputReal(c), stages.outputImaginary(c)));
            before.push_back(complexRow(stages.previousReal(c), stages.previousImaginary(c)));
        }
        stages.rotate();
        for (int c = 0; c < kChannels; ++c) {
            const auto output = complexRow(stages.outputReal(c), stages.outputImaginary(c));
            const auto previous = complexRow(stages.previousReal(c), stages.previousImaginary(c));
            std::vector<Complex> expectedOutput(kBands);
            std::vector<Complex> expectedPrevious(kBands);
            for (int b = 0; b < kBands; ++b) {
                const double turn = 2.0 * std::numbers::pi * kHop * (b + 0.5) / kFftLength;
                const Complex factor(float(std::cos(turn)), float(std::sin(turn)));
                expectedOutput[b] = before[2 * c][b] * factor;
                expectedPrevious[b] = before[2 * c + 1][b] * factor;
            }
            QVERIFY(worstRelative(output, expectedOutput, kBands) < 1e-5);
            QVERIFY(worstRelative(previous, expectedPrevious, kBands) < 1e-5);
        }
    }

    void energies_data()
    {
        QTest::addColumn<bool>("frequencyMapActive");
        QTest::newRow("pitch shifted") << true;
        QTest::newRow("pitch kept") << false;
    }

    // Energies per channel and band; with a frequency map, the band energies smoothed by two
    // stages of a downward and an upward one-pole pass, the value carried from pass to pass.
    void energies()
    {
        QFETCH(bool, frequencyMapActive);
        fillInputs(stages, 11);
        stages.trackEnergy(frequencyMapActive);
        Row band(kBands, 0.0f);
        for (int c = 0; c < kChannels; ++c) {
            Row expected(kBands);
            for (int b = 0; b < kBands; ++b) {
                expected[b] = std::norm(Complex(stages.inputReal(c)[b], stages.inputImaginary(c)[b]));
                band[b] += expected[b];
            }
            QVERIFY(worstRelative(copyRow(stages.energy(c)), expected, kBands) < 1e-6);
        }
        QVERIFY(worstRelative(copyRow(stages.bandEnergy()), band, kBands) < 1e-6);
        if (!frequencyMapActive) {
            for (int b = 0; b < kBands; ++b) {
                QCOMPARE(stages.source()[b], float(b));
                QCOMPARE(stages.gradient()[b], 1.0f);
            }
            return;
        }
        Row smoothed = band;
        const float slew = 1.0f / (1.0f + 0.5f * kLobe);
        float e = 0.0f;
        for (int stage = 0; stage < 2; ++stage) {
            for (int b = kBands - 1; b >= 0; --b)
                smoothed[b] = e += (smoothed[b] - e) * slew;
            for (int b = 0; b < kBands; ++b)
                smoothed[b] = e += (smoothed[b] - e) * slew;
        }
        QVERIFY(worstRelative(copyRow(stages.smoothedEnergy()), smoothed, kBands) < 1e-5);
    }

    void envelopeBesideSmoothingAtFullLength_data()
    {
        QTest::addColumn<int>("bands");
        // Band counts of the processors (768 at 48 kHz, 640 for the voice transform at 44.1 kHz)
        // and one that does not split into whole blocks of 64.
        QTest::newRow("768 bands") << 768;
        QTest::newRow("640 bands") << 640;
        QTest::newRow("776 bands") << 776;
    }

    // At the processors' lengths: the smoothing (two stages, each down and up) and the formant
    // envelope beside it (held up twice each way by the decay the fundamental sets, then eroded
    // twice each way), against the plain recursions along the bands.
    void envelopeBesideSmoothingAtFullLength()
    {
        QFETCH(int, bands);
        const int fftLength = 2 * bands;
        ShiftStages full;
        full.configure(kChannels, bands, fftLength, 48, kLobe);
        Row band(std::size_t(bands), 0.0f);
        for (int c = 0; c < kChannels; ++c) {
            const Row re = spectral_test::noise(std::size_t(bands), 31 + 10 * c, 0.05f);
            const Row im = spectral_test::noise(std::size_t(bands), 32 + 10 * c, 0.05f);
            for (int b = 0; b < bands; ++b) {
                float lobes = 0.0f;
                for (int k = 1; k <= 40; ++k) {
                    const float distance = float(b) - (9.3f * float(k) - 0.5f);
                    lobes += (4.0f / float(k)) * std::exp(-0.25f * distance * distance);
                }
                full.inputReal(c)[b] = re[b] + lobes * (c == 0 ? 0.8f : 0.6f);
                full.inputImaginary(c)[b] = im[b] - lobes * (c == 0 ? 0.6f : 0.8f);
                band[b] += std::norm(Complex(full.inputReal(c)[b], full.inputImaginary(c)[b]));
            }
        }
        ShiftSettings settings;
        settings.pitchRatio = 1.25f;
        settings.formantRatio = 1.2f;
        settings.formantRatioInverse = 1.0f / settings.formantRatio;
        settings.formantBase = 9.5f / float(fftLength); // a fundamental of 9 bands
        full.trackEnergy(true, &settings);

        Row smoothed = band;
        const float slew = 1.0f / (1.0f + 0.5f * kLobe);
        float e = 0.0f;
        for (int stage = 0; stage < 2; ++stage) {
            for (int b = bands - 1; b >= 0; --b)
                smoothed[b] = e += (smoothed[b] - e) * slew;
            for (int b = 0; b < bands; ++b)
                smoothed[b] = e += (smoothed[b] - e) * slew;
        }
        const float *smoothedRow = full.smoothedEnergy();
        QVERIFY(worstRelative(Row(smoothedRow, smoothedRow + bands), smoothed, std::size_t(bands)) < 1e-5);

        Row envelope = band;
        const float decay = 1.0f - 1.0f / (0.5f * 9.0f + 1.0f);
        float h = 0.0f;
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = bands - 1; b >= 0; --b)
                envelope[b] = h = std::max(envelope[b], h * decay);
            for (int b = 0; b < bands; ++b)
                envelope[b] = h = std::max(envelope[b], h * decay);
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = bands - 1; b >= 0; --b)
                envelope[b] = h = std::min(envelope[b], h / decay);
            for (int b = 0; b < bands; ++b)
                envelope[b] = h = std::min(envelope[b], h / decay);
        }
        const float *built = full.formantEnvelope();
        QVERIFY(worstRelative(Row(built, built + bands), envelope, std::size_t(bands)) < 1e-5);
    }

    void peaksAndSourceMap_data()
    {
        QTest::addColumn<float>("pitchRatio");
        QTest::addColumn<float>("tonalityLimit");
        QTest::newRow("up a fifth") << 1.4983f << 0.5f;
        QTest::newRow("down an octave, constant offset above a limit") << 0.5f << 0.12f;
        // Every peak's output inside the bands: the last bend between two peaks is drawn too.
        QTest::newRow("down a third") << 0.8409f << 0.5f;
    }

    // Runs above the smoothed energy give peaks centred by a log-parabola around their loudest
    // band; each peak keeps its offset over its lobe and a smoothstep bends the map between.
    void peaksAndSourceMap()
    {
        QFETCH(float, pitchRatio);
        QFETCH(float, tonalityLimit);
        ShiftSettings settings;
        settings.pitchRatio = pitchRatio;
        settings.tonalityLimit = tonalityLimit;
        // Lobes at uneven distances (some closer than four lobe widths), one at each edge.
        Row band(kBands);
        Row smoothed(kBands);
        const float centres[] = {0.2f, 6.4f, 11.1f, 14.0f, 30.6f, 52.3f, 60.0f, 79.8f, 97.3f};
        for (int b = 0; b < kBands; ++b) {
            float sum = 1e-3f;
            for (const float centre : centres)
                sum += std::exp(-0.5f * (float(b) - centre) * (float(b) - centre) / 2.9f) * (1.0f + 0.01f * centre);
            band[b] = sum;
            smoothed[b] = 0.45f;
        }
        setRow(stages.bandEnergy(), band);
        setRow(stages.smoothedEnergy(), smoothed);
        stages.collectPeaks(settings);
        const std::vector<ModelPeak> expected = modelPeaks(band, smoothed, settings);
        QCOMPARE(stages.peakCount(), int(expected.size()));
        QVERIFY(expected.size() >= 7);
        for (std::size_t p = 0; p < expected.size(); ++p) {
            QVERIFY(std::abs(stages.peaks()[p].input - expected[p].input) < 1e-4f);
            QVERIFY(std::abs(stages.peaks()[p].output - expected[p].output) < 1e-4f);
        }

        stages.buildSourceMap();
        Row source;
        Row gradient;
        std::vector<ModelPeak> given(std::size_t(stages.peakCount()));
        for (std::size_t p = 0; p < given.size(); ++p)
            given[p] = {stages.peaks()[p].input, stages.peaks()[p].output};
        modelSourceMap(given, source, gradient);
        QVERIFY(worstRelative(copyRow(stages.source()), source, kBands) < 1e-6);
        QVERIFY(worstRelative(copyRow(stages.gradient()), gradient, kBands) < 1e-5);
    }

    void peaksOfShortRuns_data()
    {
        QTest::addColumn<QList<float>>("levels"); // band energies, cycled or drawn from
        QTest::addColumn<bool>("drawn");
        // Runs of random length down to one band, with equal loudest bands in many of them.
        QTest::newRow("noise of four levels") << QList<float>{0.2f, 0.5f, 0.7f, 0.9f} << true;
        QTest::newRow("every other band above") << QList<float>{0.9f, 0.2f} << false;
        QTest::newRow("every band above") << QList<float>{0.9f, 0.6f, 0.8f} << false;
        QTest::newRow("no band above") << QList<float>{0.2f, 0.3f} << false;
    }

    // The peak scan over runs as short as noise makes them: each run's loudest band, the first of
    // equals, as many runs as the bands can hold, and runs at either end of the bands.
    void peaksOfShortRuns()
    {
        QFETCH(QList<float>, levels);
        QFETCH(bool, drawn);
        ShiftSettings settings;
        settings.pitchRatio = 0.01f; // shifted so far down that no harmonic gap is filled
        std::mt19937 random(11);
        Row band(kBands);
        for (int b = 0; b < kBands; ++b)
            band[b] = levels[drawn ? int(random() % std::uint32_t(levels.size())) : b % int(levels.size())];
        if (drawn) {
            band[0] = band[kBands - 1] = levels.back();
            band[1] = band[kBands - 2] = levels.front();
        }
        const Row smoothed(kBands, 0.45f);
        setRow(stages.bandEnergy(), band);
        setRow(stages.smoothedEnergy(), smoothed);
        stages.collectPeaks(settings);
        const std::vector<ModelPeak> expected = modelPeaks(band, smoothed, settings);
        QCOMPARE(stages.peakCount(), int(expected.size()));
        for (std::size_t p = 0; p < expected.size(); ++p)
            QVERIFY2(std::abs(stages.peaks()[p].input - expected[p].input) < 1e-4f, qPrintable(QString::number(p)));
    }

    void harmonicGapsFilled_data()
    {
        QTest::addColumn<float>("pitchRatio");
        QTest::addColumn<QList<float>>("levels");
        QTest::addColumn<float>("fifthMovedBy"); // in spacings
        QTest::addColumn<bool>("filled");
        const QList<float> loudestThird{0.6f, 0.3f, 1.0f, 0.3f, 0.6f};
        QTest::newRow("loudest the third, up a fifth") << 1.4983f << loudestThird << 0.0f << true;
        QTest::newRow("loudest the third, down a third") << 0.8409f << loudestThird << 0.0f << true;
        QTest::newRow("loudest the lowest") << 1.4983f << QList<float>{1.0f, 0.3f, 0.6f, 0.3f, 0.6f} << 0.0f << false;
        QTest::newRow("not harmonic") << 1.4983f << loudestThird << 0.3f << false;
        // Shifted partials closer than a main lobe merge at the output whatever the map.
        QTest::newRow("down so far the partials merge") << 0.3f << loudestThird << 0.0f << false;
    }

    // Five partials on a spacing of 9 bands whose second and fourth stay below the smoothed energy:
    // when the found peaks lie on a harmonic comb whose loudest tooth is not the lowest, each
    // missing tooth becomes a peak at its harmonic, mapped like any other; otherwise the list is
    // the runs' alone.
    void harmonicGapsFilled()
    {
        QFETCH(float, pitchRatio);
        QFETCH(QList<float>, levels);
        QFETCH(float, fifthMovedBy);
        QFETCH(bool, filled);
        ShiftSettings settings;
        settings.pitchRatio = pitchRatio;
        const float spacing = 9.0f / float(kFftLength);
        Row band(kBands);
        Row smoothed(kBands, 0.45f);
        for (int b = 0; b < kBands; ++b) {
            float sum = 1e-4f;
            for (int k = 1; k <= int(levels.size()); ++k) {
                const float centre = bandOf((float(k) + (k == 5 ? fifthMovedBy : 0.0f)) * spacing);
                sum += levels[k - 1] * std::exp(-0.5f * (float(b) - centre) * (float(b) - centre) / 2.9f);
            }
            band[b] = sum;
        }
        setRow(stages.bandEnergy(), band);
        setRow(stages.smoothedEnergy(), smoothed);
        stages.collectPeaks(settings);

        const std::vector<ModelPeak> runs = modelPeaks(band, smoothed, settings);
        QCOMPARE(runs.size(), std::size_t(3));
        if (!filled) {
            QCOMPARE(stages.peakCount(), 3);
            for (std::size_t p = 0; p < runs.size(); ++p)
                QVERIFY(std::abs(stages.peaks()[p].input - runs[p].input) < 1e-4f);
            return;
        }
        QCOMPARE(stages.peakCount(), 5);
        for (int k = 1; k <= 5; ++k) {
            const SpectralPeak &peak = stages.peaks()[k - 1];
            const float frequency = float(k) * spacing;
            QVERIFY2(std::abs(peak.input - bandOf(frequency)) < 2e-3f, qPrintable(QString::number(k)));
            QVERIFY2(std::abs(peak.output - bandOf(pitchMap(frequency, settings))) < 2e-3f,
                     qPrintable(QString::number(k)));
        }
    }

    void formants_data()
    {
        QTest::addColumn<float>("formantBase");
        QTest::addColumn<bool>("compensation");
        QTest::addColumn<float>("formantRatio");
        QTest::addColumn<float>("tonalityLimit");
        QTest::addColumn<bool>("loudestThird");
        // A block first whose settings differ from the row's in this one (none: no such block):
        // the formants' sources it placed must not linger.
        QTest::addColumn<QString>("differingBefore");
        // The envelope built by trackEnergy, its passes beside the smoothing's.
        QTest::addColumn<bool>("besideSmoothing");
        QTest::newRow("given fundamental, shift kept") << 0.05f << true << 1.0f << 0.5f << false << QString() << false;
        QTest::newRow("guessed fundamental, formants up")
            << 0.0f << false << 1.3f << 0.5f << false << QString() << false;
        QTest::newRow("guessed fundamental, compensation, formants down, limit, after another pitch ratio")
            << 0.0f << true << 0.8f << 0.2f << false << QString("pitch ratio") << false;
        // The fundamental then comes from the spacing of the loudest peaks: the third's band 27 on
        // a spacing of 9 leaves no remainder.
        QTest::newRow("guessed fundamental, loudest partial the third, compensation, beside the smoothing")
            << 0.0f << true << 1.0f << 0.5f << true << QString() << true;
        QTest::newRow("given fundamental, compensation, formants up, after another limit, beside the smoothing")
            << 0.05f << true << 1.2f << 0.4f << false << QString("tonality limit") << true;
        QTest::newRow("given fundamental, formants down, limit, after another formant ratio")
            << 0.05f << false << 0.85f << 0.3f << false << QString("formant ratio") << false;
    }

    // The envelope: channels summed, held up by a decay tied to the fundamental and eroded back
    // (twice each, as the rule states), then every band's energy re-weighted by the envelope at
    // the band its formant comes from over its own envelope, one gain held over each peak's lobe.
    void formants()
    {
        QFETCH(float, formantBase);
        QFETCH(bool, compensation);
        QFETCH(float, formantRatio);
        QFETCH(float, tonalityLimit);
        QFETCH(bool, loudestThird);
        QFETCH(QString, differingBefore);
        QFETCH(bool, besideSmoothing);
        ShiftSettings settings;
        settings.pitchRatio = 1.25f;
        settings.tonalityLimit = tonalityLimit;
        settings.formantCompensation = compensation;
        settings.formantRatio = formantRatio;
        settings.formantRatioInverse = 1.0f / formantRatio;
        settings.formantBase = formantBase;
        if (!differingBefore.isEmpty()) {
            ShiftSettings before = settings;
            if (differingBefore == "pitch ratio")
                before.pitchRatio = 0.8f;
            else if (differingBefore == "tonality limit")
                before.tonalityLimit = 0.25f;
            else
                before.formantRatioInverse = 1.0f / (before.formantRatio = 1.1f);
            before.formantBase = 0.03f; // leaves the running fundamental estimate alone
            fillInputs(stages, 22, false);
            stages.trackEnergy(true);
            stages.collectPeaks(before);
            stages.formantStage(before);
        }
        fillInputs(stages, 21, loudestThird);
        stages.trackEnergy(true, besideSmoothing ? &settings : nullptr);
        stages.collectPeaks(settings);
        QVERIFY(stages.peakCount() >= 5);
        std::vector<Row> energy;
        Row envelope(kBands, 0.0f);
        for (int c = 0; c < kChannels; ++c) {
            energy.push_back(copyRow(stages.energy(c)));
            for (int b = 0; b < kBands; ++b)
                envelope[b] += energy[c][b];
        }
        stages.formantStage(settings);

        const float fundamental = formantBase > 0.0f ? bandOf(formantBase) : modelFundamental(envelope);
        QVERIFY(std::abs(stages.fundamentalBands() - fundamental) < 1e-4f * std::max(1.0f, fundamental));
        QVERIFY(fundamental > 8.0f && fundamental < 10.0f);
        const float decay = 1.0f - 1.0f / (0.5f * fundamental + 1.0f);
        float e = 0.0f;
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = kBands - 1; b >= 0; --b)
                envelope[b] = e = std::max(envelope[b], e * decay);
            for (int b = 0; b < kBands; ++b)
                envelope[b] = e = std::max(envelope[b], e * decay);
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = kBands - 1; b >= 0; --b)
                envelope[b] = e = std::min(envelope[b], e / decay);
            for (int b = 0; b < kBands; ++b)
                envelope[b] = e = std::min(envelope[b], e / decay);
        }
        QVERIFY(worstRelative(Row(stages.formantEnvelope(), stages.formantEnvelope() + kBands), envelope, kBands) < 1e-5);
        QCOMPARE(stages.formantEnvelope()[kBands], 0.0f);
        QCOMPARE(stages.formantEnvelope()[kBands + 1], 0.0f);

        Row extended = envelope;
        extended.push_back(0.0f);
        extended.push_back(0.0f);
        Row gain(kBands);
        for (int b = 0; b < kBands; ++b) {
            float f = frequencyOf(float(b));
            if (compensation)
                f = pitchMap(f, settings);
            float g = f * settings.formantRatioInverse;
            if (!(g <= settings.tonalityLimit))
                g = f + (1.0f - settings.formantRatio) * settings.tonalityLimit;
            const float x = bandOf(g);
            const float target = x < 0.0f ? 0.0f : lookup(extended, std::min(x, float(kBands)));
            gain[b] = target / (envelope[b] + 1e-30f);
        }
        // Each peak's gain at its centre over its lobe: up to kLobe bands, at most a quarter of
        // the distance to either neighbour; peaks under a millionth of the loudest one's band
        // energy keep the bands' own gains.
        const int peakCount = stages.peakCount();
        const Row band = copyRow(stages.bandEnergy());
        auto peakEnergy = [&](float centre) { return band[std::clamp(int(std::lround(centre)), 0, kBands - 1)]; };
        float loudest = 0.0f;
        for (int p = 0; p < peakCount; ++p)
            loudest = std::max(loudest, peakEnergy(stages.peaks()[p].input));
        Row held = gain;
        for (int p = 0; p < peakCount; ++p) {
            const float centre = stages.peaks()[p].input;
            if (peakEnergy(centre) < 1e-6f * loudest)
                continue;
            float lobe = kLobe;
            if (p > 0)
                lobe = std::min(lobe, 0.25f * (centre - stages.peaks()[p - 1].input));
            if (p + 1 < peakCount)
                lobe = std::min(lobe, 0.25f * (stages.peaks()[p + 1].input - centre));
            const float centreGain = lookup(gain, centre);
            for (int b = 0; b < kBands; ++b) {
                if (float(b) >= centre - lobe && float(b) <= centre + lobe)
                    held[b] = centreGain;
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            Row expected(kBands);
            for (int b = 0; b < kBands; ++b)
                expected[b] = energy[c][b] * held[b];
            QVERIFY(worstRelative(copyRow(stages.energy(c)), expected, kBands) < 1e-4);
        }
    }

    void forecast_data()
    {
        QTest::addColumn<bool>("formantsActive");
        QTest::addColumn<bool>("squeezed");
        QTest::newRow("plain") << false << false;
        QTest::newRow("formants active: divisor in raw terms") << true << false;
        QTest::newRow("squeezed map") << false << true;
        QTest::newRow("squeezed map, formants active") << true << true;
    }

    // Each band's forecast takes energy (times the map's slope) and input at its source, and
    // advances the last output by the input's phase change there.
    void forecast()
    {
        QFETCH(bool, formantsActive);
        QFETCH(bool, squeezed);
        fillInputs(stages, 31);
        for (int c = 0; c < kChannels; ++c)
            fillForecastState(stages, c);
        stages.trackEnergy(true);
        if (formantsActive) {
            ShiftSettings settings;
            settings.formantRatio = 1.2f;
            settings.formantRatioInverse = 1.0f / 1.2f;
            settings.formantBase = 0.04f;
            stages.formantStage(settings);
        }
        setSourceMap(stages, squeezed);

        std::vector<ForecastModel> before;
        for (int c = 0; c < kChannels; ++c)
            before.push_back(ForecastModel::before(stages, c));
        const Row source = copyRow(stages.source());
        const Row gradient = copyRow(stages.gradient());
        stages.locateSources();
        stages.forecast(formantsActive);

        for (int c = 0; c < kChannels; ++c) {
            const ForecastModel expected = before[c].after(source, gradient, formantsActive);
            QVERIFY(worstRelative(copyRow(stages.forecastEnergy(c)), expected.energy, kBands) < 1e-5);
            QVERIFY(worstRelative(complexRow(stages.forecastReal(c), stages.forecastImaginary(c)), expected.input,
                                  kBands)
                    < 1e-5);
            const double outputError =
                worstRelative(complexRow(stages.outputReal(c), stages.outputImaginary(c)), expected.output, kBands);
            QVERIFY2(outputError < 1e-4, qPrintable(QString::number(outputError)));
        }
    }

    void forecastOfEveryChannelCount_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("one") << 1;
        QTest::newRow("three: a pair, then one") << 3;
        QTest::newRow("four: two pairs") << 4;
    }

    // The channels' forecasts are taken in pairs: with any count, each channel's is its own.
    void forecastOfEveryChannelCount()
    {
        QFETCH(int, channels);
        ShiftStages several;
        several.configure(channels, kBands, kFftLength, kHop, kLobe);
        fillInputs(several, 31, false, channels);
        for (int c = 0; c < channels; ++c) {
            fillForecastState(several, c);
            // Channels with the same noise would hide one read in another's place.
            for (float *row : {several.inputReal(c), several.outputReal(c), several.previousImaginary(c)})
                for (int b = 0; b < kBands; ++b)
                    row[b] *= 1.0f + 0.3f * float(c);
        }
        several.trackEnergy(true);
        setSourceMap(several);
        std::vector<ForecastModel> before;
        for (int c = 0; c < channels; ++c)
            before.push_back(ForecastModel::before(several, c));
        const Row source = copyRow(several.source());
        const Row gradient = copyRow(several.gradient());
        several.locateSources();
        several.forecast(false);

        for (int c = 0; c < channels; ++c) {
            const ForecastModel expected = before[c].after(source, gradient, false);
            QVERIFY(worstRelative(copyRow(several.forecastEnergy(c)), expected.energy, kBands) < 1e-5);
            const double outputError = worstRelative(complexRow(several.outputReal(c), several.outputImaginary(c)),
                                                     expected.output, kBands);
            QVERIFY2(outputError < 1e-4, qPrintable(QString("channel %1: %2").arg(c).arg(outputError)));
        }
    }

    void forecastTurnsOutputsAsRotationWould_data()
    {
        forecast_data();
    }

    // The forecast that turns the outputs itself leaves every row as the rotation of all rows and
    // the forecast after it do, to the bit.
    void forecastTurnsOutputsAsRotationWould()
    {
        QFETCH(bool, formantsActive);
        QFETCH(bool, squeezed);
        ShiftStages turning;
        turning.configure(kChannels, kBands, kFftLength, kHop, kLobe);
        for (ShiftStages *each : {&stages, &turning}) {
            fillInputs(*each, 31);
            for (int c = 0; c < kChannels; ++c) {
                setRow(each->previousReal(c), noiseRow(40 + c, 2.0f));
                setRow(each->previousImaginary(c), noiseRow(42 + c, 2.0f));
                setRow(each->outputReal(c), noiseRow(44 + c, 1.0f));
                setRow(each->outputImaginary(c), noiseRow(46 + c, 1.0f));
            }
            each->trackEnergy(true);
            if (formantsActive) {
                ShiftSettings settings;
                settings.formantRatio = 1.2f;
                settings.formantRatioInverse = 1.0f / 1.2f;
                settings.formantBase = 0.04f;
                each->formantStage(settings);
            }
            setSourceMap(*each, squeezed);
            each->locateSources();
        }
        stages.rotate();
        stages.forecast(formantsActive);
        turning.rotate(true);
        turning.forecast(formantsActive, true);
        auto same = [](float *a, float *b) { return std::memcmp(a, b, kBands * sizeof(float)) == 0; };
        for (int c = 0; c < kChannels; ++c) {
            QVERIFY(same(stages.outputReal(c), turning.outputReal(c)));
            QVERIFY(same(stages.outputImaginary(c), turning.outputImaginary(c)));
            QVERIFY(same(stages.previousReal(c), turning.previousReal(c)));
            QVERIFY(same(stages.previousImaginary(c), turning.previousImaginary(c)));
            QVERIFY(same(stages.forecastEnergy(c), turning.forecastEnergy(c)));
        }
    }

    void prediction_data()
    {
        QTest::addColumn<float>("stretch");
        QTest::addColumn<bool>("quietAbove");
        QTest::addColumn<bool>("squeezed");
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<bool>("forecastFirst");
        QTest::addColumn<bool>("mapAfterForecast");
        QTest::newRow("unit steps") << 1.0f << false << false << false << false << false;
        QTest::newRow("unit steps, squeezed map") << 1.0f << false << true << false << false << false;
        QTest::newRow("fractional steps") << 1.6f << false << false << false << false << false;
        QTest::newRow("drawn steps (first block after a reset)") << float(kHop) << false << false << false << false << false;
        QTest::newRow("unit steps, upper bands fading into silence") << 1.0f << true << false << false << false << false;
        QTest::newRow("fractional steps, upper bands fading into silence") << 1.6f << true << false << false << false << false;
        // As a block runs them: the forecast first, which may take some of the prediction's terms.
        QTest::newRow("after the forecast, unit steps") << 1.0f << false << false << false << true << false;
        QTest::newRow("after the forecast, unit steps, squeezed map") << 1.0f << false << true << false << true << false;
        QTest::newRow("after the forecast, unit steps, parallel map") << 1.0f << false << false << true << true << false;
        QTest::newRow("after the forecast, fractional steps") << 1.6f << false << false << false << true << false;
        // The map moved after the forecast: its terms for the old one are not taken.
        QTest::newRow("after the forecast and a new map, unit steps") << 1.0f << false << false << false << true << true;
    }

    // Band by band upwards, each output phase is the sum of the bin's own forecast and its
    // neighbours' outputs one band and one long step away (below: this block's, above: the
    // forecast), each turned by the loudest channel's input relation across that distance; it
    // gets the forecast energy, and the other channel is locked to it.
    //
    // Fading into silence: above kFadeFrom every row falls by 6 dB a band to a floor, so that the
    // predictions there cross the shaping's floor band by band and then hold almost nothing (the
    // bands take their forecast input's phase). Within the silence two bands hold a prediction a
    // little above that floor, each from one term: kIsland from the band below, whose energy is
    // large (its output, taken from its forecast input, is then large too), through its own input
    // lookup one step below; kAboveOnly from its own forecast output alone. Each band's output is
    // checked against its own magnitude, not only against the loudest band's.
    void prediction()
    {
        QFETCH(float, stretch);
        QFETCH(bool, quietAbove);
        QFETCH(bool, squeezed);
        QFETCH(bool, parallel);
        QFETCH(bool, forecastFirst);
        QFETCH(bool, mapAfterForecast);
        constexpr int kFadeFrom = 40;
        constexpr int kIsland = 77;
        constexpr int kAboveOnly = 90;
        fillInputs(stages, 51);
        setSourceMap(stages, squeezed);
        for (int c = 0; c < kChannels; ++c) {
            setRow(stages.outputReal(c), noiseRow(60 + c, 1.0f));
            setRow(stages.outputImaginary(c), noiseRow(62 + c, 1.0f));
            setRow(stages.forecastReal(c), noiseRow(64 + c, 1.0f));
            setRow(stages.forecastImaginary(c), noiseRow(66 + c, 1.0f));
            Row energy = noiseRow(68 + c, 2.0f);
            for (float &value : energy)
                value = std::abs(value);
            setRow(stages.forecastEnergy(c), energy);
        }
        // Band 0 has nothing to predict from (its own, the next and the long-step output are 0):
        // it takes its forecast input's phase.
        for (int c = 0; c < kChannels; ++c) {
            for (const int b : {0, 1, kLongStep})
                stages.outputReal(c)[b] = stages.outputImaginary(c)[b] = 0.0f;
        }
        // Where the loudest channel's forecast input is 0, the other channel's locked output holds
        // nothing: it takes its own forecast input's phase.
        for (const int b : {7, kLongStep + 3}) {
            const int loudest = stages.forecastEnergy(1)[b] > stages.forecastEnergy(0)[b] ? 1 : 0;
            stages.forecastReal(loudest)[b] = stages.forecastImaginary(loudest)[b] = 0.0f;
        }

        if (quietAbove) {
            for (int c = 0; c < kChannels; ++c) {
                for (int b = kFadeFrom; b < kBands; ++b) {
                    const float gain = std::max(std::pow(10.0f, -0.3f * float(b - kFadeFrom)), 1e-9f);
                    for (float *row : {stages.outputReal(c), stages.outputImaginary(c), stages.forecastReal(c),
                                       stages.forecastImaginary(c)})
                        row[b] *= gain;
                    for (float *row : {stages.inputReal(c), stages.inputImaginary(c)})
                        row[b] *= b == kIsland ? 1.0f : gain;
                    stages.forecastEnergy(c)[b] *= gain * gain;
                }
                // The island: |prediction|² tens of times the floor, the long step's term far below it.
                stages.forecastEnergy(c)[kIsland - 1] = 1e6f;
                stages.forecastReal(c)[kIsland] = c == 0 ? 3e-7f : 2e-7f;
                stages.forecastImaginary(c)[kIsland] = c == 0 ? 2e-7f : -3e-7f;
                // Its own term alone: |prediction|² about 4 times the floor.
                stages.outputReal(c)[kAboveOnly] = 3.8f;
                stages.outputImaginary(c)[kAboveOnly] = 5.0f;
                stages.forecastReal(c)[kAboveOnly] = c == 0 ? 1e-4f : 0.0f;
                stages.forecastImaginary(c)[kAboveOnly] = c == 0 ? 0.0f : 1e-4f;
            }
            // Every lookup one step below band b reads halfway between inputs b - 1 and b.
            for (int b = 0; b < kBands; ++b)
                stages.source()[b] = float(b) + stretch - 0.5f;
        }

        if (parallel) {
            // A whole number of bands from each source to the next, below band 0 at first.
            for (int b = 0; b < kBands; ++b) {
                stages.source()[b] = float(b) - 2.7f;
                stages.gradient()[b] = 1.0f;
            }
        }
        if (forecastFirst) {
            // The forecast's rows come from the forecast: the model takes them as it left them.
            for (int c = 0; c < kChannels; ++c) {
                Row energy = noiseRow(70 + c, 2.0f);
                for (float &value : energy)
                    value = std::abs(value);
                setRow(stages.energy(c), energy);
                setRow(stages.previousReal(c), noiseRow(72 + c, 1.0f));
                setRow(stages.previousImaginary(c), noiseRow(74 + c, 1.0f));
            }
            stages.locateSources();
            stages.forecast(false);
            if (mapAfterForecast) {
                setSourceMap(stages, !squeezed);
                stages.locateSources();
            }
        }

        const Row source = copyRow(stages.source());
        std::vector<std::vector<Complex>> input, forecastInput, output;
        std::vector<Row> forecastEnergy;
        for (int c = 0; c < kChannels; ++c) {
            input.push_back(complexRow(stages.inputReal(c), stages.inputImaginary(c)));
            forecastInput.push_back(complexRow(stages.forecastReal(c), stages.forecastImaginary(c)));
            output.push_back(complexRow(stages.outputReal(c), stages.outputImaginary(c)));
            forecastEnergy.push_back(copyRow(stages.forecastEnergy(c)));
        }
        std::mt19937 stageDraws(1);
        if (!forecastFirst)
            stages.locateSources();
        stages.predict(stretch, stageDraws);

        std::mt19937 draws(1);
        const float t = std::max(stretch, 0.5f);
        const bool random = t > 2.0f;
        auto draw = [&] {
            const float u = float(draws() >> 8) * (1.0f / 16777216.0f);
            return (4.0f - t) + u * (t - (4.0f - t));
        };
        const int longStep = kLongStep;
        std::vector<bool> silent(kBands, false); // the loudest channel's prediction held almost nothing
        for (int b = 0; b < kBands; ++b) {
            const int m = forecastEnergy[1][b] > forecastEnergy[0][b] ? 1 : 0;
            auto &o = output[m];
            const auto &f = forecastInput[m];
            auto in = [&](float x) { return lookup(input[m], x); };
            Complex phase = o[b] * (f[b] * std::conj(f[b]));
            if (b > 0) {
                const float step = random ? draw() : t;
                phase += o[b - 1] * (f[b] * std::conj(in(source[b] - step)));
                if (b >= longStep)
                    phase += o[b - longStep] * (f[b] * std::conj(in(source[b] - float(longStep) * step)));
            }
            if (b < kBands - 1) {
                const float step = random ? draw() : t;
                phase += o[b + 1] * std::conj(f[b + 1] * std::conj(in(source[b + 1] - step)));
                if (b < kBands - longStep)
                    phase += o[b + longStep]
                             * std::conj(f[b + longStep] * std::conj(in(source[b + longStep] - float(longStep) * step)));
            }
            silent[b] = std::norm(phase) <= 1e-15f;
            o[b] = shape(phase, forecastEnergy[m][b], f[b]);
            const int j = 1 - m;
            output[j][b] = shape(o[b] * (forecastInput[j][b] * std::conj(f[b])), forecastEnergy[j][b], forecastInput[j][b]);
        }
        for (int c = 0; c < kChannels; ++c) {
            const auto actual = complexRow(stages.outputReal(c), stages.outputImaginary(c));
            const double error = worstRelative(actual, output[c], kBands);
            QVERIFY2(error < 1e-4, qPrintable(QStringLiteral("channel %1: %2").arg(c).arg(error)));
            QVERIFY(std::abs(std::abs(actual[0]) - std::sqrt(forecastEnergy[c][0])) < 1e-5f);
            for (int b = 0; b < kBands; ++b) {
                const double bandError = std::abs(actual[b] - output[c][b]);
                QVERIFY2(bandError <= 1e-3 * std::max(double(std::abs(output[c][b])), 1e-30),
                         qPrintable(QStringLiteral("channel %1, band %2: %3 against %4")
                                        .arg(c)
                                        .arg(b)
                                        .arg(bandError)
                                        .arg(std::abs(output[c][b]))));
            }
        }
        if (quietAbove) {
            // What the row is for: silent predictions above the fade, and the island after one.
            QVERIFY(std::count(silent.begin() + kFadeFrom, silent.end(), true) >= 20);
            QVERIFY(silent[kIsland - 1] && !silent[kIsland]);
            QVERIFY(silent[kAboveOnly - 1] && !silent[kAboveOnly]);
        }
    }
};

} // namespace test_spectral_shift_stages

QTEST_APPLESS_MAIN(test_spectral_shift_stages::TestSpectralShiftStages)
#include "test_spectral_shift_stages.moc"
