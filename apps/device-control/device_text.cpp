/*
 * Turns strings and numbers into output text and tests whether ids and package names have an
 * accepted shape. The shape tests keep no state and rest on ASCII-only character checks, so
 * letters and digits of other scripts fail them. Each one checks the length first, which keeps the
 * later indexing in range.
 */
#include "apps/device-control/device_text.h"

#include "apps/device-control/device_kind.h"

namespace zolv::devicecontrol {

namespace {

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isHexDigit(QChar c)
{
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

QChar asciiUpper(QChar c)
{
    return c >= u'a' && c <= u'z' ? QChar(c.unicode() - 32) : c;
}

bool isSegmentCharacter(QChar c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == u'&' || c == u'-' || c == u'_';
}

} // namespace

QString jsonQuote(const QString &text)
{
    static const char digits[] = "0123456789abcdef";
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += u'"';
    for (const QChar unit : text) {
        const char16_t value = unit.unicode();
        if (value == u'"' || value == u'\\') {
            quoted += u'\\';
            quoted += unit;
        } else if (value >= 0x20 && value <= 0x7E) {
            quoted += unit;
        } else {
            quoted += QStringLiteral("\\u");
            // Four hexadecimal digits, highest first: 0x00E9 is written with the digits 00e9. A
            // character beyond 16 bits is two units in a QString and so gives two escapes.
            for (int shift = 12; shift >= 0; shift -= 4)
                quoted += QLatin1Char(digits[(value >> shift) & 0xF]);
        }
    }
    quoted += u'"';
    return quoted;
}

QString signedDecimal(std::int32_t value)
{
    return QString::number(value);
}

QString unsignedDecimal(std::uint32_t value)
{
    return QString::number(value);
}

bool isExactManagedInstanceId(const QString &text, const DeviceKind &kind)
{
    const QString &prefix = kind.instanceIdPrefix;
    // The cable prefix has 19 characters, so for that kind only a text of 23 goes on.
    if (text.size() != prefix.size() + 4)
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        const QChar expected = prefix[i];
        const QChar given = text[i];
        if (isAsciiLetter(expected) ? asciiUpper(given) != expected : given != expected)
            return false;
    }
    for (qsizetype i = prefix.size(); i < text.size(); ++i)
        if (!isHexDigit(text[i]))
            return false;
    return true;
}

bool isRootInstanceId(const QString &text)
{
    // Eight is the shortest fit: five for the root part, then one character, a backslash and one
    // more.
    if (text.size() < 8 || text.size() > 199)
        return false;
    if (!text.startsWith(QStringLiteral("ROOT\\"), Qt::CaseInsensitive))
        return false;
    const QString rest = text.mid(5);
    const qsizetype separator = rest.indexOf(u'\\');
    if (separator <= 0 || separator == rest.size() - 1)
        return false;
    // Only the first separator is exempt, so a third segment fails on its backslash.
    for (qsizetype i = 0; i < rest.size(); ++i)
        if (i != separator && !isSegmentCharacter(rest[i]))
            return false;
    return true;
}

bool isPublishedOemInfName(const QString &name)
{
    // Three letters, one digit and a four-character extension make 8, so "oem.inf" with its 7
    // stops here and the loop below has a digit to test.
    if (name.size() < 8 || name.size() > 64)
        return false;
    if (!name.startsWith(QStringLiteral("oem"), Qt::CaseInsensitive) || !name.endsWith(QStringLiteral(".inf"), Qt::CaseInsensitive))
        return false;
    for (qsizetype i = 3; i < name.size() - 4; ++i)
        if (!isAsciiDigit(name[i]))
            return false;
    return true;
}

} // namespace zolv::devicecontrol
