/*
 * Checks the stereo tool: swap, polarity, width and channel modes, output gain, the correlation
 * measure and the level meters. Exact single-frame results are tested on processors that were
 * reset after configure, because a gain change on a running processor glides instead of jumping.
 * Longer runs then test what builds up over time, namely that glide, the 50 ms correlation window
 * and the 300 ms meters. Frames are processed in place, so tests reload or copy the input before
 * each comparison.
 */
#include "core/audio/effect_kernels/stereo_processor.h"

#include "effect_kernels_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace test_stereo_processor {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::StereoSettings;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns a processor with the settings fully in force, or null if they are refused. Without the
// reset the first frames would still be gliding from the defaults, and the tests that look at a
// single frame would fail.
std::unique_ptr<StereoProcessor> settled(const StereoSettings& settings)
{
    auto processor = StereoProcessor::create(kRate);
    if (!processor->configure(settings))
        return nullptr;
    processor->reset();
    return processor;
}

} // namespace

// The class has no fields, and each test builds its own processors, so no audio history passes
// from one test or row to the next.
class TestStereoProcessor : public QObject {
    Q_OBJECT

private slots:
    void createChecksSampleRate_data();
    void createChecksSampleRate();
    void modes_data();
    void modes();
    void refusedSettingsChangeNothing_data();
    void refusedSettingsChangeNothing();
    void changesGlideOverEightMilliseconds();
    void correlationOverFiftyMilliseconds();
    void correlationInvalidForSilenceAndOneSide();
    void badSamplesAreSanitised();
    void metersFollowLevels();
};

// Both limits are inclusive, so the rows stand directly on either side of 8000 and 96000.
void TestStereoProcessor::createChecksSampleRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("7999") << 7999 << false;
    QTest::newRow("8000") << 8000 << true;
    QTest::newRow("96000") << 96000 << true;
    QTest::newRow("96001") << 96001 << false;
    QTest::newRow("0") << 0 << false;
}

void TestStereoProcessor::createChecksSampleRate()
{
    QFETCH(int, rate);
    QFETCH(bool, accepted);
    try {
        auto processor = StereoProcessor::create(rate);
        // Reached only when create did not throw, so a rate that should be refused fails here. The
        // catch block tests the opposite case, and an exception of another type is not caught.
        QVERIFY(accepted);
        QCOMPARE(processor->sampleRate(), rate);
    } catch (const std::invalid_argument& error) {
        QVERIFY(!accepted);
        QCOMPARE(QByteArray(error.what()), QByteArray("effect sample rate must be 8000..96000"));
    }
}

void TestStereoProcessor::modes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("width");
    QTest::addColumn<bool>("swap");
    QTest::addColumn<bool>("invertLeft");
    QTest::addColumn<bool>("invertRight");
    QTest::addColumn<float>("outputDb");
    QTest::addColumn<float>("inLeft");
    QTest::addColumn<float>("inRight");
    QTest::addColumn<float>("outLeft");
    QTest::addColumn<float>("outRight");

    // M = (L + R) / 2 = 0.35, S = (L - R) / 2 = 0.15 for the input (0.5, 0.2).
    QTest::newRow("width 1 unchanged") << 0 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.5f << 0.2f;
    QTest::newRow("width 0 is mono") << 0 << 0.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.35f << 0.35f;
    // Width scales S alone: 0.35 + 2 x 0.15 = 0.65 on the left and 0.35 - 0.30 = 0.05 on the
    // right.
    QTest::newRow("width 2 doubles side") << 0 << 2.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.65f << 0.05f;
    // Negative zero compares equal to zero, so it counts as inside the range and behaves as width
    // 0.
    QTest::newRow("width -0 accepted") << 0 << -0.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.35f << 0.35f;
    QTest::newRow("mono") << 1 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.35f << 0.35f;
    QTest::newRow("mono 4") << 4 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.35f << 0.35f;
    QTest::newRow("left only") << 2 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.5f << 0.5f;
    QTest::newRow("right only") << 3 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.2f << 0.2f;
    // Swap comes before the mode: "left" here is already the former right channel, 0.2.
    QTest::newRow("swap left only gives right") << 2 << 1.0f << true << false << false << 0.0f << 0.5f << 0.2f << 0.2f << 0.2f;
    QTest::newRow("side only") << 5 << 1.0f << false << false << false << 0.0f << 0.5f << 0.2f << 0.15f << 0.15f;
    QTest::newRow("side only of mono is silent") << 5 << 1.0f << false << false << false << 0.0f << 0.4f << 0.4f << 0.0f << 0.0f;
    QTest::newRow("swap") << 0 << 1.0f << true << false << false << 0.0f << 0.5f << 0.2f << 0.2f << 0.5f;
    QTest::newRow("invert left") << 0 << 1.0f << false << true << false << 0.0f << 0.5f << 0.2f << -0.5f << 0.2f;
    // Fixes the order of the two steps. The swap gives (0.2, 0.5), then the right side is inverted
    // to -0.5; inverting first would give (-0.2, 0.5).
    QTest::newRow("swap then invert right") << 0 << 1.0f << true << false << true << 0.0f << 0.5f << 0.2f << 0.2f << -0.5f;
    // Polarity is also applied before the mono sum: (0.4 - 0.4) / 2 = 0.
    QTest::newRow("invert right mono cancels") << 1 << 1.0f << false << false << true << 0.0f << 0.4f << 0.4f << 0.0f << 0.0f;
    QTest::newRow("output -6.0206 dB") << 0 << 1.0f << false << false << false << -6.0206f << 0.5f << 0.2f << 0.25f << 0.1f;
    // 12 dB is a factor of about 3.981, so 0.5 becomes 1.9905. The result is above 1 and must not
    // be clipped there.
    QTest::newRow("output +12 dB") << 2 << 1.0f << false << false << false << 12.0f << 0.5f << 0.2f << 1.9905359f << 1.9905359f;
}

void TestStereoProcessor::modes()
{
    QFETCH(int, mode);
    QFETCH(float, width);
    QFETCH(bool, swap);
    QFETCH(bool, invertLeft);
    QFETCH(bool, invertRight);
    QFETCH(float, outputDb);
    QFETCH(float, inLeft);
    QFETCH(float, inRight);
    QFETCH(float, outLeft);
    QFETCH(float, outRight);

    StereoSettings settings;
    settings.mode = mode;
    settings.width = width;
    settings.swap = swap;
    settings.invertLeft = invertLeft;
    settings.invertRight = invertRight;
    settings.outputDb = outputDb;
    auto processor = settled(settings);
    // Turns refused settings into a test failure instead of a null dereference below.
    QVERIFY(processor);

    float left = inLeft, right = inRight;
    processor->processFrame(left, right);
    QVERIFY2(std::fabs(left - outLeft) < 1e-5f, qPrintable(QString::number(left)));
    QVERIFY2(std::fabs(right - outRight) < 1e-5f, qPrintable(QString::number(right)));

    // Switched off, the processor passes the input whatever the mode.
    settings.enabled = false;
    // No reset follows, so bypass has to act on the very next frame, without a glide.
    QVERIFY(processor->configure(settings));
    left = inLeft;
    right = inRight;
    processor->processFrame(left, right);
    QCOMPARE(left, inLeft);
    QCOMPARE(right, inRight);
}

// Values just outside the limits, non-finite values and modes on either side of 0 to 5, one bad
// field in each row.
void TestStereoProcessor::refusedSettingsChangeNothing_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("outputDb");
    QTest::newRow("width 2.0001") << 0 << 2.0001f << 0.0f;
    QTest::newRow("width NaN") << 0 << kNaN << 0.0f;
    QTest::newRow("width -0.1") << 0 << -0.1f << 0.0f;
    QTest::newRow("output 12.5 dB") << 0 << 1.0f << 12.5f;
    QTest::newRow("output -24.1 dB") << 0 << 1.0f << -24.1f;
    QTest::newRow("output infinite") << 0 << 1.0f << -kInf;
    QTest::newRow("mode 6") << 6 << 1.0f << 0.0f;
    QTest::newRow("mode -1") << -1 << 1.0f << 0.0f;
}

void TestStereoProcessor::refusedSettingsChangeNothing()
{
    QFETCH(int, mode);
    QFETCH(float, width);
    QFETCH(float, outputDb);

    StereoSettings accepted;
    accepted.mode = 0;
    accepted.width = 1.5f;
    accepted.outputDb = -3.0f;
    accepted.swap = true;
    auto processor = settled(accepted);
    auto twin = settled(accepted);
    QVERIFY(processor && twin);
    const Interleaved warmUp = noise(500, 3, 0.5f);
    process(*processor, warmUp);
    process(*twin, warmUp);

    // Built from the defaults and not from accepted, so swap and other good fields differ as well.
    // Copying even some of them before the refusal would change the stored settings or the sound.
    StereoSettings refused;
    refused.mode = mode;
    refused.width = width;
    refused.outputDb = outputDb;
    QVERIFY(!processor->configure(refused));
    QVERIFY(sameBytes(processor->settings(), accepted));

    const Interleaved signal = noise(2000, 4, 0.5f);
    QVERIFY(bitIdentical(process(*processor, signal), process(*twin, signal)));
}

void TestStereoProcessor::changesGlideOverEightMilliseconds()
{
    auto processor = settled(StereoSettings{});
    StereoSettings quiet;
    quiet.outputDb = -24.0f;
    QVERIFY(processor->configure(quiet));

    // With a constant input of 1 on both sides, the output is the gain itself, frame by frame.
    const Interleaved out = process(*processor, Interleaved(2 * 4800, 1.0f));
    const float target = std::pow(10.0f, -24.0f / 20.0f);
    // One 8 ms time constant (384 frames) covers 1 - 1/e of the way.
    const float expected = 1.0f - (1.0f - target) * (1.0f - std::exp(-1.0f));
    // The first step covers only about 1/384 of the way, to roughly 0.998. A jump to the target or
    // a first frame without any change would both fail.
    QVERIFY(out[0] < 1.0f && out[0] > 0.99f);
    QVERIFY2(std::fabs(out[2 * 383] - expected) < 2e-3f, qPrintable(QString::number(out[2 * 383])));
    QVERIFY(std::fabs(out[2 * 4799] - target) < 1e-4f);
}

void TestStereoProcessor::correlationOverFiftyMilliseconds()
{
    auto processor = settled(StereoSettings{});
    // 50 ms in frames, 2400 at 48 kHz.
    const std::size_t window = kRate / 20;

    // Anything but silence: the correlation is withheld for the first 31 frames.
    float left = 0.3f, right = 0.3f;
    for (int n = 1; n <= 31; ++n) {
        // Reloaded on each pass because processFrame writes its result into the same variables.
        left = right = 0.3f;
        processor->processFrame(left, right);
        QVERIFY(!processor->correlationValid());
        QCOMPARE(processor->correlation(), 0.0f);
    }
    left = right = 0.3f;
    processor->processFrame(left, right);
    QVERIFY(processor->correlationValid());
    QCOMPARE(processor->correlation(), 1.0f);

    // A window of in-phase signal followed by anti-phase signal: the measure is the direct
    // correlation over exactly the last 50 ms.
    processor->reset();
    Interleaved signal = sine(3 * window, 440.0, 0.5);
    // The factor -0.25 reverses the sign and also makes the sides unequal. The measure is
    // normalised, so a purely anti-phase window must still give -1: -0.25 / sqrt(0.0625).
    for (std::size_t n = window; n < signal.size() / 2; ++n)
        signal[2 * n + 1] = -0.25f * signal[2 * n];
    Interleaved out = signal;
    for (std::size_t n = 0; n < signal.size() / 2; ++n) {
        processor->processFrame(out[2 * n], out[2 * n + 1]);
        // At 48 kHz the first check, after 3000 frames, has 1800 in-phase and 600 anti-phase
        // frames in the window, so a wrong window length would show. At the second the window
        // begins 10 frames past the change and is anti-phase throughout.
        if (n + 1 == window + window / 4 || n + 1 == 2 * window + 10) {
            double lr = 0.0, ll = 0.0, rr = 0.0;
            for (std::size_t k = n + 1 - window; k <= n; ++k) {
                lr += double(out[2 * k]) * out[2 * k + 1];
                ll += double(out[2 * k]) * out[2 * k];
                rr += double(out[2 * k + 1]) * out[2 * k + 1];
            }
            QVERIFY(processor->correlationValid());
            QVERIFY(std::fabs(processor->correlation() - lr / std::sqrt(ll * rr)) < 1e-5);
        }
    }
    QVERIFY(std::fabs(processor->correlation() + 1.0f) < 1e-6f);
}

void TestStereoProcessor::correlationInvalidForSilenceAndOneSide()
{
    auto processor = settled(StereoSettings{});
    process(*processor, silence(5000));
    QVERIFY(!processor->correlationValid());
    QCOMPARE(processor->correlation(), 0.0f);

    // With the right side silent its energy is zero and the normalising product vanishes, so there
    // is no correlation to report. Invalid goes together with the value 0.
    process(*processor, sine(5000, 300.0, 0.5, 0.0));
    QVERIFY(!processor->correlationValid());
    QCOMPARE(processor->correlation(), 0.0f);

    // After loud material, the window forgets it: 50 ms of silence gives "invalid" again.
    process(*processor, sine(5000, 300.0, 0.5));
    QVERIFY(processor->correlationValid());
    // Exactly one window of silence, so even the newest loud frame must have dropped out.
    process(*processor, silence(kRate / 20));
    QVERIFY(!processor->correlationValid());
}

void TestStereoProcessor::badSamplesAreSanitised()
{
    StereoSettings settings;
    settings.mode = 1; // mono: both inputs reach both outputs
    auto processor = settled(settings);

    // The NaN counts as 0, so the mono sum is (0 + 0.4) / 2 = 0.2.
    float left = kNaN, right = 0.4f;
    processor->processFrame(left, right);
    QCOMPARE(left, 0.2f);
    QCOMPARE(right, 0.2f);

    // Left as they are, opposite infinities would add up to NaN in the mono sum.
    left = kInf;
    right = -kInf;
    processor->processFrame(left, right);
    QCOMPARE(left, 0.0f);
    QCOMPARE(right, 0.0f);

    // Huge inputs are clamped to 64 on the way in and the output stays within 64 after +12 dB.
    settings.outputDb = 12.0f;
    QVERIFY(processor->configure(settings));
    // Puts the +12 dB in force from the first frame. The clamped inputs average 64, the gain would
    // raise that to about 255, and the output limit brings it back to 64.
    processor->reset();
    left = 100.0f;
    right = 1e30f;
    processor->processFrame(left, right);
    QCOMPARE(left, 64.0f);
    QCOMPARE(right, 64.0f);
    QCOMPARE(processor->inputMeter().peak, 64.0f);

    // Nothing sticks: ordinary input afterwards gives ordinary output and a finite correlation.
    const Interleaved out = process(*processor, sine(4800, 200.0, 0.1));
    QVERIFY(allFinite(out));
    QVERIFY(std::isfinite(processor->correlation()));
    // 0.1 raised by 12 dB is about 0.398, hence the bound of 0.41.
    QVERIFY(largestMagnitude(out, 2400) < 0.41f);
}

void TestStereoProcessor::metersFollowLevels()
{
    StereoSettings settings;
    settings.outputDb = -6.0206f;
    auto processor = settled(settings);
    // After ten time constants the rms is within about e^-10 of its final value, well inside the
    // tolerance.
    process(*processor, Interleaved(2 * kRate * 3, 0.5f)); // ten meter time constants
    QVERIFY(std::fabs(processor->inputMeter().rms - 0.5f) < 1e-4f);
    QVERIFY(std::fabs(processor->inputMeter().peak - 0.5f) < 1e-6f);
    QVERIFY(std::fabs(processor->outputMeter().rms - 0.25f) < 1e-4f);

    // After the signal stops, the peak decays by the 300 ms meter time constant.
    process(*processor, silence(kRate * 3 / 10));
    QVERIFY(std::fabs(processor->inputMeter().peak - 0.5f * std::exp(-1.0f)) < 2e-3f);

    // Reset clears the meters at once, where silence would only let them decay.
    processor->reset();
    QCOMPARE(processor->inputMeter().peak, 0.0f);
    QCOMPARE(processor->outputMeter().rms, 0.0f);
}

} // namespace test_stereo_processor

QTEST_APPLESS_MAIN(test_stereo_processor::TestStereoProcessor)
#include "test_stereo_processor.moc"
