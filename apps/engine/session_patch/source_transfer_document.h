#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// The document change of a "sourceTransfer" request: one source leaves every channel and is fed by
// exactly one channel, an existing one or one the request creates with a send to every mix that
// does not exclude the source. Pure; any thread.

// 20·log10(0.8): the sends of a new channel play it at 0.8 of its level.
inline constexpr double kTransferSendGainDb = -1.938200260161128;

// Exactly {"newChannel", "sourceId"} or {"sourceId", "targetChannelId"}, "sourceId" a string.
bool isSourceTransferShape(const QJsonObject &arguments);

enum class SourceTransferChange {
    Refused,   // `error` tells why; the document is as it was
    Unchanged, // the source already sits only at the end of the target channel
    Changed,
};

// Moves the source of a well-shaped request in `document`; the document is not normalised.
SourceTransferChange moveSourceForTransfer(const QJsonObject &arguments, QJsonObject &document, QString &error);

} // namespace zolv::engine
