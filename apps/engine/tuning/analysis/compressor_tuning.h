#pragma once

#include "apps/engine/tuning/analysis/tuning_context.h"

#include <QJsonArray>
#include <QJsonObject>

// The dynamics steps: for open-source chains the automatic gain stage ahead of the compressor and
// a compressor threshold searched on full renders of the candidate chain; for built-in chains the
// compressor threshold searched by replaying its detector over its rendered input, verified by a
// real render and a bounded safety tail. Both aim at 3 dB for the 90th percentile of the per-block
// maximum reduction over seconds 3 to 8, at most 9 dB from second 2.
namespace zolv::engine {

inline constexpr float kTargetReductionDb = 3.0f;
inline constexpr float kMaximumReductionDb = 9.0f;

// Adds or updates the automatic gain stage (bounded by the boost budget, silence threshold S) and
// moves it just before the compressor. Only when the module exists.
void placeAutomaticGain(QJsonArray &chain, float silenceThresholdDb, double boostBudgetDb, std::uint64_t generation);

// The first "oss.compressor", added before the first de-esser, reverb or limiter when missing.
// Returns its index.
qsizetype ensureOpenSourceCompressor(QJsonArray &chain, std::uint64_t generation);

struct OpenSourceSearch {
    bool compressionTuned = false;
    double thresholdDb = 0.0;
    double measuredReductionDb = 0.0;
    double maximumReductionDb = 0.0;
};

// Searches the compressor's linear threshold "al" at index `compressor` over the working chain,
// nine bisections, taking the upper end; writes it when the result meets the target.
StepOutcome searchOpenSourceThreshold(const TuningContext &context, QJsonArray &chain, qsizetype compressor,
                                      OpenSourceSearch &search);

// One trial of the open-source search at `thresholdDb`: the series of the candidate chain's
// compressor reduction.
StepOutcome renderCompressorTrial(const TuningContext &context, const QJsonArray &chain, qsizetype compressor,
                                  float thresholdDb, ProbeSeries &series);

// The built-in compressor step over the working chain and the candidate document: appends at most
// one note to `text`, or tunes "thresholdDb" (chain and candidate) and fills `calibration`, or ends
// the analysis.
StepOutcome tuneBuiltInCompressor(const TuningContext &context, QJsonArray &chain, QJsonObject &candidateDocument,
                                  QString &text, QJsonObject &calibration);

// The built-in calibration object before the step.
QJsonObject builtInCalibrationStart();

} // namespace zolv::engine
