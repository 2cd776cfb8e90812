/*
 * Fits a sine and a cosine of the known frequency to each whole window and derives level, largest
 * sample step and unwrapped phase. take() queues samples and passes windows on in order; measure()
 * relies on frame being the absolute index of the window's first sample, so no input may be
 * skipped.
 */
#include "tone_follower.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::engine::testing {

void ToneFollower::take(const std::vector<float> &frames, std::uint32_t channels)
{
    for (std::size_t i = 0; i < frames.size() / channels; ++i)
        pending.push_back(frames[i * channels]);
    std::size_t used = 0;
    while (pending.size() - used >= window) {
        measure(pending.data() + used);
        used += window;
        // Advances only after measure(), which computes its starting phase from frame.
        frame += window;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
}

void ToneFollower::measure(const float *y)
{
    double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0, step = 0.0;
    // A phasor turned by one step per sample from the exact phase at the window's first (a rotation
    // instead of a sine and a cosine each): over a window its length drifts by about 1e-13.
    const double stepCosine = std::cos(omega), stepSine = std::sin(omega);
    double s = std::sin(omega * double(frame)), c = std::cos(omega * double(frame));
    for (std::size_t i = 0; i < window; ++i) {
        if (i > 0) {
            const double turned = c * stepCosine - s * stepSine;
            s = s * stepCosine + c * stepSine;
            c = turned;
        }
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[i] * s;
        yc += y[i] * c;
        if (havePrevious)
            step = std::max(step, double(std::fabs(y[i] - previous)));
        previous = y[i];
        havePrevious = true;
    }
    // Normal equations of y = a*s + b*c, solved by Cramer's rule.
    const double determinant = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / determinant; // sine part
    const double b = (yc * ss - ys * sc) / determinant; // cosine part
    // Returns only here so that previous stays current while settling, and the first measured step
    // has a true neighbour.
    if (!measuring || !failure.isEmpty())
        return;
    // At 10 ms a window, frame 48000 with window 480 gives 1 s.
    const double at = double(frame) / double(window) / 100.0;
    const double levelDb = 20.0 * std::log10(std::hypot(a, b) / expectedAmplitude);
    if (std::abs(levelDb) > 1.0)
        failure = QStringLiteral("at %1 s the tone is at %2 dB").arg(at).arg(levelDb);
    else if (step > stepLimit)
        failure = QStringLiteral("at %1 s a step of %2 (the tone's largest is %3)").arg(at).arg(step).arg(stepLimit);
    double phase = std::atan2(b, a);
    if (phases > 0) {
        // Unwraps: after 3.1, a phase of -3.1 becomes about 3.18.
        while (phase - lastPhase > std::numbers::pi)
            phase -= 2.0 * std::numbers::pi;
        while (phase - lastPhase < -std::numbers::pi)
            phase += 2.0 * std::numbers::pi;
    }
    lastPhase = phase;
    phaseSum += phase;
    ++phases;
}

} // namespace zolv::engine::testing
