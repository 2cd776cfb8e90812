/*
 * Matches device names against fixed tables of labels, model tokens and line names, in English and
 * Chinese. Loopback labels and model tokens are searched for anywhere in the name, while line
 * names must open it and may be followed by a number at most. The microphone rule builds on the
 * token and loopback checks, and both line-level rules share one prefix matcher after normalising
 * the name in their own way.
 */
#include "apps/engine/devices/classification/device_names.h"

#include <QChar>

namespace zolv::engine {
namespace {

struct NamePattern {
    const char16_t *text;
    Qt::CaseSensitivity caseSensitivity;
};

// These lists are constructed during static initialisation, so initialisers in other translation
// units must not read them through the accessors; the order between units is not fixed.
const QStringList kDesktopMixerModelTokens{QStringLiteral("AG03"), QStringLiteral("AG06"),
                                           QStringLiteral("AG01")};
// The interface pair whose microphone input an earlier version bound as a stereo pair; the sound
// server names it with "_" where the platform's id has "/".
const QStringList kDesktopMixerMonoMicrophoneTokens{QStringLiteral("AG06/AG03"), QStringLiteral("AG06_AG03")};

// Tested in order with "contains".
const NamePattern kLoopbackLabels[] = {
    {u"Stereo Mix", Qt::CaseInsensitive},
    {u"立体声混音", Qt::CaseSensitive},
    {u"What U Hear", Qt::CaseInsensitive},
    {u"Wave Out", Qt::CaseInsensitive},
    {u"Loopback", Qt::CaseInsensitive},
};

// Matched case-insensitively against the normalised input name; order matters only for which
// entry answers first.
const char16_t *const kInputLineNames[] = {
    u"Line", u"Line In", u"Line Input", u"Input", u"In", u"Analog", u"Analogue",
    u"Analog In", u"Analogue In", u"线路输入", u"线路",
};

// Matched case-sensitively against the lower-cased output name.
const char16_t *const kOutputLineNames[] = {
    u"line", u"line out", u"output", u"analog", u"analogue", u"speakers", u"headphones",
    u"headset", u"线路输出", u"线路", u"扬声器", u"耳机",
};

bool contains(const QString &name, const char16_t *text, Qt::CaseSensitivity cs)
{
    return name.contains(QStringView(text), cs);
}

QString textBeforeParenthesis(const QString &name)
{
    // A name that starts with "(" yields an empty text, which matches no line name.
    const qsizetype parenthesis = name.indexOf(QLatin1Char('('));
    return parenthesis < 0 ? name : name.left(parenthesis);
}

// Whether normalised starts with one of the names and the rest is empty or a number.
template <typename Names>
bool startsWithLineName(const QString &normalised, const Names &names, Qt::CaseSensitivity cs)
{
    for (const char16_t *entry : names) {
        const QStringView prefix(entry);
        if (!normalised.startsWith(prefix, cs))
            continue;
        // A failed remainder does not end the search. For "Line In 2" the entry "Line" leaves "In
        // 2", which is refused, and the later "Line In" leaves "2", which is accepted. "Lineage"
        // leaves "age" and matches nothing.
        const QString rest = normalised.mid(prefix.size()).trimmed();
        if (rest.isEmpty() || startsWithDecimalDigit(rest))
            return true;
    }
    return false;
}

} // namespace

const QStringList &desktopMixerMonoMicrophoneTokens()
{
    return kDesktopMixerMonoMicrophoneTokens;
}

const QStringList &desktopMixerModelTokens()
{
    return kDesktopMixerModelTokens;
}

bool containsDesktopMixerModelToken(const QString &name)
{
    for (const QString &token : kDesktopMixerModelTokens) {
        if (name.contains(token, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool isLoopbackDeviceName(const QString &name)
{
    for (const NamePattern &label : kLoopbackLabels) {
        if (contains(name, label.text, label.caseSensitivity))
            return true;
    }
    return false;
}

bool nameSuggestsRole(const QString &name, const QString &role)
{
    if (name.isEmpty())
        return false;
    if (role == QLatin1StringView("microphone")) {
        // The exclusions must come before the keywords: "Line (USB Mic)" holds both "USB" and
        // "Mic" but is refused here because it starts with "Line".
        if (containsDesktopMixerModelToken(name) || contains(name, u"线路", Qt::CaseSensitive)
            || name.startsWith(QLatin1StringView("Line"), Qt::CaseInsensitive)
            || isLoopbackDeviceName(name))
            return false;
        // "Mic" alone is too weak a hint and counts only together with "USB".
        return contains(name, u"麦克风", Qt::CaseSensitive)
            || contains(name, u"Microphone", Qt::CaseInsensitive)
            || contains(name, u"Headset", Qt::CaseInsensitive)
            || (contains(name, u"USB", Qt::CaseInsensitive) && contains(name, u"Mic", Qt::CaseInsensitive));
    }
    if (role == QLatin1StringView("headphones")) {
        return contains(name, u"耳机", Qt::CaseSensitive)
            || contains(name, u"Headphones", Qt::CaseInsensitive)
            || contains(name, u"Headset", Qt::CaseInsensitive);
    }
    return false;
}

bool isLineLevelInputName(const QString &name)
{
    QString normalised = textBeforeParenthesis(name);
    // Hyphens become spaces before the trim, so "Line-In" matches the entry "Line In" and a
    // trailing hyphen leaves nothing behind.
    normalised.replace(QLatin1Char('-'), QLatin1Char(' '));
    return startsWithLineName(normalised.trimmed(), kInputLineNames, Qt::CaseInsensitive);
}

bool isLineOutputName(const QString &name)
{
    // Lower-casing here is what allows the case-sensitive comparison with a lower-case table.
    // "Line Out 1/2 (X)" becomes "line out 1/2" and matches through "line out" with the rest
    // "1/2"; "Line-Out" keeps its hyphen and fails.
    const QString normalised = textBeforeParenthesis(name).trimmed().toLower();
    return startsWithLineName(normalised, kOutputLineNames, Qt::CaseSensitive);
}

bool startsWithDecimalDigit(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QChar first = text.front();
    if (first >= QLatin1Char('0') && first <= QLatin1Char('9'))
        return true;
    char32_t codePoint = first.unicode();
    // A character outside the Basic Multilingual Plane takes two UTF-16 units, which must be
    // joined before its category can be looked up. A lone surrogate keeps its own value, which is
    // no digit.
    if (first.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate())
        codePoint = QChar::surrogateToUcs4(first, text.at(1));
    return codePoint > 0x7f && QChar::category(codePoint) == QChar::Number_DecimalDigit;
}

} // namespace zolv::engine
