/*
 * Computes a real FFT of even length N with bins at k + ½, and its inverse, through a complex plan
 * over N/2 points. Forward, sample pairs times twists fill the core's time side, the plan carries
 * them to the frequency side, and a split yields N/2 bins; the inverse joins the bins, runs the
 * inverse plan and unpacks with conjugate twists. Either runs whole or step by step in rising
 * order. Both directions share the core's buffers, so one transform must finish before another
 * starts on the same object. resize comes first: it sizes those buffers and builds the twists.
 */
#include "core/audio/spectral/fft/real_planned_fft.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/eight_lanes.h"
#include "core/audio/spectral/fft/fft_tables.h"
#include "core/audio/spectral/fft/order3_real_passes.h"

#include <algorithm>
#include <numbers>

namespace zolv::audio {

namespace {

constexpr std::size_t kFastLengthSearchFloor = 16;
constexpr std::size_t kFastLengthMaxMultiple = 8;
// Shifts the core's post-processing twiddles by half a bin. It belongs with the twists of resize
// and the mirror half() - 1 of the splits: bin k pairs with N/2 - 1 - k, so no DC or Nyquist bin
// needs separate handling.
constexpr double kHalfBin = 0.5;

} // namespace

void RealPlannedFft::resize(std::size_t length)
{
    m_core.resize(length, kHalfBin);
    m_twistReal.resize(length / 2);
    m_twistImaginary.resize(length / 2);
    // For sample n = 2m, exp(-2πi·2m(k + ½)/N) is the N/2-point kernel exp(-2πi·mk/(N/2)) times
    // exp(-2πi·m/N). That second factor is the twist, which lets an ordinary complex plan produce
    // half-bin frequencies. With N = 8 the angles are 0, -45, -90 and -135 degrees.
    for (std::size_t m = 0; m < m_twistReal.size(); ++m) {
        const UnitPhasor phasor = unitPhasor(-2.0 * std::numbers::pi * double(m) / double(length));
        m_twistReal[m] = phasor.real;
        m_twistImaginary[m] = phasor.imaginary;
    }
}

namespace {

// The signal's pairs times the twists into the packed time side, for m = begin … end - 1.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void packRun(std::size_t begin, std::size_t end, const float *__restrict signal, const float *__restrict twistReal,
             const float *__restrict twistImaginary, float *__restrict real, float *__restrict imaginary)
{
    // With N = 8 and m = 2 the twist is -i, so the pair (3, 5) becomes (3 + 5i)·(-i) = 5 - 3i.
    for (std::size_t m = begin; m < end; ++m) {
        const ComplexFloat packed = multiply({signal[2 * m], signal[2 * m + 1]}, ComplexFloat{twistReal[m], twistImaginary[m]});
        real[m] = packed.real();
        imaginary[m] = packed.imag();
    }
}

// The time side times the conjugate twists back into the signal's pairs, for m = begin … end - 1.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void unpackRun(std::size_t begin, std::size_t end, const float *__restrict real, const float *__restrict imaginary,
               const float *__restrict twistReal, const float *__restrict twistImaginary, float *__restrict signal)
{
    // Undoes packRun's rotation without scaling: for N = 8 and m = 2, (5 - 3i)·i gives back the
    // pair (3, 5).
    for (std::size_t m = begin; m < end; ++m) {
        const ComplexFloat value = multiplyConjugate({real[m], imaginary[m]}, ComplexFloat{twistReal[m], twistImaginary[m]});
        signal[2 * m] = value.real();
        signal[2 * m + 1] = value.imag();
    }
}

#if ZOLV_TARGET_VERSIONS
// Chosen at run time on processors below x86-64-v3. Both versions share one signature, so a change
// to the parameters has to be made in each.
__attribute__((target("default"))) void packPairs(std::size_t count, const float *signal, const float *twistReal,
                                                  const float *twistImaginary, float *real, float *imaginary)
{
    packRun(0, count, signal, twistReal, twistImaginary, real, imaginary);
}

__attribute__((target("default"))) void unpackPairs(std::size_t count, const float *real, const float *imaginary,
                                                    const float *twistReal, const float *twistImaginary,
                                                    float *signal)
{
    unpackRun(0, count, real, imaginary, twistReal, twistImaginary, signal);
}

using lanes::EightFloats;

// packRun eight pairs at a time: pairs m, m + 1, m + 4 and m + 5 in one register and the other four in
// another, so that one shuffle within halves parts the real and the imaginary values in order. The
// multiply's operations in the same order.
__attribute__((target("arch=x86-64-v3"))) void packPairs(std::size_t count, const float *signal,
                                                         const float *twistReal, const float *twistImaginary,
                                                         float *real, float *imaginary)
{
    std::size_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const float *pairs = signal + 2 * m;
        const EightFloats first = lanes::loadHalves(pairs, pairs + 8);
        const EightFloats second = lanes::loadHalves(pairs + 4, pairs + 12);
        // Indices 0 to 7 pick from first, 8 to 15 from second; 0, 2, 8, 10 are the real parts of
        // pairs m to m + 3, and 4, 6, 12, 14 those of m + 4 to m + 7.
        const EightFloats re = __builtin_shufflevector(first, second, 0, 2, 8, 10, 4, 6, 12, 14);
        const EightFloats im = __builtin_shufflevector(first, second, 1, 3, 9, 11, 5, 7, 13, 15);
        const EightFloats wRe = lanes::load(twistReal + m);
        const EightFloats wIm = lanes::load(twistImaginary + m);
        lanes::store(real + m, re * wRe - im * wIm);
        lanes::store(imaginary + m, re * wIm + im * wRe);
    }
    // Takes the positions left over: for count = 12 the loop covers 0 to 7 and this 8 to 11; below
    // 8 it does all the work.
    packRun(m, count, signal, twistReal, twistImaginary, real, imaginary);
}

// unpackRun eight pairs at a time, interleaved by shuffles within halves and stored half by half.
__attribute__((target("arch=x86-64-v3"))) void unpackPairs(std::size_t count, const float *real,
                                                           const float *imaginary, const float *twistReal,
                                                           const float *twistImaginary, float *signal)
{
    std::size_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const EightFloats re = lanes::load(real + m);
        const EightFloats im = lanes::load(imaginary + m);
        const EightFloats wRe = lanes::load(twistReal + m);
        const EightFloats wIm = lanes::load(twistImaginary + m);
        const EightFloats valueRe = re * wRe + im * wIm;
        const EightFloats valueIm = im * wRe - re * wIm;
        // Pairs m, m + 1, m + 4, m + 5, then m + 2, m + 3, m + 6, m + 7.
        const EightFloats low = __builtin_shufflevector(valueRe, valueIm, 0, 8, 1, 9, 4, 12, 5, 13);
        const EightFloats high = __builtin_shufflevector(valueRe, valueIm, 2, 10, 3, 11, 6, 14, 7, 15);
        float *pairs = signal + 2 * m;
        lanes::storeHalves(pairs, pairs + 8, low);
        lanes::storeHalves(pairs + 4, pairs + 12, high);
    }
    unpackRun(m, count, real, imaginary, twistReal, twistImaginary, signal);
}
#else
void packPairs(std::size_t count, const float *signal, const float *twistReal, const float *twistImaginary,
               float *real, float *imaginary)
{
    packRun(0, count, signal, twistReal, twistImaginary, real, imaginary);
}

void unpackPairs(std::size_t count, const float *real, const float *imaginary, const float *twistReal,
                 const float *twistImaginary, float *signal)
{
    unpackRun(0, count, real, imaginary, twistReal, twistImaginary, signal);
}
#endif

} // namespace

void RealPlannedFft::pack(const float *signal)
{
    const SplitComplex time = m_core.time();
    packPairs(m_core.half(), signal, m_twistReal.data(), m_twistImaginary.data(), time.real, time.imaginary);
}

void RealPlannedFft::unpack(float *signal)
{
    const SplitComplex time = m_core.time();
    // In this case inversePlanStep has skipped the plan's last step, so the order-3 butterflies
    // are still due and run here together with the untwisting. Both places must test the same
    // condition, or the butterflies would be dropped or applied twice.
    if (m_core.fusesOrder3()) {
        const PlannedFft &plan = m_core.complexPlan();
        const Order3Tables tables{plan.inner(), plan.outerTwiddleReal(), plan.outerTwiddleImaginary(),
                                  m_twistReal.data(), m_twistImaginary.data()};
        inverseButterflies3Unpacked(tables, time.real, time.imaginary, signal);
        return;
    }
    unpackPairs(m_core.half(), time.real, time.imaginary, m_twistReal.data(), m_twistImaginary.data(), signal);
}

// The signal is read at step 0 only and the spectrum written at the last step only; the steps
// between touch just the core's buffers.
void RealPlannedFft::forwardStep(std::size_t step, const float *signal, ComplexFloat *spectrum)
{
    if (step == 0)
        pack(signal);
    else if (step <= m_core.planSteps())
        m_core.forwardPlanStep(step - 1);
    else
        m_core.splitSpectrum(spectrum, 0, m_core.half() - 1);
}

// Step 0 uses the time side as a work area for the bins, so it destroys any packed signal held
// there. With a fused order-3 plan the last plan step does nothing, yet still counts as a step.
void RealPlannedFft::inverseStep(std::size_t step, const ComplexFloat *spectrum, float *signal)
{
    if (step == 0)
        m_core.joinSpectrum(spectrum);
    else if (step <= m_core.planSteps())
        m_core.inversePlanStep(step - 1);
    else
        unpack(signal);
}

void RealPlannedFft::forward(const float *signal, ComplexFloat *spectrum)
{
    for (std::size_t step = 0; step < stepCount(); ++step)
        forwardStep(step, signal, spectrum);
}

void RealPlannedFft::inverse(const ComplexFloat *spectrum, float *signal)
{
    for (std::size_t step = 0; step < stepCount(); ++step)
        inverseStep(step, spectrum, signal);
}

void RealPlannedFft::forward(const float *signal, float *real, float *imaginary)
{
    pack(signal);
    const bool fused = m_core.splitsAfterButterflies3();
    // When fused, the loop stops one step short, as the split below includes the last butterflies:
    // 5 plan steps run as 0 to 3. Adding on the left avoids an unsigned wrap at zero.
    for (std::size_t step = 0; step + (fused ? 1 : 0) < m_core.planSteps(); ++step)
        m_core.forwardPlanStep(step);
    if (fused)
        m_core.splitSpectrumAfterButterflies3(real, imaginary);
    else
        m_core.splitSpectrum(real, imaginary, 0, m_core.half() - 1);
}

// The join omits the factor ½, so the plan receives twice the Z that the forward split started
// from; nothing here scales the signal back.
void RealPlannedFft::inverse(const float *real, const float *imaginary, float *signal)
{
    m_core.joinSpectrum(real, imaginary);
    for (std::size_t step = 0; step < m_core.planSteps(); ++step)
        m_core.inversePlanStep(step);
    unpack(signal);
}

// Returns a length of at least the request, made of a power of two times 1 to 6 or 8, hence with
// no prime factor above 5.
std::size_t RealPlannedFft::fastLength(std::size_t request)
{
    if (request == 0)
        return 0;
    std::size_t power = 1;
    while (power < std::min(request, kFastLengthSearchFloor))
        power *= 2;
    // Past 128 the power doubles until eight of them cover the request: for 600 it goes from 16 to
    // 128, since 8·64 = 512 is too short.
    while (kFastLengthMaxMultiple * power < request)
        power *= 2;
    // Rounds up, so 600 gives 5 and a length of 640. A multiple of 7 moves on to 8: a request of
    // 100 has power 16 and becomes 128, not 112.
    std::size_t multiple = (request + power - 1) / power;
    if (multiple == 7)
        multiple = 8;
    return multiple * power;
}

} // namespace zolv::audio
