#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Fixed numbers of the running session graph, kept in one place. The description's own limits
// (counts, gains, rates) are in core/session/graph/graph_limits.h.
namespace zolv::session::graph {

// Eight ASCII letters read as a big-endian integer (first letter in the most significant byte).
constexpr std::uint64_t asciiTag(std::string_view word)
{
    std::uint64_t tag = 0;
    for (char letter : word)
        tag = (tag << 8) | static_cast<unsigned char>(letter);
    return tag;
}

// Identifier derivation: derived identifiers have the top bit set; a collision steps on by the
// 64-bit golden-ratio constant.
inline constexpr std::uint64_t kDerivedIdentifierBit = 0x8000000000000000ULL;
inline constexpr std::uint64_t kDerivedIdentifierStep = 0x9E3779B97F4A7C15ULL;
// Tags of the monitor split: the low-latency variant channels and their effects.
inline constexpr std::uint64_t kMonitorChannelTag = asciiTag("ZMONITOR");
inline constexpr std::uint64_t kMonitorEffectTag = asciiTag("EFFECTMO");

// The activity mask: one byte per channel, send and mix of the largest description.
inline constexpr std::size_t kLiveMaskChannelOffset = 0;
inline constexpr std::size_t kLiveMaskSendOffset = 32;
inline constexpr std::size_t kLiveMaskMixOffset = 192;
inline constexpr std::size_t kLiveMaskSize = 197;

// Delay lines: one line holds at most 2^23 frames; all lines of a graph at most 64 MiB, charged
// at 8 bytes (one stereo float frame) per frame of length.
inline constexpr std::uint64_t kMaximumDelayLineFrames = 0x800000;
inline constexpr std::uint64_t kDelayMemoryBudgetBytes = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kDelayBytesPerFrame = 8;

// One-pole smoothing of gains, fades and wet amounts, and the slower release of meters and the
// disabled limiter's engage gain.
inline constexpr double kAttackSeconds = 0.008;
inline constexpr double kReleaseSeconds = 0.040;

// Voice changer settings crossfades last sampleRate / 125 frames (8 ms), at least one.
inline constexpr int kChangerCrossfadeDivisor = 125;
// The largest latency a voice changer may reach counts at least this long (32 ms).
inline constexpr double kChangerMaximumLatencySeconds = 0.032;
// Kernel switch fades, and the crossfade of a stage that joins or leaves a running chain, last
// 6 ms (rounded up to whole frames).
inline constexpr std::uint32_t stageSwitchFrames(std::int32_t sampleRate)
{
    return std::uint32_t((3 * sampleRate + 499) / 500);
}
// Stages of a replaced chain that may still be fading out in its successor's chain.
inline constexpr std::size_t kDepartingStageSlots = 4;
// The voice strip's look-ahead while its denoising runs.
inline constexpr std::int32_t kVoiceStripDenoiseLatencyFrames = 960;

// sidechainChannel of a stage without a sidechain input: past the last possible channel.
inline constexpr std::uint64_t kNoSidechainChannel = 32;

// Loudness meters of the mixes take blocks of this many frames.
inline constexpr std::size_t kLoudnessMeterBlockFrames = 1024;

// The mix output limiter on the DSP-module library.
inline constexpr const char *kLspLimiterType = "oss.limiter";
inline constexpr float kLspLimiterTruePeakOversampling = 22.0f; // the "ovs" port's true-peak mode

// Block processing.
inline constexpr std::uint32_t kRenderMicrophoneMuted = 1u << 0; // live sources are not mixed
inline constexpr std::uint32_t kRenderHaltMetering = 1u << 8;    // a meter-only block
inline constexpr float kSourceSampleLimit = 8.0f; // source samples are clamped to +-8
inline constexpr float kChainOutputLimit = 64.0f; // chain and mix outputs to +-64
inline constexpr float kSilentWet = 1e-6f;        // a wet amount at or below this counts as silent
inline constexpr float kSilentLevel = 1e-6f;      // a send peak at or below this counts as silent
inline constexpr float kGainReductionFloor = 1e-12f;
// The probe's envelope bins last sampleRate / 400 frames (2.5 ms).
inline constexpr int kEnvelopeBinDivisor = 400;

// Audition modes: what the capture takes from the auditioned stage.
inline constexpr std::int32_t kAuditionRemoved = 1;           // what a denoiser or suppressor removed
inline constexpr std::int32_t kAuditionDeesserSidechain = 2;  // the de-esser's detection signal
inline constexpr std::int32_t kAuditionDry = 3;               // the stage's input
inline constexpr std::int32_t kAuditionDryMatched = 4;        // the input, level-matched to the output
inline constexpr std::int32_t kAuditionProcessedMatched = 5;  // the output, level-matched to the input
// Level matching smooths block energies over 400 ms.
inline constexpr double kAuditionEnergySeconds = 0.4;
inline constexpr double kAuditionEnergyFloor = 1e-12;

// Readiness and process results of a hosted plug-in worker.
inline constexpr std::int32_t kPluginReady = 0;
inline constexpr std::int32_t kPluginNotDelivered = 2; // process results below this delivered
inline constexpr std::int32_t kPluginUnusable = 3;

} // namespace zolv::session::graph
