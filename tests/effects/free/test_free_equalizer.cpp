/*
 * Tests the free eight-band equaliser and the input stage, which puts a gliding gain together with
 * an equaliser used for its high-pass. Most equaliser tests call configure() and then reset(),
 * which makes the new design current at once; without the reset, a changed design is faded in over
 * 8 ms of processed frames. Fades are checked against reference equalisers fed the same input, and
 * filter curves through magnitudeAt(). Further tests cover range checks that refuse bad settings
 * without changing anything, and recovery after input that overflows.
 */
#include "effects/free/free_equalizer8.h"
#include "effects/free/free_input_stage.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace test_free_equalizer {

using namespace zolv::freefx;

namespace {

// Steps a linear congruential generator whose state wraps at 32 bits, then scales the upper 24
// bits, which a float holds exactly, to about -0.8 to 0.8. The caller's state moves on, so a seed
// gives the same sequence in each run. From state 7 the next state is 1025555898, its upper bits
// are 4006077, and the sample is about -0.418.
float noiseSample(std::uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 1.6f - 0.8f;
}

// Sets up band 0 alone; the other bands, and band 0's type and slope, keep their defaults unless
// the caller changes them.
FreeEqualizer8Settings singleBell(double gainDb, double hz = 1000.0)
{
    FreeEqualizer8Settings settings;
    settings.bands[0].enabled = true;
    settings.bands[0].frequency = hz;
    settings.bands[0].gain = gainDb;
    settings.bands[0].q = 1.0;
    return settings;
}

// Expects a magnitude above 0: 2.0 gives about 6.02 dB, while 0 would give minus infinity.
double dB(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

} // namespace

class FreeEqualizerTest : public QObject {
    Q_OBJECT

private slots:
    void refusesUnsupportedRates()
    {
        // Only exact rates count: 44099 is one off, and 88200 is refused although it is twice a
        // supported rate.
        for (int rate : {8000, 32000, 44099, 88200, 192000}) {
            try {
                FreeEqualizer8 equalizer(rate);
                QFAIL("rate accepted");
            } catch (const std::invalid_argument &error) {
                QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("free effects require 44.1/48/96 kHz"));
            }
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, FreeInputStage input(rate));
        }
    }

    void identityWhenNothingFilters_data()
    {
        QTest::addColumn<bool>("effectEnabled");
        QTest::addColumn<bool>("bandsEnabled");
        QTest::newRow("every band off") << true << false;
        QTest::newRow("effect off") << false << true;
    }

    void identityWhenNothingFilters()
    {
        QFETCH(bool, effectEnabled);
        QFETCH(bool, bandsEnabled);
        FreeEqualizer8 equalizer(48000);
        FreeEqualizer8Settings settings = singleBell(12.0);
        settings.enabled = effectEnabled;
        for (auto &band : settings.bands) {
            band.enabled = bandsEnabled;
            // A gain of 9 dB in each band makes a band that filters by mistake show up in the
            // output. It also replaces the 12 dB set by singleBell.
            band.gain = 9.0;
        }
        QVERIFY(equalizer.configure(settings));
        // Ends any fade that configure() began, so the loop measures the settled state from its
        // first frame.
        equalizer.reset();
        std::uint32_t seed = 7;
        for (int n = 0; n < 2000; ++n) {
            const float inL = noiseSample(seed), inR = noiseSample(seed);
            float l = inL, r = inR;
            equalizer.processFrame(l, r);
            // QCOMPARE allows floats a small relative difference, so this asks for equality to
            // within rounding and not bit for bit.
            QCOMPARE(l, inL);
            QCOMPARE(r, inR);
        }
    }

    void unchangedDesignStartsNoCrossfade()
    {
        FreeEqualizer8 equalizer(48000);
        FreeEqualizer8Settings settings;
        settings.bands[2].enabled = true;
        settings.bands[2].type = 3;
        settings.bands[2].frequency = 120.0;
        settings.bands[2].slope = 36;
        QVERIFY(equalizer.configure(settings));
        // The first configure() changes the design, so the reset is needed to settle it before the
        // checks for no new fade.
        equalizer.reset();
        QVERIFY(!equalizer.crossfading());

        QVERIFY(equalizer.configure(settings));
        QVERIFY(!equalizer.crossfading());

        // A cut ignores Q: the settings change, the design does not.
        settings.bands[2].q = 4.0;
        QVERIFY(equalizer.configure(settings));
        // The new Q must be stored even though it starts no fade, so that settings() returns what
        // was last accepted.
        QCOMPARE(equalizer.settings().bands[2].q, 4.0);
        QVERIFY(!equalizer.crossfading());
        QVERIFY(!equalizer.changePending());
    }

    // The mix moves linearly from the old bank to a new one that starts with clear memory.
    void changeFadesOverEightMilliseconds_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("length");
        // The length is 8 ms in whole frames, rounded down: 44100 * 0.008 is 352.8 and becomes
        // 352, while 48000 * 0.008 is exactly 384.
        QTest::newRow("44.1 kHz") << 44100 << 352;
        QTest::newRow("48 kHz") << 48000 << 384;
        QTest::newRow("96 kHz") << 96000 << 768;
    }

    void changeFadesOverEightMilliseconds()
    {
        QFETCH(int, rate);
        QFETCH(int, length);
        // The two references never fade: one stays on the old settings, the other on the new.
        // Their outputs are the two ends between which the tested equaliser has to move.
        FreeEqualizer8 equalizer(rate), oldReference(rate), newReference(rate);
        QCOMPARE(equalizer.crossfadeLength(), length);
        QVERIFY(equalizer.configure(singleBell(-6.0)));
        QVERIFY(oldReference.configure(singleBell(-6.0)));
        QVERIFY(newReference.configure(singleBell(12.0, 3000.0)));
        equalizer.reset();
        oldReference.reset();
        newReference.reset();

        std::uint32_t seed = 3;
        // newReference gets no input here. Its memory must still be clear when the fade starts,
        // because the incoming bank also begins with clear memory for the band that changed.
        for (int n = 0; n < 500; ++n) {
            float l = noiseSample(seed), r = noiseSample(seed), ol = l, orr = r;
            equalizer.processFrame(l, r);
            oldReference.processFrame(ol, orr);
            QCOMPARE(l, ol);
        }
        // No reset follows, so this call starts the fade.
        QVERIFY(equalizer.configure(singleBell(12.0, 3000.0)));
        QVERIFY(equalizer.crossfading());
        for (int k = 0; k < length + 200; ++k) {
            const float inL = noiseSample(seed), inR = noiseSample(seed);
            float l = inL, r = inR, ol = inL, orr = inR, nl = inL, nr = inR;
            equalizer.processFrame(l, r);
            oldReference.processFrame(ol, orr);
            newReference.processFrame(nl, nr);
            // The weight of the new bank is k / length: 0 on the first frame, which is therefore
            // purely the old sound, 0.5 at frame 192 of 384, and 1 from frame 384 on. The 200
            // frames after the fade show that the new bank carries on with the memory it built up
            // meanwhile.
            const double w = k < length ? static_cast<double>(k) / length : 1.0;
            QVERIFY2(std::fabs(l - (ol + (nl - ol) * w)) < 1e-5, qPrintable(QString::number(k)));
            QVERIFY2(std::fabs(r - (orr + (nr - orr) * w)) < 1e-5, qPrintable(QString::number(k)));
            if (k == 0)
                QCOMPARE(l, ol);
        }
        QVERIFY(!equalizer.crossfading());
    }

    // Moving one band must not disturb another: the unchanged 80 Hz section keeps its memory in the
    // incoming bank, so a 100 Hz tone it shapes goes on as from an equaliser that always had the
    // new settings (only the moved band's fresh section differs, and it passes 100 Hz nearly as is).
    void crossfadeKeepsUnchangedSectionsMemory()
    {
        // Band 0 is the same in both settings, and just the upper band moves, from 8000 to 9000
        // Hz.
        const auto twoBands = [](double upperHz) {
            FreeEqualizer8Settings settings = singleBell(12.0, 80.0);
            settings.bands[0].q = 2.0;
            settings.bands[1].enabled = true;
            settings.bands[1].frequency = upperHz;
            settings.bands[1].gain = 6.0;
            settings.bands[1].q = 1.0;
            return settings;
        };
        FreeEqualizer8 equalizer(48000), oldReference(48000), newReference(48000);
        QVERIFY(equalizer.configure(twoBands(8000.0)));
        QVERIFY(oldReference.configure(twoBands(8000.0)));
        QVERIFY(newReference.configure(twoBands(9000.0)));
        equalizer.reset();
        oldReference.reset();
        newReference.reset();

        const double amplitude = 0.144;
        // One cycle is 480 samples at 48 kHz, so the 9600 frames of the first loop hold 20 full
        // cycles. The counter n runs on into the second loop to keep the tone's phase unbroken
        // across the change.
        const auto tone = [amplitude](int n) {
            return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 100.0 * n / 48000.0));
        };
        const auto step = [](FreeEqualizer8 &eq, float x) {
            // The right channel gets the inverted tone, so memory mixed up between the channels
            // would show.
            float l = x, r = -x;
            eq.processFrame(l, r);
            return std::pair{l, r};
        };
        int n = 0;
        for (; n < 9600; ++n) {
            step(equalizer, tone(n));
            step(oldReference, tone(n));
            // Unlike in the fade test above, the new reference is run in as well, because it
            // stands for an equaliser whose 80 Hz section already has its memory when the change
            // comes.
            step(newReference, tone(n));
        }
        QVERIFY(equalizer.configure(twoBands(9000.0)));
        const int length = equalizer.crossfadeLength();
        double largest = 0.0;
        for (int k = 0; k < length + 4800; ++k, ++n) {
            const auto [l, r] = step(equalizer, tone(n));
            const auto [ol, orr] = step(oldReference, tone(n));
            const auto [nl, nr] = step(newReference, tone(n));
            const double w = k < length ? static_cast<double>(k) / length : 1.0;
            // Keeps the worst distance from the ideal linear mix over the fade and the 4800
            // frames, 100 ms, after it. A cleared 80 Hz section would have to build up again and
            // add to this error.
            largest = std::max({largest, std::fabs(l - (ol + (nl - ol) * w)), std::fabs(r - (orr + (nr - orr) * w))});
        }
        // The limit is one percent of the tone's amplitude, 0.00144. It is not zero because the
        // moved band's section does start with clear memory.
        QVERIFY2(largest < 0.01 * amplitude, qPrintable(QString::number(largest)));
    }

    // A change during a crossfade waits; a newer one replaces it before it is heard.
    void changesDuringCrossfadeWait()
    {
        FreeEqualizer8 equalizer(48000);
        QVERIFY(equalizer.configure(singleBell(0.0)));
        equalizer.reset();
        // magnitudeAt() describes the outgoing bank until a fade is complete, so this value jumps
        // at the end of a fade and does not follow the mix.
        const auto heardDb = [&] { return dB(equalizer.magnitudeAt(1000.0)); };
        const auto run = [&](int frames) {
            for (int n = 0; n < frames; ++n) {
                float l = 0.1f, r = -0.1f;
                equalizer.processFrame(l, r);
            }
        };

        QVERIFY(equalizer.configure(singleBell(6.0)));
        run(100);
        // Comes at frame 100 of the 384-frame fade from 0 to 6 dB, so it is held back and reported
        // by changePending().
        QVERIFY(equalizer.configure(singleBell(9.0)));
        QVERIFY(equalizer.changePending());
        run(100);
        // Replaces the waiting 9 dB, which is thus never used. The running fade goes on, and 0 dB
        // is still reported.
        QVERIFY(equalizer.configure(singleBell(12.0)));
        QCOMPARE(qRound(heardDb()), 0);
        run(184);
        QCOMPARE(qRound(heardDb()), 6); // the first fade ended at frame 384
        // The waiting change starts its own fade as soon as the first one ends, with no further
        // configure() call. It too takes 384 frames: after 383 the value is still 6 dB, and one
        // more brings 12.
        QVERIFY(equalizer.crossfading());
        QVERIFY(!equalizer.changePending());
        run(383);
        QCOMPARE(qRound(heardDb()), 6);
        run(1);
        QCOMPARE(qRound(heardDb()), 12);
        QVERIFY(!equalizer.crossfading());
    }

    void magnitudeAt_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("bandHz");
        QTest::addColumn<double>("gain");
        QTest::addColumn<int>("slope");
        QTest::addColumn<double>("probeHz");
        QTest::addColumn<double>("expected");
        // At its corner a cut passes the square root of 0.5, about -3 dB, whatever its slope; the
        // 24 dB low-pass row expects the same.
        QTest::newRow("48 dB/oct high-pass, corner") << 3 << 100.0 << 0.0 << 48 << 100.0 << std::sqrt(0.5);
        // A slope of 48 dB per octave means order 8, so one octave below the corner the
        // Butterworth magnitude is 1 / sqrt(1 + 2^16), about 0.0039 or -48 dB.
        QTest::newRow("48 dB/oct high-pass, octave below")
            << 3 << 100.0 << 0.0 << 48 << 50.0 << 1.0 / std::sqrt(1.0 + std::pow(2.0, 16));
        QTest::newRow("24 dB/oct low-pass, corner") << 4 << 2000.0 << 0.0 << 24 << 2000.0 << std::sqrt(0.5);
        QTest::newRow("bell +6 dB, centre") << 0 << 1000.0 << 6.0 << 12 << 1000.0 << std::pow(10.0, 6.0 / 20.0);
        // Zero and half the sample rate are both valid probes, and a bell leaves them at 1.0.
        // Outside that range, or for a value that is not finite, the result is 0.0.
        QTest::newRow("bell, at Nyquist") << 0 << 1000.0 << 6.0 << 12 << 24000.0 << 1.0;
        QTest::newRow("bell, zero") << 0 << 1000.0 << 6.0 << 12 << 0.0 << 1.0;
        QTest::newRow("bell, negative zero") << 0 << 1000.0 << 6.0 << 12 << -0.0 << 1.0;
        QTest::newRow("negative") << 0 << 1000.0 << 6.0 << 12 << -1.0 << 0.0;
        QTest::newRow("above Nyquist") << 0 << 1000.0 << 6.0 << 12 << 24000.5 << 0.0;
        QTest::newRow("not a number") << 0 << 1000.0 << 6.0 << 12 << std::numeric_limits<double>::quiet_NaN() << 0.0;
        QTest::newRow("infinite") << 0 << 1000.0 << 6.0 << 12 << std::numeric_limits<double>::infinity() << 0.0;
    }

    void magnitudeAt()
    {
        QFETCH(int, type);
        QFETCH(double, bandHz);
        QFETCH(double, gain);
        QFETCH(int, slope);
        QFETCH(double, probeHz);
        QFETCH(double, expected);
        FreeEqualizer8 equalizer(48000);
        FreeEqualizer8Settings settings = singleBell(gain, bandHz);
        settings.bands[0].type = type;
        settings.bands[0].slope = slope;
        QVERIFY(equalizer.configure(settings));
        equalizer.reset();
        // The tolerance is relative, with a floor for small values: an expected 0.0039 allows an
        // error of about 7.8e-7, and an expected 0 allows 2e-7, where a purely relative limit
        // would allow none.
        QVERIFY2(std::fabs(equalizer.magnitudeAt(probeHz) - expected) < 2e-4 * std::max(expected, 1e-3),
                 qPrintable(QString::number(equalizer.magnitudeAt(probeHz), 'g', 10)));
    }

    // The cut's response measured on a sine matches the computed magnitude.
    void filteredSineMatchesMagnitude()
    {
        FreeEqualizer8 equalizer(48000);
        FreeEqualizer8Settings settings = singleBell(0.0, 100.0);
        settings.bands[0].type = 3;
        settings.bands[0].slope = 48;
        QVERIFY(equalizer.configure(settings));
        equalizer.reset();
        double peak = 0.0;
        for (int n = 0; n < 48000; ++n) {
            float l = static_cast<float>(std::sin(2.0 * std::numbers::pi * 100.0 * n / 48000.0)), r = l;
            equalizer.processFrame(l, r);
            // The first half second is left out so that the filter's start-up swing does not count
            // as the peak. With 480 samples to a cycle, the sampled peak lies very close to the
            // true one.
            if (n > 24000)
                peak = std::max(peak, static_cast<double>(std::fabs(l)));
        }
        QVERIFY(std::fabs(peak - std::sqrt(0.5)) < 2e-3);
    }

    void bandRangeChecks_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("field"); // 0 frequency, 1 gain, 2 q, 3 slope, 4 type
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("accepted");
        // The upper frequency limit in these rows agrees with the lower of 20000 Hz and 0.45 times
        // the rate. At 44.1 kHz that is 19845 Hz; at 48 kHz 0.45 times the rate is 21600 Hz, so
        // 20000 applies.
        QTest::newRow("44.1 kHz, 19845 Hz") << 44100 << 0 << 19845.0 << true;
        QTest::newRow("44.1 kHz, 19846 Hz") << 44100 << 0 << 19846.0 << false;
        QTest::newRow("48 kHz, 20000 Hz") << 48000 << 0 << 20000.0 << true;
        QTest::newRow("48 kHz, 20000.01 Hz") << 48000 << 0 << 20000.01 << false;
        QTest::newRow("96 kHz, 20000 Hz") << 96000 << 0 << 20000.0 << true;
        QTest::newRow("96 kHz, 20001 Hz") << 96000 << 0 << 20001.0 << false;
        QTest::newRow("20 Hz") << 48000 << 0 << 20.0 << true;
        QTest::newRow("19.99 Hz") << 48000 << 0 << 19.99 << false;
        QTest::newRow("NaN Hz") << 48000 << 0 << std::numeric_limits<double>::quiet_NaN() << false;
        QTest::newRow("-18 dB") << 48000 << 1 << -18.0 << true;
        QTest::newRow("18.01 dB") << 48000 << 1 << 18.01 << false;
        QTest::newRow("Q 0.1") << 48000 << 2 << 0.1 << true;
        QTest::newRow("Q 18.5") << 48000 << 2 << 18.5 << false;
        QTest::newRow("slope 48") << 48000 << 3 << 48.0 << true;
        QTest::newRow("slope 30") << 48000 << 3 << 30.0 << false;
        QTest::newRow("type 5") << 48000 << 4 << 5.0 << true;
        QTest::newRow("type 6") << 48000 << 4 << 6.0 << false;
        QTest::newRow("type -1") << 48000 << 4 << -1.0 << false;
    }

    // Disabled bands are checked too; a refusal changes nothing.
    void bandRangeChecks()
    {
        QFETCH(int, rate);
        QFETCH(int, field);
        QFETCH(double, value);
        QFETCH(bool, accepted);
        FreeEqualizer8 equalizer(rate);
        FreeEqualizer8Settings settings = singleBell(3.0);
        // A reference into settings, so the switch below changes the object passed to configure().
        // Band 0 stays enabled and valid, which leaves band 5 as the one possible reason for a
        // refusal.
        FreeEqualizerBand &band = settings.bands[5];
        band.enabled = false;
        switch (field) {
        case 0: band.frequency = value; break;
        case 1: band.gain = value; break;
        case 2: band.q = value; break;
        case 3: band.slope = static_cast<int>(value); break;
        default: band.type = static_cast<int>(value); break;
        }
        QCOMPARE(equalizer.configure(settings), accepted);
        QCOMPARE(FreeEqualizer8::sameSettings(equalizer.settings(), settings), accepted);
        // Without a reset, accepted settings start a fade because band 0 changes the design. A
        // refused call must not start one.
        QCOMPARE(equalizer.crossfading(), accepted);
    }

    void outputStaysFinite()
    {
        FreeEqualizer8 equalizer(48000);
        FreeEqualizer8Settings settings = singleBell(18.0, 100.0);
        // Two enabled bands each add up to 18 dB, a factor of about 7.9, so input at the largest
        // float goes beyond the float range.
        settings.bands[1] = settings.bands[0];
        settings.bands[1].type = 1;
        QVERIFY(equalizer.configure(settings));
        equalizer.reset();
        const float inputs[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f};
        for (int n = 0; n < 4000; ++n) {
            // The offset of 2 gives the channels different values on the same frame: on the first
            // one, the left gets the largest float and the right gets NaN.
            float l = inputs[n % 5], r = inputs[(n + 2) % 5];
            equalizer.processFrame(l, r);
            QVERIFY(std::isfinite(l) && std::isfinite(r));
        }
        // Once the overflow is gone the filter works again.
        for (int n = 0; n < 48000; ++n) {
            // One second of silence lets the filter memory decay. If a NaN had stayed in it, the
            // sample sent afterwards could not come out as a plausible value.
            float l = 0.0f, r = 0.0f;
            equalizer.processFrame(l, r);
        }
        float l = 0.25f, r = 0.25f;
        equalizer.processFrame(l, r);
        QVERIFY(std::fabs(l) > 0.1f && std::fabs(l) < 2.0f);
    }

    void inputGainGlides()
    {
        FreeInputStage input(48000);
        FreeInputSettings settings;
        settings.gainDb = 24.0f;
        QVERIFY(input.configure(settings));
        // The gain is not part of the equaliser, so changing it starts no crossfade there.
        QVERIFY(!input.equalizer().crossfading());
        const double target = std::pow(10.0, 24.0 / 20.0);
        QCOMPARE(input.targetGain(), target);
        double previous = 1.0;
        for (int n = 1; n <= 384; ++n) {
            float l = 1.0f, r = -1.0f;
            input.processFrame(l, r);
            // With an input of 1.0 the left output is the gain itself. It must rise on each frame
            // and stay below the target, which is about 15.85 for 24 dB.
            QVERIFY(l > previous && l < target);
            QCOMPARE(r, -l);
            previous = l;
        }
        // 384 frames are one time constant at 48 kHz.
        QVERIFY(std::fabs(previous - (1.0 + (target - 1.0) * (1.0 - std::exp(-1.0)))) < 1e-3);
        // reset() also ends the glide, so the next frame already has the full target gain.
        input.reset();
        float l = 1.0f, r = 1.0f;
        input.processFrame(l, r);
        QCOMPARE(l, static_cast<float>(target));
    }

    void inputHighpass_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("highpass");
        QTest::addColumn<double>("magnitudeAtCutoff");
        QTest::addColumn<double>("dcGain");
        QTest::newRow("enabled high-pass") << true << true << std::sqrt(0.5) << 0.0;
        // -6 dB is a factor of 10^-0.3, about 0.501. It shows in the constant-signal gain but not
        // in the magnitude, since that is read from the equaliser alone.
        QTest::newRow("high-pass off") << true << false << 1.0 << std::pow(10.0, -0.3);
        QTest::newRow("disabled with high-pass set") << false << true << 1.0 << 1.0;
    }

    void inputHighpass()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, highpass);
        QFETCH(double, magnitudeAtCutoff);
        QFETCH(double, dcGain);
        FreeInputStage input(48000);
        FreeInputSettings settings;
        settings.enabled = enabled;
        settings.highpass = highpass;
        settings.gainDb = -6.0f;
        settings.cutoffHz = 150.0f;
        settings.slope = 24;
        QVERIFY(input.configure(settings));
        input.reset();
        QVERIFY(std::fabs(input.equalizer().magnitudeAt(150.0) - magnitudeAtCutoff) < 1e-4);
        float l = 0.0f, r = 0.0f;
        for (int n = 0; n < 48000; ++n) {
            // processFrame() overwrites its arguments, so the constant input is written again for
            // each frame. After the loop, l holds the settled output.
            l = 0.5f;
            r = 0.5f;
            input.processFrame(l, r);
        }
        QVERIFY(std::fabs(l - 0.5 * dcGain) < 1e-4);
    }

    void inputRangeChecks_data()
    {
        QTest::addColumn<float>("gainDb");
        QTest::addColumn<float>("cutoffHz");
        QTest::addColumn<int>("slope");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("limits") << -60.0f << 300.0f << 48 << true;
        QTest::newRow("gain too high") << 24.01f << 80.0f << 12 << false;
        QTest::newRow("gain NaN") << std::numeric_limits<float>::quiet_NaN() << 80.0f << 12 << false;
        QTest::newRow("cutoff too low") << 0.0f << 19.9f << 12 << false;
        QTest::newRow("cutoff too high") << 0.0f << 300.5f << 12 << false;
        QTest::newRow("slope 18") << 0.0f << 80.0f << 18 << false;
    }

    void inputRangeChecks()
    {
        QFETCH(float, gainDb);
        QFETCH(float, cutoffHz);
        QFETCH(int, slope);
        QFETCH(bool, accepted);
        FreeInputStage input(44100);
        FreeInputSettings settings;
        // Set to true so that settings() shows whether the call took effect: a refusal has to
        // leave the false that a new stage starts with.
        settings.highpass = true;
        settings.gainDb = gainDb;
        settings.cutoffHz = cutoffHz;
        settings.slope = slope;
        QCOMPARE(input.configure(settings), accepted);
        QCOMPARE(input.settings().highpass, accepted);
        // A refused call leaves the target gain at 1.0. The accepted row asks for -60 dB, a factor
        // of 0.001, so there the target must differ from 1.0.
        QCOMPARE(input.targetGain() != 1.0, accepted && gainDb != 0.0f);
    }
};

} // namespace test_free_equalizer

QTEST_APPLESS_MAIN(test_free_equalizer::FreeEqualizerTest)
#include "test_free_equalizer.moc"
