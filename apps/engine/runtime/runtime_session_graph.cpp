// The application of a session document to the running graph, and the undo history over it. Every
// document becomes current only through applySessionGraph, and only after the engine took its
// graph and the endpoint slots it had to clear were confirmed; a failure never restores an older
// document.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/effect_carry_over_passes.h"
#include "apps/engine/session_graph/effect_latency_patches.h"
#include "apps/engine/session_graph/effect_stage_reports.h"
#include "apps/engine/session_graph/endpoint_slot_transport.h"
#include "apps/engine/session_graph/live_graph_format.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/application/session_graph_application.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/session_error.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>

#include <algorithm>

namespace zolv::engine {

namespace {

// An empty id gives 0, which the engine calls below use for "nothing chosen", and not the hash of
// an empty string.
std::uint64_t graphKeyOf(const QString &id)
{
    return id.isEmpty() ? 0 : session::fnv1a64(id);
}

// Keeps document order, so a comparison of two lists also notices mixes that were only reordered.
QStringList mixIds(const QJsonObject &document)
{
    QStringList ids;
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray())
        ids.append(mix.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

// A source can be in the document without any channel using it; such a source needs no capture,
// which is what the callers ask about.
bool channelsListSource(const QJsonObject &document, const QString &sourceId)
{
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
        if (channel.toObject().value(QStringLiteral("sourceIds")).toArray().contains(sourceId))
            return true;
    }
    return false;
}

// The source with this id when it is the application source of this identity.
bool hasMatchingSource(const QJsonObject &document, const QString &sourceId, const QJsonValue &identity)
{
    for (const QJsonValue &value : document.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("id")).toString() == sourceId
            && source.value(QStringLiteral("kind")).toString() == QLatin1String("application")
            && source.value(QStringLiteral("identity")) == identity)
            return true;
    }
    return false;
}

// Whether some enabled send with gain still feeds the mix from a channel that hears a source.
bool mixHasLiveFeed(const session::GraphSpec &description, std::uint64_t mixKey)
{
    // Works on the graph description, where ids are hashed keys. A send with gain 0.5 from a muted
    // channel does not count, nor does one from a channel without sources. Whether a source
    // delivers sound at the moment is not looked at.
    return std::any_of(description.sends.begin(), description.sends.end(), [&](const session::GraphSend &send) {
        if (send.mixId != mixKey || send.disabled || send.gain <= 0.0f)
            return false;
        return std::any_of(description.channels.begin(), description.channels.end(), [&](const session::GraphChannel &channel) {
            return channel.id == send.channelId && !channel.muted && channel.gain > 0.0f && !channel.sourceIds.empty();
        });
    });
}

} // namespace

// For failures after which the running graph can no longer be relied on: it records the text and
// stops the audio. Callers return false right after it, and must expect the engine to be gone.
void Runtime::latchGraphFault(const QString &text)
{
    m_errorText = text;
    stopAudio();
}

// Reserves room for the captures the new document gives up, before anything is changed, so a
// refusal costs nothing. Counted are held captures of selected sources that vanish, change
// identity or are no longer listed by a channel: with three held, one source removed and one taken
// off its channel, the count is 2. With none, the result is true and the lease stays null.
bool Runtime::reserveCaptureRetirements(const QJsonObject &document, std::shared_ptr<AudioSessionLease> &lease,
                                        QString &error)
{
    unsigned count = 0;
    for (const auto &[sourceId, holdsCapture] : m_seams.externalSources->applicationCaptures()) {
        if (!holdsCapture || !m_applicationSources.selections.contains(sourceId))
            continue;
        const QJsonValue identity = m_applicationSources.selections.value(sourceId);
        if (!hasMatchingSource(document, sourceId, identity) || !channelsListSource(document, sourceId))
            ++count;
    }
    if (count == 0)
        return true;
    lease = m_seams.deviceWork->reserveSourceRetirement(count, error);
    return lease != nullptr;
}

// Brings the selections in line with the new document. A source that is still there keeps its
// selection, and its capture is checked only when no channel lists it. For one that is gone, the
// selection moves to another application source of the same identity if there is one, and the old
// key is removed.
bool Runtime::reconcileApplicationSelections(const QJsonObject &document,
                                             const std::shared_ptr<AudioSessionLease> &lease, bool &selectionsChanged,
                                             QString &error)
{
    // The keys are copied first because the loop inserts and removes entries; a key added on the
    // way is not visited.
    const QStringList keys = m_applicationSources.selections.keys();
    for (const QString &key : keys) {
        const QJsonValue identity = m_applicationSources.selections.value(key);
        if (hasMatchingSource(document, key, identity)) {
            if (!channelsListSource(document, key)
                && !m_seams.externalSources->checkApplicationCapture(key, lease, error))
                return false;
            continue;
        }
        for (const QJsonValue &value : document.value(QStringLiteral("sources")).toArray()) {
            const QJsonObject source = value.toObject();
            const QString id = source.value(QStringLiteral("id")).toString();
            if (source.value(QStringLiteral("kind")).toString() == QLatin1String("application")
                && source.value(QStringLiteral("identity")) == identity && !m_applicationSources.selections.contains(id)) {
                // Takes the first source of this identity that is not yet selected. If "a" is gone
                // and "b" has its identity, "b" becomes selected and "a" is removed below, so the
                // user's choice outlives the change of id.
                m_applicationSources.selections.insert(id, identity);
                break;
            }
        }
        if (!m_seams.externalSources->checkApplicationCapture(key, lease, error))
            return false;
        m_applicationSources.selections.remove(key);
        m_sessionGraph->applicationCaptureNotices.remove(key);
        selectionsChanged = true;
    }
    return true;
}

// Clears what the given mixes left in their endpoint slots and waits for the confirmation. Without
// a running transport there is nothing to clear, and that counts as success.
bool Runtime::clearEndpointSlots(const std::vector<std::uint64_t> &mixKeys, QString &error)
{
    EndpointSlotTransport *transport = m_seams.deviceWork->endpointTransport();
    if (!transport || !transport->isRunning())
        return true;
    std::uint32_t mask = 0;
    for (std::size_t slot = 0; slot < m_sessionGraph->endpointSlotMixKeys.size(); ++slot) {
        const std::uint64_t key = m_sessionGraph->endpointSlotMixKeys[slot];
        // Key 0 marks a slot without a mix and is skipped. With slot keys {k1, 0, k3} and mixKeys
        // {k3} the mask is 1 << 2 = 4.
        if (key != 0 && std::find(mixKeys.begin(), mixKeys.end(), key) != mixKeys.end())
            mask |= 1u << slot;
    }
    if (mask == 0)
        return true;
    QString transportError;
    // A transport that cannot reset single slots is resynchronised as a whole, since resyncReturn
    // takes no mask.
    const bool confirmed = transport->supportsSelectiveReset() ? transport->resetSlots(mask, transportError)
                                                               : transport->resyncReturn(transportError);
    if (confirmed)
        return true;
    // Without the confirmation old sound might remain in a slot, so the audio is stopped and the
    // caller does not commit.
    latchGraphFault(QStringLiteral("受影响直播端点清空确认失败，保持安全静音"));
    error = m_errorText;
    return false;
}

// Looks the effect up in the current document, so it must run after the commit. The audition ends
// when the effect no longer exists, or in mode 5 when it is a voice changer that is not enabled; a
// missing "enabled" counts as not enabled.
bool Runtime::endAuditionOfRemovedEffect(QString &error)
{
    SessionGraphState &state = *m_sessionGraph;
    if (state.auditionEffectId.isEmpty())
        return true;
    const std::optional<QJsonObject> effect = findEffectById(m_routing.sessionDocument, state.auditionEffectId);
    const bool voiceChangerOff = effect && state.auditionMode == 5
                                 && effect->value(QStringLiteral("type")).toString() == QLatin1String("voicechanger")
                                 && effect->value(QStringLiteral("enabled")) != QJsonValue(true);
    if (effect && !voiceChangerOff)
        return true;
    // The state is cleared before the engine is told, so a failed call does not leave an audition
    // recorded that nobody ends.
    state.auditionEffectId.clear();
    state.auditionMode = 0;
    if (m_audioState.engine && !m_audioState.engine->setEffectAudition(0, 0, error)) {
        latchGraphFault(error);
        return false;
    }
    return true;
}

// Queues a start for each selected source that a channel lists and that has neither a capture
// entry nor a place in the queue. An entry whose value is false still counts as present. The pump
// is armed for whatever is queued, also by earlier calls and with the audio off.
void Runtime::queueApplicationCaptureStarts()
{
    if (m_audioState.engine && m_audioState.running) {
        const std::map<QString, bool> captures = m_seams.externalSources->applicationCaptures();
        for (const QString &key : m_applicationSources.selections.keys()) {
            if (channelsListSource(m_routing.sessionDocument, key) && captures.count(key) == 0
                && !m_applicationSources.pendingCaptures.contains(key, Qt::CaseSensitive))
                m_applicationSources.pendingCaptures.append(key);
        }
    }
    if (!m_applicationSources.pendingCaptures.isEmpty())
        armApplicationCapturePump();
}

// Drops the input bindings of sources that left the document and applies the rest. It compares the
// sources with those of the previous document, so it too belongs after the commit; equal sources
// need no work.
bool Runtime::followInputBindings(const QJsonObject &previous, bool persistSelections, QString &error)
{
    if (previous.value(QStringLiteral("sources")) == m_routing.sessionDocument.value(QStringLiteral("sources")))
        return true;
    QSet<QString> sourceIds;
    for (const QJsonValue &source : m_routing.sessionDocument.value(QStringLiteral("sources")).toArray())
        sourceIds.insert(source.toObject().value(QStringLiteral("id")).toString());
    QJsonArray kept;
    for (const QJsonValue &binding : m_routing.savedInputBindings) {
        if (sourceIds.contains(binding.toObject().value(QStringLiteral("sourceId")).toString()))
            kept.append(binding);
    }
    const bool audioOn = m_audioState.engine && m_audioState.running;
    // With the audio on, the bindings are applied even if none was dropped, because the sources
    // themselves changed. With it off, only a shorter list matters.
    if (audioOn || kept != m_routing.savedInputBindings) {
        if (!m_seams.deviceWork->applyInputBindings(kept, error)) {
            latchGraphFault(error);
            return false;
        }
        const bool changed = kept != m_routing.savedInputBindings;
        m_routing.savedInputBindings = kept;
        if (persistSelections && changed && !persistRoutingSettings(m_routing.sceneName, error))
            return false;
    }
    if (m_audioState.engine && m_audioState.running && !m_audioState.userEmergency) {
        for (const QString &sourceId : m_applicationSources.selections.keys())
            m_seams.externalSources->refreshProcessTreeCapture(sourceId);
        // The refreshes above can end with the engine gone, so it is tested again although the
        // enclosing condition has just done so; m_errorText then holds the reason.
        if (!m_audioState.engine) {
            error = m_errorText;
            return false;
        }
        refreshExternalSources();
    }
    return true;
}

// Prepares everything in local variables, installs the graph, clears endpoint slots, commits, and
// then lets auditions, outputs, captures and inputs follow. Until the commit a false result means
// the old document is still the current one; after it, false means the new document is in force
// but a follow-up step failed. A caller that must tell the two apart compares documentCommits
// before and after.
bool Runtime::applySessionGraph(const QJsonObject &document, QString &error, bool reload, bool persistSelections,
                                bool sourceTransfer, const std::vector<std::uint64_t> &mixKeys,
                                bool skipGraphPreparation, bool useMixKeys)
{
    SessionGraphState &state = *m_sessionGraph;
    // Held only up to the installation: a fault latched later hands the session to retirement,
    // which must not find this thread still holding it.
    std::shared_ptr<WasapiAudio> audio = sessionEngine();
    // Preparation may be skipped only with no engine and no running audio. This also guarantees
    // that a graph has been built whenever there is an engine to install it on.
    if (skipGraphPreparation && (audio || m_audioState.running)) {
        error = QStringLiteral("活动音频图不能跳过准备");
        return false;
    }
    QJsonObject next = document;
    if (!validateMonitorRoutes(m_routing.savedInputBindings, m_routing.savedOutputBindings, next, error))
        return false;

    session::GraphSpec description;
    // A copy, which wiring may change; it is handed back only at the commit, so a failed attempt
    // leaves the routes in force alone.
    SoundEffectSlotRoutes slotRoutes = m_seams.soundEffects->slotRoutes();
    const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
        return m_seams.soundEffects->checkPlayOptions(options, text);
    });
    if (!wiring.wire(next, slotRoutes, description, error))
        return false;
    for (session::GraphSource &source : description.sources) {
        for (const QJsonValue &binding : m_routing.savedInputBindings) {
            // The description knows sources only by hashed id, so the binding's sourceId is hashed
            // before the comparison.
            if (source.id == session::fnv1a64(binding.toObject().value(QStringLiteral("sourceId")).toString()))
                source.live = true;
        }
    }
    // A separate copy because the list may shrink below, while the installation still needs the
    // full mixKeys.
    std::vector<std::uint64_t> endpointMixKeys = mixKeys;

    std::shared_ptr<AudioSessionLease> lease;
    if (!reserveCaptureRetirements(next, lease, error))
        return false;
    // A comparison holds the graph in force; it cannot outlive its replacement.
    if (!m_seams.tuning->clearComparison(error))
        return false;
    if (reload)
        m_seams.plugins->cancelOperationsForReload();

    // The new instances and modules stay local until the commit. The old ones remain in the state,
    // where the carry-over passes compare both sets.
    PluginInstanceMap plugins;
    if (!m_seams.plugins->buildPluginInstances(next, description, plugins, error))
        return false;
    session::ModuleRecordTable modules;
    if (!session::buildNativeEffectModules(next, description, state.nativeModules, modules, error, kLiveModuleFormat))
        return false;
    if (!EffectLatencyPatches::apply(plugins, next, error))
        return false;
    const bool analysed = EffectLatencyPatches::needsStageAnalysis(next);

    std::unique_ptr<session::SessionGraph> graph;
    QJsonObject stageReports;
    // Without an engine a graph is still built when there are plug-ins, modules or stages to
    // analyse: it proves that the document can be built and supplies the stage reports, and is
    // then discarded.
    if (!skipGraphPreparation && (audio || analysed || !plugins.empty() || !modules.empty())) {
        // The graph the last installation replaced holds the mix limiters it left unused:
        // letting go of it first returns them to the spares this build takes from.
        if (audio)
            audio->collectRetired();
        session::Error code = session::Error::ok;
        graph = session::SessionGraph::create(description, kLiveGraphSampleRate, kLiveGraphBlockCapacity, &code);
        if (!graph) {
            if (error.isEmpty())
                error = QString::fromUtf8(session::errorText(code));
            return false;
        }
        if (useMixKeys) {
            graph->setMixesToClear(mixKeys);
            // A mix that is still fed will be overwritten by new sound, so its slot needs no
            // clearing. With keys {A, B}, where A has an open send from an unmuted channel with
            // sources and B has none, only B remains.
            std::erase_if(endpointMixKeys, [&](std::uint64_t key) { return mixHasLiveFeed(graph->spec(), key); });
        }
        stageReports = EffectStageReports::build(*graph, next);
    }

    bool selectionsChanged = false;
    // Placed after the build so that a document whose graph cannot be made leaves the selections
    // as they were.
    if (!reconcileApplicationSelections(next, lease, selectionsChanged, error))
        return false;

    std::weak_ptr<WasapiAudio> installedOn;
    std::uint64_t installedKey = 0;
    if (audio) {
        session::EffectCarryOver carryOver;
        // Effects carry their state over only between two graphs on the same engine with the same
        // key, and not on a reload, a source transfer or when mixes are to be cleared. In the
        // other cases carryOver stays empty and the effects start anew.
        if (!reload && !sourceTransfer && mixKeys.empty() && state.graphEngine.lock() == audio
            && state.graphKey == audio->monitorBindingKey()) {
            // The passes keep references: the indexes must outlive them.
            const PluginInstanceIndex currentPlugins = indexPluginInstances(state.pluginInstances);
            const PluginInstanceIndex newPlugins = indexPluginInstances(plugins);
            const EffectCarryOverPasses passes(m_routing.sessionDocument, next, state.nativeModules, modules,
                                               currentPlugins, newPlugins, state.graphKey);
            carryOver = passes.choose();
        }
        // Zeroed before the attempt and set again only at the commit. If the installation or the
        // slot clearing fails, the next call finds no match and carries nothing over from a graph
        // that is in doubt.
        state.graphKey = 0;
        state.lastCarryOver = carryOver;
        std::shared_ptr<session::SessionGraph> installed = std::move(graph);
        if (!audio->installSessionGraph(installed, SessionGraphApplication::roleKeys(), error, sourceTransfer, mixKeys,
                                        carryOver)) {
            audio.reset();
            latchGraphFault(error);
            return false;
        }
        // The inspection choices are sent again after the installation, so that they apply to the
        // new graph; an empty id sends 0.
        audio->setInspectedEffect(graphKeyOf(state.inspectedEffectId));
        audio->setDuckInspect(graphKeyOf(state.duckInspectMixId), graphKeyOf(state.duckInspectTargetId));
        installedOn = audio;
        installedKey = audio->monitorBindingKey();
        audio.reset();
    }
    if (!endpointMixKeys.empty() && !clearEndpointSlots(endpointMixKeys, error))
        return false;

    // Commit.
    const QJsonObject previous = m_routing.sessionDocument;
    if (next != previous)
        ++m_routing.sessionRevision;
    // The session revision rises with any difference, the binding revision only when mix ids,
    // their order or the sources change. Renaming a mix while its id stays raises just the first.
    const bool mixesChanged = mixIds(next) != mixIds(previous);
    if (mixesChanged || next.value(QStringLiteral("sources")) != previous.value(QStringLiteral("sources")))
        ++m_routing.bindingRevision;
    m_routing.sessionDocument = next;
    m_seams.soundEffects->assignSlotRoutes(slotRoutes);
    state.pluginInstances = std::move(plugins);
    state.nativeModules = std::move(modules);
    state.graphApplied = true;
    // Counts every commit, even of an equal document, which makes it usable as proof that this
    // point was reached.
    ++state.documentCommits;
    if (installedKey != 0) {
        // Held as a weak pointer in the state, so remembering where the graph runs does not keep
        // an old engine alive.
        state.graphEngine = installedOn;
        state.graphKey = installedKey;
    }

    if (!endAuditionOfRemovedEffect(error))
        return false;
    state.effectStageReports = stageReports;
    // Comparisons refer to effects by id, so those of effects missing from the new document go.
    std::erase_if(state.effectComparisons,
                  [this](const auto &entry) { return !findEffectById(m_routing.sessionDocument, entry.first); });
    if (selectionsChanged) {
        QSet<QString> selected;
        for (const QJsonValue &identity : m_applicationSources.selections)
            selected.insert(identity.toString());
        // A blocked identity is forgotten once no selection names it, so choosing the application
        // again later starts unblocked.
        state.blockedCaptureIdentities.intersect(selected);
        // A selection the store did not take stays in memory; the state reports why.
        if (QString selectionError; persistSelections && !saveApplicationSelections(selectionError))
            m_errorText = selectionError;
    }
    // The bindings in force follow the new mixes: a removed mix's output closes (its binding stays
    // stored, rendering nothing), a mix that came back renders on its stored output again.
    if (mixesChanged && !applyOutputBindings(m_routing.savedOutputBindings, error, nullptr, QString())) {
        latchGraphFault(error);
        return false;
    }
    queueApplicationCaptureStarts();
    // Runs last and gets the old document, because m_routing already holds the new one and the
    // change of sources could not be seen otherwise.
    return followInputBindings(previous, persistSelections, error);
}

// Prefers the Runtime's own engine and otherwise takes that of the session the device control is
// running; null means there is none.
std::shared_ptr<WasapiAudio> Runtime::sessionEngine() const
{
    if (m_audioState.engine)
        return m_audioState.engine;
    const std::shared_ptr<AudioSessionLease> session =
        m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->audioRunning ? m_boundDeviceWork.audioDeviceControl->runningSession() : nullptr;
    // This aliasing pointer points at the engine but shares ownership of the session, so the whole
    // session stays alive as long as a caller holds it. Callers should let go of it before the
    // session is to be retired.
    return session && session->engine ? std::shared_ptr<WasapiAudio>(session, session->engine.get()) : nullptr;
}

// Call it after the new document was committed: the second half of the pair is read from the
// current state, and previous must be the document from before the edit.
void Runtime::pushSessionUndo(const QJsonObject &previous)
{
    m_sessionGraph->history.push(previous, m_routing.sessionDocument);
}

// The effect comparisons go together with the undo steps, since both refer to documents of the
// history being dropped.
void Runtime::clearSessionHistory()
{
    m_sessionGraph->history.clear();
    m_sessionGraph->effectComparisons.clear();
}

// Undo and redo take the same path. The step is only looked at first and is completed after the
// commit, so a document that is refused leaves the history unchanged and the step can be tried
// again.
QJsonObject Runtime::sessionHistoryStep(bool undo, const QJsonObject &args)
{
    using Direction = SessionUndoHistory::Direction;
    const Direction direction = undo ? Direction::Undo : Direction::Redo;
    SessionUndoHistory &history = m_sessionGraph->history;
    if (!args.isEmpty())
        return makeResult(false, QStringLiteral("撤销或重做不接受附加参数"));
    const QJsonObject *entry = history.top(direction);
    if (!entry)
        return makeResult(false, QStringLiteral("没有可恢复的编辑"));
    const QJsonObject kept = m_routing.sessionDocument;
    QJsonObject working;
    QString error;
    // The entry is normalised into a document of its own; the one in the history is not altered
    // and is not needed any more once the application starts.
    if (!session::normalizeSessionDocument(working, *entry, error))
        return makeResult(false, error);
    const std::uint64_t commits = m_sessionGraph->documentCommits;
    // Applied as a reload, so pending plug-in operations are cancelled and no effect state is
    // carried over from the document being left.
    const bool applied = applySessionGraph(working, error, true);
    // Once the restored document is in force (also when a step of its application after the
    // commit failed), the step is recorded, so the document it replaced can still be brought back.
    if (m_sessionGraph->documentCommits == commits)
        return makeResult(false, error);
    // Records the replaced document for the opposite direction: after an undo from B to A, B is
    // what a redo brings back.
    history.completeStep(direction, kept);
    const bool completed = applied && applyPanelSceneSettings(error)
        && engageEmergencyMute(true, true, error, true);
    // The document has already changed here, so the answer must say that the failure left it in
    // force, unlike the plain refusals above.
    if (!completed)
        return failureInForce(error);
    m_sessionGraph->effectComparisons.clear();
    scheduleSceneSave();
    publishState(true);
    return makeResult(true, QString());
}

} // namespace zolv::engine
