#pragma once

#include "apps/engine/bindings/routing_settings_write.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::engine {

class SettingsStore;

inline const QString kEmptyInputChainsCompleteKey = QStringLiteral("effects/emptyInputChainsV1/complete");
inline const QString kEmptyInputChainsBackupPrefix = QStringLiteral("effects/emptyInputChainsV1/backups/");

// The one-time start-up step that empties the effect chain of every channel in every stored scene.
// Each scene that changes keeps its old text under a backup key; the rewritten scenes, their
// backups and the completion marker go out in one guarded write, so a failed run writes nothing
// and the next start tries again. For the active scene the document in memory is what gets
// emptied, and it is replaced only after the write. Main thread.
bool migrateEmptyInputEffectChains(const SettingsStore &store, const QString &activeScene, QJsonObject &sessionDocument,
                                   const std::function<bool(const SettingsBatch &, QString &)> &writeRoutingSettings,
                                   QString &error);

} // namespace zolv::engine
