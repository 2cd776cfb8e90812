#pragma once

#include "apps/engine/seams/scenes_routing.h"

namespace zolv::engine {

// Scene and routing persistence kept in the settings store under its documented keys, so that panel
// scenes, bindings and selections survive a restart. It stands in until the scene subsystem lands:
// no workspace import is ever staged, and start routing needs no preparation.
class SettingsSceneStore : public ScenesRouting
{
public:
    void attach(const SceneState &state) override;
    bool readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error) override;
    bool applyPanelSceneJson(const QJsonObject &scene, QString &error) override;
    bool applyPanelSceneSettings(QString &error) override;
    bool applyOutputBindings(const QJsonArray &bindings, const QJsonObject *preview, QString &error) override;
    bool restoreInputBindings(const QString &sceneName, bool construction, RestoredInputs &restored, QString &error) override;
    bool migrateEmptyInputEffectChains(QString &error) override;
    bool savePanelScenes(QString &error) override;
    bool persistRoutingSettings(const QString &sceneName, QString &error) override;
    bool saveApplicationSelections(QString &error) override;
    bool isWorkspaceImportStaged() const override;
    void cancelWorkspaceImport(const QString &reason) override;
    QJsonObject prepareStartRouting(const QJsonObject &args) override;

    // The panel scene of the current mix settings: {"schema": 4, "monitor", "live"}.
    QJsonObject panelSceneJson() const;

protected:
    SceneState m_state;
};

} // namespace zolv::engine
