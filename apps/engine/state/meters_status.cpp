/*
 * Combines a meter snapshot, the session document and source readings into one JSON status.
 * Channels, sends and mixes of the document are found in the snapshot's tables by the 64-bit hash
 * of their id, so the tables must be filled with keys from the same hash. Sources don't use the
 * snapshot: they are built in steps from peaks, engine status, application captures and
 * selections, and a later step replaces an earlier member of the same id. While the engine is not
 * running, readings are still written but marked unavailable or offline.
 */
#include "apps/engine/state/meters_status.h"

#include "apps/engine/state/state_json.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/session/common/string_hash.h"

#include <algorithm>

namespace zolv::engine {

namespace {

using session::graph::StageMeterRecord;

// These strings are built during static initialisation, so the functions here must not be called
// from a static initialiser in another source file, where the order is not fixed.
const QString kAvailable = QStringLiteral("available");
const QString kPeak = QStringLiteral("peak");
const QString kOnline = QStringLiteral("online");
const QString kStatus = QStringLiteral("status");

// The first valid entry of a table with this node key; tables are compared by key, never by text.
template <std::size_t Size>
const StageMeterRecord *findEntry(const std::array<StageMeterRecord, Size> &table, std::uint64_t count,
                                  std::uint64_t key)
{
    // The count is capped at the table's size, so a count larger than the table never leads to a
    // read past its end.
    const std::size_t valid = std::size_t(std::min<std::uint64_t>(count, Size));
    for (std::size_t k = 0; k < valid; ++k) {
        if (table[k].id == key)
            return &table[k];
    }
    return nullptr;
}

QJsonObject entryPair(const StageMeterRecord &entry)
{
    return meterPairJson(entry.output.peakLeft, entry.output.peakRight, entry.output.rmsLeft, entry.output.rmsRight);
}

// A node without an entry has "available" as its only member, so a reader can't count on "peak"
// and "rms" being there. A node with an entry keeps both while the engine is stopped, with
// "available" false.
QJsonObject nodeMember(const StageMeterRecord *entry, bool running)
{
    if (!entry)
        return QJsonObject{{kAvailable, false}};
    QJsonObject member = entryPair(*entry);
    member.insert(kAvailable, running);
    return member;
}

// Channels or sends of the document, each under its id.
template <std::size_t Size>
void addNodes(QJsonObject &out, const QJsonArray &elements, const std::array<StageMeterRecord, Size> &table,
              std::uint64_t count, bool running)
{
    for (const QJsonValue &element : elements) {
        // A missing or non-string id reads as empty; elements like that share one key, and the
        // last of them wins.
        const QString id = element.toObject().value(QLatin1StringView("id")).toString();
        out.insert(id, nodeMember(findEntry(table, count, session::fnv1a64(id)), running));
    }
}

// A sound-effect slot's nodes, under the decimal text of their keys.
template <std::size_t Size>
void addSlotNodes(QJsonObject &out, const std::vector<std::uint64_t> &keys,
                  const std::array<StageMeterRecord, Size> &table, std::uint64_t count, bool running)
{
    // The slot supplies keys, not ids, so they are looked up without hashing. A key with no entry
    // is left out altogether, unlike a document node, which is reported as unavailable.
    for (std::uint64_t key : keys) {
        if (const StageMeterRecord *entry = findEntry(table, count, key))
            out.insert(decimalText(key), nodeMember(entry, running));
    }
}

// The values are written even when "available" is false, so a reader has to test that first. The
// ready flags are separate from it: the meter can be available while, say, the integrated value is
// not ready yet. The level of pure silence is minus infinity, for which JSON has no number, hence
// finiteOrNull on the LUFS members.
QJsonObject loudnessJson(const StageMeterRecord &entry, bool running)
{
    const audio::LoudnessValues &values = entry.loudness;
    return QJsonObject{
        {kAvailable, running && entry.hasLoudnessMeter && entry.loudnessValid},
        {QStringLiteral("momentaryLufs"), finiteOrNull(values.momentary)},
        {QStringLiteral("shortTermLufs"), finiteOrNull(values.shortTerm)},
        {QStringLiteral("integratedLufs"), finiteOrNull(values.integrated)},
        {QStringLiteral("loudnessRangeLu"), values.range},
        {QStringLiteral("maxMomentaryLufs"), finiteOrNull(values.maxMomentary)},
        {QStringLiteral("maxShortTermLufs"), finiteOrNull(values.maxShortTerm)},
        {QStringLiteral("samplePeak"), pairJson(values.samplePeak[0], values.samplePeak[1])},
        {QStringLiteral("truePeak"), pairJson(values.truePeak[0], values.truePeak[1])},
        {QStringLiteral("frames"), double(values.totalFrames)},
        {QStringLiteral("momentaryReady"), values.momentaryValid},
        {QStringLiteral("shortTermReady"), values.shortTermValid},
        {QStringLiteral("integratedReady"), values.integratedValid},
        {QStringLiteral("lraReady"), values.rangeHasData},
        {QStringLiteral("lraStable"), values.rangeValid},
    };
}

// Starts from the settings stored in the mix with zero readings, then overwrites them from `live`
// if there is one. Without it the limiter can show "enabled" true next to "available" false:
// configured, but with nothing measured. Both paths give the same set of members, and "sampleRate"
// is the one reading that `live` does not replace.
QJsonObject limiterJson(const QJsonObject &mix, const StageMeterRecord *live)
{
    const QJsonObject protection = mix.value(QLatin1StringView("protection")).toObject();
    QJsonObject limiter{
        {kAvailable, false},
        {QStringLiteral("enabled"), protection.value(QLatin1StringView("enabled")).toBool()},
        {QStringLiteral("truePeak"), protection.value(QLatin1StringView("truePeak")).toBool()},
        {QStringLiteral("inputPeak"), pairJson(0, 0)},
        {QStringLiteral("outputPeak"), pairJson(0, 0)},
        {QStringLiteral("gainReductionDb"), 0},
        {QStringLiteral("meterFrames"), 0},
        {QStringLiteral("processedFrames"), 0},
        {QStringLiteral("latencyFrames"), 0},
        {QStringLiteral("sampleRate"), 48000},
    };
    if (!live)
        return limiter;
    limiter.insert(kAvailable, true);
    limiter.insert(QStringLiteral("enabled"), live->limiterEnabled);
    limiter.insert(QStringLiteral("truePeak"), live->truePeak);
    limiter.insert(QStringLiteral("inputPeak"), pairJson(live->peakBeforeOutputStage[0], live->peakBeforeOutputStage[1]));
    limiter.insert(QStringLiteral("outputPeak"), pairJson(live->peakAfterOutputStage[0], live->peakAfterOutputStage[1]));
    limiter.insert(QStringLiteral("gainReductionDb"), live->gainReductionDb);
    limiter.insert(QStringLiteral("meterFrames"), double(live->blockFrames));
    limiter.insert(QStringLiteral("processedFrames"), double(live->meteredFrames));
    limiter.insert(QStringLiteral("latencyFrames"), live->outputStageDelay);
    return limiter;
}

QJsonObject mixesJson(const MetersInputs &inputs, const MeterSnapshot &meters)
{
    QJsonObject mixes;
    for (const QJsonValue &element : inputs.sessionDocument.value(QLatin1StringView("mixes")).toArray()) {
        const QJsonObject mix = element.toObject();
        const QString id = mix.value(QLatin1StringView("id")).toString();
        const StageMeterRecord *entry = findEntry(meters.mixMeters, meters.mixMeterCount, session::fnv1a64(id));
        QJsonObject member = nodeMember(entry, inputs.running);
        // Stays null unless every condition below holds. With the microphone muted, the entry must
        // carry its own microphoneMuted flag too, which keeps out readings that don't reflect the
        // mute yet. An emergency, a mix muted in the document or an entry that was not metered
        // also leaves the limiter on its stored settings.
        const StageMeterRecord *live = nullptr;
        if (entry) {
            member.insert(QStringLiteral("latencyFrames"), entry->latency);
            member.insert(QStringLiteral("loudness"), loudnessJson(*entry, inputs.running));
            // Limiter readings only while they describe what is heard.
            if (inputs.running && !inputs.emergency && (!inputs.micMuted || entry->microphoneMuted)
                && !mix.value(QLatin1StringView("muted")).toBool() && entry->metered)
                live = entry;
        }
        // Added with or without an entry, whereas "latencyFrames" and "loudness" appear only when
        // the mix has one.
        member.insert(QStringLiteral("limiter"), limiterJson(mix, live));
        // Has to come last, because the object takes a copy of the member and would miss later
        // changes.
        mixes.insert(id, member);
    }
    return mixes;
}

QJsonObject sourcesJson(const MetersInputs &inputs)
{
    QJsonObject sources;
    const ExternalMeterSources &external = inputs.external;
    // Built-in sources; later steps replace members of the same id.
    const std::array<QString, 4> builtIn{QStringLiteral("source-mic"), QStringLiteral("source-music"),
                                         QStringLiteral("source-system"), QStringLiteral("source-effects")};
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        // Peaks lie as left and right pairs in the order of the built-in ids, so "source-system"
        // at index 2 reads places 4 and 5.
        QJsonObject member{{kPeak, pairJson(inputs.sourcePeaks[2 * i], inputs.sourcePeaks[2 * i + 1])}};
        bool online = inputs.running;
        // 1 and 2 are positions in the array above, so reordering it would attach these statuses
        // to the wrong sources. The microphone and effects sources have no status and count as
        // online whenever the engine runs.
        if (i == 1) {
            online = online && external.musicActive;
            member.insert(kStatus, external.musicStatus);
        } else if (i == 2) {
            online = online && external.systemStatus.value(QLatin1StringView("selected")).toBool()
                  && external.systemStatus.value(QLatin1StringView("captureState")) == QJsonValue(QStringLiteral("capturing"));
            member.insert(kStatus, external.systemStatus);
        }
        member.insert(kOnline, online);
        sources.insert(builtIn[i], member);
    }
    const QJsonArray reported = inputs.engineStatus.value(QLatin1StringView("inputs")).toArray();
    for (const QJsonValue &binding : inputs.inputBindings) {
        const QString sourceId = binding.toObject().value(QLatin1StringView("sourceId")).toString();
        // The engine status names an input by the decimal text of its hashed source id. JSON
        // strings are compared here, so a "source" stored as a number would not match.
        const QJsonValue key(decimalText(session::fnv1a64(sourceId)));
        // Stays empty when the engine reports no such input; the source is then still listed,
        // offline and with zero peaks.
        QJsonObject status;
        for (const QJsonValue &input : reported) {
            if (input.toObject().value(QLatin1StringView("source")) == key) {
                status = input.toObject();
                break;
            }
        }
        // Only an array is passed on as a peak, so readers get a pair even when the engine reports
        // none.
        const QJsonValue peak = status.value(kPeak);
        sources.insert(sourceId, QJsonObject{{kPeak, peak.isArray() ? peak : QJsonValue(pairJson(0, 0))},
                                             {kOnline, inputs.running && status.value(QLatin1StringView("connected")).toBool()},
                                             {kStatus, status}});
    }
    for (const auto &[sourceId, capture] : external.applicationCaptures) {
        // The peak and the online state are decided separately: a live capture still shows its
        // peak while the engine is stopped, although "online" is false then.
        const bool showsPeak = capture.capturing && capture.live;
        sources.insert(sourceId,
                       QJsonObject{{kPeak, showsPeak ? pairJson(capture.peakLeft, capture.peakRight) : pairJson(0, 0)},
                                   {kOnline, inputs.running && capture.live
                                                 && capture.status.value(QLatin1StringView("captureState"))
                                                        == QJsonValue(QStringLiteral("capturing"))},
                                   {kStatus, capture.status}});
    }
    // Selected applications that have no capture still appear, as offline, with the stored capture
    // error if there is one.
    for (auto it = inputs.applicationSelections.begin(); it != inputs.applicationSelections.end(); ++it) {
        // Without this skip the placeholder would replace the capture's entry written just above.
        if (external.applicationCaptures.count(it.key()) != 0)
            continue;
        QJsonObject status{{QStringLiteral("selected"), true}, {QStringLiteral("captureState"), QStringLiteral("offline")}};
        if (external.applicationCaptureErrors.contains(it.key()))
            status.insert(QStringLiteral("error"), external.applicationCaptureErrors.value(it.key()));
        sources.insert(it.key(), QJsonObject{{kPeak, pairJson(0, 0)}, {kOnline, false}, {kStatus, status}});
    }
    return sources;
}

} // namespace

QJsonObject meterPairJson(float peakLeft, float peakRight, float rmsLeft, float rmsRight)
{
    return QJsonObject{{QStringLiteral("peak"), pairJson(peakLeft, peakRight)},
                       {QStringLiteral("rms"), pairJson(rmsLeft, rmsRight)}};
}

QJsonObject metersStatus(const MetersInputs &inputs)
{
    // Stands in for a null snapshot, so the lookups below need no null checks and the report keeps
    // its usual members. It is built once and only read.
    static const MeterSnapshot kEmpty;
    const MeterSnapshot &meters = inputs.meters ? *inputs.meters : kEmpty;
    const QJsonObject &document = inputs.sessionDocument;
    QJsonObject channels;
    addNodes(channels, document.value(QLatin1StringView("channels")).toArray(), meters.channelMeters,
             meters.channelMeterCount, inputs.running);
    QJsonObject sends;
    addNodes(sends, document.value(QLatin1StringView("sends")).toArray(), meters.sendMeters, meters.sendMeterCount,
             inputs.running);
    // The slots go in after the document's nodes and into the same two objects, so a slot key
    // whose decimal text equals a document id would replace that node. A null list means no slots,
    // and inactive slots add nothing.
    if (inputs.effectSlots) {
        for (const SoundEffectSlot &slot : *inputs.effectSlots) {
            if (!slot.active)
                continue;
            addSlotNodes(channels, slot.channelKeys, meters.channelMeters, meters.channelMeterCount, inputs.running);
            addSlotNodes(sends, slot.sendKeys, meters.sendMeters, meters.sendMeterCount, inputs.running);
        }
    }
    return QJsonObject{
        {QStringLiteral("sources"), sourcesJson(inputs)},
        {QStringLiteral("channels"), channels},
        {QStringLiteral("sends"), sends},
        {QStringLiteral("mixes"), mixesJson(inputs, meters)},
        {QStringLiteral("frame"), decimalText(meters.framePosition)},
        {QStringLiteral("sampleFrames"), double(meters.blockFrames)},
    };
}

} // namespace zolv::engine
