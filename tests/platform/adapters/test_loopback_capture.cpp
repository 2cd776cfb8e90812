// Loopback capture against the simulated render graph: detached fake players with declared tones,
// captured content checked per tone, and the capture's failure table on the virtual clock.

#include "platform/adapters/loopback_capture.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/installed_host_system.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <signal.h>
#include <unistd.h>

namespace test_loopback_capture {

using namespace zolv::platform;
using namespace zolv::platform::host;

} // namespace test_loopback_capture

// Q_DECLARE_METATYPE has to stand at global scope, which is why the test namespace closes above
// and reopens below. Without these two, addColumn and QFETCH could not carry a script or a tone
// list through QVariant.
Q_DECLARE_METATYPE(zolv::platform::host::SimLoopbackScript)
Q_DECLARE_METATYPE(std::vector<double>)

namespace test_loopback_capture {

namespace {

const std::u16string kSpeakers = u"{0.0.0.00000000}.{speakers}";
const std::u16string kHeadset = u"{0.0.0.00000000}.{headset}";
// A made-up pid. It is a real table entry only in TakenOverMachine; streamsFollowTheDefaults uses
// it just as the key that ties a stream to its preference.
constexpr std::uint32_t kPlayerPid = 100;
const std::u16string kPlayerImage = u"/opt/player/player";

// Fake players, detached so that they do not descend from this test (the engine here): A is a
// shell with a child, B a lone sleeper.
struct Players {
    std::uint32_t a = 0;
    // Stays 0 until start() finds the shell's sleep in a process snapshot.
    std::uint32_t aChild = 0;
    std::uint32_t b = 0;

    // Also cleans up after a start() that gave up halfway. The zero check matters: kill(0, ...)
    // would signal the test's own process group. The child goes before its shell, since killing
    // the shell alone would leave the sleep running.
    ~Players()
    {
        for (std::uint32_t pid : {aChild, a, b}) {
            if (pid)
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    // Returns true only when all three pids are known, so a test can build a process tree from
    // them. After a false return, whatever was already launched is still killed by the destructor.
    bool start(const ProcessSystem &processes)
    {
        qint64 pid = 0;
        // The background job plus wait keeps the shell alive as a parent; a plain "sleep 60" could
        // be exec'ed in its place and leave no child. The 60 seconds also bound the sleeper's life
        // if the destructor never runs.
        if (!QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60 & wait")},
                                     QString(), &pid))
            return false;
        a = std::uint32_t(pid);
        if (!QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("60")}, QString(), &pid))
            return false;
        b = std::uint32_t(pid);
        // The shell forks its child some time after startDetached returns, so the pid has to be
        // polled for. These are real processes, hence wall time here (at most 10 s) and not the
        // virtual clock.
        QElapsedTimer waited;
        waited.start();
        while (!aChild && waited.elapsed() < 10000) {
            std::vector<ProcessEntry> snapshot;
            processes.snapshot(snapshot);
            for (const ProcessEntry &entry : snapshot) {
                if (entry.parentPid == a)
                    aChild = entry.pid;
            }
            if (!aChild)
                QThread::msleep(10);
        }
        return aChild != 0;
    }
};

// What a sink keeps: the frames of the first `limit` frames, then it refuses.
struct Recording {
    // The sink fills the vectors from the capture's thread. A test that reads them while the
    // capture still runs must hold this lock; after stop() it reads them directly.
    std::mutex mutex;
    std::vector<float> frames;
    std::vector<std::uint64_t> chunks;
    std::vector<std::int64_t> capturedTicks; // each chunk's
    // In frames, not samples: 48000 is one second at 48 kHz. Tests that want a capture to run on
    // set it to the largest 64-bit value, which is never reached.
    std::uint64_t limit = 48000;
    // Also true for a recording that received nothing, so it proves silence only together with a
    // check of the chunks.
    bool onlyZeros = true;

    // Stores the chunk first and decides afterwards, so the chunk that reaches the limit is kept
    // whole and the recording may run past it. With limit 1500, a 1024-frame chunk returns true
    // and the following 476 frames return false.
    static bool sink(void *user, const float *data, std::uint64_t count, std::int64_t capturedTicks)
    {
        auto &self = *static_cast<Recording *>(user);
        std::lock_guard lock(self.mutex);
        self.chunks.push_back(count);
        self.capturedTicks.push_back(capturedTicks);
        // Two interleaved floats per frame, so count frames are count * 2 samples.
        for (std::uint64_t i = 0; i < count * 2; ++i) {
            self.onlyZeros = self.onlyZeros && data[i] == 0.0f;
            self.frames.push_back(data[i]);
        }
        return self.frames.size() / 2 < self.limit;
    }
};

// Polls every 2 ms of wall time and gives up after 20 s, so it suits machines with Automatic
// stepping, whose clock needs no help from the test. A state held for less than a poll can be
// missed. Callers mostly list the failure states too, so that a wrong outcome ends the wait at
// once and the QCOMPARE after it names the state.
bool waitForState(const LoopbackCapture &capture, std::initializer_list<std::int32_t> states)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        if (std::find(states.begin(), states.end(), capture.state()) != states.end())
            return true;
        QThread::msleep(2);
    }
    return false;
}

LoopbackCapture::Target endpointTarget(const std::u16string &endpoint)
{
    LoopbackCapture::Target target;
    target.endpointId = endpoint;
    return target;
}

// Leaves the endpoint, image path and creation time at their defaults; tests that need them fill
// them in afterwards.
LoopbackCapture::Target processTarget(std::uint32_t pid, bool exclude)
{
    LoopbackCapture::Target target;
    target.processCapture = true;
    target.excludeProcessTree = exclude;
    target.processId = pid;
    return target;
}

} // namespace

// Qt Test runs a slot once for each row of the slot named like it with "_data". Each test builds
// its own machine, recording and capture, so no state passes from one row to the next.
class TestLoopbackCapture : public QObject
{
    Q_OBJECT

private:
    // The machine of one case: this test's real processes, a render graph on the given clock.
    struct Machine {
        // The member order carries the construction: the graph takes a reference to services, and
        // installed takes a host system that points at the graph. In reverse, installed is
        // destroyed first, while the graph it points at still exists.
        explicit Machine(VirtualServices::Stepping stepping)
            : services(stepping, 5 * kNanosecondsPerSecond) // tick 0 would read as "no evidence"
            , graph(services, *installedHostSystem().processes)
            , installed(withLoopback(&graph))
        {
            graph.setEndpoints({kSpeakers, kHeadset});
        }
        // Changes only the loopback in a copy of the host system installed at that moment; the
        // process system stays the real one, so the pids of Players can be looked up.
        static HostSystem withLoopback(AudioLoopback *loopback)
        {
            HostSystem system = installedHostSystem();
            system.loopback = loopback;
            return system;
        }
        VirtualServices services;
        SimRenderGraph graph;
        zolv::testing::InstalledHostSystem installed;
    };

    // A simulated machine whose player (100) plays 440 Hz to the speakers, its session there
    // unless told otherwise, with per-application preferences.
    struct TakenOverMachine {
        // Here the processes are simulated as well. system() uses facts, graph and store, so
        // installed must stay the last member. Manual stepping means that time moves only when the
        // test calls advance().
        explicit TakenOverMachine(bool playing)
            : services(VirtualServices::Stepping::Manual, 5 * kNanosecondsPerSecond)
            , facts(description(playing))
            , graph(services, *facts.hostSystem().processes)
            , installed(system())
        {
            graph.setEndpoints({kSpeakers, kHeadset});
            // The tone plays whatever `playing` says; the flag only controls the session in the
            // endpoint's facts. The "no active session" row thus has sound on the speakers but no
            // session to account for it.
            graph.play({kPlayerPid, kSpeakers, 440.0, 0.25f});
        }
        static SimPlatformDescription description(bool playing)
        {
            SimPlatformDescription machine;
            machine.currentPid = 51;
            // The player's image path and creation time (1000) are repeated in target(). Change
            // them in both places, or the target no longer describes this process.
            machine.processes = {{51, 4, u"ZolvEngine", u"/opt/zolv/ZolvEngine", 51},
                                 {kPlayerPid, 4, u"player", kPlayerImage, 1000}};
            SimEndpoint speakers;
            speakers.id = kSpeakers;
            if (playing)
                speakers.facts.sessions.push_back({kPlayerPid, 1, false, u"player-session", 0});
            SimEndpoint headset;
            headset.id = kHeadset;
            machine.endpoints = {speakers, headset};
            return machine;
        }
        HostSystem system() { return zolv::testing::withLoopbackAndPolicy(facts, &graph, &store); }
        // Installs the same system again with a null policy. Call it before the capture starts, as
        // ingressGuard does.
        void withoutPolicy()
        {
            HostSystem result = system();
            result.policy = nullptr;
            installHostSystem(result);
        }
        // Starts the taken-over capture and lets one second of virtual time pass.
        bool startAndRunOneSecond(LoopbackCapture &capture, Recording &recording)
        {
            // settle() lets the capture get as far as it can without time passing, and only then
            // does the second elapse. The && chain makes a failure of any step show as one false
            // result.
            return capture.start(target(), &Recording::sink, &recording) && services.settle()
                && services.advance(std::chrono::seconds(1));
        }
        // Unlike a plain process target, this one also names the endpoint, image and creation time
        // of the player, which is what the route tests rely on.
        LoopbackCapture::Target target() const
        {
            LoopbackCapture::Target target = processTarget(kPlayerPid, false);
            target.endpointId = kSpeakers;
            target.imagePath = kPlayerImage;
            target.creationTime = 1000;
            return target;
        }
        VirtualServices services;
        SimPlatformFacts facts;
        SimRenderGraph graph;
        SimApplicationDefaults store;
        zolv::testing::InstalledHostSystem installed;
    };

private slots:
    // The shell of A plays 440 and its child 660, so the first row proves that children belong to
    // the tree. Excluding the engine removes 1000 only and still brings 880, though B plays to the
    // other endpoint: process capture is not bound to one endpoint. Endpoint loopback hears
    // whatever plays on the headset, which is B alone.
    void capturedTones_data()
    {
        QTest::addColumn<int>("kind"); // 0 include A, 1 exclude the engine, 2 endpoint headset
        QTest::addColumn<std::vector<double>>("present");
        QTest::addColumn<std::vector<double>>("absent");
        QTest::newRow("include tree of player A") << 0 << std::vector<double>{440, 660} << std::vector<double>{880, 1000};
        QTest::newRow("exclude tree of the engine") << 1 << std::vector<double>{440, 660, 880} << std::vector<double>{1000};
        QTest::newRow("endpoint loopback") << 2 << std::vector<double>{880} << std::vector<double>{440, 660, 1000};
    }
    void capturedTones()
    {
        QFETCH(int, kind);
        QFETCH(std::vector<double>, present);
        QFETCH(std::vector<double>, absent);
        Machine machine(VirtualServices::Stepping::Automatic);
        Players players;
        QVERIFY(players.start(*installedHostSystem().processes));
        const std::uint32_t engine = std::uint32_t(::getpid());
        machine.graph.play({players.a, kSpeakers, 440.0, 0.25f});
        machine.graph.play({players.aChild, kSpeakers, 660.0, 0.25f});
        machine.graph.play({players.b, kHeadset, 880.0, 0.25f});
        machine.graph.play({engine, kSpeakers, 1000.0, 0.25f});

        const LoopbackCapture::Target target = kind == 0 ? processTarget(players.a, false)
                                             : kind == 1 ? processTarget(engine, true)
                                                         : endpointTarget(kHeadset);
        Recording recording;
        // Declared after the recording and the machine, so it is destroyed before them even when a
        // failing QVERIFY returns early from the slot.
        LoopbackCapture capture(machine.services);
        // A true result only means that the capture was launched. Activation and stream errors
        // come later, through state() and lastHresult().
        QVERIFY(capture.start(target, &Recording::sink, &recording));
        QVERIFY(waitForState(capture, {LoopbackCapture::SinkRefused, LoopbackCapture::Failed, LoopbackCapture::Ended}));
        QCOMPARE(capture.state(), LoopbackCapture::SinkRefused);
        // After this the frames can be read and resized without the lock.
        capture.stop();
        // Cuts the surplus of the last chunk. Exactly one second holds a whole number of cycles of
        // each tone, so a loud one does not leak into the frequencies that must be absent. An
        // amplitude of 0.25 is 20 * log10(0.25), about -12.04 dBFS, which leaves roughly 1 dB
        // above the -13 limit.
        recording.frames.resize(48000 * 2);
        for (double frequency : present)
            QVERIFY2(zolv::testing::goertzelDbfs(recording.frames, frequency) > -13.0, qPrintable(QString::number(frequency)));
        for (double frequency : absent)
            QVERIFY2(zolv::testing::goertzelDbfs(recording.frames, frequency) < -80.0, qPrintable(QString::number(frequency)));
    }

    void streamsFollowTheDefaults_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("preferenceRole");
        QTest::addColumn<QString>("preference");
        QTest::addColumn<bool>("onHeadset");
        const QString headset = QString::fromStdU16String(kHeadset);
        // Role 1 resolves to the speakers and role 2 to the headset through the defaults set in
        // the test, so the first two rows differ by role alone.
        QTest::newRow("multimedia role default") << 1 << 1 << QString() << false;
        QTest::newRow("communications role default") << 2 << 2 << QString() << true;
        QTest::newRow("application default") << 1 << 1 << headset << true;
        // The preference may be written as the render interface path of the endpoint instead of
        // its bare id; both must lead to the headset.
        QTest::newRow("application default by interface path")
            << 1 << 1 << QString::fromStdU16String(renderEndpointInterfacePath(kHeadset)) << true;
        // A preference for an endpoint that does not exist is passed over, and the stream falls
        // back to its role default.
        QTest::newRow("application default naming no endpoint") << 1 << 1 << QStringLiteral("{0.0.0.00000000}.{gone}") << false;
        // The preference is stored for role 2 while the stream plays in role 1, so it must have no
        // effect.
        QTest::newRow("application default of another role") << 1 << 2 << headset << false;
    }
    void streamsFollowTheDefaults()
    {
        QFETCH(int, role);
        QFETCH(int, preferenceRole);
        QFETCH(QString, preference);
        QFETCH(bool, onHeadset);
        Machine machine(VirtualServices::Stepping::Automatic);
        SimApplicationDefaults defaults;
        defaults.setPreference(kPlayerPid, std::uint32_t(preferenceRole), preference.toStdU16String());
        machine.graph.setApplicationDefaults(&defaults);
        machine.graph.setRoleDefault(0, kSpeakers);
        machine.graph.setRoleDefault(1, kSpeakers);
        machine.graph.setRoleDefault(2, kHeadset);
        // No endpoint is given, so the graph has to resolve one from the preference and the role.
        // The other tests name an endpoint and bypass this.
        machine.graph.play({kPlayerPid, {}, 440.0, 0.25f, std::uint32_t(role)});
        // Asks the graph directly first; the loop below then confirms the answer by sound, so a
        // lookup that disagrees with the mixing is caught.
        QCOMPARE(machine.graph.endpointOf({kPlayerPid, {}, 440.0, 0.25f, std::uint32_t(role)}), onHeadset ? kHeadset : kSpeakers);
        // Both endpoints are recorded, since the tone must be heard on the expected one and
        // missing from the other.
        for (const std::u16string &endpoint : {kSpeakers, kHeadset}) {
            Recording recording;
            // Half a second, in which 440 Hz still makes 220 whole cycles.
            recording.limit = 24000;
            LoopbackCapture capture(machine.services);
            QVERIFY(capture.start(endpointTarget(endpoint), &Recording::sink, &recording));
            QVERIFY(waitForState(capture, {LoopbackCapture::SinkRefused, LoopbackCapture::Failed}));
            QCOMPARE(capture.state(), LoopbackCapture::SinkRefused);
            capture.stop();
            recording.frames.resize(24000 * 2);
            const bool heard = zolv::testing::goertzelDbfs(recording.frames, 440.0) > -13.0;
            // Compares two booleans: with onHeadset false, the headset gives false == false, and
            // so silence is expected there and the tone on the speakers.
            QCOMPARE(heard, (endpoint == kHeadset) == onHeadset);
        }
    }

    void failures_data()
    {
        QTest::addColumn<int>("kind"); // 0 process include (player B), 1 endpoint, 2 missing pid, 3 replaced process
        QTest::addColumn<SimLoopbackScript>("script");
        QTest::addColumn<int>("state");
        QTest::addColumn<quint32>("hresult");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<qint64>("minimumMs"); // virtual time the capture must have waited

        // The failure comes only after three packets, so it strikes a running stream and not the
        // activation.
        const auto streamFails = [](HRESULT hr) {
            SimLoopbackScript script;
            script.failAfterPackets = 3;
            script.streamFailure = hr;
            return script;
        };
        SimLoopbackScript never;
        never.completion = SimLoopbackScript::Completion::Never;
        SimLoopbackScript refused;
        refused.activationResult = E_ACCESSDENIED;
        SimLoopbackScript callFails;
        callFails.callResult = E_OUTOFMEMORY;
        // At 9 s the answer still arrives within the 10 s the capture waits, so its own error is
        // reported. The 12 s of tooLate lie beyond that and end as a timeout.
        SimLoopbackScript lateRefusal;
        lateRefusal.completion = SimLoopbackScript::Completion::Late;
        lateRefusal.lateMs = 9000;
        lateRefusal.activationResult = E_ACCESSDENIED;
        SimLoopbackScript tooLate; // completes into the shared record after the capture gave up
        tooLate.completion = SimLoopbackScript::Completion::Late;
        tooLate.lateMs = 12000;

        // A target process that is missing or replaced finishes in state 5, while activation and
        // stream failures finish in state 4.
        QTest::newRow("target pid missing") << 2 << SimLoopbackScript{} << 5 << 0x80070057u << false << qint64(0);
        QTest::newRow("process replaced") << 3 << SimLoopbackScript{} << 5 << 0u << false << qint64(0);
        // 0x800705B4 is ERROR_TIMEOUT as an HRESULT. The 10000 ms are virtual and a lower bound,
        // so the row shows that the capture did not give up early.
        QTest::newRow("activation never completes") << 0 << never << 4 << 0x800705B4u << false << qint64(10000);
        QTest::newRow("activation completes too late") << 0 << tooLate << 4 << 0x800705B4u << false << qint64(10000);
        QTest::newRow("activation refused") << 0 << refused << 4 << 0x80070005u << false << qint64(0);
        QTest::newRow("late refusal") << 0 << lateRefusal << 4 << 0x80070005u << false << qint64(9000);
        QTest::newRow("activation call fails") << 0 << callFails << 4 << 0x8007000Eu << false << qint64(0);
        // Kind 4 targets an endpoint id that the graph was never given; 0x80070490 is
        // ERROR_NOT_FOUND as an HRESULT.
        QTest::newRow("unknown endpoint") << 4 << SimLoopbackScript{} << 4 << 0x80070490u << false << qint64(0);
        // A restart is wanted only for an endpoint capture that loses its device or audio service.
        // The same capture with E_FAIL, and a process capture with the same invalidation, must
        // both report false.
        QTest::newRow("endpoint invalidated") << 1 << streamFails(AUDCLNT_E_DEVICE_INVALIDATED) << 4 << 0x88890004u << true << qint64(0);
        QTest::newRow("endpoint in use") << 1 << streamFails(AUDCLNT_E_DEVICE_IN_USE) << 4 << 0x8889000Au << true << qint64(0);
        QTest::newRow("service not running") << 1 << streamFails(AUDCLNT_E_SERVICE_NOT_RUNNING) << 4 << 0x88890010u << true << qint64(0);
        QTest::newRow("endpoint other failure") << 1 << streamFails(E_FAIL) << 4 << 0x80004005u << false << qint64(0);
        QTest::newRow("process stream invalidated") << 0 << streamFails(AUDCLNT_E_DEVICE_INVALIDATED) << 4 << 0x88890004u << false << qint64(0);
    }
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(SimLoopbackScript, script);
        QFETCH(int, state);
        QFETCH(quint32, hresult);
        QFETCH(bool, restart);
        QFETCH(qint64, minimumMs);
        Machine machine(VirtualServices::Stepping::Automatic);
        // Set before the start, because activation already follows the script.
        machine.graph.setScript(script);
        Players players;
        QVERIFY(players.start(*installedHostSystem().processes));
        machine.graph.play({players.b, kSpeakers, 880.0, 0.25f});

        LoopbackCapture::Target target = kind == 1 ? endpointTarget(kSpeakers)
                                       : kind == 4 ? endpointTarget(u"{0.0.0.00000000}.{gone}")
                                                   : processTarget(players.b, false);
        if (kind == 2) {
            target.processId = 0x3FFFFFF0; // above any pid the kernel hands out
        } else if (kind == 3) {
            std::unique_ptr<OpenedProcess> opened = installedHostSystem().processes->open(players.b);
            std::uint64_t created = 0;
            QVERIFY(opened && opened->creationTime(created));
            // The pid is alive, but the creation time is off by one, as if the pid had been reused
            // by another process. The capture must not take it for its target.
            target.creationTime = created + 1;
        }
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        // Read before start(), so that the difference below covers the whole wait for activation.
        const quint64 startedMs = machine.services.clock().tickCount64();
        QVERIFY(capture.start(target, &Recording::sink, &recording));
        QVERIFY(waitForState(capture, {LoopbackCapture::SinkRefused, LoopbackCapture::Failed, LoopbackCapture::Ended}));
        // Outcome, error and restart flag are read before stop(), which replaces the state with
        // Stopped.
        QCOMPARE(capture.state(), state);
        QCOMPARE(quint32(capture.lastHresult()), hresult);
        QCOMPARE(capture.needsRestart(), restart);
        QVERIFY(machine.services.clock().tickCount64() - startedMs >= quint64(minimumMs));
        capture.stop();
        QCOMPARE(capture.state(), LoopbackCapture::Stopped);
    }

    void playerExitEndsTheCapture()
    {
        Machine machine(VirtualServices::Stepping::Automatic);
        Players players;
        QVERIFY(players.start(*installedHostSystem().processes));
        machine.graph.play({players.b, kSpeakers, 880.0, 0.25f});
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        QVERIFY(capture.start(processTarget(players.b, false), &Recording::sink, &recording));
        // Killing B earlier would test the start with a missing pid, which the failures table
        // covers. Here a running stream must notice the exit.
        QVERIFY(waitForState(capture, {LoopbackCapture::Capturing}));
        ::kill(pid_t(players.b), SIGKILL);
        QVERIFY(waitForState(capture, {LoopbackCapture::Ended}));
        // The end of the target is a normal finish, not an error.
        QCOMPARE(capture.lastHresult(), 0);
    }

    void pollingBacksOffWhileNothingPlays()
    {
        Machine machine(VirtualServices::Stepping::Manual);
        // Taken before the start, so the first interval measures the wait from the start to the
        // first poll.
        const quint64 startTick = machine.services.clock().tickCount64();
        Recording recording;
        LoopbackCapture capture(machine.services);
        QVERIFY(capture.start(processTarget(std::uint32_t(::getpid()), false), &Recording::sink, &recording));
        QVERIFY(machine.services.settle());
        // Ends exactly on the tenth poll: 4 * 15 + 30 + 60 + 120 + 240 + 250 + 250 = 1010. The
        // step after 240 would be 480 and is cut to 250.
        QVERIFY(machine.services.advance(std::chrono::milliseconds(1010)));
        std::vector<quint64> intervals;
        quint64 previous = startTick;
        for (quint64 tick : machine.graph.packetQueryTicks()) {
            intervals.push_back(tick - previous);
            previous = tick;
        }
        // 15 ms polls; the fourth empty one and each after it double the wait, up to 250 ms.
        QCOMPARE(intervals, (std::vector<quint64>{15, 15, 15, 15, 30, 60, 120, 240, 250, 250}));
        // An empty poll must not reach the sink, not even with a count of zero.
        QVERIFY(recording.chunks.empty());
    }

    void ingressGuard_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QString>("preference"); // the player's multimedia preference
        QTest::addColumn<bool>("policy");
        QTest::addColumn<int>("state");
        QTest::addColumn<quint32>("hresult");
        QTest::addColumn<QString>("failure");
        const QString headset = QString::fromStdU16String(kHeadset);
        // State 2 is Capturing. The other rows stay in state 1, which is not a final state: the
        // capture keeps the reason and has not ended.
        QTest::newRow("route confirmed") << true << QString() << true << 2 << 0u << QString();
        QTest::newRow("preference elsewhere") << true << headset << true << 1 << 0x80070005u << QStringLiteral("external-preference");
        QTest::newRow("no active session") << false << QString() << true << 1 << 0x800704D5u << QStringLiteral("no-active-sessions");
        QTest::newRow("no policy") << true << QString() << false << 1 << 0x80004005u << QStringLiteral("policy-unavailable");
    }
    void ingressGuard()
    {
        QFETCH(bool, playing);
        QFETCH(QString, preference);
        QFETCH(bool, policy);
        QFETCH(int, state);
        QFETCH(quint32, hresult);
        QFETCH(QString, failure);
        TakenOverMachine machine(playing);
        // Set before the capture starts, so that its first look at the route already sees it.
        machine.store.setPreference(kPlayerPid, 1, preference.toStdU16String());
        if (!policy)
            machine.withoutPolicy();
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        // With Manual stepping the state can be compared directly afterwards, with no need for
        // waitForState.
        QVERIFY(machine.startAndRunOneSecond(capture, recording));
        QCOMPARE(capture.state(), state);
        QCOMPARE(quint32(capture.lastHresult()), hresult);
        QCOMPARE(QString::fromLatin1(capture.lastIngressFailure()), failure);
        // Zero in every row: a confirmed route rejects nothing, and without a stream there are no
        // frames to reject.
        QCOMPARE(capture.ingressRejectedFrames(), 0u);
        // An unconfirmed route opens no stream at all.
        QCOMPARE(machine.graph.packetQueryTicks().empty(), state != LoopbackCapture::Capturing);
        QCOMPARE(recording.chunks.empty(), state != LoopbackCapture::Capturing);
        capture.stop();
        QCOMPARE(capture.state(), LoopbackCapture::Stopped);
    }

    void routeMovingAwayRejectsFrames()
    {
        TakenOverMachine machine(true);
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        QVERIFY(machine.startAndRunOneSecond(capture, recording));
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        // Takes the lock because the capture is still running whenever this is called.
        const auto delivered = [&recording] {
            std::lock_guard lock(recording.mutex);
            return recording.frames.size() / 2;
        };
        QVERIFY(delivered() > 0);

        // Role 0 here, role 1 in ingressGuard: a preference for another endpoint in either role
        // makes the route count as moved.
        machine.store.setPreference(kPlayerPid, 0, kHeadset);
        QVERIFY(machine.services.advance(std::chrono::milliseconds(300))); // the next probe sees it
        // The baseline is taken after the 300 ms, since frames that arrive before the probe
        // notices the change may still be delivered.
        const std::size_t beforeRejection = delivered();
        QVERIFY(machine.services.advance(std::chrono::seconds(1)));
        // The capture falls back to Starting and does not fail, so it can recover without a new
        // start().
        QCOMPARE(capture.state(), LoopbackCapture::Starting);
        QCOMPARE(quint32(capture.lastHresult()), 0x80070005u);
        QCOMPARE(delivered(), beforeRejection);
        // One second is 48000 frames; 960 of them (20 ms) are allowed for packets that straddle
        // the ends of the interval, so at least 47040 must have been counted as rejected.
        QVERIFY(capture.ingressRejectedFrames() >= 48000 - 2 * 480); // the stream stays open

        machine.store.setPreference(kPlayerPid, 0, u"");
        QVERIFY(machine.services.advance(std::chrono::milliseconds(300)));
        // Again read after the probe. From here on the count must stand still, though it is not
        // reset by the recovery.
        const std::uint64_t rejected = capture.ingressRejectedFrames();
        QVERIFY(machine.services.advance(std::chrono::seconds(1)));
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        QCOMPARE(capture.lastHresult(), 0);
        QCOMPARE(capture.ingressRejectedFrames(), rejected);
        QVERIFY(delivered() >= beforeRejection + 48000 - 2 * 480);
        // The HRESULT clears as soon as the route is confirmed again, but the reason stays
        // readable.
        QCOMPARE(capture.lastIngressFailure(), "external-preference"); // kept until the next start
        // Starting again without a stop() is allowed, and it is the new start that clears both the
        // reason and the count.
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QCOMPARE(capture.lastIngressFailure(), "");
        QCOMPARE(capture.ingressRejectedFrames(), 0u);
    }

    void silentPacketIsDeliveredAsZeroChunks()
    {
        Machine machine(VirtualServices::Stepping::Automatic);
        SimLoopbackScript script;
        // Larger than one chunk, so that the packet has to be split.
        script.packetFrames = 1500;
        script.silentPackets = true;
        machine.graph.setScript(script);
        // A tone is playing, so the zeros must come from the packet's silent flag and not from an
        // idle graph.
        machine.graph.play({std::uint32_t(::getpid()), kSpeakers, 440.0, 0.25f});
        Recording recording;
        recording.limit = 1500;
        LoopbackCapture capture(machine.services);
        QVERIFY(capture.start(endpointTarget(kSpeakers), &Recording::sink, &recording));
        QVERIFY(waitForState(capture, {LoopbackCapture::SinkRefused}));
        // Chunks hold at most 1024 frames: 1500 = 1024 + 476. The limit of 1500 is met only by the
        // second one, so the sink refuses after the whole packet.
        QCOMPARE(recording.chunks, (std::vector<std::uint64_t>{1024, 476}));
        QVERIFY(recording.onlyZeros);
    }

    void nullSinkStopsTheRunningCapture()
    {
        Machine machine(VirtualServices::Stepping::Automatic);
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        QVERIFY(capture.start(endpointTarget(kSpeakers), &Recording::sink, &recording));
        QVERIFY(waitForState(capture, {LoopbackCapture::Capturing}));
        // The call is refused, yet it still stops the capture that was running; a caller cannot
        // use it as a harmless probe.
        QVERIFY(!capture.start(endpointTarget(kSpeakers), nullptr, nullptr));
        QCOMPARE(capture.state(), LoopbackCapture::Stopped);
        QVERIFY(!capture.routesToEndpoint(kHeadset));
    }

    void endpointCaptureRoutes_data()
    {
        QTest::addColumn<QString>("endpoint");
        // The expected answer of routesToEndpoint(): true when playing to that endpoint would not
        // feed the running capture.
        QTest::addColumn<bool>("free");
        QTest::newRow("the captured endpoint") << QString::fromStdU16String(kSpeakers) << false;
        // Endpoint ids are compared without regard to case; otherwise the captured endpoint would
        // pass as a different one.
        QTest::newRow("the captured endpoint in other case") << QStringLiteral("{0.0.0.00000000}.{SPEAKERS}") << false;
        QTest::newRow("another endpoint") << QString::fromStdU16String(kHeadset) << true;
        // 256 characters are the longest id accepted and 257 are refused. Ids that are malformed
        // get false as well, so an unusable id is never reported as free.
        QTest::newRow("longest id") << QString(256, QLatin1Char('x')) << true;
        QTest::newRow("too long") << QString(257, QLatin1Char('x')) << false;
        QTest::newRow("with a space") << QStringLiteral("{0.0.0} x") << false;
        QTest::newRow("non-ASCII") << QStringLiteral("{0.0.0}.\u00e9") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void endpointCaptureRoutes()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, free);
        Machine machine(VirtualServices::Stepping::Manual);
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        // Before a capture runs, and again after stop(), the answer is false even for an endpoint
        // that would be free.
        QVERIFY(!capture.routesToEndpoint(kHeadset)); // not capturing yet
        QVERIFY(capture.start(endpointTarget(kSpeakers), &Recording::sink, &recording));
        QVERIFY(machine.services.settle());
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        QCOMPARE(capture.routesToEndpoint(endpoint.toStdU16String()), free);
        capture.stop();
        QVERIFY(!capture.routesToEndpoint(kHeadset));
    }

    void watchEvidenceGoesStale()
    {
        Machine machine(VirtualServices::Stepping::Manual);
        const std::uint32_t engine = std::uint32_t(::getpid());
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services);
        QVERIFY(capture.start(processTarget(engine, false), &Recording::sink, &recording));
        QVERIFY(machine.services.settle());
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);

        // The keys list the endpoints found free. For a process capture the answer rests on this
        // published evidence, while an endpoint capture only compares ids.
        const std::uint64_t keys[] = {endpointRouteKey(kHeadset)};
        capture.setRouteEndpoint(kHeadset);
        // The last argument says whether a session was matched. It is false here, so the headset
        // counts only because it was also set as the route endpoint.
        capture.evidence()->publish(0, machine.services.clock().tickCount64(), keys, 1, false);
        QVERIFY(capture.routesToEndpoint(kHeadset));
        QVERIFY(!capture.routesToEndpoint(kSpeakers)); // not among the free keys
        capture.setRouteEndpoint({});
        QVERIFY(!capture.routesToEndpoint(kHeadset)); // neither the route endpoint nor a matched session
        // With a matched session the key alone is enough, and no route endpoint is needed.
        capture.evidence()->publish(0, machine.services.clock().tickCount64(), keys, 1, true);
        QVERIFY(capture.routesToEndpoint(kHeadset));

        // Evidence is valid up to and including an age of 1000 ms; one more millisecond makes it
        // stale.
        QVERIFY(machine.services.advance(std::chrono::milliseconds(1000)));
        QVERIFY(capture.routesToEndpoint(kHeadset));
        QVERIFY(machine.services.advance(std::chrono::milliseconds(1)));
        QVERIFY(!capture.routesToEndpoint(kHeadset));

        // Fresh evidence restores the answer without a restart, and it gives stop() something to
        // clear.
        capture.evidence()->publish(0, machine.services.clock().tickCount64(), keys, 1, true);
        QVERIFY(capture.routesToEndpoint(kHeadset));
        capture.stop();
        // Stopping wipes the evidence, so a later capture cannot answer from what an earlier one
        // saw. Time 0 stands for no evidence.
        QCOMPARE(capture.evidence()->keyCount.load(), 0u);
        QCOMPARE(capture.evidence()->evidenceTime.load(), 0u);
    }

    void processSelection()
    {
        Machine machine(VirtualServices::Stepping::Manual);
        // The capture's activation never completes, so the first revision stays unapplied however
        // soon the capture's thread runs.
        SimLoopbackScript never;
        never.completion = SimLoopbackScript::Completion::Never;
        machine.graph.setScript(never);
        LoopbackCapture capture(machine.services);
        QCOMPARE(*capture.processSelection(), std::vector<std::uint32_t>{});
        // With no system capture there is nothing to wait for, so revision 0 counts as ready.
        QCOMPARE(capture.systemSelectionRevision(), 0u); // no system capture runs
        QVERIFY(capture.systemSelectionReady());

        LoopbackCapture::Target system = processTarget(std::uint32_t(::getpid()), true);
        system.systemPlan = true;
        Recording recording;
        recording.limit = ~std::uint64_t(0);
        QVERIFY(capture.start(system, &Recording::sink, &recording));
        // The start itself publishes revision 1. It is not ready until the capture has applied it,
        // which the script prevents.
        QCOMPARE(capture.systemSelectionRevision(), 1u);
        QVERIFY(!capture.systemSelectionReady());

        // Neither 1 nor 2 is kept, so the list stays empty, equals the current one, and brings no
        // new revision.
        capture.setProcessSelection({1, 2});
        QCOMPARE(*capture.processSelection(), std::vector<std::uint32_t>{});
        QCOMPARE(capture.systemSelectionRevision(), 1u);
        // Sorted, with the duplicate 9 and the low values 0 and 3 dropped, this becomes {7, 9}.
        // The list differs from the empty one, so the revision rises to 2.
        capture.setProcessSelection({3, 9, 7, 9, 0});
        QCOMPARE(*capture.processSelection(), (std::vector<std::uint32_t>{7, 9}));
        QCOMPARE(capture.systemSelectionRevision(), 2u);
        const auto published = capture.processSelection();
        capture.setProcessSelection({9, 7});
        // Compares the returned handles and not the lists behind them, so even an equal copy would
        // fail. {9, 7} is the same selection once sorted.
        QCOMPARE(capture.processSelection(), published); // equal list: nothing published
        QCOMPARE(capture.systemSelectionRevision(), 2u);
        capture.stop();
        QCOMPARE(*capture.processSelection(), (std::vector<std::uint32_t>{7, 9})); // survives a stop
    }
};

} // namespace test_loopback_capture

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_loopback_capture::TestLoopbackCapture)
#include "test_loopback_capture.moc"
