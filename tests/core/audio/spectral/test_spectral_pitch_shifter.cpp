/*
 * Drives SpectralPitchShifter with synthetic stereo signals and judges the result by comparing
 * samples or by comparing power in parts of the spectrum. A test builds its shifter, sets the
 * public ratio fields before the first frame, pushes the signal through one frame at a time and
 * gets back an output of the same length. Power is mostly measured on a stretch at the end, after
 * the start has passed. SpectralPathAlone repeats the block sequence directly on StftEngine and
 * ShiftStages, so that its output can be subtracted from the full shifter's to show where the two
 * differ. The tests share no shifter or signal.
 */
#include "core/audio/spectral/shifter/flush_subnormals.h"
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"
#include "core/audio/spectral/spectral_constants.h"
#include "spectral_test_support.h"

#include <QTest>

#include <cmath>

namespace test_spectral_pitch_shifter {

using namespace zolv::audio;

namespace {

using spectral_test::Stereo;

// One frame in, one frame out per call, as both owners drive the shifter.
Stereo run(SpectralPitchShifter &shifter, const Stereo &input)
{
    // The left channel's length sets the frame count and indexes the right channel too, so both
    // must be equally long.
    const std::size_t frames = input[0].size();
    Stereo output{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t t = 0; t < frames; ++t) {
        const float *in[2] = {&input[0][t], &input[1][t]};
        float *out[2] = {&output[0][t], &output[1][t]};
        // Output goes to its own vectors, so the input is still intact when a test compares the
        // two afterwards.
        shifter.process(in, 1, out, 1);
    }
    return output;
}

Stereo sine(double frequencyHz, double sampleRate, std::size_t frames, double amplitude = 0.5)
{
    Stereo signal{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t t = 0; t < frames; ++t) {
        signal[0][t] = float(spectral_test::sineAt(frequencyHz, sampleRate, t, amplitude));
        // The right channel is the same tone at half the level, 0.25 against 0.5 by default, so
        // the channels are in phase but not equal.
        signal[1][t] = float(0.5 * spectral_test::sineAt(frequencyHz, sampleRate, t, amplitude));
    }
    return signal;
}

// The sum is neither windowed nor divided by the count, so results compare only between stretches
// of equal length. The work grows with count times the number of bins.
double bandPower(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                 double lowFraction, double highFraction)
{
    // Power between two fractions of the sample rate, by a direct transform of the stretch.
    double power = 0.0;
    // Both limits round inwards and are inclusive. For 230 to 270 Hz at 48 kHz and 8192 frames
    // they fall at 39.25 and 46.08, so bins 40 to 46 are summed.
    const std::size_t first = std::size_t(std::ceil(lowFraction * double(count)));
    const std::size_t last = std::size_t(std::floor(highFraction * double(count)));
    for (std::size_t k = first; k <= last; ++k) {
        std::complex<double> sum = 0.0;
        // The product k * n is reduced modulo count before it becomes an angle: whole turns change
        // nothing, and the small remainder keeps the angle precise late in the stretch.
        for (std::size_t n = 0; n < count; ++n)
            sum += double(signal[begin + n])
                   * std::polar(1.0, -2.0 * std::numbers::pi * double((k * n) % count) / double(count));
        power += std::norm(sum);
    }
    return power;
}

// The constructor gets 1, the number that SpectralPathAlone also gives its generator. A test
// comparing the two needs both to start from the same random draws.
SpectralPitchShifter makeShifter(int frameLength, int hop)
{
    SpectralPitchShifter shifter(1);
    shifter.configure(2, frameLength, hop);
    return shifter;
}

// The shifter's spectral path alone, from the engine and the stages, driven as a shifter fed one
// frame at a time at a constant ratio: a fresh spectrum every hop, the previous one analysed
// afresh on the first block, and each block's output rows synthesised as they are.
class SpectralPathAlone {
public:
    SpectralPathAlone(int frameLength, int hop, const ShiftSettings &settings) : m_settings(settings), m_random(1)
    {
        // The engine must be configured first, since the stages below take their band count,
        // transform length and lobe width from it. The last argument leaves room for one frame
        // more than the hop.
        m_engine.configure(2, 2, std::size_t(frameLength), std::size_t(hop) + 1);
        m_engine.setWindow(std::size_t(hop));
        m_engine.reset(spectral::kShifterPrefillWeight);
        m_stages.configure(2, int(m_engine.bands()), int(m_engine.fftLength()), hop,
                           spectral::kLobeShareOfResolution * float(m_engine.resolutionBands()));
    }

    // Reproduces the timing of a shifter fed single frames: a block whenever a hop has passed,
    // then one frame out and one frame in.
    Stereo run(const Stereo &input)
    {
        const std::size_t frames = input[0].size();
        const std::size_t hop = m_engine.hop();
        Stereo output{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t t = 0; t < frames; ++t) {
            // The block runs before frame t is written, so it sees input up to frame t - 1. With a
            // hop of 48 the blocks fall at 0, 48, 96 and so on, and the one at 0 sees none of the
            // signal.
            if (t % hop == 0)
                block(t == 0);
            for (std::size_t c = 0; c < 2; ++c) {
                output[c][t] = m_engine.readOutput(c);
                m_engine.writeInput(c, &input[c][t], 1);
            }
            // The positions are shared by the channels, so they move on after both channels have
            // been read and written. Moving them inside the channel loop would put the right
            // channel a frame off.
            m_engine.advanceOutput(1);
            m_engine.moveInput(1);
        }
        return output;
    }

private:
    // One spectral block. The order matters: peaks need the tracked energies, the source map needs
    // the peaks, and the forecast and prediction read the input through the finished map.
    void block(bool first)
    {
        // This has to be a named object: it lives until the block returns and so covers the stages
        // and the synthesis. An unnamed temporary would end on this line.
        const FlushSubnormals flush;
        // Either a formant shift or compensation turns the formant work on. The flag must reach
        // the energy tracking, the formant stage and the forecast alike, because the forecast
        // divides by different terms once the energies have been re-weighted.
        const bool formants = m_settings.formantRatio != 1.0f || m_settings.formantCompensation;
        for (int c = 0; c < 2; ++c) {
            // The first block has no earlier spectrum to measure phase changes against, so one is
            // analysed from the input a hop earlier. Later blocks find it in the rows kept at the
            // end of the block before.
            if (first)
                m_engine.analysisStep(std::size_t(c), m_engine.hop(), m_stages.previousReal(c),
                                      m_stages.previousImaginary(c));
            m_engine.analysisStep(std::size_t(c), 0, m_stages.inputReal(c), m_stages.inputImaginary(c));
        }
        m_stages.rotate();
        // Passing the settings lets the formant envelope be built along with the energy smoothing;
        // a null pointer leaves the envelope out.
        m_stages.trackEnergy(true, formants ? &m_settings : nullptr);
        m_stages.collectPeaks(m_settings);
        m_stages.buildSourceMap();
        // Runs after the peaks are collected, since it holds one gain over the lobe around a peak,
        // and before the forecast, which reads the re-weighted energies.
        if (formants)
            m_stages.formantStage(m_settings);
        m_stages.locateSources();
        m_stages.forecast(formants);
        // The first block follows an advance of one frame.
        m_stages.predict(first ? float(m_engine.hop()) : 1.0f, m_random);
        // The prediction still reads the input rows, so they become the previous ones only after
        // it.
        m_stages.keepInputAsPrevious();
        for (int c = 0; c < 2; ++c)
            m_engine.synthesisStep(std::size_t(c), m_stages.outputReal(c), m_stages.outputImaginary(c));
    }

    ShiftSettings m_settings;
    StftEngine m_engine;
    ShiftStages m_stages;
    // Runs on from block to block. Steps are drawn at random when the stretch is above 2, as on
    // the first block, which passes the whole hop; later blocks pass 1.
    std::mt19937 m_random;
};

// Power of a stretch (Hann window) between two frequencies in cycles per sample.
double windowedPower(const std::vector<float> &signal, std::size_t begin, std::size_t count, double low,
                     double high)
{
    std::vector<spectral_test::ComplexDouble> spectrum(count, 0.0);
    // The window keeps strong low partials from leaking into the upper band, where the caller
    // looks for differences eight orders of magnitude down. The half-sample offset makes it
    // symmetric over the stretch.
    for (std::size_t n = 0; n < count; ++n)
        spectrum[n] = double(signal[begin + n])
                      * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(n) + 0.5) / double(count)));
    spectral_test::fftInPlace(spectrum);
    double power = 0.0;
    // The constant term and the bin at half the sample rate are left out. The lower limit is
    // inclusive and the upper exclusive, so neighbouring ranges do not count a bin twice.
    for (std::size_t k = 1; k < count / 2; ++k) {
        const double frequency = double(k) / double(count);
        if (frequency >= low && frequency < high)
            power += std::norm(spectrum[k]);
    }
    return power;
}

} // namespace

class TestSpectralPitchShifter : public QObject {
    Q_OBJECT

private slots:
    void geometry_data()
    {
        QTest::addColumn<int>("frameLength");
        QTest::addColumn<int>("hop");
        QTest::addColumn<int>("fftLength");
        // The frames last about 28 or 32 ms and the hop about 1 ms. The transform is at least as
        // long as the frame: 1235 grows to 1280, while 1536 stays as it is.
        QTest::newRow("transform 48 kHz") << 1344 << 48 << 1536;
        QTest::newRow("changer 48 kHz") << 1536 << 48 << 1536;
        QTest::newRow("transform 44.1 kHz") << 1235 << 44 << 1280;
        QTest::newRow("changer 44.1 kHz") << 1411 << 44 << 1536;
    }

    void geometry()
    {
        QFETCH(int, frameLength);
        QFETCH(int, hop);
        QFETCH(int, fftLength);
        SpectralPitchShifter shifter = makeShifter(frameLength, hop);
        QCOMPARE(shifter.frameLength(), frameLength);
        QCOMPARE(shifter.hopLength(), hop);
        QCOMPARE(shifter.fftLength(), fftLength);
        QCOMPARE(shifter.bands(), fftLength / 2);
        // How the delay splits between input and output is left open; their sum must be one frame
        // length, the delay that the unit-ratio test measures.
        QCOMPARE(shifter.inputLatency() + shifter.outputLatency(), frameLength);
    }

    void unitRatioReproducesInputDelayed_data()
    {
        QTest::addColumn<int>("frameLength");
        QTest::addColumn<int>("hop");
        QTest::addColumn<double>("sampleRate");
        QTest::newRow("48 kHz") << 1344 << 48 << 48000.0;
        QTest::newRow("44.1 kHz") << 1235 << 44 << 44100.0;
    }

    void unitRatioReproducesInputDelayed()
    {
        QFETCH(int, frameLength);
        QFETCH(int, hop);
        QFETCH(double, sampleRate);
        SpectralPitchShifter shifter = makeShifter(frameLength, hop);
        const std::size_t frames = std::size_t(sampleRate / 2);
        // Different seeds give the channels unrelated noise, so swapped or mixed channels would
        // show as a mismatch.
        const Stereo input{spectral_test::noise(frames, 31, 0.5f), spectral_test::noise(frames, 32, 0.5f)};
        const Stereo output = run(shifter, input);
        // Output frame k is the resynthesised input frame k - frameLength.
        for (std::size_t c = 0; c < 2; ++c) {
            // The first two frame lengths, 2688 of 24000 frames at 48 kHz, go unchecked. Starting
            // there also keeps the unsigned index t - frameLength from wrapping.
            for (std::size_t t = 2 * std::size_t(frameLength); t < frames; ++t) {
                const float expected = input[c][t - std::size_t(frameLength)];
                QVERIFY2(std::abs(output[c][t] - expected) < 5e-5f,
                         qPrintable(QStringLiteral("c=%1 t=%2: %3 vs %4").arg(c).arg(t).arg(output[c][t]).arg(expected)));
            }
        }
    }

    void octaveUpDoublesFrequency_data()
    {
        QTest::addColumn<int>("frameLength");
        QTest::addColumn<int>("hop");
        QTest::addColumn<double>("sampleRate");
        QTest::addColumn<double>("inputHz");
        QTest::newRow("48 kHz 440 Hz") << 1344 << 48 << 48000.0 << 440.0;
        QTest::newRow("44.1 kHz 300 Hz") << 1235 << 44 << 44100.0 << 300.0;
        QTest::newRow("changer 48 kHz 250 Hz") << 1536 << 48 << 48000.0 << 250.0;
    }

    void octaveUpDoublesFrequency()
    {
        QFETCH(int, frameLength);
        QFETCH(int, hop);
        QFETCH(double, sampleRate);
        QFETCH(double, inputHz);
        SpectralPitchShifter shifter = makeShifter(frameLength, hop);
        shifter.pitchRatio = 2.0f;
        const std::size_t frames = std::size_t(sampleRate * 0.75);
        const Stereo output = run(shifter, sine(inputHz, sampleRate, frames));
        const std::size_t count = 8192;
        // The search runs from 1.5 to 2.5 times the input frequency, 660 to 1100 Hz for 440 Hz. An
        // unshifted tone lies outside it and cannot be taken for the octave.
        const double measured =
            spectral_test::dominantFrequency(output[0], frames - count, count, sampleRate, inputHz * 1.5,
                                             inputHz * 2.5, 0.25);
        QVERIFY2(std::abs(measured - 2.0 * inputHz) <= 1.0, qPrintable(QString::number(measured)));
        // Little energy is left at the original frequency.
        const double atInput = bandPower(output[0], frames - count, count, (inputHz - 20) / sampleRate,
                                         (inputHz + 20) / sampleRate);
        const double atOctave = bandPower(output[0], frames - count, count,
                                          (2 * inputHz - 20) / sampleRate, (2 * inputHz + 20) / sampleRate);
        // The tone must be at least 30 dB weaker at its old frequency than at the octave.
        QVERIFY(atInput < 1e-3 * atOctave);
    }

    // A low voice (eight partials at 110 Hz) that gives way to noise, shifted an octave down with
    // formants kept: once the voice has left the analysis, no resynthesised partial stays on. The
    // output's power at the shifted voice's harmonics is that of the same noise shifted alone,
    // within a factor of four.
    void lowVoiceGivesWayToNoise()
    {
        constexpr double kRate = 48000.0;
        const std::size_t voiced = std::size_t(0.3 * kRate);
        const std::size_t frames = std::size_t(0.6 * kRate);
        const std::vector<float> noise = spectral_test::noise(frames, 9, 0.3f);
        Stereo voiceThenNoise{std::vector<float>(frames), std::vector<float>(frames)};
        Stereo noiseAlone{noise, noise};
        for (std::size_t t = 0; t < frames; ++t) {
            double sum = 0.0;
            for (int k = 1; k <= 8; ++k)
                sum += spectral_test::sineAt(110.0 * k, kRate, t, 0.3 / k);
            // From the switch at 14400 frames on, both inputs hold the same noise samples. The
            // measured stretch starts at 24000, about seven frame lengths later, so a remaining
            // difference comes from what the shifter kept of the voice.
            voiceThenNoise[0][t] = voiceThenNoise[1][t] = t < voiced ? float(sum) : noise[t];
        }
        // Each call builds a fresh shifter, so the second signal does not inherit anything from
        // the first.
        auto harmonicPower = [&](const Stereo &input) {
            SpectralPitchShifter shifter = makeShifter(1344, 48);
            shifter.pitchRatio = 0.5f;
            shifter.formantCompensation = true;
            const Stereo output = run(shifter, input);
            const std::size_t count = 4800; // the last 0.1 s; 55 Hz harmonics lie on its bins
            double power = 0.0;
            for (int k = 1; k <= 16; ++k) {
                const double bin = 55.0 * k * double(count) / kRate;
                power += bandPower(output[0], frames - count, count, (bin - 0.5) / double(count),
                                   (bin + 0.5) / double(count));
            }
            return power;
        };
        const double afterVoice = harmonicPower(voiceThenNoise);
        const double noiseOnly = harmonicPower(noiseAlone);
        // Checked in both directions: a lingering partial raises the first power, while an output
        // that fell away after the voice lowers it. Two silent outputs fail as well, since zero is
        // not below zero.
        QVERIFY2(afterVoice < 4.0 * noiseOnly && noiseOnly < 4.0 * afterVoice,
                 qPrintable(QStringLiteral("%1 against %2").arg(afterVoice).arg(noiseOnly)));
    }

    // A low voice rich in partials, shifted with the low band resynthesised. The resynthesis takes
    // the bands below the crossover for the synthesis only; the spectral path's outputs, from which
    // the next block predicts its phases, stay its own. So above the crossover (past the synthesis
    // window's spread) the output is the spectral path's alone, block after block, while below it
    // the resynthesis has replaced it.
    void lowVoiceLeavesSpectralPathAboveCrossover_data()
    {
        QTest::addColumn<int>("frameLength");
        QTest::addColumn<int>("hop");
        QTest::addColumn<double>("sampleRate");
        QTest::addColumn<double>("voiceHz");
        QTest::addColumn<float>("pitchRatio");
        QTest::addColumn<bool>("formantCompensation");
        QTest::newRow("transform 48 kHz 110 Hz octave down, formants")
            << 1344 << 48 << 48000.0 << 110.0 << 0.5f << true;
        QTest::newRow("changer 48 kHz 150 Hz fifth up") << 1536 << 48 << 48000.0 << 150.0 << 1.4983f << false;
        QTest::newRow("transform 44.1 kHz 220 Hz third up, formants")
            << 1235 << 44 << 44100.0 << 220.0 << 1.2599f << true;
    }

    void lowVoiceLeavesSpectralPathAboveCrossover()
    {
        QFETCH(int, frameLength);
        QFETCH(int, hop);
        QFETCH(double, sampleRate);
        QFETCH(double, voiceHz);
        QFETCH(float, pitchRatio);
        QFETCH(bool, formantCompensation);
        const std::size_t frames = std::size_t(0.4 * sampleRate);
        Stereo input{std::vector<float>(frames), std::vector<float>(frames)};
        // Partials up to a quarter of the rate, falling as 1/k: well above the crossover too.
        const int partials = int(0.25 * sampleRate / voiceHz);
        // The partials are summed once and scaled for the two channels, so the left is the louder
        // one throughout.
        for (std::size_t t = 0; t < frames; ++t) {
            double sum = 0.0;
            for (int k = 1; k <= partials; ++k)
                sum += spectral_test::sineAt(voiceHz * k, sampleRate, t, 0.3 / k);
            input[0][t] = float(sum);
            input[1][t] = float(0.6 * sum);
        }
        SpectralPitchShifter shifter = makeShifter(frameLength, hop);
        shifter.pitchRatio = pitchRatio;
        shifter.formantCompensation = formantCompensation;
        const Stereo output = run(shifter, input);
        // The same pitch ratio, compensation and block timing as the full shifter, so the two
        // outputs line up sample by sample and can be subtracted.
        SpectralPathAlone path(frameLength, hop, ShiftSettings{pitchRatio, 0.5f, formantCompensation});
        const Stereo alone = path.run(input);

        const double crossover = double(spectral::kResynthesisTop);
        // Eight bins of the transform, in cycles per sample: 8 / 1536 is about 0.0052, or 250 Hz
        // at 48 kHz.
        const double spread = 8.0 / double(shifter.fftLength());
        // The last stretch, long after the resynthesis has faded in.
        const std::size_t count = 8192;
        const std::size_t begin = frames - count;
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<float> difference(frames);
            for (std::size_t t = 0; t < frames; ++t)
                difference[t] = output[c][t] - alone[c][t];
            const double above = windowedPower(alone[c], begin, count, crossover + spread, 0.5);
            const double changedAbove = windowedPower(difference, begin, count, crossover + spread, 0.5);
            const double below = windowedPower(alone[c], begin, count, 0.0, crossover);
            const double changedBelow = windowedPower(difference, begin, count, 0.0, crossover);
            // Above the crossover the difference has to stay 80 dB under the spectral path's own
            // power.
            QVERIFY2(changedAbove < 1e-8 * above,
                     qPrintable(QStringLiteral("channel %1: %2 of %3").arg(c).arg(changedAbove).arg(above)));
            // The counterpart to the check above: at least a hundredth of the power below the
            // crossover must have changed. Without it, a shifter whose resynthesis did not run
            // would pass.
            QVERIFY2(changedBelow > 1e-2 * below,
                     qPrintable(QStringLiteral("channel %1: %2 of %3").arg(c).arg(changedBelow).arg(below)));
        }
    }

    void formantShiftDownEmptiesTopBands()
    {
        SpectralPitchShifter shifter = makeShifter(1344, 48);
        // Ratio and inverse are separate fields that have to be set as a pair; here 0.5 goes with
        // 2.
        shifter.formantRatio = 0.5f;
        shifter.formantRatioInverse = 2.0f;
        const std::size_t frames = 24000;
        const Stereo input{spectral_test::noise(frames, 4, 0.3f), spectral_test::noise(frames, 5, 0.3f)};
        const Stereo output = run(shifter, input);
        const std::size_t count = 4096;
        // Halving the formants moves the top of the spectrum from 0.5 to 0.25 of the sample rate.
        // The two ranges stay clear of that edge on either side.
        const double low = bandPower(output[0], frames - count, count, 0.02, 0.2);
        const double high = bandPower(output[0], frames - count, count, 0.3, 0.5);
        const double inputHigh = bandPower(input[0], frames - count, count, 0.3, 0.5);
        QVERIFY(high < 1e-3 * low);
        QVERIFY(high < 1e-3 * inputHigh);
    }

    void deterministicFromSeed()
    {
        const std::size_t frames = 9000;
        const Stereo input{spectral_test::noise(frames, 8, 0.4f), spectral_test::noise(frames, 9, 0.4f)};
        Stereo outputs[2];
        // A new shifter per pass starts the random draws over. Running one shifter twice would
        // carry its state into the second pass.
        for (Stereo &output : outputs) {
            SpectralPitchShifter shifter = makeShifter(1344, 48);
            shifter.pitchRatio = 1.5f;
            shifter.formantCompensation = true;
            output = run(shifter, input);
        }
        // Vectors compare element by element without tolerance, so a single differing sample fails
        // the test.
        QCOMPARE(outputs[0][0], outputs[1][0]);
        QCOMPARE(outputs[0][1], outputs[1][1]);
        // The comparison above would accept equal infinities, so finite values are checked
        // separately.
        for (float sample : outputs[0][0])
            QVERIFY(std::isfinite(sample));
    }

    void silenceBypassStartsAfterTwoFrameLengths()
    {
        constexpr int frameLength = 1344;
        SpectralPitchShifter shifter = makeShifter(frameLength, 48);
        shifter.pitchRatio = 1.25f;
        const std::size_t loudFrames = 3000;
        const std::size_t silentFrames = 2 * frameLength + 500;
        // The tone fills the whole length at first; the loop below overwrites its tail, which ends
        // 500 frames after the bypass is due.
        Stereo input = sine(300.0, 48000.0, loudFrames + silentFrames);
        // Below the threshold: each call carries 2 × (7e-9)² of energy at most.
        for (std::size_t t = loudFrames; t < input[0].size(); ++t) {
            // The tail is faint but not zero, so passing the input through can be told from
            // putting out silence. The right channel is its negative.
            input[0][t] = 1e-9f * float(1 + (t % 7));
            input[1][t] = -input[0][t];
        }
        const Stereo output = run(shifter, input);
        // 3000 + 2688 = 5688, the first frame expected to come out untouched.
        const std::size_t bypassFrom = loudFrames + 2 * frameLength;
        // The last processed silent frame still carries the delayed, processed stream.
        QVERIFY(output[0][bypassFrom - 1] != input[0][bypassFrom - 1]);
        // 1244 frames into the silence the output still carries the tone from a frame length
        // earlier, so the bypass has not cut it off.
        QVERIFY(std::abs(output[0][loudFrames + frameLength - 100]) > 1e-3f);
        for (std::size_t t = bypassFrom; t < input[0].size(); ++t) {
            QVERIFY(output[0][t] == input[0][t]);
            QVERIFY(output[1][t] == input[1][t]);
        }
    }

    void energyAtThresholdCountsAsLoud()
    {
        // A stereo frame whose energy is exactly the threshold in single precision.
        const float left = 2e-8f;
        float right = std::sqrt(1e-15f - left * left);
        // The square root may land a few floats off, so the search backs up 100 floats and then
        // climbs at most 200. It stops at the first value whose energy rounds to the threshold, so
        // the next float down gives less.
        for (int i = 0; i < 100; ++i)
            right = std::nextafter(right, 0.0f);
        for (int i = 0; i < 200 && left * left + right * right != 1e-15f; ++i)
            right = std::nextafter(right, 1.0f);
        QVERIFY(left * left + right * right == 1e-15f);

        // Signs vary so that a delayed stream and a passed-through one differ.
        const std::size_t frames = 400;
        auto pattern = [frames](float leftMagnitude, float rightMagnitude) {
            Stereo values{std::vector<float>(frames), std::vector<float>(frames)};
            for (std::size_t t = 0; t < frames; ++t) {
                // The signs repeat every five frames as minus, plus, plus, minus, plus. Delayed by
                // 64 frames, four places in five carry the opposite sign.
                const float sign = (t * 7) % 5 < 2 ? -1.0f : 1.0f;
                values[0][t] = sign * leftMagnitude;
                values[1][t] = sign * rightMagnitude;
            }
            return values;
        };
        // The small frame of 64 brings the bypass point down to frame 128, well inside the 400
        // frames.
        auto runShort = [](const Stereo &input) {
            SpectralPitchShifter shifter = makeShifter(64, 2);
            return run(shifter, input);
        };

        const Stereo loud = pattern(left, right);
        const Stereo loudOutput = runShort(loud);
        int differing = 0;
        // Opposite signs differ by about twice the magnitude, so half of it separates a delayed
        // sample from a passed one. Counting mismatches allows for the places where the signs
        // agree.
        for (std::size_t t = 128; t < frames; ++t)
            differing += std::abs(loudOutput[1][t] - loud[1][t]) > 0.5f * right ? 1 : 0;
        QVERIFY(differing > 50);

        // Just below: silent, so from 2 × 64 frames on the input passes through.
        const Stereo quiet = pattern(left, std::nextafter(right, 0.0f));
        const Stereo quietOutput = runShort(quiet);
        // Frame 127 is the last one processed, which together with the loop below pins the switch
        // to exactly frame 128.
        QVERIFY(quietOutput[1][127] != quiet[1][127]);
        for (std::size_t t = 128; t < frames; ++t) {
            QVERIFY(quietOutput[0][t] == quiet[0][t]);
            QVERIFY(quietOutput[1][t] == quiet[1][t]);
        }
    }
};

} // namespace test_spectral_pitch_shifter

// Runs the tests without creating an application object. The include after it brings in the
// generated code that a Q_OBJECT class defined in a source file needs.
QTEST_APPLESS_MAIN(test_spectral_pitch_shifter::TestSpectralPitchShifter)
#include "test_spectral_pitch_shifter.moc"
