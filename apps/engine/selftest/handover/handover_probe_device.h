#pragma once

#include "core/audio/engine/paths/output/output_path.h"
#include "platform/host/vocabulary/hresult.h"

#include <array>
#include <cstdint>

// The fixture render device of the monitor handover scenarios: a device buffer the test plays by
// lowering `queued`, up to 1024 frames a packet, with per-packet statistics (frames, quiet and
// silent frames, device resets, the largest sample step) and three injections the scenarios arm at
// the handover boundary: a failing release, the lane drained after a release, and a flush raised
// inside the boundary packet (before the render step can acknowledge). It counts and holds memory;
// every render, flush and acknowledgement rule is the engine's.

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
        float largestStep = 0.0f;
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
    Statistics stats;
    float lastLeft = 0.0f;
    float lastRight = 0.0f;

    // What the device plays between two render steps.
    void play(std::uint32_t frames) { queued = queued > frames ? queued - frames : 0; }

    HRESULT currentPadding(std::uint32_t &frames);
    HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data);
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags);
    HRESULT hardReset();
};

static_assert(RenderDevice<HandoverProbeRenderDevice>);

} // namespace zolv::engine::selftest
