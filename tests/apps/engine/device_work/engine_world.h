#pragma once

// The real engine over the simulated machine for the device tick's tests: its preparation, the
// waits on what an endpoint played, and the loudest clean stretch of the tone in a copy.

#include "scripted_preparation.h"
#include "session_tone.h"

#include "apps/engine/device_work/engine_session_preparation.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/timing/services.h"

#include <memory>

namespace fixture {

using namespace zolv::platform::host;

inline std::shared_ptr<zolv::engine::EngineSessionPreparation> enginePreparation(SimAudioWorld &world)
{
    zolv::engine::bindSessionGraphLibrary();
    return std::make_shared<zolv::engine::EngineSessionPreparation>(
        realServices(), &world, [](std::uint8_t *, std::shared_ptr<zolv::engine::AudioOwnershipWord>) {
            return std::make_unique<ScriptedTransport>(nullptr, false);
        });
}

inline bool waitForTone(const SimAudioWorld &world, const char16_t *endpoint, int patienceMs = 20000,
                        double frequency = kToneHz)
{
    return PlayedSound{world, endpoint}.waitForTone(patienceMs, frequency);
}

inline bool waitForSilence(const SimAudioWorld &world, const char16_t *endpoint)
{
    return PlayedSound{world, endpoint}.waitForSilence();
}

// The loudest clean 50 ms stretch of the tone in frames [first, last) of a copy (0 when none), on a
// fine grid.
inline double tonePeakIn(const std::vector<float> &samples, std::size_t first, std::size_t last)
{
    double tonePeak = 0.0;
    for (std::size_t frame = first; frame + 2400 <= last; frame += 48) {
        const Stretch stretch = measure(samples, frame, 2400);
        if (stretch.rms > 0.01 && std::fabs(stretch.crossingHz - kToneHz) < 100.0)
            tonePeak = std::max(tonePeak, stretch.peak);
    }
    return tonePeak;
}

} // namespace fixture
