#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <utility>
#include <vector>

namespace zolv::engine {

// The compact JSON text of one value, byte for byte what Qt's writer gives for it inside a
// document: an integral number as an integer, other finite numbers in their shortest form, NaN and
// the infinities as null.
QByteArray jsonNumberText(double value);
// A string as Qt's writer quotes and escapes it.
QByteArray jsonStringText(const QString &value);
// Any value, objects and arrays included, as Qt's writer writes it.
QByteArray jsonValueText(const QJsonValue &value);

// An object written straight to compact text from plain readings, without a QJsonObject: its
// members are kept as text and put in the order Qt's writer puts a QJsonObject's members in, so that
// the text is the same, byte for byte, as that of the same document built as a QJsonObject. A
// member inserted again under a key it holds replaces the one before, as in a QJsonObject.
//
// Thread use: any one thread at a time.
class JsonTextObject
{
public:
    void insert(const QString &key, double value) { insertText(key, jsonNumberText(value)); }
    void insert(const QString &key, int value) { insertText(key, QByteArray::number(value)); }
    void insert(const QString &key, bool value) { insertText(key, value ? QByteArrayLiteral("true") : QByteArrayLiteral("false")); }
    void insert(const QString &key, const QString &value) { insertText(key, jsonStringText(value)); }
    void insert(const QString &key, const QJsonValue &value) { insertText(key, jsonValueText(value)); }
    void insert(const QString &key, const QJsonObject &value) { insertText(key, jsonValueText(value)); }
    void insert(const QString &key, const JsonTextObject &value) { insertText(key, value.text()); }
    void insertNull(const QString &key) { insertText(key, QByteArrayLiteral("null")); }
    // `text` is the member's value already written as compact JSON.
    void insertText(const QString &key, QByteArray text);

    bool isEmpty() const { return m_members.empty(); }
    // `{...}` with the members in Qt's order.
    QByteArray text() const;

private:
    std::vector<std::pair<QString, QByteArray>> m_members;
};

// `[left,right]` of two readings, as pairJson's array is written.
QByteArray jsonPairText(double left, double right);

} // namespace zolv::engine
