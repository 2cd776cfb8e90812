#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// Reads one target of a panel scene ("monitor" or "live": its levels, switches and ducking, and its
// voice chain under "voice") into the mix settings by their settings paths. A refused value ends the
// read with its text in error; what was read before it stays written.
bool readSceneTargetSettings(const QJsonObject &target, const QString &targetName, session::MixSettings &mix,
                             QString &error);

} // namespace zolv::engine
