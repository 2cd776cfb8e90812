/*
 * Checks the decisions on whether audio processing can pass from a running graph or stage chain to
 * its successor without a break. Most tests build two chains from one set of shared instances,
 * change one or both by hand, and ask a comparison function for its verdict; no audio is rendered.
 * The shared module and plug-in make a pair match by instance, while changers and denoisers are
 * created anew for each chain. The last test builds whole graphs instead and links each new one to
 * the same old graph, whose state it alters between calls. State changed for one check is often
 * put back before the next, so the order of lines within a test matters.
 */
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/stages/stage_continuity.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include "fixtures/fake_module.h"
#include "graph_test_support.h"

#include <QTest>

#include <functional>
#include <limits>

namespace test_stage_continuity {

using namespace zolv::graphtest;
using namespace zolv::session::graph;
using zolv::testing::FakeModule;

namespace {

constexpr int kRate = 48000;
// Unequal even to itself, so two fields that both hold it must still count as different.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shared instances of the two chains under comparison.
struct Instances {
    std::shared_ptr<NativeModuleInstance> module = zolv::testing::fakeModuleInstance(nullptr, 0);
    // The 100 matters in one row only: there the running stage has 99 primed frames, one too few
    // for a bypass toggle.
    std::shared_ptr<NativeModuleInstance> delayedModule = zolv::testing::fakeModuleInstance(nullptr, 100);
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
};

// Builds a stage directly, without a graph. The caller then attaches the module, changer, denoiser
// or plug-in its kind needs, or leaves it out where a test wants a stage without one.
EffectStage stage(std::uint64_t id, EffectKind kind)
{
    EffectStage result;
    result.entry.idHash = id;
    result.entry.kind = kind;
    result.sampleRate = kRate;
    // 1048576 frames, almost 22 seconds at 48000, so a dry line that is too short never decides a
    // result unless a row lowers this.
    result.primedFrames = 1u << 20;
    return result;
}

// A module (1), a voice changer (2) and a denoise stage (3).
StageChain baseChain(const Instances &instances)
{
    // Effects sit at index 0, 1 and 2 while their ids are 1, 2 and 3; the edits below address them
    // by index and name them by id. Calling this twice with the same instances gives two chains
    // that share the module but own separate changer and denoiser objects, and such a pair still
    // counts as identical.
    StageChain chain;
    EffectStage module = stage(1, EffectKind::Module);
    module.entry.moduleReference = instances.module;
    chain.effects.push_back(std::move(module));
    EffectStage changer = stage(2, EffectKind::VoiceChanger);
    changer.voiceChanger = zolv::audio::VoiceChanger::create(kRate, {});
    chain.effects.push_back(std::move(changer));
    EffectStage denoise = stage(3, EffectKind::Denoise);
    denoise.denoiser = zolv::audio::DenoiseProcessor::create(denoise.entry.denoise, kRate);
    chain.effects.push_back(std::move(denoise));
    return chain;
}

using ChainEdit = std::function<void(const Instances &, StageChain &next, StageChain &running, BypassChangeContext &)>;

} // namespace

} // namespace test_stage_continuity

// The macro specialises a template in the global namespace, which is why the test namespace is
// closed here and opened again after it. The declaration lets a test data column carry the
// function type.
Q_DECLARE_METATYPE(test_stage_continuity::ChainEdit)

namespace test_stage_continuity {

// QTest runs the private slots in the order declared. A slot whose name ends in _data fills the
// table for the slot of the same name without the suffix, which then runs once per row.
class TestStageContinuity : public QObject
{
    Q_OBJECT

private slots:
    void changerSettings();
    void bypassOnlyChange_data();
    void bypassOnlyChange();
    void sameState();
    void chainStructure();
    void denoiseToggle_data();
    void denoiseToggle();
    void pluginsReady();
    void stageContinuesFromPrevious();
};

void TestStageContinuity::changerSettings()
{
    VoiceChangerSettings a;
    VoiceChangerSettings b;
    QVERIFY(sameVoiceChangerSettings(a, b));
    b.lowpassHz = 19999.0f;
    QVERIFY(!sameVoiceChangerSettings(a, b));
    // Starts again from equal settings, so that the automatic tilt is the only difference in the
    // next check.
    b = a;
    b.tiltAutomatic = !a.tiltAutomatic;
    QVERIFY(!sameVoiceChangerSettings(a, b));
    // Both sides get the same NaN. A bytewise comparison would call them equal; comparing by value
    // must not.
    a.wet = b.wet = kNaN;
    // Undoes the flipped tilt, leaving the NaN as the only possible reason for the refusal.
    b.tiltAutomatic = a.tiltAutomatic;
    QVERIFY(!sameVoiceChangerSettings(a, b)); // a NaN never matches
}

// Each row holds an edit to the chain pair and its context, the expected verdict, the number of
// bypass changes and whether the named effect was among them. Rows come partly in pairs that
// differ in the strict flag, showing which conditions refuse only in strict mode.
void TestStageContinuity::bypassOnlyChange_data()
{
    QTest::addColumn<ChainEdit>("edit");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("changes");
    QTest::addColumn<bool>("namedChanged");

    auto strict = [](BypassChangeContext &c) { c.strict = true; };
    // No change at all is accepted too, with a count of 0.
    QTest::newRow("identical") << ChainEdit([&](auto &, auto &, auto &, auto &c) { strict(c); }) << true << 0 << false;
    QTest::newRow("two stages against three") << ChainEdit([](auto &, auto &next, auto &, auto &) {
        next.effects.pop_back();
    }) << false << 0 << false;
    // The context's id 1 equals the module's own id, so the toggle is allowed and also reported as
    // a change of the named effect.
    QTest::newRow("named module toggled") << ChainEdit([&](auto &, auto &next, auto &, auto &c) {
        strict(c);
        c.namedEffectId = 1;
        next.effects[0].entry.bypassed = true;
    }) << true << 1 << true;
    // The module keeps id 1 and matches 77 only through its source effect id. That is enough to
    // permit the toggle, but it does not set the named-effect flag.
    QTest::newRow("module named by its key") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        c.namedEffectId = 77;
        next.effects[0].entry.sourceEffectId = running.effects[0].entry.sourceEffectId = 77;
        next.effects[0].entry.bypassed = true;
    }) << true << 1 << false;
    // Id 2 is the changer's own id and the denoise stage's source effect id, so both toggles are
    // allowed and counted. The flag is true because of the changer; the row above shows that a
    // source id match alone leaves it false.
    QTest::newRow("named denoise and changer toggled") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        c.namedEffectId = 2;
        next.effects[2].entry.sourceEffectId = running.effects[2].entry.sourceEffectId = 2;
        next.effects[1].entry.bypassed = true;
        next.effects[2].entry.bypassed = true;
    }) << true << 2 << true;
    // The changer matches the named id 1 neither by its own id nor by a source id, so a bypass
    // change on it refuses the whole pair.
    QTest::newRow("another effect toggled") << ChainEdit([&](auto &, auto &next, auto &, auto &c) {
        strict(c);
        c.namedEffectId = 1;
        next.effects[1].entry.bypassed = true;
    }) << false << 0 << false;
    QTest::newRow("toggle before the dry line is primed") << ChainEdit([&](auto &i, auto &next, auto &running, auto &c) {
        strict(c);
        c.namedEffectId = 1;
        next.effects[0].entry.moduleReference = running.effects[0].entry.moduleReference = i.delayedModule;
        // One frame short of the delayed module's 100.
        running.effects[0].primedFrames = 99;
        next.effects[0].entry.bypassed = true;
    }) << false << 0 << false;
    // A pending restart refuses the pair in strict mode even though the chains are otherwise
    // equal; the next row shows the same state accepted without it.
    QTest::newRow("restart pending in strict mode") << ChainEdit([&](auto &, auto &, auto &running, auto &c) {
        strict(c);
        running.restartPending = true;
    }) << false << 0 << false;
    QTest::newRow("restart pending, not strict") << ChainEdit([](auto &, auto &, auto &running, auto &) {
        running.restartPending = true;
    }) << true << 0 << false;
    // The resonance stage is the same on both sides, so its kind alone causes the refusal in
    // strict mode.
    QTest::newRow("resonance in strict mode") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        next.effects.push_back(stage(4, EffectKind::Resonance));
        running.effects.push_back(stage(4, EffectKind::Resonance));
    }) << false << 0 << false;
    QTest::newRow("resonance, not strict") << ChainEdit([](auto &, auto &next, auto &running, auto &) {
        next.effects.push_back(stage(4, EffectKind::Resonance));
        running.effects.push_back(stage(4, EffectKind::Resonance));
    }) << true << 0 << false;
    // Both sides carry the same key: the refusal comes from having a key, not from a difference.
    QTest::newRow("keyed module in strict mode") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        next.effects[0].entry.sidechainKey = running.effects[0].entry.sidechainKey = 11;
    }) << false << 0 << false;
    // Refused without strict mode as well, since the two NaN gains never compare equal.
    QTest::newRow("NaN gains") << ChainEdit([](auto &, auto &next, auto &running, auto &) {
        next.effects[0].entry.gain = running.effects[0].entry.gain = kNaN;
    }) << false << 0 << false;
    QTest::newRow("another module instance") << ChainEdit([](auto &i, auto &next, auto &, auto &) {
        // The stage keeps its id and kind; only the instance behind it differs, and that is
        // enough.
        next.effects[0].entry.moduleReference = zolv::testing::fakeModuleInstance();
        Q_UNUSED(i);
    }) << false << 0 << false;
    QTest::newRow("denoise settings differ in strict mode") << ChainEdit([&](auto &, auto &next, auto &, auto &c) {
        strict(c);
        next.effects[2].entry.denoise.strength = 0.5f;
    }) << false << 0 << false;
    // As with the key, the gate setting is equal on both sides and its being on is what refuses
    // the pair.
    QTest::newRow("denoise gate in strict mode") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        next.effects[2].entry.gateEnabled = running.effects[2].entry.gateEnabled = true;
    }) << false << 0 << false;
    QTest::newRow("changer settings differ in strict mode") << ChainEdit([&](auto &, auto &next, auto &, auto &c) {
        strict(c);
        next.effects[1].entry.voiceChanger.wet = 0.5f;
    }) << false << 0 << false;
    QTest::newRow("healthy plug-in toggled, not strict") << ChainEdit([](auto &i, auto &next, auto &running, auto &c) {
        c.namedEffectId = 9;
        // The stage goes into both chains with the same plug-in, so its presence is no difference;
        // the bypass set on the last effect of the next chain is the only one.
        for (StageChain *chain : {&next, &running}) {
            EffectStage hosted = stage(9, EffectKind::Vst3);
            hosted.entry.pluginReference = i.plugin;
            chain->effects.push_back(std::move(hosted));
        }
        next.effects.back().entry.bypassed = true;
    }) << true << 1 << true;
    QTest::newRow("plug-in not running, not strict") << ChainEdit([](auto &i, auto &next, auto &running, auto &c) {
        c.namedEffectId = 9;
        // The instances are created afresh for every row, so this status does not reach the rows
        // that follow.
        i.plugin->statusCode = 0;
        for (StageChain *chain : {&next, &running}) {
            EffectStage hosted = stage(9, EffectKind::Vst3);
            hosted.entry.pluginReference = i.plugin;
            chain->effects.push_back(std::move(hosted));
        }
        next.effects.back().entry.bypassed = true;
    }) << false << 0 << false;
    QTest::newRow("plug-in resting bypassed, strict") << ChainEdit([&](auto &, auto &next, auto &running, auto &c) {
        strict(c);
        for (StageChain *chain : {&next, &running}) {
            EffectStage hosted = stage(9, EffectKind::Vst3);
            hosted.entry.bypassed = true;
            // With level and target both at 0 on a bypassed stage, nothing of the plug-in is heard
            // or about to be, so strict mode accepts it even without a plug-in instance.
            hosted.wetLevel = hosted.wetTarget = 0.0f;
            chain->effects.push_back(std::move(hosted));
        }
    }) << true << 0 << false;
    QTest::newRow("plug-in still warming up, strict") << ChainEdit([&](auto &i, auto &next, auto &running, auto &c) {
        strict(c);
        for (StageChain *chain : {&next, &running}) {
            EffectStage hosted = stage(9, EffectKind::Vst3);
            hosted.entry.pluginReference = i.plugin;
            // Equal on both sides, yet the remaining 10 frames refuse the pair in strict mode.
            hosted.pluginWarmupFrames = 10;
            chain->effects.push_back(std::move(hosted));
        }
    }) << false << 0 << false;
}

// Applies a row's edit to two fresh chains and an empty context. The function under test reports
// through that context as well as by its return value.
void TestStageContinuity::bypassOnlyChange()
{
    QFETCH(ChainEdit, edit);
    QFETCH(bool, result);
    QFETCH(int, changes);
    QFETCH(bool, namedChanged);

    Instances instances;
    StageChain next = baseChain(instances);
    StageChain running = baseChain(instances);
    BypassChangeContext context;
    edit(instances, next, running, context);
    // The namespace is needed: inside this class the bare name would find the slot itself, which
    // takes no arguments.
    QCOMPARE(graph::bypassOnlyChange(context, next, running), result);
    // The context is checked only after an accepted pair, so the 0 and false in refusing rows are
    // never compared.
    if (result) {
        QCOMPARE(int(context.bypassChanges), changes);
        QCOMPARE(context.namedEffectChanged, namedChanged);
    }
}

// Compares single stages kind by kind. For a module the two sides have different roles: the new
// stage must have adopted the module and the old one must have sent its events.
void TestStageContinuity::sameState()
{
    EffectStage gain = stage(1, EffectKind::Gain);
    EffectStage otherGain = stage(1, EffectKind::Gain);
    QVERIFY(gain.sameState(otherGain));
    otherGain.entry.gain = 0.5f;
    QVERIFY(!gain.sameState(otherGain));
    otherGain.entry.gain = 1.0f;
    otherGain.entry.sidechainKey = 3;
    QVERIFY(!gain.sameState(otherGain));

    FakeModule *fake = nullptr;
    // The pointer gives access to the module behind the instance, so its reports can be changed
    // later without touching either stage.
    auto instance = zolv::testing::fakeModuleInstance(&fake, 0);
    auto moduleStage = [&] {
        EffectStage s = stage(2, EffectKind::Module);
        s.entry.moduleReference = instance;
        s.entry.moduleEvents = {{1, 0, 0.5, 3}};
        return s;
    };
    EffectStage adopted = moduleStage();
    EffectStage old = moduleStage();
    // The flags go on opposite sides, so swapping the two stages would not be the same comparison.
    adopted.moduleAdopted = true;
    old.moduleEventsSent = true;
    QVERIFY(adopted.sameState(old));
    old.entry.moduleEvents[0].sequence = 9; // the batch number is not compared
    QVERIFY(adopted.sameState(old));
    old.entry.moduleEvents[0].value = 0.6;
    QVERIFY(!adopted.sameState(old));
    old.entry.moduleEvents[0].value = 0.5;
    old.moduleTimingChanged = true;
    QVERIFY(!adopted.sameState(old));
    old.moduleTimingChanged = false;
    // Neither stage changes here, so the comparison has to read the module's status at the time of
    // the call.
    fake->reported.status = 5; // the running module reports a failure
    QVERIFY(!adopted.sameState(old));
    fake->reported.status = 0;
    fake->reported.tailFrames = 10; // its tail moved away from the instance's
    QVERIFY(!adopted.sameState(old));
    fake->reported.tailFrames = 0;
    // The events are equal again, but the old stage has not sent them, so the new one cannot count
    // them as done.
    old.moduleEventsSent = false;
    QVERIFY(!adopted.sameState(old));

    EffectStage changer = stage(3, EffectKind::VoiceChanger);
    EffectStage oldChanger = stage(3, EffectKind::VoiceChanger);
    QVERIFY(changer.sameState(oldChanger));
    oldChanger.changerTransition.active = true;
    QVERIFY(!changer.sameState(oldChanger));

    // Two stages built alike are still refused, so equal settings do not suffice for every kind.
    QVERIFY(!stage(4, EffectKind::Stereo).sameState(stage(4, EffectKind::Stereo)));
}

// The last two arguments count how many leading effects of each chain to compare. The graph is
// there for the handover blocks the function reads from it.
void TestStageContinuity::chainStructure()
{
    GraphSpec description;
    description.sources = {{1, false}};
    description.channels = {graphChannel(11, {1})};
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, kRate, 256);
    QVERIFY(graph);
    SessionGraph::Impl &impl = graph->implementation();

    Instances instances;
    StageChain a = baseChain(instances);
    StageChain b = baseChain(instances);
    // With three effects in each chain, counts of 3 and 2 fit, 3 against 2 differ, and 4 reaches
    // past the end. Two empty chains with counts of 0 match.
    QVERIFY(sameChainStructure(impl, a, b, 3, 3));
    QVERIFY(sameChainStructure(impl, a, b, 2, 2));
    QVERIFY(!sameChainStructure(impl, a, b, 3, 2));
    QVERIFY(!sameChainStructure(impl, a, b, 4, 4));
    QVERIFY(sameChainStructure(impl, StageChain(), StageChain(), 0, 0));
    b.effects[1].entry.bypassed = true; // the changer drops out of the active latency: only if it has one
    QCOMPARE(sameChainStructure(impl, a, b, 3, 3), b.effects[1].latency() == 0);
    b.effects[1].entry.bypassed = false;
    b.upstreamLatency = 5;
    QVERIFY(!sameChainStructure(impl, a, b, 3, 3));
    b.upstreamLatency = 0;
    // One blocked entry refuses chains that are otherwise the same.
    impl.handoverBlocked[1] = true;
    QVERIFY(!sameChainStructure(impl, a, b, 3, 3));
    impl.handoverBlocked[1] = false;

    for (StageChain *chain : {&a, &b}) {
        EffectStage hosted = stage(9, EffectKind::Vst3);
        hosted.entry.pluginReference = instances.plugin;
        chain->effects.push_back(std::move(hosted));
    }
    QVERIFY(sameChainStructure(impl, a, b, 4, 4));
    instances.plugin->failedFlag = false;
    QVERIFY(!sameChainStructure(impl, a, b, 4, 4));
    // This comparison takes no graph and no counts, and it accepts the pair just refused above. It
    // is the stricter one about bypass, as the next check shows.
    QVERIFY(compareStageChains(a, b));
    b.effects[3].entry.bypassed = true;
    QVERIFY(!compareStageChains(a, b));
}

using DenoiseEdit = std::function<void(StageChain &, StageChain &, SessionGraph::Impl &)>;

} // namespace test_stage_continuity

// A function type with another signature is a distinct type and needs its own declaration.
Q_DECLARE_METATYPE(test_stage_continuity::DenoiseEdit)

namespace test_stage_continuity {

// The edits see the chains reordered: module at index 0, denoise at 1, voice changer at 2. The
// "last" column is an index that is itself included, so 1 covers the module and the denoise stage.
void TestStageContinuity::denoiseToggle_data()
{
    QTest::addColumn<DenoiseEdit>("edit");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("result");

    QTest::newRow("the toggle effect switched") << DenoiseEdit([](auto &a, auto &, auto &) {
        a.effects[1].entry.bypassed = true;
    }) << 1 << true;
    // Unlike the bypass comparison, this one needs an actual switch; equal chains give false.
    QTest::newRow("nothing switched") << DenoiseEdit([](auto &, auto &, auto &) {}) << 1 << false;
    QTest::newRow("no toggle effect") << DenoiseEdit([](auto &a, auto &, auto &g) {
        a.effects[1].entry.bypassed = true;
        g.denoiseToggleId = 0;
    }) << 1 << false;
    QTest::newRow("another denoise switched") << DenoiseEdit([](auto &a, auto &b, auto &) {
        // Both sides get id 8, so they still match each other but no longer the graph's toggle id
        // 3.
        a.effects[1].entry.idHash = b.effects[1].entry.idHash = 8;
        a.effects[1].entry.bypassed = true;
    }) << 1 << false;
    QTest::newRow("module switched too") << DenoiseEdit([](auto &a, auto &, auto &) {
        a.effects[1].entry.bypassed = true;
        a.effects[0].entry.bypassed = true;
    }) << 1 << false;
    QTest::newRow("denoise settings differ") << DenoiseEdit([](auto &a, auto &, auto &) {
        a.effects[1].entry.bypassed = true;
        a.effects[1].entry.denoise.mode = 1;
    }) << 1 << false;
    QTest::newRow("a later difference beyond the last index") << DenoiseEdit([](auto &a, auto &, auto &) {
        a.effects[1].entry.bypassed = true;
        // Index 2 lies beyond the last index 1, so the changed id there is not looked at.
        a.effects[2].entry.idHash = 99;
    }) << 1 << true;
    // The changer is the same in both chains; its being inside the compared range is enough to
    // refuse.
    QTest::newRow("a voice changer up to the last index") << DenoiseEdit([](auto &a, auto &, auto &) {
        a.effects[1].entry.bypassed = true;
    }) << 2 << false;
}

void TestStageContinuity::denoiseToggle()
{
    QFETCH(DenoiseEdit, edit);
    QFETCH(int, last);
    QFETCH(bool, result);

    std::unique_ptr<SessionGraph> graph = SessionGraph::create(GraphSpec(), kRate, 256);
    QVERIFY(graph);
    SessionGraph::Impl &impl = graph->implementation();
    // Set before the edit runs, because one row replaces it with 0.
    impl.denoiseToggleId = 3;
    // module (1), denoise (3), voice changer (2)
    Instances instances;
    auto chain = [&] {
        StageChain c = baseChain(instances);
        // Brings the denoise stage ahead of the changer, so that a range ending at index 1 leaves
        // the changer out.
        std::swap(c.effects[1], c.effects[2]);
        return c;
    };
    StageChain a = chain();
    StageChain b = chain();
    edit(a, b, impl);
    QCOMPARE(denoiseToggleOnly(impl, a, b, std::size_t(last), std::size_t(last)), result);
    // Different last indices are refused in every row, including those whose equal indices are
    // accepted.
    QVERIFY(!denoiseToggleOnly(impl, a, b, 1, 2));
}

// Looks at one chain alone. A single unready stage holds back the whole chain, and each condition
// is cleared before the next is tried.
void TestStageContinuity::pluginsReady()
{
    Instances instances;
    StageChain chain;
    chain.effects.push_back(stage(1, EffectKind::Gain));
    QVERIFY(chainPluginsReady(chain));
    EffectStage hosted = stage(9, EffectKind::Vst3);
    hosted.entry.pluginReference = instances.plugin;
    hosted.pluginGeneration = instances.plugin->generation;
    chain.effects.push_back(std::move(hosted));
    QVERIFY(chainPluginsReady(chain));
    // The stage still holds the number copied above, so the two no longer agree.
    instances.plugin->generation = 6; // the worker's stream restarted
    QVERIFY(!chainPluginsReady(chain));
    instances.plugin->generation = 5;
    chain.effects[1].pluginWarmupFrames = 1;
    QVERIFY(!chainPluginsReady(chain));
    chain.effects[1].pluginWarmupFrames = 0;
    // Set on the gain stage: the check covers stages that host no plug-in too, as the key below
    // also shows.
    chain.effects[0].moduleTimingChanged = true;
    QVERIFY(!chainPluginsReady(chain));
    chain.effects[0].moduleTimingChanged = false;
    chain.effects[0].entry.sidechainKey = 4;
    QVERIFY(!chainPluginsReady(chain));
    chain.effects[0].entry.sidechainKey = 0;
    chain.effects.push_back(stage(10, EffectKind::Vst3)); // no instance
    QVERIFY(!chainPluginsReady(chain));
}

// A stage is identified by its address within the new graph and judged with what feeds it, so a
// change upstream also holds back stages further down.
void TestStageContinuity::stageContinuesFromPrevious()
{
    // Channels 11 and 12 into mix 21; gain stages in the channel and send chains.
    GraphSpec description;
    description.sources = {{1, true}, {2, false}};
    description.channels = {graphChannel(11, {1}, {effect(100, EffectKind::Gain)}), graphChannel(12, {2})};
    description.mixes = {graphMix(21)};
    description.sends = {graphSend(31, 11, 21, {effect(101, EffectKind::Gain)}), graphSend(32, 12, 21)};
    std::unique_ptr<SessionGraph> oldGraph = SessionGraph::create(description, kRate, 256);

    // Builds a graph from an edited copy of the description and links it to the old graph by a
    // plain pointer. The old graph must therefore outlive each result; being declared first, it is
    // destroyed last.
    auto build = [&](std::function<void(GraphSpec &)> edit) {
        GraphSpec changed = description;
        edit(changed);
        std::unique_ptr<SessionGraph> graph = SessionGraph::create(changed, kRate, 256);
        graph->implementation().previousGraph = &oldGraph->implementation();
        graph->implementation().handoverEnabled = true;
        return graph;
    };
    std::unique_ptr<SessionGraph> same = build([](GraphSpec &) {});
    const SessionGraph::Impl &impl = same->implementation();
    QVERIFY(graph::stageContinuesFromPrevious(impl, &impl.channels[0]));
    QVERIFY(graph::stageContinuesFromPrevious(impl, &impl.sends[0]));
    QVERIFY(graph::stageContinuesFromPrevious(impl, &impl.mixes[0]));
    // A chain that belongs to no graph is refused, and so is the old graph's own channel: only
    // addresses inside the graph passed in count.
    StageChain stranger;
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &stranger));
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &oldGraph->implementation().channels[0]));

    // A delay change still running in the old send holds its channel and the send itself.
    SendStage &oldSend = oldGraph->implementation().sends[0];
    // Changing the old graph takes effect at once in the graph already built, since that one only
    // points to it.
    oldSend.crossfadeRemaining = 5;
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &impl.channels[0]));
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &impl.sends[0]));
    QVERIFY(graph::stageContinuesFromPrevious(impl, &impl.mixes[0])); // the mix compares chains only
    oldSend.crossfadeRemaining = 0;
    // The crossfade is over, but a current delay of 3 in the old send is enough by itself to
    // refuse the send.
    oldSend.currentDelay = 3;
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &impl.sends[0]));
    oldSend.currentDelay = 0;

    // The mute holds back the mix and the send into it, but not the channel before them.
    std::unique_ptr<SessionGraph> mutedMix = build([](GraphSpec &d) { d.mixes[0].muted = true; });
    QVERIFY(!graph::stageContinuesFromPrevious(mutedMix->implementation(), &mutedMix->implementation().mixes[0]));
    QVERIFY(!graph::stageContinuesFromPrevious(mutedMix->implementation(), &mutedMix->implementation().sends[0]));
    QVERIFY(graph::stageContinuesFromPrevious(mutedMix->implementation(), &mutedMix->implementation().channels[0]));

    std::unique_ptr<SessionGraph> channelGain = build([](GraphSpec &d) { d.channels[0].effects[0].gain = 0.5f; });
    const SessionGraph::Impl &changed = channelGain->implementation();
    QVERIFY(!graph::stageContinuesFromPrevious(changed, &changed.sends[0])); // its channel's chain changed
    QVERIFY(!graph::stageContinuesFromPrevious(changed, &changed.mixes[0]));

    // The same gain change placed one step later: the send still continues, and only the mix
    // behind it is refused.
    std::unique_ptr<SessionGraph> sendGain = build([](GraphSpec &d) { d.sends[0].effects[0].gain = 0.5f; });
    const SessionGraph::Impl &sendChanged = sendGain->implementation();
    QVERIFY(graph::stageContinuesFromPrevious(sendChanged, &sendChanged.sends[0])); // a send compares its channel
    QVERIFY(!graph::stageContinuesFromPrevious(sendChanged, &sendChanged.mixes[0]));

    // Comes last because it alters the graph used for the first checks. The mix was accepted there
    // with the same chains, so the switch alone causes the refusal.
    same->implementation().handoverEnabled = false;
    QVERIFY(!graph::stageContinuesFromPrevious(impl, &impl.mixes[0]));
}

} // namespace test_stage_continuity

// Runs the tests with a core application only, so no display is needed. The generated moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(test_stage_continuity::TestStageContinuity)
#include "test_stage_continuity.moc"
