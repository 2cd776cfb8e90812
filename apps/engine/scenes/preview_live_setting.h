#pragma once

#include <QString>

namespace zolv::engine {

class SettingsStore;

inline const QString kPreviewLiveKey = QStringLiteral("devices/previewLiveV1");

// After a panel change: when it turned the preview-live switch, stores the switch as it now stands
// and syncs. The change stays applied whatever the store does; a store error gives false with
// "监听复制模式已应用，但保存失败". A change that left the switch alone writes nothing.
bool savePreviewLiveSetting(SettingsStore &store, bool changed, bool previewLive, QString &error);

} // namespace zolv::engine
