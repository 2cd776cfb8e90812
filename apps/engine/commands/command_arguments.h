#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>

// Small checks that the settings, binding and inspection operations share.

namespace zolv::engine {

// The arguments hold exactly these keys (given in the order QJsonObject sorts them).
inline bool hasExactKeys(const QJsonObject &args, std::initializer_list<const char *> keys)
{
    QStringList expected;
    for (const char *key : keys)
        expected.append(QLatin1String(key));
    return args.keys() == expected;
}

// A string of at most 96 characters (an identifier the engine keys by its hash).
inline bool isShortString(const QJsonValue &value)
{
    return value.isString() && value.toString().size() <= 96;
}

// The ids of the document's entries of one array ("mixes", "sources", …).
inline QSet<QString> documentIds(const QJsonObject &document, const QString &array)
{
    QSet<QString> ids;
    for (const QJsonValue &entry : document.value(array).toArray())
        ids.insert(entry.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

} // namespace zolv::engine
