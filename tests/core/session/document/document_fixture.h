#pragma once

#include "core/session/migration/target_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

// Small editors for session document fixtures: a value is addressed by a slash-separated path of
// keys and array indexes ("mixes/0/duck/enabled"); "-" as the last array step appends.

namespace fixture {

inline QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Replaces (or, with an undefined value, removes) the value at path.
inline QJsonValue setPath(const QJsonValue &root, QStringList path, const QJsonValue &value)
{
    const QString step = path.takeFirst();
    if (root.isArray()) {
        QJsonArray array = root.toArray();
        if (step == u"-") {
            array.append(value);
            return array;
        }
        const qsizetype index = step.toLongLong();
        if (path.isEmpty()) {
            if (value.isUndefined())
                array.removeAt(index);
            else
                array.replace(index, value);
        } else {
            array.replace(index, setPath(array.at(index), path, value));
        }
        return array;
    }
    QJsonObject object = root.toObject();
    if (path.isEmpty()) {
        if (value.isUndefined())
            object.remove(step);
        else
            object.insert(step, value);
    } else {
        object.insert(step, setPath(object.value(step), path, value));
    }
    return object;
}

inline QJsonObject with(const QJsonObject &document, const QString &path, const QJsonValue &value)
{
    return setPath(document, path.split(u'/'), value).toObject();
}

inline QJsonObject without(const QJsonObject &document, const QString &path)
{
    return with(document, path, QJsonValue(QJsonValue::Undefined));
}

inline QJsonValue valueAt(const QJsonValue &root, const QString &path)
{
    QJsonValue value = root;
    for (const QString &step : path.split(u'/'))
        value = value.isArray() ? value.toArray().at(step.toLongLong()) : value.toObject().value(step);
    return value;
}

// A stored panel scene of schema 4 with both targets at their initial settings.
inline QJsonObject panelScene()
{
    const QJsonObject target = zolv::session::targetSettingsJson(zolv::session::MixTargetSettings{});
    return QJsonObject{{QStringLiteral("schema"), 4}, {QStringLiteral("monitor"), target}, {QStringLiteral("live"), target}};
}

inline QByteArray compact(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace fixture
