#pragma once

#include "../command_fixture.h"

#include "core/audio/engine/engine_data.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"

#include <QString>

#include <memory>

namespace zolv::engine::testing {

// An endpoint id as bindings carry it: Base64 of its UTF-8 bytes.
inline QString endpointIdOf(const char16_t *id)
{
    return QString::fromUtf8(QString::fromStdU16String(id).toUtf8().toBase64());
}

// A running engine record with its safety resources (ownership word, owner 77, cancel record) over
// an empty simulated world, on automatic virtual time. Tests add the endpoints they need. The test
// thread takes part in the virtual time, so the clock moves only while it waits (never while it
// works between two waits of a command's confirmation).
struct BindingEngine {
    BindingEngine()
        : services(platform::host::VirtualServices::Stepping::Automatic, platform::host::kNanosecondsPerSecond)
        , participant(std::make_unique<platform::host::VirtualServices::Participant>(services))
        , world(services)
        , data(makeEngineData(&mute, services))
    {
        data->running = 1;
        data->endpointDevices = &world;
        data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
        data->ownerState = std::make_unique<AudioOwnerState>();
        data->ownerState->ownerId = 77;
        data->preparationCancel = std::make_shared<AudioStopContext>();
    }

    // The events a command thread and the submitter use, in generation 1, the engine armed with token 5.
    void enableCommands()
    {
        selftest::giveCommandEvents(*data, 1);
        data->ownerState->state = owner::armedState(5);
    }

    platform::host::VirtualServices services;
    // Reset it to let time run on while the test thread blocks outside the services (a join).
    std::unique_ptr<platform::host::VirtualServices::Participant> participant;
    platform::host::SimAudioWorld world;
    std::uint8_t mute = 0;
    EngineDataPtr data;
};

} // namespace zolv::engine::testing
