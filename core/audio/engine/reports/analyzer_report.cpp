#include "core/audio/engine/engine_data.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zolv::engine {

namespace {

QJsonArray bandValues(const std::array<float, kAnalyzerBands> &spectrum)
{
    QJsonArray values;
    for (float value : spectrum)
        values.append(double(value));
    return values;
}

QJsonArray bandFrequencies()
{
    QJsonArray frequencies;
    for (std::size_t band = 0; band < kAnalyzerBands; ++band)
        frequencies.append(analyzerBandFrequency(band));
    return frequencies;
}

// The three spectra of one mix (input, output, de-esser) starting at `first`.
QJsonObject mixSpectra(const AnalyzerResult &result, std::size_t first)
{
    return QJsonObject{{QStringLiteral("inputDb"), bandValues(result.spectra[first])},
                       {QStringLiteral("outputDb"), bandValues(result.spectra[first + 1])},
                       {QStringLiteral("deessDb"), bandValues(result.spectra[first + 2])}};
}

} // namespace

QJsonObject WasapiAudio::analyzerSnapshot()
{
    Data &data = *m_data;
    // The newest result wins; with nothing new the previous one stays.
    while (data.analyzerResults.pop(data.newestAnalyzerResult)) {
    }
    const AnalyzerResult &result = data.newestAnalyzerResult;
    // A graph shows only the inspected effect's spectra, and only those measured since it was chosen.
    const bool forInspectedEffect = result.inspectedEffect != 0
        && result.inspectedEffect == data.inspectedEffectKey.load()
        && result.inspectionGeneration == data.inspectedEffectChanges.load();
    // One object for every tick that waits, which the state push recognises as unchanged at once.
    static const QJsonObject waiting{{QStringLiteral("available"), false},
                                     {QStringLiteral("reason"), QStringLiteral("等待当前效果器的实际频谱")}};
    if (!data.graphs.empty() && !forInspectedEffect)
        return waiting;

    const bool available = result.sequence != 0;
    QJsonObject report{{QStringLiteral("available"), available},
                       {QStringLiteral("fftSize"), int(kAnalyzerFftSize)},
                       {QStringLiteral("sampleRate"), int(kEngineSampleRate)},
                       {QStringLiteral("dropped"), double(data.analysisDrops.load())}};
    if (!available)
        return report;
    report.insert(QStringLiteral("frequencies"), bandFrequencies());
    if (result.inspectedEffect != 0) {
        report.insert(QStringLiteral("effectId"), QString::number(result.inspectedEffect));
        report.insert(QStringLiteral("inputDb"), bandValues(result.spectra[0]));
        report.insert(QStringLiteral("outputDb"), bandValues(result.spectra[1]));
        return report;
    }
    report.insert(QStringLiteral("monitor"), mixSpectra(result, 0));
    report.insert(QStringLiteral("live"), mixSpectra(result, 3));
    return report;
}

} // namespace zolv::engine
