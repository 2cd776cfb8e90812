/*
 * Computes a complex FFT by splitting the input into interleaved residues, transforming each with
 * a power-of-two kernel and combining the results with odd-order butterflies. resize chooses the
 * factors, fills the tables and writes the plan; runStep then carries out one plan entry per call.
 * Data moves from the input to the work arrays, from there through the inner transforms to the
 * output, and the remaining steps change the output in place. Steps must therefore run in
 * ascending order with the same output arrays. Both directions share the work arrays, so one
 * transform has to finish before another starts on the same object.
 */
#include "core/audio/spectral/fft/planned_fft.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/eight_lanes.h"
#include "core/audio/spectral/fft/fft_tables.h"
#include "core/audio/spectral/fft/order3_butterfly.h"

#include <numbers>

namespace zolv::audio {

namespace {

// Cosines and sines of one and two fifths of a turn are enough for order 5: the other two roots
// are the conjugates of these. The direction's sign is applied to the sines by butterflies5.
constexpr float kCos2PiOver5 = 0.309017f;
constexpr float kCos4PiOver5 = -0.809017f;
constexpr float kSin2PiOver5 = 0.95105654f;
constexpr float kSin4PiOver5 = 0.58778524f;

// Inverse steps conjugate every twiddle and twist.
float conjugateSign(FftDirection direction)
{
    return direction == FftDirection::Forward ? 1.0f : -1.0f;
}

// The order-3 and order-5 butterflies over the outer groups, which never overlap (so the compiler
// vectorises them without run-time checks). The order-3 ones take the twiddles of residues 1 and 2
// first, as applyTwiddles takes them: one pass over the outer groups instead of two.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void twiddledButterflies3Loop(std::size_t count, float sine, float sign, const float *__restrict tw1Re,
                              const float *__restrict tw1Im, const float *__restrict tw2Re,
                              const float *__restrict tw2Im, float *__restrict r0, float *__restrict i0,
                              float *__restrict r1, float *__restrict i1, float *__restrict r2, float *__restrict i2)
{
    for (std::size_t i = 0; i < count; ++i) {
        order3::Outputs<float> out;
        order3::twiddledButterfly(r0[i], i0[i], r1[i], i1[i], r2[i], i2[i], tw1Re[i], tw1Im[i], tw2Re[i], tw2Im[i],
                                  sign, sine, out);
        // The arrays hold both the inputs and the results, so the results pass through out and are
        // stored once the whole butterfly is done.
        r0[i] = out.re[0];
        i0[i] = out.im[0];
        r1[i] = out.re[1];
        i1[i] = out.im[1];
        r2[i] = out.re[2];
        i2[i] = out.im[2];
    }
}

// The inputs must already carry their outer twiddles. Terms 1 and 4, and likewise 2 and 3, have
// conjugate roots, so their sums need only cosines and their differences only sines.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void butterflies5Loop(std::size_t count, float sine1, float sine2, float *__restrict r0, float *__restrict i0,
                      float *__restrict r1, float *__restrict i1, float *__restrict r2, float *__restrict i2,
                      float *__restrict r3, float *__restrict i3, float *__restrict r4, float *__restrict i4)
{
    for (std::size_t i = 0; i < count; ++i) {
        const float sum14Re = r1[i] + r4[i];
        const float sum14Im = i1[i] + i4[i];
        const float sum23Re = r2[i] + r3[i];
        const float sum23Im = i2[i] + i3[i];
        const float diff14Re = r1[i] - r4[i];
        const float diff14Im = i1[i] - i4[i];
        const float diff23Re = r2[i] - r3[i];
        const float diff23Im = i2[i] - i3[i];
        // midA is the cosine part of bins 1 and 4, midB that of bins 2 and 3. In bin 2 the second
        // pair turns by 8π/5, whose cosine equals that of 2π/5, so the two constants change
        // places. Five inputs of 1 give midARe = 1 + 2·(0.309 - 0.809) = 0.
        const float midARe = r0[i] + kCos2PiOver5 * sum14Re + kCos4PiOver5 * sum23Re;
        const float midAIm = i0[i] + kCos2PiOver5 * sum14Im + kCos4PiOver5 * sum23Im;
        const float midBRe = r0[i] + kCos4PiOver5 * sum14Re + kCos2PiOver5 * sum23Re;
        const float midBIm = i0[i] + kCos4PiOver5 * sum14Im + kCos2PiOver5 * sum23Im;
        // -i·(sine1·diff14 + sine2·diff23) for bins 1 and 4, -i·(sine2·diff14 - sine1·diff23)
        // for bins 2 and 3.
        const float oddARe = sine1 * diff14Re + sine2 * diff23Re;
        const float oddAIm = sine1 * diff14Im + sine2 * diff23Im;
        // The minus sign comes from the same 8π/5 turn: its sine is the negative of the sine of
        // 2π/5.
        const float oddBRe = sine2 * diff14Re - sine1 * diff23Re;
        const float oddBIm = sine2 * diff14Im - sine1 * diff23Im;
        // Bin 0 is updated only now because the mid values above read the old r0 and i0.
        r0[i] += sum14Re + sum23Re;
        i0[i] += sum14Im + sum23Im;
        // Multiplying by -i turns (re, im) into (im, -re), so the real output takes the imaginary
        // odd part and the imaginary output the negated real one. Bins 4 and 3 take the opposite
        // signs.
        r1[i] = midARe + oddAIm;
        i1[i] = midAIm - oddARe;
        r4[i] = midARe - oddAIm;
        i4[i] = midAIm + oddARe;
        r2[i] = midBRe + oddBIm;
        i2[i] = midBIm - oddBRe;
        r3[i] = midBRe - oddBIm;
        i3[i] = midBIm + oddBRe;
    }
}

// Input position 3j + s to position s·inner + j, for j = begin … inner - 1.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void sortByResidue3Run(std::size_t begin, std::size_t inner, const float *__restrict input, float *__restrict output)
{
    float *__restrict residue1 = output + inner;
    float *__restrict residue2 = output + 2 * inner;
    // Starting at begin lets the vector version hand over whatever it has not sorted; begin = 0
    // sorts everything.
    for (std::size_t j = begin; j < inner; ++j) {
        output[j] = input[3 * j];
        residue1[j] = input[3 * j + 1];
        residue2[j] = input[3 * j + 2];
    }
}

#if ZOLV_TARGET_VERSIONS
// Where target versions are enabled, the processor decides which of the two sortByResidue3 bodies
// runs, so both must produce exactly the same arrangement.
__attribute__((target("default"))) void sortByResidue3(std::size_t inner, const float *input, float *output)
{
    sortByResidue3Run(0, inner, input, output);
}

using lanes::EightFloats;

// Eight positions of each residue at a time. The 24 inputs are read so that each half of the three
// registers holds twelve consecutive ones (the low halves the first twelve); within a half, two
// blends and one shuffle gather each residue, without crossing between halves.
__attribute__((target("arch=x86-64-v3"))) void sortByResidue3(std::size_t inner, const float *input,
                                                              float *output)
{
    std::size_t j = 0;
    // The bound also limits the reads: the last one is input[3j + 23], which is below 3·inner
    // while j + 8 ≤ inner.
    for (; j + 8 <= inner; j += 8) {
        const float *from = input + 3 * j;
        const EightFloats a0 = lanes::loadHalves(from, from + 12);
        const EightFloats a1 = lanes::loadHalves(from + 4, from + 16);
        const EightFloats a2 = lanes::loadHalves(from + 8, from + 20);
        // Per half, with a0 = x0 … x3, a1 = x4 … x7, a2 = x8 … x11: x0 x9 x6 x3, x4 x1 x10 x7, x8 x5 x2 x11.
        const EightFloats mixed0 = __builtin_shufflevector(
            __builtin_shufflevector(a0, a1, 0, 1, 10, 3, 4, 5, 14, 7), a2, 0, 9, 2, 3, 4, 13, 6, 7);
        const EightFloats mixed1 = __builtin_shufflevector(
            __builtin_shufflevector(a0, a1, 8, 1, 2, 11, 12, 5, 6, 15), a2, 0, 1, 10, 3, 4, 5, 14, 7);
        const EightFloats mixed2 = __builtin_shufflevector(
            __builtin_shufflevector(a0, a1, 0, 9, 2, 3, 4, 13, 6, 7), a2, 8, 1, 2, 11, 12, 5, 6, 15);
        // Each half is now put in ascending order: x0 x9 x6 x3 becomes x0 x3 x6 x9, which are
        // positions 0 … 3 of residue 0, and the high half gives x12 x15 x18 x21 for positions 4 …
        // 7.
        lanes::store(output + j, __builtin_shufflevector(mixed0, mixed0, 0, 3, 2, 1, 4, 7, 6, 5));
        lanes::store(output + inner + j, __builtin_shufflevector(mixed1, mixed1, 1, 0, 3, 2, 5, 4, 7, 6));
        lanes::store(output + 2 * inner + j, __builtin_shufflevector(mixed2, mixed2, 2, 1, 0, 3, 6, 5, 4, 7));
    }
    // As inner is a power of two, this has nothing left to do from inner = 8 upwards and does all
    // the work for 1, 2 and 4.
    sortByResidue3Run(j, inner, input, output);
}
#else
void sortByResidue3(std::size_t inner, const float *input, float *output)
{
    sortByResidue3Run(0, inner, input, output);
}
#endif

} // namespace

PlannedFft::PlannedFft(std::size_t length)
{
    resize(length);
}

// Rebuilds the factors, tables and plan for a new length, allocating everything the steps use
// later. A length of 0 leaves an empty plan, so length() and stepCount() are both 0.
void PlannedFft::resize(std::size_t length)
{
    m_plan.clear();
    m_orderTwistReal.clear();
    m_orderTwistImaginary.clear();
    m_orderScratchReal.clear();
    m_orderScratchImaginary.clear();
    m_inner = 0;
    m_outer = 0;
    // Zero must leave here: it stays even however often it is halved, so the loop below would not
    // end.
    if (length == 0)
        return;

    m_inner = 1;
    m_outer = length;
    // Moves every factor of two into inner, which leaves outer odd: 96 becomes 32 × 3, 20 becomes
    // 4 × 5 and 64 becomes 64 × 1.
    while (m_outer % 2 == 0) {
        m_inner *= 2;
        m_outer /= 2;
    }

    m_workReal.assign(length, 0.0f);
    m_workImaginary.assign(length, 0.0f);
    // Each direction has its own kernel because the kernel stores its twiddles with the
    // direction's sign. The outer tables below are stored once, for the forward direction, and get
    // their sign when used.
    m_forwardKernel.resize(m_inner);
    m_inverseKernel.resize(m_inner);

    // Residue 0 would have only twiddles of 1, so the table starts at residue 1; for outer = 1 it
    // is empty.
    m_outerTwiddleReal.assign(m_inner * (m_outer - 1), 0.0f);
    m_outerTwiddleImaginary.assign(m_inner * (m_outer - 1), 0.0f);
    for (std::size_t s = 1; s < m_outer; ++s) {
        for (std::size_t i = 0; i < m_inner; ++i) {
            // For length 12 (inner 4, outer 3), i = 1 and s = 2 give an angle of -2π·2/12, stored
            // at index 1 + 4 = 5.
            const UnitPhasor phasor =
                unitPhasor(-2.0 * std::numbers::pi * double(i * s) / double(length));
            m_outerTwiddleReal[i + (s - 1) * m_inner] = phasor.real;
            m_outerTwiddleImaginary[i + (s - 1) * m_inner] = phasor.imaginary;
        }
    }

    // A power of two, length 1 included, is a single kernel transform straight from input to
    // output, without the work arrays.
    if (m_outer == 1) {
        m_plan.push_back({StepKind::PassThrough, 0});
        return;
    }
    m_plan.push_back({StepKind::Interleave, 0});
    m_plan.push_back({StepKind::FirstInnerTransform, 0});
    // One entry per residue, its offset marking the start of that residue's block. Length 12 gets
    // five steps in all, with inner transforms at 0, 4 and 8; length 20 gets eight, as it also has
    // a twiddle step.
    for (std::size_t s = 1; s < m_outer; ++s)
        m_plan.push_back({StepKind::FurtherInnerTransform, s * m_inner});
    // Order 3 takes its twiddles in the butterflies' pass.
    if (m_outer != 3)
        m_plan.push_back({StepKind::Twiddle, 0});
    m_plan.push_back({StepKind::FinalButterflies, 0});

    // Outer order 1 has already returned, so these tables serve orders from 7 upwards, the ones
    // that butterfliesAnyOrder handles.
    if (m_outer != 3 && m_outer != 5) {
        m_orderTwistReal.assign(m_outer, 0.0f);
        m_orderTwistImaginary.assign(m_outer, 0.0f);
        m_orderScratchReal.assign(m_outer, 0.0f);
        m_orderScratchImaginary.assign(m_outer, 0.0f);
        for (std::size_t k = 0; k < m_outer; ++k) {
            const UnitPhasor phasor =
                unitPhasor(-2.0 * std::numbers::pi * double(k) / double(m_outer));
            m_orderTwistReal[k] = phasor.real;
            m_orderTwistImaginary[k] = phasor.imaginary;
        }
    }
}

void PlannedFft::forwardStep(std::size_t step, const float *inputReal, const float *inputImaginary,
                             float *outputReal, float *outputImaginary)
{
    runStep(FftDirection::Forward, step, {inputReal, inputImaginary},
            {outputReal, outputImaginary});
}

// Follows the same plan as the forward direction with conjugated factors and does not divide by
// the length: forward followed by inverse returns the signal multiplied by length().
void PlannedFft::inverseStep(std::size_t step, const float *inputReal, const float *inputImaginary,
                             float *outputReal, float *outputImaginary)
{
    runStep(FftDirection::Inverse, step, {inputReal, inputImaginary},
            {outputReal, outputImaginary});
}

// Carries out one plan entry. The step must be below stepCount(), as the index is not checked. The
// input is read only by PassThrough and Interleave; later steps depend on what earlier ones left
// in the work arrays and the output.
void PlannedFft::runStep(FftDirection direction, std::size_t step, ConstSplitComplex input,
                         SplitComplex output)
{
    const Step &planned = m_plan[step];
    const SplitComplex work{m_workReal.data(), m_workImaginary.data()};
    switch (planned.kind) {
    case StepKind::PassThrough:
        innerTransform(direction, input, output);
        break;
    case StepKind::Interleave:
        if (m_outer == 3) {
            sortByResidue3(m_inner, input.real, work.real);
            sortByResidue3(m_inner, input.imaginary, work.imaginary);
            break;
        }
        for (std::size_t s = 0; s < m_outer; ++s) {
            for (std::size_t j = 0; j < m_inner; ++j) {
                // With outer 5 and inner 4, input 7 = 1·5 + 2 is value 1 of residue 2 and goes to
                // position 2·4 + 1 = 9.
                work.real[s * m_inner + j] = input.real[j * m_outer + s];
                work.imaginary[s * m_inner + j] = input.imaginary[j * m_outer + s];
            }
        }
        break;
    // Both kinds run the same code; only the offset differs. Source and destination use the same
    // offset, so each residue keeps its block and the blocks do not affect each other.
    case StepKind::FirstInnerTransform:
    case StepKind::FurtherInnerTransform:
        innerTransform(direction, work.offset(planned.offset), output.offset(planned.offset));
        break;
    case StepKind::Twiddle:
        applyTwiddles(direction, output);
        break;
    case StepKind::FinalButterflies:
        if (m_outer == 3)
            butterflies3(direction, output);
        else if (m_outer == 5)
            butterflies5(direction, output);
        else
            butterfliesAnyOrder(direction, output);
        break;
    }
}

// Transforms one block of inner values. The kernel uses its own work arrays as scratch, so
// m_workReal and m_workImaginary still hold the residues that have not been transformed yet.
void PlannedFft::innerTransform(FftDirection direction, ConstSplitComplex input,
                                SplitComplex output)
{
    Radix4Kernel &kernel = direction == FftDirection::Forward ? m_forwardKernel : m_inverseKernel;
    kernel.transform(m_inner, 1, input, output, kernel.work());
}

// Multiplies each residue's block by its outer twiddles in place, leaving block 0 alone. Order 3
// must not come through here as well, or its twiddles would be applied twice; resize leaves the
// step out of its plan.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void PlannedFft::applyTwiddles(FftDirection direction, SplitComplex data) const
{
    const float sign = conjugateSign(direction);
    for (std::size_t s = 1; s < m_outer; ++s) {
        float *re = data.real + s * m_inner;
        float *im = data.imaginary + s * m_inner;
        const float *twRe = m_outerTwiddleReal.data() + (s - 1) * m_inner;
        const float *twIm = m_outerTwiddleImaginary.data() + (s - 1) * m_inner;
        for (std::size_t i = 0; i < m_inner; ++i) {
            const float wIm = sign * twIm[i];
            // Both parts are copied first, since re[i] is overwritten before the imaginary result
            // is computed from it.
            const float xRe = re[i];
            const float xIm = im[i];
            re[i] = xRe * twRe[i] - xIm * wIm;
            im[i] = xRe * wIm + xIm * twRe[i];
        }
    }
}

// The sign goes in twice: on its own to conjugate the outer twiddles, and within sine to conjugate
// the butterfly's roots.
void PlannedFft::butterflies3(FftDirection direction, SplitComplex data) const
{
    const float sign = conjugateSign(direction);
    const float sine = sign * order3::kSin2Pi3;
    const float *twRe = m_outerTwiddleReal.data();
    const float *twIm = m_outerTwiddleImaginary.data();
    twiddledButterflies3Loop(m_inner, sine, sign, twRe, twIm, twRe + m_inner, twIm + m_inner, data.real,
                             data.imaginary, data.real + m_inner, data.imaginary + m_inner, data.real + 2 * m_inner,
                             data.imaginary + 2 * m_inner);
}

// Conjugation changes only the sines, so the cosines in the loop serve both directions. The five
// blocks of inner values are passed as separate arrays.
void PlannedFft::butterflies5(FftDirection direction, SplitComplex data) const
{
    const float sign = conjugateSign(direction);
    float *re = data.real;
    float *im = data.imaginary;
    const std::size_t n = m_inner;
    butterflies5Loop(n, sign * kSin2PiOver5, sign * kSin4PiOver5, re, im, re + n, im + n, re + 2 * n, im + 2 * n,
                     re + 3 * n, im + 3 * n, re + 4 * n, im + 4 * n);
}

// Evaluates the order-outer transform as a direct sum for each position i. The work grows with
// inner·outer²: length 14 (2 × 7) takes 2·49 = 98 complex products, so large odd factors are slow.
void PlannedFft::butterfliesAnyOrder(FftDirection direction, SplitComplex data)
{
    const float sign = conjugateSign(direction);
    for (std::size_t i = 0; i < m_inner; ++i) {
        for (std::size_t k = 0; k < m_outer; ++k) {
            float sumRe = 0.0f;
            float sumIm = 0.0f;
            for (std::size_t s = 0; s < m_outer; ++s) {
                // The roots repeat after outer steps, so the product is reduced to a table index:
                // for outer 7, s = 3 and k = 5 give 15 mod 7 = 1.
                const std::size_t twist = (s * k) % m_outer;
                const float wRe = m_orderTwistReal[twist];
                const float wIm = sign * m_orderTwistImaginary[twist];
                const float xRe = data.real[i + s * m_inner];
                const float xIm = data.imaginary[i + s * m_inner];
                sumRe += xRe * wRe - xIm * wIm;
                sumIm += xRe * wIm + xIm * wRe;
            }
            // Results wait in the scratch arrays because every later k still reads all the
            // original values at this position; only after the last k are they copied over the
            // data.
            m_orderScratchReal[k] = sumRe;
            m_orderScratchImaginary[k] = sumIm;
        }
        for (std::size_t k = 0; k < m_outer; ++k) {
            data.real[i + k * m_inner] = m_orderScratchReal[k];
            data.imaginary[i + k * m_inner] = m_orderScratchImaginary[k];
        }
    }
}

} // namespace zolv::audio
