#include "core/audio/denoise/denoise_processor.h"

#include "denoise_test_support.h"

#include <QTest>

#include <limits>

namespace test_denoise_quality {

using namespace zolv::audio;
using namespace zolv::testing;
// Named, so that a family's other tests may bring a namespace fixture of their own.
using zolv::testing::fixture;
using zolv::session::DenoiseSettings;

namespace {

// The three-word fixture through a processor at default settings, and at strength 0 (the aligned
// dry signal), run once and shared by the cases that compare against them.
const Run& referenceRun(float strength)
{
    static std::map<float, Run> runs;
    auto found = runs.find(strength);
    if (found == runs.end()) {
        DenoiseSettings settings;
        settings.strength = strength;
        found = runs.emplace(strength, processMono(*makeProcessor(48000, settings), fixture(48000, 3).mixture)).first;
    }
    return found->second;
}

} // namespace

// What the denoiser does to speech in noise; fixtures are generated voiced speech plus noise.
class TestDenoiseQuality : public QObject {
    Q_OBJECT

private slots:
    void removesNoiseAndKeepsSpeechInStep_data();
    void removesNoiseAndKeepsSpeechInStep();
    void strengthFollowsModeAndVoice_data();
    void strengthFollowsModeAndVoice();
    void preserveHighGivesBackTheUpperBand();
    void residualGateLowersLongPausesAfterTheHold();
    void identicalChannelsRunOneStateUntilTheyDiffer();
};

void TestDenoiseQuality::removesNoiseAndKeepsSpeechInStep_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("noiseCutoffHz");
    // At other rates the core sees only the band below 0.94 of 24 kHz, so the noise stays there.
    QTest::newRow("48000 white") << 48000 << 0.0;
    QTest::newRow("44100 below 16 kHz") << 44100 << 16000.0;
    QTest::newRow("96000 below 16 kHz") << 96000 << 16000.0;
}

void TestDenoiseQuality::removesNoiseAndKeepsSpeechInStep()
{
    // Speech plus noise at 5 dB SNR: the pauses drop by at least 20 dB, the words stay within
    // 3 dB of the clean speech, and the denoised words line up with the aligned dry signal.
    QFETCH(int, rate);
    QFETCH(double, noiseCutoffHz);
    auto processor = makeProcessor(rate);
    const NoisySpeech& input = fixture(rate, 3, noiseCutoffHz);
    const auto latency = static_cast<std::size_t>(processor->processingLatencyFrames());
    const Run run = processMono(*processor, input.mixture, latency);

    for (const auto& pause : input.pauseStretches) {
        const double drop = levelDb(meanSquare(run.left, pause, latency)) - levelDb(meanSquare(input.mixture, pause));
        QVERIFY2(drop <= -20.0, qPrintable(QString("pause changed by %1 dB").arg(drop)));
    }
    for (const auto& word : input.speechStretches) {
        const double change = levelDb(meanSquare(run.left, word, latency)) - levelDb(meanSquare(input.speech, word));
        QVERIFY2(std::fabs(change) <= 3.0, qPrintable(QString("speech changed by %1 dB").arg(change)));
        const auto [begin, end] = shifted(word, latency);
        const int lag = bestLag(run.dryLeft, run.left, 8, begin, end);
        QVERIFY2(std::abs(lag) <= 1, qPrintable(QString("denoised words lag the dry ones by %1").arg(lag)));
        QVERIFY(run.probability[word[1] + latency] > 0.5f);
    }
    QVERIFY(run.probability[input.pauseStretches.back()[1] + latency] < 0.1f);
    QCOMPARE(run.left, run.right);
}

void TestDenoiseQuality::strengthFollowsModeAndVoice_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("strength");
    QTest::addColumn<bool>("preserveNatural");
    QTest::addColumn<double>("wordLow");
    QTest::addColumn<double>("wordHigh");
    QTest::addColumn<double>("pauseLow");
    QTest::addColumn<double>("pauseHigh");
    QTest::newRow("speech mode") << 0 << 0.6f << false << 0.59 << 0.61 << 0.59 << 0.61;
    QTest::newRow("singing mode keeps 70 %") << 1 << 1.0f << false << 0.69 << 0.71 << 0.69 << 0.71;
    QTest::newRow("natural gives up to a quarter while voiced") << 0 << 1.0f << true << 0.75 << 0.85 << 0.97 << 1.01;
}

void TestDenoiseQuality::strengthFollowsModeAndVoice()
{
    // out = dry + k (denoised - dry): k is read back against runs at strength 0 and 1, which see
    // the same library answers (the library input does not depend on the strength).
    QFETCH(int, mode);
    QFETCH(float, strength);
    QFETCH(bool, preserveNatural);
    QFETCH(double, wordLow);
    QFETCH(double, wordHigh);
    QFETCH(double, pauseLow);
    QFETCH(double, pauseHigh);
    const NoisySpeech& input = fixture(48000, 3);
    DenoiseSettings tested;
    tested.mode = mode;
    tested.strength = strength;
    tested.preserveNatural = preserveNatural;
    const Run& dryRun = referenceRun(0.0f);
    const Run& fullRun = referenceRun(1.0f);
    const Run testedRun = processMono(*makeProcessor(48000, tested), input.mixture);
    const std::size_t latency = kDenoiseLatencyFrames;

    for (const auto& word : input.speechStretches) {
        const double k = impliedStrength(testedRun.left, dryRun.left, fullRun.left, shifted(word, latency));
        QVERIFY2(k >= wordLow && k <= wordHigh, qPrintable(QString("word strength %1").arg(k)));
    }
    for (std::size_t i = 1; i < input.pauseStretches.size(); ++i) {
        const double k = impliedStrength(testedRun.left, dryRun.left, fullRun.left, input.pauseStretches[i]);
        QVERIFY2(k >= pauseLow && k <= pauseHigh, qPrintable(QString("pause strength %1").arg(k)));
    }
}

void TestDenoiseQuality::preserveHighGivesBackTheUpperBand()
{
    // Against a direct model built from a plain run: the removed part r = dry - out passes a
    // one-pole split, and its share above the split returns at a weight gliding towards 0.5.
    const NoisySpeech& input = fixture(48000, 3);
    DenoiseSettings high;
    high.preserveHigh = true;
    const Run& plain = referenceRun(1.0f);
    const Run tested = processMono(*makeProcessor(48000, high), input.mixture);

    float weight = 0.0f, lowPass = 0.0f;
    double worst = 0.0, returned = 0.0;
    for (std::size_t n = 0; n < plain.left.size(); ++n) {
        weight += (kDenoiseHighBandWeight - weight) * kDenoiseCoreSmoothing;
        const float removed = plain.dryLeft[n] - plain.left[n];
        lowPass += (removed - lowPass) * kDenoiseHighBandSplit;
        const float expected = plain.left[n] + (removed - lowPass) * weight;
        worst = std::max(worst, double(std::fabs(tested.left[n] - expected)));
        returned += double(tested.left[n] - plain.left[n]) * (tested.left[n] - plain.left[n]);
    }
    QVERIFY2(worst < 1e-6, qPrintable(QString::number(worst)));
    QVERIFY(returned > 1e-3); // something came back

    // The returned band lies above the split: low-passing the difference leaves little of it.
    double total = 0.0, low = 0.0;
    float smooth = 0.0f;
    for (std::size_t n = 0; n < plain.left.size(); ++n) {
        const float difference = tested.left[n] - plain.left[n];
        smooth += (difference - smooth) * 0.05f; // about 390 Hz
        total += double(difference) * difference;
        low += double(smooth) * smooth;
    }
    QVERIFY(low < 0.05 * total);
}

void TestDenoiseQuality::residualGateLowersLongPausesAfterTheHold()
{
    // With 12 dB and strength 1 the residual in a long pause stays for the 300 ms hold, then
    // falls with about 200 ms towards -12 dB and is back as soon as speech returns. The
    // residual is made audible by preserveHigh; the gated run is compared with an ungated one.
    const NoisySpeech& input = fixture(48000, 2, 0.0, 1.8);
    DenoiseSettings open;
    open.preserveHigh = true;
    DenoiseSettings gated = open;
    gated.residualAttenuationDb = 12.0f;
    const Run reference = processMono(*makeProcessor(48000, open), input.mixture);
    const Run tested = processMono(*makeProcessor(48000, gated), input.mixture);
    const auto ms = [](double milliseconds) { return static_cast<std::size_t>(milliseconds * 48.0); };

    for (std::size_t w = 0; w < input.speechStretches.size(); ++w) {
        const auto word = shifted(input.speechStretches[w], kDenoiseLatencyFrames);
        const double inWord = levelDb(meanSquare(tested.left, word)) - levelDb(meanSquare(reference.left, word));
        QVERIFY2(std::fabs(inWord) < 0.5, qPrintable(QString("word %1 dB").arg(inWord)));

        // The pause begins where the voice probability first falls below 0.1 after the word.
        std::size_t quiet = input.speechStretches[w][1];
        while (input.speechActive[quiet])
            ++quiet;
        quiet += kDenoiseLatencyFrames;
        while (tested.probability[quiet] >= kDenoiseResidualVoiceThreshold)
            ++quiet;
        const double held = levelDb(meanSquare(tested.left, {quiet + ms(20), quiet + ms(250)}))
            - levelDb(meanSquare(reference.left, {quiet + ms(20), quiet + ms(250)}));
        const double falling = levelDb(meanSquare(tested.left, {quiet + ms(480), quiet + ms(520)}))
            - levelDb(meanSquare(reference.left, {quiet + ms(480), quiet + ms(520)}));
        const double settled = levelDb(meanSquare(tested.left, {quiet + ms(1300), quiet + ms(1500)}))
            - levelDb(meanSquare(reference.left, {quiet + ms(1300), quiet + ms(1500)}));
        QVERIFY2(held > -0.2, qPrintable(QString("held %1 dB").arg(held)));
        QVERIFY2(falling < -3.0 && falling > -11.0, qPrintable(QString("falling %1 dB").arg(falling)));
        QVERIFY2(std::fabs(settled + 12.0) < 0.5, qPrintable(QString("settled %1 dB").arg(settled)));
    }
}

void TestDenoiseQuality::identicalChannelsRunOneStateUntilTheyDiffer()
{
    // Left and right carry the same audio, then the right channel changes. If state B did not
    // take a byte copy of state A at that frame, the right output would differ from a processor
    // that saw the right channel's whole history on both channels.
    const NoisySpeech& voice = fixture(48000, 2);
    const NoisySpeech other = makeNoisySpeech(48000, 2, 5.0, 9, 0.5);
    const std::size_t split = voice.mixture.size() / 2 + 123;
    std::vector<float> left = voice.mixture;
    std::vector<float> right = voice.mixture;
    for (std::size_t n = split; n < right.size() && n - split < other.mixture.size(); ++n)
        right[n] = other.mixture[n - split];

    const Run both = process(*makeProcessor(48000), left, right);
    const Run leftOnly = processMono(*makeProcessor(48000), left);
    const Run rightOnly = processMono(*makeProcessor(48000), right);
    QVERIFY(sameBytes(both.left, leftOnly.left));
    QVERIFY(sameBytes(both.right, rightOnly.left));
    QVERIFY(!sameBytes(both.left, both.right));
}

} // namespace test_denoise_quality

QTEST_APPLESS_MAIN(test_denoise_quality::TestDenoiseQuality)
#include "test_denoise_quality.moc"
