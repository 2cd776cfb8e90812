/*
 * Tests the voice changer from creation to output, together with two of its parts, the ring
 * modulator's sine and the centroid tracker. Most tests fill in settings, create an instance, send
 * a stereo signal through it frame by frame and compare the result with a reference. Where the
 * arithmetic can be repeated exactly (ring modulation, dry path, reconfiguration) the output has
 * to match bit for bit; pitch, filters and tilt are judged by frequency or level. Latency, tail
 * length and the refusal of settings are checked through the values the instance reports.
 */
#include "core/audio/spectral/voice_processors/ring_sine.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "spectral_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace test_voice_changer {

using namespace zolv::audio;
using zolv::session::VoiceChangerSettings;

namespace {

using spectral_test::Stereo;
using spectral_test::rms;

Stereo sine(double frequencyHz, double sampleRate, std::size_t frames, double amplitude = 0.3)
{
    Stereo signal{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t t = 0; t < frames; ++t) {
        signal[0][t] = float(spectral_test::sineAt(frequencyHz, sampleRate, t, amplitude));
        // The right channel is the left one inverted, so a plain sum of the two would be silence;
        // the pair never reduces to a mono signal.
        signal[1][t] = -signal[0][t];
    }
    return signal;
}

QString createError(int sampleRate, const VoiceChangerSettings &settings)
{
    // An empty result means that creation succeeded. Other exception types are not caught and fail
    // the calling test instead of looking like a refusal.
    try {
        VoiceChanger::create(sampleRate, settings);
    } catch (const std::invalid_argument &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

VoiceChangerSettings shifted(float semitones)
{
    VoiceChangerSettings settings;
    settings.semitones = semitones;
    return settings;
}

} // namespace

class TestVoiceChanger : public QObject {
    Q_OBJECT

private slots:
    void createChecksRateAndSettings()
    {
        QCOMPARE(createError(32000, {}), QStringLiteral("voice changer requires 44100, 48000 or 96000 Hz"));
        QCOMPARE(createError(8000, {}), QStringLiteral("voice changer requires 44100, 48000 or 96000 Hz"));
        // Equal corners are already refused: the high-pass corner has to lie below the low-pass
        // corner.
        VoiceChangerSettings equalCorners;
        equalCorners.highpassHz = 1000.0f;
        equalCorners.lowpassHz = 1000.0f;
        QCOMPARE(createError(48000, equalCorners), QStringLiteral("invalid voice changer settings"));
        VoiceChangerSettings lowTonality;
        lowTonality.tonalityHz = 199.0f;
        QCOMPARE(createError(48000, lowTonality), QStringLiteral("invalid voice changer settings"));
        // The default settings are valid at every supported rate, which the other tests rely on
        // when they change single fields.
        for (int rate : {44100, 48000, 96000})
            QVERIFY(createError(rate, {}).isEmpty());
    }

    void latency_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<float>("semitones");
        QTest::addColumn<float>("formantCents");
        QTest::addColumn<int>("latency");
        QTest::newRow("no shift, no shifter") << 48000 << 0.0f << 0.0f << 0;
        // The latency is 32 ms of the sample rate, rounded down: 0.032 · 48000 = 1536, 0.032 ·
        // 44100 = 1411.2, giving 1411, and 0.032 · 96000 = 3072. A formant shift alone brings in
        // the shifter and its full latency, while without any shift the latency is 0.
        QTest::newRow("48000 pitch") << 48000 << 3.0f << 0.0f << 1536;
        QTest::newRow("48000 formant only") << 48000 << 0.0f << -50.0f << 1536;
        QTest::newRow("44100") << 44100 << -7.0f << 0.0f << 1411;
        QTest::newRow("96000") << 96000 << 12.0f << 0.0f << 3072;
    }

    void latency()
    {
        QFETCH(int, sampleRate);
        QFETCH(float, semitones);
        QFETCH(float, formantCents);
        QFETCH(int, latency);
        VoiceChangerSettings settings = shifted(semitones);
        settings.formantCents = formantCents;
        const auto changer = VoiceChanger::create(sampleRate, settings);
        QCOMPARE(changer->latencyFrames(), latency);
        QCOMPARE(changer->status().actualLatencyFrames, latency);
        QCOMPARE(changer->reset(), latency);
        // With the default filters the tail depends on the shifter alone: 4608 frames for a
        // latency of 1536, and 0 without a shifter.
        QCOMPARE(changer->tailFrames(), 3 * latency);
        QCOMPARE(changer->status().transitioning, false);
    }

    void configureRefusesStructuralChanges_data()
    {
        QTest::addColumn<float>("initialSemitones");
        QTest::addColumn<int>("mode");
        QTest::addColumn<float>("semitones");
        QTest::addColumn<float>("formantSemitones");
        QTest::addColumn<float>("outputDb");
        QTest::addColumn<bool>("accepted");
        // A running instance takes new settings as long as the mode stays and the shifter is
        // neither added nor removed. Going from 4 to -2 semitones keeps it, going from 4 to 0
        // would remove it. The last row is refused for its value, not its structure: 13 dB is out
        // of range.
        QTest::newRow("gain change") << 0.0f << 0 << 0.0f << 0.0f << -6.0f << true;
        QTest::newRow("shift change keeps shifter") << 4.0f << 0 << -2.0f << 0.0f << -6.0f << true;
        QTest::newRow("mode change") << 0.0f << 1 << 0.0f << 0.0f << -6.0f << false;
        QTest::newRow("adds a shift") << 0.0f << 0 << 1.0f << 0.0f << -6.0f << false;
        QTest::newRow("adds a formant shift") << 0.0f << 0 << 0.0f << 2.0f << -6.0f << false;
        QTest::newRow("removes the shift") << 4.0f << 0 << 0.0f << 0.0f << -6.0f << false;
        QTest::newRow("invalid gain") << 0.0f << 0 << 0.0f << 0.0f << 13.0f << false;
    }

    void configureRefusesStructuralChanges()
    {
        QFETCH(float, initialSemitones);
        QFETCH(int, mode);
        QFETCH(float, semitones);
        QFETCH(float, formantSemitones);
        QFETCH(float, outputDb);
        QFETCH(bool, accepted);
        const auto changer = VoiceChanger::create(48000, shifted(initialSemitones));
        VoiceChangerSettings next = shifted(semitones);
        next.mode = mode;
        next.formantSemitones = formantSemitones;
        // The output gain differs from the starting one, so a refused call that had still taken
        // over part of the settings would show in the comparison below.
        next.outputDb = outputDb;
        next.wet = 0.0f;
        QCOMPARE(changer->configure(next), accepted);
        // Reconfigured and reset, the instance behaves exactly like a fresh one built from the
        // settings it accepted; a refusal leaves the first settings in place.
        changer->reset();
        const auto reference = VoiceChanger::create(48000, accepted ? next : shifted(initialSemitones));
        // 3000 frames are longer than the latency of 1536, so with a shifter the comparison also
        // covers 1464 frames after the delay and not just the silence before it.
        const Stereo input{spectral_test::noise(3000, 11), spectral_test::noise(3000, 12)};
        QCOMPARE(spectral_test::processFrames(*changer, input), spectral_test::processFrames(*reference, input));
        QCOMPARE(changer->latencyFrames(), reference->latencyFrames());
    }

    // The ring modulator's sine against the library's in double precision, within two units in the
    // last place: over the circle, around each multiple of π/2 (where the series change) and
    // beyond the circle on either side.
    void ringSineFollowsSin()
    {
        std::vector<double> phases;
        // The offset of 0.37 keeps these phases off the exact multiples of π/2; the next loop
        // covers those, with 0.2 rad to either side.
        for (int i = 0; i < 200000; ++i)
            phases.push_back(2.0 * std::numbers::pi * (i + 0.37) / 200000.0);
        for (int k = -5; k <= 5; ++k) {
            for (int i = -200; i <= 200; ++i)
                phases.push_back(k * std::numbers::pi / 4.0 + i * 1e-3);
        }
        for (const double phase : {-7.9, -3.0, 7.9, 1e-300, 0.0, 9.5, 1e6})
            phases.push_back(phase);
        for (const double phase : phases) {
            const double expected = std::sin(phase);
            // The unit is the gap from the expected magnitude to the next larger double, so the
            // allowance shrinks with the result: around 0.5 it is 2.2e-16 in total, near a
            // multiple of π far less. At phase 0 the gap is the smallest subnormal, which leaves
            // practically no room beside 0 itself.
            const double unit = std::nextafter(std::abs(expected), 2.0) - std::abs(expected);
            QVERIFY2(std::abs(ringSine(phase) - expected) <= 2.0 * unit, qPrintable(QString::number(phase, 'g', 17)));
        }
    }

    void ringModulationIsExact_data()
    {
        QTest::addColumn<float>("depth");
        QTest::addColumn<float>("ringHz");
        QTest::newRow("depth 1: input times sin(phase)") << 1.0f << 440.0f;
        QTest::newRow("depth 0: unchanged") << 0.0f << 440.0f;
        QTest::newRow("depth 0.4") << 0.4f << 440.0f;
        // Steps of about 0.26 rad over 200 turns: phases all over the circle, near every multiple of π/2.
        QTest::newRow("depth 1 at 1999 Hz") << 1.0f << 1999.0f;
    }

    void ringModulationIsExact()
    {
        QFETCH(float, depth);
        QFETCH(float, ringHz);
        VoiceChangerSettings settings;
        settings.mode = 1;
        settings.ringHz = ringHz;
        settings.ringMix = depth;
        const auto changer = VoiceChanger::create(48000, settings);
        const Stereo input{spectral_test::noise(4800, 1), spectral_test::noise(4800, 2)};
        const Stereo output = spectral_test::processFrames(*changer, input);
        // The phase starts at 0, so at depth 1 the very first output frame is 0.
        double phase = 0.0;
        for (std::size_t t = 0; t < input[0].size(); ++t) {
            // Depth blends between a gain of 1 and the sine itself. At depth 0.4 the gain moves
            // between 1 + 0.4 · (-2) = 0.2 and 1. The sine is rounded to float before the blend,
            // and this order has to match the modulator's results because the next check allows no
            // difference at all.
            const float ring = 1.0f + depth * (float(std::sin(phase)) - 1.0f);
            QVERIFY2(output[0][t] == input[0][t] * ring && output[1][t] == input[1][t] * ring,
                     qPrintable(QStringLiteral("t=%1").arg(t)));
            // 1 + (s - 1) in float need not give back s exactly, so the direct product with the
            // sine is compared with a small tolerance.
            if (depth == 1.0f)
                QVERIFY(std::abs(output[0][t] - input[0][t] * float(std::sin(phase))) < 2e-7f);
            if (depth == 0.0f)
                QVERIFY(output[0][t] == input[0][t]);
            phase += 2.0 * std::numbers::pi * ringHz / 48000.0;
            // One subtraction is enough, because a step is far below a full turn: about 0.058 rad
            // at 440 Hz and 0.26 rad at 1999 Hz.
            if (phase >= 2.0 * std::numbers::pi)
                phase -= 2.0 * std::numbers::pi;
        }
    }

    void dryOnlyIsLatencyAlignedInput()
    {
        VoiceChangerSettings settings = shifted(5.0f);
        // With no wet signal, the shift still sets the latency, but tilt and high-pass must leave
        // no trace in the output. Only the output gain applies to the dry path.
        settings.wet = 0.0f;
        settings.outputDb = -6.0f;
        settings.tiltDb = 3.0f;
        settings.highpassHz = 300.0f;
        const auto changer = VoiceChanger::create(48000, settings);
        const std::size_t latency = std::size_t(changer->latencyFrames());
        QCOMPARE(latency, std::size_t(1536));
        const Stereo input{spectral_test::noise(6000, 5), spectral_test::noise(6000, 6)};
        const Stereo output = spectral_test::processFrames(*changer, input);
        const float gain = std::pow(10.0f, -6.0f / 20.0f);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t t = 0; t < input[c].size(); ++t) {
                // The dry signal is delayed by the shifter's latency so that it stays in step with
                // the wet one; the first 1536 frames are therefore exactly 0.
                const float dry = t >= latency ? input[c][t - latency] : 0.0f;
                QVERIFY2(output[c][t] == dry * gain, qPrintable(QStringLiteral("c=%1 t=%2").arg(c).arg(t)));
            }
        }
        QVERIFY(changer->status().outputPeak > 0.0f);
    }

    void octaveUp()
    {
        const auto changer = VoiceChanger::create(48000, shifted(12.0f));
        const std::size_t frames = 36000;
        const Stereo output = spectral_test::processFrames(*changer, sine(300.0, 48000.0, frames));
        const std::size_t count = 8192;
        // Only the last 8192 of 36000 frames are examined, long after the latency of 1536 has
        // passed. The search from 500 to 700 Hz finds the shifted tone at 600 Hz and leaves out
        // the original at 300 Hz.
        const double bestHz = spectral_test::dominantFrequency(output[0], frames - count, count, 48000.0, 500.0, 700.0);
        QVERIFY2(std::abs(bestHz - 600.0) <= 5.0, qPrintable(QString::number(bestHz)));
    }

    void filtersShapeTheBand_data()
    {
        QTest::addColumn<float>("tiltDb");
        QTest::addColumn<float>("highpassHz");
        QTest::addColumn<float>("lowpassHz");
        QTest::addColumn<double>("toneHz");
        QTest::addColumn<double>("expectedDb");
        QTest::addColumn<double>("toleranceDb");
        // A tilt of 6 dB means 6 dB down at the low end and 6 dB up at the high end, with no
        // change at the centre.
        QTest::newRow("tilt lowers the lows") << 6.0f << 20.0f << 20000.0f << 50.0 << -6.0 << 0.5;
        QTest::newRow("tilt raises the highs") << 6.0f << 20.0f << 20000.0f << 12000.0 << 6.0 << 0.5;
        QTest::newRow("tilt is flat at the centre") << 6.0f << 20.0f << 20000.0f << 1000.0 << 0.0 << 0.5;
        // The expected levels are those of a second-order filter with -3.01 dB at its corner: a
        // decade further out the level has dropped by 40 dB.
        QTest::newRow("high-pass corner") << 0.0f << 1000.0f << 20000.0f << 1000.0 << -3.01 << 0.1;
        QTest::newRow("high-pass a decade below") << 0.0f << 1000.0f << 20000.0f << 100.0 << -40.0 << 0.5;
        QTest::newRow("low-pass corner") << 0.0f << 20.0f << 2000.0f << 2000.0 << -3.01 << 0.1;
        QTest::newRow("low-pass passes the lows") << 0.0f << 20.0f << 2000.0f << 200.0 << 0.0 << 0.05;
    }

    void filtersShapeTheBand()
    {
        QFETCH(float, tiltDb);
        QFETCH(float, highpassHz);
        QFETCH(float, lowpassHz);
        QFETCH(double, toneHz);
        QFETCH(double, expectedDb);
        QFETCH(double, toleranceDb);
        VoiceChangerSettings settings;
        settings.tiltDb = tiltDb;
        // The centre has to stay fixed, since an automatic one would move towards the test tone
        // and change the expected level.
        settings.tiltAutomatic = false;
        settings.highpassHz = highpassHz;
        settings.lowpassHz = lowpassHz;
        const auto changer = VoiceChanger::create(48000, settings);
        // Once tilt or a band limit is in use, the tail is two seconds, although the latency is 0.
        QCOMPARE(changer->tailFrames(), 2 * 48000);
        const std::size_t frames = 48000;
        const Stereo input = sine(toneHz, 48000.0, frames);
        const Stereo output = spectral_test::processFrames(*changer, input);
        // Input and output are measured over the same stretch, so the tone's amplitude cancels and
        // only the filter's gain remains.
        const double measuredDb = 20.0 * std::log10(rms(output[0], frames / 2) / rms(input[0], frames / 2));
        QVERIFY2(std::abs(measuredDb - expectedDb) <= toleranceDb, qPrintable(QString::number(measuredDb)));
    }

    void bandLimitFadesOutButKeepsTail()
    {
        VoiceChangerSettings settings;
        settings.highpassHz = 1000.0f;
        const auto changer = VoiceChanger::create(48000, settings);
        settings.highpassHz = 20.0f;
        // Moving a filter corner is no structural change, so the running instance accepts it, even
        // though 20 Hz switches the high-pass off.
        QVERIFY(changer->configure(settings));
        // The weight glides to 0, so a low tone comes back whole; the tail stays until reset.
        const Stereo input = sine(100.0, 48000.0, 24000);
        const Stereo output = spectral_test::processFrames(*changer, input);
        // Exact equality means that the filter's weight really arrives at 0 within these 24000
        // frames and does not merely come close to it.
        QVERIFY(output[0].back() == input[0].back());
        QCOMPARE(changer->tailFrames(), 2 * 48000);
        changer->reset();
        QCOMPARE(changer->tailFrames(), 0);
    }

    void automaticTiltFollowsCentroid()
    {
        // A low tone pulls the automatic centre down towards it, so the low shelf cuts it less
        // than with the centre fixed at 5 kHz.
        VoiceChangerSettings settings;
        settings.tiltDb = 6.0f;
        settings.tiltAutomatic = true;
        // The tracker follows with a time constant of 0.8 s (see centroidMatchesReference), so the
        // signal has to be long: after 72000 frames, 1.5 s, about 15 % of the initial distance is
        // still left.
        const Stereo input = sine(400.0, 48000.0, 96000);
        const auto automatic = VoiceChanger::create(48000, settings);
        const double automaticDb = 20.0 * std::log10(rms(spectral_test::processFrames(*automatic, input)[0], 72000) / rms(input[0], 72000));
        settings.tiltAutomatic = false;
        settings.tiltCentreHz = 5000.0f;
        const auto fixed = VoiceChanger::create(48000, settings);
        const double fixedDb = 20.0 * std::log10(rms(spectral_test::processFrames(*fixed, input)[0], 72000) / rms(input[0], 72000));
        QVERIFY2(automaticDb > fixedDb + 1.0, qPrintable(QStringLiteral("%1 %2").arg(automaticDb).arg(fixedDb)));
    }

    void centroidMatchesReference()
    {
        constexpr int rate = 48000;
        constexpr std::size_t length = 2048;
        constexpr std::size_t interval = 512;
        CentroidTracker tracker(rate);
        QCOMPARE(tracker.centroidHz(), 1000.0f);
        // Two tones, then silence: the silent frames keep the last value.
        std::vector<float> signal(interval * 12, 0.0f);
        for (std::size_t t = 0; t < interval * 8; ++t)
            signal[t] = float(spectral_test::sineAt(3000.0, rate, t, 0.5) + spectral_test::sineAt(7000.0, rate, t, 0.25));
        std::vector<double> history(length, 0.0);
        double expected = 1000.0;
        // Smoothing per update for a time constant of 0.8 s: 1 - exp(-512 / 38400) is about
        // 0.0132.
        const double smoothing = 1.0 - std::exp(-double(interval) / (0.8 * rate));
        for (std::size_t t = 0; t < signal.size(); ++t) {
            tracker.push(signal[t]);
            history.erase(history.begin());
            history.push_back(signal[t]);
            // The tracker updates after every 512th sample, so the first update comes at t = 511,
            // with three quarters of the history still 0. Between updates the expected value stays
            // as it is.
            if ((t + 1) % interval != 0)
                continue;
            std::vector<spectral_test::ComplexDouble> frame(length);
            for (std::size_t i = 0; i < length; ++i)
                frame[i] = history[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(length - 1)));
            const auto spectrum = spectral_test::directTransform(frame, length / 2 + 1, 0.0, -1.0);
            double weighted = 0.0;
            double total = 0.0;
            // Band 0 is left out, so a constant offset does not count; the Nyquist band does. Each
            // band is 48000 / 2048 = 23.4375 Hz wide and is weighted by magnitude, not by power.
            for (std::size_t k = 1; k <= length / 2; ++k) {
                weighted += double(k) * rate / double(length) * std::abs(spectrum[k]);
                total += std::abs(spectrum[k]);
            }
            // Frames that are almost silent change nothing. Otherwise the value moves a small step
            // towards the clamped centroid: from 1000 Hz with a centroid of 4333 Hz, the
            // amplitude-weighted mean of both tones, it goes to about 1044 Hz.
            if (total >= 1e-6)
                expected += smoothing * (std::clamp(weighted / (total + 1e-12), 20.0, 20000.0) - expected);
            QVERIFY2(std::abs(tracker.centroidHz() - expected) < 1e-3 * expected,
                     qPrintable(QStringLiteral("t=%1 %2 vs %3").arg(t).arg(tracker.centroidHz()).arg(expected)));
        }
        // Guards against a tracker and a reference that agree only because neither has moved away
        // from 1000 Hz.
        QVERIFY(tracker.centroidHz() > 1100.0f);
    }

    void cleansInput()
    {
        // The default settings process nothing, so the output shows the cleaned input directly.
        const auto changer = VoiceChanger::create(48000, {});
        float left = std::numeric_limits<float>::quiet_NaN();
        float right = std::numeric_limits<float>::infinity();
        changer->processFrame(left, right);
        // Samples that are not finite become 0; an infinity is not clamped to the limit like a
        // large finite value.
        QVERIFY(left == 0.0f && right == 0.0f);
        left = 100.0f;
        right = -80.0f;
        changer->processFrame(left, right);
        // The peak is taken after the clamp to ±64, otherwise it would read 100 here, or infinity
        // from the frame before.
        QCOMPARE(changer->status().inputPeak, 64.0f);
        QVERIFY(std::abs(left - 64.0f) < 1e-3f && std::abs(right + 64.0f) < 1e-3f);
    }
};

} // namespace test_voice_changer

QTEST_APPLESS_MAIN(test_voice_changer::TestVoiceChanger)
#include "test_voice_changer.moc"
