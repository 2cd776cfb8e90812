/*
 * Writes QJsonValue trees and plain readings as compact JSON text. A recursive walk handles the
 * trees and, when given a store of kept texts, takes large equal objects from it. JsonTextObject
 * works without a tree: it gathers its members' value texts in one buffer in the order of the
 * inserts and notes the range of each. Sorting waits until the text is asked for, when the ranges
 * are copied out in key order.
 */
#include "apps/engine/state/writing/json_text_object.h"

#include "apps/engine/state/writing/json_object_texts.h"
#include "core/audio/engine/reports/json_scalar_text.h"
#include "core/audio/engine/reports/spare_text_buffers.h"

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
        // An integral number below 2^53 reads the same as a double: written without the conversion.
        const double plain = value.toDouble();
        // Minus zero is kept out because the cast to qint64 would drop its sign. NaN and the
        // infinities fail the first test, so the cast only meets values in its range.
        if (std::fabs(plain) < 9007199254740992.0 && std::trunc(plain) == plain && !(plain == 0.0 && std::signbit(plain))) {
            appendJsonInteger(out, qint64(plain));
            return;
        }
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger())
            appendJsonInteger(out, number.toInteger());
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
        // Without a store, or for an object with too few members, the object is written in full;
        // its members are still walked with the store, so a large object inside a small one can be
        // reused.
        const bool keeps = texts != nullptr && JsonObjectTexts::worthKeeping(object);
        if (keeps && texts->appendKept(out, object))
            return;
        // The buffer may already hold the text around this object, so its own text is the part
        // from this offset on.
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
        // The view points into the output buffer, so it is valid only until that buffer grows
        // again; keep() copies it at once. Inner objects are kept before the one around them.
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

JsonTextObject::JsonTextObject()
{
    SpareTextBuffers<Member>::take(m_members, m_values);
}

JsonTextObject::~JsonTextObject()
{
    // This also runs for copies and moved-from objects, so give() may receive buffers that did not
    // come from take().
    SpareTextBuffers<Member>::give(m_members, m_values);
}

// Each insert writes its value between begin() and end(), and m_current names the member that
// end() closes. Inserting a = 1, b = 2 and a = 30 leaves 1230 in the buffer, with b at 1 to 2 and
// a at 2 to 4. The key search is linear, so the cost of an insert grows with the number of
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
    appendJsonInteger(m_values, value);
    end();
}

// A string literal given as the value would convert to bool and land here, so text has to be
// passed as a QString.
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

// The other object's text is copied as it stands now, and later inserts into it do not show here.
// It must not be this same object, whose buffer grows during the copy.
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

// The text goes in without quoting or a check, so it has to be one complete JSON value; an empty
// one would leave the key without a value.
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

void JsonTextObject::appendTo(QByteArray &out) const
{
    // A QJsonObject keeps its keys in the order of their UTF-16 code units. The order is put in
    // this thread's one list: a member's value is text already, so no other object is written
    // meanwhile.
    thread_local std::vector<const Member *> order;
    // The list outlives the call and still holds the pointers of the last one, which may be gone
    // by now.
    order.clear();
    // Two braces, then for each member two quotes, a colon and a comma besides key and value:
    // {"a":1} counts 2 + 1 + 4 + 1 = 8 for 7 bytes. Escapes and non-ASCII keys can need more, and
    // the buffer then grows as usual.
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
        // Only the ranges the members name are copied, which is what leaves replaced values out.
        out.append(m_values.constData() + order[index]->begin, order[index]->end - order[index]->begin);
    }
    out.append('}');
}

} // namespace zolv::engine
