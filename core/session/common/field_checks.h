#pragma once

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

// Strict readers for session documents and edit requests. Every validator and edit operation
// checks JSON shape and values through these, so the user-facing messages stay the same
// everywhere. Nothing here coerces: a string "3", a boolean, null or a non-finite number is
// never a number, and nothing is clamped.
//
// A refusing check returns false and replaces the content of *error (when error is not null)
// with its message; a passing check leaves *error untouched. Pure functions, any thread.

namespace zolv::session {

// How every check of the document model refuses: replaces the content of error (when there is
// one) with message and returns false.
bool refuse(QString &error, const QString &message);
bool refuse(QString *error, const QString &message);

// Passes when every key of the object is in keys; with exact, the object must carry every
// listed key as well. Refuses "未知字段：<first unknown key in sorted order>" or "对象缺少必需字段".
bool checkObjectFields(const QJsonObject &object, const QStringList &keys, QString *error,
                       bool exact = false);

// A fixed list of member names in the order a JSON object keeps its keys (ascending, as keys()
// returns them), prepared once for readExactMembers. Immutable; any thread.
class OrderedMembers {
public:
    explicit OrderedMembers(const QStringList &names);

    const QStringList &names() const { return m_names; }
    // The names as the object's own key values, which compare without copying a key.
    const std::vector<QCborValue> &keys() const { return m_keys; }

private:
    QStringList m_names;
    std::vector<QCborValue> m_keys;
};

// The ordered form of the exact check, for readers that go on to read every member: passes when
// the object carries exactly the members' names, and then holds their values in that order in
// values. Sets no message.
bool readExactMembers(const QJsonObject &object, const OrderedMembers &members, QList<QJsonValue> &values);

// A finite JSON number within [min, max]; with integral, equal to its floor.
// Refuses "数值类型或范围无效".
bool checkNumberField(const QJsonValue &value, double min, double max, QString *error,
                      bool integral = false);

// A JSON string of at most maxLength UTF-16 code units without U+0000; unless allowEmpty, not
// blank once trimmed. Refuses "文字字段无效或过长".
bool checkTextField(const QJsonValue &value, qsizetype maxLength, QString *error,
                    bool allowEmpty = false);

// A JSON boolean (0 and 1 are not). Refuses "开关必须为布尔值".
bool checkBoolField(const QJsonValue &value, QString *error);

// A string of 1 to 96 ASCII letters, digits, "-" or "_" that is not yet in identifiers; on
// success it is added to identifiers.
bool checkIdentifier(const QJsonValue &value, QSet<QString> &identifiers, QString *error);

// Null means silence (gain 0); otherwise a number of dB from -120 to maximumDb. On success
// writes the linear gain; on refusal gain keeps its value.
bool gainDbToLinear(const QJsonValue &value, float &gain, QString *error, double maximumDb);

// Whether the value is a JSON array of minimum to maximum elements. Sets no message: the caller
// words its own.
bool isArrayOfSize(const QJsonValue &value, qsizetype minimum, qsizetype maximum);

// Which letters a hexadecimal text may use besides the digits 0-9.
enum class HexLetters { Any, Upper, Lower };

// Whether the value is a JSON string of exactly length hexadecimal digits with letters of the
// given case. Sets no message.
bool isHexText(const QJsonValue &value, qsizetype length, HexLetters letters);

// "source", "channel", "send", "mix" -> the document's collection key; empty for anything else.
QString collectionForObject(const QString &objectKind);

// Index of the first element whose "id" string equals id; -1 when none. An element that is
// not an object or has no string "id" counts as having the empty id.
int indexOfId(const QJsonArray &array, const QString &id);

// Whether the channel with id channelId lists sourceId in its "sourceIds".
bool channelListsSource(const QJsonArray &channels, const QString &sourceId,
                        const QString &channelId);

} // namespace zolv::session
