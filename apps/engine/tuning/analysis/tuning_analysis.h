#pragma once

#include "apps/engine/tuning/analysis/measurement_windows.h"
#include "apps/engine/tuning/capture/capture_state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// What one analysis run returns: a complete proposed session document and its report (the tuning
// status object), or a refusal in `error` with `proposal` and `report` empty.
struct TuningProposalResult {
    bool ok = false;
    QJsonObject proposal;
    QJsonObject report;
    QString error;
};

// Whether any entry's "type" starts with "oss." (case-sensitive).
bool hasOpenSourceEffect(const QJsonArray &effects);

// The offline analysis of one capture: evaluates the capture state, checks the chain, then runs the
// open-source strategy (an empty chain or one with an "oss." module: equaliser proposal, automatic
// gain where its module exists, compressor threshold, reference matcher) or the built-in one
// (equaliser proposal, verified compressor threshold, de-esser evidence). Renders only private
// graphs over copies; changes nothing outside its result, and no standard exception leaves it.
// Runs on the analysis task's thread (or the caller's, in the self-test).
TuningProposalResult analyzeTuningCapture(const QJsonObject &document, const QString &channelId,
                                          const QString &sourceId, std::uint64_t generation,
                                          const SmartTuning::CaptureState &captureState,
                                          const TuningCancelFlag &cancel, const QString &referencePath);

// The analysis task's entry: the same pass, its result written to `result`.
void runTuningAnalysis(TuningProposalResult &result, const QJsonObject &document, const QString &channelId,
                       const QString &sourceId, std::uint64_t generation,
                       const SmartTuning::CaptureState &captureState, const TuningCancelFlag &cancel,
                       const QString &referencePath);

} // namespace zolv::engine
