/*
 * Computes complex transforms of power-of-two length by recursive decimation in time, with real
 * and imaginary parts in separate arrays. resize builds one twiddle table for the full length and
 * has to run first; shorter passes step through the same table with a larger stride. transform
 * recurses to quarter lengths and swaps the roles of output and scratch at each level, so no
 * reordering pass is needed and the input is not written. Count times stride stays constant
 * through the recursion.
 */
#include "core/audio/spectral/radix4_kernel.h"

#include "core/audio/spectral/fft_tables.h"

namespace zolv::audio {

Radix4Kernel::Radix4Kernel(FftDirection direction) : m_direction(direction) {}

void Radix4Kernel::resize(std::size_t length)
{
    m_length = length;
    const std::size_t twiddles = radix4TwiddleCount(length);
    m_twiddleReal.assign(twiddles, 0.0f);
    m_twiddleImaginary.assign(twiddles, 0.0f);
    // The inverse direction conjugates the table, so one pass routine serves both directions.
    const float sign = m_direction == FftDirection::Forward ? 1.0f : -1.0f;
    for (std::size_t k = 0; k < twiddles; ++k) {
        const UnitPhasor phasor = unitPhasor(radix4TwiddleAngle(k, length));
        m_twiddleReal[k] = phasor.real;
        m_twiddleImaginary[k] = sign * phasor.imaginary;
    }
    m_workReal.assign(length, 0.0f);
    m_workImaginary.assign(length, 0.0f);
}

// count must be a power of two, since 1, 2 and 4 are the lengths that end the recursion. With
// count 32 and stride 1, the length-2 butterflies run at stride 16 from input to output, the
// count-8 pass at stride 4 goes from output to scratch, and the count-32 pass at stride 1 returns
// to output. Output and scratch must not overlap.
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
    // Length-1 transforms would merely copy, so the pass reads input directly.
    if (count == 4) {
        radix4Pass(count, stride, input, output);
        return;
    }
    // The quarter-length transforms land in scratch (using output as their own scratch), then one
    // radix-4 pass combines them into output.
    transform(count / 4, 4 * stride, input, scratch, output);
    radix4Pass(count, stride, scratch, output);
}

// Butterfly j takes four neighbouring blocks of stride values from a and writes them a quarter of
// the output apart, which leaves b in natural order. As the two layouts differ, a and b must be
// separate arrays.
void Radix4Kernel::radix4Pass(std::size_t count, std::size_t stride, ConstSplitComplex a,
                              SplitComplex b) const
{
    const std::size_t quarter = count / 4;
    // Shorter passes skip through the full-length table: with m_length 64 and count 16, j = 3
    // reads entries 12, 24 and 36.
    const std::size_t tableStride = m_length / count;
    // Forward passes rotate by -i, inverse passes by +i.
    const float rotation = m_direction == FftDirection::Forward ? 1.0f : -1.0f;
    for (std::size_t j = 0; j < quarter; ++j) {
        const float w1r = m_twiddleReal[tableStride * j];
        const float w1i = m_twiddleImaginary[tableStride * j];
        const float w2r = m_twiddleReal[2 * tableStride * j];
        const float w2i = m_twiddleImaginary[2 * tableStride * j];
        const float w3r = m_twiddleReal[3 * tableStride * j];
        const float w3i = m_twiddleImaginary[3 * tableStride * j];
        const float *a0r = a.real + 4 * j * stride;
        const float *a0i = a.imaginary + 4 * j * stride;
        const float *a1r = a0r + stride;
        const float *a1i = a0i + stride;
        const float *a2r = a1r + stride;
        const float *a2i = a1i + stride;
        const float *a3r = a2r + stride;
        const float *a3i = a2i + stride;
        float *b0r = b.real + j * stride;
        float *b0i = b.imaginary + j * stride;
        float *b1r = b0r + quarter * stride;
        float *b1i = b0i + quarter * stride;
        float *b2r = b1r + quarter * stride;
        float *b2i = b1i + quarter * stride;
        float *b3r = b2r + quarter * stride;
        float *b3i = b2i + quarter * stride;
        for (std::size_t k = 0; k < stride; ++k) {
            const float y0r = a0r[k];
            const float y0i = a0i[k];
            const float y1r = a1r[k] * w1r - a1i[k] * w1i;
            const float y1i = a1r[k] * w1i + a1i[k] * w1r;
            const float y2r = a2r[k] * w2r - a2i[k] * w2i;
            const float y2i = a2r[k] * w2i + a2i[k] * w2r;
            const float y3r = a3r[k] * w3r - a3i[k] * w3i;
            const float y3i = a3r[k] * w3i + a3i[k] * w3r;
            const float sum02r = y0r + y2r;
            const float sum02i = y0i + y2i;
            const float diff02r = y0r - y2r;
            const float diff02i = y0i - y2i;
            const float sum13r = y1r + y3r;
            const float sum13i = y1i + y3i;
            // rotation × (-i) × (y1 - y3)
            const float rot13r = rotation * (y1i - y3i);
            const float rot13i = -rotation * (y1r - y3r);
            b0r[k] = sum02r + sum13r;
            b0i[k] = sum02i + sum13i;
            b1r[k] = diff02r + rot13r;
            b1i[k] = diff02i + rot13i;
            b2r[k] = sum02r - sum13r;
            b2i[k] = sum02i - sum13i;
            b3r[k] = diff02r - rot13r;
            b3i[k] = diff02i - rot13i;
        }
    }
}

} // namespace zolv::audio
