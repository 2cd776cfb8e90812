/*
 * Measures display curves by playing test signals through a temporary LSP module and reading what
 * comes out. measuredModuleCurves picks the measurement by type id; each one gets its own module
 * from preparedModule and feeds it through run, which cuts the signal into blocks and advances a
 * frame position that the caller keeps. The module stays the same from one run to the next, so the
 * order of the runs is part of each measurement. A refusal at either step gives an empty object,
 * and a partly measured curve is dropped.
 */
#include "apps/engine/state/telemetry/measured_module_curves.h"

#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_parameter_value.h"

#include <QJsonArray>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace zolv::engine {

namespace {

constexpr modules::ModuleFormat kFormat{48000, 2, 480};
// Must equal the rate in kFormat: the module runs at that one, while tones and frequencies are
// computed from this one.
constexpr double kRate = 48000.0;
// Long enough for the lowest band's filters to ring out, 0.68 s.
constexpr std::size_t kImpulseFrames = 32768;
// 12 blocks of 480 frames are 5760 frames, or 0.12 s of silence.
constexpr int kSettleBlocks = 12;
constexpr double kFloorDb = -240.0;

std::unique_ptr<opensource::LspModule> preparedModule(const QString &typeId, const QJsonObject &parameters)
{
    auto module = std::make_unique<opensource::LspModule>(typeId.toStdString(), opensource::lspParameterList(parameters),
                                                          QByteArray());
    QByteArray error;
    // The error text is dropped; callers learn of a refusal only through the null pointer.
    return module->prepare(kFormat, error) ? std::move(module) : nullptr;
}

// Runs interleaved stereo samples through the module from the given position; false on a refusal.
bool run(opensource::LspModule &module, const std::vector<float> &input, std::vector<float> &output,
         std::uint64_t &position)
{
    const std::size_t frames = input.size() / 2;
    output.assign(input.size(), 0.0f);
    for (std::size_t start = 0; start < frames; start += kFormat.maxBlockFrames) {
        // The last block may be short: 32768 frames make 68 blocks of 480 and one of 128.
        const std::uint64_t count = std::min<std::size_t>(kFormat.maxBlockFrames, frames - start);
        if (!module.process({input.data() + 2 * start, nullptr, output.data() + 2 * start, count, count, position}, nullptr, 0))
            return false;
        // Counts on across calls, so the next run continues the same timeline.
        position += count;
    }
    return true;
}

double db(double amplitude)
{
    // Zero, infinite and NaN amplitudes give the floor, so the JSON gets a finite number: 1.0
    // gives 0 dB, 0.5 about -6.02, 0.0 gives -240.
    return amplitude > 0.0 && std::isfinite(amplitude) ? std::max(kFloorDb, 20.0 * std::log10(amplitude)) : kFloorDb;
}

QJsonObject equalizerResponse(const QJsonObject &parameters)
{
    const auto module = preparedModule(QStringLiteral("oss.equalizer"), parameters);
    if (!module)
        return {};
    std::uint64_t position = 0;
    std::vector<float> output;
    // The silence goes in before the impulse, and its output is overwritten by the next run.
    if (!run(*module, std::vector<float>(2 * kSettleBlocks * kFormat.maxBlockFrames, 0.0f), output, position))
        return {};
    std::vector<float> impulse(2 * kImpulseFrames, 0.0f);
    impulse[0] = impulse[1] = 1.0f;
    if (!run(*module, impulse, output, position))
        return {};
    QJsonArray response;
    for (int k = 0; k < 128; ++k) {
        // Evenly spaced on a logarithmic axis: k = 0 gives 20 Hz, k = 127 gives 20000 Hz, and each
        // step multiplies by about 1.056.
        const double hz = 20.0 * std::pow(1000.0, k / 127.0);
        const double step = 2.0 * std::numbers::pi * hz / kRate;
        std::complex<double> sum;
        // Fourier sum of the left channel at exactly this frequency. The impulse has height 1, so
        // the magnitude is the gain itself, with no scaling.
        for (std::size_t n = 0; n < kImpulseFrames; ++n)
            sum += double(output[2 * n]) * std::polar(1.0, -step * double(n));
        response.append(QJsonObject{{QStringLiteral("hz"), hz}, {QStringLiteral("db"), db(std::abs(sum))}});
    }
    return QJsonObject{{QStringLiteral("response"), response},
                       {QStringLiteral("bandResponses"), QJsonArray()},
                       {QStringLiteral("responseMode"), QStringLiteral("measured-impulse")}};
}

// Peak level of one channel over the last quarter of a tone.
double settledPeak(const std::vector<float> &samples)
{
    const std::size_t frames = samples.size() / 2;
    double peak = 0.0;
    // Of 9600 frames only the last 2400 count, which leaves out the attack at the start. At 1 kHz
    // they hold 50 periods of 48 samples.
    for (std::size_t j = frames - frames / 4; j < frames; ++j)
        peak = std::max(peak, double(std::fabs(samples[2 * j])));
    return peak;
}

QJsonObject compressorTransfer(const QJsonObject &parameters)
{
    const auto module = preparedModule(QStringLiteral("oss.compressor"), parameters);
    if (!module)
        return {};
    // Rising levels, each held long enough for the compressor's attack to settle.
    constexpr std::size_t kToneFrames = 9600;
    std::uint64_t position = 0;
    std::vector<float> tone(2 * kToneFrames), output;
    QJsonArray curve;
    // 49 levels through one module, so each tone starts from the state the quieter one left.
    for (int levelDb = -72; levelDb <= 24; levelDb += 2) {
        const double amplitude = std::pow(10.0, levelDb / 20.0);
        for (std::size_t j = 0; j < kToneFrames; ++j) {
            // The phase follows the running position, so tones join without a jump: 9600 frames
            // are 200 whole periods.
            const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * double(position + j) / kRate));
            tone[2 * j] = tone[2 * j + 1] = value;
        }
        if (!run(*module, tone, output, position))
            return {};
        curve.append(QJsonObject{{QStringLiteral("inputDb"), double(levelDb)}, {QStringLiteral("outputDb"), db(settledPeak(output))}});
    }
    return QJsonObject{{QStringLiteral("transferCurve"), curve}, {QStringLiteral("transferCurveMode"), QStringLiteral("measured-tones")}};
}

} // namespace

QJsonObject measuredModuleCurves(const QString &typeId, const QJsonObject &parameters)
{
    if (typeId == QLatin1String("oss.equalizer"))
        return equalizerResponse(parameters);
    if (typeId == QLatin1String("oss.compressor"))
        return compressorTransfer(parameters);
    return {};
}

} // namespace zolv::engine
