/*
 * Checks how an 8 s capture is collected and judged: samples are appended in blocks, and evaluate
 * then turns the running totals into levels and a verdict code. Some cases feed whole synthetic
 * captures through append, while the level rules fill a state's totals directly to hit a limit
 * exactly. Frames before kEnvironmentFrames describe the room and later ones the voice, so the
 * position of a sample decides what it affects. The last cases cover the stored copy, which stops
 * at 8 s and must be zeroed before its memory is freed.
 */
#include "apps/engine/tuning/capture/capture_state.h"
#include "apps/engine/tuning/capture/voice_memory.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace test_tuning_capture_state {

using namespace zolv::SmartTuning;

namespace {

// A whole capture, left and right equal: `room(n)` for the first 2 s, `voice(n)` after.
template <typename Room, typename Voice>
std::vector<float> captureOf(Room room, Voice voice)
{
    // Two floats per frame, left then right. Both phases get the absolute frame index, so voice
    // functions see n starting at 96000, not at 0.
    std::vector<float> samples(2 * kCaptureFrames);
    for (std::uint64_t n = 0; n < kCaptureFrames; ++n)
        samples[2 * n] = samples[2 * n + 1] = n < kEnvironmentFrames ? room(n) : voice(n);
    return samples;
}

float tone(std::uint64_t n, double hz, double amplitude)
{
    return float(amplitude * std::sin(2.0 * M_PI * hz * double(n) / 48000.0));
}

// A loud voice over a quiet room: usable unless a case spoils it.
std::vector<float> usableCapture()
{
    // Room and voice lie about 50 dB apart, far from the 10 dB rule, so a spoiled case fails for
    // its own reason.
    return captureOf([](std::uint64_t n) { return tone(n, 3285.0, 3e-4); },
                     [](std::uint64_t n) { return tone(n, 993.0, 0.1); });
}

CaptureQuality evaluateAppended(const std::vector<float> &samples, std::uint64_t block = 256)
{
    CaptureState state;
    // The last block is cut to what remains: with one frame removed, 383999 frames end in a block
    // of 255, and nothing is read past the vector.
    for (std::uint64_t f = 0; f < samples.size() / 2; f += block)
        state.append(samples.data() + 2 * f, std::min<std::uint64_t>(block, samples.size() / 2 - f));
    return state.evaluate();
}

// A state whose room and voice energies give the two levels exactly (each a power of ten).
CaptureState stateWithLevels(double noisePower, double voicePower)
{
    CaptureState state;
    state.frames = kCaptureFrames;
    state.activeFrames = kVoiceFrames;
    // Energies are sums over frames, so the wanted mean power is multiplied by the frame count
    // that evaluate divides by. Voice energy is kept per channel, room energy as one value.
    state.noiseEnergy = noisePower * double(kEnvironmentFrames);
    state.activeEnergy = {voicePower * double(kVoiceFrames), voicePower * double(kVoiceFrames)};
    // Below the clipping limit, and with the whole voice phase active, so that no rule other than
    // the level rules can refuse this state.
    state.activePeak = state.peak = 0.5;
    state.midEnergy = 1.0;
    return state;
}

// Records the memory given back, to check it was zeroed first.
struct ReleasedMemory {
    // Plain static counters, since the allocator functions carry no object; they are set to zero
    // before use.
    static inline std::size_t blocks = 0;
    static inline std::size_t nonZeroBytes = 0;
    static void *allocate(std::size_t bytes) { return std::malloc(bytes); }
    static void release(void *memory, std::size_t bytes)
    {
        ++blocks;
        const unsigned char *bytesOf = static_cast<const unsigned char *>(memory);
        for (std::size_t i = 0; i < bytes; ++i)
            nonZeroBytes += bytesOf[i] != 0;
        std::free(memory);
    }
};

} // namespace

class TestTuningCaptureState : public QObject {
    Q_OBJECT

private slots:
    void usableCaptureIsAccepted()
    {
        const CaptureQuality quality = evaluateAppended(usableCapture());
        QCOMPARE(quality.code, std::int32_t(CaptureQuality::Usable));
        // A sine of amplitude 0.1 has the power 0.1² / 2 = 0.005.
        QVERIFY(quality.ok);
        // A 0.1 sine: -23 dB of power; the room 3e-4: -73.5 dB.
        QVERIFY(std::abs(quality.voiceDb - float(10.0 * std::log10(0.005))) < 0.05f);
        QVERIFY(std::abs(quality.noiseDb - float(10.0 * std::log10(4.5e-8))) < 0.1f);
        QVERIFY(std::abs(quality.peakDb - float(20.0 * std::log10(0.1))) < 0.01f);
        // Crest is peak minus level: -20 - (-23.01) = 3.01 dB, as for any pure sine.
        QVERIFY(std::abs(quality.crestDb - 3.0103f) < 0.05f);
    }

    void refusalsByRule_data()
    {
        QTest::addColumn<int>("spoil");
        QTest::addColumn<int>("code");
        QTest::newRow("NaN in a loud voice") << 0 << int(CaptureQuality::InvalidSamples);
        // One bad sample in one channel is enough, however good the rest of the voice is.
        QTest::newRow("0.999 once in the room") << 1 << int(CaptureQuality::Clipping);
        QTest::newRow("a frame short") << 2 << int(CaptureQuality::Incomplete);
        // Brackets the clipping limit between 0.998 and 0.999, and shows that room samples count.
        // The single spike raises just one of the 200 room blocks, so the noise percentile hardly
        // notices it.
        QTest::newRow("0.998 in the room passes") << 3 << int(CaptureQuality::Usable);
    }

    void refusalsByRule()
    {
        QFETCH(int, spoil);
        QFETCH(int, code);
        std::vector<float> samples = usableCapture();
        if (spoil == 0)
            samples[2 * 300000 + 1] = std::numeric_limits<float>::quiet_NaN();
        else if (spoil == 1)
            samples[2 * 5000] = 0.999f;
        else if (spoil == 2)
            samples.resize(samples.size() - 2);
        else
            samples[2 * 5000] = 0.998f;
        QCOMPARE(evaluateAppended(samples).code, std::int32_t(code));
    }

    // Digital silence in the room: every voice-phase frame whose smoothed power leaves zero is voice.
    void voiceSecondsDecideRuleThree_data()
    {
        QTest::addColumn<int>("voiceFrames");
        QTest::addColumn<int>("code");
        // The limit is 96000 active frames, 2 s, and it is inclusive.
        QTest::newRow("95999") << 95999 << int(CaptureQuality::TooLittleVoice);
        QTest::newRow("96000") << 96000 << int(CaptureQuality::Usable);
    }

    void voiceSecondsDecideRuleThree()
    {
        QFETCH(int, voiceFrames);
        QFETCH(int, code);
        // The voice is placed at the end. For 95999 frames it starts at 288001, inside a
        // 1000-frame block, so activity has to be counted per frame and not per block.
        const std::uint64_t firstVoiced = kCaptureFrames - std::uint64_t(voiceFrames);
        const std::vector<float> samples = captureOf([](std::uint64_t) { return 0.0f; },
                                                     [firstVoiced](std::uint64_t n) {
                                                         return n >= firstVoiced ? 0.1f : 0.0f;
                                                     });
        const CaptureQuality quality = evaluateAppended(samples, 1000);
        QCOMPARE(quality.code, std::int32_t(code));
        QCOMPARE(quality.activeSeconds, float(double(voiceFrames) / 48000.0));
        // 95999 frames are 1.99998 s, which the text rounds to 2.0 even though the capture is
        // refused for falling short.
        if (code == CaptureQuality::TooLittleVoice)
            QVERIFY(captureRefusalText(quality).contains(QStringLiteral("仅采到 2.0 秒有效声音")));
    }

    void levelRules_data()
    {
        QTest::addColumn<double>("noisePower");
        QTest::addColumn<double>("voicePower");
        QTest::addColumn<int>("code");
        // Powers 0.01 and 0.1 are -20 and -10 dB; a distance of exactly 10 dB is accepted.
        QTest::newRow("exactly 10 dB apart passes") << 0.01 << 0.1 << int(CaptureQuality::Usable);
        QTest::newRow("9.9 dB apart") << 0.01 << std::pow(10.0, -1.01) << int(CaptureQuality::VoiceNearBackground);
        // Here the limit itself is refused. The room at -100 dB keeps the distance rule out of
        // play.
        QTest::newRow("voice at -72 dB") << 1e-10 << std::pow(10.0, -7.2) << int(CaptureQuality::VoiceTooQuiet);
        QTest::newRow("voice at -71.9 dB") << 1e-10 << std::pow(10.0, -7.19) << int(CaptureQuality::Usable);
    }

    void levelRules()
    {
        QFETCH(double, noisePower);
        QFETCH(double, voicePower);
        QFETCH(int, code);
        const CaptureQuality quality = stateWithLevels(noisePower, voicePower).evaluate();
        QCOMPARE(quality.code, std::int32_t(code));
        QCOMPARE(quality.ok, code == CaptureQuality::Usable);
    }

    // The room level is the 80th percentile of its 480-frame block powers: the 160th smallest.
    void noiseIsTheEightiethPercentileOfTheRoomBlocks()
    {
        CaptureState state;
        std::vector<float> block(2 * 480);
        for (int k = 0; k < 200; ++k) {
            // Block k has the power (k + 1)·1e-6 in its louder (left) channel, in a shuffled order.
            const int level = (k * 37) % 200 + 1;
            for (int i = 0; i < 480; ++i) {
                block[2 * i] = float(std::sqrt(level * 1e-6));
                block[2 * i + 1] = 0.0f;
            }
            // 200 blocks of 480 frames fill the 96000-frame room phase exactly. No voice follows,
            // yet evaluate must still report the noise level.
            state.append(block.data(), 480);
        }
        // The square root is taken in float and squared in double, as happens to a stored sample.
        // The 160th smallest power is 1.6e-4, about -37.96 dB.
        const double expected = 10.0 * std::log10(double(std::sqrt(160e-6f)) * double(std::sqrt(160e-6f)));
        QVERIFY(std::abs(double(state.evaluate().noiseDb) - expected) < 1e-4);
    }

    void waveformProbeClosesOneBin()
    {
        CaptureState state;
        std::vector<float> probe(2 * 480, 0.0f);
        // The extremes sit in the right channel only, so a bin that looked at the left channel
        // alone would stay at zero.
        probe[2 * 1 + 1] = -0.125f;
        probe[2 * 4 + 1] = 0.25f;
        state.append(probe.data(), 480);
        QCOMPARE(state.binsClosed, std::uint64_t(1));
        const auto bins = state.waveformBins();
        // The newest bin is at the back; an earlier slot that has received nothing reads as zero.
        QCOMPARE(bins.back().minimum, -0.125f);
        QCOMPARE(bins.back().maximum, 0.25f);
        QCOMPARE(bins[62].minimum, 0.0f);
        QCOMPARE(bins[62].maximum, 0.0f);
    }

    // Appending stores the samples, counts the store's frames and ignores what comes past 8 s.
    void beginStoresAndStopsAtEightSeconds()
    {
        CaptureState state;
        // begin provides the store that capture points to; other cases append without it and get
        // the totals only.
        QVERIFY(state.begin());
        const std::vector<float> samples = usableCapture();
        state.append(samples.data(), kCaptureFrames);
        // The state is full, so these ten frames must change neither its count nor the store's;
        // writing them would run past the buffer.
        state.append(samples.data(), 10);
        QCOMPARE(state.frames, kCaptureFrames);
        QCOMPARE(state.capture->frames, kCaptureFrames);
        QCOMPARE(state.capture->samples()[2 * 200000], samples[2 * 200000]);
        // A null pointer with a non-zero count marks the capture invalid even after it is full.
        state.append(nullptr, 1);
        QVERIFY(state.invalid);
    }

    void captureIsZeroedBeforeItIsFreed()
    {
        // Exchanged before begin, so that the store comes from the counting allocator, and
        // restored only after the state is destroyed, so that it is also released there.
        const VoiceMemoryAllocator previous =
            setVoiceMemoryAllocator({ReleasedMemory::allocate, ReleasedMemory::release});
        ReleasedMemory::blocks = ReleasedMemory::nonZeroBytes = 0;
        {
            CaptureState state;
            QVERIFY(state.begin());
            const std::vector<float> samples = usableCapture();
            state.append(samples.data(), kCaptureFrames);
        }
        setVoiceMemoryAllocator(previous);
        // The store is a single block. The test's own samples are an ordinary vector and do not
        // pass through this allocator.
        QCOMPARE(ReleasedMemory::blocks, std::size_t(1));
        QCOMPARE(ReleasedMemory::nonZeroBytes, std::size_t(0));
    }
};

} // namespace test_tuning_capture_state

QTEST_GUILESS_MAIN(test_tuning_capture_state::TestTuningCaptureState)
#include "test_tuning_capture_state.moc"
