#include "core/audio/spectral/fft/real_fft_core.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/eight_lanes.h"
#include "core/audio/spectral/fft/fft_tables.h"
#include "core/audio/spectral/fft/order3_real_passes.h"

#include <algorithm>
#include <numbers>

namespace zolv::audio {

void RealFftCore::resize(std::size_t length, double binOffset)
{
    m_length = length;
    const std::size_t count = length / 2;
    m_complex.resize(count);
    m_timeReal.assign(count, 0.0f);
    m_timeImaginary.assign(count, 0.0f);
    m_frequencyReal.assign(count, 0.0f);
    m_frequencyImaginary.assign(count, 0.0f);
    m_postTwiddleReal.assign(length / 4 + 1, 0.0f);
    m_postTwiddleImaginary.assign(length / 4 + 1, 0.0f);
    for (std::size_t k = 0; k < m_postTwiddleReal.size(); ++k) {
        const UnitPhasor phasor =
            unitPhasor(-2.0 * std::numbers::pi * (double(k) + binOffset) / double(length) - std::numbers::pi / 2);
        m_postTwiddleReal[k] = phasor.real;
        m_postTwiddleImaginary[k] = phasor.imaginary;
    }
}

void RealFftCore::forwardPlanStep(std::size_t step)
{
    m_complex.forwardStep(step, m_timeReal.data(), m_timeImaginary.data(), m_frequencyReal.data(),
                          m_frequencyImaginary.data());
}

void RealFftCore::inversePlanStep(std::size_t step)
{
    if (fusesOrder3() && step + 1 == planSteps())
        return;
    m_complex.inverseStep(step, m_frequencyReal.data(), m_frequencyImaginary.data(), m_timeReal.data(),
                          m_timeImaginary.data());
}

namespace {

// One run of the split between the packed transform Z and the spectrum X, for positions
// i = begin … end - 1 of one side: the lower side (Upper false) writes bin k = i, the upper side bin
// c = i, its partner k = mirror - i. Split (Join false), from Z: A = (Z[k] + conj(Z[c]))·½,
// B = (Z[k] - conj(Z[c]))·½·t[k], X[k] = A + B, X[c] = conj(A - B), into interleaved `out`. Join,
// from X in split halves: A = X[k] + conj(X[c]), B = (X[k] - conj(X[c]))·conj(t[k]), Z[k] = A + B,
// Z[c] = conj(A - B), into outRe/outIm. A side to itself, reading split halves, so that the x86-64-v3
// clone vectorises it.
// SplitOut: the split writes into outRe/outIm too, in split halves, instead of `out`.
template<bool Join, bool Upper, bool SplitOut = false>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void splitRun(std::size_t begin, std::size_t end, std::size_t mirror, const float *__restrict tRe,
              const float *__restrict tIm, const float *__restrict inRe, const float *__restrict inIm,
              float *__restrict outRe, float *__restrict outIm, float *__restrict out)
{
    for (std::size_t i = begin; i < end; ++i) {
        const std::size_t k = Upper ? mirror - i : i;
        const std::size_t c = Upper ? i : mirror - i;
        if constexpr (Join) {
            const float aRe = inRe[k] + inRe[c];
            const float aIm = inIm[k] - inIm[c];
            const float dRe = inRe[k] - inRe[c];
            const float dIm = inIm[k] + inIm[c];
            const float bRe = dRe * tRe[k] + dIm * tIm[k];
            const float bIm = dIm * tRe[k] - dRe * tIm[k];
            outRe[i] = Upper ? aRe - bRe : aRe + bRe;
            outIm[i] = Upper ? -(aIm - bIm) : aIm + bIm;
        } else {
            const float aRe = (inRe[k] + inRe[c]) * 0.5f;
            const float aIm = (inIm[k] - inIm[c]) * 0.5f;
            const float dRe = (inRe[k] - inRe[c]) * 0.5f;
            const float dIm = (inIm[k] + inIm[c]) * 0.5f;
            const float bRe = dRe * tRe[k] - dIm * tIm[k];
            const float bIm = dRe * tIm[k] + dIm * tRe[k];
            if constexpr (SplitOut) {
                outRe[i] = Upper ? aRe - bRe : aRe + bRe;
                outIm[i] = Upper ? -(aIm - bIm) : aIm + bIm;
            } else {
                out[2 * i] = Upper ? aRe - bRe : aRe + bRe;
                out[2 * i + 1] = Upper ? -(aIm - bIm) : aIm + bIm;
            }
        }
    }
}

// Both sides of the split (or join) into split halves at once for k = begin … end - 1, where no bin
// k is also a bin c = mirror - k of the range: A and B once per k, bin k = A + B and bin
// c = conj(A - B), each the value splitRun's side would give it.
template<bool Join>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void pairedRun(std::size_t begin, std::size_t end, std::size_t mirror, const float *__restrict tRe,
               const float *__restrict tIm, const float *__restrict inRe, const float *__restrict inIm,
               float *__restrict outRe, float *__restrict outIm)
{
    for (std::size_t k = begin; k < end; ++k) {
        const std::size_t c = mirror - k;
        float aRe, aIm, bRe, bIm;
        if constexpr (Join) {
            aRe = inRe[k] + inRe[c];
            aIm = inIm[k] - inIm[c];
            const float dRe = inRe[k] - inRe[c];
            const float dIm = inIm[k] + inIm[c];
            bRe = dRe * tRe[k] + dIm * tIm[k];
            bIm = dIm * tRe[k] - dRe * tIm[k];
        } else {
            aRe = (inRe[k] + inRe[c]) * 0.5f;
            aIm = (inIm[k] - inIm[c]) * 0.5f;
            const float dRe = (inRe[k] - inRe[c]) * 0.5f;
            const float dIm = (inIm[k] + inIm[c]) * 0.5f;
            bRe = dRe * tRe[k] - dIm * tIm[k];
            bIm = dRe * tIm[k] + dIm * tRe[k];
        }
        outRe[k] = aRe + bRe;
        outIm[k] = aIm + bIm;
        outRe[c] = aRe - bRe;
        outIm[c] = -(aIm - bIm);
    }
}

#if ZOLV_TARGET_VERSIONS
using lanes::EightFloats;

using lanes::loadReversed;

// The halves a (sum) and b (twisted difference) of the bin pair k, c for eight pairs at once: the
// join's, or the split's halved ones.
template<bool Join>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline void
splitJoinEights(EightFloats kRe, EightFloats kIm, EightFloats cRe, EightFloats cIm, EightFloats wRe, EightFloats wIm,
                EightFloats half, EightFloats &aRe, EightFloats &aIm, EightFloats &bRe, EightFloats &bIm)
{
    if constexpr (Join) {
        aRe = kRe + cRe;
        aIm = kIm - cIm;
        const EightFloats dRe = kRe - cRe;
        const EightFloats dIm = kIm + cIm;
        bRe = dRe * wRe + dIm * wIm;
        bIm = dIm * wRe - dRe * wIm;
    } else {
        aRe = (kRe + cRe) * half;
        aIm = (kIm - cIm) * half;
        const EightFloats dRe = (kRe - cRe) * half;
        const EightFloats dIm = (kIm + cIm) * half;
        bRe = dRe * wRe - dIm * wIm;
        bIm = dRe * wIm + dIm * wRe;
    }
}

// splitRun into split halves (the join, or the split with SplitOut) eight positions at a time, the
// same operations in the same order; the side read backwards (c on the lower side, k on the upper)
// is reversed by shuffles within 128-bit halves. Returns the first position left to splitRun.
template<bool Join, bool Upper>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline std::size_t
splitEights(std::size_t begin, std::size_t end, std::size_t mirror, const float *tRe, const float *tIm,
            const float *inRe, const float *inIm, float *outRe, float *outIm)
{
    const EightFloats half = EightFloats{} + 0.5f;
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8) {
        // Forward: the side indexed by i; backward: the one indexed by mirror - i.
        const std::size_t back = mirror - i;
        const EightFloats forwardRe = lanes::load(inRe + i);
        const EightFloats forwardIm = lanes::load(inIm + i);
        const EightFloats backRe = loadReversed(inRe + back);
        const EightFloats backIm = loadReversed(inIm + back);
        const EightFloats kRe = Upper ? backRe : forwardRe;
        const EightFloats kIm = Upper ? backIm : forwardIm;
        const EightFloats cRe = Upper ? forwardRe : backRe;
        const EightFloats cIm = Upper ? forwardIm : backIm;
        const EightFloats wRe = Upper ? loadReversed(tRe + back) : lanes::load(tRe + i);
        const EightFloats wIm = Upper ? loadReversed(tIm + back) : lanes::load(tIm + i);
        EightFloats aRe, aIm, bRe, bIm;
        splitJoinEights<Join>(kRe, kIm, cRe, cIm, wRe, wIm, half, aRe, aIm, bRe, bIm);
        lanes::store(outRe + i, Upper ? aRe - bRe : aRe + bRe);
        lanes::store(outIm + i, Upper ? -(aIm - bIm) : aIm + bIm);
    }
    return i;
}

// pairedRun into split halves eight k at a time, the same operations in the same order; bins c are
// read and written backwards. Returns the first k left to pairedRun.
template<bool Join>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline std::size_t
pairedEights(std::size_t begin, std::size_t end, std::size_t mirror, const float *tRe, const float *tIm,
             const float *inRe, const float *inIm, float *outRe, float *outIm)
{
    const EightFloats half = EightFloats{} + 0.5f;
    std::size_t k = begin;
    for (; k + 8 <= end; k += 8) {
        const std::size_t c = mirror - k;
        const EightFloats kRe = lanes::load(inRe + k);
        const EightFloats kIm = lanes::load(inIm + k);
        const EightFloats cRe = loadReversed(inRe + c);
        const EightFloats cIm = loadReversed(inIm + c);
        const EightFloats wRe = lanes::load(tRe + k);
        const EightFloats wIm = lanes::load(tIm + k);
        EightFloats aRe, aIm, bRe, bIm;
        splitJoinEights<Join>(kRe, kIm, cRe, cIm, wRe, wIm, half, aRe, aIm, bRe, bIm);
        lanes::store(outRe + k, aRe + bRe);
        lanes::store(outIm + k, aIm + bIm);
        lanes::storeReversed(outRe + c, aRe - bRe);
        lanes::storeReversed(outIm + c, -(aIm - bIm));
    }
    return k;
}

__attribute__((target("default"))) std::size_t pairedVectorised(bool, std::size_t begin, std::size_t, std::size_t,
                                                                const float *, const float *, const float *,
                                                                const float *, float *, float *)
{
    return begin;
}

__attribute__((target("arch=x86-64-v3"))) std::size_t pairedVectorised(bool join, std::size_t begin, std::size_t end,
                                                                       std::size_t mirror, const float *tRe,
                                                                       const float *tIm, const float *inRe,
                                                                       const float *inIm, float *outRe, float *outIm)
{
    return join ? pairedEights<true>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm)
                : pairedEights<false>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
}

__attribute__((target("default"))) std::size_t splitVectorised(bool, bool, std::size_t begin, std::size_t,
                                                               std::size_t, const float *, const float *,
                                                               const float *, const float *, float *, float *)
{
    return begin;
}

__attribute__((target("arch=x86-64-v3"))) std::size_t splitVectorised(bool join, bool upper, std::size_t begin,
                                                                      std::size_t end, std::size_t mirror,
                                                                      const float *tRe, const float *tIm,
                                                                      const float *inRe, const float *inIm,
                                                                      float *outRe, float *outIm)
{
    if (join)
        return upper ? splitEights<true, true>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm)
                     : splitEights<true, false>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
    return upper ? splitEights<false, true>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm)
                 : splitEights<false, false>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
}
#else
std::size_t pairedVectorised(bool, std::size_t begin, std::size_t, std::size_t, const float *, const float *,
                             const float *, const float *, float *, float *)
{
    return begin;
}

std::size_t splitVectorised(bool, bool, std::size_t begin, std::size_t, std::size_t, const float *, const float *,
                            const float *, const float *, float *, float *)
{
    return begin;
}
#endif

// splitRun, its positions into split halves taken eight at a time where the processor allows.
template<bool Join, bool Upper, bool SplitOut>
void splitSide(std::size_t begin, std::size_t end, std::size_t mirror, const float *tRe, const float *tIm,
               const float *inRe, const float *inIm, float *outRe, float *outIm, float *out)
{
    if constexpr (Join || SplitOut)
        begin = splitVectorised(Join, Upper, begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
    splitRun<Join, Upper, SplitOut>(begin, end, mirror, tRe, tIm, inRe, inIm, outRe, outIm, out);
}

// Runs the split (or join) for k = first … last with c = mirror - k, each bin's value the one the
// single loop over k writing bin k then bin c would leave: where both sides write a bin, the later k
// wins, and within one k the upper side's store comes second. So the lower side runs in full, then
// the upper side without the k whose c the lower side writes again at a later k.
template<bool Join, bool SplitOut = false>
void splitSides(std::size_t first, std::size_t last, std::size_t mirror, const float *tRe, const float *tIm,
                const float *inRe, const float *inIm, float *outRe, float *outIm, float *out)
{
    // Into split halves, the two layouts in use meet in the middle: the half-bin one
    // (mirror = 2·last - 1) at bins last - 1 and last, which k = last writes both, the plain one
    // (mirror = 2·last) at bin last, whose upper side's value stays. Below the middle, both sides of
    // a k at once. (Interleaved output keeps the sides apart: only the spectrum analysis writes it.)
    const bool halfBin = mirror + 1 == 2 * last;
    if ((Join || SplitOut) && (halfBin || mirror == 2 * last)) {
        const std::size_t pairedEnd = halfBin ? last - 1 : last;
        if (pairedEnd > first) {
            const std::size_t k =
                pairedVectorised(Join, first, pairedEnd, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
            pairedRun<Join>(k, pairedEnd, mirror, tRe, tIm, inRe, inIm, outRe, outIm);
        }
        if (halfBin)
            splitRun<Join, false, SplitOut>(last, last + 1, mirror, tRe, tIm, inRe, inIm, outRe, outIm, out);
        splitRun<Join, true, SplitOut>(mirror - last, mirror - last + 1, mirror, tRe, tIm, inRe, inIm, outRe, outIm,
                                       out);
        return;
    }
    splitSide<Join, false, SplitOut>(first, last + 1, mirror, tRe, tIm, inRe, inIm, outRe, outIm, out);
    // Skipped: k with mirror - last ≤ k and 2k < mirror.
    const std::size_t skipBegin = std::clamp(mirror >= last ? mirror - last : 0, first, last + 1);
    const std::size_t skipEnd = std::clamp((mirror + 1) / 2, skipBegin, last + 1);
    // k in [a, b) is c in [mirror + 1 - b, mirror + 1 - a).
    auto upper = [&](std::size_t a, std::size_t b) {
        if (a < b)
            splitSide<Join, true, SplitOut>(mirror + 1 - b, mirror + 1 - a, mirror, tRe, tIm, inRe, inIm, outRe, outIm,
                                            out);
    };
    upper(first, skipBegin);
    upper(skipEnd, last + 1);
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void deinterleave(std::size_t count, const float *__restrict values, float *__restrict real,
                  float *__restrict imaginary)
{
    for (std::size_t i = 0; i < count; ++i) {
        real[i] = values[2 * i];
        imaginary[i] = values[2 * i + 1];
    }
}

} // namespace

void RealFftCore::splitSpectrum(ComplexFloat *spectrum, std::size_t first, std::size_t mirror) const
{
    // Complex values are written as their two floats (the layout std::complex guarantees).
    splitSides<false>(first, half() / 2, mirror, m_postTwiddleReal.data(), m_postTwiddleImaginary.data(),
                      m_frequencyReal.data(), m_frequencyImaginary.data(), nullptr, nullptr,
                      reinterpret_cast<float *>(spectrum));
}

void RealFftCore::splitSpectrum(float *real, float *imaginary, std::size_t first, std::size_t mirror) const
{
    splitSides<false, true>(first, half() / 2, mirror, m_postTwiddleReal.data(), m_postTwiddleImaginary.data(),
                            m_frequencyReal.data(), m_frequencyImaginary.data(), real, imaginary, nullptr);
}

void RealFftCore::splitSpectrumAfterButterflies3(float *real, float *imaginary) const
{
    const Order3Tables tables{m_complex.inner(), m_complex.outerTwiddleReal(), m_complex.outerTwiddleImaginary(),
                              nullptr, nullptr};
    forwardButterflies3Split(tables, m_postTwiddleReal.data(), m_postTwiddleImaginary.data(), m_frequencyReal.data(),
                             m_frequencyImaginary.data(), real, imaginary);
}

void RealFftCore::joinSpectrum(const float *real, const float *imaginary)
{
    splitSides<true>(0, half() / 2, half() - 1, m_postTwiddleReal.data(), m_postTwiddleImaginary.data(), real,
                     imaginary, m_frequencyReal.data(), m_frequencyImaginary.data(), nullptr);
}

void RealFftCore::joinSpectrum(const ComplexFloat *spectrum)
{
    // The spectrum in split halves first, in the time side, which the inverse plan overwrites.
    deinterleave(half(), reinterpret_cast<const float *>(spectrum), m_timeReal.data(), m_timeImaginary.data());
    splitSides<true>(0, half() / 2, half() - 1, m_postTwiddleReal.data(), m_postTwiddleImaginary.data(),
                     m_timeReal.data(), m_timeImaginary.data(), m_frequencyReal.data(), m_frequencyImaginary.data(),
                     nullptr);
}

} // namespace zolv::audio
