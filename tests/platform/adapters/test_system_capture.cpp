// The system capture end to end on a simulated machine and the virtual clock: its modes (one inner
// capture, or a plan of parts with or without the route filter), the selection handshake, the
// 64-tree limit, silence from an empty plan, and a stalled pump dropping what it missed.

#include "platform/adapters/loopback_capture.h"
#include "platform/adapters/original_route_watch.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/installed_host_system.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <mutex>

// The data columns std::vector<double> and std::vector<std::uint32_t> need no declaration here: Qt
// declares a std::vector of a built-in type itself (and the loopback test, compiled with this one,
// declares the first).

namespace test_system_capture {

using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

// The id ties together the sessions, the render graph, the capture target and the route
// preferences, so each place must use the same string.
const std::u16string kSpeakers = u"{0.0.0.00000000}.{speakers}";
const std::u16string kHeadset = u"{0.0.0.00000000}.{headset}";
// Creation times in the machine are 1000 + pid, so the engine's is 1051 both in describe() and in
// target().
constexpr std::uint32_t kEngine = 51;
constexpr std::uint32_t kPlayer = 100;
constexpr std::uint32_t kOther = 200;

// One process that plays a tone. With frequency 0.0 it is listed and has a session but contributes
// no sound.
struct Player {
    std::uint32_t pid;
    std::uint32_t parent;
    std::u16string endpoint;
    double frequency;
};

// The engine (51 under the product's 50) plays 1000 Hz to the speakers; the player (100) and its
// helper (101) 440 and 660 Hz to the speakers, another application (200) 880 Hz to the headset.
// Each playing process has an active session where it plays.
struct Machine {
    // Automatic stepping suits tests that wait for a result; with Manual the test moves the
    // virtual time itself through advance() and can place a change at an exact moment.
    explicit Machine(std::vector<Player> players = defaultPlayers(),
                     VirtualServices::Stepping stepping = VirtualServices::Stepping::Automatic)
        : services(stepping, 5 * kNanosecondsPerSecond)
        , facts(describe(players))
        , graph(services, *facts.hostSystem().processes)
        , watches(services)
        , installed(system())
    {
        graph.setEndpoints({kSpeakers, kHeadset});
        // An amplitude of 0.125 is 20·log10(0.125), about -18.06 dBFS. The threshold of -19 dB
        // used by the tests thus allows a loss of less than 1 dB.
        for (const Player &player : players)
            graph.play({player.pid, player.endpoint, player.frequency, 0.125f});
    }
    static std::vector<Player> defaultPlayers()
    {
        // Four distinct tones, so that a frequency in the recording tells which process was heard.
        // 101 is a child of 100, which shows whether a whole tree is treated alike.
        return {{kEngine, 50, kSpeakers, 1000.0},
                {kPlayer, 4, kSpeakers, 440.0},
                {kPlayer + 1, kPlayer, kSpeakers, 660.0},
                {kOther, 4, kHeadset, 880.0}};
    }
    // Static because the constructor calls it to initialise a member, before the machine is
    // complete.
    static SimPlatformDescription describe(const std::vector<Player> &players)
    {
        SimPlatformDescription machine;
        machine.currentPid = kEngine;
        // The engine's parent carries a product name and time 50, older than any player (1000 +
        // pid), so it holds as a real parent.
        machine.processes = {{50, 4, u"Zolv", u"/opt/zolv/Zolv", 50}};
        SimEndpoint speakers;
        speakers.id = kSpeakers;
        SimEndpoint headset;
        headset.id = kHeadset;
        for (const Player &player : players) {
            // Player 100 becomes app100 with image /opt/apps/app100 and time 1100; its helper 101
            // gets 1101 and is therefore newer than its parent, as a child must be.
            const std::u16string name = player.pid == kEngine ? u"ZolvEngine" : u"app" + QString::number(player.pid).toStdU16String();
            machine.processes.push_back({player.pid, player.parent, name, u"/opt/apps/" + name, 1000 + player.pid});
            // Whatever does not play to the speakers is given its session on the headset.
            SimEndpoint &endpoint = player.endpoint == kSpeakers ? speakers : headset;
            endpoint.facts.sessions.push_back({player.pid, 1, false, u"session-" + name, 0});
        }
        // The speakers stay at index 0; trackChangeReplacesThePart reads their sessions by that
        // index.
        machine.endpoints = {speakers, headset};
        return machine;
    }
    HostSystem system() { return zolv::testing::withLoopbackAndPolicy(facts, &graph, &policy); }
    // By default a capture of the system without the engine's tree on no particular endpoint.
    // Naming an endpoint limits it to what is routed there, and held asks for that endpoint's own
    // loopback.
    LoopbackCapture::Target target(const std::u16string &endpoint = {}, bool held = false) const
    {
        LoopbackCapture::Target target;
        target.processCapture = true;
        target.excludeProcessTree = true;
        // Pid, image path and creation time must agree with the engine's entry in describe(), as
        // together they identify the process.
        target.processId = kEngine;
        target.imagePath = u"/opt/apps/ZolvEngine";
        target.creationTime = 1000 + kEngine;
        target.systemPlan = true;
        target.endpointId = endpoint;
        target.routeHeld = held;
        return target;
    }

    // Members are built in this order, whatever the initialiser list says. The graph uses the
    // services and facts, and system() takes the addresses of graph and policy.
    VirtualServices services;
    SimPlatformFacts facts;
    SimRenderGraph graph;
    SimApplicationDefaults policy;
    OriginalRouteWatchRegistry watches;
    // Last on purpose: it is built from the members above and is the first to be destroyed, before
    // anything it points to.
    zolv::testing::InstalledHostSystem installed;
};

// Keeps every block and the virtual time it arrived at, then refuses after `limit` frames.
struct Recording {
    // Must be set before the capture starts, since the first block already reads the clock through
    // it.
    Services *services = nullptr;
    // Guards frames, chunks and arrivals, which the capture fills while a test may read them. The
    // limit and stall settings are set before the start and only read afterwards.
    std::mutex mutex;
    // Interleaved stereo, two floats per frame, hence the factors of 2 wherever frames are
    // counted.
    std::vector<float> frames;
    std::vector<std::uint64_t> chunks;
    std::vector<qint64> arrivals; // ns
    // In frames: 48000 is one second at 48 kHz. The largest value means that the sink does not
    // refuse and the test ends the capture itself.
    std::uint64_t limit = 48000;
    std::size_t stallAtCall = 0; // 1-based; 0: never
    qint64 stallMs = 0;

    // A plain callback that finds its object through the user pointer. Returning false refuses
    // further data, which the capture reports as SinkRefused.
    static bool sink(void *user, const float *data, std::uint64_t count, std::int64_t)
    {
        auto &self = *static_cast<Recording *>(user);
        std::size_t calls = 0;
        {
            std::lock_guard lock(self.mutex);
            self.chunks.push_back(count);
            // Virtual time counted from counter value 0. It is taken before a possible stall, so
            // it marks when the block came and not when the sink was done with it.
            self.arrivals.push_back(qpcNanosecondsBetween(self.services->clock(), 0, self.services->clock().qpc()));
            self.frames.insert(self.frames.end(), data, data + count * 2);
            calls = self.chunks.size();
        }
        // Sleeps on the virtual clock and outside the lock, so that readers of the recording are
        // not blocked meanwhile. The call number was copied under the lock for this.
        if (calls == self.stallAtCall)
            self.services->clock().sleepFor(std::chrono::milliseconds(self.stallMs));
        std::lock_guard lock(self.mutex);
        // The block that reaches the limit is kept whole, so the recording holds at least limit
        // frames when the capture ends.
        return self.frames.size() / 2 < self.limit;
    }
    // Needs at least count recorded frames; with fewer, the start would lie before the beginning
    // of the vector.
    std::vector<float> lastFrames(std::size_t count)
    {
        std::lock_guard lock(mutex);
        return std::vector<float>(frames.end() - std::ptrdiff_t(count * 2), frames.end());
    }
};

// Counts real time, not virtual: a guard of 60 s against a capture that does not get there. The
// caller checks the result, so running out of time fails the test.
bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
        if (done())
            return true;
        QThread::msleep(2);
    }
    return false;
}

// A failure counts as an end too, so a wait stops early and the following check of the state shows
// what happened. Stopped is absent, as it follows a stop() by the test itself.
bool ended(const LoopbackCapture &capture)
{
    const std::int32_t state = capture.state();
    return state == LoopbackCapture::SinkRefused || state == LoopbackCapture::Failed || state == LoopbackCapture::Ended;
}

} // namespace

// Each test declares machine, recording and capture in that order, so the capture goes first and
// its sink does not outlive the recording it writes to.
class TestSystemCapture : public QObject
{
    Q_OBJECT

private slots:
    void modes_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("held");
        QTest::addColumn<std::vector<std::uint32_t>>("exclusions");
        QTest::addColumn<std::vector<double>>("present");
        QTest::addColumn<std::vector<double>>("absent");
        const QString speakers = QString::fromStdU16String(kSpeakers);
        // Without endpoint or exclusions both endpoints are heard, and only the engine's 1000 Hz
        // is missing.
        QTest::newRow("one inner capture without the engine's tree")
            << QString() << false << std::vector<std::uint32_t>{} << std::vector<double>{440, 660, 880}
            << std::vector<double>{1000};
        // The endpoint's loopback carries whatever plays there, so here the engine's own 1000 Hz
        // is heard too, while 880 Hz on the headset is not.
        QTest::newRow("held route: the held endpoint's loopback")
            << speakers << true << std::vector<std::uint32_t>{} << std::vector<double>{440, 660, 1000}
            << std::vector<double>{880};
        // Excluding 100 also removes the 660 Hz of its child 101; what remains is 880 Hz from 200.
        QTest::newRow("plan leaving out an excluded application")
            << QString() << false << std::vector<std::uint32_t>{kPlayer} << std::vector<double>{880}
            << std::vector<double>{440, 660, 1000};
        // Same endpoint as the held row, but built from trees: 440 and 660 Hz remain, and the
        // engine is left out again.
        QTest::newRow("plan of the trees routed to the endpoint")
            << speakers << false << std::vector<std::uint32_t>{} << std::vector<double>{440, 660}
            << std::vector<double>{880, 1000};
        // An exclusion cannot be taken out of a finished endpoint mix, so trees are captured even
        // with the route held. On the speakers only the player's tree and the engine play, and
        // both are left out: nothing is heard.
        QTest::newRow("held route with an exclusion")
            << speakers << true << std::vector<std::uint32_t>{kPlayer} << std::vector<double>{}
            << std::vector<double>{440, 660, 880, 1000};
        // Naming 101 drops the 440 Hz of its parent as well, so an exclusion works upwards in the
        // tree too.
        QTest::newRow("excluding the child keeps no part of its tree")
            << QString() << false << std::vector<std::uint32_t>{kPlayer + 1} << std::vector<double>{880}
            << std::vector<double>{440, 660, 1000};
    }
    void modes()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, held);
        QFETCH(std::vector<std::uint32_t>, exclusions);
        QFETCH(std::vector<double>, present);
        QFETCH(std::vector<double>, absent);
        Machine machine;
        Recording recording;
        recording.services = &machine.services;
        // 1.5 s in all, of which the last 24000 frames (0.5 s) are judged, so that the start-up
        // does not count.
        recording.limit = 72000;
        LoopbackCapture capture(machine.services, &machine.watches);
        // Set before the start, so that the first mode is already chosen with these exclusions.
        capture.setProcessSelection(exclusions);
        QVERIFY(capture.start(machine.target(endpoint.toStdU16String(), held), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return ended(capture); }));
        // The capture must have run until the recording had enough; Failed or Ended would also
        // have finished the wait.
        QCOMPARE(capture.state(), LoopbackCapture::SinkRefused);
        QVERIFY(capture.systemSelectionReady());
        const std::vector<float> window = recording.lastFrames(24000);
        for (double frequency : present)
            QVERIFY2(zolv::testing::hannGoertzelDbfs(window, frequency) > -19.0, qPrintable(QString::number(frequency)));
        // A tone at -18 dB must be down by some 62 dB, so mere attenuation does not pass for
        // absence.
        for (double frequency : absent)
            QVERIFY2(zolv::testing::hannGoertzelDbfs(window, frequency) < -80.0, qPrintable(QString::number(frequency)));
    }

    void emptyPlanDeliversSilenceEvery5Ms()
    {
        Machine machine;
        Recording recording;
        recording.services = &machine.services;
        // 200 blocks of 240 frames. One block is 240 / 48000 s = 5 ms, so this is one second of
        // silence.
        recording.limit = 240 * 200;
        LoopbackCapture capture(machine.services, &machine.watches);
        // Excluding 100 covers its child 101 as well, and the engine is left out anyway, so no
        // tree remains to capture.
        capture.setProcessSelection({kPlayer, kOther});
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return ended(capture); }));
        QCOMPARE(capture.state(), LoopbackCapture::SinkRefused);
        std::lock_guard lock(recording.mutex);
        QVERIFY(std::all_of(recording.chunks.begin(), recording.chunks.end(), [](std::uint64_t n) { return n == 240; }));
        QVERIFY(std::all_of(recording.frames.begin(), recording.frames.end(), [](float sample) { return sample == 0.0f; }));
        // Compared exactly, which the virtual clock makes possible: each gap is 5 000 000 ns.
        // Starts at 1, as the first block has no predecessor.
        for (std::size_t i = 1; i < recording.arrivals.size(); ++i)
            QCOMPARE(recording.arrivals[i] - recording.arrivals[i - 1], qint64(5000000));
    }

    void selectionChangeRebuildsTheMode()
    {
        Machine machine;
        Recording recording;
        recording.services = &machine.services;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services, &machine.watches);
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return capture.state() == LoopbackCapture::Capturing; }));
        QCOMPARE(capture.systemSelectionRevision(), 1u);
        QVERIFY(capture.systemSelectionReady());

        // The revision rises at once, while readiness drops until the running capture has taken up
        // the new selection. A caller can thus tell a requested selection from an effective one.
        capture.setProcessSelection({kPlayer});
        QCOMPARE(capture.systemSelectionRevision(), 2u);
        QVERIFY(!capture.systemSelectionReady());
        QVERIFY(waitFor([&] { return capture.systemSelectionReady(); }));
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        // Position in the recording at which the new selection was ready. One more second is
        // recorded from there and only its last half judged, so no sound from before the change
        // gets in.
        std::size_t readyAt = 0;
        {
            std::lock_guard lock(recording.mutex);
            readyAt = recording.frames.size() / 2;
        }
        QVERIFY(waitFor([&] {
            // Locked in each round, because the sink keeps appending while the test polls.
            std::lock_guard lock(recording.mutex);
            return recording.frames.size() / 2 >= readyAt + 48000;
        }));
        capture.stop();
        QCOMPARE(capture.state(), LoopbackCapture::Stopped);
        const std::vector<float> window = recording.lastFrames(24000);
        QVERIFY(zolv::testing::hannGoertzelDbfs(window, 880.0) > -19.0);
        QVERIFY(zolv::testing::hannGoertzelDbfs(window, 440.0) < -80.0);
        // The selection survives the stop.
        QCOMPARE(*capture.processSelection(), std::vector<std::uint32_t>{kPlayer});
    }

    void skewedPartClockIsSteered_data()
    {
        QTest::addColumn<double>("skew");
        QTest::newRow("part clock 0.15 % fast") << 0.0015;
        QTest::newRow("part clock 0.02 % slow") << -0.0002;
    }
    void skewedPartClockIsSteered()
    {
        QFETCH(double, skew);
        Machine machine;
        SimLoopbackScript script;
        script.clockSkew = skew;
        // Set before the capture starts, so that the part runs with the skewed clock from its
        // first frame.
        machine.graph.setScript(script);
        Recording recording;
        recording.services = &machine.services;
        // 60 s, long enough for a small error to add up: 0.15 % makes 90 ms or 4320 frames, and
        // 0.02 % makes 12 ms or 576 frames.
        recording.limit = 48000 * 60;
        LoopbackCapture capture(machine.services, &machine.watches);
        // Leaving out 200 forces a plan of parts, with the player's tree as its only part; without
        // an exclusion there would be one inner capture.
        capture.setProcessSelection({kOther});
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return ended(capture); }));
        QCOMPARE(capture.state(), LoopbackCapture::SinkRefused);
        // Unsteered, the ring would overflow (and skip) or run dry (and fall silent) within 20 s;
        // steered, every 100 ms after the first second carries the tone at its full level, moved
        // in pitch by the part clock's rate.
        std::lock_guard lock(recording.mutex);
        // At 0.0015 this is 440.66 Hz, at -0.0002 it is 439.912 Hz.
        const double frequency = 440.0 * (1.0 + skew);
        // Windows of 4800 frames, 100 ms each. Index 10 starts at 1 s, and index 599 ends at frame
        // 2 880 000, exactly the limit of 60 s, so the last one is still fully recorded.
        for (std::size_t window = 10; window < 600; ++window) {
            const auto first = recording.frames.begin() + std::ptrdiff_t(window * 4800 * 2);
            const double level = zolv::testing::hannGoertzelDbfs(std::vector<float>(first, first + 4800 * 2), frequency);
            QVERIFY2(level > -19.0, qPrintable(QStringLiteral("%1 dB at %2 ms").arg(level).arg(window * 100)));
        }
        // Over the last 10 s (0.1 Hz resolution) the tone sits at the steered pitch, clearly above
        // what is left at 440 Hz: an unsteered reader would play it at 440 Hz between skips. The
        // steering lets the pitch wander by a few hundredths of a hertz, which a 0.02 % offset does
        // not leave room for in an absolute level at the exact pitch.
        const std::vector<float> last(recording.frames.end() - 480000 * 2, recording.frames.end());
        const double steered = zolv::testing::hannGoertzelDbfs(last, frequency);
        const double unsteered = zolv::testing::hannGoertzelDbfs(last, 440.0);
        QVERIFY2(steered > -21.0 && steered - unsteered > 6.0,
                 qPrintable(QStringLiteral("%1 dB at the steered pitch, %2 dB at 440 Hz").arg(steered).arg(unsteered)));
    }

    // With a route filter, a tree whose preference moves it off the endpoint falls silent within one
    // plan pass, and is heard again once it comes back.
    void routeFilterFollowsTheRoute()
    {
        // Stepped by hand, because the test has to know how much virtual time lies between the
        // change of route and the recording it judges.
        Machine machine(Machine::defaultPlayers(), VirtualServices::Stepping::Manual);
        Recording recording;
        recording.services = &machine.services;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services, &machine.watches);
        QVERIFY(capture.start(machine.target(kSpeakers), &Recording::sink, &recording));
        QVERIFY(machine.services.settle());
        QVERIFY(machine.services.advance(std::chrono::seconds(1)));
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);
        QVERIFY(zolv::testing::hannGoertzelDbfs(recording.lastFrames(9600), 440.0) > -19.0);

        machine.policy.setPreference(kPlayer, 1, kHeadset);
        QVERIFY(machine.services.advance(std::chrono::milliseconds(255))); // one pass and one block
        // 200 ms are the 9600 frames judged next, so the window begins after the 255 ms allowed
        // for the change and holds nothing from before it.
        QVERIFY(machine.services.advance(std::chrono::milliseconds(200)));
        QVERIFY(zolv::testing::hannGoertzelDbfs(recording.lastFrames(9600), 440.0) < -80.0);

        machine.policy.setPreference(kPlayer, 1, u"");
        // Again the last 200 ms are judged, which leaves 300 ms for the next pass and the new
        // part.
        QVERIFY(machine.services.advance(std::chrono::milliseconds(500)));
        QVERIFY(zolv::testing::hannGoertzelDbfs(recording.lastFrames(9600), 440.0) > -19.0);
        capture.stop();
    }

    // A player that ends its stream and opens the next one at once (a gapless track change): its
    // part, whose capture hears only the stream it started with, is replaced at the next pass, so
    // the player falls silent for less than 300 ms; a player whose stream goes on keeps its part.
    void trackChangeReplacesThePart_data()
    {
        QTest::addColumn<bool>("trackChange");
        QTest::newRow("gapless track change") << true;
        QTest::newRow("stream goes on") << false;
    }
    void trackChangeReplacesThePart()
    {
        QFETCH(bool, trackChange);
        constexpr qint64 kChangeAfterNs = kNanosecondsPerSecond;
        constexpr std::size_t kBlockFrames = 240;
        constexpr qint64 kLongestGapMs = 300;
        // The player's process with a silent stream of its own; its tones are played below.
        Machine machine({{kEngine, 50, kSpeakers, 1000.0}, {kPlayer, 4, kSpeakers, 0.0}, {kOther, 4, kHeadset, 880.0}},
                        VirtualServices::Stepping::Manual);
        const Clock &clock = machine.services.clock();
        // An absolute time on the same scale as the arrivals. Nothing advances the manual clock
        // until the capture has started, so the advance of one second below ends exactly here.
        const qint64 changeAt = qpcNanosecondsBetween(clock, 0, clock.qpc()) + kChangeAfterNs;
        SimRenderStream first{kPlayer, kSpeakers, 440.0, 0.125f};
        // Zero leaves the stream without an end, for the row where it goes on.
        first.endsAtNs = trackChange ? changeAt : 0;
        machine.graph.play(first);
        // The speakers' sessions with the player's replaced by a single one under the given
        // instance name. The engine's session stays, and the player's pid is the same before and
        // after the change; only the instance differs.
        const auto playerSessions = [&](const char16_t *instance) {
            std::vector<SimAudioSession> sessions = machine.facts.sessionsOf(machine.facts.description().endpoints[0]);
            std::erase_if(sessions, [](const SimAudioSession &session) { return session.pid == kPlayer; });
            sessions.push_back({kPlayer, 1, false, instance, 0});
            return sessions;
        };
        QVERIFY(machine.facts.setSessions(kSpeakers, playerSessions(u"session-player-first")));

        Recording recording;
        recording.services = &machine.services;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services, &machine.watches);
        capture.setProcessSelection({kOther});
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(machine.services.settle());
        QVERIFY(machine.services.advance(std::chrono::nanoseconds(kChangeAfterNs)));
        if (trackChange) {
            SimRenderStream next{kPlayer, kSpeakers, 440.0, 0.125f};
            // Sounds from the very moment the first stream ends, so there is no gap at the source
            // and any silence measured comes from the capture.
            next.soundFromNs = changeAt;
            machine.graph.play(next);
            QVERIFY(machine.facts.setSessions(kSpeakers, playerSessions(u"session-player-next")));
        }
        // Frame at which the change took place. The virtual clock stands still here, so no block
        // is being added.
        const std::size_t changedAt = recording.frames.size() / 2;
        QVERIFY(machine.services.advance(std::chrono::seconds(2)));
        QCOMPARE(capture.state(), LoopbackCapture::Capturing);

        std::lock_guard lock(recording.mutex);
        // Silent 5 ms blocks in a row from the change on, and the player heard at the end.
        std::size_t longest = 0;
        std::size_t run = 0;
        // Steps through complete blocks only; a shorter rest at the end is left out.
        for (std::size_t at = changedAt; (at + kBlockFrames) * 2 <= recording.frames.size(); at += kBlockFrames) {
            float peak = 0.0f;
            for (std::size_t i = at * 2; i < (at + kBlockFrames) * 2; ++i)
                peak = std::max(peak, std::abs(recording.frames[i]));
            // A 5 ms block holds 2.2 periods of 440 Hz, so a sounding block peaks near 0.125, far
            // above 0.01. A single sounding block resets the run.
            run = peak < 0.01f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // Blocks to milliseconds: 20 blocks give 20 * 240 * 1000 / 48000 = 100 ms. At most 59
        // blocks pass, as 60 make exactly 300 ms.
        const qint64 longestMs = qint64(longest * kBlockFrames * 1000 / 48000);
        qInfo("longest silence after the change: %lld ms", longestMs);
        QVERIFY2(longestMs < kLongestGapMs, qPrintable(QString::number(longestMs)));
        // The final 200 ms show that the player came back and that the short gap was not followed
        // by another loss.
        const std::vector<float> end(recording.frames.end() - 9600 * 2, recording.frames.end());
        QVERIFY(zolv::testing::hannGoertzelDbfs(end, 440.0) > -25.0);
        capture.stop();
    }

    void moreThan64TreesFail()
    {
        std::vector<Player> players{{kEngine, 50, kSpeakers, 1000.0}};
        // 65 processes without children, one tree each and one more than the limit, spread over
        // both endpoints. Their streams are silent, since it is their number that counts.
        for (std::uint32_t i = 0; i < 65; ++i)
            players.push_back({300 + i, 4, i % 2 ? kSpeakers : kHeadset, 0.0});
        Machine machine(players);
        Recording recording;
        recording.services = &machine.services;
        recording.limit = ~std::uint64_t(0);
        LoopbackCapture capture(machine.services, &machine.watches);
        // No process has this pid, yet a selection that is not empty forces the plan of parts, and
        // the tree limit applies there.
        capture.setProcessSelection({9999});
        // The start itself succeeds; the excess of trees shows up later as the state Failed.
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return ended(capture); }));
        QCOMPARE(capture.state(), LoopbackCapture::Failed);
        // The cast to unsigned gives both sides of the comparison the same type.
        QCOMPARE(quint32(capture.lastHresult()), 0x8007000Eu);
    }

    void stalledPumpDropsWhatItMissed()
    {
        Machine machine;
        Recording recording;
        recording.services = &machine.services;
        recording.limit = 240 * 100;
        // The 40th call, whose arrival is at index 39 because the calls are counted from 1.
        recording.stallAtCall = 40;
        // 100 ms is the time of 20 blocks of 5 ms, enough to tell catching up from dropping.
        recording.stallMs = 100;
        LoopbackCapture capture(machine.services, &machine.watches);
        capture.setProcessSelection({kPlayer});
        QVERIFY(capture.start(machine.target(), &Recording::sink, &recording));
        QVERIFY(waitFor([&] { return ended(capture); }));
        std::lock_guard lock(recording.mutex);
        // The arrival was noted before the sink slept, so the stall ends 100 ms after it. With
        // arrival 39 at t, the next three must come at t + 100, t + 105 and t + 110 ms.
        const qint64 stallEnd = recording.arrivals[39] + 100000000;
        // One late block at once, then the 5 ms pace again: not the 20 blocks it missed.
        QCOMPARE(recording.arrivals[40], stallEnd);
        QCOMPARE(recording.arrivals[41], stallEnd + 5000000);
        QCOMPARE(recording.arrivals[42], stallEnd + 10000000);
    }
};

} // namespace test_system_capture

// Runs without a GUI; the moc output is included here because the test class is defined in this
// source file.
QTEST_GUILESS_MAIN(test_system_capture::TestSystemCapture)
#include "test_system_capture.moc"
