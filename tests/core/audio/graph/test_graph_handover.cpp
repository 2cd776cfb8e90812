// The state handover when a new graph replaces a running one: continuity (bit-identical output
// after handing over to an identical graph), delay lines and crossfades that survive edits, a
// changed chain without a click, what is not adopted (other rate, other routing), mixes that stay
// or start fresh, shared modules and plug-ins, and no allocation on the way.

#include "core/audio/graph/handover/graph_handover.h"
#include "core/audio/graph/handover/stage_handover.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/fake_module.h"
#include "render_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>

Q_DECLARE_METATYPE(zolv::session::EffectNodeSpec)

namespace test_graph_handover {

using namespace zolv::session;
using namespace zolv::session::graph;
using namespace zolv::graphtest;

namespace {

constexpr std::uint64_t kBlock = 256;

// Two channels into two mixes; channel 11 compresses and clips (64 frames of latency), so the
// sends of channel 12 are delayed to align. Mix 21 limits with the built-in true-peak limiter.
GraphSpec twoPaths(std::vector<EffectNodeSpec> firstChain = {effect(100, EffectKind::Compressor),
                                                            effect(101, EffectKind::SoftClip)},
                   std::vector<EffectNodeSpec> secondChain = {effect(102, EffectKind::Expander)})
{
    GraphSpec description;
    description.sources = {{1, false}, {2, false}, {3, false}};
    description.channels = {graphChannel(11, {1}, std::move(firstChain)),
                            graphChannel(12, {2}, std::move(secondChain))};
    description.mixes = {graphMix(21), plainMix(22)};
    description.mixes[0].limiterTruePeak = true;
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21), graphSend(33, 11, 22),
                         graphSend(34, 12, 22)};
    return description;
}

// The largest magnitude of the interleaved samples [from, to).
float peakOf(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    float largest = 0.0f;
    for (std::size_t i = from; i < to && i < samples.size(); ++i)
        largest = std::max(largest, std::fabs(samples[i]));
    return largest;
}

void feed(Renderer &r)
{
    r.sources[1] = sine(220.0, 0.7f);
    r.sources[2] = sine(1250.0, 0.4f);
}

} // namespace

class TestGraphHandover : public QObject {
    Q_OBJECT

private slots:
    void identicalGraphContinuesBitIdentically();
    void parameterEditKeepsDelayLinesAndCrossfades();
    void crossfadeReversesWhenTargetReturns();
    void insertedStageDoesNotClick_data();
    void insertedStageDoesNotClick();
    void nothingAdoptedAcrossRatesOrRouting();
    void mixStaysOnlyWhenRemovedSendsWereQuiet();
    void sharedModulesAndPlugins();
    void equaliserAndDuckTakeOver();
    void pinsNeedTheReplacedGraphsToken();
    void handoverAllocatesNothing();
};

void TestGraphHandover::identicalGraphContinuesBitIdentically()
{
    Renderer reference(twoPaths());
    Renderer handed(twoPaths());
    QVERIFY(reference.graph && handed.graph);
    feed(reference);
    feed(handed);
    QVERIFY(reference.renderFrames(20 * kBlock, kBlock));
    QVERIFY(handed.renderFrames(20 * kBlock, kBlock));

    QVERIFY(handOverTo(handed, twoPaths()));
    QVERIFY(reference.renderFrames(20 * kBlock, kBlock));
    QVERIFY(handed.renderFrames(20 * kBlock, kBlock));
    for (std::size_t k = 0; k < 2; ++k)
        QVERIFY2(reference.mixOutputs[k] == handed.mixOutputs[k], qPrintable(QString("mix %1 differs").arg(k)));
    QCOMPARE(handed.impl().mixMeters[0].meteredFrames, reference.impl().mixMeters[0].meteredFrames);
    QCOMPARE(handed.impl().mixMeters[0].loudness.totalFrames, reference.impl().mixMeters[0].loudness.totalFrames);

    // Without the handover the fresh graph restarts its delay lines, filters and limiter.
    Renderer fresh(twoPaths());
    feed(fresh);
    fresh.position = 20 * kBlock;
    QVERIFY(fresh.renderFrames(kBlock, kBlock));
    QVERIFY(!std::equal(fresh.mixOutputs[0].begin(), fresh.mixOutputs[0].end(),
                        reference.mixOutputs[0].begin() + std::ptrdiff_t(40 * kBlock)));
}

void TestGraphHandover::parameterEditKeepsDelayLinesAndCrossfades()
{
    Renderer r(twoPaths());
    feed(r);
    QVERIFY(r.renderFrames(8 * kBlock, kBlock));
    SendStage &running = r.impl().sends[1];
    QCOMPARE(running.targetDelay, std::int64_t(64));
    // A delay crossfade in flight.
    running.currentDelay = 40;
    running.destinationDelay = 64;
    running.crossfadeRemaining = 100;
    const std::vector<float> line = running.delayLine;
    const std::uint64_t writeIndex = running.writeIndex;
    const std::uint64_t history = running.historyFrames;
    const void *compressor = r.impl().channels[0].effects[0].voiceModule.get();
    const void *clip = r.impl().channels[0].effects[1].softClip.get();

    GraphSpec edited = twoPaths();
    edited.channels[0].effects[0].voiceChain.gain = 1.5f; // a parameter of the compressor only
    QVERIFY(handOverTo(r, edited));
    const SendStage &adopted = r.impl().sends[1];
    QVERIFY(adopted.delayLine == line);
    QCOMPARE(adopted.writeIndex, writeIndex);
    QCOMPARE(adopted.historyFrames, history);
    QCOMPARE(adopted.currentDelay, std::int64_t(40));
    QCOMPARE(adopted.destinationDelay, std::int64_t(64));
    QCOMPARE(adopted.crossfadeRemaining, 100);
    // The filters and envelopes go on in the adopted kernels, now with the new settings.
    QCOMPARE(static_cast<const void *>(r.impl().channels[0].effects[0].voiceModule.get()), compressor);
    QCOMPARE(static_cast<const void *>(r.impl().channels[0].effects[1].softClip.get()), clip);
    QVERIFY(r.render(kBlock));
}

void TestGraphHandover::crossfadeReversesWhenTargetReturns()
{
    Renderer r(twoPaths());
    feed(r);
    QVERIFY(r.renderFrames(8 * kBlock, kBlock));
    SendStage &running = r.impl().sends[1];
    // Crossfading away from 64 (where the new graph's target lies) toward 20.
    running.currentDelay = 64;
    running.destinationDelay = 20;
    running.crossfadeRemaining = 100;
    QVERIFY(handOverTo(r, twoPaths()));
    const SendStage &adopted = r.impl().sends[1];
    QCOMPARE(adopted.currentDelay, std::int64_t(20));
    QCOMPARE(adopted.destinationDelay, std::int64_t(64));
    QCOMPARE(adopted.crossfadeRemaining, 48000 / 125 - 100);
}

void TestGraphHandover::insertedStageDoesNotClick_data()
{
    // A stage that changes the signal without a step of its own: a fresh compressor's envelope
    // starts at rest and pulls the level down over its attack. (Stages that would step by
    // themselves, a plain gain or a stereo stage, fade in; test_stage_switch_crossfades.)
    QTest::addColumn<EffectNodeSpec>("inserted");
    EffectNodeSpec compressor = effect(103, EffectKind::Compressor);
    compressor.voiceChain.thresholdDb = -30.0f;
    compressor.voiceChain.ratio = 8.0f;
    compressor.voiceChain.attackMs = 10.0f;
    QTest::newRow("compressor, 10 ms attack") << compressor;
    compressor.voiceChain.attackMs = 2.0f;
    QTest::newRow("compressor, 2 ms attack") << compressor;
}

void TestGraphHandover::insertedStageDoesNotClick()
{
    QFETCH(EffectNodeSpec, inserted);
    std::vector<EffectNodeSpec> before = {effect(100, EffectKind::Gain), effect(101, EffectKind::SoftClip)};
    std::vector<EffectNodeSpec> after = {effect(100, EffectKind::Gain), inserted, effect(101, EffectKind::SoftClip)};
    for (bool handOver : {true, false}) {
        Renderer r(twoPaths(before));
        feed(r);
        QVERIFY(r.renderFrames(16 * kBlock, kBlock));
        const std::size_t switchAt = r.mixOutputs[1].size();
        const float steady = largestStep(r.mixOutputs[1], switchAt - 8 * kBlock, switchAt);
        const float levelBefore = peakOf(r.mixOutputs[1], switchAt - 8 * kBlock, switchAt);
        if (handOver) {
            QVERIFY(handOverTo(r, twoPaths(after)));
        } else {
            std::unique_ptr<SessionGraph> next = SessionGraph::create(twoPaths(after), 48000, kBlock);
            r.graph = std::move(next);
        }
        QVERIFY(r.renderFrames(16 * kBlock, kBlock));
        // The new stage is heard: channel 11's sine (the larger part of mix 22) comes out at half.
        const std::size_t end = r.mixOutputs[1].size();
        const float levelAfter = peakOf(r.mixOutputs[1], end - 8 * kBlock, end);
        QVERIFY2(levelAfter < 0.8f * levelBefore, qPrintable(QString("%1 against %2").arg(levelAfter).arg(levelBefore)));

        const float atSwitch = largestStep(r.mixOutputs[1], switchAt - 2 * kBlock, switchAt + 2 * kBlock);
        // The soft clip keeps its delay line and the new stage fades in, so the output goes on as
        // smoothly as before; a fresh graph drops the clipped path's delayed samples.
        if (handOver)
            QVERIFY2(atSwitch <= steady * 1.05f, qPrintable(QString("%1 > %2").arg(atSwitch).arg(steady)));
        else
            QVERIFY(atSwitch > steady * 1.5f);
    }
}

void TestGraphHandover::nothingAdoptedAcrossRatesOrRouting()
{
    Renderer r(twoPaths());
    feed(r);
    QVERIFY(r.renderFrames(8 * kBlock, kBlock));
    const std::uint64_t metered = r.impl().channelMeters[0].meteredFrames;
    QVERIFY(metered > 0);

    std::unique_ptr<SessionGraph> otherRate = SessionGraph::create(twoPaths(), 44100, kBlock);
    QVERIFY(otherRate);
    otherRate->takeOver(*r.graph, {}, 0);
    QCOMPARE(otherRate->implementation().channelMeters[0].meteredFrames, std::uint64_t(0));
    QCOMPARE(otherRate->implementation().sends[1].historyFrames, std::uint64_t(0));

    // The same sources in another order are another source list: the channel starts fresh.
    GraphSpec swapped = twoPaths();
    swapped.channels[0].sourceIds = {3, 1};
    std::unique_ptr<SessionGraph> reordered = SessionGraph::create(swapped, 48000, kBlock);
    QVERIFY(reordered);
    GraphSpec same = twoPaths();
    same.channels[0].sourceIds = {1, 3};
    Renderer both(same);
    QVERIFY(both.graph);
    feed(both);
    QVERIFY(both.renderFrames(4 * kBlock, kBlock));
    reordered->takeOver(*both.graph, {}, 0);
    QCOMPARE(reordered->implementation().channelMeters[0].meteredFrames, std::uint64_t(0));
    QVERIFY(reordered->implementation().channelMeters[1].meteredFrames > 0);

    // A send added to a mix starts with a fresh, silent line; the others keep theirs.
    GraphSpec grown = twoPaths();
    grown.channels.push_back(graphChannel(13, {3}));
    grown.sends.push_back(graphSend(35, 13, 21));
    std::unique_ptr<SessionGraph> larger = SessionGraph::create(grown, 48000, kBlock);
    QVERIFY(larger);
    const std::uint64_t history = r.impl().sends[1].historyFrames;
    larger->takeOver(*r.graph, {}, 0);
    QCOMPARE(larger->implementation().sends[1].historyFrames, history);
    const SendStage &added = larger->implementation().sends[4];
    QCOMPARE(added.historyFrames, std::uint64_t(0));
    QVERIFY(std::all_of(added.delayLine.begin(), added.delayLine.end(), [](float v) { return v == 0.0f; }));
}

void TestGraphHandover::mixStaysOnlyWhenRemovedSendsWereQuiet()
{
    GraphSpec description;
    description.sources = {{1, false}, {2, false}};
    description.channels = {graphChannel(11, {1}), graphChannel(12, {2})};
    description.mixes = {plainMix(21)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21)};
    GraphSpec without = description;
    without.sends.pop_back();

    for (bool silentSource : {true, false}) {
        Renderer r(description);
        r.sources[1] = sine(300.0, 0.5f);
        r.sources[2] = silentSource ? constant(0.0f) : sine(500.0, 0.5f);
        QVERIFY(r.renderFrames(8 * kBlock, kBlock));
        std::unique_ptr<SessionGraph> next = SessionGraph::create(without, 48000, kBlock);
        next->setListedSourceIds({1, 2});
        next->takeOver(*r.graph, {}, 0);
        const bool kept = next->implementation().mixMeters[0].meteredFrames != 0;
        QCOMPARE(kept, silentSource);
    }
}

void TestGraphHandover::sharedModulesAndPlugins()
{
    zolv::testing::FakeModule *fake = nullptr;
    const auto module = zolv::testing::fakeModuleInstance(&fake);
    EffectNodeSpec moduleEntry = effect(100, EffectKind::Module);
    moduleEntry.moduleReference = module;
    auto plugin = std::make_shared<FakePlugin>();
    plugin->latency = 32;
    EffectNodeSpec pluginEntry = effect(104, EffectKind::Vst3);
    pluginEntry.pluginReference = plugin;
    pluginEntry.latencyFrames = 32;

    Renderer r(twoPaths({moduleEntry}));
    feed(r);
    QVERIFY(r.renderFrames(4 * kBlock, kBlock));
    const std::uint64_t position = r.impl().channels[0].effects[0].modulePosition;
    QVERIFY(position > 0);

    // The same module at the same place is taken over with its bookkeeping.
    QVERIFY(handOverTo(r, twoPaths({moduleEntry})));
    const EffectStage &adopted = r.impl().channels[0].effects[0];
    QVERIFY(adopted.moduleAdopted);
    QCOMPARE(adopted.modulePosition, position);
    QVERIFY(r.renderFrames(kBlock, kBlock));

    // A new plug-in in a chain that has played fades in from silence; the module keeps running.
    QVERIFY(handOverTo(r, twoPaths({moduleEntry, pluginEntry})));
    const EffectStage &joined = r.impl().channels[0].effects[1];
    QVERIFY(joined.restartPending);
    QCOMPARE(joined.restartFade, 0.0f);
    QVERIFY(r.impl().channels[0].effects[0].moduleAdopted);
    QVERIFY(r.renderFrames(kBlock, kBlock));
    // The same plug-in again is not faded in, and keeps the module's state too.
    QVERIFY(handOverTo(r, twoPaths({moduleEntry, pluginEntry})));
    QVERIFY(r.impl().channels[0].effects[1].pluginAdopted);
    QVERIFY(!r.impl().channels[0].effects[1].restartPending || r.impl().channels[0].effects[1].restartFade > 0.0f);

    // The module moved to another chain is not taken over: the stage and the instance restart,
    // and a fault of the old stage stays with the instance.
    r.impl().channels[0].effects[0].moduleFailed = true;
    const int resets = fake->log->resetCalls;
    GraphSpec moved = twoPaths({pluginEntry});
    moved.channels[1].effects = {moduleEntry};
    QVERIFY(handOverTo(r, moved));
    const EffectStage &restarted = r.impl().channels[1].effects[0];
    QVERIFY(!restarted.moduleAdopted);
    QVERIFY(restarted.moduleFailed);
    QVERIFY(fake->log->resetCalls > resets);
}

// A linear-phase equaliser whose band changed continues from the running one's history and
// crossfades to its new kernel; a ducking mix's duck stage moves to the new graph with its gain.
void TestGraphHandover::equaliserAndDuckTakeOver()
{
    GraphSpec description = twoPaths({linearPhaseEqualiser(100, false, {{1000.0f, 6.0f}})});
    description.mixes[1].duckEnabled = true;
    description.mixes[1].duckTriggerChannelId = 11;
    description.sends[3].duckTarget = true;
    Renderer r(description);
    QVERIFY(r.graph);
    feed(r);
    QVERIFY(r.renderFrames(16 * kBlock, kBlock));
    const void *duck = r.impl().mixes[1].ducker.get();
    QVERIFY(duck);

    GraphSpec edited = description;
    edited.channels[0].effects[0].voiceChain.eqDb[0] = 3.0f;
    std::unique_ptr<SessionGraph> next = SessionGraph::create(edited, 48000, kBlock);
    QVERIFY(next);
    QVERIFY(!next->implementation().channels[0].effects[0].linearPhaseEq->crossfadePending());
    next->takeOver(*r.graph, {}, 0);
    QVERIFY(next->implementation().channels[0].effects[0].linearPhaseEq->crossfadePending());
    QCOMPARE(static_cast<const void *>(next->implementation().mixes[1].ducker.get()), duck);
    r.graph = std::move(next);
    QVERIFY(r.renderFrames(2 * kBlock, kBlock));
}

void TestGraphHandover::pinsNeedTheReplacedGraphsToken()
{
    // A plug-in effect whose state alone changed: its graph shape is the same but for it.
    auto plugin = std::make_shared<FakePlugin>();
    EffectNodeSpec pluginEntry = effect(104, EffectKind::Vst3);
    pluginEntry.pluginReference = plugin;
    Renderer r(twoPaths({pluginEntry}));
    feed(r);
    QVERIFY(r.renderFrames(4 * kBlock, kBlock));
    std::unique_ptr<SessionGraph> next = SessionGraph::create(twoPaths({pluginEntry}), 48000, kBlock);
    QVERIFY(sameGraphShapeForEffect(next->implementation(), r.impl(), 104, false));
    QVERIFY(!sameGraphShapeForEffect(next->implementation(), r.impl(), 0, false));
    QVERIFY(!sameGraphShapeForEffect(next->implementation(), r.impl(), 999, false)); // not met
    {
        Renderer plain(twoPaths());
        feed(plain);
        QVERIFY(plain.renderFrames(2 * kBlock, kBlock));
        GraphSpec louder = twoPaths();
        louder.mixes[1].gain = 0.5f;
        QVERIFY(graphUnchangedSince(SessionGraph::create(twoPaths(), 48000, kBlock)->implementation(), plain.impl()));
        QVERIFY(!graphUnchangedSince(SessionGraph::create(louder, 48000, kBlock)->implementation(), plain.impl()));
    }

    // The target delay of a send differs (as if the module's path had been 32 frames shorter):
    // only a pin valid for the replaced graph's token lets the send keep its line and glide.
    zolv::testing::FakeModule *fake = nullptr;
    EffectNodeSpec moduleEntry = effect(100, EffectKind::Module);
    moduleEntry.moduleReference = zolv::testing::fakeModuleInstance(&fake, 64);
    const GraphSpec modulePaths = twoPaths({moduleEntry}, {});
    for (std::uint64_t token : {std::uint64_t(7), std::uint64_t(8), std::uint64_t(0)}) {
        Renderer running(modulePaths);
        feed(running);
        QVERIFY(running.renderFrames(8 * kBlock, kBlock));
        SendStage &old = running.impl().sends[1];
        QCOMPARE(old.targetDelay, std::int64_t(64));
        old.targetDelay = old.currentDelay = old.destinationDelay = 32;
        const std::uint64_t history = old.historyFrames;
        std::unique_ptr<SessionGraph> successor = SessionGraph::create(modulePaths, 48000, kBlock);
        GraphHandoverHint hint;
        hint.graphKey = 7;
        hint.effectHash = 100;
        hint.generalPass = 1;
        successor->takeOver(*running.graph, hint, token);
        const SendStage &send = successor->implementation().sends[1];
        QCOMPARE(send.historyFrames == history, token == 7);
        QCOMPARE(send.currentDelay, std::int64_t(token == 7 ? 32 : 64));
    }
}

void TestGraphHandover::handoverAllocatesNothing()
{
    zolv::testing::FakeModule *fake = nullptr;
    EffectNodeSpec moduleEntry = effect(100, EffectKind::Module);
    moduleEntry.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    GraphSpec description = twoPaths({moduleEntry, effect(101, EffectKind::SoftClip)});
    description.mixes[1].lspDynamics = true;
    Renderer r(description);
    feed(r);
    QVERIFY(r.renderFrames(4 * kBlock, kBlock));
    std::unique_ptr<SessionGraph> next = SessionGraph::create(description, 48000, kBlock);
    next->setMixesToClear({21, 22});
    next->setListedSourceIds({1, 2});
    GraphHandoverHint hint{7, 100, 7, 100, 1, 1};
    const auto [allocations, frees] = zolv::testing::countAllocations([&] { next->takeOver(*r.graph, hint, 7); });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_graph_handover

QTEST_GUILESS_MAIN(test_graph_handover::TestGraphHandover)
#include "test_graph_handover.moc"
