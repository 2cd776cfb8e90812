/*
 * Runs an input path's capture thread against a simulated microphone on virtual time and checks
 * when it keeps audio, falls back from exclusive mode, declares the device lost, or stops on a
 * cancel. Each test builds its own Rig, adds an endpoint, prepares faults, makes a path and calls
 * start, which returns whether capture is being served. From then on the test steers through
 * captureWanted and the wake event, lets time run with pass(), and reads the path's atomics.
 * Faults meant for the start itself must be in place before start is called.
 */
#include "core/audio/engine/paths/input/input_path.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

namespace test_input_path_thread {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

constexpr qint64 kStartNs = kNanosecondsPerSecond;

// Endpoint ids reach makeInputPath as Base64 of their UTF-8 text, while the simulated world is
// addressed by the plain UTF-16 id.
QString base64Of(const std::u16string &id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

// Offers one default exclusive format, so that a path in mode 1 has one to ask for.
SimEndpoint microphone(const std::u16string &id)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.flow = SimFlow::Capture;
    endpoint.exclusiveFormats = {SimFormat{}};
    endpoint.capture.signal = SimSignal::Sine;
    return endpoint;
}

// A simulated world on automatic virtual time; time moves only while the test thread waits (pass()).
struct Rig {
    Rig()
        : services(VirtualServices::Stepping::Automatic, kStartNs)
        , participant(services)
        , world(services)
    {
    }

    // Nobody sets this event, so the wait can end only by time-out, after exactly the virtual time
    // the test wants to let go by.
    void pass(int ms)
    {
        Event never(EventReset::Manual);
        services.waitOne(never, quint32(ms));
    }

    // The owner state is attached and armed before start, since tests read the step from it after
    // a loss, a failed start or a cancel.
    std::shared_ptr<InputPath> path(const std::u16string &id, std::int32_t mode)
    {
        auto made = makeInputPath(base64Of(id), mode);
        made->ownerState = std::make_unique<AudioOwnerState>();
        made->ownerState->arm(5);
        return made;
    }

    // The flag is stored before the event is set; the other way round, a woken thread could still
    // read the old value and go back to waiting.
    void want(InputPath &path, bool wanted)
    {
        path.captureWanted.store(wanted ? 1 : 0);
        path.wakeEvent->set();
    }

    // Declared first because participant and world are constructed from it; destruction runs in
    // reverse, so it also outlives them.
    VirtualServices services;
    VirtualServices::Participant participant;
    SimAudioWorld world;
};

// The ring counts bytes, and a stereo float frame takes 8 of them: 38400 queued bytes are 4800
// frames.
std::uint64_t queuedFrames(const InputPath &path)
{
    return path.captureRing.queued() / (2 * sizeof(float));
}

} // namespace

// A slot ending in _data fills the rows for the slot of the same name, which Qt Test then runs
// once per row.
class TestInputPathThread : public QObject
{
    Q_OBJECT

private slots:
    void capturesFromItsStartAndFollowsCaptureWanted();
    void exclusiveRetryDependsOnTheFailure_data();
    void exclusiveRetryDependsOnTheFailure();
    void silentStreamIsDeviceLoss();
    void firstPacketHeldBackByTheDevice_data();
    void firstPacketHeldBackByTheDevice();
    void failedStartIsRecordedNotPublished();
    void cancelBeforeServing();
};

void TestInputPathThread::capturesFromItsStartAndFollowsCaptureWanted()
{
    Rig rig;
    rig.world.addEndpoint(microphone(u"mic"));
    auto path = rig.path(u"mic", 0);
    QVERIFY(path->start(rig.services, rig.world));
    QVERIFY(path->running.load());
    QVERIFY(path->started.load());
    QCOMPARE(path->lastResult.load(), S_OK);
    QCOMPARE(path->startWait.waitResult, 0u);

    // Started but not wanted yet: drained, nothing kept.
    rig.pass(100);
    QVERIFY(path->stream->framesTransferred.load() >= 4000);
    QCOMPARE(queuedFrames(*path), 0u);

    rig.want(*path, true);
    rig.pass(100);
    const std::uint64_t kept = queuedFrames(*path);
    // 100 ms at 48 kHz is 4800 frames; the bounds allow 480 either way for packets that straddle
    // the moment of the switch.
    QVERIFY2(kept >= 4320 && kept <= 5280, qPrintable(QString::number(kept)));

    // Not wanted any more: the stream stops and the reader is told to drop what it holds.
    rig.want(*path, false);
    // Stopping ends started but not running: the thread stays alive, so a later want can start the
    // stream again without a new start call.
    rig.pass(20);
    QVERIFY(!path->started.load());
    QVERIFY(path->running.load());
    // With the mark at the write position, everything queued before the stop lies behind it.
    QCOMPARE(path->resyncMark.load(), path->captureRing.writePosition.load());
    const std::uint64_t transferred = path->stream->framesTransferred.load();
    rig.pass(3000); // stopped: no time-out
    QCOMPARE(path->stream->framesTransferred.load(), transferred);
    QVERIFY(path->running.load());
    rig.want(*path, true);
    rig.pass(50);
    QVERIFY(path->started.load());
    QVERIFY(path->stream->framesTransferred.load() > transferred);
}

void TestInputPathThread::exclusiveRetryDependsOnTheFailure_data()
{
    // The column type must be the one QFETCH names, hence the cast of the result codes to qint32.
    QTest::addColumn<qint32>("failure");
    QTest::addColumn<bool>("retried");
    QTest::newRow("device in use") << qint32(AUDCLNT_E_DEVICE_IN_USE) << true;
    QTest::newRow("exclusive mode not allowed") << qint32(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED) << true;
    QTest::newRow("access denied") << qint32(E_ACCESSDENIED) << false;
}

void TestInputPathThread::exclusiveRetryDependsOnTheFailure()
{
    QFETCH(qint32, failure);
    QFETCH(bool, retried);
    Rig rig;
    rig.world.addEndpoint(microphone(u"mic"));
    // Only one Initialize fails, so where the path tries again in shared mode, that second call
    // succeeds.
    rig.world.failNext(SimCall::Initialize, failure, 1, u"mic");
    auto path = rig.path(u"mic", 1);
    QCOMPARE(path->start(rig.services, rig.world), retried);
    if (retried) {
        QVERIFY(!path->stream->exclusive);
        QCOMPARE(path->lastResult.load(), S_OK);
    } else {
        QCOMPARE(path->lastResult.load(), failure);
        QVERIFY(!path->running.load());
    }
}

void TestInputPathThread::silentStreamIsDeviceLoss()
{
    Rig rig;
    rig.world.addEndpoint(microphone(u"mic"));
    auto path = rig.path(u"mic", 0);
    QVERIFY(path->start(rig.services, rig.world));
    rig.want(*path, true);
    rig.pass(100);
    // The stall outlasts the remaining 2100 ms of the test, so no late packet can restart the
    // time-out. The checks at 1900 and 2100 ms bracket the 2000 ms limit.
    rig.world.stall(u"mic", 5000);
    rig.pass(1900);
    QVERIFY(path->running.load());
    rig.pass(200);
    QVERIFY(!path->running.load());
    QVERIFY(!path->started.load());
    QCOMPARE(path->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(path->failureCode.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    // Recorded on the path's own record, not published into any word.
    QCOMPARE(owner::stepOf(path->ownerState->state.load()), owner::kStepSettled);
    QCOMPARE(path->resyncMark.load(), path->captureRing.writePosition.load());
}

void TestInputPathThread::firstPacketHeldBackByTheDevice_data()
{
    QTest::addColumn<int>("delayMs"); // when the device hands out its first packet, from the start
    QTest::addColumn<int>("saidMs");  // when its stream says that packet is due (0: it says nothing)
    QTest::addColumn<int>("lostAtMs"); // when the capture ends as device loss (0: it serves on)
    // The limit is 2000 ms plus what the stream said. Here that is 5000 ms, so a packet at 2500 is
    // in time; with 1 s said it is 3000 ms, which a packet at 2500 meets and one at 3500 misses.
    QTest::newRow("said 3 s, came at 2.5 s") << 2500 << 3000 << 0;
    QTest::newRow("said 1 s, came at 2.5 s") << 2500 << 1000 << 0;
    QTest::newRow("said 1 s, came at 3.5 s") << 3500 << 1000 << 3000;
    QTest::newRow("said nothing, came at 2.5 s") << 2500 << 0 << 2000;
}

// A device that holds its first packet back and says for how long (a sound server's source over a
// sink still sleeping through a block it rendered before) is waited for that long beyond the usual
// 2000 ms; one that says nothing, or whose packet is later than that, is lost.
void TestInputPathThread::firstPacketHeldBackByTheDevice()
{
    QFETCH(int, delayMs);
    QFETCH(int, saidMs);
    QFETCH(int, lostAtMs);
    Rig rig;
    SimEndpoint held = microphone(u"mic");
    held.capture.firstPacketDelayMs = std::uint32_t(delayMs);
    held.capture.firstPacketWaitMs = std::uint32_t(saidMs);
    rig.world.addEndpoint(held);
    auto path = rig.path(u"mic", 0);
    QVERIFY(path->start(rig.services, rig.world));
    const qint64 startedNs = rig.services.clock().nanoseconds();
    // Targets count from startedNs, and the wait is worked out from the clock, so earlier waits
    // don't add up to a drift. At least 1 ms is waited even if the target has been reached.
    const auto passUntil = [&](int ms) {
        const qint64 dueNs = startedNs + ms * kNanosecondsPerMillisecond;
        rig.pass(int(std::max<qint64>(1, (dueNs - rig.services.clock().nanoseconds()) / kNanosecondsPerMillisecond)));
    };
    if (lostAtMs == 0) {
        passUntil(delayMs - 100);
        QVERIFY(path->running.load());
        QCOMPARE(path->stream->framesTransferred.load(), 0u);
        passUntil(delayMs + 200);
        QVERIFY(path->running.load());
        QCOMPARE(path->lastResult.load(), S_OK);
        // 200 ms after the first packet about 9600 frames are due at 48 kHz; half of that is
        // enough to show that capture flows.
        QVERIFY(path->stream->framesTransferred.load() >= 4800);
        // From its first packet on, the usual time-out holds.
        rig.world.stall(u"mic", 5000);
        passUntil(delayMs + 200 + 1900);
        QVERIFY(path->running.load());
        // For the row that said 3 s, the first-packet limit would last until 5000 ms. Being lost
        // by 4800 ms shows that the extra wait ended with the first packet.
        passUntil(delayMs + 200 + 2100);
        QVERIFY(!path->running.load());
        QCOMPARE(path->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
        return;
    }
    passUntil(lostAtMs - 100);
    QVERIFY(path->running.load());
    passUntil(lostAtMs + 100);
    QVERIFY(!path->running.load());
    QCOMPARE(path->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(path->failureCode.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(path->stream->framesTransferred.load(), 0u);
}

void TestInputPathThread::failedStartIsRecordedNotPublished()
{
    Rig rig;
    rig.world.addEndpoint(microphone(u"mic"));
    rig.world.failNext(SimCall::Start, E_FAIL, 1, u"mic");
    auto path = rig.path(u"mic", 0);
    QVERIFY(!path->start(rig.services, rig.world));
    QCOMPARE(path->lastResult.load(), E_FAIL);
    QCOMPARE(owner::stepOf(path->ownerState->state.load()), owner::kStepSettled);
    // The stage tells which step of opening the stream failed, here the last call made, Start,
    // rather than Initialize.
    QCOMPARE(path->stream->stage.load(), std::uint32_t(StageStartStream));
    // An endpoint that does not exist.
    auto missing = rig.path(u"nowhere", 0);
    QVERIFY(!missing->start(rig.services, rig.world));
    QCOMPARE(missing->lastResult.load(), HRESULT(0x80070490));
}

void TestInputPathThread::cancelBeforeServing()
{
    Rig rig;
    rig.world.addEndpoint(microphone(u"mic"));
    // Without packets the exclusive priming cannot finish, so start is still waiting when the
    // cancel arrives at 100 ms.
    rig.world.stall(u"mic", 5000);
    auto path = rig.path(u"mic", 1);
    // Set before both the canceller and start run, as both use it.
    path->cancelSignal = std::make_shared<AudioStopContext>();
    // The cancel comes 100 ms into the exclusive priming.
    Thread canceller;
    // The cancel needs a thread of its own because start holds the test thread until it succeeds
    // or gives up. The flag goes in before the event, so that whoever wakes finds the reason.
    QVERIFY(rig.services.startThread(canceller, [&] {
        Event never(EventReset::Manual);
        rig.services.waitOne(never, 100);
        path->cancelSignal->flags.store(AudioStopContext::kCancelRequested);
        path->cancelSignal->event->set();
    }));
    QVERIFY(!path->start(rig.services, rig.world));
    QVERIFY(canceller.join());
    QCOMPARE(path->lastResult.load(), E_OPERATION_CANCELLED);
    QCOMPARE(path->failureCode.load(), 0); // a cancelled start is no fault
    // A cancelled start leaves the step quiet, whereas a failed one leaves it settled.
    QCOMPARE(owner::stepOf(path->ownerState->state.load()), owner::kStepQuiet);
}

} // namespace test_input_path_thread

QTEST_GUILESS_MAIN(test_input_path_thread::TestInputPathThread)
#include "test_input_path_thread.moc"
