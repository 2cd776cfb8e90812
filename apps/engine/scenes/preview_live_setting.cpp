#include "apps/engine/scenes/preview_live_setting.h"

#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

bool savePreviewLiveSetting(SettingsStore &store, bool changed, bool previewLive, QString &error)
{
    if (!changed)
        return true;
    store.setValue(kPreviewLiveKey, previewLive);
    store.sync();
    if (store.status() == QSettings::NoError)
        return true;
    error = QStringLiteral("监听复制模式已应用，但保存失败");
    return false;
}

} // namespace zolv::engine
