/*
 * Checks a reverb kernel's delay layout, sound, parameter transitions and real-time behaviour
 * through its public calls. Tests build and configure their own kernels, so no state passes
 * between them. Parameters written through setAndReset hold from the first frame; those written
 * without a reset start a 20 ms transition in the next call that has frames, which fadePosition
 * lets a test follow. run overwrites the signal it is given, so a test that needs the input later
 * keeps a copy. Expected values come from the reference reverb, from fixed delay tables or from
 * short formulas in the tests.
 */
#include "core/audio/reverb/reverb_kernel.h"
#include "core/audio/voice/biquad_design.h"

#include "fixtures/allocation_counter.h"
#include "reverb_reference.h"

#include <QTest>

#include <xmmintrin.h>

#include <cmath>
#include <vector>

namespace test_reverb_kernel {

using namespace zolv::audio;
using Delays = std::array<std::int32_t, 8>;

} // namespace test_reverb_kernel

// The macro specialises a Qt template and has to stand at global scope, which is why the namespace
// is closed around it. The Delays alias is needed too: the comma in std::array<std::int32_t, 8>
// would split the macro's argument in two.
Q_DECLARE_METATYPE(test_reverb_kernel::Delays)
Q_DECLARE_METATYPE(zolv::testing::reverb_reference::Parameters)

namespace test_reverb_kernel {

namespace {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
    explicit Stereo(std::size_t frames = 0) : left(frames), right(frames) {}
};

// The block size goes into the configuration only and does not limit run: several tests make calls
// longer than the default 256.
ReverbKernelConfig stereoConfig(double rate, std::int64_t block = 256)
{
    ReverbKernelConfig config;
    config.sampleRate = rate;
    config.maxBlockSize = block;
    return config;
}

// Owner-side parameter writes, taken over without a glide as the module does after preparing.
void setAndReset(ReverbKernel &kernel, std::initializer_list<std::pair<ReverbKernel::Parameter, double>> values)
{
    for (const auto &[which, value] : values)
        kernel.parameter(which).value = value;
    // The reset has to follow the writes, as it is what takes them over. Values written after it
    // would glide in during the next call.
    kernel.reset();
}

// Processes the whole signal in calls of `block` frames, in place.
void run(ReverbKernel &kernel, Stereo &signal, std::size_t block, std::size_t from = 0)
{
    // The last call takes what is left: 48000 frames in calls of 97 end with one of 82. The block
    // must not be 0, or start would never move on.
    for (std::size_t start = from; start < signal.left.size(); start += block) {
        const std::size_t frames = std::min(block, signal.left.size() - start);
        const float *inputs[2] = {signal.left.data() + start, signal.right.data() + start};
        float *outputs[2] = {signal.left.data() + start, signal.right.data() + start};
        kernel.process(inputs, outputs, frames);
    }
}

// Repeatable noise: the same seed gives the same signal, and left and right take turns in one
// sequence. The top 24 bits divided by 2^23 run from 0 to just below 2, so samples lie from
// -amplitude up to just below +amplitude.
Stereo noise(std::size_t frames, float amplitude, std::uint32_t seed = 12345)
{
    Stereo s(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        seed = seed * 1664525u + 1013904223u;
        s.left[n] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        seed = seed * 1664525u + 1013904223u;
        s.right[n] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. QFETCH looks columns up by name and type, so both must match the addColumn call
// exactly.
class ReverbKernelTest : public QObject {
    Q_OBJECT

private slots:
    void linesAreSizedForTheLargestRoom_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("scale");
        QTest::newRow("44.1 kHz") << 44100.0 << 1;
        QTest::newRow("48 kHz") << 48000.0 << 1;
        QTest::newRow("96 kHz") << 96000.0 << 2;
    }

    void linesAreSizedForTheLargestRoom()
    {
        QFETCH(double, rate);
        QFETCH(int, scale);
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(rate)));
        // Sizes for a scale of 1, in the order of the lines below. They are powers of two, so 44.1
        // and 48 kHz share one set, while 96 kHz needs double.
        const std::size_t expected[] = {16384, 131072, 131072, 32768, 65536, 32768};
        const MultiChannelDelay *lines[] = {&kernel.inputDiffuser1(), &kernel.inputDiffuser2(), &kernel.feedbackDelay(),
                                            &kernel.earlyDelay(), &kernel.outputDiffuser1(), &kernel.outputDiffuser2()};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(lines[i]->ringSize(), expected[i] * scale);
        // Both lines are laid out over a quarter of the room, so they need the same space per
        // channel.
        QCOMPARE(kernel.earlyDelay().stride(), kernel.outputDiffuser2().stride());
        if (rate == 96000.0) {
            // The longest modulated feedback read at the largest room stays inside its channel.
            QCOMPARE(kernel.feedbackDelay().stride(), 30913);
            // 26001 is the longest delay, 19200 * 2^(7/16) rounded down for 200 ms at 96 kHz; 192
            // is the full 2 ms of modulation and 7 the furthest interpolation point. The sum of
            // 26200 is an upper bound, as the longest delay belongs to a channel that the
            // reference does not modulate.
            QVERIFY(26001 + 192 + 7 < kernel.feedbackDelay().stride());
        }
    }

    void configurationIsKeptOrRefused_data()
    {
        QTest::addColumn<int>("inputs");
        QTest::addColumn<int>("outputs");
        QTest::addColumn<int>("auxInputs");
        QTest::addColumn<double>("rate");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("stereo") << 2 << 2 << 0 << 48000.0 << true;
        QTest::newRow("mono in") << 1 << 2 << 0 << 48000.0 << false;
        QTest::newRow("four out") << 2 << 4 << 0 << 48000.0 << false;
        QTest::newRow("an auxiliary bus") << 2 << 2 << 1 << 48000.0 << false;
        QTest::newRow("no rate") << 2 << 2 << 0 << 0.0 << false;
        // NaN needs its own row because every ordered comparison with it is false: a plain test
        // for rate <= 0 would let it through.
        QTest::newRow("NaN rate") << 2 << 2 << 0 << std::nan("") << false;
    }

    void configurationIsKeptOrRefused()
    {
        QFETCH(int, inputs);
        QFETCH(int, outputs);
        QFETCH(int, auxInputs);
        QFETCH(double, rate);
        QFETCH(bool, accepted);
        ReverbKernel kernel;
        ReverbKernelConfig config = stereoConfig(rate, 1024);
        config.inputChannels = inputs;
        config.outputChannels = outputs;
        // One entry of 2 for each auxiliary bus; a count of 0 leaves the list empty.
        config.auxInputs.assign(auxInputs, 2);
        QCOMPARE(kernel.configure(config), accepted);
        if (accepted)
            QCOMPARE(kernel.config(), config);
    }

    // Golden delay sets: each line's draws depend only on the room and the rate.
    // The kernel's impulse response against the plain reference written from the algorithm: the
    // first quarter second holds several passes through the loop, so the rotation between passes,
    // the modulated interpolated reads, the damping and the diffusers all show.
    void impulseResponseMatchesTheReference_data()
    {
        using zolv::testing::reverb_reference::Parameters;
        QTest::addColumn<double>("rate");
        QTest::addColumn<Parameters>("parameters");
        QTest::newRow("48 kHz, defaults") << 48000.0 << Parameters{};
        // Each value differs from its default, so a parameter that the kernel failed to apply
        // would show in the output. The loop loses only 0.03 * 20 / 3 = 0.2 dB per pass here,
        // against 1.6 dB with the defaults.
        Parameters small;
        small.dry = 0.0;
        small.wet = 1.0;
        small.roomMs = 30.0;
        small.rt20 = 3.0;
        small.early = 0.8;
        small.detune = 12.0;
        small.lowCutHz = 150.0;
        small.highCutHz = 9000.0;
        small.lowDampRate = 3.0;
        small.highDampRate = 1.2;
        QTest::newRow("44.1 kHz, small bright room") << 44100.0 << small;
    }

    void impulseResponseMatchesTheReference()
    {
        using zolv::testing::reverb_reference::Parameters;
        QFETCH(double, rate);
        QFETCH(Parameters, parameters);
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(rate)));
        setAndReset(kernel, {{ReverbKernel::Dry, parameters.dry},
                             {ReverbKernel::Wet, parameters.wet},
                             {ReverbKernel::RoomMs, parameters.roomMs},
                             {ReverbKernel::Rt20, parameters.rt20},
                             {ReverbKernel::Early, parameters.early},
                             {ReverbKernel::Detune, parameters.detune},
                             {ReverbKernel::LowCutHz, parameters.lowCutHz},
                             {ReverbKernel::HighCutHz, parameters.highCutHz},
                             {ReverbKernel::LowDampRate, parameters.lowDampRate},
                             {ReverbKernel::HighDampRate, parameters.highDampRate}});

        const std::size_t frames = static_cast<std::size_t>(rate / 4);
        const std::size_t block = 256;
        Stereo signal(frames);
        signal.left[0] = 1.0f;
        signal.right[0] = -0.5f;
        signal.left[1000] = 0.25f; // a second impulse while the first is still in the diffusers
        // Copied before run, which overwrites the signal.
        Stereo expected = signal;
        run(kernel, signal, block);

        zolv::testing::reverb_reference::Reverb reference(rate, parameters);
        // The reference wraps its modulation phase at the end of each call, so it gets the same
        // call lengths as the kernel to keep the rounding alike.
        for (std::size_t start = 0; start < frames; start += block) {
            const std::size_t count = std::min(block, frames - start);
            reference.process(expected.left.data() + start, expected.right.data() + start,
                              expected.left.data() + start, expected.right.data() + start, count);
        }
        const MultiChannelDelay *lines[] = {&kernel.inputDiffuser1(),  &kernel.inputDiffuser2(),
                                            &kernel.feedbackDelay(),   &kernel.earlyDelay(),
                                            &kernel.outputDiffuser1(), &kernel.outputDiffuser2()};
        // Checked before the sound, so that a wrong layout is reported as such and not as a large
        // error at some frame.
        for (int line = 0; line < 6; ++line)
            QCOMPARE(lines[line]->delays(), reference.line(line).delays);

        double largest = 0.0;
        double error = 0.0;
        std::size_t worst = 0;
        // Frame 0 is left out so that its dry impulse does not set the scale. With the defaults
        // the dry 0.25 at frame 1000 still does, for a tolerance near 7.5e-5; in the second row
        // dry is 0 and the reverb's own peak counts.
        for (std::size_t n = 1; n < frames; ++n) {
            for (const auto &[got, want] : {std::pair{&signal.left, &expected.left}, std::pair{&signal.right, &expected.right}}) {
                largest = std::max(largest, std::fabs(double((*want)[n])));
                const double difference = std::fabs(double((*got)[n]) - double((*want)[n]));
                if (difference > error) {
                    error = difference;
                    worst = n;
                }
            }
        }
        // Without this, two silent outputs would pass with an error of 0.
        QVERIFY(largest > 1e-3);
        QVERIFY2(error <= 3e-4 * largest,
                 qPrintable(QStringLiteral("%1 of %2 at frame %3").arg(error).arg(largest).arg(worst)));
    }

    void delaySetsRepeatExactly_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("roomMs");
        QTest::addColumn<int>("line");
        QTest::addColumn<Delays>("delays");
        // The random sets scale with the room: the 9 here lies at 9 / 480 of its line, and the
        // same channel gives 22 of 1102.5 at 44.1 kHz and 200 ms. Sets shifted by their shortest
        // delay contain a 0. Feedback sets follow the formula instead: 3840 * 2^(1/16) gives 4010.
        QTest::newRow("48 kHz 80 ms input 1") << 48000.0 << 80.0 << 0 << Delays{107, 290, 239, 452, 123, 410, 9, 358};
        QTest::newRow("48 kHz 80 ms input 2") << 48000.0 << 80.0 << 1 << Delays{2765, 1022, 1472, 489, 3340, 0, 2470, 1772};
        QTest::newRow("48 kHz 80 ms feedback") << 48000.0 << 80.0 << 2 << Delays{4010, 3677, 4372, 3372, 4768, 3092, 5200, 2835};
        QTest::newRow("48 kHz 80 ms early") << 48000.0 << 80.0 << 3 << Delays{695, 848, 0, 113, 172, 583, 430, 282};
        QTest::newRow("48 kHz 80 ms output 1") << 48000.0 << 80.0 << 4 << Delays{360, 1432, 75, 1105, 625, 979, 1555, 0};
        QTest::newRow("48 kHz 80 ms output 2") << 48000.0 << 80.0 << 5 << Delays{0, 547, 728, 851, 298, 66, 416, 189};
        QTest::newRow("44.1 kHz 200 ms input 1") << 44100.0 << 200.0 << 0 << Delays{247, 666, 550, 1038, 283, 943, 22, 823};
        QTest::newRow("44.1 kHz 200 ms feedback") << 44100.0 << 200.0 << 2 << Delays{9210, 8446, 10044, 7745, 10953, 7102, 11944, 6512};
        QTest::newRow("44.1 kHz 200 ms output 1") << 44100.0 << 200.0 << 4 << Delays{826, 3288, 171, 2538, 1434, 2247, 3570, 0};
        QTest::newRow("96 kHz 10 ms input 2") << 96000.0 << 10.0 << 1 << Delays{691, 256, 368, 122, 835, 0, 618, 443};
        QTest::newRow("96 kHz 10 ms early") << 96000.0 << 10.0 << 3 << Delays{174, 212, 0, 28, 43, 146, 108, 71};
        QTest::newRow("96 kHz 10 ms output 2") << 96000.0 << 10.0 << 5 << Delays{0, 136, 182, 212, 74, 16, 104, 47};
    }

    void delaySetsRepeatExactly()
    {
        QFETCH(double, rate);
        QFETCH(double, roomMs);
        QFETCH(int, line);
        QFETCH(Delays, delays);
        // The second round builds a new kernel, so draws that continued from the first one would
        // be noticed.
        for (int round = 0; round < 2; ++round) {
            ReverbKernel kernel;
            QVERIFY(kernel.configure(stereoConfig(rate)));
            // Written after the reset: the first call lays the delays out and starts a transition.
            kernel.parameter(ReverbKernel::RoomMs).value = roomMs;
            kernel.parameter(ReverbKernel::Wet).value = 0.7;
            // 64 frames are far less than the 20 ms transition (882 frames at 44.1 kHz), so it is
            // still running when the delays are read.
            Stereo block(64);
            run(kernel, block, 64);
            const MultiChannelDelay *lines[] = {&kernel.inputDiffuser1(),  &kernel.inputDiffuser2(),
                                                &kernel.feedbackDelay(),   &kernel.earlyDelay(),
                                                &kernel.outputDiffuser1(), &kernel.outputDiffuser2()};
            QCOMPARE(lines[line]->delays(), delays);
            QCOMPARE(lines[line]->previousDelays(), delays); // the transition fades between equal sets
        }
    }

    // Processing (first layout and transitions included) and resetting allocate nothing.
    void realTimeCallsDoNotAllocate()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        // Built outside the counted part, since its vectors allocate.
        Stereo signal = noise(48000, 0.5f);
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            run(kernel, signal, 256);
            kernel.parameter(ReverbKernel::RoomMs).value = 170.0;
            kernel.parameter(ReverbKernel::Detune).value = 9.0;
            // The odd length puts the ends of the calls at changing places within the transition;
            // the 1024 further down is longer than the configured block.
            run(kernel, signal, 97);
            kernel.reset();
            run(kernel, signal, 1024);
        });
        QCOMPARE(allocations, std::size_t{0});
        QCOMPARE(frees, std::size_t{0});
    }

    void silenceGivesExactSilence()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        // A long decay, strong modulation and high wet gain, so that a small leftover would last
        // and be raised.
        setAndReset(kernel, {{ReverbKernel::Wet, 4.0}, {ReverbKernel::Rt20, 30.0}, {ReverbKernel::Detune, 50.0}});
        Stereo silence(48000);
        run(kernel, silence, 480);
        for (std::size_t n = 0; n < silence.left.size(); ++n)
            QVERIFY(silence.left[n] == 0.0f && silence.right[n] == 0.0f);

        // After loud input, a reset clears every line and filter.
        Stereo loud = noise(24000, 0.9f);
        run(kernel, loud, 480);
        // With an rt20 of 30 s the loop's own gain takes off only a third of a decibel in the
        // 24000 frames that follow, so sound left in the lines could not fade out unseen.
        kernel.reset();
        Stereo after(24000);
        run(kernel, after, 333);
        for (std::size_t n = 0; n < after.left.size(); ++n)
            QVERIFY(after.left[n] == 0.0f && after.right[n] == 0.0f);
    }

    void wetZeroPassesScaledInput_data()
    {
        QTest::addColumn<double>("dry");
        QTest::newRow("unity") << 1.0;
        QTest::newRow("half") << 0.5;
        QTest::newRow("loud") << 3.7;
    }

    void wetZeroPassesScaledInput()
    {
        QFETCH(double, dry);
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(44100)));
        setAndReset(kernel, {{ReverbKernel::Wet, 0.0}, {ReverbKernel::Dry, dry}});
        const Stereo input = noise(20000, 0.8f);
        Stereo output = input;
        run(kernel, output, 256);
        for (std::size_t n = 0; n < input.left.size(); ++n) {
            // For floats QCOMPARE allows a small relative difference, so quiet samples are held as
            // tightly as loud ones.
            QCOMPARE(output.left[n], input.left[n] * static_cast<float>(dry));
            QCOMPARE(output.right[n], input.right[n] * static_cast<float>(dry));
        }
    }

    void dryZeroKeepsOnlyTheReverb()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        setAndReset(kernel, {{ReverbKernel::Dry, 0.0}, {ReverbKernel::Wet, 1.0}});
        Stereo impulse(48000);
        impulse.left[0] = 1.0f;
        run(kernel, impulse, 256);
        // Against 0 the relative comparison accepts nothing but 0. The dry path is shut, and with
        // an 80 ms room the first input diffuser holds the impulse back for at least 9 samples, so
        // no reverb can reach frame 0.
        QCOMPARE(impulse.left[0], 0.0f);
        QCOMPARE(impulse.right[0], 0.0f);
        double energy = 0.0;
        for (std::size_t n = 0; n < impulse.left.size(); ++n)
            energy += impulse.left[n] * impulse.left[n] + impulse.right[n] * impulse.right[n];
        QVERIFY(energy > 1e-4);
    }

    // With wet 0 and unity input the output is the dry ramp itself.
    void transitionSpansTwentyMilliseconds_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("calls"); // calls until the transition has ended
        QTest::newRow("48 kHz in calls of 256") << 48000.0 << 256 << 4;
        QTest::newRow("44.1 kHz in one call of 1024") << 44100.0 << 1024 << 1;
        QTest::newRow("96 kHz in calls of 480") << 96000.0 << 480 << 4;
    }

    void transitionSpansTwentyMilliseconds()
    {
        QFETCH(double, rate);
        QFETCH(int, block);
        QFETCH(int, calls);
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(rate, block)));
        setAndReset(kernel, {{ReverbKernel::Wet, 0.0}});
        // A first silent call shows that reset has already taken wet 0 over: no transition is
        // running after it.
        Stereo settle(block);
        run(kernel, settle, block);
        QCOMPARE(kernel.fadePosition(), 0.0);

        kernel.parameter(ReverbKernel::Dry).value = 0.0;
        const double span = 0.02 * rate;
        double position = 0.0;
        // One call more than the transition needs, to see that the new value then holds.
        for (int call = 1; call <= calls + 1; ++call) {
            Stereo signal(block);
            std::fill(signal.left.begin(), signal.left.end(), 1.0f);
            std::fill(signal.right.begin(), signal.right.end(), 1.0f);
            run(kernel, signal, block);
            const double start = position;
            const bool last = start + block / span >= 1.0;
            // The last call stretches what is left of the ramp over its whole length. At 48 kHz
            // the span is 960 frames: three calls of 256 reach 0.8, the fourth would pass 1, so
            // its step is 0.2 / 256 and not 1 / 960. The single call of 1024 at 44.1 kHz runs at 1
            // / 1024 although the span is 882.
            const double step = call > calls ? 0.0 : last ? (1.0 - start) / block : 1.0 / span;
            for (int i = 0; i < block; ++i) {
                const double expected = call > calls ? 0.0 : 1.0 - (start + i * step);
                QVERIFY2(std::fabs(signal.left[i] - expected) < 2e-6,
                         qPrintable(QStringLiteral("call %1 frame %2: %3").arg(call).arg(i).arg(signal.left[i])));
            }
            // The position goes back to 0 when the transition ends, so 0 means that none is
            // running.
            position = last || call > calls ? 0.0 : start + block / span;
            QVERIFY(std::fabs(kernel.fadePosition() - position) < 1e-12);
        }
    }

    // Values written while a transition runs wait for its end, then start their own.
    void valuesWaitForTheRunningTransition()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        setAndReset(kernel, {{ReverbKernel::Wet, 0.0}});
        const auto call = [&](int frames) {
            Stereo signal(frames);
            std::fill(signal.left.begin(), signal.left.end(), 1.0f);
            run(kernel, signal, frames);
            return signal.left;
        };
        kernel.parameter(ReverbKernel::Dry).value = 2.0;
        // Half of the 960 frames, which brings dry from 1 to 1.5.
        call(480);
        kernel.parameter(ReverbKernel::Dry).value = 0.0; // ignored until the ramp to 2 is over
        const auto second = call(480);
        // The last frame stands one step short of the target: 1 + 959 / 960. The target itself is
        // reached with the next call.
        QVERIFY(std::fabs(second.back() - (2.0f - 1.0f / 960.0f)) < 1e-5);
        // On the way to 2 this frame is at 1 + 680 / 960, about 1.71; a ramp turned towards 0
        // would be below 1.5.
        QVERIFY(second[200] > 1.5f);
        QCOMPARE(kernel.fadePosition(), 0.0);
        // Only this call starts the ramp from 2 to 0, in steps of 2 / 960: it is at 1 in the
        // middle and at 2 / 960 in the last frame.
        const auto third = call(960);
        QVERIFY(std::fabs(third[480] - 1.0f) < 1e-5);
        QVERIFY(std::fabs(third.back() - 2.0f / 960.0f) < 1e-5);
    }

    void resetKeepsARunningTransition()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        kernel.parameter(ReverbKernel::RoomMs).value = 150.0;
        Stereo block(256);
        run(kernel, block, 256);
        run(kernel, block, 256);
        // 512 of the 960 frames are done, so the transition is about half way when the reset
        // comes.
        const double position = kernel.fadePosition();
        QVERIFY(position > 0.0);
        kernel.reset();
        QCOMPARE(kernel.fadePosition(), position);
    }

    // A call without frames takes changed values over without a transition.
    void zeroFrameCallTakesValuesOver()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        kernel.parameter(ReverbKernel::RoomMs).value = 40.0;
        kernel.parameter(ReverbKernel::Dry).value = 0.25;
        // With 0 frames there are no samples to read or write, so null pointers are allowed.
        kernel.process(nullptr, nullptr, 0);
        QCOMPARE(kernel.fadePosition(), 0.0);
        QCOMPARE(kernel.parameter(ReverbKernel::Dry).to, 0.25);
        // 1920 is 40 ms at 48 kHz and the factor is 2^(1/16), the first channel's place in the
        // feedback line: 2005 samples.
        QCOMPARE(kernel.feedbackDelay().delays()[0], static_cast<std::int32_t>(std::floor(1920 * 1.0442737824274138)));
        kernel.parameter(ReverbKernel::Wet).value = 0.0;
        kernel.process(nullptr, nullptr, 0);
        Stereo ones(16);
        std::fill(ones.left.begin(), ones.left.end(), 1.0f);
        run(kernel, ones, 16);
        // The very first frame has the new dry gain, where a transition would still show the old
        // one.
        QCOMPARE(ones.left[0], 0.25f);
    }

    void splitAndInPlaceGiveTheSameOutput()
    {
        const Stereo input = noise(30000, 0.5f);
        Stereo reference(input.left.size());
        {
            // One call for all 30000 frames with separate buffers; the runs below work in place.
            // The raised detune makes the modulation matter, as its phase has to carry over
            // between calls.
            ReverbKernel kernel;
            QVERIFY(kernel.configure(stereoConfig(48000)));
            setAndReset(kernel, {{ReverbKernel::Detune, 20.0}, {ReverbKernel::RoomMs, 60.0}});
            const float *inputs[2] = {input.left.data(), input.right.data()};
            float *outputs[2] = {reference.left.data(), reference.right.data()};
            kernel.process(inputs, outputs, input.left.size());
        }
        for (std::size_t block : {1u, 7u, 480u}) {
            ReverbKernel kernel;
            QVERIFY(kernel.configure(stereoConfig(48000)));
            setAndReset(kernel, {{ReverbKernel::Detune, 20.0}, {ReverbKernel::RoomMs, 60.0}});
            Stereo signal = input;
            run(kernel, signal, block);
            for (std::size_t n = 0; n < signal.left.size(); ++n) {
                // A tolerance and not equality, because cutting the signal differently can change
                // the rounding.
                QVERIFY2(std::fabs(signal.left[n] - reference.left[n]) < 1e-4
                             && std::fabs(signal.right[n] - reference.right[n]) < 1e-4,
                         qPrintable(QStringLiteral("block %1 frame %2").arg(block).arg(n)));
            }
        }
    }

    // Flush-to-zero and denormals-are-zero hold inside the call only.
    void denormalModeIsSetPerCall_data()
    {
        QTest::addColumn<unsigned>("callerMode");
        // These are MXCSR values. The second is the first with flush-to-zero (0x8000) and
        // denormals-are-zero (0x40) added, so the kernel must neither leave the flags set nor
        // clear a caller's own.
        QTest::newRow("caller without flushing") << 0x1f80u;
        QTest::newRow("caller with flushing") << 0x9fc0u;
    }

    void denormalModeIsSetPerCall()
    {
        QFETCH(unsigned, callerMode);
        const unsigned saved = _mm_getcsr();
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000)));
        // With an 80 ms room this rt20 takes 160 dB off per pass, so the tail falls through the
        // subnormal range after a few passes, well within the 2 s of signal.
        setAndReset(kernel, {{ReverbKernel::Rt20, 0.01}, {ReverbKernel::Dry, 0.0}, {ReverbKernel::Wet, 1.0}});
        Stereo tail(96000);
        tail.left[0] = 1.0f;
        tail.right[0] = -1.0f;
        _mm_setcsr(callerMode);
        run(kernel, tail, 256);
        const unsigned after = _mm_getcsr();
        // Put back before the first check, since a failing QCOMPARE returns at once and would
        // leave the thread in the row's mode.
        _mm_setcsr(saved);
        QCOMPARE(after & ~0x3fu, callerMode & ~0x3fu); // status flags aside
        int subnormal = 0;
        for (std::size_t n = 0; n < tail.left.size(); ++n)
            subnormal += std::fpclassify(tail.left[n]) == FP_SUBNORMAL || std::fpclassify(tail.right[n]) == FP_SUBNORMAL;
        QCOMPARE(subnormal, 0);
        QCOMPARE(tail.left.back(), 0.0f); // the decay reached exact silence
    }

    // The energy decay of the mid band follows 3 x rt20 (the damping shelves act above and below).
    void impulseDecayFollowsRt60_data()
    {
        QTest::addColumn<double>("roomMs");
        QTest::addColumn<double>("rt20");
        QTest::newRow("80 ms room, rt20 1 s") << 80.0 << 1.0;
        QTest::newRow("30 ms room, rt20 0.4 s") << 30.0 << 0.4;
    }

    void impulseDecayFollowsRt60()
    {
        QFETCH(double, roomMs);
        QFETCH(double, rt20);
        constexpr int rate = 48000;
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(rate)));
        setAndReset(kernel, {{ReverbKernel::Dry, 0.0}, {ReverbKernel::Wet, 1.0}, {ReverbKernel::RoomMs, roomMs},
                             {ReverbKernel::Rt20, rt20}});
        // Four times rt20 is about 80 dB of decay, so cutting the response off there hardly bends
        // the curve down to -25 dB.
        const std::size_t frames = static_cast<std::size_t>(4.0 * rt20 * rate) + rate / 2;
        Stereo response(frames);
        response.left[0] = 1.0f;
        run(kernel, response, 512);

        BiquadSection band;
        // The band around 1 kHz lies between the damping shelves, which the reference puts at 180
        // Hz and 6 kHz for its default cuts.
        designBiquad(band.target, BiquadBandPass, 1000.0, 2.0, 0.0, rate);
        snapBiquadSection(band);
        std::vector<double> energy(frames);
        for (std::size_t n = 0; n < frames; ++n) {
            const double y = processBiquadSection(band, response.left[n] + response.right[n], 0);
            energy[n] = y * y;
        }
        // Backward integration, then the slope between -5 and -25 dB.
        for (std::size_t n = frames - 1; n-- > 0;)
            energy[n] += energy[n + 1];
        // energy[n] now holds all the energy from n to the end. It never rises with n, so the
        // first frame at or below a level is the only crossing; -1 says that the level was not
        // reached.
        const auto timeAt = [&](double dB) {
            for (std::size_t n = 0; n < frames; ++n)
                if (10.0 * std::log10(energy[n] / energy[0]) <= dB)
                    return static_cast<double>(n) / rate;
            return -1.0;
        };
        const double t5 = timeAt(-5.0), t25 = timeAt(-25.0);
        // Also catches a level that was not reached: -1 fails the first test for t5 and the second
        // for t25.
        QVERIFY(t5 >= 0.0 && t25 > t5);
        // The two points are 20 dB apart, so three times the distance is the time for 60 dB.
        const double rt60 = 3.0 * (t25 - t5);
        QVERIFY2(std::fabs(rt60 / (3.0 * rt20) - 1.0) < 0.1, qPrintable(QString::number(rt60)));
    }

    void fullScaleNoiseStaysBounded()
    {
        ReverbKernel kernel;
        QVERIFY(kernel.configure(stereoConfig(48000, 1024)));
        setAndReset(kernel, {{ReverbKernel::Dry, 4.0}, {ReverbKernel::Wet, 4.0}, {ReverbKernel::RoomMs, 200.0},
                             {ReverbKernel::Rt20, 30.0}, {ReverbKernel::Early, 2.5}, {ReverbKernel::Detune, 50.0},
                             {ReverbKernel::LowDampRate, 1.0}, {ReverbKernel::HighDampRate, 1.0},
                             {ReverbKernel::LowCutHz, 10.0}, {ReverbKernel::HighCutHz, 20000.0}});
        float largest = 0.0f;
        double lastSecondEnergy = 0.0, firstMinuteEnergy = 0.0;
        // A new seed for each second, so that the input does not repeat and build up on itself in
        // the loop.
        std::uint32_t seed = 99;
        for (int second = 0; second < 60; ++second) {
            Stereo signal = noise(48000, 1.0f, seed++);
            run(kernel, signal, 1024);
            double energy = 0.0;
            for (std::size_t n = 0; n < signal.left.size(); ++n) {
                // Needed beside the peak: a NaN compares false, so std::max would pass over it.
                QVERIFY(std::isfinite(signal.left[n]) && std::isfinite(signal.right[n]));
                largest = std::max({largest, std::fabs(signal.left[n]), std::fabs(signal.right[n])});
                energy += signal.left[n] * signal.left[n];
            }
            // Taken after the build-up. Losing 20 dB in 30 s means an energy time constant of
            // about 6.5 s, so by now the reverb holds roughly 80 percent of its final energy, and
            // the factor of 1.5 below leaves room for the rest.
            if (second == 10)
                firstMinuteEnergy = energy;
            lastSecondEnergy = energy;
        }
        QVERIFY2(largest < 64.0f, qPrintable(QString::number(largest)));
        // Steady state: no growth over the minute.
        QVERIFY(lastSecondEnergy < 1.5 * firstMinuteEnergy);
    }
};

} // namespace test_reverb_kernel

// Makes a main without an application object, as no test needs an event loop. The moc file has to
// be included after the class, because a Q_OBJECT class defined in a source file gets its
// meta-object code that way.
QTEST_APPLESS_MAIN(test_reverb_kernel::ReverbKernelTest)
#include "test_reverb_kernel.moc"
