#pragma once

#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/ownership/owner_state.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace zolv::platform::host {
class Services;
}
namespace zolv::session {
class SessionGraph;
struct GraphSpec;
struct MixSettings;
struct ParameterEvent;
} // namespace zolv::session

namespace zolv::engine {

struct AudioStopContext;
struct CalibrationBlock;
struct ComparisonReport;
struct OutputBinding;
struct InputBinding;
struct InputPlan;
struct PendingInputPlan;
struct DeferredPathOpening;
struct EffectPlayRequest;
struct MeterSnapshot;
struct OutputCommandWait;
struct PreparationRecord;

// The monitor output a comparison is made on, as the caller describes it.
struct MonitorBindingRef {
    QString endpointId;
    std::uint64_t mixKey = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::uint8_t present = 0;
};

// The native audio engine as its owner (the device work) holds it: a thin handle on one engine
// record, WasapiAudio::Data, which holds every piece of state that the control, engine, device and
// analyzer threads share. A borrowed handle (borrow()) uses a record it does not own.
//
// Thread use: created, stopped and destroyed on a control thread (never on the engine or analyzer
// thread: stopping joins them). Owner-token operations run on the runtime's main thread.
class WasapiAudio
{
public:
    struct Data;
    using ControlCommand = engine::ControlCommand;
    using ControlOutcome = engine::ControlOutcome;
    // What a command posted without waiting is confirmed by: the generation it was stamped with and
    // its sequence. {0, 0}: nothing was posted.
    struct ConfirmationTicket {
        std::uint64_t generation = 0;
        std::uint64_t sequence = 0;
    };

    // Allocates the record, stores the latch first, moves both shared references in and creates the
    // engine's owner state {ownerId, generation 1, state 0}. No thread is started.
    WasapiAudio(std::uint8_t *safetyMuteLatch, std::shared_ptr<AudioOwnershipWord> ownerWord,
                std::shared_ptr<AudioStopContext> preparationCancel, std::uint64_t ownerId,
                platform::host::Services &services);
    // Stops the engine, then destroys the record (unless borrowed).
    ~WasapiAudio();
    WasapiAudio(const WasapiAudio &) = delete;
    WasapiAudio &operator=(const WasapiAudio &) = delete;

    // A handle on a record owned elsewhere (the self-tests' "engine data with a handle").
    static WasapiAudio borrow(Data &data);
    WasapiAudio(WasapiAudio &&other) noexcept;

    Data &data() { return *m_data; }
    const Data &data() const { return *m_data; }

    // Stops the threads and returns the record to its constructed state; harmless when repeated or
    // on a never-prepared engine.
    void stop();

    // Prepares a native session: mode (0 shared, 1 exclusive low latency) and options, the first
    // mix settings, the main monitor stage, the events and the one-shot timer, then the engine
    // thread (waited for up to 5 s) and the analyzer thread. The three ids are Base64 of the direct
    // session's UTF-8 endpoint ids (empty in production). Without keepEngine the engine is stopped
    // first and again on failure. False with a user-facing text in `error`. Control thread.
    bool prepareNativeSession(const QString &captureId, const QString &renderId, const QString &liveId,
                              const session::MixSettings &settings, platform::EndpointTransport *transport,
                              QString &error, std::uint32_t mode, bool sessionOnly, bool keepEngine);
    // The production entry: once per engine object, session-only, keeping the engine on failure.
    bool beginPreparationSession(const session::MixSettings &settings, QString &error, std::uint32_t mode);
    // A session-only preparation that stops the engine first (the native self-tests' restart).
    bool prepareNativeSessionDefault(const session::MixSettings &settings, QString &error, std::uint32_t mode);
    // Asks the engine thread to stop without waiting: the stop flag, then the cancel record (flag
    // and event) when there is one, else the stop event.
    void requestStop();
    // Starts the analyzer thread on the record; false when the system refuses a thread.
    bool startAnalyzerThread();

    // Arms the engine and every path of the preparation record's plans with `token`.
    OwnerResult armOwnerToken(PreparationRecord &record, std::uint32_t token);
    // Writes a new token into the engine and every path of the engine's plans.
    OwnerResult restampOwnerToken(std::uint32_t token);
    // Closes the engine's and every path's owner record.
    void revokeOwnerTokens();
    // Control thread, once the mute byte is set: waits until every running output path has ended a
    // render step that began after the byte was set (about a device period; never longer than
    // `limitMicroseconds`), so that what the device receives after the stop returns is silence,
    // the mute's fade-out included. False when the limit passed first.
    bool awaitRenderStepsPastMute(std::int64_t limitMicroseconds);
    // The engine's and its output paths' publication state (0 to 3).
    OwnerResult ownerConfirmationState();

    // Control thread, read-only: the engine's status and diagnostics document (thread, failure,
    // ownership and safety, clock and processing budget, every stream of the posted plans).
    QJsonObject status() const;
    // The same report as its compact text, byte for byte the text of status(), made without the
    // object; with a view of it (only the members of "outputs" and "inputs" and the few top-level
    // ones the control side reads: JsonReportText's view) and the text of each of its "inputs".
    struct StatusText {
        QByteArray text;
        QJsonObject view;
        std::vector<QByteArray> inputTexts;
    };
    StatusText statusText() const;
    // Control thread: the monitor copy policy and whether it blocks anything.
    QJsonObject monitorCopyPolicyJson() const;

    // The one way a change reaches the running engine (control thread, the ring's only producer):
    // stamps the command with the next sequence and the engine's generation, posts it and waits,
    // within 500 ms, until the engine thread has applied it, the lanes it invalidated have flushed
    // and (binding commands) every device path has confirmed its owner. False with `queued` false:
    // the command never entered the ring. False with `queued` true: the engine has been stopped and
    // the outputs are held silent.
    bool submitControlCommand(ControlCommand &command, QString &error, bool *queued = nullptr);
    // Stamps and posts without waiting (the submitter's and the direct posters' common step): false
    // when the engine thread does not run or 64 commands are pending (a sequence is used up then).
    bool stampAndPost(ControlCommand &command, QString &error);

    // Control thread: empties the five retirement rings, releasing each retired object here by
    // erasing its key from the tables that keep it alive (effect clips, graphs with their monitor
    // stages, comparison jobs, output plans, input plans). Keys not in a table are skipped.
    void collectRetired();
    // Control thread: collectRetired, then the newest meter snapshot into `out`, with the snapshots
    // before it folded in as long as they share its graph key, applied sequence, microphone and
    // emergency flags. False (and `out` unchanged) when no snapshot was pending.
    bool collectRetiredAndMeters(MeterSnapshot &out);
    // Control thread: the newest analyzer result as the spectrum report (bands in dB with their
    // frequencies); unavailable with its reason while a graph is held and the result is not for
    // the effect inspected now.
    QJsonObject analyzerSnapshot();

    // The posters: each builds one command of its kind from the defaults, checks what the engine
    // cannot check, hands over what the command carries (registered under a fresh object key in the
    // tables that keep it alive) and submits it. False with the refusal's message in `error`; a
    // poster whose command never reached the ring takes its table entries out again. Control thread.
    bool applyMixSettings(const session::MixSettings &settings, bool flushMonitor, bool flushLive, QString &error,
                          bool keepComparison = false);
    bool engageEmergencyMute(bool monitor, bool live, QString &error, bool resetProcessing = true);
    // Slot 0: the application music source, 1: the system source; another slot is false, error unchanged.
    bool setExternalCapture(std::uint32_t slot, ExternalMusic *capture, QString &error);
    bool playEffect(std::uint32_t slot, const EffectPlayRequest &request, QString &error);
    bool stopEffectSlot(std::int32_t cue, bool preview, QString &error);
    bool stopAllEffects(QString &error);
    // Takes the graph out of `graph` in every case (a refused graph is let go here).
    bool installSessionGraph(std::shared_ptr<session::SessionGraph> &graph,
                             const std::array<std::uint64_t, kRoleIdCount> &graphKeys, QString &error,
                             bool flushOutputs = false, std::span<const std::uint64_t> clearedMixes = {},
                             const session::EffectCarryOver &handover = {});
    // The levels of `description` (the description of the installed graph).
    bool updateMixLevels(const session::GraphSpec &description, QString &error);
    // In-place updates for the graph installed under `graphKey`: `appliedLive` tells whether the
    // engine applied them (else the caller rebuilds the graph).
    bool setEffectBypass(std::uint64_t graphKey, std::uint64_t effectKey, bool enabled, bool &appliedLive,
                         QString &error);
    bool updateEffectParameters(std::uint64_t graphKey, std::uint64_t effectKey, const void *module,
                                std::span<const session::ParameterEvent> events, bool &appliedLive, QString &error);
    bool updateDenoise(std::uint64_t graphKey, std::uint64_t effectKey, float strength, float residualDb,
                       bool &appliedLive, QString &error);
    bool setLimiterToggles(std::span<const LimiterToggle> toggles, QString &error);
    // A null capture detaches the source.
    bool attachAppSource(std::uint64_t sourceKey, ExternalMusic *capture, QString &error);
    bool setEffectAudition(std::uint64_t effectKey, std::int32_t mode, QString &error);
    bool attachEndpointTransport(platform::EndpointTransport *transport,
                                 const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixes, QString &error);
    bool setMonitorCopyPolicy(bool allowCopy, QString &error);
    // Checks the output bindings, builds their plan (sharing the running plan's paths, starting the
    // others) and posts it. With `transportSlots` the command also attaches `transport` (null
    // detaches it); without, the transport stays as it is. `bindingGate` may refuse the plan at the
    // end (false, no message). A refusal leaves the running plan as it was.
    bool applyOutputBindings(const std::vector<OutputBinding> &bindings, QString &error,
                             platform::EndpointTransport *transport = nullptr,
                             const std::array<std::uint64_t, kVirtualOutputSlots> *transportSlots = nullptr,
                             const std::function<bool()> &bindingGate = {});
    // Checks the input bindings, builds their plan (one capture per device with one lane per
    // binding, sharing the running plan's paths and starting the others) and posts it. A refusal
    // leaves the running capture as it was.
    bool applyInputBindings(const std::vector<InputBinding> &bindings, QString &error);
    // The same in three steps, so that a live change never waits on a device on the control
    // thread: beginInputBindings checks the bindings and picks the paths (control thread; null with
    // `error` when refused), openInputPaths opens the new ones (any thread; it reaches only the
    // pending plan and the host's devices; false with `error`), finishInputBindings builds the
    // captures and posts the plan (control thread, same engine). A pending plan that is not
    // finished is dropped off the control thread: its new paths stop their capture threads.
    std::shared_ptr<PendingInputPlan> beginInputBindings(const std::vector<InputBinding> &bindings, QString &error);
    static bool openInputPaths(PendingInputPlan &pending, QString &error);
    bool finishInputBindings(PendingInputPlan &pending, QString &error);

    // Device opening handed off the control thread for the binding changes of a caller that can run
    // them again (control thread). While deferring, an output or input binding change that needs a
    // device no offered path serves is refused with kDeferredOpeningRefusal and its new paths wait
    // in takeDeferredOpening; openDeferredPaths opens them on any thread (false when one failed;
    // the failed path is offered all the same, so that the change run again refuses with its own
    // text); offerOpenedPaths hands them back, and the next change takes the matching ones.
    // takeUnusedOpenedPaths returns what no change took (null when nothing), to be dropped off the
    // control thread.
    static const QString kDeferredOpeningRefusal;
    void setDeferringDeviceOpening(bool deferring);
    std::shared_ptr<DeferredPathOpening> takeDeferredOpening();
    static bool openDeferredPaths(DeferredPathOpening &opening);
    void offerOpenedPaths(const DeferredPathOpening &opening);
    std::shared_ptr<DeferredPathOpening> takeUnusedOpenedPaths();

    // The first start on a set of bindings, on the device work's preparing thread before the engine
    // sees any of it: builds the graph (48000 Hz, blocks of 256) and its monitor stage, checks the
    // virtual output slots, then validates and starts one output path per output binding and one
    // input path per capture endpoint with one lane per input binding, filling `record`. Checks
    // the engine's cancel record before and after every start. False with the user text in
    // `error` (the record keeps what was built; the first invalid output binding is in
    // record.bindingError); lastStartFailed() then tells whether a device was lost or busy.
    bool prepareInitialAudio(PreparationRecord &record, const session::GraphSpec &graphSpec,
                             const DeviceRecord &deviceRecord, const std::vector<InputBinding> &inputs,
                             const std::vector<OutputBinding> &outputs, QString &error,
                             platform::EndpointTransport *transport = nullptr,
                             const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys = nullptr);

    // Commands posted without waiting, confirmed later with confirmationFailureMessage: the adoption
    // of an audio start's prepared resources (once per engine: the record's graph, stage and plans
    // go into the tables under a new key) and the audio safety command (`option`: also empty the
    // effect slots and release the capture attachments). Both set the safety latch to the
    // settings' emergency flag. {0, 0} with the refusal in `error`. Control thread.
    ConfirmationTicket adoptInitialResources(PreparationRecord &record, const session::MixSettings &settings,
                                             QString &error);
    ConfirmationTicket submitSafetyCommand(const session::MixSettings &settings, bool option, QString &error);
    // 0 still waiting, 1 confirmed (every recorded output lane restarted), 2 the owner published a
    // fault, 3 a fault was recorded before arming, 4 failed with `error` set. Control thread.
    std::uint32_t confirmationFailureMessage(const ConfirmationTicket &ticket, QString &error);
    // The local monitor volume, 0 to 1 (either zero too); false with the message for anything else.
    // Works whether or not the engine runs.
    bool setMonitorVolume(float volume, QString *error);
    // The calibration capture of the tuning side: arm for a source and session (earlier blocks
    // discarded), drop what is queued (and the armed source when `forgetSource`), take the oldest
    // block, and the generation that changes when blocks are lost or the source goes away.
    bool beginCalibrationCapture(std::uint64_t sourceKey, std::uint64_t sessionId, QString *error);
    void discardCalibrationBlocks(bool forgetSource);
    bool takeCalibrationBlock(CalibrationBlock &destination);
    std::uint64_t calibrationGeneration() const;

    // What the runtime's fault handling, recovery and device-change handlers ask (control thread):
    // the engine thread runs; the last audio start failed on a lost or busy device; a command wait
    // timed out while the engine looked healthy; an owner published a failure that is no device
    // loss; the current plans hold no failure but device losses; an output device was lost (and
    // nothing worse); the ids of the current input devices that were lost or busy, each once.
    bool isRunning() const;
    bool lastStartFailed() const;
    bool controlAckTimedOut() const;
    bool confirmedPathFailure() const;
    bool currentBindingValid() const;
    bool outputDeviceLost() const;
    QStringList failedInputDeviceIds() const;

    // A/B comparison of the running effect chain with `candidate` on the main monitor `binding`:
    // prepares the job (both paths' limiters, the loudness comparison, the isolated plug-ins to
    // watch) under `comparisonKey` and starts it. `officialSlot` 0 plays the running graph as path
    // A, 1 as path B. The candidate is taken out of its holder in every case. Control thread.
    bool startComparison(std::shared_ptr<session::SessionGraph> &candidate, const MonitorBindingRef &binding,
                         std::uint64_t comparisonKey, std::uint64_t graphKey, std::uint32_t officialSlot,
                         QString &error);
    // Mode 1 plays the original chain, 2 the candidate (once their loudness is matched), 0 ends
    // the comparison.
    bool setWholeChainComparison(std::uint64_t comparisonKey, std::int32_t mode, QString &error);
    bool endWholeChainComparison(QString &error);
    // The newest comparison report; a report of a job that has ended reads as not ready, no path
    // applied, and interrupted as the job ended.
    ComparisonReport takeComparisonReports();

    // Direct settings, without a command (control thread).
    bool isEffectSlotActive(std::uint32_t slot) const;
    void setInspectedEffect(std::uint64_t effectKey);
    void setDuckInspect(std::uint64_t mixKey, std::uint64_t channelKey);
    // The key of the graph the engine installed last.
    std::uint64_t monitorBindingKey() const;

private:
    bool postInputPlan(std::shared_ptr<InputPlan> plan, QString &error);
    explicit WasapiAudio(Data *borrowed);

    Data *m_data = nullptr;
    bool m_owned = true;
};

// A monitor stage built like the session's main stage, for a comparison job.
std::unique_ptr<private_audio::MonitorStage> makeComparisonMonitorStage();

} // namespace zolv::engine
