// The sections of the state document, each over the facts gathered once per document. Every key is
// present in every document: an idle or absent part reports its defaults.

#include "apps/engine/state/assembly/runtime_state_facts.h"

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state/sections/audio_path_state.h"
#include "apps/engine/state/sections/bindings_state.h"
#include "apps/engine/state/sections/capabilities_state.h"
#include "apps/engine/state/sections/effect_catalog_state.h"
#include "apps/engine/state/sections/lifecycle_status.h"
#include "apps/engine/state/sections/live_output_status.h"
#include "apps/engine/state/sections/monitor_safety_state.h"
#include "apps/engine/state/sections/played_slot_status.h"
#include "apps/engine/state/sections/prepared_effects_state.h"
#include "apps/engine/state/telemetry/duck_telemetry.h"
#include "apps/engine/state/telemetry/meters_status.h"
#include "apps/engine/state/writing/json_text_object.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/migration/target_settings.h"
#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/discovery_selection.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <chrono>
#include <type_traits>

namespace zolv::engine {

namespace {

// Low byte of the audio ownership word: the silence reasons.
constexpr std::uint64_t kSilenceReasonMask = 0xFF;

// Nanoseconds on the monotonic clock. The value has no meaning as a date; only the difference
// between two readings does, and setting the system's wall clock does not move it.
std::int64_t sectionsSteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A neighbour's status as it reported it, else its idle default (made only when needed).
template <typename Fallback>
QJsonValue keepOrDefault(const QJsonObject &added, const char *key, const Fallback &fallback)
{
    // A key that was never added reads as undefined, which is not the same as JSON null. A
    // neighbour that reported null or an empty object therefore keeps that value, and only an
    // absent key gets the default.
    const QJsonValue value = added.value(QLatin1String(key));
    if (!value.isUndefined())
        return value;
    // A callable fallback runs only once the key is known to be absent, so a status query given as
    // a lambda costs nothing when the neighbour has already reported. A plain object is returned
    // as it is.
    if constexpr (std::is_invocable_v<Fallback>)
        return fallback();
    else
        return fallback;
}

// Takes over only what the routing state, the running flag and the engine status can answer. The
// preview gain, mute and mix, the slot mix keys and the slot presence test are left for
// routingBindings to add.
BindingsInputs bindingsInputs(const AudioRoutingState &routing, bool running, const QJsonObject &engineStatus)
{
    BindingsInputs bindings;
    bindings.savedOutputBindings = routing.savedOutputBindings;
    bindings.activeOutputBindings = routing.activeOutputBindings;
    bindings.savedPreviewOutput = routing.savedPreviewOutput;
    bindings.activePreviewOutput = routing.activePreviewOutput;
    bindings.savedInputBindings = routing.savedInputBindings;
    bindings.activeInputBindings = routing.activeInputBindings;
    bindings.audioRunning = running;
    bindings.sessionDocument = routing.sessionDocument;
    bindings.engineStatus = engineStatus;
    return bindings;
}


// A section written straight to text: into `texts` with null in its place when the caller splices
// texts, else read back into the document.
void insertSectionText(QJsonObject &state, StateSectionTexts *texts, const QString &key, QByteArray text)
{
    // The null keeps the key present in the object while the real text travels beside it in
    // `texts`. In this mode a later state.value(key) yields null, so a section that needs this
    // content must take it from the facts and not from the document.
    if (texts) {
        state.insert(key, QJsonValue::Null);
        texts->emplace_back(key, std::move(text));
        return;
    }
    // The text must hold a JSON object: anything else, including text that does not parse, comes
    // out of object() as an empty object.
    state.insert(key, QJsonDocument::fromJson(text).object());
}

} // namespace

// Fills eight keys, each from the neighbours' own report where there is one. It has to run before
// insertCatalogSections, which reads "plugins" back from the document to build the effect catalog.
void Runtime::insertNeighbourStatus(QJsonObject &state, const StateFacts &facts) const
{
    const QJsonObject &added = facts.neighbourStatus;
    // The idle defaults, one object each for every document.
    static const QJsonObject none;
    static const QJsonObject recoveryIdle{{QStringLiteral("armed"), false}, {QStringLiteral("status"), QStringLiteral("idle")}};
    static const QJsonObject obsDisconnected{{QStringLiteral("connected"), false},
                                             {QStringLiteral("status"), QStringLiteral("disconnected")}};
    static const QJsonObject resourcesIdle{{QStringLiteral("busy"), false}, {QStringLiteral("resources"), QJsonArray()}};
    static const QJsonObject pluginsAbsent{{QStringLiteral("available"), false}, {QStringLiteral("scan"), QJsonObject()},
                                           {QStringLiteral("instances"), QJsonArray()}, {QStringLiteral("captureBusy"), false},
                                           {QStringLiteral("captureOperation"), QString()}};
    state.insert(QStringLiteral("autoRecovery"), keepOrDefault(added, "autoRecovery", recoveryIdle));
    state.insert(QStringLiteral("obs"), keepOrDefault(added, "obs", obsDisconnected));
    state.insert(QStringLiteral("tuning"), keepOrDefault(added, "tuning", [this] {
                     const QJsonObject status = m_seams.tuning->tuningStatus();
                     return status.isEmpty() ? QJsonValue(QJsonObject()) : QJsonValue(status);
                 }));
    state.insert(QStringLiteral("resources"), keepOrDefault(added, "resources", resourcesIdle));
    // The plugin host is asked only when its key was not reported, and an empty answer is replaced
    // by pluginsAbsent so that readers still find all five of its keys. The lambda can use
    // pluginsAbsent without capturing it because it is a static local.
    state.insert(QStringLiteral("plugins"), keepOrDefault(added, "plugins", [this] {
                     const QJsonObject status = m_seams.plugins->pluginInstanceStatus();
                     return status.isEmpty() ? QJsonValue(pluginsAbsent) : QJsonValue(status);
                 }));
    state.insert(QStringLiteral("windowsSystemRoute"),
                 keepOrDefault(added, "windowsSystemRoute", [this] { return m_takeovers.systemRoute->status(); }));
    state.insert(QStringLiteral("external"), keepOrDefault(added, "external", none));
    state.insert(QStringLiteral("system"), keepOrDefault(added, "system", none));
}

// Writes the session's identity and lifecycle. The "session" document and the values derived from
// it here, such as "busCount", come from the same m_routing.sessionDocument, so they agree within
// one state document.
void Runtime::insertSessionSections(QJsonObject &state, const StateFacts &facts) const
{
    LifecycleInputs lifecycle;
    lifecycle.word = m_audioState.ownershipClaim.wordValue();
    lifecycle.claimState = m_audioState.ownershipClaim.state();
    lifecycle.generation = m_audioState.ownershipClaim.generation();
    lifecycle.cleanupPending = m_audioState.ownershipClaim.isStopping();
    lifecycle.pendingOperation = m_seams.deviceWork->isAudioEngaged();
    lifecycle.discoveryReady = m_discovery.inventoryReady;
    // Handed over as a callable rather than a value, which leaves it to the lifecycle section
    // whether and when the device work is asked. It captures this, so it must not be kept beyond
    // the Runtime's life.
    lifecycle.lifecycleBusy = [this] { return m_seams.deviceWork->isLifecycleBusy(false); };
    lifecycle.engineInstance = m_engineInstance;
    lifecycle.ownerGeneration = m_routing.ownerGeneration;
    lifecycle.powerNotificationAvailable = m_seams.power && !m_power.unavailable;
    lifecycle.suspended = m_power.systemSuspended;
    // The snapshot is tested before it is read. Without one no resume is pending, and with one a
    // resume is pending only if it says that audio is to be restarted.
    lifecycle.resumePending = m_power.wakeSnapshot && m_power.wakeSnapshot->restartAudio;
    static const QJsonObject autoSwitchIdle{{QStringLiteral("sequence"), 0}, {QStringLiteral("status"), QStringLiteral("idle")}};
    // Begins as the idle object with sequence 0 and gives way only to a status that is not empty.
    // Without a device control, or before its first switch status, readers still find "sequence"
    // and "status".
    QJsonObject autoSwitch = autoSwitchIdle;
    if (facts.control) {
        // Without a control, deviceWork and initialBindingError keep the defaults of
        // LifecycleInputs. The owner generation passed here is the one put into
        // lifecycle.ownerGeneration above.
        lifecycle.deviceWork = facts.control->audioDeviceWorkStatus(m_routing.ownerGeneration);
        lifecycle.initialBindingError = facts.control->lastInitialBindingError;
        if (!facts.control->switchStatus.status.isEmpty())
            autoSwitch = facts.control->switchStatus.status;
    }
    state.insert(QStringLiteral("deviceAutoSwitch"), autoSwitch);
    state.insert(QStringLiteral("audioSafety"), m_stateDocument.lifecycleSection.section(lifecycle));
    state.insert(QStringLiteral("protocolVersion"), kProtocolVersion);
    state.insert(QStringLiteral("mixerSchemaVersion"), kMixerSchemaVersion);
    state.insert(QStringLiteral("session"), m_routing.sessionDocument);
    // Written as a double, which holds whole numbers exactly up to 2^53; revisions beyond that
    // would start to share values.
    state.insert(QStringLiteral("sessionRevision"), double(m_routing.sessionRevision));
    state.insert(QStringLiteral("sessionHistory"),
                 m_stateDocument.keptSections.sessionHistory.section({m_sessionGraph->history.canUndo(), m_sessionGraph->history.canRedo()}));
    // The mode is forced to 0 while audio is stopped, but the effect id stays. With mode 2 chosen,
    // a stopped engine reports the same id with mode 0. The mode is one of the readings the
    // section is kept by, so starting or stopping audio makes the section be built again.
    state.insert(QStringLiteral("effectAudition"),
                 m_stateDocument.keptSections.effectAudition.section(
                     {m_sessionGraph->auditionEffectId, facts.running ? m_sessionGraph->auditionMode : 0}));
    state.insert(QStringLiteral("audioMode"), m_routing.audioMode);
    state.insert(QStringLiteral("enginePid"), double(QCoreApplication::applicationPid()));
    // A session document without "mixes" gives an empty array here, and so a bus count of 0.
    const QJsonArray mixes = m_routing.sessionDocument.value(QStringLiteral("mixes")).toArray();
    state.insert(QStringLiteral("busCount"), mixes.size());
}

// Builds the inputs in layers: routing state first, then the preview controls, then the slot
// answers of the control and the transport. Where ordinary output streams play the slots, their
// answers replace both slot fields last. The callbacks must be used while `facts` is alive, as
// insertRoutingSections does.
BindingsInputs Runtime::routingBindings(const StateFacts &facts) const
{
    BindingsInputs bindings = bindingsInputs(m_routing, facts.running, facts.engineStatus);
    bindings.previewGain = m_mixState.previewGain;
    bindings.previewMuted = m_mixState.previewMuted;
    bindings.previewLive = m_mixState.settings.previewLive;
    bindings.previewMixId = m_mixState.previewMixId;
    if (facts.control)
        bindings.slotMixKeys = facts.control->liveSlotMixKeys;
    // Captures the bare transport pointer, or null without a lease. The lease held in the facts is
    // what keeps the transport alive, so this callback must not outlast them.
    bindings.virtualInputSlotPresent = [this, transport = facts.lease ? facts.lease->transport.get() : nullptr](int slot) {
        return engine::virtualInputSlotPresent(transport, m_routing.deviceInventory, slot);
    };
    // This block has to stay after the two assignments above, because it overrides them. Mix keys
    // and presence test are replaced together, so one slot number means the same slot in both.
    if (const std::optional<PlayedSlotStatus> &played = facts.playedSlots) {
        bindings.slotMixKeys = played->mixKeys;
        // The status is captured by value, so this callback does not depend on the optional inside
        // the facts, though it still reads the device inventory through this.
        bindings.virtualInputSlotPresent = [this, played = *played](int slot) {
            // The range test comes first because the two lists are then indexed unchecked. With
            // two entries in `ready`, slots -1 and 2 answer false without touching either list. A
            // slot in range counts as present only if it is ready and the inventory lists its
            // recording endpoint as an input.
            return slot >= 0 && slot < int(played.ready.size()) && played.ready[std::size_t(slot)]
                && inventoryListsInput(m_routing.deviceInventory, played.recordingEndpoints[std::size_t(slot)]);
        };
    }
    return bindings;
}

// Must run before insertMonitorSafety and insertAudioPathSections: the first reads
// "previewSelection" back from the document and the second reads "sessionBindings". Run later, it
// would leave them with an empty object and an empty array, and no error would show it.
void Runtime::insertRoutingSections(QJsonObject &state, const StateFacts &facts) const
{
    const BindingSections::Sections &bindings = m_stateDocument.bindingSections.sections(routingBindings(facts));
    state.insert(QStringLiteral("previewSelection"), bindings.previewSelection);
    state.insert(QStringLiteral("sessionBindings"), bindings.sessionBindings);
    state.insert(QStringLiteral("sourceBindings"), bindings.sourceBindings);
    state.insert(QStringLiteral("startupRouting"), m_stateDocument.routingReadinessSection.section(routingReadinessFacts()));
    state.insert(QStringLiteral("preparedEffects"),
                 preparedEffectsState(m_seams.soundEffects->preparedEffectStatusSlots(),
                                      m_seams.soundEffects->loadedSoundEffects()));
}

// Describes what the engine and the session can do now. It depends on insertNeighbourStatus having
// written "plugins"; if that key were absent, the catalog would be built from an empty plugin
// object.
void Runtime::insertCatalogSections(QJsonObject &state, const StateFacts &facts) const
{
    // Per-application capture is not offered in the isolated test mode, and the system is not asked.
    const bool processLoopback = !platform::host::regressionDiscoveryInstalled() && platform::processLoopbackSupported();
    const StateNeighbourFacts &neighbours = facts.neighbours;
    CapabilityFacts capabilities;
    capabilities.nativeEngine = facts.engine != nullptr;
    capabilities.running = facts.running;
    // The running engine's own installed graph: the one audio start installs counts before any commit.
    capabilities.graphInstalled = facts.engine && facts.engine->monitorBindingKey() != 0;
    capabilities.processLoopback = processLoopback;
    capabilities.originalPlaybackManaged =
        originalPlaybackManaged(neighbours.guardedOutputId, neighbours.mutedSpareOutputId, neighbours.guardianClient,
                                neighbours.leaseActive, neighbours.guardianHealthy);
    state.insert(QStringLiteral("sessionCapabilities"), m_stateDocument.keptSections.sessionCapabilities.section(capabilities));
    // The same for every document: one object, recognised as unchanged without walking it.
    static const QJsonObject documentCapabilities = sessionDocumentCapabilities();
    state.insert(QStringLiteral("sessionDocumentCapabilities"), documentCapabilities);
    // Combines the built-in catalog with the plugin status already in the document and the session
    // document. Taking the plugins from `state` means the catalog and the "plugins" key describe
    // the same status, whether it was reported or defaulted.
    state.insert(QStringLiteral("effectCatalog"),
                 m_stateDocument.effectCatalogSection.section(session::effectCatalog(), state.value(QStringLiteral("plugins")).toObject(),
                                                m_routing.sessionDocument));
}

// Collects the readings for the copy warning without judging them. The preview selection is passed
// in by the caller because it exists only in the document under construction.
CopyWarningFacts Runtime::copyWarningFacts(const StateFacts &facts, const QJsonObject &previewSelection) const
{
    CopyWarningFacts warning;
    warning.nativeEngine = facts.engine != nullptr;
    warning.running = facts.running;
    warning.preparedSession = facts.lease != nullptr;
    // Either emergency flag counts here, while the document's "emergency" key shows only the
    // panel's flag. With just userEmergency set, the warning sees an emergency although that key
    // says false.
    warning.emergency = m_mixState.settings.emergency || m_audioState.userEmergency;
    warning.outputMuted = m_mixState.settings.outputMuted;
    // Only the low byte is tested, so the rest of the word cannot count as silence. A word of
    // 0x1203 keeps 0x03 and gives true; 0x1200 keeps 0 and gives false.
    warning.silenceReasons = (m_audioState.ownershipClaim.wordValue() & kSilenceReasonMask) != 0;
    warning.sessionDocument = m_routing.sessionDocument;
    warning.previewSelection = previewSelection;
    warning.previewGain = m_mixState.previewGain;
    warning.previewMuted = m_mixState.previewMuted;
    warning.engineOutputs = facts.engineStatus.value(QStringLiteral("outputs")).toArray();
    warning.guardedOutputId = facts.neighbours.guardedOutputId;
    warning.sources = facts.neighbours.captureSources;
    warning.mutedSpareOutputId = facts.neighbours.mutedSpareOutputId;
    warning.takeoverMutedEndpoints = facts.neighbours.takeoverMutedEndpoints;
    // An explicit monitor selection wins over the endpoint id held in the routing state, even if
    // the selected id is an empty string, since value_or looks only at whether a selection exists.
    warning.chosenMonitorEndpointId = m_routing.monitorSelection.value_or(m_routing.monitorEndpointId);
    warning.inventoryOutputs = m_routing.deviceInventory.value(QStringLiteral("outputs")).toArray();
    warning.ownerGeneration = m_routing.ownerGeneration;
    warning.bindingRevision = m_routing.bindingRevision;
    // Read once for the whole set of facts, so every time comparison made from them uses one
    // moment.
    warning.nowNs = sectionsSteadyNowNs();
    return warning;
}

// Needs "previewSelection" in the document already, so it follows insertRoutingSections. The
// summary is finished in two steps: the warning is evaluated against it first, and its result is
// then added to it.
void Runtime::insertMonitorSafety(QJsonObject &state, const StateFacts &facts) const
{
    // Stays without a value when there is no engine, which lets the summary tell that case from an
    // engine whose policy is an empty object.
    std::optional<QJsonObject> copyPolicy;
    if (facts.engine)
        copyPolicy = facts.engine->monitorCopyPolicyJson();
    // No live virtual endpoint is looked for in the isolated test mode.
    const bool liveVirtualEndpoint = !platform::host::regressionDiscoveryInstalled() && platform::cachedLiveVirtualEndpointId();
    QJsonObject summary = monitorSafetySummary(copyPolicy, facts.engine && facts.running, liveVirtualEndpoint,
                                               facts.neighbours.guardedOutputId);
    // `summary` is passed before "copyWarning" is inserted, so the evaluation never finds its own
    // result among its inputs.
    const bool warning = m_stateDocument.copyWarning.evaluate(
        copyWarningFacts(facts, state.value(QStringLiteral("previewSelection")).toObject()), summary);
    summary.insert(QStringLiteral("copyWarning"), warning);
    state.insert(QStringLiteral("monitorSafety"), summary);
    state.insert(QStringLiteral("windowsMonitorMute"), facts.neighbours.monitorMute);
    state.insert(QStringLiteral("error"), stateErrorText(facts.neighbours.monitorMute, m_errorText));
}

// Writes the values that move while audio runs. The larger ones go through insertSectionText, so
// with `texts` given they are spliced as text and the document holds null in their place; the
// telemetry sections are ordinary values in both modes.
void Runtime::insertMeterSections(QJsonObject &state, const StateFacts &facts, StateSectionTexts *texts) const
{
    MetersInputs meters;
    // Without a fault tick the snapshot, the effect slots and the source peaks all keep the
    // defaults of MetersInputs, even if the facts hold a snapshot.
    if (const DeviceFaultTick *tick = m_boundDeviceWork.faultTick.get()) {
        meters.meters = facts.meters;
        meters.effectSlots = &tick->soundEffectSlots;
        // heldPeaks has 14 entries. The first six are single levels, used for "levels" below; the
        // remaining eight are left and right pairs, so heldPeaks[6] and [7] become sourcePeaks[0]
        // and [1]. The destination needs room for exactly these eight.
        std::copy(facts.heldPeaks.begin() + 6, facts.heldPeaks.end(), meters.sourcePeaks.begin());
    }
    meters.running = facts.running;
    meters.micMuted = m_mixState.settings.micMuted;
    // The panel flag the document reports as "emergency": one reading for both.
    meters.emergency = m_mixState.settings.emergency;
    meters.sessionDocument = m_routing.sessionDocument;
    meters.engineStatus = facts.engineStatus;
    if (!facts.engineStatusText.isEmpty())
        meters.engineInputTexts = &facts.engineInputTexts;
    meters.inputBindings = m_routing.savedInputBindings;
    // Statuses already gathered for this document are handed back to the external sources, so the
    // meters and the document's source sections rest on one reading. Only without them are the
    // sources asked anew.
    meters.external = facts.inlineSourceStatus
        ? m_seams.externalSources->meterSources(facts.inlineSourceStatus->first, facts.inlineSourceStatus->second)
        : m_seams.externalSources->meterSources();
    meters.applicationSelections = m_applicationSources.selections;
    meters.objectTexts = &m_stateDocument.objectTexts;
    meters.musicStatusText = &m_stateDocument.musicStatusText;
    meters.systemStatusText = &m_stateDocument.systemStatusText;
    insertSectionText(state, texts, QStringLiteral("sessionMeters"), metersStatusText(meters));

    EffectTelemetryInputs telemetry;
    telemetry.sessionDocument = m_routing.sessionDocument;
    telemetry.inspectedEffectId = m_sessionGraph->inspectedEffectId;
    telemetry.running = facts.running;
    telemetry.micMuted = m_mixState.settings.micMuted;
    // Unlike meters.emergency above, this also counts userEmergency. With only that flag set, the
    // effect telemetry is told of an emergency and the session meters are not.
    telemetry.emergency = m_mixState.settings.emergency || m_audioState.userEmergency;
    // Points into the snapshot of the facts and is null when there is none, so the report has to
    // be made while the facts are alive.
    telemetry.record = facts.meters ? &facts.meters->analysisProbe : nullptr;
    telemetry.analyzerReport = facts.analyzerReport;
    telemetry.graphReports = m_sessionGraph->effectStageReports;
    // A lookup with find adds no entry for an effect that was never compared. Such an effect, or
    // one whose entry lacks "currentIsB", reports false.
    const auto comparison = m_sessionGraph->effectComparisons.find(telemetry.inspectedEffectId);
    telemetry.comparisonSlotB = comparison != m_sessionGraph->effectComparisons.end()
        && comparison->second.value(QStringLiteral("currentIsB")).toBool(false);
    state.insert(QStringLiteral("effectTelemetry"), m_stateDocument.effectTelemetry.report(telemetry));

    static const session::graph::DuckProbe kNoDuckRecord;
    state.insert(QStringLiteral("duckTelemetry"),
                 duckTelemetry(m_stateDocument.duckInspectMixId, m_stateDocument.duckInspectTargetChannelId,
                               facts.meters ? facts.meters->duckProbe : kNoDuckRecord, facts.running));

    const std::array<float, 14> &peaks = facts.heldPeaks;
    JsonTextObject levels;
    int index = 0;
    // The order of these names is the order of the first six held peaks: index 0 is "mic", 2 is
    // "effects", 3 is "system" and 5 is "live". Reordering the names would put levels under the
    // wrong source without any error.
    for (const char *source : {"mic", "music", "effects", "system", "monitor", "live"})
        levels.insert(QLatin1String(source), double(peaks[std::size_t(index++)]));
    insertSectionText(state, texts, QStringLiteral("levels"), levels.text());
    // Uses the same eight peaks that went into the session meters, so the two sections cannot
    // disagree within one document.
    insertSectionText(state, texts, QStringLiteral("sourceMeters"), sourceMetersText(meters.sourcePeaks));
    static const MeterSnapshot kNoMeters;
    const MeterSnapshot &snapshot = facts.meters ? *facts.meters : kNoMeters;
    // A snapshot bound to a session graph carries the graph's mix levels, not the voice chain's modules.
    insertSectionText(state, texts, QStringLiteral("busMeters"),
                      m_stateDocument.busMetersSection.text(snapshot.monitorStrip, snapshot.liveStrip, snapshot.bindingKey == 0));
}

// Reports the panel's switches and strip settings as the mix state holds them. The stored scenes
// and both strips go through kept sections, while the simple flags are written anew for every
// document.
void Runtime::insertPanelSections(QJsonObject &state, const StateFacts &facts) const
{
    // A start that has not completed is reported as not running, although facts.running may
    // already be true. Other sections use facts.running alone, so during a start they can treat
    // audio as running while this key still says false.
    state.insert(QStringLiteral("running"), facts.running && !facts.startPending);
    state.insert(QStringLiteral("micMuted"), m_mixState.settings.micMuted);
    state.insert(QStringLiteral("micRecoveryPending"), isMicUnmutePreparing());
    state.insert(QStringLiteral("microphoneNoiseGate"), m_mixState.settings.microphoneNoiseGate);
    state.insert(QStringLiteral("microphoneNoiseGateThresholdDb"), double(m_mixState.settings.microphoneNoiseGateThresholdDb));
    state.insert(QStringLiteral("outputMuted"), m_mixState.settings.outputMuted);
    state.insert(QStringLiteral("emergency"), m_mixState.settings.emergency);
    state.insert(QStringLiteral("previewLive"), m_mixState.settings.previewLive);
    state.insert(QStringLiteral("sidechainAudition"), m_mixState.settings.sidechainAudition);
    state.insert(QStringLiteral("scene"), m_routing.sceneName);
    const SettingsStore *settings = m_seams.settings.get();
    // The store's address and its generation together identify the answer: a change of either
    // makes the section be built again. With no store the readings are null and 0, and the
    // generation is not asked for.
    state.insert(QStringLiteral("savedLegacyScenes"),
                 m_stateDocument.keptSections.savedLegacyScenes.section({settings, settings ? settings->imageGeneration() : 0}));
    state.insert(QStringLiteral("monitor"), m_stateDocument.monitorSettingsSection.section(m_mixState.settings.monitor));
    state.insert(QStringLiteral("live"), m_stateDocument.liveSettingsSection.section(m_mixState.settings.live));
}

void Runtime::insertDeviceSections(QJsonObject &state, const StateFacts &) const
{
    state.insert(QStringLiteral("devices"), m_routing.deviceInventory);
    // Either flag is enough, so discovery counts as pending both while it is waiting and while its
    // task runs, with no false "done" between the two.
    const bool pending = m_discovery.pending || m_discovery.taskInFlight;
    state.insert(QStringLiteral("deviceDiscovery"),
                 m_stateDocument.keptSections.deviceDiscovery.section({m_discovery.inventoryReady, pending, m_discovery.error, m_discovery.warning}));
    state.insert(QStringLiteral("externalSources"), m_applicationSources.listing);
    state.insert(QStringLiteral("inputId"), m_routing.inputId);
    state.insert(QStringLiteral("monitorId"), m_routing.monitorEndpointId);
    state.insert(QStringLiteral("outputId"), m_routing.outputEndpointId);
}

// Covers latency, the engine's report, the virtual endpoint and the sound effects. It reads
// "sessionBindings" back from the document, so insertRoutingSections must have run.
void Runtime::insertAudioPathSections(QJsonObject &state, const StateFacts &facts, StateSectionTexts *texts) const
{
    PathLatencyFrames latency;
    // Both an engine and a snapshot are needed for the engine's latencies. An engine without a
    // snapshot falls through to the voice chain, and with no chain either the defaults of
    // PathLatencyFrames are reported.
    if (facts.engine && facts.meters) {
        latency.monitorPath = facts.meters->monitorLatency;
        latency.livePath = facts.meters->liveLatency;
        latency.monitorBus = facts.meters->monitorStageLatency;
    } else if (m_mixState.voiceChain) {
        // The whole chain's latency serves as the monitor path, while its channels are read apart:
        // channel 1 is the live side and channel 0 the monitor side.
        latency.monitorPath = m_mixState.voiceChain->latencyFrames();
        latency.livePath = m_mixState.voiceChain->channelLatencyFrames(1);
        latency.monitorBus = m_mixState.voiceChain->channelLatencyFrames(0);
    }
    // This key is null in every document: no overall figure is given. The processing latencies
    // that are known have their own keys below.
    state.insert(QStringLiteral("latencyMs"), QJsonValue(QJsonValue::Null));
    state.insert(QStringLiteral("monitorProcessingLatencyMs"), latencyMs(latency.monitorPath));
    state.insert(QStringLiteral("liveProcessingLatencyMs"), latencyMs(latency.livePath));
    // The order in the braces matters, since both readings are frame counts of one type: monitor
    // bus first, then live. The live side takes the live path's figure because there is no
    // separate bus figure for it.
    state.insert(QStringLiteral("busProcessingLatencyMs"),
                 m_stateDocument.keptSections.busProcessingLatency.section({latency.monitorBus, latency.livePath}));
    // False when the voice chain's RNNoise states could not be allocated: its denoise cannot run.
    state.insert(QStringLiteral("denoiseAvailable"), !m_mixState.voiceChain || m_mixState.voiceChain->denoisePrepared());
    // The engine's report is made afresh on every tick, as its text: spliced in whole, not compared
    // member by member with the one before.
    if (!facts.engineStatusText.isEmpty())
        insertSectionText(state, texts, QStringLiteral("audioIo"), facts.engineStatusText);
    else if (texts)
        insertSectionText(state, texts, QStringLiteral("audioIo"), jsonValueText(facts.engineStatus, m_stateDocument.objectTexts));
    else
        state.insert(QStringLiteral("audioIo"), facts.engineStatus);
    state.insert(QStringLiteral("spectrum"), facts.analyzerReport);

    // The active transport answers for itself; only when there is none is the live endpoint asked.
    // The result feeds both "virtualEndpointAvailable" and the default status below.
    const bool transportRunning = facts.transport ? facts.transport->isRunning() : m_seams.liveEndpoint->isRunning();
    QJsonObject virtualEndpoint = facts.neighbourStatus.value(QStringLiteral("virtualEndpoint")).toObject();
    if (virtualEndpoint.isEmpty())
        virtualEndpoint = QJsonObject{{QStringLiteral("running"), transportRunning}, {QStringLiteral("sentFrames"), 0}};
    // These two entries are dropped from a local copy, so the neighbours' status in the facts
    // still has them. The document and the live output status below both get the reduced object.
    virtualEndpoint.remove(QStringLiteral("return"));
    virtualEndpoint.remove(QStringLiteral("appInput"));
    state.insert(QStringLiteral("virtualEndpointAvailable"), transportRunning);
    state.insert(QStringLiteral("virtualEndpoint"), virtualEndpoint);

    LiveOutputFacts live;
    // Taken from the document so that the live output status matches the bindings this document
    // reports. The engine status two lines down comes from the facts instead, because "audioIo"
    // may be only a null placeholder in the document.
    live.sessionBindings = state.value(QStringLiteral("sessionBindings")).toArray();
    live.devices = m_routing.deviceInventory;
    live.audioIo = facts.engineStatus;
    live.virtualEndpoint = virtualEndpoint;
    live.outputId = m_routing.outputEndpointId;
    live.nativeEngine = facts.engine != nullptr;
    live.running = facts.running;
    if (facts.control)
        live.slotMixKeys = facts.control->liveSlotMixKeys;
    const SessionTransport *transport = facts.transport;
    // Without a transport the id is empty and no slot is ready. Both callbacks hold a bare
    // pointer, which is enough because liveOutputStatus receives them while the facts are alive.
    live.slotEndpointId = [transport](int slot) { return transport ? transport->slotEndpointId(std::uint32_t(slot)) : QString(); };
    live.slotReady = [transport](int slot) { return transport && transport->slotReady(std::uint32_t(slot)); };
    // As in routingBindings, the played slots replace the keys and both callbacks together, after
    // the transport's answers are set. These callbacks do no range test of their own that yields a
    // default, so a slot number must lie within both lists.
    if (const std::optional<PlayedSlotStatus> &played = facts.playedSlots) {
        live.slotMixKeys = played->mixKeys;
        live.slotEndpointId = [played = *played](int slot) { return played.recordingEndpoints.at(std::size_t(slot)); };
        live.slotReady = [played = *played](int slot) { return played.ready.at(std::size_t(slot)); };
    }
    state.insert(QStringLiteral("liveOutputStatus"), liveOutputStatus(live));

    // One entry for each slot, playing or not, so that an entry's index is its slot number. The
    // functions below report that index as "slot", and leaving idle slots out here would renumber
    // the others.
    std::vector<SoundEffectSlotFacts> slotFacts(kSoundEffectSlots);
    const SoundEffectSlots &chains = soundEffectSlotRecords();
    const EffectPlaybackSlots &playback = soundEffectPlaybackRecords();
    for (std::size_t k = 0; k < kSoundEffectSlots; ++k) {
        // The two tables are joined by index: wiring k and playback k describe the same slot. What
        // is playing comes from the playback record, while keys and routing come from the wiring.
        const SoundEffectSlot &wiring = chains[k];
        slotFacts[k].effectId = playback[k].cueId;
        slotFacts[k].preview = playback[k].preview;
        slotFacts[k].playing = playback[k].playing;
        slotFacts[k].wired = wiring.active;
        slotFacts[k].sourceKey = wiring.key;
        slotFacts[k].channelKeys = wiring.channelKeys;
        slotFacts[k].sendKeys = wiring.sendKeys;
    }
    // All three results come from the same gathered facts and so agree. If slot 0 is wired and
    // playing and slot 2 is only wired, "activeEffects" has one entry, "effectSlots" two, and
    // "effectCount" is 1.
    state.insert(QStringLiteral("activeEffects"), activeEffectsState(slotFacts));
    state.insert(QStringLiteral("effectSlots"), effectSlotsState(slotFacts));
    state.insert(QStringLiteral("effectCount"), playingEffectCount(slotFacts));
    state.insert(QStringLiteral("effectLoading"), m_seams.soundEffects->isEffectLoading());
}

} // namespace zolv::engine
