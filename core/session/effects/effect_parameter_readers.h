#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

// Checks that the effect parameter validation applies to whole parameter objects and to single
// values. Pure functions over caller-owned values; any thread.

namespace zolv::session {

// A hosted plug-in's state value: an inline string (checkPluginStateSize) or a reference record
// (checkPluginStateReference), whose verdict and message it returns. Any other JSON type refuses
// "插件状态必须是内联字符串或带版本的引用记录".
bool checkPluginStateValue(const QJsonValue &value, QString &error);

// The member is a JSON string of at most maxLength UTF-16 code units without U+0000 and, unless
// allowEmpty, not blank once trimmed.
bool isValidTextParameter(const QJsonObject &parameters, const QString &name, qsizetype maxLength,
                          bool allowEmpty);

// The readers write their target only when the value passes; they set no message.
// A finite JSON number within [minimum, maximum] that equals its floor.
bool readIntegerParameter(const QJsonValue &value, std::int32_t minimum, std::int32_t maximum,
                          std::int32_t &target);
// A finite JSON number within [minimum, maximum] (compared as double), stored as the nearest float.
bool readNumberParameter(const QJsonValue &value, double minimum, double maximum, float &target);
// A JSON boolean.
bool readBoolParameter(const QJsonValue &value, bool &target);

} // namespace zolv::session
