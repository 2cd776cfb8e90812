/*
 * Feeds test frames to FreeStereoPosition, which either pans the averaged input or balances its
 * two channels, and checks the gains that come out. Settings built by pan() go through
 * configure(), and the result is read back from processFrame(), which overwrites its two
 * arguments. After configure() the gains glide from their old values, so tests of settled gains
 * call reset() before their first frame. Each slot builds its own kernel, so the slots do not
 * depend on each other's order.
 */
#include "effects/free/free_stereo_position.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_free_stereo_position {

using namespace zolv::freefx;

namespace {

FreeStereoPositionSettings pan(int panMode, float position)
{
    FreeStereoPositionSettings settings;
    settings.panMode = panMode;
    settings.position = position;
    return settings;
}

} // namespace

class FreeStereoPositionTest : public QObject {
    Q_OBJECT

private slots:
    void refusesUnsupportedRates()
    {
        for (int rate : {8000, 22050, 192000}) {
            try {
                FreeStereoPosition position(rate);
                // QFAIL records the failure and leaves the slot; it throws no
                // std::invalid_argument, so the catch below cannot swallow it.
                QFAIL("rate accepted");
            } catch (const std::invalid_argument &error) {
                QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("free effects require 44.1/48/96 kHz"));
            }
        }
    }

    void defaultsPassTheSignal()
    {
        FreeStereoPosition position(48000);
        std::uint32_t seed = 5;
        for (int n = 0; n < 4000; ++n) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed fit a float exactly and map to -2 up to just under 2, so
            // the signal also exceeds full scale and a clipper in the default path would show.
            const float inL = static_cast<float>(seed >> 8) / 4194304.0f - 2.0f;
            const float inR = -0.5f * inL;
            float l = inL, r = inR;
            position.processFrame(l, r);
            QCOMPARE(l, inL);
            QCOMPARE(r, inR);
        }
    }

    // Balance keeps unity at the centre; the equal-power pan is -3 dB there.
    void panLaws_data()
    {
        QTest::addColumn<int>("panMode");
        QTest::addColumn<float>("position");
        QTest::addColumn<float>("inLeft");
        QTest::addColumn<float>("inRight");
        QTest::addColumn<double>("outLeft");
        QTest::addColumn<double>("outRight");
        const double half = std::sqrt(0.5);
        // Pan mode averages the input first: (0.6 + 0.2) / 2 = 0.4, then 0.4 * 0.7071 = 0.283 on
        // each side.
        QTest::newRow("pan, centre") << 1 << 0.0f << 0.6f << 0.2f << 0.4 * half << 0.4 * half;
        QTest::newRow("pan, full left") << 1 << -1.0f << 0.6f << 0.2f << 0.4 << 0.0;
        QTest::newRow("pan, full right") << 1 << 1.0f << 0.6f << 0.2f << 0.0 << 0.4;
        QTest::newRow("balance, centre") << 0 << 0.0f << 0.6f << 0.2f << 0.6 << 0.2;
        // Balance only turns down the side it moves away from: left is 0.6 * (1 - 0.5) = 0.3,
        // right stays at 0.2.
        QTest::newRow("balance, half right") << 0 << 0.5f << 0.6f << 0.2f << 0.3 << 0.2;
        QTest::newRow("balance, full left") << 0 << -1.0f << 0.6f << 0.2f << 0.6 << 0.0;
    }

    void panLaws()
    {
        QFETCH(int, panMode);
        QFETCH(float, position);
        QFETCH(float, inLeft);
        QFETCH(float, inRight);
        QFETCH(double, outLeft);
        QFETCH(double, outRight);
        FreeStereoPosition kernel(48000);
        QVERIFY(kernel.configure(pan(panMode, position)));
        kernel.reset();
        float l = inLeft, r = inRight;
        kernel.processFrame(l, r);
        QVERIFY2(std::fabs(l - outLeft) < 1e-6, qPrintable(QString::number(l)));
        QVERIFY2(std::fabs(r - outRight) < 1e-6, qPrintable(QString::number(r)));
    }

    // A position jump glides with an 8 ms time constant; a reset lands at once.
    void positionGlides()
    {
        FreeStereoPosition kernel(48000);
        // No reset() follows, so the right gain starts at the default 1 and heads for 0.
        QVERIFY(kernel.configure(pan(0, -1.0f)));
        double previous = 1.0;
        for (int n = 0; n < 384; ++n) {
            float l = 1.0f, r = 1.0f;
            kernel.processFrame(l, r);
            QVERIFY(r < previous);
            previous = r;
        }
        // 384 frames are 8 ms at 48 kHz, one time constant, so 1/e = 0.368 of the step is left.
        QVERIFY(std::fabs(previous - std::exp(-1.0)) < 1e-3);
        kernel.reset();
        float l = 1.0f, r = 1.0f;
        kernel.processFrame(l, r);
        QCOMPARE(r, 0.0f);
        QCOMPARE(l, 1.0f);
    }

    // The stereo utility runs first; a disabled effect neither pans nor folds.
    void utilityRunsBeforeThePan()
    {
        FreeStereoPosition kernel(48000);
        FreeStereoPositionSettings settings = pan(0, 0.0f);
        settings.stereo.swap = true;
        settings.stereo.outputDb = -6.0f;
        QVERIFY(kernel.configure(settings));
        kernel.reset();
        float l = 0.5f, r = 0.25f;
        kernel.processFrame(l, r);
        // -6 dB is a factor of 10^(-6/20) = 0.501, so after the swap left is 0.125 and right
        // 0.251.
        QVERIFY(std::fabs(l - 0.25f * std::pow(10.0f, -0.3f)) < 1e-6);
        QVERIFY(std::fabs(r - 0.5f * std::pow(10.0f, -0.3f)) < 1e-6);

        // Fresh settings drop the swap and the -6 dB. If enabled, this full-right pan would give 0
        // and 0.375.
        settings = pan(1, 1.0f);
        settings.stereo.enabled = false;
        QVERIFY(kernel.configure(settings));
        kernel.reset();
        l = 0.5f;
        r = 0.25f;
        kernel.processFrame(l, r);
        QCOMPARE(l, 0.5f);
        QCOMPARE(r, 0.25f);
    }

    void rangeChecks_data()
    {
        QTest::addColumn<int>("panMode");
        QTest::addColumn<float>("position");
        QTest::addColumn<float>("width");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("limits") << 1 << -1.0f << 2.0f << true;
        QTest::newRow("position 1.01") << 0 << 1.01f << 1.0f << false;
        QTest::newRow("position NaN") << 0 << std::numeric_limits<float>::quiet_NaN() << 1.0f << false;
        QTest::newRow("pan mode 2") << 2 << 0.25f << 1.0f << false;
        // The position is valid here, so the refusal comes from the nested stereo settings, and
        // the new position must not be adopted either.
        QTest::newRow("width 2.5 refused by the utility") << 0 << 0.5f << 2.5f << false;
    }

    void rangeChecks()
    {
        QFETCH(int, panMode);
        QFETCH(float, position);
        QFETCH(float, width);
        QFETCH(bool, accepted);
        FreeStereoPosition kernel(96000);
        FreeStereoPositionSettings settings = pan(panMode, position);
        settings.stereo.width = width;
        QCOMPARE(kernel.configure(settings), accepted);
        kernel.reset();
        // A refused configure() has to leave the old position in place. For the NaN row the
        // comparison is false whatever is stored, which matches its expected refusal.
        QCOMPARE(kernel.settings().position == position, accepted);
        if (accepted) {
            QCOMPARE(kernel.leftGain(), 1.0);
            QVERIFY(std::fabs(kernel.rightGain()) < 1e-12);
        } else {
            QCOMPARE(kernel.leftGain(), 1.0); // the defaults stay in force
            QCOMPARE(kernel.rightGain(), 1.0);
        }
    }

    void nonFiniteInputIsSilence()
    {
        FreeStereoPosition kernel(44100);
        float l = std::numeric_limits<float>::quiet_NaN(), r = -std::numeric_limits<float>::infinity();
        kernel.processFrame(l, r);
        // QCOMPARE on floats is relative, so against 0 it passes for an exact zero only.
        QCOMPARE(l, 0.0f);
        QCOMPARE(r, 0.0f);
    }
};

} // namespace test_free_stereo_position

QTEST_APPLESS_MAIN(test_free_stereo_position::FreeStereoPositionTest)
#include "test_free_stereo_position.moc"
