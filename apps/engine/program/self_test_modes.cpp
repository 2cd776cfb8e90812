/*
 * Runs the self-test modes and turns their results into a verdict line and an exit code. The
 * program's entry point binds the contracts into one shared slot, engineOwn copies them beside the
 * engine's own checks, and each mode function calls what it needs from that set. Binding therefore
 * has to come before engineOwn.
 */
#include "apps/engine/program/self_test_modes.h"

#include "apps/engine/system_route/system_source_self_test.h"
#include "platform/route_guardian/self_test/routing_safety_self_test.h"

namespace zolv::engine {

namespace {

constexpr int kSelfTestExitPassed = 0;
constexpr int kSelfTestExitFailure = 1;
constexpr int kExitNotBuilt = 2;

// A function-local static is built on first use, so binding does not depend on the initialization
// order of other files. Until then its contracts are empty.
ContractSelfTests &contractSlot()
{
    static ContractSelfTests contracts;
    return contracts;
}

int verdict(const char *line, int code, std::FILE *out)
{
    // Diagnostics are flushed first, so they come before the verdict when both streams go to the
    // same place.
    std::fflush(stderr);
    std::fputs(line, out);
    std::fflush(out);
    return code;
}

int fail(const char *verdictLine, std::FILE *out)
{
    return verdict(verdictLine, kSelfTestExitFailure, out);
}

} // namespace

void bindContractSelfTests(ContractSelfTests contracts)
{
    contractSlot() = std::move(contracts);
}

const ContractSelfTests &boundContractSelfTests()
{
    return contractSlot();
}

SelfTestChecks SelfTestChecks::engineOwn()
{
    // The contracts are copied here, so a later bind does not change a set already made.
    return {platform::route_guardian::routingSafetySelfTest, [] { return systemSourceSelfTest(); },
            boundContractSelfTests()};
}

int reportModeNotBuilt(const char *mode, std::FILE *err)
{
    std::fprintf(err, "Mode %s is not built yet.\n", mode);
    std::fflush(err);
    return kExitNotBuilt;
}

int runRoutingSafetyMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err)
{
    // The engine's own check comes first, so its failure gives exit 1 even where the contract is
    // not bound.
    if (!checks.routingSafety())
        return fail("Routing safety self-test FAILED\n", out);
    if (!checks.contracts.routingSafety)
        return reportModeNotBuilt("routing-safety-self-test", err);
    if (!checks.contracts.routingSafety())
        return fail("Routing safety self-test FAILED\n", out);
    return verdict("Routing safety self-test passed\n", kSelfTestExitPassed, out);
}

int runSceneSettingsMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err)
{
    if (!checks.contracts.sceneSettings)
        return reportModeNotBuilt("scene-settings-self-test", err);
    if (!checks.contracts.sceneSettings())
        return fail("Scene settings self-test FAILED\n", out);
    return verdict("Scene settings self-test passed\n", kSelfTestExitPassed, out);
}

int runTuningMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err)
{
    if (!checks.contracts.tuning)
        return reportModeNotBuilt("tuning-self-test", err);
    if (!checks.contracts.tuning())
        return fail("Smart tuning transaction self-test FAILED\n", out);
    return verdict("Smart tuning transaction self-test passed\n", kSelfTestExitPassed, out);
}

int runEngineIoMode(const SelfTestChecks &checks, std::FILE *out)
{
    // The || stops at the first failure: the system source test does not run after a failed
    // routing test.
    if (!checks.routingSafety() || !checks.systemSource())
        return fail("Engine IO self-test FAILED\n", out);
    // A program without the panel contract has not checked its panel: that is no pass.
    if (!checks.contracts.enginePanel || !checks.contracts.enginePanel())
        return fail("Engine IO self-test FAILED\n", out);
    return verdict("Engine IO self-test passed\n", kSelfTestExitPassed, out);
}

} // namespace zolv::engine
