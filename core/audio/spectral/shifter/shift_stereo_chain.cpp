#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/refined_estimates.h"
#include "core/audio/spectral/shifter/shift_eight_bands.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zolv::audio {

// The main prediction's chain from band to band for two channels.

namespace {

// What the stereo chain needs of each band besides this block's outputs: the loudest channel's
// output when its prediction comes out empty (its forecast input at the forecast energy), and the
// other channel's output as a factor on the loudest one's plus a term of its own. The other channel is the loudest one's
// output turned by their forecast inputs' relation and scaled to its own forecast energy; as the
// loudest output's energy is its forecast energy, that scale depends on the forecasts alone. Where
// the turned output would hold almost nothing, the factor is 0 and the term is the other channel's
// forecast input at its energy, elsewhere 0. The rows are plain, channel c's at c × bands. For
// bands begin … end - 1.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void stereoLocksRun(int begin, int end, int bands, const int *__restrict loudest,
                    const float *__restrict forecastReal, const float *__restrict forecastImaginary,
                    const float *__restrict forecastEnergy, float *__restrict loudEmptyReal,
                    float *__restrict loudEmptyImaginary, float *__restrict factorReal,
                    float *__restrict factorImaginary, float *__restrict ownReal, float *__restrict ownImaginary)
{
    const float floor = spectral::kShapeFloor;
    for (int b = begin; b < end; ++b) {
        const bool second = loudest[b] != 0;
        const float re0 = forecastReal[b];
        const float re1 = forecastReal[bands + b];
        const float im0 = forecastImaginary[b];
        const float im1 = forecastImaginary[bands + b];
        const float e0 = forecastEnergy[b];
        const float e1 = forecastEnergy[bands + b];
        const float lockRe = second ? re1 : re0;
        const float lockIm = second ? im1 : im0;
        const float lockEnergy = second ? e1 : e0;
        const float otherRe = second ? re0 : re1;
        const float otherIm = second ? im0 : im1;
        const float otherEnergy = second ? e0 : e1;
        const float lockScale = std::sqrt(lockEnergy / (lockRe * lockRe + lockIm * lockIm + floor));
        loudEmptyReal[b] = lockRe * lockScale;
        loudEmptyImaginary[b] = lockIm * lockScale;
        // other forecast input × conj(loudest forecast input)
        const float relRe = otherRe * lockRe + otherIm * lockIm;
        const float relIm = otherIm * lockRe - otherRe * lockIm;
        const float turnedNorm = lockEnergy * (relRe * relRe + relIm * relIm);
        const bool empty = turnedNorm <= floor;
        const float factor = empty ? 0.0f : std::sqrt(otherEnergy / std::max(turnedNorm, floor));
        factorReal[b] = relRe * factor;
        factorImaginary[b] = relIm * factor;
        const float ownScale = empty ? std::sqrt(otherEnergy / (otherRe * otherRe + otherIm * otherIm + floor)) : 0.0f;
        ownReal[b] = otherRe * ownScale;
        ownImaginary[b] = otherIm * ownScale;
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void stereoLocks(int bands, const int *loudest, const float *forecastReal,
                                                    const float *forecastImaginary, const float *forecastEnergy,
                                                    float *loudEmptyReal, float *loudEmptyImaginary, float *factorReal,
                                                    float *factorImaginary, float *ownReal, float *ownImaginary)
{
    stereoLocksRun(0, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}

using namespace eight_bands;

// The same operations in the same order as stereoLocksRun, eight bands at a time, the own terms
// worked out only for eight bands of which one at least is empty; then the rest band by band.
__attribute__((target("arch=x86-64-v3"))) void stereoLocks(int bands, const int *loudest,
                                                           const float *forecastReal,
                                                           const float *forecastImaginary,
                                                           const float *forecastEnergy, float *loudEmptyReal,
                                                           float *loudEmptyImaginary, float *factorReal,
                                                           float *factorImaginary, float *ownReal,
                                                           float *ownImaginary)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    const EightFloats floor = EightFloats{} + spectral::kShapeFloor;
    const EightFloats zero = EightFloats{};
    int b = 0;
    for (; b + 8 <= bands; b += 8) {
        EightInts channel;
        std::memcpy(&channel, loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats re0 = loadEight(forecastReal + b);
        const EightFloats re1 = loadEight(forecastReal + bands + b);
        const EightFloats im0 = loadEight(forecastImaginary + b);
        const EightFloats im1 = loadEight(forecastImaginary + bands + b);
        const EightFloats e0 = loadEight(forecastEnergy + b);
        const EightFloats e1 = loadEight(forecastEnergy + bands + b);
        const EightFloats lockRe = second ? re1 : re0;
        const EightFloats lockIm = second ? im1 : im0;
        const EightFloats lockEnergy = second ? e1 : e0;
        const EightFloats otherRe = second ? re0 : re1;
        const EightFloats otherIm = second ? im0 : im1;
        const EightFloats otherEnergy = second ? e0 : e1;
        const EightFloats lockScale =
            __builtin_ia32_sqrtps256(lockEnergy / (lockRe * lockRe + lockIm * lockIm + floor));
        storeEight(loudEmptyReal + b, lockRe * lockScale);
        storeEight(loudEmptyImaginary + b, lockIm * lockScale);
        const EightFloats relRe = otherRe * lockRe + otherIm * lockIm;
        const EightFloats relIm = otherIm * lockRe - otherRe * lockIm;
        const EightFloats turnedNorm = lockEnergy * (relRe * relRe + relIm * relIm);
        const EightInts empty = turnedNorm <= floor;
        const EightFloats bounded = turnedNorm < floor ? floor : turnedNorm;
        const EightFloats factor = empty ? zero : __builtin_ia32_sqrtps256(otherEnergy / bounded);
        storeEight(factorReal + b, relRe * factor);
        storeEight(factorImaginary + b, relIm * factor);
        EightFloats ownScale = zero;
        if (!__builtin_ia32_ptestz256(FourLongs(empty), FourLongs(empty))) {
            const EightFloats scale =
                __builtin_ia32_sqrtps256(otherEnergy / (otherRe * otherRe + otherIm * otherIm + floor));
            ownScale = empty ? scale : zero;
        }
        storeEight(ownReal + b, otherRe * ownScale);
        storeEight(ownImaginary + b, otherIm * ownScale);
    }
    stereoLocksRun(b, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}
#else
void stereoLocks(int bands, const int *loudest, const float *forecastReal, const float *forecastImaginary,
                 const float *forecastEnergy, float *loudEmptyReal, float *loudEmptyImaginary, float *factorReal,
                 float *factorImaginary, float *ownReal, float *ownImaginary)
{
    stereoLocksRun(0, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}
#endif

// The rows the stereo chain's quiet bands are found in and written to (see quietBands).
struct QuietRows {
    const float *energy; // forecast energies, plain, channel c's at c × bands
    const float *downReal; // relations one band and one long step below, both channels'
    const float *downImaginary;
    const float *downLongReal;
    const float *downLongImaginary;
    const float *aboveReal;
    const float *aboveImaginary;
    const int *loudest;
    const float *loudEmptyReal; // stereoLocks' terms
    const float *loudEmptyImaginary;
    const float *factorReal;
    const float *factorImaginary;
    const float *ownReal;
    const float *ownImaginary;
    float *outputReal[2];
    float *outputImaginary[2];
};

// Bands begin … end - 1 of quietBands, one at a time.
template<bool WithLong>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void quietBandsRun(int begin, int end, int bands, int longStep, const QuietRows &rows, std::uint64_t *quiet)
{
    const float *e0 = rows.energy;
    const float *e1 = rows.energy + bands;
    for (int b = begin; b < end; ++b) {
        const float oneLevel = std::sqrt(std::max(e0[b - 1], e1[b - 1]));
        const float oneSpread = std::max(std::abs(rows.downReal[b]) + std::abs(rows.downImaginary[b]),
                                         std::abs(rows.downReal[bands + b]) + std::abs(rows.downImaginary[bands + b]));
        float reach = oneLevel * oneSpread;
        if constexpr (WithLong) {
            const float longLevel = std::sqrt(std::max(e0[b - longStep], e1[b - longStep]));
            const float longSpread =
                std::max(std::abs(rows.downLongReal[b]) + std::abs(rows.downLongImaginary[b]),
                         std::abs(rows.downLongReal[bands + b]) + std::abs(rows.downLongImaginary[bands + b]));
            reach += longLevel * longSpread;
        }
        const float boundRe = std::abs(rows.aboveReal[b]) + reach;
        const float boundIm = std::abs(rows.aboveImaginary[b]) + reach;
        if (!(boundRe * boundRe + boundIm * boundIm < spectral::kQuietPredictionBound))
            continue;
        const int loudest = rows.loudest[b];
        const float re = rows.loudEmptyReal[b];
        const float im = rows.loudEmptyImaginary[b];
        const float factorRe = rows.factorReal[b];
        const float factorIm = rows.factorImaginary[b];
        rows.outputReal[loudest][b] = re;
        rows.outputImaginary[loudest][b] = im;
        rows.outputReal[1 - loudest][b] = rows.ownReal[b] + (re * factorRe - im * factorIm);
        rows.outputImaginary[1 - loudest][b] = rows.ownImaginary[b] + (re * factorIm + im * factorRe);
        quiet[b >> 6] |= std::uint64_t(1) << (b & 63);
    }
}

// The bands of the stereo chain whose prediction is sure to come out empty, whatever the outputs
// below hold: each output's magnitude is at most the root of its channel's forecast energy (the
// shaping gives it that energy, the lock scales to it), so the prediction's parts are at most the
// sum from above plus those magnitudes times the relations' spread; where that bound squared is
// below the floor with a margin far beyond rounding, the band takes its empty outputs (the loudest
// channel's forecast input at its energy, the other locked to it) here, and its bit is set in
// `quiet`. Such bands need not wait for the band below: the chain runs between them. Band 0 is
// left to the chain. With WithLong from `split` on.
#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void quietBands(int bands, int split, int longStep, const QuietRows &rows,
                                                   std::uint64_t *quiet)
{
    quietBandsRun<false>(1, split, bands, longStep, rows, quiet);
    quietBandsRun<true>(std::max(split, 1), bands, bands, longStep, rows, quiet);
}

// |x| and std::max(a, b) (a < b ? b : a) of eight floats.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats absolute(EightFloats x)
{
    return EightFloats(EightInts(x) & 0x7fffffff);
}

__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats larger(EightFloats a, EightFloats b)
{
    return a < b ? b : a;
}

// quietBands eight bands at a time, their empty outputs written whether quiet or not (the chain
// writes the others' after), the bound and outputs by the same operations; then the rest band by
// band.
__attribute__((target("arch=x86-64-v3"))) void quietBands(int bands, int split, int longStep,
                                                          const QuietRows &rows, std::uint64_t *quiet)
{
    const EightFloats bound = EightFloats{} + spectral::kQuietPredictionBound;
    const float *e0 = rows.energy;
    const float *e1 = rows.energy + bands;
    auto eightBands = [&](int b, auto withLong) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        const EightFloats oneLevel = __builtin_ia32_sqrtps256(larger(loadEight(e0 + b - 1), loadEight(e1 + b - 1)));
        const EightFloats oneSpread =
            larger(absolute(loadEight(rows.downReal + b)) + absolute(loadEight(rows.downImaginary + b)),
                   absolute(loadEight(rows.downReal + bands + b)) + absolute(loadEight(rows.downImaginary + bands + b)));
        EightFloats reach = oneLevel * oneSpread;
        if constexpr (decltype(withLong)::value) {
            const EightFloats longLevel = __builtin_ia32_sqrtps256(
                larger(loadEight(e0 + b - longStep), loadEight(e1 + b - longStep)));
            const EightFloats longSpread = larger(
                absolute(loadEight(rows.downLongReal + b)) + absolute(loadEight(rows.downLongImaginary + b)),
                absolute(loadEight(rows.downLongReal + bands + b))
                    + absolute(loadEight(rows.downLongImaginary + bands + b)));
            reach += longLevel * longSpread;
        }
        const EightFloats boundRe = absolute(loadEight(rows.aboveReal + b)) + reach;
        const EightFloats boundIm = absolute(loadEight(rows.aboveImaginary + b)) + reach;
        const int bits = __builtin_ia32_movmskps256(EightFloats(boundRe * boundRe + boundIm * boundIm < bound));
        EightInts channel;
        std::memcpy(&channel, rows.loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats re = loadEight(rows.loudEmptyReal + b);
        const EightFloats im = loadEight(rows.loudEmptyImaginary + b);
        const EightFloats factorRe = loadEight(rows.factorReal + b);
        const EightFloats factorIm = loadEight(rows.factorImaginary + b);
        const EightFloats lockedRe = loadEight(rows.ownReal + b) + (re * factorRe - im * factorIm);
        const EightFloats lockedIm = loadEight(rows.ownImaginary + b) + (re * factorIm + im * factorRe);
        storeEight(rows.outputReal[0] + b, second ? lockedRe : re);
        storeEight(rows.outputImaginary[0] + b, second ? lockedIm : im);
        storeEight(rows.outputReal[1] + b, second ? re : lockedRe);
        storeEight(rows.outputImaginary[1] + b, second ? im : lockedIm);
        const int shift = b & 63;
        quiet[b >> 6] |= std::uint64_t(bits) << shift;
        if (shift > 56)
            quiet[(b >> 6) + 1] |= std::uint64_t(bits) >> (64 - shift);
    };
    int b = 1;
    for (; b + 8 <= split; b += 8)
        eightBands(b, std::false_type{});
    quietBandsRun<false>(b, split, bands, longStep, rows, quiet);
    b = std::max(split, 1);
    for (; b + 8 <= bands; b += 8)
        eightBands(b, std::true_type{});
    quietBandsRun<true>(b, bands, bands, longStep, rows, quiet);
}
#else
void quietBands(int bands, int split, int longStep, const QuietRows &rows, std::uint64_t *quiet)
{
    quietBandsRun<false>(1, split, bands, longStep, rows, quiet);
    quietBandsRun<true>(std::max(split, 1), bands, bands, longStep, rows, quiet);
}
#endif

// The first band at or after `from` whose bit in `bits` is `set`, or `bands` if none is.
int nextBandWith(const std::uint64_t *bits, int from, int bands, bool set)
{
    if (from >= bands)
        return bands;
    const std::uint64_t flip = set ? 0 : ~std::uint64_t(0);
    int word = from >> 6;
    std::uint64_t remaining = (bits[word] ^ flip) & (~std::uint64_t(0) << (from & 63));
    const int words = (bands + 63) >> 6;
    while (remaining == 0) {
        if (++word == words)
            return bands;
        remaining = bits[word] ^ flip;
    }
    return std::min(bands, word * 64 + std::countr_zero(remaining));
}

} // namespace

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::chainStereo(int split)
{
    // chainPrediction's steps for two channels. Only the loudest channel's prediction and its
    // shaping wait for the band below; the other channel's output follows from it by one complex
    // multiply-add whose terms stereoLocks gave. Within a run of bands with the same loudest
    // channel, its output of the band below stays in a register; a run starts from the stored one.
    const int bands = m_bands;
    const int longStep = m_longStep;
    stereoLocks(bands, m_loudest.data(), m_forecastReal.data(), m_forecastImaginary.data(), m_forecastEnergy.data(),
                m_loudEmptyReal.data(), m_loudEmptyImaginary.data(), m_lockFactorReal.data(),
                m_lockFactorImaginary.data(), m_lockOwnReal.data(), m_lockOwnImaginary.data());
    const float *loudEmptyRe = m_loudEmptyReal.data();
    const float *loudEmptyIm = m_loudEmptyImaginary.data();
    // The relations below, both channels' (see relateStereoPairs).
    const float *downRe = m_downReal.data();
    const float *downIm = m_downImaginary.data();
    const float *downLongRe = m_downLongReal.data();
    const float *downLongIm = m_downLongImaginary.data();
    const float *factorReal = m_lockFactorReal.data();
    const float *factorImaginary = m_lockFactorImaginary.data();
    const float *ownReal = m_lockOwnReal.data();
    const float *ownImaginary = m_lockOwnImaginary.data();
    float *outRe[2] = {outputReal(0), outputReal(1)};
    float *outIm[2] = {outputImaginary(0), outputImaginary(1)};
    const float *energyOf[2] = {forecastEnergy(0), forecastEnergy(1)};
    // One band of a run whose loudest channel stays the same: the band below's output of that
    // channel comes in and this band's goes out in belowRe and belowIm, so that the chain of bands
    // waits neither on the locked channel's output nor on a select between the two. Inlined into
    // each clone of this function, which a lambda is not by itself.
    auto step = [&](int b, int loudest, float &belowRe, float &belowIm, auto withLongStep)
                    __attribute__((always_inline)) {
        const std::size_t at = std::size_t(b);
        const int other = 1 - loudest;
        const std::size_t rel = at + (loudest != 0 ? std::size_t(bands) : 0);
        float re = m_aboveReal[at];
        float im = m_aboveImaginary[at];
        if constexpr (decltype(withLongStep)::value) {
            const float *longRe = outRe[loudest];
            const float *longIm = outIm[loudest];
            re += longRe[b - longStep] * downLongRe[rel] - longIm[b - longStep] * downLongIm[rel];
            im += longRe[b - longStep] * downLongIm[rel] + longIm[b - longStep] * downLongRe[rel];
        }
        re += belowRe * downRe[rel] - belowIm * downIm[rel];
        im += belowRe * downIm[rel] + belowIm * downRe[rel];
        // shape(), its empty case taken from stereoLocks.
        const float norm = re * re + im * im;
        const bool empty = norm <= spectral::kShapeFloor;
        // No divide or square root waits on the chain of bands.
        const float scale = rootOfRatio(energyOf[loudest][b], std::max(norm, spectral::kShapeFloor));
        re = empty ? loudEmptyRe[at] : re * scale;
        im = empty ? loudEmptyIm[at] : im * scale;
        outRe[loudest][b] = re;
        outIm[loudest][b] = im;
        const float factorRe = factorReal[at];
        const float factorIm = factorImaginary[at];
        outRe[other][b] = ownReal[at] + (re * factorRe - im * factorIm);
        outIm[other][b] = ownImaginary[at] + (re * factorIm + im * factorRe);
        belowRe = re;
        belowIm = im;
    };
    // The quiet bands' outputs are written first; the chain runs over the bands between them, each
    // stretch starting from the outputs below it as stored.
    std::uint64_t *quiet = m_quietBands.data();
    std::fill(m_quietBands.begin(), m_quietBands.end(), 0);
    const QuietRows quietRows{m_forecastEnergy.data(), downRe, downIm, downLongRe, downLongIm,
                              m_aboveReal.data(), m_aboveImaginary.data(), m_loudest.data(), loudEmptyRe,
                              loudEmptyIm, factorReal, factorImaginary, ownReal, ownImaginary,
                              {outRe[0], outRe[1]}, {outIm[0], outIm[1]}};
    quietBands(bands, split, longStep, quietRows, quiet);
    const int *loudestOf = m_loudest.data();
    for (int begin = 0; begin < bands;) {
        const int end = nextBandWith(quiet, begin, bands, true);
        // Runs of bands with the same loudest channel, each from that channel's output below it
        // as stored.
        for (int b = begin; b < end;) {
            const int loudest = loudestOf[b];
            int runEnd = b + 1;
            while (runEnd < end && loudestOf[runEnd] == loudest)
                ++runEnd;
            float belowRe = outRe[loudest][b - 1];
            float belowIm = outIm[loudest][b - 1];
            for (; b < std::min(runEnd, split); ++b)
                step(b, loudest, belowRe, belowIm, std::false_type{});
            for (; b < runEnd; ++b)
                step(b, loudest, belowRe, belowIm, std::true_type{});
        }
        begin = nextBandWith(quiet, end, bands, false);
    }
}

} // namespace zolv::audio
