/*
 * Hands the four contract entry points to the program's self-test binding as one set of callables.
 * Binding runs no contract; each starts when its callable is invoked.
 */
#include "apps/engine/selftest/contracts/engine_contracts.h"

#include "apps/engine/program/self_test_modes.h"
#include "apps/engine/selftest/contracts/panel/panel_contract.h"
#include "apps/engine/selftest/contracts/routing_safety_contract.h"
#include "apps/engine/selftest/contracts/scene_settings_contract.h"
#include "apps/engine/selftest/contracts/tuning_self_test.h"

namespace zolv::engine::contracts {

void bindEngineContracts()
{
    ContractSelfTests contracts;
    contracts.routingSafety = [] { return engine::runRoutingSafetyContract(); };
    contracts.sceneSettings = [] { return engine::runSceneSettingsContract(); };
    contracts.enginePanel = [] { return engine::runEnginePanelContract(); };
    contracts.tuning = [] { return engine::runTuningSelfTest(); };
    // The table is moved into the binding, so every slot must be filled before this call.
    bindContractSelfTests(std::move(contracts));
}

} // namespace zolv::engine::contracts
