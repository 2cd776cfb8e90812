#include "core/audio/effect_kernels/soft_clip_processor.h"
#include "core/audio/graph/process/block_context.h"
#include "core/audio/voice/voice_channel_strip.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/fake_module.h"
#include "render_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <complex>
#include <numbers>

namespace test_effect_chain_pass {

using namespace zolv::graphtest;
using namespace zolv::session::graph;
using zolv::testing::FakeModule;

namespace {

constexpr int kRate = 48000;

float glideStep(float value, float target, float coefficient)
{
    const float next = value + (target - value) * coefficient;
    return next == value ? target : next;
}

float signal(std::uint64_t n)
{
    return 0.05f * float(std::sin(0.0137 * double(n))) + 0.02f * float(std::sin(0.071 * double(n)));
}

// A plug-in worker that is always ready and halves its input.
class HalvingPlugin : public FakePlugin {
public:
    int processCalls = 0;
    std::int32_t readiness(std::int64_t) const override { return 0; }
    bool usable() const override { return usableFlag; }
    std::int32_t process(const float *input, const float *, float *output, std::uint64_t frames, std::uint64_t) override
    {
        ++processCalls;
        for (std::uint64_t i = 0; i < 2 * frames; ++i)
            output[i] = 0.5f * input[i];
        return 0;
    }
    bool usableFlag = true;
};

// The level change (dB) that three normalised sections, a gain and a dry/wet mix make to a tone:
// H = 1 + mix (gain H1 H2 H3 - 1), each section evaluated on the unit circle.
double adaptiveResponseDb(const std::array<zolv::audio::BiquadCoefficients, 3> &sections, double gain, double mix,
                          double hz, double rate)
{
    const std::complex<double> z = std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * hz / rate));
    std::complex<double> product = gain;
    for (const auto &c : sections)
        product *= (c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z);
    return 20.0 * std::log10(std::abs(1.0 + mix * (product - 1.0)));
}

double rms(const std::vector<float> &block, std::uint64_t frames)
{
    double sum = 0.0;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        sum += double(block[i]) * block[i];
    return std::sqrt(sum / double(2 * frames));
}

// Changes a voice strip's settings from their defaults.
using VoiceSetup = std::function<void(zolv::session::VoiceChainSettings &)>;

} // namespace

} // namespace test_effect_chain_pass

Q_DECLARE_METATYPE(test_effect_chain_pass::VoiceSetup)

namespace test_effect_chain_pass {

class TestEffectChainPass : public QObject
{
    Q_OBJECT

private slots:
    void bypassedSoftClipKeepsItsDelayAndCrossfades();
    void moduleWithChangedLatencyHoldsTheChain();
    void bypassedModuleSleepsAndWakes();
    void pluginStreamRestartPlaysDryThenFadesIn();
    void unusablePluginHoldsTheChain();
    void auditionLevelMatching_data();
    void auditionLevelMatching();
    void probeEnvelopeBinsAndSamples();
    void probeReadsVoiceStripReduction();
    void probeCarriesAdaptiveLiveFilter();
    void voiceStripRunsAsFrameByFrame_data();
    void voiceStripRunsAsFrameByFrame();
};

// Bypassing a soft clip crossfades, by the 8 ms coefficient, from its output to its input
// delayed by its 64 frames; once faded the stage is exactly its delayed input.
void TestEffectChainPass::bypassedSoftClipKeepsItsDelayAndCrossfades()
{
    EffectNodeSpec clip = effect(100, EffectKind::SoftClip);
    clip.softClip.driveDb = 12.0f;
    Renderer r(oneChannel({clip}));
    r.sources[1] = [](std::uint64_t n, float &left, float &right) { left = right = signal(n); };
    auto reference = zolv::audio::SoftClipProcessor::create(kRate);
    QVERIFY(reference->configure(clip.softClip));
    reference->reset(); // as the stage factory leaves it: the settings in force, no glide
    std::vector<float> processed;
    for (std::uint64_t n = 0; n < 4096; ++n) {
        float left = signal(n);
        float right = left;
        reference->processFrame(left, right);
        processed.push_back(left);
    }

    QVERIFY(r.renderFrames(1024, 256));
    for (std::uint64_t n = 900; n < 1024; ++n)
        QCOMPARE(r.mixOutputs[0][2 * n], processed[n]);
    r.impl().channels[0].effects[0].entry.bypassed = true;
    QVERIFY(r.renderFrames(3072, 256));
    float wet = 1.0f;
    const float attack = r.impl().smoothing8ms;
    for (std::uint64_t n = 1024; n < 4096; ++n) {
        wet = glideStep(wet, 0.0f, attack);
        const float dry = signal(n - 64);
        const float expected = dry + (processed[n] - dry) * wet;
        if (std::abs(r.mixOutputs[0][2 * n] - expected) > 1e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3").arg(n).arg(r.mixOutputs[0][2 * n]).arg(expected)));
    }
    // Once the wet amount has snapped to 0 the stage is exactly its delayed input.
    QVERIFY(r.renderFrames(48000, 256));
    QCOMPARE(r.impl().channels[0].effects[0].wetLevel, 0.0f);
    const std::uint64_t last = r.position - 1;
    QCOMPARE(r.mixOutputs[0][2 * last], signal(last - 64));
}

// A module whose reported latency changes holds its chain silent, resets the stages after it on
// the first held block, and stays marked (held) until the graph is rebuilt.
void TestEffectChainPass::moduleWithChangedLatencyHoldsTheChain()
{
    FakeModule *first = nullptr;
    FakeModule *second = nullptr;
    EffectNodeSpec a = effect(100, EffectKind::Module);
    a.moduleReference = zolv::testing::fakeModuleInstance(&first);
    EffectNodeSpec b = effect(101, EffectKind::Module);
    b.moduleReference = zolv::testing::fakeModuleInstance(&second);
    Renderer r(oneChannel({a, b}));
    r.sources[1] = constant(0.25f);
    QVERIFY(r.render(128));
    QCOMPARE(r.mixOutputs[0][2 * 100], 0.25f);
    first->reported.latencyFrames = 32;
    QVERIFY(r.render(128));
    ChannelStage &channel = r.impl().channels[0];
    QVERIFY(channel.hold);
    QVERIFY(channel.newlyHeld);
    QVERIFY(channel.effects[0].moduleTimingChanged);
    QCOMPARE(first->log->resetCalls, 1);
    QCOMPARE(second->log->resetCalls, 1);
    for (std::uint64_t n = 128; n < 256; ++n)
        QCOMPARE(r.mixOutputs[0][2 * n], 0.0f);

    first->reported.latencyFrames = 0; // even back where it was, the stage stays marked
    QVERIFY(r.render(128));
    QVERIFY(channel.hold);
    QVERIFY(!channel.newlyHeld);
    QCOMPARE(second->log->resetCalls, 1);
    QCOMPARE(r.mixOutputs[0][2 * 300], 0.0f);
    QVERIFY(r.impl().sends[0].hold);
}

void TestEffectChainPass::bypassedModuleSleepsAndWakes()
{
    FakeModule *fake = nullptr;
    EffectNodeSpec module = effect(100, EffectKind::Module);
    module.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    Renderer r(oneChannel({module}));
    r.sources[1] = constant(0.25f);
    fake->gain = 2.0f;
    QVERIFY(r.render(256));
    QCOMPARE(r.mixOutputs[0][2 * 200], 0.5f);
    EffectStage &stage = r.impl().channels[0].effects[0];
    stage.entry.bypassed = true;
    QVERIFY(r.renderFrames(9600, 256)); // the wet amount decays below 1e-6, then the module sleeps
    QVERIFY(stage.moduleSkip);
    QCOMPARE(stage.wetLevel, 0.0f);
    const int calls = fake->log->processCalls;
    QVERIFY(r.render(256));
    QCOMPARE(fake->log->processCalls, calls);
    QCOMPARE(r.mixOutputs[0].back(), 0.25f);
    stage.entry.bypassed = false;
    QVERIFY(r.render(256));
    QCOMPARE(fake->log->processCalls, calls + 1);
    QVERIFY(!stage.moduleSkip);
    QVERIFY(r.mixOutputs[0].back() > 0.25f);
}

// After its stream generation changes, a plug-in plays the dry path (delayed by its latency)
// until that many frames have passed through it, then fades in with the 8 ms coefficient.
void TestEffectChainPass::pluginStreamRestartPlaysDryThenFadesIn()
{
    auto plugin = std::make_shared<HalvingPlugin>();
    plugin->latency = 128;
    EffectNodeSpec hosted = effect(100, EffectKind::Vst3);
    hosted.latencyFrames = 128;
    hosted.pluginReference = plugin;
    Renderer r(oneChannel({hosted}));
    r.sources[1] = [](std::uint64_t n, float &left, float &right) { left = right = signal(n); };
    QVERIFY(r.renderFrames(8192, 128));
    EffectStage &stage = r.impl().channels[0].effects[0];
    QCOMPARE(stage.pluginWarmupFrames, quint64(0));
    QCOMPARE(stage.wetLevel, 1.0f);
    QCOMPARE(r.mixOutputs[0][2 * 8191], 0.5f * signal(8191));

    ++plugin->generation;
    QVERIFY(r.renderFrames(2048, 64));
    float wet = 0.0f;
    const float attack = r.impl().smoothing8ms;
    for (std::uint64_t n = 8192; n < 10240; ++n) {
        if (n >= 8192 + 128)
            wet = glideStep(wet, 1.0f, attack);
        const float dry = signal(n - 128);
        const float expected = dry + (0.5f * signal(n) - dry) * wet;
        if (std::abs(r.mixOutputs[0][2 * n] - expected) > 1e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3").arg(n).arg(r.mixOutputs[0][2 * n]).arg(expected)));
    }
    QCOMPARE(stage.pluginGeneration, plugin->generation);
}

void TestEffectChainPass::unusablePluginHoldsTheChain()
{
    auto plugin = std::make_shared<HalvingPlugin>();
    EffectNodeSpec hosted = effect(100, EffectKind::Vst3);
    hosted.pluginReference = plugin;
    EffectNodeSpec later = effect(101, EffectKind::Module);
    FakeModule *fake = nullptr;
    later.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    Renderer r(oneChannel({hosted, later}));
    r.sources[1] = constant(0.25f);
    QVERIFY(r.renderFrames(8192, 128)); // the plug-in fades in from its build
    QCOMPARE(r.mixOutputs[0].back(), 0.125f);
    plugin->usableFlag = false;
    QVERIFY(r.render(128));
    QVERIFY(r.impl().channels[0].hold);
    QCOMPARE(r.mixOutputs[0].back(), 0.0f);
    QCOMPARE(fake->log->resetCalls, 1);
    plugin->usableFlag = true;
    QVERIFY(r.render(128));
    QVERIFY(!r.impl().channels[0].hold);
    QVERIFY(!r.impl().channels[0].heldBefore);
}

void TestEffectChainPass::auditionLevelMatching_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("mode 4: the input, unchanged") << int(kAuditionDryMatched);
    QTest::newRow("mode 5: the output, brought down to the input") << int(kAuditionProcessedMatched);
}

// A stage that adds 6 dB: mode 4 captures its input at the input's level; mode 5 captures its
// output brought down by 6 dB once the 400 ms smoothing has settled.
void TestEffectChainPass::auditionLevelMatching()
{
    QFETCH(int, mode);
    EffectNodeSpec louder = effect(100, EffectKind::Stereo);
    louder.stereo.outputDb = 20.0f * std::log10(2.0f);
    Renderer r(oneChannel({louder}));
    r.sources[1] = sine(500.0, 0.2f);
    r.impl().auditionEffectId = 100;
    r.impl().auditionMode = mode;
    QVERIFY(r.renderFrames(kRate * 3, 240));
    QVERIFY(r.impl().captureValid);
    QCOMPARE(r.impl().captureLatency, 0);
    const double captured = rms(r.impl().captureBuffer, 240);
    const double input = 0.2 / std::sqrt(2.0);
    QVERIFY2(std::abs(captured / input - 1.0) < 0.01, qPrintable(QString::number(captured / input)));
    const double output = rms(r.impl().channels[0].output, 240);
    QVERIFY(std::abs(output / input - 2.0) < 0.01);
}

// The inspected stage's probe: input and output envelopes in bins of sampleRate / 400 frames,
// oldest first with the open bin last, and 64 evenly spaced samples.
void TestEffectChainPass::probeEnvelopeBinsAndSamples()
{
    Renderer r(oneChannel({effect(100, EffectKind::Stereo)}));
    const auto ramp = [](std::uint64_t n) { return float(n) / 1000.0f; };
    r.sources[1] = [&](std::uint64_t n, float &left, float &right) {
        left = ramp(n);
        right = -ramp(n);
    };
    r.impl().inspectedEffectId = 100;
    graph::AnalysisTap tap;
    QVERIFY(r.render(250, 0, &tap));
    const AnalysisProbe &probe = r.impl().probe;
    QVERIFY(probe.matched);
    QCOMPARE(probe.effectKey, quint64(100));
    QCOMPARE(probe.binLength, 120u);
    QCOMPARE(probe.envelopeCount, quint64(3)); // two finished bins and the open one
    QCOMPARE(probe.inputEnvelope[0].minimum, -ramp(119));
    QCOMPARE(probe.inputEnvelope[0].maximum, ramp(119));
    QCOMPARE(probe.inputEnvelope[1].maximum, ramp(239));
    QCOMPARE(probe.inputEnvelope[2].maximum, ramp(249));
    QCOMPARE(probe.sampleCount, quint64(64));
    QCOMPARE(probe.inputSamples[10], 0.0f); // the mono average of a mirrored pair
    QCOMPARE(probe.framePosition, quint64(250));
    QCOMPARE(tap.frames, quint64(250));
    QCOMPARE(tap.input[2 * 39], ramp(39));
    QCOMPARE(tap.output[2 * 39], ramp(39));

    for (int block = 0; block < 200; ++block)
        QVERIFY(r.render(250));
    QCOMPARE(probe.envelopeCount, quint64(256)); // 255 finished bins and the open one
    r.impl().inspectedEffectId = 999; // nothing matches: the rings are cleared
    QVERIFY(r.render(250));
    QVERIFY(!probe.matched);
    QCOMPARE(probe.inputRing.count, 0u);
}


// An inspected voice strip reports its deepest gain reduction of the block: a loud input into a
// strongly compressing strip gives a reduction well above 0 dB.
void TestEffectChainPass::probeReadsVoiceStripReduction()
{
    EffectNodeSpec voice = effect(100, EffectKind::Voice);
    voice.voiceChain.thresholdDb = -40.0f;
    voice.voiceChain.ratio = 8.0f;
    Renderer r(oneChannel({voice}));
    r.sources[1] = [](std::uint64_t n, float &left, float &right) {
        left = right = 0.5f * float(std::sin(0.05 * double(n)));
    };
    r.impl().inspectedEffectId = 100;
    for (int block = 0; block < 40; ++block)
        QVERIFY(r.render(240));
    QVERIFY2(r.impl().probe.effectLevel > 6.0f, qPrintable(QString::number(r.impl().probe.effectLevel)));
}

void TestEffectChainPass::voiceStripRunsAsFrameByFrame_data()
{
    QTest::addColumn<VoiceSetup>("setup");
    QTest::addColumn<int>("blockFrames");
    const VoiceSetup defaults = [](zolv::session::VoiceChainSettings &) {};
    const VoiceSetup denoised = [](zolv::session::VoiceChainSettings &v) { v.denoise = true; };
    const VoiceSetup hard = [](zolv::session::VoiceChainSettings &v) {
        v.thresholdDb = -40.0f;
        v.ratio = 8.0f;
        v.gateThresholdDb = -30.0f;
        v.deessThresholdDb = -40.0f;
        v.reverbMix = 0.6f;
        v.preDelayMs = 20.0f;
    };
    const VoiceSetup off = [](zolv::session::VoiceChainSettings &v) { v.enabled = false; };
    for (int frames : {1, 37, 240, 600}) {
        QTest::addRow("defaults, blocks of %d", frames) << defaults << frames;
        QTest::addRow("hard settings, blocks of %d", frames) << hard << frames;
    }
    QTest::newRow("denoised, blocks of 240") << denoised << 240;
    QTest::newRow("denoised, blocks of 600") << denoised << 600;
    QTest::newRow("switched off, blocks of 600") << off << 600;
}

// The graph's voice strip (denoise frame by frame, the stages a chunk at a time) gives, bit for bit,
// what the strip's frame functions give frame after frame from the same state: every output sample,
// and the stage meters' peaks, sums of squares and lowest gains after every block.
void TestEffectChainPass::voiceStripRunsAsFrameByFrame()
{
    QFETCH(VoiceSetup, setup);
    QFETCH(int, blockFrames);
    EffectNodeSpec voice = effect(100, EffectKind::Voice);
    setup(voice.voiceChain);
    Renderer r(oneChannel({voice}), kRate, 1024);
    QVERIFY(r.graph);
    // Speech-like bursts over a low noise floor, a little apart on the two channels.
    const auto input = [](std::uint64_t n, float &left, float &right) {
        const double t = double(n) / kRate;
        const double burst = std::fmod(t, 0.4) < 0.25 ? 0.4 : 0.002;
        const double noise = 0.003 * std::sin(1.7e4 * t + 0.3 * std::sin(91.0 * t));
        left = float(burst * (0.6 * std::sin(2 * M_PI * 180.0 * t) + 0.3 * std::sin(2 * M_PI * 6200.0 * t)) + noise);
        right = float(0.9 * left + 0.01 * std::sin(2 * M_PI * 440.0 * t));
    };
    r.sources[1] = input;

    EffectStage &stage = r.impl().channels[0].effects[0];
    QVERIFY(stage.voiceStrip);
    zolv::audio::VoiceChannelStrip reference;
    if (stage.voiceStrip->hasDenoise())
        reference.allocateDenoise();
    zolv::audio::copyStripState(reference, *stage.voiceStrip);
    const zolv::session::VoiceChainSettings settings = stage.stripSettings;
    const float fraction = r.impl().smoothing8ms;

    std::uint64_t n = 0;
    const int blocks = (14400 + blockFrames - 1) / blockFrames; // 0.3 s: a burst and its tail
    for (int block = 0; block < blocks; ++block) {
        QVERIFY(r.render(std::uint64_t(blockFrames)));
        zolv::audio::clearStripMeters(reference);
        for (int j = 0; j < blockFrames; ++j, ++n) {
            float left, right;
            input(n, left, right);
            zolv::audio::processStripDenoise(reference, settings, left, right, fraction);
            float outLeft, outRight;
            zolv::audio::processStripFrame(reference, settings, left, right, &outLeft, &outRight, kRate, fraction, 0);
            if (r.mixOutputs[0][2 * n] != outLeft || r.mixOutputs[0][2 * n + 1] != outRight)
                QFAIL(qPrintable(QString("frame %1: %2, %3 instead of %4, %5")
                                     .arg(n)
                                     .arg(double(r.mixOutputs[0][2 * n]), 0, 'g', 9)
                                     .arg(double(r.mixOutputs[0][2 * n + 1]), 0, 'g', 9)
                                     .arg(double(outLeft), 0, 'g', 9)
                                     .arg(double(outRight), 0, 'g', 9)));
        }
        for (int module = 0; module < zolv::audio::kStripModuleCount; ++module) {
            const auto &got = stage.voiceStrip->squares[std::size_t(module)];
            const auto &want = reference.squares[std::size_t(module)];
            QCOMPARE(got.input, want.input);
            QCOMPARE(got.output, want.output);
            QCOMPARE(got.lowestGain, want.lowestGain);
            const auto &meter = stage.voiceStrip->meters[std::size_t(module)];
            const auto &expected = reference.meters[std::size_t(module)];
            QCOMPARE(meter.output.peakLeft, expected.output.peakLeft);
            QCOMPARE(meter.output.peakRight, expected.output.peakRight);
        }
    }
    QVERIFY(std::any_of(r.mixOutputs[0].begin(), r.mixOutputs[0].end(), [](float x) { return std::abs(x) > 0.01f; }));
}

// An inspected adaptive equaliser hands out its live filter with every block: once it has learned on
// a loud voiced tone, the response that the copied sections, gain and mix describe at the tone's
// frequency is the level change the stage made to the tone. Filling the record allocates nothing.
void TestEffectChainPass::probeCarriesAdaptiveLiveFilter()
{
    EffectNodeSpec adaptive = effect(100, EffectKind::AdaptiveEq);
    adaptive.adaptiveEq.matchLevel = false;
    adaptive.adaptiveEq.learnSeconds = 0.5f;
    Renderer r(oneChannel({adaptive}));
    QVERIFY(r.graph);
    r.impl().inspectedEffectId = 100;
    constexpr double kToneHz = 200.0;
    constexpr std::uint64_t kCycle = 240; // one period of the tone: every block has the same levels
    std::vector<float> tone(2 * kCycle);
    for (std::uint64_t j = 0; j < kCycle; ++j)
        tone[2 * j] = tone[2 * j + 1] = 0.5f * float(std::sin(2.0 * std::numbers::pi * double(j) / double(kCycle)));
    const SourceInput input{1, tone.data(), 0};
    bool rendered = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (int block = 0; block < 1000; ++block) // 5 s
            rendered = r.graph->render(&input, 1, kCycle, 0, nullptr) && rendered;
    });
    QVERIFY(rendered);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));

    const AnalysisProbe &probe = r.impl().probe;
    QVERIFY(probe.matched);
    QCOMPARE(probe.adaptiveMix, 1.0f);
    QCOMPARE(probe.adaptiveGain, 1.0f); // no level matching
    // The tone lies in the low band: learning cuts it and lifts the high band towards the target.
    QVERIFY2(probe.correctionDb[0] < -3.0f && probe.correctionDb[2] > 3.0f,
             qPrintable(QStringLiteral("%1 %2").arg(probe.correctionDb[0]).arg(probe.correctionDb[2])));
    QVERIFY(probe.inputBandDb[0] > probe.inputBandDb[2] + 20.0f);
    QVERIFY(probe.outputBandDb[0] < probe.inputBandDb[0]);
    const double measuredDb = 20.0 * std::log10(double(probe.output.rmsLeft) / double(probe.input.rmsLeft));
    const double predictedDb = adaptiveResponseDb(probe.adaptiveSections, probe.adaptiveGain, probe.adaptiveMix, kToneHz, kRate);
    QVERIFY2(std::fabs(measuredDb) > 1.0, qPrintable(QString::number(measuredDb)));
    QVERIFY2(std::fabs(measuredDb - predictedDb) < 1e-3,
             qPrintable(QStringLiteral("measured %1 dB, predicted %2 dB").arg(measuredDb).arg(predictedDb)));

    // Bypassed, the stage fades to dry: the mix reads 0 and the response is flat.
    r.impl().channels[0].effects[0].entry.bypassed = true;
    for (int block = 0; block < 50; ++block)
        QVERIFY(r.graph->render(&input, 1, kCycle, 0, nullptr));
    QCOMPARE(probe.adaptiveMix, 0.0f);
}

} // namespace test_effect_chain_pass

QTEST_GUILESS_MAIN(test_effect_chain_pass::TestEffectChainPass)
#include "test_effect_chain_pass.moc"
