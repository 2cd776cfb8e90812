/*
 * Runs a stereo reverb kernel one frame at a time and checks its geometry, decay, crossfades,
 * glides and output. Each test builds a small harness that resets and designs the kernel's state,
 * then feeds it impulses, silence or repeatable noise. Some tests read the state's fields
 * directly, others only the returned samples. A setting edited on the harness reaches the designed
 * values only through a redesign, while the kernel also gets the settings with each frame. The
 * strictest check plays the same burst through a double-precision model that takes its line, tap
 * and pre-delay lengths from the designed state, so the geometry test has to hold for that
 * comparison to mean anything.
 */
#include "core/audio/voice/strip_reverb.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace test_strip_reverb {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

// Line lengths in frames at 48 kHz for a size factor of 1. The factor is room size + 0.45, so room
// size 0.5 gives 0.95 x 1423 = 1351.85, cut to 1351 frames.
constexpr std::array<double, kReverbLineCount> kBaseLengths{1423, 1619, 1789, 1999, 2137, 2371, 2551, 2801};

// Owns one reverb state together with the settings and rate it was designed for, so that a test
// can edit the settings and redesign without passing them round.
struct Reverb {
    std::unique_ptr<StripReverb> state = std::make_unique<StripReverb>();
    VoiceChainSettings settings;
    int rate = kRate;

    explicit Reverb(VoiceChainSettings s = {}, int sampleRate = kRate)
        : settings(s)
        , rate(sampleRate)
    {
        // The reset has to come first: a design straight after it puts current, previous and
        // target line lengths at the same value, whereas a design on a running state moves only
        // the targets and leaves a crossfade to be played.
        resetStripReverb(*state);
        designStripReverb(*state, settings, rate);
    }

    // Keeps the delay memories and filter states, as a settings change during playback does.
    // Calling it without a reset is what starts the crossfades and glides under test.
    void redesign() { designStripReverb(*state, settings, rate); }

    // Plays one frame. The kernel overwrites the two by-value samples, which are then returned.
    // With the defaults the caller hears the wet signal alone at full fade.
    std::array<float, 2> process(float left, float right, float mix = 1.0f, float fade = 1.0f)
    {
        processStripReverb(*state, settings, left, right, rate, mix, fade);
        return {left, right};
    }
};

// Steps the seed by a linear congruence that wraps at 32 bits and keeps the top 24 bits, which a
// float holds exactly. The result lies from -1 up to just below 1, and the same starting seed
// repeats the same noise: seed 1 gives about -0.527 first.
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
    void matchesReferenceNetwork_data();
    void matchesReferenceNetwork();
    void resetThenReplayEqualsFresh();
    void glidesFollowTargetsMovedAfterRest_data();
    void glidesFollowTargetsMovedAfterRest();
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
        // Lengths stop at 8191 frames. The largest row stays just under that: 1.45 x 2801 x 2 =
        // 8122 frames at 96 kHz.
        const auto expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(exact), 8191);
        // One frame less is accepted too, because rounding in the kernel's own product may land
        // just below a whole number before it is cut.
        QVERIFY2(s.lineLength[j] == expected || s.lineLength[j] + 1 == expected,
                 qPrintable(QString("%1 %2").arg(s.lineLength[j]).arg(exact)));
        QCOMPARE(s.previousLineLength[j], s.lineLength[j]);
        QCOMPARE(s.targetLineLength[j], s.lineLength[j]);
        // Each line loses 60 dB over 1.1 x reverbSeconds of its own round trips.
        const double trips = 1.1 * 2.0 * rate / static_cast<double>(s.lineLength[j]);
        // A line of 1351 frames at 48 kHz makes 105600 / 1351 = 78.2 trips in 2.2 s, so its gain
        // must be about 0.915 for the trips to add up to -60 dB.
        QVERIFY(std::fabs(toDb(std::pow(s.lineGain[j], trips)) + 60.0) < 0.01);
        // After a reset the smoothed gain starts on its target, so a new reverb has no glide at
        // its beginning.
        QCOMPARE(s.smoothedLineGain[j], static_cast<double>(s.lineGain[j]));
    }
    const std::array<double, 4> tapSeconds{0.004, 0.0099, 0.0158, 0.0217};
    for (int k = 0; k < kReverbTapCount; ++k) {
        // Taps scale with room size + 0.5, not + 0.45 as the lines do. At room size 0.5 and 48 kHz
        // the first tap is 0.004 x 48000 = 192 frames.
        const double exact = (roomSize + 0.5) * tapSeconds[k] * rate;
        QVERIFY(std::fabs(static_cast<double>(s.tapOffset[k]) - std::floor(exact)) <= 1.0);
    }
    // The product is formed in float before it is cut, since a double product could fall on the
    // other side of a whole number. The default 12 ms is 576 frames at 48 kHz, whatever the room
    // size.
    QCOMPARE(s.preDelay, static_cast<std::uint64_t>(12.0f * 0.001f * rate));
    QCOMPARE(s.preDelayFadeFrames, static_cast<std::int32_t>(rate * 0.008f));
}

// At or below the idle fade the kernel must return the input unchanged and leave its state alone.
// The 1000 frames played first fill the state, so that a stray write has something to disturb.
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

// The three reverbs get the same input at different mixes. Their samples can be compared only
// because the mix acts on the output and does not feed back into the network.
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
    // Early taps would add the burst itself to the curve and bend its start, where the slope is
    // measured.
    settings.reverbEarlyMix = 0.0f;
    Reverb reverb(settings);

    // A short noise burst, then the energy decay curve of the tail (backward integration).
    const int length = static_cast<int>(seconds * 2.0f * kRate);
    // Twice the reverb time is recorded. At 60 dB per 1.1 x seconds the tail has dropped by about
    // 109 dB at the end, so cutting it there does not disturb the curve at -25 dB.
    std::vector<double> energy(length);
    std::uint32_t seed = 3;
    for (int n = 0; n < length; ++n) {
        const float x = n < 480 ? noiseSample(seed) : 0.0f;
        const auto out = reverb.process(x, x);
        energy[n] = double(out[0]) * out[0] + double(out[1]) * out[1];
    }
    // One extra zero entry lets the backward sum start without a special case. Each entry holds
    // the energy from that frame to the end, so the curve never rises and its first crossing of a
    // level is the only one.
    std::vector<double> remaining(length + 1, 0.0);
    for (int n = length - 1; n >= 0; --n)
        remaining[n] = remaining[n + 1] + energy[n];
    // Gives the time at which the remaining energy first falls to the level, relative to the
    // whole. A level that is never reached gives -1, which makes the decay time below fail its
    // check.
    const auto timeAt = [&](double db) {
        for (int n = 0; n < length; ++n)
            if (10.0 * std::log10(remaining[n] / remaining[0]) <= db)
                return n / double(kRate);
        return -1.0;
    };
    // Slope between -5 and -25 dB, extrapolated to 60 dB.
    const double t60 = (timeAt(-25.0) - timeAt(-5.0)) * 3.0;
    // The 20 dB span times three stands for 60 dB. For 1.2 s the target is 1.32 s, so the span
    // should take 0.44 s, within 7 percent.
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
    // The first frame after the design takes up the new lengths, keeps the old ones for fading
    // out, and already counts itself, hence the counter at one less than the full fade.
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
    // One frame started this fade and 100 more must stay inside it; 200 further frames must end it
    // and take up the waiting target. The checks therefore need a fade of 101 to 300 frames.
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
    // 40 ms and 12 ms at 48 kHz are 1920 and 576 frames. The fade is 0.008 x 48000 = 384 frames,
    // of which this call has used one.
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
    // A low cut this deep leaves the first tap's pulse almost untouched, so that its height can be
    // tested.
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
    // The allpasses pass part of their input on without delay, so the earliest late sound is set
    // by the pre-delay plus the shortest line, about 576 + 1351 = 1927 frames.
    const std::uint64_t firstLate = late.state->preDelay + late.state->lineLength[0];
    for (std::uint64_t n = 0; n < firstLate; ++n) {
        const auto out = late.process(n == 0 ? 1.0f : 0.0f, 0.0f);
        QCOMPARE(out[0], 0.0f);
    }
}

namespace {

// A direct, double-precision transcription of the reverb's signal flow for steady settings:
// pre-delay and early taps, four allpasses per channel, the eight-line network with damping,
// energy-normalised input and undamped late taps, then early/late mix, low and high cut and width.
// Only the geometry (line lengths, tap offsets, pre-delay) is taken from the kernel; those are
// checked against their formulas above.
class ReferenceReverb {
public:
    // Copies the geometry once, so the state must be freshly designed and its settings must not
    // change afterwards. Gains and filter corners are computed here from the settings, which lets
    // the comparison catch an error in the kernel's own values.
    ReferenceReverb(const StripReverb& designed, const VoiceChainSettings& s, int rate)
        : settings(s)
    {
        // Coefficient of a one-pole low-pass: 1000 Hz at 48 kHz gives 1 - exp(-0.1309), about
        // 0.123.
        const auto corner = [rate](double hz) { return 1.0 - std::exp(-2.0 * std::numbers::pi * hz / rate); };
        damp = corner(s.reverbDampingHz);
        lowCut = corner(s.reverbLowCutHz);
        highCut = corner(s.reverbHighCutHz);
        preDelay = static_cast<long>(designed.preDelay);
        for (int k = 0; k < 4; ++k)
            taps[k] = static_cast<long>(designed.tapOffset[k]);
        for (int j = 0; j < 8; ++j) {
            lengths[j] = static_cast<long>(designed.lineLength[j]);
            gains[j] = std::pow(0.001, lengths[j] / (s.reverbSeconds * rate * 1.1));
        }
        // Lengths at 48 kHz, the right channel's each 17 frames longer, so equal inputs leave the
        // two channels differently smeared. Multiplying before the integer division matters: 149 x
        // 44100 / 48000 gives 136, while 44100 / 48000 alone would be 0.
        const int allpassBase[2][4] = {{149, 211, 263, 293}, {166, 228, 280, 310}};
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4; ++i)
                allpassLength[c][i] = std::clamp(allpassBase[c][i] * rate / 48000, 1, 1023);
    }

    // Computes one frame in the order of the signal path. Histories grow by one entry per call and
    // are never trimmed, so an index is a frame number and no wrapping is needed.
    std::array<double, 2> process(double left, double right)
    {
        const double x[2] = {left, right};
        const double k = settings.reverbDiffusion * 0.72;
        double early[2], diffused[2];
        for (int c = 0; c < 2; ++c) {
            input[c].push_back(x[c]);
            // Reads the input a number of frames back, 0 being the current one, which is why the
            // sample is stored first. Anything before the first frame is silence.
            const auto read = [&](long back) {
                const long n = static_cast<long>(input[c].size()) - 1 - std::min(back, 8191L);
                return n >= 0 ? input[c][static_cast<std::size_t>(n)] : 0.0;
            };
            const double tapWeights[4] = {0.23, -0.18, 0.23, -0.18};
            early[c] = 0.0;
            for (int t = 0; t < 4; ++t)
                early[c] += tapWeights[t] * read(preDelay + taps[t]);
            double signal = read(preDelay);
            for (int i = 0; i < 4; ++i) {
                // w[n] = u[n - length] - k in[n], u[n] = in[n] + k w[n].
                std::vector<double>& u = allpassMemory[c][i];
                const long back = static_cast<long>(u.size()) - allpassLength[c][i];
                // The old entry is read before the new one is added, which makes the delay exactly
                // the allpass length. With k = 0.5 an impulse of 1 gives -0.5 at once and stores
                // 0.75, which comes out one length later.
                const double w = (back >= 0 ? u[static_cast<std::size_t>(back)] : 0.0) - k * signal;
                u.push_back(signal + k * w);
                signal = w;
            }
            diffused[c] = signal;
        }

        // Any two rows have a zero product and each has seven entries of size 1, so dividing by
        // the root of 7 makes the mix keep energy. The decay then comes from the line gains and
        // damping alone.
        const int feedback[8][8] = {
            {0, 1, 1, 1, 1, 1, 1, 1},       {-1, 0, 1, 1, -1, 1, -1, -1}, {-1, -1, 0, 1, 1, -1, 1, -1},
            {-1, -1, -1, 0, 1, 1, -1, 1},   {-1, 1, -1, -1, 0, 1, 1, -1}, {-1, -1, 1, -1, -1, 0, 1, 1},
            {-1, 1, -1, 1, -1, -1, 0, 1},   {-1, 1, 1, -1, 1, -1, -1, 0},
        };
        const int inputSigns[8][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
        // All eight outputs are gathered before anything is written back, because each line's new
        // input mixes the outputs of the other seven. The late sound uses the raw output; damping
        // and gain apply only to what is fed back.
        double kept[8], late[2] = {0.0, 0.0}, energy = 0.0;
        for (int j = 0; j < 8; ++j) {
            const long n = static_cast<long>(lines[j].size()) - lengths[j];
            const double out = n >= 0 ? lines[j][static_cast<std::size_t>(n)] : 0.0;
            dampState[j] += (out - dampState[j]) * damp;
            kept[j] = dampState[j] * gains[j];
            energy += gains[j] * gains[j];
            late[0] += out * ((j & 1) ? -1.0 : 1.0) / std::sqrt(8.0);
            late[1] += out * ((j & 2) ? -1.0 : 1.0) / std::sqrt(8.0);
        }
        // Feeds less in as the lines hold more: gains of 0.8 all round give 0.25 x sqrt(8 - 5.12)
        // = 0.42, gains of 0.95 give 0.22. The floor at 0 keeps the root defined.
        const double inputGain = std::sqrt(std::max(8.0 - energy, 0.0)) * 0.25;
        for (int j = 0; j < 8; ++j) {
            double v = 0.0;
            for (int a = 0; a < 8; ++a)
                v += feedback[j][a] * kept[a];
            v = v / std::sqrt(7.0) + inputGain * (inputSigns[j][0] * diffused[0] + inputSigns[j][1] * diffused[1]);
            lines[j].push_back(std::clamp(v, -64.0, 64.0));
        }

        const double e = settings.reverbEarlyMix;
        double z[2];
        for (int c = 0; c < 2; ++c) {
            const double mix = late[c] * (1.0 - e) + early[c] * 2.421084 * e;
            // The low cut is the signal minus its own low-passed part, so this state must be
            // updated before the high cut uses it on the next line.
            lowCutState[c] += (mix - lowCutState[c]) * lowCut;
            highCutState[c] += (mix - lowCutState[c] - highCutState[c]) * highCut;
            z[c] = highCutState[c];
        }
        const double mid = (z[0] + z[1]) / 2.0;
        // Width 0 leaves both channels at mid and 1 changes nothing. At 1.6 a pair of 1 and 0
        // becomes 1.3 and -0.3.
        const double side = (z[0] - z[1]) / 2.0 * settings.reverbWidth;
        return {mid + side, mid - side};
    }

private:
    VoiceChainSettings settings;
    double damp, lowCut, highCut;
    long preDelay;
    std::array<long, 4> taps{};
    std::array<long, 8> lengths{};
    std::array<double, 8> gains{};
    int allpassLength[2][4]{};
    std::vector<double> input[2];
    std::vector<double> allpassMemory[2][4];
    std::array<std::vector<double>, 8> lines;
    std::array<double, 8> dampState{};
    std::array<double, 2> lowCutState{}, highCutState{};
};

} // namespace

// The second row leaves out the early taps, widens the side signal and uses a rate at which the
// allpass lengths have to be rounded down.
void TestStripReverb::matchesReferenceNetwork_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<float>("earlyMix");
    QTest::addColumn<float>("width");
    QTest::newRow("48 kHz, default mix") << 48000 << 0.25f << 1.0f;
    QTest::newRow("44.1 kHz, late only, wide") << 44100 << 0.0f << 1.6f;
}

void TestStripReverb::matchesReferenceNetwork()
{
    QFETCH(int, rate);
    QFETCH(float, earlyMix);
    QFETCH(float, width);
    VoiceChainSettings settings;
    settings.reverbEarlyMix = earlyMix;
    settings.reverbWidth = width;
    settings.reverbSeconds = 0.8f;
    Reverb reverb(settings, rate);
    ReferenceReverb reference(*reverb.state, settings, rate);
    std::uint32_t seed = 5;
    double worst = 0.0;
    double loudest = 0.0;
    // A burst, then its tail: several trips round every line.
    for (int n = 0; n < 12000; ++n) {
        const float l = n < 2000 ? noiseSample(seed) : 0.0f;
        const float r = n < 2000 ? noiseSample(seed) : 0.0f;
        const auto out = reverb.process(l, r);
        const auto expected = reference.process(l, r);
        for (int c = 0; c < 2; ++c) {
            worst = std::max(worst, std::fabs(out[c] - expected[c]));
            loudest = std::max(loudest, std::fabs(expected[c]));
        }
    }
    // The error limit below is relative to the loudest sample, so this first makes sure that the
    // reference really sounded.
    QVERIFY(loudest > 0.05);
    QVERIFY2(worst < 1e-4 * loudest, qPrintable(QString("%1 of %2").arg(worst).arg(loudest)));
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
        // Arrays are compared with plain equality, so the samples must match exactly. Anything the
        // reset left over from the 5000 noisy frames would show here.
        QCOMPARE(used.process(l, r), fresh.process(l, r));
    }
}

void TestStripReverb::glidesFollowTargetsMovedAfterRest_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("damping, by a design") << 0;
    QTest::newRow("decay time, by a design") << 1;
    QTest::newRow("room size, by a line crossfade") << 2;
    QTest::newRow("width, read from the settings") << 3;
}

// Once every smoothed value has come to rest its glide stops; a new target must start it again.
void TestStripReverb::glidesFollowTargetsMovedAfterRest()
{
    QFETCH(int, change);
    Reverb reverb;
    std::uint32_t seed = 9;
    for (int n = 0; n < 48000; ++n)
        reverb.process(0.1f * noiseSample(seed), 0.1f * noiseSample(seed));
    const StripReverb& state = *reverb.state;
    // One second of sound must have brought the damping to its target; otherwise the change would
    // meet a glide still running and not test a restart.
    QCOMPARE(state.smoothedDamping, static_cast<double>(state.dampCoeff));

    if (change == 0)
        reverb.settings.reverbDampingHz = 2000.0f;
    else if (change == 1)
        reverb.settings.reverbSeconds = 3.0f;
    else if (change == 2)
        reverb.settings.reverbRoomSize = 0.9f;
    else
        reverb.settings.reverbWidth = 0.3f;
    // Width is taken from the settings handed over with each frame, so that row must work without
    // a design.
    if (change < 3)
        reverb.redesign();
    for (int n = 0; n < 9600; ++n)
        reverb.process(0.1f * noiseSample(seed), 0.1f * noiseSample(seed));

    QVERIFY(std::fabs(state.smoothedDamping - state.dampCoeff) < 1e-6);
    QVERIFY(std::fabs(state.smoothedWidth - reverb.settings.reverbWidth) < 1e-6);
    // Line gains depend on line lengths, so in the room size row their targets move too; 9600
    // frames leave time for the crossfade and the glide after it.
    for (int j = 0; j < kReverbLineCount; ++j)
        QVERIFY2(std::fabs(state.smoothedLineGain[j] - state.lineGain[j]) < 1e-6,
                 qPrintable(QString("line %1: %2 towards %3").arg(j).arg(state.smoothedLineGain[j]).arg(state.lineGain[j])));
}

} // namespace test_strip_reverb

QTEST_APPLESS_MAIN(test_strip_reverb::TestStripReverb)
#include "test_strip_reverb.moc"
