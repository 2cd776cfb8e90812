#pragma once

#include "platform/host/timing/services.h"
#include "platform/host/timing/virtual_services.h"

#include <optional>

namespace zolv::engine::selftest {

// Counts the scenario's own thread among the threads a virtual clock waits for while the scenario
// runs, so that the clock moves only when the scenario waits too (not while it works between two
// waits and an engine thread's bounded wait would run out). Nothing on the real services.
class ScenarioParticipant
{
public:
    explicit ScenarioParticipant(platform::host::Services &services)
    {
        if (auto *virtualServices = dynamic_cast<platform::host::VirtualServices *>(&services))
            m_participant.emplace(*virtualServices);
    }

private:
    std::optional<platform::host::VirtualServices::Participant> m_participant;
};

} // namespace zolv::engine::selftest
