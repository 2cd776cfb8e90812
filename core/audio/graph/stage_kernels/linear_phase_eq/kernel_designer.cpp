#include "core/audio/graph/stage_kernels/linear_phase_eq/kernel_designer.h"

#include "core/audio/graph/stage_kernels/graph_stage_constants.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/gridded_amplitude.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/zero_phase_amplitude.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr std::size_t kOversamplingFactors[] = {4, 1};
constexpr std::size_t kCheckOversampling = 4;

bool withinLimit(double errorDb) noexcept
{
    return errorDb <= kLinearEqErrorLimitDb;
}

// 2π·k/M with k/M exact (M is a power of two), so that the same angle comes out of every grid
// that holds it.
double gridAngle(std::size_t k, std::size_t gridSize) noexcept
{
    return 2.0 * std::numbers::pi * (static_cast<double>(k) / static_cast<double>(gridSize));
}

} // namespace

std::vector<KernelCandidate> kernelCandidates()
{
    std::vector<KernelCandidate> candidates;
    for (std::size_t taps = kLinearEqFirstTaps; taps <= kLinearEqLargestTaps; taps = 2 * taps - 1) {
        for (const std::size_t oversampling : kOversamplingFactors)
            candidates.push_back({taps, oversampling * (taps - 1)});
    }
    return candidates;
}

KernelDesigner::KernelDesigner(const session::VoiceChainSettings &settings, std::int32_t sampleRate)
    : cascade_(equaliserCascade(settings, sampleRate))
{
    const std::vector<double> grid = equaliserTestGrid(settings, sampleRate);
    gridAngles_.reserve(grid.size());
    gridTargets_.reserve(grid.size());
    for (const double hz : grid) {
        const double angle = 2.0 * std::numbers::pi * hz / sampleRate;
        gridAngles_.push_back(angle);
        gridTargets_.push_back(iirMagnitude(cascade_.sections, angle));
    }
    // Batches never mix the two sides of π/2, which the recurrence treats apart.
    const auto upper = std::partition_point(gridAngles_.begin(), gridAngles_.end(),
                                            [](double angle) { return angle <= 0.5 * std::numbers::pi; });
    const std::size_t ends[] = {static_cast<std::size_t>(upper - gridAngles_.begin()), gridAngles_.size()};
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        for (; start < end; start += kZeroPhaseBatch)
            batches_.push_back({start, std::min(kZeroPhaseBatch, end - start)});
        start = end;
    }
}

LinearPhaseEqResult KernelDesigner::design()
{
    if (cascade_.sections.empty()) {
        // A flat response: the unit impulse of the shortest length.
        kernel_.assign(kLinearEqFirstTaps, 0.0);
        kernel_[kLinearEqFirstTaps / 2] = 1.0;
        verifiedErrorDb_ = 0.0;
        return LinearPhaseEqDesigned;
    }
    // Room for the longest candidate, taken from the system only as far as it is used.
    const std::size_t largestGrid = kCheckOversampling * (kLinearEqLargestTaps - 1);
    magnitudes_.reserve(largestGrid / 2 + 1);
    transform_.reserve(largestGrid);
    // Each longer kernel then reuses the pages of the shorter ones before it.
    kernel_.reserve(kLinearEqLargestTaps);
    for (const KernelCandidate &candidate : kernelCandidates()) {
        if (tableGrid_ != kCheckOversampling * (candidate.taps - 1))
            extendTables(kCheckOversampling * (candidate.taps - 1));
        buildKernel(candidate.taps, candidate.fftSize);
        const double gridError = testGridError();
        if (!withinLimit(gridError))
            continue;
        const double fftError = fftGridError();
        if (!withinLimit(fftError))
            continue;
        verifiedErrorDb_ = std::max(gridError, fftError);
        // The stage reports the kernel's capacity as memory it holds.
        kernel_.shrink_to_fit();
        return LinearPhaseEqDesigned;
    }
    kernel_.clear();
    return LinearPhaseEqAccuracyUnreachable;
}

void KernelDesigner::extendTables(std::size_t gridSize)
{
    const std::size_t half = gridSize / 2;
    const bool doubled = tableGrid_ != 0 && gridSize == 2 * tableGrid_;
    magnitudes_.resize(half + 1);
    if (doubled) {
        // Every known angle moves to twice its index (from the top, so nothing is overwritten early).
        for (std::size_t k = tableGrid_ / 2; k > 0; --k)
            magnitudes_[2 * k] = magnitudes_[k];
    }
    for (std::size_t k = 0; k <= half; ++k) {
        if (!doubled || k % 2 == 1)
            magnitudes_[k] = iirMagnitude(cascade_.sections, gridAngle(k, gridSize));
    }
    tableGrid_ = gridSize;

    notchIndexes_.clear();
    for (const double notch : cascade_.notchAngles) {
        std::size_t k = static_cast<std::size_t>(notch / (2.0 * std::numbers::pi) * static_cast<double>(gridSize));
        while (k > 0 && gridAngle(k - 1, gridSize) > notch)
            --k;
        while (gridAngle(k, gridSize) <= notch)
            ++k;
        notchIndexes_.push_back(k);
    }
    transform_.prepare(gridSize);
}

double KernelDesigner::signedAmplitude(std::size_t k) const noexcept
{
    std::size_t notchesBelow = 0;
    for (const std::size_t first : notchIndexes_)
        notchesBelow += k >= first ? 1 : 0;
    return notchesBelow % 2 == 0 ? magnitudes_[k] : -magnitudes_[k];
}

void KernelDesigner::buildKernel(std::size_t taps, std::size_t size)
{
    const std::size_t stride = tableGrid_ / size;
    const std::size_t centre = (taps - 1) / 2;
    const double scale = static_cast<double>(size);
    kernel_.assign(taps, 0.0);
    // The response is real and even, h[k] = h[size - k]: tap c ± k = h[k] / size.
    transform_.run(
        size, [&](std::size_t k) { return signedAmplitude(k * stride); }, centre + 1,
        [&](std::size_t n, double response) {
            kernel_[centre - n] = response / scale;
            kernel_[centre + n] = response / scale;
            return true;
        });
    if (size == taps - 1) {
        // Without oversampling both end taps share the middle sample of the period.
        kernel_.front() *= 0.5;
        kernel_.back() *= 0.5;
    }
}

double KernelDesigner::batchError(const Batch &batch) const
{
    double amplitudes[kZeroPhaseBatch];
    zeroPhaseAmplitudes(kernel_.data(), kernel_.size(), gridAngles_.data() + batch.start, batch.count, amplitudes);
    double largest = 0.0;
    for (std::size_t i = 0; i < batch.count; ++i) {
        const double error = responseErrorDb(amplitudes[i], gridTargets_[batch.start + i]);
        if (!withinLimit(error))
            return error;
        largest = std::max(largest, error);
    }
    return largest;
}

double KernelDesigner::testGridError()
{
    // The batch that failed last, summed over the kernel: a failing length mostly fails there again
    // and is then refused without a transform.
    const double probe = batchError(batches_[failedBatch_]);
    if (!withinLimit(probe))
        return probe;
    double largest = probe;
    GriddedAmplitude::run(transform_, kernel_.data(), kernel_.size(), gridAngles_.data(), gridAngles_.size(),
                          [&](std::size_t point, double amplitude) {
                              const double error = responseErrorDb(amplitude, gridTargets_[point]);
                              if (!withinLimit(error)) {
                                  largest = error;
                                  failedBatch_ = batchHolding(point);
                                  return false;
                              }
                              largest = std::max(largest, error);
                              return true;
                          });
    return largest;
}

std::size_t KernelDesigner::batchHolding(std::size_t point) const noexcept
{
    const auto after = std::upper_bound(batches_.begin(), batches_.end(), point,
                                        [](std::size_t index, const Batch &batch) { return index < batch.start; });
    return static_cast<std::size_t>(after - batches_.begin()) - 1;
}

double KernelDesigner::fftGridError()
{
    // The kernel rounded to single precision as the convolver runs it, zero-padded to M points: it is
    // symmetric about tap c, so its spectrum's magnitude is that of the even sequence e[k] = tap c - k.
    const std::size_t centre = kernel_.size() / 2;
    double largest = 0.0;
    transform_.run(
        tableGrid_,
        [&](std::size_t k) { return k <= centre ? static_cast<double>(static_cast<float>(kernel_[centre - k])) : 0.0; },
        tableGrid_ / 2 + 1,
        [&](std::size_t n, double amplitude) {
            const double error = responseErrorDb(amplitude, magnitudes_[n]);
            largest = withinLimit(error) ? std::max(largest, error) : error;
            return withinLimit(error);
        });
    return largest;
}

} // namespace zolv::audio
