// The live controls and queries of a running graph: levels (order and limits), limiter switches
// (partial application, engage counter), denoise updates and their refusals, module parameter
// events delivered exactly once, live bypass of latency-free modules, source restarts with the
// mixes they reset or spare, mix taps by exclusion mask, latency queries, the microphone mute, and
// no allocation.

#include "fixtures/allocation_counter.h"
#include "fixtures/fake_module.h"
#include "render_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_graph_live_controls {

using namespace zolv::session;
using namespace zolv::session::graph;
using namespace zolv::graphtest;

} // namespace test_graph_live_controls

// Tests build a small graph from a description, most of them through a Renderer that feeds sources
// by id and collects mix output. They call a control on the graph, then check two views: the
// description from spec() and the running stages from impl(). Many tests also make refused calls
// and check that nothing changed. A test that needs meters, levels or event delivery renders
// blocks first, since those come from rendering. The metatype below lets QtTest carry a
// std::function as a data column; the macro must stand at global scope, so the test namespace is
// closed around it and reopened.
Q_DECLARE_METATYPE(std::function<void(test_graph_live_controls::LevelUpdate &)>)

namespace test_graph_live_controls {

namespace {

// Serves both as the size of each rendered block and as the longest tap a test may read; a tap
// buffer needs 2 * kBlock floats because its samples are interleaved stereo.
constexpr std::uint64_t kBlock = 256;

// Source 1 is live (the microphone) on channel 11; source 2 plays on channel 12. Both reach mix
// 21; channel 11 alone reaches mix 22.
GraphSpec microphoneAndMusic(std::vector<EffectNodeSpec> microphoneChain = {})
{
    GraphSpec description;
    description.sources = {{1, true}, {2, false}};
    // Tests address stages by position, so the order matters: channels[0] is 11, sends[1] is 32
    // (channel 12 into mix 21), mixes[1] is 22.
    description.channels = {graphChannel(11, {1}, std::move(microphoneChain)), graphChannel(12, {2})};
    description.mixes = {plainMix(21), plainMix(22)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21), graphSend(33, 11, 22)};
    return description;
}

// A module that counts the events it is given.
class EventCounter : public zolv::modules::Processor {
public:
    // Held through a shared pointer so that a test can keep a handle and go on reading the count
    // after the processor has been moved into its module instance.
    std::shared_ptr<int> events = std::make_shared<int>(0);
    bool prepare(const zolv::modules::ModuleFormat &, QByteArray &) override { return true; }
    bool process(const zolv::modules::ModuleBlock &block, const ParameterEvent *, std::size_t count) override
    {
        *events += int(count);
        // The block is interleaved stereo, hence two samples per frame; passing the input through
        // keeps the module neutral to the sound.
        std::copy(block.input, block.input + 2 * block.frames, block.output);
        return true;
    }
    void reset() override {}
    zolv::modules::ModuleTiming timing() const override { return {}; }
    QByteArray saveState() const override { return {}; }
    bool restoreState(const QByteArray &, QByteArray &) override { return true; }
};

LevelUpdate levelsOf(const SessionGraph &graph)
{
    LevelUpdate update;
    // The call stays outside the assertion because Q_ASSERT does not evaluate its argument in
    // builds without assertions, and the update would then come back unfilled.
    const bool made = makeLevelUpdate(graph.spec(), update);
    Q_ASSERT(made);
    return update;
}

std::array<ParameterEvent, 65> someEvents()
{
    // Long enough for a call with one event too many to read only valid memory; the tests that
    // expect success pass just the first 3, 4 or 8.
    std::array<ParameterEvent, 65> events{};
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i] = {std::uint32_t(i), 0, double(i) * 0.5, 9};
    return events;
}

} // namespace

// QtTest finds the private slots by name and pairs applyLevels_data with applyLevels. Every test
// builds its own graphs, so none relies on what an earlier one left behind.
class TestGraphLiveControls : public QObject {
    Q_OBJECT

private slots:
    void applyLevels_data();
    void applyLevels();
    void levelUpdateFromDescription();
    void limiterTogglesApplyInOrder();
    void denoiseUpdatesAndRefusals();
    void moduleEventsDeliveredOnce();
    void liveBypassOnlyForLatencyFreeModules();
    void restartSourceReportsResetAndSparedMixes();
    void mixTapsByExclusionMask();
    void latencyAndDirectFeedQueries();
    void microphoneMuteResetsOnce();
    void liveControlsAllocateNothing();
};

void TestGraphLiveControls::applyLevels_data()
{
    using Edit = std::function<void(LevelUpdate &)>;
    // Each row is an edit made to an otherwise acceptable update, so a refusal can be put down to
    // that edit alone.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("unchanged") << Edit([](LevelUpdate &) {}) << true;
    QTest::newRow("gain 8 and mutes") << Edit([](LevelUpdate &u) {
        u.channels[0].gain = 8.0f;
        u.sends[1].mute = 1;
        u.mixes[1].mute = 1;
    }) << true;
    // Minus zero compares equal to zero, so it lies inside the range although its sign bit is set.
    QTest::newRow("negative zero") << Edit([](LevelUpdate &u) { u.mixes[0].gain = -0.0f; }) << true;
    // nextafter gives the smallest float greater than 8. Together with the accepted gain of
    // exactly 8 this pins the upper limit as inclusive.
    QTest::newRow("just above 8") << Edit([](LevelUpdate &u) { u.channels[0].gain = std::nextafter(8.0f, 9.0f); })
                                  << false;
    QTest::newRow("negative") << Edit([](LevelUpdate &u) { u.sends[0].gain = -0.25f; }) << false;
    QTest::newRow("infinite") << Edit([](LevelUpdate &u) { u.mixes[1].gain = std::numeric_limits<float>::infinity(); })
                              << false;
    // NaN compares false with every number, so a check that only asks whether a gain is below 0 or
    // above 8 would let it through.
    QTest::newRow("NaN") << Edit([](LevelUpdate &u) { u.sends[2].gain = std::nanf(""); }) << false;
    // Both entries carry gain 0.5 by then and the count is unchanged; only the ids 31 and 32 stand
    // at each other's place, so this row tests that position and id must agree.
    QTest::newRow("sends swapped") << Edit([](LevelUpdate &u) { std::swap(u.sends[0], u.sends[1]); }) << false;
    QTest::newRow("a send short") << Edit([](LevelUpdate &u) { --u.sendCount; }) << false;
}

void TestGraphLiveControls::applyLevels()
{
    QFETCH(std::function<void(LevelUpdate &)>, edit);
    QFETCH(bool, accepted);
    Renderer r(microphoneAndMusic());
    LevelUpdate update = levelsOf(*r.graph);
    for (LevelEntry &entry : update.sends)
        entry.gain = 0.5f; // a change every accepted update writes
    // Like the gains above, this differs from the built graph, so an accepted update and a refused
    // one leave different results behind.
    update.channels[1].mute = 1;
    // The edit runs after the common changes so that the row's values win: "negative" turns the
    // first send's 0.5 into -0.25.
    edit(update);
    QCOMPARE(r.graph->applyLevels(update), accepted);
    const GraphSpec &spec = r.graph->spec();
    // A refused update must leave every send as built, gain 1 and enabled, even those that come
    // before the bad entry. In the NaN row only sends[2] is wrong, yet sends[0] and sends[1] may
    // not have taken their 0.5 either.
    for (std::size_t j = 0; j < spec.sends.size(); ++j) {
        QCOMPARE(spec.sends[j].gain, accepted ? update.sends[j].gain : 1.0f);
        QCOMPARE(spec.sends[j].disabled, accepted && update.sends[j].mute != 0);
    }
    QCOMPARE(spec.channels[1].muted, accepted);
    QCOMPARE(spec.channels[0].gain, accepted ? update.channels[0].gain : 1.0f);
    QCOMPARE(spec.mixes[1].muted, accepted && update.mixes[1].mute != 0);
}

void TestGraphLiveControls::levelUpdateFromDescription()
{
    GraphSpec description = microphoneAndMusic();
    description.sends[2].gain = 0.25f;
    description.sends[2].disabled = true;
    LevelUpdate update;
    QVERIFY(makeLevelUpdate(description, update));
    QCOMPARE(update.channelCount, std::uint64_t(2));
    QCOMPARE(update.sendCount, std::uint64_t(3));
    QCOMPARE(update.mixCount, std::uint64_t(2));
    QCOMPARE(update.sends[2].id, std::uint64_t(33));
    QCOMPARE(update.sends[2].gain, 0.25f);
    QCOMPARE(update.sends[2].mute, std::uint8_t(1));
    description.mixes[0].gain = 8.5f;
    QVERIFY(!makeLevelUpdate(description, update));
    // Back in range before the id is spoiled, so that the next refusal can only come from the id
    // 0.
    description.mixes[0].gain = 1.0f;
    description.channels[0].id = 0;
    QVERIFY(!makeLevelUpdate(description, update));
}

void TestGraphLiveControls::limiterTogglesApplyInOrder()
{
    GraphSpec description = microphoneAndMusic();
    for (GraphMix &mix : description.mixes)
        mix.lspDynamics = true;
    Renderer r(description);
    MixStage &first = r.impl().mixes[0];
    // With a latency of 0 the later checks could not tell a counter set to the full latency from
    // one left at 0.
    QVERIFY(first.limiterLatency > 0);
    QCOMPARE(first.engageGain, 0.0f);

    const LimiterToggle unknownSecond[] = {{21, true}, {99, true}};
    // Entries are applied in order up to the first unknown id. The call returns false for 99, but
    // mix 21 stays switched on, unlike applyLevels, which takes an update whole or not at all.
    QVERIFY(!r.graph->setLimiterToggles(unknownSecond, 2));
    QVERIFY(r.graph->spec().mixes[0].limiterEnabled);
    // Switching on from a gain of 0 starts the counter at the limiter's full latency.
    QCOMPARE(first.engageCounter, first.limiterLatency);

    // Switched off and on again while the output still fades out: the counter stays.
    const LimiterToggle off[] = {{21, false}};
    QVERIFY(r.graph->setLimiterToggles(off, 1));
    // No block is rendered here, so a half-finished fade is written in by hand, with the counter
    // already run down. Switching on must then keep the 0, where a start from silence would set
    // limiterLatency again.
    first.engageGain = 0.5f;
    first.engageCounter = 0;
    const LimiterToggle on[] = {{21, true}, {22, false}};
    QVERIFY(r.graph->setLimiterToggles(on, 2));
    QCOMPARE(first.engageCounter, 0);
    QVERIFY(!r.graph->spec().mixes[1].limiterEnabled);

    // Three entries for two mixes are refused before the first is applied. Had they been worked
    // through in order, the last one would have left mix 21 off, which the check after the call
    // rules out.
    const LimiterToggle tooMany[] = {{21, true}, {22, true}, {21, false}};
    QVERIFY(!r.graph->setLimiterToggles(tooMany, 3));
    QVERIFY(r.graph->spec().mixes[0].limiterEnabled);
}

void TestGraphLiveControls::denoiseUpdatesAndRefusals()
{
    EffectNodeSpec denoise = effect(100, EffectKind::Denoise);
    Renderer r(microphoneAndMusic({denoise}));
    QVERIFY(r.graph);
    // Each refused call has just one wrong argument: the id, the strength (1.5 or NaN), or the
    // attenuation (12.5 or -0.5).
    QVERIFY(!r.graph->updateDenoise(0, 0.5f, 3.0f));
    QVERIFY(!r.graph->updateDenoise(100, 1.5f, 3.0f));
    QVERIFY(!r.graph->updateDenoise(100, std::nanf(""), 3.0f));
    QVERIFY(!r.graph->updateDenoise(100, 0.5f, 12.5f));
    QVERIFY(!r.graph->updateDenoise(100, 0.5f, -0.5f));
    QVERIFY(!r.graph->updateDenoise(555, 0.5f, 3.0f)); // no such stage
    QVERIFY(r.graph->updateDenoise(100, 0.25f, 6.0f));
    // An accepted update has to reach both the running stage's entry and the description, or the
    // two would drift apart.
    QCOMPARE(r.impl().channels[0].effects[0].entry.denoise.strength, 0.25f);
    QCOMPARE(r.graph->spec().channels[0].effects[0].denoise.residualAttenuationDb, 6.0f);

    // A key that also names another kind of stage is refused, and nothing changes.
    EffectNodeSpec gain = effect(200, EffectKind::Gain);
    // The gain stage now answers to key 100 as well as to its own id 200, so the key names a
    // denoise stage on channel 11 and a gain stage on channel 12.
    gain.sourceEffectId = 100;
    GraphSpec mixed = microphoneAndMusic({denoise});
    mixed.channels[1].effects = {gain};
    Renderer m(mixed);
    QVERIFY(!m.graph->updateDenoise(100, 0.25f, 6.0f));
    // The denoise stage is on the earlier channel, so this shows that the matching stages are
    // checked before any is written.
    QCOMPARE(m.graph->spec().channels[0].effects[0].denoise.strength, denoise.denoise.strength);
}

void TestGraphLiveControls::moduleEventsDeliveredOnce()
{
    auto counter = std::make_unique<EventCounter>();
    // Taken before the move below, after which the local pointer to the processor is empty.
    const std::shared_ptr<int> delivered = counter->events;
    auto instance = std::make_shared<NativeModuleInstance>();
    instance->processor = std::move(counter);
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = instance;
    EffectNodeSpec copy = effect(101, EffectKind::Module);
    copy.moduleReference = zolv::testing::fakeModuleInstance();
    copy.sourceEffectId = 300;
    GraphSpec description = microphoneAndMusic({module});
    description.channels[1].effects = {copy};
    Renderer r(description);
    r.sources[2] = constant(0.1f);
    QVERIFY(r.renderFrames(2 * kBlock, kBlock));
    QCOMPARE(*delivered, 0);

    const auto events = someEvents();
    QVERIFY(!r.graph->updateEffectParameters(100, instance.get(), events.data(), 65));
    QVERIFY(!r.graph->updateEffectParameters(100, instance.get(), events.data(), 0));
    QVERIFY(!r.graph->updateEffectParameters(100, nullptr, events.data(), 3));
    // The id alone is not enough: the instance passed in must be the one the stage holds. The next
    // call has the right instance but uses the sourceEffectId 300, which is not accepted in place
    // of the effect's id 101.
    QVERIFY(!r.graph->updateEffectParameters(100, copy.moduleReference.get(), events.data(), 3)); // other instance
    QVERIFY(!r.graph->updateEffectParameters(300, copy.moduleReference.get(), events.data(), 3));  // a key
    auto shifted = events;
    shifted[1].frameOffset = 5;
    QVERIFY(!r.graph->updateEffectParameters(100, instance.get(), shifted.data(), 3));
    // The first change is undone so that the infinite value is the only thing wrong in the next
    // call; index 2 still lies within the 3 events passed.
    shifted[1] = events[1];
    shifted[2].value = std::numeric_limits<double>::infinity();
    QVERIFY(!r.graph->updateEffectParameters(100, instance.get(), shifted.data(), 3));
    QVERIFY(r.impl().channels[0].effects[0].entry.moduleEvents.empty());

    QVERIFY(r.graph->updateEffectParameters(100, instance.get(), events.data(), 4));
    QVERIFY(r.graph->updateEffectParameters(100, instance.get(), events.data(), 3)); // replaces, not appends
    QCOMPARE(r.graph->spec().channels[0].effects[0].moduleEvents.size(), std::size_t(3));
    // Three blocks tell the possible mistakes apart: events sent again with each block would count
    // 9, and appended updates would count 7 instead of 3.
    QVERIFY(r.renderFrames(3 * kBlock, kBlock));
    QCOMPARE(*delivered, 3);
}

void TestGraphLiveControls::liveBypassOnlyForLatencyFreeModules()
{
    EffectNodeSpec quick = effect(100, EffectKind::Module);
    quick.moduleReference = zolv::testing::fakeModuleInstance(nullptr, 0);
    EffectNodeSpec slow = effect(101, EffectKind::Module);
    // The second argument is the module's latency: 64 frames here, 0 for the module above. That is
    // the only difference that matters between the accepted bypass and the refused one.
    slow.moduleReference = zolv::testing::fakeModuleInstance(nullptr, 64);
    Renderer r(microphoneAndMusic({quick, slow, effect(102, EffectKind::Gain)}));
    QVERIFY(!r.graph->setEffectBypassed(101, true));
    QVERIFY(!r.graph->setEffectBypassed(102, true));
    QVERIFY(!r.graph->setEffectBypassed(0, true));
    QVERIFY(!r.graph->setEffectBypassed(999, true));
    QVERIFY(!r.impl().channels[0].effects[1].entry.bypassed);
    QVERIFY(r.graph->setEffectBypassed(100, true));
    QVERIFY(r.impl().channels[0].effects[0].entry.bypassed);
    QVERIFY(r.graph->spec().channels[0].effects[0].bypassed);
    QVERIFY(r.graph->setEffectBypassed(100, false));
    QVERIFY(!r.graph->spec().channels[0].effects[0].bypassed);
}

void TestGraphLiveControls::restartSourceReportsResetAndSparedMixes()
{
    for (bool direct : {true, false}) {
        Renderer r(microphoneAndMusic());
        r.sources[1] = sine(300.0, 0.3f);
        r.sources[2] = sine(500.0, 0.3f);
        r.live[1] = true;
        // Fills the meters with peaks above zero, so that a cleared meter can be told from one
        // that never ran.
        QVERIFY(r.renderFrames(2 * kBlock, kBlock));
        const ResetMixes result = r.graph->restartSource(1, direct);
        // Both mixes hear the microphone; mix 21 is fed directly by the music and is spared when
        // asked; mix 22 has no direct feed and is reset.
        QCOMPARE(result.reset[0], std::uint64_t(21));
        // reset names each mix the source reaches, including a spared one, while spared repeats
        // the id at the same position. With direct set the result is reset {21, 22} and spared
        // {21, 0}; a 0 marks an unused place.
        QCOMPARE(result.reset[1], std::uint64_t(22));
        QCOMPARE(result.spared[0], direct ? std::uint64_t(21) : std::uint64_t(0));
        QCOMPARE(result.spared[1], std::uint64_t(0));
        QCOMPARE(r.impl().channelMeters[0].output.peakLeft, 0.0f);
        // Channel 12 does not play source 1, so its meter must survive the restart.
        QVERIFY(r.impl().channelMeters[1].output.peakLeft > 0.0f);
        QCOMPARE(r.impl().mixMeters[1].output.peakLeft, 0.0f);
        QCOMPARE(r.impl().mixMeters[0].output.peakLeft > 0.0f, direct);
    }
    // A source nothing plays reports nothing.
    Renderer r(microphoneAndMusic());
    const ResetMixes none = r.graph->restartSource(77, true);
    QCOMPARE(none.reset, (std::array<std::uint64_t, 5>{}));
}

void TestGraphLiveControls::mixTapsByExclusionMask()
{
    // Channel 11 mixes the microphone (source index 0) and the music (index 1) and halves them;
    // channel 13 plays source 3 (index 2) alone.
    GraphSpec description;
    // Mask bits follow the position in this list, not the ids: 1 is source 1, 2 is source 2, 4 is
    // source 3, and 5 is sources 1 and 3 together.
    description.sources = {{1, true}, {2, false}, {3, false}};
    description.channels = {graphChannel(11, {1, 2}, {effect(100, EffectKind::Gain)}), graphChannel(13, {3})};
    description.channels[0].effects[0].gain = 0.5f;
    description.mixes = {plainMix(21), plainMix(22)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 13, 21), graphSend(33, 11, 22)};
    Renderer r(description);
    r.sources[1] = constant(0.2f);
    r.sources[2] = constant(0.1f);
    r.sources[3] = constant(0.05f);
    QVERIFY(r.renderFrames(40 * kBlock, kBlock));
    // (0.2 + 0.1) * 0.5 from channel 11 plus 0.05 from channel 13 gives 0.2. Index 10 is the left
    // sample of frame 5.
    QCOMPARE(r.graph->mixOutputBuffer(21)[10], 0.2f);
    // Filled with a value no mix here can produce, so that samples left unwritten would fail the
    // comparisons.
    std::vector<float> tap(2 * kBlock, 9.0f);
    // Refused in turn: a mask that excludes nothing, no buffer, one frame more than a block, and
    // an unknown mix.
    QVERIFY(!r.graph->readMixTap(21, 0, tap.data(), kBlock, true));
    QVERIFY(!r.graph->readMixTap(21, 1, nullptr, kBlock, true));
    QVERIFY(!r.graph->readMixTap(21, 1, tap.data(), kBlock + 1, true));
    QVERIFY(!r.graph->readMixTap(99, 1, tap.data(), kBlock, true));

    // Without the microphone: channel 11's music raw (its effect left out), channel 13 processed.
    QVERIFY(r.graph->readMixTap(21, 1, tap.data(), kBlock, true));
    // The music arrives at its full 0.1; had the gain effect been applied, the sum would be 0.05 +
    // 0.05 = 0.1.
    QCOMPARE(tap[10], 0.1f + 0.05f);
    // Without source 3: channel 13 has nothing left; channel 11 as processed.
    QVERIFY(r.graph->readMixTap(21, 4, tap.data(), kBlock, false));
    // Here the gain does apply, since channel 11 loses no source: (0.2 + 0.1) * 0.5 = 0.15, with
    // nothing added by channel 13.
    QCOMPARE(tap[10], 0.15f);
    QCOMPARE(r.graph->excludedSourcesReaching(21, 5), std::uint64_t(5));
    // Mix 22 hears channel 11 alone, which plays source indexes 0 and 1. Of the asked bits 1 and 4
    // only 1 reaches it, while mix 21 also gets bit 4 through channel 13.
    QCOMPARE(r.graph->excludedSourcesReaching(22, 5), std::uint64_t(1));
    QCOMPARE(r.graph->excludedSourcesReaching(22, 0), std::uint64_t(0));

    // The mix's own mask copies its output, which the block path rebuilt without the microphone.
    r.graph->setMixExclusionMasks({1, 0, 0, 0, 0});
    QVERIFY(r.renderFrames(40 * kBlock, kBlock));
    QVERIFY(r.graph->readMixTap(21, 1, tap.data(), kBlock, true));
    QVERIFY(std::equal(tap.begin(), tap.end(), r.graph->mixOutputBuffer(21)));
    QCOMPARE(tap[10], 0.15f);
    QCOMPARE(r.graph->mixOutputBuffer(99), nullptr);
}

void TestGraphLiveControls::latencyAndDirectFeedQueries()
{
    GraphSpec description = microphoneAndMusic({effect(100, EffectKind::SoftClip)});
    description.mixes[0].limiterEnabled = true;
    description.mixes[0].limiterTruePeak = true;
    Renderer r(description);
    const MixStage &mix = r.impl().mixes[0];
    // Makes sure the true-peak limiter really is in use, so that the subtraction below takes off
    // an actual share.
    QVERIFY(mix.lookaheadOversampled > 0);
    QCOMPARE(r.graph->mixLatencyFrames(21), mix.activeLatency);
    // The output delay is the mix's latency without the limiter's share. A lookaheadOversampled of
    // 240, for example, would take off 240 / 4 + 32 = 92 frames.
    QCOMPARE(r.graph->mixOutputDelayFrames(21), mix.activeLatency - (mix.lookaheadOversampled / 4 + 32));
    // Mix 22 has no such share to take off; its 64 frames come from the soft clip on channel 11.
    QCOMPARE(r.graph->mixOutputDelayFrames(22), 64);
    // An unknown mix gives 0, the same answer as a mix without latency, so callers can't use it to
    // test whether a mix exists.
    QCOMPARE(r.graph->mixLatencyFrames(99), 0);
    QVERIFY(r.graph->mixHasDirectFeed(21));
    QVERIFY(!r.graph->mixHasDirectFeed(22)); // only the live microphone feeds it
    QVERIFY(!r.graph->mixHasDirectFeed(99));
    // Having a direct feed does not by itself arm a mix: mix 21 has one and is still not armed.
    QVERIFY(!r.graph->mixArmedForDirect(21));
    QVERIFY(r.graph->mixBypassable(21));
    r.graph->setMicMuted(true);
    QVERIFY(!r.graph->mixBypassable(21)); // muted from the control side and directly fed
    QVERIFY(r.graph->mixBypassable(22));
    QVERIFY(!r.graph->mixBypassable(99));
}

void TestGraphLiveControls::microphoneMuteResetsOnce()
{
    zolv::testing::FakeModule *fake = nullptr;
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    Renderer r(microphoneAndMusic({module}));
    r.sources[1] = constant(0.2f);
    r.live[1] = true;
    QVERIFY(r.renderFrames(kBlock, kBlock));
    // Later checks count from here, because building and rendering may already have reset the
    // module.
    const int resets = fake->log->resetCalls;
    r.graph->setAnalysisTarget(100, 3);
    r.graph->setMicMuted(true);
    QCOMPARE(fake->log->resetCalls, resets + 1);
    QCOMPARE(r.impl().auditionEffectId, std::uint64_t(0)); // the audition is cleared
    r.graph->setMicMuted(true);
    QCOMPARE(fake->log->resetCalls, resets + 1);
    r.graph->setMicMuted(false);
    r.graph->setMicMuted(true);
    // The unmute and the new mute together add one reset, so it is the change to muted that
    // triggers it, not each call.
    QCOMPARE(fake->log->resetCalls, resets + 2);
}

void TestGraphLiveControls::liveControlsAllocateNothing()
{
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = zolv::testing::fakeModuleInstance(nullptr, 0);
    module.moduleEvents.reserve(64);
    GraphSpec description = microphoneAndMusic({module, effect(101, EffectKind::Denoise)});
    Renderer r(description);
    // A copied vector need not keep the capacity reserved on the original, so the running stage's
    // own event list is reserved again; otherwise taking in the 8 events could allocate inside the
    // counted section.
    r.impl().channels[0].effects[0].entry.moduleEvents.reserve(64);
    r.sources[1] = constant(0.2f);
    r.sources[2] = constant(0.1f);
    QVERIFY(r.renderFrames(kBlock, kBlock));
    const LevelUpdate levels = levelsOf(*r.graph);
    const LimiterToggle toggles[] = {{21, true}, {22, false}};
    const auto events = someEvents();
    // Everything the calls need is built before counting starts, so that only the graph's own
    // allocations can show up.
    std::vector<float> tap(2 * kBlock);
    const std::vector<std::uint64_t> mixes{21, 22};
    const std::vector<std::uint64_t> sources{1, 2};
    bool ok = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        // The call stands before "&& ok" so that it still runs after an earlier one has failed.
        // The results are collected and checked afterwards, because a failing QVERIFY inside the
        // lambda would only leave the lambda.
        ok = r.graph->applyLevels(levels) && ok;
        ok = r.graph->setLimiterToggles(toggles, 2) && ok;
        ok = r.graph->updateDenoise(101, 0.5f, 3.0f) && ok;
        ok = r.graph->updateEffectParameters(100, module.moduleReference.get(), events.data(), 8) && ok;
        ok = r.graph->setEffectBypassed(100, true) && ok;
        r.graph->setMixesToClear(mixes);
        r.graph->setListedSourceIds(sources);
        r.graph->setMixExclusionMasks({2, 0, 0, 0, 0});
        r.graph->setInspectedEffect(101);
        r.graph->setDuckInspect(21, 11);
        r.graph->setAnalysisTarget(101, 1);
        r.graph->resetSource(2);
        r.graph->restartSource(1, true);
        r.graph->setMicMuted(true);
        r.graph->setMicMuted(false);
        ok = r.graph->readMixTap(21, 1, tap.data(), kBlock, true) && ok;
    });
    QVERIFY(ok);
    QCOMPARE(allocations, std::size_t(0));
    // Frees count too: a control that swapped out a buffer and released the old one would show up
    // here.
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_graph_live_controls

// Runs on a core application without a GUI, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_graph_live_controls::TestGraphLiveControls)
#include "test_graph_live_controls.moc"
