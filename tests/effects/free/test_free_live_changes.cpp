// A free effect's level or band moved by a parameter event while it plays never steps the
// waveform: a steady 1 kHz tone at -12 dBFS runs through the module adapter, the event arrives
// with a block, and the output may step no more than the tone through the effect steps by itself
// at the settings before and after. After one block per dB (or the stated blocks for a
// frequency) the output is what an adapter made at the new setting plays. No allocation.

#include "effects/free/module_adapter.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/tone_steps.h"
#include "fixtures/module_blocks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace test_free_live_changes {

using namespace zolv::freefx;
using zolv::modules::ModuleFormat;
using zolv::session::ParameterEvent;
using Slots = QList<QPair<int, double>>;
using namespace zolv::testing;

namespace {

constexpr std::uint32_t kInput = 0, kEqualizer = 2;
constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kMoveBlock = 100;
constexpr std::uint64_t kBlocks = 200;
constexpr std::uint64_t kMoveFrame = kBlock * kMoveBlock;
constexpr std::uint64_t kFrames = kBlock * kBlocks;
constexpr std::uint64_t kSteadyFrames = 4800;
constexpr double kStepAllowance = 1.25;
// The settled output agrees with the fresh adapter's to within -60 dB of its level.
constexpr double kSettledTolerance = 1e-3;
// Event slots of the fourth equaliser band and of the input gain (manifest event ids).
constexpr int kBandHz = 132, kBandDb = 133, kInputGainDb = 2;

std::unique_ptr<ModuleAdapter> adapterWith(std::uint32_t type, const Slots &changes)
{
    auto adapter = std::make_unique<ModuleAdapter>(type);
    QByteArray error;
    if (!adapter->prepare(ModuleFormat{48000, 2, 512}, error))
        return nullptr;
    QJsonObject state = QJsonDocument::fromJson(adapter->saveState()).object();
    QJsonArray values = state.value("values").toArray();
    for (const auto &[index, value] : changes)
        values[index] = value;
    state.insert("values", values);
    if (!adapter->restoreState(QJsonDocument(state).toJson(QJsonDocument::Compact), error))
        return nullptr;
    return adapter;
}

// Block by block; `event`, when given, comes with block kMoveBlock. Heap calls from then on are
// counted.
bool render(ModuleAdapter &adapter, const std::vector<float> &input, std::vector<float> &output,
            const ParameterEvent *event, std::size_t &allocations)
{
    output.assign(input.size(), 0.0f);
    std::vector<float> in(2 * kBlock);
    std::vector<float> out(2 * kBlock);
    bool processed = true;
    auto run = [&](std::uint64_t b) {
        std::copy_n(input.begin() + std::ptrdiff_t(2 * b * kBlock), 2 * kBlock, in.begin());
        const bool withEvent = event != nullptr && b == kMoveBlock;
        processed = adapter.process(zolv::testing::moduleBlock(in, out, kBlock, b * kBlock), withEvent ? event : nullptr,
                                    withEvent ? 1 : 0)
            && processed;
        std::copy(out.begin(), out.end(), output.begin() + std::ptrdiff_t(2 * b * kBlock));
    };
    for (std::uint64_t b = 0; b < kMoveBlock; ++b)
        run(b);
    zolv::testing::AllocationScope guard;
    for (std::uint64_t b = kMoveBlock; b < kBlocks; ++b)
        run(b);
    allocations = guard.allocations();
    return processed;
}

} // namespace

class FreeLiveChangesTest : public QObject {
    Q_OBJECT

private slots:
    void movedParameterNeverStepsTheTone_data();
    void movedParameterNeverStepsTheTone();
};

void FreeLiveChangesTest::movedParameterNeverStepsTheTone_data()
{
    QTest::addColumn<std::uint32_t>("type");
    QTest::addColumn<Slots>("setup");
    QTest::addColumn<int>("slot");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<int>("settleBlocks");

    const Slots bellAt1k{{kBandHz, 1000.0}};
    const Slots boostedBell{{kBandDb, 12.0}};
    QTest::newRow("equalizer8 band gain +12 to 0 dB") << kEqualizer << bellAt1k << kBandDb << 12.0 << 0.0 << 12;
    QTest::newRow("equalizer8 band gain -12 to +12 dB") << kEqualizer << bellAt1k << kBandDb << -12.0 << 12.0 << 24;
    QTest::newRow("equalizer8 band gain +12 to -12 dB") << kEqualizer << bellAt1k << kBandDb << 12.0 << -12.0 << 24;
    QTest::newRow("equalizer8 band frequency 2 to 8 kHz") << kEqualizer << boostedBell << kBandHz << 2000.0 << 8000.0 << 8;
    QTest::newRow("input gain -18 to -30 dB") << kInput << Slots{} << kInputGainDb << -18.0 << -30.0 << 12;
    QTest::newRow("input gain 0 to +12 dB") << kInput << Slots{} << kInputGainDb << 0.0 << 12.0 << 12;
}

void FreeLiveChangesTest::movedParameterNeverStepsTheTone()
{
    QFETCH(std::uint32_t, type);
    QFETCH(Slots, setup);
    QFETCH(int, slot);
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(int, settleBlocks);

    for (std::uint64_t shift = 0; shift < 4 * kQuarterPeriodFrames; shift += kQuarterPeriodFrames) {
        const std::vector<float> input = steadyTone(kFrames, kMoveFrame + shift);
        std::unique_ptr<ModuleAdapter> moved = adapterWith(type, Slots(setup) << qMakePair(slot, from));
        std::unique_ptr<ModuleAdapter> fresh = adapterWith(type, Slots(setup) << qMakePair(slot, to));
        QVERIFY(moved && fresh);
        const ParameterEvent event{std::uint32_t(slot), 0, to, 1};
        std::vector<float> heard;
        std::vector<float> expected;
        std::size_t allocations = 0;
        std::size_t referenceAllocations = 0;
        QVERIFY(render(*moved, input, heard, &event, allocations));
        QVERIFY(render(*fresh, input, expected, nullptr, referenceAllocations));
        QCOMPARE(allocations, std::size_t{0});

        const std::string fault = glideFault(heard, expected,
                                             {kMoveFrame, kFrames, kSteadyFrames, kStepAllowance,
                                              kMoveFrame + std::uint64_t(settleBlocks) * kBlock, kSettledTolerance, 0});
        QVERIFY2(fault.empty(), qPrintable(QStringLiteral("peak %1 frames after the move: %2").arg(shift).arg(QString::fromStdString(fault))));
    }
}

} // namespace test_free_live_changes

QTEST_APPLESS_MAIN(test_free_live_changes::FreeLiveChangesTest)
#include "test_free_live_changes.moc"
