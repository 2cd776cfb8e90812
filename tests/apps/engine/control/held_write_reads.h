#pragma once

// What the tests of held routing writes read: the ids of the acknowledgements in the order they
// came, the acknowledgements of writes that end one after the other, and a settings key as a new
// handle on the file reads it, as a restarted engine would.

#include "control_test_client.h"

#include <QJsonObject>
#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace fixture {

inline QList<double> ackIds(const QList<QJsonObject> &acks)
{
    QList<double> ids;
    for (const QJsonObject &ack : acks)
        ids.append(ack.value(QStringLiteral("id")).toDouble());
    return ids;
}

// The acknowledgements until `count` have come, each waited for as long as any reply, and any more
// that arrive within `quietMs` after: on a slow machine two writes in turn may leave a quiet gap.
inline QList<QJsonObject> acksUntil(ControlTestClient &client, qsizetype count, int quietMs)
{
    QList<QJsonObject> received;
    while (received.size() < count) {
        const QList<QJsonObject> more = client.acksFromFirst(quietMs);
        if (more.isEmpty())
            break;
        received += more;
    }
    return received;
}

inline QVariant rereadSetting(const QString &path, const QString &key)
{
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key);
}

} // namespace fixture
