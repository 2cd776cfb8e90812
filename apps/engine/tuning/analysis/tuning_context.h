#pragma once

#include "apps/engine/tuning/analysis/measurement_windows.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// The inputs one analysis run hands to its steps: the session document as captured (read only),
// the tuned channel and its source, the capture and the run's cancellation flag.
struct TuningContext {
    const QJsonObject &document;
    const QString &channelId;
    const QString &sourceId;
    std::uint64_t generation = 0;
    const SmartTuning::Capture &capture;
    const TuningCancelFlag &cancel;
};

// A step's outcome: go on, or end the analysis with `error`.
struct StepOutcome {
    bool ok = true;
    QString error;

    static StepOutcome failed(const QString &text) { return {false, text}; }
};

// Parameter helpers shared by the steps.
inline double numberOr(const QJsonObject &object, const QString &key, double fallback = 0.0)
{
    const QJsonValue value = object.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

inline bool isLocked(const QJsonObject &entry, const QString &key)
{
    return entry.value(QStringLiteral("lockedParameterIds")).toArray().contains(QJsonValue(key));
}

} // namespace zolv::engine
