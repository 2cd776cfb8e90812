/*
 * Checks and reads the number and identifier forms used on the wire. Large identifiers stay
 * decimal text and are ordered by length and then by characters, while smaller numbers are read
 * from JSON doubles after range checks. The readers write their result only on success.
 */
#include "apps/desktop/backend/wire/wire_values.h"

#include "apps/desktop/backend/wire/plain_variant.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace zolv::desktop {

namespace {

constexpr char kMaxUnsigned64[] = "18446744073709551615";

} // namespace

bool isCanonicalDecimal(const QString &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    if (text.size() > 1 && text.front() == QLatin1Char('0'))
        return false;
    // Up to 19 digits always fit. At 20 digits both texts have equal length, so text order is
    // numeric order: 18446744073709551616 fails on its last digit.
    return text.size() < 20 || text <= QLatin1String(kMaxUnsigned64);
}

bool isCanonicalDecimal(const QJsonValue &value)
{
    return value.isString() && isCanonicalDecimal(value.toString());
}

int compareCanonicalDecimal(const QString &left, const QString &right)
{
    // Without leading zeros the longer text is the larger number: "9" comes before "10". Both
    // arguments must already be canonical.
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    return left.compare(right);
}

bool readUnsigned32(const QJsonValue &value, quint32 *result)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Checked before the cast, since converting a double outside the target's range is undefined.
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number > 4294967295.0)
        return false;
    *result = quint32(number);
    return true;
}

bool readUnsigned32(const QVariant &value, quint32 *result)
{
    // Through JSON, so that QML's numbers, strings and booleans are judged as the wire would see them.
    const QJsonValue json = QJsonValue::fromVariant(toPlainVariant(value));
    // A string such as "5" stays a JSON string and is refused, not converted.
    return readUnsigned32(json, result);
}

bool readWholeNumber(const QJsonValue &value, quint64 *result)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Zero is refused as well. Above this limit neighbouring whole numbers can share one double,
    // so the value sent could no longer be told.
    if (!std::isfinite(number) || number < 1 || number != std::floor(number) || number > double(kMaxWholeNumber))
        return false;
    *result = quint64(number);
    return true;
}

bool isEngineInstanceText(const QString &text)
{
    if (text.size() != 32)
        return false;
    // Upper-case A to F is refused, so each value has just one spelling.
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hex = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        if (!digit && !hex)
            return false;
    }
    return true;
}

} // namespace zolv::desktop
