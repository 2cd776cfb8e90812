#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_rows.h"
#include "core/audio/spectral/shifter/shift_eight_bands.h"

#include "core/audio/target_clones.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zolv::audio {

// The main prediction's terms that this block's outputs do not change: the input's phase relations
// to the bands below and above, and the sums from the bands above.

namespace {

using namespace band_rows;

// The rows a relation reads, of every channel at once: channel c's start c × the stride on
// (inputs padded, forecasts plain).
struct RelationRows {
    const float *inputReal;
    const float *inputImaginary;
    int inputStride;
    const float *forecastReal;
    const float *forecastImaginary;
    int forecastStride;
};

// For bands begin … end - 1: the input's phase relation seen from band b + at, in band b's loudest
// channel: the forecast input there times the conjugate of the input at lower band low[b] and
// fraction[b]. Every row is reached through a computed index, so the loop vectorises (its lookups
// become gathers); its body is written out in the loop, as GCC leaves a loop that calls an inlined
// helper unvectorised in the x86-64-v3 clone. Built for x86-64-v3 as well as the baseline; both
// take the same operations in the same order, and differ only where the x86-64-v3 clone fuses a
// multiply and an add. Two channels take relateBoth instead.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void relateAcross(int begin, int end, int at, const int *__restrict loudest, const int *__restrict low,
                  const float *__restrict fraction, RelationRows rows, float *__restrict re, float *__restrict im)
{
    const float *__restrict inputReal = rows.inputReal;
    const float *__restrict inputImaginary = rows.inputImaginary;
    const float *__restrict forecastReal = rows.forecastReal;
    const float *__restrict forecastImaginary = rows.forecastImaginary;
    const int inputStride = rows.inputStride;
    const int forecastStride = rows.forecastStride;
    for (int b = begin; b < end; ++b) {
        const int channel = loudest[b];
        const int row = channel * inputStride + low[b];
        const float iRe = interpolate(inputReal, row, fraction[b]);
        const float iIm = interpolate(inputImaginary, row, fraction[b]);
        const int own = channel * forecastStride + b + at;
        const float fRe = forecastReal[own];
        const float fIm = forecastImaginary[own];
        re[b] = fRe * iRe + fIm * iIm;
        im[b] = fIm * iRe - fRe * iIm;
    }
}

// relateAcross for two channels, each in its own: channel c's relation of band b goes to
// re[c × relationStride + b], so that one pass serves every lookup at that distance, whichever
// channel is the loudest where it is read.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void relateBothRun(int begin, int end, int at, const int *__restrict low, const float *__restrict fraction,
                   RelationRows rows, int relationStride, float *__restrict re, float *__restrict im)
{
    const float *__restrict inputReal = rows.inputReal;
    const float *__restrict inputImaginary = rows.inputImaginary;
    const float *__restrict forecastReal = rows.forecastReal;
    const float *__restrict forecastImaginary = rows.forecastImaginary;
    const int inputStride = rows.inputStride;
    const int forecastStride = rows.forecastStride;
    for (int b = begin; b < end; ++b) {
        const float iRe0 = interpolate(inputReal, low[b], fraction[b]);
        const float iIm0 = interpolate(inputImaginary, low[b], fraction[b]);
        const float iRe1 = interpolate(inputReal, inputStride + low[b], fraction[b]);
        const float iIm1 = interpolate(inputImaginary, inputStride + low[b], fraction[b]);
        const float fRe0 = forecastReal[b + at];
        const float fIm0 = forecastImaginary[b + at];
        const float fRe1 = forecastReal[forecastStride + b + at];
        const float fIm1 = forecastImaginary[forecastStride + b + at];
        re[b] = fRe0 * iRe0 + fIm0 * iIm0;
        im[b] = fIm0 * iRe0 - fRe0 * iIm0;
        re[relationStride + b] = fRe1 * iRe1 + fIm1 * iIm1;
        im[relationStride + b] = fIm1 * iRe1 - fRe1 * iIm1;
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void relateBoth(int begin, int end, int at, const int *low,
                                                   const float *fraction, RelationRows rows, int relationStride,
                                                   float *re, float *im)
{
    relateBothRun(begin, end, at, low, fraction, rows, relationStride, re, im);
}

using namespace eight_bands;

// The same operations in the same order as relateBothRun, eight bands at a time, then the rest band
// by band. Where the eight lookups are consecutive bands, they are plain loads; elsewhere the
// input's neighbouring bands are read in pairs (see interpolatePairs).
__attribute__((target("arch=x86-64-v3"))) void relateBoth(int begin, int end, int at, const int *low,
                                                          const float *fraction, RelationRows rows,
                                                          int relationStride, float *re, float *im)
{
    const int stride = rows.inputStride;
    // The input rows are padded: four bands from their last band on may be read.
    const int highest = stride - 2 * ShiftStages::kRowPadding - 1;
    int b = begin;
    for (; b + 8 <= end; b += 8) {
        const EightFloats f = loadEight(fraction + b);
        EightFloats iRe[2];
        EightFloats iIm[2];
        EightInts offset;
        if (consecutiveBands(low + b)) {
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolateConsecutive(rows.inputReal, c * stride + low[b], f);
                iIm[c] = interpolateConsecutive(rows.inputImaginary, c * stride + low[b], f);
            }
        } else if (nearBands(low + b, highest, offset)) {
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolateNear(rows.inputReal + c * stride, low + b, offset, f);
                iIm[c] = interpolateNear(rows.inputImaginary + c * stride, low + b, offset, f);
            }
        } else {
            int inputRows[2][8];
            for (int i = 0; i < 8; ++i) {
                inputRows[0][i] = low[b + i];
                inputRows[1][i] = stride + low[b + i];
            }
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolatePairs(rows.inputReal, inputRows[c], f);
                iIm[c] = interpolatePairs(rows.inputImaginary, inputRows[c], f);
            }
        }
        for (int c = 0; c < 2; ++c) {
            const int own = c * rows.forecastStride + b + at;
            const EightFloats fRe = loadEight(rows.forecastReal + own);
            const EightFloats fIm = loadEight(rows.forecastImaginary + own);
            storeEight(re + c * relationStride + b, fRe * iRe[c] + fIm * iIm[c]);
            storeEight(im + c * relationStride + b, fIm * iRe[c] - fRe * iIm[c]);
        }
    }
    relateBothRun(b, end, at, low, fraction, rows, relationStride, re, im);
}
#else
void relateBoth(int begin, int end, int at, const int *low, const float *fraction, RelationRows rows,
                int relationStride, float *re, float *im)
{
    relateBothRun(begin, end, at, low, fraction, rows, relationStride, re, im);
}
#endif

// Bands begin … end - 1 of a source map looked up `steps` step factors below the source of band
// b + at, split into lower band and fraction.
void splitSteppedSources(int begin, int end, int at, int steps, const float *__restrict source,
                         const float *__restrict stepFactors, int bands, int *__restrict low,
                         float *__restrict fraction)
{
    for (int b = begin; b < end; ++b)
        low[b] = splitPosition(source[b + at] - float(steps) * stepFactors[b], bands, fraction[b]);
}

// `second ? b : a` by bit masks, which the vectoriser takes where if-conversion of one select more
// would leave the loop unvectorised.
[[gnu::always_inline]] inline float pickSecond(bool second, float a, float b)
{
    const std::uint32_t mask = 0u - std::uint32_t(second);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & ~mask) | (std::bit_cast<std::uint32_t>(b) & mask));
}

// The terms of each band's prediction that its loudest channel's outputs above it give while they
// still hold the forecast, for bands begin … end - 1: the bin itself, weighted by its forecast
// input's energy, then (WithOne) the band one above and (WithLong) the band one long step above,
// each times the conjugate of its relation (oneRe/oneIm and longRe/longIm, indexed by the band
// below). Outputs are padded rows, forecasts plain; channel c's at c × the stride. Vectorises like
// relateAcross, its body written out in the loop for the same reason.
template<bool WithOne, bool WithLong, bool Stereo>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void sumFromAboveRun(int begin, int end, int longStep, const int *__restrict loudest,
                     const float *__restrict outputReal, const float *__restrict outputImaginary, int outputStride,
                     const float *__restrict forecastReal, const float *__restrict forecastImaginary,
                     int forecastStride, const float *__restrict oneRe, const float *__restrict oneIm,
                     const float *__restrict longRe, const float *__restrict longIm, int relationStride,
                     float *__restrict aboveReal, float *__restrict aboveImaginary)
{
    // With two channels (Stereo) each value is read from both rows and the loudest one's selected,
    // which is cheaper than a gather; otherwise the row is reached through the channel's index.
    for (int b = begin; b < end; ++b) {
        const int channel = loudest[b];
        const bool second = channel != 0;
        const int own = Stereo ? b : channel * forecastStride + b;
        const int out = Stereo ? b : channel * outputStride + b;
        float fRe;
        float fIm;
        float oRe;
        float oIm;
        if constexpr (Stereo) {
            const float re0 = forecastReal[own];
            const float re1 = forecastReal[forecastStride + own];
            const float im0 = forecastImaginary[own];
            const float im1 = forecastImaginary[forecastStride + own];
            fRe = second ? re1 : re0;
            fIm = second ? im1 : im0;
            const float o0 = outputReal[out];
            const float o1 = outputReal[outputStride + out];
            const float p0 = outputImaginary[out];
            const float p1 = outputImaginary[outputStride + out];
            oRe = second ? o1 : o0;
            oIm = second ? p1 : p0;
        } else {
            fRe = forecastReal[own];
            fIm = forecastImaginary[own];
            oRe = outputReal[out];
            oIm = outputImaginary[out];
        }
        const float weight = fRe * fRe + fIm * fIm;
        float re = oRe * weight;
        float im = oIm * weight;
        if constexpr (WithOne) {
            float aRe;
            float aIm;
            if constexpr (Stereo) {
                const float r0 = outputReal[out + 1];
                const float r1 = outputReal[outputStride + out + 1];
                const float i0 = outputImaginary[out + 1];
                const float i1 = outputImaginary[outputStride + out + 1];
                aRe = second ? r1 : r0;
                aIm = second ? i1 : i0;
            } else {
                aRe = outputReal[out + 1];
                aIm = outputImaginary[out + 1];
            }
            float rRe = oneRe[b];
            float rIm = oneIm[b];
            if constexpr (Stereo) {
                const float rRe1 = oneRe[relationStride + b];
                const float rIm1 = oneIm[relationStride + b];
                rRe = pickSecond(second, rRe, rRe1);
                rIm = pickSecond(second, rIm, rIm1);
            }
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        if constexpr (WithLong) {
            float aRe;
            float aIm;
            if constexpr (Stereo) {
                const float r0 = outputReal[out + longStep];
                const float r1 = outputReal[outputStride + out + longStep];
                const float i0 = outputImaginary[out + longStep];
                const float i1 = outputImaginary[outputStride + out + longStep];
                aRe = second ? r1 : r0;
                aIm = second ? i1 : i0;
            } else {
                aRe = outputReal[out + longStep];
                aIm = outputImaginary[out + longStep];
            }
            float rRe = longRe[b];
            float rIm = longIm[b];
            if constexpr (Stereo) {
                const float rRe1 = longRe[relationStride + b];
                const float rIm1 = longIm[relationStride + b];
                rRe = pickSecond(second, rRe, rRe1);
                rIm = pickSecond(second, rIm, rIm1);
            }
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        aboveReal[b] = re;
        aboveImaginary[b] = im;
    }
}

// The rows of sumFromAboveRun, for its eight-band version.
struct AboveRows {
    const int *loudest;
    const float *outputReal;
    const float *outputImaginary;
    int outputStride;
    const float *forecastReal;
    const float *forecastImaginary;
    int forecastStride;
    const float *oneRe;
    const float *oneIm;
    const float *longRe;
    const float *longIm;
    int relationStride;
    float *aboveReal;
    float *aboveImaginary;
};

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) int stereoSumsFromAbove(int begin, int, int, bool, const AboveRows &)
{
    return begin;
}

// Eight values of a row from channel 0's or, where `second` is set, from channel 1's (`stride` on).
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats pick(EightInts second, const float *row,
                                                                                int stride, int at)
{
    return second ? loadEight(row + stride + at) : loadEight(row + at);
}

// sumFromAboveRun<true, WithLong, true> eight bands at a time, the same operations in the same order:
// both channels' values read by plain loads and the loudest one's selected (the loop the compiler
// makes of it reads them by masked loads). Returns the first band left to sumFromAboveRun.
template<bool WithLong>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline int stereoSumsFromAboveRun(int begin, int end,
                                                                                           int longStep,
                                                                                           const AboveRows &rows)
{
    const int outputs = rows.outputStride;
    const int relations = rows.relationStride;
    int b = begin;
    for (; b + 8 <= end; b += 8) {
        EightInts channel;
        std::memcpy(&channel, rows.loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats fRe = pick(second, rows.forecastReal, rows.forecastStride, b);
        const EightFloats fIm = pick(second, rows.forecastImaginary, rows.forecastStride, b);
        const EightFloats oRe = pick(second, rows.outputReal, outputs, b);
        const EightFloats oIm = pick(second, rows.outputImaginary, outputs, b);
        const EightFloats weight = fRe * fRe + fIm * fIm;
        EightFloats re = oRe * weight;
        EightFloats im = oIm * weight;
        {
            const EightFloats aRe = pick(second, rows.outputReal, outputs, b + 1);
            const EightFloats aIm = pick(second, rows.outputImaginary, outputs, b + 1);
            const EightFloats rRe = pick(second, rows.oneRe, relations, b);
            const EightFloats rIm = pick(second, rows.oneIm, relations, b);
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        if constexpr (WithLong) {
            const EightFloats aRe = pick(second, rows.outputReal, outputs, b + longStep);
            const EightFloats aIm = pick(second, rows.outputImaginary, outputs, b + longStep);
            const EightFloats rRe = pick(second, rows.longRe, relations, b);
            const EightFloats rIm = pick(second, rows.longIm, relations, b);
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        storeEight(rows.aboveReal + b, re);
        storeEight(rows.aboveImaginary + b, im);
    }
    return b;
}

__attribute__((target("arch=x86-64-v3"))) int stereoSumsFromAbove(int begin, int end, int longStep, bool withLong,
                                                                  const AboveRows &rows)
{
    return withLong ? stereoSumsFromAboveRun<true>(begin, end, longStep, rows)
                    : stereoSumsFromAboveRun<false>(begin, end, longStep, rows);
}
#else
int stereoSumsFromAbove(int begin, int, int, bool, const AboveRows &)
{
    return begin;
}
#endif

// sumFromAboveRun over every band: both terms while the band a long step above exists, then the
// one above alone, then the bin alone.
template<bool Stereo>
void sumFromAbove(int bands, int longStep, const int *loudest, const float *outputReal,
                  const float *outputImaginary, int outputStride, const float *forecastReal,
                  const float *forecastImaginary, int forecastStride, const float *oneRe, const float *oneIm,
                  const float *longRe, const float *longIm, int relationStride, float *aboveReal,
                  float *aboveImaginary)
{
    const int oneEnd = std::max(0, bands - 1);
    const int bothEnd = std::min(oneEnd, std::max(0, bands - longStep));
    auto run = [&](auto sum, int begin, int end) {
        sum(begin, end, longStep, loudest, outputReal, outputImaginary, outputStride, forecastReal,
            forecastImaginary, forecastStride, oneRe, oneIm, longRe, longIm, relationStride, aboveReal,
            aboveImaginary);
    };
    int bothBegin = 0;
    int oneBegin = bothEnd;
    if constexpr (Stereo) {
        const AboveRows rows{loudest,        outputReal, outputImaginary, outputStride, forecastReal,
                             forecastImaginary, forecastStride, oneRe, oneIm, longRe,
                             longIm,         relationStride, aboveReal, aboveImaginary};
        bothBegin = stereoSumsFromAbove(0, bothEnd, longStep, true, rows);
        oneBegin = stereoSumsFromAbove(bothEnd, oneEnd, longStep, false, rows);
    }
    run(sumFromAboveRun<true, true, Stereo>, bothBegin, bothEnd);
    run(sumFromAboveRun<true, false, Stereo>, oneBegin, oneEnd);
    run(sumFromAboveRun<false, false, Stereo>, oneEnd, bands);
}

} // namespace

void ShiftStages::relateLoudest(bool unitSteps, bool uniformSteps)
{
    // The terms of the main prediction that do not depend on this block's new outputs, for the
    // loudest channel of each band: the input's phase relations to the bands one and one long step
    // below, and the contributions of the bin itself and of the bands above, whose outputs still
    // hold the forecast. With unit steps every lookup lies a whole number of bands from a source,
    // split once by locateSources.
    const int bands = m_bands;
    const int longStep = std::min(m_longStep, bands);
    const int *loudest = m_loudest.data();
    const RelationRows rows{m_inputReal.data() + kRowPadding, m_inputImaginary.data() + kRowPadding,
                            m_paddedStride, m_forecastReal.data(), m_forecastImaginary.data(), bands};
    auto splitSteps = [&](SourceSplit &split, int begin, int end, int at, int steps, const float *factors) {
        splitSteppedSources(begin, end, at, steps, m_source.data(), factors, bands, split.low.data(),
                            split.fraction.data());
    };

    // Below: none for band 0, none a long step below the first long step of bands.
    const int relationRows = m_channels == 2 ? 2 : 1;
    for (int row = 0; row < relationRows; ++row) {
        const std::size_t start = std::size_t(row) * std::size_t(bands);
        m_downReal[start] = m_downImaginary[start] = 0.0f;
        std::fill_n(m_downLongReal.begin() + start, longStep, 0.0f);
        std::fill_n(m_downLongImaginary.begin() + start, longStep, 0.0f);
    }
    if (!unitSteps) {
        splitSteps(m_oneBelow, 1, bands, 0, 1, m_stepDown.data());
        splitSteps(m_longBelow, longStep, bands, 0, m_longStep, m_stepDown.data());
    }
    if (m_channels == 2) {
        relateStereoPairs(unitSteps, uniformSteps);
        return;
    }
    relateAcross(1, bands, 0, loudest, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows,
                 m_downReal.data(), m_downImaginary.data());
    relateAcross(longStep, bands, 0, loudest, m_longBelow.low.data(), m_longBelow.fraction.data(), rows,
                 m_downLongReal.data(), m_downLongImaginary.data());

    // Above, indexed by the band below, in the band's own loudest channel. With the same step
    // factor everywhere, the lookups are the downward ones of the band above.
    const int oneEnd = std::max(0, bands - 1);
    const int longEnd = bands - longStep;
    int oneAt = 1;
    int longAt = longStep;
    if (!uniformSteps) {
        // The step factors looking up: the downward splits are no longer needed.
        splitSteps(m_oneBelow, 0, oneEnd, 1, 1, m_stepUp.data());
        splitSteps(m_longBelow, 0, longEnd, longStep, m_longStep, m_stepUp.data());
        oneAt = longAt = 0;
    }
    relateAcross(0, oneEnd, 1, loudest, m_oneBelow.low.data() + oneAt, m_oneBelow.fraction.data() + oneAt, rows,
                 m_oneAboveReal.data(), m_oneAboveImaginary.data());
    relateAcross(0, longEnd, longStep, loudest, m_longBelow.low.data() + longAt,
                 m_longBelow.fraction.data() + longAt, rows, m_longAboveReal.data(), m_longAboveImaginary.data());

    sumFromAbove<false>(bands, m_longStep, loudest, m_outputReal.data() + kRowPadding,
                        m_outputImaginary.data() + kRowPadding, m_paddedStride, rows.forecastReal,
                        rows.forecastImaginary, bands, m_oneAboveReal.data(), m_oneAboveImaginary.data(),
                        m_longAboveReal.data(), m_longAboveImaginary.data(), bands, m_aboveReal.data(),
                        m_aboveImaginary.data());
}

void ShiftStages::relateStereoPairs(bool unitSteps, bool uniformSteps)
{
    // relateLoudest for two channels: each relation is taken in both channels, once per lookup
    // distance, and the loudest channel's is selected where it is read (here in the sums from
    // above, then in chainStereo). With the same step factor everywhere, the relations of the bands
    // one and one long step above are the downward ones of those bands: no pass of their own.
    const int bands = m_bands;
    const int longStep = std::min(m_longStep, bands);
    const RelationRows rows{m_inputReal.data() + kRowPadding, m_inputImaginary.data() + kRowPadding,
                            m_paddedStride, m_forecastReal.data(), m_forecastImaginary.data(), bands};
    // With unit steps the forecast took the relations one band below up to m_relatedBelowUpTo.
    const int oneBegin = unitSteps ? std::max(1, m_relatedBelowUpTo) : 1;
    relateBoth(oneBegin, bands, 0, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows, bands,
               m_downReal.data(), m_downImaginary.data());
    relateBoth(longStep, bands, 0, m_longBelow.low.data(), m_longBelow.fraction.data(), rows, bands,
               m_downLongReal.data(), m_downLongImaginary.data());
    const float *oneRe = m_downReal.data() + 1;
    const float *oneIm = m_downImaginary.data() + 1;
    const float *longRe = m_downLongReal.data() + longStep;
    const float *longIm = m_downLongImaginary.data() + longStep;
    if (!uniformSteps) {
        const int oneEnd = std::max(0, bands - 1);
        const int longEnd = bands - longStep;
        splitSteppedSources(0, oneEnd, 1, 1, m_source.data(), m_stepUp.data(), bands, m_oneBelow.low.data(),
                            m_oneBelow.fraction.data());
        splitSteppedSources(0, longEnd, longStep, m_longStep, m_source.data(), m_stepUp.data(), bands,
                            m_longBelow.low.data(), m_longBelow.fraction.data());
        relateBoth(0, oneEnd, 1, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows, bands,
                   m_oneAboveReal.data(), m_oneAboveImaginary.data());
        relateBoth(0, longEnd, longStep, m_longBelow.low.data(), m_longBelow.fraction.data(), rows, bands,
                   m_longAboveReal.data(), m_longAboveImaginary.data());
        oneRe = m_oneAboveReal.data();
        oneIm = m_oneAboveImaginary.data();
        longRe = m_longAboveReal.data();
        longIm = m_longAboveImaginary.data();
    }
    sumFromAbove<true>(bands, m_longStep, m_loudest.data(), m_outputReal.data() + kRowPadding,
                       m_outputImaginary.data() + kRowPadding, m_paddedStride, rows.forecastReal,
                       rows.forecastImaginary, bands, oneRe, oneIm, longRe, longIm, bands, m_aboveReal.data(),
                       m_aboveImaginary.data());
}

} // namespace zolv::audio
