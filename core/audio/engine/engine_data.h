#pragma once

#include "core/audio/engine/block/analyzer_records.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/comparison/comparison_job.h"
#include "core/audio/engine/block/effect_slot.h"
#include "core/audio/engine/direct/dc_blocker.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/input/noise_gate.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/commands/graph_command_operations.h"
#include "core/audio/engine/bindings/transport_queries.h"
#include "core/audio/engine/block/graph_block_operations.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/rings/sinc_resampler.h"
#include "core/audio/engine/rings/spsc_ring.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/modules/parameter_event.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/timer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

// The engine's internal record. Included only by the engine's own sources, its tests and the
// engine's native self-tests, which read and write its members directly.

namespace zolv::audio {
class VoiceChain;
}

namespace zolv::engine {

class ComparisonJob;
class EffectStreamReader;
struct EnginePacing;
class ExternalMusic;
struct FixtureHooks;

using StereoBlock = std::array<float, kBlockSamples>;
inline constexpr std::size_t kStereoFrameBytes = 2 * sizeof(float);

// Silences the first `frames` frames of a block.
inline void clearFrames(StereoBlock &block, std::uint32_t frames)
{
    std::memset(block.data(), 0, std::size_t(frames) * kStereoFrameBytes);
}

// One calibration block queued for the tuning side.
struct CalibrationBlock {
    std::uint64_t sessionId = 0;
    std::uint64_t frames = 0; // at most one engine block
    StereoBlock samples{};
};

// One of the 60 external source slots the block processing renders.
struct ExternalSourceSlot {
    std::uint64_t sourceKey = 0;
    ExternalMusic *source = nullptr;
    StereoBlock block{};
};

// The direct command's completion snapshot: what the control side needs to confirm that every
// output restarted after a command posted without waiting.
struct DirectCompletion {
    platform::EndpointTransport *transport = nullptr;
    struct {
        std::uint64_t linkGeneration = 0;
        std::uint64_t sequence = 0;
    } markerTicket;
    struct PathCounter {
        OutputPath *path = nullptr;
        std::uint64_t laneResetCounter = 0;
    };
    std::array<PathCounter, kOutputPlanEntries> paths{};
    std::uint32_t pathCount = 0;
};

// The engine thread's pairing of one microphone capture with the main monitor output on ultra-low
// device periods, which shortens the engine period ("fast monitor timing"). Local to the thread.
struct FastMonitorTiming {
    std::uint32_t lateCount = 0;
    std::uint8_t abandoned = 0;
    std::uint64_t inputGeneration = 0;  // owner-state generations of the paired paths: the pair's identity
    std::uint64_t outputGeneration = 0;
    std::int32_t pairingBlock = 0; // frames at the engine rate, 0 = no pairing
};

// What an acknowledged output binding command waits on: the engine and the token the command was
// submitted under (for confirm), and the handover the command armed (for commandStillCurrent).
//
// Thread use: the submitting control thread.
struct OutputCommandWait {
    WasapiAudio::Data *engine = nullptr;
    std::uint32_t token = 0;
    OutputPath *path = nullptr;
    std::uint64_t handoverId = 0;
    std::uint64_t appliedGeneration = 0;
    std::uint64_t monitorBindingKey = 0;
    std::uint64_t ownerId = 0;
    std::uint64_t ownerGeneration = 0;
    std::uint32_t ownershipEpoch = 0;
    std::uint64_t laneResetCount = 0;

    // Submitter-side confirmation of one path record: arms an idle record with the token, true only
    // for a record armed with it and quiet; a blocked record only gets its publication retried.
    bool confirm(AudioOwnerState *record) const;
};

// The engine record: one large fixed record allocated once per engine, holding every piece of
// state shared by the control threads, the engine thread, the device threads and the analyzer
// thread. Nothing in it grows while audio runs: every queue between threads is a ring inside it,
// every block is preallocated, and what the engine thread takes out of use goes back to the control
// side through the retirement rings. Every member is public: the engine's self-tests set and read
// them by name. The owning tables (graphs, stages, plans, effect sources, comparison jobs) are the
// only owners of what they hold; the engine thread's current pointers never own.
//
// Thread use (per member group below): control threads write the direct controls with atomic
// stores and post everything else as commands; the engine thread owns the graph, plans, blocks and
// statistics; every ring has one producer and one consumer thread; stop() runs on a control thread
// and joins both threads before it touches what they own.
struct WasapiAudio::Data {
    using OutputPath = engine::OutputPath;
    using InputPath = engine::InputPath;
    using OutputPlan = engine::OutputPlan;
    using InputPlan = engine::InputPlan;

    explicit Data(std::uint8_t *safetyMuteLatch,
                  platform::host::Services &services = platform::host::realServices());
    // Ends the process when a thread is still joinable: stop() must run first.
    ~Data();
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;

    // Control thread, before an output binding command: checks the bindings and builds the plan the
    // command carries, sharing the running plan's paths and starting the others over
    // endpointDevices. Null with `error` when refused (an empty error when `bindingGate` refused);
    // a refusal leaves the running plan and the tables as they were.
    std::shared_ptr<OutputPlan> prepareOutputPlan(const std::vector<OutputBinding> &bindings, QString &error,
                                                  const std::function<bool()> &bindingGate = {});
    // Control thread, before an input binding command: checks the bindings and builds the plan the
    // command carries, one capture per device (sharing the running plan's paths, starting the
    // others over endpointDevices) with one lane per binding. Null with `error` when refused; a
    // refusal leaves the running plan and the tables as they were.
    std::shared_ptr<InputPlan> prepareInputPlan(const std::vector<InputBinding> &bindings, QString &error);
    // The same in three steps, so that the devices can be opened off the control thread: the
    // checks and the paths (control thread), the opening of the new paths (WasapiAudio::
    // openInputPaths, any thread), then the captures and their lanes (control thread).
    std::shared_ptr<PendingInputPlan> beginInputPlan(const std::vector<InputBinding> &bindings, QString &error);
    std::shared_ptr<InputPlan> finishInputPlan(PendingInputPlan &pending, QString &error);
    // Control thread: the new output path `fresh` stands for, taken from the offered opened paths,
    // or, while device opening is deferred, `fresh` kept for the opening (null: refuse the change
    // with kDeferredOpeningRefusal once every new path is known). Otherwise `fresh` started here.
    // A path returned may have failed to start.
    std::shared_ptr<OutputPath> obtainOutputPath(std::shared_ptr<OutputPath> fresh, bool &deferred);
    // The same for an input path of a pending input plan: true when the entry's path is ready to
    // use or failed (`error` then set), false with `deferred` set when its opening was deferred.
    bool obtainInputPath(std::shared_ptr<InputPath> &path, bool &deferred, QString &error);
    // Control thread: a new path's owner state {the engine's owner id, the next path generation, 0}.
    // Needs the engine's owner state.
    std::unique_ptr<AudioOwnerState> makePathOwnerState();
    // Control thread: an application capture slot holds the source; a playing effect slot feeds it;
    // the posted output plan has a main monitor binding.
    bool sourceCapturedByApplication(std::uint64_t sourceKey) const;
    bool sourceFedByEffectSlot(std::uint64_t sourceKey) const;
    bool runningOutputHasMainMonitor() const;
    // Control thread: whether the graph has a mix of this key.
    bool graphHasMix(const session::SessionGraph &graph, std::uint64_t mixKey) const;

    // Synchronous stop on a control thread: stop flag and stop event, join the engine thread and
    // then the analyzer thread, then return the engine-side state to its constructed values.
    // Keeps the calibration generation, hresult and appliedGeneration. Harmless when repeated.
    void stop();
    // Whether the engine must stop: the cancel record's flag is set or the stop event is signalled
    // (a poll). The one stop test of the command intake, the submitter and the confirmations.
    bool stopRequested() const;
    // Records a failing result: marks non-device failures, publishes the fault through the engine's
    // owner state (or sets the forced-mute byte without one), stores hresult, fails a pending direct
    // command, then sets the stop flag and signals the stop event. Any thread.
    void latchEngineFailure(platform::host::HRESULT failure);
    // Engine thread: hands the slot's clip back through the main retirement ring and empties the
    // slot. A full ring latches E_OUTOFMEMORY; the slot is emptied all the same.
    void retireObject(EffectSlot &slot);
    // Engine thread: hands a key back through an auxiliary retirement ring; a full ring latches
    // E_OUTOFMEMORY and returns false.
    bool retireKey(SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> &ring, std::uint64_t key);
    // Control side, the one producer of the command ring: copies the command into the ring and
    // signals the command event. False, with nothing posted, when 64 commands are pending.
    bool postCommand(const ControlCommand &command);
    // Whether the engine's or any output path's owner still has a publication in flight (retries a
    // blocked one on the way).
    bool ownerPending();
    // Whether an acknowledged output command's lane restart and handover still match the engine.
    bool commandStillCurrent(const OutputCommandWait &wait) const;

    // Engine thread (or the thread applying commands while no engine thread runs): applies every
    // pending command in ring order; returns when the ring is empty, a stop is seen, or a handler
    // latched a failure (that command is then not acknowledged).
    void applyControlCommands();
    // Engine thread, once per block before the graph runs: renders the eight effect slots into the
    // effects, voice-chain, limiter side and slot blocks (frames 0 to 1024).
    void renderEffectSlots(std::uint32_t frames);
    // Engine thread: publishes the playing-cue and occupied-slot masks of the effect slots.
    void publishActiveSlotMask();
    // Engine thread: settles or cancels the pending monitor handover of every main lane.
    void settleOutputCommands(bool before);
    // Engine thread: arms a crossfading monitor handover on a main path and fills the outcome;
    // false, with nothing changed, when the path cannot take one (its lanes restart instead).
    bool armMonitorHandover(OutputPath &path, std::uint64_t oldMixKey, std::uint64_t newMixKey,
                            const ControlCommand &command, ControlOutcome &outcome);
    // Engine thread: installs the command's graph and monitor stage, handing the installed graph's
    // key to `retired`; false, with nothing changed, when that ring is full.
    bool swapInstalledGraph(const ControlCommand &command, SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> &retired,
                            std::uint64_t &keyOut, const session::EffectCarryOver &transfer);
    // Engine thread: restarts a direct-session stream (stop, reset, start of its client) from a
    // cleared render state; a failing call latches its own result and stops the engine.
    void restartDirectStream(StreamClient &stream);

    // The direct device session (shared mode without sessionOnly): the engine thread owns one capture
    // endpoint, one monitor render endpoint and optionally a live one. All engine thread (or the
    // thread running blocks while no engine thread runs); no allocation after opening.
    //
    // Opens the capture, monitor and live endpoints by their stored ids, builds their converters
    // and starts them; the first failing step's result (the streams opened so far stay for shutdown).
    platform::host::HRESULT openDirectEndpoints();
    // The capture side of one wake: drains the capture endpoint into the capture FIFO. A failed drain
    // restarts the capture side when an output plan is installed; false when the engine must end.
    bool serveDirectCapture();
    // Takes every packet the capture endpoint holds (at most 32), converted to stereo, into the
    // capture FIFO (dropped when `discard`). False with the output failure byte and hresult set.
    bool drainDirectCapture(bool discard);
    // The block's microphone from the capture FIFO at the engine rate: primed at the target fill,
    // drift-corrected, DC-blocked and gated. False (E_UNEXPECTED latched) without the endpoints.
    bool captureDirectBlock(std::uint32_t frames);
    // The capture side back to unprimed: FIFO emptied, converter, DC blocker and gate forgotten.
    void clearDirectCapture();
    // One render event of a direct render endpoint (primary: the monitor): fills the free part of
    // its buffer. False when a failure was recorded (the engine then ends).
    bool serveDirectRender(StreamClient &endpoint, bool primary, const PathSnapshot *context);
    // `frames` (at most 1024) device-rate frames of a render endpoint into the device-rate scratch
    // block; the monitor runs blocks until its FIFO covers them. The frames made from audio (the rest
    // is silence), or -1 when a block failed.
    std::int64_t renderOutputFrames(StreamClient &endpoint, bool primary, std::uint32_t frames,
                                    const PathSnapshot *context);
    // The snapshot a direct render endpoint writes under.
    PathSnapshot directSnapshot(const StreamClient &endpoint) const;
    // Shutdown: stored snapshots cleared, every opened endpoint stopped and reset, its device
    // interfaces let go (formats and counters stay for the report).
    void closeDirectEndpoints();
    // The engine thread's body: start-up, the wait loop (stop, commands, timer), pacing, the due
    // frames processed in blocks, cycle accounting, shutdown. Runs until stopped or failed.
    void run();
    // Engine thread, on each timer wake: keeps the pacing grid and re-arms the one-shot timer; the
    // due frames in blocks (false when the cycle was skipped: nothing to process, nothing to
    // account); the cycle's timing statistics and fast-monitor lateness.
    bool paceAndRearm(EnginePacing &pacing, std::uint64_t wake);
    bool processDueFrames(std::uint64_t wake);
    void accountCycle(const EnginePacing &pacing, std::uint64_t wake, FastMonitorTiming &fastTiming,
                      std::uint64_t budgetUs);
    // Whether blocks carry audio now; when false a block is answered with silence and a cycle
    // processes nothing (a session without its graph and both plans, or exclusive mode without a
    // graph).
    bool blockHasWork() const;
    // Engine thread (or the thread running blocks while no engine thread runs), first in each block:
    // every capture of the installed input plan delivers `frames` (1 to 1024) engine-rate frames into
    // its lanes' blocks: resynchronised, primed, trimmed, drift-corrected, DC-blocked and gated.
    // Without a plan nothing happens; a capture without a path keeps its lanes' blocks as they are.
    void gatherInputs(std::uint32_t frames);
    // Engine thread: the input behind `sourceKey` restarted (restarted) or was replaced: the graph
    // resets or forgets the source, and the output lanes whose mixes it reaches restart.
    void resetInputLane(std::uint64_t sourceKey, bool restarted);
    // Any thread: when the calibration capture is bound to `sourceKey`, unbinds it (compare-and-swap
    // of the armed key) and raises the calibration generation; true when this call unbound it.
    bool releaseCalibrationSource(std::uint64_t sourceKey);
    // Control side, the calibration queue's consumer: stops the capture (and forgets the armed
    // source when `forgetSource`), then takes every queued block and zeroes it.
    void discardCalibrationBlocks(bool forgetSource);
    // Engine thread, once per timer cycle: holds back what the microphone capture cannot supply yet
    // (rounded to `quantum`), for at most two device periods or 20 ms.
    std::uint32_t limitCycleToCapture(std::uint32_t frames, std::uint32_t quantum);
    // Engine thread: finds the microphone capture and main monitor output that may pair on
    // ultra-low periods, publishes the pairing to the paths and sets nominalBlockFrames.
    void evaluateFastMonitorTiming(FastMonitorTiming &record);
    // The engine thread's per-block operation: one block of `frames` (1 to 1024) from the inputs
    // through the graph into every output lane, the meters and the analyzer. False when the block
    // failed (hresult latched); the engine then stops.
    bool processBlock(std::uint32_t frames);
    // The block's mixing step: the graph (or the voice chain) renders the monitor and live blocks,
    // then crossfade, audition, monitor limiter and the local monitor volume.
    bool processGraphBlock(std::uint32_t frames);
    // The lane source masks, monitor masks and mix source masks of this block.
    void resolveSourceAttachments(std::uint64_t monitorMixKey);
    // The graph's source bits of the captured sources not known to be absent from the endpoint.
    std::uint64_t copyCandidates(const session::GraphSpec &spec, std::u16string_view endpointId) const;
    // Engine thread: drops the path's pending handover command (state word to cancelled) and the
    // monitor crossfade; with bumpReset, restarts the lane when nothing else did since arming.
    void cancelOutputCommand(OutputPath &path, bool bumpReset);
    // The analyzer thread's body: spectra of the blocks in the analysis ring, until stopped.
    void analyzerLoop();
    // Engine thread, parts of the block: one output lane's push and handover countdown (false when
    // the handover completion ring is full: the engine fails); the meter snapshot, built in its
    // ring slot; the analysis block for the analyzer; the block's size and time statistics.
    bool pushLane(std::size_t index, std::uint32_t frames, bool &copyOmitted);
    void publishMeterSnapshot(std::uint32_t frames);
    void writeEndpointTransport(std::uint32_t frames);
    void publishAnalysisBlock();
    void recordBlockTiming(std::uint32_t frames, std::uint64_t elapsedUs);
    // Engine thread: offers one source block to the graph for this block (zero, unknown and repeated
    // keys are skipped); a calibrated microphone block also feeds the calibration queue.
    void queueCalibrationBlock(BlockSourceList &list, std::uint64_t key, const float *block, std::uint32_t frames,
                               bool calibrate);
    // Engine thread: the local monitor volume, ramped at most 1/240 per frame.
    void applyMonitorVolume(std::uint32_t frames);
    // Engine thread, after the installed graph rendered: one block of the running comparison (the
    // candidate rendered from the same sources, both paths limited and measured). Ends the job as
    // interrupted when anything it was prepared for has changed.
    void runComparisonBlock(const BlockSourceList &sources, std::uint32_t frames);
    // Engine thread: the running comparison on the main monitor once its loudness is matched (the
    // path heard, crossfaded from the one before on a switch, from the normal monitor at the
    // first and back to it before an end on request) and its running report. True when a path
    // buffer replaced the monitor block; `latency` and `stageKey` then describe it.
    bool playComparison(std::uint32_t frames, std::int32_t &latency, std::uint64_t &stageKey);
    // Engine thread: ends the running comparison (nothing without one) with a final report and
    // hands it back to the control side; unless the monitor already faded back to its normal mix
    // (`restartMonitor` false), it restarts the main lanes and resets the monitor stage.
    void publishComparisonReport(bool interrupted, bool restartMonitor = true);
    // Engine thread: pushes the running job's current loudness snapshot as a report (dropped when
    // the report ring is full).
    void publishComparisonSnapshot(bool interrupted);
    // Whether the owner's forced mute (bit 0 of the safety byte) is set.
    bool forcedMute() const;
    // Any thread, on its own record: the empty snapshot.
    static MeterSnapshot &resetMeterSnapshot(MeterSnapshot &snapshot);
    // The same for a snapshot whose records past its counts are empty already (every meter ring
    // slot: its records are written only by copyMeters behind this), which clears only the counted
    // ones instead of every list whole.
    static MeterSnapshot &recycleMeterSnapshot(MeterSnapshot &snapshot);

    platform::host::Services &services;

    // 1. Owner link and direct controls.
    std::uint8_t *safetyMuteLatch = nullptr; // the owner's byte: set means every output is forced silent
    std::atomic<std::uint8_t> outputHeld{1};  // the engine's privacy byte: outputs written silent
    std::atomic<std::uint64_t> inspectedEffectKey{0};
    std::atomic<std::uint64_t> inspectedEffectChanges{1};
    std::atomic<std::uint64_t> duckInspectMixKey{0};
    std::atomic<std::uint64_t> duckInspectTargetKey{0};
    std::uint64_t auditionCurrentKey = 0;
    std::uint64_t auditionRequestedKey = 0;
    std::int32_t auditionCurrentMode = 0;
    std::int32_t auditionRequestedMode = 0;
    float auditionRampGain = 1.0f;
    std::atomic<std::uint8_t> copyPolicy{0}; // bit 0: allow copy
    std::atomic<std::uint8_t> copyPresent{0};
    std::atomic<std::uint8_t> previewBlocked{0};
    std::atomic<std::uint8_t> graphPresent{0};
    std::atomic<std::uint8_t> additionalMonitorBlocked{0};
    std::atomic<std::uint8_t> localCopyOmitted{0};
    std::atomic<float> previewGain{1.0f}; // the local monitor volume, 0..1
    std::atomic<float> previewGainRamped{1.0f};

    // 2. Graph objects.
    std::unordered_map<std::uint64_t, std::shared_ptr<session::SessionGraph>> graphs;
    std::unordered_map<std::uint64_t, std::shared_ptr<private_audio::MonitorStage>> graphStages;
    session::SessionGraph *installedGraph = nullptr;
    // The role keys of the installed graph (the control side's posters read them too).
    std::atomic<std::uint64_t> microphoneSourceKey{0};
    std::atomic<std::uint64_t> musicSourceKey{0};
    std::atomic<std::uint64_t> systemSourceKey{0};
    std::atomic<std::uint64_t> effectsSourceKey{0};
    std::atomic<std::uint64_t> monitorMixKey{0};
    std::atomic<std::uint64_t> liveMixKey{0};
    std::uint64_t graphKey = 0; // binding key of the installed graph, 0 when none (engine thread)
    // How the engine reaches the session graph: the table the program bound (the graph library's),
    // unbound in a program or test that binds none.
    const GraphCommandOperations *graphCommands = &boundGraphCommandOperations();
    // How an audio start asks the virtual endpoint transport whether it runs and its slots are ready.
    const EndpointTransportQueries *transportQueries = &boundEndpointTransportQueries();
    std::atomic<std::uint64_t> installedGraphKey{0}; // graphKey as the control side reads it
    // How the block path reaches the installed graph: likewise.
    const GraphBlockOperations *graphBlock = &boundGraphBlockOperations();
    std::atomic<std::uint64_t> inPlaceRefusedSequence{0};
    std::atomic<std::uint64_t> comparisonRefusedSequence{0};
    std::shared_ptr<audio::VoiceChain> voiceChain;
    std::shared_ptr<private_audio::MonitorStage> mainMonitorStage;
    private_audio::MonitorStage *monitorStage = nullptr; // the stage in use

    // 3. Block buffers.
    std::array<StereoBlock, kEffectSlotCount> effectSlotBlocks{};
    // Per slot block, the frames a clip may have left samples in (from there on it holds silence):
    // a block that is silent throughout is neither cleared again nor summed into the meters.
    std::array<std::uint32_t, kEffectSlotCount> effectSlotWrittenFrames{};
    std::array<std::uint64_t, kEffectSlotCount> slotSourceKeys{};
    StereoBlock microphoneBlock{};
    StereoBlock musicBlock{};
    StereoBlock systemBlock{};
    StereoBlock voiceChainBlockA{};
    StereoBlock voiceChainBlockB{};
    StereoBlock effectsBlock{};
    StereoBlock limiterSideBlock{};
    StereoBlock monitorBlock{};
    StereoBlock liveBlock{};
    StereoBlock silenceBlock{};
    StereoBlock tapScratchBlock{};
    StereoBlock deviceRateScratchBlock{};
    std::atomic<std::int32_t> graphLatencyFrames{0}; // the latency of the last graph block
    // The monitor crossfade of a handover: from the old mix to the expected new one over 240 frames.
    std::uint64_t crossfadeOldMixKey = 0;
    std::uint64_t crossfadeExpectedMixKey = 0;
    std::uint64_t crossfadeProgress = 0;
    std::uint64_t comparisonGenerationSeen = 0;
    // Source attachments of the current block (rebuilt by resolveSourceAttachments).
    std::array<std::uint64_t, kOutputPlanEntries> laneSourceMasks{};
    std::uint64_t monitorTapMask = 0;
    std::uint64_t monitorSourceMask = 0;
    std::uint8_t auditionReach = 0;
    std::array<std::uint64_t, session::kGraphMaximumMixes> mixSourceMasks{}; // per graph mix
    std::uint64_t monitorTapMaskSeen = 0; // what the monitor stage saw last; a change resets it
    std::uint64_t selectedMonitorMixKey = 0;

    // 4. Ownership and mode.
    std::shared_ptr<AudioOwnershipWord> ownerWord;
    // When present, its event is the engine's stop event, and its flag the fixture stop context.
    std::shared_ptr<AudioStopContext> preparationCancel;
    // Control thread: the device opening handed elsewhere (see WasapiAudio::setDeferringDeviceOpening).
    bool deferringDeviceOpening = false;
    std::shared_ptr<DeferredPathOpening> deferredOpening;
    DeferredPathOpening offeredPaths;
    std::unique_ptr<AudioOwnerState> ownerState;
    std::atomic<std::uint64_t> nextPathGeneration{kFirstPathGeneration};
    std::atomic<std::uint8_t> acknowledgedUserPanic{1};
    std::atomic<std::int32_t> mode{0}; // 0 shared, 1 exclusive low latency
    std::atomic<std::uint8_t> sessionOnly{0};
    std::atomic<std::uint8_t> fixtureMode{0};
    const FixtureHooks *fixtureHooks = nullptr;
    std::atomic<std::uint8_t> outputFailed{0};
    std::atomic<std::uint8_t> sessionRoutingReady{0};
    std::atomic<std::int64_t> routingReleaseQpc{0};       // when the session routing was released
    std::atomic<std::uint64_t> routingReleasedFrames{0};  // frames processed since then

    // 5. Calibration queue (engine thread produces, the tuning side consumes).
    SpscRing<CalibrationBlock, kCalibrationSlots> calibrationQueue;
    std::atomic<std::uint64_t> calibrationSourceKey{0};
    std::atomic<std::uint64_t> calibrationArmedKey{0};
    std::atomic<std::uint64_t> calibrationSessionId{0};
    std::atomic<std::uint64_t> calibrationGeneration{0};

    // 6. Staged effect parameters of a parameter command (one owner at a time).
    const void *stagedModuleContext = nullptr;
    std::array<session::ParameterEvent, kStagedParameterEntries> stagedParameters{};
    std::uint32_t stagedParameterCount = 0;
    std::uint64_t stagedSequence = 0;
    std::uint64_t stagedGeneration = 0;

    // 7-9. Outcome mailbox, command ring, retirement rings and the command sequence counter.
    SpscRing<ControlOutcome, kOutcomeMailboxSlots> outcomeMailbox;
    SpscRing<ControlCommand, kCommandRingSlots> commandRing; // every slot a default command
    SpscRing<std::uint64_t, kMainRetirementSlots> retiredEffectSlots;
    SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> retiredGraphs;
    SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> retiredComparisons;
    SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> retiredOutputPlans;
    SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> retiredInputPlans;
    std::atomic<std::uint64_t> commandSequence{0};
    struct RingTable {
        SpscRing<ControlCommand, kCommandRingSlots> *commandRing;
        SpscRing<std::uint64_t, kMainRetirementSlots> *mainRetirement;
        std::array<SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> *, 4> auxiliaryRetirement;
        std::atomic<std::uint64_t> *commandSequence;
    } rings;

    // 10-13. Meter snapshots (engine thread to the control side), analysis blocks (engine thread to
    // the analyzer thread) and analyzer results (analyzer thread to the control side).
    SpscRing<MeterSnapshot, kMeterSnapshotSlots> meterRing;
    SpscRing<AnalyzerBlock, kAnalysisSlots> analysisRing;
    AnalyzerBlock graphAnalysisBlock; // filled while the graph renders an inspected effect
    SpscRing<AnalyzerResult, kAnalyzerResultSlots> analyzerResults;

    // 14-15. Effect source tables, comparison jobs, external sources.
    std::unordered_map<std::uint64_t, std::shared_ptr<const void>> effectPcmSources;
    std::unordered_map<std::uint64_t, std::shared_ptr<EffectStreamReader>> effectReaders;
    std::unordered_map<std::uint64_t, std::shared_ptr<ComparisonJob>> comparisonJobs;
    ComparisonJob *runningComparison = nullptr;
    // Comparison reports (engine thread to the control side), the newest one the control side
    // took, and the last job that ended (id and whether it was interrupted).
    SpscRing<ComparisonReport, kComparisonReportSlots> comparisonReports;
    ComparisonReport latestComparisonReport; // control side
    std::atomic<std::uint64_t> lastEndedComparisonId{0};
    std::atomic<std::uint8_t> lastEndedComparisonInterrupted{0};
    std::array<ExternalSourceSlot, kExternalSourceSlots> externalSources{};

    // 16. Status block.
    std::atomic<std::uint64_t> objectKeyCounter{0};
    std::atomic<std::uint64_t> appliedGeneration{0};
    AnalyzerResult newestAnalyzerResult; // the control side's copy
    std::atomic<std::uint64_t> appliedSequence{0};
    std::atomic<std::uint64_t> playingCueMask{0};
    std::atomic<std::uint64_t> analysisDrops{0};
    std::atomic<std::uint64_t> meterDrops{0};
    std::atomic<std::uint64_t> processedFrames{0};
    std::atomic<std::uint8_t> occupiedSlotMask{0};
    std::atomic<std::uint64_t> primingFrames{0};
    std::atomic<std::uint64_t> rebufferCount{0};
    std::atomic<std::uint32_t> monitorPreviewDelayFrames{0};
    std::atomic<std::uint64_t> softwareBufferedFrames{0};
    std::atomic<std::uint64_t> softwareTargetFrames{0};
    std::atomic<double> correctionPpm{0.0};
    std::atomic<std::uint8_t> primed{0};
    std::atomic<double> driftRatio{1.0};
    DriftController captureDrift; // engine thread: the direct capture's learnt skew
    std::atomic<platform::host::HRESULT> hresult{0};
    std::atomic<std::uint8_t> running{0};

    // 17. Effect slots, external captures, the endpoint transport.
    std::array<EffectSlot, kEffectSlotCount> effectSlots{};
    ExternalMusic *musicSource = nullptr;
    ExternalMusic *systemSource = nullptr;
    platform::EndpointTransport *transport = nullptr;
    std::array<std::uint64_t, kVirtualOutputSlots> slotMixKeys{}; // live, mix2 .. mix5
    std::uint8_t multiSlot = 0;
    std::atomic<std::uint8_t> transportAttached{0};
    std::atomic<std::uint8_t> transportFailed{0};
    // Control side only: the source key in each of the 60 application capture slots and the
    // target source of each playing effect slot (0 = free).
    std::array<std::uint64_t, kExternalSourceSlots> appCaptureSlots{};
    std::array<std::uint64_t, kEffectSlotCount> playingSlotSources{};

    // 18-19. Direct device session: FIFOs, converters, microphone conditioning.
    StereoFifo<kDirectFifoFrames> captureFifo;
    StereoFifo<kDirectFifoFrames> monitorFifo;
    StereoFifo<kDirectFifoFrames> liveFifo;
    SincResampler captureResampler;
    SincResampler monitorResampler;
    SincResampler liveResampler;
    DcBlocker microphoneDcBlocker;
    InputNoiseGate microphoneGate{.gain = 1.0f};
    std::uint64_t analysisSequence = 0;

    // 20-21. Threads, the mix settings copy.
    std::atomic<std::uint8_t> stopFlag{0};
    platform::host::Thread engineThread;
    platform::host::Thread analyzerThread;
    session::MixSettings mixSettings; // engine thread; the last applied settings
    std::atomic<std::uint8_t> previewLiveApplied{0}; // its previewLive, for the control side
    std::atomic<std::uint8_t> analyzerStop{0};

    // 22. Engine-thread timing statistics and failure bytes.
    std::atomic<std::uint64_t> worstCallbackUs{0};
    std::atomic<std::uint64_t> deadlineMisses{0};
    std::atomic<std::uint64_t> commandBatches{0};
    std::atomic<std::uint64_t> worstBatchTicks{0};
    std::atomic<std::uint64_t> batchesOverBudget{0};
    std::atomic<std::uint64_t> wakeSamples{0};
    std::atomic<std::uint64_t> worstWakeLatenessTicks{0};
    std::atomic<std::uint64_t> wakesOverPeriodLate{0};
    std::atomic<std::uint64_t> completionSamples{0};
    std::atomic<std::uint64_t> worstCompletionLatenessTicks{0};
    std::atomic<std::uint64_t> completionDeadlineMisses{0};
    std::atomic<std::uint64_t> lateWakes{0};
    std::atomic<std::uint64_t> skippedNominalPeriods{0};
    std::atomic<platform::host::HRESULT> previousHresult{0};
    std::atomic<std::uint8_t> lastStartFailed{0};
    std::atomic<std::uint8_t> nonDeviceFailure{0};
    std::atomic<std::uint8_t> acknowledgementTimedOut{0};
    std::atomic<std::int32_t> ownerFailureCode{0};

    // 23. Block statistics.
    std::array<std::atomic<std::uint64_t>, kProcessHistogramBins> processHistogram{};
    std::atomic<std::uint64_t> processBlocks{0};
    std::atomic<std::uint64_t> processWorstUs{0};
    std::atomic<std::uint64_t> processBudgetMisses{0};
    // Outputs emptied because an installed graph cleared their mix's history.
    std::atomic<std::uint64_t> mixHistoryClears{0};
    std::atomic<std::uint32_t> smallestBlockFrames{kSmallestBlockUnset};
    std::atomic<std::uint32_t> largestBlockFrames{0};
    std::atomic<std::uint32_t> lastBlockFrames{0};

    // 24. Plans (the tables own them) and the direct command record.
    std::unordered_map<std::uint64_t, std::shared_ptr<OutputPlan>> outputPlans;
    OutputPlan *currentOutputPlan = nullptr;
    std::uint64_t currentOutputPlanKey = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<InputPlan>> inputPlans;
    InputPlan *currentInputPlan = nullptr;
    std::uint64_t currentInputPlanKey = 0;
    std::atomic<std::int32_t> directState{0}; // 0 none, 1 pending, 2 applied, 3 failed
    std::uint64_t directGeneration = 0;
    std::uint64_t directSequence = 0;
    DirectCompletion directCompletion;

    // 25. Direct device session streams (null in production).
    std::unique_ptr<StreamClient> captureStream;
    std::unique_ptr<StreamClient> monitorStream;
    std::unique_ptr<StreamClient> liveStream;
    // The audio endpoints that device paths open (the host's endpoint services); set by the owner.
    platform::host::EndpointDevices *endpointDevices = nullptr;

    // 26. Events and the timer; null until a session is prepared, null again after stop.
    platform::host::Event *stopEvent = nullptr; // manual reset; the cancel record's event when present
    std::unique_ptr<platform::host::Event> ownedStopEvent;
    std::unique_ptr<platform::host::Event> commandEvent;   // auto reset
    std::unique_ptr<platform::host::Event> readyEvent;     // manual reset
    std::unique_ptr<platform::host::Event> ackEvent;       // auto reset
    std::unique_ptr<platform::host::Event> analyzerWakeEvent; // auto reset
    std::unique_ptr<platform::host::Timer> timer;

    // 27. Direct session endpoint ids, scheduling and pacing.
    std::u16string captureEndpointId;
    std::u16string monitorEndpointId;
    std::u16string liveEndpointId;
    std::atomic<std::uint8_t> mmcss{0};
    std::int64_t qpcFrequency = 0;
    std::int64_t lastQpc = 0;
    double engineRemainder = 0.0;
    // Engine thread: the block being processed within its timer cycle: the frames the cycle's
    // earlier blocks took, and the frames it still owes after this block (what its later blocks
    // ask, and the whole frames carried to the next cycle). Both 0 outside a cycle.
    std::uint64_t cycleFramesBeforeBlock = 0;
    std::uint64_t cycleFramesAfterBlock = 0;
    std::atomic<std::uint32_t> nominalBlockFrames{kNominalBlockFrames};
    std::atomic<std::uint8_t> fastMonitorTimingFallback{0};
    std::atomic<std::uint64_t> requestedFramesDeferred{0};
    std::atomic<std::uint64_t> bursts{0};
    std::atomic<std::uint64_t> expiredWaits{0};
    std::uint8_t laneArmed = 0;

    // 28. What the status report reads besides the above: the plans of the last accepted binding
    // commands (control thread), input topology changes, the monitor limiter's published latency.
    std::uint64_t postedOutputPlanKey = 0;
    std::uint64_t postedInputPlanKey = 0;
    std::atomic<std::uint64_t> inputTopologyChanges{0};
    // The monitor stage's latency as the block path published it last (0 without a stage).
    std::atomic<std::uint32_t> monitorProtectionLatencyFrames{0};
};

// Writes all `count` stereo frames into a direct-session ring, or nothing (false) when they do not fit.
bool writeStereoRing(StereoFifo<kDirectFifoFrames> &ring, const float *frames, std::uint32_t count);

// A bare engine record without owner links (the self-tests' kind); deleting it through the
// returned pointer stops the engine first.
struct EngineDataDeleter {
    void operator()(WasapiAudio::Data *data) const;
};
using EngineDataPtr = std::unique_ptr<WasapiAudio::Data, EngineDataDeleter>;
EngineDataPtr makeEngineData(std::uint8_t *ownerPrivacy,
                             platform::host::Services &services = platform::host::realServices());

} // namespace zolv::engine
