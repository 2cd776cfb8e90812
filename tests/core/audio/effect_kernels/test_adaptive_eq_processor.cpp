/*
 * Checks the adaptive equaliser in two ways: its measurements against small models written out
 * here, and its learning against the signs, limits and stops it must respect. The tests take a
 * configured and reset processor from settled(), feed it synthetic tones, noise or silence, and
 * read its meters: band levels, voicing, learned and applied gains, and trim. The processor keeps
 * filter state and learned gains from one call to the next, so the order of process, configure and
 * reset inside a test is part of what is tested. process() takes its signal by value, so the
 * caller's input stays intact for comparison.
 */
#include "core/audio/effect_kernels/adaptive_eq_processor.h"

#include "core/audio/voice/biquad_design.h"

#include "effect_kernels_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

namespace test_adaptive_eq_processor {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::AdaptiveEqSettings;

namespace {

// Shared by the refused settings rows and the bad sample test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives a processor that has its settings and then a reset, so a test starts with nothing analysed
// or learned. Returns null when the settings are refused, so callers pass settings that the
// processor accepts.
std::unique_ptr<AdaptiveEqProcessor> settled(const AdaptiveEqSettings& settings, int rate = kRate)
{
    auto processor = AdaptiveEqProcessor::create(rate);
    if (!processor->configure(settings))
        return nullptr;
    processor->reset();
    return processor;
}

// A voiced vowel-like tone: 24 harmonics of `f0` falling at `tiltDb` per harmonic.
Interleaved harmonicTone(std::size_t frames, double f0, double amplitude, double tiltDb, int rate = kRate)
{
    std::vector<double> gains;
    // The second limit keeps harmonics below the Nyquist frequency at low rates. At 8000 Hz it is
    // 3600 Hz, so a 210 Hz tone gets 17 harmonics (3570 Hz) instead of 24.
    for (int k = 1; k <= 24 && k * f0 < 0.45 * rate; ++k)
        gains.push_back(amplitude * std::pow(10.0, tiltDb * (k - 1) / 20.0));
    Interleaved out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        // Harmonics by the angle-sum recurrence of sin(k w n).
        const double w = 2.0 * std::numbers::pi * f0 * double(n) / rate;
        const double s1 = std::sin(w), c1 = std::cos(w);
        // s and c hold the sine and cosine of the current harmonic's angle, starting at k = 1, so
        // one sin and one cos call per frame serve the whole series.
        double s = s1, c = c1, x = 0.0;
        for (double gain : gains) {
            x += gain * s;
            // The new sine waits in `next` because the cosine update below still needs the old s.
            const double next = s * c1 + c * s1;
            c = c * c1 - s * s1;
            s = next;
        }
        // Both channels are equal, so the mono mix used for pitch analysis equals either of them.
        out[2 * n] = out[2 * n + 1] = float(x);
    }
    return out;
}

// How far the output's band balance is from a target (sum of the three relative errors, dB).
float balanceMismatch(const AdaptiveEqProcessor::BandValues& levels, const std::array<float, 3>& target)
{
    // Taking the mean off both sides removes overall loudness and leaves the balance. Target {-2,
    // -6, -12} has the mean -6.67 and becomes about {4.67, 0.67, -5.33}; levels of {-10, -14, -20}
    // give the same three values and so a mismatch of 0.
    const float levelMean = (levels[0] + levels[1] + levels[2]) / 3.0f;
    const float targetMean = (target[0] + target[1] + target[2]) / 3.0f;
    float sum = 0.0f;
    for (int band = 0; band < 3; ++band)
        sum += std::fabs((target[band] - targetMean) - (levels[band] - levelMean));
    return sum;
}

// Half a second of learning time lets tones of one or two seconds move the gains well away from
// zero.
AdaptiveEqSettings fastLearning()
{
    AdaptiveEqSettings settings;
    settings.learnSeconds = 0.5f;
    return settings;
}

// Compares with exactly zero, so even a tiny step of a gain or of the trim counts as learning.
bool learnedNothing(const AdaptiveEqProcessor& processor)
{
    for (float gain : processor.learnedGainsDb()) {
        if (gain != 0.0f)
            return false;
    }
    return processor.reportedTrimDb() == 0.0f;
}

} // namespace

// Qt Test runs a slot once per row of the `_data` slot that shares its name, and once if there is
// none.
class TestAdaptiveEqProcessor : public QObject {
    Q_OBJECT

private slots:
    void geometryFollowsSampleRate_data();
    void geometryFollowsSampleRate();
    void bandLevelsMatchDirectModel();
    void voicingMatchesDirectModel_data();
    void voicingMatchesDirectModel();
    void unvoicedOrQuietInputTeachesNothing_data();
    void unvoicedOrQuietInputTeachesNothing();
    void voicedInputSteersTowardsTarget();
    void gainsAndTrimStayBounded();
    void freezeStrengthAndSwitch();
    void refusedSettingsChangeNothing_data();
    void refusedSettingsChangeNothing();
    void learningSurvivesConfigureNotReset();
    void badSamplesNeverStick();
};

// The ring holds 40 ms at the decimated rate and an analysis block lasts 20 ms. For 44100 Hz,
// decimation by 4 gives 11025 Hz, hence 441 ring samples, and 882 frames per block. In these rows
// the decimated rate stays between 8000 and 12000 Hz.
void TestAdaptiveEqProcessor::geometryFollowsSampleRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("decimation");
    QTest::addColumn<int>("ringSize");
    QTest::addColumn<int>("blockFrames");
    QTest::newRow("8000") << 8000 << 1 << 320 << 160;
    QTest::newRow("44100") << 44100 << 4 << 441 << 882;
    QTest::newRow("48000") << 48000 << 4 << 480 << 960;
    QTest::newRow("96000") << 96000 << 8 << 480 << 1920;
}

void TestAdaptiveEqProcessor::geometryFollowsSampleRate()
{
    QFETCH(int, rate);
    QFETCH(int, decimation);
    QFETCH(int, ringSize);
    QFETCH(int, blockFrames);
    auto processor = settled(fastLearning(), rate);
    QCOMPARE(processor->pitchDecimation(), decimation);
    QCOMPARE(processor->pitchRingSize(), ringSize);
    QCOMPARE(processor->analysisBlockFrames(), blockFrames);
    // The tail is half a second, whatever the rate.
    QCOMPARE(processor->tailFrames(), rate / 2);
    QCOMPARE(AdaptiveEqProcessor::latencyFrames(), 0);

    // Learn something, then check the filters sit at 300, 1500 and 3000 Hz with Q 0.55 at
    // every rate (0.4 fs is above them all, even at 8000 Hz).
    process(*processor, harmonicTone(std::size_t(rate) * 2, 180.0, 0.3, -1.0, rate));
    const std::array<std::uint32_t, 3> types{BiquadLowShelf, BiquadPeaking, BiquadHighShelf};
    const std::array<double, 3> corners{300.0, 1500.0, 3000.0};
    for (int band = 0; band < 3; ++band) {
        // A gain other than zero is required first, so that the comparison below is made on a
        // shaped filter and not on a flat one.
        QVERIFY(processor->appliedGainsDb()[band] != 0.0f);
        BiquadCoefficients expected;
        designBiquad(expected, types[band], corners[band], 0.55, processor->appliedGainsDb()[band], rate);
        // The coefficients must be equal exactly, so the processor has to design its filters from
        // the same corners, Q and applied gains as this call.
        QVERIFY(processor->sections()[band].target == expected);
    }
    // The integer division drops an unfinished block before multiplying back. At these four rates
    // two seconds are exactly 100 blocks, so nothing is lost.
    QCOMPARE(processor->analysedFrames(), std::uint64_t(2 * rate / blockFrames * blockFrames));
}

void TestAdaptiveEqProcessor::bandLevelsMatchDirectModel()
{
    // One analysis block of a three-tone signal, through the processor and through a direct
    // model of the two one-pole splits.
    auto processor = settled(fastLearning());
    const int block = processor->analysisBlockFrames();
    // Nothing analysed yet (a new stage, or one just reset): every band reads as silence, not as
    // full scale.
    for (int band = 0; band < 3; ++band) {
        QCOMPARE(processor->inputBandLevelsDb()[band], AdaptiveEqProcessor::kSilentBandDb);
        QCOMPARE(processor->outputBandLevelsDb()[band], AdaptiveEqProcessor::kSilentBandDb);
    }
    // One tone falls mainly into each band: 100 Hz low, 1000 Hz mid, 6000 Hz high. The mid tone is
    // on the right channel alone, so a meter that read one channel would fail.
    Interleaved signal(2 * block);
    for (int n = 0; n < block; ++n) {
        const double t = double(n) / kRate;
        signal[2 * n] = float(0.5 * std::sin(2 * std::numbers::pi * 100 * t) + 0.2 * std::sin(2 * std::numbers::pi * 6000 * t));
        signal[2 * n + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    process(*processor, signal);

    // One-pole smoothing factors for the two split frequencies. At 48000 Hz they are about 0.0385
    // for 300 Hz and 0.325 for 3000 Hz.
    const float k300 = 1.0f - std::exp(-6.2831855f * 300.0f / kRate);
    const float k3000 = 1.0f - std::exp(-6.2831855f * 3000.0f / kRate);
    double energy[3] = {0, 0, 0};
    for (int c = 0; c < 2; ++c) {
        // The filter states start at zero for each channel, as they do in a processor just reset.
        // Carrying them over from the left channel would distort the right one's energies.
        float a = 0, b = 0;
        for (int n = 0; n < block; ++n) {
            const float x = signal[2 * n + c];
            a += (x - a) * k300;
            b += (x - b) * k3000;
            // The low band is a, the mid band is b minus a and the high band is the rest, x minus
            // b, so the three add up to the input sample. The factor 0.5 averages the energy of
            // the two channels.
            energy[0] += 0.5 * a * a;
            energy[1] += 0.5 * (double(b) - a) * (double(b) - a);
            energy[2] += 0.5 * (double(x) - b) * (double(x) - b);
        }
    }
    for (int band = 0; band < 3; ++band) {
        // Mean energy per frame in dB, hence the factor 10 and not 20.
        const double expected = 10.0 * std::log10(energy[band] / block);
        QVERIFY2(std::fabs(processor->inputBandLevelsDb()[band] - expected) < 1e-3,
                 qPrintable(QString("band %1: %2 vs %3").arg(band).arg(processor->inputBandLevelsDb()[band]).arg(expected)));
        // Flat filters at the start: the output measures the same.
        QVERIFY(std::fabs(processor->outputBandLevelsDb()[band] - expected) < 1e-3);
    }
}

// The voiced rows have their pitch period inside the lag range. At 48000 Hz the decimated rate is
// 12000 Hz and the lags run from 15 to 150: 130 Hz has a period of about 92 samples and fits,
// while 72 Hz needs about 167.
void TestAdaptiveEqProcessor::voicingMatchesDirectModel_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("f0");
    QTest::addColumn<bool>("voiced");
    QTest::newRow("48000, 130 Hz") << 48000 << 130.0 << true;
    QTest::newRow("44100, 95 Hz") << 44100 << 95.0 << true;
    QTest::newRow("8000, 210 Hz") << 8000 << 210.0 << true;
    QTest::newRow("96000, 300 Hz") << 96000 << 300.0 << true;
    // A period just beyond the longest lag (r / 80): only the short lags count.
    QTest::newRow("48000, 72 Hz") << 48000 << 72.0 << false;
}

void TestAdaptiveEqProcessor::voicingMatchesDirectModel()
{
    // The voicing after the third analysis, against the normalised autocorrelation of the
    // 800 Hz low-passed, decimated mono signal over the last 40 ms, at lags from
    // max(2, r / 800) to min(r / 80, n / 2) with r the decimated rate.
    QFETCH(int, rate);
    QFETCH(double, f0);
    QFETCH(bool, voiced);
    auto processor = settled(fastLearning(), rate);
    // Three blocks are 60 ms and fill the 40 ms ring completely. At 48000 Hz they give 720
    // decimated samples, of which the last 480 count.
    const int block = processor->analysisBlockFrames();
    Interleaved signal = harmonicTone(std::size_t(3 * block), f0, 0.2, -1.0, rate);
    // The hiss adds a part that does not repeat, which pulls the correlation below the value of a
    // purely periodic tone.
    const Interleaved hiss = noise(std::size_t(3 * block), 77, 0.05f);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] += hiss[i];
    process(*processor, signal);

    const int d = processor->pitchDecimation();
    const int n = processor->pitchRingSize();
    const float k800 = 1.0f - std::exp(-6.2831855f * 800.0f / float(rate));
    std::vector<double> decimated;
    float lowPass = 0.0f;
    for (int frame = 0; frame < 3 * block; ++frame) {
        // The low-pass runs at the full rate on each frame, before samples are dropped, because it
        // has to weaken content that decimation would fold down.
        lowPass += ((signal[2 * frame] + signal[2 * frame + 1]) * 0.5f - lowPass) * k800;
        // Keeps the last frame of each group of d. With d = 4 those are frames 3, 7, 11 and so on;
        // another phase would pick different samples and shift the result.
        if ((frame + 1) % d == 0)
            decimated.push_back(lowPass);
    }
    // The newest n samples, oldest first.
    const std::vector<double> ring(decimated.end() - n, decimated.end());
    double mean = 0.0;
    for (double v : ring)
        mean += v;
    mean /= n;
    const double r = double(rate) / d;
    // At 44100 Hz, r is 11025, so the lags run from 13 to 137. The limit of n / 2 leaves at least
    // half the ring overlapping at the longest lag.
    const int shortest = std::max(2, int(r / 800.0));
    const int longest = std::min(int(r / 80.0), n / 2);
    double best = 0.0;
    for (int lag = shortest; lag <= longest; ++lag) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        // The overlap shrinks as the lag grows, so both energies are summed again for each lag
        // over the same pairs as the product.
        for (int k = 0; k + lag < n; ++k) {
            const double a = ring[k] - mean, b = ring[k + lag] - mean;
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        // Near-silent stretches are skipped, which avoids dividing by almost zero. As best starts
        // at 0, negative correlation counts as no voicing.
        if (aa > 1e-12 && bb > 1e-12)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    // The ratio cannot exceed 1 in exact arithmetic, but rounding may push it slightly over, so
    // the model is capped.
    QVERIFY2(std::fabs(processor->voicing() - std::min(best, 1.0)) < 1e-5,
             qPrintable(QString("%1 vs %2").arg(processor->voicing()).arg(best)));
    // 0.65 is the limit between unvoiced and voiced, and the value itself still counts as
    // unvoiced.
    QCOMPARE(processor->voicing() > 0.65f, voiced);
}

// The three rows reach the same result by different ways: noise lacks a pitch, the quiet tone has
// a pitch but amplitude 0.0004 (about -68 dBFS), and silence has neither level nor pitch.
void TestAdaptiveEqProcessor::unvoicedOrQuietInputTeachesNothing_data()
{
    QTest::addColumn<QString>("material");
    QTest::newRow("white noise") << "noise";
    QTest::newRow("voiced tone below -60 dBFS") << "quiet";
    QTest::newRow("silence") << "silence";
}

void TestAdaptiveEqProcessor::unvoicedOrQuietInputTeachesNothing()
{
    QFETCH(QString, material);
    auto processor = settled(fastLearning());
    Interleaved signal;
    if (material == "noise")
        signal = noise(kRate * 3, 5, 0.5f);
    else if (material == "quiet")
        signal = harmonicTone(kRate * 3, 200.0, 0.0004, -3.0);
    else
        signal = silence(kRate * 3);

    Interleaved out = signal;
    const int block = processor->analysisBlockFrames();
    // Feeding exactly one analysis block per call lets the flags be checked after each analysis,
    // so a brief false detection is caught as well.
    for (std::size_t start = 0; start + block <= out.size() / 2; start += block) {
        processStereoFrames(*processor, out.data() + 2 * start, block);
        QVERIFY(!processor->voiced());
        QVERIFY(!processor->adapting());
        if (material == "noise")
            QVERIFY(processor->voicing() <= 0.65f);
    }
    QVERIFY(learnedNothing(*processor));
    if (material == "quiet")
        QVERIFY(processor->voicing() > 0.65f); // voiced, yet too quiet to learn from
    // With nothing learned, a fresh processor given the whole signal in one call must return the
    // same bits as the run in blocks.
    QVERIFY(bitIdentical(out, process(*settled(fastLearning()), signal)));
}

void TestAdaptiveEqProcessor::voicedInputSteersTowardsTarget()
{
    // A tone whose band balance differs from target 1 (-2, -6, -12 dB): the output's balance
    // approaches the target, and level matching keeps the output energy near the input energy.
    AdaptiveEqSettings settings = fastLearning();
    settings.target = 1;
    auto processor = settled(settings);
    const Interleaved signal = harmonicTone(kRate * 6, 150.0, 0.2, -1.0);
    Interleaved out = signal;
    const std::array<float, 3> target{-2.0f, -6.0f, -12.0f};
    // A mismatch is a sum of magnitudes and cannot be negative, so -1 marks that none has been
    // taken yet.
    float firstMismatch = -1.0f;
    const int block = processor->analysisBlockFrames();
    for (std::size_t start = 0; start + block <= out.size() / 2; start += block) {
        processStereoFrames(*processor, out.data() + 2 * start, block);
        // The starting point is the first block judged voiced, while learning has hardly begun.
        if (firstMismatch < 0.0f && processor->voiced())
            firstMismatch = balanceMismatch(processor->outputBandLevelsDb(), target);
    }
    QVERIFY(processor->voiced());
    QVERIFY(processor->adapting());
    QVERIFY(processor->voicing() > 0.9f);
    // The one-pole band split overlaps the filters' bands, so the balance cannot reach the
    // target exactly; it moves towards it, with each gain turned the way its band's error says.
    const float lastMismatch = balanceMismatch(processor->outputBandLevelsDb(), target);
    // Asks for at least a tenth less mismatch than at the start.
    QVERIFY2(lastMismatch < 0.9f * firstMismatch, qPrintable(QString("%1 -> %2").arg(firstMismatch).arg(lastMismatch)));
    const auto& input = processor->inputBandLevelsDb();
    const float inputMean = (input[0] + input[1] + input[2]) / 3.0f;
    const float targetMean = (target[0] + target[1] + target[2]) / 3.0f;
    for (int band = 0; band < 2; ++band) {
        // The error comes from the input levels, not the output, because the input balance does
        // not change as the gains move.
        const float error = (target[band] - targetMean) - (input[band] - inputMean);
        // An error above 2 dB makes its sign clear, so the sign test on the next line does not
        // hang on a small measuring difference. A positive product means that gain and error point
        // the same way.
        QVERIFY(std::fabs(error) > 2.0f);
        QVERIFY(processor->learnedGainsDb()[band] * error > 0.0f);
    }

    const std::size_t last = out.size() / 2;
    // The last half second of the left channel is compared, after the gains have had time to
    // settle. A difference below 1 dB allows a ratio between about 0.89 and 1.12.
    const double outRms = channelRms(out, 0, last - kRate / 2, last);
    const double inRms = channelRms(signal, 0, last - kRate / 2, last);
    QVERIFY2(std::fabs(20.0 * std::log10(outRms / inRms)) < 1.0, qPrintable(QString::number(outRms / inRms)));
    QVERIFY(processor->reportedTrimDb() != 0.0f);
}

void TestAdaptiveEqProcessor::gainsAndTrimStayBounded()
{
    // Extreme material and the fastest learning: a low tone alone (the high band is empty) at
    // full scale, then a tone with the custom target pushed the other way.
    AdaptiveEqSettings settings;
    settings.learnSeconds = 0.1f;
    settings.target = 3;
    // Relative to their mean these values ask for about -53 dB in the low band and +27 dB in the
    // others, far beyond what the gains may do, so the limits have to act.
    settings.targetDb = {-60.0f, 20.0f, 20.0f};
    auto processor = settled(settings);
    const int block = processor->analysisBlockFrames();
    // With a tilt of -40 dB the second harmonic has a hundredth of the first one's amplitude, so
    // this is nearly a pure 120 Hz sine.
    Interleaved signal = harmonicTone(kRate * 4, 120.0, 0.9, -40.0);
    // Four seconds are exactly 200 blocks of 960 frames. A length that is not a whole number of
    // blocks would make the last call run past the buffer.
    for (std::size_t start = 0; start < signal.size() / 2; start += block) {
        processStereoFrames(*processor, signal.data() + 2 * start, block);
        // Checked after each block, so an overshoot that later falls back would still fail.
        for (float gain : processor->learnedGainsDb())
            QVERIFY(std::fabs(gain) <= 6.0f);
        QVERIFY(std::fabs(processor->reportedTrimDb()) <= 12.0f);
    }
    // The outer gains must arrive at their limits; staying inside them would also be true of gains
    // that never moved.
    QCOMPARE(processor->learnedGainsDb()[0], -6.0f);
    QCOMPARE(processor->learnedGainsDb()[2], 6.0f);
    QVERIFY(allFinite(signal));
}

void TestAdaptiveEqProcessor::freezeStrengthAndSwitch()
{
    const Interleaved tone = harmonicTone(kRate * 2, 150.0, 0.2, -3.0);
    auto processor = settled(fastLearning());
    process(*processor, tone);
    const auto learned = processor->learnedGainsDb();
    QVERIFY(learned[0] != 0.0f);

    // Frozen: analysis and meters go on, learning stops.
    AdaptiveEqSettings frozen = fastLearning();
    frozen.freeze = true;
    QVERIFY(processor->configure(frozen));
    // Taken after the switch to frozen, so the later comparison shows that analysis continued in
    // that state.
    const auto analysed = processor->analysedFrames();
    process(*processor, tone);
    QVERIFY(processor->learnedGainsDb() == learned);
    QVERIFY(!processor->adapting());
    QVERIFY(processor->voiced());
    QVERIFY(processor->analysedFrames() > analysed);

    // Strength 0: flat filters, no trim reported, no adapting, though voicing is measured.
    AdaptiveEqSettings none = fastLearning();
    none.strength = 0.0f;
    QVERIFY(processor->configure(none));
    process(*processor, tone);
    for (float gain : processor->appliedGainsDb())
        QCOMPARE(gain, 0.0f);
    QCOMPARE(processor->reportedTrimDb(), 0.0f);
    QVERIFY(!processor->adapting());
    QVERIFY(processor->voicing() > 0.9f);
    // This second pass starts two seconds after the strength change, so it measures the filters
    // once they have settled flat. A small tolerance is allowed here, whereas the switched-off
    // case below must return the same bits.
    const Interleaved flat = process(*processor, tone);
    for (std::size_t i = 0; i < flat.size(); ++i)
        QVERIFY(std::fabs(flat[i] - tone[i]) < 1e-5f);

    // Switched off: the signal passes bit for bit and nothing is learned.
    AdaptiveEqSettings off = fastLearning();
    off.enabled = false;
    QVERIFY(processor->configure(off));
    // The gains are read after configure and before the tone, so a change while switched off would
    // show. Voicing is still measured in that state.
    const auto before = processor->learnedGainsDb();
    QVERIFY(bitIdentical(process(*processor, tone), tone));
    QVERIFY(processor->learnedGainsDb() == before);
    QVERIFY(processor->voiced());
}

// One float column serves all the fields, and the target is cast back to int. The NaN rows matter
// because NaN makes ordered comparisons false: a check that looks just for values below the
// minimum or above the maximum would let it pass.
void TestAdaptiveEqProcessor::refusedSettingsChangeNothing_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<float>("value");
    QTest::newRow("target 4") << "target" << 4.0f;
    QTest::newRow("target -1") << "target" << -1.0f;
    QTest::newRow("learnSeconds 0.05") << "learnSeconds" << 0.05f;
    QTest::newRow("learnSeconds 61") << "learnSeconds" << 61.0f;
    QTest::newRow("strength 1.01") << "strength" << 1.01f;
    QTest::newRow("strength NaN") << "strength" << kNaN;
    QTest::newRow("targetDb 21") << "targetDb" << 21.0f;
    QTest::newRow("targetDb NaN") << "targetDb" << kNaN;
}

void TestAdaptiveEqProcessor::refusedSettingsChangeNothing()
{
    QFETCH(QString, field);
    QFETCH(float, value);
    AdaptiveEqSettings accepted = fastLearning();
    accepted.target = 1;
    auto processor = settled(accepted);
    // The twin gets the same settings and audio but never sees the refused call, so a difference
    // in later output can come from that call alone.
    auto twin = settled(accepted);
    const Interleaved tone = harmonicTone(kRate, 150.0, 0.2, -3.0);
    process(*processor, tone);
    process(*twin, tone);

    AdaptiveEqSettings refused = accepted;
    if (field == "target")
        refused.target = int(value);
    else if (field == "learnSeconds")
        refused.learnSeconds = value;
    else if (field == "strength")
        refused.strength = value;
    else
        refused.targetDb[1] = value;
    QVERIFY(!processor->configure(refused));
    QVERIFY(sameBytes(processor->settings(), accepted));
    QVERIFY(bitIdentical(process(*processor, tone), process(*twin, tone)));
    QVERIFY(processor->learnedGainsDb() == twin->learnedGainsDb());
}

// Configure may change how learned gains are applied but must not erase them; reset erases them
// together with the analysis.
void TestAdaptiveEqProcessor::learningSurvivesConfigureNotReset()
{
    auto processor = settled(fastLearning());
    process(*processor, harmonicTone(kRate * 2, 150.0, 0.2, -3.0));
    const auto learned = processor->learnedGainsDb();
    const float trim = processor->reportedTrimDb();

    AdaptiveEqSettings other = fastLearning();
    other.target = 2;
    other.bands[1] = false;
    QVERIFY(processor->configure(other));
    // The learned gain of the mid band stays although that band is now off; its applied gain alone
    // goes to 0.
    QVERIFY(processor->learnedGainsDb() == learned);
    QCOMPARE(processor->appliedGainsDb()[1], 0.0f); // the mid band may no longer adapt
    QCOMPARE(processor->appliedGainsDb()[0], learned[0]);
    QCOMPARE(processor->reportedTrimDb(), trim);

    processor->reset();
    QVERIFY(learnedNothing(*processor));
    QCOMPARE(processor->analysedFrames(), std::uint64_t(0));
    QCOMPARE(processor->voicing(), 0.0f);
}

void TestAdaptiveEqProcessor::badSamplesNeverStick()
{
    auto processor = settled(fastLearning());
    Interleaved signal = harmonicTone(kRate * 2, 150.0, 0.2, -3.0);
    // The left channel alternates between 1e30 on even frames and NaN on odd ones. 1e30 is finite,
    // so a check for finite values alone would not stop it.
    for (std::size_t n = 1000; n < 1100; ++n)
        signal[2 * n] = (n % 2) ? kNaN : 1e30f;
    // A single negative infinity on the right channel, several blocks later, tests a second
    // recovery within the same run.
    signal[2 * 5000 + 1] = -std::numeric_limits<float>::infinity();
    const Interleaved out = process(*processor, signal);
    QVERIFY(allFinite(out));
    QVERIFY(largestMagnitude(out) <= 64.0f);
    // Bad input must not reach the learned state either, as a NaN there would stay in each later
    // update.
    for (float gain : processor->learnedGainsDb())
        QVERIFY(std::isfinite(gain) && std::fabs(gain) <= 6.0f);
    QVERIFY(std::isfinite(processor->voicing()));
    // Clean material afterwards is processed normally.
    const Interleaved after = process(*processor, harmonicTone(kRate, 150.0, 0.2, -3.0));
    // The first half second is left out to give the processor time to recover from the bad
    // samples.
    QVERIFY(largestMagnitude(after, kRate / 2) < 2.0f);
}

} // namespace test_adaptive_eq_processor

// These tests need no application object or event loop. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_APPLESS_MAIN(test_adaptive_eq_processor::TestAdaptiveEqProcessor)
#include "test_adaptive_eq_processor.moc"
