#pragma once

#include "document_fixture.h"

#include "core/session/document/session_operations.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QTest>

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

// The columns of a table of operations: the document, the operation and its request, and either
// the expected document (new ids named "<kind>-new") or the exact refusal message.
inline void addOperationColumns()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QString>("message");
}

// Applies the current row's operation: a refusal must leave the document bit-identical.
inline void checkOperationRow()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, operation);
    QFETCH(QJsonObject, request);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, message);

    QString error = QStringLiteral("stale");
    const QByteArray before = compact(document);
    const bool applied = zolv::session::applySessionOperation(document, operation, request, error);
    if (!message.isEmpty()) {
        QCOMPARE(error, message);
        QVERIFY(!applied);
        QCOMPARE(compact(document), before);
        return;
    }
    QVERIFY2(applied, qPrintable(error));
    QVERIFY(error.isNull());
    QCOMPARE(withNewIdsNamed(document), expected);
}

} // namespace fixture
