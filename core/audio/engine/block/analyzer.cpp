/*
 * Runs the spectrum analyzer thread, which turns audio blocks from the engine into band levels in
 * decibels. The loop waits on the wake event, drains the analysis ring and appends each block's
 * frames to a window kept in a workspace that belongs to this thread. A full window is weighted,
 * transformed and read into logarithmic bands, and the result goes into the result ring.
 * Successive windows do not overlap, and a break in the block sequence or a change of the
 * inspected effect starts the window afresh.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

namespace zolv::engine {


namespace {

constexpr std::size_t kPairs = kAnalyzerSpectra;
constexpr std::size_t kInspectedPairs = 2;
// Keeps log10 away from zero: 10 x log10(1e-12) is -120 dB, the same as the floor of the published
// range.
constexpr double kMinimumBandPower = 1e-12;
// Magnitude scale of the Hann-windowed transform: a bin-centred sine of amplitude A reads A.
constexpr double kMagnitudeScale = 4.0 / double(kAnalyzerFftSize);

// Tells the fixture hook which point of the loop it is called from.
enum AnalyzerWaitKind : int { kBeforeWait = 0, kAfterWait = 1, kBlockTaken = 2, kEmptyWake = 3 };

// The analyzer thread's own buffers, allocated once when the thread starts.
struct AnalyzerWorkspace {
    std::array<std::array<float, kAnalyzerFftSize>, kPairs * 2> planes{}; // left, right of each pair
    // Frames collected so far, shared by all planes, so the pairs in use must advance together.
    std::size_t fill = 0;
    AnalyzerBlock block;
    std::array<std::complex<double>, kAnalyzerFftSize> transform{};
    std::array<double, kAnalyzerBands> bandSums{};
    AnalyzerResult result;
    // Stays 0 until the first block arrives, which is why 0 is not treated as a gap.
    std::uint64_t lastSequence = 0;
    std::uint64_t lastGeneration = 0;
    std::uint64_t lastInspected = 0;
};

// In place, forward, radix-2 decimation in time; each twiddle by repeated multiplication.
void forwardTransform(std::array<std::complex<double>, kAnalyzerFftSize> &values)
{
    const std::size_t n = values.size();
    // Puts the values in bit-reversed order, with j as a counter that carries from the top bit
    // down. For n = 8, i = 1 gives j = 4 and i = 3 gives j = 6. The test i < j swaps each pair
    // once; without it the second visit would undo the swap. The length must be a power of two.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(values[i], values[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / double(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> twiddle(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                // Both inputs are copied first because the two results overwrite their places.
                const std::complex<double> even = values[start + k];
                const std::complex<double> odd = values[start + k + length / 2] * twiddle;
                values[start + k] = even + odd;
                values[start + k + length / 2] = even - odd;
                twiddle *= step;
            }
        }
    }
}

void accumulatePlane(AnalyzerWorkspace &work, const std::array<float, kAnalyzerFftSize> &plane)
{
    const double last = double(kAnalyzerFftSize - 1);
    for (std::size_t k = 0; k < kAnalyzerFftSize; ++k) {
        // Dividing by the last index makes the window symmetric, with zero weight on the first and
        // last frame.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(k) / last);
        work.transform[k] = {window * double(plane[k]), 0.0};
    }
    forwardTransform(work.transform);
    for (std::size_t band = 0; band < kAnalyzerBands; ++band) {
        const double position = analyzerBandFrequency(band) * double(kAnalyzerFftSize) / double(kEngineSampleRate);
        // The cap keeps bin + 1 at or below the middle of the transform. At a rate of 48000, band
        // 0 lies at 20 x 2048 / 48000 = 0.853, so it takes 0.147 of bin 0 and 0.853 of bin 1.
        const std::size_t bin = std::min(std::size_t(position), kAnalyzerFftSize / 2 - 1);
        const double fraction = position - double(bin);
        const double magnitude =
            ((1.0 - fraction) * std::abs(work.transform[bin]) + fraction * std::abs(work.transform[bin + 1]))
            * kMagnitudeScale;
        // Adds the mean power of a sine with this amplitude. Left and right add up: amplitude 1 in
        // both channels gives 0.5 + 0.5 = 1, or 0 dB, and in one channel alone about -3 dB.
        work.bandSums[band] += 0.5 * magnitude * magnitude;
    }
}

void analyseWindow(AnalyzerWorkspace &work, std::size_t pairs)
{
    // Starts from an empty result, so pairs beyond the requested count keep their zeros rather
    // than values of an earlier window.
    work.result = AnalyzerResult{};
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        work.bandSums.fill(0.0);
        accumulatePlane(work, work.planes[2 * pair]);
        accumulatePlane(work, work.planes[2 * pair + 1]);
        for (std::size_t band = 0; band < kAnalyzerBands; ++band) {
            const double level = 10.0 * std::log10(std::max(work.bandSums[band], kMinimumBandPower));
            work.result.spectra[pair][band] =
                float(std::clamp(level, double(kAnalyzerFloorDb), double(kAnalyzerCeilingDb)));
        }
    }
    work.result.sequence = work.block.sequence;
    work.result.inspectionGeneration = work.block.inspectionGeneration;
    work.result.inspectedEffect = work.block.inspectedEffect;
}

// The lane behind plane pair `pair`: monitor lanes 0..2 for pairs 0..2, live lanes 0..2 for 3..5.
const AnalyzerBlock::Lane &laneOfPair(const AnalyzerBlock &block, std::size_t pair)
{
    return pair < 3 ? block.monitorLanes[pair] : block.liveLanes[pair - 3];
}

// Appends one block to the window; each completed window is measured and published.
void analyzeBlock(AnalyzerWorkspace &work, SpscRing<AnalyzerResult, kAnalyzerResultSlots> &results)
{
    const AnalyzerBlock &block = work.block;
    const bool gap = work.lastSequence != 0 && block.sequence != work.lastSequence + 1;
    // Frames from before a lost block or from another inspection must not share a window with the
    // new ones, so the partial window is discarded.
    if (gap || block.inspectedEffect != work.lastInspected || block.inspectionGeneration != work.lastGeneration) {
        work.fill = 0;
        work.lastInspected = block.inspectedEffect;
        work.lastGeneration = block.inspectionGeneration;
    }
    work.lastSequence = block.sequence;

    const bool inspected = block.inspectedEffect != 0;
    const std::size_t pairs = inspected ? kInspectedPairs : kPairs;
    // With an inspected effect only monitor lanes are read, so only their length counts. Otherwise
    // the shorter of the two mixes limits the count, because all six pairs use one fill position.
    const std::uint64_t count = inspected ? std::min<std::uint64_t>(block.monitorFrames, kMaxBlockFrames)
                                          : std::min({block.monitorFrames, block.liveFrames, std::uint64_t(kMaxBlockFrames)});
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            const AnalyzerBlock::Lane &lane = laneOfPair(block, pair);
            work.planes[2 * pair][work.fill] = lane[2 * i];
            work.planes[2 * pair + 1][work.fill] = lane[2 * i + 1];
        }
        // A window may end inside a block. With blocks of 480 frames the fifth one completes it
        // after 128 frames, and its other 352 begin the next window.
        if (++work.fill == kAnalyzerFftSize) {
            analyseWindow(work, pairs);
            results.push(work.result); // a full result ring keeps its older results
            work.fill = 0;
        }
    }
}

} // namespace

double analyzerBandFrequency(std::size_t band)
{
    return kAnalyzerLowestBandHz * std::pow(kAnalyzerBandSpan, double(band) / double(kAnalyzerBands - 1));
}

void WasapiAudio::Data::analyzerLoop()
{
    const FixtureHooks *hooks = acceptedFixtureHooks(*this, FixtureThread::Analyzer);
    const auto hook = [&](int kind, std::uint32_t waitResult) {
        if (hooks && hooks->analyzerWait)
            hooks->analyzerWait(*this, hooks->context, kind, waitResult);
    };
    // The workspace holds twelve sample planes and the transform, so it lives on the heap and not
    // on the thread's stack.
    auto work = std::make_unique<AnalyzerWorkspace>();
    if (analyzerStop.load() || !analyzerWakeEvent)
        return;
    for (;;) {
        hook(kBeforeWait, 0);
        // The wait has no timeout, so setting analyzerStop alone does not end a waiting thread;
        // the event must be signalled as well.
        const std::uint32_t waitResult = services.waitOne(*analyzerWakeEvent, platform::host::kInfiniteWait);
        hook(kAfterWait, waitResult);
        // A failed wait would fail again at once: leave instead of spinning.
        if (waitResult == platform::host::kWaitFailed)
            return;
        bool took = false;
        // Empties the ring on each wake, because several blocks may have been published before the
        // thread got to run. The stop flag is read only after that.
        while (analysisRing.pop(work->block)) {
            took = true;
            analyzeBlock(*work, analyzerResults);
            hook(kBlockTaken, waitResult);
        }
        if (!took)
            hook(kEmptyWake, waitResult);
        if (analyzerStop.load())
            return;
    }
}

} // namespace zolv::engine
