/*
 * Turns one capture of a room and a voice into a proposed session document with a report, or into
 * a refusal text. Control passes the capture check and the chain inspection, and the channel's
 * effect types then choose one of two strategies. Both work on a copy of the effect chain, hand it
 * from step to step, put it into a candidate document and compare the proposed chain with the
 * original for the report. A step that fails ends the run with its error text, so a result does
 * not mix an error with a proposal.
 */
#include "apps/engine/tuning/analysis/tuning_analysis.h"

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/compressor_tuning.h"
#include "apps/engine/tuning/analysis/deesser_detection.h"
#include "apps/engine/tuning/analysis/json_lookup.h"
#include "apps/engine/tuning/analysis/loudness_calibration.h"
#include "apps/engine/tuning/analysis/tuning_chain_inspection.h"
#include "apps/engine/tuning/analysis/tuning_proposals.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"

#include <cmath>
#include <exception>

namespace zolv::engine {

namespace {

// The LSP release the DSP-module library hosts (lib/dsp-modules/README.md).
const QString kImplementation = QStringLiteral("LSP Plugins 1.2.5 LV2 NativeModule");

// Leaves ok false and both JSON objects empty, so a caller can tell a refusal from a proposal by
// ok alone.
TuningProposalResult refusal(const QString &text)
{
    TuningProposalResult result;
    result.error = text;
    return result;
}

// An empty existing object stands for an entry the original chain lacks: it sets added to true and
// leaves out before and beforeEnabled, so a reader must test added before looking for them.
QJsonObject changeRecord(const QJsonObject &existing, const QJsonObject &proposed)
{
    QJsonObject change{{"effectId", proposed.value("id")},
                       {kTypeKey, proposed.value(kTypeKey)},
                       {"added", existing.isEmpty()},
                       {"after", proposed.value(kParametersKey)},
                       {"afterEnabled", proposed.value(kEnabledKey)}};
    if (!existing.isEmpty()) {
        change.insert("before", existing.value(kParametersKey));
        change.insert("beforeEnabled", existing.value(kEnabledKey));
    }
    return change;
}

// Rule of the open-source strategy: every entry that differs from its namesake in any key.
QJsonArray changesByWholeEntry(const QJsonArray &existingChain, const QJsonArray &proposedChain)
{
    QJsonArray changes;
    for (const QJsonValue &value : proposedChain) {
        const QJsonObject proposed = value.toObject();
        // A new entry finds no namesake and gets an empty object, which differs from it, so
        // additions are listed too. The loop runs over the proposed chain, so an entry that is
        // missing there leaves no record.
        const QJsonObject existing = objectById(existingChain, proposed.value("id").toString());
        if (existing != proposed)
            changes.append(changeRecord(existing, proposed));
    }
    return changes;
}

// Rule of the built-in strategy: every entry whose parameters or switch differ from its namesake's.
QJsonArray changesByParameters(const QJsonArray &existingChain, const QJsonArray &proposedChain)
{
    QJsonArray changes;
    for (const QJsonValue &value : proposedChain) {
        const QJsonObject proposed = value.toObject();
        const QJsonObject existing = objectById(existingChain, proposed.value("id").toString());
        // The emptiness test comes first because two missing keys compare equal: an added entry
        // with neither parameters nor a switch would otherwise be skipped as unchanged.
        if (!existing.isEmpty() && existing.value(kParametersKey) == proposed.value(kParametersKey)
            && existing.value(kEnabledKey) == proposed.value(kEnabledKey))
            continue;
        changes.append(changeRecord(existing, proposed));
    }
    return changes;
}

void addLevels(QJsonObject &report, const SmartTuning::CaptureQuality &summary)
{
    report.insert("noiseDb", double(summary.noiseDb));
    report.insert("voiceDb", double(summary.voiceDb));
    report.insert("peakDb", double(summary.peakDb));
    report.insert("crestDb", double(summary.crestDb));
}

// Takes its steps in order of dependency, and the first error is the one returned. The reference
// path decides whether the matcher steps run: with an empty path a matcher already in the chain is
// not taken out and the report's matcher object is empty.
TuningProposalResult openSourceStrategy(const TuningContext &context, const SmartTuning::CaptureQuality &summary,
                                        const QJsonArray &effects, const QString &referencePath)
{
    std::uint64_t voiceFrames = 0;
    StepOutcome outcome = countVoiceEvidence(context, voiceFrames);
    double environmentLufs = kSilentRoomLufs;
    if (outcome.ok)
        outcome = measureEnvironmentLoudness(context.capture, environmentLufs);
    // The array is a value copy, so effects keeps the original chain for the change list at the
    // end.
    QJsonArray chain = effects;
    QJsonObject existingMatcher;
    // The matcher has to leave the chain before the proposals are built, because lspProposal
    // returns the chain unchanged when it meets an enabled oss.matcher.
    if (outcome.ok && !referencePath.isEmpty())
        outcome = takeOutReferenceMatcher(chain, existingMatcher);
    if (!outcome.ok)
        return refusal(outcome.error);

    chain = buildTuningProposals(chain, summary, context.generation);
    const float silence = silenceThreshold(environmentLufs);
    // The budget reads the equaliser's boost from the chain, so it has to follow
    // buildTuningProposals; computed earlier, it would miss the gains just proposed.
    const double budget = boostBudget(environmentLufs, summary.peakDb, ownedEqualiserBoostDb(chain));
    const bool automaticGain = moduleTypeAvailable(QStringLiteral("oss.autogain"));
    if (automaticGain)
        placeAutomaticGain(chain, silence, budget, context.generation);
    // This index points into chain and serves both the search and the matcher step, so entries
    // that go in ahead of the compressor, such as a new equaliser, must be placed before it is
    // taken.
    const qsizetype compressor = ensureOpenSourceCompressor(chain, context.generation);
    OpenSourceSearch search;
    outcome = searchOpenSourceThreshold(context, chain, compressor, search);
    QJsonObject matcherReport;
    if (outcome.ok && !referencePath.isEmpty())
        outcome = learnReferenceMatcher(context, chain, compressor, existingMatcher, referencePath, matcherReport);
    if (!outcome.ok)
        return refusal(outcome.error);

    const QJsonObject candidate = replaceChannelEffects(context.document, context.channelId, chain);
    QJsonObject normalised = session::defaultSessionDocument();
    QString error;
    if (!session::normalizeSessionDocument(normalised, candidate, error))
        return refusal(error);

    // JSON has no infinity or NaN, so a loudness that is not finite is written as null. The 64-bit
    // frame count goes in as a double, exact up to 2^53.
    QJsonObject calibration{{"compressionTuned", search.compressionTuned},
                            {"thresholdDb", search.thresholdDb},
                            {"measuredReductionDb", search.measuredReductionDb},
                            {"maximumReductionDb", search.maximumReductionDb},
                            {"voiceEvidenceFrames", double(voiceFrames)},
                            {"environmentLufs", std::isfinite(environmentLufs) ? QJsonValue(environmentLufs)
                                                                                : QJsonValue(QJsonValue::Null)},
                            {"maximumAutomaticBoostDb", budget},
                            {"implementation", kImplementation},
                            {"retainedAudio", false}};
    if (!automaticGain)
        calibration.insert("automaticGainAvailable", false);
    TuningProposalResult result;
    result.ok = true;
    result.proposal = normalised;
    result.report = QJsonObject{
        {"status", "ready"},
        {"message", QStringLiteral("已使用开源处理链生成保守提案；最大自动提升受限，手工均衡与锁定参数保留。可对齐响度试听、应用或撤销。")},
        {"parameterChanges", changesByWholeEntry(effects, chain)},
        {"matcher", matcherReport},
        {"calibration", calibration}};
    addLevels(result.report, summary);
    return result;
}

// Chooses one of three sentences for the report message: no usable evidence, evidence without
// events, or the number of events, so three events put 3 in place of %1. All three say that the
// de-esser's parameters were left unchanged.
QString sibilanceNote(const QJsonObject &evidence)
{
    if (evidence.value("status").toString() != QStringLiteral("measured_unclassified"))
        return QStringLiteral(" 去齿音检测频带证据不可用；去齿音参数未自动修改。");
    const QJsonArray events = evidence.value("candidateAnalysis").toObject().value("events").toArray();
    if (events.isEmpty())
        return QStringLiteral(" 本次未形成明确的齿音候选片段；去齿音参数保持原值。");
    return QStringLiteral(" 分析得到%1段疑似齿音，尚未确认；去齿音参数保持原值。").arg(events.size());
}

TuningProposalResult builtInStrategy(const TuningContext &context, const SmartTuning::CaptureQuality &summary,
                                     const QJsonArray &effects)
{
    QJsonArray chain = buildTuningProposals(effects, summary, context.generation);
    QJsonObject candidate = replaceChannelEffects(context.document, context.channelId, chain);
    QString compressorText =
        QStringLiteral("降噪、扩展器及去齿音缺少独立判别证据，保持原值；压缩检测模式、比率、时间和补偿保持原值。");
    QJsonObject calibration = builtInCalibrationStart();
    const StepOutcome outcome = tuneBuiltInCompressor(context, chain, candidate, compressorText, calibration);
    if (!outcome.ok)
        return refusal(outcome.error);
    const QString cancelled = QStringLiteral("分析已取消");
    // Cancellation is looked at on both sides of the de-esser measurement: before it to spare the
    // work, after it so that a run cancelled meanwhile does not return a proposal.
    if (tuningCancelled(context.cancel))
        return refusal(cancelled);
    QJsonObject evidence;
    QString error;
    analyzeDeesserDetection(evidence, candidate, context.channelId, context.sourceId, context.capture, context.cancel,
                            error);
    if (!error.isEmpty())
        return refusal(error);
    if (tuningCancelled(context.cancel))
        return refusal(cancelled);
    QJsonObject normalised = session::defaultSessionDocument();
    if (!session::normalizeSessionDocument(normalised, candidate, error))
        return refusal(error);

    TuningProposalResult result;
    result.ok = true;
    result.proposal = candidate;
    result.report = QJsonObject{
        {"status", "ready"},
        {"message", QStringLiteral("已生成本地实测提案；手动EQ与锁定参数保留，应用后可撤销。 ") + compressorText
                        + sibilanceNote(evidence)},
        {"calibration", calibration},
        {"sibilanceEvidence", evidence},
        {"parameterChanges",
         changesByParameters(effects, objectById(candidate.value("channels").toArray(), context.channelId)
                                          .value("effects")
                                          .toArray())}};
    addLevels(result.report, summary);
    return result;
}

} // namespace

bool hasOpenSourceEffect(const QJsonArray &effects)
{
    for (const QJsonValue &effect : effects) {
        if (effect.toObject().value(kTypeKey).toString().startsWith(QStringLiteral("oss.")))
            return true;
    }
    return false;
}

TuningProposalResult analyzeTuningCapture(const QJsonObject &document, const QString &channelId,
                                          const QString &sourceId, std::uint64_t generation,
                                          const SmartTuning::CaptureState &captureState,
                                          const TuningCancelFlag &cancel, const QString &referencePath)
{
    try {
        if (tuningCancelled(cancel))
            return refusal(QStringLiteral("分析已取消"));
        const SmartTuning::CaptureQuality summary = captureState.evaluate();
        const SmartTuning::Capture *capture = captureState.capture.get();
        // The pointer is tested before frames is read through it, and a capture of any length
        // other than kCaptureFrames is refused, so both strategies receive a full one.
        if (!summary.ok || !capture || capture->frames != SmartTuning::kCaptureFrames)
            return refusal(QStringLiteral("没有完整有效的本地音频证据，保持原效果"));
        QString error;
        if (!inspectTuningChain(document, channelId, sourceId, error))
            return refusal(error);
        const QJsonArray effects = objectById(document.value("channels").toArray(), channelId).value("effects").toArray();
        // The context holds references to this call's arguments and to the capture, so it must not
        // outlive the call.
        const TuningContext context{document, channelId, sourceId, generation, *capture, cancel};
        if (effects.isEmpty() || hasOpenSourceEffect(effects))
            return openSourceStrategy(context, summary, effects, referencePath);
        return builtInStrategy(context, summary, effects);
    } catch (const std::exception &) {
        // Replaces the exception's own text with one general refusal; std::bad_alloc lands here
        // too. Something thrown that does not derive from std::exception passes through.
        return refusal(QStringLiteral("本地分析资源不足或处理失败，保持原效果"));
    }
}

void runTuningAnalysis(TuningProposalResult &result, const QJsonObject &document, const QString &channelId,
                       const QString &sourceId, std::uint64_t generation,
                       const SmartTuning::CaptureState &captureState, const TuningCancelFlag &cancel,
                       const QString &referencePath)
{
    result = analyzeTuningCapture(document, channelId, sourceId, generation, captureState, cancel, referencePath);
}

} // namespace zolv::engine
