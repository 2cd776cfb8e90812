#pragma once

// The check numbers of the input groups (group number x 100 + k), beside those of check_numbers.h.

namespace zolv::engine::selftest::check {

// Group 8: the fast monitor clock on the engine's own thread.
inline constexpr int kFastClockFormat = 801;
inline constexpr int kFastClockRingWrite = 802;
inline constexpr int kFastClockPrepare = 803;
inline constexpr int kFastClockGraph = 804;
inline constexpr int kFastClockCommands = 805;
inline constexpr int kFastClockFallback = 806;
inline constexpr int kFastClockPeriodsCleared = 807;

// Group 16: the input group privacy reset.
inline constexpr int kPrivacyPrimeHistory = 1601;
inline constexpr int kPrivacyResetState = 1602;
inline constexpr int kPrivacyLaneBlock = 1603;
inline constexpr int kPrivacyConverterHistory = 1604;

// Group 21: input stall independence.
inline constexpr int kStallDiscovery = 2101;
inline constexpr int kStallFormat = 2102;
inline constexpr int kStallRingWrite = 2103;
inline constexpr int kStallPrepare = 2104;
inline constexpr int kStallGraph = 2105;
inline constexpr int kStallCommands = 2106;
inline constexpr int kStallCue = 2107;
inline constexpr int kStallObserved = 2108;

// Group 29: capture timing statistics; the check of packet k is 2900 + k.
constexpr int captureTimingCheck(int packet)
{
    return 2900 + packet;
}

// Group 30: input backlog recovery; a member's check is 3000 + 20 x member + its step.
constexpr int backlogRecoveryCheck(int member, int step)
{
    return 3000 + 20 * member + step;
}
inline constexpr int kRecoveryFormat = 1;
inline constexpr int kRecoveryWrite = 2;
inline constexpr int kRecoveryPrimed = 3;
inline constexpr int kRecoveryLateWakeQueue = 4;
inline constexpr int kRecoveryLateWakeState = 5;
inline constexpr int kRecoveryLateWakeSignal = 6;
inline constexpr int kRecoverySteady = 7;
inline constexpr int kRecoverySteadySignal = 8;
inline constexpr int kRecoverySecondWake = 9;
inline constexpr int kRecoveryGroupReset = 10;
inline constexpr int kRecoveryCaptureRestart = 11;

// Group 31: input target guards; a member's check is 3100 + 20 x member + its step.
constexpr int targetGuardCheck(int member, int step)
{
    return 3100 + 20 * member + step;
}
inline constexpr int kTargetFormat = 1;
inline constexpr int kTargetFill = 2;
inline constexpr int kTargetPrefill = 3;
inline constexpr int kTargetJitterDelivery = 4;
inline constexpr int kTargetJitterBlock = 5;
inline constexpr int kTargetJitterSignal = 6;
inline constexpr int kTargetBoundaryWrite = 7;
inline constexpr int kTargetBoundaryEqual = 8;
inline constexpr int kTargetBoundaryPlusOne = 9;
inline constexpr int kTargetBoundaryFade = 10;

// Group 32: the fast monitor from microphone to DAC; a period's check is 3200 + 20 x (0 for 48
// frames, 1 for 96) + its step.
constexpr int micToDacCheck(int member, int step)
{
    return 3200 + 20 * member + step;
}
inline constexpr int kMicToDacFormat = 1;
inline constexpr int kMicToDacGraph = 2;
inline constexpr int kMicToDacOwnership = 3;
inline constexpr int kMicToDacCaptureWrite = 4;
inline constexpr int kMicToDacRender = 5;
inline constexpr int kMicToDacPush = 6;
inline constexpr int kMicToDacUnderrun = 7;
inline constexpr int kMicToDacRenderStep = 8;
inline constexpr int kMicToDacWindows = 9;
inline constexpr int kMicToDacClean = 10;
inline constexpr int kMicToDacTarget = 11;
inline constexpr int kMicToDacLatency = 12;

// Group 33: the medium input backlog.
inline constexpr int kMediumInputFormat = 3301;
inline constexpr int kMediumInputWrite = 3302;
inline constexpr int kMediumInputPrimed = 3303;
inline constexpr int kMediumInputFirst = 3304;
inline constexpr int kMediumInputFirstSignal = 3305;
inline constexpr int kMediumInputSteady = 3306;
inline constexpr int kMediumInputSteadyEnd = 3307;
inline constexpr int kMediumInputOldConsumed = 3308;

// Group 34: channel mapping, drift correction, 44.1 kHz cadence, capture-limited cycles, the native
// epoch, short supply and device loss.
inline constexpr int kPcmFormat = 3401;
inline constexpr int kPcmWrite = 3402;
inline constexpr int kPcmChannelMap = 3403;
inline constexpr int kPcmDriftClean = 3404;
inline constexpr int kPcmDriftCorrection = 3405;
inline constexpr int kPcmCadence = 3406;
inline constexpr int kPcmRefill = 3407;
inline constexpr int kPcmLimitedCycle = 3408;
inline constexpr int kPcmLimitCaughtUp = 3409;
inline constexpr int kPcmLimitQuantum = 3410;
inline constexpr int kPcmLimitDeadline = 3411;
inline constexpr int kPcmLimitExpired = 3412;
inline constexpr int kPcmLimitFailedInput = 3413;
inline constexpr int kPcmLimitUnprimed = 3414;
inline constexpr int kPcmEpoch = 3415;
inline constexpr int kPcmShortSupply = 3416;
inline constexpr int kPcmDeviceLoss = 3417;

// Group 35: the stop guard, effect clips through the ring, the full ring and the external slots.
inline constexpr int kClipStopGuard = 3501;
inline constexpr int kClipHeldByEngine = 3502;
inline constexpr int kClipPlaying = 3503;
inline constexpr int kClipStopped = 3504;
inline constexpr int kClipFreed = 3505;
inline constexpr int kClipPrivacyDropped = 3506;
inline constexpr int kClipFullRing = 3507;
inline constexpr int kClipRefusedAtFull = 3508;
inline constexpr int kClipCueRange = 3509;
inline constexpr int kClipThread = 3510;
inline constexpr int kClipRendered = 3511;
inline constexpr int kClipStoppedEngine = 3512;
inline constexpr int kClipEmergencyRings = 3513;
inline constexpr int kClipMonitorVolume = 3514;

} // namespace zolv::engine::selftest::check
