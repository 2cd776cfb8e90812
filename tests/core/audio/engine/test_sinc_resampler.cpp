/*
 * Checks a stereo resampler that pulls input frames from a callable and filters them with a table
 * of tap rows, one row per phase. A state is initialised for two rates and then run in blocks;
 * phase and history carry over between calls until the source runs dry or the state is reset. The
 * cases cover gain, frame counts, delay and alias suppression, and one recomputes each output in
 * double from the table. The rest check block size, reset and allocations.
 */
#include "core/audio/engine/rings/sinc_resampler.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_sinc_resampler {

using namespace zolv::engine;

namespace {

// A source that yields the given interleaved frames, then runs dry.
struct VectorSource {
    // Held by reference, so the vector must outlive the source.
    const std::vector<float> &samples;
    // Counts frames, not samples, so tests can read from it how much input the converter has
    // taken.
    std::size_t next = 0;

    bool operator()(float &left, float &right)
    {
        // When dry it returns false and leaves left and right untouched, and further calls keep
        // returning false.
        if (2 * next >= samples.size())
            return false;
        left = samples[2 * next];
        right = samples[2 * next + 1];
        ++next;
        return true;
    }
};

std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const float value = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(n) / rate));
        samples[2 * n] = value;
        // The right channel is the negated left one, so swapped or duplicated channels show up as
        // errors.
        samples[2 * n + 1] = -value;
    }
    return samples;
}

std::unique_ptr<SincResampler> makeResampler(std::uint32_t inRate, std::uint32_t outRate)
{
    auto state = std::make_unique<SincResampler>();
    // Initialisation builds the tap table and sets the step, so it has to come before any run.
    initSincResampler(*state, inRate, outRate);
    return state;
}

// Converts everything the source holds, in calls of `chunk` frames.
std::vector<float> convertAll(SincResampler &state, const std::vector<float> &input, std::uint64_t chunk)
{
    VectorSource source{input};
    std::vector<float> output;
    // Reused for every call, so only the first 2 * produced samples are valid each time. The chunk
    // must be above 0: with 0 the exit test below could never be true.
    std::vector<float> block(2 * chunk);
    for (;;) {
        const std::uint64_t produced = runSincResampler(state, source, block.data(), chunk, 1.0);
        output.insert(output.end(), block.begin(), block.begin() + std::ptrdiff_t(2 * produced));
        // A short block means that the source is dry. If the output ends exactly on a block
        // boundary, one more call produces 0 frames and ends the loop.
        if (produced < chunk)
            return output;
    }
}

} // namespace

class TestSincResampler : public QObject
{
    Q_OBJECT

private slots:
    void everyRowHasUnitGain()
    {
        for (const auto &[in, out] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}, std::pair{48000u, 48000u}}) {
            auto state = makeResampler(in, out);
            for (const auto &row : state->taps) {
                double sum = 0.0;
                for (float tap : row)
                    sum += tap;
                // Taps that add up to 1 leave a constant signal at its level. If rows differed in
                // their sum, the gain would vary with the phase.
                QVERIFY(std::fabs(sum - 1.0) < 1e-5);
            }
            QCOMPARE(state->step, double(in) / double(out));
        }
    }

    void a441To48ConverterGivesExactly4800FramesFrom4410()
    {
        auto state = makeResampler(44100, 48000);
        QCOMPARE(state->step, 0.91875);
        const std::vector<float> input = sine(1000.0, 44100.0, 4410, 0.2);
        // The block is larger than the expected output, so the end comes from the source running
        // dry. Output 4799 lies 4409.08 input frames past the first and needs all 4410; output
        // 4800 would need one more.
        const std::vector<float> output = convertAll(*state, input, 4800 + 100);
        QCOMPARE(output.size() / 2, std::size_t(4800));
        // The prediction must agree with the real run. Its limit of 10000 is high enough not to
        // cut the answer.
        QCOMPARE(sincOutputFramesFrom(*makeResampler(44100, 48000), 4410, 10000, 1.0), std::uint64_t(4800));
    }

    void aConvertedSineIsTheSameSineDelayed()
    {
        auto state = makeResampler(44100, 48000);
        const std::vector<float> output = convertAll(*state, sine(1000.0, 44100.0, 4410, 0.2), 4800);
        double squaredError = 0.0;
        std::size_t counted = 0;
        // Skips the start, where the 64-tap history still contains silence from before the first
        // input. It fills after about 70 outputs at this step.
        for (std::size_t n = 128; n < output.size() / 2; ++n) {
            // The filter delays by 32 input frames, so the shift is measured at the input rate of
            // 44100 and not at 48000.
            const double t = double(n) / 48000.0 - 32.0 / 44100.0;
            const double expected = 0.2 * std::sin(2.0 * std::numbers::pi * 1000.0 * t);
            // The right channel is inverted, so adding the expected value gives its error.
            squaredError += std::pow(output[2 * n] - expected, 2) + std::pow(output[2 * n + 1] + expected, 2);
            counted += 2;
        }
        const double rms = std::sqrt(squaredError / double(counted));
        qInfo("RMS error %.6f", rms);
        QVERIFY(rms <= 0.002);
    }

    void aToneAboveTheNewNyquistIsSuppressed()
    {
        auto state = makeResampler(48000, 44100);
        // The new Nyquist limit is 22050 Hz, so a 23000 Hz tone would fold back to 21100 Hz. The
        // input has an RMS of about 0.141, and the limit of 0.01 below asks for roughly 23 dB of
        // suppression.
        const std::vector<float> output = convertAll(*state, sine(23000.0, 48000.0, 4800, 0.2), 4410);
        double squared = 0.0;
        std::size_t counted = 0;
        for (std::size_t n = 128; n < output.size() / 2; ++n, counted += 2)
            squared += double(output[2 * n]) * output[2 * n] + double(output[2 * n + 1]) * output[2 * n + 1];
        const double rms = std::sqrt(squared / double(counted));
        qInfo("alias RMS %.6f", rms);
        QVERIFY(rms <= 0.01);
    }

    void equalRatesDelayByThirtyTwoFramesAndFilter()
    {
        auto state = makeResampler(48000, 48000);
        std::vector<float> impulse(2 * 128, 0.0f);
        impulse[0] = 1.0f;
        impulse[1] = 1.0f;
        // Equal rates are not a bypass: the impulse still runs through the filter and comes out
        // spread and 32 frames late.
        const std::vector<float> output = convertAll(*state, impulse, 128);
        QCOMPARE(output.size() / 2, std::size_t(128));
        std::size_t peakAt = 0;
        for (std::size_t n = 0; n < 128; ++n) {
            if (std::fabs(output[2 * n]) > std::fabs(output[2 * peakAt]))
                peakAt = n;
        }
        QCOMPARE(peakAt, std::size_t(32));
        QVERIFY(output[2 * 32] < 1.0f);               // band-limited: not a single sample
        QVERIFY(std::fabs(output[2 * 33]) > 1e-3f);   // the neighbours carry energy
        QCOMPARE(output[2 * 32], output[2 * 32 + 1]); // both channels alike
    }

    void everyOutputIsTheTableAppliedToTheLastSixtyFourInputs_data()
    {
        QTest::addColumn<uint>("inRate");
        QTest::addColumn<uint>("outRate");
        QTest::addColumn<double>("ratio");
        QTest::newRow("44.1 to 48 kHz") << 44100u << 48000u << 1.0;
        QTest::newRow("48 to 44.1 kHz") << 48000u << 44100u << 1.0;
        // The ratio multiplies the step, so 0.9987 takes slightly less than one input frame per
        // output and the next row slightly more.
        QTest::newRow("48 kHz drifting slow") << 48000u << 48000u << 0.9987;
        QTest::newRow("48 kHz drifting fast") << 48000u << 48000u << 1.0013;
    }

    // Each output frame against the interpolated table row applied to the input frames it lies
    // behind, in double, the inputs kept apart from the converter: every history position, phase
    // and both channels (different signals), across many wraps of the history.
    void everyOutputIsTheTableAppliedToTheLastSixtyFourInputs()
    {
        QFETCH(uint, inRate);
        QFETCH(uint, outRate);
        QFETCH(double, ratio);
        auto state = makeResampler(inRate, outRate);
        // Even the fastest row takes only about 870 frames for 800 outputs, so the source never
        // runs dry and each call must return 1.
        std::vector<float> input(2 * 1000);
        std::uint32_t noise = 12345;
        for (float &sample : input) {
            // Unsigned overflow wraps by definition, so the sequence is the same on every run. The
            // upper 24 bits are scaled to values from -0.5 up to just below 0.5.
            noise = noise * 1664525u + 1013904223u;
            sample = float(noise >> 8) / float(1u << 24) - 0.5f;
        }
        VectorSource source{input};
        double phase = 1.0;
        std::size_t taken = 0;
        double worst = 0.0;
        for (int n = 0; n < 800; ++n) {
            // Mirrors the converter's intake: a frame is taken whenever the phase reaches the
            // limit, and the starting phase of 1.0 forces one before the first output. The max()
            // keeps the phase, and with it the row index, from going negative.
            while (phase >= kSincPhaseLimit) {
                ++taken;
                phase = std::max(phase - 1.0, 0.0);
            }
            float out[2] = {};
            QCOMPARE(runSincResampler(*state, source, out, 1, ratio), std::uint64_t(1));
            // Also pins when input is taken: one frame too early or too late fails here, before
            // any sample is compared.
            QCOMPARE(source.next, taken);
            const double scaled = phase * kSincPhases;
            // Interpolation reads this row and the next, so the clamp stops at kSincPhases - 1 and
            // the table needs one row beyond that.
            const int row = std::clamp(int(scaled), 0, kSincPhases - 1);
            const double fraction = double(float(scaled - row));
            for (int channel = 0; channel < 2; ++channel) {
                double expected = 0.0;
                // Tap 0 belongs to the newest frame and higher taps to older ones. Before 64
                // frames have been taken the older places count as silence, so the sum stops at
                // taken.
                for (int j = 0; j < kSincTaps && std::size_t(j) < taken; ++j) {
                    const double coefficient = double(state->taps[row][j])
                        + fraction * (double(state->taps[row + 1][j]) - double(state->taps[row][j]));
                    expected += coefficient * double(input[2 * (taken - 1 - std::size_t(j)) + std::size_t(channel)]);
                }
                worst = std::max(worst, std::fabs(double(out[channel]) - expected));
            }
            // Advanced after the output, so the first one uses the starting phase.
            phase += state->step * ratio;
        }
        QVERIFY2(worst < 2e-6, qPrintable(QString::number(worst)));
    }

    void aFreshConverterNeedsOneFrameAndKeepsItsPhaseWhenDry()
    {
        auto state = makeResampler(44100, 48000);
        const std::vector<float> none;
        VectorSource empty{none};
        float out[2] = {};
        // With no input nothing is produced and the phase stays at 1.0, so the converter still
        // owes itself a first frame. The next call then takes exactly one frame for one output.
        QCOMPARE(runSincResampler(*state, empty, out, 16, 1.0), std::uint64_t(0));
        QCOMPARE(state->phase, 1.0);
        const std::vector<float> one = {0.5f, 0.5f};
        VectorSource single{one};
        QCOMPARE(runSincResampler(*state, single, out, 1, 1.0), std::uint64_t(1));
        QCOMPARE(single.next, std::size_t(1));
    }

    void blockSizeAndResetChangeNothing()
    {
        const std::vector<float> input = sine(440.0, 44100.0, 3000, 0.5);
        auto whole = makeResampler(44100, 48000);
        const std::vector<float> reference = convertAll(*whole, input, 4096);
        for (std::uint64_t chunk : {1u, 7u, 480u}) {
            auto state = makeResampler(44100, 48000);
            // The vectors are compared exactly, so splitting the work into blocks may not change
            // even the last bit of a sample.
            QCOMPARE(convertAll(*state, input, chunk), reference);
        }
        // Reset, then replay, equals a fresh converter.
        resetSincResampler(*whole);
        QCOMPARE(whole->phase, 1.0);
        QCOMPARE(whole->newest, std::uint64_t(0));
        QCOMPARE(convertAll(*whole, input, 4096), reference);
    }

    void aRatioAboveOneConsumesFasterWithoutAllocating()
    {
        auto state = makeResampler(48000, 48000);
        const std::vector<float> input = sine(1000.0, 48000.0, 2000, 0.5);
        VectorSource source{input};
        std::vector<float> out(2 * 1000);
        // Input and output vectors are allocated beforehand, so the counts cover the conversion
        // alone.
        const auto [allocations, frees] = zolv::testing::countAllocations(
            [&] { runSincResampler(*state, source, out.data(), 1000, 1.002); });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        QCOMPARE(source.next, std::size_t(1001)); // output 999 lies 999 x 1.002 frames past the first
        // With 1002 frames, output 999 still fits, while output 1000 would lie 1002 frames past
        // the first and need a 1003rd.
        QCOMPARE(sincOutputFramesFrom(*makeResampler(48000, 48000), 1002, 5000, 1.002), std::uint64_t(1000));
    }
};

} // namespace test_sinc_resampler

// Generates main() with a QCoreApplication, so no display is needed. The .moc include after it
// supplies the meta-object code, which a Q_OBJECT class defined in a .cpp needs in order to link.
QTEST_GUILESS_MAIN(test_sinc_resampler::TestSincResampler)
#include "test_sinc_resampler.moc"
