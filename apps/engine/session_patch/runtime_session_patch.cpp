// The session patch: an edit that may concern hosted plug-ins (a removal, an enable switch or a
// source transfer) is refused, waits for a plug-in job, is committed at once (one effect's bypass in
// the running graph, or a rebuild), or is prepared while the affected plug-ins hand their states
// over. A refusal before the engine is touched changes nothing.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "apps/engine/session_patch/plugin_toggle_readiness.h"
#include "apps/engine/session_patch/session_patch_checks.h"
#include "apps/engine/session_patch/source_transfer_document.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"

namespace zolv::engine {

namespace {

const QString kPatchSessionRemoval = QStringLiteral("sessionRemoval");
const QString kSourceTransfer = QStringLiteral("sourceTransfer");
// Set by answerFinishedPluginEnables on a request whose worker has been prepared. It is not part
// of the edit and is removed before the operation is applied again for comparison.
const QString kPreparedPluginEnable = QStringLiteral("preparedPluginEnable");
constexpr int kPatchSchemaVersion = 5;

} // namespace

bool Runtime::isSessionChangeBusy() const
{
    const PreparedChangeState &prepared = preparedState();
    return prepared.transaction || prepared.capture || m_seams.commits->isCapturePending()
        || m_seams.commits->isSceneStoreRunning();
}

// The reason chooses the route: only a "sessionRemoval" patch can be committed at once, and
// everything else goes to prepareSessionChange. The old document is copied first, because the
// reply and the undo step need it after the commit.
QJsonObject Runtime::applySessionPatch(const QJsonObject &candidate, const QJsonObject &args, const QString &reason)
{
    if (isSessionChangeBusy())
        return makeResult(false, QStringLiteral("配置或插件状态正在保存，请稍后重试"));
    const QJsonObject before = m_routing.sessionDocument;
    QString error;
    if (!validateMonitorRoutes(m_routing.savedInputBindings, m_routing.savedOutputBindings, candidate, error))
        return makeResult(false, error);

    const bool prepared = args.value(kPreparedPluginEnable) == QJsonValue(true);
    const bool toggle = isEnableToggle(args, reason);
    if (toggle && !prepared) {
        if (std::optional<QJsonObject> reply = prepareSessionPluginEnable(args))
            return *reply;
    }
    // Taken from the document before the edit. For a patch that is not a toggle it stays empty,
    // which makes both hosted and builtIn false.
    const QJsonObject target =
        toggle ? findEffectById(before, args.value(QStringLiteral("id")).toString()).value_or(QJsonObject{}) : QJsonObject{};
    const bool hosted = target.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("vst3"));
    const bool builtIn = !target.isEmpty() && !hosted;
    const bool pluginsReady = toggle && hosted && sessionPatchPluginsReady(candidate, args, target);
    const bool audioIdle = !sessionEngine() && !runningEngine() && !liveAudioRunning();
    // For example, switching a built-in effect is direct even while audio runs, as long as the
    // device work is not engaged. Removing a source while audio runs is not, since none of the
    // last three conditions holds. An enable marked as prepared whose plug-ins turn out not to be
    // ready takes the long way even when audio is idle.
    const bool direct = reason == kPatchSessionRemoval && (pluginsReady || !prepared) && !m_seams.deviceWork->isAudioEngaged()
        && (pluginsReady || builtIn || audioIdle);
    if (!direct)
        return prepareSessionChange(candidate, args, reason);

    LiveEdit bypass = LiveEdit::NotApplied;
    if (builtIn)
        bypass = trySessionEffectBypass(candidate, args, error);
    // NotApplied falls through to the rebuild, but a failure inside the running engine ends here:
    // the fault is latched and the candidate is not committed.
    if (bypass == LiveEdit::Failed) {
        latchAudioFault(error, false);
        return makeResult(false, error);
    }
    bool inForce = true;
    // After a live bypass only the document has to follow, as the running graph already has the
    // change. In the other case the panel settings are applied only once the graph has been, so
    // inForce can be false although the new document was taken over; sessionChangeReply tells the
    // two apart.
    if (bypass == LiveEdit::Applied)
        commitLiveDocument(candidate);
    else
        inForce = applySessionGraph(candidate, error) && applyPanelSceneSettings(error);
    if (inForce)
        m_errorText = QString();
    return sessionChangeReply(before, inForce, error);
}

QJsonObject Runtime::sessionChangeReply(const QJsonObject &before, bool inForce, const QString &error)
{
    // A failure that left the document as it was is a plain refusal and must not add an undo step
    // that would undo nothing.
    if (!inForce && m_routing.sessionDocument == before)
        return makeResult(false, error);
    // The change is in force, also when a step after it failed: it stays undoable and is saved.
    pushSessionUndo(before);
    scheduleSceneSave();
    publishState(true);
    if (!inForce)
        return failureInForce(error);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("schemaVersion"), kPatchSchemaVersion},
                       {QStringLiteral("sessionRevision"), double(m_routing.sessionRevision)},
                       {QStringLiteral("document"), m_routing.sessionDocument}};
}

// The reply says "ok" false and yet carries the revision and the document, so that the client can
// follow a change that took hold although a later step failed.
QJsonObject Runtime::failureInForce(const QString &error) const
{
    QJsonObject reply = makeResult(false, error);
    reply.insert(QStringLiteral("schemaVersion"), kPatchSchemaVersion);
    reply.insert(QStringLiteral("sessionRevision"), double(m_routing.sessionRevision));
    reply.insert(QStringLiteral("document"), m_routing.sessionDocument);
    return reply;
}

// NotApplied means that the live way is not open and the caller should rebuild. Failed comes only
// from the engine call at the end; all checks before it give NotApplied.
Runtime::LiveEdit Runtime::trySessionEffectBypass(const QJsonObject &candidate, const QJsonObject &args, QString &error)
{
    WasapiAudio *engine = runningEngine();
    SessionGraphState &state = *m_sessionGraph;
    if (!engine || !liveAudioRunning() || !state.graphApplied || m_seams.tuning->isComparisonRunning())
        return LiveEdit::NotApplied;
    // Held for the whole attempt, so that the engine the key belongs to cannot go away meanwhile.
    const std::shared_ptr<WasapiAudio> graphEngine = state.graphEngine.lock();
    // The recorded graph must belong to this very engine and still be the one it runs; a key of 0
    // never matches. Otherwise the bypass could be sent to a graph that the module records do not
    // describe.
    if (graphEngine.get() != engine || state.graphKey == 0 || state.graphKey != engine->monitorBindingKey())
        return LiveEdit::NotApplied;
    const QString effectId = args.value(QStringLiteral("id")).toString();
    // A module with latency cannot be bypassed live: the latency compensation of its paths would change.
    const auto record = state.nativeModules.find(effectId);
    if (record == state.nativeModules.end() || !record->second.instance
        || record->second.instance->timing.latencyFrames != 0)
        return LiveEdit::NotApplied;
    // The panel targets must stay as they are: a bypass does not move them.
    const QJsonObject scene = panelSceneJson();
    if (session::panelSettingsFromDocument(candidate, scene)
        != session::panelSettingsFromDocument(m_routing.sessionDocument, scene))
        return LiveEdit::NotApplied;
    const bool enabled = args.value(QStringLiteral("patch")).toObject().value(QStringLiteral("enabled")).toBool(false);
    bool applied = false;
    // The effect is addressed by the 64-bit hash of its id. The call can succeed without having
    // applied anything, which is reported through applied and leads to the rebuild.
    if (!engine->setEffectBypass(state.graphKey, session::fnv1a64(effectId), enabled, applied, error))
        return LiveEdit::Failed;
    return applied ? LiveEdit::Applied : LiveEdit::NotApplied;
}

// True only if the candidate is the current document with just this toggle, both graph
// descriptions can be built from it, and each instance concerned can take the switch now. Any
// error text is dropped, because false merely sends the patch through prepareSessionChange.
bool Runtime::sessionPatchPluginsReady(const QJsonObject &candidate, const QJsonObject &args,
                                       const QJsonObject &target) const
{
    QJsonObject operation = args;
    operation.remove(kPreparedPluginEnable);
    operation.remove(QStringLiteral("action"));
    QJsonObject edited = m_routing.sessionDocument;
    QString error;
    // The toggle is replayed on the current document and must give exactly the candidate. A
    // candidate with any further difference is not judged by the state of this one plug-in.
    if (!session::applySessionOperation(edited, QStringLiteral("effect.update"), operation, error) || edited != candidate)
        return false;
    // A working copy: wire records the ids of the slots' private copies in it, and this trial run
    // must not change the real slots.
    SoundEffectSlotRoutes slotRoutes = m_seams.soundEffects->slotRoutes();
    const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
        return m_seams.soundEffects->checkPlayOptions(options, text);
    });
    session::GraphSpec slotDescription;
    session::GraphSpec description;
    if (!wiring.wire(candidate, slotRoutes, slotDescription, error)
        || !session::checkSessionDocument(candidate, description, error))
        return false;

    const QString effectId = target.value(QStringLiteral("id")).toString();
    const PluginInstanceMap &instances = m_sessionGraph->pluginInstances;
    // One effect can run as several instances, so the copies named by both descriptions are
    // collected, then the effect itself, then existing instances that record it as their origin.
    QSet<QString> ids = pluginRuntimeCopyIds(effectId, candidate, slotDescription, description);
    ids.insert(effectId);
    for (const auto &[id, instance] : instances) {
        if (instance.originEffectId == effectId)
            ids.insert(id);
    }
    const QJsonObject parameters = target.value(QStringLiteral("parameters")).toObject();
    const std::uint64_t generation = m_seams.plugins->pluginGeneration();
    // An id without an instance makes the answer false. The set holds at least the effect's own
    // id, so the test cannot pass by being empty.
    return std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
        const auto instance = instances.find(id);
        return instance != instances.end() && isReadyForEnableSwitch(instance->second, parameters, generation);
    });
}

// Works on copies up to the last call, so a refusal on the way leaves the session document
// untouched.
QJsonObject Runtime::transferSources(const QJsonObject &args)
{
    if (!isSourceTransferShape(args))
        return makeResult(false, QStringLiteral("转移需要音源和唯一目标通道；不接受完整配置"));
    if (isSessionChangeBusy())
        return makeResult(false, QStringLiteral("配置或插件状态正在保存，请稍后转移"));
    QJsonObject moved = m_routing.sessionDocument;
    QString error;
    switch (moveSourceForTransfer(args, moved, error)) {
    case SourceTransferChange::Refused:
        return makeResult(false, error);
    // A transfer that changes nothing succeeds without a patch, and so without a new undo step or
    // save.
    case SourceTransferChange::Unchanged:
        return makeResult(true, QString());
    case SourceTransferChange::Changed:
        break;
    }
    QJsonObject normalised = session::defaultSessionDocument();
    // From here on the normalised document is used, not moved: it is the one whose monitor routes
    // are checked and which becomes the candidate.
    if (!session::normalizeSessionDocument(normalised, moved, error))
        return makeResult(false, error);
    if (!validateMonitorRoutes(m_routing.savedInputBindings, m_routing.savedOutputBindings, normalised, error))
        return makeResult(false, error);
    // With this reason the patch is never direct, so a transfer that passes the checks there ends
    // in prepareSessionChange.
    return applySessionPatch(normalised, args, kSourceTransfer);
}

} // namespace zolv::engine
