/*
 * Stores a scene's values through the settings writer on a pool thread, and mirrors the same
 * writes into the settings store's image for readers on the main thread. Both sides apply the same
 * backup rule, so a change to one has to be made in the other too. The outcome comes back through
 * a shared record.
 */
#include "apps/engine/state_save/plugin_scene_store.h"

#include "apps/engine/seams/settings_store.h"
#include "apps/engine/thread_handover/pooled_task.h"

#include <utility>

namespace zolv::engine {

namespace {

const QString kSyncFailed = QStringLiteral("场景保存失败，已捕获的状态保留在内存中");
const QString kTaskFailed = QStringLiteral("场景后台保存失败，未确认保存成功");

} // namespace

QString panelSceneKey(const QString &scene)
{
    return QStringLiteral("panelScenes/v4/") + scene;
}

QString sceneDocumentKey(const QString &scene)
{
    return QStringLiteral("panelScenes/v5/") + scene;
}

QString sceneSelectionsKey(const QString &scene)
{
    return QStringLiteral("panelScenes/applicationSelectionsV1/") + scene;
}

QString sceneMigrationBackupKey(const QString &scene)
{
    return QStringLiteral("panelScenes/migrationBackup/v4/") + scene;
}

QString activeSceneKey()
{
    return QStringLiteral("panelScenes/active");
}

void storePluginScene(PluginSceneStore &record, const SceneStoreValues &values, const QString &scene,
                      SettingsWriter &writer)
{
    // The result starts as a failure and turns good only after a sync without error.
    bool ok = false;
    QString error;
    writer.run([&](std::unique_ptr<QSettings> &handle) {
        try {
            // A handle that failed once keeps failing: this store goes through a fresh one.
            if (handle->status() != QSettings::NoError)
                handle = writer.openHandle();
            QSettings &settings = *handle;
            const QString sceneKey = panelSceneKey(scene);
            const QString backupKey = sceneMigrationBackupKey(scene);
            // The scene's earlier schema-4 form survives once, before its first overwrite.
            if (settings.contains(sceneKey) && !settings.contains(backupKey))
                settings.setValue(backupKey, settings.value(sceneKey));
            // The values may include the scene key itself, so the backup above has to be taken
            // first.
            for (const auto &[key, value] : values)
                settings.setValue(key, value);
            // setValue() alone does not show whether the file could be written; the status is read
            // after the sync for that reason.
            settings.sync();
            ok = settings.status() == QSettings::NoError;
            if (!ok)
                error = kSyncFailed;
        } catch (...) {
            // An exception ends as a failed result, so the record is still marked finished and a
            // poller does not wait forever.
            ok = false;
            error = kTaskFailed;
        }
    });
    record.ok = ok;
    record.error = error;
    record.finished.store(true, std::memory_order_release);
}

void noteSceneStoreInImage(SettingsStore &settings, const SceneStoreValues &values, const QString &scene)
{
    const bool fallbacks = settings.fallbacksEnabled();
    settings.setFallbacksEnabled(false);
    const QString sceneKey = panelSceneKey(scene);
    const QString backupKey = sceneMigrationBackupKey(scene);
    // This has to come before the loop below, which may replace the scene's old value in the
    // image.
    if (settings.contains(sceneKey) && !settings.contains(backupKey))
        settings.noteWrittenElsewhere(backupKey, settings.value(sceneKey));
    settings.setFallbacksEnabled(fallbacks);
    for (const auto &[key, value] : values)
        settings.noteWrittenElsewhere(key, value);
}

void launchPluginSceneStore(std::shared_ptr<PluginSceneStore> record, SceneStoreValues values, QString scene,
                            std::shared_ptr<SettingsWriter> writer, std::function<void()> entered)
{
    // The task owns all it uses, by value or by shared pointer, so it can outlive the caller.
    startPooledTask([record = std::move(record), values = std::move(values),
                                          scene = std::move(scene), writer = std::move(writer),
                                          entered = std::move(entered)] {
        // Calling an empty std::function would throw.
        if (entered)
            entered();
        storePluginScene(*record, values, scene, *writer);
    });
}

} // namespace zolv::engine
