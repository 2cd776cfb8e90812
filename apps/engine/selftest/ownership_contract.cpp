/*
 * Holds the ordered table of check groups and the loop that runs them on one shared set of
 * fixtures. Groups may leave state in those fixtures for later ones, so the table's order is part
 * of the contract.
 */
#include "apps/engine/selftest/ownership_contract.h"

#include "apps/engine/selftest/contract_groups.h"

#include <cstdio>

namespace zolv::engine::selftest {

std::span<const ContractGroup> ownershipContractGroups()
{
    // Static storage keeps the returned span valid after the call. Order matters: group 27 creates
    // the ring engine that group 28 dereferences without a check, so 27 must come first. The
    // numbers are labels that the loop below does not read; moving a row changes when it runs,
    // renumbering does not.
    static constexpr ContractGroup groups[] = {
        {1, runEffectPlaybackPreCheck},
        {2, runMonitorSafetyCurrent},
        {3, runInputGroupReset},
        {4, runAnalyzerInvalidation},
        {5, runFreshHardFlush},
        {6, runSafeLocalCopy},
        {7, runSharedNativeQueue},
        {8, runFastMonitorClock},
        {9, runOutputBacklogTrim},
        {10, runOutputTrimGuards},
        {11, runOutputFlushHandling},
        {12, runRingSkipRule},
        {13, runOutputSilenceAccounting},
        {14, runSharedPartialRefill},
        {15, runSharedOutputCadence},
        {16, runInputGroupPrivacyReset},
        {17, runSessionFlagsStop},
        {18, runRouteEligibility},
        {19, runEndpointOriginalIsolation},
        {20, runRingAndFftChecks},
        {21, runInputStallIndependence},
        {22, runSessionRoutingReadiness},
        {23, runAnalyzerEventWait},
        {24, runChunkMessageAndFormatChecks},
        {25, runDeviceFreeBlocks},
        {26, runMonitorStageChecks},
        {27, runCommandGuardAndGraphHandover},
        {28, runOutputPlanChecks},
        {29, runCaptureTimingStatistics},
        {30, runInputBacklogRecovery},
        {31, runInputTargetGuards},
        {32, runFastMonitorMicToDac},
        {33, runMediumInputBacklog},
        {34, runInputPcmChecks},
        {35, runClipsAndSourceOwnership},
        {36, runAnalyzerEffectProbe},
        {37, runOutputEnvelopeScenarios},
        {38, runOutputEnvelopeUnits},
        {39, runOutputBacklogGuards},
        {40, runOutputEnvelopeRate},
        {41, runOutputCarryInvalidations},
        {42, runEngineOutputRestart},
        {43, runMonitorHandover},
        {44, runPositiveResultTimeout},
        {45, runControlTimeoutOwners},
    };
    return groups;
}

// An empty span passes. A failing group returns at once, which skips the flush of standard output
// but still destroys the fixtures.
bool runOwnershipContractGroups(std::span<const ContractGroup> groups)
{
    RunnerFixtures fixtures;
    for (const ContractGroup &group : groups)
        if (!group.run(fixtures))
            return false;
    std::fflush(stdout);
    return true;
}

} // namespace zolv::engine::selftest

namespace zolv::engine {

// Adds no checks of its own; the result is that of the full table.
bool runNativeAudioOwnershipContract()
{
    return selftest::runOwnershipContractGroups(selftest::ownershipContractGroups());
}

} // namespace zolv::engine
