// The LSP module over the installed DSP-module library (LSP's LV2 modules): real compression,
// the saved state, live events under the equaliser's mode, replacement instances, no allocation
// while processing, and what the installed release lacks (matcher, meshes) failing as it should.

#include "core/audio/modules/effect_display_curves.h"
#include "core/audio/modules/lsp_module.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/lsp_plugins_path.h"
#include "lsp_module_test_support.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <numbers>

namespace test_lsp_module_installed {

using namespace zolv::opensource;
using namespace zolv::opensource::test;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::session::ParameterEvent;

namespace {

// The helpers below lean on this format: processed() takes its block size from here and sine()
// assumes the same 48000 Hz, so a change of rate has to be made in both places.
constexpr ModuleFormat kFormat{48000, 2, 512};

// Gives back a prepared module, or null when prepare() refuses. The error text is dropped, so
// callers check the pointer before using it.
std::unique_ptr<LspModule> preparedModule(const std::string &typeId, std::vector<LspParameterValue> parameters = {},
                                          QByteArray state = {}, ModuleFormat format = kFormat)
{
    auto module = std::make_unique<LspModule>(typeId, std::move(parameters), std::move(state));
    QByteArray error;
    return module->prepare(format, error) ? std::move(module) : nullptr;
}

// Interleaved signal with the same value in each channel of a frame, so the length is frames x
// channels.
std::vector<float> sine(std::size_t frames, std::uint32_t channels, float amplitude, double hz)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t j = 0; j < frames; ++j) {
        // The phase comes from the frame index rather than a running sum, so no rounding error
        // builds up. At 1000 Hz one cycle is 48 frames.
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * j / 48000.0));
        for (std::uint32_t c = 0; c < channels; ++c)
            samples[j * channels + c] = value;
    }
    return samples;
}

// RMS level in dB of the samples from an index onwards. The index counts interleaved samples, not
// frames, and must lie below the size because the remaining count is the divisor.
double rmsDb(const std::vector<float> &samples, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += double{samples[i]} * samples[i];
    // 10 x log10 of the mean square equals 20 x log10 of the RMS. The floor keeps silence finite,
    // at -300 dB, instead of taking the logarithm of zero.
    return 10.0 * std::log10(std::max(sum / double(samples.size() - from), 1e-30));
}

// Runs a whole signal through the module in blocks of the format's maximum; empty on a refusal.
std::vector<float> processed(LspModule &module, const std::vector<float> &input, std::uint32_t channels)
{
    std::vector<float> output(input.size());
    const std::size_t frames = input.size() / channels;
    for (std::size_t start = 0; start < frames; start += kFormat.maxBlockFrames) {
        // The last block may be short: 48000 frames make 93 blocks of 512 and one of 384.
        const std::uint64_t count = std::min<std::size_t>(kFormat.maxBlockFrames, frames - start);
        // The sample pointers advance by start x channels because the data is interleaved, while
        // the block's position stays in frames.
        const ModuleBlock block{input.data() + start * channels, nullptr, output.data() + start * channels, count,
                                count, start};
        if (!module.process(block, nullptr, 0))
            return {};
    }
    return output;
}

// Events address a parameter by its index in the descriptor, while parameter lists use its id;
// this turns the id into the index. Index 0 is a valid result, so "not found" is the largest
// 32-bit value.
std::uint32_t parameterIndexOf(const char *typeId, const char *id)
{
    for (std::uint32_t i = 0; i < zolv_lsp_descriptor_count(typeId); ++i) {
        zolv_lsp_descriptor record{};
        // The return code is tested first, so the id is read only from a filled record. The
        // string_view makes this a comparison of text, not of pointers.
        if (zolv_lsp_descriptor_parameter(typeId, i, &record) == 1 && std::string_view(record.id) == id)
            return i;
    }
    return 0xFFFFFFFFu;
}

} // namespace

// Each test prepares its own modules, so no test depends on what another left behind.
class TestLspModuleInstalled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void compressorReducesBySlopeAboveThreshold();
    void limiterReportsItsLatency();
    void stateRoundTrip();
    void equaliserBandEventsFollowTheMode();
    void refusedParametersKeepTheRunningInstance();
    void processAllocatesNothing();
    void whatTheInstalledReleaseLacks();
};

void TestLspModuleInstalled::initTestCase()
{
    // Qt Test runs initTestCase before the other slots, and a skip or failure here keeps them from
    // running.
    ZOLV_REQUIRE_LSP_PLUGINS();
}

void TestLspModuleInstalled::compressorReducesBySlopeAboveThreshold()
{
    // Ratio 4 at -20 dB (the compressor detects RMS levels) on a sine whose RMS level is -6 dBFS:
    // 14 dB above, so 14 x (1 - 1/4) = 10.5 dB less.
    const auto threshold = static_cast<float>(std::pow(10.0, -20.0 / 20.0));
    // The threshold is passed as linear gain, not in dB: -20 dB is 0.1.
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"cr", 4.0f}, {"al", threshold}});
    QVERIFY(module != nullptr);
    // A sine's peak is the square root of 2 times its RMS, so -6 dBFS RMS needs a peak of about
    // 0.71, still below full scale.
    const auto amplitude = static_cast<float>(std::sqrt(2.0) * std::pow(10.0, -6.0 / 20.0));
    const std::vector<float> input = sine(48000, 2, amplitude, 1000.0);
    const std::vector<float> output = processed(*module, input, 2);
    QVERIFY(!output.empty());
    // Only the second half is measured, so that the compressor's settling at the start does not
    // count. Of 96000 samples the last 48000 are used: 24000 frames, or 500 whole cycles.
    const double reduction = rmsDb(input, input.size() / 2) - rmsDb(output, output.size() / 2);
    QVERIFY2(std::fabs(reduction - 10.5) <= 1.0, qPrintable(QStringLiteral("reduction %1 dB").arg(reduction)));
    // The module reports it from the compressor's reduction meter.
    QVERIFY2(std::fabs(module->timing().gainReductionDb - reduction) <= 1.5,
             qPrintable(QString::number(module->timing().gainReductionDb)));
}

void TestLspModuleInstalled::limiterReportsItsLatency()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.limiter", {{"lk", 2.0f}});
    QVERIFY(module != nullptr);
    // Counted twice: the new instance's 5 ms, then 2 ms once the list is applied.
    QCOMPARE(module->timing().latencyFrames, 96u); // 2 ms at 48 kHz
    QCOMPARE(module->timing().timingRevision, std::uint64_t(2));
    QByteArray error;
    // Changing the lookahead on a prepared module moves the latency to 5 x 48 = 240 frames, which
    // raises the timing revision again. The sequence checked below is a separate counter and
    // stands at 1.
    QVERIFY(module->applyParameters({{"lk", 5.0f}}, error));
    QCOMPARE(module->timing().latencyFrames, 240u);
    QCOMPARE(module->timing().timingRevision, std::uint64_t(3));
    QCOMPARE(module->timing().lastSequence, std::uint64_t(1));
}

void TestLspModuleInstalled::stateRoundTrip()
{
    const std::unique_ptr<LspModule> original = preparedModule("oss.compressor", {{"cr", 6.0f}, {"scm", 2.0f}});
    QVERIFY(original != nullptr);
    const QByteArray saved = original->saveState();
    // Reading the blob takes the type and its parameter count, and yields no value if the bytes do
    // not fit them.
    const std::optional<LspStateBlob> blob =
        LspStateBlob::read(saved, "oss.compressor", zolv_lsp_descriptor_count("oss.compressor"));
    QVERIFY(blob.has_value());
    // Only "cr" and "scm" were set, yet the first entry is "bypass": the blob also carries
    // parameters that the caller left alone.
    QCOMPARE(blob->parameters.front().id, std::string("bypass"));
    QVERIFY(blob->profiles.empty());

    // The parameter list is empty here, so the values have to come from the saved bytes.
    const std::unique_ptr<LspModule> restored = preparedModule("oss.compressor", {}, saved);
    QVERIFY(restored != nullptr);
    // Comparing whole blobs requires saving to be repeatable: equal settings must give identical
    // bytes.
    QCOMPARE(restored->saveState(), saved);
    QCOMPARE(currentValue(*restored, "cr"), 6.0f);

    const std::unique_ptr<LspModule> limiter = preparedModule("oss.limiter");
    QVERIFY(limiter != nullptr);
    QByteArray error;
    // A compressor's state must not load into a limiter, even though the blob itself is well
    // formed.
    QVERIFY(!limiter->restoreState(saved, error));
    QCOMPARE(error, QByteArray("Invalid LSP state/type/parameter"));
}

void TestLspModuleInstalled::equaliserBandEventsFollowTheMode()
{
    const std::uint32_t bandGain = parameterIndexOf("oss.equalizer", "g_0");
    // One event: gain 2.0 at frame 100, with sequence number 5, which the module reports back once
    // the block is accepted.
    const std::vector<ParameterEvent> events{{bandGain, 100, 2.0, 5}};
    std::vector<float> buffer = sine(512, 2, 0.25f, 440.0);
    // Input and output are the same buffer, so this also exercises processing in place. The second
    // module receives what the first wrote, which does not matter as the checks look at status and
    // values, not sound.
    const ModuleBlock block{buffer.data(), nullptr, buffer.data(), 512, 512, 0};

    const std::unique_ptr<LspModule> plain = preparedModule("oss.equalizer", {{"mode", 0.0f}});
    QVERIFY(plain != nullptr);
    QVERIFY(plain->process(block, events.data(), events.size()));
    QCOMPARE(plain->timing().lastSequence, std::uint64_t(5));
    QCOMPARE(currentValue(*plain, "g_0"), 2.0f);

    const std::unique_ptr<LspModule> other = preparedModule("oss.equalizer", {{"mode", 1.0f}});
    QVERIFY(other != nullptr);
    // In mode 1 the same event makes the whole process() call fail: status becomes 3 and the gain
    // stays at 1.0.
    QVERIFY(!other->process(block, events.data(), events.size()));
    QCOMPARE(other->timing().status, 3u);
    QCOMPARE(currentValue(*other, "g_0"), 1.0f);
}

void TestLspModuleInstalled::refusedParametersKeepTheRunningInstance()
{
    const std::unique_ptr<LspModule> module = preparedModule("oss.compressor", {{"cr", 6.0f}});
    QVERIFY(module != nullptr);
    const QByteArray before = module->saveState();
    QByteArray error;
    // The valid "al" comes before the out-of-range "cr" on purpose: a list is taken as a whole or
    // not at all, so the unchanged state shows that "al" was not applied either.
    QVERIFY(!module->applyParameters({{"al", 0.2f}, {"cr", 500.0f}}, error));
    QCOMPARE(error, QByteArray("Invalid LSP parameter: cr"));
    QCOMPARE(module->saveState(), before);
    // After the refusal the module must still accept a valid list.
    QVERIFY(module->applyParameters({{"cr", 10.0f}}, error));
    QCOMPARE(currentValue(*module, "cr"), 10.0f);
}

void TestLspModuleInstalled::processAllocatesNothing()
{
    for (const std::uint32_t channels : {1u, 2u}) {
        const std::unique_ptr<LspModule> module =
            preparedModule("oss.compressor", {{"cr", 6.0f}}, {}, ModuleFormat{48000, channels, 512});
        QVERIFY(module != nullptr);
        std::vector<float> buffer = sine(512, channels, 0.8f, 300.0);
        const std::vector<float> key = sine(512, channels, 0.5f, 100.0);
        const std::uint32_t threshold = parameterIndexOf("oss.compressor", "al");
        const std::uint32_t ratio = parameterIndexOf("oss.compressor", "cr");
        // Built before counting starts, since the vector itself allocates. The events are in frame
        // order, and the last, at frame 300, still fits the shorter 333-frame blocks. Two of them
        // share sequence 1.
        const std::vector<ParameterEvent> events{{threshold, 0, 0.05, 1}, {ratio, 100, 8.0, 1}, {ratio, 300, 3.0, 2}};
        // Results are gathered in a flag and checked after the count, because a QVERIFY inside the
        // lambda would return from the lambda alone.
        bool succeeded = true;
        const auto [allocations, frees] = zolv::testing::countHeapCalls([&] {
            // The remainders by 2, 3 and 4 repeat after 12 rounds, so 20 rounds cover each mix of
            // block size, key and events that they can form. Events fall on multiples of four,
            // hence always together with the key.
            for (int round = 0; round < 20; ++round) {
                const std::uint64_t frames = round % 3 == 0 ? 512 : 333;
                const ModuleBlock block{buffer.data(), round % 2 == 0 ? key.data() : nullptr, buffer.data(), frames,
                                        512, std::uint64_t(round) * 512};
                succeeded &= module->process(block, round % 4 == 0 ? events.data() : nullptr, round % 4 == 0 ? 3 : 0);
                // Reset happens inside the counted region, so it must not touch the heap either.
                // It follows one round with the key and one without.
                if (round == 10 || round == 11)
                    module->reset();
                succeeded &= module->timing().status == 0;
            }
        });
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
        QVERIFY(succeeded);
    }
}

void TestLspModuleInstalled::whatTheInstalledReleaseLacks()
{
    // No matcher: its module cannot be prepared, and learning refuses it.
    auto matcher = std::make_unique<LspModule>("oss.matcher", std::vector<LspParameterValue>{}, QByteArray());
    QByteArray error;
    QVERIFY(!matcher->prepare(kFormat, error));
    QCOMPARE(error, QByteArray("LSP processor could not be prepared: oss.matcher"));
    // 48000 frames of two channels are a full second at 48 kHz, so the voice is not too short,
    // although the message below speaks of length.
    const std::vector<float> voice(2 * 48000, 0.1f);
    std::atomic<std::uint8_t> cancel{0};
    QVERIFY(!matcher->learnMatcherReference("/tmp/reference.wav", voice.data(), 48000, &cancel, error));
    QCOMPARE(error, QByteArray("Matcher requires at least one second of valid voice"));

    // No meshes: the curves come back empty.
    QCOMPARE(effectDisplayCurves("oss.equalizer", {{"g_0", 2.0}}), QJsonObject());
    QCOMPARE(effectDisplayCurves("oss.compressor", {{"cr", 4.0}}), QJsonObject());
    // This module does prepare, so the empty mesh below is not the result of a failed start.
    const std::unique_ptr<LspModule> compressor = preparedModule("oss.compressor");
    QVERIFY(compressor != nullptr);
    QVERIFY(compressor->readMesh("ccg").empty());
}

} // namespace test_lsp_module_installed

// The appless main creates no application object, so the tests here cannot rely on an event loop.
// The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_lsp_module_installed::TestLspModuleInstalled)
#include "test_lsp_module_installed.moc"
