#pragma once

#include <cstddef>
#include <cstdint>

// The fixed sizes, limits and time-outs of the audio engine, in one place.
namespace zolv::engine {

// Engine blocks: interleaved stereo 32-bit float frames at the engine rate.
inline constexpr std::uint32_t kEngineSampleRate = 48000;
inline constexpr std::uint32_t kMaxBlockFrames = 1024;
inline constexpr std::size_t kBlockSamples = std::size_t(kMaxBlockFrames) * 2;
inline constexpr std::uint32_t kNominalBlockFrames = 240;
inline constexpr std::uint32_t kExclusiveBlockFrames = 96;
inline constexpr std::uint32_t kFastMonitorBlockFrames = 48;
inline constexpr std::uint32_t kMaxDueFrames = 4096;
// Above any legal block, so that the first block sets the smallest block size.
inline constexpr std::uint32_t kSmallestBlockUnset = kMaxBlockFrames + 1;

// Rings of the engine record (capacities are powers of two).
inline constexpr std::size_t kCommandRingSlots = 64;
inline constexpr std::size_t kOutcomeMailboxSlots = 1;
inline constexpr std::size_t kMainRetirementSlots = 256;
inline constexpr std::size_t kAuxiliaryRetirementSlots = 64;
inline constexpr std::size_t kCalibrationSlots = 128;
inline constexpr std::size_t kMeterSnapshotSlots = 128;
inline constexpr std::size_t kComparisonReportSlots = 32;
inline constexpr std::size_t kAnalysisSlots = 8;
inline constexpr std::size_t kAnalyzerResultSlots = 4;
inline constexpr std::size_t kDirectFifoFrames = 32768;
inline constexpr std::size_t kCaptureRingBytes = std::size_t(1) << 20;
// A capture thread converts at most this many frames at a time, into a scratch of 1024 frames of up
// to 32 channels, and drains at most this many packets per stream event.
inline constexpr std::uint32_t kCaptureChunkFrames = 1024;
inline constexpr std::size_t kCaptureScratchFloats = 32768;
inline constexpr int kCapturePacketsPerEvent = 32;
inline constexpr std::size_t kLaneRingBytes = std::size_t(1) << 16;

// Drift correction of the device queues (input gathering, output render, direct capture): the
// ratio leans by the queue's error in seconds over kDriftProportionalSeconds plus the error's
// integral (seconds times seconds) times kDriftIntegralGain: a loop of 0.1 rad/s with a damping of
// 0.5, slow enough that its pitch changes stay far below hearing; it never leaves 1 +- kDriftLimit.
inline constexpr double kDriftProportionalSeconds = 10.0;
inline constexpr double kDriftIntegralGain = 0.0025;
// A capture queue's law runs twice as fast (critically damped at 10 s): the clock of a virtual
// source (a null sink's monitor) wanders by some hundred ppm a minute, and a PI law follows such
// a drifting ratio with a standing error of its rate over the integral gain (1.5 ppm/s stands
// 0.6 ms under the target at the slower gains, more than the margin of a paired capture).
inline constexpr double kCaptureDriftProportionalSeconds = 5.0;
inline constexpr double kCaptureDriftIntegralGain = 0.01;
inline constexpr double kDriftLimit = 0.002;
// What the settle after a lane restart leaves of the re-prime's excess (within its slack) or deficit
// (up to its slack), the render lane's drift law lets go over this time constant instead of
// steering it out: at the law's 1 ms = 100 ppm, the 2-4 ms a re-prime leaves would play every
// source on the lane 200-400 ppm sharp for seconds each time one comes or goes; let go over three
// minutes, 3 ms move the pitch by 17 ppm.
inline constexpr double kLaneAllowanceSeconds = 180.0;
// A queue's excess skipped after a prime is crossfaded over 5 ms.
inline constexpr double kSettleCrossfadeSeconds = 0.005;

// Input gathering: what a block may need of a capture queue (the ratio's reach on top of the
// frames at the nominal rate), the ratio's settling span in engine frames, how far a queue may
// grow before it is trimmed (times its target), the fade-in after a trim, and the sustained surplus
// (engine frames) after which the latency trim lowers the target by 1 ms.
inline constexpr double kInputNeedFactor = 1.002;
inline constexpr double kInputRatioSettleFrames = 4800.0;
inline constexpr std::uint64_t kInputTrimFactor = 4;
inline constexpr std::uint32_t kInputTrimFadeFrames = 384;
inline constexpr std::uint32_t kInputSurplusTrimFrames = 95999;
// Pairing blocks up to this many engine frames shorten the capture margin.
inline constexpr std::uint32_t kMaxPairingBlockFrames = 144;

// Tables and lists.
inline constexpr std::size_t kEffectSlotCount = 8;
inline constexpr std::size_t kExternalSourceSlots = 60;
inline constexpr std::size_t kStagedParameterEntries = 64;
inline constexpr std::size_t kProcessHistogramBins = 201;
inline constexpr std::size_t kOutputPlanEntries = 32;
inline constexpr std::size_t kMaxOutputBindings = 32;
inline constexpr std::size_t kMaxInputBindings = 64;
inline constexpr std::size_t kVirtualOutputSlots = 5;
inline constexpr std::size_t kGraphTableBuckets = 8;

// Control command payload lists.
inline constexpr std::size_t kChannelLevelEntries = 32;
inline constexpr std::size_t kSendLevelEntries = 160;
inline constexpr std::size_t kMixLevelEntries = 5;
inline constexpr std::size_t kLimiterToggleEntries = 5;
inline constexpr std::size_t kClearedMixEntries = 5;
inline constexpr std::size_t kRoleIdCount = 6;
inline constexpr std::uint32_t kMaxCommandKind = 22;

// Time limits.
inline constexpr std::uint32_t kEngineWatchdogMs = 2000;
inline constexpr std::uint32_t kStreamEventTimeoutMs = 2000;
// The most a capture device's own word on its first packet's wait adds to that time-out.
inline constexpr std::uint32_t kFirstPacketWaitLimitMs = 10000;
// How long a control command may wait for the audio thread to apply it. Under a sanitizer the audio
// thread runs several times slower, and on two processors a block of sixty application sources keeps
// it past the product's half second: there the limit is ten times longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint32_t kAcknowledgementTimeoutMs = 5000;
#else
inline constexpr std::uint32_t kAcknowledgementTimeoutMs = 500;
#endif
inline constexpr std::uint32_t kAcknowledgementPollMs = 20;
inline constexpr std::uint32_t kThreadReadyTimeoutMs = 5000;

// Identities and the owner-state generations: the engine's own record has generation 1, each path
// record takes the next one from 2 on.
inline constexpr std::uint64_t kEngineOwnerGeneration = 1;
inline constexpr std::uint64_t kFirstPathGeneration = 2;

// The main monitor stage's side delay, in frames.
inline constexpr std::uint32_t kMainMonitorDelayFrames = 46592;

// Conditioning of the direct session's microphone: exp(-2 pi 10 / 48000), a 10 Hz DC blocker.
inline constexpr double kDcBlockerCoefficient = 0.9986918594237979;

// The Qt stream devices: ring size, the fill their drift correction holds, and how far it corrects.
inline constexpr std::size_t kStreamDeviceRingBytes = 262144;
inline constexpr std::size_t kStreamDeviceRingFrames = kStreamDeviceRingBytes / (2 * sizeof(float));
inline constexpr double kStreamDeviceTargetFrames = 1024.0;
inline constexpr double kStreamDeviceDriftSpanFrames = 192000.0;
inline constexpr double kStreamDeviceDriftLimit = 0.005;
// Added to what an Output reports as readable, so that a pulling reader always finds data.
inline constexpr std::int64_t kOutputReadableHeadroomBytes = 65536;

} // namespace zolv::engine
