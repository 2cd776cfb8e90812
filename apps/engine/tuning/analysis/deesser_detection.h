#pragma once

#include "apps/engine/tuning/analysis/measurement_windows.h"

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// The evidence report on the channel's existing built-in de-esser: how much signal its detection
// band carries in the room and in the voice, and the sibilance analysis of its input, measured on
// the candidate prefix ending at the de-esser (aligned by the prefix's declared latency, flushed
// with as many zero frames). It changes no parameter. Either `report` holds a measured or an
// unavailable report and `error` is left as it was, or `report` is empty and `error` says why.
// A de-esser band the sibilance analysis refuses escapes as std::invalid_argument.
void analyzeDeesserDetection(QJsonObject &report, const QJsonObject &document, const QString &channelId,
                             const QString &sourceId, const SmartTuning::Capture &capture,
                             const TuningCancelFlag &cancel, QString &error);

// {"status": "unavailable", "classification", "reason", "automaticDeessAmountEnabled": false}.
void deesserUnavailableReport(QJsonObject &report, const QString &reason);

} // namespace zolv::engine
