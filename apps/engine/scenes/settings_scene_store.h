#pragma once

#include "apps/engine/seams/scenes_routing.h"

namespace zolv::engine {

// Panel scenes and application selections kept in the settings store, so that they survive a
// restart (routing persistence is the Runtime's, in bindings/). Panel changes go through the
// Runtime's steps that the attached state names.
class SettingsSceneStore : public ScenesRouting
{
public:
    void attach(const SceneState &state) override;
    bool readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error) override;
    bool applyPanelSceneJson(const QJsonObject &scene, QString &error) override;
    bool applyPanelSceneSettings(QString &error) override;
    bool migrateEmptyInputEffectChains(QString &error) override;
    bool savePanelScenes(QString &error) override;
    bool saveApplicationSelections(QString &error) override;

    QJsonObject panelSceneJson() const override;

protected:
    SceneState m_state;
};

} // namespace zolv::engine
