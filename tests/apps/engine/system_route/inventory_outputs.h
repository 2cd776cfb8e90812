#pragma once

#include "fixtures/json_text.h"

#include <QJsonObject>
#include <QString>

// Inventory output records and monitor mute statuses for the system route tests.

namespace fixture {

// The inventory id of an endpoint: the standard Base64 of its native id's UTF-8 bytes.
inline QString outputIdOf(const QString &nativeId)
{
    return QString::fromLatin1(nativeId.toUtf8().toBase64());
}

// The record with the members of `changes` (a JSON object text) set over it.
inline QJsonObject withChanges(QJsonObject record, const QString &changes)
{
    const QJsonObject set = zolv::testing::jsonValue(changes).toObject();
    for (auto it = set.begin(); it != set.end(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

// An output as the inventory lists a clean physical device, with `changes` set over it.
inline QJsonObject inventoryOutput(const QString &nativeId, const QString &changes = QStringLiteral("{}"))
{
    return withChanges(QJsonObject{{QStringLiteral("id"), outputIdOf(nativeId)}, {QStringLiteral("nativeId"), nativeId}},
                       changes);
}

inline QJsonObject monitorMuteStatus(bool requested, bool pending, const QString &error)
{
    return QJsonObject{{QStringLiteral("requested"), requested},
                       {QStringLiteral("pending"), pending},
                       {QStringLiteral("error"), error}};
}

} // namespace fixture
