/*
 * Checks the reverb stage inside a voice module, partly by its output and partly by reading the
 * stage's own lengths, countdown and modulation offsets. Expected values come from formulas in the
 * sample rate, from a direct model of the early reflections, or from a second module with other
 * settings. New settings are handed over between frames and take hold as frames are processed, so
 * the tests look at the stage before and after single frames.
 */
#include "core/audio/effect_kernels/voice_module/voice_module.h"
#include "core/audio/effect_kernels/voice_module/voice_reverb_stage.h"

#include "voice_module_test_support.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_voice_reverb_stage {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::VoiceChainSettings;

namespace {

VoiceModuleHandle makeReverb(const VoiceChainSettings& settings, const VoiceModuleOptions& options = {},
                             int rate = kRate)
{
    return makeVoiceModule(VoiceModuleReverb, settings, options, rate);
}

const VoiceReverbStage& reverbOf(const VoiceModule& module)
{
    return stageOf<VoiceReverbStage>(module);
}

// At mix 1 the dry signal drops out, so the output can be measured as the reverb alone.
VoiceChainSettings wetReverb()
{
    VoiceChainSettings settings;
    settings.reverbMix = 1.0f;
    return settings;
}

// The first frame is written without a check, so at least one frame must be asked for.
Interleaved impulse(std::size_t frames, float left = 1.0f, float right = 1.0f)
{
    Interleaved out = silence(frames);
    out[0] = left;
    out[1] = right;
    return out;
}

// Sums the squares of both channels over the frames from "from" up to, but not including, "to".
// Frames 9600 to 14400 are samples 19200 to 28799. The signal must hold at least "to" frames.
double windowEnergy(const Interleaved& signal, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = 2 * from; i < 2 * to; ++i)
        sum += double(signal[i]) * signal[i];
    return sum;
}

} // namespace

class TestVoiceReverbStage : public QObject {
    Q_OBJECT

private slots:
    void buffersAndAllpassesFollowTheRate_data();
    void buffersAndAllpassesFollowTheRate();
    void earlyReflectionsMatchDirectModel();
    void tailDecaysAtTheReverbTime();
    void switchedOffStopsAfterItsTail();
    void mixZeroAndWidthZero();
    void modulationDepth();
    void roomAndPreDelayChangesCrossfade();
};

// At 48 kHz a line needs 96 + 4061.45 frames, rounded up to 4158, plus 3, which makes 4161. The
// allpass lengths scale from those at 48 kHz and are cut to whole frames: 149 x 8000 / 48000 =
// 24.8 gives 24. The second group of four is 17 frames longer than the first at 48 kHz.
void TestVoiceReverbStage::buffersAndAllpassesFollowTheRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("lineSize");
    QTest::addColumn<int>("preDelaySize");
    QTest::addColumn<QList<int>>("allpass");
    // Lines: ceil(0.002 fs + 4061.45 fs / 48000) + 3; pre-delay: ceil(0.25 fs) + 2.
    QTest::newRow("48000") << 48000 << 4161 << 12002 << QList<int>{149, 211, 263, 293, 166, 228, 280, 310};
    QTest::newRow("96000") << 96000 << 8318 << 24002 << QList<int>{298, 422, 526, 586, 332, 456, 560, 620};
    QTest::newRow("8000") << 8000 << 696 << 2002 << QList<int>{24, 35, 43, 48, 27, 38, 46, 51};
}

void TestVoiceReverbStage::buffersAndAllpassesFollowTheRate()
{
    QFETCH(int, rate);
    QFETCH(int, lineSize);
    QFETCH(int, preDelaySize);
    QFETCH(QList<int>, allpass);
    VoiceModuleHandle module = makeReverb(wetReverb(), {}, rate);
    const VoiceReverbStage& stage = reverbOf(*module);
    QCOMPARE(int(stage.lineBufferSize()), lineSize);
    QCOMPARE(int(stage.preDelayBufferSize()), preDelaySize);
    // The flat list holds two groups of four, so entry 5 is allpass 1 of group 1, 228 frames at 48
    // kHz.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(int(stage.allpassLength(i / 4, i % 4)), allpass[i]);

    // The largest room with the deepest modulation and the longest pre-delay fits the buffers.
    VoiceChainSettings largest = wetReverb();
    largest.reverbRoomSize = 1.0f;
    largest.preDelayMs = 80.0f;
    VoiceModuleOptions deepest;
    deepest.reverbModDepthMs = 2.0f;
    deepest.reverbModRateHz = 2.0f;
    VoiceModuleHandle big = makeReverb(largest, deepest, rate);
    QCOMPARE(reverbOf(*big).lineLength(7), std::uint64_t(1.45f * 2801.0f * float(rate) / 48000.0f));
    // One second of input is nearly four times as long as the pre-delay buffer, so the delay lines
    // are run well past their own length.
    const Interleaved out = process(*big, noise(std::size_t(rate), 4, 1.0f));
    QVERIFY(allFinite(out));
    QVERIFY(largestMagnitude(out) < 16.0f);
}

void TestVoiceReverbStage::earlyReflectionsMatchDirectModel()
{
    // Early mix 1 leaves only the early reflections: four taps behind the pre-delay, weighted
    // and scaled by 2.421084, through the output low cut and high cut.
    VoiceChainSettings settings = wetReverb();
    settings.reverbEarlyMix = 1.0f;
    settings.preDelayMs = 20.0f;
    settings.reverbRoomSize = 0.7f;
    settings.reverbLowCutHz = 100.0f;
    settings.reverbHighCutHz = 9000.0f;
    VoiceModuleHandle module = makeReverb(settings);
    const Interleaved signal = noise(6000, 31, 0.5f);
    const Interleaved out = process(*module, signal);

    const float fs = float(kRate);
    // The delays are computed in float and cut to whole frames. Other arithmetic could put a
    // product just under a whole number and move a tap by one frame.
    const std::size_t preDelay = std::size_t(20.0f * 0.001f * fs);
    const float tapSeconds[4] = {0.004f, 0.0099f, 0.0158f, 0.0217f};
    const float tapWeights[4] = {0.23f, -0.18f, 0.23f, -0.18f};
    std::size_t taps[4];
    for (int k = 0; k < 4; ++k)
        taps[k] = std::size_t(tapSeconds[k] * fs * (0.7f + 0.5f));
    // These are one-pole smoothing factors, 1 - exp(-2 pi f / fs): about 0.013 for 100 Hz and
    // 0.692 for 9000 Hz.
    const float lowCut = 1.0f - std::exp(-6.2831855f * 100.0f / fs);
    const float highCut = 1.0f - std::exp(-6.2831855f * 9000.0f / fs);
    for (int c = 0; c < 2; ++c) {
        // Each channel has its own filter states and reads only its own input, so the model also
        // shows that early reflections do not cross between the channels.
        float lowState = 0.0f, highState = 0.0f;
        for (std::size_t n = 0; n < 6000; ++n) {
            float early = 0.0f;
            for (int k = 0; k < 4; ++k) {
                const std::size_t back = preDelay + taps[k];
                // The comparison has to come before the subtraction, because n - back is unsigned
                // and would wrap for the first frames.
                early += tapWeights[k] * (n >= back ? signal[2 * (n - back) + c] : 0.0f);
            }
            const float blend = float(2.421084 * early);
            // The low cut subtracts a smoothed copy of the signal, and the high cut then smooths
            // the rest. The low state must be updated first, since the next line uses its new
            // value.
            lowState = float(lowState + (blend - lowState) * double(lowCut));
            highState = float(highState + ((blend - lowState) - highState) * double(highCut));
            QVERIFY2(std::fabs(out[2 * n + c] - highState) < 1e-5f, qPrintable(QString("frame %1").arg(n)));
        }
    }
}

void TestVoiceReverbStage::tailDecaysAtTheReverbTime()
{
    // Every line loses 60 dB in 1.1 x reverbSeconds: the late tail's energy falls accordingly.
    VoiceChainSettings settings = wetReverb();
    settings.reverbSeconds = 0.5f;
    // Without early reflections, and with damping only near the top of the spectrum, the decay is
    // governed by the reverb time.
    settings.reverbEarlyMix = 0.0f;
    settings.reverbDampingHz = 18000.0f;
    VoiceModuleHandle module = makeReverb(settings);
    const Interleaved out = process(*module, impulse(kRate));
    const double early = windowEnergy(out, std::size_t(0.2 * kRate), std::size_t(0.3 * kRate));
    const double late = windowEnergy(out, std::size_t(0.5 * kRate), std::size_t(0.6 * kRate));
    const double dropDb = 10.0 * std::log10(early / late);
    // The two windows start 0.3 s apart and 60 dB takes 0.55 s, so a drop of 32.7 dB is expected.
    // The check allows 20 percent, about 6.5 dB either way.
    const double expectedDb = 60.0 * 0.3 / (1.1 * 0.5);
    QVERIFY2(std::fabs(dropDb - expectedDb) < 0.2 * expectedDb,
             qPrintable(QString("%1 dB vs %2 dB").arg(dropDb).arg(expectedDb)));
}

void TestVoiceReverbStage::switchedOffStopsAfterItsTail()
{
    VoiceChainSettings settings = wetReverb();
    settings.reverbMix = 0.5f;
    settings.reverbSeconds = 0.2f;
    settings.preDelayMs = 10.0f;
    VoiceModuleHandle module = makeReverb(settings);
    const std::int32_t tail = std::int32_t(module->tailFrames());
    QCOMPARE(tail, std::int32_t(std::ceil((0.01f + 0.6f + 0.1f) * 48000.0f)));
    process(*module, noise(kRate / 2, 2, 0.5f));
    QCOMPARE(reverbOf(*module).tailCountdown(), tail); // reloaded while active

    settings.reverb = false;
    module->updateSettings(settings);
    const Interleaved signal = noise(3 * kRate, 6, 0.5f);
    Interleaved out = signal;
    // Zero stands for "not stopped yet", which works because the countdown is still full at the
    // first frame. With a tail of about 34080 frames the stop must fall between roughly 38080 and
    // 39080. If it never came, the value would stay 0 and fail that check.
    std::size_t stopped = 0;
    for (std::size_t n = 0; n < signal.size() / 2; ++n) {
        module->processFrame(out[2 * n], out[2 * n + 1]);
        if (stopped == 0 && reverbOf(*module).tailCountdown() == 0)
            stopped = n;
    }
    // The 8 ms fade takes about 4400 frames to reach 1e-5; then the countdown runs the tail.
    QVERIFY2(stopped > std::size_t(tail) + 4000 && stopped < std::size_t(tail) + 5000, qPrintable(QString::number(stopped)));
    // From the frame after the stop, the output must equal the input exactly, with no remainder of
    // the fade.
    for (std::size_t i = 2 * (stopped + 1); i < out.size(); ++i)
        QCOMPARE(out[i], signal[i]);

    // Switched on again, the countdown is reloaded and the reverb sounds at once.
    settings.reverb = true;
    module->updateSettings(settings);
    float left = 0.3f, right = 0.3f;
    module->processFrame(left, right);
    // After one active frame the countdown is back at its full value, not one below it.
    QCOMPARE(reverbOf(*module).tailCountdown(), tail);
}

void TestVoiceReverbStage::mixZeroAndWidthZero()
{
    VoiceChainSettings dry = wetReverb();
    dry.reverbMix = 0.0f;
    VoiceModuleHandle module = makeReverb(dry);
    const Interleaved signal = noise(kRate / 2, 8, 0.5f);
    QVERIFY(bitIdentical(process(*module, signal), signal));

    // Width 0: the wet signal is mono, even for different channels; width 2 doubles the side.
    VoiceChainSettings mono = wetReverb();
    mono.reverbWidth = 0.0f;
    VoiceModuleHandle narrow = makeReverb(mono);
    const Interleaved out = process(*narrow, signal);
    // (Full wet: x + (wet - x) leaves only rounding of the dry sample.)
    for (std::size_t n = 0; n < out.size() / 2; ++n)
        QVERIFY(std::fabs(out[2 * n] - out[2 * n + 1]) < 1e-6f);

    VoiceChainSettings normal = wetReverb();
    VoiceChainSettings wide = wetReverb();
    wide.reverbWidth = 2.0f;
    // The temporary handle lives until the end of the full expression, so the module exists for
    // the whole of process().
    const Interleaved one = process(*makeReverb(normal), signal);
    const Interleaved two = process(*makeReverb(wide), signal);
    for (std::size_t n = 1000; n < 1100; ++n) {
        // Width scales only the side signal. With 0.3 left and 0.1 right, mid is 0.2 and side 0.1,
        // so width 2 must give 0.4 and 0.
        const float mid = (one[2 * n] + one[2 * n + 1]) / 2.0f;
        const float side = (one[2 * n] - one[2 * n + 1]) / 2.0f;
        QVERIFY(std::fabs(two[2 * n] - (mid + 2.0f * side)) < 1e-5f);
        QVERIFY(std::fabs(two[2 * n + 1] - (mid - 2.0f * side)) < 1e-5f);
    }
}

void TestVoiceReverbStage::modulationDepth()
{
    VoiceModuleHandle still = makeReverb(wetReverb());
    process(*still, noise(2000, 1, 0.5f));
    for (int line = 0; line < 8; ++line)
        QCOMPARE(reverbOf(*still).modulationOffset(line), 0.0f);

    VoiceModuleOptions options;
    options.reverbModDepthMs = 1.0f;
    // At 2 Hz the second processed below holds two full cycles, enough for the offset to reach its
    // peak.
    options.reverbModRateHz = 2.0f;
    VoiceModuleHandle moving = makeReverb(wetReverb(), options);
    float largest = 0.0f;
    bool linesDiffer = false;
    Interleaved buffer = noise(kRate, 1, 0.5f);
    // The offsets are read after every frame, since a look at the end alone could miss the peak.
    for (std::size_t n = 0; n < std::size_t(kRate); ++n) {
        moving->processFrame(buffer[2 * n], buffer[2 * n + 1]);
        for (int line = 0; line < 8; ++line)
            largest = std::max(largest, std::fabs(reverbOf(*moving).modulationOffset(line)));
        linesDiffer = linesDiffer || reverbOf(*moving).modulationOffset(0) != reverbOf(*moving).modulationOffset(1);
    }
    // Offsets up to fs x depth x 0.001 = 48 samples, each line at its own phase.
    QVERIFY(largest <= 48.0f + 1e-3f && largest > 47.0f);
    QVERIFY(linesDiffer);
    QVERIFY(allFinite(buffer));
}

void TestVoiceReverbStage::roomAndPreDelayChangesCrossfade()
{
    VoiceChainSettings settings = wetReverb();
    settings.reverbMix = 0.5f;
    VoiceModuleHandle module = makeReverb(settings);
    // A 220 Hz sine moves by at most 0.029 of its amplitude from one frame to the next, so a jump
    // in the delayed signal stands out.
    const Interleaved signal = sine(kRate, 220.0, 0.5);
    Interleaved out = signal;
    const std::size_t change = kRate / 2;
    processStereoFrames(*module, out.data(), change);

    settings.reverbRoomSize = 1.0f;
    settings.preDelayMs = 60.0f;
    module->updateSettings(settings);
    QCOMPARE(reverbOf(*module).lineLength(0), std::uint64_t(0.95f * 1423.0f)); // a target until the next frame
    processStereoFrames(*module, out.data() + 2 * change, 1);
    QCOMPARE(reverbOf(*module).lineLength(0), std::uint64_t(1.45f * 1423.0f));
    QCOMPARE(reverbOf(*module).preDelayFrames(), std::uint64_t(0.06f * 48000.0f));
    processStereoFrames(*module, out.data() + 2 * (change + 1), kRate - change - 1);

    // No click: the step from sample to sample around the change stays of the size it had.
    const auto largestStep = [&](std::size_t from, std::size_t to) {
        float step = 0.0f;
        for (std::size_t n = from; n < to; ++n)
            step = std::max(step, std::fabs(out[2 * (n + 1)] - out[2 * n]));
        return step;
    };
    const float before = largestStep(change - 4800, change);
    const float during = largestStep(change, change + 512);
    QVERIFY2(during < 1.5f * before, qPrintable(QString("%1 vs %2").arg(during).arg(before)));
}

} // namespace test_voice_reverb_stage

QTEST_APPLESS_MAIN(test_voice_reverb_stage::TestVoiceReverbStage)
#include "test_voice_reverb_stage.moc"
