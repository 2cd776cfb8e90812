#pragma once

#include "core/audio/engine/paths/device_stream/stream_client.h"

namespace zolv::engine {

// The render step's device in production: the path's own opened stream. Records the device-side
// stages as it goes. Only the path's render thread uses it.
struct StreamRenderDevice {
    StreamClient &stream;

    platform::host::HRESULT currentPadding(std::uint32_t &frames) { return stream.client->currentPadding(frames); }
    platform::host::HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data)
    {
        stream.stage = StageGetRenderBuffer;
        return stream.renderClient->getBuffer(frames, data);
    }
    platform::host::HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags)
    {
        stream.stage = StageReleaseRenderBuffer;
        return stream.renderClient->releaseBuffer(frames, flags);
    }
    // Stop, reset and start again: no stale audio stays in the device buffer.
    platform::host::HRESULT hardReset()
    {
        if (const platform::host::HRESULT hr = stream.client->stop(); platform::host::failed(hr))
            return hr;
        if (const platform::host::HRESULT hr = stream.client->reset(); platform::host::failed(hr))
            return hr;
        stream.stage = StageStartStream;
        return stream.client->start();
    }
    platform::host::HRESULT clockPositionUs(std::uint64_t &positionUs)
    {
        if (!stream.readClockPosition())
            return platform::host::E_FAIL;
        positionUs = stream.devicePositionUs.load();
        return platform::host::S_OK;
    }
};

} // namespace zolv::engine
