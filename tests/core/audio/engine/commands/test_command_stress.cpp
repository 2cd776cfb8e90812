#include "../command_fixture.h"
#include "../fake_graph.h"

#include "core/audio/engine/block/effect_play_request.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/parameter_event.h"

#include <QTest>

#include <atomic>
#include <vector>

using namespace zolv::engine;
using namespace zolv::engine::testing;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCommands = 10000; // the sanitizers slow every round trip down tenfold
#else
constexpr int kCommands = 100000;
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

} // namespace

class TestCommandStress : public QObject
{
    Q_OBJECT

private slots:
    void mixedCommandsWhileTheEngineRenders()
    {
        CommandEngine engine;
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

QTEST_GUILESS_MAIN(TestCommandStress)
#include "test_command_stress.moc"
