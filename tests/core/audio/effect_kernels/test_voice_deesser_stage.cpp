/*
 * Drives the de-esser stage with synthetic tones and noise and compares the output, the reduction
 * statistics and the stage's own readouts with figures worked out independently. The helpers build
 * a module from a settings struct plus options, run interleaved stereo frames through it and
 * measure single tones by projection. Filter shape is checked on the coefficients alone, then on a
 * running module. Modules keep envelope and filter state between calls, so most tests let a signal
 * settle first and judge only its later part.
 */
#include "core/audio/effect_kernels/voice_module/voice_deesser_stage.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "voice_module_test_support.h"

#include <QTest>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace test_voice_deesser_stage {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::VoiceChainSettings;

namespace {

VoiceModuleHandle makeDeesser(const VoiceChainSettings& settings, const VoiceModuleOptions& options = {},
                              int rate = kRate)
{
    return makeVoiceModule(VoiceModuleDeesser, settings, options, rate);
}

const VoiceDeesserStage& deesserOf(const VoiceModule& module)
{
    return stageOf<VoiceDeesserStage>(module);
}

// Evaluates the biquad's transfer function on the unit circle. The coefficients are laid out as
// three numerator terms followed by two denominator terms, with the leading denominator term taken
// as 1. At 0 Hz z1 is 1, so the result is just the numerator sum over 1 + c[3] + c[4].
double magnitude(const BiquadCoefficients& c, double frequencyHz, int rate)
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
    // A delay of one sample turns the phase back by w, hence the minus sign.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2));
}

// Octaves between the -3 dB edges, found by a fine frequency sweep.
double measuredBandwidth(const BiquadCoefficients& c, double centreHz, int rate)
{
    // The square root of one half is 0.7071, or -3.01 dB, which assumes a filter with unit gain at
    // its centre.
    const double half = std::sqrt(0.5);
    // If a sweep finds no edge these values remain. A low edge left at 0 makes the ratio infinite,
    // so the caller's tolerance check fails rather than passing by accident.
    double low = 0.0, high = rate / 2.0;
    // Each step is a factor of 1.0001, about 0.00014 octaves, so the error from stepping past an
    // edge is far below the 0.005 octaves the caller allows.
    for (double f = centreHz; f > 1.0; f /= 1.0001) {
        if (magnitude(c, f, rate) < half) {
            low = f;
            break;
        }
    }
    // The upper side can be very short: from 21600 Hz at a rate of 48000 there are only 0.15
    // octaves up to half the rate.
    for (double f = centreHz; f < rate / 2.0; f *= 1.0001) {
        if (magnitude(c, f, rate) < half) {
            high = f;
            break;
        }
    }
    return std::log2(high / low);
}

// Amplitude of the component at `frequencyHz` in one channel over frames [from, to).
double toneAmplitude(const Interleaved& signal, std::size_t from, std::size_t to, double frequencyHz)
{
    // Correlating with a cosine and a sine makes the result independent of the tone's phase. Other
    // tones cancel only over whole periods; half a second holds 150 periods of 300 Hz and 3000 of
    // 6 kHz.
    double re = 0.0, im = 0.0;
    for (std::size_t n = from; n < to; ++n) {
        const double phase = 2.0 * std::numbers::pi * frequencyHz * n / kRate;
        re += signal[2 * n] * std::cos(phase);
        im += signal[2 * n] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(to - from);
}

// Writes the same sample to both channels, so measuring the left channel alone is enough.
Interleaved twoTones(std::size_t frames, double low, double lowAmplitude, double high, double highAmplitude)
{
    Interleaved out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        const double x = lowAmplitude * std::sin(2 * std::numbers::pi * low * t)
            + highAmplitude * std::sin(2 * std::numbers::pi * high * t);
        out[2 * n] = out[2 * n + 1] = float(x);
    }
    return out;
}

// Steady reduction readout over the last `frames` of the signal.
float reductionOverEnd(VoiceModule& module, const Interleaved& signal, std::size_t frames)
{
    // Frames are processed in place, so a copy keeps the caller's signal intact for the next
    // module. The count in `frames` must not exceed the signal's length, or the unsigned
    // subtraction below wraps.
    Interleaved buffer = signal;
    const std::size_t total = buffer.size() / 2;
    processStereoFrames(module, buffer.data(), total - frames);
    // The maximum reached while the envelopes settle is dropped here, so the value returned covers
    // just the last `frames`.
    module.resetStatistics();
    processStereoFrames(module, buffer.data() + 2 * (total - frames), frames);
    return module.statistics().maxReductionDb;
}

// Set so that a 0.1 hiss, which peaks at -20 dB, lies 20 dB over the threshold. A ratio of 20
// would ask for about 19 dB there, so the 12 dB range becomes the limit.
VoiceChainSettings strongDeesser()
{
    VoiceChainSettings settings;
    settings.deessHz = 6000.0f;
    settings.deessThresholdDb = -40.0f;
    settings.deessAmount = 1.0f;
    settings.deessRatio = 20.0f;
    settings.deessRangeDb = 12.0f;
    return settings;
}

// The default options use the threshold relative to the voice level, so tests that need a fixed
// level in dB pass these instead.
VoiceModuleOptions absolute()
{
    VoiceModuleOptions options;
    options.deessRelative = 0;
    return options;
}

} // namespace

// Every slot builds its own modules, so the tests share no state and can run in any order or
// alone.
class TestVoiceDeesserStage : public QObject {
    Q_OBJECT

private slots:
    void bandPassKeepsItsBandwidth_data();
    void bandPassKeepsItsBandwidth();
    void splitModeTouchesOnlyTheBand();
    void wideModeScalesTheWholeFrame();
    void amountZeroNeverReduces();
    void relativeThresholdFollowsTheVoiceLevel();
    void detectorGateSparesSteadyNonSibilantContent();
    void bandSampleIsTheSidechain();
};

void TestVoiceDeesserStage::bandPassKeepsItsBandwidth_data()
{
    // The column types must match those in the QFETCH calls exactly, since Qt Test rejects a
    // mismatch at run time.
    QTest::addColumn<double>("centreHz");
    QTest::addColumn<double>("octaves");
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("tolerance");
    QTest::newRow("5500 Hz, 1 octave") << 5500.0 << 1.0 << 48000 << 0.01;
    // 21600 Hz is 0.45 x 48000, where the upper edge is squeezed against half the rate. These rows
    // get the tighter tolerance because the refined width is what they check.
    QTest::newRow("0.45 fs, 4 octaves") << 21600.0 << 4.0 << 48000 << 0.002;
    QTest::newRow("0.45 fs, 2 octaves") << 21600.0 << 2.0 << 48000 << 0.002;
    QTest::newRow("0.45 fs at 8 kHz, 4 octaves") << 3600.0 << 4.0 << 8000 << 0.002;
    QTest::newRow("0.4 fs at 96 kHz, 4 octaves") << 38400.0 << 4.0 << 96000 << 0.002;
}

void TestVoiceDeesserStage::bandPassKeepsItsBandwidth()
{
    QFETCH(double, centreHz);
    QFETCH(double, octaves);
    QFETCH(int, rate);
    QFETCH(double, tolerance);
    const BiquadCoefficients c = deesserBandPass(centreHz, octaves, rate);
    // Unit gain at the centre is also what lets the bandwidth sweep use a fixed -3 dB level.
    QVERIFY(std::fabs(magnitude(c, centreHz, rate) - 1.0) < 1e-9);
    // Poles inside the unit circle.
    QVERIFY(std::fabs(c[4]) < 1.0 && std::fabs(c[3]) < 1.0 + c[4]);
    // Near Nyquist the bandwidth form would ask for far more than the requested width; the
    // refined alpha realises it. Elsewhere the form is close to exact (within 1 %).
    const double measured = measuredBandwidth(c, centreHz, rate);
    // The allowance has a relative part and a fixed part for the sweep: 4 octaves at 0.002 may be
    // off by 0.013 octaves, 1 octave at 0.01 by 0.015.
    QVERIFY2(std::fabs(measured - octaves) <= tolerance * octaves + 0.005,
             qPrintable(QString::number(measured)));

    // A running module with that band stays bounded on full-scale noise.
    VoiceChainSettings settings = strongDeesser();
    settings.deessHz = float(centreHz);
    settings.deessBandwidthOct = float(octaves);
    // The module runs at the row's own rate, and the noise below lasts one second at that rate.
    VoiceModuleHandle module = makeDeesser(settings, {}, rate);
    const Interleaved out = process(*module, noise(std::size_t(rate), 17, 1.0f));
    QVERIFY(allFinite(out));
    // A loose limit of four times full scale: it leaves room for normal filter overshoot but
    // catches a filter that rings up.
    QVERIFY(largestMagnitude(out) < 4.0f);
}

void TestVoiceDeesserStage::splitModeTouchesOnlyTheBand()
{
    // A 300 Hz voice tone and a loud 6 kHz hiss, de-essed in split mode: the tone keeps its
    // level, the hiss loses up to the range.
    VoiceModuleHandle module = makeDeesser(strongDeesser(), absolute());
    // One second in all; the first half is left for the envelope to settle and the second half is
    // measured.
    const std::size_t frames = kRate;
    const Interleaved signal = twoTones(frames, 300.0, 0.3, 6000.0, 0.1);
    const Interleaved out = process(*module, signal);
    const std::size_t from = frames / 2;
    QVERIFY(std::fabs(toneAmplitude(out, from, frames, 300.0) / toneAmplitude(signal, from, frames, 300.0) - 1.0) < 0.01);
    const double hiss = toneAmplitude(out, from, frames, 6000.0) / toneAmplitude(signal, from, frames, 6000.0);
    // -9 dB is a ratio of about 0.355, so the hiss has to fall from 0.1 to below 0.0355. The 3 dB
    // left to the 12 dB range allow for the detector not reaching its full depth.
    QVERIFY2(20.0 * std::log10(hiss) < -9.0, qPrintable(QString::number(hiss)));
    QVERIFY(module->statistics().maxReductionDb > 9.0f);
}

void TestVoiceDeesserStage::wideModeScalesTheWholeFrame()
{
    VoiceChainSettings settings = strongDeesser();
    // Mode 1 applies the gain to the full signal, unlike the split test above, which leaves the
    // mode at its default.
    settings.deessMode = 1;
    VoiceModuleHandle module = makeDeesser(settings, absolute());
    const std::size_t frames = kRate;
    const Interleaved signal = twoTones(frames, 300.0, 0.3, 6000.0, 0.1);
    Interleaved out = signal;
    // The last frame is left unprocessed and still holds the input, so the measuring windows below
    // stop at frames - 1.
    processStereoFrames(*module, out.data(), frames - 1);
    // Both components lose the same share: the frame is scaled by 1 - active (1 - gain).
    const double tone = toneAmplitude(out, frames / 2, frames - 1, 300.0) / toneAmplitude(signal, frames / 2, frames - 1, 300.0);
    const double hiss = toneAmplitude(out, frames / 2, frames - 1, 6000.0) / toneAmplitude(signal, frames / 2, frames - 1, 6000.0);
    // Below 0.5 means both tones lost more than 6 dB, so equal ratios cannot come from a stage
    // that did nothing.
    QVERIFY2(tone < 0.5 && std::fabs(tone - hiss) < 0.02, qPrintable(QString("%1 %2").arg(tone).arg(hiss)));
    const double gain = deesserOf(*module).gain();
    float left = 0.25f, right = -0.5f;
    module->processFrame(left, right);
    // Read after the frame, because the gain in force for that frame is the one updated while
    // processing it. The check against the earlier value shows that one frame hardly moves it.
    const double scale = deesserOf(*module).gain();
    QVERIFY(std::fabs(gain - scale) < 0.01);
    QVERIFY(std::fabs(left - 0.25 * scale) < 1e-6);
    // The right input was -0.5, so adding 0.5 x scale should leave nothing.
    QVERIFY(std::fabs(right + 0.5 * scale) < 1e-6);
}

void TestVoiceDeesserStage::amountZeroNeverReduces()
{
    VoiceChainSettings settings = strongDeesser();
    settings.deessAmount = 0.0f;
    for (int mode : {0, 1}) {
        settings.deessMode = mode;
        VoiceModuleHandle module = makeDeesser(settings, absolute());
        const Interleaved signal = noise(kRate, 5, 0.8f);
        // Compared bit for bit: in split mode too, the band must not be taken out and added back
        // with rounding errors. The noise is far above the -40 dB threshold, so only the zero
        // amount prevents reduction.
        QVERIFY(bitIdentical(process(*module, signal), signal));
        QCOMPARE(module->statistics().maxReductionDb, 0.0f);
        QCOMPARE(deesserOf(*module).gain(), 1.0);
    }
}

void TestVoiceDeesserStage::relativeThresholdFollowsTheVoiceLevel()
{
    // The same material 20 dB apart: with the relative threshold both get the same reduction;
    // with an absolute threshold the quiet one gets far less.
    VoiceChainSettings settings = strongDeesser();
    settings.deessThresholdDb = -12.0f;
    settings.deessRatio = 4.0f;
    // A wide range keeps the cap out of the way; with both signals held at the same cap, equal
    // reductions would prove nothing.
    settings.deessRangeDb = 30.0f;
    const Interleaved loud = twoTones(kRate, 250.0, 0.5, 6500.0, 0.3);
    Interleaved quiet = loud;
    // A factor of 0.1 is 20 dB down for both tones, so the hiss stays 4.4 dB below the voice tone
    // as before.
    for (float& sample : quiet)
        sample *= 0.1f;

    VoiceModuleHandle loudRelative = makeDeesser(settings);
    VoiceModuleHandle quietRelative = makeDeesser(settings);
    const float loudReduction = reductionOverEnd(*loudRelative, loud, 4800);
    const float quietReduction = reductionOverEnd(*quietRelative, quiet, 4800);
    QVERIFY(loudReduction > 3.0f);
    QVERIFY2(std::fabs(loudReduction - quietReduction) < 0.3f,
             qPrintable(QString("%1 vs %2").arg(loudReduction).arg(quietReduction)));

    // The loud hiss peaks at 20 log10(0.3) = -10.5 dB, 9.5 dB over this threshold, and ratio 4
    // asks for about 7 dB. The quiet one peaks at -30.5 dB and stays under it.
    settings.deessThresholdDb = -20.0f;
    VoiceModuleHandle loudAbsolute = makeDeesser(settings, absolute());
    VoiceModuleHandle quietAbsolute = makeDeesser(settings, absolute());
    const float loudAbsoluteReduction = reductionOverEnd(*loudAbsolute, loud, 4800);
    QVERIFY(loudAbsoluteReduction > 5.0f);
    QVERIFY(reductionOverEnd(*quietAbsolute, quiet, 4800) < 0.01f);
}

void TestVoiceDeesserStage::detectorGateSparesSteadyNonSibilantContent()
{
    // Steady content whose band peaks stand over the relative threshold while the band's share
    // of the power stays under the detector's ratios: a loud 100 Hz tone (far below the band)
    // with band noise 34 dB down in power. A fast envelope catches the noise peaks, which stand
    // several dB above its power.
    VoiceChainSettings settings = strongDeesser();
    settings.deessThresholdDb = -32.0f;
    settings.deessRatio = 4.0f;
    // An attack this short lets the envelope follow single noise peaks; a slower one would average
    // them away and leave the gate nothing to prevent.
    settings.deessAttackMs = 0.1f;
    // The fixed seed repeats the same sequence on every run, though the normal distribution may
    // differ between standard libraries, so the limits below are kept loose.
    std::mt19937 generator(3);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    Interleaved steady(2 * kRate);
    for (std::size_t n = 0; n < std::size_t(kRate); ++n) {
        const double tone = 0.5 * std::sin(2 * std::numbers::pi * 100.0 * n / kRate);
        const double hiss = 0.01 * gaussian(generator) * std::sin(2 * std::numbers::pi * 6000.0 * n / kRate);
        steady[2 * n] = steady[2 * n + 1] = float(tone + hiss);
    }

    // The control case: the same signal and settings without the gate must show reduction, or the
    // gated result near zero would mean nothing.
    VoiceModuleHandle relativeOnly = makeDeesser(settings);
    QVERIFY(deesserOf(*relativeOnly).detected()); // the detected flag starts set
    const float withoutGate = reductionOverEnd(*relativeOnly, steady, kRate / 2);
    QVERIFY2(withoutGate > 1.0f, qPrintable(QString::number(withoutGate)));

    VoiceModuleOptions gated;
    gated.deessDetectorGate = 1;
    VoiceModuleHandle module = makeDeesser(settings, gated);
    // Starting from a set flag means the later false reading comes from the detector's own
    // decision and not from the initial state.
    QVERIFY(deesserOf(*module).detected());
    const float withGate = reductionOverEnd(*module, steady, kRate / 2);
    QVERIFY(!deesserOf(*module).detected());
    QVERIFY2(withGate < 0.05f, qPrintable(QString::number(withGate)));

    // Real sibilance (the band dominates the power) is detected and reduced.
    const Interleaved sibilant = twoTones(kRate / 2, 1000.0, 0.05, 6000.0, 0.4);
    // The same module goes on from its closed state, so this also shows that the detector can
    // switch back on. The hiss is 8 times the tone's amplitude, about 18 dB above it.
    const float onSibilance = reductionOverEnd(*module, sibilant, kRate / 4);
    QVERIFY(deesserOf(*module).detected());
    QVERIFY(onSibilance > 6.0f);

    // The detector gate works only together with the relative threshold.
    gated.deessRelative = 0;
    // An absolute threshold of -40 dB equals the hiss scale of 0.01, so noise peaks cross it and
    // both modules have something to reduce.
    settings.deessThresholdDb = -40.0f;
    VoiceModuleHandle ignored = makeDeesser(settings, gated);
    VoiceModuleHandle plain = makeDeesser(settings, absolute());
    QVERIFY(bitIdentical(process(*ignored, steady), process(*plain, steady)));
    // Makes sure the two identical outputs were really processed and not merely passed through.
    QVERIFY(plain->statistics().maxReductionDb > 1.0f);
}

void TestVoiceDeesserStage::bandSampleIsTheSidechain()
{
    VoiceChainSettings settings = strongDeesser();
    settings.deessBandwidthOct = 1.5f;
    VoiceModuleHandle module = makeDeesser(settings);
    BiquadSection reference;
    reference.target = deesserBandPass(6000.0, 1.5, kRate);
    // With both coefficient sets equal from the start, the reference has no change of coefficients
    // to work through and can match from the first sample.
    reference.current = reference.target;
    QVERIFY(deesserOf(*module).bandFilter().target == reference.target);

    const Interleaved signal = noise(2000, 8, 0.5f);
    // Module and reference advance in lockstep. The reference keeps history for each channel, so
    // it must be called exactly once per channel and frame, and it is fed from `signal` because
    // processFrame overwrites left and right.
    for (std::size_t n = 0; n < 2000; ++n) {
        float left = signal[2 * n], right = signal[2 * n + 1];
        module->processFrame(left, right);
        const auto band = module->deesserBandSample();
        QCOMPARE(band[0], float(processBiquadSection(reference, signal[2 * n], 0)));
        QCOMPARE(band[1], float(processBiquadSection(reference, signal[2 * n + 1], 1)));
    }
}

} // namespace test_voice_deesser_stage

// No application object is created, as nothing here needs an event loop. The moc include below is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_voice_deesser_stage::TestVoiceDeesserStage)
#include "test_voice_deesser_stage.moc"
