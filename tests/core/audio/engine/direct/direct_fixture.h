#pragma once

#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/voice/voice_chain.h"
#include "../direct_endpoints.h"
#include "../fake_session_graph.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace zolv::engine::testing {

constexpr std::uint64_t kDirectMicrophone = 1;

// An engine record in the direct device session, driven on the test thread: shared mode without
// sessionOnly, the voice chain and monitor stage a prepared session has, its own capture stream
// and a monitor render stream (formats set by hand), converters built for their rates.
struct DirectEngine {
    explicit DirectEngine(std::uint32_t captureRate = 48000, std::uint32_t monitorRate = 48000,
                          platform::host::Services &services = platform::host::realServices())
        : data(makeEngineData(&privacy, services))
    {
        WasapiAudio::Data &d = *data;
        giveOpenVoicePath(d);
        d.microphoneSourceKey = kDirectMicrophone;
        d.outputHeld = 0;
        giveDirectEndpoints(d, captureRate, monitorRate);
    }

    // Appends a 1 kHz sine at the capture rate to the capture FIFO.
    void queueSine(std::uint64_t frames, double amplitude = 0.5)
    {
        const double rate = data->captureStream->format->nSamplesPerSec;
        for (std::uint64_t i = 0; i < frames; ++i, ++written) {
            const auto value = float(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(written) / rate));
            const StereoFrame frame{value, value};
            QVERIFY(data->captureFifo.write(&frame, 1));
        }
    }

    float microphonePeak(std::uint32_t from, std::uint32_t to) const
    {
        float result = 0.0f;
        for (std::uint32_t i = 2 * from; i < 2 * to; ++i)
            result = std::max(result, std::fabs(data->microphoneBlock[i]));
        return result;
    }

    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::uint64_t written = 0;
};

} // namespace zolv::engine::testing
