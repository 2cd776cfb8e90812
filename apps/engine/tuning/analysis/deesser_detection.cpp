/*
 * Measures how much signal an existing de-esser's detection band carries in the room part and the
 * voice part of a recording, and reports it without altering the effect. The chain is first
 * checked for a built-in, enabled de-esser whose upstream can be measured; then a private graph
 * ending at it is rendered block by block. Each output frame is shifted back by the declared
 * latency, added to the room or voice sums and pushed to the sibilance analyzer. Conditions that
 * merely rule out a measurement produce an "unavailable" report, while failures go to the error
 * string and leave the report empty.
 */
#include "apps/engine/tuning/analysis/deesser_detection.h"

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "apps/engine/tuning/analysis/json_lookup.h"
#include "apps/engine/tuning/analysis/safety_tail.h"
#include "apps/engine/tuning/analysis/sibilance_analyzer.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::engine {

namespace {

// Measured and unavailable reports share this label, so neither claims that the band holds real
// sibilance.
const QString kClassification = QStringLiteral("unclassified_detector_band");

// Takes a mean square, hence the factor 10: 0.01 gives -20 dB. The floor turns silence into -120
// dB instead of minus infinity, which JSON cannot hold as a number.
double powerDb(double power)
{
    return 10.0 * std::log10(std::max(1e-12, power));
}

// Event frames become seconds at 48000 Hz, so frame 72000 is reported as 1.5. Apart from the
// window length, the limits listed here are literals and not read from the analyzer; they need
// updating by hand if its criteria change.
QJsonObject candidateAnalysisOf(const SibilanceSummary &summary)
{
    QJsonArray events;
    for (const SibilanceEvent &event : summary.events) {
        events.append(QJsonObject{{"voiceStartSeconds", double(event.startFrame) / 48000.0},
                                  {"voiceEndSeconds", double(event.endFrame) / 48000.0},
                                  {"maximumBandFraction", event.maximumBandFraction},
                                  {"minimumSpectralFlatness", event.minimumSpectralFlatness}});
    }
    return QJsonObject{{"status", "development_heuristic_not_validated"},
                       {"events", events},
                       {"windowFrames", int(SibilanceAnalyzer::kWindowFrames)},
                       {"environmentWindows", qint64(summary.environmentWindows)},
                       {"voiceWindows", qint64(summary.voiceWindows)},
                       {"qualifiedWindows", qint64(summary.qualifiedWindows)},
                       {"tonalWindows", qint64(summary.tonalWindows)},
                       {"noiseFloorWindows", qint64(summary.noiseFloorWindows)},
                       {"lowBandWindows", qint64(summary.lowBandWindows)},
                       {"rejectedShortRuns", qint64(summary.rejectedShortRuns)},
                       {"rejectedLongRuns", qint64(summary.rejectedLongRuns)},
                       {"partialSamples", qint64(summary.partialSamples)},
                       {"environmentBandPower", summary.environmentBandPower},
                       {"minimumBandAboveEnvironmentDb", 8},
                       {"minimumBandFraction", 0.25},
                       {"minimumSpectralFlatness", 0.2},
                       {"maximumFiveBinConcentration", 0.65},
                       {"minimumEventMs", 40},
                       {"maximumEventMs", 500},
                       {"phonemeGroundTruth", false},
                       {"automaticParameterChangesEnabled", false}};
}

// Sums of one interval: input and band power (the louder channel's square) and the frames counted.
struct IntervalSums {
    // Both are running sums of squares; they become mean powers only when divided by the interval
    // length after the loop. The frame count serves to prove that the interval was complete.
    double input = 0.0;
    double band = 0.0;
    std::uint64_t frames = 0;
};

} // namespace

// Replaces the whole report, so nothing from an earlier one survives.
void deesserUnavailableReport(QJsonObject &report, const QString &reason)
{
    report = QJsonObject{{"status", "unavailable"},
                         {"classification", kClassification},
                         {"reason", reason},
                         {"automaticDeessAmountEnabled", false}};
}

void analyzeDeesserDetection(QJsonObject &report, const QJsonObject &document, const QString &channelId,
                             const QString &sourceId, const SmartTuning::Capture &capture,
                             const TuningCancelFlag &cancel, QString &error)
{
    // Types that may stand ahead of the de-esser without ruling out the measurement. A new
    // built-in effect type has to be added here, or chains using it upstream are reported as
    // unavailable.
    static const QStringList upstreamTypes{"gain", "expander", "equalizer", "denoise", "free.input",
                                           "free.equalizer8", "compressor"};
    const QJsonObject channel = objectById(document.value("channels").toArray(), channelId);
    QJsonObject deesser;
    bool upstreamMeasurable = true;
    // Stops at the first de-esser, since later effects are not part of the prefix. An unlisted
    // type ahead of it blocks the measurement even when that entry is bypassed, because "enabled"
    // is not consulted.
    for (const QJsonValue &value : channel.value("effects").toArray()) {
        const QJsonObject entry = value.toObject();
        const QString type = entry.value("type").toString();
        if (type == QStringLiteral("deesser")) {
            deesser = entry;
            break;
        }
        // A null, a number or any non-empty id, including the channel's own, counts as an external
        // sidechain.
        const QJsonValue sidechain = entry.value("parameters").toObject().value("sidechainChannelId");
        // A chain written without the key has no sidechain, as one with an empty key.
        const bool ownSignal = sidechain.isUndefined() || (sidechain.isString() && sidechain.toString().isEmpty());
        if (!upstreamTypes.contains(type) || !ownSignal)
            upstreamMeasurable = false;
    }
    // This test has to come first: without a de-esser the loop has walked the whole chain, and the
    // upstream flag may be false because of entries that are not upstream of anything.
    if (deesser.isEmpty()) {
        deesserUnavailableReport(report, QStringLiteral("当前链没有独立去齿音模块，未新增检测或处理链。"));
        return;
    }
    if (!upstreamMeasurable) {
        deesserUnavailableReport(report, QStringLiteral("去齿音上游含第三方、未知处理或外部侧链，没有同步检测证据。"));
        return;
    }
    if (deesser.value("enabled") != QJsonValue(true)) {
        deesserUnavailableReport(report, QStringLiteral("去齿音模块已旁路，参数保持原值。"));
        return;
    }

    // From here on an early return with an error leaves the report empty.
    report = QJsonObject();
    session::EffectNodeSpec candidate;
    QString reason;
    std::unique_ptr<session::SessionGraph> graph =
        buildCandidatePrefixGraph(document, channelId, sourceId, deesser.value("id").toString(), candidate, reason);
    // The builder falls back to the whole chain when the id is not found, so the kind is checked
    // to be sure that the record describes a de-esser.
    if (!graph || candidate.kind != session::EffectKind::Deesser) {
        error = reason.isEmpty() ? QStringLiteral("实际去齿音检测前缀不可用") : reason;
        return;
    }
    // Starting at -1 lets the range check reject a channel for which no latency was written. The
    // sign is tested before the cast, as a negative value would wrap to a huge unsigned one.
    std::int32_t latency = -1;
    channelDeclaredLatency(*graph, session::fnv1a64(channelId), latency);
    if (latency < 0 || std::uint64_t(latency) > kMaximumFlushFrames) {
        error = QStringLiteral("去齿音检测前缀延迟超出分析预算");
        return;
    }
    // Must be set before the first render: the loop expects each block's probe to match this
    // effect and to supply its sidechain band.
    graph->setAnalysisTarget(candidate.idHash, zolv::session::graph::kAuditionDeesserSidechain);
    SibilanceAnalyzer analyzer(candidate.voiceChain.deessHz, candidate.voiceChain.deessBandwidthOct);
    RenderBlock block;
    if (!block.valid())
        throw std::bad_alloc();
    // One block of interleaved stereo zeros, fed in once the capture has ended.
    static const std::array<float, 2 * kMeasureBlockFrames> silence{};

    const std::uint64_t total = capture.frames;
    const std::uint64_t aligned = std::uint64_t(latency);
    const std::uint64_t source = session::fnv1a64(sourceId);
    IntervalSums environment;
    IntervalSums voice;
    double bandPeak = 0.0;
    // The extra frames push the end of the capture out of the delayed prefix. With 384000 captured
    // frames and a latency of 512, 384512 are rendered. Blocks also break at the capture's end, so
    // no block mixes recording and silence: 1000 frames run as 256, 256, 256 and 232.
    for (std::uint64_t f = 0; f < total + aligned;) {
        if (tuningCancelled(cancel)) {
            error = QStringLiteral("分析已取消");
            return;
        }
        const bool captured = f < total;
        const std::uint64_t n = captured ? std::min(kMeasureBlockFrames, total - f)
                                         : std::min(kMeasureBlockFrames, total + aligned - f);
        const session::SourceInput input{source, captured ? capture.samples() + 2 * f : silence.data(), 1};
        const bool rendered = graph->render(&input, 1, n, 0, block.tap());
        const session::graph::AnalysisProbe &probe = graph->analysisProbe();
        const float *band = graph->analysisCapture();
        // Checked for each block, since one missing block would leave a gap in the sums and in the
        // analyzer's input.
        if (!rendered || block.frames() != n || !probe.matched || !probe.deesserValid || !band) {
            error = QStringLiteral("真实去齿音检测前缀未提供完整PCM证据，保持原效果");
            return;
        }
        const float *entering = block.first();
        for (std::uint64_t i = 0; i < n; ++i) {
            // Output frame f + i belongs to capture frame f + i - aligned. At a latency of 512,
            // frame 511 is skipped and frame 512 becomes t = 0. The comparison comes before the
            // subtraction because these are unsigned values.
            if (f + i < aligned || f + i - aligned >= total)
                continue;
            const std::uint64_t t = f + i - aligned;
            const float inputLeft = entering[2 * i];
            const float inputRight = entering[2 * i + 1];
            const float bandLeft = band[2 * i];
            const float bandRight = band[2 * i + 1];
            // A single NaN or infinity would spoil the sums for the rest of the run, so the
            // measurement stops here.
            if (!std::isfinite(inputLeft) || !std::isfinite(inputRight) || !std::isfinite(bandLeft)
                || !std::isfinite(bandRight)) {
                error = QStringLiteral("检测前缀产生无效PCM，保持原效果");
                return;
            }
            // The split uses the aligned time, so latency does not carry room noise into the voice
            // sums.
            const bool inRoom = t < SmartTuning::kEnvironmentFrames;
            IntervalSums &sums = inRoom ? environment : voice;
            // Samples of 0.3 and -0.4 add 0.16. Taking the louder side keeps a voice present in
            // one channel from being halved by averaging.
            sums.input += std::max(double(inputLeft) * inputLeft, double(inputRight) * inputRight);
            sums.band += std::max(double(bandLeft) * bandLeft, double(bandRight) * bandRight);
            ++sums.frames;
            // Frames must arrive in time order, with input and band taken from the same index.
            analyzer.push(inputLeft, inputRight, bandLeft, bandRight, inRoom);
            // The peak spans the room and the voice together.
            bandPeak = std::max({bandPeak, double(std::abs(bandLeft)), double(std::abs(bandRight))});
        }
        f += n;
    }
    // Holds only if the capture is exactly the room length plus the voice length; a shorter or
    // longer one ends here. This also justifies dividing by the constants below.
    if (environment.frames != SmartTuning::kEnvironmentFrames || voice.frames != SmartTuning::kVoiceFrames) {
        error = QStringLiteral("检测频带证据窗口不完整");
        return;
    }
    const double voiceInput = voice.input / double(SmartTuning::kVoiceFrames);
    // At or below -120 dB the level differences would only reflect the floor in powerDb, so no
    // figures are given.
    if (voiceInput <= 1e-12) {
        deesserUnavailableReport(report, QStringLiteral("现有前缀没有足够声段能量，未形成检测频带统计。"));
        return;
    }
    const double environmentInputDb = powerDb(environment.input / double(SmartTuning::kEnvironmentFrames));
    const double environmentBandDb = powerDb(environment.band / double(SmartTuning::kEnvironmentFrames));
    const double voiceInputDb = powerDb(voiceInput);
    const double voiceBandDb = powerDb(voice.band / double(SmartTuning::kVoiceFrames));
    // A missing or malformed lock list is reported as an empty array.
    const QJsonValue locked = deesser.value("lockedParameterIds");
    // Assigned in one piece after all checks, so a half-filled report cannot appear. Differences
    // are plain subtractions of decibels: a band at -35 against an input at -20 gives -15. The
    // peak is an amplitude, hence the factor 20, and its floor of 1e-6 is again -120 dB. The
    // analyzer is finished here, after the last push.
    report = QJsonObject{
        {"status", "measured_unclassified"},
        {"classification", kClassification},
        {"automaticDeessAmountEnabled", false},
        {"message", QStringLiteral("已测量现有去齿音检测频带；高频噪声或音调也可能触发，未判定真实齿音，去齿音参数保持原值。")},
        {"effectId", deesser.value("id")},
        {"parameters", deesser.value("parameters")},
        {"lockedParameterIds", locked.isArray() ? locked : QJsonArray()},
        {"sampleRate", 48000},
        {"blockFrames", 256},
        {"prefixLatencyFrames", latency},
        {"alignment", "declared_prefix_latency; includes matching zero-input flush, not full-tail verification"},
        {"environmentFrames", 96000},
        {"voiceIntervalFrames", 288000},
        {"voiceIntervalIsSpeechClassifier", false},
        {"environmentInputDbFS", environmentInputDb},
        {"environmentBandDbFS", environmentBandDb},
        {"voiceIntervalInputDbFS", voiceInputDb},
        {"voiceIntervalBandDbFS", voiceBandDb},
        {"voiceBandToInputDb", voiceBandDb - voiceInputDb},
        {"bandAboveEnvironmentDb", voiceBandDb - environmentBandDb},
        {"detectorPeakDbFS", 20.0 * std::log10(std::max(1e-6, bandPeak))},
        {"candidateAnalysis", candidateAnalysisOf(analyzer.finish())},
        {"retainedAudio", false},
        {"scope", "offline existing candidate prefix only; no live graph or device"},
    };
}

} // namespace zolv::engine
