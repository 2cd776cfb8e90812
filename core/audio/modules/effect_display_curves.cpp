/*
 * Computes the curves an effect's display draws by running the real module rather than modelling
 * it. A temporary module is built from the parameters, run on silence until its meshes have
 * settled, read once and destroyed. Compressor and de-esser yield a level transfer curve, the
 * equalizer an overall response and one response per band, thinned to the points that matter.
 * Failure to prepare, process or read a usable main mesh gives an empty object instead of an
 * error.
 */
#include "core/audio/modules/effect_display_curves.h"

#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_module_constants.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace zolv::opensource {

namespace {

const QString kResponseMode = QStringLiteral("upstream-settings");

struct CurvePoint {
    float hz;
    float db;
    double z; // natural logarithm of the frequency
};

float levelDb(float amplitude)
{
    // The floor keeps silence finite, since log10 of 0 is minus infinity. An amplitude of 1 gives
    // 0 dB, 0.5 about -6 dB.
    return 20.0f * std::log10(std::max(amplitude, kMinimumCurveLevel));
}

// A module of the type with the parameters, settled on silent blocks so that its meshes are up to
// date; null when it cannot be prepared or a block is refused.
std::unique_ptr<LspModule> settledModule(const QString &typeId, const QJsonObject &parameters,
                                         const LspLibrary &library)
{
    auto module = std::make_unique<LspModule>(typeId.toStdString(), lspParameterList(parameters), QByteArray(), library);
    // The text is dropped: callers learn of a failure only through the null result.
    QByteArray error;
    if (!module->prepare(kCurveFormat, error))
        return nullptr;
    const auto frames = kCurveFormat.maxBlockFrames;
    const std::vector<float> silence(2 * frames, 0.0f);
    std::vector<float> output(2 * frames, 0.0f);
    for (int block = 0; block < kCurveSettleBlocks; ++block) {
        const zolv::modules::ModuleBlock settle{silence.data(), nullptr, output.data(), frames, frames,
                                                static_cast<std::uint64_t>(block) * frames};
        if (!module->process(settle, nullptr, 0))
            return nullptr;
    }
    return module;
}

// Ramer-Douglas-Peucker over (z, dB): which points a straight line between kept neighbours does
// not match within the tolerance. Runs only where z rises strictly from point to point.
std::vector<bool> keptPoints(const std::vector<CurvePoint> &points)
{
    const std::size_t count = points.size();
    std::vector<bool> kept(count, true);
    if (count < 2)
        return kept;
    for (std::size_t i = 1; i < count; ++i) {
        // Also guards the slope's division below: with equal neighbours a segment could have zero
        // width. Such input, or a NaN, keeps every point.
        if (!(points[i].z > points[i - 1].z))
            return kept;
    }
    std::fill(kept.begin(), kept.end(), false);
    kept.front() = true;
    kept.back() = true;
    // An explicit stack of index pairs stands in for recursion, so call depth does not grow with
    // the number of points.
    std::vector<std::pair<std::size_t, std::size_t>> segments{{0, count - 1}};
    while (!segments.empty()) {
        // Copied, not referenced, because pop_back destroys the element.
        const auto [a, b] = segments.back();
        segments.pop_back();
        if (b <= a + 1)
            continue;
        const CurvePoint &first = points[a];
        const CurvePoint &last = points[b];
        const double slope = (double{last.db} - first.db) / (last.z - first.z);
        std::size_t farthest = a;
        double largest = -1.0;
        for (std::size_t j = a + 1; j < b; ++j) {
            // Measured straight up in dB, not perpendicular to the line, so the tolerance is a
            // plain level error. For z 0, 1, 2 with 0, 4, 6 dB the slope is 3, the line passes 3
            // dB at z 1 and the middle point is off by 1 dB.
            const double distance = std::fabs(points[j].db - (first.db + (points[j].z - first.z) * slope));
            if (distance > largest) {
                largest = distance;
                farthest = j;
            }
        }
        // When the worst point is within tolerance, so is the whole interior, and it stays
        // dropped. Otherwise that point is kept and both halves are examined against their own
        // lines.
        if (largest > kCurveToleranceDb) {
            kept[farthest] = true;
            segments.push_back({a, farthest});
            segments.push_back({farthest, b});
        }
    }
    return kept;
}

QJsonObject transferCurve(const QString &typeId, const QJsonObject &parameters, const LspLibrary &library)
{
    const std::unique_ptr<LspModule> module = settledModule(typeId, parameters, library);
    if (module == nullptr)
        return {};
    const char *meshId = typeId == QLatin1StringView("oss.compressor") ? "ccg" : "curve";
    const std::vector<std::vector<float>> mesh = module->readMesh(meshId);
    // Row 0 holds input levels and row 1 output levels; any other shape yields no curve.
    if (mesh.size() != 2 || mesh[0].size() != kTransferCurvePoints || mesh[1].size() != kTransferCurvePoints)
        return {};
    QJsonArray points;
    for (std::uint32_t i = 0; i < kTransferCurvePoints; ++i) {
        const float input = mesh[0][i];
        const float output = mesh[1][i];
        // One bad point rejects the whole curve, so a result always has kTransferCurvePoints
        // entries. An output of 0 is accepted and lands on levelDb's floor.
        if (!std::isfinite(input) || !std::isfinite(output) || !(input > 0.0f) || output < 0.0f)
            return {};
        points.append(QJsonObject{{QStringLiteral("inputDb"), double{levelDb(input)}},
                                  {QStringLiteral("outputDb"), double{levelDb(output)}}});
    }
    return QJsonObject{jsonArrayMember(QStringLiteral("transferCurve"), points),
                       {QStringLiteral("transferCurveMode"), kResponseMode}};
}

QJsonObject equalizerCurves(const LspModule &module)
{
    const QJsonArray response = meshResponsePoints(module, "ag");
    if (response.isEmpty())
        return {};
    QJsonArray bands;
    // A band without usable points still adds an empty array, so the position in the list stays
    // the band number. The temporary QByteArray lives until the call returns, which keeps the id
    // pointer valid.
    for (int band = 0; band < kEqualizerCurveBands; ++band)
        bands.append(meshResponsePoints(module, QByteArray("agf_" + QByteArray::number(band)).constData()));
    return QJsonObject{jsonArrayMember(QStringLiteral("response"), response),
                       jsonArrayMember(QStringLiteral("bandResponses"), bands),
                       {QStringLiteral("responseMode"), kResponseMode}};
}

} // namespace

QPair<QString, QJsonValue> jsonArrayMember(const QString &key, const QJsonArray &array)
{
    return {key, array};
}

QJsonObject effectDisplayCurves(const QString &typeId, const QJsonObject &parameters, const LspLibrary &library)
{
    try {
        if (typeId == QLatin1StringView("oss.equalizer"))
            return equalizerResponseCurves(parameters, library);
        if (typeId == QLatin1StringView("oss.compressor") || typeId == QLatin1StringView("oss.deesser"))
            return transferCurve(typeId, parameters, library);
    } catch (...) {
    }
    return {};
}

QJsonObject equalizerResponseCurves(const QJsonObject &parameters, const LspLibrary &library)
{
    const std::unique_ptr<LspModule> module =
        settledModule(QStringLiteral("oss.equalizer"), parameters, library);
    return module != nullptr ? equalizerCurves(*module) : QJsonObject();
}

QJsonArray meshResponsePoints(const LspModule &module, const char *meshId)
{
    const std::vector<std::vector<float>> mesh = module.readMesh(meshId);
    if (mesh.size() != 2 || mesh[0].size() != mesh[1].size())
        return {};
    std::vector<CurvePoint> points;
    for (std::size_t i = 0; i < mesh[0].size(); ++i) {
        const float hz = mesh[0][i];
        const float amplitude = mesh[1][i];
        // Unlike in the transfer curve, a bad or out-of-range point is just skipped. This happens
        // before thinning, so the first and last points left are the ones keptPoints pins.
        if (!std::isfinite(hz) || !std::isfinite(amplitude) || hz < kLowestCurveHz || hz > kHighestCurveHz)
            continue;
        points.push_back({hz, levelDb(amplitude), std::log(double{hz})});
    }
    const std::vector<bool> kept = keptPoints(points);
    QJsonArray result;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (kept[i])
            result.append(QJsonObject{{QStringLiteral("hz"), double{points[i].hz}},
                                      {QStringLiteral("db"), double{points[i].db}}});
    }
    return result;
}

} // namespace zolv::opensource
