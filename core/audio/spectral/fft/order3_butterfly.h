#pragma once

// The order-3 butterfly of the complex plan with the outer twiddles of residues 1 and 2 taken
// first, for one value or for lanes (GCC vector extensions): the plan's own pass and the real
// transforms' passes fused with it share these operations, so that they agree to the bit.
namespace zolv::audio::order3 {

inline constexpr float kCos2Pi3 = -0.5f;
inline constexpr float kSin2Pi3 = 0.8660254f;

template<typename Value>
struct Outputs {
    Value re[3];
    Value im[3];
};

// x0 + x1·w1 + x2·w2 and its rotations by ∓2π/3: `sign` is +1 forward, -1 inverse (which
// conjugates the twiddles), `sine` is sign·sin(2π/3).
template<typename Value>
[[gnu::always_inline]] inline void twiddledButterfly(Value x0Re, Value x0Im, Value x1Re, Value x1Im, Value x2Re,
                                                     Value x2Im, Value tw1Re, Value tw1ImTable, Value tw2Re,
                                                     Value tw2ImTable, Value sign, Value sine, Outputs<Value> &out)
{
    const Value w1Im = sign * tw1ImTable;
    const Value t1Re = x1Re * tw1Re - x1Im * w1Im;
    const Value t1Im = x1Re * w1Im + x1Im * tw1Re;
    const Value w2Im = sign * tw2ImTable;
    const Value t2Re = x2Re * tw2Re - x2Im * w2Im;
    const Value t2Im = x2Re * w2Im + x2Im * tw2Re;
    const Value sumRe = t1Re + t2Re;
    const Value sumIm = t1Im + t2Im;
    const Value diffRe = t1Re - t2Re;
    const Value diffIm = t1Im - t2Im;
    const Value midRe = x0Re + kCos2Pi3 * sumRe;
    const Value midIm = x0Im + kCos2Pi3 * sumIm;
    // -i·sine·diff
    const Value rotRe = sine * diffIm;
    const Value rotIm = -sine * diffRe;
    out.re[0] = x0Re + sumRe;
    out.im[0] = x0Im + sumIm;
    out.re[1] = midRe + rotRe;
    out.im[1] = midIm + rotIm;
    out.re[2] = midRe - rotRe;
    out.im[2] = midIm - rotIm;
}

} // namespace zolv::audio::order3
