#pragma once

#include <cstddef>

namespace zolv::audio {

// Passes of the real transforms whose packed half is a complex plan of outer order 3, fused with
// the plan's order-3 butterflies so that the three inner transforms' outputs go straight into the
// real signal without a pass of their own. Each gives the values that the separate steps give.

// The plan's outer twiddles of residues 1 and 2 (inner values each, residue 2 after residue 1) and
// the half-bin twists h[m] = exp(-2πi·m/N) of the real transform.
struct Order3Tables {
    std::size_t inner;
    const float *twiddleReal;
    const float *twiddleImaginary;
    const float *twistReal;
    const float *twistImaginary;
};

// The inverse order-3 butterflies over the time side's three inner transforms (at 0, inner and
// 2·inner) and the unpacking: z[m]·conj(h[m]) into the signal pair (y[2m], y[2m + 1]).
void inverseButterflies3Unpacked(const Order3Tables &tables, const float *timeReal, const float *timeImaginary,
                                 float *signal);

// The forward order-3 butterflies over the frequency side's three inner transforms and the split
// of the packed transform Z into the half-bin spectrum X (split halves), for k ≤ H/2 and
// c = H - 1 - k, H = 3·inner: A = (Z[k] + conj(Z[c]))·½, B = (Z[k] - conj(Z[c]))·½·t[k],
// X[k] = A + B, X[c] = conj(A - B), where t are the post-processing twiddles; the butterflies at
// positions i and inner - 1 - i give the three pairs whose bins they hold. Needs inner ≥ 2.
void forwardButterflies3Split(const Order3Tables &tables, const float *postTwiddleReal,
                              const float *postTwiddleImaginary, const float *frequencyReal,
                              const float *frequencyImaginary, float *real, float *imaginary);

} // namespace zolv::audio
