/*
 * Builds the telemetry object of the one inspected effect in layers, where a later insert replaces
 * an earlier value under the same key. Document state and defaults come first, then the graph's
 * report, then live readings from the analysis record, and last the computed curves. Live readings
 * need a record that belongs to this effect, while curves that depend on parameters alone are
 * given without one. Module curves are computed on a pool thread and show up in a later report;
 * equaliser curves are computed in place and cached for the last type and parameters.
 */
#include "apps/engine/state/telemetry/effect_telemetry.h"
#include "apps/engine/state/telemetry/measured_module_curves.h"
#include "apps/engine/state/telemetry/stage_level_drop.h"

#include "apps/engine/commands/effect_lookup.h"
#include "apps/engine/state/writing/state_json.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/audio/modules/effect_display_curves.h"
#include "core/session/common/string_hash.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

// Reported as "sampleRate" for each effect; it is a constant and is not read from the record.
constexpr int kTelemetryRateHz = 48000;

QJsonArray finitePair(float left, float right)
{
    return QJsonArray{finiteOrNull(left), finiteOrNull(right)};
}

// Stops at the smaller of count and N, so a count larger than the array does not read past its
// end.
template <std::size_t N>
QJsonArray finiteValues(const std::array<float, N> &values, std::size_t count)
{
    QJsonArray array;
    for (std::size_t k = 0; k < std::min(count, N); ++k)
        array.append(finiteOrNull(values[k]));
    return array;
}

// Each bin becomes a [minimum, maximum] pair. The count is cut to the number of bins in the array,
// as in finiteValues.
QJsonArray envelopeJson(const std::array<session::graph::EnvelopePair, session::graph::kEnvelopeBins> &bins,
                        std::uint64_t count)
{
    QJsonArray envelope;
    for (std::size_t k = 0; k < std::min<std::uint64_t>(count, bins.size()); ++k)
        envelope.append(finitePair(bins[k].minimum, bins[k].maximum));
    return envelope;
}

bool recordAvailable(const EffectTelemetryInputs &inputs)
{
    const session::graph::AnalysisProbe *record = inputs.record;
    // The null test has to come first, since the later terms read the record. While the microphone
    // is muted, a record passes only if it carries the mute flag itself, which keeps out readings
    // taken before the mute. The key comparison keeps out a record of an effect inspected earlier.
    return record && inputs.running && !inputs.emergency && (!inputs.micMuted || record->microphoneMuted)
        && record->matched && record->effectKey == session::fnv1a64(inputs.inspectedEffectId);
}

// The analyzer's spectra, when they were measured around this effect.
void addSpectra(const QJsonObject &analyzer, std::uint64_t effectKey, QJsonObject &telemetry)
{
    // The analyzer names its effect by the text form of the same hash key, so the key is converted
    // before comparing. On a mismatch no spectrum key is written at all.
    if (!analyzer.value(QStringLiteral("available")).toBool(false)
        || analyzer.value(QStringLiteral("effectId")).toString() != decimalText(effectKey))
        return;
    const QJsonArray frequencies = analyzer.value(QStringLiteral("frequencies")).toArray();
    const QJsonArray inputDb = analyzer.value(QStringLiteral("inputDb")).toArray();
    QJsonArray spectrum;
    // Pairs the two lists by index up to the shorter one: 5 frequencies and 4 levels give 4
    // points. The separate lists below are passed on at full length.
    for (qsizetype k = 0; k < std::min(frequencies.size(), inputDb.size()); ++k)
        spectrum.append(QJsonObject{{QStringLiteral("hz"), frequencies.at(k)}, {QStringLiteral("db"), inputDb.at(k)}});
    telemetry.insert(QStringLiteral("spectrum"), spectrum);
    telemetry.insert(QStringLiteral("spectrumHz"), frequencies);
    telemetry.insert(QStringLiteral("inputSpectrumDb"), inputDb);
    telemetry.insert(QStringLiteral("outputSpectrumDb"), analyzer.value(QStringLiteral("outputDb")).toArray());
}

QJsonObject stereoMeterJson(const audio::StereoMeter &meter)
{
    return {{QStringLiteral("peak"), finitePair(meter.peakLeft, meter.peakRight)},
            {QStringLiteral("rms"), finitePair(meter.rmsLeft, meter.rmsRight)}};
}

// A voice strip's module meters in the order of its modules, as the bus meters write them, each
// with its reduction readout; the denoise module, which the stage does not meter, as null.
QJsonArray stripModulesJson(const std::array<audio::StripModuleMeter, audio::kStripModuleCount> &modules)
{
    QJsonArray entries;
    for (int module = 0; module < audio::kStripModuleCount; ++module) {
        // The null entry keeps the array index equal to the module index; leaving it out would
        // shift the modules after it by one.
        if (module == audio::StripModuleDenoise) {
            entries.append(QJsonValue(QJsonValue::Null));
            continue;
        }
        const audio::StripModuleMeter &meter = modules[std::size_t(module)];
        entries.append(QJsonObject{{QStringLiteral("input"), stereoMeterJson(meter.input)},
                                   {QStringLiteral("output"), stereoMeterJson(meter.output)},
                                   {QStringLiteral("gainReductionDb"), finiteOrNull(voiceModuleReductionDb(module, meter))}});
    }
    return entries;
}

// Needs a record that passed recordAvailable. The common readings are written first whatever the
// type is, and the branches at the end add the readings of one type or replace common ones, so
// that order matters.
void addLiveReadings(const QString &type, const session::graph::AnalysisProbe &record, const QJsonObject &analyzer,
                     QJsonObject &telemetry)
{
    telemetry.insert(QStringLiteral("inputPeak"), finitePair(record.input.peakLeft, record.input.peakRight));
    telemetry.insert(QStringLiteral("inputRms"), finitePair(record.input.rmsLeft, record.input.rmsRight));
    telemetry.insert(QStringLiteral("outputPeak"), finitePair(record.output.peakLeft, record.output.peakRight));
    telemetry.insert(QStringLiteral("outputRms"), finitePair(record.output.rmsLeft, record.output.rmsRight));
    // The readout is what the stage did to the level, measured across it, so that it agrees with
    // what is heard; a stage whose own reading is unusable gives none.
    telemetry.insert(QStringLiteral("reductionDb"), std::isfinite(record.effectLevel)
                                                        ? QJsonValue(stageLevelDropDb(record.input, record.output))
                                                        : QJsonValue(QJsonValue::Null));
    telemetry.insert(QStringLiteral("latencyFrames"), record.latency);
    telemetry.insert(QStringLiteral("tailFrames"), record.tail);
    // A double holds whole numbers exactly up to 2^53, which is more than 5,000 years of frames at
    // 48 kHz.
    telemetry.insert(QStringLiteral("processedFrames"), double(record.framePosition));
    telemetry.insert(QStringLiteral("waveform"), finiteValues(record.outputSamples, record.sampleCount));
    telemetry.insert(QStringLiteral("inputWaveform"), finiteValues(record.inputSamples, record.sampleCount));
    // Replaces the 0 that report puts in as the default for the case without a usable record.
    telemetry.insert(QStringLiteral("meterFrames"), qint64(record.blockFrames));
    telemetry.insert(QStringLiteral("inputEnvelope"), envelopeJson(record.inputEnvelope, record.envelopeCount));
    telemetry.insert(QStringLiteral("waveformEnvelope"), envelopeJson(record.outputEnvelope, record.envelopeCount));
    telemetry.insert(QStringLiteral("waveformBinFrames"), qint64(record.binLength));
    if (type == QLatin1String("deesser")) {
        telemetry.insert(QStringLiteral("detectorAvailable"), record.deesserValid);
        telemetry.insert(QStringLiteral("detectorPeak"), finitePair(record.deesserPeaks[0], record.deesserPeaks[1]));
    }
    // The record's key already equals the hash of the inspected id here, so the spectra are tied
    // to that same effect.
    addSpectra(analyzer, record.effectKey, telemetry);
    // The matching readings every stage may publish.
    telemetry.insert(QStringLiteral("correlation"), finiteOrNull(record.stereoCorrelation));
    telemetry.insert(QStringLiteral("correlationValid"), record.stereoCorrelationValid);
    telemetry.insert(QStringLiteral("correctionDb"), finiteValues(record.correctionDb, record.correctionDb.size()));
    telemetry.insert(QStringLiteral("inputBandDb"), finiteValues(record.inputBandDb, record.inputBandDb.size()));
    telemetry.insert(QStringLiteral("outputBandDb"), finiteValues(record.outputBandDb, record.outputBandDb.size()));
    telemetry.insert(QStringLiteral("confidence"), finiteOrNull(record.adaptiveVoicing));
    telemetry.insert(QStringLiteral("outputMatchDb"), finiteOrNull(record.adaptiveTrimDb));
    telemetry.insert(QStringLiteral("analysisValid"), record.adaptiveVoiced);
    telemetry.insert(QStringLiteral("learning"), record.adaptiveAdapting);
    // The pitch tracker's confidence replaces the voicing value stored under the same key above,
    // so this branch must stay after the common readings.
    if (type == QLatin1String("transform") || type == QLatin1String("pitch")) {
        const audio::PitchTrackingStatus &pitch = record.transformStatus;
        telemetry.insert(QStringLiteral("inputHz"), finiteOrNull(pitch.inputHz));
        telemetry.insert(QStringLiteral("targetHz"), finiteOrNull(pitch.targetHz));
        telemetry.insert(QStringLiteral("confidence"), finiteOrNull(pitch.confidence));
        telemetry.insert(QStringLiteral("correctionCents"), finiteOrNull(pitch.correctionCents));
        telemetry.insert(QStringLiteral("appliedSemitones"), finiteOrNull(pitch.appliedSemitones));
        telemetry.insert(QStringLiteral("targetMidi"), pitch.targetMidi);
        telemetry.insert(QStringLiteral("voiced"), pitch.voiced);
        telemetry.insert(QStringLiteral("analysisWindowFrames"), record.analysisWindowFrames);
        telemetry.insert(QStringLiteral("decisionLatencyFrames"), record.decisionLatencyFrames);
    } else if (type == QLatin1String("voicechanger")) {
        // Either signal is enough: the record's own switching flag or the transition state in the
        // changer's status.
        telemetry.insert(QStringLiteral("transitioning"), record.changerSwitching || record.changerStatus.transitioning);
        telemetry.insert(QStringLiteral("actualLatencyFrames"), record.changerStatus.actualLatencyFrames);
    } else if (type == QLatin1String("voice") && record.stripModulesValid) {
        telemetry.insert(QStringLiteral("modules"), stripModulesJson(record.stripModules));
    } else if (type == QLatin1String("denoise")) {
        telemetry.insert(QStringLiteral("voiceProbability"), finiteOrNull(record.voiceProbability));
        telemetry.insert(QStringLiteral("voiceAvailable"), record.denoiseReady);
        telemetry.insert(QStringLiteral("analysisWindowFrames"), record.analysisWindowFrames);
    } else if (type == QLatin1String("resonance")) {
        // The engine thread leaves the display-only curves to be drawn here.
        audio::ResonanceTelemetry resonance = record.resonance;
        // Fills in the local copy, because the record itself is const here.
        audio::drawResonanceCurves(resonance);
        // The length of the frequency grid is requested for each of the six lists, so their values
        // line up by index with "frequencyHz".
        const std::size_t points = resonance.frequencyHz.size();
        telemetry.insert(QStringLiteral("frequencyHz"), finiteValues(resonance.frequencyHz, points));
        telemetry.insert(QStringLiteral("spectrumDb"), finiteValues(resonance.spectrumDb, points));
        telemetry.insert(QStringLiteral("averageSpectrumDb"), finiteValues(resonance.averageSpectrumDb, points));
        telemetry.insert(QStringLiteral("peakSpectrumDb"), finiteValues(resonance.peakSpectrumDb, points));
        telemetry.insert(QStringLiteral("sensitivityDb"), finiteValues(resonance.sensitivityDb, points));
        telemetry.insert(QStringLiteral("reductionCurveDb"), finiteValues(resonance.reductionCurveDb, points));
        telemetry.insert(QStringLiteral("analyzing"), resonance.active);
        telemetry.insert(QStringLiteral("externalSidechainActive"), resonance.keyActive);
        telemetry.insert(QStringLiteral("harmonicGuard"), resonance.harmonic);
        telemetry.insert(QStringLiteral("analysisWindowFrames"), record.analysisWindowFrames);
    }
}

// Gate for addModuleCurves: a type that is not named here starts no curve task, so a further
// module type has to be added for its curves to be reported.
bool isModuleCurveType(const QString &type)
{
    return type == QLatin1String("oss.equalizer") || type == QLatin1String("oss.compressor")
        || type == QLatin1String("oss.deesser");
}

} // namespace

// An empty function selects the default below. The chosen function is copied into a task and
// called on a pool thread, so one passed in must not depend on the calling thread.
EffectTelemetry::EffectTelemetry(CurveFunction curves)
    : m_curves(curves ? std::move(curves) : CurveFunction([](const QString &type, const QJsonObject &parameters) {
          // The library's own curves where it draws them, else the ones measured on the stage.
          const QJsonObject drawn = opensource::effectDisplayCurves(type, parameters);
          return drawn.isEmpty() ? measuredModuleCurves(type, parameters) : drawn;
      }))
{
}

// A running task holds its own copies; it finishes on the pool after the owner is gone.
EffectTelemetry::~EffectTelemetry() = default;

QJsonObject EffectTelemetry::report(const EffectTelemetryInputs &inputs)
{
    // The effect is looked up afresh on each call, so an id that is no longer in the session gives
    // an empty object instead of old readings.
    const std::optional<LocatedEffect> located = locateEffect(inputs.sessionDocument, inputs.inspectedEffectId);
    if (!located)
        return {};
    const QJsonObject &effect = located->effect;
    const QString type = effect.value(QStringLiteral("type")).toString();
    const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
    const bool available = recordAvailable(inputs);
    const bool enabled = effect.value(QStringLiteral("enabled")).toBool(false);
    // These keys are present even when no record is usable. "enabled" and "bypassed" come from the
    // session document, not from the engine.
    QJsonObject telemetry{
        {QStringLiteral("available"), available},
        {QStringLiteral("sampleRate"), kTelemetryRateHz},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("bypassed"), !enabled},
        {QStringLiteral("meterFrames"), 0},
    };
    // Defaults for a single type, so the keys exist without a record. They have to precede the
    // live readings, which overwrite them.
    if (type == QLatin1String("voicechanger")) {
        telemetry.insert(QStringLiteral("transitioning"), false);
        telemetry.insert(QStringLiteral("actualLatencyFrames"), 0);
    }
    if (type == QLatin1String("deesser")) {
        telemetry.insert(QStringLiteral("detectorAvailable"), false);
        telemetry.insert(QStringLiteral("detectorPeak"), QJsonArray{0, 0});
    }
    // Copied over the defaults, so the graph's value wins where both have a key, and gives way to
    // whatever is inserted below. An effect without a graph report reads as an empty object and
    // adds nothing.
    const QJsonObject graphReport = inputs.graphReports.value(inputs.inspectedEffectId).toObject();
    for (auto it = graphReport.begin(); it != graphReport.end(); ++it)
        telemetry.insert(it.key(), it.value());
    telemetry.insert(QStringLiteral("comparisonSlot"), inputs.comparisonSlotB ? QStringLiteral("B") : QStringLiteral("A"));
    // The record pointer may be null. available is true only after recordAvailable has checked it,
    // so the dereference here and the one in the adaptive branch both depend on that flag.
    if (available)
        addLiveReadings(type, *inputs.record, inputs.analyzerReport, telemetry);
    if (isModuleCurveType(type))
        addModuleCurves(type, parameters, telemetry);
    // Drawn from the parameters alone, so the response is given while the engine is stopped too.
    if (type == QLatin1String("equalizer") || type == QLatin1String("free.equalizer8"))
        addEqualizerResponse(type, parameters, telemetry);
    if (type == QLatin1String("softclip"))
        telemetry.insert(QStringLiteral("transfer"), softClipTransfer(parameters));
    // The coefficients exist only in the record, so without a usable one this type gets no
    // "response" from here. "responseMode" tells this live curve from the static one of the
    // equalisers.
    if (available && type == QLatin1String("adaptiveeq")) {
        const session::graph::AnalysisProbe &record = *inputs.record;
        telemetry.insert(QStringLiteral("response"),
                         adaptiveEqLiveResponse(record.adaptiveSections, record.adaptiveGain, record.adaptiveMix));
        telemetry.insert(QStringLiteral("responseMode"), QStringLiteral("adaptive-live"));
    }
    return QJsonObject{{inputs.inspectedEffectId, telemetry}};
}

// Works in a fixed order: take over a finished task, start one if the stored result is for another
// request, then report the result if it fits. Taking over first frees the single task slot, so
// changed parameters can start their task within the same call.
void EffectTelemetry::addModuleCurves(const QString &type, const QJsonObject &parameters, QJsonObject &telemetry)
{
    const QJsonObject request{{QStringLiteral("type"), type}, {QStringLiteral("parameters"), parameters}};
    // The result is stored with the request it was started for, not with the current one. If the
    // parameters went from P1 to P2 meanwhile, the result is kept as P1, fails the comparison
    // below, and a task for P2 starts.
    if (m_curveTask.isValid() && m_curveTask.isFinished()) {
        m_curveResult = m_curveTask.resultCount() > 0 ? m_curveTask.result() : QJsonObject();
        m_curveResultRequest = m_curveRequest;
        // A default-constructed future is not valid, which marks the slot as free for the next
        // start.
        m_curveTask = QFuture<QJsonObject>();
    }
    // One task runs at a time. Requests that come and go while it runs are skipped, and the next
    // start uses the request current at that call. An empty result is stored with its request as
    // well, so a failed computation is not repeated until type or parameters change.
    if (!m_curveTask.isValid() && m_curveResultRequest != request) {
        m_curveRequest = request;
        // The task owns copies of the function, type and parameters and reads no member, so it
        // does not depend on this object's lifetime. An exception ends as an empty result.
        m_curveTask = QtConcurrent::run([curves = m_curves, type, parameters]() -> QJsonObject {
            try {
                return curves(type, parameters);
            } catch (...) {
                return {};
            }
        });
    }
    // Curves of another request are held back, so old curves are not shown with new parameters.
    // Their keys are absent until the matching task has finished and been taken over.
    if (m_curveResultRequest == request)
        for (auto it = m_curveResult.begin(); it != m_curveResult.end(); ++it)
            telemetry.insert(it.key(), it.value());
}

void EffectTelemetry::addEqualizerResponse(const QString &type, const QJsonObject &parameters, QJsonObject &telemetry)
{
    EqualizerResponseCache &cache = m_equalizerResponseCache;
    // Holds one entry, compared by type and by the whole parameter object, so a change to one
    // parameter recomputes all curves. An empty response does not count as cached, so parameters
    // that cannot be drawn are tried again on each call.
    if (cache.type != type || cache.parameters != parameters || cache.curves.response.isEmpty()) {
        cache.type = type;
        cache.parameters = parameters;
        cache.curves = type == QLatin1String("free.equalizer8") ? freeEqualizer8Curves(parameters)
                                                               : voiceEqualizerCurves(parameters);
    }
    // With "linearPhase" set, neither the whole response nor its mode is written here, while the
    // band curves below are given in both cases. A missing key counts as off.
    if (!parameters.value(QStringLiteral("linearPhase")).toBool(false)) {
        telemetry.insert(QStringLiteral("response"), cache.curves.response);
        telemetry.insert(QStringLiteral("responseMode"), QStringLiteral("static-target"));
    }
    telemetry.insert(QStringLiteral("bandResponses"), cache.curves.bandResponses);
}

} // namespace zolv::engine
