/*
 * Computes the curves of the effect editors from effect parameters or live filter coefficients, as
 * JSON point lists. The equaliser functions first turn the parameters into settings, sample the
 * whole response over a logarithmic grid, and then repeat that per band with the other bands off.
 * The soft clip transfer samples a linear input range instead, and the adaptive response
 * multiplies its section responses directly. Nothing is kept between calls, so a caller that
 * redraws often needs its own cache.
 */
#include "apps/engine/state/telemetry/effect_curves.h"

#include "core/audio/effect_kernels/soft_clip_processor.h"
#include "core/audio/effect_kernels/voice_module/voice_equaliser_stage.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/effects/effect_parameter_validation.h"
#include "effects/free/free_equalizer8.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace zolv::engine {

namespace {

// The responses are evaluated for this sample rate; its half, 24 kHz, lies above the 20 kHz end of
// the grid.
constexpr int kCurveRateHz = 48000;
constexpr double kFreeEqualizerFloor = 1e-12;
constexpr double kAdaptiveFloor = 1e-9;
constexpr double kGridLowHz = 20.0;
// Ratio of the last grid frequency to the first: 20 Hz * 1000 = 20 kHz.
constexpr double kGridSpan = 1000.0;
constexpr int kFreeBandCount = 8;
// A step of 1/64: 128 steps lead from -1 to exactly 1, without rounding because the step is a
// power of two.
constexpr float kTransferStep = 0.015625f;

QJsonObject point(double hz, double db)
{
    return QJsonObject{{QStringLiteral("hz"), hz}, {QStringLiteral("db"), db}};
}

// The six parallel arrays of the free equaliser's bands; false unless each holds exactly 8 values.
bool readFreeBands(const QJsonObject &parameters, freefx::FreeEqualizer8Settings &settings)
{
    // A missing key or a value that is no array becomes an empty array, which the size check then
    // rejects.
    const auto array = [&](const char *key) { return parameters.value(QLatin1String(key)).toArray(); };
    const QJsonArray enabled = array("eqBandEnabled"), type = array("eqType"), hz = array("eqHz"), db = array("eqDb"),
                     q = array("eqQ"), slope = array("eqSlope");
    for (const QJsonArray *values : {&enabled, &type, &hz, &db, &q, &slope})
        if (values->size() != kFreeBandCount)
            return false;
    // Reached only after all six sizes match, so a failure leaves the bands untouched. An element
    // of the wrong type becomes 0 or false, and judging the values is left to configure.
    for (int band = 0; band < kFreeBandCount; ++band) {
        freefx::FreeEqualizerBand &target = settings.bands[std::size_t(band)];
        target.enabled = enabled.at(band).toBool(false);
        target.type = type.at(band).toInt(0);
        target.frequency = hz.at(band).toDouble(0.0);
        target.gain = db.at(band).toDouble(0.0);
        target.q = q.at(band).toDouble(0.0);
        target.slope = slope.at(band).toInt(0);
    }
    return true;
}

QJsonArray voiceCurve(const session::VoiceChainSettings &settings)
{
    QJsonArray curve;
    for (int k = 0; k < kCurvePoints; ++k) {
        const float hz = equalizerGridHz(k);
        curve.append(point(hz, audio::voiceEqualizerResponseDb(settings, kCurveRateHz, hz)));
    }
    return curve;
}

// Smith's complex division; NaN when the denominator is not a number.
std::complex<double> divide(std::complex<double> numerator, std::complex<double> denominator)
{
    const double c = denominator.real(), d = denominator.imag();
    if (std::isnan(c) || std::isnan(d))
        return {std::nan(""), std::nan("")};
    const double a = numerator.real(), b = numerator.imag();
    // Dividing by the larger part keeps the ratio at 1 or below in size and avoids squaring c and
    // d, which could overflow. For (1 + 2i) / (2 + 1i) the ratio is 0.5 and the scale 2.5, giving
    // 0.8 + 0.6i.
    if (std::fabs(c) >= std::fabs(d)) {
        const double ratio = d / c, scale = c + d * ratio;
        return {(a + b * ratio) / scale, (b - a * ratio) / scale};
    }
    const double ratio = c / d, scale = c * ratio + d;
    return {(a * ratio + b) / scale, (b * ratio - a) / scale};
}

} // namespace

float equalizerGridHz(int k)
{
    // The exponent runs from 0 to 1, so neighbouring points differ by a constant factor of
    // 1000^(1/127), about 1.056.
    const float exponent = float(k) / float(kCurvePoints - 1);
    return float(kGridLowHz) * std::pow(float(kGridSpan), exponent);
}

QJsonArray freeEqualizerCurve(const freefx::FreeEqualizer8 &equalizer)
{
    QJsonArray curve;
    for (int k = 0; k < kCurvePoints; ++k) {
        const double hz = equalizerGridHz(k);
        const double magnitude = equalizer.magnitudeAt(hz);
        // max() with the floor first turns a NaN magnitude into the floor as well.
        curve.append(point(hz, 20.0 * std::log10(std::fmax(kFreeEqualizerFloor, std::isnan(magnitude) ? 0.0 : magnitude))));
    }
    return curve;
}

EqualizerCurves freeEqualizer8Curves(const QJsonObject &parameters)
{
    EqualizerCurves curves;
    freefx::FreeEqualizer8Settings settings;
    settings.enabled = parameters.value(QStringLiteral("enabled")).toBool(true);
    if (!readFreeBands(parameters, settings))
        return curves;
    freefx::FreeEqualizer8 equalizer(kCurveRateHz);
    if (!equalizer.configure(settings))
        return curves;
    equalizer.reset();
    curves.response = freeEqualizerCurve(equalizer);
    // Switches the other seven bands off in a copy and keeps this band's own values. A band that
    // is itself disabled still gets a curve, so list index and band index stay equal.
    for (int band = 0; band < kFreeBandCount; ++band) {
        freefx::FreeEqualizer8Settings isolated = settings;
        for (int other = 0; other < kFreeBandCount; ++other)
            if (other != band)
                isolated.bands[std::size_t(other)].enabled = false;
        // A shorter list would lose that match, so one failure clears the band curves and keeps
        // the whole response.
        if (!equalizer.configure(isolated)) {
            curves.bandResponses = QJsonArray();
            break;
        }
        equalizer.reset();
        curves.bandResponses.append(freeEqualizerCurve(equalizer));
    }
    return curves;
}

EqualizerCurves voiceEqualizerCurves(const QJsonObject &parameters)
{
    EqualizerCurves curves;
    session::EffectNodeSpec spec;
    QString error;
    // Validation fills spec, and the curves are drawn from it rather than from the raw parameters.
    // The error text is not passed on.
    if (!session::validateEffectParameters(QStringLiteral("equalizer"), parameters, spec, error))
        return curves;
    curves.response = voiceCurve(spec.voiceChain);
    for (std::size_t band = 0; band < spec.voiceChain.eqBandEnabled.size(); ++band) {
        session::VoiceChainSettings isolated = spec.voiceChain;
        for (std::size_t other = 0; other < isolated.eqBandEnabled.size(); ++other)
            if (other != band)
                isolated.eqBandEnabled[other] = false;
        curves.bandResponses.append(voiceCurve(isolated));
    }
    return curves;
}

QJsonArray softClipTransfer(const QJsonObject &parameters)
{
    // Decibels to linear amplitude: 6 dB gives about 1.995, and a missing key reads as 0 dB, which
    // gives 1.
    const auto decibels = [&](const char *key) {
        return std::pow(10.0f, float(parameters.value(QLatin1String(key)).toDouble(0.0)) / 20.0f);
    };
    const float drive = decibels("driveDb"), ceiling = decibels("ceilingDb"), output = decibels("outputDb");
    const float wet = float(parameters.value(QStringLiteral("wet")).toDouble(0.0));
    const float knee = float(parameters.value(QStringLiteral("knee")).toDouble(0.0));
    QJsonArray transfer;
    for (int k = 0; k < kTransferPoints; ++k) {
        const float x = float(k) * kTransferStep - 1.0f;
        const float shaped = audio::softClipCurve(drive * x, ceiling, knee);
        // Drive acts only on the signal entering the curve; the dry part stays at x. With x = 0.5,
        // shaped = 0.7, wet = 0.5 and output = 1, y is (0.7 - 0.5) * 0.5 + 0.5 = 0.6.
        const float y = ((shaped - x) * wet + x) * output;
        transfer.append(QJsonObject{{QStringLiteral("x"), double(x)}, {QStringLiteral("y"), double(y)}});
    }
    return transfer;
}

QJsonArray adaptiveEqLiveResponse(const AdaptiveSections &sections, double gain, double mix)
{
    QJsonArray response;
    for (int k = 0; k < kCurvePoints; ++k) {
        // Computed in double, unlike equalizerGridHz, so the two grids can differ in the last
        // digits.
        const double hz = kGridLowHz * std::pow(kGridSpan, double(k) / double(kCurvePoints - 1));
        const double omega = 2.0 * std::numbers::pi * hz / double(kCurveRateHz);
        // One sample of delay at this frequency, hence the negative angle.
        const std::complex<double> z = std::polar(1.0, -omega);
        std::complex<double> product = gain;
        // The first denominator coefficient is fixed at 1 and not stored. A section of {1, 0, 0,
        // 0, 0} therefore multiplies by 1 and changes nothing.
        for (const audio::BiquadCoefficients &s : sections)
            product *= divide(s[0] + s[1] * z + s[2] * z * z, 1.0 + s[3] * z + s[4] * z * z);
        // Dry and wet are mixed as complex values before the magnitude is taken, so their phase
        // difference counts. A mix of 0 gives 1, a flat 0 dB line, and a mix of 1 gives the full
        // product.
        const std::complex<double> total = 1.0 + mix * (product - 1.0);
        const double magnitude = std::hypot(total.real(), total.imag());
        response.append(point(hz, 20.0 * std::log10(std::fmax(kAdaptiveFloor, std::isnan(magnitude) ? 0.0 : magnitude))));
    }
    return response;
}

} // namespace zolv::engine
