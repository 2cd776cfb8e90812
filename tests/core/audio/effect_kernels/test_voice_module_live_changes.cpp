// The built-in compressor's and equaliser's settings changed while they play never step the
// waveform: a steady 1 kHz tone at -12 dBFS runs through the voice module, new settings arrive
// between two blocks (updateSettings, as a graph handover gives them), and the output may step no
// more than the tone through the module steps by itself at the settings before and after. Once
// the change has settled, the output is what a module made at the new settings plays. No
// allocation.

#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/tone_steps.h"

#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace test_voice_module_live_changes {

// A change to the settings, a column of the data table.
struct SettingsChange {
    std::function<void(zolv::session::VoiceChainSettings &)> apply;
};

} // namespace test_voice_module_live_changes

Q_DECLARE_METATYPE(test_voice_module_live_changes::SettingsChange)

namespace test_voice_module_live_changes {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

constexpr int kRate = 48000;
constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kMoveBlock = 100;
constexpr std::uint64_t kBlocks = 200;
constexpr std::uint64_t kMoveFrame = kBlock * kMoveBlock;
constexpr std::uint64_t kFrames = kBlock * kBlocks;
constexpr std::uint64_t kSteadyFrames = 4800;
constexpr double kStepAllowance = 1.25;
// -60 dB of the settled output's level.
constexpr double kSettledTolerance = 1e-3;

VoiceModuleHandle moduleAt(VoiceModuleType type, const VoiceChainSettings &settings)
{
    VoiceModuleHandle module;
    createVoiceModuleDefault(module, type, settings, kRate);
    return module;
}

// Block by block, with the new settings given from block kMoveBlock on; the heap calls from the
// update on are counted.
std::vector<float> render(VoiceModule &module, const std::vector<float> &input, const VoiceChainSettings *after,
                          std::size_t &allocations)
{
    std::vector<float> output(input);
    auto run = [&](std::uint64_t b) {
        for (std::uint64_t j = b * kBlock; j < (b + 1) * kBlock; ++j)
            module.processFrame(output[2 * j], output[2 * j + 1]);
    };
    for (std::uint64_t b = 0; b < kMoveBlock; ++b)
        run(b);
    AllocationScope guard;
    if (after != nullptr)
        module.updateSettings(*after);
    for (std::uint64_t b = kMoveBlock; b < kBlocks; ++b)
        run(b);
    allocations = guard.allocations();
    return output;
}

} // namespace

class TestVoiceModuleLiveChanges : public QObject
{
    Q_OBJECT

private slots:
    void changedSettingNeverStepsTheTone_data();
    void changedSettingNeverStepsTheTone();
};

void TestVoiceModuleLiveChanges::changedSettingNeverStepsTheTone_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<SettingsChange>("before");
    QTest::addColumn<SettingsChange>("after");
    // The compressor's own release decides how long its rows take to settle.
    QTest::addColumn<int>("settleBlocks");

    QTest::newRow("compressor threshold -18 to -30 dB")
        << int(VoiceModuleCompressor) << SettingsChange{[](auto &s) { s.thresholdDb = -18.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f; }} << 40;
    QTest::newRow("compressor threshold -30 to -18 dB")
        << int(VoiceModuleCompressor) << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -18.0f; }} << 80;
    QTest::newRow("compressor ratio 2 to 10")
        << int(VoiceModuleCompressor) << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f, s.ratio = 2.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f, s.ratio = 10.0f; }} << 40;
    QTest::newRow("compressor makeup 0 to +12 dB")
        << int(VoiceModuleCompressor) << SettingsChange{[](auto &s) { s.makeupGain = 1.0f; }}
        << SettingsChange{[](auto &s) { s.makeupGain = 3.98107f; }} << 40;
    QTest::newRow("equaliser band gain +12 to -12 dB")
        << int(VoiceModuleEqualiser) << SettingsChange{[](auto &s) { s.eqDb[3] = 12.0f; }}
        << SettingsChange{[](auto &s) { s.eqDb[3] = -12.0f; }} << 40;
    QTest::newRow("equaliser band frequency 4 to 1.2 kHz")
        << int(VoiceModuleEqualiser) << SettingsChange{[](auto &s) { s.eqDb[4] = 12.0f; }}
        << SettingsChange{[](auto &s) { s.eqDb[4] = 12.0f, s.eqHz[4] = 1200.0f; }} << 40;
}

void TestVoiceModuleLiveChanges::changedSettingNeverStepsTheTone()
{
    QFETCH(int, type);
    QFETCH(SettingsChange, before);
    QFETCH(SettingsChange, after);
    QFETCH(int, settleBlocks);

    VoiceChainSettings first;
    VoiceChainSettings second = first;
    before.apply(first);
    after.apply(second);
    for (std::uint64_t shift = 0; shift < 4 * kQuarterPeriodFrames; shift += kQuarterPeriodFrames) {
        const std::vector<float> input = steadyTone(kFrames, kMoveFrame + shift);
        VoiceModuleHandle changed = moduleAt(VoiceModuleType(type), first);
        VoiceModuleHandle fresh = moduleAt(VoiceModuleType(type), second);
        QVERIFY(changed && fresh);
        std::size_t allocations = 0;
        std::size_t referenceAllocations = 0;
        const std::vector<float> heard = render(*changed, input, &second, allocations);
        const std::vector<float> expected = render(*fresh, input, nullptr, referenceAllocations);
        QCOMPARE(allocations, std::size_t{0});

        const std::string fault = glideFault(heard, expected,
                                             {kMoveFrame, kFrames, kSteadyFrames, kStepAllowance,
                                              kMoveFrame + std::uint64_t(settleBlocks) * kBlock, kSettledTolerance, kFrames - kSteadyFrames});
        QVERIFY2(fault.empty(), qPrintable(QStringLiteral("peak %1 frames after the move: %2").arg(shift).arg(QString::fromStdString(fault))));
    }
}

} // namespace test_voice_module_live_changes

QTEST_APPLESS_MAIN(test_voice_module_live_changes::TestVoiceModuleLiveChanges)
#include "test_voice_module_live_changes.moc"
