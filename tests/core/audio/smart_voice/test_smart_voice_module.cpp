/*
 * Drives SmartVoiceModule through its block interface: prepare with a format, restoreState with a
 * JSON document, then process on interleaved stereo blocks. Results are read from the returned
 * bool, the error text, the output samples and timing(), which holds status, position, latency,
 * tail and meters. The order matters: restoreState is refused before prepare, and once a block has
 * been processed structural settings are refused too. Status values outlast the call that caused
 * them, so the tests also check what clears each one: a reset, an accepted restore or a new
 * prepare.
 */
#include "core/audio/smart_voice/smart_voice_module.h"

#include "smart_voice_settings_change.h"
#include "smart_voice_test_support.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_smart_voice_module {

using zolv::engine::SmartVoiceModule;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::session::ParameterEvent;
using zolv::session::SmartVoiceSettings;
using pro_test::kRate;

namespace {

using Change = std::function<void(SmartVoiceSettings &)>;

// Gives the same bytes as saveState for equal settings, as stateRoundTrip checks, so it serves
// both to feed a module and to state what it should save.
QByteArray documentOf(const SmartVoiceSettings &settings)
{
    return QJsonDocument(zolv::session::writeSmartVoiceSettings(settings)).toJson(QJsonDocument::Compact);
}

SmartVoiceSettings enabledDefaults()
{
    SmartVoiceSettings settings;
    settings.enabled = true;
    return settings;
}

// Returns null when either step fails and drops the error text, so it suits settings that are
// expected to be accepted.
std::unique_ptr<SmartVoiceModule> preparedModule(const SmartVoiceSettings &settings, std::uint64_t maxBlock = 1024)
{
    auto module = std::make_unique<SmartVoiceModule>();
    QByteArray error;
    // The order is required, since restoreState refuses on an unprepared module; the short circuit
    // skips it when prepare fails.
    if (!module->prepare({kRate, 2, maxBlock}, error) || !module->restoreState(documentOf(settings), error))
        return nullptr;
    return module;
}

// Interleaved samples, left at even and right at odd indices, with different content per channel
// so that a swap would show. `start` continues the signal: voiceBlock(64, 64) follows on directly
// from voiceBlock(64).
std::vector<float> voiceBlock(std::size_t frames, long long start = 0)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const long long t = start + static_cast<long long>(n);
        samples[2 * n] = static_cast<float>(pro_test::sine(190.0, t, 0.4) + pro_test::sine(3100.0, t, 0.05));
        samples[2 * n + 1] = static_cast<float>(pro_test::sine(240.0, t, 0.3));
    }
    return samples;
}

// The block points into both vectors and owns nothing, so they must outlive the process call and
// not be resized before it. Its two counts are the frames to process and the output capacity in
// frames, here equal.
ModuleBlock blockOf(const std::vector<float> &input, std::vector<float> &output, std::uint64_t position = 0)
{
    // Must come before output.data() is taken, because resizing can move the storage.
    output.resize(input.size());
    return {input.data(), nullptr, output.data(), input.size() / 2, input.size() / 2, position};
}

// The whole signal in blocks of `frames`.
std::vector<float> processInBlocks(SmartVoiceModule &module, const std::vector<float> &signal, std::size_t frames)
{
    std::vector<float> output(signal.size());
    for (std::size_t start = 0; start < signal.size() / 2; start += frames) {
        // The last block may be shorter: 6000 frames in blocks of 7 end with a block of one frame,
        // in blocks of 480 with one of 240.
        const std::size_t count = std::min(frames, signal.size() / 2 - start);
        const ModuleBlock block{signal.data() + 2 * start, nullptr, output.data() + 2 * start, count, count, start};
        // An empty result marks a refused or failed block, which the caller tests with empty().
        if (!module.process(block, nullptr, 0))
            return {};
    }
    return output;
}

} // namespace

// The tests build fresh modules because a status, the running lock and a fault all outlive the
// block that caused them.
class TestSmartVoiceModule : public QObject {
    Q_OBJECT

private slots:
    void prepareChecksFormat_data();
    void prepareChecksFormat();
    void restoreRefusals_data();
    void restoreRefusals();
    void stateRoundTrip();
    void timingAfterPrepareAndRestore();
    void blockRefusalsStick();
    void blockSizesDoNotMatter();
    void runningRefusesStructuralChanges_data();
    void runningRefusesStructuralChanges();
    void faultIsPermanent();
};

// A format lists rate, channels and largest block. The rows touch both ends of the allowed block
// range, 1 and 1024 frames, and the first value outside each.
void TestSmartVoiceModule::prepareChecksFormat_data()
{
    QTest::addColumn<ModuleFormat>("format");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("48 kHz stereo 1024") << ModuleFormat{48000, 2, 1024} << true;
    QTest::newRow("44.1 kHz stereo 1") << ModuleFormat{44100, 2, 1} << true;
    QTest::newRow("96 kHz stereo 512") << ModuleFormat{96000, 2, 512} << true;
    QTest::newRow("32 kHz") << ModuleFormat{32000, 2, 1024} << false;
    QTest::newRow("mono") << ModuleFormat{48000, 1, 1024} << false;
    QTest::newRow("0 frames") << ModuleFormat{48000, 2, 0} << false;
    QTest::newRow("1025 frames") << ModuleFormat{48000, 2, 1025} << false;
}

void TestSmartVoiceModule::prepareChecksFormat()
{
    QFETCH(ModuleFormat, format);
    QFETCH(bool, accepted);
    SmartVoiceModule module;
    // The old text proves that a successful prepare clears the error and does not merely leave it
    // alone.
    QByteArray error = "stale";
    QCOMPARE(module.prepare(format, error), accepted);
    // One message covers every refused format, including block sizes it does not mention.
    QCOMPARE(error, accepted ? QByteArray() : QByteArray("Smart Voice requires stereo 44.1/48/96 kHz"));
}

void TestSmartVoiceModule::restoreRefusals_data()
{
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QString>("message");
    SmartVoiceSettings convolution = enabledDefaults();
    convolution.convolutionEnabled = true;
    // `enabled` stays off in this record and in the ratio one, so a document is checked in full
    // even when it would not alter any audio.
    SmartVoiceSettings denoise;
    denoise.denoiseEnabled = true;
    SmartVoiceSettings ratio;
    ratio.compressionRatio = 15.0f;
    QTest::newRow("not prepared") << false << documentOf(SmartVoiceSettings{}) << QStringLiteral("Smart Voice not prepared");
    // The expected text says that the version or a field of the Smart Voice configuration is
    // invalid.
    QTest::newRow("empty object") << true << QByteArray("{}") << QStringLiteral("智能人声配置版本或字段无效");
    QTest::newRow("not JSON") << true << QByteArray("smart voice") << QStringLiteral("Invalid Smart Voice state");
    // Valid JSON, but not an object, and so treated like text that is no JSON at all.
    QTest::newRow("an array") << true << QByteArray("[1,2]") << QStringLiteral("Invalid Smart Voice state");
    // The document itself is well formed; it is refused because the module has no impulse response
    // to offer. Denoise fails with the same text for want of a model.
    QTest::newRow("convolution") << true << documentOf(convolution)
                                 << QStringLiteral("Smart Voice model or IR has no approved production resource");
    QTest::newRow("denoise") << true << documentOf(denoise)
                             << QStringLiteral("Smart Voice model or IR has no approved production resource");
    // This text says that a parameter's type, range or scale is invalid.
    QTest::newRow("ratio 15") << true << documentOf(ratio) << QStringLiteral("智能人声参数类型、范围或音阶无效");
}

// Every refusal keeps the module's settings.
void TestSmartVoiceModule::restoreRefusals()
{
    QFETCH(bool, prepared);
    QFETCH(QByteArray, state);
    QFETCH(QString, message);
    SmartVoiceModule module;
    QByteArray error;
    if (prepared)
        QVERIFY(module.prepare({kRate, 2, 1024}, error));
    // Saving works without prepare, so the comparison also covers the unprepared row.
    const QByteArray before = module.saveState();
    QVERIFY(!module.restoreState(state, error));
    QCOMPARE(QString::fromUtf8(error), message);
    QCOMPARE(module.saveState(), before);
}

// The saved state is the compact, key-sorted settings document; it restores to equal settings,
// and the built-in document leaves audio untouched.
void TestSmartVoiceModule::stateRoundTrip()
{
    SmartVoiceModule fresh;
    const QByteArray defaults = fresh.saveState();
    QCOMPARE(defaults, documentOf(SmartVoiceSettings{}));
    // Pins the key order and the form of the document. Keys are sorted by name, so a new setting
    // that sorts before this one would change the expected start.
    QVERIFY(defaults.startsWith("{\"autoLevelEnabled\":true,"));
    QVERIFY(!defaults.contains(' ') && !defaults.contains('\n'));
    QVERIFY(defaults.contains("\"enabled\":false"));

    auto passThrough = preparedModule(SmartVoiceSettings{});
    QVERIFY(passThrough);
    const std::vector<float> input = voiceBlock(480);
    std::vector<float> output;
    QVERIFY(passThrough->process(blockOf(input, output), nullptr, 0));
    // An exact comparison of the vectors, with no tolerance.
    QVERIFY(output == input);

    // Touches top-level fields, a band, and the nested morph and pitch records. Morph and pitch
    // stay switched off, so their values must survive even while unused.
    SmartVoiceSettings custom = enabledDefaults();
    custom.intensity = 0.8f;
    custom.tone = -0.25f;
    custom.multibandEnabled = true;
    custom.multibandCount = 4;
    custom.bands[2].releaseMs = 321.0f;
    custom.morph.semitones = 3.0f;
    custom.pitch.scale = 3;
    custom.pitch.notes[4] = false;
    auto module = preparedModule(custom);
    QVERIFY(module);
    QVERIFY(module->settings() == custom);
    // Starts from the built-in settings, so equality afterwards can come only from the restored
    // document.
    auto copy = preparedModule(SmartVoiceSettings{});
    QByteArray error;
    QVERIFY(copy->restoreState(module->saveState(), error));
    QVERIFY(copy->settings() == custom);
    QCOMPARE(copy->saveState(), module->saveState());
}

void TestSmartVoiceModule::timingAfterPrepareAndRestore()
{
    SmartVoiceModule module;
    QByteArray error;
    QVERIFY(module.prepare({96000, 2, 256}, error));
    // Prepare alone leaves latency and tail at 0. They are filled in by a restore, even when the
    // document is the module's own state.
    QCOMPARE(module.timing().latencyFrames, 0u);
    QCOMPARE(module.timing().tailFrames, 0u);
    QCOMPARE(module.timing().status, 0u);
    QVERIFY(module.restoreState(module.saveState(), error));
    // Four seconds at the prepared rate: 384000 frames here, 192000 after the second prepare at
    // 48000 Hz. It is counted although the settings have `enabled` off.
    QCOMPARE(module.timing().tailFrames, 4u * 96000u);
    QCOMPARE(module.timing().latencyFrames, 0u);
    QVERIFY(!module.timing().infiniteTail);

    // A second prepare keeps the settings but forgets latency and tail until the next restore.
    QVERIFY(module.prepare({48000, 2, 256}, error));
    QCOMPARE(module.timing().tailFrames, 0u);
    QVERIFY(module.restoreState(module.saveState(), error));
    QCOMPARE(module.timing().tailFrames, 4u * 48000u);
}

// A bad block (events, too many frames, short capacity, no buffers) returns false with status 2
// and leaves the output alone; status 2 stays through good blocks until reset.
void TestSmartVoiceModule::blockRefusalsStick()
{
    auto module = preparedModule(enabledDefaults(), 512);
    QVERIFY(module);
    // One frame more than the prepared maximum, so the oversized block still points at real
    // memory.
    const std::vector<float> input = voiceBlock(513);
    // 7 lies far outside the signal's range, so a single written sample would be noticed.
    std::vector<float> output(input.size(), 7.0f);
    const ParameterEvent event{};
    // Each entry pairs a block with its event count. In the third block 10 frames meet a capacity
    // of 9; the fourth shows that an empty block is refused as well.
    const std::vector<std::pair<ModuleBlock, std::size_t>> badBlocks{
        {{input.data(), nullptr, output.data(), 1, 1, 0}, 1},
        {{input.data(), nullptr, output.data(), 513, 513, 0}, 0},
        {{input.data(), nullptr, output.data(), 10, 9, 0}, 0},
        {{input.data(), nullptr, output.data(), 0, 0, 0}, 0},
        {{nullptr, nullptr, output.data(), 10, 10, 0}, 0},
        {{input.data(), nullptr, nullptr, 10, 10, 0}, 0},
    };
    for (const auto &[block, events] : badBlocks) {
        QVERIFY(!module->process(block, events ? &event : nullptr, events));
        QCOMPARE(module->timing().status, SmartVoiceModule::kStatusBlockRefused);
        QVERIFY(std::all_of(output.begin(), output.end(), [](float v) { return v == 7.0f; }));
    }
    // A full block of exactly 512 frames is accepted. The return value speaks for this block
    // alone, while the status still tells of the earlier refusals.
    QVERIFY(module->process({input.data(), nullptr, output.data(), 512, 512, 4096}, nullptr, 0));
    QCOMPARE(module->timing().status, SmartVoiceModule::kStatusBlockRefused);
    // The position is that of the block's end: 4096 + 512 = 4608.
    QCOMPARE(module->timing().position, 4096u + 512u);
    QVERIFY(module->timing().inputPeak > 0.4f);
    QVERIFY(module->timing().outputPeak > 0.0f);
    module->reset();
    QCOMPARE(module->timing().status, 0u);
    QCOMPARE(module->timing().position, 0u);
    QVERIFY(module->timing().inputPeak > 0.4f); // meters stay
}

// The same signal in blocks of 1, 7 and 480 frames gives the same output; the reduction meter
// is the largest of the stage reductions.
void TestSmartVoiceModule::blockSizesDoNotMatter()
{
    SmartVoiceSettings settings = enabledDefaults();
    settings.multibandEnabled = true;
    settings.saturation = 0.1f;
    const std::vector<float> signal = voiceBlock(6000);
    std::vector<std::vector<float>> outputs;
    // 1 is the smallest block, 7 does not divide the signal evenly, and 480 is the prepared
    // maximum. Each size gets a new module, so no filter or envelope state carries over.
    for (const std::size_t frames : {std::size_t(1), std::size_t(7), std::size_t(480)}) {
        auto module = preparedModule(settings, 480);
        QVERIFY(module);
        outputs.push_back(processInBlocks(*module, signal, frames));
        QVERIFY(!outputs.back().empty());
        QVERIFY(module->timing().gainReductionDb > 0.0f);
    }
    // Compared exactly, so no stage may keep state that depends on where a block begins or ends.
    QVERIFY(outputs[0] == outputs[1]);
    QVERIFY(outputs[0] == outputs[2]);
    // Rules out that the outputs agree merely because the signal passed through untouched.
    QVERIFY(outputs[0] != signal);
}

// Each row changes one field whose value is valid in itself.
void TestSmartVoiceModule::runningRefusesStructuralChanges_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("enabled") << Change([](SmartVoiceSettings &s) { s.enabled = false; });
    QTest::newRow("multibandEnabled") << Change([](SmartVoiceSettings &s) { s.multibandEnabled = true; });
    QTest::newRow("pitch.enabled") << Change([](SmartVoiceSettings &s) { s.pitch.enabled = true; });
    QTest::newRow("morph.enabled") << Change([](SmartVoiceSettings &s) { s.morph.enabled = true; });
    QTest::newRow("reverbPreDelayMs") << Change([](SmartVoiceSettings &s) { s.reverbPreDelayMs = 12.0f; });
}

// After audio has run a structural change is refused, the old settings stay, and every block
// reports status 5 until a restore succeeds; a freshly prepared module takes the same document.
void TestSmartVoiceModule::runningRefusesStructuralChanges()
{
    QFETCH(Change, change);
    SmartVoiceSettings changed = enabledDefaults();
    change(changed);
    const QByteArray document = documentOf(changed);

    // A module that has not yet processed a block accepts the document, so the refusal below is
    // due to the running state and not to the content.
    auto fresh = preparedModule(enabledDefaults());
    QByteArray error;
    QVERIFY2(fresh->restoreState(document, error), error.constData());

    auto module = preparedModule(enabledDefaults());
    const std::vector<float> input = voiceBlock(256);
    std::vector<float> output;
    QVERIFY(module->process(blockOf(input, output), nullptr, 0));
    QVERIFY(!module->restoreState(document, error));
    // The module gives one general text for a refusal by the processor and does not pass on the
    // processor's code.
    QCOMPARE(error, QByteArray("Smart Voice processor rejected settings"));
    QVERIFY(module->settings() == enabledDefaults());
    // False does not mean silence here: the block is rendered with the old settings, and the
    // return value reports the pending error.
    QVERIFY(!module->process(blockOf(input, output), nullptr, 0));
    QCOMPARE(module->timing().status, SmartVoiceModule::kStatusProcessorError);
    QVERIFY(std::any_of(output.begin(), output.end(), [](float v) { return v != 0.0f; })); // still processed

    // Intensity is not structural, so this restore succeeds on the running module and clears the
    // status; the next block then returns true.
    SmartVoiceSettings mild = enabledDefaults();
    mild.intensity = 0.6f;
    QVERIFY(module->restoreState(documentOf(mild), error));
    QCOMPARE(module->timing().status, 0u);
    QVERIFY(module->process(blockOf(input, output), nullptr, 0));
}

// A sample of 64.5 or NaN faults the processor: false with status 5, silence from the bad frame
// on; reset clears the status but not the fault.
void TestSmartVoiceModule::faultIsPermanent()
{
    for (const float bad : {64.5f, std::nanf("")}) {
        auto module = preparedModule(enabledDefaults());
        std::vector<float> input = voiceBlock(64);
        // Index 20 is the left sample of frame 10. Frames 0 to 9 occupy output values 0 to 19 and
        // must still carry sound; from value 20 on both channels are silent.
        input[2 * 10] = bad;
        std::vector<float> output;
        QVERIFY(!module->process(blockOf(input, output), nullptr, 0));
        QCOMPARE(module->timing().status, SmartVoiceModule::kStatusProcessorError);
        QVERIFY(std::any_of(output.begin(), output.begin() + 20, [](float v) { return v != 0.0f; }));
        QVERIFY(std::all_of(output.begin() + 20, output.end(), [](float v) { return v == 0.0f; }));

        module->reset();
        QCOMPARE(module->timing().status, 0u);
        // Clean input that continues the signal. It still yields silence, and the status cleared
        // by reset returns with this block.
        const std::vector<float> good = voiceBlock(64, 64);
        QVERIFY(!module->process(blockOf(good, output), nullptr, 0));
        QCOMPARE(module->timing().status, SmartVoiceModule::kStatusProcessorError);
        QVERIFY(std::all_of(output.begin(), output.end(), [](float v) { return v == 0.0f; }));

        // Only a new processor (prepare) brings the module back.
        QByteArray error;
        QVERIFY(module->prepare({kRate, 2, 1024}, error));
        // No restoreState is needed in between: the module can process right after prepare.
        QVERIFY(module->process(blockOf(good, output), nullptr, 0));
    }
}

} // namespace test_smart_voice_module

// Supplies a main without an application object; the moc include below is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(test_smart_voice_module::TestSmartVoiceModule)
#include "test_smart_voice_module.moc"
