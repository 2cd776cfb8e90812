/*
 * Reads, applies and saves the panel part of a scene, its monitor and live targets, on the
 * Runtime's own state. Applying works on a copy of the mix settings, which is handed on only once
 * the whole scene was read without a refusal. Saving collects one batch of keys and sends it into
 * the routing save's guarded write when routing is set up, else straight to the store. The outcome
 * goes to a completion, and savePanelScenes wraps that path for callers that want a plain bool.
 */
#include "apps/engine/runtime/runtime.h"

#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/empty_input_chain_migration.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/storage/storage_failure_cause.h"

namespace zolv::engine {

namespace {

// The monitor and live names serve twice: as JSON keys of a scene and as the first part of
// settings paths such as live.voice.gain.
const QString kStoreMonitor = QStringLiteral("monitor");
const QString kStoreLive = QStringLiteral("live");
const QString kStoreSchema = QStringLiteral("schema");

} // namespace

bool Runtime::readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error) const
{
    // The qualified name is needed: inside the class the member of the same name hides the free
    // function.
    return zolv::engine::readPanelScene(*m_seams.settings, sceneName, m_mixState.settings, scene, error);
}

bool Runtime::applyPanelSceneJson(const QJsonObject &scene, QString &error)
{
    for (auto it = scene.begin(); it != scene.end(); ++it) {
        // Together with the presence test below this admits exactly three keys, so a misspelt
        // target is refused instead of being ignored.
        if (it.key() != kStoreSchema && it.key() != kStoreMonitor && it.key() != kStoreLive) {
            error = QStringLiteral("不支持的场景字段：") + it.key();
            return false;
        }
    }
    const QJsonValue schema = scene.value(kStoreSchema);
    // A missing key reads as Undefined and fails here too. The schema must be the number 4: 5 is
    // refused, and so is the text "4".
    if (!schema.isDouble() || schema.toDouble() != 4 || !scene.value(kStoreMonitor).isObject() || !scene.value(kStoreLive).isObject()) {
        error = QStringLiteral("场景需要版本 4 与监听/直播总线");
        return false;
    }
    // readSceneTargetSettings keeps what it wrote before a refusal, so it gets a copy; a bad live
    // target then leaves the current mix as it was, even though monitor was already read.
    session::MixSettings mix = m_mixState.settings;
    if (!readSceneTargetSettings(scene.value(kStoreMonitor).toObject(), kStoreMonitor, mix, error)
        || !readSceneTargetSettings(scene.value(kStoreLive).toObject(), kStoreLive, mix, error))
        return false;
    return applyPanelScene(mix, error);
}

bool Runtime::applyPanelSceneSettings(QString &error)
{
    session::MixSettings mix = m_mixState.settings;
    return readDocumentPanel(m_routing.sessionDocument, mix, error) && adoptDocumentPanel(mix, error);
}

bool Runtime::migrateEmptyInputEffectChains(QString &error)
{
    const auto write = [this](const SettingsBatch &values, QString &writeError) {
        return writeRoutingSettings(values, writeError);
    };
    return zolv::engine::migrateEmptyInputEffectChains(*m_seams.settings, m_routing.sceneName, m_routing.sessionDocument,
                                                       write, error);
}

QJsonObject Runtime::panelSceneJson() const
{
    return zolv::engine::panelSceneJson(m_mixState.settings);
}

bool Runtime::savePanelScenes(QString &error)
{
    bool stored = false;
    // The lambda writes to locals by reference and stored is read right after the call, so the
    // completion has to run before savePanelScenesThen returns.
    savePanelScenesThen(QString(), [&](bool written, const QString &failure) {
        stored = written;
        error = failure;
        return QJsonObject();
    });
    return stored;
}

QJsonObject Runtime::savePanelScenesThen(const QString &op, RoutingWriteCompletion then)
{
    // Both refusals come before the batch is built, so they leave the store untouched.
    if (!m_routing.bindingsUsable)
        return then(false, m_routing.bindingError);
    if (isSceneStoreRunning())
        return then(false, QStringLiteral("场景保存尚未完成"));
    SettingsStore &store = *m_seams.settings;
    const QString &scene = m_routing.sceneName;
    const QString panelKey = QStringLiteral("panelScenes/v4/") + scene;
    SettingsBatch sceneValues;
    // Without a loaded session only the panel values and the active scene name are saved, and the
    // scene's stored document and selections stay as they are.
    if (m_mixState.sessionLoaded) {
        // The backup keeps the first panel scene a save ever replaced.
        const QString backupKey = QStringLiteral("panelScenes/migrationBackup/v4/") + scene;
        // The old value is read here, before the batch replaces it. The first save over an
        // existing v4 scene copies it; later saves find the backup key and skip this.
        if (store.contains(panelKey) && !store.contains(backupKey))
            sceneValues.insert(backupKey, store.value(panelKey));
        sceneValues.insert(QStringLiteral("panelScenes/v5/") + scene, compactJsonText(m_routing.sessionDocument));
        sceneValues.insert(QStringLiteral("panelScenes/applicationSelectionsV1/") + scene,
                           compactJsonText(m_applicationSources.selections));
    }
    sceneValues.insert(panelKey, compactJsonText(panelSceneJson()));
    sceneValues.insert(QStringLiteral("panelScenes/active"), scene);
    // With routing set up, the scene keys go into the routing save's guarded write, so that a failed
    // save leaves scenes and routing as they were together.
    if (m_routing.routingInitialized)
        return writeRoutingSettingsThen(op, routingSaveBatch(scene, sceneValues), std::move(then));
    applySettingsBatch(store, sceneValues);
    // The lambda may run after this function has returned. It refers to the store object itself,
    // not to a local, so it works for as long as that store lives.
    const auto judged = [&store](const RoutingWriteCompletion &answer) {
        if (store.status() == QSettings::NoError)
            return answer(true, QString());
        return answer(false, QStringLiteral("场景保存失败，当前设置保留在内存中") + storageFailureCause(store.fileName()));
    };
    // An op that may not be held is synced and answered before the return.
    if (!mayHoldRoutingWrite(op)) {
        store.sync();
        return judged(then);
    }
    // The status from syncThen is dropped because judged asks the store itself, so the held and
    // the direct path answer alike.
    return holdRoutingWrite(
        op, [&store](GuardedWriteDone done) { store.syncThen([done](QSettings::Status) { done(true, QString()); }); },
        [judged, then = std::move(then)](bool, const QString &) { return judged(then); });
}

bool Runtime::saveApplicationSelections(QString &error)
{
    SettingsStore &store = *m_seams.settings;
    // This key is separate from the per-scene selections that savePanelScenesThen writes under
    // panelScenes/.
    store.setValue(QStringLiteral("devices/applicationSelectionsV1"), compactJsonText(m_applicationSources.selections));
    store.sync();
    if (store.status() != QSettings::NoError) {
        error = QStringLiteral("应用选择保存失败，当前选择保留在内存中");
        return false;
    }
    return true;
}

} // namespace zolv::engine
