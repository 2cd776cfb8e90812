#pragma once

#include "apps/engine/bindings/routing_settings_write.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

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
    // A session document has been committed: saves write the scene's document, panel changes
    // merge into it.
    const bool *sessionCommitted = nullptr;
    // The Runtime's own steps that scenes go through. applyPanelScene takes a whole new panel block
    // (checks, document merge, engine push, confirmations); adoptDocumentPanel hands a panel
    // re-derived from the session document to the audio engine and the control voice chain.
    std::function<bool(const session::MixSettings &, QString &)> applyPanelScene;
    std::function<bool(const session::MixSettings &, QString &)> adoptDocumentPanel;
    // The guarded routing write, and the routing save of a scene with the scene's own keys in its batch.
    std::function<bool(const SettingsBatch &, QString &)> writeRoutingSettings;
    std::function<bool(const QString &, const SettingsBatch &, QString &)> persistRoutingSettings;
    // A plug-in scene store runs and has not finished.
    std::function<bool()> sceneStoreRunning;
};

// Scenes and their persistence. Main thread only.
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
};

} // namespace zolv::engine
