/*
 * Checks how a stream client opens, paces, verifies and releases a device, using simulated
 * endpoints on a virtual clock. A test describes one endpoint, builds a World around it, opens a
 * StreamClient on that world and compares the results, stages and call counts. Where timing
 * matters, the device side runs on a thread of the virtual services while the test thread advances
 * the clock, so deadlines can be checked to the millisecond. Two wrappers add what the plain
 * simulation is not asked for here: an announced first-packet delay and a period timer.
 */
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <atomic>
#include <cmath>

namespace test_stream_client {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

const std::u16string kOut = u"out";
// Virtual time starts away from 0: a performance-counter reading of 0 means "none yet".
constexpr qint64 kStartNs = kNanosecondsPerSecond;

SimFormat pcm16(std::uint32_t rate, bool extensible)
{
    SimFormat format;
    format.rate = rate;
    format.isFloat = false;
    // All 16 bits of the container carry signal, which is why the tests expect a container of 2
    // bytes.
    format.containerBits = format.validBits = 16;
    format.extensible = extensible;
    return format;
}

SimEndpoint endpoint(SimFlow flow = SimFlow::Render)
{
    SimEndpoint result;
    result.id = kOut;
    result.flow = flow;
    // One default format is accepted in exclusive mode; tests replace or clear this list to steer
    // the format search.
    result.exclusiveFormats = {SimFormat{}};
    return result;
}

// A world of one endpoint on a virtual clock.
struct World {
    // With manual stepping, time moves when a test calls advance, so waits do not depend on the
    // speed of the machine.
    explicit World(const SimEndpoint &description)
        : services(VirtualServices::Stepping::Manual, kStartNs)
        , world(services)
    {
        world.addEndpoint(description);
    }
    // Declared before world because world is built from it: members are constructed in this order
    // and destroyed in reverse.
    VirtualServices services;
    SimAudioWorld world;
};

// A device's client that says how long its first packet is held back (as a sound server's source
// over a sleeping sink does), offers `periodTimer` as its period timer (counting the times it was
// asked for it), and otherwise is the wrapped one.
class AnnouncingClient final : public AudioClient
{
public:
    // Takes ownership of the wrapped client but only borrows the timer and the counter, which must
    // outlive it. Either may be null: no timer is then offered, or the requests go uncounted.
    AnnouncingClient(std::unique_ptr<AudioClient> inner, std::int64_t wait100ns, WaitHandle *periodTimer = nullptr,
                     int *timerAsks = nullptr)
        : m_inner(std::move(inner))
        , m_wait100ns(wait100ns)
        , m_periodTimer(periodTimer)
        , m_timerAsks(timerAsks)
    {
    }
    // In units of 100 ns, so 200 ms is 2000000; 0 announces no delay.
    std::int64_t firstPacketWait100ns() const override { return m_wait100ns; }
    WaitHandle *periodTimer() override
    {
        if (m_timerAsks)
            ++*m_timerAsks;
        return m_periodTimer;
    }
    // From here on the calls go straight to the wrapped client, so the simulated device sees the
    // same traffic as without the wrapper.
    HRESULT mixFormat(WaveFormatPtr &format) override { return m_inner->mixFormat(format); }
    HRESULT devicePeriod(std::int64_t &d, std::int64_t &m) override { return m_inner->devicePeriod(d, m); }
    HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *f) override { return m_inner->isFormatSupportedExclusive(f); }
    HRESULT initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer, std::int64_t period,
                       const WAVEFORMATEX *f) override
    {
        return m_inner->initialize(mode, flags, buffer, period, f);
    }
    HRESULT queryClient3() override { return m_inner->queryClient3(); }
    HRESULT sharedEnginePeriod(const WAVEFORMATEX *f, std::uint32_t &d, std::uint32_t &fu, std::uint32_t &mi,
                               std::uint32_t &ma) override
    {
        return m_inner->sharedEnginePeriod(f, d, fu, mi, ma);
    }
    HRESULT initializeSharedStream(std::uint32_t flags, std::uint32_t period, const WAVEFORMATEX *f) override
    {
        return m_inner->initializeSharedStream(flags, period, f);
    }
    HRESULT currentSharedEnginePeriod(WaveFormatPtr &f, std::uint32_t &p) override
    {
        return m_inner->currentSharedEnginePeriod(f, p);
    }
    HRESULT setEventHandle(Event &event) override { return m_inner->setEventHandle(event); }
    HRESULT bufferSize(std::uint32_t &frames) override { return m_inner->bufferSize(frames); }
    HRESULT streamLatency(std::int64_t &latency) override { return m_inner->streamLatency(latency); }
    HRESULT currentPadding(std::uint32_t &frames) override { return m_inner->currentPadding(frames); }
    HRESULT start() override { return m_inner->start(); }
    HRESULT stop() override { return m_inner->stop(); }
    HRESULT reset() override { return m_inner->reset(); }
    HRESULT renderClient(std::unique_ptr<RenderClient> &c) override { return m_inner->renderClient(c); }
    HRESULT captureClient(std::unique_ptr<CaptureClient> &c) override { return m_inner->captureClient(c); }
    HRESULT clock(std::unique_ptr<AudioClock> &c) override { return m_inner->clock(c); }

private:
    std::unique_ptr<AudioClient> m_inner;
    std::int64_t m_wait100ns;
    WaitHandle *m_periodTimer;
    int *m_timerAsks;
};

// A world's endpoints whose clients offer `timer` as their period timer, as a sound server's do.
class TimerOfferingDevices final : public EndpointDevices
{
public:
    // Holds references only: the wrapped devices and the timer must outlive this object.
    TimerOfferingDevices(EndpointDevices &inner, WaitHandle &timer)
        : m_inner(inner)
        , m_timer(timer)
    {
    }
    HRESULT getDevice(std::u16string_view id) override { return m_inner.getDevice(id); }
    HRESULT activate(std::u16string_view id, std::unique_ptr<AudioClient> &client) override
    {
        std::unique_ptr<AudioClient> inner;
        // On failure the code is passed on and the caller's client pointer is left untouched.
        if (const HRESULT hr = m_inner.activate(id, inner); failed(hr))
            return hr;
        // Announces a wait of 0 and shares one counter among the clients made here, so this object
        // must outlive them.
        client = std::make_unique<AnnouncingClient>(std::move(inner), 0, &m_timer, &timerAsks);
        return S_OK;
    }
    QString hardwareIdentity(std::u16string_view id) override { return m_inner.hardwareIdentity(id); }

    // Sums the timer requests of the clients activated here; 0 shows that none was asked.
    int timerAsks = 0;

private:
    EndpointDevices &m_inner;
    WaitHandle &m_timer;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot named with the suffix _data supplies the
// rows for its namesake. A row must list its values in the order of the addColumn calls and with
// the same types, which is why the HRESULTs and stages are cast to int.
class TestStreamClient : public QObject
{
    Q_OBJECT

private slots:
    void exclusiveProbeOrder_data();
    void exclusiveProbeOrder();
    void openFailures_data();
    void openFailures();
    void alignedExclusiveBuffer();
    void sharedPeriods_data();
    void sharedPeriods();
    void stopReturnsToInitialState();
    void cadenceMonitor_data();
    void cadenceMonitor();
    void ultraLowCadenceVerification();
    void lateFirstCapturePacket_data();
    void lateFirstCapturePacket();
    void deviceErrorMessages_data();
    void deviceErrorMessages();
    void renderStreamsWaitOnTheirPeriodTimer();
};

void TestStreamClient::exclusiveProbeOrder_data()
{
    QTest::addColumn<int>("mixRate");
    QTest::addColumn<int>("acceptedRate");
    QTest::addColumn<int>("probes");
    // Mix rate, then 48 kHz, then 44.1 kHz; five candidates each, plain 16-bit PCM last.
    QTest::newRow("mix rate") << 44100 << 44100 << 5;
    // Five candidates at 44.1 kHz are refused, then the fifth at 48 kHz is accepted: 5 + 5 = 10.
    QTest::newRow("48 kHz after 44.1 kHz") << 44100 << 48000 << 10;
    // The mix rate is itself 48 kHz and the repeated rate is not skipped, so 5 + 5 + 5 = 15 probes
    // are made.
    QTest::newRow("44.1 kHz after 48 kHz twice") << 48000 << 44100 << 15;
}

void TestStreamClient::exclusiveProbeOrder()
{
    QFETCH(int, mixRate);
    QFETCH(int, acceptedRate);
    QFETCH(int, probes);
    SimEndpoint description = endpoint();
    description.mixFormat.rate = std::uint32_t(mixRate);
    // Accepting only plain 16-bit PCM, the last candidate of a rate, forces the search through the
    // whole group, so the probe count reveals the order of the rates.
    description.exclusiveFormats = {pcm16(std::uint32_t(acceptedRate), false)};
    // 2 ms, below the 3 ms that the stream is expected to use.
    description.minimumPeriod100ns = 20000;
    World w(description);
    StreamClient stream;
    QCOMPARE(stream.open(w.world, kOut, false, 1, false), S_OK);
    QCOMPARE(w.world.calls(SimCall::IsFormatSupported), probes);
    // Tag and extension size together show that the plain format was kept rather than an
    // extensible one.
    QCOMPARE(stream.format->wFormatTag, WAVE_FORMAT_PCM);
    QCOMPARE(stream.format->cbSize, std::uint16_t(0));
    QCOMPARE(stream.format->nSamplesPerSec, std::uint32_t(acceptedRate));
    QVERIFY(stream.exclusive);
    QCOMPARE(stream.containerBytes, 2u);
    // 3 ms rounded to whole frames: 0.003 x 44100 = 132.3 gives 132, and 48000 gives 144.
    QCOMPARE(stream.bufferFrames, std::uint32_t(std::llround(0.003 * acceptedRate)));
    QCOMPARE(stream.periodFrames, stream.bufferFrames);
    QVERIFY(stream.renderClient && stream.clock);
    QCOMPARE(stream.clockFrequency, std::uint64_t(acceptedRate));
}

void TestStreamClient::openFailures_data()
{
    // Selects which single defect the test body builds into the endpoint or the world; the stage
    // column then names the step at which open must give up.
    QTest::addColumn<int>("setup");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("hr");
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("initializeCalls");
    QTest::newRow("unknown endpoint") << 0 << 0 << int(E_ELEMENT_NOT_FOUND) << int(StageGetDevice) << 0;
    QTest::newRow("activation refused") << 1 << 0 << int(E_ACCESSDENIED) << int(StageActivateClient) << 0;
    // 3.5 ms is above the 3 ms used for exclusive streams, so open must refuse before it
    // initializes anything.
    QTest::newRow("minimum period 3.5 ms") << 2 << 1 << int(AUDCLNT_E_INVALID_DEVICE_PERIOD)
                                           << int(StageValidateDevicePeriod) << 0;
    QTest::newRow("48 channels") << 3 << 0 << int(AUDCLNT_E_UNSUPPORTED_FORMAT) << int(StageValidateFormat) << 0;
    // The buffer size can be asked for only after initialization, so this refusal comes with one
    // Initialize call already made.
    QTest::newRow("32769 frames") << 4 << 0 << int(E_OUTOFMEMORY) << int(StageGetBufferSize) << 1;
    QTest::newRow("no exclusive format") << 5 << 1 << int(AUDCLNT_E_UNSUPPORTED_FORMAT) << int(StageValidateFormat) << 0;
    // The clock is a service of an initialized client, so its absence also shows up only after one
    // call.
    QTest::newRow("exclusive without clock") << 6 << 1 << int(E_NOINTERFACE) << int(StageGetService) << 1;
    QTest::newRow("legacy initialisation refused") << 7 << 0 << int(AUDCLNT_E_DEVICE_IN_USE)
                                                   << int(StageSharedLegacyInitialize) << 1;
}

void TestStreamClient::openFailures()
{
    QFETCH(int, setup);
    QFETCH(int, mode);
    QFETCH(int, hr);
    QFETCH(int, stage);
    QFETCH(int, initializeCalls);
    SimEndpoint description = endpoint();
    if (setup == 2)
        description.minimumPeriod100ns = 35000;
    if (setup == 3)
        description.mixFormat.channels = 48;
    if (setup == 4)
        description.sharedBufferFrames = 32769;
    if (setup == 5)
        description.exclusiveFormats.clear();
    if (setup == 6)
        description.hasClock = false;
    // Without engine periods the shared open falls back to the older Initialize call, which is the
    // one made to fail below.
    if (setup == 7)
        description.hasEnginePeriods = false;
    World w(description);
    // Failures of a call are queued on the world, so they can be set only once it exists and must
    // be set before open.
    if (setup == 1)
        w.world.failNext(SimCall::Activate, E_ACCESSDENIED);
    if (setup == 7)
        w.world.failNext(SimCall::Initialize, AUDCLNT_E_DEVICE_IN_USE);
    StreamClient stream;
    QCOMPARE(stream.open(w.world, setup == 0 ? u"elsewhere" : kOut, false, mode, false), HRESULT(hr));
    // The stage must survive the failure, as it is what tells where the open stopped.
    QCOMPARE(stream.stage.load(), std::uint32_t(stage));
    // Adds both ways of initializing, so the expected count holds whichever path the row takes.
    QCOMPARE(w.world.calls(SimCall::Initialize) + w.world.calls(SimCall::InitializeSharedStream), initializeCalls);
}

void TestStreamClient::alignedExclusiveBuffer()
{
    // 146 frames is above ceil(48000 x 3 / 1000) + 1 = 145: refused. 144 is re-initialised.
    for (const std::uint32_t aligned : {146u, 144u}) {
        SimEndpoint description = endpoint();
        description.alignedBufferFrames = aligned;
        // The first Initialize asks for 30000 x 100 ns = 144 frames; make that one refused too.
        description.exclusiveFormats = {SimFormat{}};
        World w(description);
        w.world.failNext(SimCall::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
        StreamClient stream;
        const HRESULT hr = stream.open(w.world, kOut, false, 1, false);
        if (aligned == 146) {
            QCOMPARE(hr, AUDCLNT_E_INVALID_DEVICE_PERIOD);
            QCOMPARE(stream.stage.load(), std::uint32_t(StageValidateDevicePeriod));
            // One activation means the oversized buffer was rejected without a second attempt.
            QCOMPARE(w.world.activations(kOut), 1);
        } else {
            QCOMPARE(hr, S_OK);
            // The retry uses a fresh client: after a refusal for alignment, WASAPI requires the
            // endpoint to be activated again before the next Initialize.
            QCOMPARE(w.world.activations(kOut), 2);
            QCOMPARE(stream.bufferFrames, 144u);
            // The recorded result is that of the retry, not the earlier alignment refusal.
            QCOMPARE(stream.initializeResult.load(), S_OK);
        }
    }
}

void TestStreamClient::sharedPeriods_data()
{
    QTest::addColumn<bool>("capture");
    QTest::addColumn<int>("fundamental");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("defaultPeriod");
    QTest::addColumn<bool>("ultraLow");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("ultraLowPeriod");
    // Minimum and maximum are both 480, so no other period is possible.
    QTest::newRow("capture fixed 480") << true << 480 << 480 << 480 << 480 << false << "PCI:1" << 480 << 0;
    // 5 ms at 48 kHz is 240 frames, and 5 x 48 fits the fundamental period exactly.
    QTest::newRow("render 5 ms") << false << 48 << 48 << 480 << 480 << false << "PCI:1" << 240 << 0;
    QTest::newRow("ultra-low 48") << false << 48 << 48 << 480 << 480 << true << "PCI:1" << 48 << 48;
    // 32 is allowed by the device but shorter than 1 ms; the next multiple, 2 x 32 = 64, is
    // expected instead of 48.
    QTest::newRow("ultra-low 64") << false << 32 << 32 << 480 << 480 << true << "PCI:1" << 64 << 64;
    // A 128-frame period does not qualify as ultra-low, so the 5 ms target applies: 240 rounded up
    // to a multiple of 128 is 256. The ultra-low period of 0 marks that the mode was not taken.
    QTest::newRow("ultra-low too long") << false << 128 << 128 << 512 << 512 << true << "PCI:1" << 256 << 0;
    // The period ranges match the row that reaches 48 frames; only the hardware identity differs,
    // so that alone must hold the stream at 240.
    QTest::newRow("Bluetooth keeps 5 ms") << false << 48 << 48 << 480 << 480 << true << "BT:00:1A" << 240 << 0;
    // An empty identity is treated like Bluetooth here: ultra-low is requested but not granted.
    QTest::newRow("unknown identity") << false << 48 << 48 << 480 << 480 << true << "" << 240 << 0;
}

void TestStreamClient::sharedPeriods()
{
    QFETCH(bool, capture);
    QFETCH(int, fundamental);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, defaultPeriod);
    QFETCH(bool, ultraLow);
    QFETCH(QString, identity);
    QFETCH(int, period);
    QFETCH(int, ultraLowPeriod);
    SimEndpoint description = endpoint(capture ? SimFlow::Capture : SimFlow::Render);
    description.fundamentalPeriod = std::uint32_t(fundamental);
    description.minEnginePeriod = std::uint32_t(minimum);
    description.maxEnginePeriod = std::uint32_t(maximum);
    description.defaultEnginePeriod = std::uint32_t(defaultPeriod);
    description.hardwareIdentity = identity;
    World w(description);
    StreamClient stream;
    const HRESULT hr = stream.open(w.world, kOut, capture, 0, ultraLow);
    QCOMPARE(hr, S_OK);
    // The direction decides which service the stream obtains, so only the matching client is
    // checked.
    QVERIFY(capture ? bool(stream.captureClient) : bool(stream.renderClient));
    QVERIFY(stream.modernShared);
    QCOMPARE(stream.periodFrames, std::uint32_t(period));
    QCOMPARE(stream.requestedPeriod, std::uint32_t(period));
    QCOMPARE(stream.ultraLowPeriod, std::uint32_t(ultraLowPeriod));
    QCOMPARE(stream.queryResult.load(), S_OK);
}

void TestStreamClient::stopReturnsToInitialState()
{
    World w(endpoint());
    StreamClient stream;
    QCOMPARE(stream.open(w.world, kOut, false, 0, false), S_OK);
    QVERIFY(stream.client && stream.format && stream.event);
    QCOMPARE(stream.client->start(), S_OK);
    // A nonzero count, so that the zero expected after stop proves a reset rather than an
    // untouched field.
    stream.framesTransferred = 7;
    stream.stop();
    QVERIFY(!stream.client && !stream.renderClient && !stream.clock && !stream.format && !stream.event);
    QCOMPARE(stream.stage.load(), std::uint32_t(StageNotStarted));
    // E_NOTIMPL is the value of a stream that has not tried to initialize.
    QCOMPARE(stream.initializeResult.load(), E_NOTIMPL);
    QCOMPARE(stream.framesTransferred.load(), 0u);
    // The device itself was stopped once; dropping the client alone would not show up here.
    QCOMPARE(w.world.renderStats(kOut).stops, 1u);
    // The same record opens again; release is harmless on a stream never opened.
    QCOMPARE(stream.open(w.world, kOut, false, 0, false), S_OK);
    StreamClient never;
    never.release();
}

void TestStreamClient::cadenceMonitor_data()
{
    QTest::addColumn<double>("positionScale");
    QTest::addColumn<int>("expected");
    // Expected verdicts: 1 accepts the cadence and -1 rejects it. A check that returns 0 has not
    // decided yet.
    QTest::newRow("true clock") << 1.0 << 1;
    QTest::newRow("clock 20 % fast") << 1.2 << -1;
}

void TestStreamClient::cadenceMonitor()
{
    QFETCH(double, positionScale);
    QFETCH(int, expected);
    SimEndpoint description = endpoint();
    // Scales the position the device clock reports while its events keep their pace, so the two
    // disagree by 20 % in the second row.
    description.clockPositionScale = positionScale;
    World w(description);
    StreamClient stream;
    QCOMPARE(stream.open(w.world, kOut, false, 1, false), S_OK);
    QCOMPARE(stream.client->start(), S_OK);
    // A device thread: one whole buffer per event, the monitor checked after each.
    Event stop(EventReset::Manual);
    // Atomic because the device thread writes these while the test thread may read them before the
    // join. The thread's lambda borrows the locals by reference, so they must outlive it.
    std::atomic<int> result{0};
    std::atomic<qint64> decidedAt{0};
    Thread thread;
    QVERIFY(w.services.startThread(thread, [&] {
        CadenceMonitor monitor;
        monitor.reset(stream, w.services.clock());
        // The stop event comes first: if both are signalled, the lower index wins and the loop
        // ends.
        WaitHandle *const list[] = {&stop, stream.event.get()};
        // Index 1 is the stream's event. A stop, a timeout of 2000 ms or a failed wait leaves the
        // loop without a verdict.
        while (w.services.waitAny(list, 2000) == kWaitObject0 + 1) {
            stream.noteEvent(w.services.clock());
            std::uint8_t *data = nullptr;
            // The silent flag lets the buffer be released without writing samples into it.
            if (succeeded(stream.renderClient->getBuffer(stream.bufferFrames, data)))
                stream.renderClient->releaseBuffer(stream.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
            const int checked = monitor.check(stream, false);
            if (checked != 0) {
                result = checked;
                decidedAt = w.services.clock().nanoseconds() - kStartNs;
                return;
            }
        }
    }));
    QVERIFY(w.services.advance(400ms));
    QCOMPARE(result.load(), expected);
    // Events come every 3 ms, so the first multiple of 3 past 350 ms is 351 ms, inside this 4 ms
    // window. An earlier verdict would mean the monitor judged on too little data.
    QVERIFY(decidedAt.load() >= 350 * kNanosecondsPerMillisecond);
    QVERIFY(decidedAt.load() < 354 * kNanosecondsPerMillisecond);
    if (expected > 0) {
        QVERIFY(stream.cadencePrimed.load());
        // The mean interval is in microseconds: 3 ms is 3000, with 1 % of tolerance.
        QVERIFY(std::abs(stream.averageEventIntervalUs.load() - 3000.0) < 30.0);
    } else {
        // The ratio must report the device clock's own scale, not just a rejection.
        QVERIFY(std::abs(stream.clockRateRatio.load() - 1.2) < 0.01);
    }
    // Ends the loop if no verdict was reached, so the join does not depend on one.
    stop.set();
    QVERIFY(thread.join());
}

void TestStreamClient::ultraLowCadenceVerification()
{
    SimEndpoint description = endpoint();
    description.fundamentalPeriod = 48;
    description.minEnginePeriod = 48;
    World w(description);
    // The scenarios are a steady device, a stalled one and a stop requested beforehand. They share
    // one world and its clock, so the stall is kept until after the steady run; the last scenario
    // expects cancellation whatever the device does.
    for (const int scenario : {0, 1, 2}) {
        StreamClient stream;
        QCOMPARE(stream.open(w.world, kOut, false, 0, true), S_OK);
        QCOMPARE(stream.ultraLowPeriod, 48u);
        QCOMPARE(stream.client->start(), S_OK);
        Event stop(EventReset::Manual);
        // The stall of 200 ms outlasts the 100 ms advanced below, so the check must give up by its
        // own deadline.
        if (scenario == 1)
            w.world.stall(kOut, 200);
        if (scenario == 2)
            stop.set();
        std::atomic<HRESULT> verified{E_NOTIMPL};
        Thread thread;
        // The check waits on virtual time, so it needs its own thread while this one advances the
        // clock.
        QVERIFY(w.services.startThread(thread, [&] { verified = stream.verifyCadence(w.services, false, &stop, nullptr); }));
        QVERIFY(w.services.advance(100ms));
        QVERIFY(thread.join());
        const HRESULT expected[] = {S_OK, AUDCLNT_E_INVALID_DEVICE_PERIOD, E_OPERATION_CANCELLED};
        QCOMPARE(verified.load(), expected[scenario]);
        // Success requires real transfer: at least 16 periods of 48 frames, 768 frames or 16 ms.
        if (scenario == 0)
            QVERIFY(stream.framesTransferred.load() >= 16u * 48u);
    }
}

void TestStreamClient::lateFirstCapturePacket_data()
{
    QTest::addColumn<int>("heldBackMs");
    QTest::addColumn<int>("announcedMs");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("decidedBeforeMs");
    // The plain budget ends at 80 ms; the bound of 81 leaves 1 ms for the decision.
    QTest::newRow("held back, not said") << 200 << 0 << int(AUDCLNT_E_INVALID_DEVICE_PERIOD) << 81;
    // The deadline moves to 200 + 80 = 280 ms, so the packet arriving after 200 ms is in time.
    QTest::newRow("held back as said") << 200 << 200 << int(S_OK) << 300;
    // The deadline is 100 + 80 = 180 ms, before the packet comes.
    QTest::newRow("held back longer than said") << 200 << 100 << int(AUDCLNT_E_INVALID_DEVICE_PERIOD) << 181;
    // 600 exceeds the limit of 500, so the announcement is ignored and the deadline falls back to
    // 80 ms.
    QTest::newRow("said to come past the limit") << 600 << 600 << int(AUDCLNT_E_INVALID_DEVICE_PERIOD) << 81;
    // Exactly 500 still counts: the deadline is 580 ms.
    QTest::newRow("at the limit") << 500 << 500 << int(S_OK) << 600;
}

// A capture device that says its first packet comes late has the start-up check's 80 ms counted
// from when that packet is due, up to 500 ms; one that does not say so, or says more, keeps the
// plain budget.
void TestStreamClient::lateFirstCapturePacket()
{
    QFETCH(int, heldBackMs);
    QFETCH(int, announcedMs);
    QFETCH(int, expected);
    QFETCH(int, decidedBeforeMs);
    SimEndpoint description = endpoint(SimFlow::Capture);
    description.fundamentalPeriod = 48;
    description.minEnginePeriod = 48;
    World w(description);
    StreamClient stream;
    QCOMPARE(stream.open(w.world, kOut, true, 0, true), S_OK);
    QCOMPARE(stream.ultraLowPeriod, 48u);
    // Wrapped only after open, so the announcement affects the cadence check alone. The factor
    // turns milliseconds into units of 100 ns.
    stream.client = std::make_unique<AnnouncingClient>(std::move(stream.client), std::int64_t(announcedMs) * 10000);
    QCOMPARE(stream.client->start(), S_OK);
    w.world.stall(kOut, heldBackMs);
    Event stop(EventReset::Manual);
    std::atomic<HRESULT> verified{E_NOTIMPL};
    std::atomic<qint64> decidedAt{0};
    Thread thread;
    QVERIFY(w.services.startThread(thread, [&] {
        verified = stream.verifyCadence(w.services, true, &stop, nullptr);
        decidedAt = w.services.clock().nanoseconds() - kStartNs;
    }));
    // Longer than the latest deadline of the rows, 580 ms, so the check has decided before the
    // join.
    QVERIFY(w.services.advance(700ms));
    QVERIFY(thread.join());
    QCOMPARE(verified.load(), HRESULT(expected));
    // The message shows the decision time in milliseconds when the bound is missed.
    QVERIFY2(decidedAt.load() < qint64(decidedBeforeMs) * kNanosecondsPerMillisecond,
             qPrintable(QString::number(decidedAt.load() / 1000000.0)));
}

void TestStreamClient::deviceErrorMessages_data()
{
    QTest::addColumn<bool>("input");
    QTest::addColumn<int>("hr");
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("message");
    QTest::newRow("denied") << false << int(E_ACCESSDENIED) << 0 << "输出设备访问被拒绝，请检查系统音频访问权限";
    QTest::newRow("gone") << true << int(AUDCLNT_E_DEVICE_INVALIDATED) << 0 << "输入设备已失效，请检查连接并重新选择该设备";
    // The same result and stage as the next row but for an output: only the input flag separates
    // the two messages.
    QTest::newRow("period") << false << int(AUDCLNT_E_INVALID_DEVICE_PERIOD) << int(StageCaptureStartupCadence)
                            << "输出设备无法满足所选低延迟周期，请检查设备设置";
    QTest::newRow("capture cadence") << true << int(AUDCLNT_E_INVALID_DEVICE_PERIOD) << int(StageCaptureStartupCadence)
                                     << "共享输入设备的采集节拍或设备时钟尚未稳定，已保持静音，请检查设备连接和驱动";
    // With a general failure code the stage picks the message: this shared stage and the exclusive
    // one below lead to different texts.
    QTest::newRow("shared init") << false << int(E_FAIL) << int(StageSharedLegacyInitialize)
                                 << "输出设备共享模式初始化失败，请检查设备的音频格式和连接";
    QTest::newRow("exclusive init") << false << int(E_FAIL) << int(StageExclusiveInitialize)
                                    << "输出设备独占模式初始化失败，请检查设备的音频格式和占用情况";
    // Neither the code nor the stage has a text of its own here, so the general preparation
    // message is expected.
    QTest::newRow("other") << true << int(E_UNEXPECTED) << int(StageGetService) << "输入设备准备失败，请检查设备连接和音频设置";
}

void TestStreamClient::deviceErrorMessages()
{
    QFETCH(bool, input);
    QFETCH(int, hr);
    QFETCH(int, stage);
    QFETCH(QString, message);
    QCOMPARE(describeDeviceError(input, HRESULT(hr), std::uint32_t(stage)), message);
    // A number outside the known stages must still yield a printable name.
    QCOMPARE(QString::fromLatin1(streamStageName(99)), QStringLiteral("unknown"));
}

// A render stream takes its client's period timer and its device thread counts the timer's
// signal as the stream's, after the stop event; a capture stream never asks for one, and a
// stream that lets go of its clients lets go of the timer too.
void TestStreamClient::renderStreamsWaitOnTheirPeriodTimer()
{
    Event timer(EventReset::Automatic); // stands in for the device's timer
    World render(endpoint());
    TimerOfferingDevices renderDevices(render.world, timer);
    StreamClient stream;
    QCOMPARE(stream.open(renderDevices, kOut, false, 0, false), S_OK);
    QVERIFY(stream.periodTimer == &timer);
    Event stop(EventReset::Manual);
    // Built from the stream's own event and timer, so the stream must still hold both while this
    // list is waited on.
    const DeviceThreadWaits waits(stop, nullptr, *stream.event, nullptr, stream.periodTimer);
    // A timeout of 0 only polls. Nothing is signalled yet, so a later wake can be put down to the
    // timer.
    QCOMPARE(waitAny(waits.list(), 0), kWaitTimeout);
    timer.set();
    const quint32 timerWake = waitAny(waits.list(), 0);
    QVERIFY(waits.isStreamEvent(timerWake));
    QCOMPARE(waitAny(waits.list(), 0), kWaitTimeout); // consumed
    // Both are signalled at once to check priority: the wait must report the stop, or a busy timer
    // could keep a device thread from ending.
    stop.set();
    timer.set();
    QVERIFY(!waits.isStreamEvent(waitAny(waits.list(), 0)));
    stream.releaseClients();
    QVERIFY(!stream.periodTimer);

    World capture(endpoint(SimFlow::Capture));
    TimerOfferingDevices captureDevices(capture.world, timer);
    StreamClient captured;
    QCOMPARE(captured.open(captureDevices, kOut, true, 0, false), S_OK);
    QVERIFY(!captured.periodTimer);
    // The counter proves that the timer was not even requested; the null pointer alone could also
    // come from a request that was discarded.
    QCOMPARE(captureDevices.timerAsks, 0);
}

} // namespace test_stream_client

QTEST_GUILESS_MAIN(test_stream_client::TestStreamClient)
#include "test_stream_client.moc"
