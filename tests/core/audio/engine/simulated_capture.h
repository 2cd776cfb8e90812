#pragma once

#include "platform/host/audio/sim_world/sim_audio_world.h"

#include <memory>
#include <string_view>

namespace zolv::engine::testing {

// A started shared capture stream on a simulated endpoint, in its mix format, as a capture
// thread would open it; both pointers are empty when a step failed.
struct SimulatedCapture {
    std::unique_ptr<platform::host::AudioClient> client;
    std::unique_ptr<platform::host::CaptureClient> capture;
};

inline SimulatedCapture startSimulatedCapture(platform::host::SimAudioWorld &world, std::u16string_view endpointId,
                                              std::uint32_t streamFlags = platform::host::AUDCLNT_STREAMFLAGS_EVENTCALLBACK)
{
    using namespace platform::host;
    SimulatedCapture started;
    WaveFormatPtr format;
    if (failed(world.activate(endpointId, started.client)) || failed(started.client->mixFormat(format))
        || failed(started.client->initialize(ShareMode::Shared, streamFlags, 0, 0, format.get()))
        || failed(started.client->captureClient(started.capture)) || failed(started.client->start()))
        return {};
    return started;
}

} // namespace zolv::engine::testing
