#pragma once

#include "apps/engine/state/telemetry/effect_curves.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::session::graph {
struct AnalysisProbe;
}

namespace zolv::engine {

// What the inspected effect's telemetry is made of, all of it the Runtime's own copies.
struct EffectTelemetryInputs {
    QJsonObject sessionDocument;
    QString inspectedEffectId;
    bool running = false;
    bool micMuted = false;
    bool emergency = false;
    // The newest block's readings of the inspected effect; null when none was collected.
    const session::graph::AnalysisProbe *record = nullptr;
    QJsonObject analyzerReport;    // "spectrum"
    QJsonObject graphReports;      // per effect id, from the last graph application
    bool comparisonSlotB = false;  // the effect's A/B record has slot B active
};

// "effectTelemetry": {inspected id: telemetry} or the empty object. Keeps the equaliser response
// cache and the one background task that draws the curves of the module-based effects; the task is
// polled on each report and never waited for, so a report always returns at once.
//
// Thread use: the Runtime's main thread; only the curve function runs on Qt's global pool.
class EffectTelemetry
{
public:
    using CurveFunction = std::function<QJsonObject(const QString &type, const QJsonObject &parameters)>;

    // `curves` runs on the pool (default: the module library's display curves).
    explicit EffectTelemetry(CurveFunction curves = {});
    ~EffectTelemetry();

    QJsonObject report(const EffectTelemetryInputs &inputs);
    bool curveTaskRunning() const { return m_curveTask.isValid(); }

private:
    void addModuleCurves(const QString &type, const QJsonObject &parameters, QJsonObject &telemetry);
    void addEqualizerResponse(const QString &type, const QJsonObject &parameters, QJsonObject &telemetry);

    struct EqualizerResponseCache {
        QString type;
        QJsonObject parameters;
        EqualizerCurves curves;
    };

    CurveFunction m_curves;
    EqualizerResponseCache m_equalizerResponseCache;
    QFuture<QJsonObject> m_curveTask;
    QJsonObject m_curveRequest;
    QJsonObject m_curveResultRequest;
    QJsonObject m_curveResult;
};

} // namespace zolv::engine
