#pragma once

#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace zolv::engine {

class SettingsStore;
class SettingsWriter;

// The result of one background scene store, shared between the main thread and the store task.
// The task writes ok and error, then sets finished with release ordering; the main thread reads
// finished with acquire ordering and only then the other two.
struct PluginSceneStore
{
    std::atomic<bool> finished{false};
    bool ok = false;
    QString error;

    bool isFinished() const { return finished.load(std::memory_order_acquire); }
};

// Key -> value (compact JSON text or the scene name), written in key order. Computed on the main
// thread before the task starts.
using SceneStoreValues = std::map<QString, QVariant>;

QString panelSceneKey(const QString &scene);
QString sceneDocumentKey(const QString &scene);
QString sceneSelectionsKey(const QString &scene);
QString sceneMigrationBackupKey(const QString &scene);
QString activeSceneKey();

// The body of the store task: through the settings' writer, keeps the scene's earlier panel-scene
// value once under the migration backup key, writes `values`, syncs and reports into `record`
// (finished last). Runs on a pool thread, which waits for the writer; touches nothing else.
void storePluginScene(PluginSceneStore &record, const SceneStoreValues &values, const QString &scene,
                      SettingsWriter &writer);

// What storePluginScene will write, taken into the settings store's image on the main thread: the
// store answers reads from its image, not from the file the task writes.
void noteSceneStoreInImage(SettingsStore &settings, const SceneStoreValues &values, const QString &scene);

// Starts storePluginScene on the global thread pool. `entered` (may be empty) runs on the pool
// thread before anything is written; tests hold the store open with it. Nobody waits for the task.
void launchPluginSceneStore(std::shared_ptr<PluginSceneStore> record, SceneStoreValues values, QString scene,
                            std::shared_ptr<SettingsWriter> writer, std::function<void()> entered);

} // namespace zolv::engine
