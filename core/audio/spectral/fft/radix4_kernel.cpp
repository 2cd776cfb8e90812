#include "core/audio/spectral/fft/radix4_kernel.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/fft/eight_lanes.h"
#include "core/audio/spectral/fft/fft_tables.h"

namespace zolv::audio {

Radix4Kernel::Radix4Kernel(FftDirection direction) : m_direction(direction) {}

void Radix4Kernel::resize(std::size_t length)
{
    m_length = length;
    const std::size_t twiddles = radix4TwiddleCount(length);
    m_twiddleReal.assign(twiddles, 0.0f);
    m_twiddleImaginary.assign(twiddles, 0.0f);
    const float sign = m_direction == FftDirection::Forward ? 1.0f : -1.0f;
    for (std::size_t k = 0; k < twiddles; ++k) {
        const UnitPhasor phasor = unitPhasor(radix4TwiddleAngle(k, length));
        m_twiddleReal[k] = phasor.real;
        m_twiddleImaginary[k] = sign * phasor.imaginary;
    }
    m_workReal.assign(length, 0.0f);
    m_workImaginary.assign(length, 0.0f);

    m_passTwiddles.clear();
    for (std::size_t count = length; count >= 4; count /= 4) {
        const std::size_t quarter = count / 4;
        const std::size_t tableStride = length / count;
        for (std::size_t multiple = 1; multiple <= 3; ++multiple) {
            for (const std::vector<float> *part : {&m_twiddleReal, &m_twiddleImaginary}) {
                for (std::size_t j = 0; j < quarter; ++j)
                    m_passTwiddles.push_back((*part)[multiple * tableStride * j]);
            }
        }
    }
    // The pass over a quarter of the length (stride 4) reads each twiddle four times in a row. The
    // table holds it so, plus 0 as the register broadcasts took it (a -0 becomes +0).
    m_fourFoldTwiddles.clear();
    if (length >= 16) {
        const std::size_t count = length / 4;
        const float *w = passTwiddles(count);
        for (std::size_t k = 0; k < 6 * (count / 4); ++k)
            m_fourFoldTwiddles.insert(m_fourFoldTwiddles.end(), 4, 0.0f + w[k]);
    }
}

const float *Radix4Kernel::passTwiddles(std::size_t count) const
{
    std::size_t offset = 0;
    for (std::size_t passCount = m_length; passCount > count; passCount /= 4)
        offset += 6 * (passCount / 4);
    return m_passTwiddles.data() + offset;
}

void Radix4Kernel::transform(std::size_t count, std::size_t stride, ConstSplitComplex input,
                             SplitComplex output, SplitComplex scratch) const
{
    if (count == 1) {
        for (std::size_t k = 0; k < stride; ++k) {
            output.real[k] = input.real[k];
            output.imaginary[k] = input.imaginary[k];
        }
        return;
    }
    if (count == 2) {
        for (std::size_t k = 0; k < stride; ++k) {
            const float aReal = input.real[k];
            const float aImaginary = input.imaginary[k];
            const float bReal = input.real[k + stride];
            const float bImaginary = input.imaginary[k + stride];
            output.real[k] = aReal + bReal;
            output.imaginary[k] = aImaginary + bImaginary;
            output.real[k + stride] = aReal - bReal;
            output.imaginary[k + stride] = aImaginary - bImaginary;
        }
        return;
    }
    if (count == 4) {
        radix4Pass(count, stride, input, output);
        return;
    }
    // The quarter-length transforms land in scratch (using output as their own scratch), then one
    // radix-4 pass combines them into output.
    transform(count / 4, 4 * stride, input, scratch, output);
    radix4Pass(count, stride, scratch, output);
}

namespace {

struct Twiddles {
    float w1r, w1i, w2r, w2i, w3r, w3i;
};

// One radix-4 butterfly of the forward direction: the inputs a0..a3 (a1..a3 first multiplied by
// their twiddles) combine into b0..b3, b1 taking the factor -i. The inverse's +i gives the same two
// values in the other order, so an inverse pass swaps its outputs b1 and b3 (radix4Pass).
[[gnu::always_inline]] inline void butterfly(float a0r, float a0i, float a1r, float a1i, float a2r, float a2i,
                                             float a3r, float a3i, const Twiddles &w, float &b0r, float &b0i,
                                             float &b1r, float &b1i, float &b2r, float &b2i, float &b3r,
                                             float &b3i)
{
    const float y1r = a1r * w.w1r - a1i * w.w1i;
    const float y1i = a1r * w.w1i + a1i * w.w1r;
    const float y2r = a2r * w.w2r - a2i * w.w2i;
    const float y2i = a2r * w.w2i + a2i * w.w2r;
    const float y3r = a3r * w.w3r - a3i * w.w3i;
    const float y3i = a3r * w.w3i + a3i * w.w3r;
    const float sum02r = a0r + y2r;
    const float sum02i = a0i + y2i;
    const float diff02r = a0r - y2r;
    const float diff02i = a0i - y2i;
    const float sum13r = y1r + y3r;
    const float sum13i = y1i + y3i;
    // b1 = diff02 - i·(y1 - y3), b3 = diff02 + i·(y1 - y3)
    const float diff13r = y1r - y3r;
    const float diff13i = y1i - y3i;
    b0r = sum02r + sum13r;
    b0i = sum02i + sum13i;
    b1r = diff02r + diff13i;
    b1i = diff02i - diff13r;
    b2r = sum02r - sum13r;
    b2i = sum02i - sum13i;
    b3r = diff02r - diff13i;
    b3i = diff02i + diff13r;
}

// A pass with stride > 1: for each twiddle position j, `stride` interleaved transforms share the
// twiddles and run as one vector loop over contiguous values. The arrays do not overlap (so the
// compiler vectorises without run-time checks); Stride, when not 0, fixes the stride at compile time
// so that the short runs of the middle passes unroll into straight vector code.
template<std::size_t Stride>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void stridedPass(std::size_t quarter, std::size_t runtimeStride, const float *__restrict w,
                 const float *__restrict ar, const float *__restrict ai, float *__restrict b0r,
                 float *__restrict b0i, float *__restrict b1r, float *__restrict b1i, float *__restrict b2r,
                 float *__restrict b2i, float *__restrict b3r, float *__restrict b3i)
{
    const std::size_t stride = Stride != 0 ? Stride : runtimeStride;
    for (std::size_t j = 0; j < quarter; ++j) {
        const Twiddles t{w[j], w[quarter + j], w[2 * quarter + j], w[3 * quarter + j], w[4 * quarter + j],
                         w[5 * quarter + j]};
        const float *a0r = ar + 4 * j * stride;
        const float *a0i = ai + 4 * j * stride;
        const std::size_t at = j * stride;
        for (std::size_t k = 0; k < stride; ++k) {
            butterfly(a0r[k], a0i[k], a0r[stride + k], a0i[stride + k], a0r[2 * stride + k], a0i[2 * stride + k],
                      a0r[3 * stride + k], a0i[3 * stride + k], t, b0r[at + k], b0i[at + k], b1r[at + k],
                      b1i[at + k], b2r[at + k], b2i[at + k], b3r[at + k], b3i[at + k]);
        }
    }
}

// The pass over four points (the first of a length that is a power of four): every twiddle is 1,
// so the butterflies go without their products.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void untwiddledPass(std::size_t stride, const float *__restrict ar, const float *__restrict ai, float *__restrict b0r,
                    float *__restrict b0i, float *__restrict b1r, float *__restrict b1i, float *__restrict b2r,
                    float *__restrict b2i, float *__restrict b3r, float *__restrict b3i)
{
    for (std::size_t k = 0; k < stride; ++k) {
        const float sum02r = ar[k] + ar[2 * stride + k];
        const float sum02i = ai[k] + ai[2 * stride + k];
        const float diff02r = ar[k] - ar[2 * stride + k];
        const float diff02i = ai[k] - ai[2 * stride + k];
        const float sum13r = ar[stride + k] + ar[3 * stride + k];
        const float sum13i = ai[stride + k] + ai[3 * stride + k];
        const float diff13r = ar[stride + k] - ar[3 * stride + k];
        const float diff13i = ai[stride + k] - ai[3 * stride + k];
        b0r[k] = sum02r + sum13r;
        b0i[k] = sum02i + sum13i;
        b1r[k] = diff02r + diff13i;
        b1i[k] = diff02i - diff13r;
        b2r[k] = sum02r - sum13r;
        b2i[k] = sum02i - sum13i;
        b3r[k] = diff02r - diff13i;
        b3i[k] = diff02i + diff13r;
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void pairedStrideFourPass(std::size_t quarter, const float *w, const float *,
                                                             const float *ar, const float *ai,
                                                             float *b0r, float *b0i, float *b1r, float *b1i, float *b2r,
                                                             float *b2i, float *b3r, float *b3i)
{
    stridedPass<4>(quarter, 4, w, ar, ai, b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
}

using lanes::EightFloats;
using lanes::loadHalves;

// stridedPass<4> two twiddle positions at a time: position j in the low half of each register and
// j + 1 in the high half, so that the four interleaved transforms of a position fill half a register
// each instead of leaving the other half idle. The twiddles come from `fourFold`, w's six runs with
// each value four times. The butterfly's operations in the same order.
__attribute__((target("arch=x86-64-v3"))) void pairedStrideFourPass(std::size_t quarter, const float *w,
                                                                    const float *fourFold,
                                                                    const float *ar, const float *ai, float *b0r,
                                                                    float *b0i, float *b1r, float *b1i, float *b2r,
                                                                    float *b2i, float *b3r, float *b3i)
{
    using lanes::store;
    std::size_t j = 0;
    for (; j + 2 <= quarter; j += 2) {
        const EightFloats w1r = lanes::load(fourFold + 4 * j);
        const EightFloats w1i = lanes::load(fourFold + 4 * quarter + 4 * j);
        const EightFloats w2r = lanes::load(fourFold + 8 * quarter + 4 * j);
        const EightFloats w2i = lanes::load(fourFold + 12 * quarter + 4 * j);
        const EightFloats w3r = lanes::load(fourFold + 16 * quarter + 4 * j);
        const EightFloats w3i = lanes::load(fourFold + 20 * quarter + 4 * j);
        const std::size_t first = 16 * j;
        const std::size_t second = first + 16;
        const EightFloats a0r = loadHalves(ar + first, ar + second);
        const EightFloats a0i = loadHalves(ai + first, ai + second);
        const EightFloats a1r = loadHalves(ar + first + 4, ar + second + 4);
        const EightFloats a1i = loadHalves(ai + first + 4, ai + second + 4);
        const EightFloats a2r = loadHalves(ar + first + 8, ar + second + 8);
        const EightFloats a2i = loadHalves(ai + first + 8, ai + second + 8);
        const EightFloats a3r = loadHalves(ar + first + 12, ar + second + 12);
        const EightFloats a3i = loadHalves(ai + first + 12, ai + second + 12);
        const EightFloats y1r = a1r * w1r - a1i * w1i;
        const EightFloats y1i = a1r * w1i + a1i * w1r;
        const EightFloats y2r = a2r * w2r - a2i * w2i;
        const EightFloats y2i = a2r * w2i + a2i * w2r;
        const EightFloats y3r = a3r * w3r - a3i * w3i;
        const EightFloats y3i = a3r * w3i + a3i * w3r;
        const EightFloats sum02r = a0r + y2r;
        const EightFloats sum02i = a0i + y2i;
        const EightFloats diff02r = a0r - y2r;
        const EightFloats diff02i = a0i - y2i;
        const EightFloats sum13r = y1r + y3r;
        const EightFloats sum13i = y1i + y3i;
        const EightFloats diff13r = y1r - y3r;
        const EightFloats diff13i = y1i - y3i;
        const std::size_t at = 4 * j;
        store(b0r + at, sum02r + sum13r);
        store(b0i + at, sum02i + sum13i);
        store(b1r + at, diff02r + diff13i);
        store(b1i + at, diff02i - diff13r);
        store(b2r + at, sum02r - sum13r);
        store(b2i + at, sum02i - sum13i);
        store(b3r + at, diff02r - diff13i);
        store(b3i + at, diff02i + diff13r);
    }
    if (j < quarter) {
        // The last position alone: the scalar pass over it, its twiddles and outputs offset.
        const Twiddles t{w[j], w[quarter + j], w[2 * quarter + j], w[3 * quarter + j], w[4 * quarter + j],
                         w[5 * quarter + j]};
        const float *a0r = ar + 16 * j;
        const float *a0i = ai + 16 * j;
        const std::size_t at = 4 * j;
        for (std::size_t k = 0; k < 4; ++k) {
            butterfly(a0r[k], a0i[k], a0r[4 + k], a0i[4 + k], a0r[8 + k], a0i[8 + k], a0r[12 + k], a0i[12 + k], t,
                      b0r[at + k], b0i[at + k], b1r[at + k], b1i[at + k], b2r[at + k], b2i[at + k],
                      b3r[at + k], b3i[at + k]);
        }
    }
}
#else
void pairedStrideFourPass(std::size_t quarter, const float *w, const float *, const float *ar,
                          const float *ai, float *b0r, float *b0i, float *b1r, float *b1i, float *b2r, float *b2i,
                          float *b3r, float *b3i)
{
    stridedPass<4>(quarter, 4, w, ar, ai, b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
}
#endif

// The last pass (stride 1): one butterfly per position with its own twiddles, its four inputs
// neighbours in the input, vectorised across positions.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void lastPassRun(std::size_t begin, std::size_t quarter, const float *__restrict w,
                 const float *__restrict ar, const float *__restrict ai, float *__restrict b0r,
                 float *__restrict b0i, float *__restrict b1r, float *__restrict b1i, float *__restrict b2r,
                 float *__restrict b2i, float *__restrict b3r, float *__restrict b3i)
{
    for (std::size_t j = begin; j < quarter; ++j) {
        const Twiddles t{w[j], w[quarter + j], w[2 * quarter + j], w[3 * quarter + j], w[4 * quarter + j],
                         w[5 * quarter + j]};
        butterfly(ar[4 * j], ai[4 * j], ar[4 * j + 1], ai[4 * j + 1], ar[4 * j + 2], ai[4 * j + 2], ar[4 * j + 3],
                  ai[4 * j + 3], t, b0r[j], b0i[j], b1r[j], b1i[j], b2r[j], b2i[j], b3r[j], b3i[j]);
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void lastPass(std::size_t quarter, const float *w,
                                                 const float *ar, const float *ai, float *b0r, float *b0i,
                                                 float *b1r, float *b1i, float *b2r, float *b2i, float *b3r,
                                                 float *b3i)
{
    lastPassRun(0, quarter, w, ar, ai, b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
}

// The four neighbours of positions j … j + 7 as four registers of eight, by a transpose within each
// 128-bit half: positions j … j + 3 are read into the low halves and j + 4 … j + 7 into the high
// ones, so that no value crosses between halves (a crossing permute costs several times a shuffle
// within halves on some processors).
__attribute__((target("arch=x86-64-v3"), always_inline)) inline void loadNeighbours(const float *values,
                                                                                    EightFloats (&a)[4])
{
    EightFloats rows[4];
    for (int i = 0; i < 4; ++i)
        rows[i] = loadHalves(values + 4 * i, values + 16 + 4 * i);
    const EightFloats low01 = __builtin_shufflevector(rows[0], rows[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const EightFloats high01 = __builtin_shufflevector(rows[0], rows[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const EightFloats low23 = __builtin_shufflevector(rows[2], rows[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const EightFloats high23 = __builtin_shufflevector(rows[2], rows[3], 2, 10, 3, 11, 6, 14, 7, 15);
    a[0] = __builtin_shufflevector(low01, low23, 0, 1, 8, 9, 4, 5, 12, 13);
    a[1] = __builtin_shufflevector(low01, low23, 2, 3, 10, 11, 6, 7, 14, 15);
    a[2] = __builtin_shufflevector(high01, high23, 0, 1, 8, 9, 4, 5, 12, 13);
    a[3] = __builtin_shufflevector(high01, high23, 2, 3, 10, 11, 6, 7, 14, 15);
}

// lastPassRun eight positions at a time, the butterfly's operations in the same order; the positions
// left over by the scalar loop.
__attribute__((target("arch=x86-64-v3"))) void lastPass(std::size_t quarter, const float *w,
                                                        const float *ar, const float *ai, float *b0r, float *b0i,
                                                        float *b1r, float *b1i, float *b2r, float *b2i, float *b3r,
                                                        float *b3i)
{
    using lanes::store;
    std::size_t j = 0;
    for (; j + 8 <= quarter; j += 8) {
        EightFloats re[4];
        EightFloats im[4];
        loadNeighbours(ar + 4 * j, re);
        loadNeighbours(ai + 4 * j, im);
        const EightFloats w1r = lanes::load(w + j);
        const EightFloats w1i = lanes::load(w + quarter + j);
        const EightFloats w2r = lanes::load(w + 2 * quarter + j);
        const EightFloats w2i = lanes::load(w + 3 * quarter + j);
        const EightFloats w3r = lanes::load(w + 4 * quarter + j);
        const EightFloats w3i = lanes::load(w + 5 * quarter + j);
        const EightFloats y1r = re[1] * w1r - im[1] * w1i;
        const EightFloats y1i = re[1] * w1i + im[1] * w1r;
        const EightFloats y2r = re[2] * w2r - im[2] * w2i;
        const EightFloats y2i = re[2] * w2i + im[2] * w2r;
        const EightFloats y3r = re[3] * w3r - im[3] * w3i;
        const EightFloats y3i = re[3] * w3i + im[3] * w3r;
        const EightFloats sum02r = re[0] + y2r;
        const EightFloats sum02i = im[0] + y2i;
        const EightFloats diff02r = re[0] - y2r;
        const EightFloats diff02i = im[0] - y2i;
        const EightFloats sum13r = y1r + y3r;
        const EightFloats sum13i = y1i + y3i;
        const EightFloats diff13r = y1r - y3r;
        const EightFloats diff13i = y1i - y3i;
        store(b0r + j, sum02r + sum13r);
        store(b0i + j, sum02i + sum13i);
        store(b1r + j, diff02r + diff13i);
        store(b1i + j, diff02i - diff13r);
        store(b2r + j, sum02r - sum13r);
        store(b2i + j, sum02i - sum13i);
        store(b3r + j, diff02r - diff13i);
        store(b3i + j, diff02i + diff13r);
    }
    lastPassRun(j, quarter, w, ar, ai, b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
}
#else
void lastPass(std::size_t quarter, const float *w, const float *ar, const float *ai, float *b0r,
              float *b0i, float *b1r, float *b1i, float *b2r, float *b2i, float *b3r, float *b3i)
{
    lastPassRun(0, quarter, w, ar, ai, b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
}
#endif

} // namespace

void Radix4Kernel::radix4Pass(std::size_t count, std::size_t stride, ConstSplitComplex a,
                              SplitComplex b) const
{
    const std::size_t quarter = count / 4;
    const std::size_t out = quarter * stride;
    const float *w = passTwiddles(count);
    // The inverse butterfly's b1 and b3 are the forward one's b3 and b1.
    const bool forward = m_direction == FftDirection::Forward;
    const SplitComplex b1 = b.offset((forward ? 1 : 3) * out);
    const SplitComplex b3 = b.offset((forward ? 3 : 1) * out);
    const SplitComplex b2 = b.offset(2 * out);
    if (stride == 1) {
        lastPass(quarter, w, a.real, a.imaginary, b.real, b.imaginary, b1.real, b1.imaginary, b2.real, b2.imaginary,
                 b3.real, b3.imaginary);
        return;
    }
    if (quarter == 1) {
        untwiddledPass(stride, a.real, a.imaginary, b.real, b.imaginary, b1.real, b1.imaginary, b2.real,
                       b2.imaginary, b3.real, b3.imaginary);
        return;
    }
    if (stride == 4 && 4 * count == m_length) {
        pairedStrideFourPass(quarter, w, m_fourFoldTwiddles.data(), a.real, a.imaginary, b.real, b.imaginary, b1.real,
                             b1.imaginary, b2.real, b2.imaginary, b3.real, b3.imaginary);
        return;
    }
    auto pass = stride == 16 ? stridedPass<16> : stridedPass<0>;
    pass(quarter, stride, w, a.real, a.imaginary, b.real, b.imaginary, b1.real, b1.imaginary, b2.real, b2.imaginary,
         b3.real, b3.imaginary);
}

} // namespace zolv::audio
