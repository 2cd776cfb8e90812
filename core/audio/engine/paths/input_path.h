#pragma once

#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/paths/capture_timing.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/paths/stream_client.h"
#include "core/audio/engine/paths/supply_stats.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/thread.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zolv::engine {

// One capture endpoint of an input plan: its capture thread fills the 1 MiB capture ring with the
// device's frames, the engine block gathers from it. Built from the device id as received (Base64 of
// the endpoint id's UTF-8 bytes); an empty or malformed id decodes leniently and makes no host call,
// so the self-tests use bare paths that are never started.
//
// Thread use: constructed and destroyed on a control thread (the destructor stops and joins the
// capture thread); the capture thread produces into the ring, the engine thread consumes.
struct InputPath {
    InputPath(const QString &deviceId, std::int32_t mode);
    ~InputPath();
    InputPath(const InputPath &) = delete;
    InputPath &operator=(const InputPath &) = delete;

    std::shared_ptr<AudioOwnershipWord> ownershipWord;
    std::shared_ptr<AudioStopContext> cancelSignal;
    std::unique_ptr<AudioOwnerState> ownerState;
    std::int32_t mode = 0;
    QString deviceId;
    bool ultraLowRequested = false;
    std::u16string endpointId;
    std::unique_ptr<StreamClient> stream;
    CaptureTimingStats captureTiming;
    CapturePacketStats capturePackets;
    ByteRing<kCaptureRingBytes> captureRing;
    std::unique_ptr<platform::host::Event> stopEvent;
    std::unique_ptr<platform::host::Event> readyEvent;
    std::unique_ptr<platform::host::Event> wakeEvent;
    platform::host::Thread captureThread;
    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> captureWanted{0};
    std::atomic<std::uint8_t> started{0};
    std::atomic<std::uint8_t> primaryInput{0};
    std::atomic<platform::host::HRESULT> lastResult{0};
    std::atomic<std::uint64_t> overflowCount{0};
    // The capture ring position of the last discontinuity; the engine resynchronises when it moves.
    std::atomic<std::uint64_t> resyncMark{0};
};

std::shared_ptr<InputPath> makeInputPath(const QString &deviceId, std::int32_t mode);

// The endpoint id carried in a binding: Base64 of its UTF-8 bytes, decoded leniently (what is not
// Base64 is skipped, never an error).
std::u16string decodeEndpointId(const QString &encoded);

} // namespace zolv::engine
