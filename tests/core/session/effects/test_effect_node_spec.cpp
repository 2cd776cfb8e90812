/*
 * Checks the default values of an effect node and who owns the plugin and module it refers to.
 * Copies of a node share both objects through shared pointers, so the tests count deleter calls to
 * see that each object is destroyed once, and only after its last holder lets go. The same
 * counting is then applied to GraphSpec, whose channels, sends and mixes hold chains of these
 * nodes, for both copying and move assignment.
 */
#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <QTest>

#include <memory>
#include <vector>

namespace test_effect_node_spec {

using namespace zolv::session;

namespace {

// Supplies fixed answers so that a plugin reference can exist without a real plugin; these tests
// look at its lifetime only.
class FakePluginWorker : public PreparedPluginWorker {
public:
    std::uint32_t sampleRate() const override { return 48000; }
    std::uint64_t quantum() const override { return 1024; }
    bool hasSidechain() const override { return false; }
    std::uint32_t latencyFrames() const override { return 0; }
};

// References whose deleters count how often each object is destroyed.
struct CountedReferences {
    int pluginReleases = 0;
    int moduleReleases = 0;

    std::shared_ptr<PreparedPluginWorker> plugin()
    {
        // The deleter captures this, so the counter object must stay in place and outlive each
        // reference it hands out. The tests therefore declare it before the nodes and graphs,
        // which are destroyed first.
        return std::shared_ptr<PreparedPluginWorker>(new FakePluginWorker, [this](PreparedPluginWorker *worker) {
            ++pluginReleases;
            delete worker;
        });
    }

    std::shared_ptr<NativeModuleInstance> module()
    {
        return std::shared_ptr<NativeModuleInstance>(new NativeModuleInstance, [this](NativeModuleInstance *module) {
            ++moduleReleases;
            delete module;
        });
    }
};

// Each call creates a new plugin and a new module, so two nodes share them only when one is copied
// from the other.
EffectNodeSpec specWithReferences(CountedReferences &counted)
{
    EffectNodeSpec spec;
    spec.idHash = 7;
    spec.kind = EffectKind::Module;
    spec.pluginReference = counted.plugin();
    spec.moduleReference = counted.module();
    spec.moduleEvents = {{1, 0, 0.5, 1}, {2, 0, 0.25, 1}};
    return spec;
}

} // namespace

class TestEffectNodeSpec : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void copiesShareReferencesAndCopyEvents();
    void destroyReleasesEachReferenceOnce();
    void graphDescriptionReleasesChainsOnce();
    void moveAssignGraphSpecMovesLists();
};

void TestEffectNodeSpec::defaults()
{
    // Built without arguments, so the member initialisers alone supply these values; a changed
    // default has to be changed here too.
    const EffectNodeSpec spec;
    QCOMPARE(spec.idHash, 0u);
    QCOMPARE(spec.kind, EffectKind::Voice);
    QVERIFY(!spec.bypassed);
    // The f suffix is needed because QCOMPARE wants both sides to have the same type.
    QCOMPARE(spec.gain, 1.0f);
    QCOMPARE(spec.reverbModDepthMs, 0.0f);
    QCOMPARE(spec.reverbModRateHz, 0.3f);
    QVERIFY(!spec.compressorAutoMakeup);
    QVERIFY(spec.deessRelative);
    QVERIFY(!spec.linearPhase);
    QVERIFY(!spec.gateEnabled);
    QCOMPARE(spec.sidechainKey, 0u);
    QCOMPARE(spec.sourceEffectId, 0u);
    QCOMPARE(spec.latencyFrames, 0);
    QCOMPARE(spec.tailFrames, 0);
    QVERIFY(!spec.pluginReference && !spec.moduleReference && spec.moduleEvents.empty());

    QVERIFY(spec.stereo.enabled && !spec.stereo.swap && !spec.stereo.invertLeft && !spec.stereo.invertRight);
    QCOMPARE(spec.stereo.mode, 0);
    QCOMPARE(spec.stereo.width, 1.0f);
    QVERIFY(spec.softClip.enabled);
    QCOMPARE(spec.softClip.knee, 0.5f);
    QCOMPARE(spec.softClip.oversample, 4);
    QVERIFY(spec.adaptiveEq.enabled && !spec.adaptiveEq.freeze && spec.adaptiveEq.matchLevel);
    QCOMPARE(spec.adaptiveEq.targetDb, (std::array<float, 3>{0.0f, -8.0f, -16.0f}));
    QCOMPARE(spec.adaptiveEq.learnSeconds, 8.0f);
    QVERIFY(!spec.transform.enabled && !spec.pitch.enabled && spec.pitch.preserveFormants);
    QCOMPARE(spec.pitch.speedMs, 40.0f);
    QCOMPARE(spec.voiceChanger.tonalityHz, 5000.0f);
    QVERIFY(spec.denoise.enabled && !spec.denoise.preserveNatural && !spec.denoise.preserveHigh);
    QCOMPARE(spec.denoise.strength, 1.0f);
    QCOMPARE(spec.denoise.residualAttenuationDb, 0.0f);

    const ResonanceSettings &resonance = spec.resonance;
    QCOMPARE(resonance.nodeCount, 6u);
    QCOMPARE(resonance.quality, 2);
    QVERIFY(!resonance.hasSidechain);
    // One frequency per node slot, eight in all, and the loop runs to kResonanceNodeCapacity, so a
    // larger capacity needs more values here. Slots 6 and 7 are disabled and rest at 1000 Hz.
    const float frequencies[] = {80, 400, 1000, 3500, 8000, 16000, 1000, 1000};
    for (int i = 0; i < kResonanceNodeCapacity; ++i) {
        QCOMPARE(resonance.nodes[i].enabled, i < 6);
        QCOMPARE(resonance.nodes[i].frequencyHz, frequencies[i]);
        QCOMPARE(resonance.nodes[i].sensitivityDb, 0.0f);
        QCOMPARE(resonance.nodes[i].q, 2.0f);
    }
    // The defaults also have to pass the validators, so a new default outside the accepted range
    // fails even if the comparisons above were updated to match.
    QVERIFY(isValidResonanceSettings(resonance, 48000));
    QVERIFY(isValidStereoSettings(spec.stereo) && isValidSoftClipSettings(spec.softClip)
            && isValidAdaptiveEqSettings(spec.adaptiveEq) && isValidDenoiseSettings(spec.denoise));
}

void TestEffectNodeSpec::copiesShareReferencesAndCopyEvents()
{
    CountedReferences counted;
    EffectNodeSpec original = specWithReferences(counted);
    EffectNodeSpec copy = original;
    QCOMPARE(copy.pluginReference.get(), original.pluginReference.get());
    QCOMPARE(copy.moduleReference.get(), original.moduleReference.get());
    // Two holders, original and copy. CountedReferences keeps no reference of its own, so it does
    // not add to the count.
    QCOMPARE(original.pluginReference.use_count(), 2);
    QCOMPARE(original.moduleReference.use_count(), 2);
    // Events are plain entries copied one by one: editing the copy leaves the original.
    copy.moduleEvents[0].value = 1.0;
    QCOMPARE(original.moduleEvents[0].value, 0.5);
    QCOMPARE(copy.moduleEvents.size(), std::size_t(2));
}

// Five nodes share one plugin and one module. Destroying the first four must release nothing, and
// the fifth releases both.
void TestEffectNodeSpec::destroyReleasesEachReferenceOnce()
{
    CountedReferences counted;
    std::vector<EffectNodeSpec> records;
    records.push_back(specWithReferences(counted));
    for (int i = 0; i < 4; ++i)
        records.push_back(records.front());

    // Leaves out the last record, the one that still holds the references.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        destroyEffectNodeSpec(records[i]);
        QVERIFY(records[i].moduleEvents.empty());
        // Zero capacity means the event storage itself was given up; clear() alone would empty the
        // list but keep its memory.
        QCOMPARE(records[i].moduleEvents.capacity(), std::size_t(0));
        QVERIFY(!records[i].pluginReference && !records[i].moduleReference);
        QCOMPARE(counted.pluginReleases, 0);
        QCOMPARE(counted.moduleReleases, 0);
    }
    destroyEffectNodeSpec(records.back());
    QCOMPARE(counted.pluginReleases, 1);
    QCOMPARE(counted.moduleReleases, 1);

    // Destroying again, and the destructors that still run, release nothing more.
    destroyEffectNodeSpec(records.back());
    records.clear();
    QCOMPARE(counted.pluginReleases, 1);
    QCOMPARE(counted.moduleReleases, 1);
}

void TestEffectNodeSpec::graphDescriptionReleasesChainsOnce()
{
    // Lives outside the inner block so that the counts can be read after both graphs and the node
    // are gone.
    CountedReferences counted;
    {
        GraphSpec description;
        const EffectNodeSpec spec = specWithReferences(counted);
        description.channels.resize(1);
        description.channels[0].effects.push_back(spec);
        description.sends.resize(1);
        description.sends[0].effects.push_back(spec);
        description.mixes.resize(1);
        description.mixes[0].effects.push_back(spec);
        const GraphSpec copy = description;
        // The record itself, three chain entries and their three copies.
        QCOMPARE(spec.moduleReference.use_count(), 7);
        QCOMPARE(spec.pluginReference.use_count(), 7);
        QCOMPARE(counted.moduleReleases, 0);
    }
    QCOMPARE(counted.pluginReleases, 1);
    QCOMPARE(counted.moduleReleases, 1);
}

// Move assignment must free what the target held, take over the lists of the source without
// copying nodes, and leave those lists empty.
void TestEffectNodeSpec::moveAssignGraphSpecMovesLists()
{
    CountedReferences oldReferences;
    CountedReferences newReferences;
    GraphSpec target;
    // Two channels against one in the source, so lists that were appended or merged would show in
    // the sizes.
    target.channels.resize(2);
    target.channels[0].effects.push_back(specWithReferences(oldReferences));
    target.loudnessMetering = true;

    GraphSpec source;
    source.sources = {{1, true}};
    source.channels.resize(1);
    source.channels[0].effects.push_back(specWithReferences(newReferences));
    source.sends.resize(3);
    source.mixes.resize(1);
    source.outputs.resize(2);
    source.loudnessMetering = false;
    source.monitorMixId = 21;
    source.monitorSourceId = 1;

    moveAssignGraphSpec(target, source);
    // Checked while source is still alive: had the lists merely been swapped, the old chain would
    // sit in source and its count would still be 0.
    QCOMPARE(oldReferences.moduleReleases, 1); // the target's old chains are freed
    QCOMPARE(oldReferences.pluginReleases, 1);
    QCOMPARE(newReferences.moduleReleases, 0);
    QCOMPARE(target.sources.size(), std::size_t(1));
    QCOMPARE(target.channels.size(), std::size_t(1));
    QCOMPARE(target.sends.size(), std::size_t(3));
    QCOMPARE(target.mixes.size(), std::size_t(1));
    QCOMPARE(target.outputs.size(), std::size_t(2));
    QVERIFY(!target.loudnessMetering);
    QCOMPARE(target.monitorMixId, 21u);
    QCOMPARE(target.monitorSourceId, 1u);
    // One holder means the node was moved; a copy left behind in source would make it two.
    QCOMPARE(target.channels[0].effects[0].moduleReference.use_count(), 1);
    QVERIFY(source.sources.empty() && source.channels.empty() && source.sends.empty() && source.mixes.empty()
            && source.outputs.empty());

    // Assigning a graph to itself must keep its lists. Code that cleared the target before taking
    // from the source would lose them here.
    moveAssignGraphSpec(target, target);
    QCOMPARE(target.channels.size(), std::size_t(1));
    QCOMPARE(target.sends.size(), std::size_t(3));
    QCOMPARE(newReferences.moduleReleases, 0);
    // Replacing the graph drops the last holder, which shows that the move left no hidden
    // reference.
    target = GraphSpec();
    QCOMPARE(newReferences.moduleReleases, 1);
    QCOMPARE(newReferences.pluginReleases, 1);
}

} // namespace test_effect_node_spec

// These tests need no event loop or application object, so main is generated without one.
QTEST_APPLESS_MAIN(test_effect_node_spec::TestEffectNodeSpec)

#include "test_effect_node_spec.moc"
