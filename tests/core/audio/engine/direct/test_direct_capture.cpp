#include "direct_fixture.h"
#include "tests/fixtures/allocation_counter.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <chrono>
#include <limits>

namespace test_direct_capture {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kMicrophoneId = u"{0.0.1.00000000}.{direct-microphone}";

// A capture device of a few lines: hands out `packets` packets of `frames` frames from one
// preallocated buffer, then reports none; every call can be made to fail.
struct PacketDevice final : CaptureClient {
    std::vector<std::uint8_t> buffer;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    int packets = 0;
    HRESULT failure = S_OK; // returned by every call once set

    HRESULT nextPacketSize(std::uint32_t &size) override
    {
        size = packets > 0 ? frames : 0;
        return failure;
    }
    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &count, std::uint32_t &packetFlags, std::uint64_t &, std::uint64_t &) override
    {
        data = buffer.data();
        count = frames;
        packetFlags = flags;
        return failure;
    }
    HRESULT releaseBuffer(std::uint32_t) override
    {
        --packets;
        return failure;
    }
};

// Gives the engine's capture stream a packet device of float stereo frames holding `value`.
PacketDevice &attachPacketDevice(WasapiAudio::Data &d, std::uint32_t frames, int packets, float value = 0.25f)
{
    auto device = std::make_unique<PacketDevice>();
    device->frames = frames;
    device->packets = packets;
    device->buffer.resize(std::size_t(frames) * 8);
    for (std::uint32_t i = 0; i < 2 * frames; ++i)
        std::memcpy(device->buffer.data() + 4 * i, &value, 4);
    PacketDevice &result = *device;
    d.captureStream->captureClient = std::move(device);
    return result;
}

// A simulated microphone opened as the engine's own capture stream and started.
struct SimMicrophone {
    SimMicrophone(std::uint16_t channels, std::uint16_t containerBits, SimSignal signal, double value)
        : world(services)
        , engine(48000, 48000, services)
    {
        SimEndpoint endpoint;
        endpoint.id = kMicrophoneId;
        endpoint.flow = SimFlow::Capture;
        endpoint.mixFormat.channels = channels;
        endpoint.mixFormat.channelMask = channels == 1 ? 4 : 3;
        endpoint.mixFormat.isFloat = containerBits == 32;
        endpoint.mixFormat.containerBits = endpoint.mixFormat.validBits = containerBits;
        endpoint.capture.signal = signal;
        endpoint.capture.value = value;
        endpoint.capture.amplitude = value;
        world.addEndpoint(endpoint);
        WasapiAudio::Data &d = *engine.data;
        d.captureStream = std::make_unique<StreamClient>();
        QCOMPARE(d.captureStream->open(world, kMicrophoneId, true, 0, false), S_OK);
        QCOMPARE(d.captureStream->client->start(), S_OK);
        QVERIFY(services.settle());
    }
    ~SimMicrophone() { engine.data->captureStream.reset(); }

    std::uint32_t pending() const
    {
        std::uint32_t next = 0;
        engine.data->captureStream->captureClient->nextPacketSize(next);
        return next;
    }

    VirtualServices services;
    SimAudioWorld world;
    DirectEngine engine;
};

} // namespace

class TestDirectCapture : public QObject
{
    Q_OBJECT

private slots:
    void targetAndPriming_data();
    void targetAndPriming();
    void ratioMovesTowardsItsLimit();
    void underrunPadsWithSilenceAndPrimesAgain();
    void missingEndpointFailsTheStep_data();
    void missingEndpointFailsTheStep();
    void blockTakesTheDirectMicrophoneOnlyWithoutInputPlan();
    void drainConvertsMonoSixteenBitAndSilence();
    void drainStopsAfterThirtyTwoPackets();
    void drainFailures();
    void failedCaptureRestartsOnlyWithOutputPlan_data();
    void failedCaptureRestartsOnlyWithOutputPlan();
    void dcBlockerRemovesOffsetAndRestartsOnNonFinite();
    void captureDoesNotAllocate();
};

void TestDirectCapture::targetAndPriming_data()
{
    QTest::addColumn<std::uint32_t>("rate");
    QTest::addColumn<std::uint32_t>("period");
    QTest::addColumn<std::uint32_t>("block");
    QTest::addColumn<quint64>("target");
    // u = ceil(1024 x 44100 / 48000 x 1.002) = 943, v = ceil(2.205) = 3, one period more: 943 + 3 + 2 + 441.
    QTest::newRow("44.1 kHz, 1024-frame block") << 44100u << 441u << 1024u << quint64(1389);
    // 241 + 3 + 2 + 480 is below two periods.
    QTest::newRow("48 kHz, period above the need") << 48000u << 480u << 240u << quint64(960);
    QTest::newRow("48 kHz, short period") << 48000u << 96u << 1024u << quint64(1128);
}

void TestDirectCapture::targetAndPriming()
{
    QFETCH(std::uint32_t, rate);
    QFETCH(std::uint32_t, period);
    QFETCH(std::uint32_t, block);
    QFETCH(quint64, target);
    DirectEngine engine(rate);
    WasapiAudio::Data &d = *engine.data;
    d.captureStream->periodFrames = period;
    engine.queueSine(target - 1);
    d.microphoneBlock.fill(1.0f);
    QVERIFY(d.captureDirectBlock(block));
    QCOMPARE(d.softwareTargetFrames.load(), std::uint64_t(target));
    QCOMPARE(d.primed.load(), std::uint8_t(0));
    QCOMPARE(d.primingFrames.load(), std::uint64_t(block));
    QCOMPARE(engine.microphonePeak(0, block), 0.0f);
    // Exactly the target primes and produces in the same block.
    engine.queueSine(1);
    QVERIFY(d.captureDirectBlock(block));
    QCOMPARE(d.primed.load(), std::uint8_t(1));
    QCOMPARE(d.primingFrames.load(), std::uint64_t(block));
    QCOMPARE(d.rebufferCount.load(), std::uint64_t(0));
    QVERIFY(engine.microphonePeak(block / 2, block) > 0.3f);
    QCOMPARE(d.softwareBufferedFrames.load(), d.captureFifo.queued());
}

void TestDirectCapture::ratioMovesTowardsItsLimit()
{
    // 4,800 frames above the 1,512-frame target at 48 kHz: 0.1 s of error asks for more than the
    // 0.2 % limit; a 1024-frame block moves the ratio 1024/2400 of the way.
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    engine.queueSine(1512 + 4800);
    QVERIFY(d.captureDirectBlock(1024));
    QCOMPARE(d.softwareTargetFrames.load(), std::uint64_t(1512));
    const double expected = 1.0 + 0.002 * 1024.0 / 2400.0;
    QVERIFY(std::fabs(d.driftRatio.load() - expected) < 1e-12);
    QVERIFY(std::fabs(d.correctionPpm.load() - (expected - 1.0) * 1e6) < 1e-6);
    // A queue short of the target slows the reading down, by at most 0.2 % (a slow microphone
    // clock of up to 2000 ppm can be followed).
    d.driftRatio = 1.0;
    d.captureFifo.skip(d.captureFifo.queued() - 100);
    QVERIFY(d.captureDirectBlock(1024));
    QVERIFY(d.driftRatio.load() < 1.0 - 0.001 * 1024.0 / 2400.0);
    QVERIFY(d.driftRatio.load() >= 1.0 - 0.002 * 1024.0 / 2400.0 - 1e-12);
}

void TestDirectCapture::underrunPadsWithSilenceAndPrimesAgain()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    engine.queueSine(960);
    QVERIFY(d.captureDirectBlock(240));
    QCOMPARE(d.primed.load(), std::uint8_t(1));
    // The skew learnt so far: a microphone 500 ppm slow.
    d.captureDrift.integral = -0.0005;
    d.captureFifo.skip(d.captureFifo.queued() - 240);
    d.calibrationSourceKey = kDirectMicrophone;
    d.calibrationArmedKey = kDirectMicrophone;
    d.microphoneBlock.fill(1.0f);
    QVERIFY(d.captureDirectBlock(480)); // about 240 frames left for 480
    QCOMPARE(d.primed.load(), std::uint8_t(0));
    QCOMPARE(d.rebufferCount.load(), std::uint64_t(1));
    const std::uint64_t silent = d.captureStream->silentFrames.load();
    QVERIFY(silent > 200 && silent < 260);
    QCOMPARE(engine.microphonePeak(480 - std::uint32_t(silent), 480), 0.0f);
    QVERIFY(engine.microphonePeak(0, 100) > 0.3f);
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(0));
    QCOMPARE(d.calibrationGeneration.load(), std::uint64_t(1));
    // The next blocks prime again from an empty FIFO.
    QVERIFY(d.captureDirectBlock(240));
    QCOMPARE(d.primingFrames.load(), std::uint64_t(240));
    // Running dry is no discontinuity: the re-primed ratio starts from the learnt skew, not from 1.
    engine.queueSine(960);
    QVERIFY(d.captureDirectBlock(240));
    QCOMPARE(d.primed.load(), std::uint8_t(1));
    QVERIFY2(d.driftRatio.load() < 0.99955, qPrintable(QString::number(d.driftRatio.load(), 'g', 12)));
    // A capture restart forgets it.
    d.clearDirectCapture();
    QCOMPARE(d.captureDrift.integral, 0.0);
}

void TestDirectCapture::missingEndpointFailsTheStep_data()
{
    QTest::addColumn<bool>("capture");
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<bool>("outputPlan");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("capture and monitor") << true << true << false << true;
    QTest::newRow("an output plan instead of the monitor") << true << false << true << true;
    QTest::newRow("no monitor, no plan") << true << false << false << false;
    QTest::newRow("no capture") << false << true << true << false;
}

void TestDirectCapture::missingEndpointFailsTheStep()
{
    QFETCH(bool, capture);
    QFETCH(bool, monitor);
    QFETCH(bool, outputPlan);
    QFETCH(bool, succeeds);
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    if (!capture)
        d.captureStream.reset();
    if (!monitor)
        d.monitorStream.reset();
    OutputPlan plan;
    if (outputPlan)
        d.currentOutputPlan = &plan;
    QCOMPARE(d.captureDirectBlock(240), succeeds);
    QCOMPARE(d.hresult.load(), succeeds ? S_OK : E_UNEXPECTED);
    QCOMPARE(d.outputFailed.load(), std::uint8_t(succeeds ? 0 : 1));
    d.currentOutputPlan = nullptr;
}

void TestDirectCapture::blockTakesTheDirectMicrophoneOnlyWithoutInputPlan()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    engine.queueSine(2000);
    QVERIFY(d.processBlock(240));
    QCOMPARE(d.primed.load(), std::uint8_t(1));
    QVERIFY(engine.microphonePeak(0, 240) > 0.3f);
    QCOMPARE(d.monitorFifo.queued(), std::uint64_t(240));

    // With an input plan installed the microphone comes from its lanes and the FIFO is not read.
    InputPlan inputs;
    d.currentInputPlan = &inputs;
    const std::uint64_t queued = d.captureFifo.queued();
    QVERIFY(d.processBlock(240));
    QCOMPARE(d.captureFifo.queued(), queued);
    QCOMPARE(engine.microphonePeak(0, 240), 0.0f);
    d.currentInputPlan = nullptr;

    // Without its capture endpoint the block fails.
    d.captureStream.reset();
    QVERIFY(!d.processBlock(240));
    QCOMPARE(d.hresult.load(), E_UNEXPECTED);
}

void TestDirectCapture::drainConvertsMonoSixteenBitAndSilence()
{
    // A one-channel 16-bit microphone holding 0.25: each sample reaches both channels as 0x2000 / 32768.
    SimMicrophone microphone(1, 16, SimSignal::Constant, 0.25);
    WasapiAudio::Data &d = *microphone.engine.data;
    for (int period = 1; period <= 3; ++period) {
        QVERIFY(microphone.services.advance(10ms));
        QVERIFY(d.drainDirectCapture(false));
        QCOMPARE(d.captureFifo.queued(), std::uint64_t(period * 480));
    }
    StereoFrame frame;
    QVERIFY(d.captureFifo.read(&frame, 1));
    QCOMPARE(frame.left, 0.25f);
    QCOMPARE(frame.right, 0.25f);
    d.captureFifo.dropQueued();

    // Silent packets are zeros whatever their buffers hold; discontinuities are counted.
    const std::uint64_t packetsBefore = microphone.world.captureStats(kMicrophoneId).packets;
    microphone.world.injectCaptureFlags(kMicrophoneId, AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY,
                                        64);
    QVERIFY(microphone.services.advance(10ms));
    QVERIFY(d.drainDirectCapture(false));
    QCOMPARE(d.captureFifo.queued(), std::uint64_t(480));
    std::vector<StereoFrame> silent(480);
    QVERIFY(d.captureFifo.read(silent.data(), silent.size()));
    for (const StereoFrame &f : silent)
        QVERIFY(f.left == 0.0f && f.right == 0.0f);
    QCOMPARE(d.captureStream->discontinuities.load(), microphone.world.captureStats(kMicrophoneId).packets - packetsBefore);

    // A discarding drain empties the endpoint and leaves the FIFO alone.
    QVERIFY(microphone.services.advance(10ms));
    QVERIFY(microphone.pending() != 0);
    QVERIFY(d.drainDirectCapture(true));
    QCOMPARE(d.captureFifo.queued(), std::uint64_t(0));
    QCOMPARE(microphone.pending(), 0u);
}

void TestDirectCapture::drainStopsAfterThirtyTwoPackets()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    PacketDevice &device = attachPacketDevice(d, 100, 40);
    QVERIFY(d.drainDirectCapture(false));
    QCOMPARE(d.captureFifo.queued(), std::uint64_t(32 * 100));
    QCOMPARE(device.packets, 8);
    QVERIFY(d.drainDirectCapture(false));
    QCOMPARE(device.packets, 0);
    // A packet longer than a block goes in as chunks of 1,024 frames.
    PacketDevice &large = attachPacketDevice(d, 2048 + 100, 1, -0.5f);
    d.captureFifo.clear();
    QVERIFY(d.drainDirectCapture(false));
    QCOMPARE(large.packets, 0);
    QCOMPARE(d.captureFifo.queued(), std::uint64_t(2148));
    d.captureFifo.skip(2147);
    StereoFrame last;
    QVERIFY(d.captureFifo.read(&last, 1));
    QCOMPARE(last.right, -0.5f);
}

void TestDirectCapture::drainFailures()
{
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    // A FIFO without room for a chunk: the packet is released all the same, later chunks are not
    // kept, and the drain fails with the buffer error.
    PacketDevice &device = attachPacketDevice(d, 2048, 1);
    d.captureFifo.writePosition = kDirectFifoFrames - 1500;
    QVERIFY(!d.drainDirectCapture(false));
    QCOMPARE(d.hresult.load(), AUDCLNT_E_BUFFER_SIZE_ERROR);
    QCOMPARE(d.outputFailed.load(), std::uint8_t(1));
    QCOMPARE(device.packets, 0);
    QCOMPARE(d.captureFifo.queued(), std::uint64_t(kDirectFifoFrames - 1500 + 1024));
    // A failing device call fails the drain with its own result.
    d.captureFifo.clear();
    d.hresult = 0;
    PacketDevice &broken = attachPacketDevice(d, 100, 1);
    broken.failure = AUDCLNT_E_DEVICE_INVALIDATED;
    QVERIFY(!d.drainDirectCapture(false));
    QCOMPARE(d.hresult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    // No capture client at all.
    d.captureStream->captureClient.reset();
    QVERIFY(!d.drainDirectCapture(true));
    QCOMPARE(d.hresult.load(), E_UNEXPECTED);
}

void TestDirectCapture::failedCaptureRestartsOnlyWithOutputPlan_data()
{
    QTest::addColumn<bool>("outputPlan");
    QTest::newRow("with an output plan: the capture side restarts") << true;
    QTest::newRow("without: the engine ends") << false;
}

void TestDirectCapture::failedCaptureRestartsOnlyWithOutputPlan()
{
    QFETCH(bool, outputPlan);
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    engine.queueSine(2000);
    QVERIFY(d.captureDirectBlock(240));
    QCOMPARE(d.primed.load(), std::uint8_t(1));
    OutputPlan plan;
    if (outputPlan)
        d.currentOutputPlan = &plan;
    d.calibrationArmedKey = kDirectMicrophone;
    PacketDevice &device = attachPacketDevice(d, 100, 3);
    device.failure = AUDCLNT_E_DEVICE_INVALIDATED;

    QCOMPARE(d.serveDirectCapture(), outputPlan);
    if (outputPlan) {
        QCOMPARE(d.previousHresult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
        QCOMPARE(d.hresult.load(), S_OK);
        QCOMPARE(d.outputFailed.load(), std::uint8_t(0));
        QCOMPARE(d.captureFifo.queued(), std::uint64_t(0));
        QCOMPARE(d.primed.load(), std::uint8_t(0));
        QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(0));
        QCOMPARE(d.captureResampler.phase, 1.0);
        QVERIFY(!d.microphoneDcBlocker.started[0]);
        // The failed capture is not read again during this session.
        device.failure = S_OK;
        QVERIFY(d.serveDirectCapture());
        QCOMPARE(device.packets, 3);
    } else {
        QCOMPARE(d.hresult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
        QCOMPARE(d.outputFailed.load(), std::uint8_t(1));
    }
    // A plan that replaces the direct input leaves the endpoint alone.
    d.previousHresult = 0;
    device.failure = S_OK;
    InputPlan replacing;
    replacing.replacesDirectInput = 1;
    d.currentInputPlan = &replacing;
    QVERIFY(d.serveDirectCapture());
    QCOMPARE(device.packets, 3);
    d.currentInputPlan = nullptr;
    d.currentOutputPlan = nullptr;
}

void TestDirectCapture::dcBlockerRemovesOffsetAndRestartsOnNonFinite()
{
    // A constant offset decays with the 10 Hz corner: under 0.1 % after a quarter of a second.
    DcBlocker blocker;
    std::vector<float> samples(2 * 12000, 0.5f);
    samples[2 * 100] = 1.5f; // a step on the left channel passes and decays
    blocker.process(samples.data(), 12000);
    QCOMPARE(samples[0], 0.0f); // the first sample starts the filter
    QVERIFY(samples[2 * 100] > 0.99f);
    QVERIFY(std::fabs(samples[2 * 11999]) < 1e-3f);
    QVERIFY(std::fabs(samples[2 * 11999 + 1]) < 1e-6f);
    // A non-finite sample gives 0 and restarts only its channel.
    const float right = samples[2 * 11999 + 1];
    float broken[4] = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 3.0f, 0.5f};
    blocker.process(broken, 2);
    QCOMPARE(broken[0], 0.0f);
    QCOMPARE(broken[2], 0.0f); // restarted from 3.0: no step
    QVERIFY(std::fabs(broken[1] - right) < 1e-6f);
    QVERIFY(blocker.started[0]);
    // The direct microphone uses the same filter: a DC microphone decays towards 0.
    DirectEngine engine;
    WasapiAudio::Data &d = *engine.data;
    for (int i = 0; i < 12; ++i) {
        std::vector<StereoFrame> dc(1024, StereoFrame{0.5f, 0.5f});
        QVERIFY(d.captureFifo.write(dc.data(), dc.size()));
        QVERIFY(d.captureDirectBlock(1024));
    }
    QVERIFY(engine.microphonePeak(1000, 1024) < 0.01f);
}

void TestDirectCapture::captureDoesNotAllocate()
{
    DirectEngine engine(44100);
    WasapiAudio::Data &d = *engine.data;
    d.mixSettings.microphoneNoiseGate = true;
    PacketDevice &device = attachPacketDevice(d, 441, 0);
    std::size_t allocations = 0;
    for (int block = 0; block < 40; ++block) {
        device.packets = block % 7 == 0 ? 0 : 2; // some blocks run dry and prime again
        allocations += zolv::testing::countAllocations([&] {
            d.drainDirectCapture(false);
            d.captureDirectBlock(1024);
        }).first;
    }
    QCOMPARE(allocations, std::size_t(0));
    QVERIFY(d.rebufferCount.load() >= 1);
    QVERIFY(d.primingFrames.load() >= 1024);
}

} // namespace test_direct_capture

QTEST_GUILESS_MAIN(test_direct_capture::TestDirectCapture)
#include "test_direct_capture.moc"
