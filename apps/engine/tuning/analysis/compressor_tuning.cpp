/*
 * Tunes the compressor stage of a channel's effect chain so that its 90th-percentile gain
 * reduction lands near 3 dB. For open-source chains it places an automatic gain stage, makes sure
 * a compressor exists, and bisects the threshold by rendering a new graph per trial. For built-in
 * chains it renders the compressor's input once, bisects by replaying the detector over that
 * buffer, then checks the chosen threshold with a real render and a zero-input flush. Chains are
 * JSON arrays edited in place, so an index taken before an insertion or a move may no longer point
 * at the same entry.
 */
#include "apps/engine/tuning/analysis/compressor_tuning.h"

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/json_lookup.h"
#include "apps/engine/tuning/analysis/safety_tail.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"

#include <cmath>

namespace zolv::engine {

namespace {

const QString kAutogain = QStringLiteral("oss.autogain");
const QString kOpenCompressor = QStringLiteral("oss.compressor");
// Both searches start from these two ends, so the threshold they write stays within this 40 dB
// span.
constexpr float kLowestThresholdDb = -40.0f;
constexpr float kHighestThresholdDb = 0.0f;

// Returns -1 when no entry has the type. Enabled state is ignored, so a bypassed module is found
// too.
qsizetype firstOfType(const QJsonArray &chain, const QString &type)
{
    for (qsizetype i = 0; i < chain.size(); ++i) {
        if (chain.at(i).toObject().value(kTypeKey).toString() == type)
            return i;
    }
    return -1;
}

// How much of the compressed signal reaches the output: the dry/wet mix "cdw", or, on module
// releases that offer separate dry and wet levels instead, the wet level "cwt".
double wetAmount(const QJsonObject &parameters)
{
    // The presence of "cdw" decides, not its value: a "cdw" of 0 is returned as 0 even if "cwt" is
    // higher.
    return parameters.contains("cdw") ? numberOr(parameters, "cdw") : numberOr(parameters, "cwt");
}

// Converts decibels to linear amplitude: -40 gives 0.01, -20 gives 0.1 and 0 gives 1. The result
// is rounded to float before it is widened again. Trials and the final write both go through here,
// so the stored threshold is the very number that was rendered.
double linearThreshold(float db)
{
    return double(float(std::pow(10.0, double(db) / 20.0)));
}

} // namespace

// Works in two steps: create or update the stage, then correct its position relative to the
// compressor. The insertion and the move both shift entries, so look up a compressor index after
// this call, not before.
void placeAutomaticGain(QJsonArray &chain, float silenceThresholdDb, double boostBudgetDb, std::uint64_t generation)
{
    // With several gain stages the last one is the one updated.
    qsizetype last = -1;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        if (chain.at(i).toObject().value(kTypeKey).toString() == kAutogain)
            last = i;
    }
    // A new stage starts from the module defaults, with only the limits and the target level
    // overridden. The generation number in the id tells entries of different tuning runs apart.
    if (last < 0) {
        QJsonObject parameters = session::defaultModuleParameters(kAutogain);
        parameters.insert("max_on", true);
        parameters.insert("max_amp", boostBudgetDb);
        parameters.insert("silence", double(silenceThresholdDb));
        parameters.insert("level", -23);
        const QJsonObject entry{{"id", QStringLiteral("tune-%1-autogain").arg(generation)},
                                {kTypeKey, kAutogain},
                                {"enabled", true},
                                {kParametersKey, parameters}};
        // The new stage goes behind the leading denoisers: in denoise, denoise, equalizer it lands
        // at index 2. A chain that is empty or holds nothing but denoisers gets it at the end.
        qsizetype at = chain.size();
        for (qsizetype i = 0; i < chain.size(); ++i) {
            if (chain.at(i).toObject().value(kTypeKey).toString() != QStringLiteral("oss.denoise")) {
                at = i;
                break;
            }
        }
        chain.insert(at, entry);
    } else {
        // An existing stage keeps its level, its enabled state and each locked parameter.
        QJsonObject entry = chain.at(last).toObject();
        QJsonObject parameters = entry.value(kParametersKey).toObject();
        if (!isLocked(entry, "max_on"))
            parameters.insert("max_on", true);
        // The budget can only lower the user's limit: with a budget of 8, a stored 12 becomes 8
        // while a stored 6 stays 6.
        if (!isLocked(entry, "max_amp"))
            parameters.insert("max_amp", std::min(numberOr(parameters, "max_amp"), boostBudgetDb));
        if (!isLocked(entry, "silence"))
            parameters.insert("silence", double(silenceThresholdDb));
        entry.insert(kParametersKey, parameters);
        chain.replace(last, entry);
    }
    const qsizetype gain = firstOfType(chain, kAutogain);
    const qsizetype compressor = firstOfType(chain, kOpenCompressor);
    // The gain sits behind the compressor here, so taking it out does not shift the compressor's
    // index, and inserting at that index puts it directly in front. For example compressor,
    // equalizer, autogain becomes autogain, compressor, equalizer.
    if (gain >= 0 && compressor >= 0 && gain > compressor) {
        const QJsonValue entry = chain.takeAt(gain);
        chain.insert(compressor, entry);
    }
}

// An existing compressor is returned untouched, even when bypassed; the threshold search then
// declines to tune it. The returned index holds only until the chain is next inserted into or
// reordered.
qsizetype ensureOpenSourceCompressor(QJsonArray &chain, std::uint64_t generation)
{
    const qsizetype existing = firstOfType(chain, kOpenCompressor);
    if (existing >= 0)
        return existing;
    // The ratio of 2.5 matters to the next step, since the search skips a compressor whose ratio
    // is not above 1. The threshold "al" keeps its module default until the search replaces it.
    QJsonObject parameters = session::defaultModuleParameters(kOpenCompressor);
    parameters.insert("cr", 2.5);
    parameters.insert("at", 15);
    parameters.insert("rt", 180);
    parameters.insert("mk", 1);
    const QJsonObject entry{{"id", QStringLiteral("tune-%1-compressor").arg(generation)},
                            {kTypeKey, kOpenCompressor},
                            {"enabled", true},
                            {kParametersKey, parameters}};
    // In equalizer, reverb, limiter the compressor lands at index 1; with none of the three types
    // present it is appended.
    qsizetype at = chain.size();
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QString type = chain.at(i).toObject().value(kTypeKey).toString();
        if (type == "oss.deesser" || type == "oss.reverb" || type == "oss.limiter") {
            at = i;
            break;
        }
    }
    chain.insert(at, entry);
    return at;
}

// Works on copies of the entry, chain and document, so a trial leaves the caller's chain as it
// was. Each call builds a new graph, which keeps detector state of one trial out of the next.
StepOutcome renderCompressorTrial(const TuningContext &context, const QJsonArray &chain, qsizetype compressor,
                                  float thresholdDb, ProbeSeries &series)
{
    // The caller reuses one series for its trials; without clearing, the percentile would mix
    // reductions from different thresholds.
    series.clear();
    QJsonObject entry = chain.at(compressor).toObject();
    QJsonObject parameters = entry.value(kParametersKey).toObject();
    parameters.insert("al", linearThreshold(thresholdDb));
    entry.insert(kParametersKey, parameters);
    QJsonArray trial = chain;
    trial.replace(compressor, entry);
    const QJsonObject candidate = replaceChannelEffects(context.document, context.channelId, trial);
    session::EffectNodeSpec record;
    QString error;
    // The prefix ends at the compressor's id, so effects behind it take no part in the
    // measurement.
    std::unique_ptr<session::SessionGraph> graph = buildCandidatePrefixGraph(
        candidate, context.channelId, context.sourceId, entry.value("id").toString(), record, error);
    if (!graph || !renderProcessedPrefix(*graph, context.sourceId, context.capture, nullptr, series, context.cancel, error))
        return StepOutcome::failed(error);
    return {};
}

// Success does not mean that a threshold was written: the caller has to look at
// search.compressionTuned. A failed outcome means that a render failed or was cancelled, and the
// chain is unchanged in that case.
StepOutcome searchOpenSourceThreshold(const TuningContext &context, QJsonArray &chain, qsizetype compressor,
                                      OpenSourceSearch &search)
{
    search = OpenSourceSearch();
    QJsonObject entry = chain.at(compressor).toObject();
    const QJsonObject parameters = entry.value(kParametersKey).toObject();
    // A missing or non-boolean "enabled" counts as bypassed. The negated comparisons also turn
    // away a NaN ratio or wet amount, which a plain "<= 1.0" would let through.
    if (entry.value("enabled") != QJsonValue(true) || isLocked(entry, "al") || !(numberOr(parameters, "cr") > 1.0)
        || !(wetAmount(parameters) > 0.0))
        return {};
    ProbeSeries series;
    // After each call the shared series holds the latest trial. The percentile is meaningful only
    // if the outcome is ok, so callers test that first.
    auto percentileAt = [&](float thresholdDb, float &percentile) {
        const StepOutcome outcome = renderCompressorTrial(context, chain, compressor, thresholdDb, series);
        percentile = ninetiethPercentile(series.values);
        return outcome;
    };
    float lowest = 0.0f;
    float highest = 0.0f;
    StepOutcome outcome = percentileAt(kLowestThresholdDb, lowest);
    if (outcome.ok)
        outcome = percentileAt(kHighestThresholdDb, highest);
    if (!outcome.ok)
        return outcome;
    // Bisection needs the target between both ends: at least 3 dB of reduction at -40 and at most
    // 3 dB at 0. Otherwise the threshold stays as it is.
    if (lowest < kTargetReductionDb || highest > kTargetReductionDb)
        return {};
    float lo = kLowestThresholdDb;
    float hi = kHighestThresholdDb;
    // Too much reduction raises the lower bound, otherwise the upper bound comes down. With 5 dB
    // measured at the first midpoint, -20, the next one is -10. Nine halvings shrink 40 dB to
    // about 0.08 dB, and the upper end stays on the side that does not exceed the target.
    for (int iteration = 0; iteration < 9; ++iteration) {
        const float mid = (lo + hi) * 0.5f;
        float percentile = 0.0f;
        if (!(outcome = percentileAt(mid, percentile)).ok)
            return outcome;
        (percentile > kTargetReductionDb ? lo : hi) = mid;
    }
    // The last midpoint may have become the lower bound, so the upper end is rendered again to
    // make both the percentile and series.maximum belong to the threshold being reported.
    float measured = 0.0f;
    if (!(outcome = percentileAt(hi, measured)).ok)
        return outcome;
    search.thresholdDb = hi;
    search.measuredReductionDb = measured;
    search.maximumReductionDb = series.maximum;
    // A percentile of 2.8 dB passes and 2.6 dB does not. On rejection the measured figures stay in
    // the search result, but the chain keeps its old threshold.
    if (series.maximum <= kMaximumReductionDb && std::abs(measured - kTargetReductionDb) < 0.35f) {
        QJsonObject tuned = parameters;
        tuned.insert("al", linearThreshold(hi));
        entry.insert(kParametersKey, tuned);
        chain.replace(compressor, entry);
        search.compressionTuned = true;
    }
    return {};
}

QJsonObject builtInCalibrationStart()
{
    // The 3 and 9 repeat kTargetReductionDb and kMaximumReductionDb as literals, so a change to
    // those constants has to be made here as well.
    return QJsonObject{{"compressionTuned", false},
                       {"metric", "p90_of_256_frame_maximum_gr_seconds_3_to_8"},
                       {"targetReductionDb", 3},
                       {"maximumReductionMetric", "maximum_256_frame_gr_seconds_2_to_8"},
                       {"maximumAllowedReductionDb", 9},
                       {"evidenceScope", "captured_interval_only"},
                       {"retainedAudio", false}};
}

// Ends in one of three ways: ok with a note and nothing changed, ok with the threshold tuned, or
// failed. The chain and the document are written before verification, so after a failure they may
// already carry the new threshold and should not be used.
StepOutcome tuneBuiltInCompressor(const TuningContext &context, QJsonArray &chain, QJsonObject &candidateDocument,
                                  QString &text, QJsonObject &calibration)
{
    const qsizetype index = firstOfType(chain, QStringLiteral("compressor"));
    if (index < 0) {
        text += QStringLiteral(" 当前没有独立压缩器，仅生成可调整的EQ提案。");
        return {};
    }
    QJsonObject entry = chain.at(index).toObject();
    QJsonObject parameters = entry.value(kParametersKey).toObject();
    if (entry.value("enabled") != QJsonValue(true) || isLocked(entry, "thresholdDb")) {
        text += QStringLiteral(" 压缩器旁路或阈值已锁定，阈值保持原值。");
        return {};
    }
    // Makeup gain has to be manual and at unity, because it changes the output-to-input ratio from
    // which reduction would be judged.
    if (parameters.value("compressorAutoMakeup") == QJsonValue(true)
        || std::abs(numberOr(parameters, "makeupGain") - 1.0) > 0.000001) {
        text += QStringLiteral(" 补偿增益影响可听输出比值，本次保持压缩阈值，未声称达到衰减目标。");
        return {};
    }
    if (numberOr(parameters, "ratio") <= 1.0 || numberOr(parameters, "compressorMix") <= 0.0) {
        text += QStringLiteral(" 当前压缩比率/混合无法产生目标衰减，阈值保持原值。");
        return {};
    }
    const QString compressorId = entry.value("id").toString();
    session::EffectNodeSpec record;
    QString error;
    SmartTuning::VoiceBuffer prefix;
    // The input comes from candidateDocument, not from the chain, so both must already agree on
    // the effects ahead of the compressor.
    if (!renderCandidatePrefix(candidateDocument, context.channelId, context.sourceId, compressorId, context.capture,
                               context.cancel, record, prefix, error))
        return StepOutcome::failed(error);
    ProbeSeries series;
    // Runs only the detector over the stored input, which spares a graph render per threshold. A
    // false return is reported as cancellation.
    auto replay = [&](float thresholdDb, float &percentile) {
        series.clear();
        if (!simulateVoiceCompressor(prefix.data(), record, thresholdDb, series, context.cancel))
            return false;
        percentile = ninetiethPercentile(series.values);
        return true;
    };
    const StepOutcome cancelled = StepOutcome::failed(QStringLiteral("分析已取消"));
    float lowest = 0.0f;
    float highest = 0.0f;
    if (!replay(kLowestThresholdDb, lowest) || !replay(kHighestThresholdDb, highest))
        return cancelled;
    if (lowest < kTargetReductionDb || highest > kTargetReductionDb) {
        text += QStringLiteral(" 在保守阈值范围内无法达到3dB目标，阈值保持原值。");
        return {};
    }
    float lo = kLowestThresholdDb;
    float hi = kHighestThresholdDb;
    // Twelve halvings narrow 40 dB to about 0.01 dB. The midpoint taken afterwards has not been
    // replayed yet, hence the extra replay that sets both the prediction and series.maximum.
    for (int iteration = 0; iteration < 12; ++iteration) {
        const float mid = (lo + hi) * 0.5f;
        float percentile = 0.0f;
        if (!replay(mid, percentile))
            return cancelled;
        (percentile > kTargetReductionDb ? lo : hi) = mid;
    }
    const float threshold = (lo + hi) * 0.5f;
    float predicted = 0.0f;
    if (!replay(threshold, predicted))
        return cancelled;
    // The replay lambda reads this buffer, so it must not be called after the wipe.
    prefix.wipe();
    if (series.maximum > kMaximumReductionDb || std::abs(predicted - kTargetReductionDb) > 0.25f)
        return StepOutcome::failed(QStringLiteral("检测到过大或不稳定的压缩需求，保持原效果"));

    parameters.insert("thresholdDb", double(threshold));
    entry.insert(kParametersKey, parameters);
    chain.replace(index, entry);
    candidateDocument = replaceChannelEffects(candidateDocument, context.channelId, chain);

    // A new graph is built from the updated document, so the check runs the real processing with
    // the new threshold and no state from the earlier render.
    std::unique_ptr<session::SessionGraph> graph =
        buildCandidatePrefixGraph(candidateDocument, context.channelId, context.sourceId, compressorId, record, error);
    if (!graph)
        return StepOutcome::failed(error);
    SafetyTailWindow window;
    // Planning comes before the capture is rendered, and the flush is measured afterwards on the
    // same graph, with the window filled in here.
    if (!planSafetyTail(*graph, record.idHash, window, context.cancel, error))
        return StepOutcome::failed(error);
    ProbeSeries verification;
    if (!renderProcessedPrefix(*graph, context.sourceId, context.capture, nullptr, verification, context.cancel, error))
        return StepOutcome::failed(error);
    const float measured = ninetiethPercentile(verification.values);
    // The real render must itself reach 2.75 to 3.25 dB; a good prediction alone is not enough.
    if (verification.maximum > kMaximumReductionDb || std::abs(predicted - measured) > 1.0f
        || std::abs(measured - kTargetReductionDb) > 0.25f)
        return StepOutcome::failed(QStringLiteral("独立实际处理与预测衰减不一致，保持原效果"));
    if (!measureSafetyTail(*graph, context.sourceId, window, context.cancel, error))
        return StepOutcome::failed(error);

    // Written only after the last check, so calibration says tuned only for a verified threshold.
    calibration.insert("compressionTuned", true);
    calibration.insert("predictedReductionDb", double(predicted));
    calibration.insert("measuredReductionDb", double(measured));
    calibration.insert("predictionErrorDb", std::abs(double(predicted) - double(measured)));
    calibration.insert("maximumReductionDb", double(verification.maximum));
    calibration.insert("thresholdDb", double(threshold));
    calibration.insert("verifiedMaximumReductionDb",
                       double(std::max(verification.maximum, window.maximumReductionDb)));
    // Frame counts are stored as doubles, exact up to 2^53. The end frame is capture plus flush:
    // 384000 captured and 4800 flushed frames give 388800.
    calibration.insert(
        "safetyVerification",
        QJsonObject{{"metric", "maximum_256_frame_gr_voice_plus_bounded_zero_input_flush"},
                    {"scope", "captured_audio_plus_bounded_prefix_flush"},
                    {"fullTailVerified", false},
                    {"sampleRate", 48000},
                    {"firstFrame", 96000},
                    {"endFrameExclusive", double(window.flushedFrames + context.capture.frames)},
                    {"captureFrames", double(context.capture.frames)},
                    {"prefixLatencyFrames", double(window.latencyFrames)},
                    {"declaredTailFrames", double(window.tailFrames)},
                    {"requestedFlushFrames", double(window.windowFrames)},
                    {"renderedFlushFrames", double(window.flushedFrames)},
                    {"maximumFlushFrames", 192000},
                    {"flushBlocks", double(window.flushBlocks)},
                    {"lastBlockFrames", double(window.lastBlockFrames)},
                    {"flushMaximumReductionDb", double(window.maximumReductionDb)}});
    return {};
}

} // namespace zolv::engine
