#pragma once

#include "core/audio/graph/stages/stage_statistics.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>

namespace zolv::session {
class SessionGraph;
}

namespace zolv::engine {

// The stage report of every document effect that a stage of the built graph serves: latency,
// tail, the paired effect, the decision window and, for linear-phase kernels, the response at 128
// frequencies. Keyed by effect id; the effect telemetry copies each report into its entry.
class EffectStageReports
{
public:
    using StatisticsOf = std::function<session::graph::StageStatistics(std::uint64_t effectKey)>;

    static constexpr int kResponsePoints = 128;

    static QJsonObject build(const session::SessionGraph &graph, const QJsonObject &document);
    static QJsonObject build(const StatisticsOf &statistics, const QJsonObject &document);

    // 20 Hz to 20 kHz on a logarithmic grid.
    static double responseFrequencyHz(int point);
};

} // namespace zolv::engine
