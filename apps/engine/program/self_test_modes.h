#pragma once

#include <cstdio>
#include <functional>

namespace zolv::engine {

// The checks the self-test options run before their contracts; the engine's own by default.
struct SelfTestChecks {
    std::function<bool()> routingSafety;
    std::function<bool()> systemSource;

    static SelfTestChecks engineOwn();
};

// "routing-safety-self-test": the routing-safety self-test, then the routing safety contract. A
// failure prints its verdict to `out` (exit 1); a pass meets the contract, which this engine does
// not have yet, and leaves with the mode-not-built line on `err` (exit 2).
int runRoutingSafetyMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err);
// "self-test": the routing-safety self-test, the system source self-test, then the engine panel
// contract, each only after the previous one passed; the same verdicts and exits.
int runEngineIoMode(const SelfTestChecks &checks, std::FILE *out, std::FILE *err);

// The line of a mode whose subsystem the engine does not have yet, and its exit code.
int reportModeNotBuilt(const char *mode, std::FILE *err);

} // namespace zolv::engine
