#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace zolv::engine {

class SettingsStore;
struct AudioRoutingState;

// The Runtime's state that scene and routing persistence reads and writes. Every pointer outlives the
// persistence object; all of it lives on the main thread.
struct SceneState
{
    SettingsStore *settings = nullptr;
    session::MixSettings *mix = nullptr;
    QJsonObject *document = nullptr;
    const QString *sceneName = nullptr;
    QJsonObject *applicationSelections = nullptr;
    QJsonArray *outputBindings = nullptr;
    QJsonObject *previewOutput = nullptr;
    // The bindings, their usability and the device choices a routing save writes.
    AudioRoutingState *routing = nullptr;
    const QString *previewMix = nullptr;
};

// Scenes, routing persistence and the workspace import. Main thread only.
class ScenesRouting
{
public:
    virtual ~ScenesRouting() = default;
    virtual void attach(const SceneState &state) = 0;

    // The saved panel scene of the scene name (v4, else v1); true when read, the object empty when none.
    virtual bool readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error) = 0;
    // Applies the monitor and live targets of a panel scene to the mix settings.
    virtual bool applyPanelSceneJson(const QJsonObject &scene, QString &error) = 0;
    // The panel scene of the current mix settings: {"schema": 4, "monitor", "live"}.
    virtual QJsonObject panelSceneJson() const { return {}; }
    // Rebuilds the panel scene from the current settings and document.
    virtual bool applyPanelSceneSettings(QString &error) = 0;
    // Validates and applies output bindings; a null preview keeps the current one.
    virtual bool applyOutputBindings(const QJsonArray &bindings, const QJsonObject *preview, QString &error) = 0;
    // The one-time migration of empty input effect chains in the stored scenes.
    virtual bool migrateEmptyInputEffectChains(QString &error) = 0;
    // Writes the current scene and the panel scene keys.
    virtual bool savePanelScenes(QString &error) = 0;
    // Writes the application selections; false with a user text when the store fails.
    virtual bool saveApplicationSelections(QString &error)
    {
        Q_UNUSED(error);
        return true;
    }
    virtual bool isWorkspaceImportStaged() const = 0;
    virtual void cancelWorkspaceImport(const QString &reason) = 0;
    // The device tick's step of a staged workspace import: its commit once the devices run.
    virtual void commitWorkspaceImport() {}
    // Empty when "start" may go on, else the refusal.
    virtual QJsonObject prepareStartRouting(const QJsonObject &args) = 0;
};

} // namespace zolv::engine
