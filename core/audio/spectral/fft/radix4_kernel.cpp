#include "core/audio/spectral/fft/radix4_kernel.h"
#include "core/audio/target_clones.h"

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

// One radix-4 butterfly: the inputs a0..a3 (a1..a3 first multiplied by their twiddles) combine into
// b0..b3; `rotation` is +1 forward (the factor -i) and -1 inverse (+i).
[[gnu::always_inline]] inline void butterfly(float a0r, float a0i, float a1r, float a1i, float a2r, float a2i,
                                             float a3r, float a3i, const Twiddles &w, float rotation,
                                             float &b0r, float &b0i, float &b1r, float &b1i, float &b2r,
                                             float &b2i, float &b3r, float &b3i)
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
    // rotation × (-i) × (y1 - y3)
    const float rot13r = rotation * (y1i - y3i);
    const float rot13i = -rotation * (y1r - y3r);
    b0r = sum02r + sum13r;
    b0i = sum02i + sum13i;
    b1r = diff02r + rot13r;
    b1i = diff02i + rot13i;
    b2r = sum02r - sum13r;
    b2i = sum02i - sum13i;
    b3r = diff02r - rot13r;
    b3i = diff02i - rot13i;
}

// A pass with stride > 1: for each twiddle position j, `stride` interleaved transforms share the
// twiddles and run as one vector loop over contiguous values. The arrays do not overlap (so the
// compiler vectorises without run-time checks); Stride, when not 0, fixes the stride at compile time
// so that the short runs of the middle passes unroll into straight vector code.
template<std::size_t Stride>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void stridedPass(std::size_t quarter, std::size_t runtimeStride, const float *__restrict w, float rotation,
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
                      a0r[3 * stride + k], a0i[3 * stride + k], t, rotation, b0r[at + k], b0i[at + k], b1r[at + k],
                      b1i[at + k], b2r[at + k], b2i[at + k], b3r[at + k], b3i[at + k]);
        }
    }
}

// The last pass (stride 1): one butterfly per position with its own twiddles, its four inputs
// neighbours in the input, vectorised across positions.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void lastPass(std::size_t quarter, const float *__restrict w, float rotation, const float *__restrict ar,
              const float *__restrict ai, float *__restrict b0r, float *__restrict b0i, float *__restrict b1r,
              float *__restrict b1i, float *__restrict b2r, float *__restrict b2i, float *__restrict b3r,
              float *__restrict b3i)
{
    for (std::size_t j = 0; j < quarter; ++j) {
        const Twiddles t{w[j], w[quarter + j], w[2 * quarter + j], w[3 * quarter + j], w[4 * quarter + j],
                         w[5 * quarter + j]};
        butterfly(ar[4 * j], ai[4 * j], ar[4 * j + 1], ai[4 * j + 1], ar[4 * j + 2], ai[4 * j + 2], ar[4 * j + 3],
                  ai[4 * j + 3], t, rotation, b0r[j], b0i[j], b1r[j], b1i[j], b2r[j], b2i[j], b3r[j], b3i[j]);
    }
}

} // namespace

void Radix4Kernel::radix4Pass(std::size_t count, std::size_t stride, ConstSplitComplex a,
                              SplitComplex b) const
{
    const std::size_t quarter = count / 4;
    const std::size_t out = quarter * stride;
    const float *w = passTwiddles(count);
    const float rotation = m_direction == FftDirection::Forward ? 1.0f : -1.0f;
    if (stride == 1) {
        lastPass(quarter, w, rotation, a.real, a.imaginary, b.real, b.imaginary, b.real + out, b.imaginary + out,
                 b.real + 2 * out, b.imaginary + 2 * out, b.real + 3 * out, b.imaginary + 3 * out);
        return;
    }
    auto pass = stride == 4 ? stridedPass<4> : stride == 16 ? stridedPass<16> : stridedPass<0>;
    pass(quarter, stride, w, rotation, a.real, a.imaginary, b.real, b.imaginary, b.real + out, b.imaginary + out,
         b.real + 2 * out, b.imaginary + 2 * out, b.real + 3 * out, b.imaginary + 3 * out);
}

} // namespace zolv::audio
