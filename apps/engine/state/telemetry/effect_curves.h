#pragma once

#include "core/audio/voice/biquad.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>

namespace zolv::freefx {
class FreeEqualizer8;
}

namespace zolv::engine {

// The curves the effect editors draw that the engine computes itself. Every 128-point curve runs
// from 20 Hz to 20 kHz on a logarithmic grid. Any thread; no shared state.
inline constexpr int kCurvePoints = 128;
inline constexpr int kTransferPoints = 129;

// The grid point k (0..127) as the equalisers compute it, in single precision.
float equalizerGridHz(int k);

// {"hz", "db"} points of a configured and reset free equaliser; magnitudes below 1e-12 (or NaN)
// read as -240 dB.
QJsonArray freeEqualizerCurve(const freefx::FreeEqualizer8 &equalizer);

// The static whole response and the per-band responses of an equaliser effect; both empty when the
// parameters cannot be drawn, bands alone empty when isolating a band fails.
struct EqualizerCurves {
    QJsonArray response;
    QJsonArray bandResponses;
};
EqualizerCurves freeEqualizer8Curves(const QJsonObject &parameters);
EqualizerCurves voiceEqualizerCurves(const QJsonObject &parameters);

// The static transfer of a "softclip" effect: 129 points {"x", "y"} for x from -1 to 1.
QJsonArray softClipTransfer(const QJsonObject &parameters);

// The adaptive equaliser's live response over its three normalised sections (b0, b1, b2, a1, a2),
// its gain and its mix amount; a magnitude below 1e-9 (or NaN) reads as -180 dB.
using AdaptiveSections = std::array<audio::BiquadCoefficients, 3>;
QJsonArray adaptiveEqLiveResponse(const AdaptiveSections &sections, double gain, double mix);

} // namespace zolv::engine
