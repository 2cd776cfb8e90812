/*
 * Filters a stereo stream through one symmetric FIR kernel, split between a head convolver and,
 * for long kernels, a tail convolver whose output passes a short delay ring. A stage comes into
 * being only once the band check, the design and the convolvers' allocations have succeeded, so
 * the per-frame path has no failure to report. Head and tail step in lockstep, one frame at a
 * time. A takeover swaps history between two stages of equal kernel length and arms a fade, which
 * waits until each convolver delivers both kernels' outputs.
 */
#include "core/audio/graph/stage_kernels/linear_phase_eq/linear_phase_eq.h"

#include "core/audio/graph/stage_kernels/linear_phase_eq/kernel_designer.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/zero_phase_amplitude.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <new>
#include <utility>

namespace zolv::audio {

namespace {

enum TailRing { CurrentLeft = 0, PreviousLeft = 1, CurrentRight = 2, PreviousRight = 3 };

std::size_t headTaps(std::size_t taps) noexcept
{
    return taps >= kLinearEqTailFromTaps ? kLinearEqHeadTapsWithTail : taps;
}

// A NaN or infinity let through would spread over a whole block in the forward transform and come
// back with every partition that meets that block.
double inputSample(float sample) noexcept
{
    return std::isfinite(sample) ? sample : 0.0;
}

float outputSample(double sample) noexcept
{
    // The range test must precede the cast: converting a double beyond float's range is undefined
    // behaviour. An output of 1e39 becomes 0.
    if (!std::isfinite(sample) || std::fabs(sample) > std::numeric_limits<float>::max())
        return 0.0f;
    return static_cast<float>(sample);
}

} // namespace

std::unique_ptr<LinearPhaseEq> LinearPhaseEq::design(const session::VoiceChainSettings &settings,
                                                     std::int32_t sampleRate, std::int32_t *result)
{
    const auto finish = [result](LinearPhaseEqResult code) {
        if (result != nullptr)
            *result = code;
    };
    const LinearPhaseEqResult check = checkEqualiserBands(settings, sampleRate);
    if (check != LinearPhaseEqDesigned) {
        finish(check);
        return nullptr;
    }
    try {
        KernelDesigner designer(settings, sampleRate);
        const LinearPhaseEqResult outcome = designer.design();
        if (outcome != LinearPhaseEqDesigned) {
            finish(outcome);
            return nullptr;
        }
        std::unique_ptr<LinearPhaseEq> equaliser(
            new LinearPhaseEq(settings, sampleRate, std::move(designer.kernel()),
                              static_cast<float>(designer.verifiedErrorDb())));
        finish(LinearPhaseEqDesigned);
        return equaliser;
    } catch (const std::bad_alloc &) {
        finish(LinearPhaseEqOutOfMemory);
        return nullptr;
    }
}

// Relies on the member order: kernel_ is declared before head_, so the moved-in taps are in place
// when the head transforms them.
LinearPhaseEq::LinearPhaseEq(const session::VoiceChainSettings &settings, std::int32_t sampleRate,
                             platform::host::LargeVector<double> &&kernel, float verifiedErrorDb)
    : settings_(settings)
    , sampleRate_(sampleRate)
    , verifiedErrorDb_(verifiedErrorDb)
    , kernel_(std::move(kernel))
    , head_(kernel_.data(), headTaps(kernel_.size()), kLinearEqHeadBlock, 0)
    , crossfadeLength_(std::max(1, static_cast<std::int32_t>(std::ceil(sampleRate * kLinearEqCrossfadeSeconds))))
{
    if (kernel_.size() >= kLinearEqTailFromTaps) {
        // Tail output arrives 2048 + 256 frames late (its block, then the ring), head output 256.
        // The two therefore line up only if the tail's first tap has index 2048, the tail's block
        // length.
        const std::size_t first = kLinearEqHeadTapsWithTail;
        tail_.emplace(kernel_.data() + first, kernel_.size() - first, kLinearEqTailBlock,
                      static_cast<std::int32_t>(kLinearEqHeadBlock));
    }
}

void LinearPhaseEq::processFrame(float *left, float *right) noexcept
{
    if (head_.handedOver()) {
        *left = 0.0f;
        *right = 0.0f;
        return;
    }
    const double input[2] = {inputSample(*left), inputSample(*right)};
    const bool pending = crossfadeCountdown_ > 0;
    double current[2];
    double previous[2];
    head_.step(input, pending, current, previous);
    if (tail_)
        addTail(input, pending, current, previous);

    double output[2] = {current[0], current[1]};
    if (pending) {
        // With a length of 384, the first fading frame has countdown 384 and weight 1/384, the
        // last has countdown 1 and weight 1. Until the fade runs the weight is 0, so the old
        // kernel is heard alone.
        const double fade = crossfadeRunning_
            ? static_cast<double>(crossfadeLength_ - crossfadeCountdown_ + 1) / crossfadeLength_
            : 0.0;
        for (int channel = 0; channel < 2; ++channel)
            output[channel] = previous[channel] + fade * (current[channel] - previous[channel]);
    }
    *left = outputSample(output[0]);
    *right = outputSample(output[1]);
    const double written[2] = {*left, *right};
    record(input, written);
    advanceCrossfade();
}

// The position must be read before step, which advances it. As 2048 is a multiple of 256, the slot
// goes from 255 to 0 without a jump when the tail's block wraps.
void LinearPhaseEq::addTail(const double *input, bool crossfadePending, double *current, double *previous) noexcept
{
    // The ring slot written 256 frames ago is read, then overwritten with this frame's output.
    const std::size_t slot = tail_->position() % kLinearEqHeadBlock;
    double tailCurrent[2];
    double tailPrevious[2];
    tail_->step(input, crossfadePending, tailCurrent, tailPrevious);
    const int currentRing[2] = {CurrentLeft, CurrentRight};
    const int previousRing[2] = {PreviousLeft, PreviousRight};
    for (int channel = 0; channel < 2; ++channel) {
        double &delayedCurrent = tailRings_[currentRing[channel]][slot];
        double &delayedPrevious = tailRings_[previousRing[channel]][slot];
        current[channel] += delayedCurrent;
        previous[channel] += delayedPrevious;
        delayedCurrent = tailCurrent[channel];
        delayedPrevious = tailPrevious[channel];
    }
}

void LinearPhaseEq::advanceCrossfade() noexcept
{
    if (crossfadeCountdown_ <= 0)
        return;
    if (crossfadeRunning_) {
        if (--crossfadeCountdown_ == 0)
            crossfadeRunning_ = false;
        return;
    }
    // The fade starts once both kernels' outputs reach the output, from the head and the tail.
    crossfadeRunning_ = head_.crossfadeReady() && (!tail_ || tail_->crossfadeReady());
}

void LinearPhaseEq::record(const double *input, const double *output) noexcept
{
    LinearPhaseEqStatistics &s = statistics_;
    s.inputPeakL = std::max(s.inputPeakL, static_cast<float>(std::fabs(input[0])));
    s.inputPeakR = std::max(s.inputPeakR, static_cast<float>(std::fabs(input[1])));
    s.outputPeakL = std::max(s.outputPeakL, static_cast<float>(std::fabs(output[0])));
    s.outputPeakR = std::max(s.outputPeakR, static_cast<float>(std::fabs(output[1])));
    s.inputSquaresL += input[0] * input[0];
    s.inputSquaresR += input[1] * input[1];
    s.outputSquaresL += output[0] * output[0];
    s.outputSquaresR += output[1] * output[1];
    ++s.frames;
}

// Keeps the kernel but abandons a pending crossfade: the cleared convolvers go on with the new
// kernel alone, so nothing is left to fade from.
void LinearPhaseEq::reset() noexcept
{
    head_.clear();
    if (tail_)
        tail_->clear();
    for (auto &ring : tailRings_)
        ring.fill(0.0);
    crossfadeCountdown_ = 0;
    crossfadeRunning_ = false;
    statistics_ = {};
}

void LinearPhaseEq::resetStatistics() noexcept
{
    statistics_ = {};
}

bool LinearPhaseEq::takeOver(LinearPhaseEq &incoming, LinearPhaseEq &running) noexcept
{
    // Equal taps mean equal partition counts, so the swapped histories fit and running.tail_
    // exists whenever incoming.tail_ does. A pending fade is refused because a convolver holds one
    // previous kernel only. Every test precedes the first swap, so a refusal leaves both stages
    // untouched.
    if (&incoming == &running || incoming.sampleRate_ != running.sampleRate_
        || incoming.kernel_.size() != running.kernel_.size() || incoming.crossfadeCountdown_ > 0
        || running.crossfadeCountdown_ > 0 || running.head_.handedOver())
        return false;
    incoming.head_.takeOver(running.head_);
    if (incoming.tail_) {
        incoming.tail_->takeOver(*running.tail_);
        std::swap(incoming.tailRings_, running.tailRings_);
        // The swapped ring still holds 256 frames of the old kernel's tail. Both tracks must start
        // from them, or the previous output would lack its tail until the ring has been refilled.
        incoming.tailRings_[PreviousLeft] = incoming.tailRings_[CurrentLeft];
        incoming.tailRings_[PreviousRight] = incoming.tailRings_[CurrentRight];
    }
    // The countdown stands still until advanceCrossfade finds the convolvers ready; with a tail
    // that takes up to 2 · 2048 + 256 = 4352 frames.
    incoming.crossfadeCountdown_ = incoming.crossfadeLength_;
    incoming.crossfadeRunning_ = false;
    return true;
}

std::int32_t LinearPhaseEq::latencyFrames() const noexcept
{
    return static_cast<std::int32_t>((kernel_.size() - 1) / 2 + kLinearEqHeadBlock);
}

std::int64_t LinearPhaseEq::tailFrames() const noexcept
{
    // Counted from the last input frame: the last of 2049 taps sounds 2048 + 256 = 2304 frames
    // later.
    return static_cast<std::int64_t>(kernel_.size() + kLinearEqHeadBlock - 1);
}

double LinearPhaseEq::responseDb(double frequencyHz) const noexcept
{
    if (!std::isfinite(frequencyHz) || frequencyHz < 0.0 || frequencyHz > 0.5 * sampleRate_)
        return std::numeric_limits<double>::quiet_NaN();
    const double angle = 2.0 * std::numbers::pi * frequencyHz / sampleRate_;
    const double amplitude = zeroPhaseAmplitude(kernel_.data(), kernel_.size(), angle);
    return 20.0 * std::log10(std::max(std::fabs(amplitude), kLinearEqMagnitudeFloor));
}

std::uint64_t LinearPhaseEq::stateBytes() const noexcept
{
    const auto levelBytes = [](const PartitionedConvolver &level) {
        return level.currentSpectraBytes() + level.previousSpectraBytes() + level.delayLineBytes();
    };
    // Capacities are what is really held. After a takeover the old kernel's spectra count too,
    // even once the fade has ended.
    std::uint64_t bytes = kLinearEqFixedBytes + kernel_.capacity() * sizeof(double) + levelBytes(head_);
    if (tail_)
        bytes += kLinearEqTailFixedBytes + levelBytes(*tail_);
    return bytes;
}

} // namespace zolv::audio
