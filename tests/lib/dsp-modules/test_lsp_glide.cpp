// A level, ratio or frequency set while a module runs reaches its new value without stepping the
// waveform: a steady 1 kHz tone at -12 dBFS runs through the module, the control moves between two
// blocks, and the output may step no more than the tone through the module steps by itself at the
// settings before and after; once the slide has had one block per dB, the output is what a fresh
// module at the new setting makes of the same tone. The blocks around the move allocate nothing.

#include "lib/dsp-modules/zolv_lsp.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/lsp_plugins_path.h"
#include "fixtures/tone_steps.h"
#include "lsp_test_support.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace test_lsp_glide {

using namespace zolv::lsp::test;
using namespace zolv::testing;

namespace {

constexpr std::uint32_t kBlockFrames = 256;
constexpr std::uint32_t kBlocks = 200;
constexpr std::uint32_t kMoveBlock = 100;
constexpr std::uint32_t kFrames = kBlockFrames * kBlocks;
constexpr std::uint32_t kMoveFrame = kBlockFrames * kMoveBlock;
// Steady stretches that set the tone's own largest step: 100 ms before the move and at the end.
constexpr std::uint32_t kSteadyFrames = 4800;
// The output may step this much more than the steady tone through the module does.
constexpr double kStepAllowance = 1.25;
// The settled output agrees with the fresh module's to within -60 dB of the tone.
constexpr double kSettledTolerance = 2.5e-4;

using PortValues = std::vector<std::pair<QByteArray, float>>;

float amplitude(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// One module with its settings; the control at `port` starts at `value`.
Instance makeModule(const QByteArray &type, const PortValues &setup, const QByteArray &port, float value)
{
    Instance instance = createInstance(type.constData(), 48000, 1024);
    if (instance == nullptr)
        return instance;
    for (const auto &[id, setting] : setup) {
        if (zolv_lsp_set(instance.get(), id.constData(), setting) != 1)
            return {};
    }
    if (zolv_lsp_set(instance.get(), port.constData(), value) != 1)
        return {};
    return instance;
}

// The tone block by block; the control moves to `to` just before block kMoveBlock when `to` is
// given. The heap calls of the blocks from the move on are counted.
struct Render {
    std::vector<float> output;
    std::size_t allocations = 0;
    bool processed = false;
};

Render render(zolv_lsp_instance *module, const std::vector<float> &input, const QByteArray &port,
              const float *to)
{
    Render result;
    result.output.assign(input.size(), 0.0f);
    bool processed = true;
    for (std::uint32_t block = 0; block < kMoveBlock; ++block) {
        const std::size_t at = 2 * std::size_t{block} * kBlockFrames;
        processed &= zolv_lsp_process(module, input.data() + at, nullptr, result.output.data() + at, kBlockFrames) == 1;
    }
    {
        zolv::testing::AllocationScope guard;
        if (to != nullptr)
            processed &= zolv_lsp_set(module, port.constData(), *to) == 1;
        for (std::uint32_t block = kMoveBlock; block < kBlocks; ++block) {
            const std::size_t at = 2 * std::size_t{block} * kBlockFrames;
            processed &=
                zolv_lsp_process(module, input.data() + at, nullptr, result.output.data() + at, kBlockFrames) == 1;
        }
        result.allocations = guard.allocations();
    }
    result.processed = processed;
    return result;
}

} // namespace

class TestLspGlide : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }
    void movedControlNeverStepsTheTone_data();
    void movedControlNeverStepsTheTone();
    void freshModuleHearsItsSettingsAtOnce();
};

void TestLspGlide::movedControlNeverStepsTheTone_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<PortValues>("setup");
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<float>("from");
    QTest::addColumn<float>("to");
    // Blocks the move may take before the output is the new setting's: one per dB of change,
    // or as stated for ratios and frequencies; the compressor's detector adds its own release.
    QTest::addColumn<int>("settleBlocks");

    const QByteArray compressor("oss.compressor");
    const QByteArray equalizer("oss.equalizer");
    const QByteArray limiter("oss.limiter");
    const PortValues none;
    const PortValues bell{{"ft_0", 1.0f}, {"f_0", 1000.0f}};
    const PortValues boostedBell{{"ft_0", 1.0f}, {"g_0", amplitude(12.0)}};

    QTest::newRow("compressor threshold -18 to -30 dB")
        << compressor << none << QByteArray("al") << amplitude(-18.0) << amplitude(-30.0) << 12;
    QTest::newRow("compressor threshold -30 to -18 dB")
        << compressor << none << QByteArray("al") << amplitude(-30.0) << amplitude(-18.0) << 12;
    QTest::newRow("compressor ratio 2 to 10")
        << compressor << PortValues{{"al", amplitude(-30.0)}} << QByteArray("cr") << 2.0f << 10.0f << 8;
    QTest::newRow("compressor makeup 0 to +12 dB")
        << compressor << none << QByteArray("mk") << amplitude(0.0) << amplitude(12.0) << 12;
    QTest::newRow("compressor output gain 0 to -12 dB")
        << compressor << none << QByteArray("g_out") << amplitude(0.0) << amplitude(-12.0) << 12;
    QTest::newRow("compressor input gain 0 to -12 dB")
        << compressor << none << QByteArray("g_in") << amplitude(0.0) << amplitude(-12.0) << 12;
    QTest::newRow("equalizer band gain 0 to +12 dB")
        << equalizer << bell << QByteArray("g_0") << amplitude(0.0) << amplitude(12.0) << 12;
    QTest::newRow("equalizer band gain +12 to -12 dB")
        << equalizer << bell << QByteArray("g_0") << amplitude(12.0) << amplitude(-12.0) << 24;
    // Bands that move away from the tone or towards it, without passing over it.
    QTest::newRow("equalizer band frequency 2 to 8 kHz")
        << equalizer << boostedBell << QByteArray("f_0") << 2000.0f << 8000.0f << 8;
    QTest::newRow("equalizer band frequency 8 to 2.5 kHz")
        << equalizer << boostedBell << QByteArray("f_0") << 8000.0f << 2500.0f << 8;
    QTest::newRow("equalizer output gain 0 to -12 dB")
        << equalizer << none << QByteArray("g_out") << amplitude(0.0) << amplitude(-12.0) << 12;
    QTest::newRow("limiter threshold -6 to -18 dB")
        << limiter << none << QByteArray("th") << amplitude(-6.0) << amplitude(-18.0) << 12;
    QTest::newRow("limiter output gain 0 to -12 dB")
        << limiter << none << QByteArray("g_out") << amplitude(0.0) << amplitude(-12.0) << 12;
}

void TestLspGlide::movedControlNeverStepsTheTone()
{
    QFETCH(QByteArray, type);
    QFETCH(PortValues, setup);
    QFETCH(QByteArray, port);
    QFETCH(float, from);
    QFETCH(float, to);
    QFETCH(int, settleBlocks);

    const std::uint32_t settledFrame = kMoveFrame + std::uint32_t(settleBlocks) * kBlockFrames;
    QVERIFY(settledFrame + kSteadyFrames <= kFrames);
    for (std::uint64_t shift = 0; shift < 4 * kQuarterPeriodFrames; shift += kQuarterPeriodFrames) {
        const std::vector<float> input = steadyTone(kFrames, kMoveFrame + shift);
        Instance moved = makeModule(type, setup, port, from);
        Instance fresh = makeModule(type, setup, port, to);
        QVERIFY(moved != nullptr && fresh != nullptr);
        const Render heard = render(moved.get(), input, port, &to);
        const Render reference = render(fresh.get(), input, port, nullptr);
        QVERIFY(heard.processed && reference.processed);
        QCOMPARE(heard.allocations, std::size_t{0});

        const double ownStep = std::max(largestStep(heard.output, kMoveFrame - kSteadyFrames, kMoveFrame),
                                        largestStep(reference.output, kFrames - kSteadyFrames, kFrames));
        const double moveStep = largestStep(heard.output, kMoveFrame - 1, kFrames);
        QVERIFY2(moveStep <= kStepAllowance * ownStep,
                 qPrintable(QStringLiteral("peak %1 frames after the move: a step of %2, the tone's own %3")
                                .arg(shift)
                                .arg(moveStep)
                                .arg(ownStep)));
        const double settled = largestDifference(heard.output, reference.output, settledFrame);
        QVERIFY2(settled <= kSettledTolerance,
                 qPrintable(QStringLiteral("%1 from the new setting's output after %2 blocks")
                                .arg(settled)
                                .arg(settleBlocks)));
    }
}

// Values set before the first block, and after a reset swapped a fresh instance in, are heard from
// the first frame: a slide is only for a module that is already playing.
void TestLspGlide::freshModuleHearsItsSettingsAtOnce()
{
    const std::vector<float> input = stereoSine(kBlockFrames, float(kSteadyToneAmplitude), kSteadyToneHz);
    Instance module = makeModule("oss.compressor", {}, "g_out", amplitude(-12.0));
    QVERIFY(module != nullptr);
    std::vector<float> output(input.size());
    QCOMPARE(zolv_lsp_process(module.get(), input.data(), nullptr, output.data(), kBlockFrames), 1);
    QCOMPARE(zolv_lsp_set(module.get(), "g_out", amplitude(-24.0)), 1);
    QCOMPARE(zolv_lsp_reset(module.get()), 1);
    QCOMPARE(zolv_lsp_process(module.get(), input.data(), nullptr, output.data(), kBlockFrames), 1);

    Instance fresh = makeModule("oss.compressor", {}, "g_out", amplitude(-24.0));
    QVERIFY(fresh != nullptr);
    std::vector<float> reference(input.size());
    QCOMPARE(zolv_lsp_process(fresh.get(), input.data(), nullptr, reference.data(), kBlockFrames), 1);
    QVERIFY(largestDifference(output, reference, 0) <= 1e-6);
}

} // namespace test_lsp_glide

QTEST_APPLESS_MAIN(test_lsp_glide::TestLspGlide)
#include "test_lsp_glide.moc"
