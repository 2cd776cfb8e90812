/*
 * Plays a simulated microphone through a WASAPI-style capture client on virtual time and checks
 * sample data, positions, timestamps, flags and error codes. Each test puts endpoints in its own
 * SimAudioWorld, opens a CaptureStream on the microphone, settles the services and then advances
 * the clock; packets come only from those advances, so frame counts are exact. Draining turns
 * waiting packets into copies that outlive the client's buffer, and the expected values are
 * recomputed from device positions. The world's capture statistics and injected faults cover what
 * the packets alone cannot show.
 */
#include "platform/host/audio/codec/sample_codec.h"
#include "platform/host/audio/codec/wav_writer.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>

namespace test_host_sim_capture {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kMicrophone = u"{0.0.1.00000000}.{microphone}";

// The format becomes the endpoint's mix format, which CaptureStream reads back and initializes
// with, so a test picks its sample layout here.
SimEndpoint microphone(const SimCaptureSource &source, SimFormat format = {})
{
    SimEndpoint endpoint;
    endpoint.id = kMicrophone;
    endpoint.flow = SimFlow::Capture;
    endpoint.mixFormat = format;
    endpoint.capture = source;
    return endpoint;
}

// A started shared capture stream on the microphone's mix format (10 ms periods).
struct CaptureStream {
    // The order matters: the mix format is needed by initialize, and the event handle and capture
    // service are requested only on an initialized client. Starting comes last, so the event is
    // already in place when the first packet arrives.
    explicit CaptureStream(SimAudioWorld &world, std::u16string id = kMicrophone)
    {
        QCOMPARE(world.activate(id, client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        // Both durations are zero, which leaves buffer size and period to the engine; the event
        // flag is what makes the following setEventHandle call valid.
        QCOMPARE(client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, format.get()), S_OK);
        QCOMPARE(client->setEventHandle(event), S_OK);
        QCOMPARE(client->captureClient(capture), S_OK);
        blockAlign = format->nBlockAlign;
        QCOMPARE(client->start(), S_OK);
    }

    using Packet = SimCapturePacket;

    // Every waiting packet, released as read.
    std::vector<Packet> drain()
    {
        // Ends on an empty queue or on a failure and returns what was read up to then, so a caller
        // cannot tell the two apart from the result alone.
        std::vector<Packet> result;
        for (;;) {
            std::uint32_t next = 0;
            if (failed(capture->nextPacketSize(next)) || next == 0)
                return result;
            Packet packet;
            std::uint8_t *data = nullptr;
            // Compared with S_OK rather than tested with failed(), because AUDCLNT_S_BUFFER_EMPTY
            // is a success code that comes without a packet.
            if (capture->getBuffer(data, packet.frames, packet.flags, packet.devicePosition, packet.qpc100ns) != S_OK)
                return result;
            // The bytes are copied before the release, since the pointer belongs to the client and
            // is valid only until releaseBuffer. A 480-frame stereo float packet copies 480 * 8 =
            // 3840 bytes.
            packet.data.assign(data, data + std::size_t(packet.frames) * blockAlign);
            capture->releaseBuffer(packet.frames);
            result.push_back(std::move(packet));
        }
    }

    // Declared before the capture service, so that the service is destroyed first and the client
    // that issued it after.
    std::unique_ptr<AudioClient> client;
    std::unique_ptr<CaptureClient> capture;
    Event event{EventReset::Automatic};
    // Bytes per frame over all channels, taken from the mix format; it sizes the copy in drain and
    // gives the frame stride when samples are decoded.
    std::uint32_t blockAlign = 0;
};

} // namespace

// Qt Test runs the private slots in declaration order. No state is kept between them: the world,
// its clock and the stream are locals of each test.
class TestHostSimCapture : public QObject
{
    Q_OBJECT

private slots:
    void packetsCarryTheSourceInTheStreamFormat_data();
    void packetsCarryTheSourceInTheStreamFormat();
    void jitterGapsAndTimestamps();
    void skewedClockDeliversEveryPeriodOnTime();
    void injectedFlagsBacklogAndStall();
    void readerContractAndUnplug();
    void wavFileFromTheWorldDescription();
};

void TestHostSimCapture::packetsCarryTheSourceInTheStreamFormat_data()
{
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<int>("containerBits");
    QTest::addColumn<int>("validBits");
    QTest::addColumn<int>("signal");
    // The largest allowed difference per sample. Float rows must match exactly; integer rows may
    // be off by one quantization step, 1/32768 at 16 bits and 1/8388608 at 24 bits.
    QTest::addColumn<double>("tolerance");
    QTest::newRow("float constant") << true << 32 << 32 << int(SimSignal::Constant) << 0.0;
    QTest::newRow("pcm16 sine") << false << 16 << 16 << int(SimSignal::Sine) << 1.0 / 32768;
    // Container and valid bits differ here, so samples lie 4 bytes apart though only 24 bits carry
    // signal; the packed row below has a 3-byte stride.
    QTest::newRow("pcm24 in 32 impulse") << false << 32 << 24 << int(SimSignal::Impulse) << 1.0 / 8388608;
    QTest::newRow("packed pcm24 sine") << false << 24 << 24 << int(SimSignal::Sine) << 1.0 / 8388608;
    QTest::newRow("float silence") << true << 32 << 32 << int(SimSignal::Silence) << 0.0;
}

void TestHostSimCapture::packetsCarryTheSourceInTheStreamFormat()
{
    QFETCH(bool, isFloat);
    QFETCH(int, containerBits);
    QFETCH(int, validBits);
    QFETCH(int, signal);
    QFETCH(double, tolerance);
    SimCaptureSource source;
    source.signal = SimSignal(signal);
    source.impulseInterval = 100;
    source.backlogFrames = 48000; // the default backlog is the stream's buffer
    SimFormat format;
    format.isFloat = isFloat;
    format.containerBits = std::uint16_t(containerBits);
    format.validBits = std::uint16_t(validBits);
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(microphone(source, format));
    CaptureStream stream(world);
    QVERIFY(services.settle());
    // 50 ms at 48 kHz is 2400 frames. Nothing is read meanwhile, so the backlog has to hold all
    // five packets until the single drain.
    QVERIFY(services.advance(50ms));

    const auto packets = stream.drain();
    QCOMPARE(packets.size(), std::size_t(5)); // one 480-frame packet per 10 ms period
    std::uint64_t expectedPosition = 0;
    const std::uint32_t sampleBytes = format.containerBits / 8;
    for (const auto &packet : packets) {
        QCOMPARE(packet.frames, 480u);
        QCOMPARE(packet.flags, 0u);
        QCOMPARE(packet.devicePosition, expectedPosition);
        for (std::uint32_t i = 0; i < packet.frames; ++i) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                // Samples are interleaved: frame offset plus channel offset. In packed 24-bit
                // stereo, frame 10 of channel 1 starts at byte 10 * 6 + 1 * 3 = 63.
                const float heard = decodeSample(packet.data.data() + i * stream.blockAlign + c * sampleBytes, sampleBytes, format.isFloat);
                // The wanted value comes from the absolute stream position, not the index in the
                // packet, so a waveform that restarts or slips at a packet boundary is caught.
                const float wanted = source.sample(packet.devicePosition + i, c, 48000.0);
                if (std::abs(heard - wanted) > tolerance)
                    QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3").arg(packet.devicePosition + i).arg(heard).arg(wanted)));
            }
        }
        expectedPosition += packet.frames;
    }
    const SimCaptureStats stats = world.captureStats(kMicrophone);
    QCOMPARE(stats.deliveredFrames, 2400u);
    QCOMPARE(stats.packets, 5u);
}

void TestHostSimCapture::jitterGapsAndTimestamps()
{
    SimCaptureSource source;
    source.signal = SimSignal::Constant;
    source.packetFrames = 240;
    // With 16 frames of jitter around 240, packets alternate between 256 and 224 frames. A pair
    // still adds up to 480, one 10 ms period.
    source.jitterFrames = 16;
    source.gapEvery = 10;
    source.gapPeriods = 3;
    source.backlogFrames = 48000;
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(microphone(source));
    CaptureStream stream(world);
    QVERIFY(services.settle());

    // Period by period: a gap holds everything back (no event), then all of it comes at once.
    std::vector<CaptureStream::Packet> all;
    int silentPeriods = 0;
    for (int period = 0; period < 40; ++period) {
        // Clears any signal left from the previous round, so the poll below reports only what this
        // period did.
        stream.event.reset();
        QVERIFY(services.advance(10ms));
        auto packets = stream.drain();
        WaitHandle *const event[] = {&stream.event};
        // A zero timeout polls without advancing time. The equality works both ways: a signal
        // without packets fails, and so do packets without a signal. Draining first is fine
        // because drain does not touch the event.
        QCOMPARE(services.waitAny(event, 0) == kWaitObject0, !packets.empty());
        silentPeriods += packets.empty() ? 1 : 0;
        for (auto &packet : packets)
            all.push_back(std::move(packet));
    }
    // The first three gaps are silent for three periods each, and the fourth is cut off by the end
    // of the loop after one: 3 + 3 + 3 + 1 = 10.
    QCOMPARE(silentPeriods, 10); // device periods 10, 20, 30 and 40 each begin a three-period gap
    // The counter advances once per held-back period, not once per gap, hence 10 rather than 4.
    QCOMPARE(world.captureStats(kMicrophone).gaps, 10u);
    // A gap only delays: the 48000-frame backlog is far larger than what three periods hold back,
    // so nothing is lost and positions stay contiguous.
    QCOMPARE(world.captureStats(kMicrophone).droppedFrames, 0u);
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        QCOMPARE(all[i].frames, i % 2 == 0 ? 256u : 224u);
        QCOMPARE(all[i].devicePosition, position);
        // The timestamp is when the packet's first frame was heard.
        QCOMPARE(all[i].qpc100ns, position * 10000000 / 48000);
        position += all[i].frames;
    }
    // The loop ends inside a gap, so the total may fall short of 19200 frames by up to three
    // periods and a pair of packets: it must be above 17248 and no more than 19200.
    QVERIFY(position > 40 * 480 - 3 * 480 - 512 && position <= 40 * 480);
}

// A clock 200 ppm fast has periods of no whole number of nanoseconds; every packet still comes out
// at the end of the device period that completes it, never a period late.
void TestHostSimCapture::skewedClockDeliversEveryPeriodOnTime()
{
    SimCaptureSource source;
    source.signal = SimSignal::Constant;
    SimEndpoint endpoint = microphone(source);
    endpoint.clockSkewPpm = 200.0;
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(endpoint);
    CaptureStream stream(world);
    QVERIFY(services.settle());
    // 48009.6 frames per second, so 480 frames take about 9.998 ms. Each 10 ms step gains some 2
    // µs on the device, about 1.2 ms over the 600 steps.
    const double rate = 48000.0 * (1.0 + 200e-6);
    std::uint64_t delivered = 0;
    for (int step = 0; step < 600; ++step) {
        QVERIFY(services.advance(10ms));
        for (const auto &packet : stream.drain())
            delivered += packet.frames;
        const double heard = double(world.nowNs() - world.captureStats(kMicrophone).lastStartNs) * rate / 1e9;
        // Rounds the frames heard since the start down to whole periods. After the first step
        // 480.096 frames were heard and 480 must be delivered; a packet one step late fails right
        // there.
        QCOMPARE(delivered, std::uint64_t(heard / 480.0) * 480);
    }
}

void TestHostSimCapture::injectedFlagsBacklogAndStall()
{
    SimCaptureSource source;
    source.signal = SimSignal::Constant;
    // Three periods of 480 frames; the overflow check below depends on this size.
    source.backlogFrames = 1440;
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(microphone(source));
    CaptureStream stream(world);
    QVERIFY(services.settle());

    // The count of 2 covers the next two packets only, so the third has to come out with no flags.
    world.injectCaptureFlags(kMicrophone, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 2);
    QVERIFY(services.advance(30ms));
    auto packets = stream.drain();
    QCOMPARE(packets.size(), std::size_t(3));
    QCOMPARE(packets[0].flags, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
    QCOMPARE(packets[1].flags, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
    QCOMPARE(packets[2].flags, 0u);

    // A reader that falls 5 periods behind loses the oldest 2 beyond the 3-period backlog; the
    // first packet after the loss is marked.
    QVERIFY(services.advance(50ms));
    packets = stream.drain();
    QCOMPARE(packets.size(), std::size_t(3));
    // The first drain took frames 0 to 1439. The five new periods start at 1440, and dropping two
    // moves the oldest survivor to 1440 + 960 = 2400.
    QCOMPARE(packets[0].devicePosition, 5 * 480u);
    QCOMPARE(packets[0].flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    QCOMPARE(packets[1].flags, 0u);
    QCOMPARE(world.captureStats(kMicrophone).droppedFrames, 960u);

    // A stall hears nothing; what follows is discontinuous.
    world.stall(kMicrophone, 25);
    QVERIFY(services.advance(40ms));
    packets = stream.drain();
    QVERIFY(!packets.empty());
    QCOMPARE(packets[0].flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    // Device positions keep counting through the stall: 3840 was next, and two unheard periods
    // bring it to 4800.
    QCOMPARE(packets[0].devicePosition, 10 * 480u); // the periods at 90 and 100 ms were not heard
    // The statistic is cumulative: 960 frames from the overflow plus 960 from the stall.
    QCOMPARE(world.captureStats(kMicrophone).droppedFrames, 960u + 960u);
}

void TestHostSimCapture::readerContractAndUnplug()
{
    SimCaptureSource source;
    source.signal = SimSignal::Sine;
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(microphone(source));
    SimEndpoint speakers;
    speakers.id = u"speakers";
    world.addEndpoint(speakers);
    CaptureStream stream(world);
    QVERIFY(services.settle());

    std::uint8_t *data = nullptr;
    std::uint32_t frames = 0, flags = 0;
    std::uint64_t position = 0, qpc = 0;
    QCOMPARE(stream.capture->getBuffer(data, frames, flags, position, qpc), AUDCLNT_S_BUFFER_EMPTY);
    QCOMPARE(frames, 0u);
    // Makes two packets: the first goes through the get and release checks, the second is still
    // waiting for the nextPacketSize check.
    QVERIFY(services.advance(20ms));
    QCOMPARE(stream.capture->getBuffer(data, frames, flags, position, qpc), S_OK);
    QCOMPARE(stream.capture->getBuffer(data, frames, flags, position, qpc), AUDCLNT_E_OUT_OF_ORDER);
    // A release must name the whole packet or zero. The refused size leaves the packet held, which
    // is why the release of zero right after it succeeds.
    QCOMPARE(stream.capture->releaseBuffer(100), AUDCLNT_E_INVALID_SIZE);
    QCOMPARE(stream.capture->releaseBuffer(0), S_OK); // kept for the next read
    QCOMPARE(stream.capture->getBuffer(data, frames, flags, position, qpc), S_OK);
    QCOMPARE(position, 0u);
    QCOMPARE(stream.capture->releaseBuffer(frames), S_OK);
    QCOMPARE(stream.capture->releaseBuffer(frames), AUDCLNT_E_OUT_OF_ORDER);

    // Fails exactly one call, on this endpoint; the retry shows that the injected error did not
    // consume the waiting packet.
    world.failNext(SimCall::NextPacketSize, E_FAIL, 1, kMicrophone);
    std::uint32_t next = 0;
    QCOMPARE(stream.capture->nextPacketSize(next), E_FAIL);
    QCOMPARE(stream.capture->nextPacketSize(next), S_OK);
    QCOMPARE(next, 480u);

    // A render endpoint has no capture service; a capture endpoint no render service.
    std::unique_ptr<AudioClient> render;
    QCOMPARE(world.activate(u"speakers", render), S_OK);
    WaveFormatPtr format;
    QCOMPARE(render->mixFormat(format), S_OK);
    // Initialized first, so that the refusal below is about the direction of the endpoint and not
    // about an uninitialized client.
    QCOMPARE(render->initialize(ShareMode::Shared, 0, 0, 0, format.get()), S_OK);
    std::unique_ptr<CaptureClient> wrong;
    QCOMPARE(render->captureClient(wrong), E_NOINTERFACE);
    std::unique_ptr<RenderClient> wrongRender;
    QCOMPARE(stream.client->renderClient(wrongRender), E_NOINTERFACE);

    world.unplug(kMicrophone);
    QCOMPARE(stream.capture->nextPacketSize(next), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(stream.capture->getBuffer(data, frames, flags, position, qpc), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(stream.client->stop(), AUDCLNT_E_DEVICE_INVALIDATED);
}

void TestHostSimCapture::wavFileFromTheWorldDescription()
{
    QTemporaryDir folder;
    // The inner scope ends the writer's lifetime before the description is loaded, so the file is
    // complete when it is read.
    const QString wavPath = folder.filePath(QStringLiteral("speech.wav"));
    {
        // A mono ramp at 44.1 kHz, repeating every 441 frames.
        WavWriter writer(wavPath, 44100, 1);
        // 4410 frames are ten whole ramps, 100 ms, so looping from the end to the start causes no
        // break in the pattern.
        std::vector<float> ramp(4410);
        for (std::size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i % 441) / 441.0f - 0.5f;
        writer.write(ramp.data(), ramp.size());
    }
    const QByteArray json = QStringLiteral(R"({"endpoints": [
        {"id": "mic", "flow": "capture", "mixFormat": {"rate": 44100, "channels": 2},
         "capture": {"source": "wav", "wavFile": "%1", "packetFrames": 441, "backlogFrames": 44100}}]})")
                                .arg(wavPath)
                                .toUtf8();
    VirtualServices services;
    SimAudioWorld world(services);
    QString error;
    QVERIFY2(world.loadDescription(QJsonDocument::fromJson(json).object(), &error), qPrintable(error));
    // An unknown source, a file that does not exist, and jitter as large as the packet, which
    // would leave 10 - 10 = 0 frames in the short ones.
    for (const char *broken : {R"({"endpoints": [{"id": "m", "capture": {"source": "noise"}}]})",
                               R"({"endpoints": [{"id": "m", "capture": {"source": "wav", "wavFile": "/nonexistent.wav"}}]})",
                               R"({"endpoints": [{"id": "m", "capture": {"packetFrames": 10, "jitterFrames": 10}}]})"}) {
        QVERIFY2(!world.loadDescription(QJsonDocument::fromJson(broken).object(), &error), broken);
        QVERIFY(!error.isEmpty());
    }

    // Opened after the rejected descriptions, so this also shows that they left the earlier
    // endpoint in place.
    CaptureStream stream(world, u"mic");
    QVERIFY(services.settle());
    QVERIFY(services.advance(200ms)); // the file plays past its end and loops
    const auto packets = stream.drain();
    // 200 ms holds 20 periods of 441 frames; one packet fewer is accepted.
    QVERIFY(packets.size() >= 19);
    for (const auto &packet : packets) {
        QCOMPARE(packet.frames, 441u);
        for (std::uint32_t i = 0; i < packet.frames; ++i) {
            float left, right;
            // A stereo float frame is 8 bytes, left then right. The values are copied out because
            // a byte buffer cannot portably be read through a float pointer.
            std::memcpy(&left, packet.data.data() + i * 8, 4);
            std::memcpy(&right, packet.data.data() + i * 8 + 4, 4);
            // The index within the packet is enough: packets and ramp are both 441 frames long, so
            // each packet starts at -0.5.
            const float wanted = float(i) / 441.0f - 0.5f;
            QVERIFY(std::abs(left - wanted) < 1e-6f);
            QCOMPARE(right, left); // both channels take the file's only channel
        }
    }
}

} // namespace test_host_sim_capture

QTEST_GUILESS_MAIN(test_host_sim_capture::TestHostSimCapture)
#include "test_host_sim_capture.moc"
