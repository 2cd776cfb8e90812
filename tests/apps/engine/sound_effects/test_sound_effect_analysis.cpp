/*
 * Checks the numbers the effect analysis derives from interleaved stereo samples at 48 kHz:
 * duration, peak, RMS, suggested gain and suggested start. Small builders make clips whose levels
 * are known in closed form, and a data table pairs them with the expected results. Each row goes
 * through analyseEffectSamples and then through EffectAnalysisTotals with analyseSpooledEffect,
 * which must agree on all but the start and the storage mark. Silent, empty and non-finite input
 * have tests of their own.
 */
#include "apps/engine/sound_effects/effect_analysis.h"

#include <QJsonValue>
#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace test_sound_effect_analysis {

using namespace zolv::engine;

namespace {

// Frames of silence, then one frame of the given level on the right channel, then silence.
std::vector<float> onsetAt(int silentFrames, float level, int framesAfter)
{
    std::vector<float> samples(std::size_t(silentFrames + 1 + framesAfter) * 2, 0.0f);
    // Frame f holds samples 2f and 2f + 1, so the + 1 picks the right channel; a search for the
    // onset in the left channel alone would miss it.
    samples[std::size_t(silentFrames) * 2 + 1] = level;
    return samples;
}

// A clip of the given peak and RMS: one sample at the peak, the rest at the level that gives the RMS.
std::vector<float> peakAndRms(double peak, double rms, int frames)
{
    const double count = frames * 2.0;
    // Solves rms² * count = peak² + (count - 1) * rest² for rest. Peak 0.5 and RMS 0.02 over 48000
    // frames give sqrt((38.4 - 0.25) / 95999), about 0.0199. The arguments must keep rms² * count
    // at least peak², or the root is NaN, and rest must not exceed peak.
    const double rest = std::sqrt((rms * rms * count - peak * peak) / (count - 1));
    std::vector<float> samples(static_cast<std::size_t>(count), static_cast<float>(rest));
    samples[0] = float(peak);
    return samples;
}

double number(const QJsonObject &analysis, const char *key)
{
    return analysis.value(QLatin1String(key)).toDouble();
}

} // namespace

class TestSoundEffectAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void levelsAndGain_data()
    {
        QTest::addColumn<std::vector<float>>("samples");
        QTest::addColumn<double>("peakDb");
        QTest::addColumn<double>("rmsDb");
        QTest::addColumn<double>("gain");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("duration");

        // The expected gain is the smallest of 0.1 / RMS, 0.2512 / peak and 1. Here that is 0.1
        // against 0.2512.
        QTest::newRow("full-scale square: the RMS target binds")
            << std::vector<float>(96000, 1.0f) << 0.0 << 0.0 << 0.1 << 0.0 << 1.0;
        std::vector<float> alternating(9600);
        for (std::size_t k = 0; k < alternating.size(); ++k)
            alternating[k] = (k / 2) % 2 ? -0.5f : 0.5f;
        // Both samples of a frame share a sign that flips each frame, so the peak has to come from
        // magnitudes. 9600 samples are 4800 frames, or 0.1 s.
        QTest::newRow("half-scale square: peak -6 dB, RMS -6 dB")
            << alternating << 20 * std::log10(0.5) << 20 * std::log10(0.5) << 0.2 << 0.0 << 0.1;
        // The targets would allow 10 and 2.51, so the limit of 1 decides.
        QTest::newRow("peak 0.1 and RMS 0.01 are never raised")
            << peakAndRms(0.1, 0.01, 48000) << -20.0 << -40.0 << 1.0 << 0.0 << 1.0;
        // The RMS target would allow 0.1 / 0.02 = 5, the peak target only 0.2512 / 0.5, about
        // 0.502; 0.2512 is -12 dBFS.
        QTest::newRow("peak 0.5, RMS 0.02: the peak target binds")
            << peakAndRms(0.5, 0.02, 48000) << 20 * std::log10(0.5) << 20 * std::log10(0.02) << 0.251188643150958 / 0.5
            << 0.0 << 1.0;
        // (48000 - 240) / 48000 = 0.995. The RMS is taken over both channels, hence 2 * 48101
        // samples with a single one sounding.
        QTest::newRow("first sound at frame 48000 keeps 240 frames of lead-in")
            << onsetAt(48000, 0.2f, 100) << 20 * std::log10(0.2) << 20 * std::log10(0.2 / std::sqrt(2.0 * 48101))
            << 1.0 << 0.995 << 48101 / 48000.0;
        // 100 - 240 is negative, so the start is held at 0.
        QTest::newRow("first sound at frame 100 starts at 0")
            << onsetAt(100, 0.2f, 100) << 20 * std::log10(0.2) << 20 * std::log10(0.2 / std::sqrt(2.0 * 201)) << 1.0
            << 0.0 << 201 / 48000.0;
        QTest::newRow("first sound at frame 241 is one frame in")
            << onsetAt(241, 0.2f, 0) << 20 * std::log10(0.2) << 20 * std::log10(0.2 / std::sqrt(2.0 * 242)) << 1.0
            << 1 / 48000.0 << 242 / 48000.0;
        // Five samples make two whole frames; the fifth adds no duration.
        QTest::newRow("an odd sample count: duration counts whole frames")
            << std::vector<float>(5, 0.25f) << 20 * std::log10(0.25) << 20 * std::log10(0.25) << 0.4 << 0.0
            << 2 / 48000.0;
    }
    void levelsAndGain()
    {
        QFETCH(std::vector<float>, samples);
        QFETCH(double, peakDb);
        QFETCH(double, rmsDb);
        QFETCH(double, gain);
        QFETCH(double, start);
        QFETCH(double, duration);
        const QJsonObject analysis = analyseEffectSamples(samples);
        QVERIFY(std::fabs(number(analysis, "peakDbFS") - peakDb) < 1e-4);
        QVERIFY2(std::fabs(number(analysis, "rmsDbFS") - rmsDb) < 1e-4,
                 qPrintable(QString::number(number(analysis, "rmsDbFS"))));
        QVERIFY(std::fabs(number(analysis, "suggestedGain") - gain) < 1e-6);
        QVERIFY(std::fabs(number(analysis, "suggestedStart") - start) < 1e-9);
        QVERIFY(std::fabs(number(analysis, "duration") - duration) < 1e-9);
        QVERIFY(!analysis.contains(QLatin1String("storage")));

        // The totals of a spooled clip give the same numbers, from the start and streamed.
        EffectAnalysisTotals totals;
        // The count passed is in samples, not frames.
        QVERIFY(totals.add(samples.data(), std::int64_t(samples.size())));
        const QJsonObject spooled = analyseSpooledEffect(totals);
        for (const char *key : {"duration", "peakDbFS", "rmsDbFS", "suggestedGain"})
            QVERIFY2(std::fabs(number(spooled, key) - number(analysis, key)) < 1e-9, key);
        // Holds for the row with its onset at frame 48000 as well, where the in-memory start is
        // 0.995; that is why the start is left out of the loop above.
        QCOMPARE(number(spooled, "suggestedStart"), 0.0);
        QCOMPARE(spooled.value(QLatin1String("storage")).toString(), QStringLiteral("stream"));
    }

    void silenceHasNoLevels()
    {
        for (const std::vector<float> &samples : {std::vector<float>(2000, 0.0f), std::vector<float>()}) {
            const QJsonObject analysis = analyseEffectSamples(samples);
            // isNull is false for a missing key, so the level must be present and explicitly null.
            QVERIFY(analysis.value(QLatin1String("peakDbFS")).isNull());
            QVERIFY(analysis.value(QLatin1String("rmsDbFS")).isNull());
            QCOMPARE(number(analysis, "suggestedGain"), 1.0);
            QCOMPARE(number(analysis, "suggestedStart"), 0.0);
        }
        // Sound below -100 dBFS is no onset.
        const QJsonObject quiet = analyseEffectSamples(onsetAt(48000, 0.000009f, 10));
        // 0.000009 is about -100.9 dBFS; had it counted as an onset, the start would be 0.995.
        QCOMPARE(number(quiet, "suggestedStart"), 0.0);
    }

    void nonFiniteSampleGivesNothing()
    {
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
            std::vector<float> samples(100, 0.5f);
            samples[57] = bad;
            QVERIFY(analyseEffectSamples(samples).isEmpty());
            EffectAnalysisTotals totals;
            QVERIFY(!totals.add(samples.data(), 100));
            // The total stops at the bad sample: indexes 0 to 56 are counted, the one at 57 is
            // not.
            QCOMPARE(totals.samples, std::int64_t(57));
        }
    }
};

} // namespace test_sound_effect_analysis

QTEST_GUILESS_MAIN(test_sound_effect_analysis::TestSoundEffectAnalysis)
#include "test_sound_effect_analysis.moc"
