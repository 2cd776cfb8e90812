/*
 * Drives a DenoiseProcessor through its public calls and checks the results against tables, direct
 * sums or a second processor. Each test except the statistics one has a _data slot, whose rows Qt
 * Test feeds to the slot of the same name one at a time. The support header supplies the
 * processors, the noisy speech with its word and pause ranges, and the Run that collects output
 * and aligned dry signal. Output trails input by processingLatencyFrames(), so a comparison with
 * the raw input must first drop or shift by that many frames.
 */
#include "core/audio/denoise/denoise_processor.h"

#include "denoise_test_support.h"

#include <QTest>

#include <limits>

namespace test_denoise_processor {

using namespace zolv::audio;
using namespace zolv::testing;
// Named, so that a family's other tests may bring a namespace fixture of their own.
using zolv::testing::fixture;
using zolv::session::DenoiseSettings;

// The processor's contract: creation, settings, timing, bit-exact delay, statistics, bad input, reset.
class TestDenoiseProcessor : public QObject {
    Q_OBJECT

private slots:
    void createRefusesBadRatesAndSettings_data();
    void createRefusesBadRatesAndSettings();
    void configureClampsOutOfRangeSettings_data();
    void configureClampsOutOfRangeSettings();
    void timingFollowsTheRate_data();
    void timingFollowsTheRate();
    void zeroStrengthDelaysTheInputBitExact_data();
    void zeroStrengthDelaysTheInputBitExact();
    void statisticsDescribeAlignedDryAndOutput();
    void badSamplesNeverStickTheState_data();
    void badSamplesNeverStickTheState();
    void resetReplaysLikeAFreshProcessor_data();
    void resetReplaysLikeAFreshProcessor();
    void readinessWaitsForTheLatencyAndTheBuffer_data();
    void readinessWaitsForTheLatencyAndTheBuffer();
};

void TestDenoiseProcessor::createRefusesBadRatesAndSettings_data()
{
    // QFETCH looks columns up by name and type, so each streamed value must have the column's
    // exact type: 1.0f, not 1.0.
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("strength");
    QTest::addColumn<float>("residualDb");
    QTest::addColumn<int>("expected");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("48000 defaults") << 48000 << 0 << 1.0f << 0.0f << 0;
    // Both limits are themselves allowed: strength 0 and 12 dB pass here, while -0.1 and 13 dB are
    // refused below.
    QTest::newRow("44100 edges") << 44100 << 1 << 0.0f << 12.0f << 0;
    QTest::newRow("96000") << 96000 << 0 << 0.5f << 6.0f << 0;
    QTest::newRow("32000 Hz") << 32000 << 0 << 1.0f << 0.0f << 1;
    QTest::newRow("0 Hz") << 0 << 0 << 1.0f << 0.0f << 1;
    // Everything is wrong in this row; code 1 rather than 2 shows that the rate is judged first.
    QTest::newRow("rate before settings") << 22050 << 5 << 2.0f << 0.0f << 1;
    QTest::newRow("strength 1.5") << 48000 << 0 << 1.5f << 0.0f << 2;
    // NaN compares false with both limits, so a plain "below 0 or above 1" test would let it
    // through.
    QTest::newRow("strength NaN") << 48000 << 0 << nan << 0.0f << 2;
    QTest::newRow("strength -0.1") << 48000 << 0 << -0.1f << 0.0f << 2;
    QTest::newRow("residual 13 dB") << 48000 << 0 << 1.0f << 13.0f << 2;
    QTest::newRow("residual infinite") << 48000 << 0 << 1.0f << std::numeric_limits<float>::infinity() << 2;
    QTest::newRow("mode 2") << 48000 << 2 << 1.0f << 0.0f << 2;
    QTest::newRow("mode -1") << 48000 << -1 << 1.0f << 0.0f << 2;
}

void TestDenoiseProcessor::createRefusesBadRatesAndSettings()
{
    QFETCH(int, rate);
    QFETCH(int, mode);
    QFETCH(float, strength);
    QFETCH(float, residualDb);
    QFETCH(int, expected);
    DenoiseSettings settings;
    settings.mode = mode;
    settings.strength = strength;
    settings.residualAttenuationDb = residualDb;
    // Starts at a value no row expects, so a create() that leaves the code unwritten fails even
    // where 0 is expected.
    int code = -1;
    const auto processor = DenoiseProcessor::create(settings, rate, &code);
    QCOMPARE(code, expected);
    QCOMPARE(processor != nullptr, expected == 0);
    QVERIFY(DenoiseProcessor::create(settings, rate) != nullptr || expected != 0); // code is optional
}

void TestDenoiseProcessor::configureClampsOutOfRangeSettings_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("strength");
    QTest::addColumn<float>("residualDb");
    QTest::addColumn<int>("expectedMode");
    QTest::addColumn<float>("expectedStrength");
    QTest::addColumn<float>("expectedResidualDb");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // These values differ from those of the "48000 defaults" row above, so a configure() that
    // ignored its argument would fail here.
    QTest::newRow("in range") << 1 << 0.25f << 6.0f << 1 << 0.25f << 6.0f;
    // An unknown mode falls back to 0 instead of the nearest valid one: 7 becomes 0, not 1.
    // Strength and attenuation do go to the nearest limit.
    QTest::newRow("too high") << 7 << 5.0f << 20.0f << 0 << 1.0f << 12.0f;
    QTest::newRow("too low") << -3 << -1.0f << -4.0f << 0 << 0.0f << 0.0f;
    // NaN has no nearest limit, so strength becomes 1 and attenuation 0.
    QTest::newRow("not finite") << 0 << nan << nan << 0 << 1.0f << 0.0f;
}

void TestDenoiseProcessor::configureClampsOutOfRangeSettings()
{
    QFETCH(int, mode);
    QFETCH(float, strength);
    QFETCH(float, residualDb);
    auto processor = makeProcessor(48000);
    DenoiseSettings settings;
    settings.mode = mode;
    settings.strength = strength;
    settings.residualAttenuationDb = residualDb;
    // Where create() refuses bad settings, configure() has no result to report and must leave
    // usable values behind, which settings() then shows.
    processor->configure(settings);
    QTEST(processor->settings().mode, "expectedMode");
    QTEST(processor->settings().strength, "expectedStrength");
    QTEST(processor->settings().residualAttenuationDb, "expectedResidualDb");
}

void TestDenoiseProcessor::timingFollowsTheRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("tail");
    QTest::addColumn<int>("window");
    // 1440 at 48000 Hz: one frame of collection plus the pinned library's two-frame answer lag.
    // Through the rate adapter: ceil((1440 + 128) fs / 48000 + 128), and the tail adds
    // ceil(8320 fs / 48000) + 128.
    QTest::newRow("48000") << 48000 << 1440 << 1440 + 8192 << 960;
    // 1568 * 44100 / 48000 is 1440.6; with 128 added and rounded up that gives 1569. The tail part
    // is exact: 8320 * 0.91875 = 7644.
    QTest::newRow("44100") << 44100 << 1569 << 1569 + 7644 + 128 << 882;
    QTest::newRow("96000") << 96000 << 3264 << 3264 + 16640 + 128 << 1920;
}

void TestDenoiseProcessor::timingFollowsTheRate()
{
    QFETCH(int, rate);
    auto processor = makeProcessor(rate);
    QTEST(processor->processingLatencyFrames(), "latency");
    QTEST(processor->tailFrames(), "tail");
    QTEST(processor->analysisWindowFrames(), "window");

    // The 48000 Hz processor serves as the baseline without a rate adapter. It must account for at
    // least two library states, one for each channel once the channels differ.
    const std::size_t ownBytes = makeProcessor(48000)->memoryBytes();
    QVERIFY(ownBytes >= 2 * rnnoiseStateSize());
    if (rate != 48000) // the adapter's two 257 x 256 tables and its delay line
        QVERIFY(processor->memoryBytes() >= ownBytes + 2 * 257 * 256 * sizeof(float) + 8 * std::size_t(processor->processingLatencyFrames()));
}

void TestDenoiseProcessor::zeroStrengthDelaysTheInputBitExact_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("48000") << 48000;
    QTest::newRow("44100") << 44100;
    QTest::newRow("96000") << 96000;
}

void TestDenoiseProcessor::zeroStrengthDelaysTheInputBitExact()
{
    // Only the removed component passes the rate adapter's filters, so a core that removes nothing
    // leaves the input delayed by the latency, bit for bit, at every rate.
    QFETCH(int, rate);
    DenoiseSettings settings;
    settings.strength = 0.0f;
    auto processor = makeProcessor(rate, settings);
    const NoisySpeech& input = fixture(rate, 1);
    std::vector<float> right(input.mixture.size());
    // Mixes in the noise separately so that right is no scaled copy of left; swapped channels or
    // one result used for both would then show up.
    for (std::size_t n = 0; n < right.size(); ++n)
        right[n] = -0.5f * input.mixture[n] + 0.25f * input.noise[n];
    const auto latency = static_cast<std::size_t>(processor->processingLatencyFrames());
    // The last argument has to lengthen the run by the latency, since what is left after dropping
    // the leading frames must match the whole input.
    const Run run = process(*processor, input.mixture, right, latency);

    // Before the first delayed sample arrives the output must be exact silence, not merely quiet.
    for (std::size_t n = 0; n < latency; ++n)
        QVERIFY(run.left[n] == 0.0f && run.right[n] == 0.0f);
    const std::vector<float> left(run.left.begin() + latency, run.left.end());
    const std::vector<float> rightOut(run.right.begin() + latency, run.right.end());
    QVERIFY(sameBytes(left, input.mixture));
    QVERIFY(sameBytes(rightOut, right));
    // Exact zero is required: any residue here would be added to the dry signal and break the byte
    // comparison above.
    QCOMPARE(processor->removedComponent(), (DenoisePair{0.0f, 0.0f}));
}

void TestDenoiseProcessor::statisticsDescribeAlignedDryAndOutput()
{
    const NoisySpeech& input = fixture(48000, 1);
    auto processor = makeProcessor(48000);
    std::vector<float> right(input.mixture.size());
    for (std::size_t n = 0; n < right.size(); ++n)
        right[n] = 0.5f * input.mixture[n];
    const Run run = process(*processor, input.mixture, right);

    // Sums the squares in double, because float would lose small terms over a long run and blur
    // the comparison with the processor's figures.
    double dry[2] = {}, out[2] = {};
    float dryPeak = 0.0f, outPeak = 0.0f;
    for (std::size_t n = 0; n < run.left.size(); ++n) {
        // Uses the aligned dry signal of the Run, not the fixture: the input figures cover the
        // delayed signal, so both sides span the same frames.
        dry[0] += double(run.dryLeft[n]) * run.dryLeft[n];
        dry[1] += double(run.dryRight[n]) * run.dryRight[n];
        out[0] += double(run.left[n]) * run.left[n];
        out[1] += double(run.right[n]) * run.right[n];
        dryPeak = std::max(dryPeak, std::fabs(run.dryLeft[n]));
        outPeak = std::max(outPeak, std::fabs(run.left[n]));
    }
    const double count = double(run.left.size());
    const DenoiseProcessor::Statistics statistics = processor->statistics();
    // Peaks are copies of single samples and must match exactly; the RMS values below are rounded
    // results and get a relative tolerance.
    QCOMPARE(statistics.inputPeak[0], dryPeak);
    QCOMPARE(statistics.outputPeak[0], outPeak);
    QVERIFY(qFuzzyCompare(statistics.inputRms[1], float(std::sqrt(dry[1] / count))));
    QVERIFY(qFuzzyCompare(statistics.outputRms[0], float(std::sqrt(out[0] / count))));
    // One figure for both channels, from their pooled energy: if the dry signal holds four times
    // the energy of the output, the reduction is about 6.02 dB.
    const double reduction = 10.0 * std::log10((dry[0] + dry[1]) / (out[0] + out[1]));
    QVERIFY(std::fabs(statistics.reductionDb - reduction) < 1e-3);
    QVERIFY(statistics.reductionDb > 1.0);

    // With no frames counted the ratio would be 0 / 0, so the reduction must read 0 dB rather than
    // NaN.
    processor->resetStatistics();
    const DenoiseProcessor::Statistics cleared = processor->statistics();
    QCOMPARE(cleared.inputRms[0], 0.0f);
    QCOMPARE(cleared.outputPeak[1], 0.0f);
    QCOMPARE(cleared.reductionDb, 0.0f);
}

void TestDenoiseProcessor::badSamplesNeverStickTheState_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<float>("bad");
    QTest::addColumn<bool>("bothChannels");
    const float inf = std::numeric_limits<float>::infinity();
    QTest::newRow("NaN left") << 48000 << std::numeric_limits<float>::quiet_NaN() << false;
    QTest::newRow("minus infinity both at 44100") << 44100 << -inf << true;
    // 3e38 is finite, so a check for NaN and infinity alone lets it pass, yet its square, or the
    // sum of two such samples, overflows a float.
    QTest::newRow("huge both at 96000") << 96000 << 3e38f << true;
}

void TestDenoiseProcessor::badSamplesNeverStickTheState()
{
    // A burst of bad samples inside the first word (one whole frame and a few loose samples): the
    // output stays finite and the noise in the later pauses is still removed.
    QFETCH(int, rate);
    QFETCH(float, bad);
    QFETCH(bool, bothChannels);
    // At 44100 and 96000 Hz the noise is kept below 16 kHz, within the band the core sees; noise
    // above that band would stay in the output and spoil the -20 dB check.
    const NoisySpeech& input = fixture(rate, 2, rate == 48000 ? 0.0 : 16000.0);
    std::vector<float> left = input.mixture;
    std::vector<float> right = input.mixture;
    const std::size_t burst = input.speechStretches[0][0];
    for (std::size_t n = burst; n < burst + 600; ++n) {
        // Samples 0 to 479 of the burst are all bad; of the last 120 only those whose index
        // divides by 37, three or four in number.
        if (n < burst + 480 || n % 37 == 0) {
            left[n] = bad;
            // In the left-only row the right channel stays clean, and it must still meet the same
            // limits below.
            if (bothChannels)
                right[n] = bad;
        }
    }
    auto processor = makeProcessor(rate);
    const auto latency = static_cast<std::size_t>(processor->processingLatencyFrames());
    const Run run = process(*processor, left, right, latency);
    for (std::size_t n = 0; n < run.left.size(); ++n)
        QVERIFY(std::isfinite(run.left[n]) && std::isfinite(run.right[n]));
    // Skips pause 0, so that only pauses after the burst count. The output range is shifted by the
    // latency while the input range is not; -20 dB leaves at most a hundredth of the power.
    for (std::size_t i = 1; i < input.pauseStretches.size(); ++i) {
        const auto& pause = input.pauseStretches[i];
        QVERIFY(levelDb(meanSquare(run.left, pause, latency)) - levelDb(meanSquare(input.mixture, pause)) <= -20.0);
        QVERIFY(levelDb(meanSquare(run.right, pause, latency)) - levelDb(meanSquare(input.mixture, pause)) <= -20.0);
    }
}

void TestDenoiseProcessor::resetReplaysLikeAFreshProcessor_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("48000") << 48000;
    QTest::newRow("44100") << 44100;
}

void TestDenoiseProcessor::resetReplaysLikeAFreshProcessor()
{
    QFETCH(int, rate);
    DenoiseSettings settings;
    // Turns on the options that carry values from frame to frame, such as the band split and the
    // residual gate, so that reset() has more than the library state to clear.
    settings.preserveHigh = true;
    settings.preserveNatural = true;
    settings.residualAttenuationDb = 9.0f;
    const NoisySpeech first = makeNoisySpeech(rate, 1, 5.0, 21, 0.4);
    // Another seed gives other audio, so anything left over from the first run would change the
    // replay.
    const NoisySpeech second = makeNoisySpeech(rate, 1, 5.0, 22, 0.4);

    auto used = makeProcessor(rate, settings);
    processMono(*used, first.mixture);
    used->reset();
    QVERIFY(!used->isReady());
    const Run replay = processMono(*used, second.mixture);
    auto fresh = makeProcessor(rate, settings);
    const Run freshRun = processMono(*fresh, second.mixture);
    QVERIFY(sameBytes(replay.left, freshRun.left));
    QVERIFY(sameBytes(replay.dryRight, freshRun.dryRight));
    // reset() must clear the statistics too, or the first run would still weigh in this figure.
    QCOMPARE(used->statistics().reductionDb, fresh->statistics().reductionDb);
}

void TestDenoiseProcessor::readinessWaitsForTheLatencyAndTheBuffer_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("firstReadyLow");
    QTest::addColumn<int>("firstReadyHigh");
    // At 48000 Hz exactly one core latency; otherwise the 1440 core pairs, at the native rate.
    QTest::newRow("48000") << 48000 << 1440 << 1440;
    // 1440 * 44100 / 48000 = 1323 frames, with a little room for the adapter's timing. That is
    // earlier than the full latency of 1569.
    QTest::newRow("44100") << 44100 << 1322 << 1325;
    QTest::newRow("96000") << 96000 << 2878 << 2882;
}

void TestDenoiseProcessor::readinessWaitsForTheLatencyAndTheBuffer()
{
    QFETCH(int, rate);
    QFETCH(int, firstReadyLow);
    QFETCH(int, firstReadyHigh);
    auto processor = makeProcessor(rate);
    int processed = 0;
    // The limit of ten seconds of audio ends the loop if the processor never becomes ready; the
    // count then fails the upper bound.
    while (!processor->isReady() && processed < 10 * rate) {
        // Set afresh for each frame, so that nothing processFrame() writes into them is fed back
        // as input.
        float l = 0.1f, r = 0.1f;
        processor->processFrame(l, r);
        ++processed;
    }
    QVERIFY2(processed >= firstReadyLow && processed <= firstReadyHigh, qPrintable(QString::number(processed)));
    QVERIFY(processed >= processor->analysisWindowFrames() + 128);
}

} // namespace test_denoise_processor

// Runs the tests without creating an application object. The .moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(test_denoise_processor::TestDenoiseProcessor)
#include "test_denoise_processor.moc"
