#include "core/session/packages/manifest_value_rules.h"

#include "core/session/document/session_limits.h"
#include "core/session/packages/effect_package_limits.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace zolv::session {

namespace {

const QRegularExpression &identifierPattern()
{
    // Compiled once; function-local statics are initialised thread-safely. The length is
    // checked before the pattern.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]*")));
    return pattern;
}

bool holdsNul(const QString &text)
{
    return text.contains(QChar(u'\0'));
}

}  // namespace

bool isManifestIdentifier(const QString &text)
{
    if (text.isEmpty() || text.size() > kIdentifierMaxLength)
        return false;
    return identifierPattern().match(text).hasMatch();
}

bool isManifestIdentifier(const QJsonValue &value)
{
    return value.isString() && isManifestIdentifier(value.toString());
}

bool isPackageRelativePath(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString path = value.toString();
    if (path.size() > effect_package_limits::kMaxRelativePathLength || holdsNul(path))
        return false;
    if (path.isEmpty())
        return true;
    if (path.startsWith(u'/') || path.contains(u'\\') || path.contains(u':'))
        return false;
    const QStringList segments = path.split(u'/', Qt::KeepEmptyParts);
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    }
    return true;
}

bool jsonValuesEqual(const QJsonValue &left, const QJsonValue &right)
{
    // QJsonValue's own comparison tells integer from double inside arrays, so compare by hand.
    if (left.type() != right.type())
        return false;
    switch (left.type()) {
    case QJsonValue::Double:
        return left.toDouble() == right.toDouble();
    case QJsonValue::Array: {
        const QJsonArray a = left.toArray();
        const QJsonArray b = right.toArray();
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (!jsonValuesEqual(a.at(i), b.at(i)))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject a = left.toObject();
        const QJsonObject b = right.toObject();
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.constFind(it.key());
            if (other == b.constEnd() || !jsonValuesEqual(it.value(), other.value()))
                return false;
        }
        return true;
    }
    case QJsonValue::String:
        return left.toString() == right.toString();
    case QJsonValue::Bool:
        return left.toBool() == right.toBool();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    }
    return false;
}

}  // namespace zolv::session
