#include "fixtures/allocation_counter.h"
#include "fixtures/pactl_listing.h"
#include "fixtures/pulse_delivery_witness.h"
#include "fixtures/pulse_sink_input_reader.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/realtime_wake_witness.h"
#include "fixtures/test_services.h"
#include "fixtures/thread_run_delay_witness.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/streams/pulse_audio_client.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <numbers>
#include <span>
#include <thread>

namespace test_pulse_streams {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kHeadset = u"pulse:sink:headset";
const std::u16string kMicrophone = u"pulse:source:microphone";
// 20 ms at 48 kHz: twice the engine's usual period, for slack on a busy machine.
constexpr std::int64_t kPeriod100ns = 200000;
constexpr std::uint32_t kPeriod = 960;
// The engine's usual period, 10 ms.
constexpr std::int64_t kEnginePeriod100ns = 100000;

// One opened, event-driven shared stream on an endpoint, as a device path opens it.
struct OpenStream {
    std::unique_ptr<AudioClient> client;
    std::unique_ptr<RenderClient> render;
    std::unique_ptr<CaptureClient> capture;
    std::unique_ptr<AudioClock> clock;
    Event event{EventReset::Automatic};
    WaveFormatPtr format;
    std::uint32_t bufferFrames = 0;
    WaitHandle *timer = nullptr; // the period timer, once taken (or the served connection's handle)
    std::uint64_t timerWakes = 0;
    // Opened on a connection of the stream's own that the opening thread serves in its waits, as
    // a device path opens it; the thread that waits must be that thread (or come after it).
    bool served = false;

    // Hands a render stream's wake in periods without a request to its timer, as the engine's
    // outputs do.
    bool paceByTimer()
    {
        timer = client->periodTimer();
        return timer != nullptr;
    }
    // Waits for the stream's next wake: its event, or its timer once taken.
    quint32 waitWake(quint32 timeoutMs)
    {
        WaitHandle *const handles[] = {&event, timer};
        const quint32 woke = waitAny(std::span<WaitHandle *const>(handles, timer ? 2 : 1), timeoutMs);
        if (woke != kWaitObject0 + 1)
            return woke;
        ++timerWakes;
        return kWaitObject0;
    }

    // `period` 0: the default period (a legacy shared initialisation); else that shared period.
    HRESULT open(EndpointDevices &devices, std::u16string_view id, bool isCapture, std::uint32_t period = 0)
    {
        if (const HRESULT hr = devices.activate(id, client); failed(hr))
            return hr;
        if (served && !(timer = client->serveOnCallingThread()))
            return E_FAIL;
        if (const HRESULT hr = client->mixFormat(format); failed(hr))
            return hr;
        if (const HRESULT hr = period != 0
                ? client->initializeSharedStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, format.get())
                : client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, format.get());
            failed(hr))
            return hr;
        if (const HRESULT hr = client->setEventHandle(event); failed(hr))
            return hr;
        if (const HRESULT hr = client->bufferSize(bufferFrames); failed(hr))
            return hr;
        if (const HRESULT hr = isCapture ? client->captureClient(capture) : client->renderClient(render); failed(hr))
            return hr;
        return client->clock(clock);
    }
    ~OpenStream()
    {
        render.reset();
        capture.reset();
        clock.reset();
        client.reset();
    }
};

// The times a thread slept and was woken so far, from its status file: its voluntary context
// switches, as the kernel counts them.
std::uint64_t voluntarySwitches(const QString &statusPath)
{
    QFile status(statusPath);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(int(sizeof("voluntary_ctxt_switches:")) - 1).trimmed().toULongLong();
    return 0;
}

// The sound library's own threads' ("threaded-ml") wakes so far.
std::uint64_t libraryThreadWakes()
{
    std::uint64_t wakes = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "threaded-ml")
            wakes += voluntarySwitches(tasks.filePath(task + QStringLiteral("/status")));
    }
    return wakes;
}

// The calling thread's wakes so far: on a served stream, every message of the server wakes it,
// whether or not the message brings the stream an event.
std::uint64_t ownThreadWakes()
{
    return voluntarySwitches(QStringLiteral("/proc/thread-self/status"));
}

// Writes float samples into a render buffer of the stream's format (float or 16-bit).
void fillFrames(const WAVEFORMATEX &format, const float *source, std::uint32_t frames, std::uint8_t *target)
{
    const std::size_t count = std::size_t(frames) * format.nChannels;
    if (isFloatFormat(format)) {
        std::memcpy(target, source, count * sizeof(float));
        return;
    }
    auto *samples = reinterpret_cast<std::int16_t *>(target);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = std::int16_t(std::lround(std::clamp(source[i], -1.0f, 1.0f) * 32767.0f));
}

struct RenderRun {
    HRESULT result = S_OK;
    std::uint64_t frames = 0;
    std::uint64_t events = 0;
    std::uint64_t writes = 0;
    std::size_t allocations = 0;
    std::uint64_t playbackGaps = 0; // the server's count as the last frames were queued
    // The sound library's thread's wakes from the client's tenth wake to the end, once the stream's
    // start has been told on the server.
    std::uint64_t libraryWakesFromTenth = 0;
    // The rendering thread's own wakes over the same stretch.
    std::uint64_t threadWakesFromTenth = 0;
    // The longest stretch between two wakes, when it ended (from the loop's start), and the lowest
    // padding seen at a wake once the queue was first filled: where a run went dry, they say whether
    // the wakes came late or the frames sent on time did not reach the server.
    qint64 longestWaitNs = 0;
    qint64 longestWaitEndNs = 0;
    std::uint32_t lowestPadding = std::numeric_limits<std::uint32_t>::max();
};

// The witness reads a sink on time up to one of its 5 ms blocks late; a sink held up for less than
// the two periods queued still finds frames there (held up 8 ms five times, it played through, read
// as up to 11.8 ms; held up 12 ms, it left gaps, read as 12 to 17 ms).
constexpr double kQueuedMs = 10.0;
constexpr double kBlockMs = 10.0;
// The thread witness wakes every millisecond: a thread held 14 ms reads as 13 to 14 ms late.
constexpr double kClientHeldMs = 13.0;
// A thread kept from its processor is held as it wakes, when the sink has only the period it has
// not played yet: a 5 ms stream's device thread kept waiting 6.9 ms left the null sink a block
// short (the server ran dry once, the lowest padding at a wake 110 frames).
constexpr double kWokenHeldMs = 5.0;

// The bad blocks the host's stalls over a run of a 5 ms stream allow, as its three witnesses saw
// them: each stall may cost the blocks it spans and the two at its edges (the level's dip, the
// phase starting anew). The stalls are named in the texts.
struct StallAllowance {
    int blocks = 0;
    QString serverText;
    QString heldText;
    QString waitedText;
    double longestWaitedMs = 0.0;
};

StallAllowance stallAllowance(const PulseDeliveryWitness &witness, const RealtimeWakeWitness &wakes,
                              const ThreadRunDelayWitness &runDelays)
{
    StallAllowance allowed;
    const std::vector<PulseDeliveryWitness::LateDelivery> stalls =
        witness.realtime() ? witness.lateDeliveries(kQueuedMs, 0) : std::vector<PulseDeliveryWitness::LateDelivery>();
    for (const PulseDeliveryWitness::LateDelivery &stall : stalls) {
        allowed.blocks += int(std::ceil(stall.lateMs / kBlockMs)) + 2;
        allowed.serverText += QStringLiteral(" %1 ms").arg(stall.lateMs, 0, 'f', 1);
    }
    const std::vector<RealtimeWakeWitness::LateWake> late =
        wakes.realtime() ? wakes.lateWakes(kClientHeldMs) : std::vector<RealtimeWakeWitness::LateWake>();
    for (const RealtimeWakeWitness::LateWake &held : late) {
        allowed.blocks += int(std::ceil(held.lateMs / kBlockMs)) + 2;
        allowed.heldText += QStringLiteral(" %1 ms").arg(held.lateMs, 0, 'f', 1);
    }
    // The kernel's account of this process's real-time threads (the client's, the sound library's
    // that wakes it, the witnesses'): a thread kept from a processor over a period counts as the client
    // held, unless a stall above already is that hold.
    const auto seenAbove = [&](std::int64_t endNs, double heldMs) {
        const auto near = [&](std::int64_t otherEndNs, double otherMs) {
            return std::abs(otherEndNs - endNs) < std::int64_t(std::max(otherMs, heldMs) * 1e6);
        };
        return std::any_of(stalls.begin(), stalls.end(), [&](const auto &stall) { return near(stall.atNs, stall.lateMs); })
            || std::any_of(late.begin(), late.end(),
                           [&](const auto &wake) { return near(wake.atNs + std::int64_t(wake.lateMs * 1e6), wake.lateMs); });
    };
    for (const ThreadRunDelayWitness::Hold &hold : runDelays.realtimeHolds()) {
        allowed.longestWaitedMs = std::max(allowed.longestWaitedMs, hold.heldMs);
        if (hold.heldMs <= kWokenHeldMs || seenAbove(hold.endNs, hold.heldMs))
            continue;
        allowed.blocks += int(std::ceil(hold.heldMs / kBlockMs)) + 2;
        allowed.waitedText += QStringLiteral(" %1 %2 ms").arg(QString::fromStdString(hold.name)).arg(hold.heldMs, 0, 'f', 1);
    }
    return allowed;
}

// A device thread held up once, as on a busy machine: once `atFrame` frames are queued it sleeps
// for `ms` before it waits for its next wake.
struct RenderHold {
    std::uint64_t atFrame = 0;
    int ms = 0;
};

// A device thread's render loop: on each event it tops the queue up to `fill` frames (0: the buffer
// less half a period) with the next frames of `samples` (stereo), until they are all queued or a
// call fails, or (`limitMs` not 0) that time has passed.
RenderRun renderAll(OpenStream &stream, const std::vector<float> &samples, std::uint32_t fill = 0, int limitMs = 0,
                    RenderHold hold = {})
{
    RenderRun run;
    ProAudioRegistration priority = joinProAudio();
    const std::uint64_t total = samples.size() / 2;
    QElapsedTimer clock;
    clock.start();
    qint64 lastWakeNs = 0;
    while (run.frames < total) {
        if (hold.ms != 0 && run.frames >= hold.atFrame) {
            std::this_thread::sleep_for(std::chrono::milliseconds(hold.ms));
            hold.ms = 0;
        }
        if (limitMs != 0 && clock.elapsed() > limitMs) {
            run.result = E_OPERATION_TIMEOUT;
            break;
        }
        if (stream.waitWake(2000) != kWaitObject0) {
            run.result = E_OPERATION_TIMEOUT;
            return run;
        }
        const qint64 wokeNs = clock.nsecsElapsed();
        if (run.events != 0 && wokeNs - lastWakeNs > run.longestWaitNs) {
            run.longestWaitNs = wokeNs - lastWakeNs;
            run.longestWaitEndNs = wokeNs;
        }
        lastWakeNs = wokeNs;
        if (++run.events == 10) {
            run.libraryWakesFromTenth = libraryThreadWakes();
            run.threadWakesFromTenth = ownThreadWakes();
        }
        AllocationScope scope;
        std::uint32_t padding = 0;
        if (const HRESULT hr = stream.client->currentPadding(padding); failed(hr)) {
            run.result = hr;
            break;
        }
        // By default the whole buffer but half a period: padding counts the server's own queue too.
        const std::uint32_t target = fill != 0 ? fill : stream.bufferFrames - kPeriod / 2;
        if (run.frames >= target)
            run.lowestPadding = std::min(run.lowestPadding, padding);
        auto frames = std::uint32_t(std::min<std::uint64_t>(padding < target ? target - padding : 0, total - run.frames));
        frames = std::min(frames, stream.bufferFrames - padding);
        if (frames == 0)
            continue;
        std::uint8_t *data = nullptr;
        if (const HRESULT hr = stream.render->getBuffer(frames, data); failed(hr)) {
            run.result = hr;
            break;
        }
        fillFrames(*stream.format, samples.data() + 2 * run.frames, frames, data);
        if (const HRESULT hr = stream.render->releaseBuffer(frames, 0); failed(hr)) {
            run.result = hr;
            break;
        }
        run.frames += frames;
        ++run.writes;
        run.allocations += scope.allocations();
    }
    run.playbackGaps = stream.client->playbackGaps();
    run.libraryWakesFromTenth = run.events >= 10 ? libraryThreadWakes() - run.libraryWakesFromTenth : 0;
    run.threadWakesFromTenth = run.events >= 10 ? ownThreadWakes() - run.threadWakesFromTenth : 0;
    priority.revert();
    return run;
}

struct CaptureRun {
    HRESULT result = S_OK;
    std::vector<float> samples;
    std::uint64_t packets = 0;
    std::uint64_t positionBreaks = 0; // packets whose position does not follow the previous one
    std::uint64_t discontinuities = 0;
    std::uint64_t timeReversals = 0;
    std::size_t allocations = 0;
    std::uint32_t firstPacketWaitMs = 0; // what the stream said when the loop began
    qint64 firstPacketMs = -1;           // when it came, from then
};

// A device thread's capture loop: takes every packet until `frames` frames are in or a call fails.
CaptureRun captureFrames(OpenStream &stream, std::uint64_t frames)
{
    CaptureRun run;
    ProAudioRegistration priority = joinProAudio();
    run.samples.reserve(std::size_t(frames + stream.bufferFrames) * 2);
    std::uint64_t expectedPosition = 0, lastTime = 0;
    // The first packet may wait for the null sink under the source to sleep out the block it rendered
    // before the stream came (up to two seconds when idle); the stream says how long, and that wait
    // comes on top of the loop's own.
    const auto firstPacketWaitMs = quint32(stream.client->firstPacketWait100ns() / 10000);
    QElapsedTimer sinceStart;
    sinceStart.start();
    run.firstPacketWaitMs = firstPacketWaitMs;
    while (run.samples.size() / 2 < frames) {
        if (stream.waitWake(2000 + (run.packets == 0 ? firstPacketWaitMs : 0)) != kWaitObject0) {
            run.result = E_OPERATION_TIMEOUT;
            return run;
        }
        AllocationScope scope;
        for (;;) {
            std::uint32_t packet = 0;
            if (const HRESULT hr = stream.capture->nextPacketSize(packet); failed(hr)) {
                run.result = hr;
                return run;
            }
            if (packet == 0)
                break;
            if (run.packets == 0)
                run.firstPacketMs = sinceStart.elapsed();
            std::uint8_t *data = nullptr;
            std::uint32_t got = 0, flags = 0;
            std::uint64_t position = 0, time = 0;
            if (const HRESULT hr = stream.capture->getBuffer(data, got, flags, position, time); failed(hr)) {
                run.result = hr;
                return run;
            }
            if (run.packets != 0 && position != expectedPosition)
                ++run.positionBreaks;
            if (run.packets != 0 && time < lastTime)
                ++run.timeReversals;
            if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
                ++run.discontinuities;
            expectedPosition = position + got;
            lastTime = time;
            const auto *values = reinterpret_cast<const float *>(data);
            run.samples.insert(run.samples.end(), values, values + std::size_t(got) * 2);
            ++run.packets;
            if (const HRESULT hr = stream.capture->releaseBuffer(got); failed(hr)) {
                run.result = hr;
                return run;
            }
        }
        run.allocations += scope.allocations();
    }
    priority.revert();
    return run;
}

// A device thread that keeps a render stream at `fillFrames` of padding, topping it up with
// silence on every event, until `stop`.
HRESULT keepFilled(OpenStream &stream, std::uint32_t fillFrames, const std::atomic<bool> &stop)
{
    ProAudioRegistration priority = joinProAudio();
    HRESULT result = S_OK;
    while (!stop.load() && succeeded(result)) {
        if (stream.waitWake(2000) != kWaitObject0) {
            result = E_OPERATION_TIMEOUT;
            break;
        }
        std::uint32_t padding = 0;
        if (failed(result = stream.client->currentPadding(padding)) || padding >= fillFrames)
            continue;
        std::uint8_t *data = nullptr;
        if (failed(result = stream.render->getBuffer(fillFrames - padding, data)))
            break;
        std::memset(data, 0, std::size_t(fillFrames - padding) * stream.format->nBlockAlign);
        result = stream.render->releaseBuffer(fillFrames - padding, 0);
    }
    priority.revert();
    return result;
}

// The system clock running half as fast again.
class RunningFastClock final : public Clock
{
public:
    qint64 qpc() const override { return systemClock().qpc() * 3 / 2; }
    qint64 qpcFrequency() const override { return systemClock().qpcFrequency(); }
    quint64 interruptTime100ns() const override { return systemClock().interruptTime100ns() * 3 / 2; }
    void sleepFor(std::chrono::nanoseconds duration) override { systemClock().sleepFor(duration * 2 / 3); }
};

// Whether the median of sorted differences (ms) lies within `tolerance` of 0.
bool medianWithin(const std::vector<double> &sorted, double tolerance)
{
    return std::abs(sorted[sorted.size() / 2]) <= tolerance;
}

// How far `value` lies outside the span of two readings taken just before and just after it.
double offSpan(double value, double before, double after)
{
    return value - std::clamp(value, std::min(before, after), std::max(before, after));
}

// Sorted differences as "median ms (lowest .. highest)".
QString spread(const std::vector<double> &sorted)
{
    return QStringLiteral("%1 ms (%2 .. %3)").arg(sorted[sorted.size() / 2]).arg(sorted.front()).arg(sorted.back());
}

} // namespace

class TestPulseStreams : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld world;
    std::unique_ptr<PulseEndpointDevices> devices;
    // The same endpoints at the engine's usual period.
    std::unique_ptr<PulseEndpointDevices> engineDevices;

private slots:
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        PulseEndpointDevices::Options options;
        options.period100ns = kPeriod100ns;
        devices = std::make_unique<PulseEndpointDevices>(options);
        QVERIFY2(devices->connect(&error), qPrintable(error));
        options.period100ns = kEnginePeriod100ns;
        engineDevices = std::make_unique<PulseEndpointDevices>(options);
        QVERIFY2(engineDevices->connect(&error), qPrintable(error));
    }

    // The mix format is the device's own: float where it runs float, 16-bit where it runs 16 bits.
    void mixFormatIsTheDevicesOwn_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("isFloat");
        QTest::newRow("float speakers") << QStringLiteral("pulse:sink:speakers") << true;
        QTest::newRow("16-bit headset") << QStringLiteral("pulse:sink:headset") << false;
    }
    void mixFormatIsTheDevicesOwn()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, isFloat);
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(endpoint.toStdU16String(), client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        QCOMPARE(format->nSamplesPerSec, 48000u);
        QCOMPARE(format->nChannels, 2);
        QCOMPARE(isFloatFormat(*format), isFloat);
        QCOMPARE(format->wBitsPerSample, isFloat ? 32 : 16);
    }

    // Exclusive use is refused with the results the device paths answer with a shared retry.
    void exclusiveIsRefused()
    {
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(kSpeakers, client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        QCOMPARE(client->isFormatSupportedExclusive(format.get()), AUDCLNT_E_UNSUPPORTED_FORMAT);
        QCOMPARE(client->initialize(ShareMode::Exclusive, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 30000, 30000, format.get()),
                 AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
    }

    // The shared periods run from 2 ms to the default period (the longest) in steps of 1 ms: a
    // period on that grid opens and is the stream's current period; one off it, shorter or longer
    // is refused with E_INVALIDARG. The device periods say the same.
    void sharedPeriodsRunFromTwoMillisecondsToTheDefault_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<std::uint32_t>("period");
        QTest::addColumn<HRESULT>("result");
        for (const char *endpoint : {"pulse:sink:speakers", "pulse:source:microphone"}) {
            const QString id = QString::fromLatin1(endpoint);
            const QByteArray name = id.section(u':', 2, 2).toLatin1();
            QTest::addRow("%s shortest", name.constData()) << id << 96u << S_OK;
            QTest::addRow("%s 5 ms", name.constData()) << id << 240u << S_OK;
            QTest::addRow("%s default", name.constData()) << id << kPeriod << S_OK;
            QTest::addRow("%s below the shortest", name.constData()) << id << 48u << E_INVALIDARG;
            QTest::addRow("%s off the grid", name.constData()) << id << 250u << E_INVALIDARG;
            QTest::addRow("%s above the default", name.constData()) << id << kPeriod + 48 << E_INVALIDARG;
        }
    }
    void sharedPeriodsRunFromTwoMillisecondsToTheDefault()
    {
        QFETCH(QString, endpoint);
        QFETCH(std::uint32_t, period);
        QFETCH(HRESULT, result);
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(endpoint.toStdU16String(), client), S_OK);
        WaveFormatPtr format;
        QCOMPARE(client->mixFormat(format), S_OK);
        std::uint32_t defaultPeriod = 0, fundamental = 0, minimum = 0, maximum = 0;
        QCOMPARE(client->sharedEnginePeriod(format.get(), defaultPeriod, fundamental, minimum, maximum), S_OK);
        QCOMPARE(defaultPeriod, kPeriod);
        QCOMPARE(fundamental, 48u);
        QCOMPARE(minimum, 96u);
        QCOMPARE(maximum, kPeriod);
        std::int64_t default100ns = 0, minimum100ns = 0;
        QCOMPARE(client->devicePeriod(default100ns, minimum100ns), S_OK);
        QCOMPARE(default100ns, kPeriod100ns);
        QCOMPARE(minimum100ns, std::int64_t(20000));
        QCOMPARE(client->initializeSharedStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, format.get()), result);
        if (failed(result))
            return;
        WaveFormatPtr engineFormat;
        std::uint32_t current = 0;
        QCOMPARE(client->currentSharedEnginePeriod(engineFormat, current), S_OK);
        QCOMPARE(current, period);
        QCOMPARE(engineFormat->nSamplesPerSec, 48000u);
        // A playback client is woken by the sink's requests through the library's thread: a
        // period of slack for its fill. A record client's fill is no such thing.
        QCOMPARE(client->wakeSlackFrames(), endpoint.startsWith(u"pulse:sink:") ? period : 0u);
        QCOMPARE(client->initializeSharedStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, format.get()),
                 AUDCLNT_E_ALREADY_INITIALIZED);
    }

    // What the render step hands over is what the sink plays: a sine rendered on events arrives in
    // the sink's monitor in order and at its level, in float and in 16-bit, and the steps never
    // allocate. (A server starved on a busy machine cuts stretches out, keeping the phase; only
    // most of the second is asked for.)
    // A stream served by its own thread (as a device path opens it) plays the same, and the sound
    // library's thread, which carries every request of a stream on the shared connection to its
    // client, hears nothing of it: the server's message wakes the client's thread alone.
    void renderedFramesReachTheSink_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<bool>("timerPaced");
        QTest::addColumn<bool>("served");
        QTest::newRow("float") << QStringLiteral("speakers") << false << false;
        QTest::newRow("16-bit") << QStringLiteral("headset") << false << false;
        QTest::newRow("float, period timer") << QStringLiteral("speakers") << true << false;
        QTest::newRow("16-bit, period timer") << QStringLiteral("headset") << true << false;
        QTest::newRow("float, served by its thread") << QStringLiteral("speakers") << false << true;
        QTest::newRow("16-bit, served by its thread") << QStringLiteral("headset") << true << true;
    }
    void renderedFramesReachTheSink()
    {
        QFETCH(QString, sink);
        QFETCH(bool, timerPaced);
        QFETCH(bool, served);
        OpenStream stream;
        stream.served = served;
        QCOMPARE(stream.open(*devices, (u"pulse:sink:" + sink.toStdU16String()), false), S_OK);
        if (timerPaced)
            QVERIFY(stream.paceByTimer());
        QVERIFY(world.startRecording(sink + QStringLiteral(".monitor")));
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 48000);
        QCOMPARE(stream.client->start(), S_OK);
        const RenderRun run = renderAll(stream, sine);
        const std::uint64_t clientWakes = run.events - std::min<std::uint64_t>(run.events, 10);
        qInfo("from its tenth wake on: %llu wakes of the client, %llu of the library's thread",
              static_cast<unsigned long long>(clientWakes), static_cast<unsigned long long>(run.libraryWakesFromTenth));
        QCOMPARE(run.result, S_OK);
        // Once the stream runs, the shared connection's thread carries every request of a stream
        // on it, and none of a served stream's.
        if (served)
            QVERIFY2(run.libraryWakesFromTenth * 4 <= clientWakes,
                     qPrintable(QString::number(run.libraryWakesFromTenth)));
        else
            QVERIFY2(run.libraryWakesFromTenth >= clientWakes, qPrintable(QString::number(run.libraryWakesFromTenth)));
        QCOMPARE(run.allocations, std::size_t(0));
        // The queue drains: two periods and the server's own buffering, which a server starved on a
        // busy machine plays out late.
        std::uint64_t position = 0, time = 0;
        QTRY_VERIFY2_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position >= 47000,
                                  qPrintable(QString::number(position)), 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        const std::vector<float> recorded = world.stopRecording();
        const SineCheck found = checkSine(recorded, 1000.0, 0.5f);
        QVERIFY(found.start >= 0);
        QCOMPARE(found.phaseJumps, 0);
        QVERIFY2(found.goodBlocks >= 40, qPrintable(QString::number(found.goodBlocks)));
        // Events came period by period, not in one burst.
        QVERIFY2(run.events >= 25 && run.events <= 100, qPrintable(QString::number(run.events)));
    }

    // At the engine's 2 ms period a served stream's thread wakes about once a period, the server's
    // request its only news in a period with one: the pump, which stands in for a missing request,
    // waits past the sink's next one. (Aimed a period after each request, it fired just before the
    // next one in most periods, and the thread woke twice.) The thread itself wakes no more often:
    // the server's hand-back of each block written, a message of its own through shared memory,
    // woke it a second time in every period without bringing an event.
    void aServedStreamWakesOnceAPeriod_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<bool>("sharingServer");
        QTest::newRow("float") << QStringLiteral("speakers") << false;
        QTest::newRow("16-bit") << QStringLiteral("headset") << false;
        // A server of its own that shares memory with its clients, as a desktop's does.
        QTest::newRow("float, shared memory") << QStringLiteral("speakers") << true;
    }
    void aServedStreamWakesOnceAPeriod()
    {
        QFETCH(QString, sink);
        QFETCH(bool, sharingServer);
        constexpr std::uint32_t kCyclePeriod = 96;
        constexpr std::uint64_t kSeconds = 3;
        PulseTestWorld sharingWorld;
        std::unique_ptr<PulseEndpointDevices> sharingDevices;
        // Its start points the library's default at it; the other rows' server stays theirs.
        const QByteArray defaultServer = qgetenv("PULSE_SERVER");
        const auto restoreDefault = qScopeGuard([&] { qputenv("PULSE_SERVER", defaultServer); });
        if (sharingServer) {
            if (PulseAudioTestServer::onPipeWire())
                QSKIP("the private PipeWire world's pulse server has no shared memory setting");
            QString error;
            sharingWorld.server().shareMemory();
            QVERIFY2(sharingWorld.start(error), qPrintable(error));
            PulseEndpointDevices::Options options;
            options.period100ns = kPeriod100ns;
            options.server = sharingWorld.server().address();
            sharingDevices = std::make_unique<PulseEndpointDevices>(options);
            QVERIFY2(sharingDevices->connect(&error), qPrintable(error));
        }
        OpenStream stream;
        stream.served = true;
        QCOMPARE(stream.open(sharingServer ? *sharingDevices : *devices, (u"pulse:sink:" + sink.toStdU16String()), false,
                             kCyclePeriod),
                 S_OK);
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, kSeconds * 48000);
        QCOMPARE(stream.client->start(), S_OK);
        const RenderRun run = renderAll(stream, sine, 2 * kCyclePeriod);
        QCOMPARE(stream.client->stop(), S_OK);
        QCOMPARE(run.result, S_OK);
        const std::uint64_t periods = kSeconds * 48000 / kCyclePeriod;
        qInfo("%llu wakes in %llu periods (%.2f a period), %llu writes; the thread woke %llu times from the tenth",
              static_cast<unsigned long long>(run.events), static_cast<unsigned long long>(periods),
              double(run.events) / double(periods), static_cast<unsigned long long>(run.writes),
              static_cast<unsigned long long>(run.threadWakesFromTenth));
        // A busy machine folds wakes together, never adds any.
        QVERIFY2(run.events * 10 <= periods * 13,
                 qPrintable(QStringLiteral("%1 wakes in %2 periods").arg(run.events).arg(periods)));
        // PipeWire's pulse server (whose graph runs the engine at 5 ms there) wakes a 2 ms stream's
        // thread about 1.7 times a period: printed only.
        if (!PulseAudioTestServer::onPipeWire())
            QVERIFY2(run.threadWakesFromTenth * 10 <= periods * 13,
                     qPrintable(QStringLiteral("the thread woke %1 times in %2 periods")
                                    .arg(run.threadWakesFromTenth)
                                    .arg(periods)));
    }

    // A program already recording a sink's monitor (what a sink plays, recorded before the engine
    // plays there) goes on hearing the sink once a stream of ours plays there. (Waking an
    // idle null sink by a suspend, as PulseAudio's needs, left pipewire-pulse's recorders of it with
    // silence for good.)
    void aRecorderThereBeforeTheStreamHearsIt()
    {
        // An idle sink: the players of earlier cases are gone.
        QString playing;
        QTRY_VERIFY_WITH_TIMEOUT(world.server().pactl({QStringLiteral("list"), QStringLiteral("short"),
                                                       QStringLiteral("sink-inputs")}, &playing)
                                     && playing.isEmpty(), 5000);
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QTRY_VERIFY_WITH_TIMEOUT(world.recordedFrames() > 0, 5000);
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 2 * 48000);
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kSpeakers, false), S_OK);
        QCOMPARE(stream.client->start(), S_OK);
        QCOMPARE(renderAll(stream, sine).result, S_OK);
        std::uint64_t position = 0, time = 0;
        QTRY_VERIFY_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position >= 95000, 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        const SineCheck found = checkSine(world.stopRecording(), 1000.0, 0.5f);
        QVERIFY2(found.start >= 0, "the recorder heard nothing");
        QVERIFY2(found.goodBlocks >= 80, qPrintable(QStringLiteral("%1 good blocks of %2").arg(found.goodBlocks).arg(found.blocks)));
    }

    // A 5 ms playback stream gets one period of sink latency from the server: pactl lists the sink
    // configured at 5 ms while the stream is the only one there (a target length of one period
    // left the sink half a millisecond, and a null sink then stalled). A device thread that keeps
    // two periods queued, as the engine's outputs do, plays a sine through without a phase jump on
    // the sink's monitor, and without a gap but where the server itself was held up: a null sink
    // woken late renders the whole time it missed at once, past the two periods queued, whatever
    // the client does. A record stream of the test's own on the monitor at the stream's period
    // and priority (the witness) tells those stalls; each may cost the blocks it spans and the two
    // at its edges (the level's dip, the phase starting anew). A real-time thread of the test's
    // own (the second witness) tells the stalls of the host under the client: a device thread held
    // 14 ms still left the sink frames, from 14.4 ms it ran dry, a block or two short and never a
    // phase jump. The kernel's account of the process's real-time threads (the third) tells a hold
    // that the client's thread or the sound library's met on their processor alone. What the server
    // counted as run dry is named beside them.
    void fiveMillisecondPlaybackKeepsUp_data()
    {
        QTest::addColumn<bool>("timerPaced");
        QTest::newRow("pump") << false;
        QTest::newRow("period timer") << true;
    }
    void fiveMillisecondPlaybackKeepsUp()
    {
        QFETCH(bool, timerPaced);
        constexpr std::uint32_t kShortPeriod = 240;
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kSpeakers, false, kShortPeriod), S_OK);
        if (timerPaced)
            QVERIFY(stream.paceByTimer());
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 4 * 48000);
        QCOMPARE(stream.client->start(), S_OK);
        auto rendering = std::async(std::launch::async, [&] { return renderAll(stream, sine, 2 * kShortPeriod); });
        // An idle sink first sleeps out the long block it rendered before the stream came.
        double configuredUs = -1.0;
        const auto readConfigured = [&] {
            QString sinks;
            world.server().pactl({QStringLiteral("list"), QStringLiteral("sinks")}, &sinks);
            configuredUs = microsecondsAfter(listingEntry(sinks, QStringLiteral("Sink #"), QStringLiteral("Name: speakers")),
                                             QStringLiteral("usec, configured"));
            return configuredUs >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(readConfigured() && configuredUs < 50000, 10000);
        qInfo("speakers configured at %.2f ms under a 5 ms stream", configuredUs / 1000.0);
        QVERIFY2(std::abs(configuredUs / 1000.0 - 5.0) <= 0.5, qPrintable(QString::number(configuredUs / 1000.0)));
        // Only now: the witness's own request would set the sink's latency as well.
        PulseDeliveryWitness witness;
        QString error;
        QVERIFY2(witness.start(world.server().address(), QStringLiteral("speakers.monitor"), 48000, kShortPeriod, error),
                 qPrintable(error));
        RealtimeWakeWitness wakes;
        wakes.start(1000);
        // Waits for a processor from 2 ms on are reported; which count is settled below.
        ThreadRunDelayWitness runDelays;
        runDelays.start(1000, 2.0);
        const std::uint64_t gapsBefore = stream.client->playbackGaps();
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QCOMPARE(rendering.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const RenderRun run = rendering.get();
        wakes.stop();
        runDelays.stop();
        QCOMPARE(run.result, S_OK);
        std::uint64_t position = 0, time = 0;
        QTRY_VERIFY_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position >= sine.size() / 2, 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        const SineCheck found = checkSine(world.stopRecording(), 1000.0, 0.5f);
        witness.stop();
        const StallAllowance allowed = stallAllowance(witness, wakes, runDelays);
        const int blocksTheStallsAllow = allowed.blocks;
        double longestHeldMs = 0.0;
        for (const RealtimeWakeWitness::LateWake &wake : wakes.lateWakes(0.0))
            longestHeldMs = std::max(longestHeldMs, wake.lateMs);
        const std::uint64_t gaps = run.playbackGaps - gapsBefore;
        const QString jumpText = found.phaseJumps == 0
            ? QString()
            : QStringLiteral("; the first jump %1 s into the recording, by %2 rad (%3 frames modulo a cycle)")
                  .arg(double(found.firstJumpFrame) / 48000.0, 0, 'f', 3)
                  .arg(found.firstJumpShift, 0, 'f', 3)
                  .arg(found.firstJumpShift / (2.0 * std::numbers::pi) * 48.0, 0, 'f', 1);
        qInfo("%d of %d blocks good, %d phase jumps, %llu events (the longest wait %.1f ms, %.3f s in; the lowest "
              "padding %u frames), the server ran dry %llu times%s; the witnesses saw server stalls over %.0f ms "
              "(real-time %d, %zu packets):%s; a thread held over %.0f ms (real-time %d, %zu wakes, the longest %.1f ms):%s; "
              "real-time threads kept from a processor over %.0f ms besides (the kernel's account %d, the longest %.1f ms):%s",
              found.goodBlocks, found.blocks, found.phaseJumps, static_cast<unsigned long long>(run.events),
              double(run.longestWaitNs) / 1e6, double(run.longestWaitEndNs) / 1e9, run.lowestPadding,
              static_cast<unsigned long long>(gaps), qPrintable(jumpText), kQueuedMs, int(witness.realtime()),
              witness.packets(), qPrintable(allowed.serverText), kClientHeldMs, int(wakes.realtime()), wakes.wakes(),
              longestHeldMs, qPrintable(allowed.heldText), kWokenHeldMs, int(runDelays.available()),
              allowed.longestWaitedMs, qPrintable(allowed.waitedText));
        QVERIFY(found.start >= 0);
        QCOMPARE(found.phaseJumps, 0);
        QVERIFY2(found.blocks - found.goodBlocks <= blocksTheStallsAllow,
                 qPrintable(QStringLiteral("%1 of %2 blocks good; the host's stalls allow %3 bad")
                                .arg(found.goodBlocks)
                                .arg(found.blocks)
                                .arg(blocksTheStallsAllow)));
        QVERIFY2(found.blocks >= 100, qPrintable(QString::number(found.blocks)));
    }

    // Frames released while the server still holds well over two periods wait for the stream's
    // next wake instead of waking the sound library's thread once more, and the sine still plays
    // through on the sink's monitor (the sink never runs out while frames wait in the ring, but
    // where the host held the server or the client, as the witnesses tell); with a
    // short queue every release goes to the server at once (how that plays through a busy server is
    // fiveMillisecondPlaybackKeepsUp's part).
    void releasesWaitOnlyWhileTheServerHoldsEnough_data()
    {
        QTest::addColumn<bool>("releasesWait");
        // Two periods queued (10 ms): less than a period and the slack on the server, every release
        // wakes.
        QTest::newRow("short queue") << false;
        // The whole buffer but half a period (about 25 ms), as an output that is not a monitor keeps
        // it: all but the first releases wait.
        QTest::newRow("deep queue") << true;
    }
    void releasesWaitOnlyWhileTheServerHoldsEnough()
    {
        QFETCH(bool, releasesWait);
        constexpr std::uint32_t kShortPeriod = 240;
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kSpeakers, false, kShortPeriod), S_OK);
        const auto *client = dynamic_cast<const PulseAudioClient *>(stream.client.get());
        QVERIFY(client);
        const std::uint32_t fill = releasesWait ? stream.bufferFrames - kShortPeriod / 2 : 2 * kShortPeriod;
        // The host's stalls, as fiveMillisecondPlaybackKeepsUp tells them.
        PulseDeliveryWitness witness;
        QString error;
        QVERIFY2(witness.start(world.server().address(), QStringLiteral("speakers.monitor"), 48000, kShortPeriod, error),
                 qPrintable(error));
        RealtimeWakeWitness threadWakes;
        threadWakes.start(1000);
        ThreadRunDelayWitness runDelays;
        runDelays.start(1000, 2.0);
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 3 * 48000);
        QCOMPARE(stream.client->start(), S_OK);
        const RenderRun run = renderAll(stream, sine, fill);
        threadWakes.stop();
        runDelays.stop();
        QCOMPARE(run.result, S_OK);
        const std::uint64_t wakes = client->releaseWakes();
        std::uint64_t position = 0, time = 0;
        QTRY_VERIFY2_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position >= sine.size() / 2,
                                  qPrintable(QString::number(position)), 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        const SineCheck found = checkSine(world.stopRecording(), 1000.0, 0.5f);
        witness.stop();
        const StallAllowance allowed = stallAllowance(witness, threadWakes, runDelays);
        qInfo("%llu of %llu releases woke the library's thread; %d of %d blocks good; the host's stalls allow %d more "
              "bad (the server's over %.0f ms:%s; a thread held over %.0f ms:%s; real-time threads kept from a "
              "processor besides:%s)",
              static_cast<unsigned long long>(wakes), static_cast<unsigned long long>(run.writes), found.goodBlocks,
              found.blocks, allowed.blocks, kQueuedMs, qPrintable(allowed.serverText), kClientHeldMs,
              qPrintable(allowed.heldText), qPrintable(allowed.waitedText));
        QVERIFY(run.writes >= 300); // three seconds at 5 ms
        if (!releasesWait) {
            QCOMPARE(wakes, run.writes);
            return;
        }
        QVERIFY2(wakes * 10 <= run.writes, qPrintable(QString::number(wakes)));
        QVERIFY(found.start >= 0);
        QCOMPARE(found.phaseJumps, 0);
        QVERIFY2(found.blocks >= 250 && found.goodBlocks >= found.blocks - 2 - allowed.blocks,
                 qPrintable(QStringLiteral("%1 of %2 blocks good; the host's stalls allow %3 more bad")
                                .arg(found.goodBlocks)
                                .arg(found.blocks)
                                .arg(allowed.blocks)));
    }

    // A client held up for longer than its queue lasts: the sink plays silence once the queue runs
    // out, the stream counts the gap, and the sink reads on at its own pace. What the client sends
    // on its return goes where the sink reads next, so the sine plays on within a period or two of
    // the return and not one of its frames is lost; frames sent behind the sink's read index would
    // never be heard, and the sine would come back only once the client had sent as much again as
    // the sink read meanwhile. A server held up meanwhile (the witness) may add its own silence.
    void aClientLateBeyondItsQueuePlaysOnWhereTheSinkReads()
    {
        constexpr std::uint32_t kShortPeriod = 240;
        constexpr int kHeldMs = 80;
        constexpr int kSineMs = 2000;
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kSpeakers, false, kShortPeriod), S_OK);
        const auto *client = dynamic_cast<const PulseAudioClient *>(stream.client.get());
        QVERIFY(client);
        PulseDeliveryWitness witness;
        QString error;
        QVERIFY2(witness.start(world.server().address(), QStringLiteral("speakers.monitor"), 48000, kShortPeriod, error),
                 qPrintable(error));
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, kSineMs * 48);
        QCOMPARE(stream.client->start(), S_OK);
        const RenderRun run = renderAll(stream, sine, 2 * kShortPeriod, 0, {48000, kHeldMs});
        QCOMPARE(run.result, S_OK);
        QCOMPARE(run.allocations, std::size_t(0));
        std::uint64_t position = 0, time = 0;
        QTRY_VERIFY_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position >= sine.size() / 2, 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        QTest::qWait(200); // the recorder's own latency, so that the sine's end is in
        const std::vector<float> recorded = world.stopRecording();
        witness.stop();
        double stalledMs = 0;
        if (witness.realtime())
            for (const PulseDeliveryWitness::LateDelivery &stall : witness.lateDeliveries(10.0, 0))
                stalledMs += stall.lateMs;
        const int gapMs = longestGapMs(recorded);
        const int loudMs = loudMilliseconds(recorded);
        qInfo("held %d ms: the longest gap %d ms, %d of %d ms of the sine heard, %llu gaps counted; the witness "
              "(real-time %d) saw server stalls of %.1f ms",
              kHeldMs, gapMs, loudMs, kSineMs, static_cast<unsigned long long>(client->playbackGaps()), int(witness.realtime()),
              stalledMs);
        QVERIFY(client->playbackGaps() >= 1);
        // The queue (two periods and the sink's own) lasts 10 to 15 ms of the hold, and the return
        // costs a period or two. The sine's first and last milliseconds and the gap's edges miss a
        // few milliseconds of level even where nothing is lost (1990 of 2000 without the hold);
        // frames sent behind the read index lost about 95 ms here.
        QVERIFY2(gapMs >= kHeldMs - 20, qPrintable(QString::number(gapMs)));
        QVERIFY2(gapMs <= kHeldMs + 10 + stalledMs, qPrintable(QString::number(gapMs)));
        QVERIFY2(loudMs >= kSineMs - 30 - stalledMs, qPrintable(QString::number(loudMs)));
    }

    // A server held up (stopped for 30 ms) under a 2 ms stream: its requests, which come as its sink
    // reads, come that much later than their usual spacing, and the stream says by how much, for
    // the device path to learn what its fill must cover (the sink reads on after such a hold while
    // nothing the client sent meanwhile got through). Said once: the next look finds nothing new.
    void aHeldServersRequestsComeLateByTheHold()
    {
        constexpr std::uint32_t kShortPeriod = 96;
        constexpr int kHeldMs = 30;
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kSpeakers, false, kShortPeriod), S_OK);
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 24000);
        QCOMPARE(stream.client->start(), S_OK);
        QCOMPARE(renderAll(stream, sine, 3 * kShortPeriod).result, S_OK);
        const std::uint32_t unheld = stream.client->takeLongestRequestDelay();
        std::atomic<bool> heldAndBack{false};
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const bool paused = world.server().pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
            heldAndBack = world.server().resume() && paused;
        });
        const RenderRun run = renderAll(stream, sine, 3 * kShortPeriod);
        holder.join();
        const std::uint32_t held = stream.client->takeLongestRequestDelay();
        const std::uint32_t after = stream.client->takeLongestRequestDelay();
        qInfo("requests late by %.1f ms at most before the hold, %.1f ms across a %d ms hold", unheld / 48.0,
              held / 48.0, kHeldMs);
        QVERIFY(heldAndBack);
        QCOMPARE(run.result, S_OK);
        QCOMPARE(run.allocations, std::size_t(0));
        QVERIFY2(held >= std::uint32_t(kHeldMs - 10) * 48, qPrintable(QString::number(held)));
        QCOMPARE(after, 0u);
        QCOMPARE(stream.client->stop(), S_OK);
    }

    // A 5 ms record stream: the server runs the microphone at the latency the stream's fragment
    // asks for (pactl's configured latency of the source), and the packets come period by period
    // in order, without a gap or a discontinuity, carrying the sine fed in. The feed keeps a deep
    // queue: the microphone's sink runs at the stream's period all the same, and a feed or a
    // server held up on a busy machine does not run it dry (a feed 20 ms deep ran dry when the
    // server was held up for 20 ms, which left gaps in what it delivered to every client).
    void fiveMillisecondCaptureKeepsUp_data()
    {
        QTest::addColumn<bool>("served");
        QTest::newRow("shared connection") << false;
        QTest::newRow("served by its thread") << true;
    }
    void fiveMillisecondCaptureKeepsUp()
    {
        QFETCH(bool, served);
        constexpr std::uint32_t kShortPeriod = 240;
        OpenStream stream;
        stream.served = served;
        QCOMPARE(stream.open(*devices, kMicrophone, true, kShortPeriod), S_OK);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), stereoSine(1000.0, 0.25f, 5 * 48000)));
        QCOMPARE(stream.client->start(), S_OK);
        auto capturing = std::async(std::launch::async, [&] { return captureFrames(stream, 3 * 48000); });
        QThread::msleep(1000);
        QString sources, outputs;
        QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("sources")}, &sources));
        QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs));
        const double configuredUs = microsecondsAfter(
            listingEntry(sources, QStringLiteral("Source #"), QStringLiteral("Name: microphone\n")), QStringLiteral("usec, configured"));
        const QString ours = listingEntry(outputs, QStringLiteral("Source Output #"), QStringLiteral("media.name = \"Zolv\""));
        const double bufferUs = microsecondsAfter(ours, QStringLiteral("Buffer Latency:"));
        const double sourceUs = microsecondsAfter(ours, QStringLiteral("Source Latency:"));
        QCOMPARE(capturing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const CaptureRun run = capturing.get();
        world.stopFeeding();
        QCOMPARE(stream.client->stop(), S_OK);
        qInfo("microphone configured at %.2f ms, record buffer %.2f ms, source latency %.2f ms; %llu packets, the first "
              "after %lld ms (due in %u ms)",
              configuredUs / 1000.0, bufferUs / 1000.0, sourceUs / 1000.0, static_cast<unsigned long long>(run.packets),
              static_cast<long long>(run.firstPacketMs), run.firstPacketWaitMs);
        QVERIFY2(configuredUs > 0 && configuredUs <= 5000.0, qPrintable(QString::number(configuredUs)));
        QCOMPARE(run.result, S_OK);
        // The first packet comes when the stream said, not a whole block of the idle sink (two
        // seconds) later: the sink under the microphone, just left by the row before or idle, may
        // start a new block of its old latency while the stream connects.
        QVERIFY2(run.firstPacketMs <= qint64(run.firstPacketWaitMs) + 1000,
                 qPrintable(QStringLiteral("%1 ms, due in %2 ms").arg(run.firstPacketMs).arg(run.firstPacketWaitMs)));
        QCOMPARE(run.discontinuities, std::uint64_t(0));
        QCOMPARE(run.positionBreaks, std::uint64_t(0));
        const SineCheck found = checkSine(run.samples, 1000.0, 0.25f);
        QVERIFY(found.start >= 0);
        QCOMPARE(found.phaseJumps, 0);
        QCOMPARE(found.goodBlocks, found.blocks);
        // Packets of about a period: three seconds come in well over 300 of them.
        QVERIFY2(run.packets >= 300, qPrintable(QString::number(run.packets)));
    }

    // A client that keeps no more than one period queued (as the engine's outputs do before their
    // audio starts) hears its event period by period while the device plays, as an endpoint's event
    // fires whether the client wrote or not. With someone listening, the sink keeps a latency of its
    // own and the server asks for more than that period; the request left partly unanswered is not
    // repeated for a long while, and a client woken only by requests would miss many periods (and
    // a command waiting for its render step would time out).
    void shortQueueKeepsWakingItsClient_data()
    {
        QTest::addColumn<bool>("timerPaced");
        QTest::newRow("pump") << false;
        QTest::newRow("period timer") << true;
    }
    void shortQueueKeepsWakingItsClient()
    {
        QFETCH(bool, timerPaced);
        OpenStream stream;
        QCOMPARE(stream.open(*engineDevices, kSpeakers, false), S_OK);
        if (timerPaced)
            QVERIFY(stream.paceByTimer());
        const auto period = std::uint32_t(kEnginePeriod100ns * 48000 / 10000000);
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QCOMPARE(stream.client->start(), S_OK);
        constexpr std::uint64_t kPlayedFrames = 48000; // one second on the device's clock
        constexpr int kLimitMs = 20000;
        std::uint64_t events = 0, position = 0, time = 0;
        QElapsedTimer limit;
        limit.start();
        while (position < kPlayedFrames && limit.elapsed() < kLimitMs) {
            // A short wait, so that the device's clock is read even while no event comes.
            if (stream.waitWake(50) == kWaitObject0) {
                ++events;
                std::uint32_t padding = 0;
                QCOMPARE(stream.client->currentPadding(padding), S_OK);
                if (padding < period) {
                    const std::uint32_t frames = period - padding;
                    std::uint8_t *data = nullptr;
                    QCOMPARE(stream.render->getBuffer(frames, data), S_OK);
                    std::memset(data, 0, std::size_t(frames) * stream.format->nBlockAlign);
                    QCOMPARE(stream.render->releaseBuffer(frames, 0), S_OK);
                }
            }
            QCOMPARE(stream.clock->position(position, time), S_OK);
        }
        QCOMPARE(stream.client->stop(), S_OK);
        world.stopRecording();
        QVERIFY2(position >= kPlayedFrames, qPrintable(QString::number(position)));
        // At least every other period of that second woke the client (a busy machine may fold two
        // wakes into one).
        const std::uint64_t periods = kPlayedFrames / period;
        QVERIFY2(events >= periods / 2, qPrintable(QStringLiteral("%1 events in %2 periods").arg(events).arg(periods)));
    }

    // A timer-paced stream's timer wakes its client in the periods the server asks for nothing (a
    // queue filled far past the target length, which the server plays down for periods before it
    // asks again), rests while the stream is stopped, and wakes the client again once it starts
    // over. A record stream has no timer.
    void periodTimerWakesWhereTheServerAsksNothing()
    {
        OpenStream stream;
        QCOMPARE(stream.open(*engineDevices, kSpeakers, false), S_OK);
        QVERIFY(stream.paceByTimer());
        const auto periodMs = quint32(kEnginePeriod100ns / 10000);
        const auto fillBuffer = [&] {
            std::uint8_t *data = nullptr;
            QCOMPARE(stream.render->getBuffer(stream.bufferFrames, data), S_OK);
            std::memset(data, 0, std::size_t(stream.bufferFrames) * stream.format->nBlockAlign);
            QCOMPARE(stream.render->releaseBuffer(stream.bufferFrames, 0), S_OK);
        };
        for (int round = 0; round < 2; ++round) {
            fillBuffer();
            QCOMPARE(waitOne(*stream.timer, 5 * periodMs), kWaitTimeout); // not started
            QCOMPARE(stream.client->start(), S_OK);
            QCOMPARE(waitOne(*stream.timer, 2000), kWaitObject0);
            QCOMPARE(stream.client->stop(), S_OK);
            QCOMPARE(waitOne(*stream.timer, 5 * periodMs), kWaitTimeout);
            QCOMPARE(stream.client->reset(), S_OK);
        }

        OpenStream record;
        QCOMPARE(record.open(*engineDevices, kMicrophone, true), S_OK);
        QVERIFY(!record.paceByTimer());
    }

    // A latency the environment sets for every client of the sound library (PULSE_LATENCY_MSEC)
    // replaces the stream's attributes with the server's defaults, prebuffer included: the server
    // plays only once most of a second is queued, and again after every underrun. A client keeping
    // two periods queued, as the engine's outputs do, still plays a sine through without a phase
    // jump, and plays on after a pause of its own has let the queue run empty.
    void aLatencySetForEveryClientStillPlays()
    {
        OpenStream stream;
        qputenv("PULSE_LATENCY_MSEC", "1000");
        const HRESULT opened = stream.open(*engineDevices, kSpeakers, false);
        // The library reads it as each stream connects: the recorder below runs without it.
        qunsetenv("PULSE_LATENCY_MSEC");
        QCOMPARE(opened, S_OK);
        const auto period = std::uint32_t(kEnginePeriod100ns * 48000 / 10000000);
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        const std::vector<float> sine = stereoSine(1000.0, 0.5f, 48000);
        QCOMPARE(stream.client->start(), S_OK);
        const RenderRun before = renderAll(stream, sine, 2 * period, 10000);
        // Longer than the server holds: the sink's latency, asked for at half the target length,
        // counts in the padding, so the client keeps about half a second there.
        QThread::msleep(1000);
        // A server still waiting for its prebuffer never takes the client's two periods.
        const RenderRun after = renderAll(stream, sine, 2 * period, 10000);
        QCOMPARE(before.result, S_OK);
        QCOMPARE(after.result, S_OK);
        QCOMPARE(before.allocations + after.allocations, std::size_t(0));
        std::uint64_t position = 0, time = 0;
        // The sink takes the queue to its last frames (the server's position lags by a few ms).
        QTRY_VERIFY_WITH_TIMEOUT(stream.clock->position(position, time) == S_OK && position + 2 * period >= sine.size(), 10000);
        QCOMPARE(stream.client->stop(), S_OK);
        const SineCheck found = checkSine(world.stopRecording(), 1000.0, 0.5f);
        qInfo("%d of %d blocks good, %d phase jumps", found.goodBlocks, found.blocks, found.phaseJumps);
        QVERIFY(found.start >= 0);
        QCOMPARE(found.phaseJumps, 0);
        // Both seconds are heard, each whole: 196 blocks of 10 ms less the pause's edges.
        QVERIFY2(found.goodBlocks >= 190, qPrintable(QString::number(found.goodBlocks)));
    }

    // The padding a render step reads is what the server itself holds unplayed, and the stream
    // latency is the server's own figure. A client keeping a queue of two periods and 5 ms (a
    // period deeper than the engine's fill, so that the running figure stands apart from the one
    // before the start), topped up on every event, reads, with the sink's configured latency added, what the server
    // reports as its stream's buffer and sink latency (over a connection of the test's own, outside
    // the code under test): within 5 ms in the median of repeated readings, each against the padding
    // read just before and just after (pactl took a whole period, across which the client topped up
    // its queue: the two paddings did not bracket the server's moment, and phase-locked to the
    // sink's blocks a run read 8 ms off); the stream latency is that buffer and sink latency, and before
    // the stream runs the sink's configured latency alone (its queue is the padding, which the
    // device paths count apart). (The latency was the server's target length, 30 ms, whatever the
    // sink ran at.)
    void paddingAndLatencyAreTheServersOwn()
    {
        OpenStream stream;
        QCOMPARE(stream.open(*engineDevices, kSpeakers, false), S_OK);
        constexpr std::uint32_t kFill = 2 * 480 + 240;
        constexpr int kReadings = 15;
        // The server's figure lies between the readings just before and just after it, give or
        // take the sink's step of a few milliseconds. Padding taken from the server's requests was
        // 11-13 ms off.
        constexpr double kToleranceMs = 5.0;
        // The stream latency and the padding read one after the other tell the same queue; a
        // latency that stood at the top of the queue where the last reading found it was off by
        // up to a period (5 ms in the median).
        constexpr double kAgreementToleranceMs = 1.5;
        QString sinks;
        QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("sinks")}, &sinks));
        const double configuredUs =
            microsecondsAfter(listingEntry(sinks, QStringLiteral("Sink #"), QStringLiteral("Name: speakers")),
                              QStringLiteral("usec, configured"));
        QVERIFY2(configuredUs > 0, qPrintable(sinks));
        std::int64_t latency100ns = 0;
        QCOMPARE(stream.client->streamLatency(latency100ns), S_OK);
        QVERIFY2(std::abs(double(latency100ns) / 1e4 - configuredUs / 1000.0) <= 1.0,
                 qPrintable(QStringLiteral("%1 ms before the start, sink configured at %2 ms")
                                .arg(double(latency100ns) / 1e4)
                                .arg(configuredUs / 1000.0)));
        PulseSinkInputReader reader;
        QString error;
        QVERIFY2(reader.connect(world.server().address(), error), qPrintable(error));
        std::atomic<bool> stop{false};
        QCOMPARE(stream.client->start(), S_OK);
        auto filling = std::async(std::launch::async, [&] { return keepFilled(stream, kFill, stop); });
        // A check that fails below lets the filler go before its future waits for it.
        const auto stopFilling = qScopeGuard([&] { stop.store(true); });
        // The server's figures for this stream: its buffer and its sink's latency.
        double bufferUs = -1.0, sinkUs = -1.0;
        const auto readServer = [&] { return reader.read(QStringLiteral("Zolv"), bufferUs, sinkUs); };
        // An idle sink first sleeps out the long block it rendered before the stream came.
        QTRY_VERIFY_WITH_TIMEOUT(readServer() && sinkUs <= 2 * configuredUs, 10000);
        std::vector<double> differencesMs;
        std::vector<double> latencyDifferencesMs;
        std::vector<double> agreementMs; // the stream latency less the padding and the sink's latency, read together
        for (int reading = 0; reading < kReadings; ++reading) {
            std::uint32_t before = 0, after = 0;
            std::int64_t latencyBefore = 0, latencyAfter = 0;
            QCOMPARE(stream.client->currentPadding(before), S_OK);
            QCOMPARE(stream.client->streamLatency(latencyBefore), S_OK);
            QVERIFY(readServer());
            QCOMPARE(stream.client->currentPadding(after), S_OK);
            QCOMPARE(stream.client->streamLatency(latencyAfter), S_OK);
            const double serverMs = (bufferUs + sinkUs) / 1000.0;
            differencesMs.push_back(-offSpan(serverMs, before / 48.0 + configuredUs / 1000.0, after / 48.0 + configuredUs / 1000.0));
            latencyDifferencesMs.push_back(-offSpan(serverMs, double(latencyBefore) / 1e4, double(latencyAfter) / 1e4));
            agreementMs.push_back(double(latencyAfter) / 1e4 - (after / 48.0 + configuredUs / 1000.0));
        }
        stop.store(true);
        QCOMPARE(filling.get(), S_OK);
        QCOMPARE(stream.client->stop(), S_OK);
        std::sort(differencesMs.begin(), differencesMs.end());
        std::sort(latencyDifferencesMs.begin(), latencyDifferencesMs.end());
        std::sort(agreementMs.begin(), agreementMs.end());
        QVERIFY2(medianWithin(differencesMs, kToleranceMs),
                 qPrintable(QStringLiteral("padding off the server's queue by %1").arg(spread(differencesMs))));
        QVERIFY2(medianWithin(latencyDifferencesMs, kToleranceMs),
                 qPrintable(QStringLiteral("stream latency off the server's by %1").arg(spread(latencyDifferencesMs))));
        QVERIFY2(medianWithin(agreementMs, kAgreementToleranceMs),
                 qPrintable(QStringLiteral("stream latency off the padding by %1").arg(spread(agreementMs))));
    }

    // The room a padding read leaves stays usable until the client writes again, as a device path
    // relies on: it reads the padding, renders (a few milliseconds on a loaded machine), then asks
    // for that room. The padding counts what the sink took from the newest timing reading carried
    // forward on the client's clock, so a reading arriving in between can move it back. A loaded
    // machine did that now and then (the request was refused and the engine latched a path
    // failure); here the client's clock runs half as fast again as the sink's, so that the count
    // runs ahead between readings and every reading pulls it back.
    void roomReadStaysUsableUntilTheNextWrite()
    {
        RunningFastClock fast;
        PulseEndpointDevices::Options options;
        options.period100ns = kEnginePeriod100ns;
        options.clock = &fast;
        PulseEndpointDevices fastDevices(options);
        OpenStream stream;
        QCOMPARE(stream.open(fastDevices, kSpeakers, false), S_OK);
        QCOMPARE(stream.client->start(), S_OK);
        std::uint32_t mostBack = 0;
        int cycles = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1500) {
            if (waitOne(stream.event, 100) != kWaitObject0)
                continue;
            ++cycles;
            std::uint32_t padding = 0, later = 0;
            QCOMPARE(stream.client->currentPadding(padding), S_OK);
            QTest::qSleep(2);
            QCOMPARE(stream.client->currentPadding(later), S_OK);
            mostBack = std::max(mostBack, later > padding ? later - padding : 0);
            const std::uint32_t frames = stream.bufferFrames - padding;
            std::uint8_t *data = nullptr;
            QCOMPARE(stream.render->getBuffer(frames, data), S_OK);
            std::memset(data, 0, std::size_t(frames) * stream.format->nBlockAlign);
            QCOMPARE(stream.render->releaseBuffer(frames, 0), S_OK);
        }
        qInfo("%d requests; the padding moved back by up to %u frames between a read and its request", cycles, mostBack);
        QCOMPARE(stream.client->stop(), S_OK);
    }

    // Packets of one period out of the microphone, in order, without gaps, at the level fed in; the
    // stream's latency before the start is the server's.
    void capturedPacketsCarryTheSource()
    {
        OpenStream stream;
        QCOMPARE(stream.open(*devices, kMicrophone, true), S_OK);
        // Before it runs, the stream's latency is the source's configured latency (as pactl lists
        // it) and the one period of its fragment.
        QString sources;
        QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("sources")}, &sources));
        const double configuredUs = microsecondsAfter(
            listingEntry(sources, QStringLiteral("Source #"), QStringLiteral("Name: microphone\n")), QStringLiteral("usec, configured"));
        QVERIFY2(configuredUs >= 0, qPrintable(sources));
        std::int64_t latency100ns = 0;
        QCOMPARE(stream.client->streamLatency(latency100ns), S_OK);
        QVERIFY2(std::abs(double(latency100ns - kPeriod100ns) / 1e4 - configuredUs / 1000.0) <= 1.0,
                 qPrintable(QStringLiteral("%1 ms, source configured at %2 ms").arg(double(latency100ns) / 1e4).arg(configuredUs / 1000.0)));
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), stereoSine(1000.0, 0.25f, 4 * 48000)));
        QCOMPARE(stream.client->start(), S_OK);
        const CaptureRun run = captureFrames(stream, 2 * 48000);
        world.stopFeeding();
        QCOMPARE(run.result, S_OK);
        QCOMPARE(run.allocations, std::size_t(0));
        // Frames the ring had no room for (a stalled device thread) are flagged where they are missing.
        QCOMPARE(run.positionBreaks, run.discontinuities);
        QCOMPARE(run.timeReversals, std::uint64_t(0));
        const SineCheck found = checkSine(run.samples, 1000.0, 0.25f);
        QVERIFY(found.start >= 0);
        QVERIFY(found.phaseJumps <= int(run.discontinuities));
        QVERIFY2(found.blocks >= 150, qPrintable(QString::number(found.blocks)));
        QVERIFY2(found.goodBlocks >= found.blocks * 6 / 10, qPrintable(QString::number(found.goodBlocks)));
    }

    // A sink unloaded under a running stream: the waiting device thread wakes, and every later call
    // fails as a lost endpoint does.
    void unloadedSinkInvalidatesItsStream()
    {
        QString index;
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=spare")},
                                     &index));
        QTRY_VERIFY(succeeded(devices->getDevice(u"pulse:sink:spare")));
        OpenStream stream;
        QCOMPARE(stream.open(*devices, u"pulse:sink:spare", false), S_OK);
        QCOMPARE(stream.client->start(), S_OK);
        auto rendering = std::async(std::launch::async, [&] { return renderAll(stream, stereoSine(440, 0.5f, 48000 * 30)); });
        QThread::msleep(200);
        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), index}));
        QCOMPARE(rendering.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        QCOMPARE(rendering.get().result, AUDCLNT_E_DEVICE_INVALIDATED);
        std::uint32_t padding = 0;
        QCOMPARE(stream.client->currentPadding(padding), AUDCLNT_E_DEVICE_INVALIDATED);
        QCOMPARE(stream.client->start(), AUDCLNT_E_DEVICE_INVALIDATED);
        QTRY_COMPARE(devices->getDevice(u"pulse:sink:spare"), E_ELEMENT_NOT_FOUND);
        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(u"pulse:sink:spare", client), E_ELEMENT_NOT_FOUND);
    }

    // A stream given up while the server stalls (stopped): the open fails as the audio service not
    // answering, and once the server answers again the stream it created late is gone from the sink,
    // not left there until the program ends.
    void aStreamGivenUpInAStallLeavesNothingBehind()
    {
        QString index;
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=stalled")},
                                     &index));
        QTRY_VERIFY(succeeded(devices->getDevice(u"pulse:sink:stalled")));
        const auto streamsOnTheSink = [&] {
            QString sinks, inputs;
            world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks);
            world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &inputs);
            const QRegularExpressionMatch sink =
                QRegularExpression(QStringLiteral("^(\\d+)\\s+stalled\\s"), QRegularExpression::MultilineOption).match(sinks);
            if (!sink.hasMatch())
                return -1;
            // A sink input's line: its index, then its sink's.
            return int(QRegularExpression(QStringLiteral("^\\d+\\s+%1\\s").arg(sink.captured(1)), QRegularExpression::MultilineOption)
                           .globalMatch(inputs)
                           .hasNext());
        };
        QCOMPARE(streamsOnTheSink(), 0);

        QVERIFY(world.server().pause());
        OpenStream stream;
        const HRESULT opened = stream.open(*devices, u"pulse:sink:stalled", false);
        QVERIFY(world.server().resume());
        QCOMPARE(opened, AUDCLNT_E_SERVICE_NOT_RUNNING);
        // The server answers the late creation now; the stream must go with it.
        QTest::qWait(500);
        QTRY_COMPARE_WITH_TIMEOUT(streamsOnTheSink(), 0, 5000);
        QVERIFY(world.server().pactl({QStringLiteral("unload-module"), index.trimmed()}));
    }

    // The server killed under running streams: each fails at once and never blocks; without a
    // server the endpoints report the audio service as not running; a new server serves again.
    void lostServerFailsFastAndANewOneServes()
    {
        OpenStream render;
        QCOMPARE(render.open(*devices, kSpeakers, false), S_OK);
        OpenStream capture;
        QCOMPARE(capture.open(*devices, kMicrophone, true), S_OK);
        QCOMPARE(render.client->start(), S_OK);
        QCOMPARE(capture.client->start(), S_OK);
        auto rendering = std::async(std::launch::async, [&] { return renderAll(render, stereoSine(440, 0.5f, 48000 * 30)); });
        QThread::msleep(200);
        world.server().kill();
        QCOMPARE(rendering.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        QCOMPARE(rendering.get().result, AUDCLNT_E_DEVICE_INVALIDATED);

        // Every call of a client whose server is gone returns at once.
        auto calls = std::async(std::launch::async, [&] {
            std::uint32_t frames = 0;
            std::uint8_t *data = nullptr;
            std::uint64_t position = 0, time = 0;
            std::uint32_t flags = 0;
            std::vector<HRESULT> results = {
                render.client->currentPadding(frames), render.render->getBuffer(10, data),
                render.render->releaseBuffer(0, 0),     render.client->stop(),
                render.client->reset(),                 render.client->start(),
                render.clock->position(position, time), capture.capture->nextPacketSize(frames),
                capture.capture->getBuffer(data, frames, flags, position, time), capture.client->stop()};
            render.client.reset();
            capture.client.reset();
            return results;
        });
        QCOMPARE(calls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        for (const HRESULT result : calls.get())
            QCOMPARE(result, AUDCLNT_E_DEVICE_INVALIDATED);

        std::unique_ptr<AudioClient> client;
        QCOMPARE(devices->activate(kSpeakers, client), AUDCLNT_E_SERVICE_NOT_RUNNING);
        QVERIFY(devices->endpoints().empty());

        QString error;
        QVERIFY2(world.server().start(error), qPrintable(error));
        // A reconnection is tried at most once a second.
        QTRY_COMPARE_WITH_TIMEOUT(devices->getDevice(kSpeakers), S_OK, 5000);
        OpenStream again;
        QCOMPARE(again.open(*devices, kSpeakers, false), S_OK);
        QCOMPARE(again.client->start(), S_OK);
        const RenderRun run = renderAll(again, stereoSine(440, 0.5f, 4800));
        QCOMPARE(run.result, S_OK);
    }
};

} // namespace test_pulse_streams

QTEST_GUILESS_MAIN(test_pulse_streams::TestPulseStreams)
#include "test_pulse_streams.moc"
