#pragma once

#include <QJsonObject>
#include <QString>

// Parameter descriptors of the built-in effect types for their catalog entries: the module
// defaults of the type with ranges and units from one fixed table. Any thread; no state.
namespace zolv::session {

// key -> {"min", "max", "unit" (where the table has a row), "default", "type", "length" (arrays)}.
// "voicechanger" gives the voice changer's own descriptors.
QJsonObject effectParameterDescriptions(const QString &typeId);

// Inserts key -> {"min", "max", "unit"}, replacing an earlier row of that key.
void addParameterRange(QJsonObject &ranges, const QString &key, double min, double max, const QString &unit);

}  // namespace zolv::session
