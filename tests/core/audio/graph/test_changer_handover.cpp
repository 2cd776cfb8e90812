// A voice changer whose mode or latency changes in a new graph: the new stage plays the running
// changer's output on, crossfades from it to its own instance, and the sends into the mix keep
// their delays through the old instance's part and move with the fade. Where that cannot be done
// the new changer starts fresh.

#include "core/audio/graph/handover/graph_handover.h"
#include "core/audio/graph/handover/stage_handover.h"
#include "fixtures/allocation_counter.h"
#include "render_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_changer_handover {

using namespace zolv::session;
using namespace zolv::session::graph;
using namespace zolv::graphtest;

namespace {

constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kCrossfade = 48000 / 125;

VoiceChangerSettings changerSettings(std::int32_t mode, float semitones)
{
    VoiceChangerSettings settings;
    settings.mode = mode;
    settings.semitones = semitones;
    return settings;
}

EffectNodeSpec changer(std::uint64_t id, const VoiceChangerSettings &settings, bool bypassed = false)
{
    EffectNodeSpec spec = effect(id, EffectKind::VoiceChanger, bypassed);
    spec.voiceChanger = settings;
    return spec;
}

// Channel 11 runs changer 100 into mix 21 (send 31). Channel 12 feeds the same mix (send 32)
// through changer 102, bypassed unless `secondPlays`: a shifting changer, so that every send's
// delay line has room for a shifting changer's latency whatever changer 100 does.
GraphSpec changerPaths(const VoiceChangerSettings &first, bool secondPlays = false,
                       const VoiceChangerSettings &second = changerSettings(0, 3.0f))
{
    GraphSpec description;
    description.sources = {{1, false}, {2, false}};
    description.channels = {graphChannel(11, {1}, {changer(100, first)}),
                            graphChannel(12, {2}, {changer(102, second, !secondPlays)})};
    description.mixes = {plainMix(21)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21)};
    return description;
}

void feed(Renderer &r)
{
    r.sources[1] = sine(220.0, 0.5f);
    r.sources[2] = sine(330.0, 0.3f);
}

EffectStage &changerOf(Renderer &r, std::size_t channel = 0)
{
    return r.impl().channels[channel].effects[0];
}

// The last `frames` frames of the first mix of both renderers are bit-identical.
bool sameTail(const Renderer &a, const Renderer &b, std::uint64_t frames)
{
    const std::vector<float> &x = a.mixOutputs[0];
    const std::vector<float> &y = b.mixOutputs[0];
    const std::size_t n = std::size_t(2 * frames);
    return x.size() == y.size() && x.size() >= n && std::equal(x.end() - std::ptrdiff_t(n), x.end(), y.end() - std::ptrdiff_t(n));
}

} // namespace

class TestChangerHandover : public QObject {
    Q_OBJECT

private slots:
    void crossfadesFromTheRunningChanger_data();
    void crossfadesFromTheRunningChanger();
    void interruptedCrossfadeGoesOn_data();
    void interruptedCrossfadeGoesOn();
    void startsFreshWhenItCannotCrossfade_data();
    void startsFreshWhenItCannotCrossfade();
    void twoCrossfadingChangersGiveTheMixNoHold();
    void crossfadeAllocatesNothing();
};

void TestChangerHandover::crossfadesFromTheRunningChanger_data()
{
    QTest::addColumn<int>("modeBefore");
    QTest::addColumn<float>("semitonesBefore");
    QTest::addColumn<int>("modeAfter");
    QTest::addColumn<float>("semitonesAfter");
    QTest::newRow("mode changes") << 0 << 3.0f << 1 << 3.0f;
    QTest::newRow("latency changes") << 0 << 0.0f << 0 << 3.0f;
}

void TestChangerHandover::crossfadesFromTheRunningChanger()
{
    QFETCH(int, modeBefore);
    QFETCH(float, semitonesBefore);
    QFETCH(int, modeAfter);
    QFETCH(float, semitonesAfter);
    const VoiceChangerSettings before = changerSettings(modeBefore, semitonesBefore);
    const VoiceChangerSettings after = changerSettings(modeAfter, semitonesAfter);
    Renderer reference(changerPaths(before));
    Renderer handed(changerPaths(before));
    QVERIFY(reference.graph && handed.graph);
    feed(reference);
    feed(handed);
    QVERIFY(reference.renderFrames(40 * kBlock, kBlock));
    QVERIFY(handed.renderFrames(40 * kBlock, kBlock));
    const std::size_t switchAt = handed.mixOutputs[0].size();
    const float steady = largestStep(handed.mixOutputs[0], switchAt - 16 * kBlock, switchAt);
    const zolv::audio::VoiceChanger *running = changerOf(handed).voiceChanger.get();
    const std::int64_t oldDelay = handed.impl().sends[1].targetDelay;

    QVERIFY(handOverTo(handed, changerPaths(after)));
    EffectStage &stage = changerOf(handed);
    QVERIFY(stage.changerCrossfading());
    QCOMPARE(stage.previousVoiceChanger.get(), running);
    QVERIFY(stage.voiceChanger.get() != running);
    QCOMPARE(stage.changerTransition.fromSettings.mode, before.mode);
    QCOMPARE(stage.changerTransition.fromSettings.semitones, before.semitones);
    const std::uint64_t warmup = kCrossfade + std::uint64_t(stage.latency());

    // The sends hold their delays (for the old changer's latency) until the changer's fade.
    const SendStage &held = handed.impl().sends[1];
    QVERIFY(held.holdFollow.active);
    QVERIFY(held.holdFollow.holding);
    QCOMPARE(held.holdFollow.holdCountdown, std::uint32_t(warmup));
    QCOMPARE(held.currentDelay, oldDelay);
    QCOMPARE(held.destinationDelay, oldDelay);
    QCOMPARE(held.targetDelay, std::int64_t(stage.latency()));

    // While the new instance warms up, the mix is exactly what the old graph would have played.
    QVERIFY(reference.renderFrames(warmup, kBlock));
    QVERIFY(handed.renderFrames(warmup, kBlock));
    QVERIFY(sameTail(reference, handed, warmup));

    // The changer's fade and the sends' delay fade run frame by frame together.
    QVERIFY(handed.render(100));
    QVERIFY(changerOf(handed).changerTransition.warmedUp);
    QCOMPARE(changerOf(handed).changerTransition.fadeCounter, std::uint64_t(100));
    QCOMPARE(handed.impl().sends[1].holdFollow.secondCounter, std::uint32_t(100));

    QVERIFY(handed.renderFrames(kCrossfade + 2 * kBlock, kBlock));
    QVERIFY(!changerOf(handed).changerTransition.active);
    const SendStage &settled = handed.impl().sends[1];
    QVERIFY(!settled.holdFollow.active);
    QCOMPARE(settled.currentDelay, settled.targetDelay);
    // No click anywhere on the way: steps no larger than the signal's own (the shifted voice
    // may be a little brighter than the plain one).
    const float atSwitch = largestStep(handed.mixOutputs[0], switchAt - 2, handed.mixOutputs[0].size());
    QVERIFY2(atSwitch <= steady * 1.5f, qPrintable(QString("%1 > %2").arg(atSwitch).arg(steady)));
}

void TestChangerHandover::interruptedCrossfadeGoesOn_data()
{
    QTest::addColumn<bool>("intoTheFade");
    QTest::newRow("during the warm-up") << false;
    QTest::newRow("during the fade") << true;
}

// A second change while the first crossfade runs: the new changer starts from what the mix
// plays at that moment (the older crossfade finishing underneath) and the output goes on
// bit-identically as the old graph would have played it.
void TestChangerHandover::interruptedCrossfadeGoesOn()
{
    QFETCH(bool, intoTheFade);
    const VoiceChangerSettings first = changerSettings(0, 3.0f);
    const VoiceChangerSettings second = changerSettings(1, 3.0f);
    const VoiceChangerSettings third = changerSettings(0, 5.0f);
    Renderer reference(changerPaths(first));
    Renderer handed(changerPaths(first));
    feed(reference);
    feed(handed);
    QVERIFY(reference.renderFrames(40 * kBlock, kBlock));
    QVERIFY(handed.renderFrames(40 * kBlock, kBlock));
    QVERIFY(handOverTo(reference, changerPaths(second)));
    QVERIFY(handOverTo(handed, changerPaths(second)));
    const std::uint64_t warmup = kCrossfade + std::uint64_t(changerOf(handed).latency());
    const std::uint64_t played = intoTheFade ? warmup + 100 : 100;
    QVERIFY(reference.renderFrames(played, kBlock));
    QVERIFY(handed.renderFrames(played, kBlock));
    const zolv::audio::VoiceChanger *firstInstance = changerOf(handed).previousVoiceChanger.get();
    const zolv::audio::VoiceChanger *secondInstance = changerOf(handed).voiceChanger.get();

    QVERIFY(handOverTo(handed, changerPaths(third)));
    const EffectStage &stage = changerOf(handed);
    QVERIFY(stage.changerCrossfading());
    QCOMPARE(stage.changerTransition.overlapActive, intoTheFade);
    if (intoTheFade) {
        QCOMPARE(stage.previousVoiceChanger.get(), secondInstance);
        QCOMPARE(stage.overlapVoiceChanger.get(), firstInstance);
        QCOMPARE(stage.changerTransition.overlapCounter, std::uint64_t(100));
        QCOMPARE(stage.changerTransition.fromSettings.mode, second.mode);
    } else {
        QCOMPARE(stage.previousVoiceChanger.get(), firstInstance);
        QCOMPARE(stage.changerTransition.fromSettings.mode, first.mode);
    }
    // Until the old graph's own warm-up would have ended (the new changer warms up afresh).
    const std::uint64_t same = intoTheFade ? warmup : warmup - played;
    QVERIFY(reference.renderFrames(same, kBlock));
    QVERIFY(handed.renderFrames(same, kBlock));
    QVERIFY(sameTail(reference, handed, same));
    QCOMPARE(changerOf(handed).changerTransition.warmupCounter, same);
}

void TestChangerHandover::startsFreshWhenItCannotCrossfade_data()
{
    QTest::addColumn<int>("obstacle");
    QTest::newRow("the old changer played too little") << 0;
    QTest::newRow("the new changer is bypassed") << 1;
    QTest::newRow("the graph changed around it") << 2;
    QTest::newRow("the send through it is moving its delay") << 3;
    QTest::newRow("a microphone mute was applied") << 4;
}

void TestChangerHandover::startsFreshWhenItCannotCrossfade()
{
    QFETCH(int, obstacle);
    Renderer r(changerPaths(changerSettings(0, 3.0f)));
    feed(r);
    QVERIFY(r.renderFrames(obstacle == 0 ? kBlock : 40 * kBlock, kBlock));
    GraphSpec after = changerPaths(changerSettings(1, 3.0f));
    if (obstacle == 1)
        after.channels[0].effects[0].bypassed = true;
    if (obstacle == 2)
        after.mixes[0].gain = 0.5f;
    if (obstacle == 3)
        r.impl().sends[0].crossfadeRemaining = 10;
    if (obstacle == 4)
        r.impl().appliedMicMute = true;
    const zolv::audio::VoiceChanger *running = changerOf(r).voiceChanger.get();

    QVERIFY(handOverTo(r, after));
    const EffectStage &stage = changerOf(r);
    QVERIFY(!stage.changerTransition.active);
    QVERIFY(!stage.previousVoiceChanger);
    QVERIFY(stage.voiceChanger.get() != running);
    QVERIFY(!r.impl().sends[1].holdFollow.active);
}

void TestChangerHandover::twoCrossfadingChangersGiveTheMixNoHold()
{
    for (bool bothChange : {false, true}) {
        Renderer r(changerPaths(changerSettings(0, 3.0f), true));
        feed(r);
        QVERIFY(r.renderFrames(40 * kBlock, kBlock));
        QVERIFY(handOverTo(r, changerPaths(changerSettings(1, 3.0f), true, changerSettings(bothChange ? 1 : 0, 3.0f))));
        QVERIFY(changerOf(r, 0).changerCrossfading());
        QCOMPARE(changerOf(r, 1).changerCrossfading(), bothChange);
        // With one changer crossfading every send into the mix follows it; with two there is no
        // single crossfade to follow.
        for (const SendStage &send : r.impl().sends)
            QCOMPARE(send.holdFollow.active, !bothChange);
        QVERIFY(r.renderFrames(16 * kBlock, kBlock));
    }
}

void TestChangerHandover::crossfadeAllocatesNothing()
{
    Renderer r(changerPaths(changerSettings(0, 0.0f)));
    feed(r);
    QVERIFY(r.renderFrames(40 * kBlock, kBlock));
    std::unique_ptr<SessionGraph> next = SessionGraph::create(changerPaths(changerSettings(0, 3.0f)), 48000, kBlock);
    QVERIFY(next);

    std::vector<float> left(2 * kBlock, 0.25f);
    std::vector<float> right(2 * kBlock, -0.25f);
    const SourceInput inputs[] = {{1, left.data(), 0}, {2, right.data(), 0}};
    bool rendered = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        next->takeOver(*r.graph, {}, 0);
        // Through the warm-up, the fade and past its end.
        for (int block = 0; block < 24; ++block)
            rendered = next->render(inputs, 2, kBlock, 0, nullptr) && rendered;
    });
    QVERIFY(rendered);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    QVERIFY(next->implementation().channels[0].effects[0].previousVoiceChanger);
    QVERIFY(!next->implementation().channels[0].effects[0].changerTransition.active);
}

} // namespace test_changer_handover

QTEST_GUILESS_MAIN(test_changer_handover::TestChangerHandover)
#include "test_changer_handover.moc"
