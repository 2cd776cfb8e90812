/*
 * Sends impulses, constant levels and ramps through FreeVoiceDelay and checks when, how loud and
 * on which side the echoes return. The helper echo() builds settings that leave just the delayed
 * signal, impulseResponse() collects the output frames, and nonZero() reduces them to pairs of
 * frame and value that can be compared as a list. The left and right times stay at their defaults
 * of 250 and 375 ms unless a test sets them, which is 12000 and 18000 frames at 48 kHz. A test
 * calls reset() after configure() where it needs an empty delay line, while the crossfade test
 * changes the settings of a running delay on purpose.
 */
#include "effects/free/free_voice_delay.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace test_free_voice_delay {

using namespace zolv::freefx;

namespace {

struct Frame {
    float left = 0.0f;
    float right = 0.0f;
};

// Runs `frames` frames with an impulse of 1 on the chosen inputs at frame 0.
std::vector<Frame> impulseResponse(FreeVoiceDelay &delay, int frames, bool leftImpulse, bool rightImpulse)
{
    // The delay is not reset here, so the caller must do it or older echoes land in the result.
    std::vector<Frame> out(frames);
    for (int n = 0; n < frames; ++n) {
        float l = n == 0 && leftImpulse ? 1.0f : 0.0f;
        float r = n == 0 && rightImpulse ? 1.0f : 0.0f;
        delay.processFrame(l, r);
        out[n] = {l, r};
    }
    return out;
}

// The frames (and values) where a channel is not zero.
QList<QPair<int, float>> nonZero(const std::vector<Frame> &frames, bool left)
{
    QList<QPair<int, float>> hits;
    for (int n = 0; n < static_cast<int>(frames.size()); ++n) {
        // The comparison is exact: the smallest filter residue would count as a hit, so this suits
        // settings whose filters are off.
        const float v = left ? frames[n].left : frames[n].right;
        if (v != 0.0f)
            hits.append({n, v});
    }
    return hits;
}

FreeVoiceDelaySettings echo(int mode, float feedback)
{
    FreeVoiceDelaySettings settings;
    settings.enabled = true;
    settings.mode = mode;
    settings.feedback = feedback;
    // Fully wet removes the dry signal, so an impulse leaves no hit at frame 0.
    settings.wet = 1.0f;
    settings.highpassHz = 0.0f;
    // 0.45 * 48000 = 21600 Hz is the highest low-pass accepted at 48 kHz and, like the high-pass
    // at 0, leaves the repeats unfiltered. At 44.1 kHz it would be out of range.
    settings.lowpassHz = 0.45f * 48000.0f;
    return settings;
}

} // namespace

class FreeVoiceDelayTest : public QObject {
    Q_OBJECT

private slots:
    void ringHoldsOneAndAHalfSeconds_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frames");
        // 1.5 s are 66150 frames at this rate, and the ring holds two more; the other rows follow
        // the same sum.
        QTest::newRow("44.1 kHz") << 44100 << 66152;
        QTest::newRow("48 kHz") << 48000 << 72002;
        QTest::newRow("96 kHz") << 96000 << 144002;
    }

    void ringHoldsOneAndAHalfSeconds()
    {
        QFETCH(int, rate);
        QFETCH(int, frames);
        QCOMPARE(static_cast<int>(FreeVoiceDelay(rate).ringFrames()), frames);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, FreeVoiceDelay(rate + 1));
    }

    void defaultsPassInputUnchanged()
    {
        FreeVoiceDelay delay(48000);
        std::uint32_t seed = 1;
        // 30000 frames outlast both default delays, so an echo leaking into the output would be
        // noticed.
        for (int n = 0; n < 30000; ++n) {
            seed = seed * 1664525u + 1013904223u;
            const float in = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
            float l = in, r = -in * 0.5f;
            delay.processFrame(l, r);
            QCOMPARE(l, in);
            QCOMPARE(r, -in * 0.5f);
        }
    }

    void dualModeKeepsChannelsApart()
    {
        FreeVoiceDelay delay(48000);
        QVERIFY(delay.configure(echo(1, 0.0f)));
        delay.reset();
        const auto left = impulseResponse(delay, 20000, true, false);
        QCOMPARE(nonZero(left, true), (QList<QPair<int, float>>{{12000, 1.0f}}));
        QVERIFY(nonZero(left, false).isEmpty());

        delay.reset();
        const auto right = impulseResponse(delay, 20000, false, true);
        QVERIFY(nonZero(right, true).isEmpty());
        QCOMPARE(nonZero(right, false), (QList<QPair<int, float>>{{18000, 1.0f}}));
    }

    void monoModeSumsBothSides()
    {
        FreeVoiceDelay delay(48000);
        FreeVoiceDelaySettings settings = echo(0, 0.0f);
        // 900 ms would be frame 43200, beyond the 20000 captured, so the right hit at 12000 proves
        // that the left time drives both sides.
        settings.rightMs = 900.0f; // ignored in mono
        QVERIFY(delay.configure(settings));
        delay.reset();
        const auto out = impulseResponse(delay, 20000, true, false);
        QCOMPARE(nonZero(out, true), (QList<QPair<int, float>>{{12000, 0.5f}}));
        QCOMPARE(nonZero(out, false), (QList<QPair<int, float>>{{12000, 0.5f}}));
    }

    // Each echo of one side feeds the other side's line; with the filters off the repeats are exact.
    void pingPongCrossesTheFeedback()
    {
        FreeVoiceDelay delay(48000);
        QVERIFY(delay.configure(echo(2, 0.5f)));
        delay.reset();
        const auto out = impulseResponse(delay, 75000, true, false);
        // The echo leaves left at 12000, crosses to right at 12000 + 18000 = 30000 and returns to
        // left at 30000 + 12000 = 42000, halved at each crossing. The next one, at 90000, falls
        // outside the run. Powers of two keep the values exact.
        QCOMPARE(nonZero(out, true), (QList<QPair<int, float>>{{12000, 1.0f}, {42000, 0.25f}, {72000, 0.0625f}}));
        QCOMPARE(nonZero(out, false), (QList<QPair<int, float>>{{30000, 0.5f}, {60000, 0.125f}}));
    }

    // The feedback filters shape only the repeats: a high-pass removes a DC echo's repeats.
    void feedbackFilterShapesRepeats()
    {
        FreeVoiceDelay delay(48000);
        FreeVoiceDelaySettings settings = echo(1, 0.8f);
        settings.leftMs = 10.0f;
        settings.highpassHz = 1000.0f;
        settings.lowpassHz = 2000.0f;
        QVERIFY(delay.configure(settings));
        delay.reset();
        float l = 0.0f, r = 0.0f;
        for (int n = 0; n < 48000; ++n) {
            // processFrame() overwrites both arguments, so the input has to be set again for each
            // frame.
            l = 0.5f;
            r = 0.0f;
            delay.processFrame(l, r);
        }
        // Steady DC: the tap carries the input only, the high-passed feedback has died out.
        QVERIFY(std::fabs(l - 0.5f) < 1e-4);
    }

    void rangeChecks_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("field"); // 0 leftMs, 1 feedback, 2 highpass, 3 lowpass, 4 wet, 5 mode
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1500 ms") << 48000 << 0 << 1500.0 << true;
        QTest::newRow("1500.5 ms") << 48000 << 0 << 1500.5 << false;
        QTest::newRow("0.9 ms") << 48000 << 0 << 0.9 << false;
        // As a float 0.85 is slightly larger than the double 0.85, so a limit held as a double
        // would refuse this row.
        QTest::newRow("feedback 0.85") << 48000 << 1 << 0.85 << true;
        QTest::newRow("feedback 0.8501") << 48000 << 1 << 0.8501 << false;
        QTest::newRow("feedback -0.01") << 48000 << 1 << -0.01 << false;
        QTest::newRow("high-pass equal to low-pass") << 48000 << 2 << 500.0 << false;
        QTest::newRow("high-pass 1001") << 48000 << 2 << 1001.0 << false;
        QTest::newRow("low-pass 99") << 48000 << 3 << 99.0 << false;
        QTest::newRow("low-pass 43200 at 96 kHz") << 96000 << 3 << 43200.0 << true;
        QTest::newRow("low-pass 21601 at 48 kHz") << 48000 << 3 << 21601.0 << false;
        QTest::newRow("low-pass NaN") << 48000 << 3 << std::numeric_limits<double>::quiet_NaN() << false;
        QTest::newRow("wet 1.01") << 48000 << 4 << 1.01 << false;
        QTest::newRow("mode 3") << 48000 << 5 << 3.0 << false;
    }

    void rangeChecks()
    {
        QFETCH(int, rate);
        QFETCH(int, field);
        QFETCH(double, value);
        QFETCH(bool, accepted);
        FreeVoiceDelay delay(rate);
        FreeVoiceDelaySettings settings;
        // The high-pass has to stay below this value, which the row with 500 Hz relies on. It also
        // differs from the default, so the last check can tell whether the settings were adopted.
        settings.lowpassHz = 500.0f;
        switch (field) {
        case 0: settings.leftMs = static_cast<float>(value); break;
        case 1: settings.feedback = static_cast<float>(value); break;
        case 2: settings.highpassHz = static_cast<float>(value); break;
        case 3: settings.lowpassHz = static_cast<float>(value); break;
        case 4: settings.wet = static_cast<float>(value); break;
        default: settings.mode = static_cast<int>(value); break;
        }
        QCOMPARE(delay.configure(settings), accepted);
        QCOMPARE(delay.settings().lowpassHz == settings.lowpassHz && delay.settings().leftMs == settings.leftMs,
                 accepted);
    }

    // A linear ramp on the input makes the heard delay readable from every output sample.
    void delayChangesCrossfadeOneAfterAnother()
    {
        FreeVoiceDelay delay(48000);
        QVERIFY(delay.configure(echo(1, 0.0f)));
        delay.reset();
        const double scale = 1e-5;
        int n = 0;
        const auto heardDelay = [&] {
            float l = static_cast<float>(n * scale), r = 0.0f;
            delay.processFrame(l, r);
            // The output is (n - delay) * scale, so dividing by scale and subtracting from n gives
            // the delay in frames. During a crossfade it gives the weighted mean of the two
            // delays.
            return n++ - l / scale;
        };
        // The warm-up exceeds the longest delay used below, 16800 frames, so both taps read the
        // ramp and not the silence before it.
        while (n < 20000)
            heardDelay();
        FreeVoiceDelaySettings settings = echo(1, 0.0f);
        settings.leftMs = 300.0f;
        QVERIFY(delay.configure(settings));
        QCOMPARE(qRound(heardDelay()), 12000);
        for (int k = 1; k < 100; ++k)
            heardDelay();
        settings.leftMs = 350.0f; // waits for the running crossfade
        QVERIFY(delay.configure(settings));
        for (int k = 100; k < 384; ++k) {
            // The fade from 250 to 300 ms takes 384 frames, or 8 ms; at k = 192 the heard delay is
            // 12000 + 1200 = 13200. The request made at k = 100 must not bend this line.
            const double expected = 12000.0 + 2400.0 * k / 384.0;
            QVERIFY2(std::fabs(heardDelay() - expected) < 0.05, qPrintable(QString::number(k)));
        }
        for (int k = 0; k < 384; ++k) {
            // The waiting change to 350 ms starts on the very next frame, from 14400 towards
            // 16800.
            const double expected = 14400.0 + 2400.0 * k / 384.0;
            QVERIFY2(std::fabs(heardDelay() - expected) < 0.05, qPrintable(QString::number(k)));
        }
        QVERIFY(!delay.crossfading());
        QVERIFY(std::fabs(heardDelay() - 16800.0) < 0.05);
    }

    void tailFrames_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("mode");
        QTest::addColumn<float>("leftMs");
        QTest::addColumn<float>("rightMs");
        QTest::addColumn<float>("feedback");
        QTest::addColumn<quint32>("tail");
        // 184800 is 10 * 18000 + 4800: ten passes of the longer delay plus 100 ms. The first pass
        // is followed by nine repeats, and 0.2^9 = 5.1e-7 is the first power below 1e-6.
        QTest::newRow("defaults") << 48000 << 1 << 250.0f << 375.0f << 0.2f << 184800u;
        // Mono counts the left time alone, even though the right one is longer: 12000 + 4800 =
        // 16800.
        QTest::newRow("mono, no feedback") << 48000 << 0 << 250.0f << 375.0f << 0.0f << 16800u;
        // 87 passes of 144000 frames plus 9600 give 12537600.
        QTest::newRow("longest, most feedback") << 96000 << 1 << 1500.0f << 1500.0f << 0.85f << 12537600u;
        QTest::newRow("left is longer") << 44100 << 2 << 500.0f << 100.0f << 0.0f << 26460u;
    }

    void tailFrames()
    {
        QFETCH(int, rate);
        QFETCH(int, mode);
        QFETCH(float, leftMs);
        QFETCH(float, rightMs);
        QFETCH(float, feedback);
        QFETCH(quint32, tail);
        FreeVoiceDelay delay(rate);
        FreeVoiceDelaySettings settings;
        settings.mode = mode;
        settings.leftMs = leftMs;
        settings.rightMs = rightMs;
        settings.feedback = feedback;
        QVERIFY(delay.configure(settings));
        QCOMPARE(delay.tailFrames(), tail);
    }

    void nonFiniteInputIsSilence()
    {
        FreeVoiceDelay delay(48000);
        QVERIFY(delay.configure(echo(1, 0.85f)));
        delay.reset();
        // The run covers several trips through both lines at the highest feedback, so a NaN or
        // infinity stored in a line would come back and fail a later frame.
        for (int n = 0; n < 60000; ++n) {
            float l = n % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
            float r = -std::numeric_limits<float>::infinity();
            delay.processFrame(l, r);
            QCOMPARE(l, 0.0f);
            QCOMPARE(r, 0.0f);
        }
    }
};

} // namespace test_free_voice_delay

QTEST_APPLESS_MAIN(test_free_voice_delay::FreeVoiceDelayTest)
#include "test_free_voice_delay.moc"
