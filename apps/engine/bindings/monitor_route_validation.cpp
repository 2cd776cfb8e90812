/*
 * Refuses routings that use a blocked endpoint, that monitor on an output with a recording
 * endpoint, or that feed a mix back into itself. The checks run in that order, with the session
 * document validated after the blocked endpoints because the loop search needs its graph. For
 * loops, each output is resolved to the endpoints that record it, these are compared with the
 * endpoints the inputs capture, and every match adds edges to a mix-by-mix matrix. Completing that
 * matrix with indirect paths exposes loops that run through several mixes.
 */
#include "apps/engine/bindings/monitor_route_validation.h"

#include "apps/engine/device_work/audio_device_request.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_validation.h"
#include "core/session/graph/graph_spec.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <optional>

namespace zolv::engine {

namespace {

// Bounds both sides of the matrix, in which reach[m][k] means that the audio of mix m arrives in
// mix k.
constexpr int kMaxMixes = 5;
using ReachMatrix = std::array<std::array<bool, kMaxMixes>, kMaxMixes>;

const QString kBlockedAudioRoute = QStringLiteral("Zolv 设备配置冲突，已拒绝音频路由");
const QString kBlockedMonitorRoute = QStringLiteral("Zolv 设备配置冲突，已拒绝监听路由");
const QString kPreviewOnCable = QStringLiteral("系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出");
const QString kMonitorOnCable = QStringLiteral("系统录音线缆不能作为耳机监听，请选择实际耳机输出");
const QString kFeedbackLoop = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");

QString text(const QJsonValue &value, QLatin1StringView key)
{
    return value.toObject().value(key).toString();
}

std::optional<int> mixPosition(const session::GraphSpec &graph, quint64 mixKey)
{
    // Mixes beyond the matrix size are reported as not found, so a returned position is always a
    // valid matrix index.
    for (std::size_t index = 0; index < graph.mixes.size() && index < std::size_t(kMaxMixes); ++index)
        if (graph.mixes[index].id == mixKey)
            return int(index);
    return std::nullopt;
}

// The inventory outputs with this id.
QJsonArray outputsWithId(const QJsonObject &inventory, const QString &endpointId)
{
    QJsonArray matches;
    for (const QJsonValue &output : inventory.value(QLatin1StringView("outputs")).toArray())
        if (text(output, QLatin1StringView("id")) == endpointId)
            matches.append(output);
    return matches;
}

// The native ids of the inventory inputs that record the output (a filter source over its monitor,
// as the sound server's graph tells).
QStringList inputsRecording(const QJsonObject &inventory, const QString &outputNativeId)
{
    QStringList recorders;
    // Without this return, an empty native id could match an empty entry in the recordings.
    if (outputNativeId.isEmpty())
        return recorders;
    const QJsonObject recordings = inventory.value(QLatin1StringView("serverRecordings")).toObject();
    // Each key is the native id of an input, and its value lists the native ids of the outputs it
    // records.
    for (auto input = recordings.begin(); input != recordings.end(); ++input)
        if (input.value().toArray().contains(QJsonValue(outputNativeId)))
            recorders.append(input.key());
    return recorders;
}

// Marks every mix that input's source reaches through its channels' sends as fed by mix m.
void addLoopEdges(const session::GraphSpec &graph, quint64 sourceKey, int m, ReachMatrix &reach)
{
    for (const session::GraphChannel &channel : graph.channels) {
        // A source may feed several channels, and each of them contributes its sends.
        if (std::find(channel.sourceIds.cbegin(), channel.sourceIds.cend(), sourceKey) == channel.sourceIds.cend())
            continue;
        for (const session::GraphSend &send : graph.sends) {
            if (send.channelId != channel.id)
                continue;
            // The send's existence is enough for an edge; no level or mute state is looked at
            // here.
            if (const auto k = mixPosition(graph, send.mixId))
                reach[std::size_t(m)][std::size_t(*k)] = true;
        }
    }
}

} // namespace

bool inventoryRoutingBlocked(const QJsonObject &inventory, const QString &endpointId, EndpointSide side)
{
    const QLatin1StringView list = side == EndpointSide::Input ? QLatin1StringView("inputs") : QLatin1StringView("outputs");
    for (const QJsonValue &element : inventory.value(list).toArray()) {
        const QJsonObject entry = element.toObject();
        // Only a JSON true blocks. A missing field, a number or a string does not, and neither
        // does an endpoint that the list lacks.
        if (entry.value(QLatin1StringView("id")).toString() == endpointId
            && entry.value(QLatin1StringView("routingBlocked")) == QJsonValue(true))
            return true;
    }
    return false;
}

bool isFeedbackLoopRefusal(const QString &error)
{
    // The refusal is recognised by its whole text, so error must be passed on unchanged for this
    // to hold.
    return error == kFeedbackLoop;
}

bool validateMonitorRoutes(const MonitorRouteFacts &facts, const QJsonArray &inputs, const QJsonArray &outputs,
                           const QJsonObject &document, const QJsonObject &preview, QString &error)
{
    const QJsonObject &inventory = facts.inventory;
    for (const QJsonValue &input : inputs) {
        if (inventoryRoutingBlocked(inventory, text(input, QLatin1StringView("endpointId")), EndpointSide::Input)) {
            error = kBlockedAudioRoute;
            return false;
        }
    }
    for (const QJsonValue &output : outputs) {
        if (inventoryRoutingBlocked(inventory, text(output, QLatin1StringView("endpointId")), EndpointSide::Output)) {
            error = kBlockedAudioRoute;
            return false;
        }
    }
    const QString previewEndpoint = preview.value(QLatin1StringView("endpointId")).toString();
    if (inventoryRoutingBlocked(inventory, previewEndpoint, EndpointSide::Output)) {
        error = kBlockedMonitorRoute;
        return false;
    }

    session::GraphSpec graph;
    // The graph is used below to find mixes, channels and sends, so the loop search cannot run
    // before this call succeeds.
    if (!session::validateSessionDocument(document, graph, error))
        return false;

    if (!preview.isEmpty()) {
        // One matching inventory entry with a recording endpoint is enough to refuse the preview.
        for (const QJsonValue &output : outputsWithId(inventory, previewEndpoint)) {
            if (!text(output, QLatin1StringView("recordingEndpointNativeId")).isEmpty()) {
                error = kPreviewOnCable;
                return false;
            }
        }
    }

    ReachMatrix reach{};
    for (const QJsonValue &output : outputs) {
        const QString endpointId = text(output, QLatin1StringView("endpointId"));
        // A negative slot means an ordinary endpoint, which is looked up in the inventory instead.
        const int slot = endpointSlotIndex(endpointId);
        QStringList recorders;
        if (slot >= 0) {
            const QString recording = facts.slotEndpointId ? facts.slotEndpointId(slot) : QString();
            // An empty recorder must not enter the comparison: an input id that fails to decode
            // also becomes empty, and the two would match.
            if (recording.isEmpty())
                continue;
            recorders.append(recording);
        } else {
            const QJsonArray matches = outputsWithId(inventory, endpointId);
            // An output that is absent or listed more than once cannot be tied to one recording
            // endpoint, so it takes no part in the loop search.
            if (matches.size() != 1)
                continue;
            const QString recording = text(matches.first(), QLatin1StringView("recordingEndpointNativeId"));
            // Only the monitor binding is refused on such an output. Other bindings may use it and
            // go on to the loop search.
            if (!recording.isEmpty() && text(output, QLatin1StringView("id")) == QLatin1StringView("binding-monitor")) {
                error = kMonitorOnCable;
                return false;
            }
            if (!recording.isEmpty())
                recorders.append(recording);
            // Inputs that record the output are added to its own recording endpoint, since a loop
            // can close through either.
            recorders.append(inputsRecording(inventory, text(matches.first(), QLatin1StringView("nativeId"))));
            if (recorders.isEmpty())
                continue;
        }
        // Mixes and sources are looked up in the graph by the hash of their string id.
        const auto m = mixPosition(graph, session::fnv1a64(text(output, QLatin1StringView("mixId"))));
        if (!m)
            continue;
        // Slot endpoints are named by the sound server in no fixed letter case; a cable's id is exact.
        const Qt::CaseSensitivity matching = slot >= 0 ? Qt::CaseInsensitive : Qt::CaseSensitive;
        for (const QJsonValue &input : inputs) {
            // Strict decoding: one malformed character turns the whole id into an empty string
            // instead of a partly decoded name.
            const auto decoded = QByteArray::fromBase64Encoding(text(input, QLatin1StringView("endpointId")).toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            const QString captured = decoded ? QString::fromUtf8(*decoded) : QString();
            const bool records = std::any_of(recorders.cbegin(), recorders.cend(), [&](const QString &recorder) {
                return captured.compare(recorder, matching) == 0;
            });
            if (!records)
                continue;
            // The output plays mix m and this input captures it, so mix m reaches each mix that
            // the input's source is sent to.
            addLoopEdges(graph, session::fnv1a64(text(input, QLatin1StringView("sourceId"))), *m, reach);
        }
    }

    const int mixes = int(std::min<std::size_t>(graph.mixes.size(), kMaxMixes));
    // Adds indirect paths: if i reaches k and k reaches j, then i reaches j. The intermediate mix
    // k must stay the outermost loop for one pass to find paths of any length. With reach[0][1]
    // and reach[1][0] set, k = 0 sets reach[1][1] and k = 1 sets reach[0][0].
    for (int k = 0; k < mixes; ++k)
        for (int i = 0; i < mixes; ++i)
            for (int j = 0; j < mixes; ++j)
                if (reach[i][k] && reach[k][j])
                    reach[i][j] = true;
    // A mix that reaches itself is a loop, whether directly through one input or by way of other
    // mixes.
    for (int i = 0; i < mixes; ++i) {
        if (reach[i][i]) {
            error = kFeedbackLoop;
            return false;
        }
    }
    return true;
}

} // namespace zolv::engine
