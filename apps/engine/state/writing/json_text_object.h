#pragma once

#include "core/audio/engine/reports/json_scalar_text.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace zolv::engine {

class JsonObjectTexts;

// Compact JSON text appended to `out`, byte for byte what Qt's writer gives for the same value
// inside a document (numbers and strings as appendJsonNumber and appendJsonString write them),
// objects with their members in a QJsonObject's order.
void appendJsonValue(QByteArray &out, const QJsonValue &value);
// The same text, with every large object equal to one `texts` kept taken from it, and every large
// object written kept there.
void appendJsonValue(QByteArray &out, const QJsonValue &value, JsonObjectTexts &texts);
QByteArray jsonNumberText(double value);
QByteArray jsonValueText(const QJsonValue &value);
QByteArray jsonValueText(const QJsonValue &value, JsonObjectTexts &texts);
// `[left,right]` of two readings, as a two-number QJsonArray is written.
QByteArray jsonPairText(double left, double right);

// An object written straight to compact text from plain readings, without a QJsonObject: its
// members' values are kept as text in one buffer and put in the order Qt's writer puts a
// QJsonObject's members in, so that the text is the same, byte for byte, as that of the same
// document built as a QJsonObject. A member inserted again under a key it holds replaces the one
// before, as in a QJsonObject.
//
// Thread use: any one thread at a time.
class JsonTextObject
{
public:
    JsonTextObject();
    ~JsonTextObject();
    JsonTextObject(const JsonTextObject &) = default;
    JsonTextObject(JsonTextObject &&) noexcept = default;
    JsonTextObject &operator=(const JsonTextObject &) = default;
    JsonTextObject &operator=(JsonTextObject &&) noexcept = default;

    void insert(const QString &key, double value);
    void insert(const QString &key, int value);
    void insert(const QString &key, bool value);
    void insert(const QString &key, const QString &value);
    void insert(const QString &key, const QJsonValue &value);
    // The value's large objects taken from, and kept in, `texts`.
    void insert(const QString &key, const QJsonValue &value, JsonObjectTexts &texts);
    void insert(const QString &key, const QJsonObject &value) { insert(key, QJsonValue(value)); }
    void insert(const QString &key, const JsonTextObject &value);
    void insertNull(const QString &key);
    // Two readings as a two-number array.
    void insertPair(const QString &key, double left, double right);
    // `text` is the member's value already written as compact JSON.
    void insertText(const QString &key, const QByteArray &text);

    bool isEmpty() const { return m_members.empty(); }
    // `{...}` with the members in Qt's order.
    QByteArray text() const;
    void appendTo(QByteArray &out) const;

    // A member's key and where its value's text lies in the values' buffer.
    struct Member {
        QString key;
        qsizetype begin = 0;
        qsizetype end = 0;
    };

private:
    // Starts the value of `key` at the end of the buffer (replacing a member of that key).
    void begin(const QString &key);
    void end() { m_members[m_current].end = m_values.size(); }

    std::vector<Member> m_members;
    std::size_t m_current = 0;
    QByteArray m_values;
};

} // namespace zolv::engine
