#include "apps/engine/state/json_text_object.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

QByteArray jsonNumberText(double value)
{
    // A QJsonValue holds an integral number that fits 64 bits as an integer, and so does the writer.
    const QCborValue number = QCborValue::fromJsonValue(QJsonValue(value));
    if (number.isInteger())
        return QByteArray::number(number.toInteger());
    return std::isfinite(value) ? QByteArray::number(value, 'g', QLocale::FloatingPointShortest)
                                : QByteArrayLiteral("null");
}

QByteArray jsonStringText(const QString &value)
{
    // Plain printable ASCII goes out as it is; anything the writer escapes or encodes is left to it.
    const bool plain = std::all_of(value.begin(), value.end(), [](QChar c) {
        const char16_t unit = c.unicode();
        return unit >= 0x20 && unit < 0x7f && unit != u'"' && unit != u'\\';
    });
    if (!plain)
        return jsonValueText(value);
    QByteArray text;
    text.reserve(value.size() + 2);
    text.append('"');
    for (const QChar c : value)
        text.append(char(c.unicode()));
    text.append('"');
    return text;
}

QByteArray jsonValueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QByteArrayLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QJsonValue::Double: {
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger())
            return QByteArray::number(number.toInteger());
        return std::isfinite(number.toDouble()) ? QByteArray::number(number.toDouble(), 'g', QLocale::FloatingPointShortest)
                                                : QByteArrayLiteral("null");
    }
    case QJsonValue::Object:
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array:
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::String:
        break;
    }
    // A lone value is written as the one element of an array, without the brackets.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

QByteArray jsonPairText(double left, double right)
{
    return '[' + jsonNumberText(left) + ',' + jsonNumberText(right) + ']';
}

void JsonTextObject::insertText(const QString &key, QByteArray text)
{
    for (auto &member : m_members) {
        if (member.first == key) {
            member.second = std::move(text);
            return;
        }
    }
    m_members.emplace_back(key, std::move(text));
}

QByteArray JsonTextObject::text() const
{
    // A QJsonObject keeps its keys in the order of their UTF-16 code units.
    std::vector<const std::pair<QString, QByteArray> *> order;
    order.reserve(m_members.size());
    qsizetype size = 2;
    for (const auto &member : m_members) {
        order.push_back(&member);
        size += member.first.size() + 4 + member.second.size();
    }
    std::sort(order.begin(), order.end(), [](const auto *left, const auto *right) { return left->first < right->first; });
    QByteArray text;
    text.reserve(size);
    text.append('{');
    for (std::size_t index = 0; index < order.size(); ++index) {
        if (index > 0)
            text.append(',');
        text.append(jsonStringText(order[index]->first));
        text.append(':');
        text.append(order[index]->second);
    }
    text.append('}');
    return text;
}

} // namespace zolv::engine
