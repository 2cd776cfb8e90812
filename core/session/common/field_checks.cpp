/*
 * Checks the shape and values of JSON from session documents and turns a failed check into one
 * false result, with a fixed message where the check takes an error pointer. Messages pass through
 * refuse, so a null pointer drops the text but keeps the verdict. Field-name checks try a cheap
 * confirmation first and build a set only when that fails. Identifier checks share state through
 * the caller's set, so uniqueness spans the calls made with the same set. The lookups at the end
 * report a miss through their return value and set no message.
 */
#include "core/session/common/field_checks.h"

#include "core/session/document/session_limits.h"

#include <QCborMap>

#include <cmath>

namespace zolv::session {

namespace {

// The messages ending in a colon are completed with the offending key or identifier; the others
// are used as they stand.
const QString kUnknownFieldMessage = QStringLiteral("未知字段：");
const QString kMissingFieldMessage = QStringLiteral("对象缺少必需字段");
const QString kNumberMessage = QStringLiteral("数值类型或范围无效");
const QString kTextMessage = QStringLiteral("文字字段无效或过长");
const QString kBoolMessage = QStringLiteral("开关必须为布尔值");
const QString kIdentifierTypeMessage = QStringLiteral("标识必须为字符串");
const QString kIdentifierLengthMessage = QStringLiteral("标识长度无效");
const QString kIdentifierCharacterMessage =
    QStringLiteral("标识只能使用 ASCII 字母、数字、横线与下划线");
const QString kDuplicateIdentifierMessage = QStringLiteral("重复标识：");

bool isIdentifierCharacter(QChar character)
{
    const char16_t unit = character.unicode();
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z')
           || (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'_';
}

// Digits pass whatever the letter case asked for. The test sees one character at a time, so "aB"
// passes as Any but fails as Upper on the first letter and as Lower on the second.
bool isHexDigit(QChar character, HexLetters letters)
{
    const char16_t unit = character.unicode();
    if (unit >= u'0' && unit <= u'9')
        return true;
    const bool upper = unit >= u'A' && unit <= u'F';
    const bool lower = unit >= u'a' && unit <= u'f';
    switch (letters) {
    case HexLetters::Upper:
        return upper;
    case HexLetters::Lower:
        return lower;
    case HexLetters::Any:
        break;
    }
    return upper || lower;
}

// Strict comparison also rules out duplicates, so a list that passes needs no separate
// distinctness test. Empty and one-name lists pass.
bool isStrictlyAscending(const QStringList &keys)
{
    for (qsizetype i = 1; i < keys.size(); ++i) {
        if (!(keys.at(i - 1) < keys.at(i)))
            return false;
    }
    return true;
}

// Whether no name of a short list is listed twice.
bool listsDistinctNames(const QStringList &keys)
{
    for (qsizetype i = 1; i < keys.size(); ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            if (keys.at(i) == keys.at(j))
                return false;
        }
    }
    return true;
}

// Passing objects are the common case, so they are confirmed without building a set: an
// ascending list is walked beside the object's own ascending keys, a short one is counted by
// lookups. False means "not confirmed"; the full check then decides and words the message.
bool confirmObjectFields(const QJsonObject &object, const QStringList &keys, bool exact)
{
    constexpr qsizetype kShortList = 16;
    if (isStrictlyAscending(keys)) {
        qsizetype listed = 0;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            // Without exact, listed names the object lacks are skipped: for names a, b, c and an
            // object with a and c, b is stepped over and c matches. With exact nothing is skipped,
            // so c meets b and the walk gives up.
            const QString key = it.key();
            while (!exact && listed < keys.size() && keys.at(listed) < key)
                ++listed;
            if (listed == keys.size() || keys.at(listed) != key)
                return false;
            ++listed;
        }
        return !exact || listed == keys.size();
    }
    // The length is tested first, which keeps the pairwise comparison to at most 120 pairs.
    // Distinctness matters because the count below would take a repeated name twice: names b, a, a
    // against an object with a and x would count 2, equal to the object's size, and let x through.
    if (keys.size() > kShortList || !listsDistinctNames(keys))
        return false;
    qsizetype carried = 0;
    for (const QString &key : keys)
        carried += object.contains(key) ? 1 : 0;
    return carried == object.size() && (!exact || carried == keys.size());
}

} // namespace

bool refuse(QString &error, const QString &message)
{
    error = message;
    return false;
}

bool refuse(QString *error, const QString &message)
{
    // Callers may pass null when they want only the verdict; the result is false either way.
    return error ? refuse(*error, message) : false;
}

bool checkObjectFields(const QJsonObject &object, const QStringList &keys, QString *error,
                       bool exact)
{
    if (confirmObjectFields(object, keys, exact))
        return true;
    const QSet<QString> allowed(keys.cbegin(), keys.cend());
    // The object iterates its keys in sorted order, so the first unknown key reported is the
    // one that sorts first.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!allowed.contains(it.key()))
            return refuse(error, kUnknownFieldMessage + it.key());
    }
    // No unknown key is left here, so equal sizes mean equal sets of names. The size comes from
    // the set, not the list, so a name listed twice counts once.
    if (exact && object.size() != allowed.size())
        return refuse(error, kMissingFieldMessage);
    return true;
}

OrderedMembers::OrderedMembers(const QStringList &names)
    : m_names(names)
{
    // The keys keep the order of the names, which is not checked here. Names out of order would
    // make readExactMembers turn down an object that carries exactly those members.
    for (const QString &name : names)
        m_keys.emplace_back(name);
}

bool readExactMembers(const QJsonObject &object, const OrderedMembers &members, QList<QJsonValue> &values)
{
    values.clear();
    const std::vector<QCborValue> &keys = members.keys();
    // Equal sizes keep the key index below in range, and mean that a missing name must show up as
    // a mismatch.
    if (object.size() != qsizetype(keys.size()))
        return false;
    values.reserve(object.size());
    // The same container seen as CBOR gives each key without a copy; the object gives the values.
    const QCborMap map = QCborMap::fromJsonObject(object);
    auto key = map.cbegin();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it, ++key) {
        // The number of values gathered so far is also the index of the next expected key. A
        // mismatch part way leaves the earlier values in the list, so callers may use it only
        // after true.
        if (key.key() != keys[std::size_t(values.size())])
            return false;
        values.append(it.value());
    }
    return true;
}

bool checkNumberField(const QJsonValue &value, double min, double max, QString *error,
                      bool integral)
{
    if (!value.isDouble())
        return refuse(error, kNumberMessage);
    const double number = value.toDouble();
    // The negated comparisons also refuse when a bound is NaN. Both bounds are themselves
    // accepted.
    if (!std::isfinite(number) || !(number >= min) || !(number <= max))
        return refuse(error, kNumberMessage);
    // The test is on the value, not on how it was written: 3.0 passes as integral, while -2.5 has
    // the floor -3 and is refused.
    if (integral && number != std::floor(number))
        return refuse(error, kNumberMessage);
    return true;
}

bool checkTextField(const QJsonValue &value, qsizetype maxLength, QString *error, bool allowEmpty)
{
    if (!value.isString())
        return refuse(error, kTextMessage);
    const QString text = value.toString();
    // The length counts the text as given, surrounding spaces included; trimming serves only the
    // blank test below.
    if (text.size() > maxLength || text.contains(QChar(u'\0')))
        return refuse(error, kTextMessage);
    if (!allowEmpty && text.trimmed().isEmpty())
        return refuse(error, kTextMessage);
    return true;
}

bool checkBoolField(const QJsonValue &value, QString *error)
{
    if (!value.isBool())
        return refuse(error, kBoolMessage);
    return true;
}

bool checkIdentifier(const QJsonValue &value, QSet<QString> &identifiers, QString *error)
{
    if (!value.isString())
        return refuse(error, kIdentifierTypeMessage);
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > kIdentifierMaxLength)
        return refuse(error, kIdentifierLengthMessage);
    for (const QChar character : text) {
        if (!isIdentifierCharacter(character))
            return refuse(error, kIdentifierCharacterMessage);
    }
    // One lookup: inserting a text the set holds leaves the set as it was.
    const qsizetype before = identifiers.size();
    // Reached only after the type, length and character checks, so a refused text never enters the
    // set. Comparison is case-sensitive: "Mic" and "mic" can both be added.
    identifiers.insert(text);
    if (identifiers.size() == before)
        return refuse(error, kDuplicateIdentifierMessage + text);
    return true;
}

bool gainDbToLinear(const QJsonValue &value, float &gain, QString *error, double maximumDb)
{
    // Null has to be handled before the number check, which would refuse it. No finite level in dB
    // gives a gain of exactly 0, so silence needs its own value.
    if (value.isNull()) {
        gain = 0.0f;
        return true;
    }
    if (!checkNumberField(value, kMinimumLevelDb, maximumDb, error, false))
        return false;
    // Amplitude rule, computed in double and narrowed at the end: -20 dB gives 0.1, 0 dB gives 1.
    gain = static_cast<float>(std::pow(10.0, value.toDouble() / 20.0));
    return true;
}

bool isArrayOfSize(const QJsonValue &value, qsizetype minimum, qsizetype maximum)
{
    if (!value.isArray())
        return false;
    const qsizetype size = value.toArray().size();
    return size >= minimum && size <= maximum;
}

bool isHexText(const QJsonValue &value, qsizetype length, HexLetters letters)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.size() != length)
        return false;
    for (const QChar character : text) {
        if (!isHexDigit(character, letters))
            return false;
    }
    return true;
}

QString collectionForObject(const QString &objectKind)
{
    if (objectKind == u"source")
        return QStringLiteral("sources");
    if (objectKind == u"channel")
        return QStringLiteral("channels");
    if (objectKind == u"send")
        return QStringLiteral("sends");
    if (objectKind == u"mix")
        return QStringLiteral("mixes");
    return QString();
}

int indexOfId(const QJsonArray &array, const QString &id)
{
    // With duplicate ids the first element wins, and channelListsSource then looks at that channel
    // alone.
    for (qsizetype index = 0; index < array.size(); ++index) {
        const QJsonValue element = array.at(index);
        // toObject() of a non-object is empty and toString() of a non-string is empty text.
        if (element.toObject().value(QLatin1StringView("id")).toString() == id)
            return static_cast<int>(index);
    }
    return -1;
}

bool channelListsSource(const QJsonArray &channels, const QString &sourceId,
                        const QString &channelId)
{
    const int channelIndex = indexOfId(channels, channelId);
    if (channelIndex < 0)
        return false;
    const QJsonArray sourceIds =
        channels.at(channelIndex).toObject().value(QLatin1StringView("sourceIds")).toArray();
    for (const QJsonValue &listed : sourceIds) {
        // The string test keeps a non-string entry, which toString() reads as empty text, from
        // matching an empty sourceId.
        if (listed.isString() && listed.toString() == sourceId)
            return true;
    }
    return false;
}

} // namespace zolv::session
