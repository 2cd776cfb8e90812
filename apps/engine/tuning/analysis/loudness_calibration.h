#pragma once

#include "apps/engine/tuning/analysis/tuning_context.h"

#include <QJsonArray>
#include <QJsonObject>

// The open-source strategy's evidence and limits: how much of the voice interval is voice, how loud
// the room was, the automatic gain stage's silence threshold and boost budget, and the reference
// matcher learned from the voice as it reaches the matcher's place. Analysis task only.
namespace zolv::engine {

inline constexpr double kSilentRoomLufs = -84.0;

// Frames of the voice interval a voice detector (warmed up on the room) judges to be voice;
// refuses when cancelled (checked every 480 frames) or with less than half a second of voice.
StepOutcome countVoiceEvidence(const TuningContext &context, std::uint64_t &voiceFrames);

// The momentary loudness of the room's last 400 ms, or -84 when the meter has too few hops; minus
// infinity for digital silence.
StepOutcome measureEnvironmentLoudness(const SmartTuning::Capture &capture, double &environmentLufs);

// S = E + 6 (-84 when E is not finite), within -84 to -36, as a 32-bit float.
float silenceThreshold(double environmentLufs);

// The boost of the chain's enabled, smart-tuning-owned "oss.equalizer" entries whose record holds:
// the sum of their positive gains of bands 0 to 2, in dB.
double ownedEqualiserBoostDb(const QJsonArray &chain);

// B = 0 in a room louder than -42 LUFS, else -3 − peak − equaliser boost within 0 to 6.
double boostBudget(double environmentLufs, double peakDb, double equaliserBoostDb);

// Takes every "oss.matcher" out of the chain; the first becomes `existing`. Refuses two matchers
// and a matcher with locked parameters.
StepOutcome takeOutReferenceMatcher(QJsonArray &chain, QJsonObject &existing);

// Learns the reference matcher from the voice reaching index `compressor` (owned equalisers off),
// inserts it, disabled, just before the compressor and fills `matcherReport`.
StepOutcome learnReferenceMatcher(const TuningContext &context, QJsonArray &chain, qsizetype compressor,
                                  const QJsonObject &existing, const QString &referencePath,
                                  QJsonObject &matcherReport);

// Whether the DSP-module library provides the module type.
bool moduleTypeAvailable(const QString &typeId);

} // namespace zolv::engine
