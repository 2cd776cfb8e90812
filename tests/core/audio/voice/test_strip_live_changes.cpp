// A voice strip's level, compressor or equaliser setting changed while it plays never steps the
// waveform: a steady 1 kHz tone at -12 dBFS runs through the strip, new settings arrive between two
// blocks (updateStripCoefficients, as a graph handover gives them), and the output may step no
// more than the tone through the strip steps by itself at the settings before and after. Once the
// change has settled, the output is what a strip made at the new settings plays. No allocation.

#include "core/audio/voice/voice_channel_strip.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/tone_steps.h"

#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace test_strip_live_changes {

// A change to the settings, a column of the data table.
struct SettingsChange {
    std::function<void(zolv::session::VoiceChainSettings &)> apply;
};

} // namespace test_strip_live_changes

Q_DECLARE_METATYPE(test_strip_live_changes::SettingsChange)

namespace test_strip_live_changes {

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

// Only the stage under test plays: no gate, de-esser, reverb or denoiser.
VoiceChainSettings stageSettings(bool compressor, bool equaliser)
{
    VoiceChainSettings settings;
    settings.gate = settings.deesser = settings.reverb = settings.denoise = settings.limiter = false;
    settings.compressor = compressor;
    settings.eq = equaliser;
    return settings;
}

std::unique_ptr<VoiceChannelStrip> stripAt(const VoiceChainSettings &settings)
{
    auto strip = std::make_unique<VoiceChannelStrip>();
    strip->reset(settings, kRate);
    strip->snapSmoothing(settings);
    return strip;
}

// Block by block with `before`, then with `after` from block kMoveBlock on (given to the strip as
// an update); the heap calls from the update on are counted.
std::vector<float> render(VoiceChannelStrip &strip, const std::vector<float> &input, const VoiceChainSettings &before,
                          const VoiceChainSettings &after, std::size_t &allocations)
{
    std::vector<float> output(input.size());
    const float fraction = smoothingFraction(float(kRate));
    auto run = [&](std::uint64_t b, const VoiceChainSettings &settings) {
        float left[kBlock];
        float right[kBlock];
        for (std::uint64_t start = 0; start < kBlock; start += kStripBlockFrames) {
            const std::uint64_t count = std::min<std::uint64_t>(kStripBlockFrames, kBlock - start);
            for (std::uint64_t j = 0; j < count; ++j)
                left[j] = right[j] = input[2 * (b * kBlock + start + j)];
            processStripBlock(strip, settings, left, right, count, kRate, fraction, {});
            for (std::uint64_t j = 0; j < count; ++j) {
                output[2 * (b * kBlock + start + j)] = left[j];
                output[2 * (b * kBlock + start + j) + 1] = right[j];
            }
        }
    };
    for (std::uint64_t b = 0; b < kMoveBlock; ++b)
        run(b, before);
    AllocationScope guard;
    updateStripCoefficients(strip, after, kRate);
    for (std::uint64_t b = kMoveBlock; b < kBlocks; ++b)
        run(b, after);
    allocations = guard.allocations();
    return output;
}

} // namespace

class TestStripLiveChanges : public QObject
{
    Q_OBJECT

private slots:
    void changedSettingNeverStepsTheTone_data();
    void changedSettingNeverStepsTheTone();
};

void TestStripLiveChanges::changedSettingNeverStepsTheTone_data()
{
    QTest::addColumn<bool>("compressor");
    QTest::addColumn<bool>("equaliser");
    QTest::addColumn<SettingsChange>("before");
    QTest::addColumn<SettingsChange>("after");
    // The compressor's own release decides how long its rows take to settle.
    QTest::addColumn<int>("settleBlocks");

    QTest::newRow("compressor threshold -18 to -30 dB")
        << true << false << SettingsChange{[](auto &s) { s.thresholdDb = -18.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f; }} << 40;
    QTest::newRow("compressor threshold -30 to -18 dB")
        << true << false << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -18.0f; }} << 80;
    QTest::newRow("compressor ratio 2 to 10")
        << true << false << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f, s.ratio = 2.0f; }}
        << SettingsChange{[](auto &s) { s.thresholdDb = -30.0f, s.ratio = 10.0f; }} << 40;
    QTest::newRow("compressor makeup 0 to +12 dB")
        << true << false << SettingsChange{[](auto &s) { s.makeupGain = 1.0f; }}
        << SettingsChange{[](auto &s) { s.makeupGain = 3.98107f; }} << 40;
    QTest::newRow("gain 0 to -12 dB") << false << false << SettingsChange{[](auto &s) { s.gain = 1.0f; }}
                                      << SettingsChange{[](auto &s) { s.gain = 0.251189f; }} << 40;
    QTest::newRow("equaliser band gain +12 to -12 dB")
        << false << true << SettingsChange{[](auto &s) { s.eqDb[3] = 12.0f; }}
        << SettingsChange{[](auto &s) { s.eqDb[3] = -12.0f; }} << 40;
    QTest::newRow("equaliser band frequency 4 to 1.2 kHz")
        << false << true << SettingsChange{[](auto &s) { s.eqDb[4] = 12.0f; }}
        << SettingsChange{[](auto &s) { s.eqDb[4] = 12.0f, s.eqHz[4] = 1200.0f; }} << 40;
}

void TestStripLiveChanges::changedSettingNeverStepsTheTone()
{
    QFETCH(bool, compressor);
    QFETCH(bool, equaliser);
    QFETCH(SettingsChange, before);
    QFETCH(SettingsChange, after);
    QFETCH(int, settleBlocks);

    VoiceChainSettings first = stageSettings(compressor, equaliser);
    VoiceChainSettings second = first;
    before.apply(first);
    after.apply(second);
    for (std::uint64_t shift = 0; shift < 4 * kQuarterPeriodFrames; shift += kQuarterPeriodFrames) {
        const std::vector<float> input = steadyTone(kFrames, kMoveFrame + shift);
        std::unique_ptr<VoiceChannelStrip> changed = stripAt(first);
        std::unique_ptr<VoiceChannelStrip> fresh = stripAt(second);
        std::size_t allocations = 0;
        std::size_t referenceAllocations = 0;
        const std::vector<float> heard = render(*changed, input, first, second, allocations);
        const std::vector<float> expected = render(*fresh, input, second, second, referenceAllocations);
        QCOMPARE(allocations, std::size_t{0});

        const std::string fault = glideFault(heard, expected,
                                             {kMoveFrame, kFrames, kSteadyFrames, kStepAllowance,
                                              kMoveFrame + std::uint64_t(settleBlocks) * kBlock, kSettledTolerance, kFrames - kSteadyFrames});
        QVERIFY2(fault.empty(), qPrintable(QStringLiteral("peak %1 frames after the move: %2").arg(shift).arg(QString::fromStdString(fault))));
    }
}

} // namespace test_strip_live_changes

QTEST_APPLESS_MAIN(test_strip_live_changes::TestStripLiveChanges)
#include "test_strip_live_changes.moc"
