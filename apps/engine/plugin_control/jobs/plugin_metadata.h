#pragma once

#include "apps/engine/session_graph/hosted_plugin.h" // PluginRetirementState

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace zolv::engine {

// The largest info reply of a plug-in worker the host takes in.
inline constexpr qsizetype kMaxPluginMetadataBytes = 2 * 1024 * 1024;

// Reads a worker's info reply into `metadata` (its parameter snapshot and editor state) and checks
// its parameter snapshot, with `selection` naming the one parameter that must be writable (undefined:
// none). False with `error` when the reply is too large, is no JSON object or its snapshot is invalid;
// `metadata` is replaced only once the reply parsed as an object. Any thread.
bool parsePluginMetadata(const QByteArray &reply, QJsonObject &metadata, QString &error,
                         const QJsonValue &selection = QJsonValue(QJsonValue::Undefined));

} // namespace zolv::engine
