/*
 * Runs whole output paths against simulated endpoints on virtual time and checks what they render
 * and what results they publish. A Rig supplies the clock, the world and the flags a path points
 * at; a LaneFeeder thread writes the sine that each path renders, and the samples are read back
 * from the world. An endpoint is added and any ownership set before the path starts, and time then
 * runs while the test waits. The construction test needs no rig, since it checks only what the
 * constructor decides.
 */
#include "core/audio/engine/paths/output/output_path.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

namespace test_output_path {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

constexpr qint64 kStartNs = kNanosecondsPerSecond;

// A binding carries its endpoint id as base64 of the UTF-8 text; construction() checks that the
// path decodes it to the same UTF-16 id.
QString base64Of(const std::u16string &id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

// With every period at 480 frames (10 ms at 48 kHz) there is no shorter engine period to pick, so
// targets can be worked out by hand. One exclusive format is accepted; a test that wants a refusal
// clears the list.
SimEndpoint speakers(const std::u16string &id)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.defaultEnginePeriod = 480;
    endpoint.fundamentalPeriod = 480;
    endpoint.minEnginePeriod = 480;
    endpoint.maxEnginePeriod = 480;
    endpoint.exclusiveFormats = {SimFormat{}};
    return endpoint;
}

// A simulated world on automatic virtual time; the test thread takes part, so time moves only while
// it waits (pass()).
struct Rig {
    Rig()
        : services(VirtualServices::Stepping::Automatic, kStartNs)
        , participant(services)
        , world(services)
    {
    }

    // Nobody sets the event, so the wait ends by its time-out after `ms` of virtual time, during
    // which the other threads run.
    void pass(int ms)
    {
        Event never(EventReset::Manual);
        services.waitOne(never, quint32(ms));
    }

    // The binding is taken by value and its endpoint id is overwritten; the caller's channels
    // stay. The path gets pointers to the rig's `mute` and `held`, so it must be destroyed before
    // the rig.
    std::unique_ptr<OutputPath> path(const std::u16string &id, std::uint32_t mode, OutputBindingEntry binding = {})
    {
        binding.endpointId = base64Of(id);
        auto made = std::make_unique<OutputPath>(&mute, &held, binding, mode, false);
        made->startFlag = 1;
        return made;
    }

    // Must stay the first member: the participant and the world are built from it, and are
    // destroyed before it.
    VirtualServices services;
    VirtualServices::Participant participant;
    SimAudioWorld world;
    std::uint8_t mute = 0;
    std::atomic<std::uint8_t> held{0};
};

// Stands in for the engine thread: every 5 ms pushes a sine into each path's lane, keeping the queue
// near its target.
struct LaneFeeder {
    // Keeps a reference to the services and raw pointers to the paths, so both must live until
    // finish() has joined the thread.
    LaneFeeder(VirtualServices &services, std::vector<OutputPath *> paths, double frequency, float amplitude)
        : services(services)
        , paths(std::move(paths))
        , frequency(frequency)
        , amplitude(amplitude)
    {
    }

    void start()
    {
        QVERIFY(services.startThread(thread, [this] {
            std::unique_ptr<Timer> timer = services.createTimer();
            WaitHandle *const list[] = {&stop, &timer->handle()};
            std::vector<float> block(2 * 240);
            std::uint64_t phase = 0;
            for (;;) {
                // 50000 units of 100 ns are the 5 ms that 240 frames last at 48 kHz, so the lane
                // is fed as fast as time passes.
                timer->armRelative(50000);
                // The timer is entry 1 of the list; any other result, the stop event included,
                // ends the thread.
                if (services.waitAny(list, kInfiniteWait) != kWaitObject0 + 1)
                    return;
                for (int round = 0; round < 1; ++round) {
                    for (std::size_t i = 0; i < 240; ++i) {
                        const float value = amplitude
                            * float(std::sin(2.0 * std::numbers::pi * frequency * double(phase + i) / 48000.0));
                        block[2 * i] = block[2 * i + 1] = value;
                    }
                    // Counts frames over the whole run, so the sine continues across blocks
                    // without a jump.
                    phase += 240;
                    for (OutputPath *path : paths)
                        path->lane.write(reinterpret_cast<const std::uint8_t *>(block.data()), block.size() * 4);
                }
            }
        }));
    }

    // The stop event is manual-reset and stays set, so the thread finds it at its next wait even
    // if it was not waiting yet.
    void finish()
    {
        stop.set();
        QVERIFY(thread.join());
    }

    VirtualServices &services;
    std::vector<OutputPath *> paths;
    double frequency;
    float amplitude;
    Event stop{EventReset::Manual};
    Thread thread;
};

// Level of one channel of interleaved samples, 0 when there are none. `channels` must not be 0, or
// the loop would not advance. A sine of amplitude 0.5 gives about 0.354.
double rmsOf(const std::vector<float> &samples, std::uint32_t channels, std::uint32_t channel)
{
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels, ++count)
        sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

// Counts cycles on the first channel: a step from below zero to zero or above. The values -0.1, 0,
// 0.1 count once, because zero already belongs to the upper side.
int risingCrossings(const std::vector<float> &samples, std::uint32_t channels)
{
    int crossings = 0;
    for (std::size_t i = channels; i < samples.size(); i += channels)
        crossings += samples[i - channels] < 0.0f && samples[i] >= 0.0f ? 1 : 0;
    return crossings;
}

} // namespace

class TestOutputPath : public QObject
{
    Q_OBJECT

private slots:
    void construction_data();
    void construction();
    void twoOutputsPlayTheLaneForTenSeconds();
    void unplugIsPublishedAsDeviceLoss();
    void exclusiveFallsBackToShared();
    void channelsBeyondTheEndpoint();
    void stopDuringExclusivePriming();
};

// The rows pin these rules: exclusive mode and its fallback survive only for an output that is no
// monitor on an endpoint not shared; ultra-low is requested only by a main monitor asked for
// shared mode on such an endpoint; main and additional monitors both get role 1.
void TestOutputPath::construction_data()
{
    QTest::addColumn<int>("requestedMode");
    QTest::addColumn<bool>("main");
    QTest::addColumn<bool>("additional");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("fallback");
    QTest::addColumn<int>("ultraLow");
    QTest::addColumn<int>("role");
    QTest::newRow("exclusive output") << 1 << false << false << false << 1 << 1 << 0 << 0;
    QTest::newRow("exclusive main monitor opens shared") << 1 << true << false << false << 0 << 0 << 0 << 1;
    QTest::newRow("exclusive on a shared endpoint") << 1 << false << false << true << 0 << 0 << 0 << 0;
    QTest::newRow("shared main monitor asks for ultra-low") << 0 << true << false << false << 0 << 0 << 1 << 1;
    QTest::newRow("main monitor on a shared endpoint") << 0 << true << false << true << 0 << 0 << 0 << 1;
    QTest::newRow("additional monitor") << 1 << false << true << false << 0 << 0 << 0 << 1;
}

void TestOutputPath::construction()
{
    QFETCH(int, requestedMode);
    QFETCH(bool, main);
    QFETCH(bool, additional);
    QFETCH(bool, shared);
    QFETCH(int, mode);
    QFETCH(int, fallback);
    QFETCH(int, ultraLow);
    QFETCH(int, role);
    std::uint8_t mute = 0;
    OutputBindingEntry binding{base64Of(u"{0.0.0}.{speakers}"), 2, 3, std::uint8_t(main), std::uint8_t(additional)};
    OutputPath path(&mute, nullptr, binding, std::uint32_t(requestedMode), shared);
    QCOMPARE(path.mode, mode);
    QCOMPARE(path.exclusiveFallback, fallback);
    QCOMPARE(int(path.ultraLowRequested), ultraLow);
    QCOMPARE(int(path.monitorRole.load()), role);
    QCOMPARE(path.endpointId, std::u16string(u"{0.0.0}.{speakers}"));
    QCOMPARE(path.leftChannel, 2);
    QCOMPARE(path.baseTarget.load(), 480u);
    // Nothing has been initialised yet, and the stored result is a failure code, not S_OK, which
    // would read as success.
    QCOMPARE(path.stream->initializeResult.load(), E_NOTIMPL);
    // A bare path from a malformed id opens nothing and has no thread.
    OutputPath bare(&mute, nullptr, OutputBindingEntry{QStringLiteral("synthetic-wired-mic")}, 0, false);
    QVERIFY(!bare.thread.joinable());
}

void TestOutputPath::twoOutputsPlayTheLaneForTenSeconds()
{
    Rig rig;
    rig.world.addEndpoint(speakers(u"a"));
    SimEndpoint second = speakers(u"b");
    second.mixFormat.rate = 44100;
    // 441 frames at 44.1 kHz keep the 10 ms period, so the two endpoints differ in rate but not in
    // event spacing.
    second.defaultEnginePeriod = second.fundamentalPeriod = second.minEnginePeriod = second.maxEnginePeriod = 441;
    rig.world.addEndpoint(second);
    auto first = rig.path(u"a", 0);
    auto other = rig.path(u"b", 0);
    QVERIFY(first->start(rig.services, rig.world));
    QVERIFY(other->start(rig.services, rig.world));
    QCOMPARE(first->baseTarget.load(), 1056u); // two 480-frame periods plus 96
    LaneFeeder feeder(rig.services, {first.get(), other.get()}, 1000.0, 0.5f);
    feeder.start();
    rig.pass(200);
    const std::uint64_t starvedAtStart = rig.world.renderStats(u"a").starvationEvents
        + rig.world.renderStats(u"b").starvationEvents;
    rig.pass(10000);
    // The test does not wait again after this, so the lanes that are no longer fed get no time to
    // run dry before the counts are read.
    feeder.finish();
    QCOMPARE(rig.world.renderStats(u"a").starvationEvents + rig.world.renderStats(u"b").starvationEvents,
             starvedAtStart);
    QCOMPARE(starvedAtStart, 0u);
    for (const std::u16string id : {u"a", u"b"}) {
        const SimRenderStats stats = rig.world.renderStats(id);
        // About 10.2 s of 10 ms periods make some 1,020; the bound leaves room for the start.
        QVERIFY(stats.periods >= 1000);
        const std::vector<float> samples = rig.world.renderedSamples(id);
        const std::uint32_t channels = rig.world.streamChannels(id);
        // Two seconds at the lower of the two rates, less two frames: 176,396 samples for a stereo
        // stream.
        QVERIFY(samples.size() >= 2 * channels * 44100u - 2 * channels);
        QVERIFY2(std::abs(rmsOf(samples, channels, 0) - 0.5 / std::sqrt(2.0)) < 0.01,
                 qPrintable(QString::number(rmsOf(samples, channels, 0))));
        // Two seconds kept: 2,000 cycles of 1 kHz.
        QVERIFY(std::abs(risingCrossings(samples, channels) - 2000) <= 2);
    }
    QCOMPARE(first->supply.rebufferCount.load(), 0u);
    QCOMPARE(other->supply.rebufferCount.load(), 0u);
    QCOMPARE(first->lastResult.load(), S_OK);
}

void TestOutputPath::unplugIsPublishedAsDeviceLoss()
{
    Rig rig;
    rig.world.addEndpoint(speakers(u"a"));
    rig.world.addEndpoint(speakers(u"b"));
    auto word = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
    // Both paths share one ownership word, but each has its own owner state, armed with the 5 that
    // the word carries.
    const auto armedPath = [&](const std::u16string &id) {
        auto path = rig.path(id, 0);
        path->ownershipWord = word;
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->arm(5);
        return path;
    };
    auto stalled = armedPath(u"a");
    auto unplugged = armedPath(u"b");
    QVERIFY(stalled->start(rig.services, rig.world));
    QVERIFY(unplugged->start(rig.services, rig.world));
    rig.pass(100);
    // 2,000 ms without a stream event is device loss.
    rig.world.stall(u"a", 5000);
    // 1,900 ms stays under the time-out and the next 200 ms cross it. Both lie well within the
    // 5,000 ms stall, so returning events cannot hide the loss.
    rig.pass(1900);
    QVERIFY(!stalled->threadEnded.load());
    rig.pass(200);
    QVERIFY(stalled->threadEnded.load());
    QCOMPARE(stalled->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(stalled->failureResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    // The loss reaches the owner state too, whereas a requested stop leaves it armed (see
    // stopDuringExclusivePriming).
    QVERIFY(owner::stepOf(stalled->ownerState->state.load()) != owner::kStepQuiet);
    QVERIFY(!stalled->running.load());

    // An unplugged endpoint ends its path the same way (at its next call, or after the time-out);
    // nothing hangs.
    rig.world.unplug(u"b");
    rig.pass(2100);
    QVERIFY(unplugged->threadEnded.load());
    QCOMPARE(unplugged->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
}

void TestOutputPath::exclusiveFallsBackToShared()
{
    Rig rig;
    SimEndpoint refusing = speakers(u"a");
    refusing.exclusiveFormats.clear();
    rig.world.addEndpoint(refusing);
    rig.world.addEndpoint(speakers(u"x"));
    auto path = rig.path(u"a", 1);
    QVERIFY(path->start(rig.services, rig.world));
    QVERIFY(!path->stream->exclusive);
    // start() succeeded through the shared fallback, yet the refusal of the exclusive attempt is
    // kept here.
    QCOMPARE(path->firstAttemptResult.load(), AUDCLNT_E_UNSUPPORTED_FORMAT);
    // The target follows the stream that opened: 2 x 480 + 96 shared, not the 2 x 144 + 96 = 384
    // of an exclusive one.
    QCOMPARE(path->baseTarget.load(), 1056u);
    // An endpoint that takes the exclusive format primes its 3 ms buffers and serves exclusively.
    auto exclusive = rig.path(u"x", 1);
    QVERIFY(exclusive->start(rig.services, rig.world));
    QVERIFY(exclusive->stream->exclusive);
    QCOMPARE(exclusive->stream->bufferFrames, 144u);
    QCOMPARE(exclusive->baseTarget.load(), 384u); // two 144-frame buffers plus 96
    QVERIFY(exclusive->stream->cadencePrimed.load());
    QCOMPARE(exclusive->firstAttemptResult.load(), S_OK);
}

// A channel pair the endpoint lacks is refused in both modes, since falling back to shared cannot
// supply it.
void TestOutputPath::channelsBeyondTheEndpoint()
{
    Rig rig;
    rig.world.addEndpoint(speakers(u"a"));
    for (const std::uint32_t mode : {0u, 1u}) {
        OutputBindingEntry binding;
        binding.left = 2;
        binding.right = 3;
        auto path = rig.path(u"a", mode, binding);
        QVERIFY(!path->start(rig.services, rig.world));
        QCOMPARE(path->lastResult.load(), AUDCLNT_E_UNSUPPORTED_FORMAT);
        QCOMPARE(path->stream->stage.load(), std::uint32_t(StageValidateFormat));
        // Only the exclusive request has a failed first attempt to record; a shared request leaves
        // this at S_OK.
        QCOMPARE(path->firstAttemptResult.load(), mode == 1 ? AUDCLNT_E_UNSUPPORTED_FORMAT : S_OK);
        // A failed start() returns with the path's thread already ended.
        QVERIFY(path->threadEnded.load());
    }
}

void TestOutputPath::stopDuringExclusivePriming()
{
    Rig rig;
    rig.world.addEndpoint(speakers(u"x"));
    auto path = rig.path(u"x", 1);
    auto word = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
    path->ownershipWord = word;
    path->ownerState = std::make_unique<AudioOwnerState>();
    QVERIFY(path->ownerState->arm(5));
    // Stalled before the start, the endpoint sends no events, so priming cannot finish and start()
    // is still waiting when the stop arrives.
    rig.world.stall(u"x", 5000);
    // Something else stops the path 100 ms into its priming.
    Thread stopper;
    // The stopper waits on the rig's services, so its 100 ms are virtual and far below the 2,000
    // ms that would count as device loss. It captures locals by reference and is joined before
    // they go.
    QVERIFY(rig.services.startThread(stopper, [&] {
        Event never(EventReset::Manual);
        rig.services.waitOne(never, 100);
        path->stopEvent->set();
    }));
    QVERIFY(!path->start(rig.services, rig.world));
    QVERIFY(stopper.join());
    QVERIFY(path->threadEnded.load());
    QCOMPARE(path->lastResult.load(), E_OPERATION_CANCELLED);
    // A stop on request is reported as cancelled in `lastResult` but is not published as a
    // failure, and the owner stays armed.
    QCOMPARE(path->failureResult.load(), 0);
    QCOMPARE(path->ownerState->state.load(), owner::armedState(5));
}

} // namespace test_output_path

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(test_output_path::TestOutputPath)
#include "test_output_path.moc"
