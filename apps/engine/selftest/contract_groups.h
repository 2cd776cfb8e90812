/*
 * Declares the scenario groups as plain functions of one shape. Each takes the same fixtures type
 * by non-const reference, so a change a group leaves in the object is visible to the next group
 * given that object. The trailing number leads from a failure line back to its group: divide the
 * check number by 100, so 1302 belongs to runOutputSilenceAccounting and 1405 to
 * runSharedPartialRefill. Numbers from 9100 on belong to checks shared by several groups and name
 * no single function here.
 */
#pragma once

#include "apps/engine/selftest/runner_fixtures.h"

// The scenario groups of the native audio ownership contract built so far, each at its number in
// the runner's order. A group builds its fixtures, checks, releases what it made on every exit and
// returns false after printing its failure line.

namespace zolv::engine::selftest {

bool runEffectPlaybackPreCheck(RunnerFixtures &fixtures);       // 1
bool runMonitorSafetyCurrent(RunnerFixtures &fixtures);         // 2
bool runInputGroupReset(RunnerFixtures &fixtures);              // 3
bool runAnalyzerInvalidation(RunnerFixtures &fixtures);         // 4
// Seventeen variants of five numbers each: variant 16 at step 4 gives 500 + 80 + 4 = 584, still
// below group 6.
bool runFreshHardFlush(RunnerFixtures &fixtures);               // 5
bool runSafeLocalCopy(RunnerFixtures &fixtures);                // 6
// Runs at two rates, and the number tells which: 700 and on at 44100 Hz, 750 and on at 48000 Hz.
bool runSharedNativeQueue(RunnerFixtures &fixtures);            // 7
bool runFastMonitorClock(RunnerFixtures &fixtures);             // 8
bool runOutputBacklogTrim(RunnerFixtures &fixtures);            // 9
// The last variant's last step is 1000 + 60 + 6 = 1066.
bool runOutputTrimGuards(RunnerFixtures &fixtures);             // 10
bool runOutputFlushHandling(RunnerFixtures &fixtures);           // 11
bool runRingSkipRule(RunnerFixtures &fixtures);                 // 12
bool runOutputSilenceAccounting(RunnerFixtures &fixtures);      // 13
bool runSharedPartialRefill(RunnerFixtures &fixtures);          // 14
bool runSharedOutputCadence(RunnerFixtures &fixtures);          // 15
bool runInputGroupPrivacyReset(RunnerFixtures &fixtures);      // 16
bool runSessionFlagsStop(RunnerFixtures &fixtures);             // 17
bool runRouteEligibility(RunnerFixtures &fixtures);             // 18
bool runEndpointOriginalIsolation(RunnerFixtures &fixtures);    // 19
bool runRingAndFftChecks(RunnerFixtures &fixtures);             // 20
bool runInputStallIndependence(RunnerFixtures &fixtures);       // 21
bool runSessionRoutingReadiness(RunnerFixtures &fixtures);      // 22
bool runAnalyzerEventWait(RunnerFixtures &fixtures);            // 23
bool runChunkMessageAndFormatChecks(RunnerFixtures &fixtures);  // 24
bool runDeviceFreeBlocks(RunnerFixtures &fixtures);             // 25
bool runMonitorStageChecks(RunnerFixtures &fixtures);           // 26
bool runCommandGuardAndGraphHandover(RunnerFixtures &fixtures); // 27
bool runOutputPlanChecks(RunnerFixtures &fixtures);             // 28
bool runCaptureTimingStatistics(RunnerFixtures &fixtures);      // 29
bool runInputBacklogRecovery(RunnerFixtures &fixtures);         // 30
bool runInputTargetGuards(RunnerFixtures &fixtures);            // 31
bool runFastMonitorMicToDac(RunnerFixtures &fixtures);          // 32
bool runMediumInputBacklog(RunnerFixtures &fixtures);           // 33
bool runInputPcmChecks(RunnerFixtures &fixtures);               // 34
bool runClipsAndSourceOwnership(RunnerFixtures &fixtures);      // 35
bool runAnalyzerEffectProbe(RunnerFixtures &fixtures);          // 36
bool runOutputEnvelopeScenarios(RunnerFixtures &fixtures);      // 37
bool runOutputEnvelopeUnits(RunnerFixtures &fixtures);          // 38
bool runOutputBacklogGuards(RunnerFixtures &fixtures);          // 39
bool runOutputEnvelopeRate(RunnerFixtures &fixtures);           // 40
// The thirteen cases end at 4100 + 60 + 4 = 4164, below the boundary checks that start at 4170. A
// further case would use 4165 to 4169, and one more would collide.
bool runOutputCarryInvalidations(RunnerFixtures &fixtures);     // 41
bool runEngineOutputRestart(RunnerFixtures &fixtures);          // 42
bool runMonitorHandover(RunnerFixtures &fixtures);              // 43
bool runPositiveResultTimeout(RunnerFixtures &fixtures);        // 44
bool runControlTimeoutOwners(RunnerFixtures &fixtures);         // 45

} // namespace zolv::engine::selftest
