/*
 * Turns a snapshot of notch slots and user nodes into decibel curves. drawResonanceCurves walks
 * the display frequencies, takes the node bias at each, then converts the frequency to a response
 * point and multiplies the slots' squared responses there. Nothing is kept between calls, so the
 * work needs only the telemetry record it is handed. The slot arithmetic has to mirror the
 * per-sample mixing in ResonanceSuppressor::processPair, or the curve stops matching the sound.
 */
#include "core/audio/smart_voice/stages/resonance_display.h"

#include "core/audio/smart_voice/stages/resonance_suppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

struct Response {
    double real;
    double imaginary;
};

// N(z)/D(z) of one section at a point, with the numerator and denominator apart.
void sectionTerms(const BiquadCoefficients &c, const ResponsePoint &z, Response &numerator, Response &denominator)
{
    // The coefficients are b0, b1, b2, a1, a2 with a0 scaled to 1, which is why D starts from a
    // constant 1.
    numerator = {c[0] + c[1] * z.real1 + c[2] * z.real2, c[1] * z.imaginary1 + c[2] * z.imaginary2};
    denominator = {1.0 + c[3] * z.real1 + c[4] * z.real2, c[3] * z.imaginary1 + c[4] * z.imaginary2};
}

Response sectionResponse(const BiquadCoefficients &c, const ResponsePoint &z)
{
    Response n, d;
    sectionTerms(c, z, n, d);
    const double scale = 1.0 / (d.real * d.real + d.imaginary * d.imaginary);
    return {(n.real * d.real + n.imaginary * d.imaginary) * scale, (n.imaginary * d.real - n.real * d.imaginary) * scale};
}

} // namespace

ResponsePoint responsePoint(double frequencyHz, int sampleRate)
{
    // For example, 12000 Hz at a rate of 48000 gives omega = π/2 and the point (0, -1, -1, 0).
    const double omega = 2.0 * std::numbers::pi * frequencyHz / double(sampleRate);
    return {std::cos(omega), -std::sin(omega), std::cos(2.0 * omega), -std::sin(2.0 * omega)};
}

double bankResponseSquared(const ResonanceSlotResponses &bank, const ResponsePoint &point)
{
    double product = 1.0;
    for (const ResonanceSlotResponse &slot : bank) {
        if (slot.depth == 0.0f)
            continue;
        const double depth = slot.depth;
        if (slot.crossfade >= 1.0f) {
            // 1 + depth·(N/D - 1) = ((1 - depth)·D + depth·N) / D
            Response n, d;
            sectionTerms(slot.current, point, n, d);
            const double br = (1.0 - depth) * d.real + depth * n.real;
            const double bi = (1.0 - depth) * d.imaginary + depth * n.imaginary;
            product *= (br * br + bi * bi) / (d.real * d.real + d.imaginary * d.imaginary);
            continue;
        }
        // The complex responses are blended, not their magnitudes, because both sections filter
        // the same input and their phases decide how they add. With depth 0.5 and a blended
        // response of 0 the factor is 0.5, so the product takes 0.25, about -6 dB.
        const double fade = slot.crossfade;
        const Response now = sectionResponse(slot.current, point);
        const Response before = sectionResponse(slot.previous, point);
        const double hr = fade * now.real + (1.0 - fade) * before.real;
        const double hi = fade * now.imaginary + (1.0 - fade) * before.imaginary;
        const double fr = 1.0 + depth * (hr - 1.0);
        const double fi = depth * hi;
        product *= fr * fr + fi * fi;
    }
    return product;
}

double resonanceNodeBiasDb(const session::ResonanceSettings &settings, double frequencyHz)
{
    double bias = 0.0;
    for (std::size_t j = 0; j < settings.nodeCount; ++j) {
        const session::ResonanceNode &node = settings.nodes[j];
        if (!node.enabled)
            continue;
        // Distance in octaves scaled by q: a 6 dB node at 1000 Hz with q 1 gives 6·exp(-2), about
        // 0.81 dB, at 2000 Hz.
        const double spread = std::log2(frequencyHz / node.frequencyHz) * node.q;
        bias += node.sensitivityDb * std::exp(-2.0 * spread * spread);
    }
    return std::clamp(bias, -kResonanceNodeBiasLimitDb, kResonanceNodeBiasLimitDb);
}

void drawResonanceCurves(ResonanceTelemetry &telemetry)
{
    if (telemetry.sampleRate <= 0)
        return;
    const double floorSquared = kResonanceMagnitudeFloor * kResonanceMagnitudeFloor;
    // Starts from the published cut, so the curve can deepen it but never make it shallower.
    float reduction = telemetry.reductionDb;
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const double frequency = telemetry.frequencyHz[i];
        telemetry.sensitivityDb[i] = static_cast<float>(resonanceNodeBiasDb(telemetry.settings, frequency));
        const double squared =
            bankResponseSquared(telemetry.slotResponses, responsePoint(frequency, telemetry.sampleRate));
        // 20·log10|response| from the squared magnitude.
        const auto value = static_cast<float>(std::min(0.0, 10.0 * std::log10(std::max(squared, floorSquared))));
        telemetry.reductionCurveDb[i] = value;
        reduction = std::min(reduction, value);
    }
    telemetry.reductionDb = std::min(0.0f, reduction);
}

} // namespace zolv::audio
