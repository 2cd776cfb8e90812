/*
 * Writes the session's levels as JSON text from copies of engine and session state.
 * metersStatusText is the root: it gathers channels and sends itself and takes the sources from
 * sourcesText and the mixes from mixesText, while metersStatus parses that finished text back into
 * an object. Document elements are matched to meter records through the fnv1a64 hash of their id,
 * so findEntry compares numbers only. A node without a record is still listed as unavailable,
 * except for the nodes of sound-effect slots, which are left out. Nothing is kept here between
 * calls; texts that outlast a call belong to the objects the inputs point to.
 */
#include "apps/engine/state/telemetry/meters_status.h"

#include "apps/engine/state/writing/json_text_object.h"
#include "apps/engine/state/writing/kept_object_text.h"
#include "apps/engine/state/writing/state_json.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/session/common/string_hash.h"

#include <QJsonDocument>

#include <algorithm>

namespace zolv::engine {

namespace {

using session::graph::StageMeterRecord;

const QString kAvailable = QStringLiteral("available");
const QString kPeak = QStringLiteral("peak");
const QString kOnline = QStringLiteral("online");
const QString kMetersStatus = QStringLiteral("status");

// The first valid entry of a table with this node key; tables are compared by key, never by text.
template <std::size_t Size>
const StageMeterRecord *findEntry(const std::array<StageMeterRecord, Size> &table, std::uint64_t count,
                                  std::uint64_t key)
{
    // The count is capped at the table's size, so a count larger than the array cannot lead the
    // search past its end.
    const std::size_t valid = std::size_t(std::min<std::uint64_t>(count, Size));
    for (std::size_t k = 0; k < valid; ++k) {
        if (table[k].id == key)
            return &table[k];
    }
    return nullptr;
}

// Returns the object still open, so that nodeMember and mixesText can add their own members before
// it is turned into text.
JsonTextObject meterPairText(float peakLeft, float peakRight, float rmsLeft, float rmsRight)
{
    JsonTextObject pair;
    pair.insertPair(kPeak, peakLeft, peakRight);
    pair.insertPair(QStringLiteral("rms"), rmsLeft, rmsRight);
    return pair;
}

QByteArray nodeMember(const StageMeterRecord *entry, bool running)
{
    // Without a record there are no levels to show, so "peak" and "rms" are absent here rather
    // than zero.
    if (!entry)
        return QByteArrayLiteral("{\"available\":false}");
    JsonTextObject member =
        meterPairText(entry->output.peakLeft, entry->output.peakRight, entry->output.rmsLeft, entry->output.rmsRight);
    // While the engine is stopped the record's last levels are still written, but marked as
    // unavailable.
    member.insert(kAvailable, running);
    return member.text();
}

// Channels or sends of the document, each under its id.
template <std::size_t Size>
void addNodes(JsonTextObject &out, const QJsonArray &elements, const std::array<StageMeterRecord, Size> &table,
              std::uint64_t count, bool running)
{
    for (const QJsonValue &element : elements) {
        // The id itself is the member name, and its hash is the key into the table. A document
        // element without a record still gets a member.
        const QString id = element.toObject().value(QLatin1StringView("id")).toString();
        out.insertText(id, nodeMember(findEntry(table, count, session::fnv1a64(id)), running));
    }
}

// A sound-effect slot's nodes, under the decimal text of their keys.
template <std::size_t Size>
void addSlotNodes(JsonTextObject &out, const std::vector<std::uint64_t> &keys,
                  const std::array<StageMeterRecord, Size> &table, std::uint64_t count, bool running)
{
    // These nodes have no id in the document to be named by, so the key serves as the name. A key
    // without a record adds no member at all.
    for (std::uint64_t key : keys) {
        if (const StageMeterRecord *entry = findEntry(table, count, key))
            out.insertText(decimalText(key), nodeMember(entry, running));
    }
}

QByteArray loudnessText(const StageMeterRecord &entry, bool running)
{
    // Not finite readings are null, as the writer writes them.
    const audio::LoudnessValues &values = entry.loudness;
    JsonTextObject loudness;
    // Three conditions must hold: the engine runs, the stage has a loudness meter, and its values
    // are valid. The readings below are written in either case, so a reader has to look at this
    // member first.
    loudness.insert(kAvailable, running && entry.hasLoudnessMeter && entry.loudnessValid);
    loudness.insert(QStringLiteral("momentaryLufs"), values.momentary);
    loudness.insert(QStringLiteral("shortTermLufs"), values.shortTerm);
    loudness.insert(QStringLiteral("integratedLufs"), values.integrated);
    loudness.insert(QStringLiteral("loudnessRangeLu"), values.range);
    loudness.insert(QStringLiteral("maxMomentaryLufs"), values.maxMomentary);
    loudness.insert(QStringLiteral("maxShortTermLufs"), values.maxShortTerm);
    loudness.insertPair(QStringLiteral("samplePeak"), values.samplePeak[0], values.samplePeak[1]);
    loudness.insertPair(QStringLiteral("truePeak"), values.truePeak[0], values.truePeak[1]);
    loudness.insert(QStringLiteral("frames"), double(values.totalFrames));
    // Separate flags for the single readings, since one may be ready before another; "lraReady"
    // says that the range has data, "lraStable" that it is valid.
    loudness.insert(QStringLiteral("momentaryReady"), values.momentaryValid);
    loudness.insert(QStringLiteral("shortTermReady"), values.shortTermValid);
    loudness.insert(QStringLiteral("integratedReady"), values.integratedValid);
    loudness.insert(QStringLiteral("lraReady"), values.rangeHasData);
    loudness.insert(QStringLiteral("lraStable"), values.rangeValid);
    return loudness.text();
}

QByteArray limiterText(const QJsonObject &mix, const StageMeterRecord *live)
{
    JsonTextObject limiter;
    limiter.insert(QStringLiteral("sampleRate"), 48000);
    // No live record: the two switches come from the mix's "protection" settings in the document
    // and the readings are zero. Both branches write the same member names, so a reader finds one
    // shape in either case; a member added to one belongs in the other too.
    if (!live) {
        const QJsonObject protection = mix.value(QLatin1StringView("protection")).toObject();
        limiter.insert(kAvailable, false);
        limiter.insert(QStringLiteral("enabled"), protection.value(QLatin1StringView("enabled")).toBool());
        limiter.insert(QStringLiteral("truePeak"), protection.value(QLatin1StringView("truePeak")).toBool());
        limiter.insertPair(QStringLiteral("inputPeak"), 0, 0);
        limiter.insertPair(QStringLiteral("outputPeak"), 0, 0);
        limiter.insert(QStringLiteral("gainReductionDb"), 0);
        limiter.insert(QStringLiteral("meterFrames"), 0);
        limiter.insert(QStringLiteral("processedFrames"), 0);
        limiter.insert(QStringLiteral("latencyFrames"), 0);
        return limiter.text();
    }
    limiter.insert(kAvailable, true);
    limiter.insert(QStringLiteral("enabled"), live->limiterEnabled);
    limiter.insert(QStringLiteral("truePeak"), live->truePeak);
    limiter.insertPair(QStringLiteral("inputPeak"), live->peakBeforeOutputStage[0], live->peakBeforeOutputStage[1]);
    limiter.insertPair(QStringLiteral("outputPeak"), live->peakAfterOutputStage[0], live->peakAfterOutputStage[1]);
    limiter.insert(QStringLiteral("gainReductionDb"), double(live->gainReductionDb));
    // Frame counts go out as doubles, which hold whole numbers exactly up to 2^53.
    limiter.insert(QStringLiteral("meterFrames"), double(live->blockFrames));
    limiter.insert(QStringLiteral("processedFrames"), double(live->meteredFrames));
    limiter.insert(QStringLiteral("latencyFrames"), live->outputStageDelay);
    return limiter.text();
}

QByteArray mixesText(const MetersInputs &inputs, const MeterSnapshot &meters)
{
    JsonTextObject mixes;
    for (const QJsonValue &element : inputs.sessionDocument.value(QLatin1StringView("mixes")).toArray()) {
        const QJsonObject mix = element.toObject();
        const QString id = mix.value(QLatin1StringView("id")).toString();
        const StageMeterRecord *entry = findEntry(meters.mixMeters, meters.mixMeterCount, session::fnv1a64(id));
        // A mix without a record keeps its limiter settings visible but has no levels, latency or
        // loudness members.
        if (!entry) {
            JsonTextObject member;
            member.insert(kAvailable, false);
            member.insertText(QStringLiteral("limiter"), limiterText(mix, nullptr));
            mixes.insert(id, member);
            continue;
        }
        JsonTextObject member =
            meterPairText(entry->output.peakLeft, entry->output.peakRight, entry->output.rmsLeft, entry->output.rmsRight);
        member.insert(kAvailable, inputs.running);
        member.insert(QStringLiteral("latencyFrames"), entry->latency);
        member.insertText(QStringLiteral("loudness"), loudnessText(*entry, inputs.running));
        // Limiter readings only while they describe what is heard.
        const bool heard = inputs.running && !inputs.emergency && (!inputs.micMuted || entry->microphoneMuted)
                        && !mix.value(QLatin1StringView("muted")).toBool() && entry->metered;
        // Passing null selects the settings-only form. For example, with the microphone muted and
        // a record whose microphoneMuted is still false, the limiter shows zeros until a record
        // taken under the mute arrives; the levels and loudness above are written regardless.
        member.insertText(QStringLiteral("limiter"), limiterText(mix, heard ? entry : nullptr));
        mixes.insert(id, member);
    }
    return mixes.text();
}

QByteArray sourcesText(const MetersInputs &inputs)
{
    JsonTextObject sources;
    const ExternalMeterSources &external = inputs.external;
    // Built-in sources; later steps replace members of the same id.
    const std::array<QString, 4> builtIn{QStringLiteral("source-mic"), QStringLiteral("source-music"),
                                         QStringLiteral("source-system"), QStringLiteral("source-effects")};
    // Source i has its left peak at 2 * i and its right peak at 2 * i + 1, so music (i = 1) reads
    // entries 2 and 3. The order of the names must match the order of sourcePeaks.
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        JsonTextObject member;
        member.insertPair(kPeak, inputs.sourcePeaks[2 * i], inputs.sourcePeaks[2 * i + 1]);
        bool online = inputs.running;
        // With a kept text the status goes in as text taken from there; without one it is written
        // from the object.
        const auto insertStatus = [&member](const QJsonObject &status, KeptObjectText *kept) {
            if (kept)
                member.insertText(kMetersStatus, kept->text(status));
            else
                member.insert(kMetersStatus, status);
        };
        // Only music and system have a status and a further condition for being online; microphone
        // and effects are online whenever the engine runs.
        if (i == 1) {
            online = online && external.musicActive;
            insertStatus(external.musicStatus, inputs.musicStatusText);
        } else if (i == 2) {
            online = online && external.systemStatus.value(QLatin1StringView("selected")).toBool()
                  && external.systemStatus.value(QLatin1StringView("captureState")) == QJsonValue(QStringLiteral("capturing"));
            insertStatus(external.systemStatus, inputs.systemStatusText);
        }
        member.insert(kOnline, online);
        sources.insert(builtIn[i], member);
    }
    const QJsonArray reported = inputs.engineStatus.value(QLatin1StringView("inputs")).toArray();
    for (const QJsonValue &binding : inputs.inputBindings) {
        const QString sourceId = binding.toObject().value(QLatin1StringView("sourceId")).toString();
        // The engine names an input by the decimal text of its hashed id, so the key is made the
        // same way and compared as a JSON string; a JSON number would not match.
        const QJsonValue key(decimalText(session::fnv1a64(sourceId)));
        // Stays empty when the engine reports no such input. The source is then still listed, with
        // zero peaks, offline and with an empty status.
        QJsonObject status;
        const QByteArray *statusText = nullptr;
        for (qsizetype index = 0; index < reported.size(); ++index) {
            if (reported.at(index).toObject().value(QLatin1StringView("source")) == key) {
                status = reported.at(index).toObject();
                // The texts run parallel to the engine's "inputs", so the index found in one
                // serves for the other. If the list is shorter, the status is written from the
                // object instead.
                if (inputs.engineInputTexts && std::size_t(index) < inputs.engineInputTexts->size())
                    statusText = &(*inputs.engineInputTexts)[std::size_t(index)];
                break;
            }
        }
        const QJsonValue peak = status.value(kPeak);
        JsonTextObject member;
        // A missing or malformed peak becomes a pair of zeros, so the member is an array in each
        // case.
        if (peak.isArray())
            member.insert(kPeak, peak);
        else
            member.insertPair(kPeak, 0, 0);
        member.insert(kOnline, inputs.running && status.value(QLatin1StringView("connected")).toBool());
        // The engine's report holds the same object, and the state writes it there too.
        if (statusText)
            member.insertText(kMetersStatus, *statusText);
        else if (inputs.objectTexts)
            member.insert(kMetersStatus, status, *inputs.objectTexts);
        else
            member.insert(kMetersStatus, status);
        sources.insert(sourceId, member);
    }
    for (const auto &[sourceId, capture] : external.applicationCaptures) {
        // The peak does not depend on the engine running, whereas "online" below does; a live
        // capture can therefore show a level and still be offline.
        const bool showsPeak = capture.capturing && capture.live;
        JsonTextObject member;
        member.insertPair(kPeak, showsPeak ? capture.peakLeft : 0.0f, showsPeak ? capture.peakRight : 0.0f);
        member.insert(kOnline, inputs.running && capture.live
                                   && capture.status.value(QLatin1StringView("captureState"))
                                          == QJsonValue(QStringLiteral("capturing")));
        member.insert(kMetersStatus, capture.status);
        sources.insert(sourceId, member);
    }
    for (auto it = inputs.applicationSelections.begin(); it != inputs.applicationSelections.end(); ++it) {
        // A selection that has a capture was written by the loop above; going on here would
        // replace its real status with the offline one.
        if (external.applicationCaptures.count(it.key()) != 0)
            continue;
        QJsonObject status{{QStringLiteral("selected"), true}, {QStringLiteral("captureState"), QStringLiteral("offline")}};
        // The error appears only when one was recorded for this source, so its absence means that
        // none is known.
        if (external.applicationCaptureErrors.contains(it.key()))
            status.insert(QStringLiteral("error"), external.applicationCaptureErrors.value(it.key()));
        JsonTextObject member;
        member.insertPair(kPeak, 0, 0);
        member.insert(kOnline, false);
        member.insert(kMetersStatus, status);
        sources.insert(it.key(), member);
    }
    return sources.text();
}

} // namespace

QByteArray metersStatusText(const MetersInputs &inputs)
{
    static const MeterSnapshot kEmpty;
    // An empty snapshot takes the place of a null pointer, so the functions below can take a
    // reference and need no null check.
    const MeterSnapshot &meters = inputs.meters ? *inputs.meters : kEmpty;
    const QJsonObject &document = inputs.sessionDocument;
    JsonTextObject channels;
    addNodes(channels, document.value(QLatin1StringView("channels")).toArray(), meters.channelMeters,
             meters.channelMeterCount, inputs.running);
    JsonTextObject sends;
    addNodes(sends, document.value(QLatin1StringView("sends")).toArray(), meters.sendMeters, meters.sendMeterCount,
             inputs.running);
    // Slot nodes join the same objects as the document's channels and sends, so this has to come
    // before the two are inserted into the status below. Inactive slots add nothing.
    if (inputs.effectSlots) {
        for (const SoundEffectSlot &slot : *inputs.effectSlots) {
            if (!slot.active)
                continue;
            addSlotNodes(channels, slot.channelKeys, meters.channelMeters, meters.channelMeterCount, inputs.running);
            addSlotNodes(sends, slot.sendKeys, meters.sendMeters, meters.sendMeterCount, inputs.running);
        }
    }
    JsonTextObject status;
    status.insertText(QStringLiteral("sources"), sourcesText(inputs));
    status.insert(QStringLiteral("channels"), channels);
    status.insert(QStringLiteral("sends"), sends);
    status.insertText(QStringLiteral("mixes"), mixesText(inputs, meters));
    // Written as text because many JSON readers turn numbers into doubles, which lose single steps
    // above 2^53: 9007199254740993 would come back as 9007199254740992.
    status.insert(QStringLiteral("frame"), decimalText(meters.framePosition));
    status.insert(QStringLiteral("sampleFrames"), double(meters.blockFrames));
    return status.text();
}

QJsonObject metersStatus(const MetersInputs &inputs)
{
    // Costs a full write and a full parse; a caller that only needs the text should use
    // metersStatusText.
    return QJsonDocument::fromJson(metersStatusText(inputs)).object();
}

} // namespace zolv::engine
