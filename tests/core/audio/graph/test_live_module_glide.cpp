// A module control moved on a running graph (updateEffectParameters, the road a typed edit takes)
// reaches the module's new value without stepping the waveform: a steady 1 kHz tone at -12 dBFS
// runs through an LSP module in a channel, the event arrives between two blocks, and the mix
// output may step no more than the same graph steps by itself at the settings before and after.
// Once the slide has had one block per dB, the mix plays what a graph built at the new setting
// plays. The render after the edit allocates nothing.

#include "core/audio/modules/lsp_module.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/parameter_event.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/tone_steps.h"
#include "fixtures/lsp_plugins_path.h"
#include "render_test_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace test_live_module_glide {

using namespace zolv::graphtest;
using zolv::testing::kQuarterPeriodFrames;
using zolv::testing::largestDifference;
using zolv::testing::largestStep;
using zolv::opensource::LspModule;
using zolv::opensource::LspParameterValue;

namespace {

constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kMoveBlock = 100;
constexpr std::uint64_t kBlocks = 200;
constexpr std::uint64_t kMoveFrame = kBlock * kMoveBlock;
constexpr std::uint64_t kFrames = kBlock * kBlocks;
constexpr std::uint64_t kSteadyFrames = 4800;
constexpr double kRate = 48000.0;
constexpr double kStepAllowance = 1.25;
constexpr double kSettledTolerance = 2.5e-4;
constexpr std::uint64_t kModuleEffect = 100;

float amplitude(double db)
{
    return float(std::pow(10.0, db / 20.0));
}

// The LSP module of `type` with its settings, wrapped as the graph's module builder wraps it.
std::shared_ptr<NativeModuleInstance> lspInstance(const char *type, std::vector<LspParameterValue> settings)
{
    auto module = std::make_unique<LspModule>(type, std::move(settings), QByteArray());
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray error;
    if (!makeNativeModuleInstance(instance, std::move(module), {48000, 2, 1024}, error))
        return nullptr;
    return instance;
}

// The parameter index a module event names for the port.
std::uint32_t parameterIndex(const char *type, const char *port)
{
    const std::uint32_t count = zolv_lsp_descriptor_count(type);
    for (std::uint32_t index = 0; index < count; ++index) {
        zolv_lsp_descriptor record{};
        if (zolv_lsp_descriptor_parameter(type, index, &record) == 1 && std::strcmp(record.id, port) == 0)
            return index;
    }
    return count;
}

// A peak of the tone `shift` frames after the move.
Renderer::Generator tone(std::uint64_t shift)
{
    return [shift](std::uint64_t n, float &left, float &right) {
        const double phase = 2.0 * std::numbers::pi * zolv::testing::kSteadyToneHz * (double(n) - double(kMoveFrame + shift)) / kRate;
        left = right = float(zolv::testing::kSteadyToneAmplitude * std::cos(phase));
    };
}

} // namespace

class TestLiveModuleGlide : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }
    void movedParameterNeverStepsTheMix_data();
    void movedParameterNeverStepsTheMix();
};

void TestLiveModuleGlide::movedParameterNeverStepsTheMix_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<float>("from");
    QTest::addColumn<float>("to");
    QTest::addColumn<int>("settleBlocks"); // one block per dB of change

    QTest::newRow("compressor threshold -18 to -30 dB")
        << QByteArray("oss.compressor") << QByteArray("al") << amplitude(-18.0) << amplitude(-30.0) << 12;
    QTest::newRow("compressor output gain 0 to -12 dB")
        << QByteArray("oss.compressor") << QByteArray("g_out") << amplitude(0.0) << amplitude(-12.0) << 12;
    QTest::newRow("compressor makeup 0 to +6 dB")
        << QByteArray("oss.compressor") << QByteArray("mk") << amplitude(0.0) << amplitude(6.0) << 6;
    QTest::newRow("limiter output gain -12 to 0 dB")
        << QByteArray("oss.limiter") << QByteArray("g_out") << amplitude(-12.0) << amplitude(0.0) << 12;
}

void TestLiveModuleGlide::movedParameterNeverStepsTheMix()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, port);
    QFETCH(float, from);
    QFETCH(float, to);
    QFETCH(int, settleBlocks);

    const std::uint32_t index = parameterIndex(type.constData(), port.constData());
    QVERIFY(index < zolv_lsp_descriptor_count(type.constData()));
    for (std::uint64_t shift = 0; shift < 4 * kQuarterPeriodFrames; shift += kQuarterPeriodFrames) {
        EffectNodeSpec moved = effect(kModuleEffect, EffectKind::Module);
        moved.moduleReference = lspInstance(type.constData(), {{port.toStdString(), from}});
        EffectNodeSpec fresh = effect(kModuleEffect, EffectKind::Module);
        fresh.moduleReference = lspInstance(type.constData(), {{port.toStdString(), to}});
        QVERIFY(moved.moduleReference && fresh.moduleReference);
        NativeModuleInstance *instance = moved.moduleReference.get();

        Renderer edited(oneChannel({moved}));
        Renderer reference(oneChannel({fresh}));
        QVERIFY(edited.graph && reference.graph);
        edited.sources[1] = tone(shift);
        reference.sources[1] = tone(shift);
        QVERIFY(edited.renderFrames(kMoveFrame, kBlock));
        QVERIFY(reference.renderFrames(kFrames, kBlock));

        const ParameterEvent event{index, 0, double(to), 1};
        QVERIFY(edited.graph->updateEffectParameters(kModuleEffect, instance, &event, 1));
        // The render grows the kept mix output as it goes; the room is made before counting.
        edited.mixOutputs[0].reserve(2 * kFrames);
        std::vector<float> block(2 * kBlock);
        bool rendered = true;
        std::size_t allocations = 0;
        {
            const Renderer::Generator generator = edited.sources[1];
            zolv::testing::AllocationScope guard;
            for (std::uint64_t b = kMoveBlock; b < kBlocks; ++b) {
                for (std::uint64_t j = 0; j < kBlock; ++j)
                    generator(edited.position + j, block[2 * j], block[2 * j + 1]);
                const SourceInput input{1, block.data(), 0};
                rendered = edited.graph->render(&input, 1, kBlock, 0) && rendered;
                const std::vector<float> &out = edited.impl().mixes[0].output;
                edited.mixOutputs[0].insert(edited.mixOutputs[0].end(), out.begin(),
                                            out.begin() + std::ptrdiff_t(2 * kBlock));
                edited.position += kBlock;
            }
            allocations = guard.allocations();
        }
        QVERIFY(rendered);
        QCOMPARE(allocations, std::size_t{0});

        const std::vector<float> &heard = edited.mixOutputs[0];
        const std::vector<float> &expected = reference.mixOutputs[0];
        QCOMPARE(heard.size(), expected.size());
        const double ownStep = std::max(largestStep(heard, kMoveFrame - kSteadyFrames, kMoveFrame),
                                        largestStep(expected, kFrames - kSteadyFrames, kFrames));
        const double moveStep = largestStep(heard, kMoveFrame - 1, kFrames);
        QVERIFY2(ownStep > 0.0, "the tone reaches the mix");
        // The move must change the level heard, or the glide proves nothing.
        const double levelChange = std::fabs(std::log(largestStep(heard, kMoveFrame - kSteadyFrames, kMoveFrame)
                                                      / largestStep(expected, kFrames - kSteadyFrames, kFrames)));
        QVERIFY2(levelChange > 0.1, qPrintable(QStringLiteral("the level changes by %1 (log) only").arg(levelChange)));
        QVERIFY2(moveStep <= kStepAllowance * ownStep,
                 qPrintable(QStringLiteral("peak %1 frames after the edit: a step of %2, the tone's own %3")
                                .arg(shift)
                                .arg(moveStep)
                                .arg(ownStep)));
        const double settled = largestDifference(heard, expected, kMoveFrame + std::uint64_t(settleBlocks) * kBlock);
        QVERIFY2(settled <= kSettledTolerance, qPrintable(QStringLiteral("%1 from the new setting's mix").arg(settled)));
    }
}

} // namespace test_live_module_glide

QTEST_GUILESS_MAIN(test_live_module_glide::TestLiveModuleGlide)
#include "test_live_module_glide.moc"
