#include "apps/engine/program/self_test_modes.h"

#include "apps/engine/system_route/system_source_self_test.h"
#include "platform/route_guardian/self_test/routing_safety_self_test.h"

namespace zolv::engine {

namespace {

constexpr int kSelfTestExitFailure = 1;
constexpr int kExitNotBuilt = 2;

int fail(const char *verdict, std::FILE *out)
{
    std::fputs(verdict, out);
    std::fflush(out);
    return kSelfTestExitFailure;
}

} // namespace

SelfTestChecks SelfTestChecks::engineOwn()
{
    return {platform::route_guardian::routingSafetySelfTest, [] { return systemSourceSelfTest(); }};
}

int reportModeNotBuilt(const char *mode, std::FILE *err)
{
    std::fprintf(err, "Mode %s is not built yet.\n", mode);
    std::fflush(err);
    return kExitNotBuilt;
}

int runRoutingSafetyMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err)
{
    if (!checks.routingSafety())
        return fail("Routing safety self-test FAILED\n", out);
    // The routing safety contract belongs to the contract self-tests, which this engine lacks.
    return reportModeNotBuilt("routing-safety-self-test", err);
}

int runEngineIoMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err)
{
    if (!checks.routingSafety() || !checks.systemSource())
        return fail("Engine IO self-test FAILED\n", out);
    // The engine panel contract belongs to the contract self-tests, which this engine lacks.
    return reportModeNotBuilt("self-test", err);
}

} // namespace zolv::engine
