#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>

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
