/*
 * Checks the soft clipper from its bare curve up to the full processor with drive, wet mix, output
 * gain and oversampling. Most tests take a processor whose settings are already in force, feed it
 * interleaved stereo, and compare the result with a closed formula, a slow direct model or a twin
 * processor. The thread through all of them is the fixed 64-frame delay, so expected values are
 * read from the input 64 frames earlier. The last tests follow the state machine that changes the
 * oversampling factor while audio runs, and the handling of samples that are not usable numbers.
 */
#include "core/audio/effect_kernels/soft_clip_processor.h"

#include "effect_kernels_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

namespace test_soft_clip_processor {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::SoftClipSettings;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns a processor on which the settings are already in force, or null if configure refuses
// them. The order matters: configure on a fresh processor may begin a factor switch, and the reset
// after it adopts the new factor at once, so tests start in the steady state.
std::unique_ptr<SoftClipProcessor> settled(const SoftClipSettings& settings)
{
    auto processor = SoftClipProcessor::create(kRate);
    if (!processor->configure(settings))
        return nullptr;
    processor->reset();
    return processor;
}

SoftClipSettings withFactor(int factor)
{
    SoftClipSettings settings;
    settings.oversample = factor;
    return settings;
}

// Blackman-windowed sinc over +-32 frames, as the filters are drawn from it.
double kernel(double t)
{
    // The window is already zero at this edge (0.42 - 0.5 + 0.08), so cutting off here leaves no
    // step.
    if (std::fabs(t) >= 32.0)
        return 0.0;
    const double pi = std::numbers::pi;
    // Near zero the quotient would be 0 / 0, so the limit 1 is used. The window is also 1 there,
    // which makes kernel(0) exactly 1.
    const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(pi * t) / (pi * t);
    return sinc * (0.42 + 0.5 * std::cos(pi * t / 32.0) + 0.08 * std::cos(2.0 * pi * t / 32.0));
}

// Scales taps to sum to 1, so that a constant signal passes at its own level. The sum must not be
// zero; the windowed sincs passed in are dominated by their positive centre.
std::vector<double> unitGain(std::vector<double> taps)
{
    double sum = 0.0;
    for (double tap : taps)
        sum += tap;
    for (double& tap : taps)
        tap /= sum;
    return taps;
}

// Direct model of the oversampled wet path of one channel with a linear curve (no clipping):
// interpolate each frame into F samples, decimate after the first of them.
std::vector<double> oversampledModel(const std::vector<float>& input, int factor)
{
    // One set of 65 taps for each position between two frames. For i = 0 the kernel falls on whole
    // frames and is zero but for k = 32, a plain 32-frame delay. For i = 1 at factor 2 the peak
    // lies at k = 31.5, half a frame later in the signal.
    std::vector<std::vector<double>> phases;
    for (int i = 0; i < factor; ++i) {
        std::vector<double> taps(65);
        for (int k = 0; k < 65; ++k)
            taps[k] = kernel(k - 32 + double(i) / factor);
        // Each phase is normalised by itself. With one common scale the phases could differ
        // slightly in gain, and a constant input would ripple between oversampled positions.
        phases.push_back(unitGain(taps));
    }
    // The same kernel sampled F times as densely, with its centre at l = 32F. That is another 32
    // frames, which brings the whole path to 64. Before scaling, the taps sum to about F rather
    // than 1.
    std::vector<double> decimation(64 * factor + 1);
    for (std::size_t l = 0; l < decimation.size(); ++l)
        decimation[l] = kernel(double(l) / factor - 32.0);
    decimation = unitGain(decimation);

    // Frames before the start count as zero, like the empty history of a processor just reset. The
    // index is signed because n - k goes negative during the first 64 frames.
    const auto x = [&](long long n) { return n < 0 ? 0.0 : double(input[n]); };
    std::vector<double> oversampled; // chronological
    std::vector<double> out;
    for (long long n = 0; n < (long long)input.size(); ++n) {
        for (int i = 0; i < factor; ++i) {
            double v = 0.0;
            for (int k = 0; k < 65; ++k)
                v += phases[i][k] * x(n - k);
            oversampled.push_back(v);
            // The output is taken at the first sample of each frame, index nF. The centre tap then
            // reaches (n - 32)F, the first sample of frame n - 32, which is input frame n - 64.
            // Decimating after another phase would shift the result by a fraction of a frame.
            if (i == 0) {
                const long long m = (long long)oversampled.size() - 1;
                double sum = 0.0;
                for (long long l = 0; l < (long long)decimation.size() && m - l >= 0; ++l)
                    sum += decimation[l] * oversampled[m - l];
                out.push_back(sum);
            }
        }
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a test once for each row made by
// the slot of the same name plus "_data". Renaming one of such a pair therefore means renaming the
// other.
class TestSoftClipProcessor : public QObject {
    Q_OBJECT

private slots:
    void curve_data();
    void curve();
    void refusedSettingsChangeNothing_data();
    void refusedSettingsChangeNothing();
    void impulseComesOutSixtyFourFramesLate_data();
    void impulseComesOutSixtyFourFramesLate();
    void oversampledPathMatchesDirectModel_data();
    void oversampledPathMatchesDirectModel();
    void clipsAtTheCeilingWithDriveWetAndOutput();
    void factorSwitchFadesWaitsAndReturns();
    void switchBackDuringFadeOutKeepsFactor();
    void badSamplesNeverStick();
};

void TestSoftClipProcessor::curve_data()
{
    QTest::addColumn<float>("x");
    QTest::addColumn<float>("ceiling");
    QTest::addColumn<float>("knee");
    QTest::addColumn<float>("expected");
    const float c = 0.5f;
    QTest::newRow("hard clip above") << 0.9f << c << 0.0f << 0.5f;
    QTest::newRow("hard clip below") << -0.9f << c << 0.0f << -0.5f;
    QTest::newRow("hard clip passes inside") << 0.3f << c << 0.0f << 0.3f;
    QTest::newRow("knee 1 is tanh") << 0.4f << c << 1.0f << float(0.5 * std::tanh(0.4 / 0.5));
    QTest::newRow("knee 1 negative") << -2.0f << c << 1.0f << float(-0.5 * std::tanh(2.0 / 0.5));
    QTest::newRow("knee 0.5 linear part") << 0.25f << c << 0.5f << 0.25f;
    // The curve is linear up to ceiling x (1 - knee) = 0.25, and the remaining 0.25 is approached
    // by tanh. For 0.4 that gives 0.25 + 0.25 tanh(0.6), about 0.384. Knee 0 leaves no soft part
    // and knee 1 no linear part, as the rows above show.
    QTest::newRow("knee 0.5 soft part") << 0.4f << c << 0.5f << float(0.25 + 0.25 * std::tanh(0.15 / 0.25));
    QTest::newRow("NaN") << kNaN << c << 0.5f << 0.0f;
    QTest::newRow("infinity") << kInf << c << 0.5f << 0.0f;
    QTest::newRow("ceiling 0") << 0.3f << 0.0f << 0.5f << 0.0f;
    // With knee 0.5 this ceiling would leave 0.3 deep in the linear part, so the 0 expected here
    // comes from the argument check and not from the shape.
    QTest::newRow("ceiling above 64") << 0.3f << 65.0f << 0.5f << 0.0f;
    QTest::newRow("knee negative") << 0.3f << c << -0.1f << 0.0f;
    QTest::newRow("knee above 1") << 0.3f << c << 1.5f << 0.0f;
}

void TestSoftClipProcessor::curve()
{
    QFETCH(float, x);
    QFETCH(float, ceiling);
    QFETCH(float, knee);
    QFETCH(float, expected);
    // A NaN result fails too, since a comparison with NaN is false.
    QVERIFY2(std::fabs(softClipCurve(x, ceiling, knee) - expected) < 1e-6f,
             qPrintable(QString::number(softClipCurve(x, ceiling, knee))));
}

// Each row spoils one field of otherwise acceptable settings. The value travels as a float for
// every field, and the test turns it back into an int for the oversampling factor.
void TestSoftClipProcessor::refusedSettingsChangeNothing_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<float>("value");
    QTest::newRow("ceilingDb 0.5") << "ceilingDb" << 0.5f;
    QTest::newRow("ceilingDb -24.5") << "ceilingDb" << -24.5f;
    QTest::newRow("driveDb 37") << "driveDb" << 37.0f;
    QTest::newRow("driveDb NaN") << "driveDb" << kNaN;
    QTest::newRow("knee 1.01") << "knee" << 1.01f;
    QTest::newRow("wet -0.1") << "wet" << -0.1f;
    QTest::newRow("outputDb 12.5") << "outputDb" << 12.5f;
    QTest::newRow("oversample 3") << "oversample" << 3.0f;
    QTest::newRow("oversample 16") << "oversample" << 16.0f;
    QTest::newRow("oversample 0") << "oversample" << 0.0f;
}

void TestSoftClipProcessor::refusedSettingsChangeNothing()
{
    QFETCH(QString, field);
    QFETCH(float, value);

    SoftClipSettings accepted;
    accepted.driveDb = 12.0f;
    accepted.ceilingDb = -6.0f;
    accepted.wet = 0.7f;
    accepted.oversample = 2;
    auto processor = settled(accepted);
    // The twin hears the same audio but is never offered the refused settings. If a refusal
    // disturbed filters, gains or switch state, the two outputs would part.
    auto twin = settled(accepted);
    const Interleaved warmUp = sine(700, 300.0, 0.6);
    process(*processor, warmUp);
    process(*twin, warmUp);

    SoftClipSettings refused = accepted;
    if (field == "ceilingDb")
        refused.ceilingDb = value;
    else if (field == "driveDb")
        refused.driveDb = value;
    else if (field == "knee")
        refused.knee = value;
    else if (field == "wet")
        refused.wet = value;
    else if (field == "outputDb")
        refused.outputDb = value;
    else
        refused.oversample = int(value);
    QVERIFY(!processor->configure(refused));
    QVERIFY(sameBytes(processor->settings(), accepted));
    // Matters most for the oversample rows: a refused factor must not start the fade either.
    QCOMPARE(processor->switchState(), SoftClipProcessor::Steady);

    const Interleaved signal = sine(3000, 300.0, 0.6);
    QVERIFY(bitIdentical(process(*processor, signal), process(*twin, signal)));
}

void TestSoftClipProcessor::impulseComesOutSixtyFourFramesLate_data()
{
    QTest::addColumn<int>("factor");
    QTest::newRow("1x") << 1;
    QTest::newRow("2x") << 2;
    QTest::newRow("4x") << 4;
    QTest::newRow("8x") << 8;
}

void TestSoftClipProcessor::impulseComesOutSixtyFourFramesLate()
{
    QFETCH(int, factor);
    QCOMPARE(SoftClipProcessor::latencyFrames(), 64);
    QCOMPARE(SoftClipProcessor::tailFrames(), 128);

    // Within the curve's linear part the wet path is the filters alone.
    auto processor = settled(withFactor(factor));
    Interleaved impulse = silence(300);
    // Samples are interleaved, so frame n has left at 2n and right at 2n + 1. Opposite signs on
    // the two sides would reveal mixed-up channels.
    impulse[2 * 10] = 0.2f;
    impulse[2 * 10 + 1] = -0.2f;
    const Interleaved out = process(*processor, impulse);
    std::size_t peakFrame = 0;
    for (std::size_t n = 0; n < 300; ++n) {
        if (std::fabs(out[2 * n]) > std::fabs(out[2 * peakFrame]))
            peakFrame = n;
    }
    // The impulse entered at frame 10, and 10 + 64 = 74.
    QCOMPARE(peakFrame, std::size_t(74));
    QVERIFY(std::fabs(out[2 * 74] - 0.2f) < 0.01f);
    QVERIFY(std::fabs(out[2 * 74 + 1] + 0.2f) < 0.01f);
    // Both filters span 64 frames beyond their first tap, so the response can reach 128 frames
    // past the impulse, to frame 138. From 140 on nothing may remain.
    QVERIFY(largestMagnitude(out, 140) < 1e-6f);

    // Switched off, the output is the input 64 frames earlier, bit for bit.
    SoftClipSettings off = withFactor(factor);
    off.enabled = false;
    auto bypassed = settled(off);
    // Noise up to 0.9 goes beyond the linear part of the curve, so any clipping still applied
    // would break the exact match.
    const Interleaved signal = noise(400, 11, 0.9f);
    const Interleaved delayed = process(*bypassed, signal);
    for (std::size_t i = 0; i < 2 * 64; ++i)
        QCOMPARE(delayed[i], 0.0f);
    QVERIFY(std::equal(delayed.begin() + 2 * 64, delayed.end(), signal.begin()));
}

void TestSoftClipProcessor::oversampledPathMatchesDirectModel_data()
{
    QTest::addColumn<int>("factor");
    QTest::newRow("2x") << 2;
    QTest::newRow("4x") << 4;
    QTest::newRow("8x") << 8;
}

void TestSoftClipProcessor::oversampledPathMatchesDirectModel()
{
    QFETCH(int, factor);
    // Noise quiet enough to stay in the linear part of the curve (knee 0.5, ceiling 1).
    const Interleaved signal = noise(600, 21, 0.3f);
    auto processor = settled(withFactor(factor));
    const Interleaved out = process(*processor, signal);

    std::vector<float> left(600);
    for (std::size_t n = 0; n < 600; ++n)
        left[n] = signal[2 * n];
    const std::vector<double> model = oversampledModel(left, factor);
    // All frames are compared, including the first 64, where the filters are still filling. The
    // tolerance covers the difference between the processor's floats and the model's doubles.
    for (std::size_t n = 0; n < 600; ++n)
        QVERIFY2(std::fabs(out[2 * n] - model[n]) < 2e-6, qPrintable(QString("frame %1").arg(n)));
}

void TestSoftClipProcessor::clipsAtTheCeilingWithDriveWetAndOutput()
{
    // Hard clip at -6.0206 dB (0.5) after +12 dB of drive, half wet, -6.0206 dB out, at 1x so
    // that the expected value is exact: ((dry + 0.5 (clip(4 dry) - dry)) x 0.5).
    SoftClipSettings settings = withFactor(1);
    settings.knee = 0.0f;
    settings.ceilingDb = -6.0206f;
    settings.driveDb = 12.0412f;
    settings.wet = 0.5f;
    settings.outputDb = -6.0206f;
    auto processor = settled(settings);
    const Interleaved signal = sine(1000, 440.0, 0.8);
    const Interleaved out = process(*processor, signal);
    // Starting at 64 also keeps the unsigned n - 64 from wrapping.
    for (std::size_t n = 64; n < 1000; ++n) {
        const float dry = signal[2 * (n - 64)];
        // Drive acts on the wet path alone, and the output gain on the finished mix. For dry =
        // 0.8, 3.2 is clipped to 0.5, the half-wet mix is 0.65 and the output 0.325.
        const float clipped = std::clamp(4.0f * dry, -0.5f, 0.5f);
        const float expected = (dry + 0.5f * (clipped - dry)) * 0.5f;
        QVERIFY2(std::fabs(out[2 * n] - expected) < 2e-4f, qPrintable(QString("frame %1").arg(n)));
    }
    // Oversampled, the clipped wave stays near the ceiling: its peaks overshoot only a little.
    settings.oversample = 8;
    settings.wet = 1.0f;
    settings.outputDb = 0.0f;
    auto oversampled = settled(settings);
    // The decimation filter removes the high harmonics of the flat tops, which makes them ring
    // past 0.5; hence the upper bound of 0.6. The first 200 frames are left out as start-up.
    const float peak = largestMagnitude(process(*oversampled, sine(4800, 440.0, 0.8)), 200);
    QVERIFY2(peak > 0.49f && peak < 0.6f, qPrintable(QString::number(peak)));
}

void TestSoftClipProcessor::factorSwitchFadesWaitsAndReturns()
{
    SoftClipSettings settings = withFactor(4);
    settings.driveDb = 18.0f;
    settings.wet = 0.75f;
    settings.outputDb = -6.0f;
    auto processor = settled(settings);
    const Interleaved signal = sine(6000, 250.0, 0.5);
    Interleaved out = signal;
    // Processing is in place, so signal is kept as the untouched input for the comparison below.
    processStereoFrames(*processor, out.data(), 1000);

    settings.oversample = 8;
    QVERIFY(processor->configure(settings));
    QCOMPARE(processor->switchState(), SoftClipProcessor::FadingOut);
    // The old factor stays in use while the wet part fades, and the new one is taken only once it
    // is inaudible.
    QCOMPARE(processor->currentFactor(), 4);

    // Record how long each state lasts, and the output while waiting.
    std::vector<std::pair<int, int>> runs; // (state, frames)
    const float outputGain = std::pow(10.0f, -6.0f / 20.0f);
    for (std::size_t n = 1000; n < 6000; ++n) {
        processor->processFrame(out[2 * n], out[2 * n + 1]);
        const int state = processor->switchState();
        // Neighbouring frames in the same state merge into one run, so four runs prove that no
        // state is skipped or entered twice.
        if (runs.empty() || runs.back().first != state)
            runs.push_back({state, 0});
        ++runs.back().second;
        if (state == SoftClipProcessor::Waiting) {
            const float dry = signal[2 * (n - 64)];
            // With the wet part faded out, only the dry share 1 - 0.75 = 0.25 is heard, still
            // delayed and with the output gain. The 18 dB of drive makes the wet signal differ
            // clearly from the dry, so a leak would show.
            QVERIFY(std::fabs(out[2 * n] - dry * 0.25f * outputGain) < 1e-5f);
        }
    }
    QCOMPARE(processor->currentFactor(), 8);
    QCOMPARE(int(runs.size()), 4);
    QCOMPARE(runs[0].first, int(SoftClipProcessor::FadingOut));
    QCOMPARE(runs[1].first, int(SoftClipProcessor::Waiting));
    QCOMPARE(runs[2].first, int(SoftClipProcessor::FadingIn));
    QCOMPARE(runs[3].first, int(SoftClipProcessor::Steady));
    // 8 ms ramps (384 frames at 48 kHz, give or take the rounding of the steps).
    QVERIFY(std::abs(runs[0].second - 383) <= 1);
    // The frame that switches ends the fade; then 128 waiting frames.
    QCOMPARE(runs[1].second, 128);
    QVERIFY(std::abs(runs[2].second - 384) <= 1);
    QVERIFY(allFinite(out));
}

void TestSoftClipProcessor::switchBackDuringFadeOutKeepsFactor()
{
    auto processor = settled(withFactor(2));
    process(*processor, sine(500, 300.0, 0.5));
    QVERIFY(processor->configure(withFactor(4)));
    // 100 frames are well inside the 384-frame fade, so the old factor has not yet been given up.
    process(*processor, sine(100, 300.0, 0.5));
    QCOMPARE(processor->switchState(), SoftClipProcessor::FadingOut);
    QVERIFY(processor->configure(withFactor(2)));
    // The filters still run at factor 2, so the wet part can return at once, without the waiting
    // state.
    QCOMPARE(processor->switchState(), SoftClipProcessor::FadingIn);
    process(*processor, sine(1000, 300.0, 0.5));
    QCOMPARE(processor->switchState(), SoftClipProcessor::Steady);
    QCOMPARE(processor->currentFactor(), 2);

    // A reset takes a new factor at once, without the switch.
    SoftClipSettings eight = withFactor(8);
    QVERIFY(processor->configure(eight));
    processor->reset();
    QCOMPARE(processor->switchState(), SoftClipProcessor::Steady);
    QCOMPARE(processor->currentFactor(), 8);
}

void TestSoftClipProcessor::badSamplesNeverStick()
{
    SoftClipSettings settings = withFactor(8);
    settings.driveDb = 36.0f;
    settings.outputDb = 12.0f;
    auto processor = settled(settings);
    Interleaved signal = sine(2000, 1000.0, 0.5);
    signal[2 * 100] = kNaN;
    signal[2 * 101 + 1] = kInf;
    signal[2 * 102] = -1e30f;
    signal[2 * 103] = 100.0f;
    Interleaved out = signal;
    // The first block ends with the 100.0 at frame 103, so the peak meter is read before it has
    // had a frame in which to decay.
    processStereoFrames(*processor, out.data(), 104);
    QCOMPARE(processor->inputMeter().peak, 64.0f); // clamped on the way in
    processStereoFrames(*processor, out.data() + 2 * 104, 2000 - 104);
    QVERIFY(allFinite(out));
    // 36 dB of drive and 12 dB of output gain are the load here; the output must still stay within
    // the limit of 64.
    QVERIFY(largestMagnitude(out) <= 64.0f);

    // Silence afterwards gives silence once the filters have emptied.
    const Interleaved after = process(*processor, silence(400));
    // The tail is 128 frames, so the check from frame 200 leaves a margin.
    QVERIFY(largestMagnitude(after, 200) < 1e-6f);
}

} // namespace test_soft_clip_processor

// Supplies main without creating an application object. The moc include below is needed because
// the Q_OBJECT class is declared in a source file.
QTEST_APPLESS_MAIN(test_soft_clip_processor::TestSoftClipProcessor)
#include "test_soft_clip_processor.moc"
