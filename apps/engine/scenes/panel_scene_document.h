#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

class SettingsStore;

// The panel scene document: {"schema": 4, "monitor", "live"}, each target the 22 members of its
// levels, mutes, ducking and "voice" chain. Reading is strict: a target must hold exactly the
// members a fresh target writes, so a stored scene either restores the whole voice chain or is
// refused. Plain functions; main thread (they read the settings store).

// The 22-member object of one target, its "voice" the chain's 65 members.
QJsonObject mixSettingsJson(const session::MixTargetSettings &target);

// {"schema": 4, "monitor", "live"} of the two panel targets of mix.
QJsonObject panelSceneJson(const session::MixSettings &mix);

// Reads a target object into the target of mix named targetName ("monitor" or "live"). The member
// sets must equal a fresh target's; then every member goes through its settings path, in ascending
// key order. The first refusal returns false with its text; what was read before it stays in mix,
// so callers read into a scratch copy.
bool readSceneTargetSettings(const QJsonObject &target, const QString &targetName, session::MixSettings &mix,
                             QString &error);

// The two panel targets that the session document implies (what it does not hold taken from
// settings) read into settings, a scratch copy: false with the reader's refusal.
bool readDocumentPanel(const QJsonObject &document, session::MixSettings &settings, QString &error);

// The stored panel scene of sceneName: the current key, else the first-generation one, converted.
// Both targets must read into a copy of current. True with scene left as it was when nothing is
// stored; writes nothing.
bool readPanelScene(const SettingsStore &store, const QString &sceneName, const session::MixSettings &current,
                    QJsonObject &scene, QString &error);

// The current form of a first-generation scene object (its member names and schema already
// checked): each target on the defaults, with what the first generation stored over them.
bool convertFirstGenerationScene(const QJsonObject &stored, QJsonObject &converted, QString &error);

} // namespace zolv::engine
