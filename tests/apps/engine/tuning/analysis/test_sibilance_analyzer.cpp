/*
 * Drives SibilanceAnalyzer with synthetic signals, one frame at a time, and checks how it sorts
 * 960-frame windows and joins qualifying ones into events. Most tests follow one path: room noise
 * pushed with the flag true, voice pushed with it false, then finish() for the summary. The
 * analyse() helper runs that path at 5500 Hz and one octave, while tests that need another band or
 * a different band signal push their own frames. Random generators have fixed seeds, so the exact
 * window counts are repeatable.
 */
#include "apps/engine/tuning/analysis/sibilance_analyzer.h"

#include <QTest>

#include <cmath>
#include <random>
#include <stdexcept>

namespace test_sibilance_analyzer {

using namespace zolv::engine;

namespace {

// 960 frames last 20 ms at 48000 Hz. The expected counts and event frames are multiples of this,
// so it has to equal the analyzer's own window length.
constexpr std::uint32_t kWindow = 960;

// Pushes a room of quiet noise (100 windows), then `voiceWindows` windows whose frames come from
// `voice(k, i)` (window k, frame i), input and band alike.
template <typename Voice>
SibilanceSummary analyse(Voice voice, std::uint32_t voiceWindows, std::uint32_t roomFrames = 96000)
{
    SibilanceAnalyzer analyzer(5500.0f, 1.0f);
    std::mt19937 random(7);
    // A deviation of 1e-4 gives a mean square of 1e-8, the room power that wholeCaptureWindows
    // expects.
    std::normal_distribution<float> noise(0.0f, 1e-4f);
    for (std::uint32_t n = 0; n < roomFrames; ++n) {
        const float x = noise(random);
        // Room frames must all come before the first voice frame, since push throws
        // std::logic_error on a return to the room.
        analyzer.push(x, x, x, x, true);
    }
    for (std::uint32_t k = 0; k < voiceWindows; ++k) {
        for (std::uint32_t i = 0; i < kWindow; ++i) {
            const float x = voice(k, i);
            analyzer.push(x, x, x, x, false);
        }
    }
    return analyzer.finish();
}

// Broad noise in windows [from, from + count), silence elsewhere.
auto noiseBurst(std::uint32_t from, std::uint32_t count)
{
    // The generator is held by pointer because the lambda's copies are const and could not advance
    // one held by value. It is drawn from only inside the burst, so a burst's samples don't depend
    // on where it starts.
    auto random = std::make_shared<std::mt19937>(11);
    return [=](std::uint32_t k, std::uint32_t) {
        std::normal_distribution<float> noise(0.0f, 0.1f);
        return k >= from && k < from + count ? noise(*random) : 0.0f;
    };
}

} // namespace

class TestSibilanceAnalyzer : public QObject {
    Q_OBJECT

private slots:
    void bandBins_data()
    {
        QTest::addColumn<float>("hz");
        QTest::addColumn<float>("octaves");
        QTest::addColumn<uint>("low");
        QTest::addColumn<uint>("high");
        // The edges lie half the width either side of the centre: 5500 / sqrt(2) = 3889 Hz and
        // 5500 * sqrt(2) = 7778 Hz. With bins 46.875 Hz apart (48000 / 1024) these are 82.97 and
        // 165.9, so the bins wholly inside are 83 to 165.
        QTest::newRow("5500 Hz, one octave") << 5500.0f << 1.0f << 83u << 165u;
        // The lower edge, 10000 Hz, is at 213.3 and rounds up to 214; the upper one, 40000 Hz, is
        // beyond the spectrum.
        QTest::newRow("cut at bin 511") << 20000.0f << 2.0f << 214u << 511u;
        // Both edges, about 7 and 14 Hz, fall below bin 1, yet the band still keeps one bin.
        QTest::newRow("starts at bin 1") << 10.0f << 1.0f << 1u << 1u;
    }

    void bandBins()
    {
        QFETCH(float, hz);
        QFETCH(float, octaves);
        QFETCH(uint, low);
        QFETCH(uint, high);
        const SibilanceAnalyzer analyzer(hz, octaves);
        QCOMPARE(analyzer.lowBin(), low);
        QCOMPARE(analyzer.highBin(), high);
    }

    void refusals()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SibilanceAnalyzer(0.0f, 1.0f));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SibilanceAnalyzer(5500.0f, std::nanf("")));
        SibilanceAnalyzer analyzer(5500.0f, 1.0f);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, analyzer.push(0.0f, INFINITY, 0.0f, 0.0f, true));
        analyzer.push(0.0f, 0.0f, 0.0f, 0.0f, false);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, analyzer.push(0.0f, 0.0f, 0.0f, 0.0f, true));
        analyzer.finish();
        QVERIFY_THROWS_EXCEPTION(std::logic_error, analyzer.push(0.0f, 0.0f, 0.0f, 0.0f, false));
        // Only the one accepted frame is counted, so refused pushes leave no trace, and finish can
        // be called again after the capture is closed.
        QCOMPARE(analyzer.finish().partialSamples, 1u);
    }

    void wholeCaptureWindows()
    {
        const SibilanceSummary summary = analyse([](std::uint32_t, std::uint32_t) { return 0.0f; }, 300);
        QCOMPARE(summary.environmentWindows, 100u);
        QCOMPARE(summary.voiceWindows, 300u);
        QCOMPARE(summary.partialSamples, 0u);
        QCOMPARE(summary.noiseFloorWindows, 300u);
        // The room's band power: 1e-8 per sample, as the noise was made.
        QVERIFY(std::abs(summary.environmentBandPower / 1e-8 - 1.0) < 0.05);
    }

    void roomEndingInsideAWindowIsDropped()
    {
        // 30 * 960 + 500 = 29300 room frames: 30 whole windows, with 500 frames left over when the
        // voice begins.
        const SibilanceSummary summary =
            analyse([](std::uint32_t, std::uint32_t) { return 0.0f; }, 1, 30 * kWindow + 500);
        QCOMPARE(summary.environmentWindows, 30u);
        QCOMPARE(summary.partialSamples, 500u);
    }

    void runLengths_data()
    {
        QTest::addColumn<uint>("windows");
        QTest::addColumn<int>("events");
        QTest::addColumn<uint>("longRuns");
        QTest::addColumn<uint>("shortRuns");
        // An event needs 2 to 25 qualifying windows in a row, 40 to 500 ms; these rows sit on both
        // sides of each limit. A run of 26 is rejected whole, not cut to 25.
        QTest::newRow("1 window") << 1u << 0 << 0u << 1u;
        QTest::newRow("2 windows") << 2u << 1 << 0u << 0u;
        QTest::newRow("25 windows") << 25u << 1 << 0u << 0u;
        QTest::newRow("26 windows") << 26u << 0 << 1u << 0u;
    }

    void runLengths()
    {
        QFETCH(uint, windows);
        QFETCH(int, events);
        QFETCH(uint, longRuns);
        QFETCH(uint, shortRuns);
        const SibilanceSummary summary = analyse(noiseBurst(10, windows), 60);
        // Windows of a rejected run still count as qualified.
        QCOMPARE(summary.qualifiedWindows, windows);
        QCOMPARE(int(summary.events.size()), events);
        QCOMPARE(summary.rejectedLongRuns, longRuns);
        QCOMPARE(summary.rejectedShortRuns, shortRuns);
        if (events) {
            // Event frames count from the start of the voice, not of the room, and the end is
            // exclusive: a burst of 2 windows from window 10 spans 9600 to 11520.
            QCOMPARE(summary.events.front().startFrame, 10u * kWindow);
            QCOMPARE(summary.events.front().endFrame, (10u + windows) * kWindow);
            // Input and band receive the same samples here, so the band holds all of the power.
            QCOMPARE(summary.events.front().maximumBandFraction, 1.0);
            QVERIFY(summary.events.front().minimumSpectralFlatness >= 0.2);
        }
    }

    // A run still open at the end is closed by finish.
    void openRunClosesAtFinish()
    {
        // The burst fills windows 50 to 59, the last of the 60, so no silent window follows to end
        // the run.
        const SibilanceSummary summary = analyse(noiseBurst(50, 10), 60);
        QCOMPARE(int(summary.events.size()), 1);
        QCOMPARE(summary.events.front().endFrame, 60u * kWindow);
    }

    void inBandToneIsTonal()
    {
        const SibilanceSummary summary = analyse(
            [](std::uint32_t k, std::uint32_t i) {
                // Counting frames across windows keeps the sine's phase continuous. 5500 Hz lies
                // near bin 117, inside the band of 83 to 165.
                return float(0.1 * std::sin(2.0 * M_PI * 5500.0 * double(k * kWindow + i) / 48000.0));
            },
            20);
        QCOMPARE(summary.tonalWindows, 20u);
        QCOMPARE(summary.qualifiedWindows, 0u);
    }

    // A strong in-band tone over broad noise: the band is flat enough, but five bins hold most of it.
    void toneOverNoiseIsTonal()
    {
        auto random = std::make_shared<std::mt19937>(5);
        const SibilanceSummary summary = analyse(
            [random](std::uint32_t k, std::uint32_t i) {
                std::normal_distribution<float> noise(0.0f, 0.1f);
                // The tone's power is 0.1² / 2 = 0.005. The noise has 0.01 over the whole
                // spectrum, but only about 0.0016 in the band's 83 of 512 bins, so the tone holds
                // roughly three quarters of the band.
                return float(0.1 * std::sin(2.0 * M_PI * 5500.0 * double(k * kWindow + i) / 48000.0)) + noise(*random);
            },
            40);
        QCOMPARE(summary.tonalWindows, 40u);
    }

    // Fewer than 8 bins in the band: broad noise counts as tonal.
    void narrowBandIsNeverShaped()
    {
        // The edges, about 467 and 536 Hz, leave only bins 10 and 11.
        SibilanceAnalyzer analyzer(500.0f, 0.2f);
        QVERIFY(analyzer.highBin() - analyzer.lowBin() + 1 < 8);
        std::mt19937 random(3);
        std::normal_distribution<float> quiet(0.0f, 1e-4f);
        for (std::uint32_t n = 0; n < 96000; ++n) {
            const float x = quiet(random);
            analyzer.push(x, x, x, x, true);
        }
        std::normal_distribution<float> loud(0.0f, 0.1f);
        for (std::uint32_t n = 0; n < 10 * kWindow; ++n) {
            const float x = loud(random);
            analyzer.push(x, x, x, x, false);
        }
        QCOMPARE(analyzer.finish().tonalWindows, 10u);
    }

    // Broad input whose band carries little of it: low band, not qualified.
    void quietBandIsLowBand()
    {
        SibilanceAnalyzer analyzer(5500.0f, 1.0f);
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 1e-4f);
        for (std::uint32_t n = 0; n < 96000; ++n) {
            const float x = noise(random);
            analyzer.push(x, x, x, x, true);
        }
        std::normal_distribution<float> loud(0.0f, 0.1f);
        for (std::uint32_t n = 0; n < 10 * kWindow; ++n) {
            const float x = loud(random);
            // The first pair is the input and the second the band. Scaling the band by 0.3 leaves
            // it 0.09 of the input's power without changing the shape of its spectrum, so level
            // alone disqualifies these windows.
            analyzer.push(x, x, 0.3f * x, 0.3f * x, false);
        }
        QCOMPARE(analyzer.finish().lowBandWindows, 10u);
    }
};

} // namespace test_sibilance_analyzer

QTEST_GUILESS_MAIN(test_sibilance_analyzer::TestSibilanceAnalyzer)
#include "test_sibilance_analyzer.moc"
