#include "core/audio/spectral/voice_processors/pitch_tracker.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using zolv::audio::PitchTracker;

namespace {

// A voice-like tone: eight partials falling as 1/k.
std::vector<float> voiceLikeTone(double fundamentalHz, int sampleRate, double seconds)
{
    std::vector<float> tone(std::size_t(seconds * sampleRate));
    for (std::size_t n = 0; n < tone.size(); ++n) {
        double value = 0.0;
        for (int k = 1; k <= 8; ++k)
            value += std::sin(2.0 * std::numbers::pi * k * fundamentalHz * double(n) / sampleRate) / k;
        tone[n] = float(0.25 * value);
    }
    return tone;
}

double cents(double measured, double expected)
{
    return 1200.0 * std::log2(measured / expected);
}

} // namespace

class TestPitchTracker : public QObject
{
    Q_OBJECT

private slots:
    // The difference sums are formed lag block by lag block (four, three, two or one block of eight
    // lags at once, the last few lags one by one), and the blocks fall differently at each rate. A
    // tone whose period lies in each kind of block is found at its own pitch: a lag summed one sample
    // off or a block left out moves the dip and the pitch by cents.
    void pitchIsFoundWhereverItsPeriodFalls_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<double>("periodInDecimatedSamples");
        // 48 kHz (12 kHz analysed): lags 1-128 four blocks at a time, 129-144 two, 145-151 singly.
        QTest::newRow("48 kHz, four blocks") << 48000 << 60.5;
        QTest::newRow("48 kHz, two blocks") << 48000 << 136.4;
        QTest::newRow("48 kHz, single lags") << 48000 << 147.3;
        // 44.1 kHz (14.7 kHz): 1-160 four at a time, 161-184 three blocks.
        QTest::newRow("44.1 kHz, three blocks") << 44100 << 172.6;
        // 32 kHz (16 kHz): 1-192 four at a time, 193-200 one block.
        QTest::newRow("32 kHz, one block") << 32000 << 196.2;
        // 22.05 kHz (not decimated): 1-256 four at a time, 257-272 two, 273-277 singly.
        QTest::newRow("22.05 kHz, single lags") << 22050 << 274.4;
    }

    void pitchIsFoundWhereverItsPeriodFalls()
    {
        QFETCH(int, sampleRate);
        QFETCH(double, periodInDecimatedSamples);
        PitchTracker tracker(sampleRate);
        const PitchTracker::Geometry geometry = tracker.geometry();
        const double decimatedRate = double(sampleRate) / geometry.decimation;
        const double fundamentalHz = decimatedRate / periodInDecimatedSamples;
        QVERIFY2(periodInDecimatedSamples < geometry.maximumLag,
                 qPrintable(QStringLiteral("longest lag %1").arg(geometry.maximumLag)));

        const std::vector<float> tone = voiceLikeTone(fundamentalHz, sampleRate, 1.0);
        std::vector<double> pitches;
        int analyses = 0;
        const std::size_t settled = std::size_t(sampleRate / 4);
        for (std::size_t n = 0; n < tone.size(); ++n) {
            const PitchTracker::Analysis analysis = tracker.push(tone[n], 0.5);
            if (n < settled || analysis.outcome == PitchTracker::Outcome::None)
                continue;
            ++analyses;
            if (analysis.outcome == PitchTracker::Outcome::Voiced)
                pitches.push_back(analysis.pitchHz);
        }
        QVERIFY(analyses > 20);
        QVERIFY2(pitches.size() == std::size_t(analyses),
                 qPrintable(QStringLiteral("%1 of %2 analyses voiced").arg(pitches.size()).arg(analyses)));
        const auto [lowest, highest] = std::minmax_element(pitches.begin(), pitches.end());
        const double worst = std::max(std::abs(cents(*lowest, fundamentalHz)), std::abs(cents(*highest, fundamentalHz)));
        QVERIFY2(worst < 3.0, qPrintable(QStringLiteral("%1 Hz found at %2 to %3 Hz (%4 cents)")
                                             .arg(fundamentalHz, 0, 'f', 3).arg(*lowest, 0, 'f', 3)
                                             .arg(*highest, 0, 'f', 3).arg(worst, 0, 'f', 2)));
    }
};

QTEST_APPLESS_MAIN(TestPitchTracker)
#include "test_pitch_tracker.moc"
