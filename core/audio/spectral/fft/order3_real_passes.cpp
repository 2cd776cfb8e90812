/*
 * Runs the order-3 butterflies of a real transform together with the step next to them: the split
 * into bins on the way forward, the unpacking into signal pairs on the way back. Each public
 * function calls an Eights function, which has a version for x86-64-v3 and a default one where
 * target versions are available. The x86-64-v3 version works through whole blocks of eight
 * positions and leaves the rest to the scalar Run function, which takes its first position as
 * begin; the other versions start that function at 0. The small templates serve floats and lanes
 * alike, so both paths share one set of formulas.
 */
#include "core/audio/spectral/fft/order3_real_passes.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/eight_lanes.h"
#include "core/audio/spectral/fft/order3_butterfly.h"

namespace zolv::audio {

namespace {

// The unpacking of one z value, as RealPlannedFft's separate step does it.
template<typename Value>
[[gnu::always_inline]] inline void unpacked(Value re, Value im, Value hRe, Value hIm, Value &yEven, Value &yOdd)
{
    // This is z·conj(h) written out: the real part becomes the even sample and the imaginary part
    // the odd one.
    yEven = re * hRe + im * hIm;
    yOdd = im * hRe - re * hIm;
}

// One pair of the split: bin k from A + B, bin c from conj(A - B), as RealFftCore's split does it.
template<typename Value>
[[gnu::always_inline]] inline void splitPair(Value kRe, Value kIm, Value cRe, Value cIm, Value wRe, Value wIm,
                                             Value half, Value &lowRe, Value &lowIm, Value &upRe, Value &upIm)
{
    // a is the half sum and d the half difference of Z[k] and conj(Z[c]); b is d turned by the
    // twiddle. With Z[k] = 1 + 2i, Z[c] = 3 + 4i and a twiddle of 1, a = 2 - i and b = -1 + 3i, so
    // the low bin is 1 + 2i and the upper one conj(3 - 4i) = 3 + 4i.
    const Value aRe = (kRe + cRe) * half;
    const Value aIm = (kIm - cIm) * half;
    const Value dRe = (kRe - cRe) * half;
    const Value dIm = (kIm + cIm) * half;
    const Value bRe = dRe * wRe - dIm * wIm;
    const Value bIm = dRe * wIm + dIm * wRe;
    lowRe = aRe + bRe;
    lowIm = aIm + bIm;
    upRe = aRe - bRe;
    upIm = -(aIm - bIm);
}

// The forward butterfly at one position of the frequency side.
[[gnu::always_inline]] inline void forwardButterflyAt(std::size_t i, const Order3Tables &t, const float *zRe,
                                                      const float *zIm, order3::Outputs<float> &z)
{
    // The three inner transforms lie one after another, n values apart. The twiddles have only two
    // such runs, so residue 2 is found at n + i, not at 2n + i.
    const std::size_t n = t.inner;
    order3::twiddledButterfly(zRe[i], zIm[i], zRe[n + i], zIm[n + i], zRe[2 * n + i], zIm[2 * n + i], t.twiddleReal[i],
                              t.twiddleImaginary[i], t.twiddleReal[n + i], t.twiddleImaginary[n + i], 1.0f,
                              order3::kSin2Pi3, z);
}

// Positions begin … inner/2 - 1 with their mirrors, then the middle: k = H/2 writes bins H/2 and
// H/2 - 1 last, as in the step-wise split, so that both give the same bits.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void forwardButterflies3SplitRun(std::size_t begin, const Order3Tables &t, const float *__restrict tRe,
                                 const float *__restrict tIm, const float *__restrict zRe,
                                 const float *__restrict zIm, float *__restrict re, float *__restrict im)
{
    const std::size_t n = t.inner;
    // The bins of a pair add up to this index, 3n - 1.
    const std::size_t last = 3 * n - 1;
    for (std::size_t i = begin; i < n / 2; ++i) {
        // The mirror of bin i is 3n - 1 - i = 2n + r, which is output 2 of the butterfly at r. Two
        // butterflies therefore hold three complete pairs: with n = 16 and i = 3, r is 12 and the
        // pairs are (3, 44), (19, 28) and (12, 35).
        const std::size_t r = n - 1 - i;
        order3::Outputs<float> front, back;
        forwardButterflyAt(i, t, zRe, zIm, front);
        forwardButterflyAt(r, t, zRe, zIm, back);
        splitPair(front.re[0], front.im[0], back.re[2], back.im[2], tRe[i], tIm[i], 0.5f, re[i], im[i],
                  re[last - i], im[last - i]);
        splitPair(front.re[1], front.im[1], back.re[1], back.im[1], tRe[n + i], tIm[n + i], 0.5f, re[n + i],
                  im[n + i], re[last - n - i], im[last - n - i]);
        // The roles change here: the lower bin r comes from the back butterfly and its mirror 2n +
        // i from the front one.
        splitPair(back.re[0], back.im[0], front.re[2], front.im[2], tRe[r], tIm[r], 0.5f, re[r], im[r],
                  re[2 * n + i], im[2 * n + i]);
    }
    order3::Outputs<float> below, above;
    // The loop has already written these two bins with the lower one as k. With n = 8 they are 11
    // and 12: the last round pairs (11, 12), and this step overwrites both from k = 12 and its own
    // twiddle. It reads the inputs again after their positions were written in the outputs, so the
    // two must not share storage. The index n/2 - 1 is unsigned and would wrap for n below 2.
    forwardButterflyAt(n / 2 - 1, t, zRe, zIm, below);
    forwardButterflyAt(n / 2, t, zRe, zIm, above);
    const std::size_t middle = n + n / 2;
    splitPair(above.re[1], above.im[1], below.re[1], below.im[1], tRe[middle], tIm[middle], 0.5f, re[middle],
              im[middle], re[middle - 1], im[middle - 1]);
}

// Handles positions begin to inner - 1. Each position yields three signal pairs, one in each third
// of the signal, and no scale factor is applied in this pass.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void inverseButterflies3UnpackedRun(std::size_t begin, const Order3Tables &t, const float *__restrict timeRe,
                                    const float *__restrict timeIm, float *__restrict signal)
{
    const std::size_t n = t.inner;
    const float sign = -1.0f;
    const float sine = sign * order3::kSin2Pi3;
    for (std::size_t i = begin; i < n; ++i) {
        order3::Outputs<float> z;
        order3::twiddledButterfly(timeRe[i], timeIm[i], timeRe[n + i], timeIm[n + i], timeRe[2 * n + i],
                                  timeIm[2 * n + i], t.twiddleReal[i], t.twiddleImaginary[i], t.twiddleReal[n + i],
                                  t.twiddleImaginary[n + i], sign, sine, z);
        for (std::size_t s = 0; s < 3; ++s) {
            // Output s of position i is z[m], so with n = 16, i = 3 and s = 2, m is 35 and the
            // pair goes to signal[70] and signal[71].
            const std::size_t m = s * n + i;
            unpacked(z.re[s], z.im[s], t.twistReal[m], t.twistImaginary[m], signal[2 * m], signal[2 * m + 1]);
        }
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void inverseButterflies3UnpackedEights(const Order3Tables &t, const float *timeRe,
                                                                           const float *timeIm, float *signal)
{
    inverseButterflies3UnpackedRun(0, t, timeRe, timeIm, signal);
}

using lanes::EightFloats;

// Eight positions at a time; the pairs interleaved as RealPlannedFft's unpacking does it.
__attribute__((target("arch=x86-64-v3"))) void inverseButterflies3UnpackedEights(const Order3Tables &t,
                                                                                  const float *timeRe,
                                                                                  const float *timeIm, float *signal)
{
    using lanes::load;
    const std::size_t n = t.inner;
    // Adding a scalar to a zero vector, or subtracting it, spreads the value over all eight lanes.
    const EightFloats sign = EightFloats{} - 1.0f;
    const EightFloats sine = sign * order3::kSin2Pi3;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        order3::Outputs<EightFloats> z;
        order3::twiddledButterfly(load(timeRe + i), load(timeIm + i), load(timeRe + n + i), load(timeIm + n + i),
                                  load(timeRe + 2 * n + i), load(timeIm + 2 * n + i), load(t.twiddleReal + i),
                                  load(t.twiddleImaginary + i), load(t.twiddleReal + n + i),
                                  load(t.twiddleImaginary + n + i), sign, sine, z);
        for (std::size_t s = 0; s < 3; ++s) {
            const std::size_t m = s * n + i;
            EightFloats yEven, yOdd;
            unpacked(z.re[s], z.im[s], load(t.twistReal + m), load(t.twistImaginary + m), yEven, yOdd);
            // Pairs m, m + 1, m + 4, m + 5, then m + 2, m + 3, m + 6, m + 7.
            const EightFloats low = __builtin_shufflevector(yEven, yOdd, 0, 8, 1, 9, 4, 12, 5, 13);
            const EightFloats high = __builtin_shufflevector(yEven, yOdd, 2, 10, 3, 11, 6, 14, 7, 15);
            float *pairs = signal + 2 * m;
            // The shuffles stay within the 128-bit halves, so each vector holds two runs of pairs
            // that are not adjacent in the signal. The crossed stores put them in order: low fills
            // floats 0 to 3 and 8 to 11, high fills 4 to 7 and 12 to 15.
            lanes::storeHalves(pairs, pairs + 8, low);
            lanes::storeHalves(pairs + 4, pairs + 12, high);
        }
    }
    // Finishes the positions that fill no whole block: with inner = 20 the loop covers 0 to 15 and
    // this call 16 to 19. An inner below 8 is handled here entirely.
    inverseButterflies3UnpackedRun(i, t, timeRe, timeIm, signal);
}
__attribute__((target("default"))) void forwardButterflies3SplitEights(const Order3Tables &t, const float *tRe,
                                                                        const float *tIm, const float *zRe,
                                                                        const float *zIm, float *re, float *im)
{
    forwardButterflies3SplitRun(0, t, tRe, tIm, zRe, zIm, re, im);
}

// Eight positions i and their mirrors inner - 1 - i at a time, the mirrors read and written
// backwards.
__attribute__((target("arch=x86-64-v3"))) void forwardButterflies3SplitEights(const Order3Tables &t,
                                                                               const float *tRe, const float *tIm,
                                                                               const float *zRe, const float *zIm,
                                                                               float *re, float *im)
{
    using lanes::load;
    using lanes::loadReversed;
    using lanes::store;
    using lanes::storeReversed;
    const std::size_t n = t.inner;
    const std::size_t last = 3 * n - 1;
    const EightFloats sign = EightFloats{} + 1.0f;
    const EightFloats sine = sign * order3::kSin2Pi3;
    const EightFloats half = EightFloats{} + 0.5f;
    std::size_t i = 0;
    // The bound is n/2 because each block also takes its eight mirrors, r down to r - 7, which
    // then stay in the upper half. With n = 20 one block covers 0 to 7 and 19 to 12, leaving 8 and
    // 9 with their mirrors 11 and 10 to the scalar run.
    for (; i + 8 <= n / 2; i += 8) {
        const std::size_t r = n - 1 - i;
        order3::Outputs<EightFloats> front, back;
        order3::twiddledButterfly(load(zRe + i), load(zIm + i), load(zRe + n + i), load(zIm + n + i),
                                  load(zRe + 2 * n + i), load(zIm + 2 * n + i), load(t.twiddleReal + i),
                                  load(t.twiddleImaginary + i), load(t.twiddleReal + n + i),
                                  load(t.twiddleImaginary + n + i), sign, sine, front);
        // Reading backwards puts position r - j in lane j, opposite its mirror i + j in front. The
        // twiddles have to be reversed in the same way, or they would meet the wrong values.
        order3::twiddledButterfly(loadReversed(zRe + r), loadReversed(zIm + r), loadReversed(zRe + n + r),
                                  loadReversed(zIm + n + r), loadReversed(zRe + 2 * n + r),
                                  loadReversed(zIm + 2 * n + r), loadReversed(t.twiddleReal + r),
                                  loadReversed(t.twiddleImaginary + r), loadReversed(t.twiddleReal + n + r),
                                  loadReversed(t.twiddleImaginary + n + r), sign, sine, back);
        EightFloats lowRe, lowIm, upRe, upIm;
        splitPair(front.re[0], front.im[0], back.re[2], back.im[2], load(tRe + i), load(tIm + i), half, lowRe, lowIm,
                  upRe, upIm);
        store(re + i, lowRe);
        store(im + i, lowIm);
        // As i rises the mirror bin falls, so the upper results are stored backwards from last -
        // i.
        storeReversed(re + last - i, upRe);
        storeReversed(im + last - i, upIm);
        splitPair(front.re[1], front.im[1], back.re[1], back.im[1], load(tRe + n + i), load(tIm + n + i), half, lowRe,
                  lowIm, upRe, upIm);
        store(re + n + i, lowRe);
        store(im + n + i, lowIm);
        storeReversed(re + last - n - i, upRe);
        storeReversed(im + last - n - i, upIm);
        // In this pair the lower bins r - j fall and the upper bins 2n + i + j rise, so the
        // twiddles and the low results are reversed while the upper results are stored forwards.
        splitPair(back.re[0], back.im[0], front.re[2], front.im[2], loadReversed(tRe + r), loadReversed(tIm + r), half,
                  lowRe, lowIm, upRe, upIm);
        storeReversed(re + r, lowRe);
        storeReversed(im + r, lowIm);
        store(re + 2 * n + i, upRe);
        store(im + 2 * n + i, upIm);
    }
    // This call is needed even when the blocks have covered every position, as with n = 16,
    // because it also writes the middle pair last.
    forwardButterflies3SplitRun(i, t, tRe, tIm, zRe, zIm, re, im);
}
#else
void forwardButterflies3SplitEights(const Order3Tables &t, const float *tRe, const float *tIm, const float *zRe,
                                    const float *zIm, float *re, float *im)
{
    forwardButterflies3SplitRun(0, t, tRe, tIm, zRe, zIm, re, im);
}

void inverseButterflies3UnpackedEights(const Order3Tables &t, const float *timeRe, const float *timeIm, float *signal)
{
    inverseButterflies3UnpackedRun(0, t, timeRe, timeIm, signal);
}
#endif

} // namespace

// Writes 3·inner values each to real and imaginary, which must not overlap the frequency arrays.
void forwardButterflies3Split(const Order3Tables &tables, const float *postTwiddleReal,
                              const float *postTwiddleImaginary, const float *frequencyReal,
                              const float *frequencyImaginary, float *real, float *imaginary)
{
    forwardButterflies3SplitEights(tables, postTwiddleReal, postTwiddleImaginary, frequencyReal, frequencyImaginary,
                                   real, imaginary);
}

// Writes 6·inner floats to signal, two for each packed value; signal must not overlap the time
// arrays.
void inverseButterflies3Unpacked(const Order3Tables &tables, const float *timeReal, const float *timeImaginary,
                                 float *signal)
{
    inverseButterflies3UnpackedEights(tables, timeReal, timeImaginary, signal);
}

} // namespace zolv::audio
