#include "apps/engine/selftest/handover/handover_probe_device.h"


#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine::selftest {

using namespace platform::host;

namespace {

constexpr HRESULT kReleaseAborted = hresultValue(0x80004004u); // E_ABORT: a held release that timed out

} // namespace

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

bool HandoverProbeRenderDevice::holdRelease()
{
    constexpr std::uint32_t kWaitMs = 2000;
    Rendezvous &r = *rendezvous;
    const std::uint32_t before = r.producer ? r.producer->load() : 0;
    r.workerTick->set();
    platform::host::WaitHandle *produced[] = {r.stepDone, r.stop};
    const bool stepped = r.services->waitAny(produced, kWaitMs) == platform::host::kWaitObject0;
    stats().producerAdvanced = r.producer && r.producer->load() != before;
    if (!stepped)
        return false;
    r.held->set();
    platform::host::WaitHandle *released[] = {r.release, r.stop};
    return r.services->waitAny(released, kWaitMs) == platform::host::kWaitObject0;
}

HRESULT HandoverProbeRenderDevice::releaseBuffer(std::uint32_t frames, std::uint32_t flags)
{
    const std::uint32_t room = path && path->stream ? path->stream->bufferFrames : 0;
    if (frames != acquired || queued + frames > room) {
        healthy = false;
        return E_INVALIDARG;
    }
    if (pauseAtRelease && rendezvous) {
        pauseAtRelease = false;
        if (!holdRelease()) {
            healthy = false;
            acquired = 0;
            return kReleaseAborted;
        }
    }
    ++releases;
    if (failAt != 0 && releases == failAt) {
        acquired = 0;
        return E_FAIL;
    }
    Statistics &now = stats();
    const bool firstOfPhase = now.frames == 0;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        now.largestStep = std::max({now.largestStep, std::fabs(lastLeft), std::fabs(lastRight)});
        now.quietSamples += frames;
        now.silentFrames += frames;
        if (firstOfPhase)
            now.firstSample = 0.0f;
        now.lastSample = 0.0f;
        lastLeft = lastRight = 0.0f;
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float left = samples[2 * std::size_t(i)];
            const float right = samples[2 * std::size_t(i) + 1];
            if (!std::isfinite(left) || !std::isfinite(right)) {
                healthy = false;
                return E_INVALIDARG;
            }
            now.largestStep = std::max({now.largestStep, std::fabs(left - lastLeft), std::fabs(right - lastRight)});
            if (std::fabs(left) < 1e-6f)
                ++now.quietSamples;
            if (firstOfPhase && i == 0)
                now.firstSample = left;
            now.lastSample = left;
            lastLeft = left;
            lastRight = right;
        }
        if (phase != 0 && countBoundaryPackets && path && path->supply.starvedFrames.load() == expectedMissing) {
            ++now.boundaryPackets;
            boundaryPhase.store(phase);
        }
    }
    ++now.packets;
    now.frames += frames;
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
    ++stats().nativeResets;
    queued = 0;
    return S_OK;
}

} // namespace zolv::engine::selftest
