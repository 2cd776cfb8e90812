/*
 * Treats the mixes as nodes of a directed graph and looks for a cycle. Each output binding is
 * resolved to the endpoint that records it, inputs capturing that endpoint are followed by source
 * through channels and sends, and every mix reached becomes an edge from the playing mix. The
 * edges are then closed transitively, and a mix that reaches itself is a loop. Bindings whose
 * endpoint or mix cannot be resolved add no edge, so they cannot cause a refusal.
 */
#include "apps/engine/routing/virtual_endpoint_loop.h"

#include "core/session/common/string_hash.h"
#include "core/session/graph/graph_spec.h"
#include "platform/adapters/transport/endpoint_discovery.h"

#include <QByteArray>

#include <algorithm>
#include <vector>

namespace zolv::engine {

namespace {

// The virtual slot 0..4 an endpoint id names exactly, else -1.
int virtualSlotOf(const QString &endpointId)
{
    for (int slot = 0; slot < platform::kTransportSlotCount; ++slot)
        if (endpointId == platform::liveSlotName(slot))
            return slot;
    return -1;
}

// The endpoint that records what an output binding plays, and whether it is matched without
// regard to case; empty when nothing known records it.
struct Recording {
    QString endpoint;
    bool anyCase = false;
};

Recording recordingOf(const QJsonObject &binding, const QJsonObject &inventory,
                      const std::function<QString(int)> &slotRecording)
{
    const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
    // Virtual slots are resolved by the callback alone, without the inventory; an unset callback
    // counts as no recording side.
    if (const int slot = virtualSlotOf(endpointId); slot >= 0)
        return {slotRecording ? slotRecording(slot) : QString(), true};
    QString recording;
    int matches = 0;
    for (const QJsonValue &element : inventory.value(QLatin1StringView("outputs")).toArray()) {
        const QJsonObject output = element.toObject();
        if (output.value(QLatin1StringView("id")).toString() != endpointId)
            continue;
        ++matches;
        recording = output.value(QLatin1StringView("recordingEndpointNativeId")).toString();
    }
    // Duplicate ids leave the recording side ambiguous, so just one match counts: zero or two
    // matching entries give an empty endpoint, which the caller skips.
    return {matches == 1 ? recording : QString(), false};
}

QString decodedEndpoint(const QJsonObject &input)
{
    // Text that is not valid Base64 becomes an empty id. The caller has already skipped empty
    // recording endpoints, so such an input matches nothing.
    const auto decoded = QByteArray::fromBase64Encoding(
        input.value(QLatin1StringView("endpointId")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? QString::fromUtf8(*decoded) : QString();
}

// Gives the mix's row and column in the reach matrix. Callers must test for -1 before casting to
// size_t, or the index would be far out of range.
int mixPosition(const session::GraphSpec &graph, std::uint64_t mixId)
{
    for (std::size_t position = 0; position < graph.mixes.size(); ++position)
        if (graph.mixes[position].id == mixId)
            return int(position);
    return -1;
}

} // namespace

bool virtualEndpointLoop(const QJsonArray &inputs, const QJsonArray &outputs, const session::GraphSpec &graph,
                         const QJsonObject &inventory, const std::function<QString(int)> &slotRecording)
{
    const std::size_t mixes = graph.mixes.size();
    // reach[m][k]: audio of mix m comes back into mix k.
    std::vector<std::vector<bool>> reach(mixes, std::vector<bool>(mixes, false));
    for (const QJsonValue &element : outputs) {
        const QJsonObject binding = element.toObject();
        const Recording recording = recordingOf(binding, inventory, slotRecording);
        if (recording.endpoint.isEmpty())
            continue;
        // The graph holds numeric ids, so the binding's text id is hashed the same way before the
        // lookup.
        const int from = mixPosition(graph, session::fnv1a64(binding.value(QLatin1StringView("mixId")).toString()));
        if (from < 0)
            continue;
        for (const QJsonValue &inputElement : inputs) {
            const QJsonObject input = inputElement.toObject();
            const Qt::CaseSensitivity sensitivity = recording.anyCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
            if (decodedEndpoint(input).compare(recording.endpoint, sensitivity) != 0)
                continue;
            const std::uint64_t source = session::fnv1a64(input.value(QLatin1StringView("sourceId")).toString());
            for (const session::GraphChannel &channel : graph.channels) {
                if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), source) == channel.sourceIds.end())
                    continue;
                // A send counts by its channel and mix ids alone; one to a mix outside the graph
                // is ignored.
                for (const session::GraphSend &send : graph.sends) {
                    const int to = send.channelId == channel.id ? mixPosition(graph, send.mixId) : -1;
                    if (to >= 0)
                        reach[std::size_t(from)][std::size_t(to)] = true;
                }
            }
        }
    }
    // The intermediate mix must be the outermost loop, or longer chains could be missed. With
    // edges 0 to 1 and 1 to 0, via 0 sets reach[1][1] and via 1 then sets reach[0][0].
    for (std::size_t via = 0; via < mixes; ++via)
        for (std::size_t from = 0; from < mixes; ++from)
            for (std::size_t to = 0; to < mixes; ++to)
                if (reach[from][via] && reach[via][to])
                    reach[from][to] = true;
    for (std::size_t mix = 0; mix < mixes; ++mix)
        if (reach[mix][mix])
            return true;
    return false;
}

QString virtualEndpointLoopRefusal()
{
    return QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
}

} // namespace zolv::engine
