/*
 * Exercises the render half of the direct engine synchronously, on the test's own thread, and
 * checks its counters, FIFOs and latched results after each call. Tests of pure frame production
 * call renderOutputFrames on a bare DirectEngine, while tests that need a device's answers go
 * through RenderRig, whose serve() handles one monitor event against a simulated endpoint. The
 * monitor is the side that makes the engine run blocks; the live side only drains liveFifo.
 * Virtual time has to advance between two events, because the simulated device frees buffer space
 * only as it plays.
 */
#include "core/audio/engine/direct/direct_session.h"
#include "direct_fixture.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/allocation_counter.h"

#include <QTest>

#include <chrono>
#include <limits>

namespace test_direct_render {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

// Addresses the one endpoint of the rig: the same id opens the stream, selects the statistics and
// aims the injected failures.
const std::u16string kSpeakersId = u"{0.0.0.00000000}.{direct-speakers}";

// The direct engine with its monitor endpoint opened on a simulated render endpoint and started;
// the engine counts as running, so that its snapshots are valid.
struct RenderRig {
    // The rate applies to the endpoint's mix format, the engine's monitor side and the resampler
    // together, so all three have to get the same value.
    explicit RenderRig(std::uint32_t monitorRate = 48000)
        : world(services)
        , engine(48000, monitorRate, services)
    {
        SimEndpoint endpoint;
        endpoint.id = kSpeakersId;
        endpoint.mixFormat.rate = monitorRate;
        world.addEndpoint(endpoint);
        WasapiAudio::Data &d = *engine.data;
        // A DirectEngine already comes with a monitor stream, which other tests use as it is. Here
        // it is replaced by one that is really opened on the simulated world.
        d.monitorStream = std::make_unique<StreamClient>();
        QCOMPARE(d.monitorStream->open(world, kSpeakersId, false, 0, false), S_OK);
        QCOMPARE(d.monitorStream->client->start(), S_OK);
        initSincResampler(d.monitorResampler, kEngineSampleRate, monitorRate);
        d.running = 1;
        // The engine only borrows this event. A restart that fails signals it, which a test can
        // then see with a zero-time wait.
        d.stopEvent = &stop;
        QVERIFY(services.settle());
    }
    // The body runs before any member is destroyed, so the stream is closed while the world and
    // the services it was opened on still exist.
    ~RenderRig()
    {
        engine.data->stopEvent = nullptr;
        engine.data->monitorStream.reset();
    }

    StreamClient &monitor() { return *engine.data->monitorStream; }
    // Handles one monitor event. A false result means that the session has to end, with the reason
    // in the engine's hresult.
    bool serve() { return engine.data->serveDirectRender(monitor(), true, nullptr); }

    // The declaration order matters: the world and the engine take the services in their
    // constructors, and destruction in reverse order removes the engine before what it uses.
    VirtualServices services;
    SimAudioWorld world;
    // With manual reset the event stays signalled after it is set, so a test can look at it later.
    Event stop{EventReset::Manual};
    DirectEngine engine;
};

// QByteArray copies the bytes, so the result does not depend on the vector's lifetime.
QByteArray bytesOf(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Gives the values' memory representation, for an exact comparison of bytes: 0.0f and -0.0f would
// differ here although they compare equal as numbers.
QByteArray floatBytes(std::initializer_list<float> values)
{
    QByteArray result;
    for (float value : values)
        result.append(reinterpret_cast<const char *>(&value), sizeof value);
    return result;
}

} // namespace

// Qt Test runs a slot once for each row of the _data slot with the same name. Every test builds
// its engine or buffers locally, so no state passes from one to the next.
class TestDirectRender : public QObject
{
    Q_OBJECT

private slots:
    void monitorRunsBlocksUntilItsFifoCovers_data();
    void monitorRunsBlocksUntilItsFifoCovers();
    void liveRatioStaysWithinItsBounds_data();
    void liveRatioStaysWithinItsBounds();
    void shortLiveSupplyIsSilenceAndCounted();
    void heldOutputReleasesSilentBuffersAndStillConsumes();
    void renderFailuresEndTheSession_data();
    void renderFailuresEndTheSession();
    void conversionIntoTheEndpointFormat_data();
    void conversionIntoTheEndpointFormat();
    void restartDirectStreamLatchesTheFailingCall_data();
    void restartDirectStreamLatchesTheFailingCall();
    void renderDoesNotAllocate();
};

void TestDirectRender::monitorRunsBlocksUntilItsFifoCovers_data()
{
    QTest::addColumn<std::uint32_t>("rate");
    QTest::addColumn<std::uint32_t>("frames");
    QTest::addColumn<quint64>("firstBlock");
    // 441 frames at 44.1 kHz need 480 engine frames, plus 2.
    QTest::newRow("44.1 kHz, 441 frames") << 44100u << 441u << quint64(482);
    // The same sum at the other rates: 512 x 48000 / 48000 + 2 = 514, and 512 x 48000 / 96000 + 2
    // = 258.
    QTest::newRow("48 kHz, 512 frames") << 48000u << 512u << quint64(514);
    QTest::newRow("96 kHz, 512 frames") << 96000u << 512u << quint64(258);
}

void TestDirectRender::monitorRunsBlocksUntilItsFifoCovers()
{
    QFETCH(std::uint32_t, rate);
    QFETCH(std::uint32_t, frames);
    QFETCH(quint64, firstBlock);
    DirectEngine engine(48000, rate);
    WasapiAudio::Data &d = *engine.data;
    // The return value counts the frames really produced. Equal to the request, it shows that one
    // block was enough even from an empty FIFO.
    QCOMPARE(d.renderOutputFrames(*d.monitorStream, true, frames, nullptr), std::int64_t(frames));
    QCOMPARE(d.processedFrames.load(), std::uint64_t(firstBlock));
    QCOMPARE(d.processBlocks.load(), std::uint64_t(1));
    QCOMPARE(d.monitorStream->silentFrames.load(), std::uint64_t(0));
    // The next call tops the FIFO up to the same mark again, in one block.
    const std::uint64_t left = d.monitorFifo.queued();
    // The block is slightly larger than the converter's need, so a few frames may stay queued.
    // They have to be counted in the next sum.
    QVERIFY(left <= 3);
    QCOMPARE(d.renderOutputFrames(*d.monitorStream, true, frames, nullptr), std::int64_t(frames));
    // The second block makes only what is missing. With 482 as the mark and 1 frame left it would
    // be 481 frames, 963 in total.
    QCOMPARE(d.processedFrames.load(), 2 * firstBlock - left);
    QCOMPARE(d.processBlocks.load(), std::uint64_t(2));
}

void TestDirectRender::liveRatioStaysWithinItsBounds_data()
{
    QTest::addColumn<std::uint32_t>("period");
    QTest::addColumn<std::uint32_t>("held");
    QTest::addColumn<double>("ratio");
    // The ratio is engine frames consumed per frame produced. A FIFO filled far above the stream's
    // period is read faster, one far below it slower. Both fills exceed the roughly 10,240 frames
    // the test reads, so neither row runs dry.
    QTest::newRow("far above the period: +0.2 %") << 480u << 30000u << 1.002;
    QTest::newRow("far below the period: -0.2 %") << 30000u << 12000u << 0.998;
}

void TestDirectRender::liveRatioStaysWithinItsBounds()
{
    QFETCH(std::uint32_t, period);
    QFETCH(std::uint32_t, held);
    QFETCH(double, ratio);
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.liveStream = handMadeStream(48000, 2, true, 4, period);
    std::vector<StereoFrame> frames(held, StereoFrame{0.25f, 0.25f});
    QVERIFY(d.liveFifo.write(frames.data(), frames.size()));
    // Ten reads of 1,024 frames; the converter takes one frame ahead at its start. Unbounded, the
    // first row would read 6 % faster.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(d.renderOutputFrames(*d.liveStream, false, 1024, nullptr), std::int64_t(1024));
    // Expected are 10240 x 1.002 + 1 = 10261.5 frames in the first row and 10240 x 0.998 + 1 =
    // 10220.5 in the second. Reading without correction would take about 10241, some 20 frames
    // from either, so the tolerance of 2.5 still tells the cases apart.
    const double consumed = double(held - d.liveFifo.queued());
    QVERIFY2(std::fabs(consumed - (10240.0 * ratio + 1.0)) <= 2.5, qPrintable(QString::number(consumed)));
    QCOMPARE(d.processBlocks.load(), std::uint64_t(0)); // the live endpoint never runs blocks
}

void TestDirectRender::shortLiveSupplyIsSilenceAndCounted()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.running = 1;
    d.liveStream = handMadeStream(48000, 2, true, 4, 480);
    std::vector<StereoFrame> frames(300, StereoFrame{0.5f, 0.5f});
    QVERIFY(d.liveFifo.write(frames.data(), frames.size()));
    const std::int64_t produced = d.renderOutputFrames(*d.liveStream, false, 512, nullptr);
    // Only real frames are counted, so the result lies near the 300 supplied and not at the 512
    // requested. The window leaves room for the converter's look-ahead and the ratio correction.
    QVERIFY(produced >= 295 && produced <= 302);
    // Produced and silent frames add up to the request: 299 produced would mean 213 silent.
    QCOMPARE(d.liveStream->silentFrames.load(), std::uint64_t(512 - produced));
    // The scratch block holds interleaved stereo, so the silence starts at sample 2 x produced and
    // ends at 2 x 512 = 1024.
    for (std::int64_t i = 2 * produced; i < 1024; ++i)
        QCOMPARE(d.deviceRateScratchBlock[std::size_t(i)], 0.0f);
    // The supply gap fades the last produced frames out and arms the fade-in.
    QCOMPARE(d.deviceRateScratchBlock[std::size_t(2 * (produced - 1))], 0.0f);
    QVERIFY(d.liveStream->fadeRemaining > 0);
}

void TestDirectRender::heldOutputReleasesSilentBuffersAndStillConsumes()
{
    RenderRig rig;
    WasapiAudio::Data &d = *rig.engine.data;
    // Holding the output must not stop the engine: blocks run and positions count on, and only the
    // audio in the device buffer is replaced by silence.
    d.outputHeld = 1;
    QVERIFY(rig.serve());
    SimRenderStats stats = rig.world.renderStats(kSpeakersId);
    QVERIFY(stats.writtenFrames > 0);
    QCOMPARE(stats.silentFrames, stats.writtenFrames);
    QVERIFY(d.processedFrames.load() >= stats.writtenFrames); // the blocks ran and the FIFO was read
    QCOMPARE(d.monitorStream->framesTransferred.load(), stats.writtenFrames);
    QCOMPARE(d.monitorStream->storedSnapshot.valid, std::uint8_t(0));
    // Released, the next event writes audio under a stored snapshot.
    d.outputHeld = 0;
    // The first event filled the buffer. Without this step the device would have played nothing
    // and the next event would find no room to write.
    QVERIFY(rig.services.advance(10ms));
    QVERIFY(rig.serve());
    const SimRenderStats after = rig.world.renderStats(kSpeakersId);
    QVERIFY(after.writtenFrames > stats.writtenFrames);
    // An unchanged silent count shows that everything written by the second event was released as
    // audio.
    QCOMPARE(after.silentFrames, stats.silentFrames);
    QCOMPARE(d.monitorStream->storedSnapshot.valid, std::uint8_t(1));
    QVERIFY(d.monitorStream->devicePositionUs.load() > 0);
}

void TestDirectRender::renderFailuresEndTheSession_data()
{
    QTest::addColumn<int>("fault"); // SimCall, or -1: padding above the buffer, -2: the block fails
    QTest::addColumn<HRESULT>("expected");
    QTest::newRow("padding above the buffer") << -1 << AUDCLNT_E_BUFFER_SIZE_ERROR;
    // For the SimCall rows the expected code is also the one injected, so the engine has to pass
    // the device's result on unchanged. The rows -1 and -2 expect codes that the engine chooses
    // itself.
    QTest::newRow("padding read fails") << int(SimCall::CurrentPadding) << AUDCLNT_E_DEVICE_INVALIDATED;
    QTest::newRow("get buffer fails") << int(SimCall::GetBuffer) << E_FAIL;
    QTest::newRow("release fails") << int(SimCall::ReleaseBuffer) << AUDCLNT_E_DEVICE_INVALIDATED;
    QTest::newRow("the block fails") << -2 << E_UNEXPECTED;
}

void TestDirectRender::renderFailuresEndTheSession()
{
    QFETCH(int, fault);
    QFETCH(HRESULT, expected);
    RenderRig rig;
    WasapiAudio::Data &d = *rig.engine.data;
    // A good event comes first: it fills the device buffer for the padding row and stores a valid
    // snapshot, without which its later invalidation would prove nothing.
    QVERIFY(rig.serve());
    QCOMPARE(d.monitorStream->storedSnapshot.valid, std::uint8_t(1));
    if (fault == -1) {
        // No time passes in this branch, since playback would lower the padding. With a buffer of
        // N frames the device still reports N queued, against a limit of now N - 1.
        --d.monitorStream->bufferFrames; // the device holds a full buffer: more than that
    } else {
        // Frees space in the buffer, so that the event has frames to render and reaches the call
        // or block that is to fail.
        QVERIFY(rig.services.advance(10ms));
        if (fault == -2)
            d.captureStream.reset();
        else
            rig.world.failNext(SimCall(fault), expected, 1, kSpeakersId);
    }
    QVERIFY(!rig.serve());
    QCOMPARE(d.hresult.load(), expected);
    QCOMPARE(d.outputFailed.load(), std::uint8_t(1));
    QCOMPARE(d.monitorStream->storedSnapshot.valid, std::uint8_t(0));
}

void TestDirectRender::conversionIntoTheEndpointFormat_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<int>("containerBytes");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("right");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("float stereo") << 2 << true << 4 << 0.5f << -0.25f << floatBytes({0.5f, -0.25f});
    QTest::newRow("float, clamped and non-finite") << 2 << true << 4 << 2.0f
                                                    << std::numeric_limits<float>::quiet_NaN() << floatBytes({1.0f, 0.0f});
    // (0.5 - 0.25) / 2 = 0.125: lround(0.125 x 32767) = 4096.
    QTest::newRow("mono 16-bit takes the mean") << 1 << false << 2 << 0.5f << -0.25f << QByteArray::fromHex("0010");
    // 0.5 x 32767 = 16383.5 rounds to 16384 = 0x4000, and -0.25 x 32767 = -8191.75 rounds to -8192
    // = 0xE000. Samples are stored low byte first, hence 00 40 and 00 e0.
    QTest::newRow("four channels 16-bit: the rest silent")
        << 4 << false << 2 << 0.5f << -0.25f << QByteArray::fromHex("0040" "00e0" "0000" "0000");
    // llround(0.5 x 8388607) = 0x400000; -1 gives -8388607.
    QTest::newRow("24-bit in three bytes") << 2 << false << 3 << 0.5f << -1.0f << QByteArray::fromHex("000040" "010080");
}

void TestDirectRender::conversionIntoTheEndpointFormat()
{
    QFETCH(int, channels);
    QFETCH(bool, isFloat);
    QFETCH(int, containerBytes);
    QFETCH(float, left);
    QFETCH(float, right);
    QFETCH(QByteArray, expected);
    const auto endpoint = handMadeStream(48000, std::uint16_t(channels), isFloat, std::uint32_t(containerBytes));
    const float stereo[4] = {left, right, left, right};
    // The non-zero fill exposes bytes that were not written: the extra channels must receive
    // zeros, not keep what the buffer held.
    std::vector<std::uint8_t> buffer(2 * endpoint->format->nBlockAlign, 0xAA);
    writeEndpointFrames(*endpoint, stereo, 2, buffer.data());
    // The expected bytes describe one frame. Both input frames are equal, so the rest of the
    // buffer must repeat them, which also checks the step from frame to frame.
    QCOMPARE(bytesOf(buffer).left(expected.size()), expected);
    QCOMPARE(bytesOf(buffer).mid(expected.size()), expected); // the second frame alike
}

void TestDirectRender::restartDirectStreamLatchesTheFailingCall_data()
{
    QTest::addColumn<int>("failing"); // SimCall, -1: none
    QTest::addColumn<HRESULT>("failure");
    QTest::addColumn<bool>("nonDevice");
    // Counts the resets that succeed. Since the order is stop, reset, start, a failing stop or
    // reset gives 0, while a failing start comes after a completed reset and gives 1.
    QTest::addColumn<int>("resets");
    QTest::newRow("stop, reset, start") << -1 << S_OK << false << 1;
    QTest::newRow("stop fails") << int(SimCall::Stop) << E_FAIL << true << 0;
    QTest::newRow("reset: device invalidated") << int(SimCall::Reset) << AUDCLNT_E_DEVICE_INVALIDATED << false << 0;
    // A device in use and a stopped audio service are classed with device loss, so nonDevice stays
    // false; a denied access is not.
    QTest::newRow("start: device in use") << int(SimCall::Start) << AUDCLNT_E_DEVICE_IN_USE << false << 1;
    QTest::newRow("start: service not running") << int(SimCall::Start) << AUDCLNT_E_SERVICE_NOT_RUNNING << false << 1;
    QTest::newRow("start: access denied") << int(SimCall::Start) << E_ACCESSDENIED << true << 1;
}

void TestDirectRender::restartDirectStreamLatchesTheFailingCall()
{
    QFETCH(int, failing);
    QFETCH(HRESULT, failure);
    QFETCH(bool, nonDevice);
    QFETCH(int, resets);
    RenderRig rig;
    WasapiAudio::Data &d = *rig.engine.data;
    QVERIFY(rig.serve());
    QVERIFY(d.monitorStream->storedSnapshot.valid);
    // The rig has already started the stream once, so the counts are compared as differences.
    const SimRenderStats before = rig.world.renderStats(kSpeakersId);
    if (failing >= 0)
        rig.world.failNext(SimCall(failing), failure, 1, kSpeakersId);
    d.restartDirectStream(*d.monitorStream);
    const SimRenderStats after = rig.world.renderStats(kSpeakersId);
    // The snapshot and any fade belong to the stream before the restart, so they are dropped
    // whether the restart succeeds or not.
    QCOMPARE(d.monitorStream->storedSnapshot.valid, std::uint8_t(0));
    QCOMPARE(d.monitorStream->fadeRemaining, 0u);
    QCOMPARE(after.resets - before.resets, std::uint64_t(resets));
    QCOMPARE(d.hresult.load(), failure);
    QCOMPARE(d.nonDeviceFailure.load(), std::uint8_t(nonDevice ? 1 : 0));
    QCOMPARE(d.stopFlag.load(), std::uint8_t(failing >= 0 ? 1 : 0));
    // A wait of 0 only polls. The stop event must be signalled exactly when a call failed,
    // together with the stop flag.
    QCOMPARE(rig.services.waitOne(rig.stop, 0), failing >= 0 ? kWaitObject0 : kWaitTimeout);
    if (failing < 0) {
        QCOMPARE(after.starts - before.starts, std::uint64_t(1));
        // Restarted from an empty device buffer: the next event fills all of it again.
        QVERIFY(rig.serve());
        QCOMPARE(rig.world.renderStats(kSpeakersId).writtenFrames - after.writtenFrames,
                 std::uint64_t(d.monitorStream->bufferFrames));
    }
}

void TestDirectRender::renderDoesNotAllocate()
{
    // At 44.1 kHz the monitor's converter has real work to do, so its path is covered by the count
    // too.
    RenderRig rig(44100);
    WasapiAudio::Data &d = *rig.engine.data;
    d.liveStream = handMadeStream(48000, 2, true, 4, 480);
    rig.engine.queueSine(20000);
    QVERIFY(rig.serve()); // the first event takes what the first use of each piece needs
    std::size_t allocations = 0;
    for (int event = 0; event < 20; ++event) {
        QVERIFY(rig.services.advance(10ms));
        // Events 0, 5, 10 and 15 are held, so the silent path is measured as well as the audible
        // one.
        d.outputHeld = event % 5 == 0 ? 1 : 0;
        allocations += zolv::testing::countAllocations([&] {
            rig.serve();
            d.renderOutputFrames(*d.liveStream, false, 441, nullptr);
        }).first;
    }
    QCOMPARE(allocations, std::size_t(0));
    // The result of serve() is dropped inside the counted lambda, so a failed event shows up here.
    QCOMPARE(d.hresult.load(), S_OK);
    // Guards against a count of zero because nothing ran: 20 events of 10 ms at 44.1 kHz take 20 x
    // 441 = 8820 device frames, which need even more engine frames.
    QVERIFY(d.processedFrames.load() > 20 * 441);
}

} // namespace test_direct_render

QTEST_GUILESS_MAIN(test_direct_render::TestDirectRender)
#include "test_direct_render.moc"
