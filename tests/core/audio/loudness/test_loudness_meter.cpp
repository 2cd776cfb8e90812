/*
 * Exercises a stereo loudness meter: creation limits, refused input, when each figure becomes
 * valid, signals of known loudness, true peak, reset and heap use. A typical test builds a meter
 * with makeMeter, generates interleaved left/right samples, pushes them in through addFrames or
 * the feed helper, and checks what values() reports. Expected figures come from arithmetic on a
 * sine of known level, from libebur128 run over the same signal, or from a second meter fed the
 * same samples. No meter is shared between tests, so they do not depend on each other's order.
 */
#include "core/audio/loudness/loudness_meter.h"

#include "fixtures/allocation_counter.h"
#include "loudness_signals.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace test_loudness_meter {

using namespace zolv::audio;
using zolv::testing::appendSine;

namespace {

// A meter that comes back together with a nonzero error code is turned into null, so both results
// of create have to agree. The -1 start value also catches a create that succeeds without writing
// the code.
std::unique_ptr<LoudnessMeter> makeMeter(int rate = 48000, std::size_t capacity = 1024)
{
    int error = -1;
    auto meter = LoudnessMeter::create(rate, capacity, &error);
    if (meter && error != 0)
        return nullptr;
    return meter;
}

// Feeds a whole interleaved signal in calls of varying length up to the capacity.
bool feed(LoudnessMeter &meter, const std::vector<float> &signal, std::size_t largest = 1024)
{
    const std::size_t frames = signal.size() / 2;
    std::size_t done = 0, call = 0;
    while (done < frames) {
        // The 1 + ... % largest term lies between 1 and largest, so the loop always advances. With
        // 1024 the calls take 1, 390, 779, then 144 frames and so on, which puts their boundaries
        // at uneven places within the meter's hops; the last call takes what is left. largest must
        // be above zero and within the meter's capacity, or addFrames refuses a block and feed
        // stops with false.
        const std::size_t size = std::min({frames - done, largest, 1 + (call++ * 389) % largest});
        if (!meter.addFrames(signal.data() + 2 * done, size))
            return false;
        done += size;
    }
    return true;
}

struct LibraryFigures {
    double momentary = 0, shortTerm = 0, integrated = 0, range = 0;
};

// The library's own figures for a whole signal, in its exact (list) mode.
LibraryFigures libraryFigures(const std::vector<float> &signal, int rate)
{
    // libebur128 answers a query only if its mode was requested here, so each figure read below
    // needs its flag. The whole signal goes in as one call, unlike in feed, so agreement also
    // shows that the meter does not depend on block size.
    ebur128_state *state =
        ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
    ebur128_add_frames_float(state, signal.data(), signal.size() / 2);
    LibraryFigures f;
    ebur128_loudness_momentary(state, &f.momentary);
    ebur128_loudness_shortterm(state, &f.shortTerm);
    ebur128_loudness_global(state, &f.integrated);
    ebur128_loudness_range(state, &f.range);
    ebur128_destroy(&state);
    return f;
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name ending in
// _data, whose rows QFETCH reads by column name.
class LoudnessMeterTest : public QObject {
    Q_OBJECT

private slots:
    void creationChecks_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("error");
        // The capacity rows sit on the edges: 1 and 65536 frames are accepted, 0 and 65537 give
        // error 2. An unsupported rate gives error 1.
        QTest::newRow("48 kHz") << 48000 << 1024 << 0;
        QTest::newRow("44.1 kHz, one frame") << 44100 << 1 << 0;
        QTest::newRow("96 kHz, 65536 frames") << 96000 << 65536 << 0;
        QTest::newRow("32 kHz") << 32000 << 1024 << 1;
        QTest::newRow("no capacity") << 48000 << 0 << 2;
        QTest::newRow("65537 frames") << 48000 << 65537 << 2;
    }

    void creationChecks()
    {
        QFETCH(int, rate);
        QFETCH(int, capacity);
        QFETCH(int, error);
        int reported = -1;
        const auto meter = LoudnessMeter::create(rate, static_cast<std::size_t>(capacity), &reported);
        QCOMPARE(reported, error);
        QCOMPARE(meter != nullptr, error == 0);
        if (meter) {
            // A hop lasts 10 ms, so 44100 gives 441 frames. Before any input the loudness figures
            // are minus infinity, while range is a plain 0.0.
            QCOMPARE(meter->hopFrames(), static_cast<std::size_t>(rate / 100));
            LoudnessValues values;
            meter->readValues(values);
            QVERIFY(std::isinf(values.momentary) && values.momentary < 0);
            QVERIFY(std::isinf(values.integrated) && !values.integratedValid);
            QCOMPARE(values.range, 0.0);
        }
    }

    void refusedFramesMeasureNothing_data()
    {
        QTest::addColumn<float>("sample");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("8.0") << 8.0f << 64 << true;
        QTest::newRow("-8.0") << -8.0f << 64 << true;
        QTest::newRow("8.0001") << 8.0001f << 64 << false;
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 64 << false;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 64 << false;
        QTest::newRow("above the capacity") << 0.5f << 257 << false;
    }

    void refusedFramesMeasureNothing()
    {
        QFETCH(float, sample);
        QFETCH(int, frames);
        QFETCH(bool, accepted);
        auto meter = makeMeter(48000, 256);
        std::vector<float> block(2 * frames, 0.25f);
        // With 64 frames this is index 127, the right channel of the last frame. A meter that
        // measured while still checking would have counted the 0.25 samples before it, so a
        // refused block has to leave both the frame total and the peak at zero.
        block[2 * (frames - 1) + 1] = sample; // the very last sample decides
        QCOMPARE(meter->addFrames(block.data(), frames), accepted);
        QCOMPARE(meter->values().totalFrames, static_cast<std::uint64_t>(accepted ? frames : 0));
        QCOMPARE(meter->values().samplePeak[1], accepted ? static_cast<double>(std::fabs(sample)) : 0.0);
        // Zero frames are accepted even with a null pointer, but a null pointer with a frame to
        // read is refused.
        QVERIFY(meter->addFrames(nullptr, 0));
        QVERIFY(!meter->addFrames(nullptr, 1));
    }

    // Validity follows complete hops only.
    void hopsDecideValidity()
    {
        auto meter = makeMeter(44100, 1024);
        QCOMPARE(meter->hopFrames(), std::size_t{441});
        std::vector<float> signal;
        appendSine(signal, 3.5, -20.0, 1000.0, 44100);
        const auto feedFrames = [&](std::size_t from, std::size_t count) {
            for (std::size_t done = 0; done < count;) {
                // Pieces of 1000 frames stay below the meter's capacity of 1024.
                const std::size_t size = std::min<std::size_t>(count - done, 1000);
                QVERIFY(meter->addFrames(signal.data() + 2 * (from + done), size));
                done += size;
            }
        };
        // Momentary loudness needs 40 hops of 441 frames, 17640 in all or 400 ms. Stopping one
        // frame short and then adding that single frame pins the change to the exact hop boundary.
        feedFrames(0, 40 * 441 - 1);
        QVERIFY(!meter->values().momentaryValid);
        QVERIFY(std::isinf(meter->values().momentary));
        feedFrames(40 * 441 - 1, 1);
        QVERIFY(meter->values().momentaryValid);
        QVERIFY(std::fabs(meter->values().momentary + 20.0) < 0.1);
        QVERIFY(!meter->values().shortTermValid);
        // Short-term loudness needs 300 hops, or 3 s. This stretch starts after the first 40 hops
        // and ends one frame short of 300 * 441 = 132300.
        feedFrames(40 * 441, 260 * 441 - 1);
        QVERIFY(!meter->values().shortTermValid);
        feedFrames(300 * 441 - 1, 1);
        QVERIFY(meter->values().shortTermValid);
        // The first short-term value already gives the range something to work on, but rangeValid
        // needs far more signal: the tests below find it false after 40 s and true after 63 s.
        QVERIFY(meter->values().rangeHasData);
        QVERIFY(!meter->values().rangeValid);
        QCOMPARE(meter->values().totalFrames, std::uint64_t{300 * 441});
    }

    // EBU Tech 3341: a 1 kHz stereo sine at -23 dBFS reads -23 LUFS everywhere.
    void referenceSineReadsMinus23_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("44.1 kHz") << 44100;
        QTest::newRow("48 kHz") << 48000;
        QTest::newRow("96 kHz") << 96000;
    }

    void referenceSineReadsMinus23()
    {
        QFETCH(int, rate);
        auto meter = makeMeter(rate, 1024);
        std::vector<float> signal;
        appendSine(signal, 20.0, -23.0, 1000.0, rate);
        QVERIFY(feed(*meter, signal));
        const LoudnessValues &v = meter->values();
        QVERIFY2(std::fabs(v.momentary + 23.0) <= 0.1, qPrintable(QString::number(v.momentary)));
        QVERIFY2(std::fabs(v.shortTerm + 23.0) <= 0.1, qPrintable(QString::number(v.shortTerm)));
        QVERIFY2(std::fabs(v.integrated + 23.0) <= 0.1, qPrintable(QString::number(v.integrated)));
        QVERIFY(v.integratedValid && v.momentaryValid && v.shortTermValid);
        QVERIFY(std::fabs(v.maxMomentary - v.momentary) < 0.05);
        // The expected peak is the sine's amplitude, 10^(-23/20) or about 0.0708. The true peak
        // may exceed the sample peak but must not fall below it.
        QVERIFY(std::fabs(v.samplePeak[0] - std::pow(10.0, -23.0 / 20.0)) < 1e-4);
        QVERIFY(v.truePeak[0] >= v.samplePeak[0]);
    }

    // EBU Tech 3342 cases: two levels of 20 s each.
    void loudnessRange_data()
    {
        QTest::addColumn<double>("firstDbfs");
        QTest::addColumn<double>("secondDbfs");
        QTest::addColumn<double>("range");
        QTest::newRow("-20 then -30") << -20.0 << -30.0 << 10.0;
        QTest::newRow("-20 then -15") << -20.0 << -15.0 << 5.0;
        QTest::newRow("-40 then -20") << -40.0 << -20.0 << 20.0;
    }

    void loudnessRange()
    {
        QFETCH(double, firstDbfs);
        QFETCH(double, secondDbfs);
        QFETCH(double, range);
        auto meter = makeMeter(48000, 1024);
        std::vector<float> signal;
        appendSine(signal, 20.0, firstDbfs);
        appendSine(signal, 20.0, secondDbfs);
        QVERIFY(feed(*meter, signal));
        // For two steady levels the range is the distance between them, whichever comes first: -20
        // then -30 gives 10. The tolerance is 1 LU either way.
        QVERIFY2(std::fabs(meter->values().range - range) <= 1.0, qPrintable(QString::number(meter->values().range)));
        QVERIFY(meter->values().rangeHasData);
        QVERIFY(!meter->values().rangeValid); // 40 s < 60 s
    }

    // The meter's own weighting and gating against the library's exact figures.
    void agreesWithTheLibrary_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("seconds");
        QTest::newRow("44.1 kHz") << 44100 << 14;
        QTest::newRow("48 kHz") << 48000 << 63;
        QTest::newRow("96 kHz") << 96000 << 9;
    }

    void agreesWithTheLibrary()
    {
        QFETCH(int, rate);
        QFETCH(int, seconds);
        const auto signal = zolv::testing::varyingNoise(static_cast<std::size_t>(rate) * seconds, rate * 7 / 10);
        auto meter = makeMeter(rate, 2048);
        // feed has to be told about the larger capacity, since its default would never send more
        // than 1024 frames at once.
        QVERIFY(feed(*meter, signal, 2048));
        const LibraryFigures library = libraryFigures(signal, rate);
        const LoudnessValues &v = meter->values();
        QVERIFY2(std::fabs(v.momentary - library.momentary) < 0.1, qPrintable(QString::number(v.momentary - library.momentary)));
        QVERIFY2(std::fabs(v.shortTerm - library.shortTerm) < 0.1, qPrintable(QString::number(v.shortTerm - library.shortTerm)));
        QVERIFY2(std::fabs(v.integrated - library.integrated) < 0.1, qPrintable(QString::number(v.integrated - library.integrated)));
        QVERIFY2(std::fabs(v.range - library.range) < 0.1, qPrintable(QString::number(v.range - library.range)));
        // Only the 63 s row reaches the 60 s limit; the shorter rows still compare the range
        // figure itself.
        QCOMPARE(v.rangeValid, seconds >= 60);
    }

    // A sine at a quarter of the rate sampled 45 degrees off its crests peaks between samples.
    void truePeakSeesBetweenSamples()
    {
        auto meter = makeMeter(48000, 1024);
        std::vector<float> signal;
        // 12000 Hz at 48000 gives four samples per cycle, and the phase of pi / 4 puts each of
        // them at sin 45 degrees, 0.707 of the amplitude. The amplitude is about 0.501, so the
        // sample peak reads about 0.354, 3 dB low, while the true peak must come within 0.6 dB of
        // 0.501.
        appendSine(signal, 1.0, -6.0, 12000.0, 48000, std::numbers::pi / 4);
        QVERIFY(feed(*meter, signal));
        const double amplitude = std::pow(10.0, -6.0 / 20.0);
        QVERIFY(std::fabs(meter->values().samplePeak[0] - amplitude * std::sqrt(0.5)) < 1e-4);
        QVERIFY2(std::fabs(20.0 * std::log10(meter->values().truePeak[0] / amplitude)) < 0.6,
                 qPrintable(QString::number(meter->values().truePeak[0])));
    }

    // A reset in place equals a fresh meter, peaks included.
    void resetEqualsAFreshMeter()
    {
        const auto loud = zolv::testing::varyingNoise(48000 * 4, 20000, 5);
        const auto quiet = zolv::testing::varyingNoise(48000 * 5, 30000, 9);
        std::vector<float> quieter(quiet.size());
        // The second signal is 20 dB lower than its source, so a peak or maximum left over from
        // the loud one would stand out in the comparison.
        for (std::size_t i = 0; i < quiet.size(); ++i)
            quieter[i] = quiet[i] * 0.1f;
        auto used = makeMeter();
        QVERIFY(feed(*used, loud));
        used->reset();
        // Taken as a copy, so these checks keep describing the meter as it was right after the
        // reset while it is fed again.
        const LoudnessValues cleared = used->values();
        QCOMPARE(cleared.totalFrames, std::uint64_t{0});
        QVERIFY(std::isinf(cleared.maxMomentary));
        QCOMPARE(cleared.truePeak[0], 0.0);
        QVERIFY(feed(*used, quieter));
        auto fresh = makeMeter();
        QVERIFY(feed(*fresh, quieter));
        const LoudnessValues &a = used->values();
        const LoudnessValues &b = fresh->values();
        QCOMPARE(a.momentary, b.momentary);
        QCOMPARE(a.shortTerm, b.shortTerm);
        QCOMPARE(a.integrated, b.integrated);
        QCOMPARE(a.range, b.range);
        QCOMPARE(a.maxMomentary, b.maxMomentary);
        QCOMPARE(a.samplePeak, b.samplePeak);
        QVERIFY(std::fabs(a.truePeak[0] - b.truePeak[0]) < 1e-6);
        QCOMPARE(a.totalFrames, b.totalFrames);
    }

    // The true-peak interpolator looks a few samples back: after a reset the loud tone that ended
    // just before it must not reach the silence that follows.
    void resetForgetsTheTruePeakHistory()
    {
        auto meter = makeMeter();
        std::vector<float> loud;
        appendSine(loud, 0.5, -1.0, 997.0, 48000, 0.0);
        QVERIFY(feed(*meter, loud));
        // Shows that the loud tone, with an amplitude of about 0.891, was really measured; without
        // this the zeros checked below would prove little.
        QVERIFY(meter->values().truePeak[0] > 0.85);
        meter->reset();
        // The block is short because leftover history could only reach the first few samples.
        // Comparing with 0.0 admits no tolerance, so even a faint remainder fails.
        const std::vector<float> silence(2 * 32, 0.0f);
        QVERIFY(meter->addFrames(silence.data(), 32));
        QCOMPARE(meter->values().truePeak[0], 0.0);
        QCOMPARE(meter->values().truePeak[1], 0.0);
        QCOMPARE(meter->values().samplePeak[0], 0.0);
    }

    // Measuring and resetting touch no heap, the library's included (whose own allocations the
    // counter does see, as its creation shows).
    void realTimeCallsDoNotAllocate()
    {
        const auto [creationAllocations, creationFrees] = zolv::testing::countHeapCalls([] {
            auto meter = LoudnessMeter::create(48000, 1024);
        });
        QVERIFY(creationAllocations > 0 && creationFrees > 0);

        // The meter and the signal are built before counting starts, so their own allocations stay
        // out of the result. The second round measures again after a reset, which would reveal
        // memory that reset gave up and measuring had to fetch back.
        auto meter = makeMeter(48000, 1024);
        const auto signal = zolv::testing::varyingNoise(48000 * 8, 33000, 2);
        const auto [allocations, frees] = zolv::testing::countHeapCalls([&] {
            for (int round = 0; round < 2; ++round) {
                feed(*meter, signal);
                meter->reset();
            }
        });
        QCOMPARE(allocations, std::size_t{0});
        QCOMPARE(frees, std::size_t{0});
    }

    // Four seconds fill both the 400 ms and the 3 s window, so those figures count as valid
    // although they are minus infinity. Integrated loudness and range stay without data, because
    // validity there depends on signal loud enough to count and not on elapsed time alone.
    void silenceStaysUnmeasured()
    {
        auto meter = makeMeter();
        std::vector<float> silence(2 * 48000 * 4, 0.0f);
        QVERIFY(feed(*meter, silence));
        const LoudnessValues &v = meter->values();
        QVERIFY(v.momentaryValid && v.shortTermValid);
        QVERIFY(std::isinf(v.momentary) && std::isinf(v.shortTerm) && std::isinf(v.integrated));
        QVERIFY(!v.integratedValid && !v.rangeHasData);
    }
};

} // namespace test_loudness_meter

// Runs the tests without creating a Qt application object, which nothing here needs.
QTEST_APPLESS_MAIN(test_loudness_meter::LoudnessMeterTest)
#include "test_loudness_meter.moc"
