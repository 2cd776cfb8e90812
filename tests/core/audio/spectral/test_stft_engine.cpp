/*
 * Tests the short-time Fourier engine against references worked out in the tests themselves. Every
 * test sets up its engine through one helper, then looks at its state (transform length, window,
 * overlap weights), at one analysed spectrum, or at the signal that comes out when analysis and
 * synthesis run back to back with the spectra untouched. The checks support each other: the unit
 * window energy per hop residue is what lets overlapping frames add up to the input again, delayed
 * by one frame length.
 */
#include "core/audio/spectral/shifter/stft_engine.h"
#include "spectral_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace test_stft_engine {

using namespace zolv::audio;

namespace {

// Fraction of the full overlap weight that a reset puts into the ring. resetPrefillsWeights scales
// its expected sums by the same constant.
constexpr float kPrefill = 0.1f;

// Drives the engine the way the shifter does with one frame in and one out per call: a block
// (analysis and identity resynthesis of every channel) every hop, one output frame read, then the
// input frame written.
std::vector<std::vector<float>> resynthesise(StftEngine &engine,
                                             const std::vector<std::vector<float>> &input)
{
    const std::size_t channels = input.size();
    const std::size_t frames = input.front().size();
    std::vector<std::vector<float>> output(channels, std::vector<float>(frames));
    for (std::size_t t = 0; t < frames; ++t) {
        // A block also runs at t = 0, before any input exists, and the block at t sees input only
        // up to t - 1. With a frame length L its frame covers t - L to t - 1 and its first output
        // sample is read at t, which makes the delay exactly L frames.
        if (t % engine.hop() == 0) {
            for (std::size_t c = 0; c < channels; ++c)
                engine.analysisStep(c, 0);
            for (std::size_t c = 0; c < channels; ++c)
                engine.synthesisStep(c);
        }
        // All channels are read before the one advanceOutput call, which takes no channel and so
        // moves the position for all of them. The input side works the same way: write every
        // channel, then move once.
        for (std::size_t c = 0; c < channels; ++c)
            output[c][t] = engine.readOutput(c);
        engine.advanceOutput(1);
        for (std::size_t c = 0; c < channels; ++c)
            engine.writeInput(c, &input[c][t], 1);
        engine.moveInput(1);
    }
    return output;
}

void configure(StftEngine &engine, std::size_t channels, std::size_t frameLength, std::size_t hop)
{
    engine.configure(channels, channels, frameLength, hop + 1);
    // The window has to be set before the reset, because the prefilled overlap weights are sums of
    // squared window values.
    engine.setWindow(hop);
    engine.reset(kPrefill);
}

// I0 by its series, stopping at the first term not above 1e-4 (that term is left out). Checked
// against the library's Bessel function where the truncation is negligible.
double seriesI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1;; ++m) {
        // Term m is (x/2)^(2m) / (m!)², obtained from the term before it. For x = 2 the terms are
        // 1, 0.25, 0.0278 and 0.0017; the next, 0.00007, ends the loop and the sum is 2.2795. For
        // large x the terms first grow and stay above 1 until they shrink again, so the loop
        // cannot stop on the way up.
        term = term * x * x / (4.0 * m * m);
        if (term <= 1e-4)
            return sum;
        sum += term;
    }
}

// The Kaiser window before the reconstruction scaling.
std::vector<double> kaiserReference(std::size_t length, double beta)
{
    std::vector<double> window(length);
    for (std::size_t i = 0; i < length; ++i) {
        // r runs from -1 towards 1 and is 0 exactly at i = length / 2, rounded down: for 1344 at i
        // = 672, for 1235 at i = 617 because (1234 + 1) / 1235 = 1. The odd term centres odd
        // lengths; even lengths start at r = -1 and stop one step short of 1. r never leaves [-1,
        // 1], so the root below stays real.
        const double r = double(2 * i + length % 2) / double(length) - 1.0;
        window[i] = seriesI0(beta * std::sqrt(1.0 - r * r)) / seriesI0(beta);
    }
    return window;
}

} // namespace

class TestStftEngine : public QObject {
    Q_OBJECT

private slots:
    void geometry_data()
    {
        QTest::addColumn<qulonglong>("frameLength");
        QTest::addColumn<qulonglong>("hop");
        QTest::addColumn<qulonglong>("fftLength");
        QTest::addColumn<double>("beta");
        QTest::addColumn<qulonglong>("peak");
        // The transform is longer than the frame where needed and not always a power of two: 1536
        // is 3 · 512 and 1280 is 5 · 256, so the rows cover both odd factors. The peak is half the
        // frame length, rounded down.
        QTest::newRow("transform 48 kHz") << 1344ull << 48ull << 1536ull << 43.883 << 672ull;
        QTest::newRow("changer 48 kHz") << 1536ull << 48ull << 1536ull << 50.177 << 768ull;
        // A beta of 0 marks a row whose beta is not compared.
        QTest::newRow("transform 44.1 kHz") << 1235ull << 44ull << 1280ull << 0.0 << 617ull;
        QTest::newRow("changer 44.1 kHz") << 1411ull << 44ull << 1536ull << 0.0 << 705ull;
    }

    void geometry()
    {
        QFETCH(qulonglong, frameLength);
        QFETCH(qulonglong, hop);
        QFETCH(qulonglong, fftLength);
        QFETCH(double, beta);
        QFETCH(qulonglong, peak);
        StftEngine engine;
        configure(engine, 2, frameLength, hop);
        QCOMPARE(qulonglong(engine.fftLength()), fftLength);
        // Bands sit at k + ½, so a real frame has no separate zero or Nyquist band and half the
        // transform length describes it fully: 768 bands for 1536.
        QCOMPARE(qulonglong(engine.bands()), fftLength / 2);
        QCOMPARE(qulonglong(engine.analysisPeak()), peak);
        QCOMPARE(qulonglong(engine.synthesisPeak()), peak);
        if (beta > 0.0)
            QVERIFY(std::abs(engine.kaiserBeta() - beta) < 5e-4);
    }

    void windowIsScaledKaiser_data()
    {
        QTest::addColumn<qulonglong>("frameLength");
        QTest::addColumn<qulonglong>("hop");
        QTest::newRow("1344/48") << 1344ull << 48ull;
        QTest::newRow("1235/44 (odd length)") << 1235ull << 44ull;
        QTest::newRow("64/32 (low overlap)") << 64ull << 32ull;
    }

    void windowIsScaledKaiser()
    {
        QFETCH(qulonglong, frameLength);
        QFETCH(qulonglong, hop);
        StftEngine engine;
        configure(engine, 1, frameLength, hop);
        const std::vector<float> &window = engine.analysisWindow();
        // Both windows are the same, so a sample passing through analysis and synthesis is
        // multiplied by the square of the window. That is why the energies below, not the plain
        // sums, have to be 1.
        QCOMPARE(engine.synthesisWindow(), window);

        // β from the overlap, then each residue class scaled to unit energy.
        const double overlap = double(frameLength) / double(hop);
        // For 64/32 the overlap is 2, giving 2 + 8/25 + 0.25 = 2.57 and a beta of about 2.535. The
        // last term acts only below an overlap of 3, and the lower bound of 2 keeps the root below
        // from going negative.
        const double shaped = std::max(
            2.0, overlap + 8.0 / std::pow(overlap + 3.0, 2) + 0.25 * std::max(0.0, 3.0 - overlap));
        const double beta = std::numbers::pi * std::sqrt(shaped * shaped / 4.0 - 1.0);
        QVERIFY(std::abs(engine.kaiserBeta() - beta) < 1e-12);
        QVERIFY(std::abs(seriesI0(beta) / std::cyl_bessel_i(0.0, beta) - 1.0) < 1e-4);
        const std::vector<double> kaiser = kaiserReference(frameLength, beta);
        // Frames start one hop apart, so the window samples i, i + hop, i + 2·hop and so on all
        // meet at one output position. The classes need not be equally long: 1235 = 28 · 44 + 3,
        // so residues 0 to 2 have 29 samples and the others 28.
        for (std::size_t residue = 0; residue < hop; ++residue) {
            double reference = 0.0;
            double actual = 0.0;
            for (std::size_t i = residue; i < frameLength; i += hop) {
                reference += kaiser[i] * kaiser[i];
                actual += double(window[i]) * double(window[i]);
            }
            QVERIFY(std::abs(actual - 1.0) < 1e-6);
            for (std::size_t i = residue; i < frameLength; i += hop) {
                const double expected = kaiser[i] / std::sqrt(reference);
                QVERIFY2(std::abs(window[i] - expected) < 1e-6 * std::max(1.0, expected),
                         qPrintable(QStringLiteral("i=%1 %2 vs %3").arg(i).arg(window[i]).arg(expected)));
            }
        }
    }

    void resetPrefillsWeights()
    {
        constexpr std::size_t frameLength = 1344;
        constexpr std::size_t hop = 48;
        StftEngine engine;
        configure(engine, 2, frameLength, hop);
        const std::vector<float> &window = engine.analysisWindow();
        const std::vector<float> &weights = engine.overlapWeights();
        const float n = float(engine.fftLength());
        // The first hop of the ring was advanced past; the rest holds a tenth of the weight of the
        // frames that would have started at or before position 0.
        for (std::size_t i = 0; i < frameLength; ++i) {
            if (i < hop) {
                // Float QCOMPARE is relative, so a weight of exactly 0 would fail here; the tiny
                // floor has to be present.
                QCOMPARE(weights[i], 1e-30f);
                continue;
            }
            double expected = 0.0;
            // A frame that started m hops before position 0 covers position i with its window
            // sample i + m·hop. At i = 48 that gives 27 terms, at i = 1343 just one, so the
            // weights thin out towards the end of the ring.
            for (std::size_t j = i; j < frameLength; j += hop)
                expected += double(n) * window[j] * window[j];
            expected = expected * kPrefill + 1e-30;
            QVERIFY2(std::abs(weights[i] - expected) < 1e-5 * expected,
                     qPrintable(QStringLiteral("i=%1 %2 vs %3").arg(i).arg(weights[i]).arg(expected)));
        }
    }

    void silenceAfterResetIsExactlyZero()
    {
        StftEngine engine;
        configure(engine, 2, 1344, 48);
        const std::vector<std::vector<float>> silence(2, std::vector<float>(3000, 0.0f));
        for (const auto &channel : resynthesise(engine, silence)) {
            // QCOMPARE's relative tolerance vanishes against 0, so even a tiny residue fails. 3000
            // frames are more than twice the frame length, which covers the start as well as the
            // steady state.
            for (float sample : channel)
                QCOMPARE(sample, 0.0f);
        }
    }

    // The analysed spectrum is the half-bin transform of the windowed frame with its time origin
    // at the window peak: X[k] = Σ w[i]·x[i]·exp(-2πi·(k + ½)·(i - peak)/N). Samples before the
    // peak land at the end of the buffer with their sign flipped; a wrong wrap or sign would still
    // resynthesise exactly, so the spectrum itself is checked.
    void analysisIsPeakCentredSpectrum_data()
    {
        QTest::addColumn<qulonglong>("frameLength");
        QTest::addColumn<qulonglong>("hop");
        QTest::newRow("transform 48 kHz") << 1344ull << 48ull;
        QTest::newRow("transform 44.1 kHz (outer 5)") << 1235ull << 44ull;
    }

    void analysisIsPeakCentredSpectrum()
    {
        QFETCH(qulonglong, frameLength);
        QFETCH(qulonglong, hop);
        StftEngine engine;
        configure(engine, 1, frameLength, hop);
        const std::size_t frames = 3 * frameLength;
        const std::vector<float> input = spectral_test::noise(frames, 5);
        for (std::size_t t = 0; t < frames; ++t) {
            engine.writeInput(0, &input[t], 1);
            engine.moveInput(1);
        }
        const std::size_t n = engine.fftLength();
        const double peak = double(engine.analysisPeak());
        const std::vector<float> &window = engine.analysisWindow();
        for (std::size_t past : {std::size_t(0), std::size_t(hop)}) {
            engine.analysisStep(0, past);
            // past counts frames back from the newest input. For 1344/48 and past = 48 the
            // analysed frame starts at 4032 - 48 - 1344 = 2640 and ends 48 samples before the
            // newest one.
            const std::size_t first = frames - past - frameLength;
            std::vector<std::complex<double>> expected(engine.bands());
            double largest = 0.0;
            for (std::size_t k = 0; k < engine.bands(); ++k) {
                for (std::size_t i = 0; i < frameLength; ++i) {
                    // The divisor is the transform length, not the frame length; the frame is
                    // padded with zeros up to it.
                    const double phase = -2.0 * std::numbers::pi * (double(k) + 0.5) * (double(i) - peak) / double(n);
                    expected[k] += double(window[i]) * double(input[first + i]) * std::polar(1.0, phase);
                }
                largest = std::max(largest, std::abs(expected[k]));
            }
            double worst = 0.0;
            for (std::size_t k = 0; k < engine.bands(); ++k) {
                const std::complex<double> actual(engine.spectrum(0)[k]);
                worst = std::max(worst, std::abs(actual - expected[k]));
            }
            // The error is measured against the strongest band, since single bands of a noise
            // spectrum can be close to 0 and would make a relative error per band meaningless.
            QVERIFY2(worst < 1e-4 * largest,
                     qPrintable(QStringLiteral("past %1: %2 of %3").arg(past).arg(worst).arg(largest)));
        }
    }

    void identityResynthesisDelaysByFrameLength_data()
    {
        QTest::addColumn<qulonglong>("frameLength");
        QTest::addColumn<qulonglong>("hop");
        QTest::newRow("transform 48 kHz") << 1344ull << 48ull;
        QTest::newRow("changer 48 kHz") << 1536ull << 48ull;
        QTest::newRow("transform 44.1 kHz (outer 5)") << 1235ull << 44ull;
        QTest::newRow("changer 44.1 kHz") << 1411ull << 44ull;
    }

    void identityResynthesisDelaysByFrameLength()
    {
        QFETCH(qulonglong, frameLength);
        QFETCH(qulonglong, hop);
        StftEngine engine;
        configure(engine, 2, frameLength, hop);
        const std::size_t frames = 4 * frameLength;
        // The channels carry different noise, so swapping or mixing them cannot pass.
        const std::vector<std::vector<float>> input{spectral_test::noise(frames, 1),
                                                    spectral_test::noise(frames, 2, 0.25f)};
        // Run twice: a reset must bring back the same start.
        for (int run = 0; run < 2; ++run) {
            // The second run starts with the noise of the first still in the engine; anything the
            // reset left behind would break the silence check at the end of the loop.
            engine.reset(kPrefill);
            const auto output = resynthesise(engine, input);
            for (std::size_t c = 0; c < 2; ++c) {
                // For 1344 the first comparison is output 2688 against input 1344. Nothing is
                // asserted between one and two frame lengths.
                for (std::size_t t = 2 * frameLength; t < frames; ++t) {
                    QVERIFY2(std::abs(output[c][t] - input[c][t - frameLength]) < 2e-5f,
                             qPrintable(QStringLiteral("c=%1 t=%2: %3 vs %4")
                                            .arg(c).arg(t).arg(output[c][t])
                                            .arg(input[c][t - frameLength])));
                }
                // Before the input arrives (one frame length of delay) the output stays silent,
                // up to the rounding of the transforms.
                for (std::size_t t = 0; t < frameLength; ++t)
                    QVERIFY(std::abs(output[c][t]) < 2e-5f);
            }
        }
    }
};

} // namespace test_stft_engine

// The tests need no application object. The moc file has to be included because the Q_OBJECT class
// is declared in a source file, not in a header.
QTEST_APPLESS_MAIN(test_stft_engine::TestStftEngine)
#include "test_stft_engine.moc"
