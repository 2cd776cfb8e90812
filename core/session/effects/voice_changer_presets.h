#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The eleven factory presets of the voice changer ("voicechanger"), grouped by its two modes:
// category "ordinary" holds mode 0, category "fun" mode 1. Built anew on every call; any thread.
namespace zolv::session {

// The complete preset list in its fixed order.
QJsonArray voiceChangerPresets();

// Appends {id, name, originalName, category, parameters, provenance}; parameters are the voice
// changer defaults with values written over them (nothing is validated or removed).
void appendVoiceChangerPreset(QJsonArray &presets, const QString &id, const QString &name,
                              const QString &originalName, const QString &category, const QJsonObject &values,
                              const QJsonObject &provenance);

// base with every member of values inserted over it: present keys replaced, absent keys added.
QJsonObject withPresetValues(QJsonObject base, const QJsonObject &values);

}  // namespace zolv::session
