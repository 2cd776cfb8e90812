/*
 * Feeds hand-built and simulated packets through InputPath and checks what reaches the capture
 * ring, the resync mark and the counters. The first tests call the sample converter, storePacket
 * or the timing statistics directly on a path with no device. The last two let drainPackets pull
 * packets from a simulated microphone driven by virtual time, so packet counts are exact. The code
 * under test converts each packet to float and writes it to the ring, while the tests act as the
 * ring's reader.
 */
#include "core/audio/engine/paths/input/input_path.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/allocation_counter.h"
#include "../../simulated_capture.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>

namespace test_input_capture {

using namespace zolv::engine;
using namespace zolv::platform::host;
using zolv::engine::testing::SimulatedCapture;
using zolv::engine::testing::startSimulatedCapture;
using namespace std::chrono_literals;

namespace {

const std::u16string kMicrophone = u"{0.0.1.00000000}.{microphone}";

// A bare input path (no endpoint behind it) whose stream format is set by hand.
std::unique_ptr<InputPath> barePath(std::uint16_t channels, bool isFloat, std::uint32_t containerBytes)
{
    auto path = std::make_unique<InputPath>(QString(), 0);
    // The format is fixed at 48 kHz with as many valid bits as container bits, so 2 bytes give 16
    // in 16. release() gives up ownership, leaving the stream with the raw pointer. The two stream
    // fields set after it repeat facts of this format and must agree with it.
    path->stream->format = makeWaveFormat(48000, channels, isFloat, std::uint16_t(containerBytes * 8),
                                          std::uint16_t(containerBytes * 8), false)
                               .release();
    path->stream->isFloat = isFloat;
    path->stream->containerBytes = containerBytes;
    // Without this storePacket would discard every packet, as the end of the chunk test shows.
    path->captureWanted.store(1);
    return path;
}

// Takes everything queued out of the ring, so a second call returns only what was stored in
// between. The ring counts bytes, hence the division by the size of a float.
std::vector<float> ringContents(InputPath &path)
{
    std::vector<float> samples(path.captureRing.queued() / sizeof(float));
    path.captureRing.read(reinterpret_cast<std::uint8_t *>(samples.data()), samples.size() * sizeof(float));
    return samples;
}

} // namespace

// Qt Test runs the private slots in order and feeds conversionTable one row at a time from the
// slot with the _data suffix. Each test builds its own path or world, so none depends on another
// having run.
class TestInputCapture : public QObject
{
    Q_OBJECT

private slots:
    void conversionTable_data();
    void conversionTable();
    void storePacketChunksSilenceAndDiscards();
    void fullRingDropsWholeChunksAndMovesTheMark();
    void conversionPathDoesNotAllocate();
    void timestampEvidence();
    void drainFromASimulatedMicrophone();
    void failingCallEndsTheDrainAndRecordsTheFault();
};

void TestInputCapture::conversionTable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<float>("expected");
    const auto floatBytes = [](float value) { return QByteArray(reinterpret_cast<const char *>(&value), 4); };
    // The bytes are little-endian: 00 00 80 is 0x800000, or -8388608, and divided by 2^23 gives
    // -1. The explicit length matters because a QByteArray built from the bare literal would end
    // at the first zero byte.
    QTest::newRow("24-bit minimum") << QByteArray("\x00\x00\x80", 3) << false << -1.0f;
    QTest::newRow("24-bit maximum") << QByteArray("\xff\xff\x7f", 3) << false << float(8388607 * 0x1p-23);
    // All ones must be sign-extended from 24 bits to give -1; read as unsigned it would come out
    // near 2.
    QTest::newRow("24-bit -1 lsb") << QByteArray("\xff\xff\xff", 3) << false << float(-0x1p-23);
    QTest::newRow("16-bit minimum") << QByteArray("\x00\x80", 2) << false << -1.0f;
    QTest::newRow("16-bit half") << QByteArray("\x00\x40", 2) << false << 0.5f;
    QTest::newRow("32-bit minimum") << QByteArray("\x00\x00\x00\x80", 4) << false << -1.0f;
    QTest::newRow("32-bit left-justified 24") << QByteArray("\x00\x00\x00\x40", 4) << false << 0.5f;
    QTest::newRow("float") << floatBytes(-0.25f) << true << -0.25f;
    // Values that are not finite become silence. Infinity is not clamped to full scale.
    QTest::newRow("float NaN") << floatBytes(std::numeric_limits<float>::quiet_NaN()) << true << 0.0f;
    QTest::newRow("float infinity") << floatBytes(-std::numeric_limits<float>::infinity()) << true << 0.0f;
}

void TestInputCapture::conversionTable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isFloat);
    QFETCH(float, expected);
    StreamClient stream;
    stream.isFloat = isFloat;
    // The container width comes from the row's byte count, so isFloat alone tells a 4-byte integer
    // from a float.
    stream.containerBytes = std::uint32_t(bytes.size());
    QCOMPARE(convertSampleToFloat(reinterpret_cast<const std::uint8_t *>(bytes.constData()), stream), expected);
}

void TestInputCapture::storePacketChunksSilenceAndDiscards()
{
    auto path = barePath(2, false, 2);
    // 2048 frames span two 1024-frame chunks, so a sample lost or repeated at the seam shows up.
    // The largest value, 4095 x 7 = 28665, still fits 16 bits, so no two samples are equal.
    std::vector<std::int16_t> packet(2048 * 2);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = std::int16_t(i * 7);
    path->storePacket(reinterpret_cast<const std::uint8_t *>(packet.data()), 2048, 0);
    const std::vector<float> stored = ringContents(*path);
    QCOMPARE(stored.size(), packet.size());
    for (std::size_t i = 0; i < packet.size(); ++i)
        QCOMPARE(stored[i], float(packet[i]) * 0x1p-15f);

    // A silent packet is stored as zeros, whatever its buffer holds.
    path->storePacket(reinterpret_cast<const std::uint8_t *>(packet.data()), 16, AUDCLNT_BUFFERFLAGS_SILENT);
    // The earlier read emptied the ring, so only the 16 silent frames are seen here.
    for (float sample : ringContents(*path))
        QCOMPARE(sample, 0.0f);

    // A discontinuity moves the mark to where the ring's writer stands, before storing.
    const std::uint64_t before = path->captureRing.writePosition.load();
    path->storePacket(reinterpret_cast<const std::uint8_t *>(packet.data()), 8,
                      AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    QCOMPARE(path->resyncMark.load(), before);
    QCOMPARE(path->stream->discontinuities.load(), 1u);
    // Positions count the bytes of stored floats, not of the packet: 8 stereo frames advance the
    // writer by 64 bytes, though they take 32 in the 16-bit packet.
    QCOMPARE(path->captureRing.writePosition.load(), before + 8 * 2 * sizeof(float));

    // Not wanted: the packet is discarded unread (a discontinuity still counts).
    path->captureWanted.store(0);
    const std::uint64_t written = path->captureRing.writePosition.load();
    path->storePacket(reinterpret_cast<const std::uint8_t *>(packet.data()), 2048, 0);
    QCOMPARE(path->captureRing.writePosition.load(), written);
    // Discarding an unwanted packet is not an overflow.
    QCOMPARE(path->overflowCount.load(), 0u);
}

void TestInputCapture::fullRingDropsWholeChunksAndMovesTheMark()
{
    auto path = barePath(2, true, 4);
    // Room for exactly one 1024-frame chunk of stereo float.
    const std::uint64_t room = 1024 * 2 * sizeof(float);
    // Moving only the writer makes the ring look full but for 1024 x 2 x 4 = 8192 bytes. The first
    // chunk fits and the second finds no room. The mark then stands after the stored chunk, where
    // the lost one would have begun. Positions keep counting up, so a full ring reads
    // kCaptureRingBytes and not 0.
    path->captureRing.writePosition.store(kCaptureRingBytes - room);
    std::vector<float> packet(2048 * 2, 0.5f);
    path->storePacket(reinterpret_cast<const std::uint8_t *>(packet.data()), 2048, 0);
    QCOMPARE(path->captureRing.writePosition.load(), std::uint64_t(kCaptureRingBytes));
    QCOMPARE(path->overflowCount.load(), 1u);
    QCOMPARE(path->resyncMark.load(), std::uint64_t(kCaptureRingBytes));
}

void TestInputCapture::conversionPathDoesNotAllocate()
{
    for (const std::uint32_t bytes : {2u, 3u, 4u}) {
        auto path = barePath(8, bytes == 4, bytes);
        std::vector<std::uint8_t> packet(2048 * 8 * bytes, 0x11);
        // Only the work done per packet is inside the counted lambda. The path and packet are
        // built before it and the comparisons run after it, since their allocations would spoil
        // the count.
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            path->storePacket(packet.data(), 2048, 0);
            path->storePacket(packet.data(), 480, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
            path->captureTiming.record(480, 0, 0, 100, 1000, 10000000);
            path->captureTiming.notePacket(480, 1000, 10000000);
        });
        QCOMPARE(allocations, 0u);
        QCOMPARE(frees, 0u);
    }
}

void TestInputCapture::timestampEvidence()
{
    CaptureTimingStats stats;
    constexpr std::int64_t kFrequency = 10000000; // counter ticks of 100 ns
    // At this frequency stamps and counter readings share one unit: stamped 1000 and read at 2000
    // is 1000 ticks, or 100 us.
    stats.record(480, 0, 0, 1000, 2000, kFrequency);
    QCOMPARE(stats.lastFirstFrameAgeUs.load(), 100);
    QVERIFY(stats.lastFirstFrameAgeValid.load());
    // A gap of 100 frames without the flag, then one of 60 with it, then a step back.
    stats.record(480, 0, 580, 2000, 3000, kFrequency);
    stats.record(480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1120, 3000, 4000, kFrequency);
    stats.record(480, 0, 1500, 2500, 4000, kFrequency);
    QCOMPARE(stats.unflaggedPositionGapFrames.load(), 100u);
    QCOMPARE(stats.flaggedPositionGapFrames.load(), 60u);
    QCOMPARE(stats.positionBacksteps.load(), 1u);
    QCOMPARE(stats.nativeTimeBacksteps.load(), 1u);
    QCOMPARE(stats.nativeGapWorstUs.load(), 100u);
    // A timestamp from the future is counted, not aged.
    stats.record(480, 0, 1980, 9000, 4000, kFrequency);
    QCOMPARE(stats.futureTimestamps.load(), 1u);
    QVERIFY(!stats.lastFirstFrameAgeValid.load());
    // A timestamp error forgets the previous packet: the next one shows no gap.
    stats.record(480, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 0, 0, 9000, kFrequency);
    // Measured against an earlier packet, position 99999 would add a huge gap; the unflagged count
    // staying at 100 shows that none was kept. The stamp of 0 on the faulty packet is not aged
    // either, or the worst age would be 900 us.
    stats.record(480, 0, 99999, 9000, 9000, kFrequency);
    QCOMPARE(stats.timestampErrors.load(), 1u);
    QCOMPARE(stats.unflaggedPositionGapFrames.load(), 100u);
    QCOMPARE(stats.worstFirstFrameAgeUs.load(), 150); // the packet stamped 2500 read at 4000
}

void TestInputCapture::drainFromASimulatedMicrophone()
{
    VirtualServices services;
    SimAudioWorld world(services);
    SimEndpoint microphone;
    microphone.id = kMicrophone;
    microphone.flow = SimFlow::Capture;
    microphone.mixFormat.isFloat = false;
    // The endpoint must deliver the 16-bit integers that barePath(2, false, 2) declares below,
    // because the path's format is set by hand and not taken from the device.
    microphone.mixFormat.containerBits = microphone.mixFormat.validBits = 16;
    microphone.capture.signal = SimSignal::Sine;
    microphone.capture.backlogFrames = 48000;
    world.addEndpoint(microphone);

    SimulatedCapture stream = startSimulatedCapture(world, kMicrophone);
    // QVERIFY returns from the test on failure, which keeps the dereference below from running on
    // an empty pointer.
    QVERIFY(stream.capture);
    CaptureClient &capture = *stream.capture;

    auto path = barePath(2, false, 2);
    QVERIFY(services.settle());
    QVERIFY(services.advance(400ms));
    // 40 packets wait; one stream event drains at most 32 of them.
    QVERIFY(path->drainPackets(capture, services.clock()));
    QCOMPARE(path->captureTiming.packetCount.load(), 32u);
    QVERIFY(path->drainPackets(capture, services.clock()));
    QCOMPARE(path->captureTiming.packetCount.load(), 40u);
    QCOMPARE(path->stream->framesTransferred.load(), 40u * 480u);
    QCOMPARE(path->captureTiming.lastPacketFrames.load(), 480u);
    QCOMPARE(path->captureTiming.unflaggedPositionGapFrames.load(), 0u);

    const std::vector<float> stored = ringContents(*path);
    QCOMPARE(stored.size(), std::size_t(40 * 480 * 2));
    // Frame numbers run on across both drains, so a lost or reordered packet would shift the sine.
    // A stride of 37 shares no factor with 480 and so lands at varying places within the packets.
    // The tolerance is one 16-bit step.
    for (std::size_t frame = 0; frame < 40 * 480; frame += 37)
        QVERIFY(std::abs(stored[2 * frame] - microphone.capture.sample(frame, 0, 48000.0)) <= 0x1p-15f);

    // A device that drops packets beyond its backlog flags the next one: the mark moves and the
    // gap is counted as flagged.
    const std::uint64_t written = path->captureRing.writePosition.load();
    // 1.1 s is 52,800 frames, more than the backlog of 48,000, so the device has to drop some. The
    // mark must equal the writer's position from before the drain, which means the first packet
    // drained carries the flag.
    QVERIFY(services.advance(1100ms));
    QVERIFY(path->drainPackets(capture, services.clock()));
    QCOMPARE(path->resyncMark.load(), written);
    QCOMPARE(path->captureTiming.flaggedPositionGapFrames.load(), world.captureStats(kMicrophone).droppedFrames);
    QVERIFY(path->captureTiming.flaggedPositionGapFrames.load() > 0);
}

void TestInputCapture::failingCallEndsTheDrainAndRecordsTheFault()
{
    VirtualServices services;
    SimAudioWorld world(services);
    SimEndpoint microphone;
    microphone.id = kMicrophone;
    microphone.flow = SimFlow::Capture;
    world.addEndpoint(microphone);
    SimulatedCapture stream = startSimulatedCapture(world, kMicrophone, 0);
    QVERIFY(stream.capture);
    CaptureClient &capture = *stream.capture;
    QVERIFY(services.settle());
    QVERIFY(services.advance(30ms));

    auto path = barePath(2, true, 4);
    // barePath sets up no owner record, so the test supplies an armed one for the fault to settle.
    path->ownerState = std::make_unique<AudioOwnerState>();
    QVERIFY(path->ownerState->arm(5));
    // Both flags start at 1 so that the zeros checked later can only come from the failure.
    path->running.store(1);
    path->started.store(1);
    // ReleaseBuffer follows a successful GetBuffer, so the failure strikes with a packet already
    // in hand.
    world.failNext(SimCall::ReleaseBuffer, AUDCLNT_E_DEVICE_INVALIDATED, 1, kMicrophone);
    QVERIFY(!path->drainPackets(capture, services.clock()));
    QCOMPARE(path->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(path->failureCode.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(path->running.load(), 0u);
    QCOMPARE(path->started.load(), 0u);
    // Recorded and settled on the path's own record, never published.
    QCOMPARE(owner::stepOf(path->ownerState->state.load()), owner::kStepSettled);
}

} // namespace test_input_capture

// The guiless main needs no display. The moc output is included below because the Q_OBJECT class
// is declared in this source file, not in a header.
QTEST_GUILESS_MAIN(test_input_capture::TestInputCapture)
#include "test_input_capture.moc"
