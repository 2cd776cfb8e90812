#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The stored JSON form of one mix target (the headphone monitor or the stream): 22 members with
// the four source levels and mutes, master level and mute, ducking and the "voice" chain. Panel
// scenes of schema 4 hold two of them. Plain functions; any thread.

namespace zolv::session {

// Reads a complete target object with no unknown member and every value in range. A refusal
// replaces error and may leave target partly written, so callers discard it.
bool parseTargetSettings(const QJsonValue &value, MixTargetSettings &target, QString &error);

// Writes the 22 members: numbers as the stored floats widened to double, "duckDetector" as an
// integer, "voice" as the voice chain's JSON form.
QJsonObject targetSettingsJson(const MixTargetSettings &target);

} // namespace zolv::session
