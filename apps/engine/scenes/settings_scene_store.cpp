/*
 * Does the panel scene work on state that belongs to someone else: attach hands over pointers to
 * the settings, mix, document and scene name, together with the functions that carry out changes.
 * It has to come before any other call, since most of these are used without a null check. Changes
 * are prepared on a copy of the mix and take effect only through the attached functions. Saving
 * builds one batch and gives it to the routing save or writes and syncs it directly.
 */
#include "apps/engine/scenes/settings_scene_store.h"

#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/scenes/empty_input_chain_migration.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/storage/storage_failure_cause.h"

#include <QJsonDocument>

namespace zolv::engine {

namespace {

const QString kStoreMonitor = QStringLiteral("monitor");
const QString kStoreLive = QStringLiteral("live");
const QString kStoreSchema = QStringLiteral("schema");

} // namespace

void SettingsSceneStore::attach(const SceneState &state)
{
    // Copies the pointers, not what they point to, so later calls see the current mix and
    // document; the pointed-to objects must outlive their use here.
    m_state = state;
}

bool SettingsSceneStore::readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error)
{
    return zolv::engine::readPanelScene(*m_state.settings, sceneName, *m_state.mix, scene, error);
}

bool SettingsSceneStore::applyPanelSceneJson(const QJsonObject &scene, QString &error)
{
    for (auto it = scene.begin(); it != scene.end(); ++it) {
        // An unknown key refuses the whole scene before anything is read from it.
        if (it.key() != kStoreSchema && it.key() != kStoreMonitor && it.key() != kStoreLive) {
            error = QStringLiteral("不支持的场景字段：") + it.key();
            return false;
        }
    }
    const QJsonValue schema = scene.value(kStoreSchema);
    // Both targets are required and must be objects; an absent one reads as Undefined and is
    // refused with the same text as a wrong version.
    if (!schema.isDouble() || schema.toDouble() != 4 || !scene.value(kStoreMonitor).isObject() || !scene.value(kStoreLive).isObject()) {
        error = QStringLiteral("场景需要版本 4 与监听/直播总线");
        return false;
    }
    // The two reads fill this copy in turn, monitor first. If either is refused the copy is
    // dropped and applyPanelScene is not called, so a half-read scene cannot reach the mix.
    session::MixSettings mix = *m_state.mix;
    if (!readSceneTargetSettings(scene.value(kStoreMonitor).toObject(), kStoreMonitor, mix, error)
        || !readSceneTargetSettings(scene.value(kStoreLive).toObject(), kStoreLive, mix, error))
        return false;
    return m_state.applyPanelScene(mix, error);
}

bool SettingsSceneStore::applyPanelSceneSettings(QString &error)
{
    session::MixSettings mix = *m_state.mix;
    // The document is adopted only after it was read in full, because && skips the second step on
    // failure.
    return readDocumentPanel(*m_state.document, mix, error) && m_state.adoptDocumentPanel(mix, error);
}

bool SettingsSceneStore::migrateEmptyInputEffectChains(QString &error)
{
    // The migration writes through the attached routing function, not through the store directly.
    return zolv::engine::migrateEmptyInputEffectChains(*m_state.settings, *m_state.sceneName, *m_state.document,
                                                       m_state.writeRoutingSettings, error);
}

QJsonObject SettingsSceneStore::panelSceneJson() const
{
    return zolv::engine::panelSceneJson(*m_state.mix);
}

bool SettingsSceneStore::savePanelScenes(QString &error)
{
    // Routing state is optional: with a null pointer there is no binding gate, and the save goes
    // on to the direct write.
    if (m_state.routing && !m_state.routing->bindingsUsable) {
        error = m_state.routing->bindingError;
        return false;
    }
    // An unset function counts as no scene save in progress.
    if (m_state.sceneStoreRunning && m_state.sceneStoreRunning()) {
        error = QStringLiteral("场景保存尚未完成");
        return false;
    }
    SettingsStore &store = *m_state.settings;
    const QString &scene = *m_state.sceneName;
    const QString panelKey = QStringLiteral("panelScenes/v4/") + scene;
    SettingsBatch sceneValues;
    // A null flag counts as not committed; then only the panel values and the active scene name
    // are saved.
    if (m_state.sessionCommitted && *m_state.sessionCommitted) {
        // The backup keeps the first panel scene a save ever replaced.
        const QString backupKey = QStringLiteral("panelScenes/migrationBackup/v4/") + scene;
        // Taken before the batch overwrites panelKey. Once a backup exists it is kept, so a second
        // save cannot replace the first scene with a newer one.
        if (store.contains(panelKey) && !store.contains(backupKey))
            sceneValues.insert(backupKey, store.value(panelKey));
        sceneValues.insert(QStringLiteral("panelScenes/v5/") + scene, compactJsonText(*m_state.document));
        sceneValues.insert(QStringLiteral("panelScenes/applicationSelectionsV1/") + scene,
                           compactJsonText(*m_state.applicationSelections));
    }
    sceneValues.insert(panelKey, compactJsonText(panelSceneJson()));
    sceneValues.insert(QStringLiteral("panelScenes/active"), scene);
    // With routing set up, the scene keys go into the routing save's guarded write, so that a failed
    // save leaves scenes and routing as they were together.
    if (m_state.routing && m_state.routing->routingInitialized && m_state.persistRoutingSettings)
        return m_state.persistRoutingSettings(scene, sceneValues, error);
    applySettingsBatch(store, sceneValues);
    // The status is read after the sync, so that it covers the attempt to write the batch out.
    store.sync();
    if (store.status() != QSettings::NoError) {
        error = QStringLiteral("场景保存失败，当前设置保留在内存中") + storageFailureCause(store.fileName());
        return false;
    }
    return true;
}

bool SettingsSceneStore::saveApplicationSelections(QString &error)
{
    SettingsStore &store = *m_state.settings;
    // Stores the selections under one key for all scenes, apart from the copy that savePanelScenes
    // keeps for each scene.
    store.setValue(QStringLiteral("devices/applicationSelectionsV1"), compactJsonText(*m_state.applicationSelections));
    store.sync();
    if (store.status() != QSettings::NoError) {
        error = QStringLiteral("应用选择保存失败，当前选择保留在内存中");
        return false;
    }
    return true;
}

} // namespace zolv::engine
