#include "apps/engine/selftest/handover/handover_calls.h"

#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/handover/handover_check_numbers.h"
#include "apps/engine/selftest/handover/precondition_scenario.h"
#include "apps/engine/selftest/handover/protocol_scenarios.h"
#include "apps/engine/selftest/handover/source_binding_scenario.h"

#include <array>
#include <cstdio>

// Group 43, the monitor handover: its fixed line, then every protocol call in order. A failing
// call does not stop the later ones, so every scenario prints its own lines before the group
// reports the failure.

namespace zolv::engine::selftest {

std::span<const HandoverCall> handoverProtocolCalls()
{
    static constexpr std::array<HandoverCall, 23> calls{{
        {44100, false, 0},  {48000, false, 0},  {96000, false, 0},  {48000, false, 1},  {48000, false, 2},
        {48000, false, 3},  {48000, false, 4},  {48000, false, 5},  {48000, false, 6},  {48000, false, 7},
        {48000, false, 8},  {48000, false, 9},  {48000, false, 10}, {48000, false, 11}, {48000, false, 12},
        {48000, false, 13}, {48000, false, 14}, {48000, true, 0},   {48000, true, 3},   {48000, false, 15},
        {48000, true, 15},  {48000, false, 16}, {48000, false, 17},
    }};
    return calls;
}

bool runHandoverCalls(platform::host::Services &services, std::span<const HandoverCall> calls)
{
    std::printf("%s\n", kMonitorHandoverLine);
    bool protocolPassed = true;
    for (const HandoverCall &call : calls)
        protocolPassed =
            runMonitorHandoverProtocolScenario(services, call.rate, call.exclusive, call.scenario) && protocolPassed;
    const bool preconditionPassed = runMonitorHandoverPreconditionScenario();
    const bool bindingsPassed = runMonitorHandoverSourceBindingScenario(services, true);
    const bool settingsPassed = runMonitorHandoverSourceBindingScenario(services, false);
    // The precondition and the source-binding runs are judged before the protocol calls.
    return expect(preconditionPassed && bindingsPassed && settingsPassed, check::kHandoverPrecondition)
        && expect(protocolPassed, check::kHandoverProtocolCalls);
}

bool runMonitorHandover(RunnerFixtures &)
{
    return runHandoverCalls(platform::host::realServices(), handoverProtocolCalls());
}

} // namespace zolv::engine::selftest
