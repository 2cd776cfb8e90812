#pragma once

#include "platform/host/timing/services.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolv::platform {

namespace host {
class Event;
}

class OriginalRouteWatchRegistry;

// The route key of an endpoint id: FNV-1a 64 over the id's UTF-16 units with A-Z folded to lower
// case; 0 (no key) unless the id has 1..256 units, all printable ASCII.
std::uint64_t endpointRouteKey(std::u16string_view endpointId);

// Which endpoints are known to be free of a capture's own source playback. One writer at a time;
// readers are lock-free: generation is odd while a write is under way and is re-read afterwards.
struct OriginalRouteEvidence {
    static constexpr std::size_t kMaximumKeys = 32;
    static constexpr std::uint64_t kFixedEvidence = ~std::uint64_t(0);

    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> fixedKey{0};
    std::atomic<std::uint64_t> evidenceTime{0}; // tick milliseconds; kFixedEvidence for endpoint captures
    std::array<std::atomic<std::uint64_t>, kMaximumKeys> keys{};
    std::atomic<std::uint64_t> keyCount{0};
    std::atomic<std::uint8_t> sessionMatched{0};

    // Writes a whole record between the two generation steps.
    void publish(std::uint64_t fixed, std::uint64_t time, const std::uint64_t *routeKeys, std::size_t count,
                 bool matched);
};

// Captures the playback of one render endpoint, of one process tree, or of everything but one
// process tree, as 48 kHz interleaved stereo float frames handed to a sink on a capture thread of
// its own. The owner reads state, last result and counters without locks. Waits and ticks run on
// the services given, so every time-out is testable on a virtual clock.
//
// An exclude target records what plays on the endpoint it names (empty: on every endpoint; the
// loopback interface's default marker: on the default one); an include target records its tree's
// playback on every endpoint.
// An include target naming an ingress endpoint delivers frames only while the route probe confirms
// that the application still plays there; an exclude target with systemPlan runs the system capture
// (system_capture/system_capture.h) instead of a single stream.
//
// Thread use: start and stop on the owner's thread; the accessors and setters on any thread.
class LoopbackCapture
{
public:
    struct Target {
        bool processCapture = false;
        bool excludeProcessTree = false;
        std::uint32_t processId = 0;
        std::u16string endpointId;
        std::u16string imagePath; // empty: not compared
        std::uint64_t creationTime = 0; // 0: not compared
        bool systemPlan = false;
        bool routeHeld = false;
    };

    // Called on the capture thread with at most 1024 frames; false ends the capture in state 3.
    // `capturedTicks`: the services' performance counter when the last of the frames was captured,
    // where the device tells it; 0 where it does not.
    using Sink = bool (*)(void *user, const float *frames, std::uint64_t frameCount, std::int64_t capturedTicks);

    enum State : std::int32_t { Stopped = 0, Starting = 1, Capturing = 2, SinkRefused = 3, Failed = 4, Ended = 5 };

    static constexpr std::uint32_t kChunkFrames = 1024;
    static constexpr std::uint32_t kActivationTimeoutMs = 10000;
    static constexpr std::uint32_t kFastPollMs = 15;
    static constexpr std::uint32_t kSlowestPollMs = 250;
    static constexpr std::uint32_t kEndpointWaitMs = 1000;
    static constexpr std::uint64_t kEvidenceLifetimeMs = 1001;

    // Copy-only captures register with `watches`, the process's registry when null.
    explicit LoopbackCapture(host::Services &services = host::realServices(),
                             OriginalRouteWatchRegistry *watches = nullptr);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture &) = delete;
    LoopbackCapture &operator=(const LoopbackCapture &) = delete;

    // Ends the process while the regression fixture is installed: no device may be touched then.
    bool start(const Target &target, Sink sink, void *user);
    void stop();

    std::int32_t state() const;
    std::int32_t lastHresult() const;
    std::uint64_t ingressRejectedFrames() const;
    const char *lastIngressFailure() const;
    bool needsRestart() const;
    // A process capture whose client follows the target's playback streams: none of them has been
    // heard for two seconds (the capture itself goes on, and hears them again when they play).
    bool targetPlaybackAbsent() const;

    void setRouteEndpoint(std::u16string_view endpointId);
    bool routesToEndpoint(std::u16string_view endpointId) const;

    // The processes a system capture must leave out.
    void setProcessSelection(std::vector<std::uint32_t> processIds);
    std::shared_ptr<const std::vector<std::uint32_t>> processSelection() const;
    std::uint64_t systemSelectionRevision() const;
    bool systemSelectionReady() const;

    // Set when the capture starts capturing and when it ends (stopped, refused, failed); not while
    // a capture runs. The event must outlive the capture's thread.
    void setStateSignal(host::Event *event);

    // Shared with the original-route watch.
    std::shared_ptr<OriginalRouteEvidence> evidence() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace zolv::platform
