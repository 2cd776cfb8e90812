/*
 * Checks that the audio calls allocate and free no heap memory once setup is over. Each test
 * prepares its settings, input and output first, then hands the audio calls to countAllocations in
 * a lambda, so that setup stays out of the counts. Outcomes are asserted after the lambda returns:
 * the module test gathers them in a flag, the other asks its processor whether it faulted. One
 * drives a module in blocks of 480 frames, the other a processor frame by frame.
 */
#include "core/audio/smart_voice/smart_voice_module.h"

#include "fixtures/allocation_counter.h"
#include "smart_voice_test_support.h"

#include <QJsonDocument>
#include <QTest>

namespace test_smart_voice_realtime {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::engine::SmartVoiceModule;
using zolv::session::SmartVoiceSettings;
using pro_test::kRate;

namespace {

// Accepts every call without reading or writing its buffers, so it adds no allocations of its own
// to the count.
bool passModel(void *, float *, float *, std::size_t)
{
    return true;
}

std::vector<float> voice(std::size_t frames)
{
    // Interleaved stereo: frame n sits at 2n and 2n + 1, so 480 frames take 960 floats.
    std::vector<float> samples(2 * frames);
    pro_test::Noise noise(1);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto t = static_cast<long long>(n);
        samples[2 * n] = static_cast<float>(pro_test::sine(170.0, t, 0.4) + pro_test::sine(2900.0, t, 0.1)
                                            + noise.next(0.05));
        samples[2 * n + 1] = samples[2 * n] * 0.8f;
    }
    return samples;
}

} // namespace

class TestSmartVoiceRealtime : public QObject {
    Q_OBJECT

private slots:
    void moduleProcessDoesNotAllocate();
    void optionalPathsDoNotAllocate();
};

// Every stage on, four bands, the voice transform and saturation: process, reset and timing
// on the engine thread allocate nothing (the analysis frames of both spectral stages included).
void TestSmartVoiceRealtime::moduleProcessDoesNotAllocate()
{
    SmartVoiceSettings settings;
    settings.enabled = true;
    settings.multibandEnabled = true;
    settings.multibandCount = 4;
    settings.morph.enabled = true;
    settings.morph.semitones = 2.0f;
    settings.saturation = 0.1f;
    SmartVoiceModule module;
    QByteArray error;
    QVERIFY(module.prepare({kRate, 2, 480}, error));
    QVERIFY2(module.restoreState(QJsonDocument(zolv::session::writeSmartVoiceSettings(settings)).toJson(), error),
             error.constData());
    const std::vector<float> input = voice(480);
    std::vector<float> output(input.size());
    const zolv::modules::ModuleBlock block{input.data(), nullptr, output.data(), 480, 480, 0};

    bool processed = true;
    const auto [allocations, frees] = countAllocations([&] {
        // The call stands to the left of &&, so a failed block neither stops the later calls nor
        // is forgotten.
        for (int b = 0; b < 100; ++b)
            processed = module.process(block, nullptr, 0) && processed;
        // One more block follows the reset, so work that a reset leaves to the next process call
        // is counted too.
        module.reset();
        processed = module.process(block, nullptr, 0) && processed;
        processed = module.timing().status == 0 && processed;
    });
    QVERIFY(processed);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

// The space path with an impulse response and the denoise exchange with a runner.
void TestSmartVoiceRealtime::optionalPathsDoNotAllocate()
{
    auto processor = ProVoiceProcessor::create(kRate);
    std::vector<float> response(1000, 0.0f);
    response[0] = 1.0f;
    // A tap in the last place makes the response matter over its full 1000 samples; the 1500 input
    // frames run past it inside the counted loop.
    response[999] = 0.25f;
    processor->convolution().setImpulseResponse(response, response);
    processor->attachDenoiseRunner(DenoiseModelRunner::create(nullptr, nullptr, passModel, nullptr));
    SmartVoiceSettings settings;
    settings.enabled = true;
    settings.convolutionEnabled = true;
    settings.denoiseEnabled = true;
    settings.space = 0.5f;
    settings.reverbPreDelayMs = 20.0f;
    settings.reverbDampingHz = 6000.0f;
    QVERIFY(processor->configure(settings));
    const std::vector<float> input = voice(1500);

    const auto [allocations, frees] = countAllocations([&] {
        for (std::size_t n = 0; n < 1500; ++n) {
            float left = input[2 * n], right = input[2 * n + 1];
            processor->processFrame(left, right);
        }
    });
    QVERIFY(!processor->faulted()); // still inside the runner's delay
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_smart_voice_realtime

QTEST_APPLESS_MAIN(test_smart_voice_realtime::TestSmartVoiceRealtime)
#include "test_smart_voice_realtime.moc"
