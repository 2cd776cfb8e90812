/*
 * Tests the gate, compressor, de-esser and duck envelope by feeding steady levels or sines until
 * they settle, then comparing gains with values worked out by hand. For the three strip stages,
 * coefficients are computed from the settings first and frames are then processed in place, with
 * the stage object carrying the state from call to call. The duck envelope is configured directly
 * through its fields and yields a gain rather than altering samples. Hold times are checked to the
 * frame, so the tests depend on the exact order in which a hold is loaded, counted down and ended.
 */
#include "core/audio/voice/duck_envelope.h"
#include "core/audio/voice/strip_dynamics.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QTest>

#include <cmath>

namespace test_strip_dynamics {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

float fromDb(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// Runs a constant level through the gate and returns the last frame's gain in dB.
float gateGainDb(GateStage& gate, const VoiceChainSettings& settings, float level, int frames)
{
    // The gate scales its arguments in place, so the input level is restored before each frame;
    // otherwise the reduction would compound. The gate's state persists, so successive calls form
    // one continuous signal.
    float l = level, r = level;
    for (int n = 0; n < frames; ++n) {
        l = r = level;
        processGateStage(gate, settings, l, r, kRate, 1.0f);
    }
    return static_cast<float>(toDb(l / level));
}

// Amplitude of the component of `signal` at `frequencyHz` (projection over whole periods).
double toneAmplitude(const std::vector<float>& signal, std::size_t from, double frequencyHz)
{
    // Correlates with a cosine and a sine, so the phase of the tone does not matter. Over whole
    // periods other tones cancel: in 24000 frames at 48 kHz, 5500 Hz completes 2750 periods and
    // 200 Hz completes 100.
    double re = 0.0, im = 0.0;
    for (std::size_t n = from; n < signal.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * frequencyHz * n / kRate;
        re += signal[n] * std::cos(phase);
        im += signal[n] * std::sin(phase);
    }
    // A sine of amplitude A correlates to A/2 per frame, hence the factor 2.
    return 2.0 * std::hypot(re, im) / (signal.size() - from);
}

DuckEnvelope configuredDuck()
{
    // Round numbers chosen per frame make the outcome easy to predict: the gain falls half of the
    // way to 0.25, rises by a hundredth of the way to 1, and holds for 100 frames.
    DuckEnvelope duck;
    duck.threshold = 0.1f;
    duck.duckGain = 0.25f;
    duck.fallCoeff = 0.5f;
    duck.riseCoeff = 0.01f;
    duck.holdFrames = 100.0f;
    duck.powerCoeff = 0.2f;
    return duck;
}

void runDuck(DuckEnvelope& duck, float key, int frames, bool suppress = false, std::uint8_t enable = 1)
{
    // The two channels get opposite signs and equal size, so the trigger has to work on magnitude.
    // No per-channel powers are kept here.
    for (int n = 0; n < frames; ++n)
        updateDuckEnvelope(duck, enable, 0, 6.0f, key, -key, suppress, nullptr);
}

} // namespace

class TestStripDynamics : public QObject {
    Q_OBJECT

private slots:
    void gateReduction_data();
    void gateReduction();
    void gateHoldsOpenThroughHoldAndHysteresis();
    void gateSidechainFiltersSwitchOff();
    void compressorReduction_data();
    void compressorReduction();
    void compressorRmsDetectorAndSidechainHighPass();
    void deesserBandAndModes_data();
    void deesserBandAndModes();
    void duckHoldsThenRecovers();
    void duckHysteresisKeepsDucking();
    void suppressedDuckNeverTriggers();
    void duckPerChannelPowerAndEnableBit();
};

void TestStripDynamics::gateReduction_data()
{
    QTest::addColumn<float>("belowDb");
    QTest::addColumn<float>("kneeDb");
    QTest::addColumn<float>("expectedDb");
    // Ratio 3, range 40 dB.
    QTest::newRow("10 dB below") << 10.0f << 0.0f << -20.0f;
    // Ratio 3 reduces by (3 - 1) dB per dB below the threshold: 10 dB gives 20 dB, while 30 dB
    // would give 60 and is held at the range of 40.
    QTest::newRow("30 dB below, capped by range") << 30.0f << 0.0f << -40.0f;
    // Inside a knee of width 6 the reduction is (3 - 1) x (1 + 3)² / (2 x 6) = 2.67 dB, against 2
    // dB without the knee.
    QTest::newRow("1 dB below, in the knee") << 1.0f << 6.0f << -(2.0f * 16.0f / 12.0f);
}

void TestStripDynamics::gateReduction()
{
    QFETCH(float, belowDb);
    QFETCH(float, kneeDb);
    QFETCH(float, expectedDb);
    VoiceChainSettings settings;
    settings.gateRatio = 3.0f;
    settings.gateRangeDb = 40.0f;
    settings.gateKneeDb = kneeDb;
    settings.gateThresholdDb = -30.0f;
    GateStage gate;
    computeGateCoefficients(gate, settings, kRate);
    // One second of constant level lets the envelope and gain settle, so the result is the static
    // curve.
    const float measured = gateGainDb(gate, settings, fromDb(-30.0f - belowDb), kRate);
    QVERIFY2(std::fabs(measured - expectedDb) < 0.01f, qPrintable(QString::number(measured)));
    QVERIFY(!gate.open);

    // A faded-out gate leaves the signal alone.
    float l = 0.01f, r = 0.01f;
    // The last argument is the stage's fade; at 0 the input passes unchanged even though the gate
    // is closed.
    processGateStage(gate, settings, l, r, kRate, 0.0f);
    QCOMPARE(l, 0.01f);
}

void TestStripDynamics::gateHoldsOpenThroughHoldAndHysteresis()
{
    VoiceChainSettings settings;
    settings.gateThresholdDb = -30.0f;
    settings.gateHysteresisDb = 6.0f;
    settings.gateHoldMs = 120.0f;
    settings.gateReleaseMs = 10.0f;
    settings.gateKneeDb = 0.0f; // a knee would reduce around the threshold even while open
    GateStage gate;
    computeGateCoefficients(gate, settings, kRate);
    // The hold counts whole frames down from fs x ms x 0.001 (just above 5760 in floats).
    const float hold = static_cast<float>(kRate) * settings.gateHoldMs * 0.001f;
    // Because the product lies just above 5760, rounding up gives 5761 frames until the countdown
    // reaches zero or less.
    const int holdFrames = static_cast<int>(std::ceil(hold));

    gateGainDb(gate, settings, fromDb(-10.0f), 4800);
    QVERIFY(gate.open);
    QVERIFY(gate.gain > 0.999f);

    // Between threshold and threshold minus hysteresis: open and unreduced, hold or not.
    gateGainDb(gate, settings, fromDb(-33.0f), holdFrames + 4800);
    QVERIFY(gate.open);
    QVERIFY(gate.holdRemaining <= 0.0f);
    QVERIFY(gate.gain > 0.999f);

    // Loud again, then far below: open for exactly the hold after the envelope leaves the threshold.
    gateGainDb(gate, settings, fromDb(-10.0f), 4800);
    int lastAbove = -1, closedAt = -1;
    for (int n = 0; n < holdFrames + 4800 && closedAt < 0; ++n) {
        float l = fromDb(-70.0f), r = l;
        processGateStage(gate, settings, l, r, kRate, 1.0f);
        // The envelope falls with the release time, so it crosses the threshold some frames after
        // the input drops. The hold is therefore measured from that crossing and not from the
        // start of the loop.
        if (amplitudeToDb(gate.envelope) >= settings.gateThresholdDb)
            lastAbove = n;
        else if (gate.holdRemaining > 0.0f)
            QVERIFY(gate.gain > 0.999f); // held fully open
        if (!gate.open)
            closedAt = n;
    }
    QVERIFY(lastAbove >= 0);
    // The hold is used up over holdFrames frames, and the gate closes on the frame after that. By
    // then the envelope is far below the hysteresis limit as well.
    QCOMPARE(closedAt - lastAbove, holdFrames + 1);
}

void TestStripDynamics::gateSidechainFiltersSwitchOff()
{
    VoiceChainSettings settings;
    settings.gateSidechainHPHz = 0.0f;
    settings.gateSidechainLPHz = upperFrequencyLimit(kRate);
    GateStage gate;
    computeGateCoefficients(gate, settings, kRate);
    // A high-pass coefficient of 0 and a low-pass coefficient of 1 make both one-pole filters
    // transparent, so the side-chain equals the input from the first frame.
    QCOMPARE(gate.hpCoeff, 0.0f);
    QCOMPARE(gate.lpCoeff, 1.0f);
    float l = 0.3f, r = -0.7f;
    processGateStage(gate, settings, l, r, kRate, 1.0f);
    QCOMPARE(gate.sidechain[0], 0.3f);
    QCOMPARE(gate.sidechain[1], -0.7f);

    settings.gateSidechainHPHz = 100.0f;
    settings.gateSidechainLPHz = 2000.0f;
    computeGateCoefficients(gate, settings, kRate);
    QCOMPARE(gate.hpCoeff, cornerCoefficient(100.0f, kRate));
    // The one-pole coefficient is 1 - exp(-2π f / fs): for 2000 Hz at 48 kHz, 1 - exp(-0.262), or
    // about 0.23.
    QCOMPARE(gate.lpCoeff, 1.0f - std::exp(-kTwoPiFloat * 2000.0f / kRate));
    // DC does not reach a high-passed side-chain.
    gateGainDb(gate, settings, 0.5f, kRate);
    QVERIFY(std::fabs(gate.sidechain[0]) < 1e-3f);
}

void TestStripDynamics::compressorReduction_data()
{
    QTest::addColumn<float>("overDb");
    QTest::addColumn<float>("kneeDb");
    QTest::addColumn<float>("mix");
    QTest::addColumn<float>("makeup");
    QTest::addColumn<float>("expectedGain");
    const float nineDb = fromDb(-9.0f);
    // 12 dB over at ratio 4 is reduced by 12 x (1 - 1/4) = 9 dB, a gain of about 0.355.
    QTest::newRow("12 dB over, ratio 4") << 12.0f << 0.0f << 1.0f << 1.0f << nineDb;
    QTest::newRow("half mix") << 12.0f << 0.0f << 0.5f << 1.0f << (nineDb - 1.0f) * 0.5f + 1.0f;
    // Makeup multiplies the compressed signal before the blend and leaves the dry share alone: (2
    // x 0.355 - 1) x 0.5 + 1 is about 0.855.
    QTest::newRow("makeup on the compressed share") << 12.0f << 0.0f << 0.5f << 2.0f
                                                    << (2.0f * nineDb - 1.0f) * 0.5f + 1.0f;
    // Right at the threshold, half of the 6 dB knee already applies: 0.75 x 3² / (2 x 6) = 0.5625
    // dB of reduction.
    QTest::newRow("at threshold in the knee") << 0.0f << 6.0f << 1.0f << 1.0f
                                              << fromDb(-0.75f * 9.0f / 12.0f);
    QTest::newRow("below threshold") << -3.0f << 0.0f << 1.0f << 1.0f << 1.0f;
}

void TestStripDynamics::compressorReduction()
{
    QFETCH(float, overDb);
    QFETCH(float, kneeDb);
    QFETCH(float, mix);
    QFETCH(float, makeup);
    QFETCH(float, expectedGain);
    VoiceChainSettings settings;
    settings.ratio = 4.0f;
    settings.kneeDb = kneeDb;
    settings.thresholdDb = -20.0f;
    CompressorStage compressor;
    computeCompressorCoefficients(compressor, settings, kRate);
    const float level = fromDb(-20.0f + overDb);
    float l = 0, r = 0;
    for (int n = 0; n < kRate; ++n) {
        l = level;
        // Opposite polarity on the right checks that detection ignores the sign and that one gain
        // is applied to both channels.
        r = -level;
        processCompressorStage(compressor, settings, l, r, 1.0f, mix, makeup);
    }
    QVERIFY2(std::fabs(l / level - expectedGain) < 1e-4f, qPrintable(QString::number(l / level)));
    QCOMPARE(r, -l);
}

void TestStripDynamics::compressorRmsDetectorAndSidechainHighPass()
{
    VoiceChainSettings settings;
    settings.compressorDetector = 1;
    settings.compressorRmsMs = 50.0f;
    CompressorStage compressor;
    computeCompressorCoefficients(compressor, settings, kRate);
    for (int n = 0; n < kRate; ++n) {
        float l = sineSample(440.0, n, 0.5), r = l;
        processCompressorStage(compressor, settings, l, r, 1.0f, 1.0f, 1.0f);
    }
    // The mean square of a sine of amplitude 0.5 is 0.5² / 2 = 0.125. The 2 % margin covers the
    // ripple left by the 50 ms averaging.
    QVERIFY(std::fabs(compressor.meanSquare - 0.125f) < 0.125f * 0.02f);

    settings.compressorDetector = 0;
    settings.compressorSidechainHPHz = 200.0f;
    computeCompressorCoefficients(compressor, settings, kRate);
    // Restarts the detector and gain from rest while keeping the coefficients just computed. The
    // initialiser is positional, so it has to follow the member order of CompressorStage whenever
    // that changes.
    compressor = CompressorStage{compressor.hpMean, compressor.hpCoeff, {}, compressor.rmsCoeff, 0.0f,
                                 compressor.attackCoeff, compressor.releaseCoeff, 1.0};
    float l = 0;
    for (int n = 0; n < kRate; ++n) {
        float r = l = 0.9f; // loud DC, removed from the side-chain
        processCompressorStage(compressor, settings, l, r, 1.0f, 1.0f, 1.0f);
    }
    // The onset of the DC may briefly reduce the gain; after one second the high-pass has removed
    // the DC from the detector and the gain is back at unity.
    QVERIFY(compressor.gain > 0.999);
}

void TestStripDynamics::deesserBandAndModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("voiceGain");
    // In split mode only the sibilant band is turned down and the 200 Hz tone keeps its level; in
    // wide mode the whole signal takes the gain of 0.5.
    QTest::newRow("split band") << 0 << 1.0;
    QTest::newRow("wide band") << 1 << 0.5;
}

void TestStripDynamics::deesserBandAndModes()
{
    QFETCH(int, mode);
    QFETCH(double, voiceGain);
    VoiceChainSettings settings;
    settings.deessMode = mode;
    settings.deessHz = 5500.0f;
    settings.deessBandwidthOct = 1.0f;
    // A threshold this low and a high ratio ask for far more than 6 dB of reduction, so the range
    // alone sets the final gain.
    settings.deessThresholdDb = -60.0f;
    settings.deessRatio = 20.0f;
    settings.deessRangeDb = 6.0206f; // settles the gain at 0.5
    settings.deessAmount = 1.0f;
    DeesserStage deesser;
    computeDeesserCoefficients(deesser, settings, kRate);
    // The computed band is only a target until it is snapped; the magnitude checks below read
    // current.
    snapBiquadSection(deesser.band);
    // A constant-peak band-pass: 0 dB at the centre, with the octave bandwidth's Q of sqrt 2.
    QVERIFY(std::fabs(biquadMagnitude(deesser.band.current, 5500.0, kRate) - 1.0) < 1e-9);
    // An octave centred on 5500 Hz reaches from 5500 / √2, about 3889 Hz, to 5500 x √2. The half
    // dB of tolerance leaves room for the digital filter's warped band edges.
    const double edge = 5500.0 / std::sqrt(2.0);
    QVERIFY(std::fabs(toDb(biquadMagnitude(deesser.band.current, edge, kRate)) + 3.0) < 0.5);

    std::vector<float> out;
    for (int n = 0; n < kRate; ++n) {
        float l = sineSample(5500.0, n, 0.3) + sineSample(200.0, n, 0.3), r = l;
        processDeesserStage(deesser, settings, l, r, 0.01f, 0.0f, 1.0f);
        out.push_back(l);
    }
    QVERIFY(std::fabs(deesser.gain - 0.5) < 1e-3);
    // Measured over the second half, once the gain has settled: 0.3 x 0.5 = 0.15.
    QVERIFY(std::fabs(toneAmplitude(out, kRate / 2, 5500.0) - 0.15) < 0.003);
    QVERIFY(std::fabs(toneAmplitude(out, kRate / 2, 200.0) - 0.3 * voiceGain) < 0.01);
}

void TestStripDynamics::duckHoldsThenRecovers()
{
    DuckEnvelope duck = configuredDuck();
    runDuck(duck, 0.5f, 200);
    QVERIFY(duck.triggered);
    QVERIFY(std::fabs(duck.gain - 0.25) < 1e-9);

    runDuck(duck, 0.0f, 100); // the hold
    QVERIFY(duck.triggered);
    QVERIFY(std::fabs(duck.gain - 0.25) < 1e-9);
    // The countdown starts with the first silent frame, so 100 frames use it up exactly while the
    // duck is still triggered.
    QCOMPARE(duck.holdRemaining, 0.0f);

    runDuck(duck, 0.0f, 1);
    QVERIFY(!duck.triggered);
    runDuck(duck, 0.0f, 49);
    // The releasing frame already takes the first step up, so 1 + 49 frames make 50 steps: 1 -
    // 0.75 x 0.99^50 is about 0.546.
    const double expected = 1.0 - 0.75 * std::pow(1.0 - 0.01, 50);
    QVERIFY(std::fabs(duck.gain - expected) < 1e-5);

    clearDuckEnvelope(duck);
    QCOMPARE(duck.gain, 1.0);
    // Clearing returns the running state to rest but keeps the configuration.
    QCOMPARE(duck.threshold, 0.1f);
}

void TestStripDynamics::duckHysteresisKeepsDucking()
{
    DuckEnvelope duck = configuredDuck();
    runDuck(duck, 0.5f, 50);
    // 6 dB below 0.1 is about 0.05, so 0.07 keeps the duck triggered and 0.04 does not. The 1000
    // frames also outlast the hold, which lets the single quiet frame below release it at once.
    runDuck(duck, 0.07f, 1000); // under the threshold, above it less 6 dB
    QVERIFY(duck.triggered);
    QVERIFY(std::fabs(duck.gain - 0.25) < 1e-9);
    runDuck(duck, 0.04f, 1);
    QVERIFY(!duck.triggered);
}

void TestStripDynamics::suppressedDuckNeverTriggers()
{
    DuckEnvelope duck = configuredDuck();
    runDuck(duck, 0.5f, 500, true);
    QVERIFY(!duck.triggered);
    QCOMPARE(duck.gain, 1.0);

    runDuck(duck, 0.5f, 10);
    QVERIFY(duck.triggered);
    // Suppression makes the loud key count as silence, so the hold of 100 frames starts to run: 99
    // frames leave the duck triggered, and two more take it past the end.
    runDuck(duck, 0.5f, 99, true); // a loud key, but suppressed: only the hold keeps it
    QVERIFY(duck.triggered);
    runDuck(duck, 0.5f, 2, true);
    QVERIFY(!duck.triggered);
}

void TestStripDynamics::duckPerChannelPowerAndEnableBit()
{
    DuckEnvelope duck = configuredDuck();
    // With a coefficient of 1 the power follows the squared input at once, so one frame is enough:
    // 0.3² = 0.09 and 0.05² = 0.0025. The shared power takes the louder channel, not their mean.
    duck.powerCoeff = 1.0f;
    float channelPower[2] = {0.0f, 0.0f};
    updateDuckEnvelope(duck, 1, 1, 6.0f, 0.3f, 0.05f, false, channelPower);
    QCOMPARE(channelPower[0], 0.09f);
    QCOMPARE(channelPower[1], 0.0025f);
    QCOMPARE(duck.power, 0.09f);
    QVERIFY(duck.triggered);

    // Triggered without the enable bit: the gain stays at unity.
    DuckEnvelope disabled = configuredDuck();
    // The mask 2 lacks the bit that the other runs set with 1. Triggering still follows the key,
    // so the trigger state is tracked even while the gain is left alone.
    runDuck(disabled, 0.5f, 100, false, 2);
    QVERIFY(disabled.triggered);
    QCOMPARE(disabled.gain, 1.0);
}

} // namespace test_strip_dynamics

QTEST_APPLESS_MAIN(test_strip_dynamics::TestStripDynamics)
#include "test_strip_dynamics.moc"
