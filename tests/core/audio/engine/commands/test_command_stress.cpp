#include "../command_fixture.h"
#include "../fake_graph.h"
#include "../fake_session_graph.h"

#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/parameter_event.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace test_command_stress {

using namespace zolv::engine;
using namespace zolv::engine::testing;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCommands = 10000; // the sanitizers slow every round trip down tenfold
constexpr int kFullRingRounds = 300;
#else
constexpr int kCommands = 100000;
constexpr int kFullRingRounds = 2500;
#endif

std::atomic<int> liveFakeGraphs{0};

// A fake graph that counts its instances, so that a leaked or doubly freed graph shows.
std::shared_ptr<zolv::session::SessionGraph> countedGraph()
{
    auto *graph = new FakeGraph;
    graph->effectId = 9;
    graph->channelIds = {21};
    graph->limiters = 5;
    liveFakeGraphs.fetch_add(1);
    return std::shared_ptr<zolv::session::SessionGraph>(graph->graph(), [graph](zolv::session::SessionGraph *) {
        liveFakeGraphs.fetch_sub(1);
        delete graph;
    });
}

// The graph the full-ring engine has installed: every level command it applies is logged in order,
// on the engine thread, into slots reserved up front.
struct AppliedLog {
    explicit AppliedLog(std::size_t capacity) : sequences(capacity) {}

    std::vector<std::uint64_t> sequences;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> overflowed{false};

    zolv::session::SessionGraph *asGraph() { return reinterpret_cast<zolv::session::SessionGraph *>(this); }
    std::vector<std::uint64_t> applied() const
    {
        const std::size_t n = count.load(std::memory_order_acquire);
        return {sequences.begin(), sequences.begin() + std::ptrdiff_t(n)};
    }
};

const GraphCommandOperations &loggingGraphOperations()
{
    static const GraphCommandOperations operations = [] {
        GraphCommandOperations table = fakeGraphCommandOperations();
        table.updateLevels = [](zolv::session::SessionGraph &graph, const ControlCommand &command) {
            AppliedLog &log = reinterpret_cast<AppliedLog &>(graph);
            const std::size_t n = log.count.load(std::memory_order_relaxed);
            if (n == log.sequences.size()) {
                log.overflowed.store(true);
                return true;
            }
            log.sequences[n] = command.sequence;
            log.count.store(n + 1, std::memory_order_release);
            return true;
        };
        return table;
    }();
    return operations;
}

// A session-only engine on the real timer whose engine thread the control side can hold still
// (inside its command or tick hook) while it fills the ring.
struct HoldableEngine {
    HoldableEngine()
        : data(makeEngineData(&privacy, zolv::platform::host::realServices()))
    {
        static const bool isolated = [] {
            zolv::platform::host::processDiscoverySelection().beginRegressionInstall();
            zolv::platform::host::processDiscoverySelection().completeRegressionInstall();
            return true;
        }();
        Q_UNUSED(isolated);
        hooks.context = this;
        hooks.afterCommands = &HoldableEngine::holdPoint;
        hooks.tick = &HoldableEngine::holdPoint;
        data->fixtureHooks = &hooks;
        data->fixtureMode.store(1);
    }
    ~HoldableEngine() { data->stop(); }

    // Returns once the engine thread sits in a hook; false when it never got there.
    bool hold()
    {
        holdRequested.store(true);
        data->commandEvent->set(); // a batch, even an empty one, ends in the command hook
        for (int i = 0; i < 20000 && !held.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        return held.load();
    }
    void release() { holdRequested.store(false); }

    static bool holdPoint(WasapiAudio::Data &data, void *context)
    {
        auto &engine = *static_cast<HoldableEngine *>(context);
        if (!data.installedGraph)
            data.installedGraph = engine.graph; // installed on the engine thread, as a command would
        if (!engine.holdRequested.load())
            return true;
        engine.held.store(true);
        while (engine.holdRequested.load())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        engine.held.store(false);
        return true;
    }

    std::uint8_t privacy = 0;
    EngineDataPtr data;
    FixtureHooks hooks;
    zolv::session::SessionGraph *graph = nullptr;
    std::atomic<bool> holdRequested{false};
    std::atomic<bool> held{false};
};

// A level command as the control side builds it (the logging graph accepts any).
ControlCommand levelCommand()
{
    ControlCommand command;
    command.kind = CommandMixLevels;
    return command;
}

// Deterministic choices for the mix of records (no seed from the clock: a failure repeats).
struct Choices {
    std::uint32_t state = 12345;
    std::uint32_t next(std::uint32_t range)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % range;
    }
};

} // namespace

class TestCommandStress : public QObject
{
    Q_OBJECT

private slots:
    // The engine thread is held while the control side fills the ring to the brim with level
    // commands, replays of applied ones and records of the previous generation; then it runs free
    // and a waiting submission must see everything before it applied. Every accepted command is
    // applied exactly once and in order; nothing refused, replayed or stale is.
    void fullRingKeepsEveryCommandOnceAndInOrder()
    {
        HoldableEngine engine;
        WasapiAudio::Data &data = *engine.data;
        AppliedLog log(std::size_t(kFullRingRounds) * 2 * kCommandRingSlots);
        data.graphCommands = &loggingGraphOperations();
        engine.graph = log.asGraph();
        WasapiAudio handle = WasapiAudio::borrow(data);
        QString error;
        QVERIFY2(handle.prepareNativeSessionDefault(openMixSettings(), error, 0), qPrintable(error));
        const std::uint64_t generation = data.appliedGeneration.load();
        QVERIFY(generation >= 1);

        std::vector<std::uint64_t> accepted;
        accepted.reserve(log.sequences.size());
        std::uint64_t stamped = data.commandSequence.load();
        std::uint64_t refusals = 0;
        std::uint64_t replays = 0;
        std::uint64_t staleRecords = 0;
        Choices choose;

        bool numberingBroken = false;
        bool wrongRefusal = false;

        // Posts one record of the mix; false once the ring is full.
        const auto postOne = [&]() -> bool {
            const std::uint32_t pick = choose.next(10);
            if (pick == 0 && !accepted.empty()) {
                // A replay: the last applied or a recent earlier command, posted again whole.
                const std::size_t back = choose.next(std::uint32_t(std::min<std::size_t>(accepted.size(), 8)));
                ControlCommand replay = levelCommand();
                replay.epoch = generation;
                replay.sequence = accepted[accepted.size() - 1 - back];
                replays += data.postCommand(replay) ? 1 : 0;
                return !data.commandRing.full();
            }
            if (pick == 1) {
                // A record of the previous generation, with a fresh sequence number.
                ControlCommand stale = levelCommand();
                stale.sequence = data.commandSequence.fetch_add(1) + 1;
                stale.epoch = generation - 1;
                ++stamped;
                staleRecords += data.postCommand(stale) ? 1 : 0;
                return !data.commandRing.full();
            }
            ControlCommand command = levelCommand();
            QString refusal;
            const bool posted = handle.stampAndPost(command, refusal);
            numberingBroken = numberingBroken || command.sequence != ++stamped;
            if (posted) {
                accepted.push_back(command.sequence);
                return true;
            }
            ++refusals;
            wrongRefusal = wrongRefusal || refusal != QStringLiteral("音频命令队列已满，参数未执行");
            return false;
        };

        for (int round = 0; round < kFullRingRounds; ++round) {
            QVERIFY2(engine.hold(), "the engine thread never reached a hook");
            while (postOne()) {
            }
            QVERIFY(data.commandRing.full());
            QCOMPARE(data.commandSequence.load(), stamped); // every refusal used one number, no more

            // A waiting submission meets the full ring: refused at once, one number used up.
            ControlCommand waiting = levelCommand();
            bool queued = true;
            QVERIFY(!handle.submitControlCommand(waiting, error, &queued));
            QVERIFY(!queued);
            QCOMPARE(error, QStringLiteral("音频命令队列已满，参数未执行"));
            ++stamped;
            ++refusals;
            QCOMPARE(waiting.sequence, stamped);
            engine.release();

            // Running free: a burst of posts while the engine drains, then a waiting submission
            // that may return only once everything before it has been applied.
            const int burst = int(choose.next(2 * kCommandRingSlots));
            for (int i = 0; i < burst; ++i)
                postOne();
            ControlCommand last = levelCommand();
            while (!handle.submitControlCommand(last, error, &queued)) {
                // Refused by a ring the burst filled: nothing queued, one number used; try again.
                QVERIFY(!queued);
                QCOMPARE(error, QStringLiteral("音频命令队列已满，参数未执行"));
                QCOMPARE(last.sequence, ++stamped);
                ++refusals;
                last = levelCommand();
                std::this_thread::yield();
            }
            QCOMPARE(last.sequence, stamped + 1);
            accepted.push_back(last.sequence);
            stamped = last.sequence;
            const std::vector<std::uint64_t> applied = log.applied();
            QCOMPARE(applied.size(), accepted.size());
            QCOMPARE(applied.back(), last.sequence);
        }

        QVERIFY(!numberingBroken);
        QVERIFY(!wrongRefusal);
        QVERIFY(!log.overflowed.load());
        const std::vector<std::uint64_t> applied = log.applied();
        QCOMPARE(applied.size(), accepted.size());
        QVERIFY(applied == accepted); // exactly once each, in the order accepted
        QCOMPARE(data.appliedSequence.load(), accepted.back());
        QCOMPARE(data.commandSequence.load(), stamped);
        QCOMPARE(data.hresult.load() < 0, false);
        QVERIFY(refusals >= std::uint64_t(kFullRingRounds));
        QVERIFY(replays > 0);
        QVERIFY(staleRecords > 0);
        handle.stop();
    }

    // The engine thread and the submitter share a virtual clock that moves only while both wait:
    // a command still fails once the engine leaves it unapplied past the deadline, but an engine
    // thread that a loaded machine keeps from running does not make its time pass.
    void mixedCommandsWhileTheEngineRenders()
    {
        using zolv::platform::host::VirtualServices;
        VirtualServices services(VirtualServices::Stepping::Automatic);
        const VirtualServices::Participant submitter(services);
        CommandEngine engine(services);
        WasapiAudio::Data &data = *engine.data;
        data.graphCommands = &fakeGraphCommandOperations();
        data.mixSettings.emergency = false;
        data.mixSettings.micMuted = false;
        WasapiAudio handle = engine.handle();
        std::atomic<std::uint64_t> blocks{0};
        auto thread = std::make_unique<CommandThread>(
            data,
            [&data, &blocks] {
                data.renderEffectSlots(kNominalBlockFrames);
                data.publishActiveSlotMask();
                blocks.fetch_add(1, std::memory_order_relaxed);
            },
            1);

        const auto clip = std::make_shared<const std::vector<float>>(2 * 4800, 0.1f);
        std::weak_ptr<const std::vector<float>> clipAlive = clip;
        const std::vector<zolv::session::ParameterEvent> events(4);
        const LimiterToggle toggles[] = {{1, 1}, {2, 0}};
        zolv::session::GraphSpec levels;
        levels.channels.resize(1);
        levels.channels[0].id = 21;
        zolv::session::MixSettings settings = data.mixSettings;

        int applied = 0;
        int refusedLive = 0;
        QString error;
        for (int i = 0; i < kCommands; ++i) {
            bool ok = false;
            bool live = false;
            const std::uint64_t graphKey = handle.monitorBindingKey();
            switch (i % 12) {
            case 0: {
                auto graph = countedGraph();
                const std::uint64_t cleared[] = {std::uint64_t(i % 3)};
                ok = handle.installSessionGraph(graph, {1, 2, 3, 4, 5, 6}, error, i % 5 == 0,
                                                std::span(cleared, std::size_t(i % 2)));
                break;
            }
            case 1: {
                EffectPlayRequest request;
                request.samples = clip;
                request.regionEnd = std::int64_t(clip->size());
                request.playStart = 2 * (i % 100);
                request.loop = i % 3 == 0;
                request.cueIndex = i % 32;
                request.preview = i % 7 == 0;
                request.fadeInFrames = 48;
                ok = handle.playEffect(std::uint32_t(i % 8), request, error);
                break;
            }
            case 2:
                ok = handle.stopEffectSlot(i % 32, i % 2, error);
                break;
            case 3:
                ok = handle.setEffectBypass(graphKey - (i / 12) % 2, 9, i % 2, live, error);
                refusedLive += !live;
                break;
            case 4:
                ok = handle.updateEffectParameters(graphKey, 9, nullptr, events, live, error);
                break;
            case 5:
                ok = handle.updateDenoise(graphKey, (i / 12) % 3 ? 9 : 8, 0.5f, 3.0f, live, error);
                refusedLive += !live;
                break;
            case 6:
                settings.monitor.music = float(i % 10) / 10.0f;
                settings.previewLive = i % 4 == 0;
                ok = handle.applyMixSettings(settings, i % 2, false, error);
                break;
            case 7:
                ok = handle.engageEmergencyMute(true, i % 2, error, i % 3 == 0);
                break;
            case 8:
                ok = handle.setLimiterToggles(toggles, error);
                break;
            case 9:
                ok = handle.updateMixLevels(levels, error);
                break;
            case 10:
                ok = handle.setEffectAudition(i % 5, i % 5 ? 1 : 0, error);
                break;
            default: {
                ControlCommand unknown;
                unknown.kind = 23;
                ok = handle.submitControlCommand(unknown, error);
                break;
            }
            }
            if (!ok)
                QFAIL(qPrintable(QStringLiteral("command %1 (%2) refused: %3").arg(i).arg(i % 12).arg(error)));
            ++applied;
            if (i % 50 == 0)
                handle.collectRetired();
        }
        QVERIFY(handle.stopAllEffects(error));
        QCOMPARE(data.appliedSequence.load(), data.commandSequence.load());
        QCOMPARE(data.hresult.load(), 0);
        QVERIFY(refusedLive > 0);
        QVERIFY(blocks.load() > 0);

        handle.collectRetired();
        QCOMPARE(data.effectPcmSources.size(), std::size_t(0)); // every clip came back
        QCOMPARE(data.graphs.size(), std::size_t(1));           // only the installed graph is left
        QCOMPARE(liveFakeGraphs.load(), 1);
        QCOMPARE(applied, kCommands);
        thread.reset();
        data.graphs.clear();
        QCOMPARE(liveFakeGraphs.load(), 0);
        QVERIFY(clipAlive.lock() == clip);
    }
};

} // namespace test_command_stress

QTEST_GUILESS_MAIN(test_command_stress::TestCommandStress)
#include "test_command_stress.moc"
