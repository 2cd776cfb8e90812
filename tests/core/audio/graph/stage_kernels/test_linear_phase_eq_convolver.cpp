/*
 * Checks the running side of the linear-phase equaliser: noise is streamed frame by frame through
 * a designed stage, and the output is compared with a plain convolution sum, with a second stage
 * or with figures worked out by hand. The reference sums are shifted by the block of delay that
 * the convolver adds. Further cases hand the history of a running stage to an incoming one and
 * follow the crossfade between their kernels. Two stages are designed once and shared, so a case
 * that uses them resets them first.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/linear_phase_eq.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/partitioned_convolver.h"

#include "fixtures/allocation_counter.h"
#include "stage_kernels_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace test_linear_phase_eq_convolver {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

constexpr int kRate = 48000;

// A stereo signal, one vector per channel.
struct Stereo {
    // Both vectors must have the same length, because frames() looks at the left one only.
    std::vector<float> left;
    std::vector<float> right;
    std::size_t frames() const { return left.size(); }
};

Stereo noiseStereo(std::size_t frames)
{
    return {noise(frames, 3), noise(frames, 4, 0.25f)};
}

// Runs frames [from, to) of the input through the stage into `output` (same layout).
void run(LinearPhaseEq &stage, const Stereo &input, Stereo &output, std::size_t from, std::size_t to)
{
    // processFrame overwrites the two samples it is given, so copies are passed and the input
    // stays intact for the reference. The stage keeps its history between calls: running [0, 700)
    // and then [700, 1400) is one continuous stream. `output` is written by index and must already
    // hold `to` frames.
    for (std::size_t t = from; t < to; ++t) {
        float left = input.left[t];
        float right = input.right[t];
        stage.processFrame(&left, &right);
        output.left[t] = left;
        output.right[t] = right;
    }
}

Stereo runAll(LinearPhaseEq &stage, const Stereo &input)
{
    Stereo output{std::vector<float>(input.frames()), std::vector<float>(input.frames())};
    run(stage, input, output, 0, input.frames());
    return output;
}

std::unique_ptr<LinearPhaseEq> designed(const VoiceChainSettings &settings, int rate = kRate)
{
    // Starting at -1 makes a design that never sets the code count as a failure. qFatal ends the
    // whole program; the QVERIFY macros return without a value and cannot be used in a function
    // that returns a stage.
    std::int32_t result = -1;
    auto stage = LinearPhaseEq::design(settings, rate, &result);
    if (result != 0)
        qFatal("design failed with code %d", result);
    return stage;
}

// The largest difference between two channels over frames [from, to).
double largestDifference(const std::vector<float> &a, const std::vector<float> &b, std::size_t from, std::size_t to)
{
    double largest = 0.0;
    for (std::size_t t = from; t < to; ++t)
        largest = std::max(largest, std::fabs(double(a[t]) - double(b[t])));
    return largest;
}

} // namespace

class TestLinearPhaseEqConvolver : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void unitImpulseDelaysByTheLatency();
    void matchesDirectConvolution_data();
    void matchesDirectConvolution();
    void everyPartitionOfARandomKernelCounts_data();
    void everyPartitionOfARandomKernelCounts();
    void partitioningAndReportedFigures_data();
    void partitioningAndReportedFigures();
    void nonFiniteInputCountsAsSilence();
    void takeOverRefusals();
    void takeOverCrossfadesFromTheOldKernel_data();
    void takeOverCrossfadesFromTheOldKernel();
    void resetEndsCrossfadeAndHistory();
    void keepsBlockStatistics();
    void processingAllocatesNothing();

private:
    // Slots that use these two call reset() first, because the history and statistics of an
    // earlier slot would otherwise carry over. Neither is passed to takeOver(), which would leave
    // the giver silent for the slots that follow.
    std::unique_ptr<LinearPhaseEq> m_bell;      // 2049 taps
    std::unique_ptr<LinearPhaseEq> m_lowCut;    // 16385 taps
};

void TestLinearPhaseEqConvolver::initTestCase()
{
    m_bell = designed(bellAt1kHz());
    m_lowCut = designed(lowCutAt40Hz());
    // The counts decide which path the shared stages cover: 2049 taps fit in the head partitions
    // alone, 16385 taps need the tail as well.
    QCOMPARE(m_bell->kernelTaps(), std::size_t(2049));
    QCOMPARE(m_lowCut->kernelTaps(), std::size_t(16385));
}

void TestLinearPhaseEqConvolver::unitImpulseDelaysByTheLatency()
{
    // With no band the kernel is a unit impulse at its centre tap, 1024 of 2049, so the stage is a
    // pure delay: 1024 frames for the centre plus one 256-frame block give 1280.
    const auto flat = designed(equaliserSettings({}));
    const std::size_t latency = static_cast<std::size_t>(flat->latencyFrames());
    QCOMPARE(latency, std::size_t(1280));
    const Stereo input = noiseStereo(4000);
    const Stereo output = runAll(*flat, input);
    for (std::size_t t = 0; t < latency; ++t)
        QVERIFY(std::fabs(output.left[t]) < 1e-9 && std::fabs(output.right[t]) < 1e-9);
    for (std::size_t t = latency; t < input.frames(); ++t) {
        QVERIFY(std::fabs(output.left[t] - input.left[t - latency]) < 1e-7);
        QVERIFY(std::fabs(output.right[t] - input.right[t - latency]) < 1e-7);
    }
}

void TestLinearPhaseEqConvolver::matchesDirectConvolution_data()
{
    QTest::addColumn<bool>("withTail");
    QTest::newRow("2049 taps, head only") << false;
    QTest::newRow("16385 taps, head and tail") << true;
}

void TestLinearPhaseEqConvolver::matchesDirectConvolution()
{
    QFETCH(bool, withTail);
    LinearPhaseEq &stage = withTail ? *m_lowCut : *m_bell;
    stage.reset();
    const auto &kernel = stage.kernel();
    // Long enough for the whole kernel to be in play: with 2049 taps there are 7305 frames, and
    // from frame 256 + 2048 = 2304 on each reference sum runs over all taps.
    const std::size_t frames = 256 + kernel.size() + 5000;
    const Stereo input = noiseStereo(frames);
    const Stereo output = runAll(stage, input);

    // y[t] = Σ h[j]·x[t - 256 - j]; checked on every third frame to keep the reference cheap.
    for (const auto &[in, out] : {std::pair{&input.left, &output.left}, std::pair{&input.right, &output.right}}) {
        double largestError = 0.0;
        double largestValue = 0.0;
        for (std::size_t t = 256; t < frames; t += 3) {
            double reference = 0.0;
            // Input before frame 0 is silence, so the sum stops at x[0]. At t = 256 only h[0]·x[0]
            // is left; at t = 259 the taps 0 to 3 count.
            const std::size_t last = std::min(kernel.size() - 1, t - 256);
            for (std::size_t j = 0; j <= last; ++j)
                reference += kernel[j] * (*in)[t - 256 - j];
            largestError = std::max(largestError, std::fabs(reference - (*out)[t]));
            largestValue = std::max(largestValue, std::fabs(reference));
        }
        QVERIFY2(largestError <= 1e-5 * largestValue, qPrintable(QString::number(largestError / largestValue)));
    }
}

void TestLinearPhaseEqConvolver::everyPartitionOfARandomKernelCounts_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("taps");
    // Designed kernels have next to nothing in their last partitions; random taps weigh them all
    // alike, and a short last partition is filled only in part.
    QTest::newRow("head, 9 partitions") << 256 << 2049;
    // Rounded up, 1000 taps make 4 partitions of 256, with 232 taps in the last one. The row above
    // leaves a single tap for its ninth partition.
    QTest::newRow("head, short last partition") << 256 << 1000;
    QTest::newRow("tail, 4 partitions") << 2048 << 4 * 2048;
}

void TestLinearPhaseEqConvolver::everyPartitionOfARandomKernelCounts()
{
    QFETCH(int, block);
    QFETCH(int, taps);
    std::mt19937 generator(21);
    std::normal_distribution<double> value(0.0, 1.0);
    std::vector<double> kernel(static_cast<std::size_t>(taps));
    for (double &tap : kernel)
        tap = value(generator);
    PartitionedConvolver convolver(kernel.data(), kernel.size(), static_cast<std::size_t>(block), 0);
    QCOMPARE(convolver.partitions(), (kernel.size() + block - 1) / block);

    // One block of lag: y[t] = Σ h[j]·x[t - B - j], left and right apart.
    const std::size_t frames = static_cast<std::size_t>(block + taps + 3 * block);
    const Stereo input = noiseStereo(frames);
    double largestError = 0.0;
    double largestValue = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        const double frame[2] = {input.left[t], input.right[t]};
        double current[2];
        double previous[2];
        convolver.step(frame, false, current, previous);
        // Each frame has to be stepped, but only some are compared. 7 shares no factor with the
        // block sizes 256 and 2048, so the compared frames fall on changing positions within a
        // block.
        if (t < static_cast<std::size_t>(block) || t % 7 != 0)
            continue;
        for (int channel = 0; channel < 2; ++channel) {
            const std::vector<float> &x = channel == 0 ? input.left : input.right;
            const std::size_t lagged = t - block;
            double reference = 0.0;
            for (std::size_t j = 0; j <= std::min(kernel.size() - 1, lagged); ++j)
                reference += kernel[j] * x[lagged - j];
            largestError = std::max(largestError, std::fabs(reference - current[channel]));
            largestValue = std::max(largestValue, std::fabs(reference));
            QCOMPARE(previous[channel], current[channel]);
        }
    }
    // Taps, sums and outputs are double here, which allows a far tighter bound than the 1e-5 used
    // for the whole stage with its float output.
    QVERIFY2(largestError <= 1e-12 * largestValue, qPrintable(QString::number(largestError / largestValue)));
}

void TestLinearPhaseEqConvolver::partitioningAndReportedFigures_data()
{
    QTest::addColumn<VoiceChainSettings>("settings");
    QTest::addColumn<int>("taps");
    QTest::addColumn<int>("headPartitions");
    QTest::addColumn<int>("tailPartitions");
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("tail");
    QTest::addColumn<qulonglong>("stateBytes");

    // 68448 fixed bytes, the kernel, the head spectra and two head delay lines (P·256 bins of 16
    // bytes each); with a tail 549120 more and the same for the tail's 2048-bin partitions.
    QTest::newRow("2049") << bellAt1kHz() << 2049 << 9 << 0 << 1280 << 2304 << qulonglong(195432);
    QTest::newRow("4097") << lowShelfAt40Hz() << 4097 << 17 << 0 << 2304 << 4352 << qulonglong(310120);
    // The head covers 8 · 256 = 2048 taps; the other 14337 need 8 partitions of 2048, the last
    // with one tap. Latency is the centre tap plus a block, 8192 + 256 = 8448, and the tail lasts
    // 16384 + 256 = 16640 frames.
    QTest::newRow("16385") << lowCutAt40Hz() << 16385 << 8 << 8 << 8448 << 16640 << qulonglong(1633384);
}

void TestLinearPhaseEqConvolver::partitioningAndReportedFigures()
{
    QFETCH(VoiceChainSettings, settings);
    QFETCH(int, taps);
    QFETCH(int, headPartitions);
    QFETCH(int, tailPartitions);
    QFETCH(int, latency);
    QFETCH(int, tail);
    QFETCH(qulonglong, stateBytes);

    const auto stage = designed(settings);
    QCOMPARE(stage->kernelTaps(), std::size_t(taps));
    QCOMPARE(stage->headPartitions(), std::size_t(headPartitions));
    QCOMPARE(stage->tailPartitions(), std::size_t(tailPartitions));
    QCOMPARE(stage->latencyFrames(), latency);
    QCOMPARE(stage->tailFrames(), std::int64_t(tail));
    QCOMPARE(stage->stateBytes(), stateBytes);
    QCOMPARE(stage->crossfadeFrames(), 384);

    // A take-over adds the old kernel's spectra.
    const auto incoming = designed(settings);
    QVERIFY(LinearPhaseEq::takeOver(*incoming, *stage));
    // With 2049 taps this is 16 · 9 · 256 = 36864 bytes, so the incoming stage grows from 195432
    // to 232296.
    const qulonglong spectra = 16ull * (stage->headPartitions() * 256 + stage->tailPartitions() * 2048);
    QCOMPARE(incoming->stateBytes(), stateBytes + spectra);
}

void TestLinearPhaseEqConvolver::nonFiniteInputCountsAsSilence()
{
    LinearPhaseEq &stage = *m_bell;
    const std::size_t frames = 3000;
    Stereo input = noiseStereo(frames);
    Stereo silenced = input;
    // Frame 10, frames 300 and 301, and frame 1500 lie in three different 256-frame blocks, and
    // the right channel gets the values in reverse order. At frame 300 the left is +infinity while
    // the right is -infinity.
    const std::size_t bad[] = {10, 300, 301, 1500};
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i < 4; ++i) {
        input.left[bad[i]] = values[i];
        input.right[bad[3 - i]] = values[i];
        silenced.left[bad[i]] = 0.0f;
        silenced.right[bad[3 - i]] = 0.0f;
    }
    stage.reset();
    const Stereo output = runAll(stage, input);
    stage.reset();
    const Stereo expected = runAll(stage, silenced);
    // In a block transform one NaN would spread to all outputs of its block and, through the delay
    // line, to later ones. Equality with the run on zeros shows that each bad sample is replaced
    // before it enters the history.
    for (std::size_t t = 0; t < frames; ++t) {
        QVERIFY(std::isfinite(output.left[t]) && std::isfinite(output.right[t]));
        QCOMPARE(output.left[t], expected.left[t]);
        QCOMPARE(output.right[t], expected.right[t]);
    }
}

void TestLinearPhaseEqConvolver::takeOverRefusals()
{
    auto a = designed(bellAt1kHz());
    auto b = designed(dipAt3kHz());
    auto longer = designed(lowShelfAt40Hz());
    auto otherRate = designed(bellAt1kHz(), 44100);
    QCOMPARE(otherRate->kernelTaps(), std::size_t(2049));

    // The first argument takes over from the second. Refused are a stage with itself, kernels of
    // different length in either direction, and different rates. A refusal leaves the stages
    // usable, since a still hands over to b further down.
    QVERIFY(!LinearPhaseEq::takeOver(*a, *a));
    QVERIFY(!LinearPhaseEq::takeOver(*longer, *a));
    QVERIFY(!LinearPhaseEq::takeOver(*a, *longer));
    QVERIFY(!LinearPhaseEq::takeOver(*otherRate, *a));
    QVERIFY(!a->crossfadePending() && !b->crossfadePending());

    // A stage with a crossfade pending neither takes over nor gives its history away.
    QVERIFY(LinearPhaseEq::takeOver(*b, *a));
    QVERIFY(b->crossfadePending());
    // A fresh stage of matching length and rate, so that the two refusals can only come from the
    // crossfade pending in b.
    auto c = designed(bellAt1kHz());
    QVERIFY(!LinearPhaseEq::takeOver(*c, *b));
    QVERIFY(!LinearPhaseEq::takeOver(*b, *c));
    // The stage that gave its kernel away only outputs silence and cannot give it again.
    QVERIFY(!LinearPhaseEq::takeOver(*c, *a));
    float left = 0.5f, right = -0.5f;
    a->processFrame(&left, &right);
    QCOMPARE(left, 0.0f);
    QCOMPARE(right, 0.0f);
}

void TestLinearPhaseEqConvolver::takeOverCrossfadesFromTheOldKernel_data()
{
    QTest::addColumn<VoiceChainSettings>("oldSettings");
    QTest::addColumn<VoiceChainSettings>("newSettings");
    QTest::addColumn<int>("takeOverFrame");
    QTest::addColumn<int>("fadeStart"); // first frame with some of the new kernel

    // Old kernel until the second 256-frame boundary after the take-over (frames 2047, 2303).
    QTest::newRow("2049 taps, mid-block") << bellAt1kHz() << dipAt3kHz() << 2000 << 2304;
    // Frame 2048 is the first of a new block, so the two boundaries are 2303 and 2559 and the old
    // kernel stays for 512 frames; the mid-block row above waits only 304.
    QTest::newRow("2049 taps, at a boundary") << bellAt1kHz() << dipAt3kHz() << 2048 << 2560;
    // With a tail: its second 2048-frame boundary (12287), then its 256-frame ring delay.
    QTest::newRow("16385 taps") << lowCutAt40Hz() << lowCutAndBell() << 10000 << 12544;
}

void TestLinearPhaseEqConvolver::takeOverCrossfadesFromTheOldKernel()
{
    QFETCH(VoiceChainSettings, oldSettings);
    QFETCH(VoiceChainSettings, newSettings);
    QFETCH(int, takeOverFrame);
    QFETCH(int, fadeStart);

    // The two reference stages hear the input from frame 0. The incoming stage joins only at
    // takeOverFrame, yet must sound as if it had heard everything, which works only if the history
    // moves along with the take-over.
    const auto oldAlone = designed(oldSettings);
    const auto newAlone = designed(newSettings);
    const auto running = designed(oldSettings);
    const auto incoming = designed(newSettings);
    const std::size_t length = 384;
    const std::size_t frames = fadeStart + length + 600;
    const Stereo input = noiseStereo(frames);
    const Stereo oldOutput = runAll(*oldAlone, input);
    const Stereo newOutput = runAll(*newAlone, input);

    Stereo output{std::vector<float>(frames), std::vector<float>(frames)};
    run(*running, input, output, 0, takeOverFrame);
    QVERIFY(LinearPhaseEq::takeOver(*incoming, *running));
    run(*incoming, input, output, takeOverFrame, frames);
    QVERIFY(!incoming->crossfadePending());

    for (std::size_t t = 0; t < frames; ++t) {
        // Weight of the new kernel: 0 before fadeStart, 1/384 on that frame, 1 from fadeStart +
        // 383 on. It blends the outputs of the two lone stages linearly.
        double fade = 0.0;
        if (t >= std::size_t(fadeStart))
            fade = std::min(1.0, double(t - fadeStart + 1) / length);
        const double expectedLeft = oldOutput.left[t] + fade * (double(newOutput.left[t]) - oldOutput.left[t]);
        const double expectedRight = oldOutput.right[t] + fade * (double(newOutput.right[t]) - oldOutput.right[t]);
        QVERIFY2(std::fabs(output.left[t] - expectedLeft) < 1e-6 && std::fabs(output.right[t] - expectedRight) < 1e-6,
                 qPrintable(QStringLiteral("frame %1").arg(t)));
    }
    // The two kernels really differ where the fade happens.
    QVERIFY(largestDifference(oldOutput.left, newOutput.left, fadeStart, fadeStart + length) > 1e-3);
}

void TestLinearPhaseEqConvolver::resetEndsCrossfadeAndHistory()
{
    const auto running = designed(bellAt1kHz());
    const auto incoming = designed(dipAt3kHz());
    const auto fresh = designed(dipAt3kHz());
    const Stereo input = noiseStereo(6000);
    Stereo output{std::vector<float>(6000), std::vector<float>(6000)};
    run(*running, input, output, 0, 700);
    QVERIFY(LinearPhaseEq::takeOver(*incoming, *running));
    // The take-over at 700 lets the old kernel run to frame 1023, so the fade spans 1024 to 1407
    // and is still open at 1400.
    run(*incoming, input, output, 700, 1400); // inside the crossfade
    QVERIFY(incoming->crossfadePending());

    incoming->reset();
    QVERIFY(!incoming->crossfadePending());
    QCOMPARE(incoming->statistics().frames, std::uint64_t(0));
    // Frame 1400 is not a multiple of 256, so matching a fresh stage that starts at its own frame
    // 0 also requires reset() to restart the block position.
    run(*incoming, input, output, 1400, 6000);
    Stereo tail{std::vector<float>(input.left.begin() + 1400, input.left.end()),
                std::vector<float>(input.right.begin() + 1400, input.right.end())};
    const Stereo expected = runAll(*fresh, tail);
    for (std::size_t t = 0; t < tail.frames(); ++t) {
        QCOMPARE(output.left[1400 + t], expected.left[t]);
        QCOMPARE(output.right[1400 + t], expected.right[t]);
    }
}

void TestLinearPhaseEqConvolver::keepsBlockStatistics()
{
    LinearPhaseEq &stage = *m_bell;
    stage.reset();
    const Stereo input = noiseStereo(3000);
    const Stereo output = runAll(stage, input);
    const LinearPhaseEqStatistics &statistics = stage.statistics();
    // 3000 frames are 11 full blocks and 184 frames, so an unfinished block has to be counted too.
    QCOMPARE(statistics.frames, std::uint64_t(3000));
    double squares = 0.0, peak = 0.0, outputSquares = 0.0, outputPeak = 0.0;
    for (std::size_t t = 0; t < 3000; ++t) {
        squares += double(input.right[t]) * input.right[t];
        peak = std::max(peak, std::fabs(double(input.left[t])));
        outputSquares += double(output.left[t]) * output.left[t];
        outputPeak = std::max(outputPeak, std::fabs(double(output.right[t])));
    }
    // Sums may be added up in a different grouping, so they get a relative tolerance; peaks are
    // picked samples and compare directly.
    QVERIFY(std::fabs(statistics.inputSquaresR - squares) < 1e-9 * squares);
    QCOMPARE(double(statistics.inputPeakL), peak);
    QVERIFY(std::fabs(statistics.outputSquaresL - outputSquares) < 1e-9 * outputSquares);
    QCOMPARE(double(statistics.outputPeakR), outputPeak);

    stage.resetStatistics();
    QCOMPARE(stage.statistics().frames, std::uint64_t(0));
    QCOMPARE(stage.statistics().outputSquaresL, 0.0);
    QCOMPARE(stage.statistics().inputRms[0], 0.0f);
}

void TestLinearPhaseEqConvolver::processingAllocatesNothing()
{
    const auto running = designed(lowCutAt40Hz());
    const auto incoming = designed(lowCutAndBell());
    const Stereo input = noiseStereo(12000);
    Stereo output{std::vector<float>(12000), std::vector<float>(12000)};
    // The stages and buffers are built before counting starts. The count then spans a whole
    // crossfade: after the take-over at 3000 it runs from frame 6144 + 256 = 6400 to 6783, well
    // before 9000. Frees are counted too, so the old kernel's memory must not be released while
    // frames are processed.
    const auto [allocations, frees] = countAllocations([&] {
        run(*running, input, output, 0, 3000);
        LinearPhaseEq::takeOver(*incoming, *running);
        run(*incoming, input, output, 3000, 9000);
        incoming->resetStatistics();
        incoming->reset();
        run(*incoming, input, output, 9000, 12000);
    });
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_linear_phase_eq_convolver

QTEST_APPLESS_MAIN(test_linear_phase_eq_convolver::TestLinearPhaseEqConvolver)
#include "test_linear_phase_eq_convolver.moc"
