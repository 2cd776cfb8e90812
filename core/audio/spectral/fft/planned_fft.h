#pragma once

#include "core/audio/spectral/fft/radix4_kernel.h"

#include <cstddef>
#include <vector>

namespace zolv::audio {

// Unnormalised complex FFT of length M = inner × outer (inner a power of two, outer odd), run as
// an ordered plan of steps: interleave by the outer order, one inner radix-4 transform per
// residue, twiddle, and butterflies of the outer order (written out for 3 and 5, a direct sum for
// any other odd order; order 3 twiddles within its butterflies, without a step of its own). Running every step in order computes the whole transform; the steps
// allocate nothing. Thread: owned by one processor and used on the thread that runs it.
class PlannedFft {
public:
    enum class StepKind {
        PassThrough,
        Interleave,
        FirstInnerTransform,
        FurtherInnerTransform,
        Twiddle,
        FinalButterflies,
    };

    struct Step {
        StepKind kind;
        std::size_t offset;
    };

    explicit PlannedFft(std::size_t length = 0);

    void resize(std::size_t length);

    std::size_t length() const { return m_inner * m_outer; }
    std::size_t inner() const { return m_inner; }
    std::size_t outer() const { return m_outer; }
    std::size_t stepCount() const { return m_plan.size(); }
    const std::vector<Step> &plan() const { return m_plan; }
    // The outer twiddles, entry i + (s - 1)·inner = exp(-2πi·i·s/M), for passes fused with the
    // final butterflies.
    const float *outerTwiddleReal() const { return m_outerTwiddleReal.data(); }
    const float *outerTwiddleImaginary() const { return m_outerTwiddleImaginary.data(); }

    // Input and output hold length() values each and must be distinct from the work arrays;
    // X[k] = Σ x[n]·exp(∓2πi·k·n/M).
    void forwardStep(std::size_t step, const float *inputReal, const float *inputImaginary,
                     float *outputReal, float *outputImaginary);
    void inverseStep(std::size_t step, const float *inputReal, const float *inputImaginary,
                     float *outputReal, float *outputImaginary);

private:
    void runStep(FftDirection direction, std::size_t step, ConstSplitComplex input,
                 SplitComplex output);
    void innerTransform(FftDirection direction, ConstSplitComplex input, SplitComplex output);
    void applyTwiddles(FftDirection direction, SplitComplex data) const;
    void butterflies3(FftDirection direction, SplitComplex data) const;
    void butterflies5(FftDirection direction, SplitComplex data) const;
    void butterfliesAnyOrder(FftDirection direction, SplitComplex data);

    std::size_t m_inner = 0;
    std::size_t m_outer = 0;
    Radix4Kernel m_forwardKernel{FftDirection::Forward};
    Radix4Kernel m_inverseKernel{FftDirection::Inverse};
    std::vector<float> m_workReal;
    std::vector<float> m_workImaginary;
    // Entry i + (s - 1)·inner, 1 ≤ s < outer.
    std::vector<float> m_outerTwiddleReal;
    std::vector<float> m_outerTwiddleImaginary;
    // Only for an outer order other than 1, 3 or 5: exp(-2πi·k/outer) and a scratch of outer values.
    std::vector<float> m_orderTwistReal;
    std::vector<float> m_orderTwistImaginary;
    std::vector<float> m_orderScratchReal;
    std::vector<float> m_orderScratchImaginary;
    std::vector<Step> m_plan;
};

} // namespace zolv::audio
