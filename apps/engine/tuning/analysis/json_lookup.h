#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// Keys of effect entries.
inline const QString kTypeKey = QStringLiteral("type");
inline const QString kEnabledKey = QStringLiteral("enabled");
inline const QString kParametersKey = QStringLiteral("parameters");

// The first object of the array whose "id" equals the id; an empty object when none does.
inline QJsonObject objectById(const QJsonArray &array, const QString &id)
{
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        if (value.isObject() && object.value(QStringLiteral("id")).toString() == id)
            return object;
    }
    return {};
}

} // namespace zolv::engine
