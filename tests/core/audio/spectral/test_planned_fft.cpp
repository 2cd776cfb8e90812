/*
 * Tests the planned transforms against direct sums in double precision, on seeded noise that is
 * the same in each run. The complex transform is driven step by step through runPlanned, while the
 * real ones are called whole. Errors against a reference are judged relative to its largest
 * magnitude, and round trips expect the signal back multiplied by the length, since neither
 * direction scales. The lengths come partly from fixed lists and partly from asking the short-time
 * engine what it plans, so a change in its frame sizes changes the tested rows too.
 */
#include "core/audio/spectral/fft/plain_real_fft.h"
#include "core/audio/spectral/fft/planned_fft.h"
#include "core/audio/spectral/fft/real_planned_fft.h"
#include "core/audio/spectral/shifter/stft_engine.h"
#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/voice/voice_dsp_math.h"
#include "spectral_test_support.h"

#include <set>

#include <QTest>

namespace test_planned_fft {

using namespace zolv::audio;
using spectral_test::ComplexDouble;

namespace {

// Single-precision accuracy relative to the spectrum's peak.
constexpr double kTolerance = 2e-6;

// Real and imaginary parts in separate arrays, as the steps of PlannedFft take them. Both must
// have the same length, because the helpers size everything from the real part.
struct ComplexSignal {
    std::vector<float> real;
    std::vector<float> imaginary;
};

ComplexSignal complexNoise(std::size_t length, std::uint32_t seed)
{
    // A second seed gives the imaginary part its own values, so swapped or mixed parts cannot go
    // unnoticed.
    return {spectral_test::noise(length, seed), spectral_test::noise(length, seed + 1000)};
}

std::vector<ComplexDouble> toDouble(const ComplexSignal &signal)
{
    std::vector<ComplexDouble> values(signal.real.size());
    for (std::size_t n = 0; n < values.size(); ++n)
        values[n] = {signal.real[n], signal.imaginary[n]};
    return values;
}

std::vector<ComplexDouble> toDouble(const std::vector<float> &signal)
{
    // Builds from the iterator range: each float becomes a real part with a zero imaginary part.
    return {signal.begin(), signal.end()};
}

// Runs the steps in ascending order, each with the same input and output buffers, and returns the
// output after the last. A plan of length 0 has no steps and gives an empty signal.
ComplexSignal runPlanned(PlannedFft &fft, const ComplexSignal &input, FftDirection direction)
{
    ComplexSignal output{std::vector<float>(input.real.size()), std::vector<float>(input.real.size())};
    for (std::size_t step = 0; step < fft.stepCount(); ++step) {
        if (direction == FftDirection::Forward)
            fft.forwardStep(step, input.real.data(), input.imaginary.data(), output.real.data(),
                            output.imaginary.data());
        else
            fft.inverseStep(step, input.real.data(), input.imaginary.data(), output.real.data(),
                            output.imaginary.data());
    }
    return output;
}

std::vector<std::complex<float>> toComplex(const ComplexSignal &signal)
{
    std::vector<std::complex<float>> values(signal.real.size());
    for (std::size_t n = 0; n < values.size(); ++n)
        values[n] = {signal.real[n], signal.imaginary[n]};
    return values;
}

// y[n] = Σ_k 2·Re(X[k]·exp(+2πi·(k + ½)·n/N)) in double precision.
std::vector<double> halfBinSynthesis(const std::vector<std::complex<float>> &spectrum, std::size_t length)
{
    // The table advances by half a bin, so the half-bin phases fall exactly on its entries.
    const std::vector<ComplexDouble> rotations = spectral_test::halfStepRotations(length, 1.0);
    std::vector<double> signal(length);
    for (std::size_t n = 0; n < length; ++n) {
        double sum = 0.0;
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            const ComplexDouble bin(spectrum[k].real(), spectrum[k].imag());
            // The index is reduced modulo 2N in integers, so no phase error grows with n. For N =
            // 12, k = 1 and n = 10 it is 30 mod 24 = 6, a quarter turn. Twice the real part stands
            // for the bin and its conjugate partner.
            sum += 2.0 * (bin * rotations[(2 * k + 1) * n % (2 * length)]).real();
        }
        signal[n] = sum;
    }
    return signal;
}

// Every transform length the short-time Fourier engine plans for the spectral processors' frames:
// from the voice transform's at the lowest rate to the voice changer's at the highest.
std::set<qulonglong> engineLengths()
{
    using namespace spectral;
    // A set, because many neighbouring frame lengths round up to the same transform length.
    std::set<qulonglong> lengths;
    StftEngine engine;
    // Walks through each whole frame length between the two limits, not just those of the common
    // sample rates.
    for (int frame = framesForMilliseconds(kTransformFrameMilliseconds, kTransformMinSampleRate);
         frame <= framesForMilliseconds(kChangerFrameMilliseconds, kTransformMaxSampleRate); ++frame) {
        engine.configure(1, 1, std::size_t(frame), 0);
        lengths.insert(engine.fftLength());
    }
    return lengths;
}

// Only the half-bin transform has an inverse: the plain one is for spectrum analysis.
template<typename Fft>
concept HasInverse = requires(Fft fft, const std::complex<float> *spectrum, float *signal) {
    fft.inverse(spectrum, signal);
    fft.inverseStep(0, spectrum, signal);
};
// Checked at compile time, so a breach stops the build. The negated half holds as soon as one of
// the two inverse calls is missing.
static_assert(HasInverse<RealPlannedFft> && !HasInverse<PlainRealFft>);

} // namespace

// Each slot with a _data partner runs once per row of that table. Lengths travel as qulonglong
// because QFETCH needs the column's exact type and QCOMPARE wants the same type on both sides,
// hence the casts around std::size_t results.
class TestPlannedFft : public QObject {
    Q_OBJECT

private slots:
    void fastLength_data()
    {
        QTest::addColumn<qulonglong>("request");
        QTest::addColumn<qulonglong>("expected");
        // The smallest requests come back unchanged, including 0, which stands for an empty
        // transform.
        QTest::newRow("0") << 0ull << 0ull;
        QTest::newRow("1") << 1ull << 1ull;
        QTest::newRow("2") << 2ull << 2ull;
        QTest::newRow("7") << 7ull << 8ull;
        QTest::newRow("17") << 17ull << 32ull;
        QTest::newRow("100 (7x16 becomes 8x16)") << 100ull << 128ull;
        QTest::newRow("200") << 200ull << 256ull;
        // Odd factors pay off from here: 320 is 5 × 64 and 384 is 3 × 128, both shorter than the
        // next power of two, 512.
        QTest::newRow("309") << 309ull << 320ull;
        QTest::newRow("336") << 336ull << 384ull;
        // A length that is already fast must map to itself.
        QTest::newRow("384") << 384ull << 384ull;
        QTest::newRow("353") << 353ull << 384ull;
    }

    void fastLength()
    {
        QFETCH(qulonglong, request);
        QFETCH(qulonglong, expected);
        QCOMPARE(qulonglong(RealPlannedFft::fastLength(request)), expected);
    }

    void splitsLengthIntoPlan_data()
    {
        QTest::addColumn<qulonglong>("length");
        QTest::addColumn<qulonglong>("inner");
        QTest::addColumn<qulonglong>("outer");
        QTest::addColumn<qulonglong>("steps");
        // An interleave comes first and the butterflies last. Between them 768 has three steps, as
        // many as its outer factor, and 640 has six, one more than its outer factor.
        QTest::newRow("768 (twiddles within the butterflies)") << 768ull << 256ull << 3ull << 5ull;
        QTest::newRow("640") << 640ull << 128ull << 5ull << 8ull;
        QTest::newRow("1024 pass-through") << 1024ull << 1024ull << 1ull << 1ull;
        QTest::newRow("0 empty") << 0ull << 0ull << 0ull << 0ull;
    }

    void splitsLengthIntoPlan()
    {
        QFETCH(qulonglong, length);
        QFETCH(qulonglong, inner);
        QFETCH(qulonglong, outer);
        QFETCH(qulonglong, steps);
        const PlannedFft fft(length);
        QCOMPARE(qulonglong(fft.inner()), inner);
        QCOMPARE(qulonglong(fft.outer()), outer);
        QCOMPARE(qulonglong(fft.stepCount()), steps);
        // Pass-through and empty plans have an outer factor of 1 or 0 and too few steps for the
        // index 2 used below.
        if (outer > 1) {
            QCOMPARE(fft.plan().front().kind, PlannedFft::StepKind::Interleave);
            QCOMPARE(fft.plan()[2].kind, PlannedFft::StepKind::FurtherInnerTransform);
            // The second inner transform begins one inner length into the data, at 256 for 768.
            QCOMPARE(qulonglong(fft.plan()[2].offset), inner);
            QCOMPARE(fft.plan().back().kind, PlannedFft::StepKind::FinalButterflies);
        }
    }

    void complexMatchesDirectTransform_data()
    {
        QTest::addColumn<qulonglong>("length");
        QTest::addColumn<bool>("inverse");
        // Besides powers of two and multiples by 3 and 5, the odd length 7 is included. The set
        // drops lengths that the engine's halves repeat.
        std::set<qulonglong> lengths{1ull, 2ull, 4ull, 8ull, 32ull, 512ull, 640ull, 768ull, 1024ull, 1536ull,
                                     144ull /* outer 9: direct butterflies */, 7ull};
        // The complex plans inside the engine's real transforms.
        for (const qulonglong length : engineLengths())
            lengths.insert(length / 2);
        for (const qulonglong length : lengths) {
            QTest::addRow("%llu forward", length) << length << false;
            QTest::addRow("%llu inverse", length) << length << true;
        }
    }

    void complexMatchesDirectTransform()
    {
        QFETCH(qulonglong, length);
        QFETCH(bool, inverse);
        PlannedFft fft(length);
        const ComplexSignal input = complexNoise(length, 7);
        const ComplexSignal output =
            runPlanned(fft, input, inverse ? FftDirection::Inverse : FftDirection::Forward);
        // The sign of the exponent is the only difference between the two directions; the
        // reference is not scaled in either.
        const auto reference =
            spectral_test::directTransform(toDouble(input), length, 0.0, inverse ? 1.0 : -1.0);
        QVERIFY2(spectral_test::relativeError(toComplex(output), reference) < kTolerance,
                 qPrintable(QString::number(spectral_test::relativeError(toComplex(output), reference))));
    }

    void complexRoundTripScalesByLength_data()
    {
        QTest::addColumn<qulonglong>("length");
        for (const qulonglong length : {512ull, 640ull, 768ull, 1024ull})
            QTest::addRow("%llu", length) << length;
    }

    void complexRoundTripScalesByLength()
    {
        QFETCH(qulonglong, length);
        PlannedFft fft(length);
        const ComplexSignal input = complexNoise(length, 11);
        const ComplexSignal spectrum = runPlanned(fft, input, FftDirection::Forward);
        const ComplexSignal back = runPlanned(fft, spectrum, FftDirection::Inverse);
        for (std::size_t n = 0; n < length; ++n) {
            // Forward and inverse together multiply by the length, so the allowed error grows with
            // it: about 0.01 for 1024, where values reach 1024.
            QVERIFY(std::abs(back.real[n] - float(length) * input.real[n]) < 1e-5f * float(length));
            QVERIFY(std::abs(back.imaginary[n] - float(length) * input.imaginary[n])
                    < 1e-5f * float(length));
        }
    }

    void resizeReplacesPlan()
    {
        // Goes from a plan of five steps to one of a single step, so anything kept from the old
        // plan would show in the step count or the spectrum.
        PlannedFft fft(768);
        fft.resize(1024);
        QCOMPARE(qulonglong(fft.stepCount()), 1ull);
        const ComplexSignal input = complexNoise(1024, 3);
        const ComplexSignal output = runPlanned(fft, input, FftDirection::Forward);
        QVERIFY(spectral_test::relativeError(toComplex(output),
                                             spectral_test::directTransform(toDouble(input), 1024,
                                                                            0.0, -1.0))
                < kTolerance);
    }

    void halfBinMatchesDirectTransform_data()
    {
        QTest::addColumn<qulonglong>("length");
        // The spectrum in split halves (real parts, imaginary parts) instead of complex values.
        QTest::addColumn<bool>("splitHalves");
        std::set<qulonglong> lengths = engineLengths();
        // A short length whose half, 6, is 2 × 3.
        lengths.insert(12ull);
        for (const qulonglong length : lengths) {
            // The real transform works through a complex plan of half its length, so that plan's
            // outer factor labels the row.
            const qulonglong outer = PlannedFft(length / 2).outer();
            QTest::addRow("%llu (outer %llu)", length, outer) << length << false;
            QTest::addRow("%llu (outer %llu), split halves", length, outer) << length << true;
        }
    }

    void halfBinMatchesDirectTransform()
    {
        QFETCH(qulonglong, length);
        QFETCH(bool, splitHalves);
        RealPlannedFft fft;
        fft.resize(length);
        // Two steps come on top of the complex plan: length 1536 runs the five steps of 768 and
        // then has seven in all.
        QCOMPARE(qulonglong(fft.stepCount()), qulonglong(PlannedFft(length / 2).stepCount() + 2));
        const std::vector<float> signal = spectral_test::noise(length, 5);
        std::vector<std::complex<float>> spectrum(length / 2);
        if (splitHalves) {
            // The fill value makes a bin that forward leaves unwritten differ from the reference.
            std::vector<float> real(length / 2, -7.0f), imaginary(length / 2, -7.0f);
            fft.forward(signal.data(), real.data(), imaginary.data());
            for (std::size_t k = 0; k < spectrum.size(); ++k)
                spectrum[k] = {real[k], imaginary[k]};
        } else {
            fft.forward(signal.data(), spectrum.data());
        }
        // Half the length in bins is enough: for a real signal, bin N - 1 - k is the conjugate of
        // bin k. With the half-bin offset there is no separate DC or Nyquist bin to store.
        const auto reference = spectral_test::directTransform(toDouble(signal), length / 2, 0.5, -1.0);
        QVERIFY(spectral_test::relativeError(spectrum, reference) < kTolerance);

        // The inverse is y[n] = Σ 2·Re(X[k]·exp(+2πi·(k + ½)·n/N)); checked on an arbitrary spectrum.
        const std::vector<float> re = spectral_test::noise(length / 2, 21);
        const std::vector<float> im = spectral_test::noise(length / 2, 22);
        // A spectrum that does not come from forward exposes an inverse error that a matching
        // forward error would cancel in a round trip.
        std::vector<std::complex<float>> arbitrary(length / 2);
        for (std::size_t k = 0; k < arbitrary.size(); ++k)
            arbitrary[k] = {re[k], im[k]};
        std::vector<float> synthesised(length);
        if (splitHalves)
            fft.inverse(re.data(), im.data(), synthesised.data());
        else
            fft.inverse(arbitrary.data(), synthesised.data());
        const std::vector<double> expected = halfBinSynthesis(arbitrary, length);
        double worst = 0.0;
        double scale = 0.0;
        for (std::size_t n = 0; n < length; ++n) {
            worst = std::max(worst, std::abs(expected[n] - synthesised[n]));
            scale = std::max(scale, std::abs(expected[n]));
        }
        // The worst error is set against the largest expected sample, so samples near zero do not
        // inflate it.
        QVERIFY2(worst / scale < kTolerance, qPrintable(QString::number(worst / scale)));
    }

    void halfBinImpulseGivesOnes()
    {
        RealPlannedFft fft;
        fft.resize(1536);
        std::vector<float> impulse(1536, 0.0f);
        // At n = 0 each exponential is 1, so a unit impulse there must give 1 + 0i in each bin.
        // This also pins the forward scale at one.
        impulse[0] = 1.0f;
        std::vector<std::complex<float>> spectrum(768);
        fft.forward(impulse.data(), spectrum.data());
        for (const auto &bin : spectrum) {
            QVERIFY(std::abs(bin.real() - 1.0f) < 1e-6f);
            QVERIFY(std::abs(bin.imag()) < 1e-6f);
        }
    }

    void halfBinRoundTripScalesByLength_data()
    {
        QTest::addColumn<qulonglong>("length");
        // The two lengths cover both odd factors: half of 1280 is 640, or 5 × 128, and half of
        // 1536 is 768, or 3 × 256.
        QTest::newRow("1280") << 1280ull;
        QTest::newRow("1536") << 1536ull;
    }

    void halfBinRoundTripScalesByLength()
    {
        QFETCH(qulonglong, length);
        RealPlannedFft fft;
        fft.resize(length);
        const std::vector<float> signal = spectral_test::noise(length, 9);
        std::vector<std::complex<float>> spectrum(length / 2);
        std::vector<float> back(length);
        fft.forward(signal.data(), spectrum.data());
        fft.inverse(spectrum.data(), back.data());
        for (std::size_t n = 0; n < length; ++n)
            QVERIFY(std::abs(back[n] - float(length) * signal[n]) < 2e-5f * float(length));
    }

    void plainMatchesDirectTransform()
    {
        constexpr std::size_t length = 2048;
        PlainRealFft fft;
        fft.resize(length);
        const std::vector<float> signal = spectral_test::noise(length, 13);
        std::vector<std::complex<float>> spectrum(length / 2);
        fft.forward(signal.data(), spectrum.data());
        // One bin more than the transform returns, to obtain the Nyquist value. For a real signal
        // DC and Nyquist are both real, so the transform packs them into bin 0 as its real and
        // imaginary parts.
        auto reference = spectral_test::directTransform(toDouble(signal), length / 2 + 1, 0.0, -1.0);
        const double dc = reference[0].real();
        const double nyquist = reference[length / 2].real();
        // Measured against a neighbouring bin, because the DC of noise can itself be close to
        // zero.
        QVERIFY(std::abs(spectrum[0].real() - dc) < kTolerance * std::abs(reference[1]) * 10);
        QVERIFY(std::abs(spectrum[0].imag() - nyquist) < kTolerance * std::abs(reference[1]) * 10);
        // The Nyquist bin must go before the comparison: relativeError loops over the reference's
        // size, and 1025 entries would read past the 1024 of the spectrum. Bin 0 is then repacked
        // to match.
        reference.pop_back();
        reference[0] = {dc, nyquist};
        QVERIFY(spectral_test::relativeError(spectrum, reference) < kTolerance);
    }

    void plainConstantPutsLengthIntoDc()
    {
        constexpr std::size_t length = 2048;
        PlainRealFft fft;
        fft.resize(length);
        const std::vector<float> ones(length, 1.0f);
        std::vector<std::complex<float>> spectrum(length / 2);
        fft.forward(ones.data(), spectrum.data());
        // 2048 ones add up to 2048 at DC, while at Nyquist their alternating signs cancel to 0.
        QCOMPARE(spectrum[0].real(), float(length));
        QCOMPARE(spectrum[0].imag(), 0.0f);
        for (std::size_t k = 1; k < spectrum.size(); ++k)
            QVERIFY(std::abs(spectrum[k]) < 1e-3f);
    }
};

} // namespace test_planned_fft

// Generates a main function that creates no application object. The .moc include after it is
// needed because the Q_OBJECT class is declared in a source file.
QTEST_APPLESS_MAIN(test_planned_fft::TestPlannedFft)
#include "test_planned_fft.moc"
