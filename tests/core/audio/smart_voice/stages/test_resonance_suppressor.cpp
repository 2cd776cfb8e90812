/*
 * Runs the resonance suppressor on sines, harmonic tones and a synthetic voice, and checks its
 * output, its telemetry and the signal it reports as removed. A suppressor is created for one rate
 * and quality, configured with settings of that same quality, and then fed pair by pair through
 * process(), which overwrites both channels. Tests that judge the sound compare power spectra of
 * input and output, gathered once the suppressor has had time to settle. Others read the slot
 * table, where a negative gain marks a slot that is cutting. The noise is seeded, so the measured
 * figures repeat.
 */
#include "core/audio/smart_voice/fft_plan.h"
#include "core/audio/smart_voice/stages/resonance_suppressor.h"
#include "core/audio/voice/biquad_design.h"

#include "../smart_voice_test_support.h"

#include <QTest>

#include <algorithm>
#include <complex>
#include <stdexcept>

namespace test_resonance_suppressor {

using namespace zolv::audio;
using zolv::session::ResonanceSettings;
using pro_test::kRate;

namespace {

// The quality must be the one the suppressor was created with, since configure() refuses another.
ResonanceSettings settingsFor(int quality)
{
    ResonanceSettings settings;
    settings.quality = quality;
    return settings;
}

// Returns null when the settings are refused, so callers check the pointer before they use it.
std::unique_ptr<ResonanceSuppressor> suppressorWithStrength(int quality, float strength)
{
    auto suppressor = ResonanceSuppressor::create(kRate, quality);
    ResonanceSettings settings = settingsFor(quality);
    settings.strength = strength;
    return suppressor->configure(settings) ? std::move(suppressor) : nullptr;
}

// Speech-shaped noise: white noise through two formant resonators, with a syllable-rate
// envelope. A fixed band-pass boost at `resonanceHz` (0 for none) adds one strong resonance.
class VoiceLikeSource {
public:
    VoiceLikeSource(double resonanceHz, double boostDb, std::uint32_t seed) : m_noise(seed)
    {
        designBiquad(m_formantLow.target, BiquadBandPass, 500.0, 2.0, 0.0, kRate);
        designBiquad(m_formantHigh.target, BiquadBandPass, 1500.0, 2.0, 0.0, kRate);
        snapBiquadSection(m_formantLow);
        snapBiquadSection(m_formantHigh);
        if (resonanceHz > 0.0) {
            designBiquad(m_resonance.target, BiquadBandPass, resonanceHz, 12.0, 0.0, kRate);
            snapBiquadSection(m_resonance);
            // The voice itself is already in the output, so the filter adds only the rest: for 20
            // dB, 10 - 1 = 9 times the band-passed voice. Without a resonance the factor stays 0
            // and the filter term adds nothing.
            m_boost = std::pow(10.0, boostDb / 20.0) - 1.0;
        }
    }

    // Each call moves the noise, the filters and the envelope on by one sample, so a source
    // continues where the last loop left it. Two sources with the same seed carry the same voice,
    // whether or not a resonance is added.
    float next()
    {
        const double white = m_noise.next(0.5);
        const double shaped = 0.25 * white + processBiquadSection(m_formantLow, white, 0)
            + 0.6 * processBiquadSection(m_formantHigh, white, 0);
        // The envelope swings between 0.2 and 1.0 four times a second and never reaches zero, so
        // the voice fades without stopping.
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * double(m_frame++) / kRate);
        const double voice = shaped * envelope;
        return static_cast<float>(voice + m_boost * processBiquadSection(m_resonance, voice, 0));
    }

private:
    pro_test::Noise m_noise;
    BiquadSection m_formantLow;
    BiquadSection m_formantHigh;
    BiquadSection m_resonance;
    double m_boost = 0.0;
    long long m_frame = 0;
};

// Power spectra of the input and the output (averaged 4096-point Hann frames over the last
// `measuredSeconds`) after the suppressor has settled.
struct SpectrumPair {
    // Power summed per bin and not divided by the number of frames. The two vectors cover the same
    // frames, so their ratio has a meaning where the single values do not.
    std::vector<double> input;
    std::vector<double> output;
};

SpectrumPair measure(ResonanceSuppressor &suppressor, VoiceLikeSource &source, int settleSeconds,
                     int measuredSeconds)
{
    constexpr std::size_t size = 4096;
    FftPlan plan;
    plan.setSize(size);
    SpectrumPair spectra{std::vector<double>(size / 2), std::vector<double>(size / 2)};
    std::vector<std::complex<double>> in(size), out(size), spectrumIn(size), spectrumOut(size);
    std::size_t filled = 0;
    for (long long n = 0; n < static_cast<long long>(settleSeconds + measuredSeconds) * kRate; ++n) {
        float left = source.next();
        float right = left;
        // Kept before process() replaces the sample. Input and output are then stored at the same
        // index, which fits because the suppressor adds no delay.
        const float input = left;
        suppressor.process(left, right);
        // The suppressor also runs during the settling time; only the recording is skipped.
        if (n < static_cast<long long>(settleSeconds) * kRate)
            continue;
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(filled) / size);
        in[filled] = input * window;
        out[filled] = left * window;
        // Frames follow one another without overlap, and a last partial frame is dropped: two
        // measured seconds are 96000 samples, which make 23 full frames and leave 1792 samples
        // unused.
        if (++filled < size)
            continue;
        filled = 0;
        fftForward(plan, in.data(), spectrumIn.data());
        fftForward(plan, out.data(), spectrumOut.data());
        for (std::size_t k = 0; k < size / 2; ++k) {
            spectra.input[k] += std::norm(spectrumIn[k]);
            spectra.output[k] += std::norm(spectrumOut[k]);
        }
    }
    return spectra;
}

// Output against input in dB over the bins of [lowHz, highHz).
double bandGainDb(const SpectrumPair &spectra, double lowHz, double highHz)
{
    // The vectors hold half the transform size, hence the factor 2: 48000 / 4096 = 11.72 Hz per
    // bin. A range must contain at least one bin centre, or the result is 0/0.
    const double binHz = double(kRate) / (2.0 * double(spectra.input.size()));
    double in = 0.0, out = 0.0;
    // The lower bin is rounded up and the upper limit is excluded, so neighbouring bands share no
    // bin. For 141.6 to 158.9 Hz the limits are 12.08 and 13.56, which leaves bin 13 alone.
    for (std::size_t k = static_cast<std::size_t>(std::ceil(lowHz / binHz)); k < highHz / binHz; ++k) {
        in += spectra.input[k];
        out += spectra.output[k];
    }
    return 10.0 * std::log10(out / in);
}

} // namespace

class TestResonanceSuppressor : public QObject {
    Q_OBJECT

private slots:
    void frameSizes_data();
    void frameSizes();
    void creationRefusals();
    void sineMagnitude();
    void refusedSettings_data();
    void refusedSettings();
    void cutsOnlyTheResonance();
    void curvesDrawnOnTheControlSide();
    void harmonicGuard_data();
    void harmonicGuard();
    void idleWithoutPowerOrStrength();
    void slotFollowsMovingPeak();
    void removedSignalAndGains();
};

void TestResonanceSuppressor::frameSizes_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("size");
    // A step in quality doubles the frame, and so does going from 48 to 96 kHz, while 44.1 kHz
    // uses the same sizes as 48 kHz.
    QTest::newRow("48k q0") << 48000 << 0 << 512;
    QTest::newRow("48k q2") << 48000 << 2 << 2048;
    QTest::newRow("44.1k q0") << 44100 << 0 << 512;
    QTest::newRow("44.1k q1") << 44100 << 1 << 1024;
    QTest::newRow("96k q0") << 96000 << 0 << 1024;
    QTest::newRow("96k q2") << 96000 << 2 << 4096;
    QTest::newRow("8k q0") << 8000 << 0 << 128;
}

// Size and hop per rate and quality; the first analysis runs on the N-th sample.
void TestResonanceSuppressor::frameSizes()
{
    QFETCH(int, rate);
    QFETCH(int, quality);
    QFETCH(int, size);
    auto suppressor = ResonanceSuppressor::create(rate, quality);
    QCOMPARE(suppressor->frameSize(), size);
    QCOMPARE(suppressor->hop(), size / 4);
    QCOMPARE(suppressor->tailFrames(), std::uint32_t(4 * rate));

    const double binHz = double(rate) / size;
    for (int n = 0; n < size; ++n) {
        // Five whole periods fit in the frame, so the tone lies in the middle of bin 5, the bin
        // read below.
        float left = static_cast<float>(pro_test::sine(binHz * 5, n, 0.5, rate));
        float right = left;
        suppressor->process(left, right);
        const bool analysed = suppressor->magnitudeSpectrum()[5] > 0.0;
        // Checked after every sample: the bin must stay at zero up to sample size - 2 and be
        // filled at size - 1, so an analysis that comes too early fails as well as a late one.
        QCOMPARE(analysed, n == size - 1);
        if (analysed)
            break;
    }
}

void TestResonanceSuppressor::creationRefusals()
{
    // The rates lie one step outside 8000 and 96000 Hz, which frameSizes() creates successfully,
    // and the qualities one step outside 0 to 2.
    for (const auto &[rate, quality] : {std::pair{7999, 0}, std::pair{96001, 0}, std::pair{48000, 3}, std::pair{48000, -1}}) {
        try {
            ResonanceSuppressor::create(rate, quality);
            QFAIL("created");
        } catch (const std::invalid_argument &error) {
            QCOMPARE(QByteArray(error.what()), QByteArray("invalid resonance rate or quality"));
        }
    }
}

// A -20 dBFS sine in the middle of a bin reads 0.1 there and about -20 dB on the display.
void TestResonanceSuppressor::sineMagnitude()
{
    auto suppressor = ResonanceSuppressor::create(kRate, 0);
    const int bin = 32; // 3000 Hz
    // The bin width is 48000 / 512 = 93.75 Hz, and 32 · 93.75 = 3000 Hz. A tone between two bins
    // would spread over both and read lower than its amplitude.
    const double frequency = double(bin) * kRate / suppressor->frameSize();
    for (int n = 0; n < 2 * suppressor->frameSize(); ++n) {
        float left = static_cast<float>(pro_test::sine(frequency, n, 0.1));
        float right = left;
        suppressor->process(left, right);
    }
    QVERIFY(std::fabs(suppressor->magnitudeSpectrum()[bin] - 0.1) < 1e-6);
    const ResonanceTelemetry &telemetry = suppressor->telemetry();
    // The display has its own frequency points, so the one closest to the tone has to be searched
    // for.
    const auto nearest = std::min_element(telemetry.frequencyHz.begin(), telemetry.frequencyHz.end(),
                                          [&](float a, float b) { return std::fabs(a - frequency) < std::fabs(b - frequency); });
    const std::size_t index = static_cast<std::size_t>(nearest - telemetry.frequencyHz.begin());
    // Makes sure the chosen point still falls in bin 32. Otherwise the level compared next would
    // belong to another bin.
    QVERIFY(std::lround(*nearest * suppressor->frameSize() / kRate) == bin);
    QVERIFY(std::fabs(telemetry.spectrumDb[index] + 20.0f) < 0.01f);
    QVERIFY(telemetry.active);
    QCOMPARE(telemetry.frequencyHz.front(), 20.0f);
    QCOMPARE(telemetry.frequencyHz.back(), 20000.0f);
}

void TestResonanceSuppressor::refusedSettings_data()
{
    QTest::addColumn<ResonanceSettings>("settings");
    QTest::addColumn<bool>("accepted");
    const ResonanceSettings base = settingsFor(0);
    // Each row changes a fresh copy of valid settings, so a refusal can come only from the values
    // named in that row.
    auto with = [&](auto change) {
        ResonanceSettings settings = base;
        change(settings);
        return settings;
    };
    QTest::newRow("defaults") << base << true;
    QTest::newRow("node below 20 Hz") << with([](auto &s) { s.nodes[0].frequencyHz = 19.0f; }) << false;
    QTest::newRow("node above 0.45 rate") << with([](auto &s) { s.nodes[5].frequencyHz = 20001.0f; }) << false;
    QTest::newRow("node q 0.2") << with([](auto &s) { s.nodes[1].q = 0.2f; }) << false;
    QTest::newRow("node sensitivity 13") << with([](auto &s) { s.nodes[2].sensitivityDb = 13.0f; }) << false;
    // The node with q 0 has index 4, past the count of 2, and must not be checked.
    QTest::newRow("node beyond count unchecked") << with([](auto &s) {
        s.nodeCount = 2;
        s.nodes[4].q = 0.0f;
    }) << true;
    // These settings are valid in themselves, but the suppressor under test was created with
    // quality 0.
    QTest::newRow("other quality") << with([](auto &s) { s.quality = 1; }) << false;
    QTest::newRow("strength NaN") << with([](auto &s) { s.strength = std::nanf(""); }) << false;
    QTest::newRow("attack 0.05 ms") << with([](auto &s) { s.attackMs = 0.05f; }) << false;
    QTest::newRow("stereo 4") << with([](auto &s) { s.stereo = 4; }) << false;
    QTest::newRow("nine nodes") << with([](auto &s) { s.nodeCount = 9; }) << false;
}

// A refusal changes nothing; an acceptance replaces the settings.
void TestResonanceSuppressor::refusedSettings()
{
    QFETCH(ResonanceSettings, settings);
    QFETCH(bool, accepted);
    auto suppressor = ResonanceSuppressor::create(kRate, 0);
    ResonanceSettings before = settingsFor(0);
    // A strength of 5 marks the earlier settings, so that the comparison below shows which set is
    // in force.
    before.strength = 5.0f;
    QVERIFY(suppressor->configure(before));
    QCOMPARE(suppressor->configure(settings), accepted);
    QCOMPARE(suppressor->settings().strength, accepted ? settings.strength : 5.0f);
    // validate() is given only the rate and cannot know the quality of a suppressor. It therefore
    // accepts the row with quality 1, which configure() refuses.
    QCOMPARE(ResonanceSuppressor::validate(settings, kRate), accepted || settings.quality != 0);
}

// One strong resonance on a voice-like signal is cut where it lies and nowhere else by more
// than 1 dB, measured on the output in sixth-octave bands.
void TestResonanceSuppressor::cutsOnlyTheResonance()
{
    constexpr double resonanceHz = 2500.0;
    // The second run uses the same voice without the resonance and checks every band, including
    // those around 2500 Hz. This shows that the voice alone does not cause a cut of 1 dB or more.
    for (const bool resonant : {true, false}) {
        auto suppressor = suppressorWithStrength(0, 6.0f);
        QVERIFY(suppressor);
        VoiceLikeSource source(resonant ? resonanceHz : 0.0, 20.0, 11);
        const SpectrumPair spectra = measure(*suppressor, source, 1, 2);
        // Half a band: each one reaches a twelfth of an octave to either side of its centre, and
        // the loop moves on by two steps, so the bands join without gaps.
        const double step = std::pow(2.0, 1.0 / 12.0);
        for (double centre = 150.0; centre < 16000.0; centre *= step * step) {
            const double gainDb = bandGainDb(spectra, centre / step, centre * step);
            // With the resonance present, bands centred within 0.3 octave of it, about 2031 to
            // 3078 Hz, are left out, since the cut may reach into them.
            if (!resonant || std::fabs(std::log2(centre / resonanceHz)) > 0.3)
                QVERIFY2(gainDb > -1.0, qPrintable(QStringLiteral("%1 Hz: %2 dB").arg(centre).arg(gainDb)));
        }
        // Only a twelfth of an octave wide, about 2429 to 2573 Hz, so that the less reduced
        // surroundings do not hide the cut.
        const double atResonanceDb = bandGainDb(spectra, resonanceHz / std::sqrt(step), resonanceHz * std::sqrt(step));
        if (resonant)
            QVERIFY2(atResonanceDb < -1.5, qPrintable(QString::number(atResonanceDb)));
    }
}

// The engine thread leaves the sensitivity and reduction curves undrawn; drawn from a copy of the
// telemetry of a cutting suppressor they show the node bias by its own formula and the bank's
// response by a model of its own, no cut more than an octave from every cutting slot, and a deepest
// cut no shallower than the engine thread's reading.
void TestResonanceSuppressor::curvesDrawnOnTheControlSide()
{
    constexpr double resonanceHz = 2500.0;
    auto suppressor = ResonanceSuppressor::create(kRate, 0);
    ResonanceSettings settings = settingsFor(0);
    settings.strength = 6.0f;
    settings.nodes[1].sensitivityDb = -6.0f; // the node at 400 Hz, q 2: cut less there
    QVERIFY(suppressor->configure(settings));
    VoiceLikeSource source(resonanceHz, 20.0, 11);
    const SpectrumPair spectra = measure(*suppressor, source, 1, 1);

    // Silence then, until an analysis frame finds no cutting slot gliding between two designs: no
    // slot is redesigned meanwhile, and the cuts relax only with the release time.
    auto gliding = [&] {
        const auto &responses = suppressor->telemetry().slotResponses;
        return std::any_of(responses.begin(), responses.end(),
                           [](const ResonanceSlotResponse &slot) { return slot.depth > 0.0f && slot.crossfade < 1.0f; });
    };
    // Stops after 0.1 s at the latest. The check after the loop tells a finished glide from a loop
    // that ran out.
    for (int n = 0; n < kRate / 10 && gliding(); ++n) {
        float left = 0.0f;
        float right = 0.0f;
        suppressor->process(left, right);
    }
    QVERIFY(!gliding());

    const ResonanceTelemetry &engineSide = suppressor->telemetry();
    QVERIFY(std::all_of(engineSide.reductionCurveDb.begin(), engineSide.reductionCurveDb.end(),
                        [](float value) { return value == 0.0f; }));
    QVERIFY(std::all_of(engineSide.sensitivityDb.begin(), engineSide.sensitivityDb.end(),
                        [](float value) { return value == 0.0f; }));
    // A copy, so that drawing leaves the suppressor's own telemetry as it was and the two can be
    // compared at the end.
    ResonanceTelemetry drawn = engineSide;
    drawResonanceCurves(drawn);

    // Taken from the spectra recorded before the silence; it confirms that there was a real cut to
    // draw.
    const double measuredDb = bandGainDb(spectra, resonanceHz / std::pow(2.0, 1.0 / 24.0), resonanceHz * std::pow(2.0, 1.0 / 24.0));
    QVERIFY2(measuredDb < -1.5, qPrintable(QString::number(measuredDb)));
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const double hz = drawn.frequencyHz[i];
        bool nearCut = false;
        // The gain is tested first, so the frequency of a slot that is not cutting is never used.
        for (const auto &slot : drawn.slotTable)
            nearCut = nearCut || (slot.gainDb < 0.0f && std::fabs(std::log2(hz / slot.frequencyHz)) < 1.0);
        if (!nearCut)
            QVERIFY2(drawn.reductionCurveDb[i] > -0.05f, qPrintable(QStringLiteral("%1 Hz: %2 dB").arg(hz).arg(drawn.reductionCurveDb[i])));
        // The bank by its own model: each slot a notch of its frequency and Q (the standard
        // second-order design), mixed in by its depth.
        std::complex<double> bank = 1.0;
        for (const auto &slot : drawn.slotTable) {
            if (!(slot.gainDb < 0.0f))
                continue;
            // At its centre the notch is 0 and the factor below becomes 1 - depth, which is the
            // slot's gain. For -6 dB the depth is 0.499 and the factor 0.501. Far from the centre
            // the notch is close to 1 and so is the factor.
            const double depth = 1.0 - std::pow(10.0, slot.gainDb / 20.0);
            const double w0 = 2.0 * std::numbers::pi * slot.frequencyHz / kRate;
            const double alpha = std::sin(w0) / (2.0 * slot.q);
            const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / kRate);
            const std::complex<double> notch = (1.0 - 2.0 * std::cos(w0) * z1 + z1 * z1)
                / ((1.0 + alpha) - 2.0 * std::cos(w0) * z1 + (1.0 - alpha) * z1 * z1);
            bank *= 1.0 + depth * (notch - 1.0);
        }
        // The curve shows reductions only, so the model is capped at 0 dB as well.
        const double modelDb = std::min(0.0, 20.0 * std::log10(std::abs(bank)));
        QVERIFY2(std::fabs(drawn.reductionCurveDb[i] - modelDb) < 0.01,
                 qPrintable(QStringLiteral("%1 Hz: %2 dB, model %3 dB").arg(hz).arg(drawn.reductionCurveDb[i]).arg(modelDb)));
        // Distance from the node in octaves, times its q of 2. Half an octave away the spread is 1
        // and the bias is -6 · exp(-2) = -0.81 dB; a whole octave away it is about -0.002 dB.
        const double spread = std::log2(hz / 400.0) * 2.0;
        QVERIFY(std::fabs(drawn.sensitivityDb[i] + 6.0 * std::exp(-2.0 * spread * spread)) < 1e-4);
    }
    QVERIFY(drawn.reductionDb <= engineSide.reductionDb);
    // The lowest point of a cut can lie between two display points, so the reported depth may be
    // below the curve's minimum but not above it.
    QVERIFY(drawn.reductionDb <= *std::min_element(drawn.reductionCurveDb.begin(), drawn.reductionCurveDb.end()));
    // Shows that the cut had not relaxed during the silence, since the comparisons above would
    // mean little on a flat curve.
    QVERIFY2(engineSide.reductionDb < -1.5f, qPrintable(QString::number(engineSide.reductionDb)));
}

void TestResonanceSuppressor::harmonicGuard_data()
{
    QTest::addColumn<int>("partials");
    QTest::addColumn<bool>("voice");
    // The partials lie at 210, 420 Hz and so on, with amplitudes 0.3, 0.15, 0.1 and falling. Three
    // of them stay below the four peaks needed to count as a voice.
    QTest::newRow("eight harmonics: a voice") << 8 << true;
    QTest::newRow("three partials: no voice") << 3 << false;
}

// Four or more peaks on harmonics of one f0 mark a voice: their cuts stay at 0.1 × strength dB.
// Fewer are cut in full.
void TestResonanceSuppressor::harmonicGuard()
{
    QFETCH(int, partials);
    QFETCH(bool, voice);
    // Quality 2 gives bins of 23.4 Hz, so partials 210 Hz apart lie about nine bins from each
    // other. At quality 0 it would be little more than two.
    auto suppressor = suppressorWithStrength(2, 10.0f);
    QVERIFY(suppressor);
    constexpr double f0 = 210.0;
    for (int n = 0; n < kRate; ++n) {
        double value = 0.0;
        for (int h = 1; h <= partials; ++h)
            value += pro_test::sine(h * f0, n, 0.3 / h);
        float left = static_cast<float>(value);
        float right = left;
        suppressor->process(left, right);
    }
    const ResonanceTelemetry &telemetry = suppressor->telemetry();
    QCOMPARE(telemetry.harmonic, voice);
    float deepest = 0.0f;
    for (const auto &slot : telemetry.slotTable)
        deepest = std::min(deepest, slot.gainDb);
    // With strength 10 the guard allows 0.1 · 10 = 1 dB. The lower bound proves the limit, and the
    // upper one proves that the voice is still cut a little.
    if (voice)
        QVERIFY2(deepest < -0.9f && deepest >= -1.0f - 1e-4f, qPrintable(QString::number(deepest)));
    else
        QVERIFY2(deepest < -3.0f, qPrintable(QString::number(deepest)));
}

// Strength 0, or input too quiet to count, leaves every slot relaxed while the display updates.
void TestResonanceSuppressor::idleWithoutPowerOrStrength()
{
    for (const bool quiet : {false, true}) {
        // Just one cause is present in each run: the loud run has strength 0, and the quiet run
        // has full strength with input scaled down by about 74 dB.
        auto suppressor = suppressorWithStrength(0, quiet ? 10.0f : 0.0f);
        QVERIFY(suppressor);
        VoiceLikeSource source(2500.0, 24.0, 5);
        const double scale = quiet ? 2e-4 : 1.0;
        for (int n = 0; n < kRate / 2; ++n) {
            float left = static_cast<float>(source.next() * scale);
            float right = left;
            const float input = left;
            suppressor->process(left, right);
            QCOMPARE(left, input);
        }
        const ResonanceTelemetry &telemetry = suppressor->telemetry();
        // Strength 0 still counts as active, because that flag follows the input level and not the
        // cutting.
        QCOMPARE(telemetry.active, !quiet);
        QCOMPARE(telemetry.reductionDb, 0.0f);
        QVERIFY(*std::max_element(telemetry.spectrumDb.begin(), telemetry.spectrumDb.end()) > -120.0f);
        QCOMPARE(suppressor->removedSamples()[0], 0.0f);
    }
}

// A peak that gliding upward keeps its slot (moves under 0.08 octave between frames) and is
// redesigned only once it has moved by more than 0.01 octave.
void TestResonanceSuppressor::slotFollowsMovingPeak()
{
    auto suppressor = suppressorWithStrength(2, 10.0f);
    QVERIFY(suppressor);
    double phase = 0.0;
    double frequency = 3000.0;
    // The phase is accumulated sample by sample, so a change of frequency causes no jump in the
    // wave. Both phase and frequency carry over from one call to the next.
    auto run = [&](double octavesPerSecond, int frames) {
        for (int n = 0; n < frames; ++n) {
            frequency *= std::pow(2.0, octavesPerSecond / kRate);
            phase += 2.0 * std::numbers::pi * frequency / kRate;
            float left = static_cast<float>(0.5 * std::sin(phase));
            float right = left;
            suppressor->process(left, right);
        }
    };
    // The index of the deepest cut. It tells a slot that follows the peak from a new slot that has
    // taken over.
    auto cuttingSlot = [&] {
        const auto &table = suppressor->telemetry().slotTable;
        return static_cast<int>(std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
                                    return a.gainDb < b.gainDb;
                                }) - table.begin());
    };
    run(0.0, kRate / 4);
    const int slot = cuttingSlot();
    const float designed = suppressor->telemetry().slotTable[slot].frequencyHz;
    QVERIFY(std::fabs(std::log2(designed / frequency)) < 0.005);

    // A drift of 0.005 octave: same slot, same design.
    run(0.02, kRate / 4);
    QCOMPARE(cuttingSlot(), slot);
    QCOMPARE(suppressor->telemetry().slotTable[slot].frequencyHz, designed);

    // A glide of 0.1 octave over a second: the same slot follows it.
    for (int step = 0; step < 10; ++step) {
        // Ten runs of 0.1 s make the 0.1 octave. A hop is 512 samples here, so the peak moves
        // about 0.001 octave between analyses, far less than the 0.08 within which a slot is kept.
        run(0.1, kRate / 10);
        QCOMPARE(cuttingSlot(), slot);
        const float slotHz = suppressor->telemetry().slotTable[slot].frequencyHz;
        // Since the slot moves only after more than 0.01 octave, it trails the tone; the limit of
        // 0.02 leaves room for that.
        QVERIFY2(std::fabs(std::log2(slotHz / frequency)) < 0.02, qPrintable(QString::number(slotHz)));
    }
    // The slot must have covered most of the glide in total, not just stayed near the tone at each
    // check.
    QVERIFY(std::log2(suppressor->telemetry().slotTable[slot].frequencyHz / designed) > 0.08);
}

// While cutting: output + removed = input; wet 0 passes the input times the output gains, and
// balance 1 silences the left output.
void TestResonanceSuppressor::removedSignalAndGains()
{
    auto suppressor = ResonanceSuppressor::create(kRate, 0);
    VoiceLikeSource source(2500.0, 24.0, 9);
    double removedEnergy = 0.0;
    for (int n = 0; n < kRate; ++n) {
        const float input = source.next();
        float left = input;
        // The right channel differs from the left, so removed samples that were swapped or shared
        // between channels would break one of the sums below.
        float right = 0.5f * input;
        suppressor->process(left, right);
        const auto removed = suppressor->removedSamples();
        QVERIFY(std::fabs(left + removed[0] - input) < 1e-6f);
        QVERIFY(std::fabs(right + removed[1] - 0.5f * input) < 1e-6f);
        removedEnergy += double(removed[0]) * removed[0];
    }
    // Without this, the sums above would also hold for a suppressor that removed nothing.
    QVERIFY(removedEnergy > 0.0);

    ResonanceSettings settings = settingsFor(0);
    settings.wet = 0.0f;
    settings.outputDb = -6.0f;
    settings.balance = 1.0f;
    // Configured while the suppressor is still cutting, so wet 0 has to take an existing cut out
    // of the output.
    QVERIFY(suppressor->configure(settings));
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    for (int n = 0; n < kRate / 2; ++n) {
        const float input = source.next();
        float left = input;
        float right = input;
        suppressor->process(left, right);
        // Checking starts after a quarter of a second, well past the glides. The left output must
        // then be silent, and the right must carry the input at -6 dB, about 0.501 times.
        if (n > kRate / 4) { // after the 8 ms glides
            QVERIFY(std::fabs(left) < 1e-6f);
            // The relative part of the limit follows the signal, and the small fixed part covers
            // samples close to zero.
            QVERIFY(std::fabs(right - input * gain) < 1e-4f * std::fabs(input) + 1e-7f);
        }
    }
}

} // namespace test_resonance_suppressor

// Runs the tests without creating an application object. The moc output is included after it
// because the class with Q_OBJECT is defined in this source and must be known first.
QTEST_APPLESS_MAIN(test_resonance_suppressor::TestResonanceSuppressor)
#include "test_resonance_suppressor.moc"
