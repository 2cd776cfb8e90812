/*
 * Turns a tuning capture and a channel's effect chain into the figures and the chain entry an
 * automatic tuning run works from. The room part of the capture gives a loudness, from which the
 * silence threshold and the boost budget follow; the voice part is counted as evidence and teaches
 * the reference matcher. An old matcher has to be taken out of the chain first, and its id and
 * blend carry over to the newly learned one.
 */
#include "apps/engine/tuning/analysis/loudness_calibration.h"

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/json_lookup.h"
#include "core/audio/denoise/denoise_processor.h"
#include "core/audio/loudness/loudness_meter.h"
#include "core/audio/modules/lsp_module.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

constexpr std::uint64_t kCancelCheckFrames = 480;
constexpr std::uint64_t kLeastVoiceFrames = 24000; // half a second
constexpr float kVoiceProbability = 0.35f;

} // namespace

bool moduleTypeAvailable(const QString &typeId)
{
    return session::cachedModuleDescriptorCatalog(typeId).value(QStringLiteral("available")).toBool();
}

// Runs the whole capture through a fresh denoiser and reads only its voice probability; the
// denoised samples are dropped. The count stays in voiceFrames on refusal too: 0 when no detector
// could be made, a partial count after a cancellation.
StepOutcome countVoiceEvidence(const TuningContext &context, std::uint64_t &voiceFrames)
{
    voiceFrames = 0;
    session::DenoiseSettings settings;
    settings.enabled = true;
    settings.mode = 0;
    settings.strength = 1.0f;
    settings.residualAttenuationDb = 0.0f;
    const std::unique_ptr<zolv::audio::DenoiseProcessor> detector =
        zolv::audio::DenoiseProcessor::create(settings, int(SmartTuning::kCaptureSampleRate));
    if (!detector)
        return StepOutcome::failed(QStringLiteral("人声检测器未就绪，保持原设置"));
    const float *samples = context.capture.samples();
    for (std::uint64_t j = 0; j < SmartTuning::kCaptureFrames; ++j) {
        if (j % kCancelCheckFrames == 0 && tuningCancelled(context.cancel))
            return StepOutcome::failed(QStringLiteral("分析已取消"));
        float left = samples[2 * j];
        float right = samples[2 * j + 1];
        detector->processFrame(left, right);
        if (j >= SmartTuning::kEnvironmentFrames && detector->isReady()
            && detector->voiceProbability() > kVoiceProbability)
            ++voiceFrames;
    }
    if (voiceFrames < kLeastVoiceFrames)
        return StepOutcome::failed(
            QStringLiteral("有效人声不足：仅识别到 %1 秒人声；请在提示后按平时音量说话或唱歌，再重新分析。")
                .arg(QString::number(double(voiceFrames) / 48000.0, 'f', 1)));
    return {};
}

StepOutcome measureEnvironmentLoudness(const SmartTuning::Capture &capture, double &environmentLufs)
{
    const std::unique_ptr<zolv::audio::LoudnessMeter> meter =
        zolv::audio::LoudnessMeter::create(int(SmartTuning::kCaptureSampleRate), 256);
    if (!meter)
        return StepOutcome::failed(QStringLiteral("响度分析未就绪"));
    for (std::uint64_t f = 0; f < SmartTuning::kEnvironmentFrames; f += 256) {
        if (!meter->addFrames(capture.samples() + 2 * f, 256))
            return StepOutcome::failed(QStringLiteral("背景响度证据无效"));
    }
    zolv::audio::LoudnessValues values;
    meter->readValues(values);
    // Too little data is not a failure here. The fallback of -84 then yields a silence threshold
    // of -78, whereas a reading of minus infinity passes through and yields -84.
    environmentLufs = values.momentaryValid ? values.momentary : kSilentRoomLufs;
    return {};
}

// A room at -60 gives -54, one at -100 is raised from -94 to -84, and one at -30 is lowered from
// -24 to -36. The finite test comes before the clamp, so a NaN takes the -84 branch and never
// reaches std::clamp.
float silenceThreshold(double environmentLufs)
{
    const double threshold = std::isfinite(environmentLufs) ? environmentLufs + 6.0 : -84.0;
    return float(std::clamp(threshold, -84.0, -36.0));
}

// Cuts do not offset boosts: linear gains of 2.0, 0.5 and 1.0 count as about 6.02 + 0 + 0 dB. A
// missing gain counts as 1.0, which is 0 dB, and a gain of 0 gives minus infinity, which std::max
// turns into 0.
double ownedEqualiserBoostDb(const QJsonArray &chain)
{
    double boost = 0.0;
    for (const QJsonValue &value : chain) {
        const QJsonObject entry = value.toObject();
        if (entry.value(kTypeKey).toString() != QStringLiteral("oss.equalizer")
            || entry.value(kEnabledKey) != QJsonValue(true) || !session::eqOwnershipHolds(entry)
            || entry.value("eqOwnership").toObject().value("origin").toString() != QStringLiteral("smartTuning"))
            continue;
        const QJsonObject parameters = entry.value(kParametersKey).toObject();
        for (int band = 0; band < 3; ++band)
            boost += std::max(0.0, 20.0 * std::log10(numberOr(parameters, QStringLiteral("g_%1").arg(band), 1.0)));
    }
    return boost;
}

// A peak of -8 dB with 2 dB of equaliser boost leaves 3 dB up to the -3 dB ceiling, a peak of -20
// dB without any is capped at 6, and a peak of -1 dB gives 0 rather than a cut. A room at exactly
// -42 still gets a budget.
double boostBudget(double environmentLufs, double peakDb, double equaliserBoostDb)
{
    if (environmentLufs > -42.0)
        return 0.0;
    return std::clamp(-3.0 - peakDb - equaliserBoostDb, 0.0, 6.0);
}

// The chain is edited before the refusals, so after a failed outcome it lacks the matchers already
// removed. Removal also shifts later entries down by one, so the compressor index for
// learnReferenceMatcher has to be looked up afterwards.
StepOutcome takeOutReferenceMatcher(QJsonArray &chain, QJsonObject &existing)
{
    existing = QJsonObject();
    int found = 0;
    // The index moves on only past entries that stay. In equaliser, matcher, compressor the
    // matcher is removed at 1 and the compressor is then examined at 1.
    for (qsizetype i = 0; i < chain.size();) {
        const QJsonObject entry = chain.at(i).toObject();
        if (entry.value(kTypeKey).toString() != QStringLiteral("oss.matcher")) {
            ++i;
            continue;
        }
        chain.removeAt(i);
        if (++found == 1)
            existing = entry;
        else
            return StepOutcome::failed(QStringLiteral("当前通道有多个参考匹配器，请先保留一个再分析"));
    }
    if (!existing.value("lockedParameterIds").toArray().isEmpty())
        return StepOutcome::failed(QStringLiteral("参考匹配器的参数已锁定，保持现有结果；解除锁定后可重新分析"));
    return {};
}

// Works on two chains: render is a trial copy for playing the voice up to the matcher, while chain
// and matcherReport are written only after the last step that can fail, so a refusal leaves both
// as they were.
StepOutcome learnReferenceMatcher(const TuningContext &context, QJsonArray &chain, qsizetype compressor,
                                  const QJsonObject &existing, const QString &referencePath,
                                  QJsonObject &matcherReport)
{
    QJsonArray render = chain;
    for (qsizetype i = 0; i < render.size(); ++i) {
        QJsonObject entry = render.at(i).toObject();
        if (entry.value(kTypeKey).toString() == QStringLiteral("oss.equalizer") && entry.contains("eqOwnership")) {
            // Switched off in place rather than removed, so compressor stays a valid index into
            // render. Unlike ownedEqualiserBoostDb, this asks neither whether the ownership record
            // holds nor who its origin is.
            entry.insert(kEnabledKey, false);
            entry.remove("eqOwnership");
            render.replace(i, entry);
        }
    }
    const QString matcherId =
        existing.isEmpty() ? QStringLiteral("tune-%1-matcher").arg(context.generation) : existing.value("id").toString();
    render.insert(compressor, QJsonObject{{"id", matcherId},
                                          {kTypeKey, "oss.matcher"},
                                          {kEnabledKey, true},
                                          {kParametersKey, session::defaultModuleParameters("oss.matcher")}});
    // The module is prepared first: without the library's matcher (releases before 1.2.35 have
    // none) no render can reach it, and the module's own text says why.
    opensource::LspModule module("oss.matcher", {}, {});
    QByteArray moduleError;
    if (!module.prepare(zolv::modules::ModuleFormat{48000, 2, 256}, moduleError))
        return StepOutcome::failed(QStringLiteral("参考匹配未完成：") + QString::fromUtf8(moduleError));
    session::EffectNodeSpec record;
    QString error;
    SmartTuning::VoiceBuffer prefix;
    if (!renderCandidatePrefix(replaceChannelEffects(context.document, context.channelId, render), context.channelId,
                               context.sourceId, matcherId, context.capture, context.cancel, record, prefix, error))
        return StepOutcome::failed(error);
    // The library's learning takes a cancellation byte of its own: it starts from the run's flag.
    std::atomic<std::uint8_t> cancelByte{std::uint8_t(tuningCancelled(context.cancel) ? 1 : 0)};
    if (!module.learnMatcherReference(referencePath.toStdString(), prefix.data() + 2 * SmartTuning::kEnvironmentFrames,
                                         SmartTuning::kVoiceFrames, &cancelByte, moduleError))
        return StepOutcome::failed(QStringLiteral("参考匹配未完成：") + QString::fromUtf8(moduleError));
    prefix.wipe();
    if (!existing.isEmpty()) {
        // A relearned matcher keeps the blend it had, or takes 50 if none is stored. This has to
        // precede currentParameters and saveState, or the stored entry would miss it.
        const float blend = float(numberOr(existing.value(kParametersKey).toObject(), "blend", 50.0));
        if (!module.applyParameters({{"blend", blend}}, moduleError))
            return StepOutcome::failed(QString::fromUtf8(moduleError));
    }
    const QJsonObject descriptors = session::cachedModuleDescriptorCatalog("oss.matcher").value(kParametersKey).toObject();
    QJsonObject parameters;
    for (const opensource::LspParameterValue &value : module.currentParameters()) {
        const QString id = QString::fromStdString(value.id);
        if (descriptors.value(id).toObject().value(kTypeKey).toString() == QStringLiteral("boolean"))
            parameters.insert(id, value.value > 0.5f);
        else
            parameters.insert(id, double(value.value));
    }
    chain.insert(compressor, QJsonObject{{"id", matcherId},
                                         {kTypeKey, "oss.matcher"},
                                         {kEnabledKey, false},
                                         {kParametersKey, parameters},
                                         {"nativeState", QString::fromLatin1(module.saveState().toBase64())}});
    QJsonArray curves;
    for (const std::vector<float> &row : module.readMesh("pmesh")) {
        QJsonArray values;
        // JSON has no NaN or infinity, so such a point becomes null and the points after it keep
        // their positions.
        for (const float value : row)
            values.append(std::isfinite(value) ? QJsonValue(double(value)) : QJsonValue());
        curves.append(values);
    }
    matcherReport = QJsonObject{{"effectId", matcherId},
                                {"ready", true},
                                {"enabled", false},
                                {"latencyFrames", qint64(module.timing().latencyFrames)},
                                {"sampleRate", 48000},
                                {"profileCurves", curves}};
    return {};
}

} // namespace zolv::engine
