#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Factory presets of the built-in effect types: element 0 "默认参数" holds the type's defaults,
// then the type's own presets in a fixed order that the scene templates rely on. Each entry is
// {"name", "parameters"} with the complete parameter object. Built anew on every call; any thread.
namespace zolv::session {

// "voicechanger" gives the voice changer presets unchanged; an unknown type gives "默认参数" alone.
QJsonArray builtinEffectPresets(const QString &typeId);

// Appends {"name", "parameters"}: the type's module defaults with values written over them.
void appendFactoryPreset(QJsonArray &presets, const QString &typeId, const QString &name, const QJsonObject &values);

}  // namespace zolv::session
