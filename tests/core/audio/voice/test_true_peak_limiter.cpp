/*
 * Checks the true-peak limiter against results that can be worked out apart from it: plain delays,
 * gains known in closed form and two models of its rules. The single-frame tests go through a
 * small wrapper that overwrites left and right in place, then read the gain, minGain or detector
 * queue from the limiter's state. The block call is compared bit for bit with the same frames fed
 * one at a time and with a slow serial model. The state carries its history from call to call, so
 * frames must be fed in order, and two runs under comparison need a state each.
 */
#include "core/audio/voice/true_peak_limiter.h"

#include "voice_test_support.h"

#include <QTest>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace test_true_peak_limiter {

using namespace zolv::audio;
using namespace zolv::testing;

namespace {

struct Limiter {
    OversamplingFilters filters;
    std::unique_ptr<TruePeakLimiterState> state = std::make_unique<TruePeakLimiterState>();

    // The lookahead counts oversampled samples and is handed on as it is, even when negative or
    // too large, because the latency rows check how enableTruePeakLimiter bounds it.
    explicit Limiter(int lookahead)
    {
        designOversamplingFilters(filters);
        enableTruePeakLimiter(*state, lookahead);
    }

    // Overwrites both samples with this frame's output, which belongs to an input of latency
    // frames earlier, so callers reload left and right before each call. With applyGain false the
    // gain is still computed and shows in minGain, but the output is the delayed input.
    void process(float& left, float& right, float ceiling, float release, bool applyGain = true)
    {
        truePeakLimiterProcess(left, right, *state, ceiling, release, applyGain, filters);
    }
};

constexpr float kRelease = 0.01f;

// The limiter one oversampled sample at a time, as its rules read: both filters summed in the
// limiter's order in single precision (the interpolator newest tap first, the decimator by tap
// pairs from the outside in, then its centre), the window maximum from an ordered set of the last
// lookahead + 1 peaks, the gain in double. It keeps the whole signal, so it is for short tests.
class LimiterModel {
public:
    // Turns the per-frame release into one per oversampled sample: four steps of 1 - (1 - r)^(1/4)
    // close the distance to the target just as one step of r does. For r = 0.01 that is about
    // 0.00251. It is computed in float because the results are compared bit for bit with the
    // limiter. The filters are held by reference and must outlive the model.
    LimiterModel(const OversamplingFilters& filters, int lookahead, float ceiling, float release)
        : m_filters(filters), m_lookahead(std::size_t(lookahead)), m_limit(ceiling * kLimiterCeilingMargin),
          m_release(1.0f - std::pow(1.0f - release, 1.0f / kOversampling))
    {
    }

    double gain = 1.0;
    float minGain = 1.0f;

    // Works in place on interleaved stereo. A frame is stored first, then every interpolator phase
    // updates the gain, and only then is the output frame decimated, because the decimator reads
    // samples those steps have just appended. minGain starts again at 1 for each call and so
    // describes this block alone, while gain carries over.
    void process(float* interleaved, std::size_t frames)
    {
        minGain = 1.0f;
        for (std::size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < 2; ++c)
                m_input[c].push_back(interleaved[2 * f + std::size_t(c)]);
            const std::size_t n = m_input[0].size() - 1;
            for (int p = 0; p < kOversampling; ++p)
                step(n, p);
            for (int c = 0; c < 2; ++c)
                interleaved[2 * f + std::size_t(c)] = decimated(c, n);
        }
    }

    // The detector's queue as it should stand: the window's peaks that exceed every later one,
    // oldest first, with their oversampled sample numbers.
    std::vector<std::pair<float, std::uint64_t>> expectedQueue() const
    {
        // Walks from the newest peak back through the window and keeps a peak only if it is
        // strictly above all newer ones, so of equal peaks the newest stays. Peaks 3, 1, 2, 2 give
        // (3, sample 0) and (2, sample 3).
        std::vector<std::pair<float, std::uint64_t>> queue;
        // Starting below zero lets the newest peak in even when it is 0, so the queue holds one
        // entry during silence.
        float later = -1.0f;
        const std::size_t end = m_peaks.size();
        for (std::size_t back = 0; back <= m_lookahead && back < end; ++back) {
            const std::size_t t = end - 1 - back;
            if (m_peaks[t] > later) {
                queue.insert(queue.begin(), {m_peaks[t], std::uint64_t(t)});
                later = m_peaks[t];
            }
        }
        return queue;
    }

    // Peaks are taken before the gain is applied, so they do not depend on the ceiling the model
    // was built with; the rows with a peak at the limit rely on this.
    const std::vector<float>& peaks() const { return m_peaks; }

private:
    // Anything before the first sample reads as silence, and the signed index lets the filter
    // loops reach back past the start.
    float input(int c, std::ptrdiff_t n) const { return n < 0 ? 0.0f : m_input[c][std::size_t(n)]; }
    float gained(int c, std::ptrdiff_t t) const { return t < 0 ? 0.0f : m_gained[c][std::size_t(t)]; }

    // Makes one oversampled sample per channel: interpolate, put the louder magnitude into the
    // window, update the shared gain, then multiply the samples of lookahead steps ago. The gain
    // therefore reacts to a peak before that peak is multiplied.
    void step(std::size_t n, int p)
    {
        float sample[2];
        for (int c = 0; c < 2; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < kInterpolatorTaps; ++k)
                sum += m_filters.polyphase[p][k] * input(c, std::ptrdiff_t(n) - k);
            sample[c] = sum;
            m_oversampled[c].push_back(sum);
        }
        const std::size_t t = m_peaks.size();
        m_peaks.push_back(std::max(std::fabs(sample[0]), std::fabs(sample[1])));
        m_window.insert(m_peaks.back());
        // Once more than lookahead + 1 peaks are in, the one that has just left the window goes.
        // Erasing by iterator removes a single entry; erasing by value would also drop equal peaks
        // that are still inside.
        if (t > m_lookahead)
            m_window.erase(m_window.find(m_peaks[t - m_lookahead - 1]));
        const float envelope = *m_window.rbegin();
        // The quotient is a float division, widened to double only afterwards. A peak equal to the
        // limit gives exactly 1; a limit of 0.755 with an envelope of 3 gives about 0.252.
        const double target = envelope > m_limit ? m_limit / envelope : 1.0;
        gain = target < gain ? target : gain + (target - gain) * m_release;
        minGain = std::min(minGain, float(gain));
        for (int c = 0; c < 2; ++c) {
            const float delayed = t >= m_lookahead ? m_oversampled[c][t - m_lookahead] : 0.0f;
            m_gained[c].push_back(float(delayed * gain));
        }
    }

    float decimated(int c, std::size_t n) const
    {
        // The newest sample used is phase 0 of frame n, which puts the centre tap at 4n - 64 = 4(n
        // - 16), on phase 0 again. These 16 frames and the interpolator's 16 make up the fixed
        // latency of 32.
        const std::ptrdiff_t newest = std::ptrdiff_t(kOversampling * n);
        const int centre = kDecimatorTaps / 2;
        const std::ptrdiff_t oldest = newest - (kDecimatorTaps - 1);
        float sum = 0.0f;
        for (int m = 0; m < centre; ++m)
            sum += m_filters.decimator[m] * (gained(c, oldest + m) + gained(c, newest - m));
        return sum + m_filters.decimator[centre] * gained(c, newest - centre);
    }

    const OversamplingFilters& m_filters;
    std::size_t m_lookahead;
    float m_limit;
    float m_release;
    std::vector<float> m_input[2], m_oversampled[2], m_gained[2];
    std::vector<float> m_peaks;
    std::multiset<float> m_window;
};

} // namespace

// A slot whose name ends in _data supplies the rows that the slot without the suffix fetches. The
// class has no data members, so no test depends on what another left behind.
class TestTruePeakLimiter : public QObject {
    Q_OBJECT

private slots:
    void oversamplingFilters();
    void plainPathIsDelayedInputBitExact_data();
    void plainPathIsDelayedInputBitExact();
    void limitedPathHasSameLatency();
    void steadyOutputSitsHalfDecibelBelowCeiling();
    void interSamplePeaksAreReduced();
    void gainIsDownBeforeSinglePeakLeaves();
    void gainFollowsOversampledWindowMaximum();
    void releaseIsSpreadOverOversampledSamples();
    void longestLookaheadHoldsFallingPeaks();
    void disabledStatePassesWithoutDelay();
    void blocksMatchSingleFrames_data();
    void blocksMatchSingleFrames();
    void blocksMatchSerialModel_data();
    void blocksMatchSerialModel();
    void enablingAgainClearsEverything();
    void samplePeakLimiterReducesOnTheSample();
};

void TestTruePeakLimiter::oversamplingFilters()
{
    OversamplingFilters filters;
    designOversamplingFilters(filters);
    // Each phase must pass a constant level unchanged; unequal sums would turn a steady input into
    // a ripple across the four phases.
    for (const auto& branch : filters.polyphase) {
        double sum = 0.0;
        for (float tap : branch)
            sum += tap;
        QVERIFY(std::fabs(sum - 1.0) < 1e-6);
    }
    // Branch 0 sits on the input samples: a unit tap at the centre.
    QVERIFY(std::fabs(filters.polyphase[0][16] - 1.0f) < 1e-6f);
    QVERIFY(std::fabs(filters.polyphase[0][15]) < 1e-6f);
    // Branch 2 is the half-way point: symmetric about the centre pair.
    for (int k = 0; k < kInterpolatorTaps - 1; ++k)
        QVERIFY(std::fabs(filters.polyphase[2][k] - filters.polyphase[2][31 - k]) < 1e-7f);

    double sum = 0.0;
    for (int i = 0; i < kDecimatorTaps; ++i) {
        QCOMPARE(filters.decimator[i], filters.decimator[kDecimatorTaps - 1 - i]);
        sum += filters.decimator[i];
    }
    QVERIFY(std::fabs(sum - 1.0) < 1e-6);
    QVERIFY(std::fabs(filters.decimator[64] - 0.25f) < 0.01f);
}

void TestTruePeakLimiter::plainPathIsDelayedInputBitExact_data()
{
    QTest::addColumn<int>("lookahead");
    QTest::addColumn<int>("latency");
    // The latency is the lookahead divided by 4, rounded down, plus 32 frames for the two filters:
    // 384 gives 96 + 32 = 128, 387 gives the same, and 2047 gives 511 + 32 = 543. Larger requests
    // are held at 2047 and negative ones at 0.
    QTest::newRow("no lookahead") << 0 << 32;
    QTest::newRow("2 ms at 48 kHz") << 384 << 128;
    QTest::newRow("5 ms at 48 kHz") << 960 << 272;
    QTest::newRow("not a multiple of 4") << 387 << 128;
    QTest::newRow("largest") << 2047 << 543;
    QTest::newRow("beyond the rings") << 5000 << 543;
    QTest::newRow("negative") << -8 << 32;
}

void TestTruePeakLimiter::plainPathIsDelayedInputBitExact()
{
    QFETCH(int, lookahead);
    QFETCH(int, latency);
    Limiter limiter(lookahead);
    QCOMPARE(truePeakLimiterLatency(*limiter.state), latency);

    // Loud random input: the gain works hard, yet the plain path stays untouched.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
    std::vector<float> left(3000), right(3000);
    for (std::size_t n = 0; n < left.size(); ++n) {
        left[n] = noise(random);
        right[n] = noise(random);
    }
    float lowest = 1.0f;
    for (std::size_t n = 0; n < left.size(); ++n) {
        float l = left[n], r = right[n];
        limiter.process(l, r, 1.0f, kRelease, false);
        lowest = std::min(lowest, limiter.state->minGain);
        const float expectedL = n >= std::size_t(latency) ? left[n - latency] : 0.0f;
        const float expectedR = n >= std::size_t(latency) ? right[n - latency] : 0.0f;
        QCOMPARE(l, expectedL);
        QCOMPARE(r, expectedR);
    }
    // Shows that the gain computer was at work, so the untouched output comes from applyGain being
    // false and not from an idle limiter.
    QVERIFY(lowest < 0.5f);
}

void TestTruePeakLimiter::limitedPathHasSameLatency()
{
    Limiter limiter(384);
    std::vector<float> out;
    for (int n = 0; n < 400; ++n) {
        // An impulse of 0.5 stays under the limit, so the gain stays at 1 and only the delay
        // shows. Its height gets a tolerance because it passes through two filters on the way.
        float l = n == 10 ? 0.5f : 0.0f;
        float r = l;
        limiter.process(l, r, 1.0f, kRelease);
        out.push_back(l);
    }
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    QCOMPARE(int(peak), 10 + 128);
    QVERIFY(std::fabs(out[peak] - 0.5f) < 0.05f);
    QCOMPARE(limiter.state->gain, 1.0);
}

void TestTruePeakLimiter::steadyOutputSitsHalfDecibelBelowCeiling()
{
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    Limiter limiter(384);
    float l = 0, r = 0;
    for (int n = 0; n < 4000; ++n) {
        l = 2.0f;
        r = -1.5f;
        limiter.process(l, r, ceiling, kRelease);
    }
    // The -1 dB ceiling is 0.8913, so the limit is 0.8913 * 0.9441 = 0.8414, a gain of about 0.421
    // for an input of 2. Both channels share that gain, which puts the right one at -1.5 * 0.421 =
    // -0.631, three quarters of the left.
    const float expected = ceiling * kLimiterCeilingMargin;
    QVERIFY2(std::fabs(l - expected) < 1e-4f, qPrintable(QString::number(l)));
    QVERIFY(std::fabs(r + expected * 0.75f) < 1e-4f);
    QVERIFY(std::fabs(limiter.state->minGain - expected / 2.0f) < 1e-5f);
}

void TestTruePeakLimiter::interSamplePeaksAreReduced()
{
    // A quarter-rate sine sampled 45 degrees off its crests: samples at 0.707, true peak 1.0.
    const float ceiling = 0.8f;
    Limiter limiter(384);
    float outputPeak = 0.0f, inputPeak = 0.0f;
    for (int n = 0; n < 6000; ++n) {
        float l = static_cast<float>(std::sin(std::numbers::pi / 2.0 * n + std::numbers::pi / 4.0));
        float r = l;
        inputPeak = std::max(inputPeak, std::fabs(l));
        limiter.process(l, r, ceiling, kRelease);
        if (n > 3000)
            outputPeak = std::max(outputPeak, std::fabs(l));
    }
    QVERIFY(inputPeak < ceiling);
    // Gain settles at about 0.755 (ceiling - 0.5 dB over the true peak 1.0).
    QVERIFY(limiter.state->gain < 0.77);
    // The expected sample peak is 0.707 * 0.755 = 0.534, under the bound of 0.707 * 0.78 = 0.552.
    // The first 3000 frames are left out of outputPeak so that the settling gain does not count.
    QVERIFY2(outputPeak < inputPeak * 0.78f, qPrintable(QString::number(outputPeak)));

    // The sample-peak rule alone would leave this signal untouched.
    float gain = 1.0f;
    float l = inputPeak, r = inputPeak;
    samplePeakLimiterProcess(l, r, gain, ceiling, kRelease);
    QCOMPARE(gain, 1.0f);
}

void TestTruePeakLimiter::gainIsDownBeforeSinglePeakLeaves()
{
    Limiter limiter(384);
    const int latency = truePeakLimiterLatency(*limiter.state);
    const int loudFrame = 500;
    std::vector<float> out;
    // The peak goes in at frame 500 and comes out at 628. With 96 frames of lookahead the gain has
    // already dropped to about 0.944 / 4 = 0.236 for the output at frame 608, which puts the quiet
    // 0.1 near 0.024.
    for (int n = 0; n < 1500; ++n) {
        float l = n == loudFrame ? 4.0f : 0.1f;
        float r = l;
        limiter.process(l, r, 1.0f, kRelease);
        out.push_back(l);
    }
    QVERIFY(std::fabs(out[loudFrame - 200]) - 0.1f < 1e-4f);
    QVERIFY2(std::fabs(out[loudFrame + latency]) <= 1.0f,
             qPrintable(QString::number(out[loudFrame + latency])));
    // The surrounding quiet signal was turned down ahead of the peak...
    QVERIFY(std::fabs(out[loudFrame + latency - 20]) < 0.05f);
    // ...and recovers afterwards.
    QVERIFY(out.back() > 0.09f);
}

// The gain computer against a direct model: the maximum of the 4x interpolated peaks over the
// last lookahead + 1 oversampled samples sets the target; the gain drops to a lower target at
// once and rises by the release fraction per oversampled sample.
void TestTruePeakLimiter::gainFollowsOversampledWindowMaximum()
{
    // The window of 38 samples is not a whole number of frames, so a peak leaves it in another
    // phase than the one it entered in.
    const int lookahead = 37;
    Limiter limiter(lookahead);
    const float ceiling = 0.8f;
    const double limit = ceiling * 0.9440609f;
    const double release = 1.0 - std::pow(1.0 - double(kRelease), 0.25);
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<std::array<float, 2>> input;
    std::vector<double> peaks;
    double gain = 1.0;
    double deepest = 1.0;
    for (int n = 0; n < 3000; ++n) {
        float l = noise(generator), r = noise(generator);
        if (n % 700 == 350)
            l = 3.0f; // a lone peak
        if (n >= 1500 && n < 1600)
            r = sineSample(kRate / 4.0, n, 1.0) + sineSample(kRate / 4.0 - 90.0, n, 0.2); // inter-sample peaks
        input.push_back({l, r});

        double lowest = 1.0;
        for (int p = 0; p < kOversampling; ++p) {
            double peak = 0.0;
            for (int c = 0; c < 2; ++c) {
                double y = 0.0;
                for (int k = 0; k < kInterpolatorTaps && k <= n; ++k)
                    y += double(limiter.filters.polyphase[p][k]) * input[std::size_t(n - k)][c];
                peak = std::max(peak, std::fabs(y));
            }
            peaks.push_back(peak);
            double window = 0.0;
            for (int back = 0; back <= lookahead && back < static_cast<int>(peaks.size()); ++back)
                window = std::max(window, peaks[peaks.size() - 1 - std::size_t(back)]);
            const double target = window > limit ? limit / window : 1.0;
            gain = target < gain ? target : gain + (target - gain) * release;
            lowest = std::min(lowest, gain);
        }
        deepest = std::min(deepest, lowest);

        limiter.process(l, r, ceiling, kRelease);
        // The model sums in double and in a different order from the limiter, so the two agree
        // within a tolerance and not to the bit.
        QVERIFY2(std::fabs(limiter.state->minGain - lowest) < 1e-4,
                 qPrintable(QString("frame %1: %2 vs %3").arg(n).arg(limiter.state->minGain).arg(lowest)));
    }
    // A lone peak of 3 needs a gain of about 0.755 / 3 = 0.252, so falling below 0.3 shows that
    // real reductions were compared.
    QVERIFY(deepest < 0.3);
}

void TestTruePeakLimiter::releaseIsSpreadOverOversampledSamples()
{
    Limiter limiter(0);
    const float release = 0.01f;
    float l = 0, r = 0;
    for (int n = 0; n < 200; ++n) {
        l = r = 4.0f;
        limiter.process(l, r, 1.0f, release);
    }
    QCOMPARE(limiter.state->oversampledRelease, 1.0f - std::pow(1.0f - release, 0.25f));
    // Run quiet until the peak has left the detector, then compare one frame's recovery.
    for (int n = 0; n < 40; ++n) {
        l = r = 0.0f;
        limiter.process(l, r, 1.0f, release);
    }
    const double before = 1.0 - limiter.state->gain;
    for (int n = 0; n < 10; ++n) {
        l = r = 0.0f;
        limiter.process(l, r, 1.0f, release);
    }
    const double after = 1.0 - limiter.state->gain;
    QVERIFY(before > 0.1);
    // Ten frames of small steps must shrink the distance to 1 as ten steps of 0.01 would, by
    // 0.99^10 = 0.904. Taking the ratio makes the check independent of where the recovery started.
    QVERIFY(std::fabs(after / before - std::pow(1.0 - release, 10.0)) < 1e-4);
}

void TestTruePeakLimiter::longestLookaheadHoldsFallingPeaks()
{
    // A steadily falling loud level keeps every peak of the window in the detector queue, the
    // most it ever holds: the output must stay at the ceiling all the same.
    Limiter limiter(kMaxLimiterLookahead);
    const int latency = truePeakLimiterLatency(*limiter.state);
    const float limit = kLimiterCeilingMargin;
    float highest = 0.0f;
    // The level falls from 3 to about 0.6 and passes the limit of 0.944 near frame 2570. The fast
    // release of 0.5 lets the gain follow the falling window maximum closely, so a peak dropped
    // from the queue too early would show as output above the limit.
    for (int n = 0; n < 3000; ++n) {
        float l = 3.0f - 0.0008f * n, r = l;
        limiter.process(l, r, 1.0f, 0.5f);
        if (n > latency + 64)
            highest = std::max(highest, l);
    }
    QVERIFY2(highest <= limit * 1.001f, qPrintable(QString::number(highest)));
}

void TestTruePeakLimiter::disabledStatePassesWithoutDelay()
{
    OversamplingFilters filters;
    designOversamplingFilters(filters);
    auto state = std::make_unique<TruePeakLimiterState>();
    QVERIFY(!state->enabled);
    for (int n = 0; n < 100; ++n) {
        float l = 3.0f + n, r = -2.0f;
        truePeakLimiterProcess(l, r, *state, 1.0f, kRelease, true, filters);
        QCOMPARE(l, 3.0f + n);
        QCOMPARE(r, -2.0f);
        QCOMPARE(state->minGain, 1.0f);
    }
}

void TestTruePeakLimiter::blocksMatchSingleFrames_data()
{
    QTest::addColumn<int>("lookahead");
    QTest::addColumn<bool>("applyGain");
    QTest::newRow("no lookahead") << 0 << true;
    QTest::newRow("2 ms") << 384 << true;
    QTest::newRow("2 ms, plain path") << 384 << false;
    QTest::newRow("longest") << 2047 << true;
}

// Blocks of every length from 1 to well past the limiter's span of 64 frames, in random order,
// give bit for bit what the same frames give one at a time; minGain is the lowest of the block.
void TestTruePeakLimiter::blocksMatchSingleFrames()
{
    QFETCH(int, lookahead);
    QFETCH(bool, applyGain);
    Limiter single(lookahead);
    Limiter blocks(lookahead);
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> length(1, 200);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    int frame = 0;
    while (frame < 40000) {
        // Both limiters see the same frames and differ only in how these are cut into calls. The
        // level is chosen at the start of each block and changes every 3000 frames or so, which
        // makes the gain fall and recover again and again.
        const int frames = length(generator);
        std::vector<float> block(2 * std::size_t(frames));
        for (float& sample : block)
            sample = noise(generator) * ((frame / 3000) % 2 ? 4.0f : 0.3f); // loud stretches reduce
        std::vector<float> expected = block;
        float lowest = 1.0f;
        for (int n = 0; n < frames; ++n) {
            single.process(expected[2 * n], expected[2 * n + 1], 0.8f, kRelease, applyGain);
            lowest = std::min(lowest, single.state->minGain);
        }
        truePeakLimiterProcessBlock(block.data(), std::uint64_t(frames), *blocks.state, 0.8f, kRelease, applyGain,
                                    blocks.filters);
        // memcmp compares the bits, whereas QCOMPARE on floats accepts small relative differences.
        QVERIFY2(std::memcmp(block.data(), expected.data(), block.size() * sizeof(float)) == 0,
                 qPrintable(QString("block of %1 at frame %2").arg(frames).arg(frame)));
        QCOMPARE(blocks.state->minGain, lowest);
        frame += frames;
    }
}

namespace {

// Quiet, AtLimit and JustOverLimit give the same samples; the last two differ only in the ceiling
// that the test derives from them.
enum class Signal { Silence, Quiet, Crossing, QuietThenPeak, AtLimit, JustOverLimit };

std::vector<float> makeSignal(Signal signal, int frames)
{
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> samples(2 * std::size_t(frames), 0.0f);
    if (signal == Signal::Silence)
        return samples;
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c) {
            float level = 0.15f;
            if (signal == Signal::Crossing && (n / 1500) % 2 == 1)
                level = 1.5f; // loud stretches that the limiter turns down
            samples[2 * std::size_t(n) + std::size_t(c)] =
                level * noise(generator) + sineSample(997.0 + 211.0 * c, n, 0.2);
        }
    if (signal == Signal::QuietThenPeak)
        for (int n : {frames / 2, frames / 2 + 2500})
            samples[2 * std::size_t(n)] = 3.0f; // a lone peak after a long quiet stretch, twice
    return samples;
}

// A ceiling whose limit is exactly `limit`, searched among the floats next to limit / margin.
float ceilingForLimit(float limit)
{
    // The division rounds, so multiplying back can miss the limit. The loop moves to the
    // neighbouring float in the direction needed and gives up after 64 steps, which is why the
    // caller compares the product with the limit again.
    float ceiling = limit / kLimiterCeilingMargin;
    for (int step = 0; step < 64 && ceiling * kLimiterCeilingMargin != limit; ++step)
        ceiling = std::nextafter(ceiling, ceiling * kLimiterCeilingMargin < limit ? 2.0f * ceiling : 0.0f);
    return ceiling;
}

} // namespace

void TestTruePeakLimiter::blocksMatchSerialModel_data()
{
    QTest::addColumn<int>("signalIndex");
    QTest::addColumn<int>("lookahead");
    QTest::addColumn<float>("release");
    const float monitorRelease = std::bit_cast<float>(0x39888000u); // the monitor output's default
    const std::pair<const char*, Signal> kinds[] = {
        {"silence", Signal::Silence},
        {"quiet", Signal::Quiet},
        {"crossing the limit", Signal::Crossing},
        {"long quiet, then a peak", Signal::QuietThenPeak},
        {"peak at the limit exactly", Signal::AtLimit},
        {"peak one step over the limit", Signal::JustOverLimit},
    };
    // A lookahead of 255 gives a window of 256 samples, exactly one span of 64 frames times 4; 0
    // gives a window of one sample.
    for (const auto& [name, signal] : kinds)
        for (int lookahead : {0, 255, 384, 2047})
            QTest::newRow(qPrintable(QString("%1, lookahead %2").arg(name).arg(lookahead)))
                << int(signal) << lookahead << monitorRelease;
    // Spans shorter and longer than the window; releases whose recovery stalls short of 1, ends
    // exactly at 1, or never starts.
    for (int lookahead : {3, 256, 387, 960})
        QTest::newRow(qPrintable(QString("crossing, release 0.3, lookahead %1").arg(lookahead)))
            << int(Signal::Crossing) << lookahead << 0.3f;
    for (float release : {0.0f, kRelease, 0.3f, 0.99f})
        QTest::newRow(qPrintable(QString("crossing, release %1").arg(release)))
            << int(Signal::Crossing) << 384 << release;
}

// Blocks of random lengths give bit for bit what the serial model gives, and leave the gain and
// the detector's queue where the model's rules put them, whichever stretches skip the serial
// detector: silence, a gain of exactly 1, a gain stalled after a reduction, peaks at the limit.
void TestTruePeakLimiter::blocksMatchSerialModel()
{
    QFETCH(int, signalIndex);
    const auto signal = Signal(signalIndex);
    QFETCH(int, lookahead);
    QFETCH(float, release);
    constexpr int kFrames = 9000;
    const std::vector<float> input = makeSignal(signal, kFrames);
    float ceiling = 0.8f;
    if (signal == Signal::AtLimit || signal == Signal::JustOverLimit) {
        // The highest peak is known only after interpolation, so a first model run collects the
        // peaks. With the limit equal to that peak the gain must stay at 1; with the limit one
        // float lower the quotient falls just under 1 and counts as a reduction.
        Limiter probe(lookahead);
        LimiterModel peaksOnly(probe.filters, lookahead, 1.0f, release);
        std::vector<float> copy = input;
        peaksOnly.process(copy.data(), kFrames);
        const float highest = *std::max_element(peaksOnly.peaks().begin(), peaksOnly.peaks().end());
        const float limit = signal == Signal::AtLimit ? highest : std::nextafter(highest, 0.0f);
        ceiling = ceilingForLimit(limit);
        QCOMPARE(ceiling * kLimiterCeilingMargin, limit);
    }

    Limiter limiter(lookahead);
    LimiterModel model(limiter.filters, lookahead, ceiling, release);
    std::mt19937 generator(23);
    std::uniform_int_distribution<int> length(1, 300);
    double lowest = 1.0;
    for (int frame = 0; frame < kFrames;) {
        const int frames = std::min(length(generator), kFrames - frame);
        std::vector<float> block(input.begin() + 2 * frame, input.begin() + 2 * (frame + frames));
        std::vector<float> expected = block;
        model.process(expected.data(), std::size_t(frames));
        truePeakLimiterProcessBlock(block.data(), std::uint64_t(frames), *limiter.state, ceiling, release, true,
                                    limiter.filters);
        const QString where = QString("block of %1 at frame %2").arg(frames).arg(frame);
        QVERIFY2(std::memcmp(block.data(), expected.data(), block.size() * sizeof(float)) == 0, qPrintable(where));
        QVERIFY2(limiter.state->gain == model.gain,
                 qPrintable(where + QString(": gain %1 vs %2").arg(limiter.state->gain, 0, 'g', 17)
                                        .arg(model.gain, 0, 'g', 17)));
        QVERIFY2(limiter.state->minGain == model.minGain, qPrintable(where));
        // The head and tail are running counts, and only the mask turns them into ring slots.
        // Reading from head to tail lists the oldest entry first, as expectedQueue does.
        std::vector<std::pair<float, std::uint64_t>> queue;
        for (std::uint64_t q = limiter.state->queueHead; q < limiter.state->queueTail; ++q)
            queue.emplace_back(limiter.state->peakValues[q & kOversampledRingMask],
                               limiter.state->peakTimes[q & kOversampledRingMask]);
        QVERIFY2(queue == model.expectedQueue(), qPrintable(where + ": detector queue"));
        lowest = std::min(lowest, model.gain);
        frame += frames;
    }
    // Each row does what its name says.
    const bool reduces = signal == Signal::Crossing || signal == Signal::QuietThenPeak
                         || signal == Signal::JustOverLimit;
    QCOMPARE(lowest < 1.0, reduces);
}

void TestTruePeakLimiter::enablingAgainClearsEverything()
{
    // A used state enabled again behaves exactly like a fresh one: nothing of the loud past (rings,
    // detector queue, gain, cached release) is left behind.
    Limiter used(1000);
    std::uint32_t seed = 7;
    // The unsigned product wraps modulo 2^32. The upper 24 bits fit a float exactly and give
    // values from -2 up to but not including 2.
    auto loud = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return 4.0f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f);
    };
    for (int n = 0; n < 5000; ++n) {
        float l = loud(), r = loud();
        used.process(l, r, 0.5f, 0.001f);
    }
    // Lookahead, ceiling and release all differ from the first run, so a value kept from it would
    // make the two limiters drift apart.
    enableTruePeakLimiter(*used.state, 384);
    Limiter fresh(384);
    for (int n = 0; n < 2000; ++n) {
        float l = loud(), r = loud();
        float freshL = l, freshR = r;
        used.process(l, r, 1.0f, kRelease);
        fresh.process(freshL, freshR, 1.0f, kRelease);
        QCOMPARE(l, freshL);
        QCOMPARE(r, freshR);
        QCOMPARE(used.state->minGain, fresh.state->minGain);
    }
}

void TestTruePeakLimiter::samplePeakLimiterReducesOnTheSample()
{
    float gain = 1.0f;
    float l = 2.0f, r = -0.5f;
    // No margin is applied here: 1 / 2 gives a gain of 0.5, used for both channels in the same
    // call.
    samplePeakLimiterProcess(l, r, gain, 1.0f, 0.5f);
    QCOMPARE(gain, 0.5f);
    QCOMPARE(l, 1.0f);
    QCOMPARE(r, -0.25f);

    l = 0.1f;
    r = 0.1f;
    // The target is back at 1, so half the distance is made up: 0.5 + 0.5 * 0.5 = 0.75, and 0.1
    // leaves as 0.075.
    samplePeakLimiterProcess(l, r, gain, 1.0f, 0.5f);
    QCOMPARE(gain, 0.75f);
    QCOMPARE(l, 0.075f);
}

} // namespace test_true_peak_limiter

// No application object is created, so the tests have no event loop. The class with Q_OBJECT is
// defined in this source file, which is why the generated moc code is included after it.
QTEST_APPLESS_MAIN(test_true_peak_limiter::TestTruePeakLimiter)
#include "test_true_peak_limiter.moc"
