/*
 * Edits the caller's list of output bindings in place, treating an endpoint and its left channel
 * as the place a binding occupies. Both walks run from the back, so removing an entry does not
 * shift those still to be visited. A returned object is the refusal to send; entries further back
 * may already be gone by then, so a caller passes a copy and drops it on a conflict.
 */
#include "apps/engine/commands/output_binding_placement.h"

namespace zolv::engine {

namespace {

// The right channel is not compared: pairs 0/1 and 0/2 on one endpoint collide. The left values
// are compared as JSON, so the string "0" does not match the number 0.
bool onPair(const QJsonObject &entry, const QString &endpointId, const QJsonValue &left)
{
    return entry.value(QStringLiteral("endpointId")) == QJsonValue(endpointId) && entry.value(QStringLiteral("left")) == left;
}

} // namespace

QJsonObject bindingConflict(const QJsonObject &existing, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("code"), QStringLiteral("bindingConflict")},
                       {QStringLiteral("existing"), existing},
                       {QStringLiteral("error"), error}};
}

std::optional<QJsonObject> placeOutputBinding(QJsonArray &outputs, const OutputBindingRequest &request,
                                              const QSet<QString> &documentMixIds)
{
    QString id = request.id;
    for (qsizetype index = outputs.size() - 1; index >= 0; --index) {
        const QJsonObject entry = outputs.at(index).toObject();
        // The old monitor entry goes whichever endpoint it is on, and before the pair check, so it
        // cannot conflict with its own successor.
        if (request.monitor && entry.value(QStringLiteral("id")) == QJsonValue(kMonitorBindingId)) {
            outputs.removeAt(index);
            continue;
        }
        if (!onPair(entry, request.endpointId, request.left))
            continue;
        const QString entryMix = entry.value(QStringLiteral("mixId")).toString();
        // An entry whose mix is gone is stale: it is replaced without asking.
        if (documentMixIds.contains(entryMix)) {
            if (entryMix == request.mixId) {
                // Binding a mix again to its own pair keeps the id stable; if several entries
                // match, the one nearest the front supplies it. A monitor request keeps the id it
                // came with.
                if (!request.monitor)
                    id = entry.value(QStringLiteral("id")).toString();
            } else if (!request.replace) {
                return bindingConflict(entry, QStringLiteral("该声道对已有混音组，请明确确认替换"));
            }
        }
        outputs.removeAt(index);
    }
    outputs.append(QJsonObject{{QStringLiteral("id"), id},
                               {QStringLiteral("mixId"), request.mixId},
                               {QStringLiteral("endpointId"), request.endpointId},
                               {QStringLiteral("left"), request.left},
                               {QStringLiteral("right"), request.right}});
    return std::nullopt;
}

std::optional<QJsonObject> clearPreviewPair(QJsonArray &outputs, const QString &endpointId, const QJsonValue &left,
                                            bool replace)
{
    for (qsizetype index = outputs.size() - 1; index >= 0; --index) {
        const QJsonObject entry = outputs.at(index).toObject();
        // The monitor may share the pair with the preview, so its entry neither conflicts nor is
        // removed.
        if (!onPair(entry, endpointId, left) || entry.value(QStringLiteral("id")) == QJsonValue(kMonitorBindingId))
            continue;
        if (!replace)
            return bindingConflict(entry, QStringLiteral("该声道对用于正式混音输出，确认后改为本机监听"));
        outputs.removeAt(index);
    }
    return std::nullopt;
}

bool hasMonitorBindingFor(const QJsonArray &outputs, const QString &endpointId)
{
    for (const QJsonValue &value : outputs) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("id")) == QJsonValue(kMonitorBindingId)
            && entry.value(QStringLiteral("endpointId")) == QJsonValue(endpointId))
            return true;
    }
    return false;
}

} // namespace zolv::engine
