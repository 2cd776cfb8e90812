#pragma once

#include <QJsonObject>
#include <QString>

// New effect entries of a session document's effect chains, with their default parameters.
namespace zolv::session {

// {"id", "type", "enabled" (false only for "voicechanger"), "parameters" (the type's defaults)}.
// Never fails: a type without known defaults gets an empty parameter object.
QJsonObject makeEffectRecord(const QString &id, const QString &typeId);

// Default parameters of a built-in or module type: the default voice chain for "voice",
// {"gainDb": 0} for "gain", otherwise the module defaults (empty for unknown ids).
QJsonObject builtinEffectDefaults(const QString &typeId);

}  // namespace zolv::session
