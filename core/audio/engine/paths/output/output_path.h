#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/paths/device_stream/path_start.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/queue_control/queue_margin.h"
#include "core/audio/engine/paths/queue_control/queue_settle.h"
#include "core/audio/engine/paths/supply_stats.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/rings/sinc_resampler.h"
#include "core/audio/engine/rings/spsc_ring.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"

#include <QString>

#include <array>
#include <concepts>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace zolv::engine {

// Lane frames an output takes in after a prime before a handover may fade over to it.
inline constexpr std::uint64_t kHistoryFrames = 64;

inline constexpr std::uint32_t kPathScratchFrames = 512;
// A path that loses its authority while it plays (owner revoked, forced mute, output held) fades
// the audio it still has to silence over this long instead of stopping on a sample.
inline constexpr double kAuthorityFadeSeconds = 0.005;
inline constexpr std::uint64_t kInitialBaseTargetFrames = 480;

// A device the render step writes to: the path's own stream in production, a test's device
// elsewhere. hardReset stops, resets and restarts the device stream.
template <typename D>
concept RenderDevice = requires(D &device, std::uint32_t &frames, std::uint8_t *&data, std::uint32_t count) {
    { device.currentPadding(frames) } -> std::same_as<platform::host::HRESULT>;
    { device.getBuffer(count, data) } -> std::same_as<platform::host::HRESULT>;
    { device.releaseBuffer(count, count) } -> std::same_as<platform::host::HRESULT>;
    { device.hardReset() } -> std::same_as<platform::host::HRESULT>;
};

// The endpoint binding a path is made for: the endpoint id as Base64 of its UTF-8 bytes, the
// device channel pair, and whether it is the main monitor or an additional monitor.
struct OutputBindingEntry {
    QString endpointId;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::uint8_t mainMonitor = 0;
    std::uint8_t additionalMonitor = 0;
};

// The fill state of a paired low-latency monitor (computeLaneFillTargets).
struct FillTargets {
    std::uint64_t total = 0; // frames written cleanly
    std::uint8_t active = 0;
    std::uint32_t pairingBlock = 0;
    std::uint8_t fixedMark = 0;
    std::uint8_t comfortable = 0;
};

// Event timing of the render steps, for the status report.
struct RenderTiming {
    std::int64_t lastEventQpc = 0;
    std::uint64_t eventIntervalUs = 0;
    std::uint64_t previousIntervalUs = 0;
    std::uint64_t framesToWrite = 0;
    std::uint64_t previousFramesToWrite = 0;
};

// Where a restarted lane starts again: the lane reset counter value it belongs to, the lane ring
// write position at the restart and the ownership it was made under. Flag 1 asks for a confirmed,
// gap-free start.
struct LaneMarker {
    std::uint64_t counter = 0;
    std::uint64_t position = 0;
    std::uint32_t token = 0;
    std::uint32_t generation = 0;
    std::uint8_t flag = 0;
};

// A monitor handover as the render side confirms it: from `position` in the lane ring on, the main
// lane plays the new mix. Identified by the path's handover id; valid only under the lane counter,
// owner record and ownership it names.
struct HandoverRecord {
    std::uint64_t id = 0; // 0: none
    std::uint64_t laneCounter = 0;
    std::uint64_t appliedGeneration = 0;
    std::uint64_t commandSequence = 0;
    std::uint64_t graphKey = 0;
    std::uint64_t planKey = 0;
    std::uint64_t ownerId = 0;
    std::uint64_t ownerGeneration = 0;
    std::uint32_t token = 0;
    std::uint32_t ownershipGeneration = 0;
    std::uint64_t position = 0; // 0 while pending; the lane write position once published
};

// The handover the engine thread holds on a main path while it counts the frames down.
struct HandoverCommand {
    HandoverRecord record;
    std::uint64_t remainingFrames = 0;
};

// One opened render endpoint of an output plan: the engine thread appends its mix to the lane
// ring, the path's render thread converts queued frames to the device rate and writes them into
// the endpoint. A plain record with public members: the engine's self-tests build bare paths and
// set them by hand. A bare path (default-constructed) opens nothing and has no thread.
//
// Thread use: the engine thread produces into the lane ring and moves the counters it owns; the
// render thread consumes; the control side reads the atomics and walks owner states. Destroyed on
// a control thread when the last plan holding it lets go.
struct OutputPath {
    OutputPath() = default;
    ~OutputPath();
    // A path for one endpoint binding (no host call: the render thread opens the endpoint).
    OutputPath(std::uint8_t *safetyMuteLatch, std::atomic<std::uint8_t> *outputHeld,
               const OutputBindingEntry &binding, std::uint32_t requestedMode, bool endpointShared);
    OutputPath(const OutputPath &) = delete;
    OutputPath &operator=(const OutputPath &) = delete;

    // Control thread: creates the events and starts the render thread over `devices`, waiting at
    // most 5000 ms until it serves (or ended). False when the thread did not start or is not
    // serving; lastResult, the stream's stage and startWait say why.
    bool start(platform::host::Services &services, platform::host::EndpointDevices &devices);
    // The render thread's body (see start).
    void runRenderThread(platform::host::Services &services, platform::host::EndpointDevices &devices);
    // Render thread: closes the handover, clears the stored snapshot, publishes the fault through
    // the owner state (once; not once the path has left the plan) and records hr (E_FAIL when hr
    // is not a failure). Returns false.
    bool fail(platform::host::HRESULT hr);

    // Render thread: one stream event written to `device` (see render_step.h). False once the path
    // failed.
    template <RenderDevice D>
    bool renderStep(D &device);
    // Render thread: renderStep, counted as begun and ended.
    template <RenderDevice D>
    bool markedRenderStep(D &device)
    {
        renderStepsBegun.fetch_add(1);
        const bool rendered = renderStep(device);
        renderStepsEnded.fetch_add(1);
        return rendered;
    }
    // Render thread: a pending lane restart (the lane reset counter moved), with `restart` doing
    // the device's hard reset when one is needed. False when the restart failed the path.
    template <typename Restart>
    bool handleLaneRestart(Restart &&restart);
    // Fills `frames` device-rate frames of scratch from the lane (zeros for what it cannot
    // produce); returns the frames produced from audio.
    std::uint64_t renderTimeline(std::uint32_t frames, std::uint32_t requested, bool started,
                                 const PathSnapshot &snapshot);
    // How many frames to produce in a chunk of n (already queued in the device: alreadyQueued):
    // only what the lane can supply, unless the device would fall below a period. Changes nothing.
    std::uint32_t adaptiveResampleFrames(std::uint32_t frames, std::uint64_t alreadyQueued) const;
    // The device fill target of a (paired) monitor; keeps fillTargets. `wakeSlack`: the fill that
    // covers the stream's later wake (StreamClient::wakeSlackFrames).
    std::uint32_t computeLaneFillTargets(std::uint32_t rate, std::uint32_t period, std::uint32_t bufferFrames,
                                         std::uint32_t padding, bool handoverAudible, std::uint32_t pairingBlock,
                                         std::uint8_t fixedPeriodMark, std::uint32_t wakeSlack = 0);
    // Render thread: the status report's record of a chunk the lane could not fill.
    void recordShortSupply(std::uint64_t available, std::uint64_t consumed, std::uint64_t requested,
                           std::uint64_t asked, std::uint64_t produced, std::uint64_t devicePadding);
    // The path's current authority snapshot.
    PathSnapshot snapshot() const;
    // Render thread: takes the handover completion records and keeps the current one.
    void takeHandoverRecords();
    // Render thread, shared mode: realigns the lane ring to the marker of lane counter S.
    void alignLaneStart(std::uint64_t counter);
    // The pending handover is ready to confirm: 64 frames played past its position on a primed,
    // clean lane, and it still applies.
    bool markerDue() const;
    // Lane frames queued (8 bytes each) and the lane queue target (fillLimit, else baseTarget).
    std::uint64_t laneQueueFrames() const { return lane.queued() / kLaneFrameBytes; }
    std::uint64_t laneTarget() const
    {
        return fillLimit.load() ? fillLimit.load() : baseTarget.load(std::memory_order_relaxed);
    }
    // Render thread, once a stream is open at `periodFrames` and `rate`: the lane's start targets
    // (startTarget, pairedStartTarget) and nothing learnt yet.
    void prepareLaneTargets(std::uint32_t periodFrames, std::uint32_t rate, bool exclusive);
    // Render thread: baseTarget := the stream's start target (the paired one while the fill
    // targets run with a pairing block) and the margin learnt from its underruns. Every lower limit
    // of the lane target (the fill limits) adds the same margin.
    void refreshBaseTarget()
    {
        const std::uint64_t start = fillTargets.pairingBlock != 0 ? pairedStartTarget : startTarget;
        baseTarget.store(start + margin.frames(), std::memory_order_relaxed);
    }
    // Render thread: a primed step that found `queued` lane frames, ran at `ratio` and consumed
    // `consumed` over `seconds` goes to the drift law's trend watch (DriftController::noteLevel).
    void noteLaneTrend(std::uint64_t queued, double ratio, std::uint64_t consumed, double seconds);
    // Render thread: the lane ran dry in a chunk that lacked `shortFrames` lane frames; the learnt
    // margin grows by the engine's lateness then (or the shortfall, when that was more), less how
    // late this render event itself came (that part of one stall is the device's to learn).
    void learnFromUnderrun(std::uint64_t shortFrames);
    // Render thread: a prime, or a stall the primed lane came through (a render event late by more
    // than a period, a gap the device filled), starts the settle watch; one under way starts over
    // and keeps the integral it began with.
    void armLaneSettle();
    // Render thread, a primed step that found `queued` lane frames against `target` and is to make
    // `frames` device frames: once the watch has seen the lane stand above its target, the excess
    // goes at once, crossfaded, never below `need`, and the drift law returns to where the watch
    // began. The lane frames skipped.
    std::uint64_t skipSettledExcess(std::uint64_t queued, std::uint64_t target, std::uint64_t need, std::uint32_t frames);
    // Render thread, at each stream event before anything is written: the frames the device has
    // played by the event (all it was given less `padding`) go to the drift law's clock estimate;
    // once that knows the device's skew, the law starts there.
    void learnDeviceClock(std::uint32_t padding);
    // The drift law was seeded from the device's clock (see learnDeviceClock).
    void noteSeeded();
    // Render thread, shared mode: the frames the device queue holds beyond its fill target, learnt
    // from the gaps its device reports (frames it ran out of and played as silence) once the path
    // is primed: a gap raises deviceMargin by a period and by what the device lacked of its
    // longest wait of the last quarter second (the time between two events, or between two of its
    // server's requests) beyond what the last write left it (paddingAfter). Gaps that
    // come before the device was filled to its target again after the last raise are that stall's
    // tail (a raised target takes the lane's audio to fill), and teach nothing more. Never more
    // than `room`, what the device's buffer holds beyond the fill target without the margin.
    std::uint32_t learnFromDeviceGaps(std::uint32_t rate, std::uint32_t period, std::uint32_t room);
    // The forced mute or the output-held flag is set.
    bool muted() const;
    // The cancel signal is set.
    bool cancelled() const;
    // Render side: a requested or audible handover becomes abandoned (compare-and-swap).
    void abandonHandover();
    // Render side, at every exit and failure: audible flag off, handover abandoned, record cleared.
    void closeHandover();

    static constexpr std::uint64_t kLaneFrameBytes = 8;

    // startFlag set, the forced mute and the output-held flag clear, and either no ownership word,
    // or an owner record armed with step quiet whose token the word carries while its flags are 0.
    bool isAuthorized() const;
    // Whether a handover record still applies: the path runs healthily under the record's owner
    // record, token, generation and lane counter, and is authorized.
    bool commandApplies(const HandoverRecord &record) const;
    // Engine thread: asks the render side to restart the lane. In shared mode a marker first records
    // where the restart begins (when the two-slot marker ring has room); an exclusive stream or a
    // saturated counter only counts the restart.
    void requestLaneRestart(std::uint8_t markerFlag);
    // Engine thread: appends `frames` stereo frames to the lane of a running path, noting the push
    // time `qpc`; a path that is not running takes nothing and succeeds. A full lane takes nothing,
    // counts an overflow and asks for a lane restart (false).
    bool pushLane(const float *samples, std::uint32_t frames, std::int64_t qpc);

    std::uint8_t *safetyMuteLatch = nullptr;          // the creator's byte; set means forced mute
    std::atomic<std::uint8_t> *outputHeld = nullptr;  // the engine's output-held byte
    std::shared_ptr<AudioOwnershipWord> ownershipWord; // set by the output binding command
    std::shared_ptr<void> ownerLink;                   // keeps the owner's record alive
    std::shared_ptr<AudioStopContext> cancelSignal;
    std::unique_ptr<AudioOwnerState> ownerState;
    std::uint32_t requestedMode = 0;
    std::int32_t mode = 0;
    std::int32_t exclusiveFallback = 0;
    QString bindingId; // Base64 of the endpoint id's UTF-8 bytes
    std::int32_t leftChannel = 0;
    std::int32_t rightChannel = 1;
    std::uint8_t ultraLowRequested = 0;
    std::u16string endpointId;
    std::unique_ptr<StreamClient> stream = std::make_unique<StreamClient>();
    std::atomic<std::uint8_t> monitorRole{0};
    std::atomic<std::uint32_t> pairingBlock{0};
    std::atomic<std::uint32_t> fillLimit{0};
    std::atomic<std::uint8_t> fixedPeriodMark{0};
    std::atomic<platform::host::HRESULT> failureResult{0};
    std::atomic<platform::host::HRESULT> firstAttemptResult{0};
    std::atomic<std::int64_t> lastPushQpc{0};
    std::atomic<std::uint64_t> lastPushFrames{0};

    // Render state (render thread unless said otherwise; atomics are read by other threads).
    std::uint8_t primed = 0;
    DriftController drift = DriftController::forRender(); // the skew learnt since the last lane restart; kept through an underrun
    QueueSettle laneSettle;       // where the lane stands after a prime or a stall
    double integralAtSettle = 0.0; // the drift law's integral when the settle watch began
    // Lane frames above (below: negative) the target that the settle after a lane restart left and
    // the drift law lets go over kLaneAllowanceSeconds rather than steer out (skipSettledExcess),
    // and whether the next settle's end sets it (a lane that played restarted since the last one).
    double laneAllowanceFrames = 0.0;
    std::uint8_t allowanceDue = 0;
    std::uint64_t settleSeenGaps = 0; // the stream's discontinuities count the settle last looked at
    std::array<double, 2> smoothedQueueFrames{}; // the lane queue the drift law follows, two smoothing stages
    std::atomic<std::uint64_t> queuedFrames{0};
    std::uint64_t readAtPrime = 0;
    std::uint64_t historyFill = 0; // lane frames taken in since the last prime, at most 64
    std::uint64_t primeCount = 0;
    std::int32_t fadeInFrames = 0;
    std::int32_t trimFadeOutFrames = 0; // a backlog trim waits for the lane to fade out
    std::uint8_t restartNeeded = 0; // audible data reached the device since the last restart
    std::uint8_t lastChunkAudible = 0; // the device was last given audible lane audio
    std::int32_t exclusiveSilentBlocks = 0;
    std::atomic<std::uint8_t> audibleFlag{0};
    std::atomic<std::uint64_t> audibleCounter{0};
    FillTargets fillTargets;
    RenderTiming renderTiming;
    LaneMarker activeMarker;   // counter 0: none
    LaneMarker deferredMarker; // counter 0: none
    HandoverRecord currentHandover;
    PathStartWait startWait; // how the start's wait for the render thread ended

    ByteRing<kLaneRingBytes> lane;
    SincResampler resampler;
    std::array<float, std::size_t(kPathScratchFrames) * 2> scratch{};

    std::unique_ptr<platform::host::Event> stopEvent;  // manual reset
    std::unique_ptr<platform::host::Event> readyEvent; // manual reset
    platform::host::Thread thread;

    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> startFlag{0}; // the path serves the installed output plan
    // Set once the plan in force has let go of the path (engine thread) or it is being destroyed:
    // it plays nothing the owner answers for, so a fault it meets from then on is its own and is not
    // published into the ownership word.
    std::atomic<std::uint8_t> leftPlan{0};
    std::atomic<std::uint8_t> threadEnded{0};
    // Render steps begun and ended: a stop that sets the mute byte waits for a step that began
    // after it to end (WasapiAudio::awaitRenderStepsPastMute).
    std::atomic<std::uint64_t> renderStepsBegun{0};
    std::atomic<std::uint64_t> renderStepsEnded{0};
    std::atomic<platform::host::HRESULT> lastResult{0};

    // Lane restarts: the engine thread raises laneResetCounter; the render thread records what it
    // saw and what it completed.
    std::atomic<std::uint64_t> laneResetCounter{0};
    std::atomic<std::uint64_t> seenCounter{0};
    std::atomic<std::uint64_t> confirmedCounter{0};
    std::atomic<std::uint64_t> overflowCount{0};
    // The lane queue target without a fill limit (refreshBaseTarget), and the stream's start
    // target: two periods at the engine rate and 96 frames, at least 240 on a shared stream. The
    // second period is the drift law's room: at a 1000 ppm skew the lane's level dips by some 18 ms
    // below its target before the law has learnt the skew. A monitor paired with the microphone
    // starts at one period and 96 frames (at least 240 shared) instead: its period is at most
    // 3 ms, too short for a period to be that room, and a lane short there defers the device's
    // write while the device fill (a period and 5 ms) plays on. The render thread writes
    // baseTarget while the status report reads it.
    std::atomic<std::uint64_t> baseTarget{kInitialBaseTargetFrames};
    std::uint64_t startTarget = kInitialBaseTargetFrames;
    std::uint64_t pairedStartTarget = kInitialBaseTargetFrames;
    QueueMargin margin;
    QueueMargin deviceMargin;         // device frames; see learnFromDeviceGaps
    std::uint64_t seenDeviceGaps = 0; // the stream's discontinuities count when last looked at
    std::uint32_t trendFillTarget = 0; // the device fill the lane's trend watch runs under
    std::uint8_t deviceRefilled = 1;  // the device reached its fill target since deviceMargin last rose
    // The longest wait the device went through at the events of the last moments (device frames,
    // and the event that ended it): what a gap the device reports stands for (learnFromDeviceGaps).
    struct DeviceHold {
        std::uint64_t frames = 0;
        std::int64_t qpc = 0;
    };
    static constexpr double kDeviceHoldWindowSeconds = 0.25;
    DeviceHold deviceHold;
    std::atomic<std::uint32_t> deviceMarginFrames{0}; // deviceMargin, for the status report

    std::atomic<std::uint64_t> deadlineMisses{0}; // engine cycles that fell too far behind
    std::uint64_t laneSourceMask = 0;             // the engine thread's last lane source mask

    // Lane markers (engine thread produces, render thread consumes) and the newest counter marked.
    SpscRing<LaneMarker, 2> laneMarkers;
    std::atomic<std::uint64_t> newestMarkerCounter{0};

    // Handover id x 8 + state: 1 requested, 2 audible, 3 abandoned, 4 cancelled.
    std::atomic<std::uint64_t> handoverState{0};
    std::uint64_t handoverCounter = 0; // the last handover id issued on this path
    HandoverCommand pendingHandover;   // engine thread; id 0 when none is pending
    std::uint8_t handoverPublished = 0;
    SpscRing<HandoverRecord, 2> handoverCompletions; // engine thread produces, render thread consumes

    OutputSupplyStats supply; // what the status report shows of the software ring's supply
};

} // namespace zolv::engine
