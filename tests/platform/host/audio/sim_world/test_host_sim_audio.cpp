/*
 * Checks the simulated audio world through the client calls a device path would make: negotiation,
 * streaming, clocks, injected faults, unplugging and mute. Most tests run on a virtual clock that
 * they advance by hand, so the periods, events and starved frames read from renderStats can be
 * compared with exact numbers. SharedClient opens a stream that is ready to start, and Feeder adds
 * a thread that refills it on each event. The last test looks at the world's own thread instead,
 * and there one row runs on the wall clock.
 */
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <sched.h>
#include <set>

namespace test_host_sim_audio {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kSpeakers = u"{0.0.0.00000000}.{speakers}";

// The only exclusive format is 16-bit PCM while the mix format is float, so exclusive and shared
// mode each refuse the format of the other. Rate and channels stay at the SimFormat defaults,
// which match the 48 kHz stereo used by the tests.
SimEndpoint speakers()
{
    SimEndpoint endpoint;
    endpoint.id = kSpeakers;
    SimFormat pcm16;
    pcm16.isFloat = false;
    pcm16.containerBits = pcm16.validBits = 16;
    endpoint.exclusiveFormats = {pcm16};
    return endpoint;
}

// A client opened in shared mode on the mix format, with its event.
struct SharedClient {
    // A period of 0 takes the older initialize with the engine's default period; any other value
    // is a period in frames, such as 480 for 10 ms at 48 kHz. The event, the buffer size and the
    // render service are asked for after the initialisation, since they belong to an initialised
    // stream.
    explicit SharedClient(SimAudioWorld &world, std::u16string id = kSpeakers, std::uint32_t period = 0)
    {
        QCOMPARE(world.activate(id, client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        if (period == 0)
            QCOMPARE(client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, format.get()), S_OK);
        else
            QCOMPARE(client->initializeSharedStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, format.get()), S_OK);
        QCOMPARE(client->setEventHandle(event), S_OK);
        QCOMPARE(client->bufferSize(bufferFrames), S_OK);
        QCOMPARE(client->renderClient(render), S_OK);
        // The format is freed when the constructor ends, so the frame size is kept for whoever
        // fills the buffers.
        blockAlign = format->nBlockAlign;
    }

    std::unique_ptr<AudioClient> client;
    std::unique_ptr<RenderClient> render;
    // Resets itself when a wait or tryAcquire takes it, so signals that come before anyone looks
    // merge into one.
    Event event{EventReset::Automatic};
    std::uint32_t bufferFrames = 0;
    std::uint32_t blockAlign = 0;
};

// A render thread as a device path runs it: on every event, fill what the device has room for with
// a constant sample value.
struct Feeder {
    // Only references are kept: the services and the stream must outlive the feeder, and finish
    // has to be called before they go.
    Feeder(VirtualServices &services, SharedClient &stream, float value)
        : services(services)
        , stream(stream)
        , value(value)
    {
    }

    void start()
    {
        QVERIFY(services.startThread(thread, [this] {
            // The order gives the results their meaning: index 0 is the stop and index 1 the
            // stream's event. Anything but index 1, a stop or 2000 ms without an event, ends the
            // loop.
            WaitHandle *const list[] = {&stop, &stream.event};
            while (services.waitAny(list, 2000) == kWaitObject0 + 1) {
                std::uint32_t padding = 0;
                if (failed(stream.client->currentPadding(padding)))
                    return;
                // What is not padding is free. With 1056 frames of buffer and 576 still queued,
                // 480 are written.
                const std::uint32_t frames = stream.bufferFrames - padding;
                std::uint8_t *data = nullptr;
                if (frames == 0 || failed(stream.render->getBuffer(frames, data)))
                    continue;
                // Counts 4-byte samples, not frames: 480 frames of 8 bytes are 960 samples. The
                // bits of a float are copied, so the stream has to be in a 32-bit float format.
                for (std::uint32_t i = 0; i < frames * stream.blockAlign / 4; ++i)
                    std::memcpy(data + 4 * i, &value, 4);
                stream.render->releaseBuffer(frames, 0);
                events.fetch_add(1);
            }
        }));
    }

    void finish()
    {
        // The stop event is a manual one and stays set, so the thread finds it at its next wait
        // even if it is busy filling a buffer now.
        stop.set();
        QVERIFY(thread.join());
    }

    VirtualServices &services;
    SharedClient &stream;
    float value;
    Event stop{EventReset::Manual};
    Thread thread;
    std::atomic<int> events{0};
};

} // namespace

class TestHostSimAudio : public QObject
{
    Q_OBJECT

private slots:
    void lookupAndNegotiation();
    void faultInjectionTable_data();
    void faultInjectionTable();
    void sharedStreamPlaysOnePeriodPerDevicePeriod();
    void exclusiveStreamUsesTwoBuffers();
    void clockSkewAndScaledPosition();
    void injectedEventMisbehaviour();
    void unplugInvalidatesEveryCall();
    void worldDescriptionAndWavFile();
    void endpointMuteCarriesTheSettersContext();
    void endpointMuteRefusals_data();
    void endpointMuteRefusals();
    void pacerRunsAboveTheAudioThreads_data();
    void pacerRunsAboveTheAudioThreads();
};

// Refusals are tried before successes on the same client, because a refused initialisation leaves
// it free to try again, while an accepted one can not be repeated.
void TestHostSimAudio::lookupAndNegotiation()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    std::unique_ptr<AudioClient> client;
    QCOMPARE(world.getDevice(u"missing"), E_ELEMENT_NOT_FOUND);
    QCOMPARE(world.activate(u"missing", client), E_ELEMENT_NOT_FOUND);
    QCOMPARE(world.activate(kSpeakers, client), S_OK);
    QCOMPARE(world.activations(kSpeakers), 1);

    WaveFormatPtr mix;
    QCOMPARE(client->mixFormat(mix), S_OK);
    QCOMPARE(mix->nSamplesPerSec, 48000u);
    QVERIFY(isFloatFormat(*mix));
    // Exclusive accepts only the listed formats; the mix format is not among them.
    QCOMPARE(client->isFormatSupportedExclusive(mix.get()), AUDCLNT_E_UNSUPPORTED_FORMAT);
    const WaveFormatPtr pcm16 = makeWaveFormat(48000, 2, false, 16, 16, true);
    QCOMPARE(client->isFormatSupportedExclusive(pcm16.get()), S_OK);
    // Exclusive period below the minimum is refused; a buffer of 3 ms on 16-bit PCM is accepted.
    QCOMPARE(client->initialize(ShareMode::Exclusive, 0, 20000, 20000, pcm16.get()), AUDCLNT_E_INVALID_DEVICE_PERIOD);
    // Durations are in units of 100 ns: 20000 is 2 ms and too short, 30000 is 3 ms, and 48000 *
    // 0.003 gives the 144 frames read back below.
    QCOMPARE(client->initialize(ShareMode::Exclusive, 0, 30000, 30000, pcm16.get()), S_OK);
    std::uint32_t frames = 0;
    QCOMPARE(client->bufferSize(frames), S_OK);
    QCOMPARE(frames, 144u);
    QCOMPARE(client->initialize(ShareMode::Exclusive, 0, 30000, 30000, pcm16.get()), AUDCLNT_E_ALREADY_INITIALIZED);

    // An alignment rule reports the aligned size after refusing.
    SimEndpoint aligned = speakers();
    aligned.id = u"aligned";
    // 3 ms would be 144 frames, which this endpoint does not take. The client then answers
    // bufferSize with 146 although it is not initialised, so that a caller can work out a fitting
    // duration, here about 30417 units, and try again.
    aligned.alignedBufferFrames = 146;
    world.addEndpoint(aligned);
    std::unique_ptr<AudioClient> alignedClient;
    QCOMPARE(world.activate(u"aligned", alignedClient), S_OK);
    QCOMPARE(alignedClient->initialize(ShareMode::Exclusive, 0, 30000, 30000, pcm16.get()),
             AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    QCOMPARE(alignedClient->bufferSize(frames), S_OK);
    QCOMPARE(frames, 146u);

    // Shared: engine periods, the modern initialisation on a multiple of the fundamental period,
    // and the mix format only.
    std::unique_ptr<AudioClient> shared;
    QCOMPARE(world.activate(kSpeakers, shared), S_OK);
    std::uint32_t def = 0, fundamental = 0, minimum = 0, maximum = 0;
    QCOMPARE(shared->queryClient3(), S_OK);
    QCOMPARE(shared->sharedEnginePeriod(mix.get(), def, fundamental, minimum, maximum), S_OK);
    // In frames at 48 kHz: a default of 10 ms, steps of 1 ms, and a range from 1 ms to 10 ms.
    QCOMPARE(QList<std::uint32_t>({def, fundamental, minimum, maximum}), QList<std::uint32_t>({480, 48, 48, 480}));
    // 100 is within the range but not a multiple of 48. The next call uses 240, which is 5 * 48,
    // so only its format can be the reason for the refusal.
    QCOMPARE(shared->initializeSharedStream(0, 100, mix.get()), E_INVALIDARG);
    QCOMPARE(shared->initializeSharedStream(0, 240, pcm16.get()), AUDCLNT_E_UNSUPPORTED_FORMAT);
    QCOMPARE(shared->initializeSharedStream(0, 240, mix.get()), S_OK);
    WaveFormatPtr engineFormat;
    std::uint32_t current = 0;
    QCOMPARE(shared->currentSharedEnginePeriod(engineFormat, current), S_OK);
    QCOMPARE(current, 240u);
    QCOMPARE(shared->bufferSize(frames), S_OK);
    // The shared buffer holds two periods and 96 frames more: 576 for this period of 240, and 1056
    // for the default of 480.
    QCOMPARE(frames, 2 * 240u + 96u);

    SimEndpoint legacy = speakers();
    legacy.id = u"legacy";
    // Without engine periods the newer interface is missing, and a caller has to fall back on
    // initialize, which gives the default period of 480.
    legacy.hasEnginePeriods = false;
    world.addEndpoint(legacy);
    std::unique_ptr<AudioClient> old;
    QCOMPARE(world.activate(u"legacy", old), S_OK);
    QCOMPARE(old->queryClient3(), E_NOINTERFACE);
    QCOMPARE(old->initialize(ShareMode::Shared, 0, 0, 0, mix.get()), S_OK);
    QCOMPARE(old->bufferSize(frames), S_OK);
    QCOMPARE(frames, 2 * 480u + 96u);
}

void TestHostSimAudio::faultInjectionTable_data()
{
    // A row makes sense only for a call whose result runAll returns. It ignores those of
    // setEventHandle, renderClient and clock, so a fault there would not come back under its own
    // code.
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("hr");
    QTest::newRow("activate") << int(SimCall::Activate) << int(E_ACCESSDENIED);
    QTest::newRow("mix format") << int(SimCall::MixFormat) << int(E_OUTOFMEMORY);
    QTest::newRow("initialize") << int(SimCall::Initialize) << int(AUDCLNT_E_DEVICE_IN_USE);
    QTest::newRow("padding") << int(SimCall::CurrentPadding) << int(AUDCLNT_E_DEVICE_INVALIDATED);
    QTest::newRow("start") << int(SimCall::Start) << int(AUDCLNT_E_SERVICE_NOT_RUNNING);
    QTest::newRow("get buffer") << int(SimCall::GetBuffer) << int(E_FAIL);
    QTest::newRow("release buffer") << int(SimCall::ReleaseBuffer) << int(E_UNEXPECTED);
    QTest::newRow("clock position") << int(SimCall::ClockPosition) << int(E_FAIL);
}

void TestHostSimAudio::faultInjectionTable()
{
    QFETCH(int, call);
    QFETCH(int, hr);
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    // Only the named call fails, once, and then works again.
    world.failNext(SimCall(call), HRESULT(hr), 1, kSpeakers);
    // Takes a new client through a whole stream life and returns the first failure, or the result
    // of the final stop. Since a failure leaves at once, a run may end with its stream started and
    // never stopped.
    const auto runAll = [&world]() -> HRESULT {
        std::unique_ptr<AudioClient> client;
        if (const HRESULT r = world.activate(kSpeakers, client); failed(r))
            return r;
        WaveFormatPtr format;
        if (const HRESULT r = client->mixFormat(format); failed(r))
            return r;
        if (const HRESULT r = client->initialize(ShareMode::Shared, 0, 0, 0, format.get()); failed(r))
            return r;
        Event event(EventReset::Automatic);
        std::unique_ptr<RenderClient> render;
        std::unique_ptr<AudioClock> clock;
        client->setEventHandle(event);
        client->renderClient(render);
        client->clock(clock);
        std::uint32_t padding = 0;
        if (const HRESULT r = client->currentPadding(padding); failed(r))
            return r;
        if (const HRESULT r = client->start(); failed(r))
            return r;
        // 48 frames fit easily into the empty shared buffer, so getBuffer can fail here only
        // through the injected fault.
        std::uint8_t *data = nullptr;
        if (const HRESULT r = render->getBuffer(48, data); failed(r))
            return r;
        // The silent flag stands in for the samples, which are not written.
        if (const HRESULT r = render->releaseBuffer(48, AUDCLNT_BUFFERFLAGS_SILENT); failed(r))
            return r;
        std::uint64_t position = 0, qpc = 0;
        if (const HRESULT r = clock->position(position, qpc); failed(r))
            return r;
        return client->stop();
    };
    // The first run must return the injected code itself. The second shows that the fault is used
    // up and that the client dropped halfway, in some rows while running, does not stand in the
    // way of a new one.
    QCOMPARE(runAll(), HRESULT(hr));
    QCOMPARE(runAll(), S_OK);
}

void TestHostSimAudio::sharedStreamPlaysOnePeriodPerDevicePeriod()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    // 480 frames are one period of 10 ms, so each 10 ms step below plays exactly one.
    SharedClient stream(world, kSpeakers, 480);
    QCOMPARE(stream.client->start(), S_OK);
    QVERIFY(services.settle());
    // Nothing written yet: the first period starves, padding stays 0.
    QVERIFY(services.advance(10ms));
    QCOMPARE(world.renderStats(kSpeakers).starvationEvents, 1u);

    Feeder feeder(services, stream, 0.25f);
    feeder.start();
    // Set by hand so that the feeder fills the buffer now, before time moves on. The world does
    // not count this signal among its own events.
    stream.event.set();
    QVERIFY(services.settle());
    std::uint32_t padding = 0;
    QCOMPARE(stream.client->currentPadding(padding), S_OK);
    QCOMPARE(padding, stream.bufferFrames);
    QVERIFY(services.advance(10ms));
    // One period played, one event, refilled to the brim.
    QCOMPARE(stream.client->currentPadding(padding), S_OK);
    // 480 frames were played and the feeder has put 480 back. The clock step ends only when it has
    // done so, which is why the buffer reads as full.
    QCOMPARE(padding, stream.bufferFrames);
    QVERIFY(services.advance(1000ms));
    const SimRenderStats stats = world.renderStats(kSpeakers);
    // 10 + 10 + 1000 ms make 102 periods. Only the first one, before there was a feeder, starved.
    QCOMPARE(stats.periods, 102u);
    QCOMPARE(stats.starvationEvents, 1u);
    QCOMPARE(stats.eventsSignalled, 103u); // the start's own event and one per period
    // The feeder's thread ends while the stream still exists, since it uses the stream's client
    // and event.
    feeder.finish();
    const std::vector<float> samples = world.renderedSamples(kSpeakers);
    QVERIFY(!samples.empty());
    QCOMPARE(samples.back(), 0.25f);
    QCOMPARE(stream.client->stop(), S_OK);
    QCOMPARE(stream.client->stop(), S_FALSE);
    // A restart is stamped with the world's time, so a test can place the device frames in time.
    QCOMPARE(world.renderStats(kSpeakers).lastStartNs, 0);
    // The stream stands still for these 30 ms while the world's time goes on: 1020 + 30 = 1050 ms,
    // so the new start can not be taken for the first one at 0.
    QVERIFY(services.advance(30ms));
    QCOMPARE(stream.client->start(), S_OK);
    QCOMPARE(world.renderStats(kSpeakers).starts, 2u);
    QCOMPARE(world.renderStats(kSpeakers).lastStartNs, world.nowNs());
    QVERIFY(world.nowNs() >= 1040000000);
}

// Follows two buffers of 144 frames through getBuffer and releaseBuffer, then drops them with a
// reset and lets the stream run empty. No feeder is used, so each count at the end can be traced
// to one of the calls.
void TestHostSimAudio::exclusiveStreamUsesTwoBuffers()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    std::unique_ptr<AudioClient> client;
    QCOMPARE(world.activate(kSpeakers, client), S_OK);
    const WaveFormatPtr pcm16 = makeWaveFormat(48000, 2, false, 16, 16, true);
    // With events in exclusive mode, the duration and the period are the same, and the device
    // swaps between two buffers of that length.
    QCOMPARE(client->initialize(ShareMode::Exclusive, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 30000, 30000, pcm16.get()),
             S_OK);
    Event event(EventReset::Automatic);
    QCOMPARE(client->setEventHandle(event), S_OK);
    std::unique_ptr<RenderClient> render;
    QCOMPARE(client->renderClient(render), S_OK);
    std::uint8_t *data = nullptr;
    QCOMPARE(render->getBuffer(100, data), AUDCLNT_E_BUFFER_TOO_LARGE); // whole buffers only
    QCOMPARE(render->getBuffer(144, data), S_OK);
    std::uint8_t *again = nullptr;
    QCOMPARE(render->getBuffer(144, again), AUDCLNT_E_OUT_OF_ORDER); // one buffer held at a time
    // A release of another size is refused and the buffer stays held, so the right release after
    // it still succeeds.
    QCOMPARE(render->releaseBuffer(100, 0), E_INVALIDARG);
    QCOMPARE(render->releaseBuffer(144, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    QCOMPARE(render->getBuffer(144, data), S_OK);
    QCOMPARE(render->releaseBuffer(144, 0), S_OK);
    QCOMPARE(render->getBuffer(144, data), AUDCLNT_E_BUFFER_TOO_LARGE); // both buffers queued
    // Starts at 99 to show that the call writes it. The answer is 0 although both buffers are
    // queued, so here the padding does not tell how much room is left; the refusal of getBuffer
    // does.
    std::uint32_t padding = 99;
    QCOMPARE(client->currentPadding(padding), S_OK);
    QCOMPARE(padding, 0u);
    // Drops both queued buffers, which is why the three periods below all starve. A reset is
    // possible only while the stream stands still; the refused one after the start is not counted.
    QCOMPARE(client->reset(), S_OK);
    QCOMPARE(client->start(), S_OK);
    QCOMPARE(client->reset(), AUDCLNT_E_NOT_STOPPED);
    QVERIFY(services.advance(9ms)); // three 3 ms buffers, none written after the reset
    const SimRenderStats stats = world.renderStats(kSpeakers);
    QCOMPARE(stats.periods, 3u);
    // 3 * 144 = 432 frames were missing.
    QCOMPARE(stats.starvedFrames, 3u * 144u);
    QCOMPARE(stats.silentFrames, 144u);
    // Frames count as written when they are released: 2 * 144 = 288, of which the first 144 were
    // flagged silent, even though the reset threw them away before they were played.
    QCOMPARE(stats.writtenFrames, 288u);
    QCOMPARE(stats.resets, 1u);
}

void TestHostSimAudio::clockSkewAndScaledPosition()
{
    VirtualServices services;
    SimAudioWorld world(services);
    SimEndpoint fast = speakers();
    // The two settings act in different places. The skew makes the device itself run 0.1 % fast
    // and so moves its periods, while the scale changes only the position the clock reports.
    fast.clockPositionScale = 1.2;
    fast.clockSkewPpm = 1000.0;
    world.addEndpoint(fast);
    SharedClient stream(world, kSpeakers, 480);
    std::unique_ptr<AudioClock> clock;
    QCOMPARE(stream.client->clock(clock), S_OK);
    std::uint64_t frequency = 0;
    QCOMPARE(clock->frequency(frequency), S_OK);
    // The frequency stays at the nominal rate, so a reader that divides the position by it gets a
    // device time that runs ahead.
    QCOMPARE(frequency, 48000u);
    // Nothing is written to this stream: the position and the periods move on even while it
    // starves.
    QCOMPARE(stream.client->start(), S_OK);
    QVERIFY(services.advance(1000ms));
    std::uint64_t position = 0, qpc = 0;
    QCOMPARE(clock->position(position, qpc), S_OK);
    // 48,048 device frames in a second, reported 20 % fast.
    QVERIFY(std::abs(double(position) - 48048.0 * 1.2) < 2.0);
    // The time stamp is in units of 100 ns and follows the world's clock, not the skewed device:
    // one second is 10,000,000.
    QCOMPARE(qpc, 10000000u);
    // Device periods come 0.1 % early: 1001 periods of 480 frames in that second.
    QCOMPARE(world.renderStats(kSpeakers).periods, 100u);
    // After one second the device has run 48,048 / 480 = 100.1 periods, of which 100 are whole.
    // After ten it has run 480,480 / 480 = 1001, one more than a device without skew.
    QVERIFY(services.advance(9000ms));
    QCOMPARE(world.renderStats(kSpeakers).periods, 1001u);
}

void TestHostSimAudio::injectedEventMisbehaviour()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    SharedClient stream(world, kSpeakers, 480);
    QCOMPARE(stream.client->start(), S_OK);
    // Taken here so that the first step below does not mistake it for the event of a period.
    QVERIFY(stream.event.tryAcquire()); // the start's event
    // Tells whether at least one event came during the step, and takes it. Several events in one
    // step look like one, so the bunched periods below are counted through the statistics.
    const auto eventAfter = [&](std::chrono::milliseconds step) {
        const bool ok = services.advance(step);
        return ok && stream.event.tryAcquire();
    };
    QVERIFY(eventAfter(10ms));
    // The period still passes and only its signal is left out; the one after it signals again.
    world.missEvents(kSpeakers, 1);
    QVERIFY(!eventAfter(10ms));
    QVERIFY(eventAfter(10ms));
    // The event due at the end of the 10 ms step comes 4 ms after it, so that step sees nothing
    // and the next 4 ms do.
    world.delayNextEvent(kSpeakers, 4);
    QVERIFY(!eventAfter(10ms));
    QVERIFY(eventAfter(4ms));
    // 26 ms would normally hold at least two periods. During the stall neither an event nor a
    // period comes, and the stream goes on by itself afterwards.
    world.stall(kSpeakers, 30);
    const std::uint64_t periodsBefore = world.renderStats(kSpeakers).periods;
    QVERIFY(!eventAfter(26ms));
    QCOMPARE(world.renderStats(kSpeakers).periods, periodsBefore);
    QVERIFY(eventAfter(10ms));
    // Three periods run within one step. The buffer is empty all along, so each adds one
    // starvation, while the event is found only once.
    world.bunchNextPeriods(kSpeakers, 3);
    const std::uint64_t starvedBefore = world.renderStats(kSpeakers).starvationEvents;
    QVERIFY(eventAfter(10ms));
    QCOMPARE(world.renderStats(kSpeakers).starvationEvents, starvedBefore + 3);
    // The event comes without a period behind it: a period played from the empty buffer would have
    // raised the starvation count once more.
    world.emptyEvents(kSpeakers, 1);
    QVERIFY(eventAfter(10ms));
    QCOMPARE(world.renderStats(kSpeakers).starvationEvents, starvedBefore + 3);
}

// The client, its render service and its clock are all fetched before the endpoint goes, because
// code that holds them from earlier has to learn of the loss through each of them.
void TestHostSimAudio::unplugInvalidatesEveryCall()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    SharedClient stream(world, kSpeakers, 480);
    std::unique_ptr<AudioClock> clock;
    QCOMPARE(stream.client->clock(clock), S_OK);
    QCOMPARE(stream.client->start(), S_OK);
    QVERIFY(services.advance(20ms));
    world.unplug(kSpeakers);
    const std::uint64_t events = world.renderStats(kSpeakers).eventsSignalled;
    // Ten periods' worth of time, in which the event stays quiet. A thread that waits for it alone
    // would not notice the loss, and needs a timeout.
    QVERIFY(services.advance(100ms));
    QCOMPARE(world.renderStats(kSpeakers).eventsSignalled, events);
    std::uint32_t padding = 0;
    std::uint8_t *data = nullptr;
    std::uint64_t position = 0, qpc = 0;
    QCOMPARE(stream.client->currentPadding(padding), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(stream.render->getBuffer(48, data), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(clock->position(position, qpc), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(stream.client->stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    std::unique_ptr<AudioClient> again;
    // The device can still be looked up by its id; it is the activation that is refused. A
    // successful lookup therefore does not mean that the endpoint can be used.
    QCOMPARE(world.getDevice(kSpeakers), S_OK);
    QCOMPARE(world.activate(kSpeakers, again), AUDCLNT_E_DEVICE_INVALIDATED);
}

void TestHostSimAudio::worldDescriptionAndWavFile()
{
    QTemporaryDir folder;
    const QString wavPath = folder.filePath(QStringLiteral("played.wav"));
    // The first endpoint sets its own shared buffer size, the second a file that receives what is
    // written to it; the path replaces the placeholder.
    const QByteArray json = QStringLiteral(R"({"endpoints": [
        {"id": "headset", "hardwareIdentity": "BT:00:11", "mixFormat": {"rate": 44100, "channels": 1},
         "sharedBufferFrames": 32769},
        {"id": "out", "mixFormat": {"rate": 48000, "channels": 2}, "wavFile": "%1"}]})")
                                .arg(wavPath)
                                .toUtf8();
    VirtualServices services;
    SimAudioWorld world(services);
    QString error;
    QVERIFY2(world.loadDescription(QJsonDocument::fromJson(json).object(), &error), qPrintable(error));
    // An endpoint without an id is refused, since the other calls find it by nothing else.
    QVERIFY(!world.loadDescription(QJsonDocument::fromJson(R"({"endpoints": [{"name": "no id"}]})").object(), &error));
    QCOMPARE(world.hardwareIdentity(u"headset"), QStringLiteral("BT:00:11"));
    QCOMPARE(world.hardwareIdentity(u"nothing"), QString());
    {
        SharedClient headset(world, u"headset");
        // The size from the description is used as it is, in place of two periods and 96 frames.
        QCOMPARE(headset.bufferFrames, 32769u);
    }
    {
        // This stream is never started: its frames reach the file by being released. The block
        // ends the client before the file is read.
        SharedClient out(world, u"out", 480);
        std::uint8_t *data = nullptr;
        QCOMPARE(out.render->getBuffer(480, data), S_OK);
        auto *samples = reinterpret_cast<float *>(data);
        for (int i = 0; i < 480; ++i)
            samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(i * 0.1));
        QCOMPARE(out.render->releaseBuffer(480, 0), S_OK);
        // The buffer is left unfilled, as the silent flag makes its content irrelevant.
        QCOMPARE(out.render->getBuffer(96, data), S_OK);
        QCOMPARE(out.render->releaseBuffer(96, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    }
    QFile file(wavPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A header of 44 bytes, then 480 + 96 = 576 frames of two 4-byte floats, 4652 bytes in all.
    QCOMPARE(bytes.size(), 44 + 576 * 8);
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    float sample = 0.0f;
    // Frame 10, left channel: past the header and ten frames of 8 bytes. It must equal the sine
    // written at i = 10.
    std::memcpy(&sample, bytes.constData() + 44 + 10 * 8, 4);
    QCOMPARE(sample, 0.5f * float(std::sin(10 * 0.1)));
    // Frame 500 lies in the second buffer, which covers frames 480 to 575.
    std::memcpy(&sample, bytes.constData() + 44 + 500 * 8, 4);
    QCOMPARE(sample, 0.0f); // silent-flagged frames play as silence
}

// Every real mute change reaches each observer once, with the context of whoever made it; the
// system's own volume control has none; a removed observer hears nothing more.
void TestHostSimAudio::endpointMuteCarriesTheSettersContext()
{
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    std::vector<SimMuteChange> heard;
    // The list is read below without any wait, so the test relies on the observers being called
    // before the setter returns.
    const int handle = world.addMuteObserver([&](const SimMuteChange &change) { heard.push_back(change); });
    const QUuid guardian = QUuid::createUuid();

    QCOMPARE(world.setEndpointMute(kSpeakers, true, guardian), S_OK);
    QCOMPARE(world.setEndpointMute(kSpeakers, true, guardian), S_FALSE); // no change, nothing announced
    bool muted = false;
    QCOMPARE(world.endpointMute(kSpeakers, muted), S_OK);
    QVERIFY(muted);
    // The last argument clears the mute, which makes this the second change heard, and one without
    // a context.
    world.setEndpointVolume(kSpeakers, 0.5f, false);
    world.removeMuteObserver(handle);
    // The mute is off again at this point, so this is a real change and answers S_OK. The observer
    // misses it only because it was removed.
    QCOMPARE(world.setEndpointMute(kSpeakers, true, guardian), S_OK);

    QCOMPARE(heard.size(), std::size_t(2));
    QVERIFY(heard[0].endpointId == kSpeakers);
    QVERIFY(heard[0].muted);
    QCOMPARE(heard[0].context, guardian);
    QVERIFY(!heard[1].muted);
    QVERIFY(heard[1].context.isNull());
    QCOMPARE(world.endpointMute(kSpeakers, muted), S_OK);
    QVERIFY(muted);
}

void TestHostSimAudio::endpointMuteRefusals_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("injectFault");
    QTest::addColumn<HRESULT>("expected");
    QTest::newRow("unknown endpoint") << QStringLiteral("{missing}") << false << E_ELEMENT_NOT_FOUND;
    QTest::newRow("capture endpoint") << QStringLiteral("{mic}") << false << E_INVALIDARG;
    QTest::newRow("unplugged endpoint") << QStringLiteral("{unplugged}") << false << E_INVALIDARG;
    // This endpoint would accept the mute, so the injected fault is the only reason for the
    // refusal.
    QTest::newRow("injected fault") << QString::fromStdU16String(kSpeakers) << true << E_ACCESSDENIED;
}

// A refused mute changes nothing and announces nothing.
void TestHostSimAudio::endpointMuteRefusals()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, injectFault);
    QFETCH(HRESULT, expected);
    VirtualServices services;
    SimAudioWorld world(services);
    world.addEndpoint(speakers());
    SimEndpoint microphone;
    microphone.id = u"{mic}";
    microphone.flow = SimFlow::Capture;
    world.addEndpoint(microphone);
    SimEndpoint unplugged = speakers();
    unplugged.id = u"{unplugged}";
    unplugged.state = kEndpointUnplugged;
    world.addEndpoint(unplugged);
    int announcements = 0;
    world.addMuteObserver([&](const SimMuteChange &) { ++announcements; });
    if (injectFault)
        world.failNext(SimCall::SetEndpointMute, E_ACCESSDENIED, 1, kSpeakers);

    QCOMPARE(world.setEndpointMute(endpoint.toStdU16String(), true, QUuid::createUuid()), expected);
    QCOMPARE(announcements, 0);
    // Looks at all three endpoints and not just the one addressed, so a mute that landed on the
    // wrong one would show as well.
    for (const SimEndpoint &each : world.endpoints())
        QVERIFY(!each.muted);
}

namespace {

// The ids of this process's threads.
std::set<int> threadIds()
{
    // Linux lists each thread of a process as a directory named by its id.
    std::set<int> ids;
    for (const QString &entry : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.insert(entry.toInt());
    return ids;
}

// A thread's state letter in its stat ('R' running, 'S' asleep, ...).
char threadState(int id)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(id));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    // The thread's name stands in parentheses before the state and may itself hold spaces or
    // parentheses, so the last closing one is searched for. In "12 (a) b) S 1" the state is the
    // letter two places after it. A thread that has gone, or a line that is too short, gives '?'.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
}

} // namespace

// The pacer is the devices' clock: where the audio threads take real-time priorities (on the wall
// clock, in a process that may) it runs above them, so that a busy machine does not hold the
// devices' periods back behind them; where they do not, it runs at normal priority too (and plays
// as the tests above show). On a virtual clock neither does: both step it as fast as they compute.
void TestHostSimAudio::pacerRunsAboveTheAudioThreads_data()
{
    QTest::addColumn<bool>("virtualClock");
    QTest::newRow("wall clock") << false;
    QTest::newRow("virtual clock") << true;
}
void TestHostSimAudio::pacerRunsAboveTheAudioThreads()
{
    QFETCH(bool, virtualClock);
    // Stays null in the wall clock row. It is declared ahead of the world, so the virtual services
    // outlive the world that runs on them.
    std::unique_ptr<VirtualServices> virtualServices;
    if (virtualClock)
        virtualServices = std::make_unique<VirtualServices>();
    Services &services = virtualClock ? static_cast<Services &>(*virtualServices) : realServices();
    // What an audio thread gets here: the test's own thread joins as one would.
    ProAudioRegistration audio = services.joinProAudio();
    sched_param audioParam{};
    // Policy and priority are read while the registration holds. It is reverted before the world
    // is built, because a new thread takes over its creator's scheduling by default, and the pacer
    // has to get its priority by itself.
    const int audioPolicy = sched_getscheduler(0);
    QCOMPARE(sched_getparam(0, &audioParam), 0);
    audio.revert();
    // On the wall clock either policy is accepted here, since it depends on what the process is
    // allowed to do.
    QVERIFY(!virtualClock || audioPolicy == SCHED_OTHER);

    // Taken after the services exist and just before the world is built, so the one id that is new
    // afterwards belongs to the world's thread.
    const std::set<int> before = threadIds();
    SimAudioWorld world(services);
    std::vector<int> started;
    for (const int id : threadIds())
        if (!before.count(id))
            started.push_back(id);
    QCOMPARE(started.size(), std::size_t(1));
    // The pacer sets its priority as it starts, then waits for a stream.
    QTRY_VERIFY_WITH_TIMEOUT(threadState(started.front()) == 'S', 5000);
    sched_param pacerParam{};
    // On Linux this call takes the id of a single thread, so the pacer can be asked from outside.
    const int pacerPolicy = sched_getscheduler(started.front());
    QCOMPARE(sched_getparam(started.front(), &pacerParam), 0);
    // With real-time priorities the pacer must be strictly above: audio threads at 10 need it at
    // 11 or more, as an equal priority would let them hold it up. Otherwise both have to be at the
    // normal policy.
    if (audioPolicy == SCHED_FIFO) {
        QCOMPARE(pacerPolicy, SCHED_FIFO);
        QVERIFY2(pacerParam.sched_priority > audioParam.sched_priority,
                 qPrintable(QStringLiteral("the pacer at %1, the audio threads at %2").arg(pacerParam.sched_priority).arg(audioParam.sched_priority)));
    } else {
        QCOMPARE(pacerPolicy, SCHED_OTHER);
    }
}

} // namespace test_host_sim_audio

// Runs the tests on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(test_host_sim_audio::TestHostSimAudio)
#include "test_host_sim_audio.moc"
