/*
 * Builds a small graph with one channel whose effects end at a chosen candidate, so that this
 * effect can be inspected without the rest of the session. The document is cut, normalised,
 * checked and given its effect modules in that order, and the result is then reduced to the one
 * channel and one source. A step that fails returns null and leaves its reason in the error text.
 * Two separate helpers replace a channel's effects in a document and look up a channel's latency
 * in a graph.
 */
#include "apps/engine/tuning/analysis/candidate_graph.h"

#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"

namespace zolv::engine {

namespace {

const QString kEffects = QStringLiteral("effects");

// The channel's chain up to and including the first effect with the candidate's id, or all of it.
QJsonArray prefixOf(const QJsonArray &effects, const QString &candidateEffectId)
{
    // For effects a, b, c and candidate b the result is a, b; for an id that is not in the chain
    // it is a, b, c.
    QJsonArray prefix;
    for (const QJsonValue &effect : effects) {
        prefix.append(effect);
        if (effect.toObject().value(QStringLiteral("id")).toString() == candidateEffectId)
            break;
    }
    return prefix;
}

// Every channel, send and mix of the copy gets an "effects" key: the tuned channel its prefix,
// every other element an empty chain.
QJsonObject cutToCandidate(QJsonObject document, const QString &channelId, const QString &candidateEffectId)
{
    for (const QString &collection : {QStringLiteral("channels"), QStringLiteral("sends"), QStringLiteral("mixes")}) {
        QJsonArray elements = document.value(collection).toArray();
        for (qsizetype i = 0; i < elements.size(); ++i) {
            QJsonObject element = elements.at(i).toObject();
            const bool tuned = collection == QStringLiteral("channels")
                && element.value(QStringLiteral("id")).toString() == channelId;
            element.insert(kEffects, tuned ? prefixOf(element.value(kEffects).toArray(), candidateEffectId)
                                           : QJsonArray());
            // The element is a copy, as is the array around it, so both have to be written back or
            // the document keeps its old chains.
            elements.replace(i, element);
        }
        document.insert(collection, elements);
    }
    return document;
}

} // namespace

// Changes its own copy of the document. Only the first channel with the id gets the new chain, and
// an unknown id returns the document unchanged.
QJsonObject replaceChannelEffects(QJsonObject document, const QString &channelId, const QJsonArray &effects)
{
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QStringLiteral("id")).toString() != channelId)
            continue;
        channel.insert(kEffects, effects);
        channels.replace(i, channel);
        document.insert(QStringLiteral("channels"), channels);
        break;
    }
    return document;
}

// The candidate is written before the graph is created, so its value means something only when the
// returned graph is not null.
std::unique_ptr<session::SessionGraph> buildCandidatePrefixGraph(const QJsonObject &document, const QString &channelId,
                                                                 const QString &sourceId,
                                                                 const QString &candidateEffectId,
                                                                 session::EffectNodeSpec &candidate, QString &error)
{
    const QJsonObject edited = cutToCandidate(document, channelId, candidateEffectId);
    QJsonObject normalised = session::defaultSessionDocument();
    QString reason;
    if (!session::normalizeSessionDocument(normalised, edited, reason)) {
        error = reason;
        return nullptr;
    }
    session::GraphSpec description;
    if (!session::checkSessionDocument(normalised, description, reason)) {
        error = reason;
        return nullptr;
    }
    session::ModuleRecordTable previous;
    session::ModuleRecordTable created;
    if (!session::buildNativeEffectModules(normalised, description, previous, created, reason,
                                           zolv::modules::ModuleFormat{kCandidateSampleRate, 2, kCandidateBlockFrames})) {
        error = reason;
        return nullptr;
    }
    // Channels in the description carry the hash of their text id, so the id is hashed once before
    // the search.
    const std::uint64_t channelKey = session::fnv1a64(channelId);
    const session::GraphChannel *found = nullptr;
    for (const session::GraphChannel &channel : description.channels) {
        if (channel.id == channelKey)
            found = &channel;
        if (found)
            break;
    }
    if (!found || found->effects.empty()) {
        error = QStringLiteral("压缩检测前缀不存在");
        return nullptr;
    }
    // The chain was cut right after the candidate's id, which is why the last effect is taken. The
    // check above ensures that there is one.
    candidate = found->effects.back();

    session::GraphSpec reduced;
    // The pointer leads into the description's own channel list, so the channel must be copied
    // before the description is replaced below.
    reduced.channels.push_back(*found);
    // Unit gain and no mute keep the user's level settings for this channel out of the reduced
    // graph.
    reduced.channels.front().gain = 1.0f;
    reduced.channels.front().muted = false;
    reduced.sources.push_back({session::fnv1a64(sourceId), true});
    reduced.loudnessMetering = description.loudnessMetering;
    // From here on only the reduced description counts, and the pointer to the found channel must
    // no longer be used.
    description = session::GraphSpec();
    created.clear();

    session::Error code = session::Error::ok;
    std::unique_ptr<session::SessionGraph> graph =
        session::SessionGraph::create(reduced, kCandidateSampleRate, kCandidateBlockFrames, &code);
    if (!graph) {
        error = QString::fromUtf8(session::errorText(code));
        return nullptr;
    }
    graph->setInspectedEffect(candidate.idHash);
    return graph;
}

// The latency is written only on a match; when the result is false the caller's variable keeps its
// old value.
bool channelDeclaredLatency(const session::SessionGraph &graph, std::uint64_t channelId, std::int32_t &latency)
{
    for (const session::ChannelLatency &entry : graph.channelLatencies()) {
        if (entry.channelId == channelId) {
            latency = entry.latencyFrames;
            return true;
        }
    }
    return false;
}

} // namespace zolv::engine
