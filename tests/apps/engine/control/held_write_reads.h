#pragma once

// What the tests of held routing writes read: the ids of the acknowledgements in the order they
// came, and a settings key as a new handle on the file reads it, as a restarted engine would.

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

inline QVariant rereadSetting(const QString &path, const QString &key)
{
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key);
}

} // namespace fixture
