/*
 * Connects the smart tuning to the Runtime through a set of callbacks, and applies an analysis
 * result to the session as a client command. The callbacks look up the session, the bindings and
 * the running engine anew at each call, so the tuning keeps working across an audio restart and
 * each engine callback has an answer for when no engine runs. They hold a plain pointer to the
 * Runtime, which must therefore outlive the tuning. A comparison passes through several of them: a
 * graph is described and a monitor target chosen, then the engine starts the comparison, switches
 * its path, reports on it and ends it.
 */
#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/state/assembly/runtime_state_facts.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "apps/engine/state/sections/bindings_state.h"
#include "apps/engine/tuning/control/analysis_result.h"
#include "apps/engine/tuning/control/tuning_control.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/comparison/comparison_job.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/session_graph.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/modules/module_descriptor_catalog.h"

#include <QDateTime>

#include <algorithm>

namespace zolv::engine {

// The Runtime's own smart tuning, bound to its session, bindings, safety flags and audio engine.
std::unique_ptr<Tuning> Runtime::makeTuningControl()
{
    TuningHost host;
    // The lambda returns a copy, so a later change of the session does not alter a document the
    // tuning already holds. The revision callback below lets it notice such a change.
    host.sessionDocument = [this] { return m_routing.sessionDocument; };
    host.sessionRevision = [this] { return m_routing.sessionRevision; };
    host.inputBindings = [this] { return m_routing.savedInputBindings; };
    host.audioEpoch = [this] { return m_runningAudio.stopCount; };
    // Any one of the three counts as muted: the microphone mute, the emergency setting or the
    // user's emergency stop.
    host.safetyMuted = [this] {
        return m_mixState.settings.micMuted || m_mixState.settings.emergency || m_audioState.userEmergency;
    };
    host.audioStarted = [this] {
        // When a control is bound, its flag alone decides; m_audioState is only asked without one.
        // This differs from stateFacts, where either of the two is enough.
        return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->audioStarted
                                                    : m_audioState.running;
    };
    host.hasAudioEngine = [this] { return runningEngine() != nullptr; };
    host.audioEngineRunning = [this] {
        WasapiAudio *engine = runningEngine();
        return engine && engine->isRunning();
    };
    // Without an engine the generation reads 0, so a caller that compares generations has to
    // expect that value whenever audio stops.
    host.calibrationGeneration = [this]() -> quint64 {
        WasapiAudio *engine = runningEngine();
        return engine ? engine->calibrationGeneration() : 0;
    };
    host.discardCalibrationBlocks = [this](bool forgetSource) {
        if (WasapiAudio *engine = runningEngine())
            engine->discardCalibrationBlocks(forgetSource);
    };
    host.beginCalibrationCapture = [this](quint64 sourceKey, quint64 generation, QString &error) {
        WasapiAudio *engine = runningEngine();
        if (!engine) {
            error = QStringLiteral("音频引擎未运行");
            return false;
        }
        return engine->beginCalibrationCapture(sourceKey, generation, &error);
    };
    // One block buffer for the tuning's life, main thread only; cleared after use so that no voice
    // stays in it.
    auto block = std::make_shared<CalibrationBlock>();
    // The callback shares ownership of the block, so copies of the callback use the same buffer
    // and it lives as long as the last of them.
    host.takeCalibrationBlocks = [this, block](const std::function<void(quint64, const float *, quint64)> &sink) {
        WasapiAudio *engine = runningEngine();
        if (!engine)
            return;
        // Drains all waiting blocks in one call. The same buffer is refilled on each pass, so the
        // sample pointer is valid only during the sink call, and a sink that needs the samples
        // later must copy them.
        while (engine->takeCalibrationBlock(*block))
            sink(block->sessionId, block->samples.data(), block->frames);
        *block = CalibrationBlock{};
    };
    host.audioEngaged = [this] { return m_seams.deviceWork->isAudioEngaged(); };
    host.referenceMatcherAvailable = [] {
        return session::cachedModuleDescriptorCatalog(QStringLiteral("oss.matcher"))
            .value(QStringLiteral("available"))
            .toBool();
    };
    host.applySessionDocument = [this](const QJsonObject &document, QString &error) {
        QJsonObject normalised;
        // The graph is applied only if normalising succeeded, so a document that fails there
        // leaves the session in force untouched and its reason in error.
        return session::normalizeSessionDocument(normalised, document, error) && applySessionGraph(normalised, error);
    };
    // The caller passes the document from before its change, as that is what an undo brings back.
    // The save is deferred, so several quick changes share one.
    host.pushSessionUndo = [this](const QJsonObject &previous) {
        pushSessionUndo(previous);
        scheduleSceneSave();
    };
    host.applyPanelSettings = [this](QString &error) { return applyPanelSceneSettings(error); };
    host.panelSettingsOf = [this](const QJsonObject &document) {
        return session::panelSettingsFromDocument(document, panelSceneJson());
    };
    host.publishState = [this](bool force) { publishState(force); };
    host.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    host.comparisonPluginRoots = [] {
        const PluginJobTaskRoots roots = defaultPluginJobTaskRoots();
        return QStringList{roots.workerPath, roots.runSafetyRoot, roots.quarantineRoot};
    };
    host.tuningPluginEntries = [this] {
        std::vector<TuningPluginEntry> entries;
        for (const HostedPluginFacts &fact : m_seams.plugins->hostedPlugins()) {
            TuningPluginEntry entry;
            entry.key = fact.id;
            entry.description = fact.effect;
            entry.plugin = isolatedPluginOf(fact.hosted);
            // A plug-in can give a snapshot only when it has a control and its slot is no longer
            // pending.
            entry.snapshotCapable = fact.hasControl && !fact.pendingSlot;
            entries.push_back(std::move(entry));
        }
        // Sorting by key makes the list independent of the order in which the plug-ins are
        // reported, so the same set gives the same sequence each time.
        std::sort(entries.begin(), entries.end(),
                  [](const TuningPluginEntry &a, const TuningPluginEntry &b) { return a.key < b.key; });
        return entries;
    };
    // The saved monitor path can be compared only while nothing else takes its place: no live
    // preview, no muted preview and no single effect being auditioned.
    host.monitorComparable = [this] {
        return !m_mixState.settings.previewLive && !m_mixState.previewMuted && m_sessionGraph->auditionEffectId.isEmpty();
    };
    host.monitorTarget = [this](ComparisonMonitorTarget &target) {
        // The Bindings scope is enough here and skips the neighbours' facts and statuses.
        const QJsonObject binding = outputBindingsState(routingBindings(stateFacts(StateFactsScope::Bindings)));
        const QJsonValue mixId = binding.value(QStringLiteral("mixId"));
        const QJsonValue endpointId = binding.value(QStringLiteral("endpointId"));
        // Both the mix and the endpoint must be non-empty strings. On false the target has not
        // been written to, so the caller must not read it as a result.
        if (!mixId.isString() || mixId.toString().isEmpty() || !endpointId.isString() || endpointId.toString().isEmpty())
            return false;
        target.endpointId = endpointId.toString();
        target.mixIdHash = session::fnv1a64(mixId.toString());
        // A missing channel number falls back to 0 and does not make the target fail.
        target.left = binding.value(QStringLiteral("left")).toInt(0);
        target.right = binding.value(QStringLiteral("right")).toInt(0);
        target.valid = 1;
        return true;
    };
    host.describeGraph = [this](const QJsonObject &document, session::GraphSpec &description, QString &error) {
        SoundEffectSlotRoutes slotRoutes = m_seams.soundEffects->slotRoutes();
        const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
            return m_seams.soundEffects->checkPlayOptions(options, text);
        });
        if (!wiring.wire(document, slotRoutes, description, error))
            return false;
        // Sources in the described graph are known by the hash of their id, so each saved
        // binding's sourceId is hashed the same way before comparing. With sources A and B and one
        // saved binding for A, the loop marks only A as live.
        for (session::GraphSource &source : description.sources)
            for (const QJsonValue &binding : m_routing.savedInputBindings)
                if (source.id == session::fnv1a64(binding.toObject().value(QStringLiteral("sourceId")).toString()))
                    source.live = true;
        return true;
    };
    host.bindingRevision = [this] { return m_routing.bindingRevision; };
    host.outputBindings = [this] { return m_routing.savedOutputBindings; };
    host.monitorBindingKey = [this]() -> quint64 {
        WasapiAudio *engine = runningEngine();
        return engine ? engine->monitorBindingKey() : 0;
    };
    host.startComparison = [this](std::shared_ptr<session::SessionGraph> &graph, const ComparisonMonitorTarget &target,
                                  quint64 token, quint64 graphKey, bool formalIsProposed, QString &error) {
        WasapiAudio *engine = runningEngine();
        // The graph is moved out of the caller's pointer before the engine is tested, so the
        // caller is left with a null pointer after a failure too and must build a new graph to try
        // again.
        std::shared_ptr<session::SessionGraph> taken = std::move(graph);
        if (!engine) {
            error = QStringLiteral("音频引擎未运行");
            return false;
        }
        const MonitorBindingRef binding{target.endpointId, target.mixIdHash, target.left, target.right,
                                        std::uint8_t(target.valid == 1 ? 1 : 0)};
        // The live chain plays as path B when it is the proposed one: path A is always the original.
        return engine->startComparison(taken, binding, token, graphKey, formalIsProposed ? 1 : 0, error);
    };
    host.selectComparison = [this](quint64 token, qint32 mode, QString &error) {
        WasapiAudio *engine = runningEngine();
        // Without an engine this fails and leaves error as it was, so a caller cannot count on a
        // text being there.
        return engine && engine->setWholeChainComparison(token, mode, error);
    };
    host.endComparison = [this](QString &error) {
        WasapiAudio *engine = runningEngine();
        // Ending counts as done when no engine runs, since no comparison can be playing then. This
        // keeps cleanup after an audio stop from failing.
        return !engine || engine->endWholeChainComparison(error);
    };
    host.takeComparisonReport = [this] {
        TuningComparisonReport report;
        WasapiAudio *engine = runningEngine();
        if (!engine)
            return report;
        // Without an engine the default report has already been returned above, so token and flags
        // then hold their initial values.
        const ComparisonReport latest = engine->takeComparisonReports();
        report.token = latest.jobId;
        report.mode = qint32(latest.path);
        report.differenceLu = tuningChainDifferenceLu(latest.comparisonState, latest.levelOffsetsDb);
        report.ready = latest.valid != 0;
        // Either an interruption or state 5 marks the comparison as failed. This is independent of
        // ready: a valid report that was interrupted has both flags set.
        report.failed = latest.interrupted != 0 || latest.comparisonState == 5;
        return report;
    };
    return std::make_unique<TuningControl>(std::move(host));
}

// The change goes on the undo history as soon as the new graph is in force, so that a failing panel
// step still leaves a change that can be undone; that failure is then the reply.
QJsonObject Runtime::effectProposalCommand(const QJsonObject &args)
{
    // The proposal is worked into a copy while the old document is kept for the undo history. If
    // the result does not apply, for instance because it is refused against the current revision,
    // the command returns with the session unchanged.
    const QJsonObject before = m_routing.sessionDocument;
    QJsonObject working = before;
    QString error;
    if (!applyAnalysisResult(working, args, m_routing.sessionRevision, error))
        return makeResult(false, error);
    // The panel settings are applied only after the graph is in force. If the graph fails, the
    // panel step is skipped and error holds the graph's reason; if only the panel step fails,
    // inForce is false although the new graph already runs.
    const bool inForce = applySessionGraph(working, error) && applyPanelSceneSettings(error);
    return sessionChangeReply(before, inForce, error);
}

} // namespace zolv::engine
