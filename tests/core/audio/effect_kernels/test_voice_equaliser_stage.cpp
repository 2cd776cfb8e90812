/*
 * Compares the equaliser's computed response curve with the gain that a running module really
 * applies, and checks the curve's limits. One helper sets up a single bell and another uses all
 * six bands; a third sends a sine through a fresh module and measures the level that comes out.
 * Because curve and audio are obtained in separate ways, agreement between them covers both.
 * Bypassed settings must give a flat curve and bit-identical audio.
 */
#include "core/audio/effect_kernels/voice_module/voice_equaliser_stage.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "voice_module_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

namespace test_voice_equaliser_stage {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::VoiceChainSettings;

namespace {

// The other five bands are off, so the response at 1 kHz comes from this band alone.
VoiceChainSettings singleBand()
{
    VoiceChainSettings settings;
    settings.eqBandEnabled = {true, false, false, false, false, false};
    settings.eqDb[0] = 6.0f;
    settings.eqHz[0] = 1000.0f;
    settings.eqQ[0] = 1.0f;
    return settings;
}

// Bell, shelves, a 24 dB low cut, a 48 dB high cut and a narrow bell: every section kind.
VoiceChainSettings mixedBands()
{
    VoiceChainSettings settings;
    // Equal positions in these arrays describe one band: the first is a low cut at 60 Hz with a 24
    // dB slope. The cuts have a gain of 0 dB because their slope sets their shape.
    settings.eqType = {3, 1, 0, 0, 2, 4};
    settings.eqSlope = {24, 12, 12, 12, 12, 48};
    settings.eqHz = {60.0f, 180.0f, 900.0f, 2500.0f, 6000.0f, 15000.0f};
    settings.eqQ = {0.9f, 0.7f, 1.5f, 4.0f, 0.8f, 0.707f};
    settings.eqDb = {0.0f, 5.0f, -7.0f, 9.0f, -4.0f, 0.0f};
    return settings;
}

// Steady-state gain (dB) of the running module at one frequency: a sine through a fresh module,
// measured by projection over whole periods after the filters have settled.
double measuredGainDb(const VoiceChainSettings& settings, double frequencyHz)
{
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleEqualiser, settings);
    const std::size_t settle = kRate / 2;
    // At least 20 periods, or about 0.2 s for higher tones: 40 Hz uses 20 periods, 24000 frames,
    // and 1 kHz uses 200 periods, 9600 frames.
    const std::size_t periods = std::max<std::size_t>(20, std::size_t(frequencyHz * 0.2));
    // Rounding to the nearest frame keeps the window within half a frame of whole periods, so the
    // projection has almost no leakage.
    const std::size_t measure = std::size_t(std::llround(periods * kRate / frequencyHz));
    // An amplitude of 0.1 leaves ample headroom for the 9 dB boost.
    const Interleaved out = process(*module, sine(settle + measure, frequencyHz, 0.1));
    double re = 0.0, im = 0.0;
    for (std::size_t n = settle; n < settle + measure; ++n) {
        const double phase = 2.0 * std::numbers::pi * frequencyHz * n / kRate;
        re += out[2 * n] * std::cos(phase);
        im += out[2 * n] * std::sin(phase);
    }
    // Taking the magnitude of both projections removes the phase shift that the filters add.
    const double amplitude = 2.0 * std::hypot(re, im) / double(measure);
    return 20.0 * std::log10(amplitude / 0.1);
}

} // namespace

class TestVoiceEqualiserStage : public QObject {
    Q_OBJECT

private slots:
    void singleBellIsSixDecibelsAtItsCentre();
    void responseAgreesWithTheRunningFilter();
    void flatWhenBandsOrStageAreOff();
    void responseEdges();
};

void TestVoiceEqualiserStage::singleBellIsSixDecibelsAtItsCentre()
{
    // The computed value may be off by 0.0001 dB only, while the measured one gets 0.02 dB for
    // settling and float samples.
    QVERIFY(std::fabs(voiceEqualizerResponseDb(singleBand(), kRate, 1000.0) - 6.0f) < 1e-4f);
    QVERIFY(std::fabs(measuredGainDb(singleBand(), 1000.0) - 6.0) < 0.02);
    // Far from the bell the response is flat.
    QVERIFY(std::fabs(voiceEqualizerResponseDb(singleBand(), kRate, 20.0)) < 0.05f);
}

void TestVoiceEqualiserStage::responseAgreesWithTheRunningFilter()
{
    const VoiceChainSettings settings = mixedBands();
    for (int i = 0; i < 20; ++i) {
        // Twenty points evenly spaced in pitch from 40 Hz to 18 kHz, each about 1.38 times the
        // last, so they fall on both cuts, the shelves and the bells.
        const double frequency = 40.0 * std::pow(18000.0 / 40.0, i / 19.0);
        const double expected = voiceEqualizerResponseDb(settings, kRate, frequency);
        const double measured = measuredGainDb(settings, frequency);
        QVERIFY2(std::fabs(expected - measured) < 0.1,
                 qPrintable(QString("%1 Hz: response %2 dB, measured %3 dB").arg(frequency).arg(expected).arg(measured)));
    }
}

void TestVoiceEqualiserStage::flatWhenBandsOrStageAreOff()
{
    VoiceChainSettings allOff = mixedBands();
    allOff.eqBandEnabled = {false, false, false, false, false, false};
    VoiceChainSettings stageOff = mixedBands();
    stageOff.eq = false;
    VoiceChainSettings moduleOff = mixedBands();
    moduleOff.enabled = false;
    // Three separate switches, for the bands, the stage and the whole module, must each lead to
    // the same bypass.
    for (const VoiceChainSettings& settings : {allOff, stageOff, moduleOff}) {
        for (double frequency : {20.0, 100.0, 1000.0, 2500.0, 15000.0, 24000.0})
            QCOMPARE(voiceEqualizerResponseDb(settings, kRate, frequency), 0.0f);
        VoiceModuleHandle module = makeVoiceModule(VoiceModuleEqualiser, settings);
        const Interleaved signal = noise(4800, 12, 0.7f);
        // An equaliser that still ran flat filters could round some samples, which the bitwise
        // comparison would show.
        QVERIFY(bitIdentical(process(*module, signal), signal));
        QCOMPARE(module->statistics().maxReductionDb, 0.0f);
    }
}

void TestVoiceEqualiserStage::responseEdges()
{
    const VoiceChainSettings settings = mixedBands();
    // Beyond half the rate counts as half the rate; below 0 as 0.
    QCOMPARE(voiceEqualizerResponseDb(settings, kRate, 30000.0), voiceEqualizerResponseDb(settings, kRate, 24000.0));
    // The low cut makes the response at 0 Hz extremely low, so a negative frequency treated in any
    // other way would stand out.
    QCOMPARE(voiceEqualizerResponseDb(settings, kRate, -5.0), voiceEqualizerResponseDb(settings, kRate, 0.0));
    // The low cut takes 0 Hz to the floor of -240 dB.
    QVERIFY(voiceEqualizerResponseDb(settings, kRate, 0.0) < -200.0f);
    // A frequency that is not a number gives a flat 0 dB and does not spread into the result.
    QCOMPARE(voiceEqualizerResponseDb(settings, kRate, std::numeric_limits<double>::quiet_NaN()), 0.0f);
    // Rates just outside 8000 to 96000 also give 0 dB; with these bands a real response at 1 kHz
    // would not be flat.
    QCOMPARE(voiceEqualizerResponseDb(settings, 7999, 1000.0), 0.0f);
    QCOMPARE(voiceEqualizerResponseDb(settings, 96001, 1000.0), 0.0f);
    // The settings are normalised as the module would: a band at 30 kHz sits at 0.45 fs.
    VoiceChainSettings high = singleBand();
    high.eqHz[0] = 30000.0f;
    VoiceChainSettings clamped = singleBand();
    // 0.45 x 44100 is 19845 Hz. The curves are compared at 15 kHz, on the bell's flank, where a
    // different centre would change the value.
    clamped.eqHz[0] = 0.45f * 44100.0f;
    QCOMPARE(voiceEqualizerResponseDb(high, 44100, 15000.0), voiceEqualizerResponseDb(clamped, 44100, 15000.0));
}

} // namespace test_voice_equaliser_stage

QTEST_APPLESS_MAIN(test_voice_equaliser_stage::TestVoiceEqualiserStage)
#include "test_voice_equaliser_stage.moc"
