#pragma once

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

// What the control thread leaves of a prepared plug-in's retirement: the main thread asks for a
// capture of the plug-in's state, the retirement handler reports whether it stored one.
struct PluginRetirementState
{
    bool captureRequested = false;
    bool completed = false;
    bool saved = false;
    QString error;
    QJsonValue state = QJsonValue(QJsonValue::Null);
    QJsonObject metadata;
};

} // namespace zolv::engine
