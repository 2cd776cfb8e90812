/*
 * Drives an engine through its session life (prepare, install a graph, bind inputs and outputs,
 * run, stop) and watches the flags and counters in its record after each step. The engine object
 * borrows a record that the checks also hold, so they can preset flags and read results directly.
 * Since its own thread may be running, the checks give it time: a fixed wait where nothing may
 * happen, a bounded poll where something must. One helper covers a whole session and is run once
 * per mode on the same engine.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/discovery_selection.h"

#include <QJsonObject>

#include <chrono>
#include <memory>
#include <thread>

// Group 17: a stop clears the session flags, and a preparation of an unknown mode is refused
// without touching a running engine. Group 22: a session-only engine refuses bindings before a
// graph, processes nothing until the graph and both (empty) bindings are in, in either order, and
// then runs on its timer without any stream or output ring; a normal preparation clears the
// session-only flag and a later session-only one sets it again.

namespace zolv::engine::selftest {

namespace session_readiness {

constexpr int kStopClears = 1701;
constexpr int kStatusClear = 1702;
constexpr int kUnknownModeRefused = 1703;
constexpr int kUnknownModeKeeps = 1704;

// Mode 0 reports 2201 to 2208 and mode 1 reports 2221 to 2228, which leaves 2241 and 2242 free for
// the checks after both. A new per-mode number must stay below 2221 to keep the ranges apart.
constexpr int kSessionPrepared = 2201; // + 20 x mode for the checks of one mode
constexpr int kBindingsBeforeGraph = 2202;
constexpr int kNothingBeforeGraph = 2203;
constexpr int kGraphInstalled = 2204;
constexpr int kOneBindingNotReady = 2205;
constexpr int kBothBindingsReady = 2206;
constexpr int kBlocksWithoutStreams = 2207;
constexpr int kSessionStopped = 2208;
constexpr int kNormalPreparation = 2241;
constexpr int kSessionAgain = 2242;

constexpr auto kSettle = std::chrono::milliseconds(12);
// With kPolls this allows about half a second (100 x 5 ms) for the first processed block; sleeps
// may run longer than asked.
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr int kPolls = 100;

session::MixSettings sessionSettings()
{
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    // Set after the defaults, so these two values hold whatever the initialiser writes.
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

// Not the negation of flagsSet: a record with only some of the three flags set fails both, so a
// partial change is caught either way.
bool flagsClear(const WasapiAudio::Data &data)
{
    return data.running.load() == 0 && data.sessionOnly.load() == 0 && data.sessionRoutingReady.load() == 0;
}

bool flagsSet(const WasapiAudio::Data &data)
{
    return data.running.load() != 0 && data.sessionOnly.load() != 0 && data.sessionRoutingReady.load() != 0;
}

bool noStreams(const WasapiAudio::Data &data)
{
    return !data.captureStream && !data.monitorStream && !data.liveStream && !data.transport;
}

// Looks at the write positions, not at the fill level, so it asks whether anything was written
// rather than whether anything is still queued.
bool outputRingsEmpty(const WasapiAudio::Data &data)
{
    return data.monitorFifo.writePosition.load() == 0 && data.liveFifo.writePosition.load() == 0;
}

bool nothingInstalled(const WasapiAudio::Data &data)
{
    return !data.installedGraph && !data.currentInputPlan && !data.currentOutputPlan && !data.transport;
}

// An engine of the group's own, stopped and freed on every exit.
struct SessionEngine {
    // The members are already built when these tables are set, and they must be in place before a
    // graph is installed or a block runs.
    SessionEngine()
    {
        data->graphCommands = &sessionGraphCommandOperations();
        data->graphBlock = &sessionGraphBlockOperations();
    }
    ~SessionEngine() { audio.stop(); }
    SessionEngine(const SessionEngine &) = delete;
    SessionEngine &operator=(const SessionEngine &) = delete;

    // The declaration order carries the lifetimes: the record is given the address of `privacy`,
    // and `audio` borrows the record. Destruction runs the other way, after the destructor has
    // stopped the engine, so nothing is freed while still borrowed.
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    WasapiAudio audio = WasapiAudio::borrow(*data);
};

// Runs one complete session and leaves the engine stopped, so it can be called again. `mode` also
// picks which binding goes in first, so the two calls together cover both orders.
bool sessionOnlyReadiness(SessionEngine &engine, std::uint32_t mode)
{
    WasapiAudio &audio = engine.audio;
    const WasapiAudio::Data &data = *engine.data;
    const int step = 20 * int(mode);
    QString error;
    if (!expect(audio.prepareNativeSessionDefault(sessionSettings(), error, mode) && data.running.load() != 0
                    && data.sessionOnly.load() != 0 && data.sessionRoutingReady.load() == 0 && noStreams(data),
                kSessionPrepared + step))
        return false;
    std::shared_ptr<session::SessionGraph> none;
    const std::array<std::uint64_t, kRoleIdCount> roles{0, 0, 0, 0, 1, 1};
    // All three calls must be refused. The same `roles` are accepted below with a real graph, so
    // here it is the null graph that is turned down.
    if (!expect(!audio.applyInputBindings({}, error) && !audio.applyOutputBindings({}, error)
                    && !audio.installSessionGraph(none, roles, error),
                kBindingsBeforeGraph + step))
        return false;
    // Gives a wrongly started engine time to show itself before the counter is read. In the second
    // pass the zero also shows that the count left by the first session was reset.
    std::this_thread::sleep_for(kSettle);
    if (!expect(data.processedFrames.load() == 0 && outputRingsEmpty(data), kNothingBeforeGraph + step))
        return false;

    session::GraphSpec spec;
    session::GraphMix mix;
    mix.id = 1;
    spec.mixes.push_back(mix);
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(spec, 48000, 1024);
    if (!expect(graph && audio.installSessionGraph(graph, roles, error), kGraphInstalled + step))
        return false;
    const bool firstApplied = mode == 0 ? audio.applyInputBindings({}, error) : audio.applyOutputBindings({}, error);
    std::this_thread::sleep_for(kSettle);
    // The wait lies between the binding and this test, so a block processed too early on one
    // binding would be seen in the counter.
    if (!expect(firstApplied && data.sessionRoutingReady.load() == 0 && data.processedFrames.load() == 0,
                kOneBindingNotReady + step))
        return false;
    const bool secondApplied = mode == 0 ? audio.applyOutputBindings({}, error) : audio.applyInputBindings({}, error);
    if (!expect(secondApplied && data.sessionRoutingReady.load() != 0, kBothBindingsReady + step))
        return false;
    // Leaves as soon as the first frames are counted; if none come, the loop runs out and the
    // check below fails instead of hanging.
    for (int poll = 0; poll < kPolls && data.processedFrames.load() == 0; ++poll)
        std::this_thread::sleep_for(kPoll);
    // The rings must still be unwritten although blocks have run, so the frames counted came
    // without a stream, and neither the monitor nor the live ring received output.
    if (!expect(data.processedFrames.load() != 0 && noStreams(data) && outputRingsEmpty(data),
                kBlocksWithoutStreams + step))
        return false;
    audio.stop();
    return expect(flagsClear(data) && nothingInstalled(data), kSessionStopped + step);
}

} // namespace session_readiness

bool runSessionFlagsStop(RunnerFixtures &)
{
    using namespace session_readiness;
    {
        SessionEngine engine;
        WasapiAudio::Data &data = *engine.data;
        // The flags are set by hand on an engine that was not prepared, so the check covers the
        // clearing in stop() alone.
        data.sessionOnly.store(1);
        data.sessionRoutingReady.store(1);
        engine.audio.stop();
        if (!expect(flagsClear(data), kStopClears))
            return false;
        const QJsonObject status = engine.audio.status();
        if (!expect(status.value(QStringLiteral("sessionOnly")) == QJsonValue(false)
                        && status.value(QStringLiteral("sessionRoutingReady")) == QJsonValue(false),
                    kStatusClear))
            return false;
    }
    SessionEngine engine;
    WasapiAudio::Data &data = *engine.data;
    // Imitates a running session without preparing one. The mode passed below is the largest
    // 32-bit value, 4294967295; its refusal must come with the exact error text and before any of
    // these three flags is touched.
    data.running.store(1);
    data.sessionOnly.store(1);
    data.sessionRoutingReady.store(1);
    QString error;
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    if (!expect(!engine.audio.prepareNativeSessionDefault(settings, error, std::uint32_t(-1))
                    && error == QStringLiteral("未知原生音频模式"),
                kUnknownModeRefused))
        return false;
    return expect(flagsSet(data), kUnknownModeKeeps);
}

bool runSessionRoutingReadiness(RunnerFixtures &)
{
    using namespace session_readiness;
    SessionEngine engine;
    WasapiAudio::Data &data = *engine.data;
    data.fixtureMode.store(platform::host::regressionDiscoveryInstalled() ? 1 : 0);
    if (!sessionOnlyReadiness(engine, 0) || !sessionOnlyReadiness(engine, 1))
        return false;
    QString error;
    // Follows two stopped sessions, with no endpoint names and no graph. The next preparation
    // comes without a stop in between, so it has to replace this one itself and leave no graph,
    // plan or transport installed.
    if (!expect(engine.audio.prepareNativeSession(QString(), QString(), QString(), sessionSettings(), nullptr, error, 1,
                                                  false, false)
                    && data.sessionOnly.load() == 0 && !data.captureStream && !data.monitorStream,
                kNormalPreparation))
        return false;
    return expect(engine.audio.prepareNativeSessionDefault(sessionSettings(), error, 0) && data.sessionOnly.load() != 0
                      && data.sessionRoutingReady.load() == 0 && nothingInstalled(data),
                  kSessionAgain);
}

} // namespace zolv::engine::selftest
