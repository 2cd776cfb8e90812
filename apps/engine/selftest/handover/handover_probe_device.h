#pragma once

#include "core/audio/engine/paths/output/output_path.h"
#include "platform/host/vocabulary/hresult.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace zolv::platform::host {
class Event;
class Services;
} // namespace zolv::platform::host

// The fixture render device of the monitor handover scenarios: a device buffer the test plays by
// lowering `queued`, up to 1024 frames a packet, with per-packet statistics (frames, quiet and
// silent frames, device resets, the largest sample step) and three injections the scenarios arm at
// the handover boundary: a failing release, the lane drained after a release, and a flush raised
// inside the boundary packet (before the render step can acknowledge). With a rendezvous it can hold
// a release for another thread (the engine producing while the device waits, then the test), and
// it keeps its statistics per phase, counting the packets released at a handover boundary. It
// counts and holds memory; every render, flush and acknowledgement rule is the engine's.

namespace zolv::engine::selftest {

using platform::host::HRESULT;

inline constexpr std::uint32_t kHandoverProbeFrames = 1024;

struct HandoverProbeRenderDevice {
    struct Statistics {
        std::uint64_t packets = 0;
        std::uint64_t frames = 0;
        std::uint64_t quietSamples = 0;
        std::uint64_t silentFrames = 0;
        std::uint64_t nativeResets = 0;
        std::uint64_t boundaryPackets = 0;
        float largestStep = 0.0f;
        float firstSample = 0.0f;
        float lastSample = 0.0f;
        bool producerAdvanced = false;
    };
    // A held release: signals `workerTick` and waits (2000 ms, or `stop`) for `stepDone`, then
    // signals `held` and waits for `release`; a wait that ends otherwise fails the release.
    struct Rendezvous {
        platform::host::Services *services = nullptr;
        platform::host::Event *held = nullptr;
        platform::host::Event *release = nullptr;
        platform::host::Event *stop = nullptr;
        platform::host::Event *workerTick = nullptr;
        platform::host::Event *stepDone = nullptr;
        const std::atomic<std::uint32_t> *producer = nullptr;
    };

    OutputPath *path = nullptr;
    std::array<float, 2 * (kHandoverProbeFrames + 1)> samples{};
    std::uint32_t queued = 0;
    std::uint32_t acquired = 0;
    bool healthy = true;
    std::uint64_t totalReleased = 0;
    std::uint32_t releases = 0;
    std::uint32_t failAt = 0;  // the release with this number fails with E_FAIL (0: none)
    std::uint32_t drainAt = 0; // after the release with this number the lane is emptied (0: none)
    bool flushInNextRelease = false; // the next release raises the path's lane restart counter
    Rendezvous *rendezvous = nullptr;
    bool pauseAtRelease = false;        // the next release is held (needs a rendezvous)
    bool countBoundaryPackets = false;  // audible packets in a phase other than 0 are boundary packets
    std::uint64_t expectedMissing = 0;  // ... while the stream's missing count is this
    std::atomic<std::uint32_t> boundaryPhase{0};
    std::uint32_t phase = 0;
    std::array<Statistics, 4> statistics{};
    float lastLeft = 0.0f;
    float lastRight = 0.0f;

    Statistics &stats() { return statistics[phase]; }

    // What the device plays between two render steps.
    void play(std::uint32_t frames) { queued = queued > frames ? queued - frames : 0; }

    HRESULT currentPadding(std::uint32_t &frames);
    HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data);
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags);
    HRESULT hardReset();

private:
    bool holdRelease();
};

static_assert(RenderDevice<HandoverProbeRenderDevice>);

} // namespace zolv::engine::selftest
