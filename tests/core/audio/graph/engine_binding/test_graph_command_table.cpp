#include "core/audio/engine/command_fixture.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_test_support.h"
#include "core/session/graph/session_graph.h"

#include <QTest>

#include <memory>

namespace test_graph_command_table {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using zolv::session::EffectKind;
using zolv::session::GraphSpec;
using zolv::session::SessionGraph;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMonitorMix = 30;
constexpr std::uint64_t kLiveMix = 40;
constexpr std::uint64_t kGainEffect = 100;
constexpr std::uint64_t kPluginEffect = 101;
constexpr std::int32_t kPluginLatency = 4000;

// The microphone (halved) reaches both mixes; the monitor's limiter looks ahead. The music's channel
// hosts a plug-in of large latency and feeds no mix, so that no mix latency includes it.
GraphSpec session(float microphoneGain = 1.0f)
{
    using namespace zolv::graphtest;
    GraphSpec spec;
    spec.sources = {{kMicrophone, true}, {kMusic, false}};
    EffectNodeSpec half = effect(kGainEffect, EffectKind::Gain);
    half.gain = 0.5f;
    EffectNodeSpec hosted = effect(kPluginEffect, EffectKind::Vst3);
    hosted.latencyFrames = kPluginLatency;
    auto worker = std::make_shared<zolv::graphtest::FakePlugin>();
    worker->latency = kPluginLatency;
    hosted.pluginReference = worker;
    spec.channels = {graphChannel(10, {kMicrophone}, {half}), graphChannel(20, {kMusic}, {hosted})};
    spec.channels[0].gain = microphoneGain;
    spec.sends = {graphSend(50, 10, kMonitorMix), graphSend(52, 10, kLiveMix)};
    spec.mixes = {graphMix(kMonitorMix), graphMix(kLiveMix)};
    spec.mixes[0].limiterTruePeak = true;
    return spec;
}

std::shared_ptr<SessionGraph> build(const GraphSpec &spec)
{
    zolv::session::Error error;
    std::shared_ptr<SessionGraph> graph = SessionGraph::create(spec, 48000, 1024, &error);
    if (!graph)
        qFatal("graph not built: %d", int(error));
    return graph;
}

constexpr std::array<std::uint64_t, kRoleIdCount> kRoles{kMicrophone, kMusic, 3, 4, kMonitorMix, kLiveMix};

zolv::session::MixSettings settings(bool micMuted)
{
    zolv::session::MixSettings result;
    result.emergency = false;
    result.micMuted = micMuted;
    return result;
}

} // namespace

class TestGraphCommandTable : public QObject
{
    Q_OBJECT

private slots:
    // The program binds the graph library once at start-up: engines made afterwards reach graphs
    // through its tables, engines made before keep theirs.
    void initTestCase()
    {
        CommandEngine before;
        bindSessionGraphLibrary();
        CommandEngine after;
        QCOMPARE(before.data->graphBlock, &unboundGraphBlockOperations());
        QCOMPARE(before.data->graphCommands, &unboundGraphCommandOperations());
        QCOMPARE(after.data->graphBlock, &sessionGraphBlockOperations());
        QCOMPARE(after.data->graphCommands, &sessionGraphCommandOperations());
    }

    // The control side's questions about a built graph.
    void controlSideQueries()
    {
        const GraphCommandOperations &table = sessionGraphCommandOperations();
        std::shared_ptr<SessionGraph> graph = build(session());
        // The plug-in's latency is the largest; without it, the monitor mix's look-ahead.
        QCOMPARE(table.largestLatencyFrames(*graph), std::uint32_t(kPluginLatency));
        GraphSpec withoutPlugin = session();
        withoutPlugin.channels[1].effects.clear();
        std::shared_ptr<SessionGraph> plain = build(withoutPlugin);
        QVERIFY(plain->mixLatencyFrames(kMonitorMix) > 0);
        QCOMPARE(table.largestLatencyFrames(*plain), std::uint32_t(plain->mixLatencyFrames(kMonitorMix)));

        QVERIFY(table.hasSource(*graph, kMusic));
        QVERIFY(!table.hasSource(*graph, 3));

        // A description prepared like the built graph lists the same channels.
        GraphSpec prepared = session();
        QVERIFY(table.prepareDescription(prepared));
        QCOMPARE(prepared.channels.size(), graph->spec().channels.size());
        QCOMPARE(prepared.channels.back().id, graph->spec().channels.back().id);

        for (std::uint64_t mix : {kMonitorMix, kLiveMix, std::uint64_t(99)}) {
            QCOMPARE(table.mixBypassable(*graph, mix), graph->mixBypassable(mix));
            QCOMPARE(table.mixRetained(*graph, mix), graph->mixArmedForDirect(mix));
        }
        QCOMPARE(table.mixBypassable(*graph, kLiveMix), sessionGraphBlockOperations().mixBypassable(*graph, kLiveMix));
    }

    // An audio start's graph: built for the engine rate, or the graph library's code for why not;
    // its monitor stage delays the largest latency of a mix, a channel (the hosted plug-in's) or a send.
    void startGraphs()
    {
        const GraphCommandOperations &table = sessionGraphCommandOperations();
        std::uint32_t error = 99;
        const std::shared_ptr<SessionGraph> graph = table.createGraph(session(), 48000, 256, error);
        QVERIFY(graph);
        QCOMPARE(error, 0u);
        QCOMPARE(table.startLatencyFrames(*graph),
                 std::uint32_t(std::max<std::int32_t>(kPluginLatency, graph->mixLatencyFrames(kMonitorMix))));

        GraphSpec duplicate = session();
        duplicate.sources.push_back(duplicate.sources.front());
        QVERIFY(!table.createGraph(duplicate, 48000, 256, error));
        QCOMPARE(error, std::uint32_t(zolv::session::Error::duplicateObjectId));
        GraphSpec withoutPlugin = session();
        withoutPlugin.channels[1].effects.clear();
        QVERIFY(!table.createGraph(withoutPlugin, 48000, 0, error));
        QCOMPARE(error, std::uint32_t(zolv::session::Error::invalidBlockCapacity));
    }

    // Through the ring into an installed graph: the levels, effect switches and limiter toggles
    // reach the graph itself (or are refused as the graph refuses them), the microphone mute
    // reaches its activity, and the next graph takes the running state over.
    void commandsReachTheInstalledGraph()
    {
        CommandEngine engine;
        WasapiAudio handle = engine.handle();
        CommandThread thread(*engine.data);
        QString error;
        QVERIFY2(handle.applyMixSettings(settings(false), false, false, error), qPrintable(error));

        std::shared_ptr<SessionGraph> first = build(session());
        SessionGraph *installed = first.get();
        QVERIFY2(handle.installSessionGraph(first, kRoles, error), qPrintable(error));
        const std::uint64_t firstKey = handle.monitorBindingKey();
        QCOMPARE(engine.data->graphStages.at(firstKey)->sideDelayCapacityFrames(), std::uint32_t(kPluginLatency));

        QVERIFY2(handle.updateMixLevels(session(0.25f), error), qPrintable(error));
        QCOMPARE(installed->spec().channels[0].gain, 0.25f);

        // The gain stage is no module: neither switch applies in place, and the caller rebuilds.
        bool appliedLive = true;
        QVERIFY(handle.setEffectBypass(firstKey, kGainEffect, false, appliedLive, error));
        QVERIFY(!appliedLive);
        QVERIFY(handle.updateDenoise(firstKey, kGainEffect, 0.5f, 6.0f, appliedLive, error));
        QVERIFY(!appliedLive);

        const LimiterToggle toggle{kLiveMix, 0};
        QVERIFY2(handle.setLimiterToggles({&toggle, 1}, error), qPrintable(error));
        QVERIFY(!installed->spec().mixes[1].limiterEnabled);
        QVERIFY(installed->spec().mixes[0].limiterEnabled);

        QVERIFY2(handle.applyMixSettings(settings(true), false, false, error), qPrintable(error));
        QVERIFY(installed->implementation().appliedMicMute);

        // The next graph continues where the installed one stands: the microphone stays muted.
        std::shared_ptr<SessionGraph> second = build(session());
        SessionGraph *next = second.get();
        QVERIFY(!next->implementation().appliedMicMute);
        QVERIFY2(handle.installSessionGraph(second, kRoles, error), qPrintable(error));
        QVERIFY(next->implementation().appliedMicMute);
        handle.collectRetired();
        QCOMPARE(engine.data->graphs.count(firstKey), std::size_t(0));
        QCOMPARE(engine.data->graphs.size(), std::size_t(1));

        // A level table of another shape stops the engine as a refused argument.
        GraphSpec otherShape = session();
        otherShape.sends.pop_back();
        QVERIFY(!handle.updateMixLevels(otherShape, error));
        QCOMPARE(engine.data->hresult.load(), zolv::platform::host::E_INVALIDARG);
    }
};

} // namespace test_graph_command_table

QTEST_GUILESS_MAIN(test_graph_command_table::TestGraphCommandTable)
#include "test_graph_command_table.moc"
