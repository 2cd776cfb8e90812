/*
 * Plays both sides of each stream ring: a test writes raw device bytes into a Capture and pulls
 * stereo floats as the engine would, or pushes stereo floats into an Output and reads device bytes
 * back. Both count the bytes written and read since construction, and the difference is the fill.
 * The fill sets the drift ratio, which sets how fast the resampler uses up frames, so what a pull
 * or read returns depends on what was buffered before it. Tests therefore bring the ring to a
 * chosen level first. Devices are built afresh inside each test, so no state passes from one test
 * to the next.
 */
#include "core/audio/engine/stream_devices/capture_device.h"
#include "core/audio/engine/stream_devices/output_device.h"
#include "core/audio/engine/stream_devices/rate_conversion_self_test.h"
#include "core/audio/engine/stream_devices/stream_device_format.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace test_stream_devices {

using namespace zolv::engine;

} // namespace test_stream_devices

// Lets the enum be a column type for addColumn and QFETCH. The macro specialises a Qt template and
// has to stand at global scope, before the first use of the type, which is why the namespace is
// closed and reopened around it.
Q_DECLARE_METATYPE(QAudioFormat::SampleFormat)

namespace test_stream_devices {

namespace {

// Values are passed on unchecked, so tests can also build unusable formats, such as rate 0 or no
// channels.
QAudioFormat makeFormat(int rate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    return format;
}

// Packs the samples in host byte order without gaps, the interleaved layout a device delivers.
// Naming Sample explicitly at the call fixes the width: {0, 128} as std::uint8_t gives 2 bytes,
// not 8.
template <typename Sample>
QByteArray rawSamples(std::initializer_list<Sample> samples)
{
    // Leaving the bytes uninitialized is fine only because the copy below overwrites all of them.
    QByteArray bytes(qsizetype(samples.size() * sizeof(Sample)), Qt::Uninitialized);
    std::memcpy(bytes.data(), std::data(samples), std::size_t(bytes.size()));
    return bytes;
}

// Reads whole frames through the device side of an Output. The bytes are taken as floats, so the
// output must have the Float sample format; for others the result would be meaningless.
std::vector<float> readOutput(Output &output, std::size_t frames)
{
    const int channels = output.format.channelCount();
    std::vector<float> samples(frames * std::size_t(channels));
    output.readData(reinterpret_cast<char *>(samples.data()), qint64(samples.size() * sizeof(float)));
    return samples;
}

// Interleaved stereo, the layout that push takes. A constant signal keeps its value through rate
// conversion once the resampler's history is filled with it, so tests can compare against the
// input level at any ratio.
std::vector<float> constantFrames(std::size_t frames, float left, float right)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = left;
        samples[2 * i + 1] = right;
    }
    return samples;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named with the suffix _data supplies the
// rows for the slot without it. QVERIFY and QCOMPARE return from the enclosing function on
// failure, so cleanup that must happen has to come before them.
class TestStreamDevices : public QObject
{
    Q_OBJECT

private slots:
    // One bad field replaces the whole format, not just that field: 44100 Hz Int16 with 0 channels
    // becomes 48000 Hz stereo Float. The last row shows that a usable format is kept even with an
    // unusual channel count.
    void captureReplacesAnUnusableFormat_data()
    {
        QTest::addColumn<QAudioFormat>("requested");
        QTest::addColumn<QAudioFormat>("expected");
        const QAudioFormat fallback = makeFormat(48000, 2, QAudioFormat::Float);
        QTest::newRow("empty") << QAudioFormat() << fallback;
        QTest::newRow("rate 0") << makeFormat(0, 2, QAudioFormat::Int16) << fallback;
        QTest::newRow("no channels") << makeFormat(44100, 0, QAudioFormat::Int16) << fallback;
        QTest::newRow("unknown samples") << makeFormat(44100, 2, QAudioFormat::Unknown) << fallback;
        QTest::newRow("usable kept") << makeFormat(44100, 6, QAudioFormat::Int32)
                                     << makeFormat(44100, 6, QAudioFormat::Int32);
    }
    void captureReplacesAnUnusableFormat()
    {
        QFETCH(QAudioFormat, requested);
        QFETCH(QAudioFormat, expected);
        Capture capture(requested);
        QCOMPARE(capture.format.sampleRate(), expected.sampleRate());
        QCOMPARE(capture.format.channelCount(), expected.channelCount());
        QCOMPARE(capture.format.sampleFormat(), expected.sampleFormat());
        // The constructor opens the device itself; no open() call is needed before the first
        // write.
        QVERIFY(capture.isOpen());
        QCOMPARE(capture.openMode(), QIODevice::WriteOnly | QIODevice::Unbuffered);
        QVERIFY(capture.isSequential());
        // Capture is the write end for the audio backend, so reading through the QIODevice
        // interface reports an error; the engine takes its frames with pull instead.
        char byte = 0;
        QCOMPARE(capture.readData(&byte, 1), qint64(-1));
    }

    // Two device frames in each row, pulled at 48000 Hz without correction: converted exactly.
    void captureConvertsSamples_data()
    {
        QTest::addColumn<QAudioFormat::SampleFormat>("sampleFormat");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QList<float>>("expected");
        // Full scale is the magnitude of the most negative integer, so -32768 gives exactly -1 and
        // 32767 stays just below 1. Unsigned samples are centred on 128 first: 192 becomes (192 -
        // 128) / 128 = 0.5. Samples that are not finite become 0 one by one, leaving the other
        // channel of the same frame alone.
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("int16 full scale") << QAudioFormat::Int16 << 2
                                          << rawSamples<std::int16_t>({-32768, 16384, 32767, 0})
                                          << QList<float>{-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f};
        QTest::newRow("int32") << QAudioFormat::Int32 << 2
                               << rawSamples<std::int32_t>(
                                      {std::numeric_limits<std::int32_t>::min(), 1 << 30, 0, -(1 << 29)})
                               << QList<float>{-1.0f, 0.5f, 0.0f, -0.25f};
        QTest::newRow("float not finite") << QAudioFormat::Float << 2 << rawSamples<float>({inf, 0.25f, -0.5f, nan})
                                          << QList<float>{0.0f, 0.25f, -0.5f, 0.0f};
        QTest::newRow("mono on both sides") << QAudioFormat::Float << 1 << rawSamples<float>({0.75f, -0.125f})
                                            << QList<float>{0.75f, 0.75f, -0.125f, -0.125f};
        QTest::newRow("six channels, first two used")
            << QAudioFormat::Int16 << 6
            << rawSamples<std::int16_t>({8192, -8192, 1, 2, 3, 4, 16384, -16384, 5, 6, 7, 8})
            << QList<float>{0.25f, -0.25f, 0.5f, -0.5f};
        QTest::newRow("unsigned 8-bit") << QAudioFormat::UInt8 << 2 << rawSamples<std::uint8_t>({0, 128, 192, 255})
                                        << QList<float>{-1.0f, 0.0f, 0.5f, 127.0f / 128.0f};
    }
    void captureConvertsSamples()
    {
        QFETCH(QAudioFormat::SampleFormat, sampleFormat);
        QFETCH(int, channels);
        QFETCH(QByteArray, raw);
        QFETCH(QList<float>, expected);
        Capture capture(makeFormat(48000, channels, sampleFormat));
        // Any byte count is accepted: the frames arrive split mid-sample.
        QCOMPARE(capture.writeData(raw.constData(), 3), qint64(3));
        // The second write completes the sample cut by the first one, so the ring has to keep
        // bytes, not frames.
        QCOMPARE(capture.writeData(raw.constData() + 3, raw.size() - 3), qint64(raw.size() - 3));
        float out[8] = {};
        // Four frames are asked for but two are buffered: pull returns the number it delivered,
        // and only those 2 * 2 floats are compared.
        QCOMPARE(capture.pull(out, 4, false), std::uint64_t(2));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(out[i], expected[i]);
        // Equal counts show that whole device frames were used up, including the channels that are
        // not delivered.
        QCOMPARE(capture.readCount(), capture.writeCount());
        // Untouched on the direct path.
        QCOMPARE(capture.resampler.phase, 1.0);
    }

    void captureFramesSurviveTheRingEnd()
    {
        // 12-byte frames do not divide the ring, so frames straddle its end as it wraps.
        Capture capture(makeFormat(48000, 6, QAudioFormat::Int16));
        std::int16_t next = 0;
        std::int16_t expected = 0;
        // Channels 2 to 5 stay 0, so a read that slipped by a sample at the ring's end would show
        // up as a wrong value on the left or right.
        std::vector<std::int16_t> block(6 * 1000);
        float out[2 * 1000];
        for (int round = 0; round < 60; ++round) {
            for (std::size_t i = 0; i < 1000; ++i) {
                block[6 * i] = next;
                block[6 * i + 1] = std::int16_t(-next);
                // Wrapping at 30000 keeps both the counter and its negation within 16 bits. The
                // expected counter wraps in the same way, so the comparison runs on across the
                // restart at 0.
                next = std::int16_t((next + 1) % 30000);
            }
            // Each round writes 1000 frames of 12 bytes and pulls all of them again, so the fill
            // returns to 0 while the positions move on. After 60 rounds 720000 bytes have passed
            // through, which must be more than two ring lengths for the wrap to be covered.
            QCOMPARE(capture.writeData(reinterpret_cast<const char *>(block.data()), qint64(block.size() * 2)),
                     qint64(block.size() * 2));
            QCOMPARE(capture.pull(out, 1000, false), std::uint64_t(1000));
            for (std::size_t i = 0; i < 1000; ++i) {
                QCOMPARE(out[2 * i], float(expected) / 32768.0f);
                QCOMPARE(out[2 * i + 1], -float(expected) / 32768.0f);
                expected = std::int16_t((expected + 1) % 30000);
            }
        }
        QVERIFY(capture.writeCount() > 2 * kStreamDeviceRingBytes);
        QVERIFY(!capture.overflowed.load());
    }

    // A write that does not fit is dropped whole, never in part, yet it reports its full size as
    // accepted. The loss is visible only in the overflowed flag and in a write count that has not
    // moved.
    void captureDropsAWriteThatDoesNotFit()
    {
        Capture capture(makeFormat(48000, 2, QAudioFormat::Float));
        const QByteArray tooLarge(qsizetype(kStreamDeviceRingBytes + 1), '\x01');
        QCOMPARE(capture.writeData(tooLarge.constData(), tooLarge.size()), qint64(tooLarge.size()));
        QVERIFY(capture.overflowed.load());
        QCOMPARE(capture.writeCount(), std::uint64_t(0));
        const QByteArray frames = rawSamples<float>({0.5f, -0.5f});
        // Leaves room for exactly one 8-byte stereo float frame. The next write fills it, which
        // shows that every byte of the ring is usable and none is kept free to tell full from
        // empty.
        const QByteArray fill(qsizetype(kStreamDeviceRingBytes - 8), '\0');
        QCOMPARE(capture.writeData(fill.constData(), fill.size()), qint64(fill.size()));
        QCOMPARE(capture.writeData(frames.constData(), frames.size()), qint64(8));
        QCOMPARE(capture.writeCount(), std::uint64_t(kStreamDeviceRingBytes));
        // The ring is full: one more byte is dropped, and the flag stays set.
        QCOMPARE(capture.writeData(frames.constData(), 1), qint64(1));
        QCOMPARE(capture.writeCount(), std::uint64_t(kStreamDeviceRingBytes));
        QVERIFY(capture.overflowed.load());
    }

    // With correction (or at another rate) frames go through the resampler at the fill's ratio,
    // computed once per pull.
    void captureResamplesWithTheDriftRatio_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("correct");
        QTest::addColumn<int>("bufferedFrames");
        // The fills cover both directions of correction: 3000 frames hit the upper limit of 1.005,
        // while 600 are 424 below the target and give about 0.9978. The uncorrected row has the
        // same high fill but must use 1.0.
        QTest::newRow("48000 corrected, full") << 48000 << true << 3000;
        QTest::newRow("48000 corrected, low") << 48000 << true << 600;
        QTest::newRow("44100 uncorrected") << 44100 << false << 3000;
        QTest::newRow("96000 corrected") << 96000 << true << 1500;
    }
    void captureResamplesWithTheDriftRatio()
    {
        QFETCH(int, rate);
        QFETCH(bool, correct);
        QFETCH(int, bufferedFrames);
        Capture capture(makeFormat(rate, 2, QAudioFormat::Float));
        std::vector<float> input(2 * std::size_t(bufferedFrames));
        // The sine advances per sample, not per frame, so left and right differ and swapped
        // channels would be noticed.
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = float(std::sin(0.01 * double(i)));
        capture.writeData(reinterpret_cast<const char *>(input.data()), qint64(input.size() * sizeof(float)));

        SincResampler reference;
        initSincResampler(reference, std::uint32_t(rate), 48000);
        // The ratio is taken from the fill before any frame is consumed. Recomputing it while
        // frames are drawn would change the resampler's steps and break the exact comparison
        // below.
        const double ratio = correct ? streamDriftRatio(std::uint64_t(bufferedFrames)) : 1.0;
        std::size_t next = 0;
        // Feeds the reference resampler in the way the ring feeds the one under test: one stereo
        // frame per call, false when nothing is left. Afterwards next holds the number of frames
        // that were drawn.
        auto source = [&](float &left, float &right) {
            if (2 * next >= input.size())
                return false;
            left = input[2 * next];
            right = input[2 * next + 1];
            ++next;
            return true;
        };
        std::vector<float> expected(2 * 500);
        std::vector<float> out(2 * 500);
        const std::uint64_t produced = runSincResampler(reference, source, expected.data(), 500, ratio);
        QCOMPARE(capture.pull(out.data(), 500, correct), produced);
        // Compared without tolerance: both sides run the same resampler code on the same input
        // with the same ratio.
        QCOMPARE(out, expected);
        // Pull may take from the ring only the frames the resampler asked for, at 8 bytes each.
        // Taking more would lose input between two pulls.
        QCOMPARE(capture.readCount(), 8 * next);
    }

    void discardDropsBufferedFramesAndHistory()
    {
        // The rate differs from 48000 so that frames pass through the resampler even without
        // correction; on the direct path there would be no history to check.
        Capture capture(makeFormat(44100, 2, QAudioFormat::Float));
        const std::vector<float> loud = constantFrames(400, 0.9f, -0.9f);
        capture.writeData(reinterpret_cast<const char *>(loud.data()), qint64(loud.size() * sizeof(float)));
        float out[2 * 100];
        // This pull loads the history with the loud signal while leaving frames in the ring, so
        // discard has both to clear.
        QCOMPARE(capture.pull(out, 100, false), std::uint64_t(100));
        capture.discard();
        QCOMPARE(capture.readCount(), capture.writeCount());
        QCOMPARE(capture.pull(out, 100, false), std::uint64_t(0));
        const std::vector<float> silence = constantFrames(200, 0.0f, 0.0f);
        capture.writeData(reinterpret_cast<const char *>(silence.data()), qint64(silence.size() * sizeof(float)));
        QCOMPARE(capture.pull(out, 100, false), std::uint64_t(100));
        for (float value : out)
            QCOMPARE(value, 0.0f); // nothing of the loud history leaks out
    }

    void driftRatioLaw_data()
    {
        QTest::addColumn<quint64>("buffered");
        QTest::addColumn<double>("ratio");
        // The rows lie on a straight line through 1.0 at 1024 frames, clamped 960 frames to either
        // side. For 1120 frames: 1 + (1120 - 1024) / 960 * 0.005 = 1.0005. A ratio above 1 uses up
        // input faster and so brings a high fill down.
        QTest::newRow("at the target") << quint64(1024) << 1.0;
        QTest::newRow("slightly above") << quint64(1120) << 1.0005;
        QTest::newRow("upper limit") << quint64(1984) << 1.005;
        QTest::newRow("far above") << quint64(32768) << 1.005;
        QTest::newRow("lower limit") << quint64(64) << 0.995;
        QTest::newRow("empty") << quint64(0) << 0.995;
    }
    void driftRatioLaw()
    {
        QFETCH(quint64, buffered);
        QFETCH(double, ratio);
        QVERIFY(std::fabs(streamDriftRatio(buffered) - ratio) < 1e-12);
    }

    // A steady 48000 Hz input at the target fill (ratio exactly 1) comes out in the device layout.
    void outputWritesTheDeviceLayout_data()
    {
        QTest::addColumn<QAudioFormat::SampleFormat>("sampleFormat");
        QTest::addColumn<int>("channels");
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("right");
        QTest::addColumn<QList<double>>("expected");
        QTest::newRow("float stereo") << QAudioFormat::Float << 2 << 0.25f << -0.5f << QList<double>{0.25, -0.5};
        // Mono is the mean of both sides: (0.25 - 0.75) / 2 = -0.25.
        QTest::newRow("float mono mixes") << QAudioFormat::Float << 1 << 0.25f << -0.75f << QList<double>{-0.25};
        QTest::newRow("int16 stereo") << QAudioFormat::Int16 << 2 << 0.5f << -0.25f
                                      << QList<double>{16384.0, -8192.0};
        // Clamping to the range -1 to 1 comes before scaling, so the negative limit is -32767 and
        // -32768 is not reached.
        QTest::newRow("int16 clamps") << QAudioFormat::Int16 << 2 << 1.5f << -1.5f << QList<double>{32767.0, -32767.0};
        QTest::newRow("float clamps") << QAudioFormat::Float << 2 << 3.0f << -2.0f << QList<double>{1.0, -1.0};
        QTest::newRow("int16 mono") << QAudioFormat::Int16 << 1 << 0.5f << 0.0f << QList<double>{8192.0};
    }
    void outputWritesTheDeviceLayout()
    {
        QFETCH(QAudioFormat::SampleFormat, sampleFormat);
        QFETCH(int, channels);
        QFETCH(float, left);
        QFETCH(float, right);
        QFETCH(QList<double>, expected);
        auto output = std::make_unique<Output>(makeFormat(48000, channels, sampleFormat), nullptr);
        // The temporary vector dies at the end of this statement, so push has to copy the frames.
        // Exactly 1024 of them put the fill at the drift target.
        QVERIFY(output->push(constantFrames(1024, left, right).data(), 1024));
        const int bytesPerFrame = streamBytesPerFrame(output->format);
        // The filler differs from silence and from the expected samples, so bytes the read leaves
        // untouched cannot pass as output.
        QByteArray device(200 * bytesPerFrame, '\x55');
        QCOMPARE(output->readData(device.data(), device.size()), qint64(device.size()));
        QCOMPARE(output->underruns.load(), std::uint64_t(0));
        // Past the resampler's 64-frame start, the constant stands in every frame.
        for (int frame = 100; frame < 200; ++frame) {
            for (int channel = 0; channel < channels; ++channel) {
                const char *at = device.constData() + frame * bytesPerFrame;
                double value = 0;
                if (sampleFormat == QAudioFormat::Float) {
                    float sample;
                    std::memcpy(&sample, at + 4 * channel, 4);
                    value = sample;
                    QVERIFY2(std::fabs(value - expected[channel]) < 1e-5, qPrintable(QString::number(value)));
                } else {
                    std::int16_t sample;
                    std::memcpy(&sample, at + 2 * channel, 2);
                    // One step of tolerance covers rounding and the choice of scale: 0.5 may come
                    // out as 16383 or 16384.
                    QVERIFY2(std::fabs(sample - expected[channel]) <= 1.0, qPrintable(QString::number(sample)));
                }
            }
        }
    }

    // A push that does not fit stores nothing, returns false and sets overflowed. Unlike a capture
    // write, the caller learns of the loss from the return value as well.
    void outputPushIsAllOrNothing()
    {
        auto output = std::make_unique<Output>(makeFormat(48000, 2, QAudioFormat::Float), nullptr);
        const std::vector<float> frames = constantFrames(kStreamDeviceRingFrames + 1, 0.1f, 0.1f);
        QVERIFY(!output->push(frames.data(), kStreamDeviceRingFrames + 1));
        QVERIFY(output->overflowed.load());
        QCOMPARE(output->writeCount(), std::uint64_t(0));
        // The flag is not cleared by a later push that fits, so it is reset here to let the second
        // overflow be seen.
        output->overflowed.store(false);
        QVERIFY(output->push(frames.data(), kStreamDeviceRingFrames - 1));
        QVERIFY(output->push(frames.data(), 1));
        QCOMPARE(output->writeCount(), std::uint64_t(kStreamDeviceRingBytes));
        QVERIFY(!output->push(frames.data(), 1));
        QVERIFY(output->overflowed.load());
        QVERIFY(output->bytesAvailable() >= kOutputReadableHeadroomBytes);
        // Output is the read end for the audio backend: frames enter by push, and writing through
        // the QIODevice interface is an error.
        QCOMPARE(output->writeData("x", 1), qint64(-1));
        QCOMPARE(output->openMode(), QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // Two minutes of a device clock off by up to 1000 ppm either way, in 10 ms steps on both sides,
    // the rings starting at their 1024-frame fill: the drift ratio keeps both from running dry.
    void clocksThatDisagreeNeverRunDry_data()
    {
        // Without correction 1000 ppm at 48000 Hz amounts to 48 frames a second, or 5760 in two
        // minutes, far more than the 1024 frames of prefill. At that skew the drift law balances
        // near 1024 + 0.001 / 0.005 * 960 = 1216 frames.
        QTest::addColumn<int>("rate");
        QTest::addColumn<double>("skewPpm");
        for (int rate : {44100, 48000})
            for (double skew : {-1000.0, -500.0, 0.0, 500.0, 1000.0})
                QTest::addRow("%d Hz, %+g ppm", rate, skew) << rate << skew;
    }
    void clocksThatDisagreeNeverRunDry()
    {
        QFETCH(int, rate);
        QFETCH(double, skewPpm);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // Under ThreadSanitizer this runs some fifty times slower, under AddressSanitizer two to three
        // times; they look for races and bad accesses here, which two minutes of device time find no
        // better than twelve seconds, in which the byte ring wraps some sixteen times.
        constexpr int kSteps = 1200;
#else
        constexpr int kSteps = 12000;
#endif
        // Device steps that pass during one engine step: 1.001 at +1000 ppm. The output half below
        // is driven by the device and uses the inverse.
        const double deviceStepsPerEngineStep = 1.0 + skewPpm * 1e-6;
        const auto devicePacket = std::size_t(rate / 100);

        // Capture: the device writes a 10 ms packet per step of its clock, the engine pulls 480
        // frames per step of its own.
        Capture capture(makeFormat(rate, 2, QAudioFormat::Float));
        const std::vector<float> packet = constantFrames(devicePacket, 0.25f, -0.25f);
        const std::vector<float> prefill = constantFrames(1024, 0.25f, -0.25f);
        capture.write(reinterpret_cast<const char *>(prefill.data()), qint64(prefill.size() * 4));
        std::vector<float> pulled(2 * 480);
        double deviceClock = 0.0;
        std::uint64_t lowest = UINT64_MAX, highest = 0;
        for (int step = 0; step < kSteps; ++step) {
            // Carries the fraction of a step over to the next round. With 1.001 steps per round
            // one packet is written as a rule, and two about once in 1000 rounds; with 0.999 a
            // round now and then gets none, beginning with the first.
            for (deviceClock += deviceStepsPerEngineStep; deviceClock >= 1.0; deviceClock -= 1.0)
                capture.write(reinterpret_cast<const char *>(packet.data()), qint64(packet.size() * 4));
            QVERIFY2(capture.pull(pulled.data(), 480, true) == 480, qPrintable(QString::number(step)));
            // Taken after the pull, at the lowest point of the step. The counts are in bytes, and
            // a stereo float frame has 8.
            const std::uint64_t buffered = (capture.writeCount() - capture.readCount()) / 8;
            lowest = std::min(lowest, buffered);
            highest = std::max(highest, buffered);
        }
        QVERIFY(!capture.overflowed.load());
        QVERIFY2(lowest > 0 && highest < 4 * 1024, qPrintable(QStringLiteral("%1..%2").arg(lowest).arg(highest)));

        // Output: the engine pushes 480 frames per step of its clock, the device reads a 10 ms
        // packet per step of its own.
        auto output = std::make_unique<Output>(makeFormat(rate, 2, QAudioFormat::Float), nullptr);
        const std::vector<float> block = constantFrames(480, 0.25f, -0.25f);
        // Starts the ring at the drift target, as the capture half does; the engine clock may not
        // deliver a block in the first round.
        QVERIFY(output->push(prefill.data(), 1024));
        QByteArray read(qsizetype(8 * devicePacket), '\0');
        double engineClock = 0.0;
        for (int step = 0; step < kSteps; ++step) {
            for (engineClock += 1.0 / deviceStepsPerEngineStep; engineClock >= 1.0; engineClock -= 1.0)
                QVERIFY(output->push(block.data(), 480));
            output->readData(read.data(), read.size());
        }
        QCOMPARE(output->underruns.load(), std::uint64_t(0));
        QVERIFY(!output->overflowed.load());
    }

    // A read returns the requested length whatever is buffered, because a short read could look
    // like the end of the stream to the device. Only whole frames that could not be produced count
    // as underruns.
    void outputFillsWhatItCannotProduceWithSilence()
    {
        auto output = std::make_unique<Output>(makeFormat(44100, 2, QAudioFormat::Float), nullptr);
        // An empty ring: silence of the requested length, every frame an underrun.
        QByteArray bytes(8 * 300, '\x55');
        QCOMPARE(output->readData(bytes.data(), bytes.size()), qint64(bytes.size()));
        QCOMPARE(bytes, QByteArray(8 * 300, '\0'));
        QCOMPARE(output->underruns.load(), std::uint64_t(300));
        // Less than a frame: zeros, no underrun.
        QByteArray partial(5, '\x55');
        QCOMPARE(output->readData(partial.data(), partial.size()), qint64(5));
        QCOMPARE(partial, QByteArray(5, '\0'));
        QCOMPARE(output->underruns.load(), std::uint64_t(300));
        // A short push runs dry mid-read; the rest is silence, and the tail after whole frames is zero.
        QVERIFY(output->push(constantFrames(100, 0.5f, 0.5f).data(), 100));
        QByteArray mixed(8 * 200 + 3, '\x55');
        QCOMPARE(output->readData(mixed.data(), mixed.size()), qint64(mixed.size()));
        // Takes off the 300 underruns of the empty read. At 44100 Hz the 100 pushed frames are
        // worth only about 92 device frames, so more than 100 of the 200 must be silent, but not
        // all of them.
        const std::uint64_t silentFrames = output->underruns.load() - 300;
        QVERIFY(silentFrames > 100 && silentFrames < 200);
        const std::size_t produced = 200 - silentFrames;
        QCOMPARE(mixed.mid(qsizetype(8 * produced)), QByteArray(qsizetype(8 * silentFrames + 3), '\0'));
        // The left sample of the last produced frame: it must still carry signal, which shows that
        // the silence starts exactly where the underrun count says.
        float last = 0.0f;
        std::memcpy(&last, mixed.constData() + 8 * (produced - 1), 4);
        QVERIFY(last > 0.1f);
        // The phase waited: the next push continues without a new start-up.
        QVERIFY(output->push(constantFrames(400, 0.5f, 0.5f).data(), 400));
        const std::vector<float> resumed = readOutput(*output, 50);
        // The history still holds the earlier 0.5 signal, so the first frame is already near that
        // level. A cleared history would make it climb from 0 again.
        QVERIFY(std::fabs(resumed[0] - 0.5f) < 0.02f);
    }

    // Both ways drop the buffered frames on the reading side. While the stop flag is set, reads
    // give silence that is not counted as an underrun; a pending reset is applied once and then
    // clears its own flag.
    void stopFlagAndPendingResetDropWhatIsBuffered()
    {
        // The output keeps a pointer to this flag, so the flag must outlive it; declared first, it
        // is destroyed last.
        std::atomic<bool> stop{false};
        auto output = std::make_unique<Output>(makeFormat(48000, 2, QAudioFormat::Float), &stop);
        QVERIFY(output->push(constantFrames(2000, 0.5f, 0.5f).data(), 2000));
        stop.store(true);
        QByteArray bytes(8 * 100, '\x55');
        QCOMPARE(output->readData(bytes.data(), bytes.size()), qint64(bytes.size()));
        QCOMPARE(bytes, QByteArray(8 * 100, '\0'));
        QCOMPARE(output->readCount(), output->writeCount());
        QCOMPARE(output->underruns.load(), std::uint64_t(0));
        stop.store(false);

        // A pending reset: a read of 0 bytes applies it at once.
        QVERIFY(output->push(constantFrames(2000, 0.5f, 0.5f).data(), 2000));
        // Moves the resampler off its starting state and fills its history with 0.5, so that the
        // checks after the reset have something to detect.
        readOutput(*output, 100);
        output->resetPending.store(true);
        // With a length of 0 the null buffer must not be touched, yet the reset still has to
        // happen.
        QCOMPARE(output->readData(nullptr, 0), qint64(0));
        QVERIFY(!output->resetPending.load());
        QCOMPARE(output->readCount(), output->writeCount());
        QCOMPARE(output->resampler.phase, 1.0);
        QVERIFY(output->push(constantFrames(1024, 0.0f, 0.0f).data(), 1024));
        for (float value : readOutput(*output, 200))
            QCOMPARE(value, 0.0f); // nothing of the earlier frames remains in the history
    }

    // A sample format that Output does not write gives zeros of the full length, even with frames
    // waiting in the ring. An empty format must also answer a read with the requested length.
    void outputOfAnUnservedLayoutIsSilent()
    {
        auto output = std::make_unique<Output>(makeFormat(48000, 2, QAudioFormat::Int32), nullptr);
        QVERIFY(output->push(constantFrames(1024, 0.5f, 0.5f).data(), 1024));
        QByteArray bytes(8 * 64, '\x55');
        QCOMPARE(output->readData(bytes.data(), bytes.size()), qint64(bytes.size()));
        QCOMPARE(bytes, QByteArray(8 * 64, '\0'));
        auto unknown = std::make_unique<Output>(QAudioFormat(), nullptr);
        QByteArray more(16, '\x55');
        QCOMPARE(unknown->readData(more.data(), more.size()), qint64(16));
        QCOMPARE(more, QByteArray(16, '\0'));
    }

    void devicesDoNotAllocateWhileStreaming()
    {
        // Construction and the buffers stay outside the counted section, since only the streaming
        // calls have to do without the heap. Both devices run at 44100 Hz, so the resamplers are
        // covered too.
        auto capture = std::make_unique<Capture>(makeFormat(44100, 2, QAudioFormat::Int16));
        auto output = std::make_unique<Output>(makeFormat(44100, 1, QAudioFormat::Int16), nullptr);
        std::vector<std::int16_t> raw(2 * 480, 1000);
        std::vector<float> frames(2 * 512, 0.25f);
        std::vector<char> device(2 * 480);
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int block = 0; block < 20; ++block) {
                capture->writeData(reinterpret_cast<const char *>(raw.data()), qint64(raw.size() * 2));
                capture->pull(frames.data(), 512, true);
                output->push(frames.data(), 512);
                // Reads 480 mono frames at 44100 Hz, worth about 520 engine frames against the 512
                // pushed, so the counted section also runs the path that fills up with silence.
                output->readData(device.data(), qint64(device.size()));
            }
        });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
    }

    // One producer and one consumer thread, as with a Qt audio thread and the engine side.
    void producerAndConsumerThreads()
    {
        auto capture = std::make_unique<Capture>(makeFormat(48000, 2, QAudioFormat::Int32));
        constexpr std::int32_t kFrames = 60000;
        std::thread producer([&] {
            std::int32_t next = 0;
            // Blocks of 97 frames against pulls of 64 keep the two threads from moving in step, so
            // reads end at varying places within the written blocks.
            std::int32_t block[2 * 97];
            while (next < kFrames) {
                const std::int32_t count = std::min<std::int32_t>(97, kFrames - next);
                for (std::int32_t i = 0; i < count; ++i) {
                    // The largest value, 59999 * 256, is below 2^24, so it fits a float exactly
                    // and the consumer can compare without tolerance.
                    block[2 * i] = (next + i) << 8;
                    block[2 * i + 1] = -((next + i) << 8);
                }
                // Only what fits, so that nothing is dropped.
                while (capture->ring.freeSpace() < std::uint64_t(8 * count))
                    std::this_thread::yield();
                capture->writeData(reinterpret_cast<const char *>(block), 8 * count);
                next += count;
            }
        });
        std::int32_t expected = 0;
        // Failures are collected here instead of checked in the loop: a QVERIFY there would return
        // with the thread still joinable, and its destructor would end the program.
        bool intact = true;
        float out[2 * 64];
        while (expected < kFrames && intact) {
            const std::uint64_t taken = capture->pull(out, 64, false);
            for (std::uint64_t i = 0; i < taken; ++i) {
                // The value tells the frame's number, so a lost, repeated or torn frame breaks the
                // sequence. The right channel is the exact negation of the left.
                intact = intact && out[2 * i] == float(double(expected << 8) / 2147483648.0) &&
                         out[2 * i + 1] == -out[2 * i];
                ++expected;
            }
            if (taken == 0)
                std::this_thread::yield();
        }
        producer.join();
        QVERIFY(intact);
        QVERIFY(!capture->overflowed.load());
    }

    void rateConversionSelfTestPasses()
    {
        QVERIFY(rateConversionSelfTest());
    }
};

} // namespace test_stream_devices

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, and it has to follow the full
// class definition.
QTEST_GUILESS_MAIN(test_stream_devices::TestStreamDevices)
#include "test_stream_devices.moc"
