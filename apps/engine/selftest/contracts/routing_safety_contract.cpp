/*
 * Runs the routing checks as one chain that stops at the first failure: the cable rows first, then
 * the phases on a single shared runtime, then the native suites. The phases talk to each other
 * through a RoutingPhase and a scene document that one of them fills for the next.
 */
#include "apps/engine/selftest/contracts/routing_safety_contract.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/directed_cable_rows.h"
#include "apps/engine/selftest/contracts/isolation_check.h"
#include "apps/engine/selftest/contracts/routing_phases.h"
#include "apps/engine/selftest/input/source_backlog_contract.h"
#include "apps/engine/selftest/ownership_contract.h"

#include <cstdio>

namespace zolv::engine {

namespace contracts {

namespace {

bool directedCableInventory(const ContractCalls &calls, ContractCheck &check)
{
    // A failing row reports its own line through failAt, so the failure points at the row's check
    // and not at this loop.
    for (int row = 1; row <= kDirectedCableRows; ++row)
        if (const DirectedCableRowResult result = directedCableRow(row, calls); !result.holds)
            return check.failAt(result.line);
    std::printf("Windows directed cable inventory contracts passed; no native discovery/open.\n");
    std::fflush(stdout);
    return true;
}

} // namespace

bool runRoutingSafetyContract(const ContractCalls &calls)
{
    ContractCheck check("routing safety");
    if (!check(isolatedStorageInstalled()))
        return false;
    if (!directedCableInventory(calls, check))
        return false;

    std::unique_ptr<Runtime> runtime = calls.makeRuntime();
    if (!check(!ContractAccess::audioRunning(*runtime) && !ContractAccess::holdsAudioEngine(*runtime)))
        return false;
    // The binding revision is read here, before any phase runs, so a phase can later prove that it
    // left the bindings alone.
    RoutingPhase phase{*runtime, calls, check, ContractAccess::bindingRevision(*runtime)};
    QJsonObject plainScene;
    // The order matters: dormantOutputOwner fills plainScene, and mixSourcesAndPreview then works
    // on it.
    const bool phasesPassed = startupFeedbackReadiness(phase) && duckTelemetryFollowsInspection(phase)
        && cableValidatorRules(phase) && sessionCapabilities(phase) && dormantOutputOwner(phase, plainScene)
        && mixSourcesAndPreview(phase, plainScene) && factoryScenePlans(phase);
    if (!phasesPassed)
        return false;
    // The native suites write their own failure lines first.
    if (!check(runSourceBacklogContract() && runNativeAudioOwnershipContract()))
        return false;
    runtime.reset();
    return true;
}

} // namespace contracts

bool runRoutingSafetyContract()
{
    return contracts::runRoutingSafetyContract(contracts::ContractCalls::engineOwn());
}

} // namespace zolv::engine
