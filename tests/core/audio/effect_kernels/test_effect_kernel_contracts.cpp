/*
 * Holds three stereo processors and five voice modules to the same rules: output that does not
 * depend on block size, a reset that equals a new start, and no heap use while running. Each
 * kernel is wrapped in a KernelUnderTest, and kernelCases() lists factories that build it in its
 * first or second settings state. The data slots turn that list into rows, and runWithLiveChange()
 * plays one signal with a settings change on the way. A separate test checks which sample rates
 * the three processors accept.
 */
#include "core/audio/effect_kernels/adaptive_eq_processor.h"
#include "core/audio/effect_kernels/soft_clip_processor.h"
#include "core/audio/effect_kernels/stereo_processor.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "effect_kernels_test_support.h"
#include "fixtures/allocation_counter.h"

#include <QTest>

#include <functional>
#include <limits>
#include <stdexcept>
#include <memory>
#include <vector>

namespace test_effect_kernel_contracts {

using namespace zolv::audio;
using namespace effects_test;
using zolv::testing::countAllocations;

namespace {

// One kernel behind a common face: two settings states ("first" and "second") so that a live
// change can be made between frames.
class KernelUnderTest {
public:
    // Kernels are owned and destroyed through pointers to this base, which requires a virtual
    // destructor.
    virtual ~KernelUnderTest() = default;
    // Has the form that processStereoFrames needs, so the block helpers run on the wrapper just as
    // they do on a bare kernel.
    virtual void processFrame(float& left, float& right) = 0;
    virtual void reset() = 0;
    virtual void applySecondSettings() = 0;
};

// Owns a kernel that already has its first settings. The second settings are stored in advance, so
// applying them needs no preparation inside the region where allocations are counted.
template <typename Kernel, typename Settings>
class ConfiguredKernel final : public KernelUnderTest {
public:
    ConfiguredKernel(std::unique_ptr<Kernel> kernel, Settings second)
        : m_kernel(std::move(kernel)), m_second(second)
    {
    }
    void processFrame(float& left, float& right) override { m_kernel->processFrame(left, right); }
    void reset() override { m_kernel->reset(); }
    // A failed QVERIFY returns from this function while the caller carries on; the test is still
    // marked as failed.
    void applySecondSettings() override { QVERIFY(m_kernel->configure(m_second)); }

private:
    std::unique_ptr<Kernel> m_kernel;
    Settings m_second;
};

// A voice module: the live change is an update with the second settings and options.
class VoiceModuleUnderTest final : public KernelUnderTest {
public:
    VoiceModuleUnderTest(VoiceModuleHandle module, zolv::session::VoiceChainSettings second, VoiceModuleOptions options)
        : m_module(std::move(module)), m_second(second), m_options(options)
    {
    }
    void processFrame(float& left, float& right) override { m_module->processFrame(left, right); }
    void reset() override { m_module->reset(); }
    void applySecondSettings() override { m_module->update(m_second, m_options); }

private:
    VoiceModuleHandle m_module;
    zolv::session::VoiceChainSettings m_second;
    VoiceModuleOptions m_options;
};

// Settings that make every stage work on the test signal.
zolv::session::VoiceChainSettings busyVoiceSettings()
{
    zolv::session::VoiceChainSettings settings;
    settings.gateThresholdDb = -30.0f;
    settings.thresholdDb = -30.0f;
    settings.deessThresholdDb = -40.0f;
    settings.deessAmount = 0.8f;
    // Boosts and cuts are mixed, and every second band is dynamic, so both signs occur among both
    // kinds of band.
    settings.eqDb = {4.0f, -3.0f, 2.0f, 5.0f, -4.0f, 3.0f};
    settings.eqDynamic = {true, false, true, false, true, false};
    settings.reverbMix = 0.4f;
    return settings;
}

// A change of nearly everything, shapes and room included.
zolv::session::VoiceChainSettings changedVoiceSettings()
{
    // Starts from the busy settings, so fields not named here, such as the reverb mix and the
    // thresholds, stay the same across the change.
    zolv::session::VoiceChainSettings settings = busyVoiceSettings();
    settings.gateRatio = 8.0f;
    settings.gateHoldMs = 20.0f;
    settings.ratio = 6.0f;
    settings.compressorDetector = 1;
    settings.compressorMix = 0.6f;
    settings.deessMode = 1;
    settings.deessHz = 7000.0f;
    // The six bands take the six type values 0 to 5 once each, so one pass covers them all.
    settings.eqType = {3, 1, 0, 5, 2, 4};
    settings.eqSlope = {24, 12, 12, 12, 12, 48};
    settings.reverbRoomSize = 0.9f;
    settings.preDelayMs = 40.0f;
    settings.reverbWidth = 1.6f;
    return settings;
}

// Raises the reverb modulation depth from the 0.5 ms of the first state to 1.5 ms and also sets
// the automatic make-up and de-esser detector options.
VoiceModuleOptions changedVoiceOptions()
{
    VoiceModuleOptions options;
    options.reverbModDepthMs = 1.5f;
    options.reverbModRateHz = 1.2f;
    options.compressorAutoMakeup = 1;
    options.deessDetectorGate = 1;
    return options;
}

// With `second` set, the module is created directly in the changed state. That is the reference
// for a module that reached this state by an update and was then reset.
std::unique_ptr<KernelUnderTest> voiceModuleWith(std::int32_t type, bool second)
{
    VoiceModuleHandle module;
    VoiceModuleOptions firstOptions;
    firstOptions.reverbModDepthMs = 0.5f;
    if (second)
        createVoiceModule(module, type, changedVoiceSettings(), kRate, changedVoiceOptions());
    else
        createVoiceModule(module, type, busyVoiceSettings(), kRate, firstOptions);
    return std::make_unique<VoiceModuleUnderTest>(std::move(module), changedVoiceSettings(), changedVoiceOptions());
}

// Creates, configures and resets a processor with `first`; `second` is its live change.
template <typename Kernel, typename Settings>
std::unique_ptr<KernelUnderTest> processorWith(const Settings& first, const Settings& second)
{
    // Configure comes before reset, so the kernel starts from a cleared state with its settings in
    // force. A refusal gives null, which the tests turn into a failure with their check on the
    // pointer.
    auto kernel = Kernel::create(kRate);
    if (!kernel->configure(first))
        return nullptr;
    kernel->reset();
    return std::make_unique<ConfiguredKernel<Kernel, Settings>>(std::move(kernel), second);
}

// Stores a factory and not a kernel, because the tests need fresh, independent instances: the
// block size test alone builds three per row.
struct KernelCase {
    const char* name;
    // Builds the kernel in its first (false) or second (true) settings state.
    std::function<std::unique_ptr<KernelUnderTest>(bool second)> make;
};

zolv::session::StereoSettings wideStereo()
{
    zolv::session::StereoSettings settings;
    settings.width = 1.8f;
    settings.outputDb = 3.0f;
    return settings;
}

// Changes routing and polarity as well as level, so the live change is more than a gain step of 9
// dB.
zolv::session::StereoSettings swappedSideStereo()
{
    zolv::session::StereoSettings settings;
    settings.swap = true;
    settings.invertRight = true;
    settings.mode = 5;
    settings.outputDb = -6.0f;
    return settings;
}

zolv::session::SoftClipSettings drivenSoftClip()
{
    zolv::session::SoftClipSettings settings;
    settings.driveDb = 12.0f;
    settings.ceilingDb = -3.0f;
    return settings;
}

// A new oversampling factor: the live change runs the factor switch.
zolv::session::SoftClipSettings eightTimesSoftClip()
{
    zolv::session::SoftClipSettings settings;
    settings.driveDb = 20.0f;
    settings.knee = 0.2f;
    settings.wet = 0.8f;
    settings.outputDb = -4.0f;
    settings.oversample = 8;
    return settings;
}

// A learning time of 0.2 s lets the gains move before the live change, which comes after 0.49 s
// (23520 / 48000).
zolv::session::AdaptiveEqSettings quickAdaptiveEq()
{
    zolv::session::AdaptiveEqSettings settings;
    settings.learnSeconds = 0.2f;
    return settings;
}

// Changes the target, strength and learning speed and switches the high band off, so the live
// change meets gains already learned.
zolv::session::AdaptiveEqSettings customAdaptiveEq()
{
    zolv::session::AdaptiveEqSettings settings;
    settings.target = 3;
    settings.targetDb = {-3.0f, -4.0f, -20.0f};
    settings.strength = 0.7f;
    settings.learnSeconds = 0.5f;
    settings.bands[2] = false;
    return settings;
}

// The list is built once and keeps its order, so an index stored in a test row stays valid. In the
// second state both arguments are the same settings, so a live change would apply what is already
// set. A kernel added here joins the three tests that use these rows.
const std::vector<KernelCase>& kernelCases()
{
    static const std::vector<KernelCase> cases{
        {"stereo",
         [](bool second) {
             return second ? processorWith<StereoProcessor>(swappedSideStereo(), swappedSideStereo())
                           : processorWith<StereoProcessor>(wideStereo(), swappedSideStereo());
         }},
        {"soft clip",
         [](bool second) {
             return second ? processorWith<SoftClipProcessor>(eightTimesSoftClip(), eightTimesSoftClip())
                           : processorWith<SoftClipProcessor>(drivenSoftClip(), eightTimesSoftClip());
         }},
        {"adaptive eq",
         [](bool second) {
             return second ? processorWith<AdaptiveEqProcessor>(customAdaptiveEq(), customAdaptiveEq())
                           : processorWith<AdaptiveEqProcessor>(quickAdaptiveEq(), customAdaptiveEq());
         }},
        {"voice gate", [](bool second) { return voiceModuleWith(VoiceModuleGate, second); }},
        {"voice equaliser", [](bool second) { return voiceModuleWith(VoiceModuleEqualiser, second); }},
        {"voice compressor", [](bool second) { return voiceModuleWith(VoiceModuleCompressor, second); }},
        {"voice de-esser", [](bool second) { return voiceModuleWith(VoiceModuleDeesser, second); }},
        {"voice reverb", [](bool second) { return voiceModuleWith(VoiceModuleReverb, second); }},
    };
    return cases;
}

// Frames before the live change: a whole number of 1-, 7- and 480-frame blocks.
constexpr std::size_t kChangeFrame = 23520;

// Plays the signal up to kChangeFrame, applies the second settings and plays the rest on the same
// kernel, whose state carries over. The signal must be longer than kChangeFrame frames. Iterator
// offsets are doubled because a frame holds two samples.
Interleaved runWithLiveChange(KernelUnderTest& kernel, const Interleaved& signal, std::size_t blockFrames)
{
    const auto changeAt = signal.begin() + 2 * kChangeFrame;
    Interleaved first = processInBlocks(kernel, Interleaved(signal.begin(), changeAt), blockFrames);
    kernel.applySecondSettings();
    const Interleaved rest = processInBlocks(kernel, Interleaved(changeAt, signal.end()), blockFrames);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// One second of material, the same on each call because the generator has a fixed seed; the bit
// comparisons rely on that.
Interleaved testSignal()
{
    Interleaved signal = voiceLike(kRate);
    // A few hostile samples on the way.
    signal[2 * 1000] = std::numeric_limits<float>::quiet_NaN();
    // Odd positions are the right channel, so the infinity arrives there while the other two bad
    // samples hit the left. All three come before the live change.
    signal[2 * 2000 + 1] = std::numeric_limits<float>::infinity();
    signal[2 * 3000] = 1e6f;
    return signal;
}

} // namespace

class TestEffectKernelContracts : public QObject {
    Q_OBJECT

private slots:
    void processorsRefuseRatesOutside8000To96000_data();
    void processorsRefuseRatesOutside8000To96000();
    void blockSizeDoesNotMatter_data();
    void blockSizeDoesNotMatter();
    void resetThenReplayEqualsFreshKernel_data();
    void resetThenReplayEqualsFreshKernel();
    void processingAllocatesNothing_data();
    void processingAllocatesNothing();

private:
    // Not a slot, so Qt Test does not run it as a test of its own.
    void addKernelRows();
};

// Rows carry an index into kernelCases() and not the case itself, which spares a Qt metatype for a
// struct with a std::function.
void TestEffectKernelContracts::addKernelRows()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < kernelCases().size(); ++i)
        QTest::newRow(kernelCases()[i].name) << int(i);
}

// Tests both limits and the values just outside them; the negative rate would pass a check on
// magnitude alone.
void TestEffectKernelContracts::processorsRefuseRatesOutside8000To96000_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("7999") << 7999 << false;
    QTest::newRow("8000") << 8000 << true;
    QTest::newRow("44100") << 44100 << true;
    QTest::newRow("96000") << 96000 << true;
    QTest::newRow("96001") << 96001 << false;
    QTest::newRow("-48000") << -48000 << false;
}

void TestEffectKernelContracts::processorsRefuseRatesOutside8000To96000()
{
    QFETCH(int, rate);
    QFETCH(bool, accepted);
    // A generic lambda, since the three create functions belong to unrelated types. A failed check
    // returns from the lambda, so the remaining processors are still tried.
    const auto check = [&](auto create) {
        try {
            create(rate);
            // Reached when create did not throw, which is right for accepted rates alone.
            QVERIFY(accepted);
        } catch (const std::invalid_argument& error) {
            QVERIFY(!accepted);
            QCOMPARE(QByteArray(error.what()), QByteArray("effect sample rate must be 8000..96000"));
        }
    };
    check([](int r) { return StereoProcessor::create(r); });
    check([](int r) { return SoftClipProcessor::create(r); });
    check([](int r) { return AdaptiveEqProcessor::create(r); });
}

void TestEffectKernelContracts::blockSizeDoesNotMatter_data()
{
    addKernelRows();
}

void TestEffectKernelContracts::blockSizeDoesNotMatter()
{
    QFETCH(int, index);
    const Interleaved signal = testSignal();
    Interleaved reference;
    for (std::size_t blockFrames : {std::size_t(1), std::size_t(7), std::size_t(480)}) {
        // A new kernel for each block size, so no state is carried from one run into the next.
        auto kernel = kernelCases()[index].make(false);
        QVERIFY(kernel);
        const Interleaved out = runWithLiveChange(*kernel, signal, blockFrames);
        // Checked separately because the bit comparison would accept a NaN that appears in both
        // runs.
        QVERIFY(allFinite(out));
        // The run with single frames comes first and becomes the reference. With blocks of 7 the
        // part after the change has 24480 frames, which leaves a last block of one frame, so
        // uneven blocks are covered too.
        if (reference.empty())
            reference = out;
        else
            QVERIFY2(bitIdentical(out, reference), qPrintable(QString("block %1").arg(blockFrames)));
    }
}

void TestEffectKernelContracts::resetThenReplayEqualsFreshKernel_data()
{
    addKernelRows();
}

void TestEffectKernelContracts::resetThenReplayEqualsFreshKernel()
{
    QFETCH(int, index);
    const Interleaved signal = testSignal();

    auto used = kernelCases()[index].make(false);
    QVERIFY(used);
    // The output is dropped; this run just fills the kernel with state and leaves it in its second
    // settings.
    runWithLiveChange(*used, signal, 480);
    used->reset();
    const Interleaved replay = process(*used, signal);

    // Built in the second state because reset clears the signal history but keeps the settings.
    // Comparing with a kernel in the first state would mix up the two.
    auto fresh = kernelCases()[index].make(true);
    QVERIFY(fresh);
    QVERIFY(bitIdentical(replay, process(*fresh, signal)));
}

void TestEffectKernelContracts::processingAllocatesNothing_data()
{
    addKernelRows();
}

void TestEffectKernelContracts::processingAllocatesNothing()
{
    QFETCH(int, index);
    const Interleaved signal = testSignal();
    auto kernel = kernelCases()[index].make(false);
    QVERIFY(kernel);
    // The buffer is allocated before counting starts and processed in place.
    Interleaved buffer = signal;

    // Calls processStereoFrames directly, because the block helpers pass vectors by value and
    // their copies would be counted.
    const auto [allocations, frees] = countAllocations([&] {
        const std::size_t frames = buffer.size() / 2;
        processStereoFrames(*kernel, buffer.data(), kChangeFrame);
        // The settings change and the reset belong to the counted region too, so neither may
        // allocate, not even when the soft clip changes its oversampling factor.
        kernel->applySecondSettings();
        processStereoFrames(*kernel, buffer.data() + 2 * kChangeFrame, frames - kChangeFrame);
        kernel->reset();
        // A short run after the reset catches memory that would be set up on first use.
        processStereoFrames(*kernel, buffer.data(), 4800);
    });
    QCOMPARE(allocations, std::size_t(0));
    // Frees are counted as well, so handing back old buffers during a change also fails.
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_effect_kernel_contracts

// Runs without an application object, since the kernels are called directly on this thread.
QTEST_APPLESS_MAIN(test_effect_kernel_contracts::TestEffectKernelContracts)
#include "test_effect_kernel_contracts.moc"
