#include "core/audio/voice/strip_reverb.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

constexpr std::array<double, kReverbLineCount> kBaseLengths{1423, 1619, 1789, 1999, 2137, 2371, 2551, 2801};

struct Reverb {
    std::unique_ptr<StripReverb> state = std::make_unique<StripReverb>();
    VoiceChainSettings settings;
    int rate = kRate;

    explicit Reverb(VoiceChainSettings s = {}, int sampleRate = kRate)
        : settings(s)
        , rate(sampleRate)
    {
        resetStripReverb(*state);
        designStripReverb(*state, settings, rate);
    }

    void redesign() { designStripReverb(*state, settings, rate); }

    std::array<float, 2> process(float left, float right, float mix = 1.0f, float fade = 1.0f)
    {
        processStripReverb(*state, settings, left, right, rate, mix, fade);
        return {left, right};
    }
};

float noiseSample(std::uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
}

} // namespace

class TestStripReverb : public QObject {
    Q_OBJECT

private slots:
    void lineLengthsAndTaps_data();
    void lineLengthsAndTaps();
    void idleFadeTouchesNothing();
    void mixEndsAreDryAndWet();
    void decaysSixtyDecibelsInReverbTime_data();
    void decaysSixtyDecibelsInReverbTime();
    void roomSizeChangeCrossfades256Frames();
    void preDelayChangeCrossfadesEightMilliseconds();
    void widthAndEarlyMix();
    void resetThenReplayEqualsFresh();
};

void TestStripReverb::lineLengthsAndTaps_data()
{
    QTest::addColumn<float>("roomSize");
    QTest::addColumn<int>("rate");
    QTest::newRow("default room") << 0.5f << 48000;
    QTest::newRow("small room") << 0.1f << 48000;
    QTest::newRow("large room at 44.1 kHz") << 1.0f << 44100;
    QTest::newRow("large room at 96 kHz") << 1.0f << 96000;
}

void TestStripReverb::lineLengthsAndTaps()
{
    QFETCH(float, roomSize);
    QFETCH(int, rate);
    VoiceChainSettings settings;
    settings.reverbRoomSize = roomSize;
    settings.reverbSeconds = 2.0f;
    Reverb reverb(settings, rate);
    const StripReverb& s = *reverb.state;
    for (int j = 0; j < kReverbLineCount; ++j) {
        const double exact = (roomSize + 0.45) * kBaseLengths[j] * rate / 48000.0;
        const auto expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(exact), 8191);
        QVERIFY2(s.lineLength[j] == expected || s.lineLength[j] + 1 == expected,
                 qPrintable(QString("%1 %2").arg(s.lineLength[j]).arg(exact)));
        QCOMPARE(s.previousLineLength[j], s.lineLength[j]);
        QCOMPARE(s.targetLineLength[j], s.lineLength[j]);
        // Each line loses 60 dB over 1.1 x reverbSeconds of its own round trips.
        const double trips = 1.1 * 2.0 * rate / static_cast<double>(s.lineLength[j]);
        QVERIFY(std::fabs(toDb(std::pow(s.lineGain[j], trips)) + 60.0) < 0.01);
        QCOMPARE(s.smoothedLineGain[j], static_cast<double>(s.lineGain[j]));
    }
    const std::array<double, 4> tapSeconds{0.004, 0.0099, 0.0158, 0.0217};
    for (int k = 0; k < kReverbTapCount; ++k) {
        const double exact = (roomSize + 0.5) * tapSeconds[k] * rate;
        QVERIFY(std::fabs(static_cast<double>(s.tapOffset[k]) - std::floor(exact)) <= 1.0);
    }
    QCOMPARE(s.preDelay, static_cast<std::uint64_t>(12.0f * 0.001f * rate));
    QCOMPARE(s.preDelayFadeFrames, static_cast<std::int32_t>(rate * 0.008f));
}

void TestStripReverb::idleFadeTouchesNothing()
{
    Reverb reverb;
    for (int n = 0; n < 1000; ++n)
        reverb.process(0.5f, -0.5f);
    auto before = std::make_unique<StripReverb>(*reverb.state);
    for (float fade : {kReverbIdleFade, 0.0f}) {
        const auto out = reverb.process(0.25f, 0.75f, 1.0f, fade);
        QCOMPARE(out[0], 0.25f);
        QCOMPARE(out[1], 0.75f);
    }
    QVERIFY(std::memcmp(before.get(), reverb.state.get(), sizeof(StripReverb)) == 0);
}

void TestStripReverb::mixEndsAreDryAndWet()
{
    Reverb dry, wet, reference;
    std::uint32_t seed = 1;
    for (int n = 0; n < 4000; ++n) {
        const float l = noiseSample(seed), r = noiseSample(seed);
        const auto d = dry.process(l, r, 0.0f);
        QCOMPARE(d[0], l);
        QCOMPARE(d[1], r);
        // Full mix gives the wet signal alone: what is left when the dry part is subtracted
        // from a half mix is half of the wet signal.
        const auto w = wet.process(l, r, 1.0f);
        const auto h = reference.process(l, r, 0.5f);
        QVERIFY(std::fabs((h[0] - 0.5f * l) - 0.5f * w[0]) < 1e-5f);
    }
}

void TestStripReverb::decaysSixtyDecibelsInReverbTime_data()
{
    QTest::addColumn<float>("seconds");
    QTest::newRow("0.5 s") << 0.5f;
    QTest::newRow("1.2 s") << 1.2f;
    QTest::newRow("3 s") << 3.0f;
}

void TestStripReverb::decaysSixtyDecibelsInReverbTime()
{
    QFETCH(float, seconds);
    VoiceChainSettings settings;
    settings.reverbSeconds = seconds;
    // Damping shortens the highs; measure the lows, where the lines decay at their nominal rate.
    settings.reverbDampingHz = 18000.0f;
    settings.reverbHighCutHz = 1000.0f;
    settings.reverbEarlyMix = 0.0f;
    Reverb reverb(settings);

    // A short noise burst, then the energy decay curve of the tail (backward integration).
    const int length = static_cast<int>(seconds * 2.0f * kRate);
    std::vector<double> energy(length);
    std::uint32_t seed = 3;
    for (int n = 0; n < length; ++n) {
        const float x = n < 480 ? noiseSample(seed) : 0.0f;
        const auto out = reverb.process(x, x);
        energy[n] = double(out[0]) * out[0] + double(out[1]) * out[1];
    }
    std::vector<double> remaining(length + 1, 0.0);
    for (int n = length - 1; n >= 0; --n)
        remaining[n] = remaining[n + 1] + energy[n];
    const auto timeAt = [&](double db) {
        for (int n = 0; n < length; ++n)
            if (10.0 * std::log10(remaining[n] / remaining[0]) <= db)
                return n / double(kRate);
        return -1.0;
    };
    // Slope between -5 and -25 dB, extrapolated to 60 dB.
    const double t60 = (timeAt(-25.0) - timeAt(-5.0)) * 3.0;
    QVERIFY2(std::fabs(t60 / (1.1 * seconds) - 1.0) < 0.07, qPrintable(QString::number(t60)));
}

void TestStripReverb::roomSizeChangeCrossfades256Frames()
{
    Reverb reverb;
    for (int n = 0; n < 2000; ++n)
        reverb.process(0.3f, 0.1f);
    const auto oldLengths = reverb.state->lineLength;
    reverb.settings.reverbRoomSize = 0.9f;
    reverb.redesign();
    QCOMPARE(reverb.state->lineLength, oldLengths); // only targets move at design time

    reverb.process(0.3f, 0.1f);
    QCOMPARE(reverb.state->lineLength, reverb.state->targetLineLength);
    QCOMPARE(reverb.state->previousLineLength, oldLengths);
    QCOMPARE(reverb.state->lineFade, kReverbLineFadeFrames - 1);
    for (int n = 1; n < kReverbLineFadeFrames; ++n)
        reverb.process(0.3f, 0.1f);
    QCOMPARE(reverb.state->lineFade, 0);

    // A change that arrives during a crossfade waits for it to finish.
    reverb.settings.reverbRoomSize = 0.2f;
    reverb.redesign();
    reverb.process(0.3f, 0.1f);
    const auto midLengths = reverb.state->lineLength;
    reverb.settings.reverbRoomSize = 0.6f;
    reverb.redesign();
    for (int n = 0; n < 100; ++n)
        reverb.process(0.3f, 0.1f);
    QCOMPARE(reverb.state->lineLength, midLengths);
    for (int n = 0; n < 200; ++n)
        reverb.process(0.3f, 0.1f);
    QCOMPARE(reverb.state->lineLength, reverb.state->targetLineLength);
}

void TestStripReverb::preDelayChangeCrossfadesEightMilliseconds()
{
    Reverb reverb;
    for (int n = 0; n < 100; ++n)
        reverb.process(0.0f, 0.0f);
    reverb.settings.preDelayMs = 40.0f;
    reverb.redesign();
    reverb.process(0.0f, 0.0f);
    QCOMPARE(reverb.state->preDelay, std::uint64_t(1920));
    QCOMPARE(reverb.state->previousPreDelay, std::uint64_t(576));
    QCOMPARE(reverb.state->preDelayFade, 384 - 1);
    for (int n = 1; n < 384; ++n)
        reverb.process(0.0f, 0.0f);
    QCOMPARE(reverb.state->preDelayFade, 0);
}

void TestStripReverb::widthAndEarlyMix()
{
    VoiceChainSettings settings;
    settings.reverbWidth = 0.0f;
    Reverb mono(settings);
    std::uint32_t seed = 5;
    for (int n = 0; n < 3000; ++n) {
        const auto out = mono.process(noiseSample(seed), noiseSample(seed));
        QVERIFY(std::fabs(out[0] - out[1]) < 1e-6f); // x + (wet - x) rounds within an ulp of x
    }

    // Early mix 1: only the pre-delayed taps, so nothing comes out before the first tap.
    settings = {};
    settings.reverbEarlyMix = 1.0f;
    settings.reverbLowCutHz = 20.0f;
    Reverb early(settings);
    const std::uint64_t firstArrival = early.state->preDelay + early.state->tapOffset[0];
    for (std::uint64_t n = 0; n <= firstArrival; ++n) {
        const auto out = early.process(n == 0 ? 1.0f : 0.0f, 0.0f);
        if (n < firstArrival)
            QCOMPARE(out[0], 0.0f);
        else
            QVERIFY(out[0] > 0.3f); // 0.23 x 2.421084, through the gentle output filters
    }

    // Early mix 0: the late network alone, which needs the diffusers and a full line trip.
    settings.reverbEarlyMix = 0.0f;
    Reverb late(settings);
    const std::uint64_t firstLate = late.state->preDelay + late.state->lineLength[0];
    for (std::uint64_t n = 0; n < firstLate; ++n) {
        const auto out = late.process(n == 0 ? 1.0f : 0.0f, 0.0f);
        QCOMPARE(out[0], 0.0f);
    }
}

void TestStripReverb::resetThenReplayEqualsFresh()
{
    Reverb used;
    std::uint32_t seed = 9;
    for (int n = 0; n < 5000; ++n)
        used.process(noiseSample(seed), noiseSample(seed));
    resetStripReverb(*used.state);
    used.redesign();
    Reverb fresh;
    for (int n = 0; n < 3000; ++n) {
        const float l = noiseSample(seed), r = noiseSample(seed);
        QCOMPARE(used.process(l, r), fresh.process(l, r));
    }
}

QTEST_APPLESS_MAIN(TestStripReverb)
#include "test_strip_reverb.moc"
