#include "core/audio/engine/reports/json_scalar_text.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

// 2^53: from here on not every integer is a double.
constexpr double kExactIntegerLimit = 9007199254740992.0;

} // namespace

void appendJsonInteger(QByteArray &out, qint64 value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

void appendJsonNumber(QByteArray &out, double value)
{
    // The common case first, without the general conversion: integral below 2^53, not a negative
    // zero, which a QJsonValue holds as an integer.
    if (std::fabs(value) < kExactIntegerLimit && std::trunc(value) == value && !(value == 0.0 && std::signbit(value))) {
        appendJsonInteger(out, qint64(value));
        return;
    }
    // A QJsonValue holds an integral number that fits 64 bits as an integer, and so does the writer.
    const QCborValue number = QCborValue::fromJsonValue(QJsonValue(value));
    if (number.isInteger()) {
        appendJsonInteger(out, number.toInteger());
        return;
    }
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
    char *cursor = out.data() + start;
    *cursor++ = '"';
    const auto *units = reinterpret_cast<const char16_t *>(value.constData());
    char16_t escaped = 0;
    for (qsizetype index = 0; index < length; ++index) {
        const char16_t unit = units[index];
        // Not zero for a control character, DEL and above, a quote or a backslash.
        escaped |= char16_t(char16_t(unit - 0x20) >= 0x5f) | char16_t(unit == u'"') | char16_t(unit == u'\\');
        cursor[index] = char(unit);
    }
    cursor[length] = '"';
    if (!escaped)
        return;
    out.resize(start);
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(text.constData() + 1, text.size() - 2);
}

} // namespace zolv::engine
