/*
 * Turns the statistics of graph stages into one JSON report per served effect. The effect ids are
 * hashed first into an ordered table that serves twice: its keys are what the statistics source is
 * asked for, and it translates a paired stage's key back into an effect id. The graph overload
 * only wraps the lookup, so other sources of statistics can feed the same code.
 */
#include "apps/engine/session_graph/effect_stage_reports.h"

#include "apps/engine/session_graph/document_effects.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>

#include <cmath>
#include <map>

namespace zolv::engine {

// Equal steps on a logarithmic scale: point 0 gives 20 Hz, point 127 gives 20 * 1000 = 20000 Hz,
// and each point lies about 5.6 % above the one before.
double EffectStageReports::responseFrequencyHz(int point)
{
    return 20.0 * std::pow(1000.0, double(point) / double(kResponsePoints - 1));
}

QJsonObject EffectStageReports::build(const session::SessionGraph &graph, const QJsonObject &document)
{
    return build([&graph](std::uint64_t key) { return graph.stageStatistics(key); }, document);
}

QJsonObject EffectStageReports::build(const StatisticsOf &statistics, const QJsonObject &document)
{
    // A later effect with the same key takes the key over.
    std::map<std::uint64_t, QString> effects;
    visitDocumentEffects(document, [&](const QString &, const QJsonObject &, const QJsonObject &effect) {
        const QString id = effect.value(QStringLiteral("id")).toString();
        effects[session::fnv1a64(id)] = id;
        return true;
    });
    QJsonObject reports;
    for (const auto &[key, id] : effects) {
        const session::graph::StageStatistics stage = statistics(key);
        // Id 0 means that no stage answers for this effect; it then gets no entry at all.
        if (stage.id == 0)
            continue;
        QJsonObject report{{QStringLiteral("latencyFrames"), stage.latencyFrames},
                           {QStringLiteral("tailFrames"), stage.tailFrames}};
        if (stage.otherId != 0) {
            // A partner that is no effect of this document still gives the field, as an empty
            // string; without a partner the field is absent.
            const auto paired = effects.find(stage.otherId);
            report.insert(QStringLiteral("pairedEffect"), paired == effects.end() ? QString() : paired->second);
        }
        if (stage.analysisWindowFrames != 0) {
            report.insert(QStringLiteral("analysisWindowFrames"), qint64(stage.analysisWindowFrames));
            report.insert(QStringLiteral("decisionLatencyFrames"), qint64(stage.decisionLatencyFrames));
        }
        if (stage.kernelTaps != 0) {
            QJsonArray response;
            for (int point = 0; point < kResponsePoints; ++point) {
                // The index ties each level to its frequency, so responseDb has to be sampled on
                // the grid of responseFrequencyHz.
                response.append(QJsonObject{{QStringLiteral("hz"), responseFrequencyHz(point)},
                                            {QStringLiteral("db"), double(stage.responseDb[std::size_t(point)])}});
            }
            report.insert(QStringLiteral("response"), response);
            report.insert(QStringLiteral("responseMode"), QStringLiteral("linear-phase-fir"));
            report.insert(QStringLiteral("kernelTaps"), double(stage.kernelTaps));
            report.insert(QStringLiteral("stateBytes"), double(stage.stateBytes));
            report.insert(QStringLiteral("verifiedErrorDb"), double(stage.verifiedErrorDb));
        }
        reports.insert(id, report);
    }
    return reports;
}

} // namespace zolv::engine
