/*
 * Computes a stereo reverb one sample at a time, with delay histories that are kept whole. The
 * Reverb constructor turns the parameters once into delay sets, gains and filter coefficients.
 * process then spreads each stereo sample over eight channels and takes it through two input
 * diffusers, the feedback loop, the early tap and two output diffusers back to stereo. Histories,
 * filter states and the modulation phase carry over from call to call, so a fresh run needs a
 * fresh object.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// A plain, slow reference of the FDN reverb for steady parameters (no transition running):
// written from the algorithm's description step by step, with its own delay histories, filters
// and delay layout, and nothing shared with the kernel under test. The tests compare the
// kernel's impulse response with it.
namespace zolv::testing::reverb_reference {

using Frame = std::array<float, 8>;

struct Parameters {
    double dry = 1.0;
    double wet = 0.5;
    double roomMs = 80.0;
    double rt20 = 1.0;
    double early = 1.5;
    double detune = 2.0;
    double lowCutHz = 80.0;
    double highCutHz = 12000.0;
    double lowDampRate = 1.5;
    double highDampRate = 2.5;
};

// Eight channels, each its own history: a read at delay d gives the sample written d writes
// before the latest (0 for writes that never happened).
class Line {
public:
    std::array<std::int32_t, 8> delays{};

    void write(const Frame &frame)
    {
        for (int c = 0; c < 8; ++c)
            history_[c].push_back(frame[c]);
    }
    float at(int c, std::int64_t delay) const
    {
        // Delay 0 is the sample just written. After 5 writes, delay 4 gives the first of them and
        // delay 5 gives index -1, which reads as 0; the index must be signed for that.
        const std::int64_t index = static_cast<std::int64_t>(history_[c].size()) - 1 - delay;
        return index >= 0 ? history_[c][static_cast<std::size_t>(index)] : 0.0f;
    }
    Frame read() const
    {
        Frame out{};
        for (int c = 0; c < 8; ++c)
            out[c] = at(c, delays[c]);
        return out;
    }
    // 8-point Lagrange interpolation over the delays n .. n + 7, centred 3 samples further on.
    float interpolated(int c, float delay) const
    {
        const std::int64_t whole = static_cast<std::int64_t>(delay);
        // At a delay of 100.0, x is 3, so only k = 3 has weight and the result is the sample at
        // 103. A modulated read is thus 3 samples longer than its nominal delay. At 100.5 it falls
        // between 103 and 104, with four points on each side.
        const float x = (delay - static_cast<float>(whole)) + 3.0f;
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            float weight = 1.0f;
            for (int j = 0; j < 8; ++j) {
                if (j != k)
                    weight *= (x - static_cast<float>(j)) / static_cast<float>(k - j);
            }
            sum += at(c, whole + k) * weight;
        }
        return sum;
    }

    // One delay drawn in each eighth of the line's length, in shuffled channel order.
    void randomize(std::uint32_t seed, double length, bool zeroShortest)
    {
        // The order of the draws is part of the result: each channel takes one number for its
        // delay, then at least one for its swap, even for c = 0, which can only swap with itself.
        std::mt19937 generator(seed);
        for (std::uint32_t c = 0; c < 8; ++c) {
            const float unit = static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
            const float position = static_cast<float>(c) + unit;
            // A length of 480 gives each draw a slot of 60 samples: c = 2 and a unit of 0.06 give
            // 2.06 * 60 = 123.6, so 123.
            delays[c] = static_cast<std::int32_t>(std::floor(static_cast<double>(position) * length * 0.125));
            // An unbiased index in 0..c from the high half of a 64-bit product.
            const std::uint32_t range = c + 1;
            std::uint64_t product = std::uint64_t(generator()) * range;
            // Some indexes would come up more often than others where 2^32 is not a multiple of
            // the range. For a range of 3 the threshold is 1, so only a low half of 0 is drawn
            // again; for 1, 2, 4 and 8 it is 0 and nothing is.
            if (static_cast<std::uint32_t>(product) < range) {
                const std::uint32_t threshold = (0u - range) % range;
                while (static_cast<std::uint32_t>(product) < threshold)
                    product = std::uint64_t(generator()) * range;
            }
            std::swap(delays[c], delays[static_cast<std::size_t>(product >> 32)]);
        }
        if (zeroShortest) {
            // The shift keeps the spacing and leaves one channel at delay 0, so the line's first
            // output comes without latency.
            const std::int32_t shortest = *std::min_element(delays.begin(), delays.end());
            for (std::int32_t &delay : delays)
                delay -= shortest;
        }
    }

private:
    std::array<std::vector<float>, 8> history_;
};

struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    void set(double nb0, double nb1, double nb2, double a0, double na1, double na2)
    {
        b0 = float(nb0 / a0);
        b1 = float(nb1 / a0);
        b2 = float(nb2 / a0);
        a1 = float(na1 / a0);
        a2 = float(na2 / a0);
    }
    float step(float x)
    {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The sign is minus where j and k share an odd number of set bits: j = 1, k = 3 gives minus, j =
// 3, k = 3 gives plus. The sum is not divided by sqrt(8), so one pass multiplies the energy by 8.
inline Frame hadamard(const Frame &x)
{
    Frame out{};
    for (int k = 0; k < 8; ++k) {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j)
            sum += (std::popcount(static_cast<unsigned>(j & k)) % 2 == 0 ? 1.0f : -1.0f) * x[j];
        out[k] = sum;
    }
    return out;
}

class Reverb {
public:
    Reverb(double sampleRate, const Parameters &p)
        : rate_(sampleRate)
        , p_(p)
    {
        const double room = p.roomMs * 0.001 * sampleRate;
        inputDiffuser1_.randomize(1842388709u, room * 0.125, false);
        inputDiffuser2_.randomize(2271695781u, room, true);
        outputDiffuser1_.randomize(1500831556u, room * 0.5, true);
        outputDiffuser2_.randomize(2363226086u, room * 0.25, true);
        earlyDelay_.randomize(199090545u, room * 0.25, true);
        // The exponents sum to 0, so the geometric mean of the delays is the room before rounding
        // down. For 3840 samples (80 ms at 48 kHz) they run from 2835 to 5200.
        const int exponents[8] = {1, -1, 3, -3, 5, -5, 7, -7};
        for (int k = 0; k < 8; ++k)
            feedback_.delays[k] = static_cast<std::int32_t>(std::floor(room * std::pow(2.0, exponents[k] / 16.0)));

        // The loss in one pass of a room length: 80 ms with an rt20 of 1 s gives 0.08 * -20 = -1.6
        // dB, a loop gain of about 0.832.
        const float decayDb = (static_cast<float>(p.roomMs) * 0.001f) * (-20.0f / static_cast<float>(p.rt20));
        const double loop = std::pow(10.0, 0.05 * decayDb);
        loopGain_ = float(loop);
        // The power is the gain left after 100 ms of passes, so the root is 1 for a 100 ms room
        // and about 0.904 for 80 ms with a loop of 0.832.
        inputGain_ = float(0.015625 * std::sqrt((1.0 - loop) / (1.0 - std::pow(loop, 100.0 / p.roomMs))));
        earlyGain_ = float(0.35 * p.early);
        depth_ = 2.0 * 0.001 * sampleRate;
        // In cycles per sample. Dividing by the depth makes the speed at which the delay moves,
        // and so the pitch shift, depend on detune and room alone. The defaults give one cycle in
        // about 8.8 s.
        increment_ = 0.0004 * p.detune * std::sqrt(p.roomMs * 0.001) / depth_;
        designFilters(loop);
    }

    const Line &line(int which) const
    {
        const Line *lines[] = {&inputDiffuser1_, &inputDiffuser2_, &feedback_, &earlyDelay_, &outputDiffuser1_,
                               &outputDiffuser2_};
        return *lines[which];
    }

    // One call of `frames` samples (the modulation phase wraps at the end of each call).
    void process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, std::size_t frames)
    {
        const float c[4] = {1.0f, float(std::cos(std::numbers::pi / 8)), float(std::cos(std::numbers::pi / 4)),
                            float(std::cos(3 * std::numbers::pi / 8))};
        const float s[4] = {0.0f, c[3], c[2], c[1]};
        for (std::size_t i = 0; i < frames; ++i) {
            // Both inputs are read before an output is written, so the buffers may be the same.
            const float xL = inLeft[i], xR = inRight[i];
            const float l = xL * inputGain_, r = xR * inputGain_;
            const Frame spread = {l, r, l * c[1] + r * s[1], r * c[1] - l * s[1],
                                  l * c[2] + r * s[2], r * c[2] - l * s[2], l * c[3] + r * s[3], r * c[3] - l * s[3]};

            const double theta = 2.0 * std::numbers::pi * phase_;
            // Three cosines a third of a cycle apart, raised to run from 0 to depth_, so
            // modulation only ever lengthens a delay.
            const float modulation[3] = {
                float(depth_ * (0.5 + 0.5 * std::cos(theta))),
                float(depth_ * (0.5 - 0.25 * std::cos(theta) + 0.43301270189 * std::sin(theta))),
                float(depth_ * (0.5 - 0.25 * std::cos(theta) - 0.43301270189 * std::sin(theta)))};
            phase_ += increment_;

            inputDiffuser1_.write(spread);
            const Frame v = hadamard(inputDiffuser1_.read());
            inputDiffuser2_.write(v);
            const Frame diffused = hadamard(inputDiffuser2_.read());

            // Unlike the diffusers, the loop is read before this frame is written, so one trip
            // takes a sample more than the delay.
            Frame loop = feedback_.read();
            for (int k = 0; k < 3; ++k)
                loop[k] = feedback_.interpolated(k, static_cast<float>(feedback_.delays[k]) + modulation[k]);
            float total = 0.0f;
            for (const float value : loop)
                total += value;
            // Taking off a quarter of the sum is a Householder reflection: it mixes the channels
            // and keeps the energy, which leaves the decay to loopGain_ and the damping. A lone 1
            // becomes 0.75 with seven times -0.25, and 0.5625 + 7 * 0.0625 = 1.
            for (int k = 0; k < 8; ++k)
                loop[k] = highDamp_[k].step(lowDamp_[k].step(loop[k] - 0.25f * total));
            Frame fed{};
            // A turn by 3, which shares no factor with 8, leads through every channel before it
            // returns: 0, 3, 6, 1, 4, 7, 2, 5.
            for (int k = 0; k < 8; ++k)
                fed[(k + 3) % 8] = diffused[k] + loopGain_ * loop[k];
            feedback_.write(fed);

            earlyDelay_.write(diffused);
            const Frame early = hadamard(earlyDelay_.read());
            Frame tap{};
            for (int k = 0; k < 8; ++k)
                tap[k] = loop[k] + earlyGain_ * early[k];
            outputDiffuser1_.write(tap);
            outputDiffuser2_.write(hadamard(outputDiffuser1_.read()));
            const Frame o = outputDiffuser2_.read();

            float yL = o[0] + (o[2] * c[1] - o[3] * s[1]) + (o[4] * c[2] - o[5] * s[2]) + (o[6] * c[3] - o[7] * s[3]);
            float yR = o[1] + (o[3] * c[1] + o[2] * s[1]) + (o[5] * c[2] + o[4] * s[2]) + (o[7] * c[3] + o[6] * s[3]);
            yL = highCut_[0].step(lowCut_[0].step(yL));
            yR = highCut_[1].step(lowCut_[1].step(yR));
            outLeft[i] = xL * float(p_.dry) + yL * float(p_.wet);
            outRight[i] = xR * float(p_.dry) + yR * float(p_.wet);
        }
        phase_ -= std::floor(phase_);
    }

private:
    struct Corner {
        double f, cw, sw;
    };
    Corner corner(double hz) const
    {
        // The clamp keeps the sine above 0; the shelf design divides by it.
        const double f = std::max(std::min(hz / rate_, 0.4999), 1e-6);
        const double w = 2.0 * std::numbers::pi * f;
        return {f, std::cos(w), std::sin(w)};
    }

    void designFilters(double loop)
    {
        const Corner low = corner(p_.lowCutHz);
        const Corner high = corner(p_.highCutHz);
        for (Biquad &filter : lowCut_)
            filter.set((1 + low.cw) / 2, -(1 + low.cw), (1 + low.cw) / 2, 1 + low.sw, -2 * low.cw, 1 - low.sw);
        for (Biquad &filter : highCut_)
            filter.set((1 - high.cw) / 2, 1 - high.cw, (1 - high.cw) / 2, 1 + high.sw, -2 * high.cw, 1 - high.sw);

        const auto shelf = [&](double hz, double rate, double factor, bool lowShelf, Biquad &filter) {
            const Corner k = corner(double(float(hz)));
            // This gain comes on top of loopGain_, so the shelf's band falls by loop^(1 + rate)
            // per pass: a loop of 0.832 and a rate of 1.5 give 0.759 here and 0.631 together. The
            // floor of 0.001 limits the shelf to -60 dB.
            const double gain = double(float(std::max(0.001, std::pow(loop, rate))));
            const double a = std::sqrt(gain);
            // (1 + cw) / sw equals 1 / tan(pi * f), so x is close to factor for low corners. A
            // factor of 0.414 then makes alpha nearly sw, and 0.518 makes it about 0.707 * sw.
            const double x = std::tan(std::numbers::pi * k.f * factor) * (1 + k.cw) / k.sw;
            const double alpha = (k.sw / 2) * (1 / x - x);
            const double beta = 2 * std::sqrt(a) * alpha;
            if (lowShelf)
                filter.set(a * ((a + 1) - (a - 1) * k.cw + beta), 2 * a * ((a - 1) - (a + 1) * k.cw),
                           a * ((a + 1) - (a - 1) * k.cw - beta), (a + 1) + (a - 1) * k.cw + beta,
                           -2 * ((a - 1) + (a + 1) * k.cw), (a + 1) + (a - 1) * k.cw - beta);
            else
                filter.set(a * ((a + 1) + (a - 1) * k.cw + beta), -2 * a * ((a - 1) + (a + 1) * k.cw),
                           a * ((a + 1) + (a - 1) * k.cw - beta), (a + 1) - (a - 1) * k.cw + beta,
                           2 * ((a - 1) - (a + 1) * k.cw), (a + 1) - (a - 1) * k.cw - beta);
        };
        for (int k = 0; k < 8; ++k) {
            shelf(p_.lowCutHz + 100.0, p_.lowDampRate, 0.41421356237309515, true, lowDamp_[k]);
            shelf(0.5 * p_.highCutHz, p_.highDampRate, 0.5176380902050415, false, highDamp_[k]);
        }
    }

    double rate_;
    Parameters p_;
    Line inputDiffuser1_, inputDiffuser2_, feedback_, earlyDelay_, outputDiffuser1_, outputDiffuser2_;
    std::array<Biquad, 2> lowCut_{}, highCut_{};
    std::array<Biquad, 8> lowDamp_{}, highDamp_{};
    float loopGain_ = 0.0f, inputGain_ = 0.0f, earlyGain_ = 0.0f;
    double depth_ = 0.0, increment_ = 0.0, phase_ = 0.0;
};

} // namespace zolv::testing::reverb_reference
