#pragma once

#include "core/session/settings/voice_changer_settings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The parameter object of "voicechanger" effects: its defaults, its descriptors and the check
// that turns it into the kernel's settings record. Plain functions; any thread.

namespace zolv::session {

// The sixteen members at their defaults (numbers as JSON integers, the two flags as booleans).
QJsonObject voiceChangerDefaults();

// One descriptor per member: "default" and "type", and for numbers "min", "max", "unit" and
// "integer".
QJsonObject voiceChangerParameterDescriptors();

// Adds "min", "max", "unit" and "integer" to the descriptor of name.
void setParameterRange(QJsonObject &descriptors, const QString &name, double min, double max,
                       const QString &unit, bool integer);

// A finite JSON number within the descriptor's "min" and "max" (a missing bound reads as 0),
// whole when its "integer" is true.
bool matchesParameterDescriptor(const QJsonObject &descriptor, const QJsonValue &value);

// Checks a complete parameter object and fills settings. Refuses "变声参数必须完整、有限且在有效范围内"
// with settings untouched; on success a non-null error text becomes a null text.
bool voiceChangerSchema(const QJsonObject &parameters, VoiceChangerSettings &settings, QString &error);

} // namespace zolv::session
