#include "apps/engine/selftest/handover/handover_probe_device.h"


#include <algorithm>
#include <cmath>

namespace zolv::engine::selftest {

using namespace platform::host;

HRESULT HandoverProbeRenderDevice::currentPadding(std::uint32_t &frames)
{
    frames = queued;
    return S_OK;
}

HRESULT HandoverProbeRenderDevice::getBuffer(std::uint32_t frames, std::uint8_t *&data)
{
    const std::uint32_t room = path && path->stream ? path->stream->bufferFrames : 0;
    if (frames == 0 || frames > kHandoverProbeFrames || acquired != 0 || frames > room - std::min(room, queued)) {
        healthy = false;
        return E_INVALIDARG;
    }
    acquired = frames;
    data = reinterpret_cast<std::uint8_t *>(samples.data());
    return S_OK;
}

HRESULT HandoverProbeRenderDevice::releaseBuffer(std::uint32_t frames, std::uint32_t flags)
{
    const std::uint32_t room = path && path->stream ? path->stream->bufferFrames : 0;
    if (frames != acquired || queued + frames > room) {
        healthy = false;
        return E_INVALIDARG;
    }
    ++releases;
    if (failAt != 0 && releases == failAt) {
        acquired = 0;
        return E_FAIL;
    }
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        stats.largestStep = std::max({stats.largestStep, std::fabs(lastLeft), std::fabs(lastRight)});
        stats.quietSamples += frames;
        stats.silentFrames += frames;
        lastLeft = lastRight = 0.0f;
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float left = samples[2 * std::size_t(i)];
            const float right = samples[2 * std::size_t(i) + 1];
            if (!std::isfinite(left) || !std::isfinite(right)) {
                healthy = false;
                return E_INVALIDARG;
            }
            stats.largestStep = std::max({stats.largestStep, std::fabs(left - lastLeft), std::fabs(right - lastRight)});
            if (std::fabs(left) < 1e-6f)
                ++stats.quietSamples;
            lastLeft = left;
            lastRight = right;
        }
    }
    ++stats.packets;
    stats.frames += frames;
    acquired = 0;
    queued += frames;
    totalReleased += frames;
    if (flushInNextRelease && path) {
        flushInNextRelease = false;
        path->laneResetCounter.fetch_add(1);
    }
    if (drainAt != 0 && releases == drainAt && path)
        path->lane.readPosition.store(path->lane.writePosition.load());
    return S_OK;
}

HRESULT HandoverProbeRenderDevice::hardReset()
{
    ++stats.nativeResets;
    queued = 0;
    return S_OK;
}

} // namespace zolv::engine::selftest
