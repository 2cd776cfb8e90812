/*
 * Checks how the equaliser's settings are turned into a symmetric FIR kernel and how closely that
 * kernel follows the biquad cascade it stands for. One group of cases goes through
 * LinearPhaseEq::design() and looks at its result code, kernel, reported error and response. The
 * other takes the parts behind it one at a time: the order of the candidates is checked directly,
 * while the cosine recurrence, the gridded amplitude and the even-sequence transform are compared
 * with slow direct sums. Angles are in radians per sample, 2π·f/rate.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/equaliser_response.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/gridded_amplitude.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/kernel_designer.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/linear_phase_eq.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/zero_phase_amplitude.h"
#include "core/audio/voice/biquad_design.h"

#include "core/audio/voice/voice_test_support.h"
#include "stage_kernels_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace test_linear_phase_eq_design {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

constexpr double kLimitDb = 0.195;

// K(θ) summed term by term, one cosine per term, as a reference for the recurrence.
template <typename Kernel>
double directAmplitude(const Kernel &kernel, double angle)
{
    // An odd-length symmetric kernel has a real response once its delay is taken out, so each pair
    // of mirrored taps adds 2·h·cos(kθ) and only the centre tap counts once. Reducing k·θ modulo
    // 2π keeps the cosine argument small.
    const std::size_t centre = (kernel.size() - 1) / 2;
    long double sum = kernel[centre];
    for (std::size_t k = 1; k <= centre; ++k)
        sum += 2.0L * kernel[centre - k] * std::cos(std::fmod(static_cast<double>(k) * angle, 2.0 * std::numbers::pi));
    return static_cast<double>(sum);
}

// The sign is dropped because amplitudes can turn negative beyond a notch. 0 is first raised to
// 1e-12, which is -240 dB, so the logarithm stays finite, and then clamped to -80. Two levels of
// -95 and -120 dB therefore count as equal.
double floorDb(double amplitude)
{
    return std::max(20.0 * std::log10(std::max(std::fabs(amplitude), 1e-12)), -80.0);
}

} // namespace

class TestLinearPhaseEqDesign : public QObject {
    Q_OBJECT

private slots:
    void refusesBadSettings_data();
    void refusesBadSettings();
    void flatDesignIsUnitImpulse_data();
    void flatDesignIsUnitImpulse();
    void kernelMatchesCascade_data();
    void kernelMatchesCascade();
    void triesCandidatesInOrder();
    void unreachableAccuracyGivesCode4();
    void notchesFlipTheAmplitudeSign();
    void responseDbCoversOnlyTheAudioBand();
    void recurrenceMatchesDirectSum();
    void griddedAmplitudeMatchesDirectSum();
    void evenSequenceTransformMatchesDirectSum();
    void cascadeMagnitudeIsTheProductOfSections();
};

void TestLinearPhaseEqDesign::refusesBadSettings_data()
{
    QTest::addColumn<VoiceChainSettings>("settings");
    QTest::addColumn<int>("rate");
    // Codes: 1 for the rate, 2 for a band value out of range, 3 for a dynamic band, 0 for success.
    // A band is listed as type, frequency, Q, gain in dB and slope.
    QTest::addColumn<int>("code");

    const VoiceChainSettings bell = bellAt1kHz();
    QTest::newRow("rate below 8000") << bell << 7999 << 1;
    QTest::newRow("rate above 96000") << bell << 96001 << 1;
    QTest::newRow("20 kHz at 96000") << equaliserSettings({{0, 20000.0f, 1.0f, 3.0f, 12}}) << 96000 << 0;
    // The limit moves with the rate: 0.45 · 44100 = 19845 Hz refuses the band that 0.45 · 96000 =
    // 43200 Hz let through above.
    QTest::newRow("20 kHz at 44100, above 0.45 fs") << equaliserSettings({{0, 20000.0f, 1.0f, 3.0f, 12}}) << 44100
                                                   << 2;
    QTest::newRow("below 20 Hz") << equaliserSettings({{0, 19.9f, 1.0f, 3.0f, 12}}) << 48000 << 2;

    VoiceChainSettings settings = bell;
    settings.eqSlope[4] = 18;
    QTest::newRow("disabled band with slope 18") << settings << 48000 << 2;
    settings = bell;
    settings.eqDynamic[5] = true;
    QTest::newRow("disabled dynamic band") << settings << 48000 << 3;
    settings = bell;
    // Two faults in one band: the dynamic flag is looked at first, so the NaN in Q does not turn
    // the code into 2.
    settings.eqDynamic[0] = true;
    settings.eqQ[0] = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("dynamic flag before the band's values") << settings << 48000 << 3;
    settings = bell;
    // Two faults in different bands: band 1 comes before band 3, so its Q gives code 2 and the
    // dynamic flag does not decide.
    settings.eqQ[1] = 0.05f;
    settings.eqDynamic[3] = true;
    QTest::newRow("first band with a fault decides") << settings << 48000 << 2;
    settings = bell;
    settings.eqType[0] = 6;
    QTest::newRow("type 6") << settings << 48000 << 2;
    settings.eqType[0] = -1;
    QTest::newRow("negative type") << settings << 48000 << 2;
    settings = bell;
    settings.eqSlope[0] = 0;
    QTest::newRow("slope checked for a bell") << settings << 48000 << 2;
    settings = bell;
    settings.eqDb[0] = 18.5f;
    QTest::newRow("gain above 18 dB") << settings << 48000 << 2;
    // NaN fails every ordered comparison, so a test for being outside the range would let it pass;
    // the check has to ask for being inside.
    settings.eqDb[0] = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("NaN gain") << settings << 48000 << 2;
    settings = bell;
    settings.eqQ[0] = 18.5f;
    QTest::newRow("Q above 18") << settings << 48000 << 2;
    settings.eqQ[0] = std::numeric_limits<float>::infinity();
    QTest::newRow("infinite Q") << settings << 48000 << 2;
}

void TestLinearPhaseEqDesign::refusesBadSettings()
{
    QFETCH(VoiceChainSettings, settings);
    QFETCH(int, rate);
    QFETCH(int, code);

    std::int32_t result = -1;
    const auto equaliser = LinearPhaseEq::design(settings, rate, &result);
    QCOMPARE(result, code);
    QCOMPARE(equaliser != nullptr, code == 0);
    // The code pointer is optional.
    QCOMPARE(LinearPhaseEq::design(settings, rate) != nullptr, code == 0);
}

void TestLinearPhaseEqDesign::flatDesignIsUnitImpulse_data()
{
    QTest::addColumn<VoiceChainSettings>("settings");

    VoiceChainSettings settings = equaliserSettings({});
    QTest::newRow("no band enabled") << settings;
    settings = bellAt1kHz();
    // The bell's values stay in place; only the switch goes off. Like the other two rows this
    // still has to give a working stage that delays, not a null pointer.
    settings.eq = false;
    QTest::newRow("equaliser off") << settings;
    settings = bellAt1kHz();
    settings.enabled = false;
    QTest::newRow("effect off") << settings;
}

void TestLinearPhaseEqDesign::flatDesignIsUnitImpulse()
{
    QFETCH(VoiceChainSettings, settings);

    const auto equaliser = LinearPhaseEq::design(settings, 48000);
    QVERIFY(equaliser != nullptr);
    QCOMPARE(equaliser->kernelTaps(), std::size_t(2049));
    // The impulse sits on the centre tap, (2049 - 1) / 2 = 1024. QCOMPARE compares doubles
    // relatively, so against 0.0 only an exact zero passes, which leaves no room for rounding
    // residue.
    for (std::size_t i = 0; i < 2049; ++i)
        QCOMPARE(equaliser->kernel()[i], i == 1024 ? 1.0 : 0.0);
    QCOMPARE(equaliser->latencyFrames(), 1280);
    QCOMPARE(equaliser->tailFrames(), std::int64_t(2304));
    QCOMPARE(equaliser->verifiedErrorDb(), 0.0f);
    QCOMPARE(equaliser->responseDb(1000.0), 0.0);
}

void TestLinearPhaseEqDesign::kernelMatchesCascade_data()
{
    QTest::addColumn<VoiceChainSettings>("settings");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("taps");
    // A point of the response that the cascade fixes: frequency and level in dB.
    QTest::addColumn<double>("probeHz");
    QTest::addColumn<double>("probeDb");

    QTest::newRow("bell +6 dB at 1 kHz") << bellAt1kHz() << 48000 << 2049 << 1000.0 << 6.0;
    QTest::newRow("low shelf at 40 Hz") << lowShelfAt40Hz() << 48000 << 4097 << 5.0 << 12.0;
    // At its corner frequency a cut with Q 0.707 lies at 20·log10(0.707) = -3.01 dB, whatever the
    // slope.
    QTest::newRow("48 dB low cut at 80 Hz") << equaliserSettings({{3, 80.0f, 0.707f, 0.0f, 48}}) << 48000 << 8193
                                            << 80.0 << -3.0;
    QTest::newRow("24 dB low cut at 40 Hz") << lowCutAt40Hz() << 48000 << 16385 << 40.0 << -3.0;
    QTest::newRow("notch at 1 kHz") << equaliserSettings({{5, 1000.0f, 1.0f, 0.0f, 12}}) << 48000 << 2049 << 1000.0
                                    << -80.0;
    QTest::newRow("high shelf at 44100") << equaliserSettings({{2, 8000.0f, 0.707f, -6.0f, 12}}) << 44100 << 2049
                                         << 20000.0 << -6.0;
    QTest::newRow("24 dB high cut at 96000") << equaliserSettings({{4, 12000.0f, 0.707f, 0.0f, 24}}) << 96000
                                             << 2049 << 12000.0 << -3.0;
    QTest::newRow("six bands") << equaliserSettings({{3, 60.0f, 0.707f, 0.0f, 12},
                                                     {1, 120.0f, 0.707f, 3.0f, 12},
                                                     {0, 400.0f, 2.0f, -4.0f, 12},
                                                     {0, 2500.0f, 1.5f, 3.0f, 12},
                                                     {5, 6000.0f, 4.0f, 0.0f, 12},
                                                     {2, 10000.0f, 0.707f, 2.0f, 12}})
                               << 48000 << 2049 << 2500.0 << 3.0;
}

void TestLinearPhaseEqDesign::kernelMatchesCascade()
{
    QFETCH(VoiceChainSettings, settings);
    QFETCH(int, rate);
    QFETCH(int, taps);
    QFETCH(double, probeHz);
    QFETCH(double, probeDb);

    std::int32_t result = -1;
    const auto equaliser = LinearPhaseEq::design(settings, rate, &result);
    QCOMPARE(result, 0);
    QCOMPARE(equaliser->kernelTaps(), std::size_t(taps));
    const auto &kernel = equaliser->kernel();
    // Mirror symmetry is what makes the phase linear, and directAmplitude() relies on it by
    // reading only the first half and the centre.
    for (std::size_t i = 0; i < kernel.size() / 2; ++i)
        QCOMPARE(kernel[i], kernel[kernel.size() - 1 - i]);
    QVERIFY(equaliser->verifiedErrorDb() >= 0.0f && equaliser->verifiedErrorDb() <= kLimitDb);

    // Every fifth grid point, summed directly, against the biquad cascade.
    const EqualiserCascade cascade = equaliserCascade(settings, rate);
    const std::vector<double> grid = equaliserTestGrid(settings, rate);
    double largest = 0.0;
    // Each point costs one cosine per tap pair, 8192 of them for 16385 taps, so only part of the
    // grid is checked.
    for (std::size_t i = 0; i < grid.size(); i += 5) {
        const double angle = 2.0 * std::numbers::pi * grid[i] / rate;
        const double error = std::fabs(floorDb(directAmplitude(kernel, angle)) - floorDb(iirMagnitude(cascade.sections, angle)));
        largest = std::max(largest, error);
    }
    QVERIFY2(largest <= kLimitDb + 1e-9, qPrintable(QString::number(largest)));
    QVERIFY(largest <= equaliser->verifiedErrorDb() + 1e-6);

    // A notch's depth is only bounded: the check floors levels at -80 dB.
    const double probed = equaliser->responseDb(probeHz);
    // A wanted level of -80 marks the notch, where anything under -40 dB will do. Elsewhere 0.25
    // dB covers the permitted 0.195 dB plus the rounding in the table, such as -3.0 for -3.01.
    QVERIFY2(probeDb <= -80.0 ? probed < -40.0 : std::fabs(probed - probeDb) < 0.25, qPrintable(QString::number(probed)));
}

void TestLinearPhaseEqDesign::triesCandidatesInOrder()
{
    const std::vector<KernelCandidate> candidates = kernelCandidates();
    QCOMPARE(candidates.size(), std::size_t(18));
    std::size_t taps = 2049;
    // Each length appears twice in a row, first with an FFT of 4·(taps - 1) points, then with taps
    // - 1. Going from 2049 to 4097 to 8193 keeps the length odd and so keeps a centre tap; nine
    // lengths give 18 entries, ending at 524289.
    for (std::size_t i = 0; i < candidates.size(); i += 2) {
        QCOMPARE(candidates[i].taps, taps);
        QCOMPARE(candidates[i].fftSize, 4 * (taps - 1));
        QCOMPARE(candidates[i + 1].taps, taps);
        QCOMPARE(candidates[i + 1].fftSize, taps - 1);
        taps = 2 * taps - 1;
    }
    QCOMPARE(candidates.front().fftSize, std::size_t(8192));
    QCOMPARE(candidates[1].fftSize, std::size_t(2048));
    QCOMPARE(candidates.back().taps, std::size_t(524289));
    QCOMPARE(candidates.back().fftSize, std::size_t(524288));
}

void TestLinearPhaseEqDesign::unreachableAccuracyGivesCode4()
{
    // A steep, sharply resonant cut at the top of the band: no kernel up to 524289 taps follows it.
    std::int32_t result = -1;
    // The settings themselves are valid: 20 kHz is below 0.45 · 48000 = 21600 Hz and Q 18 is just
    // allowed. Code 4 therefore means that the accuracy was not reached, and not that a check
    // refused the input.
    const auto equaliser = LinearPhaseEq::design(equaliserSettings({{4, 20000.0f, 18.0f, 0.0f, 48}}), 48000, &result);
    QCOMPARE(result, 4);
    QVERIFY(equaliser == nullptr);
}

void TestLinearPhaseEqDesign::notchesFlipTheAmplitudeSign()
{
    const int rate = 48000;
    // Uses the signed amplitude, since responseDb() gives levels in dB and cannot show a sign. The
    // magnitude has a sharp corner at a notch, while an amplitude that crosses zero there is
    // smooth and easier for a kernel of limited length to follow.
    const auto at = [rate](const LinearPhaseEq &equaliser, double hz) {
        return zeroPhaseAmplitude(equaliser.kernel().data(), equaliser.kernelTaps(), 2.0 * std::numbers::pi * hz / rate);
    };
    const auto one = LinearPhaseEq::design(equaliserSettings({{5, 1000.0f, 1.0f, 0.0f, 12}}), rate);
    QVERIFY(one != nullptr);
    QVERIFY(at(*one, 0.0) > 0.9);
    QVERIFY(at(*one, 500.0) > 0.0);
    QVERIFY(at(*one, 2000.0) < 0.0);
    QVERIFY(at(*one, rate / 2.0) < -0.9);

    // Given with the higher notch first, so the signs must follow frequency and not band order:
    // positive up to 1 kHz, negative up to 5 kHz, positive again above.
    const auto two = LinearPhaseEq::design(
        equaliserSettings({{5, 5000.0f, 1.0f, 0.0f, 12}, {5, 1000.0f, 1.0f, 0.0f, 12}}), rate);
    QVERIFY(two != nullptr);
    QVERIFY(at(*two, 500.0) > 0.0);
    QVERIFY(at(*two, 2500.0) < 0.0);
    QVERIFY(at(*two, 12000.0) > 0.0);
    QVERIFY(at(*two, rate / 2.0) > 0.9);
}

void TestLinearPhaseEqDesign::responseDbCoversOnlyTheAudioBand()
{
    const auto equaliser = LinearPhaseEq::design(bellAt1kHz(), 48000);
    QVERIFY(equaliser != nullptr);
    // Both ends, 0 and rate / 2, belong to the range; anything outside it, NaN included, gives NaN
    // and not a clamped level.
    QVERIFY(std::isfinite(equaliser->responseDb(0.0)));
    QVERIFY(std::isfinite(equaliser->responseDb(24000.0)));
    for (const double hz : {-1.0, 24000.5, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()})
        QVERIFY(std::isnan(equaliser->responseDb(hz)));
    // The report's 128 frequencies, 20 Hz to 20 kHz, against the bell.
    const EqualiserCascade cascade = equaliserCascade(bellAt1kHz(), 48000);
    for (int i = 0; i < 128; ++i) {
        const double hz = 20.0 * std::pow(1000.0, i / 127.0);
        const double expected = 20.0 * std::log10(iirMagnitude(cascade.sections, 2.0 * std::numbers::pi * hz / 48000));
        QVERIFY(std::fabs(equaliser->responseDb(hz) - expected) <= kLimitDb);
    }
}

void TestLinearPhaseEqDesign::recurrenceMatchesDirectSum()
{
    // A long random symmetric kernel: the recurrence must hold next to 0, π/2 and π.
    std::mt19937 generator(11);
    std::normal_distribution<double> value(0.0, 0.01);
    std::vector<double> kernel(32769);
    const std::size_t centre = kernel.size() / 2;
    for (std::size_t k = 0; k <= centre; ++k)
        kernel[centre - k] = kernel[centre + k] = value(generator) / (1.0 + 0.01 * k);
    // Cosine recurrences tend to lose accuracy where the cosine nears ±1, hence the angles close
    // to 0 and π. The list is split so that each batch stays on one side of π/2, with π/2 itself
    // in the lower one.
    const double half = std::numbers::pi / 2;
    const std::vector<double> lower = {0.0, 1e-6, 3e-5, 0.01, 0.7, half - 1e-9, half};
    const std::vector<double> upper = {half + 1e-9, 2.0, 3.0, std::numbers::pi - 3e-5, std::numbers::pi};
    for (const std::vector<double> *angles : {&lower, &upper}) {
        double batch[kZeroPhaseBatch];
        zeroPhaseAmplitudes(kernel.data(), kernel.size(), angles->data(), angles->size(), batch);
        for (std::size_t i = 0; i < angles->size(); ++i) {
            const double reference = directAmplitude(kernel, (*angles)[i]);
            const double single = zeroPhaseAmplitude(kernel.data(), kernel.size(), (*angles)[i]);
            QVERIFY2(std::fabs(single - reference) < 1e-12, qPrintable(QString::number((*angles)[i])));
            QCOMPARE(batch[i], single);
        }
    }
}

void TestLinearPhaseEqDesign::griddedAmplitudeMatchesDirectSum()
{
    // A random symmetric kernel at sorted angles: on and between grid points, next to 0 and π where
    // the gridded sum wraps around, and at both ends.
    std::mt19937 generator(5);
    std::normal_distribution<double> value(0.0, 0.01);
    std::vector<double> kernel(16385);
    const std::size_t centre = kernel.size() / 2;
    // Sum of the absolute taps with mirrored ones counted twice, the largest amplitude the kernel
    // could reach. The error bound is scaled by it because the amplitude itself may pass through
    // zero.
    double magnitudeSum = 0.0;
    for (std::size_t k = 0; k <= centre; ++k) {
        kernel[centre - k] = kernel[centre + k] = value(generator) / (1.0 + 0.01 * k);
        magnitudeSum += (k == 0 ? 1.0 : 2.0) * std::fabs(kernel[centre - k]);
    }
    const double spacing = 2.0 * std::numbers::pi / GriddedAmplitude::gridSize(kernel.size());
    std::vector<double> angles = {0.0, 1e-9, 0.3 * spacing, 2.0 * spacing, 17.5 * spacing};
    std::uniform_real_distribution<double> anywhere(0.0, std::numbers::pi);
    for (int i = 0; i < 40; ++i)
        angles.push_back(anywhere(generator));
    for (const double back : {40.0, 17.5, 3.0, 0.5, 1e-9, 0.0})
        angles.push_back(std::numbers::pi - back * spacing);
    std::sort(angles.begin(), angles.end());

    EvenSequenceTransform transform;
    transform.prepare(GriddedAmplitude::gridSize(kernel.size()));
    std::vector<double> gridded;
    // The sink receives the index and amplitude of each angle and returns whether to go on. Here
    // it says stop after the last angle, which must not cost a result.
    GriddedAmplitude::run(transform, kernel.data(), kernel.size(), angles.data(), angles.size(),
                          [&](std::size_t point, double amplitude) {
                              gridded.push_back(amplitude);
                              return point + 1 < angles.size();
                          });
    QCOMPARE(gridded.size(), angles.size());
    for (std::size_t i = 0; i < angles.size(); ++i) {
        const double reference = directAmplitude(kernel, angles[i]);
        QVERIFY2(std::fabs(gridded[i] - reference) < 1e-12 * magnitudeSum,
                 qPrintable(QStringLiteral("%1: %2 against %3").arg(angles[i]).arg(gridded[i]).arg(reference)));
    }

    // A sink that refuses stops the evaluation at once.
    std::size_t calls = 0;
    GriddedAmplitude::run(transform, kernel.data(), kernel.size(), angles.data(), angles.size(),
                          [&](std::size_t, double) { return ++calls < 3; });
    QCOMPARE(calls, std::size_t(3));
}

void TestLinearPhaseEqDesign::evenSequenceTransformMatchesDirectSum()
{
    // Random even sequences of several sizes, every output against its cosine sum; a smaller size
    // after a larger one runs on the larger plan.
    std::mt19937 generator(3);
    std::normal_distribution<double> value(0.0, 1.0);
    EvenSequenceTransform transform;
    transform.prepare(4096);
    for (const std::size_t size : {std::size_t(4096), std::size_t(16), std::size_t(64), std::size_t(1024)}) {
        std::vector<double> samples(size / 2 + 1);
        for (double &sample : samples)
            sample = value(generator);
        // Unfolds the stored half into the full sequence: with size 16 there are 9 samples, and
        // index 13 reads samples[16 - 13] = samples[3].
        const auto at = [&](std::size_t k) { return samples[k <= size / 2 ? k : size - k]; };
        std::vector<double> outputs;
        transform.run(
            size, [&](std::size_t k) { return samples[k]; }, size / 2 + 1,
            [&](std::size_t n, double output) {
                // Outputs have to arrive in the order 0, 1, 2 and so on; a gap stops the run early
                // and the size check below fails.
                if (n != outputs.size())
                    return false;
                outputs.push_back(output);
                return true;
            });
        QCOMPARE(outputs.size(), size / 2 + 1);
        for (std::size_t n = 0; n <= size / 2; ++n) {
            // k·n is reduced modulo size as an integer, which is exact, before it becomes an
            // angle; otherwise the cosine would lose digits for large products.
            long double reference = 0.0L;
            for (std::size_t k = 0; k < size; ++k)
                reference += at(k) * std::cos(2.0 * std::numbers::pi * static_cast<double>((k * n) % size) / size);
            // The bound grows with √size, as the outputs of a random sequence do: about 4e-11 for
            // 16 points and 6.4e-10 for 4096.
            QVERIFY2(std::fabs(outputs[n] - static_cast<double>(reference)) < 1e-11 * std::sqrt(double(size)),
                     qPrintable(QStringLiteral("size %1, output %2: %3 against %4")
                                    .arg(size).arg(n).arg(outputs[n]).arg(static_cast<double>(reference))));
        }
    }
    // Only the outputs asked for, and none after the sink refuses.
    std::vector<std::size_t> seen;
    transform.run(
        64, [](std::size_t) { return 1.0; }, 5,
        [&](std::size_t n, double) {
            seen.push_back(n);
            return true;
        });
    QCOMPARE(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    seen.clear();
    // 33 outputs are the full 64 / 2 + 1. The sink still receives output 2 and refuses there, so 2
    // is the last entry seen.
    transform.run(
        64, [](std::size_t) { return 1.0; }, 33,
        [&](std::size_t n, double) {
            seen.push_back(n);
            return n < 2;
        });
    QCOMPARE(seen, (std::vector<std::size_t>{0, 1, 2}));
}

void TestLinearPhaseEqDesign::cascadeMagnitudeIsTheProductOfSections()
{
    // A 48 dB cut is four sections with Butterworth-spread Qs; a notch adds its angle.
    const VoiceChainSettings settings = equaliserSettings({{3, 100.0f, 0.707f, 0.0f, 48}, {5, 3000.0f, 2.0f, 0.0f, 12}});
    const EqualiserCascade cascade = equaliserCascade(settings, 48000);
    // Four sections for the 48 dB cut and one for the notch; only the notch has an angle, 2π ·
    // 3000 / 48000 = π/8.
    QCOMPARE(cascade.sections.size(), std::size_t(5));
    QCOMPARE(cascade.notchAngles.size(), std::size_t(1));
    QCOMPARE(cascade.notchAngles[0], 2.0 * std::numbers::pi * 3000.0 / 48000);
    for (const double hz : {20.0, 100.0, 1000.0, 2900.0, 15000.0}) {
        double expected = 1.0;
        for (const BiquadCoefficients &section : cascade.sections)
            expected *= biquadMagnitude(section, hz, 48000);
        QVERIFY(std::fabs(iirMagnitude(cascade.sections, 2.0 * std::numbers::pi * hz / 48000) - expected)
                <= 1e-9 * expected);
    }
    std::vector<BiquadCoefficients> broken = cascade.sections;
    // A single NaN coefficient has to reach the result, so that a broken section cannot pass for a
    // valid magnitude.
    broken[1] = {1.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    QVERIFY(std::isnan(iirMagnitude(broken, 0.3)));
}

} // namespace test_linear_phase_eq_design

QTEST_APPLESS_MAIN(test_linear_phase_eq_design::TestLinearPhaseEqDesign)
#include "test_linear_phase_eq_design.moc"
