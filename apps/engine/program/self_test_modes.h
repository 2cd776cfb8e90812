#pragma once

#include <cstdio>
#include <functional>

namespace zolv::engine {

// The contract self-tests the program links (selftest/contracts/), bound by its entry point before
// any mode runs. A contract left empty is one this build does not have.
struct ContractSelfTests {
    std::function<bool()> routingSafety;
    std::function<bool()> sceneSettings;
    std::function<bool()> tuning;
    std::function<bool()> enginePanel;
};
void bindContractSelfTests(ContractSelfTests contracts);
const ContractSelfTests &boundContractSelfTests();

// The checks the self-test options run; the engine's own by default.
struct SelfTestChecks {
    std::function<bool()> routingSafety;
    std::function<bool()> systemSource;
    // The contracts after those checks: the bound ones by default.
    ContractSelfTests contracts = boundContractSelfTests();

    static SelfTestChecks engineOwn();
};

// "routing-safety-self-test": the routing-safety self-test, then the routing safety contract; its
// verdict on `out`, exit 0 when both passed and 1 otherwise. Without a bound contract a pass of the
// first ends with the mode-not-built line on `err` (exit 2).
int runRoutingSafetyMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err);
// "scene-settings-self-test": the scene settings contract alone; the same verdicts and exits.
int runSceneSettingsMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err);
// "tuning-self-test": the smart tuning transactions alone; the same verdicts and exits.
int runTuningMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err);
// "self-test": the routing-safety self-test, the system source self-test, then the engine panel
// contract, each only after the previous one passed; "Engine IO self-test passed" on `out` and exit
// 0 when all passed, else "Engine IO self-test FAILED" and exit 1 (also without a bound contract).
int runEngineIoMode(const SelfTestChecks &checks, std::FILE *out);

// The line of a mode whose subsystem the engine does not have yet, and its exit code.
int reportModeNotBuilt(const char *mode, std::FILE *err);

} // namespace zolv::engine
