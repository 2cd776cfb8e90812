/*
 * Writes JSON values as compact text into a caller's buffer, in the form Qt's own writer gives,
 * and assembles objects from such text without building a QJsonObject. Values pass through one
 * recursive function that switches on their type; given a text cache, it copies objects found
 * there and stores the ones it had to write. JsonTextObject appends the value text of its members
 * to one shared buffer and notes where each starts and ends. Sorting by key waits until the object
 * is written out. An insertion must open its member before it appends, because the start is the
 * buffer's size at that moment.
 */
#include "apps/engine/state/json_text_object.h"

#include "apps/engine/state/json_object_texts.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

// 2^53: from here on not every integer is a double.
constexpr double kExactIntegerLimit = 9007199254740992.0;

void appendInteger(QByteArray &out, qint64 value)
{
    // The longest qint64, -9223372036854775808, takes 20 characters, so the conversion always fits
    // and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

} // namespace

void appendJsonNumber(QByteArray &out, double value)
{
    // A QJsonValue holds an integral number that fits 64 bits as an integer, and so does the writer.
    const QCborValue number = QCborValue::fromJsonValue(QJsonValue(value));
    // 3.0 leaves here as "3", while 0.5 goes on to the shortest-digits path.
    if (number.isInteger()) {
        appendInteger(out, number.toInteger());
        return;
    }
    // JSON has no NaN or infinity, and to_chars would spell them out as words, so this test has to
    // come before it.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The shortest digits that read back as the value, in the shorter of the fixed and the exponent
    // form, as Qt's shortest form; but where the fixed form of a large number would need more
    // digits than the shortest, Qt pads them with zeros.
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const qsizetype length = result.ptr - digits;
    // Doubles this large are all integral, and those that fit 64 bits have already returned, so
    // the test matters for larger ones. 2^70 has the fixed form 1180591620717411303424, no longer
    // than its exponent form, so to_chars gives it without an 'e' and Qt writes it instead. The
    // search takes a length because the digits have no terminating zero.
    if (std::fabs(value) >= kExactIntegerLimit && !std::memchr(digits, 'e', std::size_t(length)))
        out.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
    else
        out.append(digits, length);
}

void appendJsonString(QByteArray &out, const QString &value)
{
    // Plain printable ASCII goes out as it is, copied and checked in one pass; anything the writer
    // escapes or encodes is left to it.
    const qsizetype start = out.size();
    const qsizetype length = value.size();
    out.resize(start + length + 2);
    // Taken only after the resize, which may move the buffer.
    char *cursor = out.data() + start;
    *cursor++ = '"';
    const auto *units = reinterpret_cast<const char16_t *>(value.constData());
    char16_t escaped = 0;
    for (qsizetype index = 0; index < length; ++index) {
        // The subtraction wraps at 16 bits, so one comparison covers both ends of the range: 0x1f
        // becomes 0xffff and 0x7f becomes 0x5f, both flagged, while 'A' becomes 0x21 and passes.
        // The flags are gathered without leaving the loop.
        const char16_t unit = units[index];
        // Not zero for a control character, DEL and above, a quote or a backslash.
        escaped |= char16_t(char16_t(unit - 0x20) >= 0x5f) | char16_t(unit == u'"') | char16_t(unit == u'\\');
        cursor[index] = char(unit);
    }
    cursor[length] = '"';
    if (!escaped)
        return;
    // The attempt is dropped whole, since the narrowing to char may have cut characters down to
    // their low byte.
    out.resize(start);
    // A QJsonDocument holds an array or an object, not a bare string, so the string travels in a
    // one-element array whose two brackets are then left out of the copy.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(text.constData() + 1, text.size() - 2);
}

namespace {

// A null `texts` means no cache; the same pointer goes down to nested values, so objects inside
// arrays and other objects can be kept as well.
void appendValue(QByteArray &out, const QJsonValue &value, JsonObjectTexts *texts)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null");
        return;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        return;
    case QJsonValue::Double: {
        // An integer is read from the value itself, because a detour through double would round it
        // above 2^53: 9007199254740993 would come out as 9007199254740992.
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger())
            appendInteger(out, number.toInteger());
        else
            appendJsonNumber(out, number.toDouble());
        return;
    }
    case QJsonValue::String:
        appendJsonString(out, value.toString());
        return;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out.append('[');
        for (qsizetype index = 0; index < array.size(); ++index) {
            if (index > 0)
                out.append(',');
            appendValue(out, array.at(index), texts);
        }
        out.append(']');
        return;
    }
    case QJsonValue::Object: {
        // A QJsonObject iterates its members in the order the writer writes them.
        const QJsonObject object = value.toObject();
        const bool keeps = texts != nullptr && JsonObjectTexts::worthKeeping(object);
        // A hit appends the whole text, nested objects included, so none of the members are
        // visited.
        if (keeps && texts->appendKept(out, object))
            return;
        const qsizetype start = out.size();
        out.append('{');
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it != object.begin())
                out.append(',');
            appendJsonString(out, it.key());
            out.append(':');
            appendValue(out, it.value(), texts);
        }
        out.append('}');
        // The text is sliced from `out` only once the closing brace is in. The view is valid until
        // `out` next changes, which is enough because the cache copies the bytes. Nested objects
        // have been stored by now, ahead of the one that holds them.
        if (keeps)
            texts->keep(object, QByteArrayView(out).sliced(start));
        return;
    }
    }
}

} // namespace

void appendJsonValue(QByteArray &out, const QJsonValue &value)
{
    appendValue(out, value, nullptr);
}

void appendJsonValue(QByteArray &out, const QJsonValue &value, JsonObjectTexts &texts)
{
    appendValue(out, value, &texts);
}

QByteArray jsonNumberText(double value)
{
    QByteArray text;
    appendJsonNumber(text, value);
    return text;
}

QByteArray jsonValueText(const QJsonValue &value)
{
    QByteArray text;
    appendJsonValue(text, value);
    return text;
}

QByteArray jsonValueText(const QJsonValue &value, JsonObjectTexts &texts)
{
    QByteArray text;
    appendJsonValue(text, value, texts);
    return text;
}

QByteArray jsonPairText(double left, double right)
{
    QByteArray text;
    text.append('[');
    appendJsonNumber(text, left);
    text.append(',');
    appendJsonNumber(text, right);
    text.append(']');
    return text;
}

// Opens the member for `key` at the end of the value buffer and makes it the current one. A
// repeated key reuses its entry: inserting 1 and then 25 under one key leaves "125" in the buffer
// and a start of 1. The search is linear, so the cost of an insertion grows with the number of
// members.
void JsonTextObject::begin(const QString &key)
{
    for (std::size_t index = 0; index < m_members.size(); ++index) {
        if (m_members[index].key == key) {
            // The old value stays in the buffer, unread.
            m_current = index;
            m_members[index].begin = m_values.size();
            return;
        }
    }
    m_current = m_members.size();
    m_members.push_back({key, m_values.size(), m_values.size()});
}

void JsonTextObject::insert(const QString &key, double value)
{
    begin(key);
    appendJsonNumber(m_values, value);
    end();
}

void JsonTextObject::insert(const QString &key, int value)
{
    begin(key);
    appendInteger(m_values, value);
    end();
}

void JsonTextObject::insert(const QString &key, bool value)
{
    begin(key);
    m_values.append(value ? "true" : "false");
    end();
}

void JsonTextObject::insert(const QString &key, const QString &value)
{
    begin(key);
    appendJsonString(m_values, value);
    end();
}

void JsonTextObject::insert(const QString &key, const QJsonValue &value)
{
    begin(key);
    appendJsonValue(m_values, value);
    end();
}

void JsonTextObject::insert(const QString &key, const QJsonValue &value, JsonObjectTexts &texts)
{
    begin(key);
    appendJsonValue(m_values, value, texts);
    end();
}

void JsonTextObject::insert(const QString &key, const JsonTextObject &value)
{
    begin(key);
    value.appendTo(m_values);
    end();
}

void JsonTextObject::insertNull(const QString &key)
{
    begin(key);
    m_values.append("null");
    end();
}

void JsonTextObject::insertPair(const QString &key, double left, double right)
{
    begin(key);
    m_values.append('[');
    appendJsonNumber(m_values, left);
    m_values.append(',');
    appendJsonNumber(m_values, right);
    m_values.append(']');
    end();
}

// The text is not checked: anything that isn't one complete JSON value makes the whole object's
// text invalid.
void JsonTextObject::insertText(const QString &key, const QByteArray &text)
{
    begin(key);
    m_values.append(text);
    end();
}

QByteArray JsonTextObject::text() const
{
    QByteArray text;
    appendTo(text);
    return text;
}

// Sorts pointers instead of the members, so the object stays unchanged and can take further
// insertions afterwards.
void JsonTextObject::appendTo(QByteArray &out) const
{
    // A QJsonObject keeps its keys in the order of their UTF-16 code units.
    std::vector<const Member *> order;
    order.reserve(m_members.size());
    // Two bytes for the braces, then per member the key, its value and four more for two quotes, a
    // colon and a comma. {"a":1,"bc":25} reserves 2 + 6 + 8 = 16 for 15 characters. Escaped or
    // non-ASCII keys can need more, in which case the buffer simply grows.
    qsizetype size = 2;
    for (const Member &member : m_members) {
        order.push_back(&member);
        size += member.key.size() + 4 + (member.end - member.begin);
    }
    std::sort(order.begin(), order.end(), [](const Member *left, const Member *right) { return left->key < right->key; });
    out.reserve(out.size() + size);
    out.append('{');
    for (std::size_t index = 0; index < order.size(); ++index) {
        if (index > 0)
            out.append(',');
        appendJsonString(out, order[index]->key);
        out.append(':');
        out.append(m_values.constData() + order[index]->begin, order[index]->end - order[index]->begin);
    }
    out.append('}');
}

} // namespace zolv::engine
