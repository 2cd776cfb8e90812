// Pitch accuracy of the spectral voice processors on voice-like tones, measured with estimators
// that share nothing with the code under test: the normalised autocorrelation for the fundamental
// and a double-precision spectrum for the share of the power on the expected harmonics.
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "spectral_test_support.h"

#include <QtTest>

#include <cmath>

using namespace zolv::audio;
using spectral_test::Stereo;

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 19200;  // 0.4 s
constexpr std::size_t kMeasured = 12288; // the steady end of it
constexpr double kCentsTolerance = 25.0;

enum class Processor {
    Shifter,                // the transform's geometry, formants left to follow the pitch
    ShifterKeepingFormants, // the same with formant compensation
    Transform,              // voice transform at its defaults, transformation enabled
    Changer,                // voice changer at its defaults (formant compensation on)
    ChangerFollowingFormants,
};

// A voice-like tone: harmonics falling off as 1/k, the right channel a little quieter.
Stereo harmonicTone(double fundamentalHz, int harmonics)
{
    Stereo tone{std::vector<float>(kFrames), std::vector<float>(kFrames)};
    for (std::size_t t = 0; t < kFrames; ++t) {
        double sum = 0.0;
        for (int k = 1; k <= harmonics; ++k)
            sum += spectral_test::sineAt(k * fundamentalHz, kRate, t, 0.3 / k);
        tone[0][t] = float(sum);
        tone[1][t] = float(0.8 * sum);
    }
    return tone;
}

Stereo shift(Processor processor, const Stereo &input, float semitones)
{
    switch (processor) {
    case Processor::Shifter:
    case Processor::ShifterKeepingFormants: {
        SpectralPitchShifter shifter(1);
        shifter.configure(2, 1344, 48);
        shifter.pitchRatio = std::exp2(semitones / 12.0f);
        shifter.formantCompensation = processor == Processor::ShifterKeepingFormants;
        Stereo output{std::vector<float>(kFrames), std::vector<float>(kFrames)};
        for (std::size_t t = 0; t < kFrames; ++t) {
            const float *in[2] = {&input[0][t], &input[1][t]};
            float *out[2] = {&output[0][t], &output[1][t]};
            shifter.process(in, 1, out, 1);
        }
        return output;
    }
    case Processor::Transform: {
        const auto transform = VoiceTransform::create(int(kRate));
        zolv::session::VoiceTransformSettings settings;
        settings.enabled = true;
        settings.semitones = semitones;
        if (!transform->configure(settings, {}))
            return {};
        transform->reset();
        return spectral_test::processFrames(*transform, input);
    }
    case Processor::Changer:
    case Processor::ChangerFollowingFormants: {
        zolv::session::VoiceChangerSettings settings;
        settings.semitones = semitones;
        settings.formantCompensation = processor == Processor::Changer;
        const auto changer = VoiceChanger::create(int(kRate), settings);
        return spectral_test::processFrames(*changer, input);
    }
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Processor)

class TestSpectralPitchAccuracy : public QObject {
    Q_OBJECT

private slots:
    // The output fundamental lands within 25 cents of the shifted one, the strongest periodicity is
    // not a half or a third of its period, and the power sits on its harmonics: at least 80 % at
    // 150 Hz, where the analysis window only just resolves the partials, 90 % from 220 Hz up.
    void harmonicToneShifted_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("fundamentalHz");
        QTest::addColumn<int>("harmonics");
        QTest::addColumn<int>("semitones");
        QTest::addColumn<double>("minimumShare");
        const std::pair<Processor, const char *> processors[] = {
            {Processor::Shifter, "shifter"},
            {Processor::ShifterKeepingFormants, "shifter keeping formants"},
            {Processor::Transform, "transform"},
            {Processor::Changer, "changer"},
            {Processor::ChangerFollowingFormants, "changer without formant compensation"},
        };
        for (const auto &[processor, name] : processors) {
            for (const double hz : {150.0, 220.0, 300.0, 400.0}) {
                for (const int semitones : {3, 7, -12, 12}) {
                    QTest::addRow("%s, %g Hz, %+d", name, hz, semitones)
                        << processor << hz << 8 << semitones << (hz < 200.0 ? 0.8 : 0.9);
                }
            }
        }
        // Pure sines through the shifter alone.
        for (const double hz : {200.0, 440.0, 1000.0}) {
            for (const int semitones : {3, 7, -12, 12})
                QTest::addRow("sine, %g Hz, %+d", hz, semitones) << Processor::Shifter << hz << 1 << semitones << 0.95;
        }
    }

    void harmonicToneShifted()
    {
        QFETCH(Processor, processor);
        QFETCH(double, fundamentalHz);
        QFETCH(int, harmonics);
        QFETCH(int, semitones);
        QFETCH(double, minimumShare);
        const Stereo output = shift(processor, harmonicTone(fundamentalHz, harmonics), float(semitones));
        QVERIFY(!output[0].empty());
        const double expectedHz = fundamentalHz * std::exp2(semitones / 12.0);
        const std::size_t begin = kFrames - kMeasured;
        const spectral_test::Periodicity period =
            spectral_test::periodicityNear(output[0], begin, kMeasured, kRate, expectedHz);
        const double cents = 1200.0 * std::log2(period.hz / expectedHz);
        const double share = spectral_test::harmonicShare(output[0], begin, kMeasured, kRate, expectedHz);
        const double centsTolerance = harmonics == 1 ? 15.0 : kCentsTolerance;
        QVERIFY2(std::abs(cents) <= centsTolerance && share >= minimumShare
                     && period.shorterStrength < period.strength - 0.2,
                 qPrintable(QStringLiteral("%1 cents, %2 % on the harmonics, periodicity %3 (shorter %4)")
                                .arg(cents, 0, 'f', 1)
                                .arg(100.0 * share, 0, 'f', 1)
                                .arg(period.strength, 0, 'f', 2)
                                .arg(period.shorterStrength, 0, 'f', 2)));
    }
};

QTEST_APPLESS_MAIN(TestSpectralPitchAccuracy)
#include "test_spectral_pitch_accuracy.moc"
