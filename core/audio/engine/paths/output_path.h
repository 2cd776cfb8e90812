#pragma once

#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/rings/sinc_resampler.h"
#include "core/audio/engine/rings/spsc_ring.h"
#include "core/audio/engine/paths/stream_client.h"
#include "core/audio/engine/paths/supply_stats.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/thread.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zolv::engine {

inline constexpr std::uint32_t kPathScratchFrames = 512;
inline constexpr std::uint64_t kInitialBaseTargetFrames = 480;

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
    OutputPath(const OutputPath &) = delete;
    OutputPath &operator=(const OutputPath &) = delete;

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

    ByteRing<kLaneRingBytes> lane;
    SincResampler resampler;
    std::array<float, std::size_t(kPathScratchFrames) * 2> scratch{};

    std::unique_ptr<platform::host::Event> stopEvent;  // manual reset
    std::unique_ptr<platform::host::Event> readyEvent; // manual reset
    platform::host::Thread thread;

    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> startFlag{0}; // the path serves the installed output plan
    std::atomic<std::uint8_t> threadEnded{0};
    std::atomic<platform::host::HRESULT> lastResult{0};

    // Lane restarts: the engine thread raises laneResetCounter; the render thread records what it
    // saw and what it completed.
    std::atomic<std::uint64_t> laneResetCounter{0};
    std::atomic<std::uint64_t> seenCounter{0};
    std::atomic<std::uint64_t> confirmedCounter{0};
    std::atomic<std::uint64_t> overflowCount{0};
    std::uint64_t baseTarget = kInitialBaseTargetFrames;
    double smoothedRatio = 1.0;

    std::atomic<std::uint64_t> deadlineMisses{0}; // engine cycles that fell too far behind
    std::uint64_t laneSourceMask = 0;             // the engine thread's last lane source mask

    // Lane markers (engine thread produces, render thread consumes) and the newest counter marked.
    SpscRing<LaneMarker, 2> laneMarkers;
    std::atomic<std::uint64_t> newestMarkerCounter{0};

    // Handover id x 8 + state: 1 requested, 2 audible, 3 abandoned, 4 cancelled.
    std::atomic<std::uint64_t> handoverState{0};

    OutputSupplyStats supply; // what the status report shows of the software ring's supply
    std::uint64_t handoverCounter = 0; // the last handover id issued on this path
    HandoverCommand pendingHandover;   // engine thread; id 0 when none is pending
    std::uint8_t handoverPublished = 0;
    SpscRing<HandoverRecord, 2> handoverCompletions; // engine thread produces, render thread consumes
};

} // namespace zolv::engine
