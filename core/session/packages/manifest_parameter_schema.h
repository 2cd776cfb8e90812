#pragma once

#include <QJsonObject>
#include <QJsonValue>

// The check of one parameter schema object of an effect package manifest.
namespace zolv::session {

// True when the schema object is acceptable for the effect's default value defaults[key].
bool validateParameterSchema(const QJsonObject &schema, const QJsonValue &defaultValue);

// Every number inside value (through nested arrays, at most 16 levels) lies within the schema's
// "min" and "max" where these are given. depth is 0 for the default itself.
bool isDefaultWithinRange(const QJsonValue &value, const QJsonObject &schema, int depth);

}  // namespace zolv::session
