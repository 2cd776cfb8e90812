#pragma once

// Every check of the native audio ownership contract has one fixed number, printed in the failure
// line when it fails. The numbers are unique across the suite: a group's checks start at its group
// number times 100, those of the shared checks at 9100 and on. Several expectations of one step may
// share a number.

namespace zolv::engine::selftest::check {

// Group 5: the fresh hard flush; 500 + 5 x variant + step (setup 0, request 1, first step 2, owner
// armed 3, second step 4), variants 0 to 16.
inline constexpr int kFreshFlushBase = 500;

// Group 7: the shared native queue and the bounded queue; 700 + step at 44100 Hz, 750 + step at
// 48000 Hz.
inline constexpr int kSharedQueueBase = 700;

// Group 9: output backlog trim at 48000 and 44100 Hz.
inline constexpr int kBacklogFormat = 901;
inline constexpr int kBacklogPush = 902;
inline constexpr int kBacklogPrecondition = 903;
inline constexpr int kBacklogFirstPull = 904;
inline constexpr int kBacklogTrimmed = 905;
inline constexpr int kBacklogFadeIn = 906;
inline constexpr int kBacklogSecondPull = 907;
inline constexpr int kBacklogFullLevel = 908;
inline constexpr int kBacklogSupply = 909;
inline constexpr int kBacklogRatePull = 910;
inline constexpr int kBacklogRateKept = 911;
inline constexpr int kBacklogRateSecondPull = 912;
inline constexpr int kBacklogRateSupply = 913;
inline constexpr int kBacklogRateFlush = 914;

// Group 10: the trim refused in seven guarded states. A check's number is 1000 + 10 x variant + its
// step below (variant 0 to 6).
inline constexpr int kGuardFormat = 1;
inline constexpr int kGuardOwnership = 2;
inline constexpr int kGuardPush = 3;
inline constexpr int kGuardPull = 4;
inline constexpr int kGuardNotTrimmed = 5;
inline constexpr int kGuardFlushCounters = 6;
constexpr int guardCheck(int variant, int step)
{
    return 1000 + 10 * variant + step;
}

// Group 11: flush handling of an output path.
inline constexpr int kFlushFormat = 1101;
inline constexpr int kFlushPrimedHistory = 1102;
inline constexpr int kFlushLanePush = 1103;
inline constexpr int kFlushSilentErases = 1104;
inline constexpr int kFlushHistoryGone = 1105;
inline constexpr int kFlushSecondSilent = 1106;
inline constexpr int kFlushHardReset = 1107;
inline constexpr int kFlushFailedRestart = 1108;
inline constexpr int kFlushRestartRetried = 1109;
inline constexpr int kFlushExclusivePrefill = 1110;

// Group 12: the ring's skip to a mark.
inline constexpr int kSkipPush = 1201;
inline constexpr int kSkipToMark = 1202;
inline constexpr int kSkipRefused = 1203;
inline constexpr int kSkipEmptied = 1204;

// Group 13: silence accounting of an output path.
inline constexpr int kSilenceCounters = 1301;
inline constexpr int kSilenceMoreStarved = 1302;

// Group 15: the shared output cadence, the monitor queue delay and the fast monitor output.
inline constexpr int kOutputCadenceFixture = 1501;
inline constexpr int kCadenceFirstStep = 1502;
inline constexpr int kCadenceFirstPacket = 1503;
inline constexpr int kCadenceSteady = 1504;
inline constexpr int kCadenceNoDevice = 1505;
inline constexpr int kQueueDelayPlain = 1506;
inline constexpr int kQueueDelayMonitor = 1507;
inline constexpr int kQueueDelaySaving = 1508;
inline constexpr int kShortageStep = 1509;
inline constexpr int kShortageCounted = 1510;
// The fast monitor output: 1520 + its step at a period of 48 frames, 1530 + its step at 96.
inline constexpr int kFastFixture = 1;
inline constexpr int kFastCycle = 2;
inline constexpr int kFastHeld = 3;
inline constexpr int kFastSwitchedOff = 4;
inline constexpr int kFastOverrideDropped = 5;
constexpr int fastCheck(unsigned periodFrames, int step)
{
    return (periodFrames == 48 ? 1520 : 1530) + step;
}

// Group 37: the output envelope scenario. A check's number is 3700 + its step on the session
// writer, 3750 + its step on the legacy writer (steps 1 to 20).

// Group 38: the output envelope units at three rates.
inline constexpr int kEnvelopeUnitFixture = 3801;
inline constexpr int kEnvelopeArmed = 3802;
inline constexpr int kEnvelopeFadeOut = 3803;
inline constexpr int kEnvelopeGapSilent = 3804;
inline constexpr int kEnvelopeCarryKept = 3805;
inline constexpr int kEnvelopeFadeIn = 3806;
inline constexpr int kEnvelopeFadeInDone = 3807;
inline constexpr int kEnvelopeEmptyPacket = 3808;
inline constexpr int kEnvelopeTwoFrames = 3809;

// Group 39: the medium backlog guard, the backlog cadence guard and the four-targets threshold.
inline constexpr int kMediumFixture = 3901;
inline constexpr int kMediumPush = 3902;
inline constexpr int kMediumFirstRender = 3903;
inline constexpr int kMediumFirstTrim = 3904;
inline constexpr int kMediumCadenceStep = 3905;
inline constexpr int kMediumSteady = 3906;
inline constexpr int kCadenceFixture = 3907;
inline constexpr int kCadenceStep = 3908;
inline constexpr int kCadenceClean = 3909;
inline constexpr int kThresholdFixture = 3910;
inline constexpr int kThresholdRender = 3911;
inline constexpr int kThresholdTrims = 3912;

// Group 40: the output envelope through an underrun at 44100, 48000 and 96000 Hz.
inline constexpr int kRateFixture = 4001;
inline constexpr int kRatePrimingSilence = 4002;
inline constexpr int kRatePush = 4003;
inline constexpr int kRateRecoveryPacket = 4004;
inline constexpr int kRateFadeIn = 4005;
inline constexpr int kRateRecovered = 4006;

// Group 41: the thirteen changes that each drop an output's fade-in carry. A check's number is
// 4100 + 5 x case + its step below (case 0 to 12).
inline constexpr int kCarryFixture = 0;
inline constexpr int kCarryChange = 1;
inline constexpr int kCarryDroppedByMerge = 2;
inline constexpr int kCarryDroppedAtNextPacket = 3;
inline constexpr int kCarryOtherPathKept = 4;
constexpr int carryCheck(int changeCase, int step)
{
    return 4100 + 5 * changeCase + step;
}
// Group 41's flush boundaries, packet entry and device sample formats.
inline constexpr int kBoundaryFixture = 4170;
inline constexpr int kBoundaryFirstStart = 4171;
inline constexpr int kBoundaryFlushPending = 4172;
inline constexpr int kBoundaryFlushDropped = 4173;
inline constexpr int kBoundaryFreshContext = 4174;
inline constexpr int kBoundaryStaleMerge = 4175;
inline constexpr int kBoundaryNewOwner = 4176;
inline constexpr int kBoundaryExclusiveFlush = 4177;
inline constexpr int kEntryFixture = 4180;
inline constexpr int kEntryArmed = 4181;
inline constexpr int kEntryPacket = 4182;
inline constexpr int kEntryQueryChangesNothing = 4183;
inline constexpr int kResetFixture = 4185;
inline constexpr int kResetByHand = 4186;
inline constexpr int kResetFailedRestart = 4187;
inline constexpr int kResetTrim = 4188;
inline constexpr int kFormatFixture = 4190;
inline constexpr int kFormatWritten = 4191;

// Group 14: priming, starvation and the bounded shared refill at 44100 Hz.
inline constexpr int kPrimingFixture = 1401;
inline constexpr int kPrimingTooFew = 1402;
inline constexpr int kPrimingSmallerPacket = 1403;
inline constexpr int kPrimingFromFirstFrame = 1404;
inline constexpr int kPrimingStarved = 1405;
inline constexpr int kPrimingUnattached = 1406;
inline constexpr int kRefillFullRequest = 1407;
inline constexpr int kRefillBounded = 1408;
inline constexpr int kRefillBoundedPull = 1409;
inline constexpr int kRefillNothingToGive = 1410;
inline constexpr int kRefillOneFrame = 1411;
inline constexpr int kRefillBitExact = 1412;
inline constexpr int kRefillProtection = 1413;
inline constexpr int kRefillRealDepletion = 1414;

// Group 42: the stop request and the restart on the engine's own live output.
inline constexpr int kCarryEngineFixture = 4213;
inline constexpr int kCarryLivePartial = 4214;
inline constexpr int kCarryMonitorPacket = 4215;
inline constexpr int kCarryFadeInProgress = 4216;
inline constexpr int kCarryMonitorMute = 4217;
inline constexpr int kCarryLiveMute = 4218;
inline constexpr int kCarrySafety = 4219;
inline constexpr int kCarryEpochRaised = 4220;
inline constexpr int kCarryStopRequest = 4221;
inline constexpr int kStopRequestFixture = 4201;
inline constexpr int kStopRequestSignalled = 4202;
inline constexpr int kStopRequestCarryEnded = 4203;
inline constexpr int kRestartIsolated = 4204;
inline constexpr int kRestartFirstPrepare = 4205;
inline constexpr int kRestartStopped = 4206;
inline constexpr int kRestartSecondPrepare = 4207;
inline constexpr int kRestartLiveFixture = 4208;
inline constexpr int kRestartPartial = 4209;
inline constexpr int kRestartRecovery = 4210;
inline constexpr int kRestartFinalStop = 4211;
inline constexpr int kRestartCarryEnded = 4212;

// Group 20: rings and the FFT.
inline constexpr int kTwoSlotFirstPush = 2001;
inline constexpr int kTwoSlotFullRefused = 2002;
inline constexpr int kTwoSlotPopOrder = 2003;
inline constexpr int kTwoSlotRounds = 2004;
inline constexpr int kCrossThreadOrder = 2005;
inline constexpr int kCrossThreadStart = 2006;
inline constexpr int kStereoRingWrite = 2007;
inline constexpr int kStereoRingQueued = 2008;
inline constexpr int kStereoRingRead = 2009;
inline constexpr int kFftPeak = 2010;
inline constexpr int kFftNeighbour = 2011;

// Group 24: due-frame chunking, device error texts, sample format round trip.
inline constexpr int kFirstChunk = 2401;
inline constexpr int kChunkSteps = 2402;
inline constexpr int kAccessDeniedText = 2403;
inline constexpr int kInputPeriodText = 2404;
inline constexpr int kSampleRoundTrip = 2405;
inline constexpr int kLeftJustified = 2406;
inline constexpr int kNanSilence = 2407;

// Group 26: monitor stage limiter, mute and delay line.
inline constexpr int kStageLatency = 2601;
inline constexpr int kAlignmentCall = 2602;
inline constexpr int kAlignmentPeak = 2603;
inline constexpr int kCeilingCall = 2604;
inline constexpr int kCeilingHeld = 2605;
inline constexpr int kMuteSilence = 2606;
inline constexpr int kMuteNoTail = 2607;
inline constexpr int kHandoverCall = 2608;
inline constexpr int kHandoverPeak = 2609;
inline constexpr int kDelayBound = 2610;

// Group 27: the ring fixture engine, command guards and graph handover.
inline constexpr int kFixtureFrequency = 2701;
inline constexpr int kFixtureEvents = 2702;
inline constexpr int kRingInjection = 2703;
inline constexpr int kAppliedSettings = 2704;
inline constexpr int kStaleGeneration = 2705;
inline constexpr int kReplayedSequence = 2706;
inline constexpr int kGraphCreation = 2707;
inline constexpr int kFirstInstall = 2708;
inline constexpr int kSecondInstall = 2709;
inline constexpr int kGroupReset = 2710;
inline constexpr int kRetiredGraph = 2711;

// Group 28: output binding plans through the ring and refused bindings.
inline constexpr int kFirstPlan = 2801;
inline constexpr int kSecondPlan = 2802;
inline constexpr int kKeptPathNotFlushed = 2803;
inline constexpr int kRetiredPlan = 2804;
inline constexpr int kDuplicatePairRefused = 2805;
inline constexpr int kTwoMainMonitorsRefused = 2806;
inline constexpr int kChannelRangeRefused = 2807;
inline constexpr int kExclusivePairRefused = 2808;

// The monitor volume ramp (a shared check, run by several groups): one number per step.
inline constexpr int kRampInvalidVolumeRefused = 9102;
inline constexpr int kRampVolumeKept = 9103;
inline constexpr int kRampDown = 9104;
inline constexpr int kRampDownSettled = 9105;
inline constexpr int kRampMutedBlock = 9106;
inline constexpr int kRampMutedMonitor = 9107;
inline constexpr int kRampMixesKept = 9108;
inline constexpr int kRampFullVolume = 9109;
inline constexpr int kRampUp = 9110;
inline constexpr int kRampUpSettled = 9111;

// The input conversion refill (a shared check): its two pushes.
inline constexpr int kRefillFirstPush = 9201;
inline constexpr int kRefillSecondPush = 9202;

} // namespace zolv::engine::selftest::check
