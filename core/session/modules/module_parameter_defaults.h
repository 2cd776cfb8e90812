#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The default parameter object of every effect type id: the parameters of a new effect entry and
// the exact member set that the type's parameter validation demands. Plain functions; any thread.

namespace zolv::session {

// A new object for each call; an empty object for a type without parameters or an unknown one.
// Type ids are compared exactly, case included.
QJsonObject defaultModuleParameters(const QString &typeId);

// The member names of defaultModuleParameters(typeId), in the object's order. Kept once per
// process for the built-in and module type ids; any other id is computed on each call.
QStringList defaultModuleParameterKeys(const QString &typeId);

// The members of the five built-in dynamics types ("expander", "equalizer", "compressor",
// "deesser", "reverb") in their fixed order; empty for any other type.
QStringList dynamicsParameterKeys(const QString &typeId);

} // namespace zolv::session
