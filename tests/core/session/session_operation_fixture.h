#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

// Helpers of the session operation tests: new objects get random identifiers, which the tables
// of expected documents name "<kind>-new".

namespace fixture {

// 20 log10 0.8 in double precision, the level of every object an edit adds.
inline constexpr double kExpectedTemplateGainDb = -1.938200260161128;

inline const QRegularExpression &newInstanceIdPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\"(source|channel|send|mix|effect)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\""));
    return pattern;
}

// The document with every freshly generated identifier written as "<kind>-new".
inline QJsonObject withNewIdsNamed(const QJsonObject &document)
{
    QString text = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
    text.replace(newInstanceIdPattern(), QStringLiteral("\"\\1-new\""));
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Whether id is kind, "-" and a lower-case UUID without braces.
inline bool isNewInstanceId(const QString &id, const QString &kind)
{
    const QRegularExpressionMatch match = newInstanceIdPattern().match(u'"' + id + u'"');
    return match.hasMatch() && match.capturedLength(0) == id.size() + 2 && match.captured(1) == kind;
}

} // namespace fixture
