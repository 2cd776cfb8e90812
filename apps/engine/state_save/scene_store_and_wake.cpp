// The background store of the active scene (values prepared here, written on the pool) and the
// return of plug-in states kept over a system sleep into a session document.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"
#include "core/session/document/session_operations.h"

#include <QJsonArray>

namespace zolv::engine {

namespace {

// The "parameters" of the last effect with this id in the channels, sends and mixes, in this order.
QJsonObject lastEffectParameters(const QJsonObject &document, const QString &effectId)
{
    // Each match overwrites the one before, so an effect in the mixes wins over one with the same
    // id in the channels. An unknown id gives an empty object.
    QJsonObject parameters;
    for (const char *list : {"channels", "sends", "mixes"})
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray())
            for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray())
                if (effect.toObject().value(QStringLiteral("id")).toString() == effectId)
                    parameters = effect.toObject().value(QStringLiteral("parameters")).toObject();
    return parameters;
}

} // namespace

// Returns false, with nothing noted or started, while audio is engaged, the bindings are not
// usable or another scene store is running. On true the capture holds the record by which the
// store's end can be seen.
bool Runtime::startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture)
{
    StateSaveState &saves = stateSaves();
    if (m_seams.deviceWork->isAudioEngaged() || !m_routing.bindingsUsable || saves.sceneStoreRunning())
        return false;
    const QString scene = m_routing.sceneName;
    SceneStoreValues values;
    // Without an applied graph, only the panel scene and the active scene's name are written, and
    // the document and selections stored earlier under this scene stay as they are.
    if (m_sessionGraph->graphApplied || (capture->wakeStates && capture->applied)) {
        values.emplace(sceneDocumentKey(scene), compactJsonText(m_routing.sessionDocument));
        values.emplace(sceneSelectionsKey(scene), compactJsonText(m_applicationSources.selections));
    }
    values.emplace(panelSceneKey(scene), compactJsonText(panelSceneJson()));
    values.emplace(activeSceneKey(), scene);
    SettingsStore &settings = *m_seams.settings;
    // The image takes the values before they are moved into the task below.
    noteSceneStoreInImage(settings, values, scene);

    auto record = std::make_shared<PluginSceneStore>();
    // The capture and the save state share the record with the task, and both take their pointer
    // before the launch moves the local one away.
    capture->sceneStore = record;
    saves.activeSceneStore = record;
    m_timers.sceneSave.stop(); // this store writes the same scene
    launchPluginSceneStore(std::move(record), std::move(values), scene, settings.writer(), saves.storeTaskEntered);
    return true;
}

// Puts the kept states into the document one at a time. On false the document may already hold
// some of them, so the caller should drop it and not apply it.
bool Runtime::restorePluginStatesAfterWake(QJsonObject &document, QString &error) const
{
    if (!m_power.wakeSnapshot)
        return true;
    const QJsonObject &states = m_power.wakeSnapshot->pluginStates;
    for (auto entry = states.begin(); entry != states.end(); ++entry) {
        const QString id = entry.key();
        // A state still marked only as asked for is what its plug-in's retirement captured.
        const QJsonObject captured =
            entry.value().isObject() ? entry.value().toObject() : m_seams.plugins->powerStateCapture(id);
        // A missing flag reads as false, so an empty capture stops the restore as well.
        if (!captured.value(QStringLiteral("finished")).toBool() || !captured.value(QStringLiteral("ok")).toBool()) {
            error = QStringLiteral("插件 %1 的休眠状态未保存：%2").arg(id, captured.value(QStringLiteral("error")).toString());
            return false;
        }
        QJsonObject values;
        if (!pluginParameterSnapshot(captured.value(QStringLiteral("parameterSnapshot")).toObject(), values, error))
            return false;
        // Starting from the document's current parameters keeps the members other than state and
        // values as they are.
        QJsonObject parameters = lastEffectParameters(document, id);
        // An effect that is gone and one without parameters both come back empty, and either ends
        // the restore.
        if (parameters.isEmpty()) {
            error = QStringLiteral("休眠期间插件实例已改变，未应用旧状态");
            return false;
        }
        parameters.insert(QStringLiteral("state"), captured.value(QStringLiteral("state")));
        parameters.insert(QStringLiteral("values"), values);
        const QJsonObject patch = buildEffectParameterPatch(document, id, parameters);
        // The patch goes into the same document, so the next state is looked up in the updated
        // one.
        if (!session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error))
            return false;
    }
    return true;
}

bool Runtime::applyWakeDocument(const QJsonObject &document, QString &error)
{
    // Copied before the graph is applied, so that the undo step leads back to the document from
    // before the wake. A failed apply adds no undo step.
    const QJsonObject previous = m_routing.sessionDocument;
    if (!applySessionGraph(document, error))
        return false;
    pushSessionUndo(previous);
    return true;
}

} // namespace zolv::engine
