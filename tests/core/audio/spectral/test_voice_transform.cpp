/*
 * Drives VoiceTransform frame by frame to check its timing, its refusal of bad settings, its pitch
 * tracking and the audio it returns, then checks targetNote and pairedTanh on their own. A slot
 * with a _data twin runs once per row that the twin adds, and no transform is shared between runs.
 * processFrame replaces its two arguments with output that is latencyFrames() late, so sample
 * comparisons look back by that many frames. The tone tests configure first, feed enough audio for
 * tracking and glides to settle, and only then read pitchStatus() and the last samples.
 */
#include "core/audio/spectral/voice_processors/paired_tanh.h"
#include "core/audio/spectral/voice_processors/target_note.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "spectral_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace test_voice_transform {

using namespace zolv::audio;
using zolv::session::PitchCorrectionSettings;
using zolv::session::VoiceTransformSettings;

namespace {

using spectral_test::Stereo;

// A voice-like tone: five harmonics falling off as 1/k, the right channel a little quieter.
Stereo harmonicTone(double fundamentalHz, double sampleRate, std::size_t frames, double amplitude = 0.3)
{
    // With the default amplitude the peaks add up to at most 0.3 × (1 + 1/2 + 1/3 + 1/4 + 1/5) ≈
    // 0.69, so the tone stays inside ±1.
    Stereo tone{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t t = 0; t < frames; ++t) {
        double sum = 0.0;
        for (int k = 1; k <= 5; ++k)
            sum += spectral_test::sineAt(k * fundamentalHz, sampleRate, t, amplitude / k);
        tone[0][t] = float(sum);
        tone[1][t] = float(0.8 * sum);
    }
    return tone;
}

// Sets only the switch and the glide time. Scale, key and reference pitch keep their defaults, and
// the note 57 expected by the callers rests on those defaults.
PitchCorrectionSettings correction(float speedMs = 40.0f)
{
    PitchCorrectionSettings pitch;
    pitch.enabled = true;
    pitch.speedMs = speedMs;
    return pitch;
}

} // namespace

class TestVoiceTransform : public QObject {
    Q_OBJECT

private slots:
    void createChecksRate_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<bool>("accepted");
        // Both limits are inclusive, so each one is paired with the rate one step outside it.
        QTest::newRow("7999") << 7999 << false;
        QTest::newRow("8000") << 8000 << true;
        QTest::newRow("96000") << 96000 << true;
        QTest::newRow("96001") << 96001 << false;
    }

    void createChecksRate()
    {
        QFETCH(int, sampleRate);
        QFETCH(bool, accepted);
        try {
            const auto transform = VoiceTransform::create(sampleRate);
            // Reached only when create returns, so a bad rate that gets through fails here, while
            // a good rate that throws fails in the handler.
            QVERIFY(accepted);
            QVERIFY(transform);
        } catch (const std::invalid_argument &error) {
            QVERIFY(!accepted);
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("voice transform sample rate must be 8000..96000"));
        }
    }

    void timing_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("latency");
        QTest::addColumn<int>("analysisWindow");
        QTest::addColumn<int>("decisionLatency");
        QTest::addColumn<int>("tail");
        // D × H; (analysis hop + H) × D + control interval + shifter output latency; 3 frames.
        QTest::newRow("48000") << 48000 << 1344 << 4 * 273 << (24 + 273) * 4 + 48 + 672 << 3 * 1344;
        // Here the decimation factor is 3, and the decision latency comes to (29 + 334) × 3 + 44 +
        // 617 = 1750 frames. The last term is half the latency, 1235 / 2, rounded down.
        QTest::newRow("44100") << 44100 << 1235 << 3 * 334 << (29 + 334) * 3 + 44 + 617 << 3 * 1235;
        QTest::newRow("8000 (no decimation)") << 8000 << 224 << 1 * 183 << (16 + 183) * 1 + 8 + 112 << 3 * 224;
        // Twice the rate of the first row doubles the factor from 4 to 8 while 24 and 273 stay the
        // same, so all four results double: the decision latency goes from 1908 to 3816.
        QTest::newRow("96000 (48 kHz analysis)") << 96000 << 2688 << 8 * 273 << (24 + 273) * 8 + 96 + 1344 << 3 * 2688;
    }

    void timing()
    {
        QFETCH(int, sampleRate);
        QFETCH(int, latency);
        QFETCH(int, analysisWindow);
        QFETCH(int, decisionLatency);
        QFETCH(int, tail);
        const auto transform = VoiceTransform::create(sampleRate);
        // Read without a configure call: the four figures must already hold once create returns.
        QCOMPARE(transform->latencyFrames(), latency);
        QCOMPARE(transform->analysisWindowFrames(), analysisWindow);
        QCOMPARE(transform->decisionLatencyFrames(), decisionLatency);
        QCOMPARE(transform->tailFrames(), tail);
    }

    void configureRefusesInvalidSettings_data()
    {
        QTest::addColumn<int>("field");
        QTest::newRow("custom scale without notes") << 0;
        QTest::newRow("reference 429.9 Hz") << 1;
        QTest::newRow("reference 450.1 Hz") << 2;
        QTest::newRow("semitones 12.5") << 3;
        QTest::newRow("width NaN") << 4;
        QTest::newRow("negative key") << 5;
    }

    void configureRefusesInvalidSettings()
    {
        QFETCH(int, field);
        const auto transform = VoiceTransform::create(48000);
        VoiceTransformSettings accepted;
        accepted.enabled = true;
        // The +6 dB marks the accepted settings, so the output level later tells which set is in
        // force.
        accepted.outputDb = 6.0f;
        QVERIFY(transform->configure(accepted, PitchCorrectionSettings{}));

        VoiceTransformSettings transformSettings = accepted;
        // If the refused set were applied even in part, this would show as a gain near 0.063
        // instead of 1.995.
        transformSettings.outputDb = -24.0f;
        PitchCorrectionSettings pitch;
        switch (field) {
        case 0:
            // The custom scale takes its pitch classes from notes; with all of them cleared there
            // is no note to aim at.
            pitch.scale = zolv::session::PitchScaleCustom;
            pitch.notes.fill(false);
            break;
        case 1:
            pitch.referenceHz = 429.9f;
            break;
        case 2:
            pitch.referenceHz = 450.1f;
            break;
        case 3:
            transformSettings.semitones = 12.5f;
            break;
        case 4:
            transformSettings.width = std::numeric_limits<float>::quiet_NaN();
            break;
        default:
            pitch.key = -1;
            break;
        }
        QVERIFY(!transform->configure(transformSettings, pitch));

        // The refused settings changed nothing: the dry path still carries +6 dB.
        transform->reset();
        // A single impulse at frame 0, with a different size and sign per channel so that swapped
        // or mixed channels would show.
        float left = 0.5f;
        float right = -0.25f;
        transform->processFrame(left, right);
        // The arguments hold the previous output after each call, so they are zeroed first or that
        // output would be fed back in. The loop covers frames 1 to 1343; the call after it is
        // frame 1344, where the impulse comes out.
        for (int t = 1; t < transform->latencyFrames(); ++t) {
            left = right = 0.0f;
            transform->processFrame(left, right);
        }
        left = right = 0.0f;
        transform->processFrame(left, right);
        const float gain = std::pow(10.0f, 6.0f / 20.0f);
        // A plain == demands the exact float, whereas QCOMPARE on floats accepts a small relative
        // difference.
        QVERIFY(left == 0.5f * gain);
        QVERIFY(right == -0.25f * gain);
    }

    void tracksHarmonicTone_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::newRow("48000") << 48000;
        QTest::newRow("44100 (outer factor 5 transform)") << 44100;
    }

    void tracksHarmonicTone()
    {
        QFETCH(int, sampleRate);
        const auto transform = VoiceTransform::create(sampleRate);
        QVERIFY(transform->configure(VoiceTransformSettings{}, correction()));
        // Half a second of tone, 24000 or 22050 frames, lets the tracker lock before its status is
        // read.
        spectral_test::processFrames(*transform, harmonicTone(220.0, sampleRate, std::size_t(sampleRate / 2)));
        const PitchTrackingStatus &status = transform->pitchStatus();
        QVERIFY(status.voiced);
        QVERIFY2(std::abs(status.inputHz - 220.0f) <= 1.0f, qPrintable(QString::number(status.inputHz)));
        // 220 Hz is the A one octave below 440 Hz, MIDI 69 − 12 = 57.
        QCOMPARE(status.targetMidi, 57);
        QVERIFY(std::abs(status.targetHz - 220.0f) < 1e-3f);
        QVERIFY(status.confidence >= 0.8f);
        // In tune within the tolerance: nothing to correct.
        QVERIFY(std::abs(status.correctionCents) < 1e-3f);
    }

    void correctsSharpTone_data()
    {
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<float>("speedMs");
        QTest::newRow("48000, 40 ms glide") << 48000 << 40.0f;
        QTest::newRow("44100, 40 ms glide") << 44100 << 40.0f;
        QTest::newRow("48000, immediate") << 48000 << 0.0f;
    }

    void correctsSharpTone()
    {
        QFETCH(int, sampleRate);
        QFETCH(float, speedMs);
        const auto transform = VoiceTransform::create(sampleRate);
        QVERIFY(transform->configure(VoiceTransformSettings{}, correction(speedMs)));
        // 30 cents above A: 220 × 2^(30/1200) ≈ 223.85 Hz. Note 57 is still the nearest, so the
        // target holds and the correction is about −30 cents.
        const double sharpHz = 220.0 * std::exp2(30.0 / 1200.0);
        const std::size_t frames = std::size_t(sampleRate);
        const Stereo output = spectral_test::processFrames(*transform, harmonicTone(sharpHz, sampleRate, frames));
        const PitchTrackingStatus &status = transform->pitchStatus();
        QVERIFY(status.voiced);
        QCOMPARE(status.targetMidi, 57);
        QVERIFY2(std::abs(status.inputHz - sharpHz) <= 1.0, qPrintable(QString::number(status.inputHz)));
        QVERIFY2(std::abs(status.correctionCents + 30.0f) < 2.0f, qPrintable(QString::number(status.correctionCents)));
        // After a full second the applied shift must have arrived at the wanted one; −30 cents is
        // −0.3 semitones.
        QVERIFY(std::abs(status.appliedSemitones - status.correctionCents / 100.0f) < 1e-6f);
        const std::size_t count = 8192;
        // Only the last 8192 frames count, well past the delay and the glide. The search band
        // holds both the 223.85 Hz input and the wanted 220 Hz, so the 1 Hz tolerance is what
        // tells a corrected tone from an untouched one.
        const double measured = spectral_test::dominantFrequency(output[0], frames - count, count, sampleRate, 200.0, 240.0);
        QVERIFY2(std::abs(measured - 220.0) <= 1.0, qPrintable(QString::number(measured)));
    }

    void unvoicedOrIdlePassesDelayedDry_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<float>("semitones");
        // Below the tracker's energy floor: never voiced, so the shift is never heard.
        QTest::newRow("quiet noise, shift +5") << true << 5.0f;
        // Voiced, but nothing to do: the activity envelope stays 0.
        QTest::newRow("tone, no shift") << false << 0.0f;
    }

    void unvoicedOrIdlePassesDelayedDry()
    {
        QFETCH(bool, quiet);
        QFETCH(float, semitones);
        const auto transform = VoiceTransform::create(48000);
        VoiceTransformSettings settings;
        settings.enabled = true;
        settings.semitones = semitones;
        settings.outputDb = 6.0f;
        QVERIFY(transform->configure(settings, PitchCorrectionSettings{}));
        transform->reset();
        const std::size_t frames = 24000;
        const Stereo input = quiet ? Stereo{spectral_test::noise(frames, 3, 5e-4f), spectral_test::noise(frames, 4, 5e-4f)}
                                   : harmonicTone(220.0, 48000.0, frames);
        const Stereo output = spectral_test::processFrames(*transform, input);
        const float gain = std::pow(10.0f, 6.0f / 20.0f);
        const std::size_t latency = std::size_t(transform->latencyFrames());
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t t = 0; t < frames; ++t) {
                // The first 1344 frames must be silent because the delay starts out empty after
                // reset. From then on output t is input t − 1344 times the gain, and the exact
                // comparison leaves no room for a trace of shifted signal.
                const float dry = t >= latency ? input[c][t - latency] : 0.0f;
                QVERIFY2(output[c][t] == dry * gain, qPrintable(QStringLiteral("c=%1 t=%2").arg(c).arg(t)));
            }
        }
        // Confirms that the rows reach the same dry output by different routes: the noise is never
        // voiced, the tone is voiced but needs no shift.
        QCOMPARE(transform->pitchStatus().voiced, !quiet);
        if (quiet) {
            QCOMPARE(transform->pitchStatus().targetMidi, -1);
            QCOMPARE(transform->pitchStatus().inputHz, 0.0f);
        }
    }

    void shiftedToneIsHeard()
    {
        const auto transform = VoiceTransform::create(48000);
        VoiceTransformSettings settings;
        settings.enabled = true;
        settings.semitones = 12.0f;
        QVERIFY(transform->configure(settings, PitchCorrectionSettings{}));
        const std::size_t frames = 36000;
        Stereo input{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t t = 0; t < frames; ++t)
            input[0][t] = input[1][t] = float(spectral_test::sineAt(250.0, 48000.0, t, 0.3));
        const Stereo output = spectral_test::processFrames(*transform, input);
        const std::size_t count = 8192;
        // The band from 400 to 600 Hz leaves out the 250 Hz input, so only the octave-up line can
        // be found. The 5 Hz allowed at 500 Hz is about 17 cents.
        const double measured = spectral_test::dominantFrequency(output[0], frames - count, count, 48000.0, 400.0, 600.0);
        // Formant preservation re-weights the bands around the line, which pulls it by a few cents.
        QVERIFY2(std::abs(measured - 500.0) <= 5.0, qPrintable(QString::number(measured)));
        // A single-precision glide settles within a few ulps' worth of steps of its target.
        QVERIFY(std::abs(transform->pitchStatus().appliedSemitones - 12.0f) < 1e-3f);
        QVERIFY(transform->pitchStatus().voiced);
    }

    void cleansInput()
    {
        const auto transform = VoiceTransform::create(48000);
        // Non-finite samples become 0 and finite ones are limited to ±64, each channel by itself:
        // the third frame loses its infinity on the left but keeps 3 on the right.
        const float inputs[4][2] = {{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()},
                                    {100.0f, -100.0f},
                                    {-std::numeric_limits<float>::infinity(), 3.0f},
                                    {64.0f, -64.5f}};
        const float cleaned[4][2] = {{0.0f, 0.0f}, {64.0f, -64.0f}, {0.0f, 3.0f}, {64.0f, -64.0f}};
        const int latency = transform->latencyFrames();
        // Four frames beyond the latency bring all four test inputs out of the delay.
        for (int t = 0; t < latency + 4; ++t) {
            float left = t < 4 ? inputs[t][0] : 0.0f;
            float right = t < 4 ? inputs[t][1] : 0.0f;
            transform->processFrame(left, right);
            // The peak is taken after cleaning: neither the infinity of frame 0 nor the 100 of
            // frame 1 appears in it.
            if (t == 1)
                QCOMPARE(transform->pitchStatus().inputPeak, 64.0f);
            if (t >= latency) {
                // Both processors disabled: the output is the cleaned input, delayed.
                QVERIFY(left == cleaned[t - latency][0]);
                QVERIFY(right == cleaned[t - latency][1]);
            }
        }
    }

    void targetNote_data()
    {
        QTest::addColumn<float>("position");
        // The note aimed at so far, or −1 for none. In the next columns scale is 0 chromatic, 1
        // major, 2 minor or 3 custom, and key is the tonic's pitch class, such as 2 for D or 9 for
        // A.
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("customNote"); // the only allowed pitch class for the custom scale
        QTest::addColumn<float>("hysteresisCents");
        QTest::addColumn<int>("expected");
        QTest::newRow("chromatic nearest") << 57.3f << -1 << 0 << 0 << -1 << 10.0f << 57;
        QTest::newRow("tie keeps the lower note") << 57.5f << -1 << 0 << 0 << -1 << 10.0f << 57;
        // The nearest semitone, 61, is not in C major. Of its neighbours 60 is 0.8 away and 62 is
        // 1.2 away, so 60 wins.
        QTest::newRow("C major skips C#") << 60.8f << -1 << 1 << 0 << -1 << 10.0f << 60;
        QTest::newRow("D major allows C#") << 60.8f << -1 << 1 << 2 << -1 << 10.0f << 61;
        // Likewise 68 is left out, and 67 at 0.9 beats 69 at 1.1.
        QTest::newRow("A minor skips G#") << 67.9f << -1 << 2 << 9 << -1 << 10.0f << 67;
        // The search has to go past the adjacent semitones: the closest E notes are 52 and 64, at
        // 8.4 and 3.6.
        QTest::newRow("custom: only E") << 60.4f << -1 << 3 << 0 << 4 << 10.0f << 64;
        // 57.55 is 55 cents from the held 57 and 45 from 58, too small an advantage to switch. At
        // 57.65 the distances are 65 and 35, and the note changes.
        QTest::newRow("held within hysteresis") << 57.55f << 57 << 0 << 0 << -1 << 10.0f << 57;
        QTest::newRow("held beyond hysteresis") << 57.65f << 57 << 0 << 0 << -1 << 10.0f << 58;
        // Hysteresis protects only notes the scale allows: 61 is dropped despite the wide 100
        // cents, and 62 at 0.6 beats 60 at 1.4.
        QTest::newRow("held note outside the scale") << 61.4f << 61 << 1 << 0 << -1 << 100.0f << 62;
    }

    void targetNote()
    {
        QFETCH(float, position);
        QFETCH(int, held);
        QFETCH(int, scale);
        QFETCH(int, key);
        QFETCH(int, customNote);
        QFETCH(float, hysteresisCents);
        QFETCH(int, expected);
        PitchCorrectionSettings pitch;
        pitch.scale = scale;
        pitch.key = key;
        pitch.hysteresisCents = hysteresisCents;
        if (customNote >= 0) {
            pitch.notes.fill(false);
            pitch.notes[std::size_t(customNote)] = true;
        }
        // Must be qualified, since inside this class the plain name finds the test slot instead.
        QCOMPARE(zolv::audio::targetNote(position, held, pitch), expected);
    }

    void grainSaturationFollowsTanh_data()
    {
        QTest::addColumn<float>("divisor");
        QTest::newRow("tanh") << 1.0f;
        QTest::newRow("tanh divided by the drive") << 3.7f;
    }

    // The grain's saturation against tanh in double precision: relatively close everywhere, from
    // the smallest values (where its series carries the accuracy) to the ones held at 1, odd, and
    // both values of the pair alike; divided by the divisor it is given.
    void grainSaturationFollowsTanh()
    {
        QFETCH(float, divisor);
        // The call inside is qualified because the lambda's own name hides the function.
        const auto pairedTanh = [divisor](float first, float second, float &firstTanh, float &secondTanh) {
            zolv::audio::pairedTanh(first, second, firstTanh, secondTanh, divisor);
        };
        constexpr double kRelativeBound = 4e-7;
        double worst = 0.0;
        float worstAt = 0.0f;
        auto check = [&](float x, float y) {
            // Uses the divisor as the float actually holds it, so the rounding of 3.7 doesn't
            // count as error.
            const double expected = std::tanh(double(y)) / double(divisor);
            // The floor of 1e-30 keeps step 0 from being 0/0. That NaN would compare false against
            // worst and let a wrong value at zero go unnoticed.
            const double error = std::abs(double(x) - expected) / std::max(std::abs(expected), 1e-30);
            if (error > worst) {
                worst = error;
                worstAt = y;
            }
        };
        // One member of the pair sweeps −12 to 12 and the other −1.2e-7 to 1.2e-7, so each call
        // mixes a large and a tiny value and would expose one affecting the other.
        for (int step = -120000; step <= 120000; ++step) {
            const float x = float(step) * 1e-4f;
            const float tiny = float(step) * 1e-12f;
            float a, b;
            pairedTanh(x, tiny, a, b);
            check(a, x);
            check(b, tiny);
            float minusA, minusB;
            pairedTanh(-x, -tiny, minusA, minusB);
            QCOMPARE(minusA, -a);
            QCOMPARE(minusB, -b);
        }
        QVERIFY2(worst < kRelativeBound, qPrintable(QString("%1 at %2").arg(worst).arg(double(worstAt))));
        float high, low;
        // Far outside the sweep the result must stay at its limit, ±1 / divisor, with opposite
        // signs in one call.
        pairedTanh(1e6f, -1e6f, high, low);
        QCOMPARE(high, 1.0f / divisor);
        QCOMPARE(low, -1.0f / divisor);
    }
};

} // namespace test_voice_transform

// No application object is created, as the tests need no event loop. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(test_voice_transform::TestVoiceTransform)
#include "test_voice_transform.moc"
