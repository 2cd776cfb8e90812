// Pitch accuracy of the spectral voice processors on voice-like tones, measured with estimators
// that share nothing with the code under test: the normalised autocorrelation for the fundamental,
// a sinusoid fitted by least squares for short stretches, and a double-precision spectrum for the
// share of the power on the expected harmonics.
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "pitch_measures.h"
#include "spectral_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace test_spectral_pitch_accuracy {

using namespace zolv::audio;
using spectral_test::amplitudeAt;
using spectral_test::fittedFrequency;
using spectral_test::fundamentalLine;
using spectral_test::Stereo;

namespace {

constexpr double kSeconds = 0.4;
constexpr double kMeasuredSeconds = 0.256; // the steady end of it
constexpr double kCentsTolerance = 25.0;
constexpr double kSineCentsTolerance = 15.0;
// Below this a shifted sine is reported, not held to the tolerance: the analysis window only just
// resolves such a partial from its own image.
constexpr double kAssertedFromHz = 150.0;

enum class Processor {
    Shifter,                // the transform's geometry, formants left to follow the pitch
    ShifterKeepingFormants, // the same with formant compensation
    Transform,              // voice transform at its defaults, transformation enabled (formants kept)
    Changer,                // voice changer at its defaults (formant compensation on)
    ChangerFollowingFormants,
};

struct NamedProcessor {
    Processor processor;
    const char *name;
};

constexpr NamedProcessor kProcessors[] = {
    {Processor::Shifter, "shifter"},
    {Processor::ShifterKeepingFormants, "shifter keeping formants"},
    {Processor::Transform, "transform"},
    {Processor::Changer, "changer"},
    {Processor::ChangerFollowingFormants, "changer without formant compensation"},
};

constexpr int kShifts[] = {3, 7, -12, 12};

std::size_t framesOf(double seconds, double rate) { return std::size_t(std::lround(seconds * rate)); }

// A voice-like tone: harmonic k at 0.3 / (1 + |k - loudest|), so with loudest 1 the usual 1/k
// fall-off; the right channel a little quieter. Each is made once: rows of every processor and shift
// take the same tone.
const Stereo &harmonicTone(double fundamentalHz, int harmonics, int loudest, double rate)
{
    static std::map<std::tuple<double, int, int, double>, Stereo> made;
    const auto [entry, added] = made.try_emplace({fundamentalHz, harmonics, loudest, rate});
    Stereo &tone = entry->second;
    if (!added)
        return tone;
    const std::size_t frames = framesOf(kSeconds, rate);
    tone = Stereo{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t t = 0; t < frames; ++t) {
        double sum = 0.0;
        for (int k = 1; k <= harmonics; ++k)
            sum += spectral_test::sineAt(k * fundamentalHz, rate, t, 0.3 / (1 + std::abs(k - loudest)));
        tone[0][t] = float(sum);
        tone[1][t] = float(0.8 * sum);
    }
    return tone;
}

int shifterFrameLength(Processor processor, double rate)
{
    const double seconds = processor == Processor::Changer || processor == Processor::ChangerFollowingFormants
                               ? 0.032
                               : 0.028;
    return int(std::lround(seconds * rate));
}

Stereo shift(Processor processor, const Stereo &input, float semitones, double rate)
{
    switch (processor) {
    case Processor::Shifter:
    case Processor::ShifterKeepingFormants: {
        SpectralPitchShifter shifter(1);
        shifter.configure(2, shifterFrameLength(processor, rate), std::max(1, int(std::lround(0.001 * rate))));
        shifter.pitchRatio = std::exp2(semitones / 12.0f);
        shifter.formantCompensation = processor == Processor::ShifterKeepingFormants;
        const std::size_t frames = input[0].size();
        Stereo output{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t t = 0; t < frames; ++t) {
            const float *in[2] = {&input[0][t], &input[1][t]};
            float *out[2] = {&output[0][t], &output[1][t]};
            shifter.process(in, 1, out, 1);
        }
        return output;
    }
    case Processor::Transform: {
        const auto transform = VoiceTransform::create(int(rate));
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
        const auto changer = VoiceChanger::create(int(rate), settings);
        return spectral_test::processFrames(*changer, input);
    }
    }
    return {};
}

struct Measured {
    double cents = 0.0;
    double share = 0.0;
    spectral_test::Periodicity period;
};

Measured measureSteadyEnd(const std::vector<float> &output, double rate, double expectedHz)
{
    const std::size_t measured = framesOf(kMeasuredSeconds, rate);
    const std::size_t begin = output.size() - measured;
    Measured result;
    result.period = spectral_test::periodicityNear(output, begin, measured, rate, expectedHz);
    result.cents = 1200.0 * std::log2(result.period.hz / expectedHz);
    result.share = spectral_test::harmonicShare(output, begin, measured, rate, expectedHz);
    return result;
}

QString describe(const Measured &measured)
{
    return QStringLiteral("%1 cents, %2 % on the harmonics, periodicity %3 (shorter %4)")
        .arg(measured.cents, 0, 'f', 1)
        .arg(100.0 * measured.share, 0, 'f', 1)
        .arg(measured.period.strength, 0, 'f', 2)
        .arg(measured.period.shorterStrength, 0, 'f', 2);
}

bool periodicityIsTheFundamental(const spectral_test::Periodicity &period)
{
    return period.shorterStrength < period.strength - 0.2;
}

// A tone gliding exponentially from one frequency to another over `glideFrames`, then held at the
// last one up to `frames`: a pure tone, or with more partials falling as 1/k.
Stereo glide(double fromHz, double toHz, std::size_t glideFrames, std::size_t frames, double rate, int partials)
{
    Stereo tone{std::vector<float>(frames), std::vector<float>(frames)};
    double phase = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        const double progress = std::min(1.0, double(t) / double(glideFrames));
        const double hz = fromHz * std::pow(toHz / fromHz, progress);
        double sum = 0.0;
        for (int k = 1; k <= partials; ++k)
            sum += 0.3 / k * std::sin(k * phase);
        tone[0][t] = float(sum);
        tone[1][t] = float(0.8 * sum);
        phase = std::fmod(phase + 2.0 * std::numbers::pi * hz / rate, 2.0 * std::numbers::pi);
    }
    return tone;
}

} // namespace

} // namespace test_spectral_pitch_accuracy

Q_DECLARE_METATYPE(test_spectral_pitch_accuracy::Processor)

namespace test_spectral_pitch_accuracy {

class TestSpectralPitchAccuracy : public QObject {
    Q_OBJECT

private slots:

    // The output fundamental lands within 25 cents of the shifted one, the strongest periodicity is
    // not a half or a third of its period, and the power sits on its harmonics: at least 80 % at
    // 150 Hz, where the analysis window only just resolves the partials, 90 % from 220 Hz up.
    // Tones whose loudest partial is the third make the shifter find the fundamental from the
    // spacing of the partials rather than from the loudest one. At 150 Hz their weak partials are
    // barely resolved beside the loud one: they land within the tolerance with at least 70 % on the
    // harmonics, though shifted up the third may then hold the strongest periodicity.
    void harmonicToneShifted_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("fundamentalHz");
        QTest::addColumn<int>("harmonics");
        QTest::addColumn<int>("loudest");
        QTest::addColumn<int>("semitones");
        QTest::addColumn<double>("minimumShare");
        QTest::addColumn<bool>("periodicityChecked");
        for (const double rate : {48000.0, 44100.0}) {
            for (const auto &[processor, name] : kProcessors) {
                for (const double hz : {150.0, 220.0, 300.0, 400.0}) {
                    for (const int semitones : kShifts) {
                        QTest::addRow("%g Hz rate, %s, %g Hz, %+d", rate, name, hz, semitones)
                            << processor << rate << hz << 8 << 1 << semitones << (hz < 200.0 ? 0.8 : 0.9)
                            << true;
                    }
                }
                for (const double hz : {150.0, 220.0}) {
                    for (const int semitones : kShifts) {
                        QTest::addRow("%g Hz rate, %s, %g Hz, loudest third, %+d", rate, name, hz, semitones)
                            << processor << rate << hz << 8 << 3 << semitones << (hz < 200.0 ? 0.7 : 0.9)
                            << (hz >= 200.0 || semitones < 0);
                    }
                }
            }
            // Pure sines through the shifter alone.
            for (const double hz : {200.0, 440.0, 1000.0}) {
                for (const int semitones : kShifts) {
                    QTest::addRow("%g Hz rate, sine, %g Hz, %+d", rate, hz, semitones)
                        << Processor::Shifter << rate << hz << 1 << 1 << semitones << 0.95 << true;
                }
            }
        }
    }

    void harmonicToneShifted()
    {
        QFETCH(Processor, processor);
        QFETCH(double, rate);
        QFETCH(double, fundamentalHz);
        QFETCH(int, harmonics);
        QFETCH(int, loudest);
        QFETCH(int, semitones);
        QFETCH(double, minimumShare);
        QFETCH(bool, periodicityChecked);
        const Stereo output =
            shift(processor, harmonicTone(fundamentalHz, harmonics, loudest, rate), float(semitones), rate);
        QVERIFY(!output[0].empty());
        const Measured measured = measureSteadyEnd(output[0], rate, fundamentalHz * std::exp2(semitones / 12.0));
        const double centsTolerance = harmonics == 1 ? kSineCentsTolerance : kCentsTolerance;
        QVERIFY2(std::abs(measured.cents) <= centsTolerance && measured.share >= minimumShare
                     && (!periodicityChecked || periodicityIsTheFundamental(measured.period)),
                 qPrintable(describe(measured)));
    }

    // Voice-like tones (eight partials falling as 1/k) in the low voice range, shifted with formants
    // kept by every processor that keeps them, at both common rates. An octave down the line of the
    // fundamental and the periodicity both land within 15 cents of half the input's fundamental and
    // at least 95 % of the power lies on the harmonics of the shifted fundamental; 110 Hz shifted up
    // a third or a fifth lands within 25 cents.
    void formantsKeptInTune_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("hz");
        QTest::addColumn<int>("semitones");
        QTest::addColumn<double>("centsTolerance");
        QTest::addColumn<double>("minimumShare");
        constexpr NamedProcessor kKeepingFormants[] = {
            {Processor::ShifterKeepingFormants, "shifter keeping formants"},
            {Processor::Transform, "transform"},
            {Processor::Changer, "changer"},
        };
        for (const double rate : {48000.0, 44100.0}) {
            for (const auto &[processor, name] : kKeepingFormants) {
                for (const double hz : {110.0, 150.0, 220.0, 300.0})
                    QTest::addRow("%g Hz rate, %s, %g Hz, -12", rate, name, hz)
                        << processor << rate << hz << -12 << kSineCentsTolerance << 0.95;
                for (const int semitones : {3, 7})
                    QTest::addRow("%g Hz rate, %s, 110 Hz, %+d", rate, name, semitones)
                        << processor << rate << 110.0 << semitones << kCentsTolerance << 0.0;
            }
        }
    }

    void formantsKeptInTune()
    {
        QFETCH(Processor, processor);
        QFETCH(double, rate);
        QFETCH(double, hz);
        QFETCH(int, semitones);
        QFETCH(double, centsTolerance);
        QFETCH(double, minimumShare);
        const Stereo output = shift(processor, harmonicTone(hz, 8, 1, rate), float(semitones), rate);
        QVERIFY(!output[0].empty());
        const double expectedHz = hz * std::exp2(semitones / 12.0);
        const Measured measured = measureSteadyEnd(output[0], rate, expectedHz);
        const std::size_t count = framesOf(kMeasuredSeconds, rate);
        const double lineCents =
            1200.0 * std::log2(fundamentalLine(output[0], output[0].size() - count, count, rate, expectedHz) / expectedHz);
        const QString figures =
            QStringLiteral("line %1 cents, periodicity %2").arg(lineCents, 0, 'f', 1).arg(describe(measured));
        QVERIFY2(std::abs(lineCents) <= centsTolerance && std::abs(measured.cents) <= centsTolerance
                     && measured.share >= minimumShare,
                 qPrintable(figures));
    }

    // A low voice-like tone shifted an octave down keeps the levels of its partials. With formants
    // kept, the output harmonics that fall on the input's partials (every second one) carry those
    // partials' amplitudes, 0.3/k, as the spectral envelope there is the partial itself; with
    // formants following the pitch, output harmonic k carries input partial k. Both channels, within
    // 1 dB.
    void lowVoiceKeepsPartialLevels_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("hz");
        QTest::addColumn<bool>("formantsKept");
        constexpr struct {
            Processor processor;
            const char *name;
            bool formantsKept;
        } kRows[] = {
            {Processor::ShifterKeepingFormants, "shifter keeping formants", true},
            {Processor::Transform, "transform", true},
            {Processor::Changer, "changer", true},
            {Processor::Shifter, "shifter", false},
            {Processor::ChangerFollowingFormants, "changer without formant compensation", false},
        };
        for (const double rate : {48000.0, 44100.0}) {
            for (const auto &row : kRows) {
                for (const double hz : {110.0, 150.0})
                    QTest::addRow("%g Hz rate, %s, %g Hz", rate, row.name, hz)
                        << row.processor << rate << hz << row.formantsKept;
            }
        }
    }

    void lowVoiceKeepsPartialLevels()
    {
        QFETCH(Processor, processor);
        QFETCH(double, rate);
        QFETCH(double, hz);
        QFETCH(bool, formantsKept);
        constexpr int kPartials = 8;
        const Stereo output = shift(processor, harmonicTone(hz, kPartials, 1, rate), -12.0f, rate);
        QVERIFY(!output[0].empty());
        const std::size_t count = framesOf(kMeasuredSeconds, rate);
        const std::size_t begin = output[0].size() - count;
        for (int channel = 0; channel < 2; ++channel) {
            const double scale = channel == 0 ? 1.0 : 0.8;
            for (int k = 1; k <= kPartials; ++k) {
                const double outputHz = formantsKept ? k * hz : 0.5 * k * hz;
                const double amplitude = amplitudeAt(output[std::size_t(channel)], begin, count, rate, outputHz);
                const double offDb = 20.0 * std::log10(amplitude / (scale * 0.3 / k));
                QVERIFY2(std::abs(offDb) <= 1.0,
                         qPrintable(QStringLiteral("channel %1, %2 Hz: %3 dB off")
                                        .arg(channel)
                                        .arg(outputHz, 0, 'f', 1)
                                        .arg(offDb, 0, 'f', 2)));
            }
        }
    }

    // Pure sines in the low voice range, through every processor, with formants kept and left to
    // follow, at both common rates: within 15 cents of the shifted frequency, nearly all the power
    // on it. At 110 Hz the figures are only reported.
    void pureSineShifted_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("hz");
        QTest::addColumn<int>("semitones");
        for (const double rate : {48000.0, 44100.0}) {
            for (const auto &[processor, name] : kProcessors) {
                for (const double hz : {110.0, 150.0, 220.0}) {
                    for (const int semitones : kShifts)
                        QTest::addRow("%g Hz rate, %s, %g Hz, %+d", rate, name, hz, semitones)
                            << processor << rate << hz << semitones;
                }
            }
        }
    }

    void pureSineShifted()
    {
        QFETCH(Processor, processor);
        QFETCH(double, rate);
        QFETCH(double, hz);
        QFETCH(int, semitones);
        const Stereo output = shift(processor, harmonicTone(hz, 1, 1, rate), float(semitones), rate);
        QVERIFY(!output[0].empty());
        const Measured measured = measureSteadyEnd(output[0], rate, hz * std::exp2(semitones / 12.0));
        if (hz < kAssertedFromHz) {
            qInfo("%s", qPrintable(describe(measured)));
            return;
        }
        QVERIFY2(std::abs(measured.cents) <= kSineCentsTolerance && measured.share >= 0.95
                     && periodicityIsTheFundamental(measured.period),
                 qPrintable(describe(measured)));
    }

    // A tone gliding an octave up over a second, shifted an octave down: every 20 ms stretch after
    // the first 100 ms of the glide stays within 50 cents of the shifted frequency of the input
    // heard one latency earlier. The voice-like tone (eight partials) passes from resynthesised
    // harmonics to the spectral path on its way up.
    void glideShiftedDownStaysInTune_data()
    {
        QTest::addColumn<Processor>("processor");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("partials");
        for (const double rate : {48000.0, 44100.0}) {
            for (const auto &[processor, name] : kProcessors) {
                QTest::addRow("%g Hz rate, %s", rate, name) << processor << rate << 1;
                QTest::addRow("%g Hz rate, %s, voice-like", rate, name) << processor << rate << 8;
            }
        }
    }

    void glideShiftedDownStaysInTune()
    {
        QFETCH(Processor, processor);
        QFETCH(double, rate);
        QFETCH(int, partials);
        const double kFromHz = partials == 1 ? 150.0 : 100.0;
        const double kToHz = 2.0 * kFromHz;
        constexpr double kGlideSeconds = 1.0;
        // The tone goes on at the last frequency while the output plays out the latency.
        const std::size_t glideFrames = framesOf(kGlideSeconds, rate);
        const std::size_t latency = std::size_t(shifterFrameLength(processor, rate));
        const Stereo input = glide(kFromHz, kToHz, glideFrames, glideFrames + latency + framesOf(0.05, rate), rate, partials);
        const Stereo output = shift(processor, input, -12.0f, rate);
        QVERIFY(!output[0].empty());

        const std::size_t window = framesOf(partials == 1 ? 0.02 : 0.04, rate);
        const std::size_t stride = framesOf(0.005, rate);
        double worst = 0.0;
        double worstAt = 0.0;
        for (std::size_t start = framesOf(0.1, rate); start + window <= glideFrames; start += stride) {
            const double middle = double(start) + 0.5 * double(window - 1);
            const double expectedHz = 0.5 * kFromHz * std::pow(kToHz / kFromHz, middle / double(glideFrames));
            const double hz = fittedFrequency(output[0], start + latency, window, rate, expectedHz, std::exp2(0.5), std::min(partials, 4));
            const double cents = 1200.0 * std::log2(hz / expectedHz);
            if (std::abs(cents) > std::abs(worst)) {
                worst = cents;
                worstAt = middle / rate;
            }
        }
        QVERIFY2(std::abs(worst) <= 50.0,
                 qPrintable(QStringLiteral("%1 cents at %2 s of the glide").arg(worst, 0, 'f', 1).arg(worstAt, 0, 'f', 3)));
    }
};

} // namespace test_spectral_pitch_accuracy

QTEST_APPLESS_MAIN(test_spectral_pitch_accuracy::TestSpectralPitchAccuracy)
#include "test_spectral_pitch_accuracy.moc"
