// The device paths' open, render and capture steps on both implementations of the audio
// endpoints: the simulated world on virtual time and the desktop's sound server (a private
// PulseAudio server the test starts; its rows skip when pulseaudio is not installed). One table,
// the same expectations on both.

#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/output/output_path.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_paths_on_both_worlds {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

QString base64Of(const std::u16string &id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

// Where the paths run: the endpoint services, the time they run on, and a render endpoint the test
// can take away.
class World
{
public:
    virtual ~World() = default;
    virtual Services &services() = 0;
    virtual EndpointDevices &devices() = 0;
    virtual std::u16string speakers() const = 0;
    virtual std::u16string microphone() const = 0;
    // Lets `ms` pass on the world's time.
    void pass(int ms)
    {
        Event never(EventReset::Manual);
        services().waitOne(never, quint32(ms));
    }
    // Lets a second pass, then waits (up to 5 s on a slow sound server) until `frames` reads at
    // least the frames of the 48 kHz second: all of them on the simulated world's exact clock, a
    // tenth on a real server that a busy machine may starve for a while. The frames moved.
    template <typename Frames>
    std::uint64_t moveASecond(Frames frames)
    {
        pass(1000);
        const std::uint64_t wanted = isSimulated() ? 40000 : 4800;
        for (int waited = 0; waited < 5000 && frames() < wanted; waited += 100)
            pass(100);
        return frames();
    }
    virtual bool isSimulated() const = 0;
    // Adds a render endpoint, and takes it away again.
    virtual std::u16string addSpare() = 0;
    virtual void loseSpare() = 0;
};

// Endpoints with shared periods from 96 to 480 frames in steps of 48 (the default the longest) and
// no exclusive format, as the sound server offers them.
SimEndpoint simulatedEndpoint(const std::u16string &id, SimFlow flow)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.flow = flow;
    endpoint.defaultEnginePeriod = endpoint.maxEnginePeriod = 480;
    endpoint.fundamentalPeriod = 48;
    endpoint.minEnginePeriod = 96;
    endpoint.capture.signal = SimSignal::Sine;
    return endpoint;
}

class SimulatedWorld final : public World
{
public:
    SimulatedWorld()
        : m_services(VirtualServices::Stepping::Automatic, kNanosecondsPerSecond)
        , m_participant(m_services)
        , m_world(m_services)
    {
        m_world.addEndpoint(simulatedEndpoint(u"speakers", SimFlow::Render));
        m_world.addEndpoint(simulatedEndpoint(u"mic", SimFlow::Capture));
    }
    Services &services() override { return m_services; }
    EndpointDevices &devices() override { return m_world; }
    bool isSimulated() const override { return true; }
    std::u16string speakers() const override { return u"speakers"; }
    std::u16string microphone() const override { return u"mic"; }
    std::u16string addSpare() override
    {
        m_world.addEndpoint(simulatedEndpoint(u"spare", SimFlow::Render));
        return u"spare";
    }
    void loseSpare() override { m_world.unplug(u"spare"); }

private:
    VirtualServices m_services;
    VirtualServices::Participant m_participant;
    SimAudioWorld m_world;
};

class SoundServerWorld final : public World
{
public:
    bool start(QString &error)
    {
        if (!m_server.start(error))
            return false;
        m_devices = std::make_unique<PulseEndpointDevices>();
        if (!m_devices->connect(&error))
            return false;
        return m_server.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(440.0, 0.25f, 60 * 48000));
    }
    Services &services() override { return realServices(); }
    bool isSimulated() const override { return false; }
    EndpointDevices &devices() override { return *m_devices; }
    std::u16string speakers() const override { return u"pulse:sink:speakers"; }
    std::u16string microphone() const override { return u"pulse:source:microphone"; }
    std::u16string addSpare() override
    {
        m_server.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                 QStringLiteral("sink_name=spare")},
                                &m_spareModule);
        for (int wait = 0; wait < 100 && failed(m_devices->getDevice(u"pulse:sink:spare")); ++wait)
            pass(20);
        return u"pulse:sink:spare";
    }
    void loseSpare() override { m_server.server().pactl({QStringLiteral("unload-module"), m_spareModule}); }

private:
    zolv::testing::PulseTestWorld m_server;
    std::unique_ptr<PulseEndpointDevices> m_devices;
    QString m_spareModule;
};

// Stands in for the engine thread: every 5 ms pushes 5 ms of a sine into the path's lane.
class LaneFeeder
{
public:
    LaneFeeder(Services &services, OutputPath &path)
        : m_services(services)
    {
        QVERIFY(services.startThread(m_thread, [this, &path] {
            std::unique_ptr<Timer> timer = m_services.createTimer();
            WaitHandle *const list[] = {&m_stop, &timer->handle()};
            std::vector<float> block(2 * 240);
            for (std::uint64_t phase = 0;; phase += 240) {
                timer->armRelative(50000);
                if (m_services.waitAny(list, kInfiniteWait) != kWaitObject0 + 1)
                    return;
                for (std::size_t i = 0; i < 240; ++i)
                    block[2 * i] = block[2 * i + 1] =
                        0.5f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(phase + i) / 48000.0));
                path.lane.write(reinterpret_cast<const std::uint8_t *>(block.data()), block.size() * sizeof(float));
            }
        }));
    }
    ~LaneFeeder()
    {
        m_stop.set();
        m_thread.join();
    }

private:
    Services &m_services;
    Event m_stop{EventReset::Manual};
    Thread m_thread;
};

std::unique_ptr<OutputPath> outputPath(const std::u16string &id, std::uint32_t mode, bool mainMonitor,
                                       std::uint8_t &mute, std::atomic<std::uint8_t> &held)
{
    OutputBindingEntry binding;
    binding.endpointId = base64Of(id);
    binding.mainMonitor = mainMonitor ? 1 : 0;
    auto path = std::make_unique<OutputPath>(&mute, &held, binding, mode, false);
    path->startFlag = 1;
    return path;
}

} // namespace

class TestPathsOnBothWorlds : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<World> makeWorld(bool soundServer)
    {
        if (!soundServer)
            return std::make_unique<SimulatedWorld>();
        auto world = std::make_unique<SoundServerWorld>();
        QString error;
        if (!world->start(error)) {
            m_skipReason = error;
            return nullptr;
        }
        return world;
    }
    void worlds()
    {
        QTest::addColumn<bool>("soundServer");
        QTest::newRow("simulated") << false;
        QTest::newRow("sound server") << true;
    }
    QString m_skipReason;

private slots:
    void outputPathOpensTheSharedPeriodAndPlays_data()
    {
        QTest::addColumn<bool>("soundServer");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("mainMonitor");
        QTest::addColumn<qint32>("firstAttempt");
        for (const bool server : {false, true}) {
            const char *world = server ? "sound server" : "simulated";
            QTest::addRow("%s: exclusive request", world) << server << 1 << false << qint32(AUDCLNT_E_UNSUPPORTED_FORMAT);
            QTest::addRow("%s: ultra-low main monitor", world) << server << 0 << true << qint32(S_OK);
        }
    }
    // An exclusive request falls back to the shared stream at the 5 ms render period; an ultra-low
    // request gets the 2 ms period once its cadence check passed (on the sound server a late
    // check falls back to the 5 ms period, as the open steps prescribe); either way the path
    // plays what its lane carries.
    void outputPathOpensTheSharedPeriodAndPlays()
    {
        QFETCH(bool, soundServer);
        QFETCH(int, mode);
        QFETCH(bool, mainMonitor);
        QFETCH(qint32, firstAttempt);
        const std::unique_ptr<World> world = makeWorld(soundServer);
        if (!world)
            ZOLV_SKIP_WITHOUT_SERVICE(m_skipReason);
        std::uint8_t mute = 0;
        std::atomic<std::uint8_t> held{0};
        auto path = outputPath(world->speakers(), std::uint32_t(mode), mainMonitor, mute, held);
        QCOMPARE(int(path->ultraLowRequested), mainMonitor ? 1 : 0);
        QVERIFY(path->start(world->services(), world->devices()));
        QVERIFY(!path->stream->exclusive);
        const bool fellBack = soundServer && mainMonitor && path->stream->ultraLowPeriod == 0
            && path->firstAttemptResult.load() == qint32(AUDCLNT_E_INVALID_DEVICE_PERIOD);
        const bool ultraLow = mainMonitor && !fellBack;
        if (fellBack)
            qInfo("the ultra-low cadence check did not pass on this machine; the 5 ms period stands");
        QCOMPARE(path->stream->periodFrames, ultraLow ? 96u : 240u);
        QCOMPARE(path->stream->ultraLowPeriod, ultraLow ? 96u : 0u);
        if (!fellBack)
            QCOMPARE(path->firstAttemptResult.load(), firstAttempt);
        QCOMPARE(path->baseTarget.load(), ultraLow ? 288u : 576u); // two periods plus 96
        std::uint64_t frames = 0;
        {
            LaneFeeder feeder(world->services(), *path);
            frames = world->moveASecond([&] { return path->stream->framesTransferred.load(); });
        }
        QCOMPARE(path->lastResult.load(), S_OK);
        QVERIFY(path->running.load());
        QVERIFY2(frames >= (world->isSimulated() ? 40000 : 4800), qPrintable(QString::number(frames)));
    }

    void inputPathCapturesInSharedMode_data()
    {
        QTest::addColumn<bool>("soundServer");
        QTest::addColumn<int>("mode");
        for (const bool server : {false, true}) {
            const char *world = server ? "sound server" : "simulated";
            QTest::addRow("%s: shared", world) << server << 0;
            QTest::addRow("%s: exclusive request", world) << server << 1;
        }
    }
    // Shared capture at the 5 ms period whatever was asked: the microphone's frames arrive period by
    // period.
    void inputPathCapturesInSharedMode()
    {
        QFETCH(bool, soundServer);
        QFETCH(int, mode);
        const std::unique_ptr<World> world = makeWorld(soundServer);
        if (!world)
            ZOLV_SKIP_WITHOUT_SERVICE(m_skipReason);
        auto path = makeInputPath(base64Of(world->microphone()), mode);
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->arm(5);
        QVERIFY(path->start(world->services(), world->devices()));
        QVERIFY(!path->stream->exclusive);
        QCOMPARE(path->stream->periodFrames, 240u);
        path->captureWanted.store(1);
        path->wakeEvent->set();
        const std::uint64_t frames = world->moveASecond([&] { return path->stream->framesTransferred.load(); });
        QCOMPARE(path->lastResult.load(), S_OK);
        QVERIFY(path->running.load());
        QVERIFY2(frames >= (world->isSimulated() ? 40000 : 4800), qPrintable(QString::number(frames)));
        QVERIFY(path->captureRing.queued() > 0);
        path.reset();
    }

    void lostOutputEndsItsPath_data() { worlds(); }
    // An endpoint that goes away under a running path ends it with the lost-device result.
    void lostOutputEndsItsPath()
    {
        QFETCH(bool, soundServer);
        const std::unique_ptr<World> world = makeWorld(soundServer);
        if (!world)
            ZOLV_SKIP_WITHOUT_SERVICE(m_skipReason);
        const std::u16string spare = world->addSpare();
        std::uint8_t mute = 0;
        std::atomic<std::uint8_t> held{0};
        auto path = outputPath(spare, 0, false, mute, held);
        QVERIFY(path->start(world->services(), world->devices()));
        world->pass(100);
        world->loseSpare();
        for (int waited = 0; waited < 3000 && !path->threadEnded.load(); waited += 50)
            world->pass(50);
        QVERIFY(path->threadEnded.load());
        QCOMPARE(path->lastResult.load(), AUDCLNT_E_DEVICE_INVALIDATED);
        QVERIFY(!path->running.load());
    }
};

} // namespace test_paths_on_both_worlds

QTEST_GUILESS_MAIN(test_paths_on_both_worlds::TestPathsOnBothWorlds)
#include "test_paths_on_both_worlds.moc"
