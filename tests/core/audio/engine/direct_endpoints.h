#pragma once

#include "core/audio/engine/engine_data.h"
#include "platform/host/vocabulary/wave_format.h"

#include <memory>

namespace zolv::engine::testing {

// A stream record with its format set by hand, as the engine's own streams look once opened.
inline std::unique_ptr<StreamClient> handMadeStream(std::uint32_t rate, std::uint16_t channels, bool isFloat = true,
                                                    std::uint32_t containerBytes = 4, std::uint32_t period = 480,
                                                    std::uint32_t buffer = 960)
{
    auto stream = std::make_unique<StreamClient>();
    const auto bits = std::uint16_t(containerBytes * 8);
    stream->format = platform::host::makeWaveFormat(rate, channels, isFloat, bits, bits, false).release();
    stream->isFloat = isFloat;
    stream->containerBytes = containerBytes;
    stream->validBits = bits;
    stream->periodFrames = period;
    stream->bufferFrames = buffer;
    return stream;
}

// The direct device session's capture and monitor endpoints at `captureRate` and `monitorRate`
// (records without a device), with their converters: what a block in shared mode without
// sessionOnly and without an input plan takes its microphone from.
inline void giveDirectEndpoints(WasapiAudio::Data &d, std::uint32_t captureRate = 48000,
                                std::uint32_t monitorRate = 48000)
{
    d.captureStream = handMadeStream(captureRate, 2, true, 4, captureRate / 100);
    d.monitorStream = handMadeStream(monitorRate, 2, true, 4, monitorRate / 100, monitorRate / 50);
    initSincResampler(d.captureResampler, captureRate, kEngineSampleRate);
    initSincResampler(d.monitorResampler, kEngineSampleRate, monitorRate);
    initSincResampler(d.liveResampler, kEngineSampleRate, monitorRate);
}

} // namespace zolv::engine::testing
