#pragma once

#include <cstddef>
#include <vector>

namespace zolv::audio {

// A complex array held as separate real and imaginary halves, so that the butterflies work on
// plain float lanes.
struct SplitComplex {
    float *real = nullptr;
    float *imaginary = nullptr;

    SplitComplex offset(std::size_t count) const { return {real + count, imaginary + count}; }
};

struct ConstSplitComplex {
    const float *real = nullptr;
    const float *imaginary = nullptr;

    ConstSplitComplex() = default;
    ConstSplitComplex(const float *realPart, const float *imaginaryPart)
        : real(realPart), imaginary(imaginaryPart) {}
    ConstSplitComplex(SplitComplex values) : real(values.real), imaginary(values.imaginary) {}

    ConstSplitComplex offset(std::size_t count) const { return {real + count, imaginary + count}; }
};

enum class FftDirection { Forward, Inverse };

// Unnormalised, self-sorting complex FFT of a power-of-two length (radix 4, with one radix-2
// stage for odd powers of two). The forward direction uses the negative exponent; the inverse
// instance conjugates every twiddle. Built in resize; transform allocates nothing.
// Thread: owned by one processor and used on the thread that runs it.
class Radix4Kernel {
public:
    explicit Radix4Kernel(FftDirection direction = FftDirection::Forward);

    void resize(std::size_t length);
    std::size_t length() const { return m_length; }
    FftDirection direction() const { return m_direction; }

    // Transforms `count` points at the given stride (`stride` interleaved transforms of `count`
    // points each). `output` and `scratch` hold count × stride values and must not overlap the
    // input; the result lands in natural order in `output`. A count of 1 copies.
    void transform(std::size_t count, std::size_t stride, ConstSplitComplex input,
                   SplitComplex output, SplitComplex scratch) const;

    // The kernel's own work buffer, usable as `scratch` for a full-length transform.
    SplitComplex work() { return {m_workReal.data(), m_workImaginary.data()}; }

private:
    void radix4Pass(std::size_t count, std::size_t stride, ConstSplitComplex input,
                    SplitComplex output) const;
    const float *passTwiddles(std::size_t count) const;

    FftDirection m_direction;
    std::size_t m_length = 0;
    std::vector<float> m_twiddleReal;
    std::vector<float> m_twiddleImaginary;
    // The twiddles each radix-4 pass reads, laid out in the order it reads them: for the pass over
    // `count` points, six runs of count/4 values (w1, w2 and w3 of the table at count/4 positions,
    // real and imaginary apart), the passes from the full length down.
    std::vector<float> m_passTwiddles;
    // The twiddles of the pass over length / 4 points, each value four times in a row.
    std::vector<float> m_fourFoldTwiddles;
    std::vector<float> m_workReal;
    std::vector<float> m_workImaginary;
};

} // namespace zolv::audio
