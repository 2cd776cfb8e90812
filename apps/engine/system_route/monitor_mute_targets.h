#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

namespace zolv::engine {

// What the monitor mute acts on. Pure functions; any thread.

// The native ids of the physical outputs to mute while the user mutes the engine's outputs
// (`outputMuted`: every eligible output) or only the monitor preview (`previewMuted`: the outputs
// whose "id" is the monitor output or the monitor binding's endpoint). Never muted: the excluded id
// (the spare output the system sound takeover holds), an id listed twice, a virtual,
// software-enumerated, routing-blocked or virtual-cable output, one known to be unplugged, and one
// whose "id" is not the Base64 of its "nativeId". Sorted case-sensitively, without duplicates.
QStringList monitorMuteTargets(const QJsonArray &outputs, const QString &monitorOutputId,
                               const QString &monitorBindingEndpointId, bool outputMuted, bool previewMuted,
                               const QString &excludedId);

// The journal directory of the guardian that holds one endpoint's mute: the data location, the
// folder "/windows-monitor-mute-v1/" and the lower-case hex SHA-256 of the native id's UTF-8 bytes,
// so that the same endpoint always finds the journal a crashed run left behind.
QString monitorMuteJournalDirectory(const QString &dataLocation, const QString &nativeEndpointId);

} // namespace zolv::engine
