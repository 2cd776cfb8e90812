/*
 * Searches for the shortest linear-phase FIR kernel whose response matches an equaliser's IIR
 * cascade within the error limit. For each candidate length it tabulates the cascade's signed
 * amplitude on a dense grid, turns that into taps with an inverse FFT, and checks the result first
 * at the test frequencies and then on the whole dense grid. The tables, the FFT plan and the
 * transform buffers are shared by these steps, so the tables must be extended before a kernel is
 * built or checked.
 */
#include "core/audio/graph_stages/linear_phase_eq/kernel_designer.h"

#include "core/audio/graph_stages/graph_stage_constants.h"
#include "core/audio/graph_stages/linear_phase_eq/zero_phase_amplitude.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// Within one length the oversampled design is tried first, then the one whose FFT is just taps - 1
// points long.
constexpr std::size_t kOversamplingFactors[] = {4, 1};
constexpr std::size_t kCheckOversampling = 4;

bool withinLimit(double errorDb) noexcept
{
    // A NaN error compares false and so counts as over the limit.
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
    // Doubling and subtracting one doubles taps - 1 and keeps the length odd, with a true centre
    // tap: 4097 is followed by 8193.
    for (std::size_t taps = kLinearEqFirstTaps; taps <= kLinearEqLargestTaps; taps = 2 * taps - 1) {
        for (const std::size_t oversampling : kOversamplingFactors)
            candidates.push_back({taps, oversampling * (taps - 1)});
    }
    return candidates;
}

// Computes the cascade's target magnitude at each test frequency once, since the targets do not
// depend on the kernel length.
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
    // The binary search needs the test grid in ascending order. An angle of exactly π/2 falls in
    // the lower part.
    const auto upper = std::partition_point(gridAngles_.begin(), gridAngles_.end(),
                                            [](double angle) { return angle <= 0.5 * std::numbers::pi; });
    upperStart_ = static_cast<std::size_t>(upper - gridAngles_.begin());
}

// Returns on the first candidate that passes both checks, so lengths are tried from short to long.
// The reported error is the larger of the two checks' results.
LinearPhaseEqResult KernelDesigner::design()
{
    if (cascade_.sections.empty()) {
        // A flat response: the unit impulse of the shortest length.
        kernel_.assign(kLinearEqFirstTaps, 0.0);
        kernel_[kLinearEqFirstTaps / 2] = 1.0;
        verifiedErrorDb_ = 0.0;
        return LinearPhaseEqDesigned;
    }
    for (const KernelCandidate &candidate : kernelCandidates()) {
        // Both oversampling variants of a length use the same grid, so the tables are rebuilt only
        // when the length changes.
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
        return LinearPhaseEqDesigned;
    }
    // No rejected kernel is left behind for a caller to pick up.
    kernel_.clear();
    return LinearPhaseEqAccuracyUnreachable;
}

void KernelDesigner::extendTables(std::size_t gridSize)
{
    const std::size_t half = gridSize / 2;
    std::vector<double> magnitudes(half + 1);
    const bool doubled = tableGrid_ != 0 && gridSize == 2 * tableGrid_;
    for (std::size_t k = 0; k <= half; ++k) {
        // On a doubled grid every even point is an old one: point 6 of 2M is point 3 of M. Only
        // the odd points need the cascade evaluated.
        if (doubled && k % 2 == 0)
            magnitudes[k] = magnitudes_[k / 2];
        else
            magnitudes[k] = iirMagnitude(cascade_.sections, gridAngle(k, gridSize));
    }
    magnitudes_ = std::move(magnitudes);
    tableGrid_ = gridSize;

    // The zero-phase amplitude changes sign at every notch below the angle.
    signedAmplitudes_.resize(half + 1);
    std::size_t notchesBelow = 0;
    const std::vector<double> &notches = cascade_.notchAngles;
    for (std::size_t k = 0; k <= half; ++k) {
        const double angle = gridAngle(k, gridSize);
        // The single forward pass needs the notch angles in ascending order. Two notches at the
        // same angle are both counted, so their sign changes cancel.
        while (notchesBelow < notches.size() && notches[notchesBelow] < angle)
            ++notchesBelow;
        signedAmplitudes_[k] = notchesBelow % 2 == 0 ? magnitudes_[k] : -magnitudes_[k];
    }
    ensurePlan(gridSize);
}

void KernelDesigner::ensurePlan(std::size_t size)
{
    // Grows only; the smaller transforms of buildKernel run on the plan and buffers sized for the
    // whole table grid.
    if (plan_.size() < size)
        plan_.setSize(size);
    if (transformInput_.size() < size) {
        transformInput_.resize(size);
        transformOutput_.resize(size);
    }
}

// Samples the desired zero-phase amplitude on `size` points, inverts it, and keeps the `taps`
// samples around time zero, shifted so that zero lands on the centre tap.
void KernelDesigner::buildKernel(std::size_t taps, std::size_t size)
{
    const std::size_t half = size / 2;
    // For 4097 taps the table grid has 16384 points: a 16384-point design reads every entry, a
    // 4096-point one every fourth.
    const std::size_t stride = tableGrid_ / size;
    std::complex<double> *spectrum = transformInput_.data();
    spectrum[0] = signedAmplitudes_[0];
    spectrum[half] = signedAmplitudes_[half * stride];
    for (std::size_t k = 1; k < half; ++k) {
        spectrum[k] = signedAmplitudes_[k * stride];
        // Mirroring the real amplitudes makes the spectrum even, so its inverse is real and even
        // apart from rounding.
        spectrum[size - k] = spectrum[k];
    }
    fftRadix4Inverse(plan_, size, 1, spectrum, transformOutput_.data(), plan_.work.data());

    const std::complex<double> *response = transformOutput_.data();
    const std::size_t centre = (taps - 1) / 2;
    const double scale = static_cast<double>(size);
    kernel_.assign(taps, 0.0);
    kernel_[centre] = response[0].real() / scale;
    for (std::size_t k = 1; k <= centre; ++k) {
        // Averaging the two mirrored samples removes their rounding differences; the taps come out
        // exactly symmetric, which linear phase depends on. The division by size normalises the
        // inverse FFT.
        const double tap = (response[k].real() + response[size - k].real()) / (2.0 * scale);
        kernel_[centre - k] = tap;
        kernel_[centre + k] = tap;
    }
    // Here k = centre is size / 2, its own mirror, so the loop gave both ends the full sample.
    // Halving it keeps their sum right when the kernel wraps around the period.
    if (size == taps - 1) {
        // Without oversampling both end taps share the middle sample of the period.
        kernel_.front() = response[centre].real() / (2.0 * scale);
        kernel_.back() = kernel_.front();
    }
}

double KernelDesigner::testGridError() const
{
    double largest = 0.0;
    double amplitudes[kZeroPhaseBatch];
    // Batches never mix the two sides of π/2, which the recurrence treats apart.
    const std::size_t ends[] = {upperStart_, gridAngles_.size()};
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        for (; start < end; start += kZeroPhaseBatch) {
            const std::size_t count = std::min(kZeroPhaseBatch, end - start);
            zeroPhaseAmplitudes(kernel_.data(), kernel_.size(), gridAngles_.data() + start, count, amplitudes);
            for (std::size_t i = 0; i < count; ++i) {
                const double error = responseErrorDb(amplitudes[i], gridTargets_[start + i]);
                // Leaves at the first excess, so the result is the true maximum only when it lies
                // within the limit.
                if (!withinLimit(error))
                    return error;
                largest = std::max(largest, error);
            }
        }
        // The last batch may have stepped start past the end; without this, the first angles above
        // π/2 would go unchecked.
        start = end;
    }
    return largest;
}

double KernelDesigner::fftGridError()
{
    const std::size_t size = tableGrid_;
    std::complex<double> *samples = transformInput_.data();
    // The taps are rounded to single precision first, so this check includes the error that
    // rounding adds.
    for (std::size_t i = 0; i < kernel_.size(); ++i)
        samples[i] = static_cast<double>(static_cast<float>(kernel_[i]));
    std::fill(samples + kernel_.size(), samples + size, std::complex<double>{});
    fftRadix4(plan_, size, 1, samples, transformOutput_.data(), plan_.work.data());

    double largest = 0.0;
    for (std::size_t k = 0; k <= size / 2; ++k) {
        // The kernel starts at index 0 instead of being centred on it, which only turns the phase.
        // Magnitudes are therefore compared with the unsigned table.
        const std::complex<double> bin = transformOutput_[k];
        const double magnitude = std::sqrt(bin.real() * bin.real() + bin.imag() * bin.imag());
        const double error = responseErrorDb(magnitude, magnitudes_[k]);
        if (!withinLimit(error))
            return error;
        largest = std::max(largest, error);
    }
    return largest;
}

} // namespace zolv::audio
