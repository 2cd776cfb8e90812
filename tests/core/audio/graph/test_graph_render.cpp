#include "core/audio/graph/process/block_context.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/system_call_trap.h"
#include "fixtures/fake_module.h"
#include "fixtures/lsp_plugins_path.h"
#include "fixtures/reference_session.h"
#include "render_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_graph_render {

using namespace zolv::graphtest;
using namespace zolv::session::graph;

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Sources 1 (live microphone), 2 and 3 (applications), 4 (a live line input); channels 11 {1},
// 12 {2}, 13 {4, 3}; plain mix 21; sends 31, 32, 33 into it.
GraphSpec threeChannels()
{
    GraphSpec description;
    description.sources = {{1, true}, {2, false}, {3, false}, {4, true}};
    description.channels = {graphChannel(11, {1}), graphChannel(12, {2}), graphChannel(13, {4, 3})};
    description.mixes = {plainMix(21)};
    description.sends = {graphSend(31, 11, 21), graphSend(32, 12, 21), graphSend(33, 13, 21)};
    return description;
}

// The description with mix 21 ducking send 32 (channel 12) under trigger channel 11 by 12 dB,
// on the built-in detector or the library's compressor.
GraphSpec duckingDescription(bool libraryEngine)
{
    GraphSpec description = threeChannels();
    description.sends[1].duckTarget = true;
    GraphMix &mix = description.mixes[0];
    mix.duckEnabled = true;
    mix.duckTriggerChannelId = 11;
    mix.duckThresholdDb = -40.0f;
    mix.duckAttenuationDb = -12.0f;
    mix.duckAttackMs = 2.0f;
    mix.duckHoldMs = 0.0f;
    mix.duckReleaseMs = 20.0f;
    mix.lspDynamics = libraryEngine;
    return description;
}

float mixSample(const Renderer &r, std::size_t mix, std::uint64_t frame, int side = 0)
{
    return r.mixOutputs[mix][2 * frame + std::uint64_t(side)];
}

// A graph that runs every kind of stage the block path knows (library limiters and both duck
// engines, a linear-phase equaliser, a module, changer, denoise, transform, resonance, voice
// strip, de-esser, reverb), with inspection, audition and an exclusion mask; rendered once so
// that the test's own input vectors exist. Null when the graph cannot be built.
std::unique_ptr<Renderer> busyRenderer()
{
    GraphSpec description = threeChannels();
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = zolv::testing::fakeModuleInstance(nullptr);
    module.moduleEvents = {{1, 0, 0.5, 1}};
    EffectNodeSpec changer = effect(101, EffectKind::VoiceChanger);
    changer.voiceChanger.semitones = 3.0f;
    description.channels[0].effects = {effect(102, EffectKind::SoftClip), changer,
                                       effect(103, EffectKind::Denoise)};
    description.channels[1].effects = {module, effect(104, EffectKind::Stereo),
                                       effect(105, EffectKind::AdaptiveEq), effect(110, EffectKind::Compressor),
                                       effect(111, EffectKind::Deesser), effect(112, EffectKind::Reverb)};
    description.sends[2].effects = {effect(106, EffectKind::Pitch), effect(107, EffectKind::Transform)};
    EffectNodeSpec voice = effect(108, EffectKind::Voice);
    voice.voiceChain.denoise = true;
    EffectNodeSpec resonance = effect(109, EffectKind::Resonance);
    resonance.sidechainKey = 12;
    description.sends[0].effects = {voice, resonance};
    description.mixes[0].lspDynamics = true;
    description.mixes.push_back(graphMix(22));
    description.mixes[1].limiterTruePeak = true;
    description.sends.push_back(graphSend(34, 12, 22));
    description.sends.push_back(graphSend(35, 13, 22, {linearPhaseEqualiser(113, false, {{1000.0f, 6.0f}})}));
    description.mixes[0].duckEnabled = true; // on the library's compressor
    description.mixes[0].duckTriggerChannelId = 12;
    description.mixes[1].duckEnabled = true; // on the built-in detector, keyed by voice activity
    description.mixes[1].duckOnlyVoice = true;
    description.mixes[1].duckTriggerChannelId = 13;
    description.sends[2].duckTarget = description.sends[3].duckTarget = true;
    auto r = std::make_unique<Renderer>(description);
    if (!r->graph)
        return nullptr;
    r->impl().inspectedEffectId = 111;
    r->impl().auditionEffectId = 102;
    r->impl().auditionMode = kAuditionProcessedMatched;
    r->impl().mixExclusionMask[1] = 1u << 1;
    r->impl().duckInspectMixId = 22;
    r->impl().duckInspectChannelId = 12;
    r->sources[1] = sine(220.0, 0.3f);
    r->sources[2] = sine(330.0, 0.3f);
    r->sources[3] = sine(440.0, 0.3f);
    r->live[1] = true;
    r->render(256);
    return r;
}

// Blocks of the busy graph as the engine would render them: microphone mute now and then, a
// meter-only block, a short block and a reset. True when every normal block rendered.
struct BusyBlocks {
    std::vector<float> a = wave(0.1f);
    std::vector<float> b = wave(0.1f);
    std::vector<float> c = wave(0.1f);
    graph::AnalysisTap tap;

    static std::vector<float> wave(float amplitude)
    {
        std::vector<float> samples(512);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = amplitude * float(std::sin(0.01 * double(i)));
        return samples;
    }

    bool run(SessionGraph &graph)
    {
        const SourceInput inputs[] = {{1, a.data(), 1}, {2, b.data(), 0}, {3, c.data(), 0}, {4, c.data(), 1}};
        bool rendered = true;
        for (int block = 0; block < 40; ++block)
            rendered = graph.render(inputs, 4, 256, block % 7 == 3 ? kRenderMicrophoneMuted : 0, &tap) && rendered;
        rendered = graph.render(inputs, 4, 256, kRenderHaltMetering) && rendered;
        rendered = graph.render(inputs, 4, 128, 0) && rendered;
        graph.reset();
        return rendered;
    }
};

} // namespace

class TestGraphRender : public QObject
{
    Q_OBJECT

private slots:
    void inputsAreSanitised();
    void microphoneMuteDropsLiveSources();
    void newlyLiveSourceRefreshesTheMask();
    void refusedBlocksResetTheGraph();
    void emptyBlock();
    void sendsOfDifferentLatencyAlign();
    void grownDelayWaitsForHistoryThenCrossfades();
    void duckGainsOnlyOnDuckTargets_data();
    void duckGainsOnlyOnDuckTargets();
    void exclusionMaskRebuildsFromRawSources();
    void libraryLimiterEngagesAfterItsLatency();
    void builtInOutputLimiters_data();
    void builtInOutputLimiters();
    void zeroMixGainGivesExactZeros_data();
    void zeroMixGainGivesExactZeros();
    void meterOnlyBlocksResetOnce();
    void loudnessDefaultsWhenTheMeterRefuses();
    void meterGroupsSumTheCopies();
    void linearPhaseEqualiserDelaysItsPath();
    void renderAllocatesNothing_data();
    void renderAllocatesNothing();
    void renderMakesNoSystemCall_data();
    void renderMakesNoSystemCall();
};

void TestGraphRender::inputsAreSanitised()
{
    Renderer r(threeChannels());
    QVERIFY(r.graph);
    r.sources[2] = [](std::uint64_t n, float &left, float &right) {
        left = n == 3 ? kInfinity : 0.0f;
        right = n == 5 ? 100.0f : n == 6 ? -100.0f : 0.0f;
    };
    QVERIFY(r.render(16));
    const StageMeterRecord &meter = r.impl().channelMeters[1];
    QCOMPARE(meter.input.peakLeft, 0.0f);
    QCOMPARE(meter.input.peakRight, 8.0f);
    QCOMPARE(mixSample(r, 0, 3, 0), 0.0f);
    QCOMPARE(mixSample(r, 0, 5, 1), 8.0f);
    QCOMPARE(mixSample(r, 0, 6, 1), -8.0f);
}

// With flag bit 0 a channel fed only by the live microphone falls silent and a channel fed by
// a live input and an application carries only the application.
void TestGraphRender::microphoneMuteDropsLiveSources()
{
    Renderer r(threeChannels());
    r.sources[1] = constant(0.5f);
    r.sources[3] = constant(0.125f);
    r.sources[4] = constant(0.5f);
    r.live[1] = r.live[4] = true;
    QVERIFY(r.render(64));
    QCOMPARE(r.impl().channelMeters[0].input.peakLeft, 0.5f);
    QCOMPARE(r.impl().channelMeters[2].input.peakLeft, 0.625f);
    QVERIFY(!r.impl().appliedMicMute);

    QVERIFY(r.render(64, kRenderMicrophoneMuted));
    QVERIFY(r.impl().appliedMicMute);
    QCOMPARE(r.impl().channelMeters[0].input.peakLeft, 0.0f);
    QCOMPARE(r.impl().channelMeters[2].input.peakLeft, 0.125f);
    QVERIFY(r.impl().channels[0].allSourcesLive);
    QVERIFY(!r.impl().channels[2].allSourcesLive);
    QCOMPARE(r.impl().sendMeters[0].output.peakLeft, 0.0f);
    QCOMPARE(mixSample(r, 0, 64 + 10), 0.125f);
}

void TestGraphRender::newlyLiveSourceRefreshesTheMask()
{
    GraphSpec description = threeChannels();
    description.sources[0].live = false;
    Renderer r(description);
    QVERIFY(!r.impl().channels[0].live);
    r.sources[1] = constant(0.5f);
    r.impl().appliedMicMute = true; // left over from an earlier block
    QVERIFY(r.render(32));
    QVERIFY(!r.impl().channels[0].live); // the input is not live
    r.live[1] = true;
    r.impl().appliedMicMute = true;
    QVERIFY(r.render(32));
    QCOMPARE(r.impl().sourceLive[0], std::uint8_t(1));
    QVERIFY(r.impl().channels[0].live);
    QVERIFY(r.impl().sends[0].live);
    QVERIFY(r.impl().mixes[0].live);
    QVERIFY(!r.impl().appliedMicMute);
    r.live[1] = false; // live flags only rise
    QVERIFY(r.render(32));
    QCOMPARE(r.impl().sourceLive[0], std::uint8_t(1));
}

void TestGraphRender::refusedBlocksResetTheGraph()
{
    GraphSpec description = threeChannels();
    description.channels[1].effects = {effect(100, EffectKind::SoftClip)};
    Renderer r(description);
    r.sources[2] = constant(0.5f);
    QVERIFY(r.render(256));
    QVERIFY(r.impl().channels[1].effects[0].primedFrames > 0);
    QVERIFY(r.impl().channelMeters[1].input.peakLeft > 0.0f);
    QVERIFY(!r.render(257)); // one frame above the capacity
    QCOMPARE(r.impl().channels[1].effects[0].primedFrames, quint64(0));
    QCOMPARE(r.impl().channelMeters[1].input.peakLeft, 0.0f);

    QVERIFY(r.render(128));
    std::vector<float> block(512, 0.25f);
    const SourceInput twice[] = {{2, block.data(), 0}, {2, block.data(), 0}};
    QVERIFY(!r.graph->render(twice, 2, 128, 0));
    QCOMPARE(r.impl().channels[1].effects[0].primedFrames, quint64(0));
    const SourceInput unknown[] = {{99, block.data(), 0}};
    QVERIFY(!r.graph->render(unknown, 1, 128, 0));
    QVERIFY(!r.graph->render(nullptr, 1, 128, 0));
    QVERIFY(r.graph->render(nullptr, 0, 128, 0));
}

void TestGraphRender::emptyBlock()
{
    GraphSpec description = threeChannels();
    description.channels[1].effects = {effect(100, EffectKind::Gain)};
    description.channels[1].effects[0].gain = 0.5f;
    Renderer r(description);
    r.sources[2] = constant(0.5f);
    QVERIFY(r.render(16));
    const float gain = r.impl().channels[1].effects[0].currentGain;
    QVERIFY(r.render(0));
    QCOMPARE(r.impl().channels[1].effects[0].currentGain, gain);
    QCOMPARE(r.impl().channelMeters[1].input.peakLeft, 0.0f);
    QCOMPARE(r.impl().channelMeters[1].output.peakLeft, 0.0f);
}

// A bypassed soft clip keeps its 64 frames of latency: the other send is delayed to match, and
// two impulses arrive in the mix on the same frame.
void TestGraphRender::sendsOfDifferentLatencyAlign()
{
    GraphSpec description = threeChannels();
    description.channels[0].effects = {effect(100, EffectKind::SoftClip, true)};
    Renderer r(description);
    QCOMPARE(r.impl().mixes[0].activeLatency, 64);
    r.sources[1] = impulse(100, 0.25f);
    r.sources[2] = impulse(100, 0.5f);
    QVERIFY(r.renderFrames(512, 96));
    for (std::uint64_t n = 0; n < 512; ++n)
        QCOMPARE(mixSample(r, 0, n), n == 164 ? 0.75f : 0.0f);
}

// A send whose target delay grows keeps its old delay until the line holds enough history, then
// crossfades linearly over sampleRate / 125 frames.
void TestGraphRender::grownDelayWaitsForHistoryThenCrossfades()
{
    GraphSpec description = threeChannels();
    description.channels[0].effects = {effect(100, EffectKind::Vst3, true)};
    description.channels[0].effects[0].latencyFrames = 1000; // headroom for the sends' lines
    description.sends.pop_back();
    Renderer r(description);
    SendStage &send = r.impl().sends[1];
    QCOMPARE(send.delayCapacity, quint64(1000));
    const auto signal = [](std::uint64_t n) { return float(int(n % 997) - 498) / 512.0f; };
    r.sources[2] = [&](std::uint64_t n, float &left, float &right) { left = right = signal(n); };
    send.targetDelay = 500;
    QVERIFY(r.renderFrames(1200, 128));
    const std::uint64_t start = 500;
    const std::uint64_t length = 48000 / 125;
    for (std::uint64_t n = 0; n < 1200; ++n) {
        const float now = signal(n);
        const float delayed = n >= 500 ? signal(n - 500) : 0.0f;
        float expected = now;
        if (n >= start + length)
            expected = delayed;
        else if (n >= start)
            expected = now + (delayed - now) * (float(n - start + 1) / float(length));
        if (std::abs(mixSample(r, 0, n) - expected) > 1e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3").arg(n).arg(mixSample(r, 0, n)).arg(expected)));
    }
    QCOMPARE(send.currentDelay, qint64(500));
    QCOMPARE(send.crossfadeRemaining, 0);
}

void TestGraphRender::duckGainsOnlyOnDuckTargets_data()
{
    QTest::addColumn<bool>("libraryEngine");
    QTest::newRow("built-in detector") << false;
    QTest::newRow("library compressor") << true;
}

// A signal on the trigger channel lowers the duck-target send by the set attenuation and leaves
// the other sends alone; the duck probe reports it. A muted trigger keys nothing and the gain
// returns to 1; a mix without a duck stage has unit gains.
void TestGraphRender::duckGainsOnlyOnDuckTargets()
{
    QFETCH(bool, libraryEngine);
    Renderer r(duckingDescription(libraryEngine));
    QVERIFY(r.graph);
    QVERIFY(r.impl().mixes[0].ducker);
    QCOMPARE(r.impl().mixes[0].ducker->usesLibrary(), libraryEngine);
    r.impl().duckInspectMixId = 21;
    r.impl().duckInspectChannelId = 12;
    r.sources[1] = sine(220.0, 0.5f);
    r.sources[2] = constant(0.5f);
    r.sources[3] = constant(0.125f);
    QVERIFY(r.renderFrames(48000 * 3 / 10, 256));

    const float ducked = std::pow(10.0f, -12.0f / 20.0f);
    const MixStage &mix = r.impl().mixes[0];
    const float gain = mix.gainTrack[200];
    QVERIFY2(std::abs(20.0f * std::log10(gain / ducked)) < 1.0f, qPrintable(QString::number(gain)));
    QCOMPARE(r.impl().sends[1].output[2 * 200], 0.5f * gain);
    QCOMPARE(r.impl().sends[2].output[2 * 200], 0.125f);
    const DuckProbe &probe = r.impl().duckProbe;
    QVERIFY(probe.matched);
    QCOMPARE(probe.sampleCount, quint64(64));
    QVERIFY(std::abs(probe.telemetry.reductionDb - 12.0f) < 1.0f);
    QVERIFY(std::abs(probe.sendSamples[10] / 0.5f - gain) < 0.01f);

    // A muted trigger channel keys nothing: the duck releases.
    r.impl().spec.channels[0].muted = true;
    QVERIFY(r.renderFrames(48000 * 3 / 10, 256));
    QVERIFY2(mix.gainTrack[200] > 0.97f, qPrintable(QString::number(mix.gainTrack[200])));
    // A mix without a duck has unit duck gains.
    r.impl().mixes[0].ducker.reset();
    QVERIFY(r.render(64));
    QCOMPARE(r.impl().sends[1].output[2 * 10], 0.5f);
    QCOMPARE(mix.gainTrack[10], 1.0f);
}

// An exclusion mask makes the mix hear the channel's other sources raw (without its effects)
// and every other send as processed.
void TestGraphRender::exclusionMaskRebuildsFromRawSources()
{
    GraphSpec description = threeChannels();
    EffectNodeSpec half = effect(100, EffectKind::Gain);
    half.gain = 0.5f;
    description.channels[2].effects = {half};
    Renderer r(description);
    r.sources[1] = constant(0.25f);
    r.sources[2] = constant(0.125f);
    r.sources[3] = constant(0.5f);
    r.sources[4] = constant(0.0625f);
    QVERIFY(r.render(32));
    QCOMPARE(mixSample(r, 0, 5), 0.25f + 0.125f + 0.5f * (0.0625f + 0.5f));
    r.impl().mixExclusionMask[0] = 1u << 3; // the line input
    QVERIFY(r.render(32));
    // Channel 13 adds its remaining source raw, without its half gain; the others as processed.
    QCOMPARE(mixSample(r, 0, 32 + 5), 0.25f + 0.125f + 0.5f);
}

// Switched on from fully off, the library limiter stays out for its latency, then fades in
// with the 8 ms coefficient.
void TestGraphRender::libraryLimiterEngagesAfterItsLatency()
{
    GraphSpec description = threeChannels();
    description.mixes[0].lspDynamics = true;
    description.mixes[0].limiterEnabled = false;
    Renderer r(description);
    MixStage &mix = r.impl().mixes[0];
    QCOMPARE(mix.engageGain, 0.0f);
    r.sources[2] = sine(440.0, 0.5f);
    QVERIFY(r.render(256));
    const std::int32_t latency = mix.limiterLatency;
    QVERIFY(latency > 0);
    r.impl().spec.mixes[0].limiterEnabled = true;
    mix.engageCounter = latency; // what switching the limiter on does
    std::uint64_t rendered = 0;
    const float attack = r.impl().smoothing8ms;
    float expected = 0.0f;
    while (rendered < std::uint64_t(latency) + 2000) {
        QVERIFY(r.render(1));
        ++rendered;
        if (rendered > std::uint64_t(latency)) {
            const float next = expected + (1.0f - expected) * attack;
            expected = next == expected ? 1.0f : next;
        }
        QCOMPARE(mix.engageGain, expected);
    }
    QVERIFY(mix.engageGain > 0.99f);
    QCOMPARE(r.impl().mixMeters[0].outputStageDelay, latency);
}

void TestGraphRender::builtInOutputLimiters_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("truePeak");
    QTest::newRow("sample peak") << true << false;
    QTest::newRow("true peak") << true << true;
    QTest::newRow("disabled") << false << false;
}

void TestGraphRender::builtInOutputLimiters()
{
    QFETCH(bool, enabled);
    QFETCH(bool, truePeak);
    GraphSpec description = threeChannels();
    GraphMix &entry = description.mixes[0];
    entry.limiterEnabled = enabled;
    entry.limiterTruePeak = truePeak;
    entry.limiterLookaheadMs = 1.5f;
    Renderer r(description);
    r.sources[2] = sine(1000.0, 2.0f);
    QVERIFY(r.renderFrames(4800, 240));
    const std::uint64_t delay = truePeak ? 104 : 0;
    QCOMPARE(std::uint64_t(r.impl().mixes[0].activeLatency), delay);
    float peak = 0.0f;
    for (std::uint64_t n = 2400; n < 4800; ++n)
        peak = std::max(peak, std::abs(mixSample(r, 0, n)));
    const StageMeterRecord &meter = r.impl().mixMeters[0];
    const float ceiling = r.impl().mixes[0].ceilingGain;
    if (!enabled) {
        QVERIFY(std::abs(peak - 2.0f) < 1e-3f);
        QCOMPARE(meter.gainReductionDb, 0.0f);
        return;
    }
    QVERIFY(peak <= ceiling + 1e-6f);
    QVERIFY(peak > 0.5f * ceiling);
    QVERIFY(meter.metered);
    QVERIFY(meter.gainReductionDb > 5.0f);
    QVERIFY(meter.peakBeforeOutputStage[0] > 1.9f);
    QVERIFY(meter.peakAfterOutputStage[0] <= ceiling + 1e-6f);
}

void TestGraphRender::zeroMixGainGivesExactZeros_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<bool>("trueProtection");
    QTest::addColumn<bool>("libraryProtection");
    QTest::newRow("built with gain 0") << false << false << false;
    // The chain is silent at once, but the protection's look-ahead still holds the signal from
    // before the change: the zeros must not wait for it to drain.
    QTest::newRow("live, built-in true-peak limiter") << true << true << false;
    QTest::newRow("live, library limiter") << true << false << true;
}

void TestGraphRender::zeroMixGainGivesExactZeros()
{
    QFETCH(bool, live);
    QFETCH(bool, trueProtection);
    QFETCH(bool, libraryProtection);
    GraphSpec description = threeChannels();
    description.mixes[0].gain = live ? 1.0f : 0.0f;
    description.mixes[0].limiterEnabled = true;
    description.mixes[0].limiterTruePeak = trueProtection;
    description.mixes[0].lspDynamics = libraryProtection;
    Renderer r(description);
    r.sources[2] = sine(440.0, 0.5f);
    if (live) {
        QVERIFY(r.render(256));
        QVERIFY(r.impl().mixMeters[0].output.peakLeft > 0.4f);
        LevelUpdate update;
        QVERIFY(makeLevelUpdate(r.graph->spec(), update));
        update.mixes[0].gain = 0.0f;
        QVERIFY(r.graph->applyLevels(update));
        r.mixOutputs[0].clear();
    }
    QVERIFY(r.render(256));
    for (float sample : r.mixOutputs[0])
        QCOMPARE(sample, 0.0f);
    const StageMeterRecord &meter = r.impl().mixMeters[0];
    QVERIFY(meter.input.peakLeft > 0.4f); // the chain is still metered
    QCOMPARE(meter.output.peakLeft, 0.0f);
    QVERIFY(!meter.metered);
}

// The first meter-only block resets the graph, the next ones do not; the loudness meters keep
// running on silence; the next normal block ends the halt.
void TestGraphRender::meterOnlyBlocksResetOnce()
{
    zolv::testing::FakeModule *fake = nullptr;
    GraphSpec description = threeChannels();
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    description.channels[1].effects = {module};
    Renderer r(description);
    r.sources[2] = constant(0.5f);
    QVERIFY(r.render(256));
    const int resets = fake->log->resetCalls;
    QVERIFY(r.impl().channelMeters[1].input.peakLeft > 0.0f);
    QCOMPARE(r.impl().mixes[0].loudness->values().totalFrames, quint64(256));

    QVERIFY(r.render(256, kRenderHaltMetering));
    QVERIFY(r.impl().halted);
    QCOMPARE(fake->log->resetCalls, resets + 1);
    QCOMPARE(r.impl().channelMeters[1].input.peakLeft, 0.0f);
    QVERIFY(r.render(256, kRenderHaltMetering));
    QCOMPARE(fake->log->resetCalls, resets + 1);
    // The reset restarted the loudness meter, which then went on measuring the silent blocks.
    QCOMPARE(r.impl().mixes[0].loudness->values().totalFrames, quint64(512));
    for (std::uint64_t n = 256; n < 768; ++n)
        QCOMPARE(mixSample(r, 0, n), 0.0f);

    QVERIFY(r.render(256));
    QVERIFY(!r.impl().halted);
    QVERIFY(r.render(256, kRenderHaltMetering));
    QCOMPARE(fake->log->resetCalls, resets + 2);
}

void TestGraphRender::loudnessDefaultsWhenTheMeterRefuses()
{
    GraphSpec description = threeChannels();
    description.mixes[0].gain = 8.0f;
    Renderer r(description);
    r.sources[2] = constant(0.25f);
    QVERIFY(r.renderFrames(48000, 256));
    StageMeterRecord &meter = r.impl().mixMeters[0];
    QVERIFY(meter.loudnessValid);
    QVERIFY(std::isfinite(meter.loudness.momentary));
    r.sources[2] = constant(1.5f); // the mix reaches 12: the meter refuses samples above 8
    QVERIFY(r.render(256));
    QVERIFY(!meter.loudnessValid);
    QVERIFY(std::isinf(meter.loudness.momentary) && meter.loudness.momentary < 0);
    QVERIFY(std::isinf(meter.loudness.shortTerm));
    QVERIFY(std::isinf(meter.loudness.integrated));
    QCOMPARE(meter.loudness.range, 0.0);
    QVERIFY(std::isinf(meter.loudness.maxMomentary));
    QVERIFY(std::isinf(meter.loudness.maxShortTerm));
}

void TestGraphRender::meterGroupsSumTheCopies()
{
    GraphSpec description = threeChannels();
    description.channels[2].mirroredChannelId = 12;
    Renderer r(description);
    r.sources[2] = constant(0.25f);
    r.sources[3] = constant(0.5f);
    QVERIFY(r.render(64));
    QCOMPARE(r.impl().channelMeters[1].output.peakLeft, 0.75f);
    QCOMPARE(r.impl().channelMeters[2].output.peakLeft, 0.5f);
}

// A linear-phase equaliser delays its channel by its latency, bypassed or not, and the other
// sends wait for it; its statistics describe the last block.
void TestGraphRender::linearPhaseEqualiserDelaysItsPath()
{
    GraphSpec description = threeChannels();
    description.channels[1].effects = {linearPhaseEqualiser(100)};
    Renderer r(description);
    QVERIFY(r.graph);
    const std::int64_t latency = kFlatLinearPhaseFrames;
    QCOMPARE(r.impl().mixes[0].activeLatency, std::int32_t(latency));
    r.sources[2] = impulse(100, 1.0f);
    r.sources[3] = impulse(100, 0.5f);
    QVERIFY(r.renderFrames(2048, 256));
    for (std::uint64_t n = 0; n < 2048; ++n) {
        const float expected = n == std::uint64_t(100 + latency) ? 1.5f : 0.0f;
        QVERIFY2(std::abs(mixSample(r, 0, n) - expected) < 1e-5f, qPrintable(QString::number(n)));
    }
    const zolv::audio::LinearPhaseEq &equaliser = *r.impl().channels[1].effects[0].linearPhaseEq;
    QCOMPARE(equaliser.statistics().frames, quint64(256));
    QCOMPARE(equaliser.statistics().inputPeakL, 0.0f);

    // Bypassed, it fades to its delayed dry path: the delay stays.
    r.impl().channels[1].effects[0].entry.bypassed = true;
    r.sources[2] = impulse(4096, 1.0f);
    r.sources[3] = impulse(4096, 0.5f);
    QVERIFY(r.renderFrames(4096, 256));
    QVERIFY(std::abs(mixSample(r, 0, std::uint64_t(4096 + latency)) - 1.5f) < 1e-5f);
}

namespace {

// The graphs the real-time guards render: every kind of stage at once, and the benchmarks'
// reference session (library modules, limiters and meters on five mixes) with and without
// true-peak limiting.
enum class GuardedGraph { Busy, Reference, ReferenceTruePeak };

void addGuardedGraphs()
{
    QTest::addColumn<GuardedGraph>("which");
    QTest::newRow("every stage kind") << GuardedGraph::Busy;
    QTest::newRow("reference session") << GuardedGraph::Reference;
    QTest::newRow("reference session, true peak") << GuardedGraph::ReferenceTruePeak;
}

// The graph and the blocks that run it: false when the graph could not be built.
struct GuardedRun {
    std::unique_ptr<Renderer> busy;
    std::unique_ptr<SessionGraph> referenceGraph;
    BusyBlocks blocks;
    std::vector<std::vector<float>> referenceBlocks = zolv::bench::reference::sourceBlocks();

    bool build(GuardedGraph which)
    {
        namespace reference = zolv::bench::reference;
        if (which == GuardedGraph::Busy) {
            busy = busyRenderer();
            return busy && busy->graph;
        }
        referenceGraph = SessionGraph::create(reference::referenceSession(which == GuardedGraph::ReferenceTruePeak),
                                              reference::kRate, reference::kBlock);
        return referenceGraph != nullptr;
    }
    bool run()
    {
        if (busy)
            return blocks.run(*busy->graph);
        namespace reference = zolv::bench::reference;
        SourceInput inputs[reference::kSources];
        for (int s = 0; s < reference::kSources; ++s)
            inputs[s] = {reference::kFirstSource + std::uint64_t(s), referenceBlocks[std::size_t(s)].data(), s == 0};
        bool rendered = true;
        for (std::uint64_t frames : {240u, 1024u, 1u, 96u, 240u, 480u})
            rendered = referenceGraph->render(inputs, reference::kSources, frames, 0) && rendered;
        return rendered;
    }
};

} // namespace

} // namespace test_graph_render

Q_DECLARE_METATYPE(test_graph_render::GuardedGraph)

namespace test_graph_render {

void TestGraphRender::renderAllocatesNothing_data()
{
    addGuardedGraphs();
}

// No heap call (C heap included, so the C libraries under the stages are covered) in rendering.
void TestGraphRender::renderAllocatesNothing()
{
    QFETCH(GuardedGraph, which);
    ZOLV_REQUIRE_LSP_PLUGINS();
    GuardedRun run;
    QVERIFY(run.build(which));
    QVERIFY(run.run()); // the first blocks may settle state; the guard covers the steady ones
    bool rendered = false;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] { rendered = run.run(); });
    QVERIFY(rendered);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

void TestGraphRender::renderMakesNoSystemCall_data()
{
    addGuardedGraphs();
}

// No system call at all (no lock that waits, no I/O, no memory mapping): the blocks run in a
// child process that traps every system call.
void TestGraphRender::renderMakesNoSystemCall()
{
    QFETCH(GuardedGraph, which);
    ZOLV_REQUIRE_LSP_PLUGINS();
    GuardedRun run;
    QVERIFY(run.build(which));
    QVERIFY(run.run());
    const zolv::testing::SystemCallTrapResult result = zolv::testing::runTrappingSystemCalls([&] { return run.run(); });
    if (result.childExited && !result.filterAvailable)
        QSKIP("seccomp filters are not available on this machine");
    QVERIFY2(result.childExited, "the child process died of a signal");
    QVERIFY2(result.trappedCall < 0, qPrintable(QStringLiteral("system call %1 in render").arg(result.trappedCall)));
    QVERIFY(result.workSucceeded);
}

} // namespace test_graph_render

QTEST_GUILESS_MAIN(test_graph_render::TestGraphRender)
#include "test_graph_render.moc"
