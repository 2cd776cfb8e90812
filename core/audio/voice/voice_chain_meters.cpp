#include "core/audio/voice/voice_chain.h"
#include "core/audio/target_clones.h"

#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_dsp_limits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::audio {

namespace {

float finiteOrZero(float x) noexcept
{
    return std::isfinite(x) ? x : 0.0f;
}

void addToMeter(StereoMeter& meter, std::array<double, 2>& squares, float left, float right) noexcept
{
    left = finiteOrZero(left);
    right = finiteOrZero(right);
    meter.peakLeft = std::max(meter.peakLeft, std::fabs(left));
    meter.peakRight = std::max(meter.peakRight, std::fabs(right));
    squares[0] += static_cast<double>(left) * left;
    squares[1] += static_cast<double>(right) * right;
}

void finishRms(StereoMeter& meter, const std::array<double, 2>& squares, double frames) noexcept
{
    meter.rmsLeft = static_cast<float>(std::sqrt(squares[0] / frames));
    meter.rmsRight = static_cast<float>(std::sqrt(squares[1] / frames));
}

using FrameGroup = double __attribute__((vector_size(sizeof(double) * kVoiceChainTruePeakGroup)));
using TruePeakTaps = std::array<std::array<std::array<double, kVoiceChainTruePeakGroup>, kOversampling>, kInterpolatorTaps>;

// Inlined wherever they are used: a group is a 256-bit vector, which a function built for AVX2 (a
// clone of chunkTruePeak) passes in another way than one built for the baseline.
[[gnu::always_inline]] inline FrameGroup loadGroup(const double* source) noexcept
{
    FrameGroup group;
    std::memcpy(&group, source, sizeof(group));
    return group;
}

// The taps nearest the centre, whose sums bound a pair of groups before the full sums are taken.
constexpr int kBoundFirstTap = 12;
constexpr int kBoundLastTap = 19;
// Covers the rounding of a 33-term double sum and of the bound itself, relative to the window's
// largest magnitude (the roundings are below 1e-14 of it).
constexpr double kBoundSlack = 1e-9;

[[gnu::always_inline]] inline FrameGroup absolute(FrameGroup v) noexcept
{
    return v < 0.0 ? -v : v;
}

[[gnu::always_inline]] inline FrameGroup larger(FrameGroup a, FrameGroup b) noexcept
{
    return a < b ? b : a;
}

[[gnu::always_inline]] inline double largestLane(FrameGroup v) noexcept
{
    double largest = v[0];
    for (int j = 1; j < kVoiceChainTruePeakGroup; ++j)
        largest = std::max(largest, v[j]);
    return largest;
}

// Whether two whole groups of frames from `at` (the first frame's sample) cannot raise `peak`
// beyond their branch on the samples. A branch's full sum is at most its centre taps' sum plus
// its other taps' magnitudes times the window's largest magnitude (plus the roundings). When that
// holds for every branch, the frames' largest magnitude is that of the samples 16 back, and
// `peak` takes it: the full sums would round to no more.
[[gnu::always_inline]] inline bool pairBelowPeak(const double* at, const TruePeakTaps& taps,
                                                 const double (&farWeight)[kOversampling], float& peak) noexcept
{
    constexpr int group = kVoiceChainTruePeakGroup;
    const FrameGroup onSamples = larger(absolute(loadGroup(at - kInterpolatorTaps / 2)),
                                        absolute(loadGroup(at + group - kInterpolatorTaps / 2)));
    const float raised = std::max(peak, static_cast<float>(largestLane(onSamples)));
    FrameGroup window{};
    for (int k = 0; k <= kInterpolatorTaps - 1 + group; k += group)
        window = larger(window, absolute(loadGroup(at + group - k)));
    const double reach = largestLane(window);
    FrameGroup bound{};
    for (int g = 0; g < 2; ++g)
        for (int p = 1; p < kOversampling; ++p) {
            FrameGroup centre{};
            for (int k = kBoundFirstTap; k <= kBoundLastTap; ++k)
                centre += loadGroup(taps[k][p].data()) * loadGroup(at + g * group - k);
            bound = larger(bound, absolute(centre) + (farWeight[p] + kBoundSlack) * reach);
        }
    if (!(largestLane(bound) <= raised))
        return false;
    peak = raised;
    return true;
}

// The largest magnitude of the four polyphase branches over `count` frames of one channel, each
// behind the 32 frames before it: tap k on the frame k back, summed in double, two groups of frames
// side by side (six independent sums, so that no sum waits on the one before). Built for AVX2 as
// well as the baseline; every lane takes the same operations in the same order, so the results are
// the same. Branch 0 lies on the input frames: its centre tap is exactly 1 and the others are below
// 2^-54, so its sum is the frame 16 back to within 2^-49 of the window's largest sample, and that
// frame is taken as its value. The largest magnitude is taken in double and rounded once: rounding
// is monotonic, so that is the largest of the rounded magnitudes. The second group of the last pair
// may lie past `count`: its lanes there read the input's spare room and are dropped. A whole pair of
// groups that pairBelowPeak bounds under the peak takes only its branch on the samples.
ZOLV_TARGET_CLONES("avx2", "default")
float chunkTruePeak(const double* x, int count, const TruePeakTaps& taps, float peak) noexcept
{
    constexpr int history = kInterpolatorTaps - 1;
    constexpr int group = kVoiceChainTruePeakGroup;
    double farWeight[kOversampling] = {};
    for (int p = 1; p < kOversampling; ++p)
        for (int k = 0; k < kInterpolatorTaps; ++k)
            if (k < kBoundFirstTap || k > kBoundLastTap)
                farWeight[p] += std::fabs(taps[k][p][0]);
    for (int n = 0; n < count; n += 2 * group) {
        if (n + 2 * group <= count && pairBelowPeak(x + history + n, taps, farWeight, peak))
            continue;
        FrameGroup sums[2][kOversampling] = {};
        sums[0][0] = loadGroup(x + history + n - kInterpolatorTaps / 2);
        sums[1][0] = loadGroup(x + history + n + group - kInterpolatorTaps / 2);
        for (int k = 0; k < kInterpolatorTaps; ++k) {
            const FrameGroup first = loadGroup(x + history + n - k);
            const FrameGroup second = loadGroup(x + history + n + group - k);
            for (int p = 1; p < kOversampling; ++p) {
                const FrameGroup tap = loadGroup(taps[k][p].data());
                sums[0][p] += tap * first;
                sums[1][p] += tap * second;
            }
        }
        for (int g = 0; g < 2; ++g) {
            FrameGroup largest{};
            for (int p = 0; p < kOversampling; ++p) {
                const FrameGroup magnitude = sums[g][p] < 0.0 ? -sums[g][p] : sums[g][p];
                largest = largest < magnitude ? magnitude : largest;
            }
            const int valid = std::min(group, count - n - g * group);
            double groupPeak = 0.0;
            for (int j = 0; j < valid; ++j)
                groupPeak = std::max(groupPeak, largest[j]);
            peak = std::max(peak, static_cast<float>(groupPeak));
        }
    }
    return peak;
}

// Samples sameOutputs compares at a time.
constexpr std::uint64_t kEqualRunSamples = 64;

// Whether two runs of kEqualRunSamples samples are equal as values: a fixed count and no early
// exit, so that the comparison vectorises.
bool equalRun(const float* x, const float* y) noexcept
{
    int unequal = 0;
    for (std::uint64_t k = 0; k < kEqualRunSamples; ++k)
        unequal |= x[k] != y[k];
    return unequal == 0;
}

// Positive dB of a gain reduction; a gain of 0 reads as 180 dB.
float reductionDb(float gain) noexcept
{
    return -20.0f * std::log10(std::max(kAmplitudeFloor, gain)) + 0.0f;
}

} // namespace

void VoiceChain::accumulateSourceMeters(int bus, const std::array<float, 2>& voice, const std::array<float, 2>& music,
                                        const std::array<float, 2>& system, const std::array<float, 2>& effects,
                                        unsigned absentSources) noexcept
{
    // An absent source enters as zeros, which leave its peak and sum of squares as they are.
    VoiceChainMeterBlock& meter = meters_[bus];
    BlockSums& sums = sums_[bus];
    const std::array<float, 2>* pairs[kVoiceChainSourceCount] = {&voice, &music, &system, &effects};
    for (int source = 0; source < kVoiceChainSourceCount; ++source) {
        if ((absentSources >> source) & 1u)
            continue;
        const std::array<float, 2>& pair = *pairs[source];
        addToMeter(meter.sources[source], sums.sourceSquares[source], pair[0], pair[1]);
    }
}

void VoiceChain::meterSourceChunk(int bus, const float* const pairs[kVoiceChainSourceCount], std::uint64_t count,
                                  unsigned absentSources) noexcept
{
    for (int source = 0; source < kVoiceChainSourceCount; ++source) {
        if (((absentSources >> source) & 1u) || !pairs[source])
            continue;
        const float* pair = pairs[source];
        StereoMeter meter = meters_[bus].sources[source];
        std::array<double, 2> squares = sums_[bus].sourceSquares[source];
        for (std::uint64_t j = 0; j < count; ++j)
            addToMeter(meter, squares, pair[2 * j], pair[2 * j + 1]);
        meters_[bus].sources[source] = meter;
        sums_[bus].sourceSquares[source] = squares;
    }
}

void VoiceChain::meterOutputs(float* const outputs[kVoiceChainBusCount], std::uint64_t frames) noexcept
{
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        // Buses often carry the same output (bus 3 copies the live bus; monitor and live share
        // their settings by default): equal samples give equal meters, so measure them once.
        int same = -1;
        for (int other = 0; other < b && same < 0; ++other)
            if (sameOutputs(b, other, outputs, frames))
                same = other;
        if (same >= 0) {
            meters_[b].output = meters_[same].output;
            meters_[b].truePeak = meters_[same].truePeak;
            sums_[b].outputSquares = sums_[same].outputSquares;
        } else {
            if (outputs[b]) // a missing bus-3 buffer counts as silence
                measureOutput(b, outputs[b], frames);
            measureTruePeak(b, outputs[b], frames);
        }
    }

    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        // The ring keeps the last 32 output pairs for the next block.
        auto& ring = buses_[b].truePeakRing;
        const auto kept = static_cast<std::uint64_t>(ring.size());
        const std::uint64_t fresh = std::min(frames, kept);
        std::copy(ring.begin() + fresh, ring.end(), ring.begin());
        for (std::uint64_t n = 0; n < fresh; ++n) {
            const std::uint64_t frame = frames - fresh + n;
            ring[kept - fresh + n] = outputs[b] ? std::array<float, 2>{outputs[b][2 * frame], outputs[b][2 * frame + 1]}
                                                : std::array<float, 2>{};
        }

        VoiceChainCapture& capture = captures_[b];
        const std::uint64_t captured = 2 * std::min(frames, kVoiceChainCaptureFrames);
        if (outputs[b])
            std::copy(outputs[b], outputs[b] + captured, capture.output.begin());
        else
            std::fill(capture.output.begin(), capture.output.begin() + captured, 0.0f);
    }
}

// Equal as values (zeros of either sign alike) in the block and in the ring.
bool VoiceChain::sameOutputs(int bus, int other, float* const outputs[kVoiceChainBusCount],
                             std::uint64_t frames) const noexcept
{
    if (buses_[bus].truePeakRing != buses_[other].truePeakRing)
        return false;
    const float* a = outputs[bus];
    const float* b = outputs[other];
    if (!a && !b)
        return true;
    static constexpr float kZeros[kEqualRunSamples] = {};
    const std::uint64_t samples = 2 * frames;
    std::uint64_t start = 0;
    for (; start + kEqualRunSamples <= samples; start += kEqualRunSamples)
        if (!equalRun(a ? a + start : kZeros, b ? b + start : kZeros))
            return false;
    for (; start < samples; ++start)
        if ((a ? a[start] : 0.0f) != (b ? b[start] : 0.0f))
            return false;
    return true;
}

void VoiceChain::measureOutput(int bus, const float* output, std::uint64_t frames) noexcept
{
    StereoMeter& meter = meters_[bus].output;
    std::array<double, 2>& squares = sums_[bus].outputSquares;
    for (std::uint64_t i = 0; i < frames; ++i)
        addToMeter(meter, squares, output[2 * i], output[2 * i + 1]);
}

// Each of the four polyphase branches over the last 33 outputs, per channel, a chunk of the block
// at a time behind the ring's 32 pairs.
void VoiceChain::measureTruePeak(int bus, const float* output, std::uint64_t frames) noexcept
{
    constexpr int history = kInterpolatorTaps - 1;
    const auto& ring = buses_[bus].truePeakRing;
    std::array<float, 2>& truePeak = meters_[bus].truePeak;
    double* x = truePeakInput_.data();
    for (int c = 0; c < 2; ++c) {
        float peak = truePeak[c];
        for (int k = 0; k < history; ++k)
            x[k] = ring[k][c];
        for (std::uint64_t start = 0; start < frames; start += kVoiceChainTruePeakChunk) {
            const auto count = static_cast<int>(std::min(frames - start, kVoiceChainTruePeakChunk));
            for (int n = 0; n < count; ++n)
                x[history + n] = output ? output[2 * (start + n) + c] : 0.0f;
            peak = chunkTruePeak(x, count, truePeakTaps_, peak);
            std::copy(x + count, x + count + history, x);
        }
        truePeak[c] = peak;
    }
}

void VoiceChain::finishMeters(std::uint64_t frames) noexcept
{
    const double count = static_cast<double>(frames);
    if (!settings_.bus2OwnSettings)
        sums_[kVoiceChainAppInputBus].lowestCompressorGain = sums_[kVoiceChainLiveBus].lowestCompressorGain;

    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        VoiceChainMeterBlock& meter = meters_[b];
        const BlockSums& sums = sums_[b];
        VoiceChannelStrip& strip = runningStrip(b);
        for (int source = 0; source < kVoiceChainSourceCount; ++source)
            finishRms(meter.sources[source], sums.sourceSquares[source], count);
        finishRms(meter.output, sums.outputSquares, count);
        finishStripMeters(strip, frames);
        meter.modules = strip.meters;
        meter.compressorReductionDb = reductionDb(sums.lowestCompressorGain);
        meter.limiterReductionDb = reductionDb(sums.lowestLimiterGain);
        meter.duckReductionDb =
            static_cast<float>(-20.0 * std::log10(std::max(static_cast<double>(kAmplitudeFloor), buses_[b].duck.gain)) + 0.0);
        for (int band = 0; band < session::kEqualizerBandCount; ++band)
            meter.eqDynamicDb[band] = strip.equaliser.bands[band].dynamicOffsetDb;
        meter.gateReductionDb = meter.modules[StripModuleGate].gainReductionDb;
        meter.deessReductionDb = meter.modules[StripModuleDeesser].gainReductionDb;
        meter.denoiseSpeechProbability = strip.meanVoiceProbability;
    }

    const VoiceChainMeterBlock& live = meters_[kVoiceChainLiveBus];
    if (!settings_.bus2OwnSettings) {
        VoiceChainMeterBlock& bus2 = meters_[kVoiceChainAppInputBus];
        bus2.modules = live.modules;
        bus2.eqDynamicDb = live.eqDynamicDb;
        bus2.gateReductionDb = live.gateReductionDb;
        bus2.deessReductionDb = live.deessReductionDb;
    }
    if (!settings_.bus3OwnSettings) {
        VoiceChainMeterBlock& bus3 = meters_[kVoiceChainCopyBus];
        bus3.sources = live.sources;
        bus3.compressorReductionDb = live.compressorReductionDb;
        bus3.limiterReductionDb = live.limiterReductionDb;
    }
}

} // namespace zolv::audio
