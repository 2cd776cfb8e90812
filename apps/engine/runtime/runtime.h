#pragma once

#include "apps/engine/bindings/input_binding_validation.h"
#include "apps/engine/bindings/interrupted_routing_write.h"
#include "apps/engine/bindings/restored_inputs.h"
#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/bindings/runtime_slot_transport.h"
#include "apps/engine/control/runtime_control_channel.h"
#include "apps/engine/control/runtime_held_commands.h"
#include "apps/engine/external_sources/runtime_application_sources.h"
#include "apps/engine/faults/application_source_recovery.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/lifecycle/mic_privacy_parking.h"
#include "apps/engine/lifecycle/running_audio_state.h"
#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "apps/engine/routing/startup_routing_plan.h"
#include "apps/engine/runtime/runtime_audio_state.h"
#include "apps/engine/runtime/runtime_device_work.h"
#include "apps/engine/runtime/runtime_discovery.h"
#include "apps/engine/runtime/runtime_mix_state.h"
#include "apps/engine/runtime/runtime_power.h"
#include "apps/engine/runtime/runtime_state_document.h"
#include "apps/engine/runtime/runtime_timers.h"
#include "apps/engine/scenes/scene_rollback_guard.h"
#include "apps/engine/seams/runtime_seams.h"
#include "apps/engine/session_patch/held_plugin_enable.h"
#include "apps/engine/sound_effects/runtime_sound_board.h"
#include "apps/engine/system_route/runtime_takeovers.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLocalSocket;

namespace zolv::engine {

struct SessionGraphState;
struct SessionEditShape;
struct PreparedChangeState;
struct PendingPluginTransaction;
struct PluginCapture;
struct PluginJob;
struct StateSaveState;

// The engine's central object. Created once by the entry point after the per-user lock is taken and
// deleted after the event loop ends. Construction restores the user's saved state from the settings
// store without opening any device; it owns the control channel to the one user-interface client, the
// dispatcher in front of every operation, and the timers that drive periodic and deferred work.
//
// Thread use: the main thread only; every method, timer and socket signal runs there. Only the audio
// ownership word and the safety-stop flag are shared with other threads (atomics).
//
// It is the fault tick's neighbour: its services, its periodic steps and its application captures
// (runtime_fault_tick.cpp).
class Runtime : public QObject, private FaultServices, private TickNeighbours, private ApplicationCaptures
{
    friend class ContractAccess; // the contract self-tests (selftest/contracts/contract_access.h)
    friend class RuntimePluginControl; // the plug-in control (plugin_control/runtime_plugin_control.h)
public:
    // Seams left empty are bound to the program's defaults (RuntimeSeams::completeWithDefaults).
    Runtime(QObject *parent, bool nonIsolated, RuntimeSeams seams = {});
    ~Runtime() override;

    // Runs one control operation through the gates and the operation table and returns its reply.
    QJsonObject dispatchControlCommand(const QString &op, const QJsonObject &args, bool internal) override;
    // Runs an operation on the engine's own behalf; re-enters the dispatcher on this thread.
    QJsonObject executeCommand(const QString &op, const QJsonObject &args);

    // The full state document pushed to the client.
    QJsonObject buildStateSnapshot() const;
    // The same document with the sections written straight to text in `texts` and null in their
    // place.
    QJsonObject buildStateSnapshot(StateSectionTexts &texts) const;
    // The document's kept sections ("effectCatalog", "startupRouting", "previewSelection",
    // "sessionBindings", "sourceBindings", "audioSafety", "monitor", "live"), kept while their inputs stay.
    const RuntimeStateDocument &stateDocument() const { return m_stateDocument; }

    // Reconciles the system mutes of the physical outputs with the output and preview mutes; runs
    // after every control command and on the periodic tick (system_route/runtime_monitor_mute.cpp).
    void syncMonitorMute();
    // The state's "windowsMonitorMute": {"requested", "pending", "error"}.
    QJsonObject monitorMuteStatus() const;
    MonitorMuteTakeover &monitorMuteTakeover() const { return *m_takeovers.monitorMute; }
    // The spare-output takeover (system_route/runtime_spare_output.cpp): one step at the start of
    // every system route poll (false: the poll ends there), and its release after an audio stop.
    bool acquireSpareOutput();
    void releaseLocalTakeover();
    // The default playback the audio start moved to the monitor goes back (system_route/
    // runtime_system_route.cpp): after a stop and before another lease moves the defaults.
    void releaseMonitorDefault();
    // The spare the takeover keeps muted; a state seam standing in for the takeover may name one.
    QString mutedSpareOutputId() const;
    const SpareOutputTakeover &spareOutputTakeover() const { return *m_takeovers.spareOutput; }
    // The system route takeover (system_route/runtime_system_route.cpp): its guardians, the ops
    // "windowsSystemRouteStart" and "windowsSystemRouteStop", the tick's poll and its status.
    SystemRouteTakeoverFlow &systemRouteTakeover() const { return *m_takeovers.systemRoute; }

    // Control channel (control/runtime_control.cpp, control/runtime_replies.cpp; the quit: runtime.cpp).
    // Listens on the named control socket (same-user connections only).
    bool listenControlSocket(const QString &name);
    // The acknowledgement of a request: the reply with "type", "id", "engineInstance",
    // "ownerGeneration" and "faultEpoch" written over it.
    QJsonObject makeAck(const QJsonObject &reply, const QJsonValue &id, quint64 generation, quint32 faultEpoch) const;
    // Writes one message to the current client under the output limits; true when all of it was
    // accepted. A message over the limits disconnects the client, a partial write aborts it. A forced
    // state push still waiting for the socket is written first.
    bool sendControlMessage(QLocalSocket *socket, const QByteArray &message);
    // Pushes the state when it changed since the last push, or always when forced.
    void publishState(bool force) override;
    // Hands the one pending state message to the socket once it has nothing else queued.
    void flushControlOutput();
    // Lets queued output reach the client, then quits the event loop; gives up at the deadline
    // (wall-clock milliseconds since the epoch).
    void drainAndQuit(qint64 deadlineMs);
    // The orderly quit of the "shutdown" request and of a termination signal: the drain starts on the
    // next turn of the event loop. Asking again while it is under way changes nothing.
    void quitInOrder();
    // What quits the event loop; the application's loop unless replaced (tests replace it).
    void setQuitHandler(std::function<void(int)> quit);
    // Where the connection generation counter starts (0 unless set); only before the first client.
    // Tests start it near its end to reach the exhausted counter.
    void startOwnerGenerationAt(quint64 generation);

    // Restarts the 300 ms deferred scene save; every change of saved scene state calls it.
    void scheduleSceneSave();
    // Asks for a device discovery on the discovery queue (ignored once the engine drains for exit).
    void requestDeviceDiscovery();
    // Starts the application capture pump for every source with a selected application.
    void startApplicationCapturePump(const QStringList &sourceIds);
    // Records the state kept across a system sleep (power handling).
    void holdWakeSnapshot(const WakeSnapshot &snapshot);
    // The audio engine that the device preparation created; the audio stop drops it.
    void attachAudioEngine(std::shared_ptr<WasapiAudio> audio);
    // The audio side: set by the audio start and cleared by the audio stop.
    void setAudioRunning(bool running);
    // The user's emergency mute.
    void setUserEmergency(bool engaged);

    QString engineInstance() const;
    quint64 ownerGeneration() const;
    quint32 faultEpoch() const;
    quint64 stateRevision() const;
    QString errorText() const;
    bool safetyStopSet() const;
    bool isDrainingForQuit() const;
    QLocalSocket *controlClient() const;
    // What construction restored.
    const session::MixSettings &mixSettings() const { return m_mixState.settings; }
    // The control-side voice chain that normalises every panel block before it is in force.
    const audio::VoiceChain &controlVoiceChain() const { return *m_mixState.voiceChain; }
    // The spare-output takeover's two flags; a change of the outputs onto the muted spare gives it up.
    SpareRouteFlags &spareRouteFlags() { return m_takeovers.spareRouteFlags; }
    const QJsonObject &sessionDocument() const { return m_routing.sessionDocument; }
    bool sessionLoaded() const { return m_mixState.sessionLoaded; }
    bool routingConfigured() const { return m_routing.routingInitialized; }
    bool automaticStartAllowed() const { return m_routing.bindingsUsable; }
    QString routingNotice() const { return m_routing.bindingError; }
    float previewGain() const { return m_mixState.previewGain; }
    bool previewMuted() const { return m_mixState.previewMuted; }
    QString previewMixId() const { return m_mixState.previewMixId; }
    QString audioMode() const { return m_routing.audioMode; }
    QString automaticMonitorEndpoint() const { return m_routing.automaticMonitorEndpoint; }
    QJsonObject applicationSelections() const override { return m_applicationSources.selections; }
    QJsonArray inputBindings() const { return m_routing.savedInputBindings; }
    QString sceneName() const { return m_routing.sceneName; }
    QJsonArray outputBindings() const { return m_routing.savedOutputBindings; }
    QJsonObject previewOutput() const { return m_routing.savedPreviewOutput; }
    bool inventoryReady() const override { return m_discovery.inventoryReady; }
    const QJsonObject &deviceInventory() const { return m_routing.deviceInventory; }
    QString discoveryError() const { return m_discovery.error; }
    QString discoveryWarning() const { return m_discovery.warning; }
    const JackWatch &jackWatch() const { return m_discovery.jackWatch; }
    const std::optional<WakeSnapshot> &wakeSnapshot() const { return m_power.wakeSnapshot; }
    bool discoveryTaskInFlight() const { return m_discovery.taskInFlight; }
    bool discoveryPending() const { return m_discovery.pending; }
    quint64 discoveryGeneration() const { return m_discovery.generation; }
    QStringList pendingApplicationCaptures() const { return m_applicationSources.pendingCaptures; }
    std::uint64_t audioOwnershipWord() const { return m_audioState.ownershipClaim.wordValue(); }
    const QTimer &timer(RuntimeTimer which) const;

    // The routing part of a workspace: input and output bindings, the preview output with its mix,
    // copy mode, gain and mute, and the audio mode (commands/runtime_workspace_commands.cpp).
    QJsonObject routingConfigurationJson() const;
    // {"ready", "pending", "status": "ready", "failed" or "discovering", "error", "warning"}.
    QJsonObject deviceDiscoveryStatus() const;
    // A binding's endpoint is in the current inventory (among the inputs or the outputs), supports the
    // engine format and has the binding's channels (workspace_import/).
    bool isBindingEndpointUsable(const QJsonObject &binding, bool isInput) const;
    // The workspace import (workspace_import/): a whole session document with its routing, staged at
    // once, committed by the 100 ms tick (offline, or through a device start) and answered by one
    // deferred acknowledgement. At most one is pending.
    struct WorkspaceImport;
    // "workspaceImport": a preserved failure, the final reply, or {"ok": true,
    // "pendingWorkspaceImport": n} while the import goes on.
    QJsonObject prepareWorkspaceImport(const QJsonObject &args);
    // Ends the pending import (nothing when none): a failure puts back what it replaced and cancels
    // its plug-in work; the final reply goes to the stored requester once.
    void completeWorkspaceImport(bool ok, const QString &error);
    // A reply naming the pending import is held for the connection that asked: true when held.
    bool attachWorkspaceImportReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    bool isWorkspaceImportPreparing() const;
    // The import's document while its devices start, else the session document.
    QJsonObject documentForDeviceStart() const override;
    // The pending import; null when none.
    const std::shared_ptr<WorkspaceImport> &workspaceImport() const { return m_workspaceImport; }
    // The workspace keys a routing save writes beside the routing keys while an import is pending.
    SettingsBatch collectRoutingSettings() const;
    // While an imported workspace starts its devices: the request's output claims from the import's
    // preview output and preview mix; false stops the start with the error.
    bool applyImportedPreviewOutputs(AudioDeviceRequest &request, QString &error) const;
    // The commit's steps: install the import's values (false when its identity no longer holds),
    // put back what adoption replaced, and make the committed import live.
    bool adoptWorkspaceImport(QString &error);
    void revertWorkspaceImport() override;
    void finalizeWorkspaceImport();

    // The sound-effect slots' chains (effect_slots/). The new records replace the Runtime's once
    // their graph is in force: unchanged slots while audio runs keep the running graph, any other
    // change builds the slots' graph over the current document and hands it to the engine, which
    // resets the listed sources. False with the text leaves the records, tables and graph as they
    // were; an engine that refuses the graph latches the fault.
    bool applySoundEffectSlotChains(SoundEffectSlots records, QString &error,
                                    const std::vector<std::uint64_t> &listedSourceIds) override;
    const SoundEffectSlots &soundEffectSlotRecords() const;
    // The eight playback records of the sound board (sound_effects/runtime_sound_effect_play.cpp).
    const EffectPlaybackSlots &soundEffectPlaybackRecords() const;
    // The fallback audio path's block of the sound board: the slots mixed into the three zeroed
    // buffers, then a failed stream reader reported as the Runtime's error.
    void checkSoundEffectSupply(float *monitor, float *live, float *ret, std::int64_t frames);
    void processQtAudioPath(); // one pass of the Qt fallback path, its 3 ms timer's work (qt_path/)
    // Session graph application and history (runtime_session_graph.cpp). applySessionGraph is the one
    // road from a document to the running graph and the current document; false with the text in
    // error, leaving what its failing step leaves.
    bool applySessionGraph(const QJsonObject &document, QString &error, bool reload = false,
                           bool persistSelections = true, bool sourceTransfer = false,
                           const std::vector<std::uint64_t> &mixKeys = {}, bool skipGraphPreparation = false,
                           bool useMixKeys = false);
    // Records the document in force before a change that is now in force.
    void pushSessionUndo(const QJsonObject &previous);
    // Empties both history stacks and the A/B comparison snapshots.
    void clearSessionHistory();
    const SessionGraphState &sessionGraphState() const { return *m_sessionGraph; }
    SessionGraphState &sessionGraphState() { return *m_sessionGraph; }
    quint64 sessionRevision() const { return m_routing.sessionRevision; }
    quint64 bindingRevision() const { return m_routing.bindingRevision; }

    // Prepared session changes that touch hosted plug-ins (prepared_changes/). The change from the
    // current document to `candidate` (request `request`, capture reason `reason`): a refusal, the
    // final reply when it completed at once, or {"ok": true, "pendingPluginCapture": n} while the
    // affected plug-ins' states are carried into fresh instances; the held acknowledgement follows.
    QJsonObject prepareSessionChange(const QJsonObject &candidate, const QJsonObject &request, const QString &reason);
    // The state recovery of parked microphone plug-ins before an unmute; the pending capture's
    // number, 0 when the change already ended.
    std::uint64_t startMicPrivacyRecovery(const QStringList &ids);
    // Drives the pending change: guards, captured states, prepared instances, then the commit.
    void finishPreparedSessionChange();
    // Ends the pending change: installs and applies it on success, answers the held request once.
    void commitSessionDocument(bool success, const QString &message);
    const PreparedChangeState &preparedChanges() const;
    // A reply that names the pending capture is held for the connection that asked (socket,
    // request id, connection generation): true when held, so that no acknowledgement goes out now.
    bool attachPendingPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation);
    // A client's operation (control/runtime_deferred_opening.cpp). The binding operations of a
    // running session open their new devices off this thread: the reply then names the held
    // command ({"ok": true, "pendingDeviceOpening": n}), which answers once the devices are open.
    // A second binding operation meanwhile is refused as busy; everything else dispatches as usual.
    QJsonObject dispatchClientCommand(const QString &op, const QJsonObject &args);
    bool holdDeferredBindingReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation);
    bool isDeviceOpeningPending() const { return m_heldCommands.deferredBinding != nullptr; }
    // A client's command that writes routing settings (control/runtime_held_routing_write.cpp): while
    // a client's command runs, the write goes to the settings writer and the reply names it
    // ({"ok": true, "pendingRoutingWrite": n}); `then` runs once the write is durable or failed (a
    // failure leaves the bindings unusable, as writeRoutingSettings does) and gives the reply, which
    // goes to the connection that asked. Elsewhere, and behind a write already held, the write is
    // made at once and `then` gives the reply.
    using RoutingWriteCompletion = std::function<QJsonObject(bool written, const QString &error)>;
    QJsonObject writeRoutingSettingsThen(const QString &op, const SettingsBatch &values, RoutingWriteCompletion then);
    bool holdRoutingWriteReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation);
    bool isRoutingWriteHeld() const { return m_heldCommands.routingWriteGate.held.has_value(); }
    // The steady clock of the 60 s preparation deadline, in nanoseconds (tests put a virtual one in).
    void setPreparedChangeClock(std::function<std::int64_t()> steadyNow);

    // The session patch and source transfer (session_patch/). applySessionPatch turns an edited
    // document that may concern hosted plug-ins into the running session: a refusal, a reply that
    // waits for a plug-in job or a prepared change, or the commit's reply.
    QJsonObject applySessionPatch(const QJsonObject &candidate, const QJsonObject &args, const QString &reason);
    QJsonObject transferSources(const QJsonObject &args);
    // Answers the enables whose "prepare" job has ended: a successful job issues the enable again.
    void answerFinishedPluginEnables();
    const HeldPluginEnables &heldPluginEnables() const { return m_heldPluginEnables; }
    // State saves of "sceneSave", "scene", "sessionCapture" and "shutdown" (state_save/). The driver
    // advances the pending capture; the completion applies the captured states, stores the scene in
    // the background, replays the operation and answers it once; every audio stop cancels.
    // "sceneSave", "scene", "sessionCapture" or "shutdown": a refusal, the reply of an operation
    // that ran at once, or {"ok": true, "pendingPluginCapture": n} while its capture is pending.
    QJsonObject saveStateCommand(const QString &op, const QJsonObject &args);
    void finishPluginStateCapture();
    void capturePluginStateForSessionChange(bool success, const QString &message);
    void cancelPendingStateSaves();
    // Starts the background store of the active scene for `capture`; false when audio is engaged,
    // the bindings are unusable or a store runs.
    bool startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture);
    // Writes the plug-in states kept over a system sleep into `document` as effect updates.
    bool restorePluginStatesAfterWake(QJsonObject &document, QString &error) const;
    // Raised on every audio stop and session reload: work started under another value is stale.
    std::uint64_t pluginGeneration() const;
    bool isSceneStoreRunning() const;
    bool isCapturePending() const;
    // Runs the held binding command (again) with its devices opened elsewhere: its reply, or the
    // mark of a new opening it had to wait for.
    QJsonObject runDeferringDeviceOpening(const std::shared_ptr<DeferredBindingCommand> &held);
    void finishDeferredOpening(const std::shared_ptr<DeferredBindingCommand> &held);
    // Any thread: the held command's paths and lease stop on a pool thread.
    static void abandonDeferredOpening(std::shared_ptr<DeferredBindingCommand> held);
    // The gate of held routing writes: whether a client's request waits behind one; a client's
    // command run with its routing write allowed to be held; the held reply sent once the write has
    // ended, then the requests that waited, in order.
    bool waitsBehindRoutingWrite(const QString &op) const;
    QJsonObject dispatchHoldingRoutingWrites(const QString &op, const QJsonObject &args);
    // Runs `run` as the command `op`: a routing write it makes under that name is held.
    QJsonObject runHoldingRoutingWrites(const QString &op, const std::function<QJsonObject()> &run);
    bool mayHoldRoutingWrite(const QString &op) const;
    // Holds the command's reply while `startWrite`'s write runs; its `done` finishes the hold.
    QJsonObject holdRoutingWrite(const QString &op, const std::function<void(GuardedWriteDone)> &startWrite,
                                 RoutingWriteCompletion then);
    void finishHeldRoutingWrite(std::uint64_t number, const RoutingWriteCompletion &then, bool written,
                                const QString &error);
    void answerHeldRoutingWrite(const HeldRoutingWrite &held, const QJsonObject &reply);
    void runRequestsBehindRoutingWrite();
    bool requesterCurrent(QLocalSocket *socket, quint64 generation) const;
    // True while plug-in control work of a stopped audio session may still be running: the stop
    // found no free control slot, or a held close receipt is not settled.
    bool isRetirementPending() const;
    // During a replay: the plug-in states are stored already, the replayed operation writes no scene.
    bool replayStateStored() const;
    StateSaveState &stateSaves() const;

    // The audio device work the Runtime bound over the program's audio host (runtime_device_work.cpp);
    // null when a seam stands in for it.
    AudioDeviceControl *audioDeviceControl() const { return m_boundDeviceWork.audioDeviceControl; }
    // Submits an audio start over `plan` with the Runtime's monitor, session and connection; false
    // with the refusal. `expectedEpoch`: the latched word a recovery start takes over.
    bool beginAudioDeviceStart(const StartupRoutingPlan &plan, QString &error,
                               std::optional<std::uint32_t> expectedEpoch = std::nullopt,
                               const QString &audioMode = QString());
    // Audio lifecycle (runtime_lifecycle.cpp; power: runtime_power.cpp).
    // Every start goes through here: false with the first refusal, else the device start's result.
    // `recovery`: the latched epoch a recovery start takes over.
    bool checkStartPreconditions(const QJsonObject &arguments, QString &error, std::optional<std::uint32_t> recovery);
    // Stops all audio, latches the ownership word, logs the fault line, keeps `message` as the error.
    void latchAudioFault(const QString &message, bool deviceChange) override;
    // Silences the monitor and/or live outputs now; false after a latched fault, with `error`.
    bool engageEmergencyMute(bool monitor, bool live, QString &error, bool confirm);
    // The system's announcements (true: suspend) and the wake handling of the 100 ms tick.
    void onSystemPowerEvent(bool suspend);
    void resumeAfterWake() override;
    bool systemSuspended() const { return m_power.systemSuspended; }
    // Microphone privacy: a mute parks the microphone plug-ins; an unmute goes on (empty reply), is
    // refused, or waits for their state recovery; the recovery's commit applies it.
    void cancelMicUnmutePreparation();
    // A "micPrivacyRecover" change is still being prepared: an earlier unmute has not finished.
    bool isMicUnmutePreparing() const;
    void parkMicrophonePlugins();
    void prepareMicUnmute(QJsonObject &reply);
    bool applyMicUnmute(QString &error);
    const MicPrivacyParking &micPrivacyParking() const { return m_micParking; }
    const RunningAudioState &runningAudio() const { return m_runningAudio; }
    RunningAudioState &runningAudio() { return m_runningAudio; }

    // The routing and connection state the fault handling shares; its savedSnapshot() is what the
    // start-up routing decisions read.
    const AudioRoutingState &routingState() const { return m_routing; }
    // The device tick; null when a seam stands in for the device work.
    DeviceFaultTick *faultTick() const { return m_boundDeviceWork.faultTick.get(); }
    // A start request's routing intent over the saved bindings and the current inventory: true fills
    // plan, false sets *message. Changes nothing of the Runtime.
    bool parseStartupRoutingIntent(const QJsonObject &arguments, StartupRoutingPlan &plan, QString *message) const;
    // The "startupRouting" report over the saved bindings and the current inventory.
    QJsonObject planStartupRouting() const;
    // The "startupRouting" document: the planner's report with the preference, the automatic monitor,
    // the route check and the discovery gate (bindings/runtime_routing_readiness.cpp).
    QJsonObject resolveRoutingReadiness() const;
    // The facts of that report as the Runtime holds them now.
    RoutingReadinessFacts routingReadinessFacts() const;

    // Routing persistence and binding checks (bindings/runtime_routing_settings.cpp,
    // bindings/runtime_input_bindings.cpp).
    // The guarded routing write: refused with the binding error while the bindings are unusable; a
    // failed write leaves them unusable for the rest of the run.
    bool writeRoutingSettings(const SettingsBatch &values, QString &error) override;
    // The whole routing state of the scene in one guarded write; nothing before routing is set up.
    bool persistRoutingSettings(const QString &scene, QString &error) override;
    // On the settings writer as a client's save is, with no one to answer: the client's later commands
    // wait behind it, and behind a write already held it waits its turn (and then saves the scene in
    // force by then).
    void persistRoutingSettingsInTurn(const QString &scene, const RoutingSaveDone &done) override;
    // The same write with further keys (a scene save's own) in its batch.
    bool persistRoutingSettings(const QString &scene, const SettingsBatch &extraValues, QString &error);
    // The routing save of a client's command, held as writeRoutingSettingsThen holds its write.
    QJsonObject persistRoutingSettingsThen(const QString &op, const QString &scene, RoutingWriteCompletion then);
    // The keys and values of the scene's routing save.
    SettingsBatch routingSaveBatch(const QString &scene, const SettingsBatch &extraValues) const;
    void routingBindingsSnapshot(RoutingBindingsSnapshot &snapshot) const;
    void bumpBindingRevision();
    // The recording endpoint of a virtual slot on the running session's transport, else as the last
    // discovery found it; empty when not discovered.
    QString slotEndpointInUse(int slot) const;
    // The routing safety check over the inventory; a null transport means the one in use, a null
    // preview the saved preview output.
    bool validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &document,
                               QString &error, const SessionTransport *transport = nullptr,
                               const QJsonObject *preview = nullptr) const;
    bool validateInputBindings(const QJsonArray &inputs, const QJsonObject &document,
                               std::vector<InputChannelClaim> &claims, QString &error) const;
    // Reads (and migrates) the saved input bindings and application selections of a scene;
    // loaded.routingConfigured comes in as the caller's flag. Only the start-up load reads the global key.
    bool loadInputBindings(const QString &scene, const QJsonObject &document, RestoredInputs &loaded, QString &error,
                           bool startup);
    bool restoreInputBindings(const QString &scene, QString &error);
    // Makes the array the input bindings, live while audio runs, after the routing and input checks.
    bool applyInputBindings(const QJsonArray &next, QString &error);

    // Panel scenes and what the settings store keeps of them (scenes/runtime_panel_scenes.cpp).
    // The saved panel scene of the scene name (v4, else v1); true when read, the object left empty
    // when none is stored.
    bool readPanelScene(const QString &sceneName, QJsonObject &scene, QString &error) const;
    // Applies the monitor and live targets of a panel scene object through applyPanelScene.
    bool applyPanelSceneJson(const QJsonObject &scene, QString &error);
    // The panel scene of the current mix settings: {"schema": 4, "monitor", "live"}.
    QJsonObject panelSceneJson() const;
    // Re-derives the panel targets from the session document and hands them to the audio engine.
    bool applyPanelSceneSettings(QString &error);
    // The one-time start-up migration of empty input effect chains in the stored scenes.
    bool migrateEmptyInputEffectChains(QString &error);
    // Writes the active scene and its panel scene keys; refused while the bindings are unusable or
    // a plug-in scene store runs.
    bool savePanelScenes(QString &error);
    // The same save for a client's command, held as writeRoutingSettingsThen holds its write.
    QJsonObject savePanelScenesThen(const QString &op, RoutingWriteCompletion then);
    // Writes the application selections; false with a user text when the store fails.
    bool saveApplicationSelections(QString &error);

private:
    // Construction (runtime_restore.cpp).
    void restoreRoutingMarkers();
    void restorePreviewAndSafety();
    void chooseDiscoveryMode();
    void restoreSafetyFlags();
    void takeRestartRequiredMarker();
    void restoreSceneAndDocument(bool freshInstallation, QJsonObject &panelScene, std::optional<QJsonObject> &preMigration,
                                 QByteArray &preMigrationBytes, QJsonArray &migrationReport);
    void restoreBindings();
    void restoreApplicationSelections();
    void commitEffectMigration(const std::optional<QJsonObject> &preMigration, const QByteArray &preMigrationBytes,
                               const QJsonArray &migrationReport, bool freshInstallation);
    void migrateLegacyScene(const QJsonObject &panelScene);
    void writeFreshWorkspace(bool freshInstallation);
    void refuseAutomaticStart(const QString &notice);

    // The audio device work (runtime_device_work.cpp).
    void bindAudioDeviceWork();
    LifecycleFacts currentLifecycleFacts() const;
    bool stopAudioDevices();
    void awaitAudioRetirement();
    WasapiAudio *runningEngine() const;
    // Smart tuning over this Runtime's session, bindings, safety flags and audio engine.
    std::unique_ptr<Tuning> makeTuningControl();
    // "effectProposal": one analysis result applied to one effect as one undoable session edit.
    QJsonObject effectProposalCommand(const QJsonObject &args);

    // The Runtime's own external sources (external_sources/runtime_external_binding.cpp).
    void bindExternalSources();
    // Makes the system route takeover over the Runtime and rolls back the journals of a crashed run.
    void bindSystemRoute(const QString &dataLocation);
    QJsonObject systemRouteCommand(const QString &op, const QJsonObject &args);
    // While the takeover is active: "systemStop" ends it, a non-process inline start is refused.
    std::optional<QJsonObject> systemRouteExternalGate(const QString &op, const QJsonObject &args);
    // The endpoints that mixes and outputs send to.
    QStringList mixOutputEndpointIds() const;
    // Makes the spare-output takeover over the local takeover guardian; after the guardians exist.
    void bindSpareOutputTakeover();
    void resumePendingApplicationCaptures() override;

    // The device fault tick and the services it borrows (runtime_fault_tick.cpp).
    void bindFaultTick(bool ownInputRecovery, bool ownRecovery);
    bool isWorkspaceImportStarting() const override;
    bool applyWorkspaceImport(QString &error) override { return adoptWorkspaceImport(error); }
    void finishWorkspaceImport() override { finalizeWorkspaceImport(); }
    void failWorkspaceImport(const QString &error) override;
    QStringList routingSettingsKeys() const override;
    bool applySessionGraph(QString &error) override;
    bool selectMonitorOutput(QString &error) override;
    // The monitor selection that waited for the new monitor's mute, tried again by the monitor mute's
    // reconciliation (system_route/runtime_monitor_mute.cpp); true when it is done.
    bool retryMonitorSelection();
    bool startFromIntent(const QJsonObject &intent, std::optional<std::uint32_t> expectedEpoch, QString &error) override;
    void requestDeviceRediscovery() override;
    void scheduleDeviceDiscovery() override;
    bool isDiscoveryBusy() const override;
    bool audioHostAnswers() const override;
    std::optional<int> captureState(const QString &sourceId) const override;
    bool isProcessTreeKey(const QString &selection) const override;
    std::optional<QString> recordProcessTreeIdentity(const QString &sourceId) override;
    bool isExternalSourceRefreshRunning() const override;
    void startFastRecoveryTimer() override;
    void pollSystemRoute() override;
    void pollTuning() override;
    void drainPluginControlQueue() override;
    void commitWorkspaceImport() override;
    void setEngineReady(bool ready) override;

    // Lifecycle operations (runtime_lifecycle.cpp, runtime_power.cpp).
    QJsonObject lifecycleCommand(const QString &op, const QJsonObject &args);
    QJsonObject audioRecoverCommand(const QJsonObject &args);
    QJsonObject userEmergencyCommand(bool panic);
    QJsonObject shutdownCommand();
    QJsonObject acceptedLifecycleReply(QJsonObject reply) const;
    // The one road of a new panel block to the audio engine: cross-field checks, the session
    // document merge (only when the targets changed), the engine push with the flushes the change
    // needs, and the transport confirmations. A refusal latches the audio fault and keeps the
    // current block, except an output mute being switched on. outputMuteSwitch: the change is the
    // output mute switch itself, flushed before the reply.
    bool applyPanelScene(const session::MixSettings &settings, QString &error, bool outputMuteSwitch = false);
    // Carries the difference between the current and the new panel targets into a copy of the
    // session document and applies it; true without a change when the targets serialise alike.
    bool mergePanelIntoDocument(const session::MixSettings &settings, QString &error);
    // A panel re-derived from the session document: to the audio engine without flushes (a
    // refusal latches the fault), then normalised by the control voice chain into the mix settings.
    bool adoptDocumentPanel(const session::MixSettings &settings, QString &error);
    // After a live level edit the engine already runs: the panel targets take the document's values
    // through the control voice chain without a push of their own. Targets that do not read stay.
    void followDocumentPanel();
    // The endpoint transport in use: the running session's, else the Runtime's own live endpoint.
    SessionTransport *sessionEndpointTransport() const;
    bool endpointTransportRunning() const;
    bool resyncEndpointTransport();
    void registerPowerEvents();
    void suspendAudioForSleep();
    bool wakeStillValid() const;

    // Timers and signal wiring (runtime_timers.cpp).
    void wireTimersAndSignals();
    void wireRemainingTimers();
    void stopTimersForTeardown();
    void saveScenesWhenIdle();
    void periodicTick();
    void pollPluginCapture();
    void pumpApplicationCaptures();
    // Starts the pump unless it runs: restarting it would put its next pass off, and requests that
    // come quicker than its interval (source listings during a fast recovery) would starve it.
    void armApplicationCapturePump();
    void externalSourcesArrived();
    void refreshExternalSources() override;
    // A player opened a stream: the listing is taken now, or again as soon as the running one ends.
    void refreshExternalSourcesForNewPlayback();

    // Device inventory, its background tasks and the jack watch (runtime_inventory.cpp).
    void onAudioDevicesChanged();
    void onDiscoveryTimer();
    void onDeviceInventoryFinished();
    void refreshDeviceInventory();
    void acceptDeviceInventory(const QJsonObject &inventory);
    void failDeviceDiscovery();
    DiscoveryRequestSnapshot discoveryRequestContext() const;
    void pollJacks();
    void jackResultArrived();

    // Dispatcher (runtime_dispatch.cpp).
    QJsonObject runGates(const QString &op, const QJsonObject &args, bool internal, bool &answered);
    QJsonObject dispatchOperation(const QString &op, const QJsonObject &args, bool internal);
    bool workspaceImportAdmits(const QString &op, const QJsonObject &args);
    // The workspace import's staging checks and commit (workspace_import/).
    // Checks and stages the import; a migrated session's backup comes back in `backup`, to be stored first.
    bool stageWorkspaceImport(WorkspaceImport &record, const QJsonObject &args, SettingsBatch &backup, QString &error);
    // The staged import pending: audio stopped and the commit run.
    QJsonObject beginWorkspaceImport(const std::shared_ptr<WorkspaceImport> &record);
    bool workspaceImportIdentityHolds(const WorkspaceImport &record) const;
    void commitWorkspaceImportOffline(const std::shared_ptr<WorkspaceImport> &record);
    void commitWorkspaceImportDevices(const std::shared_ptr<WorkspaceImport> &record);
    // False while one of the import's prepare jobs runs; finished jobs are taken over.
    bool takeWorkspaceImportJobs(WorkspaceImport &record);
    bool checkWorkspaceImportPlugins(const WorkspaceImport &record, QString &error) const;
    void startWorkspaceImportDevices(const std::shared_ptr<WorkspaceImport> &record);
    // State save internals (state_save/).
    QJsonObject replayStateSaveCommand(const QString &op, const QJsonObject &args, bool stateStored);
    bool stateSaveRequesterCurrent(const PluginCapture &capture) const;
    bool applyWakeDocument(const QJsonObject &document, QString &error);
    std::int64_t stateCaptureElapsedMs(const PluginCapture &capture) const;
    QJsonObject shutdownWithoutSaving(const QString &warning, bool withOwnership);
    void stopAudio();

    // Settings, binding, monitor, preview, inspection, preset and comparison operations (commands/).
    QJsonObject commandRow(const QString &op, const QJsonObject &args, bool internal);
    QJsonObject setCommand(const QJsonObject &args);
    QJsonObject outputBindingCommand(const QString &op, const QJsonObject &args, bool internal);
    QJsonObject confirmAutomaticMonitor();
    QJsonObject inputBindingCommand(const QString &op, const QJsonObject &args);
    QJsonObject previewSelectCommand(const QJsonObject &args);
    QJsonObject previewLevelCommand(const QString &op, const QJsonObject &args);
    QJsonObject monitorCopyPolicyCommand(const QJsonObject &args);
    QJsonObject audioModeCommand(const QJsonObject &args);
    // "routingResume" and its report in "startupRouting" (bindings/runtime_routing_resume.cpp).
    QJsonObject routingResumeCommand();
    QString storedRoutingReadError() const;
    QJsonObject interruptedWriteReport() const;
    void liftInterruptedWriteForChoice(const QJsonObject &args);
    void settleInterruptedWriteChoice(bool startRefused);
    QJsonObject effectInspectCommand(const QJsonObject &args);
    QJsonObject effectAuditionCommand(const QJsonObject &args);
    QJsonObject duckInspectCommand(const QJsonObject &args);
    QJsonObject presetCommand(const QJsonObject &args);
    QJsonObject effectComparisonCommand(const QJsonObject &args);
    // Refreshes the process-tree captures of the selected applications while native audio runs;
    // false with the Runtime's error when a capture failure took the engine down.
    bool refreshCapturesAfterPanelChange(QString &error);
    // Latches the fault with the message, stops the deferred scene save and answers it.
    void failWithFault(const QString &message, QJsonObject &reply);

    // "devices", "sessionCapture" and the voice, preset and scene operations (commands/).
    QJsonObject devicesCommand();
    QJsonObject voiceOrSceneCommand(const QString &op, const QJsonObject &args);
    QJsonObject sessionCaptureCommand();
    QJsonObject voicePatchCommand(const QJsonObject &args);
    QJsonObject copyVoiceCommand(const QJsonObject &args);
    QJsonObject panelPresetCommand(const QJsonObject &args);
    QJsonObject applyPanelChange(const session::MixSettings &settings);
    QJsonObject sceneSaveCommand();
    QJsonObject sceneCommand(const QString &op, const QJsonObject &args);
    bool switchScene(const QJsonObject &legacyScene, const session::MixSettings &panel, const QJsonObject &document,
                     const RestoredInputs &inputs, QString &error);
    SettingsBatch sceneSettingsBatch(const QString &name, bool reset, const QJsonObject &legacyScene) const;
    void rollBackScene(const SceneSnapshot &snapshot, const QString &failure);
    SoundEffectSlots &effectSlotRecords();
    EffectPlaybackSlots &effectPlaybackRecords();
    // The sound board's play and stops (sound_effects/runtime_sound_effect_play.cpp).
    QJsonObject effectPlayCommand(const QJsonObject &args);
    QJsonObject effectStopCommand(const QJsonObject &args);
    QJsonObject effectsStopCommand();
    bool playSoundEffect(const LoadedEffect &entry, const QJsonObject &options, QString &error);
    bool stopSoundEffect(int cueId, bool preview, QString &error);
    // The engine's retired objects (played clips among them) and its newest meters.
    void collectEngineRetirements();
    // The plug-in readiness of a formal play's path (sound_effects/runtime_sound_effect_plugins.cpp):
    // false with the refusal when a plug-in effect on it is not ready or its parameters changed.
    bool checkSoundEffectPathPlugins(const QJsonObject &document, const session::GraphSpec &description,
                                     QString &error);
    bool prepareSoundEffectPlugins(QString &error, const std::vector<session::EffectNodeSpec> &chain, bool slotCopies);
    bool applyChangedDocument(const QJsonObject &document, QString &error);
    bool applyOutputBindings(const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                             const QString &previewMixId);
    bool checkCapturesForOutputs(const QStringList &boundEndpoints, std::function<bool()> &precommit, QString &error);
    // Output bindings (bindings/runtime_output_bindings.cpp): the candidate outputs, preview output
    // (null keeps it) and preview mix (empty keeps it) checked, applied and committed together.
    bool configureBindings(const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                           const QString &previewMix);
    bool outputLacksRecordingEndpoint(const QString &endpointId) const;
    bool virtualInputSlotPresent(int slot) const;
    // The running session's transport, else the Runtime's own (null until a slot binding needs it).
    platform::EndpointTransport *transportInUse() const;
    std::array<std::uint64_t, kVirtualOutputSlots> &virtualSlotMixKeys();
    bool liveSlotRouted() const;
    // The start's routing checks before anything of "start" runs (bindings/runtime_start_preflight.cpp):
    // empty to go on, else the whole reply.
    QJsonObject preflightStart(const QJsonObject &arguments);
    // What the engine plays while audio runs, else what the store holds.
    QJsonArray outputBindingsInForce() const;
    QJsonObject previewOutputInForce() const;
    int endpointChannelCount(const QString &endpointId, bool input) const;
    bool nativeAudioRunning() const;

    // Session graph application steps (runtime_session_graph.cpp).
    QJsonObject sessionHistoryStep(bool undo, const QJsonObject &args);
    bool reserveCaptureRetirements(const QJsonObject &document, std::shared_ptr<AudioSessionLease> &lease,
                                   QString &error);
    bool reconcileApplicationSelections(const QJsonObject &document, const std::shared_ptr<AudioSessionLease> &lease,
                                        bool &selectionsChanged, QString &error);
    bool clearEndpointSlots(const std::vector<std::uint64_t> &mixKeys, QString &error);
    bool endAuditionOfRemovedEffect(QString &error);
    void queueApplicationCaptureStarts();
    bool followInputBindings(const QJsonObject &previous, bool persistSelections, QString &error);
    void latchGraphFault(const QString &text);
    // The engine a session graph goes to: the one attached to the Runtime, else the running
    // session's while audio runs; null otherwise.
    std::shared_ptr<WasapiAudio> sessionEngine() const;

    // "sessionEdit" and "sessionCommit" (session_edits/runtime_session_edits.cpp).
    enum class LiveEdit { Applied, NotApplied, Failed };
    QJsonObject sessionEditCommand(const QString &op, const QJsonObject &args);
    bool applySessionEditRoads(const SessionEditShape &shape, const QJsonObject &args, const QJsonObject &working,
                               QString &error);
    LiveEdit applyParametersLive(const QJsonObject &args, const QJsonObject &working, QString &error);
    LiveEdit applyLevelsLive(const QJsonObject &working, bool limiter, QString &error);
    void commitLiveDocument(const QJsonObject &working);
    bool liveAudioRunning() const;

    // The session patch (session_patch/).
    bool isSessionChangeBusy() const;
    std::optional<QJsonObject> prepareSessionPluginEnable(const QJsonObject &args);
    bool sessionPatchPluginsReady(const QJsonObject &candidate, const QJsonObject &args, const QJsonObject &target) const;
    LiveEdit trySessionEffectBypass(const QJsonObject &candidate, const QJsonObject &args, QString &error);
    bool holdPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation);
    // The end of a session change: undo entry, scene save and forced push once the change is in
    // force (also after a later step failed), and the reply.
    QJsonObject sessionChangeReply(const QJsonObject &before, bool inForce, const QString &error);
    // The reply of a change that failed after its document became current: the failure, with the
    // document and revision now in force.
    QJsonObject failureInForce(const QString &error) const;

    // Prepared session changes (prepared_changes/).
    PreparedChangeState &preparedState() const;
    // A new transaction holding what the change relies on now, and its capture of `kind`.
    std::shared_ptr<PluginCapture> beginPreparedChange(const QString &kind, const QJsonObject &document,
                                                       std::shared_ptr<PendingPluginTransaction> &transaction);
    void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &message);
    bool preparedChangeWantsRun() const;

    // Control channel (control/).
    void connectControlServer();
    void acceptControlConnection();
    void admitControlClient(QLocalSocket *socket);
    void handleControlRequest(QLocalSocket *socket, quint64 generation);
    // The refusal of a request the connection may not make (its id, generation or shape), else none.
    std::optional<QJsonObject> admitRequest(ControlConnection &connection, const QJsonObject &request);
    void resetControlClient();
    void disconnectControlClient();
    QByteArray stateMessage(const QJsonObject &snapshot, const StateSectionTexts &texts) const;
    // The write itself, under the output limits, with nothing sent ahead of it.
    bool writeControlMessage(QLocalSocket *socket, const QByteArray &message);
    // A state line to a socket with an empty buffer, sent from its pieces.
    bool sendStateStraight(QLocalSocket *socket, const MessagePieces &pieces, qsizetype size);
    // The state document's sections (runtime_state.cpp, state/assembly/runtime_state_sections.cpp), in the
    // order the document is assembled; each writes its own keys.
    struct StateFacts;
    StateFacts stateFacts(StateFactsScope scope = StateFactsScope::Document) const;
    QJsonObject buildStateSnapshot(const StateFacts &facts, StateSectionTexts *texts) const;
    void insertNeighbourStatus(QJsonObject &state, const StateFacts &facts) const;
    void insertSessionSections(QJsonObject &state, const StateFacts &facts) const;
    void insertRoutingSections(QJsonObject &state, const StateFacts &facts) const;
    // The configured and applied bindings with the preview's settings, as the routing sections read them.
    BindingsInputs routingBindings(const StateFacts &facts) const;
    void insertCatalogSections(QJsonObject &state, const StateFacts &facts) const;
    void insertMonitorSafety(QJsonObject &state, const StateFacts &facts) const;
    void insertMeterSections(QJsonObject &state, const StateFacts &facts, StateSectionTexts *texts) const;
    void insertPanelSections(QJsonObject &state, const StateFacts &facts) const;
    void insertDeviceSections(QJsonObject &state, const StateFacts &facts) const;
    void insertAudioPathSections(QJsonObject &state, const StateFacts &facts, StateSectionTexts *texts) const;
    CopyWarningFacts copyWarningFacts(const StateFacts &facts, const QJsonObject &previewSelection) const;
    QLocalSocket *connectedControlClient() const;
    void latchExhaustedOwnership();
    void writeAudioCountersLine(const QJsonObject &snapshot) const;

    // The state, an area's in a struct of its own header; built in this order, ended by the destructor.
    RuntimeSeams m_seams;
    AudioRoutingState m_routing;
    InterruptedRoutingWrite m_interruptedRoutingWrite;
    bool m_nonIsolated = true;
    bool m_productDiscovery = false;
    RuntimePower m_power;
    RunningAudioState m_runningAudio;
    MicPrivacyParking m_micParking;
    QString m_engineInstance;
    RuntimeControlChannel m_control;
    RuntimeDiscovery m_discovery;
    RuntimeTimers m_timers;
    RuntimeApplicationSources m_applicationSources;
    RuntimeMixState m_mixState;
    RuntimeAudioState m_audioState;
    RuntimeSlotTransport m_slotTransport;
    RuntimeTakeovers m_takeovers;
    RuntimeDeviceWork m_boundDeviceWork;
    QString m_errorText;
    bool m_captureDone = false;
    RuntimeSoundBoard m_soundBoard;
    std::unique_ptr<SessionGraphState> m_sessionGraph;
    mutable std::shared_ptr<PreparedChangeState> m_preparedChanges;
    HeldPluginEnables m_heldPluginEnables;
    RuntimeHeldCommands m_heldCommands{
        [this](std::shared_ptr<DeferredBindingCommand> held) { finishDeferredOpening(held); },
        &Runtime::abandonDeferredOpening};
    RuntimeStateDocument m_stateDocument;
    mutable std::shared_ptr<StateSaveState> m_stateSaves;
    std::shared_ptr<WorkspaceImport> m_workspaceImport;
};

// Makes the engine's one Runtime, without a parent; nonIsolated is false only in isolated server runs.
std::unique_ptr<Runtime> createRuntime(bool nonIsolated);

} // namespace zolv::engine
