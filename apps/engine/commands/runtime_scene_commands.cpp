// "sceneSave", "scene" and "sceneReset". A switch prepares everything of the new scene that can be
// refused (its stored panel, its document, its input bindings) before anything changes; from the
// first change on, a failure rolls the whole Runtime back to the previous scene with audio stopped
// and the outputs muted, and success is stored in one settings batch.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/scene_preset_defaults.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/workspace_template.h"
#include "core/session/migration/schema_migration.h"

namespace zolv::engine {

namespace {

// The workspace has its own template and is exempt from the lookup of preset defaults in
// sceneCommand.
const QString kWorkspaceScene = QStringLiteral("workspace");
// The name presetCommand gives to a session that came from a preset. A reset turns it into the
// workspace.
const QString kCustomScene = QStringLiteral("custom");

// The mix settings' defaults with the last two targets muted. The safety switches, the preview copy
// and the microphone noise gate are the user's own, kept in their own settings keys: they stay.
session::MixSettings sceneResetSettings(const session::MixSettings &current)
{
    // Starts from default values, not from current, so every setting that is not copied below is
    // reset. A new setting that should survive a reset has to be added to the copies.
    session::MixSettings settings;
    settings.bus2Target.muted = true;
    settings.bus3Target.muted = true;
    settings.micMuted = current.micMuted;
    settings.emergency = current.emergency;
    settings.previewLive = current.previewLive;
    settings.microphoneNoiseGate = current.microphoneNoiseGate;
    settings.microphoneNoiseGateThresholdDb = current.microphoneNoiseGateThresholdDb;
    return settings;
}

// The document of the scene: the stored one of a switch, else the scene's template, with a stored
// older panel scene of a named scene folded in.
bool sceneDocument(const SettingsStore &store, const QString &name, bool reset, const QJsonObject &legacyScene,
                   QJsonObject &document, QString &error)
{
    // A stored document wins on a switch, and the older panel scene is then not folded in. A reset
    // passes over it and builds from the template.
    const QString storedKey = QStringLiteral("panelScenes/v5/") + name;
    if (!reset && store.contains(storedKey))
        return session::parseSessionDocument(document, store.value(storedKey).toByteArray(), error);
    // The choice depends on the older panel scene: "chat" without one gets the scene template,
    // while "chat" with one gets the factory template, into which the migration below then writes.
    // On a reset legacyScene is empty, because sceneCommand does not read it.
    QJsonObject scenery;
    if (name == kWorkspaceScene)
        scenery = session::buildWorkspaceTemplate();
    else if ((name == QLatin1String("chat") || name == QLatin1String("singing")) && legacyScene.isEmpty())
        scenery = session::buildSceneTemplate(name);
    else
        scenery = session::buildFactorySceneTemplate(name);
    if (!legacyScene.isEmpty() && name != kWorkspaceScene && !session::migrateSchema4To5(legacyScene, scenery, error))
        return false;
    // Templates and migrated scenes both pass through normalisation, so document is filled from
    // its result and not from the raw scenery.
    return session::normalizeSessionDocument(document, scenery, error);
}

// A reset keeps only the bindings of sources the new document still has.
QJsonArray bindingsOfDocumentSources(const QJsonArray &bindings, const QJsonObject &document)
{
    // With sources "a" and "b" in the new document, a binding for "c" is dropped, while those for
    // "a" and "b" keep their order.
    const QSet<QString> sources = documentIds(document, QStringLiteral("sources"));
    QJsonArray kept;
    for (const QJsonValue &binding : bindings) {
        if (sources.contains(binding.toObject().value(QStringLiteral("sourceId")).toString()))
            kept.append(binding);
    }
    return kept;
}

} // namespace

// Ends a scene command that failed before the switch began: the fault is latched, the pending
// autosave is cancelled and the reply is filled in. Failures after the first change go through
// rollBackScene instead.
void Runtime::failWithFault(const QString &message, QJsonObject &reply)
{
    latchAudioFault(message, false);
    m_timers.sceneSave.stop();
    reply = makeResult(false, message);
}

QJsonObject Runtime::sceneSaveCommand()
{
    // This save takes the place of the scheduled one, which need not run as well.
    m_timers.sceneSave.stop();
    // Nothing is captured here: the revision in force is the one the scenes hold.
    const quint64 revision = m_routing.sessionRevision;
    // The revision is captured by value because the reply may be built later, in the callback. It
    // then names the revision this command started from, even if the document has moved on since.
    const auto answer = [revision](bool stored, const QString &error) {
        QJsonObject reply = makeResult(stored, error);
        reply.insert(QStringLiteral("committedRevision"), double(revision));
        return reply;
    };
    // If the scenes were already stored, the command answers at once and does not write them a
    // second time.
    if (replayStateStored())
        return answer(true, QString());
    return savePanelScenesThen(QStringLiteral("sceneSave"), [this, answer](bool stored, const QString &error) {
        if (stored)
            publishState(true);
        return answer(stored, error);
    });
}

// Goes through four stages: work out name and panel, load and check everything the scene needs,
// save the outgoing scene, then run switchToScene. A reset skips the save. The reply comes from
// whichever stage ends the command.
QJsonObject Runtime::sceneCommand(const QString &op, const QJsonObject &args)
{
    const bool reset = op == QLatin1String("sceneReset");
    // Arguments of the wrong shape leave the name empty, and it then goes through the same lookup
    // as any unknown scene name.
    QString name;
    if (reset)
        name = m_routing.sceneName == kCustomScene ? kWorkspaceScene : m_routing.sceneName;
    else if (hasExactKeys(args, {"name"}) && args.value(QStringLiteral("name")).isString())
        name = args.value(QStringLiteral("name")).toString();

    // A named scene is laid over the settings in force. A reset, or a switch to the workspace,
    // begins with sceneResetSettings; resetting a named scene then lays that scene's defaults over
    // the result.
    session::MixSettings panel = m_mixState.settings;
    if (reset || name == kWorkspaceScene)
        panel = sceneResetSettings(m_mixState.settings);
    if (name != kWorkspaceScene && !scenePresetDefaults(name, panel))
        return makeResult(false, QStringLiteral("未知场景，未改变任何参数"));
    // Choosing the scene already in force does nothing. A reset is exempt, since it reloads that
    // very scene.
    if (!reset && name == m_routing.sceneName)
        return makeResult(true, QString());

    QJsonObject reply;
    QString error;
    QJsonObject legacyScene;
    if (!reset && !readPanelScene(name, legacyScene, error)) {
        failWithFault(error, reply);
        return reply;
    }
    QJsonObject document;
    RestoredInputs inputs;
    // Starts from the present state, so that loadInputBindings has the current answer to whether
    // routing was configured.
    inputs.routingConfigured = m_routing.routingInitialized;
    if (!sceneDocument(*m_seams.settings, name, reset, legacyScene, document, error)
        || !loadInputBindings(name, document, inputs, error, false)) {
        failWithFault(error, reply);
        return reply;
    }
    if (reset)
        inputs.inputBindings = bindingsOfDocumentSources(inputs.inputBindings, document);
    // The plug-ins' states of the outgoing scene are captured first; the switch then runs again.
    if (!reset && !m_captureDone)
        return saveStateCommand(op, args);
    // Everything is captured by value: the lambda may run from a callback after sceneCommand has
    // returned, when references to its locals would dangle.
    const auto switchToScene = [this, op, name, reset, legacyScene, panel, document, inputs] {
        // An autosave must not fall into the switch, when the document is already the new one and
        // sceneName still the old one.
        m_timers.sceneSave.stop();
        // The snapshot has to be taken before the first change, since it is all that rollBackScene
        // can restore from. Its fields are given by position, so they must keep the order of the
        // struct.
        SceneRollbackGuard rollback(
            SceneSnapshot{m_routing.sessionDocument, m_routing.savedInputBindings, m_applicationSources.selections,
                          m_sessionGraph->applicationCaptureNotices, m_applicationSources.pendingCaptures, m_mixState.previewMixId,
                          m_sessionGraph->effectComparisons, m_routing.routingInitialized, m_mixState.settings},
            [this](const SceneSnapshot &snapshot, const QString &failure) { rollBackScene(snapshot, failure); });
        // Holds the outputs silent through the switch and remembers the earlier flag, which the
        // success path needs.
        const quint8 safetyBefore = m_audioState.safetyStop.exchange(1);
        QString error;
        if (!switchScene(legacyScene, panel, document, inputs, error)) {
            rollback.fail(error);
            return makeResult(false, error);
        }
        // The outputs stay held silent until the batch is durable, and the scene rolls back if it is not.
        return writeRoutingSettingsThen(op, sceneSettingsBatch(name, reset, legacyScene),
                                        [this, name, snapshot = rollback.release(), safetyBefore](
                                            bool written, const QString &writeError) {
                                            if (!written) {
                                                rollBackScene(snapshot, writeError);
                                                return makeResult(false, writeError);
                                            }
                                            // The name changes only after the batch is written.
                                            // Until then the old one stands, which is why the
                                            // snapshot holds no scene name to restore.
                                            m_routing.sceneName = name;
                                            clearSessionHistory();
                                            // Sound returns only if nothing else asks for silence.
                                            // An earlier flag of 0 without emergency gives 0; an
                                            // earlier flag of 1, or an emergency in the new
                                            // settings, gives 1.
                                            m_audioState.safetyStop.exchange(safetyBefore != 0 || m_mixState.settings.emergency ? 1 : 0);
                                            m_routing.bumpBindingRevision();
                                            refreshExternalSources();
                                            return makeResult(true, QString());
                                        });
    };
    // A reset throws the outgoing state away, so there is nothing to save first; an outgoing scene
    // that is already stored needs no second save either.
    if (reset || replayStateStored())
        return switchToScene();
    // The outgoing scene must be stored before it is replaced. If that fails, the switch does not
    // start and the present scene stays in force.
    return savePanelScenesThen(op, [this, switchToScene](bool stored, const QString &saveError) {
        if (stored)
            return switchToScene();
        QJsonObject refusal;
        failWithFault(saveError, refusal);
        return refusal;
    });
}

// Applies the prepared scene in a fixed order: panel, graph, panel settings, input bindings,
// captures. It undoes nothing itself; on false the caller has to roll back, since earlier steps
// may already have taken effect.
bool Runtime::switchScene(const QJsonObject &legacyScene, const session::MixSettings &panel, const QJsonObject &document,
                          const RestoredInputs &inputs, QString &error)
{
    // An older stored panel scene takes precedence, and the panel argument is then not used.
    const bool panelApplied = legacyScene.isEmpty() ? applyPanelScene(panel, error)
                                                    : applyPanelSceneJson(legacyScene, error);
    if (!panelApplied)
        return false;
    m_routing.savedInputBindings = inputs.inputBindings;
    // The selections are stored with the scene's batch, not on their own.
    if (!applySessionGraph(document, error, false, false) || !applyPanelSceneSettings(error)
        || !applyInputBindings(inputs.inputBindings, error))
        return false;
    // Set before the captures are refreshed, which is the last step and so runs with the new
    // scene's selections in place.
    m_applicationSources.selections = inputs.applicationSelections;
    // Can turn the flag on but never off: once routing is configured, a scene without stored
    // bindings does not make it unconfigured.
    m_routing.routingInitialized = m_routing.routingInitialized || inputs.routingConfigured;
    return refreshCapturesAfterPanelChange(error);
}

// Collects what a successful switch has to store, without writing anything. It reads the Runtime's
// present state, so it must be called after switchScene has put the new scene in force.
SettingsBatch Runtime::sceneSettingsBatch(const QString &name, bool reset, const QJsonObject &legacyScene) const
{
    const SettingsStore &store = *m_seams.settings;
    SettingsBatch batch{{QStringLiteral("devices/applicationSelectionsV1"), compactJsonText(m_applicationSources.selections)},
                        {QStringLiteral("devices/previewMixV1"), m_mixState.previewMixId}};
    // While routing was never configured, its keys are left out, so the store does not claim
    // bindings nobody has set up.
    if (m_routing.routingInitialized) {
        const QString inputs = compactJsonText(m_routing.savedInputBindings);
        batch.insert(QStringLiteral("devices/inputBindingsV1"), inputs);
        // Records which scene the shared bindings belong to; the entry below keeps a copy under
        // the scene's own key.
        batch.insert(QStringLiteral("devices/inputBindingsSceneV1"), name);
        batch.insert(QStringLiteral("panelScenes/inputBindingsV1/") + name, inputs);
        batch.insert(QStringLiteral("devices/routingInitializedV1"), true);
        batch.insert(QStringLiteral("devices/bindingsV1"), compactJsonText(m_routing.savedOutputBindings));
        batch.insert(QStringLiteral("devices/previewOutputV1"), compactJsonText(m_routing.savedPreviewOutput));
        batch.insert(QStringLiteral("devices/audioMode"), m_routing.audioMode);
    }
    const QString panelKey = QStringLiteral("panelScenes/v4/") + name;
    const QString firstGenerationKey = QStringLiteral("panelScenes/v1/") + name;
    const QString firstGenerationBackup = QStringLiteral("panelScenes/migrationBackup/v1/") + name;
    // The first-generation panel is backed up when this switch read an older scene, no v4 panel
    // exists and no backup was made before. For "chat", the value of panelScenes/v1/chat goes to
    // panelScenes/migrationBackup/v1/chat.
    if (!reset && !legacyScene.isEmpty() && !store.contains(panelKey) && store.contains(firstGenerationKey)
        && !store.contains(firstGenerationBackup))
        batch.insert(firstGenerationBackup, store.value(firstGenerationKey));
    // Stored already when the plug-in state capture saved the scenes.
    if (replayStateStored())
        return batch;
    const QString panelBackup = QStringLiteral("panelScenes/migrationBackup/v4/") + name;
    // The same batch overwrites panelKey further down, so its stored value is copied first. An
    // existing backup is never replaced, which keeps the earliest copy through later switches.
    if (store.contains(panelKey) && !store.contains(panelBackup))
        batch.insert(panelBackup, store.value(panelKey));
    // Document, selections, panel and active name go into one batch, so that the stored scene and
    // the name pointing to it change together.
    batch.insert(QStringLiteral("panelScenes/v5/") + name, compactJsonText(m_routing.sessionDocument));
    batch.insert(QStringLiteral("panelScenes/applicationSelectionsV1/") + name, compactJsonText(m_applicationSources.selections));
    batch.insert(panelKey, compactJsonText(panelSceneJson()));
    batch.insert(QStringLiteral("panelScenes/active"), name);
    return batch;
}

// Restores the state from before the switch, both when switchScene fails and when the settings
// could not be written.
void Runtime::rollBackScene(const SceneSnapshot &snapshot, const QString &failure)
{
    // Audio stops first, so that the document and the voice chain are not exchanged under a
    // running engine.
    stopAudio();
    m_timers.sceneSave.stop();
    m_routing.sessionDocument = snapshot.document;
    // The revision counts on and does not go back: after 8, the restored document becomes 9, so it
    // cannot be confused with the refused one.
    ++m_routing.sessionRevision;
    m_routing.savedInputBindings = snapshot.inputBindings;
    m_applicationSources.selections = snapshot.applicationSelections;
    m_sessionGraph->applicationCaptureNotices = snapshot.captureNotices;
    m_applicationSources.pendingCaptures = snapshot.pendingApplicationCaptures;
    m_mixState.previewMixId = snapshot.previewMixId;
    m_sessionGraph->effectComparisons = snapshot.effectRecords;
    m_routing.routingInitialized = snapshot.routingConfigured;
    m_mixState.settings = snapshot.mix;
    // A sidechain audition that was on in the snapshot is not resumed; the scene returns without
    // it.
    m_mixState.settings.sidechainAudition = session::SidechainAuditionOff;
    // The restored settings go in before the reset, so the chain starts afresh with the values it
    // will use next.
    m_mixState.voiceChain->applySettings(m_mixState.settings);
    m_mixState.voiceChain->reset();
    // These reports and modules belong to the graph that has just been stopped and would not
    // describe the restored document.
    m_sessionGraph->effectStageReports = QJsonObject();
    m_sessionGraph->nativeModules.clear();
    // The outputs stay muted until the user resumes.
    m_audioState.safetyStop.exchange(1);
    m_routing.bumpBindingRevision();
    // The failure text is set before the state is published, so the client gets the reason
    // together with the restored scene.
    m_errorText = failure;
    publishState(true);
}

} // namespace zolv::engine
