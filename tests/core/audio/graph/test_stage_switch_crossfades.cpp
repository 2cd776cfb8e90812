// Switches in a running chain never click: every built-in effect switched on and off, stages
// inserted into and removed from a chain, each change handed over to a new graph while a steady
// tone plays. A click detector that knows nothing of the graph (a sine's second difference is
// bounded by its level) reads the mix. The handover and the blocks that carry the fades allocate
// nothing.

#include "core/audio/graph/build/graph_implementation.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/click_detector.h"
#include "render_test_support.h"

#include <QTest>

#include <cmath>

namespace test_stage_switch_crossfades {

using namespace zolv::session;
using namespace zolv::session::graph;
using namespace zolv::graphtest;

namespace {

constexpr std::uint64_t kBlock = 256;
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.3f;
constexpr std::uint64_t kEffectId = 100;
const float kPlusOneDb = float(std::pow(10.0, 1.0 / 20.0));

// The effect of each built-in kind as a row switches it: settings that change a steady tone
// audibly where the kind has any.
EffectNodeSpec switchedEffect(EffectKind kind, bool bypassed)
{
    EffectNodeSpec spec = effect(kEffectId, kind, bypassed);
    switch (kind) {
    case EffectKind::Gain:
        spec.gain = kPlusOneDb;
        break;
    case EffectKind::Equalizer:
        spec.voiceChain.eqBandEnabled.fill(false);
        spec.voiceChain.eqBandEnabled[0] = true;
        spec.voiceChain.eqType[0] = 0;
        spec.voiceChain.eqHz[0] = 440.0f;
        spec.voiceChain.eqDb[0] = 6.0f;
        break;
    case EffectKind::Compressor:
        spec.voiceChain.thresholdDb = -30.0f;
        spec.voiceChain.ratio = 8.0f;
        break;
    case EffectKind::Stereo:
        spec.stereo.outputDb = 1.0f;
        break;
    case EffectKind::VoiceChanger:
        spec.voiceChanger.outputDb = 1.0f;
        break;
    default:
        break;
    }
    return spec;
}

struct Switching {
    Renderer renderer;
    std::size_t firstSwitchFrame = 0;

    explicit Switching(const GraphSpec &description)
        : renderer(description)
    {
        renderer.sources[1] = sine(kToneHz, kToneAmplitude);
    }

    // Plays a while, then installs each description in turn with `framesBetween` frames after
    // each; a varying number of blocks apart, so that the switches meet the tone at many phases.
    bool run(const std::vector<GraphSpec> &sequence, std::uint64_t settleFrames = 16 * kBlock)
    {
        if (!renderer.graph || !renderer.renderFrames(settleFrames, kBlock))
            return false;
        firstSwitchFrame = renderer.mixOutputs[0].size() / 2;
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            if (!handOverTo(renderer, sequence[k]) || !renderer.renderFrames((3 + k % 4) * kBlock, kBlock))
                return false;
        }
        return renderer.renderFrames(8 * kBlock, kBlock);
    }

    zolv::testing::ClickReport clicks() const
    {
        return zolv::testing::findClicks(renderer.mixOutputs[0], 0, kToneHz, 48000.0, firstSwitchFrame - kBlock);
    }
};

QString describe(const zolv::testing::ClickReport &report)
{
    QString text = QStringLiteral("%1 clicks (worst second difference %2 times the bound), first at frames")
                       .arg(report.clicks)
                       .arg(report.worstRatio, 0, 'f', 2);
    for (std::size_t i = 0; i < report.frames.size() && i < 5; ++i)
        text += QStringLiteral(" %1").arg(report.frames[i]);
    return text;
}

} // namespace

class TestStageSwitchCrossfades : public QObject {
    Q_OBJECT

private slots:
    void switchingAnEffectDoesNotClick_data();
    void switchingAnEffectDoesNotClick();
    void insertingAndRemovingAStageDoesNotClick_data();
    void insertingAndRemovingAStageDoesNotClick();
    void fadesAllocateNothing();
};

void TestStageSwitchCrossfades::switchingAnEffectDoesNotClick_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("switches");
    // The +1 dB gain a hundred times; every other built-in kind with an on/off twenty times.
    QTest::newRow("gain +1 dB") << int(EffectKind::Gain) << 100;
    QTest::newRow("voice strip") << int(EffectKind::Voice) << 20;
    QTest::newRow("expander") << int(EffectKind::Expander) << 20;
    QTest::newRow("equalizer") << int(EffectKind::Equalizer) << 20;
    QTest::newRow("compressor") << int(EffectKind::Compressor) << 20;
    QTest::newRow("de-esser") << int(EffectKind::Deesser) << 20;
    QTest::newRow("reverb") << int(EffectKind::Reverb) << 20;
    QTest::newRow("stereo") << int(EffectKind::Stereo) << 20;
    QTest::newRow("soft clip") << int(EffectKind::SoftClip) << 20;
    QTest::newRow("adaptive equalizer") << int(EffectKind::AdaptiveEq) << 20;
    QTest::newRow("transform") << int(EffectKind::Transform) << 20;
    QTest::newRow("pitch") << int(EffectKind::Pitch) << 20;
    QTest::newRow("denoise") << int(EffectKind::Denoise) << 20;
    QTest::newRow("resonance") << int(EffectKind::Resonance) << 20;
    QTest::newRow("voice changer") << int(EffectKind::VoiceChanger) << 20;
}

void TestStageSwitchCrossfades::switchingAnEffectDoesNotClick()
{
    QFETCH(int, kind);
    QFETCH(int, switches);
    const auto switched = [&](bool bypassed) { return oneChannel({switchedEffect(EffectKind(kind), bypassed)}); };
    std::vector<GraphSpec> sequence;
    for (int k = 0; k < switches; ++k)
        sequence.push_back(switched(k % 2 == 0));
    Switching run(switched(false));
    QVERIFY(run.run(sequence));
    const zolv::testing::ClickReport report = run.clicks();
    QVERIFY2(report.clicks == 0, qPrintable(describe(report)));
}

void TestStageSwitchCrossfades::insertingAndRemovingAStageDoesNotClick_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("gain +1 dB") << int(EffectKind::Gain);
    QTest::newRow("stereo") << int(EffectKind::Stereo);
    QTest::newRow("compressor") << int(EffectKind::Compressor);
    QTest::newRow("equalizer") << int(EffectKind::Equalizer);
    QTest::newRow("voice strip") << int(EffectKind::Voice);
    QTest::newRow("soft clip (64 frames late)") << int(EffectKind::SoftClip);
}

// The stage goes in after a gain stage that stays (and, on the second round, in front of it),
// and comes out again.
void TestStageSwitchCrossfades::insertingAndRemovingAStageDoesNotClick()
{
    QFETCH(int, kind);
    EffectNodeSpec staying = effect(101, EffectKind::Gain);
    staying.gain = 0.9f;
    const EffectNodeSpec inserted = switchedEffect(EffectKind(kind), false);
    const GraphSpec without = oneChannel({staying});
    std::vector<GraphSpec> sequence;
    for (int round = 0; round < 10; ++round) {
        sequence.push_back(round % 2 == 0 ? oneChannel({staying, inserted}) : oneChannel({inserted, staying}));
        sequence.push_back(without);
    }
    Switching run(without);
    QVERIFY(run.run(sequence));
    const zolv::testing::ClickReport report = run.clicks();
    QVERIFY2(report.clicks == 0, qPrintable(describe(report)));
}

void TestStageSwitchCrossfades::fadesAllocateNothing()
{
    EffectNodeSpec gain = switchedEffect(EffectKind::Gain, false);
    EffectNodeSpec compressor = switchedEffect(EffectKind::Compressor, false);
    compressor.idHash = kEffectId + 1;
    EffectNodeSpec strip = effect(kEffectId + 2, EffectKind::Voice);
    Renderer r(oneChannel({gain, compressor, strip}));
    QVERIFY(r.graph);
    r.sources[1] = sine(kToneHz, kToneAmplitude);
    QVERIFY(r.renderFrames(8 * kBlock, kBlock));
    // The compressor leaves, the strip is switched off and the gain switched off: two stages fade
    // out in the successor's chain and one glides.
    gain.bypassed = true;
    strip.bypassed = true;
    std::unique_ptr<SessionGraph> next = SessionGraph::create(oneChannel({gain, strip}), 48000, kBlock);
    QVERIFY(next);
    const auto handover = zolv::testing::countAllocations([&] { next->takeOver(*r.graph, {}, 0); });
    QCOMPARE(handover.first, std::size_t(0));
    QCOMPARE(handover.second, std::size_t(0));
    QCOMPARE(next->implementation().channels[0].departing.size(), std::size_t(2));

    std::vector<float> input(2 * kBlock);
    for (std::uint64_t j = 0; j < kBlock; ++j)
        input[2 * j] = input[2 * j + 1] = kToneAmplitude * float(std::sin(0.0576 * double(j)));
    const SourceInput source{1, input.data(), 0};
    bool rendered = true;
    const auto blocks = zolv::testing::countAllocations([&] {
        for (int b = 0; b < 8; ++b)
            rendered = next->render(&source, 1, kBlock, 0, nullptr) && rendered;
    });
    QVERIFY(rendered);
    QCOMPARE(blocks.first, std::size_t(0));
    QCOMPARE(blocks.second, std::size_t(0));
}

} // namespace test_stage_switch_crossfades

QTEST_GUILESS_MAIN(test_stage_switch_crossfades::TestStageSwitchCrossfades)
#include "test_stage_switch_crossfades.moc"
