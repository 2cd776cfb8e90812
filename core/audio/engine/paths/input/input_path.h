#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/paths/device_stream/path_start.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"
#include "core/audio/engine/paths/input/capture_timing.h"
#include "core/audio/engine/paths/supply_stats.h"
#include "core/audio/engine/rings/bulk_ring.h"
#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"

#include <QString>

#include <array>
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
    std::atomic<std::int32_t> failureCode{0};
    std::array<float, kCaptureScratchFloats> scratch{};
    PathStartWait startWait; // how the start's wait for the capture thread ended

    // Control thread: creates the events and starts the capture thread over `devices`, waiting at
    // most 5000 ms until it serves (or ended). False when it does not serve; lastResult says why
    // (the wait's own result after a time-out or a failed wait).
    bool start(platform::host::Services &services, platform::host::EndpointDevices &devices);
    // The capture thread's body: opens the endpoint (an exclusive or ultra-low first attempt may
    // be retried shared), primes exclusive streams on their cadence, then serves: drains every
    // stream event into the capture ring, starts and stops the stream as captureWanted says (it
    // captures from its start until the engine first asks), and ends on stop, cancel, a failure or
    // 2000 ms without an event while started (device loss); while the device says its first packet
    // is held back, that wait (up to 10 s) comes on top.
    void runCaptureThread(platform::host::Services &services, platform::host::EndpointDevices &devices);

    // Reads every packet the capture client has ready (at most 32) into the capture ring, with the
    // packet and timestamp statistics; false after a failing call, which is left in lastResult and
    // recorded on the owner state. Capture thread only.
    bool drainPackets(platform::host::CaptureClient &capture, const platform::host::Clock &clock);
    // One packet into the ring: a discontinuity moves resyncMark; with captureWanted set the frames
    // go in converted chunks of at most 1024 frames (a silent packet as zeros), a chunk that does
    // not fit is dropped and counted; without it the packet is discarded. Capture thread only.
    void storePacket(const std::uint8_t *data, std::uint32_t frames, std::uint32_t flags);
    // Ends a failed capture: lastResult (E_FAIL for a code that is no failure), running and started
    // cleared, the fault recorded on the owner state without publishing it.
    void failCapture(platform::host::HRESULT failure);
};

// One captured sample of `stream`'s format as a float: float streams pass finite values (others
// become 0); integer streams by container size, 2 bytes × 2^-15, 3 bytes × 2^-23, else × 2^-31.
float convertSampleToFloat(const std::uint8_t *sample, const StreamClient &stream);

// One packet a capture client handed out.
struct CapturePacket {
    std::uint8_t *data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t devicePosition = 0;
    std::uint64_t qpc100ns = 0;
};

// Takes at most kCapturePacketsPerEvent packets from a capture client, handing each one to `take`
// before releasing it. Returns the first failing call's result, or the failure `take` returned
// (once its packet is released); S_OK when the client ran empty or the limit was reached (the rest
// waits for the next call). The thread that owns the client only; no allocation.
template <typename Take>
platform::host::HRESULT takeCapturePackets(platform::host::CaptureClient &client, Take &&take)
{
    using platform::host::failed;
    std::uint32_t next = 0;
    platform::host::HRESULT hr = client.nextPacketSize(next);
    for (int packet = 0; !failed(hr) && next != 0 && packet < kCapturePacketsPerEvent; ++packet) {
        CapturePacket taken;
        if (failed(hr = client.getBuffer(taken.data, taken.frames, taken.flags, taken.devicePosition, taken.qpc100ns)))
            return hr;
        const platform::host::HRESULT outcome = take(taken);
        if (failed(hr = client.releaseBuffer(taken.frames)))
            return hr;
        if (failed(outcome))
            return outcome;
        hr = client.nextPacketSize(next);
    }
    return hr;
}

std::shared_ptr<InputPath> makeInputPath(const QString &deviceId, std::int32_t mode);

// The endpoint id carried in a binding: Base64 of its UTF-8 bytes, decoded leniently (what is not
// Base64 is skipped, never an error).
std::u16string decodeEndpointId(const QString &encoded);

} // namespace zolv::engine
