#pragma once

#include "core/audio/voice/duck_envelope.h"
#include "core/audio/voice/true_peak_limiter.h"
#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_chain_meters.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/settings/mix_settings.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::audio {

// The inputs of one block: interleaved stereo frames, at least as many as the block has. Any of
// them may be null (silence). Bus b takes its sound effects from busEffects[b], else sharedEffects.
struct VoiceChainInputs {
    const float* mic = nullptr;
    const float* music = nullptr;
    const float* system = nullptr;
    const float* sharedEffects = nullptr;
    std::array<const float*, kVoiceChainBusCount> busEffects{};
};

// The running state of one bus between blocks.
struct VoiceChainBusState {
    DuckEnvelope duck;
    VoiceChannelStrip strip;
    float smoothedMic = 0.0f;
    float smoothedMusic = 0.0f;
    float smoothedSystem = 0.0f;
    float smoothedEffects = 0.0f;
    float smoothedMaster = 0.0f;
    float peakLimiterGain = 1.0f;
    float derivedPeakLimiterGain = 1.0f; // serves bus 2 while it follows the live bus
    float ceiling = 0.95f;
    float ceilingTarget = 0.95f;
    float limiterRelease = 0.0f;
    TruePeakLimiterState truePeakLimiter;
    TruePeakLimiterState derivedTruePeakLimiter;
    // The last 32 output pairs, oldest first: the true-peak meter's interpolator reaches that far
    // back from the first frame of the next block.
    std::array<std::array<float, 2>, kInterpolatorTaps - 1> truePeakRing{};
};

// The engine's built-in microphone processor and four-bus mixer. Per block it takes one stereo
// microphone and three program sources (music, system playback, sound effects) and writes four
// bus mixes and the dry microphone: on every bus the microphone runs through denoising and a voice
// channel strip, is mixed with the program sources at the bus's levels (music and system ducked
// while the microphone speaks), scaled by the bus master, optionally replaced by a detector signal
// for listening, limited and clamped to full scale. Bus 0 is the monitor mix, bus 1 the live mix;
// bus 2 is the live mix without system playback and bus 3 a copy of bus 1 unless their own
// settings are on. Meters and captures of the last block are readable after process.
//
// Threads: construction and destruction on the control side (they allocate about 1.7 MB and an
// RNNoise runner); applySettings, reset, process and every read on the one thread that owns the
// chain, between blocks. process allocates nothing, takes no lock and makes no system call.
class VoiceChain {
public:
    // Builds the chain at `sampleRate` (clamped to 8000..96000) with the default settings, which
    // keep the microphone muted and the emergency latch set. Throws std::bad_alloc, except when only
    // the RNNoise states cannot be allocated: the chain is then built without denoising.
    explicit VoiceChain(std::int32_t sampleRate);
    ~VoiceChain();
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // Takes a copy of `settings` and normalises it. Engaging a mute clears the state it names;
    // new delays (denoise, true-peak lookahead) enter the path here, old ones stay until reset.
    void applySettings(const session::MixSettings& settings) noexcept;

    // Restarts all signal state from the current settings.
    void reset() noexcept;

    // One block into the five outputs (interleaved stereo, `frames` frames each, distinct from each
    // other and from the inputs); bus 3's buffer may be null.
    void process(const VoiceChainInputs& inputs, float* bus0, float* bus1, float* bus2, float* dry,
                 std::uint64_t frames, float* bus3 = nullptr) noexcept;

    // The current latency of bus 0..3, and of what bus 0 outputs.
    std::int32_t channelLatencyFrames(std::uint8_t bus) const noexcept;
    std::int32_t latencyFrames() const noexcept;

    const session::MixSettings& settings() const noexcept { return settings_; }
    std::int32_t sampleRate() const noexcept { return sampleRate_; }
    const std::array<VoiceChainMeterBlock, kVoiceChainBusCount>& meters() const noexcept { return meters_; }
    const std::array<VoiceChainCapture, kVoiceChainBusCount>& captures() const noexcept { return captures_; }
    // The bus's running state; a live strip that follows the monitor's is brought up to date first.
    const VoiceChainBusState& bus(int index) const noexcept;
    // Whether the live bus takes the monitor strip's results instead of running its own strip.
    bool liveStripFollowsMonitor() const noexcept { return liveStripFollows_; }
    // Whether the buses' RNNoise states exist: false when they could not be allocated, and then a
    // bus's denoise switch stays without effect.
    bool denoisePrepared() const noexcept { return denoisePrepared_; }

private:
    // What a block accumulates per bus before the meters are finished.
    struct BlockSums {
        std::array<std::array<double, 2>, kVoiceChainSourceCount> sourceSquares{};
        std::array<double, 2> outputSquares{};
        float lowestCompressorGain = 1.0f;
        float lowestLimiterGain = 1.0f;
    };

    const session::MixTargetSettings& effectiveTarget(int bus) const noexcept;
    bool stripsCanShare() const noexcept;
    VoiceChannelStrip& runningStrip(int bus) const noexcept;
    void catchUpLiveStrip() const noexcept;
    void stopStripSharing() noexcept;
    void resetStrip(int bus) noexcept;
    void clearBus(int bus) noexcept;
    void clearBusDynamics(int bus) noexcept;
    // One chunk of the strips' work, per bus whose strip runs: its denoised input, then its
    // output (planar), the denoise stage's dry pairs and the captured pairs of the chunk's frames.
    struct StripChunk {
        std::array<float, kStripBlockFrames> left{};
        std::array<float, kStripBlockFrames> right{};
        std::array<float, 2 * kStripBlockFrames> stageDry{};
        std::array<float, 2 * kStripBlockFrames> eqInput{};
        std::array<float, 2 * kStripBlockFrames> eqOutput{};
        std::array<float, 2 * kStripBlockFrames> deessBand{};
    };

    // What one bus's mix of a chunk passes between its stages: the sources as they enter the mix
    // and the mixes (interleaved), the duck gain and the ceiling after each frame.
    struct MixScratch {
        std::array<float, 2 * kStripBlockFrames> microphone{}; // the duck key, as read
        std::array<float, 2 * kStripBlockFrames> voice{};
        std::array<float, 2 * kStripBlockFrames> music{};
        std::array<float, 2 * kStripBlockFrames> system{};
        std::array<float, 2 * kStripBlockFrames> effects{};
        std::array<float, 2 * kStripBlockFrames> derivedEffects{};
        std::array<float, 2 * kStripBlockFrames> mix{};
        std::array<float, 2 * kStripBlockFrames> derivedMix{};
        std::array<double, kStripBlockFrames> duck{};
        std::array<float, kStripBlockFrames> ceiling{};
    };

    // Runs the strips of every bus over frames [start, start + count) of the block (count up to
    // kStripBlockFrames) and points chunkOf_ at each bus's results. In the block's last chunk, a
    // denoise library frame that the block's last frame completes is held for
    // completeHeldDenoiseFrames: its answer is first played in the next block.
    void runStripChunk(const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                       bool lastChunk) noexcept;
    // Runs the held library frames, in bus order as the frame loop would have. The block's wide
    // vector stages (reverb, true-peak meter) thus run before the library's long narrow stretch
    // (~0.6 ms), after which a processor's upper vector halves are powered down and come back at a
    // fraction of their speed for ~0.15 ms.
    void completeHeldDenoiseFrames() noexcept;
    // Mixes the chunk runStripChunk left on every bus, each bus over the chunk in turn, with the
    // results of processFrame frame after frame.
    void mixChunk(const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                  float* outputs[kVoiceChainBusCount], float* dry) noexcept;
    void mixBusChunk(int bus, const VoiceChainInputs& inputs, std::uint64_t start, std::uint64_t count,
                     float* outputs[kVoiceChainBusCount]) noexcept;
    // Gives `envelope` the chunk's last duck run's result when that run started from the same
    // envelope under the same duck settings and suppression; the mix scratch then holds its gains.
    bool takeDuckRun(const session::MixTargetSettings& target, DuckEnvelope& envelope, bool suppressed) const noexcept;
    // The limiters of one bus mix over the chunk (interleaved, in place), the lowest gain noted.
    void limitChunk(float* mix, std::uint64_t count, float& peakGain, TruePeakLimiterState& truePeak,
                    const VoiceChainBusState& state, const session::VoiceChainSettings& voice, BlockSums& sums) noexcept;
    // Adds a chunk of interleaved pairs of each present source to the bus's source meters.
    void meterSourceChunk(int bus, const float* const pairs[kVoiceChainSourceCount], std::uint64_t count,
                          unsigned absentSources) noexcept;
    // The mix of frame i on every bus, each strip run here frame by frame (while an audition taps
    // a strip's detectors as each frame leaves them).
    void processFrame(const VoiceChainInputs& inputs, std::uint64_t i, float* outputs[kVoiceChainBusCount],
                      float* dry) noexcept;
    void accumulateSourceMeters(int bus, const std::array<float, 2>& voice, const std::array<float, 2>& music,
                                const std::array<float, 2>& system, const std::array<float, 2>& effects,
                                unsigned absentSources) noexcept;
    void meterOutputs(float* const outputs[kVoiceChainBusCount], std::uint64_t frames) noexcept;
    bool sameOutputs(int bus, int other, float* const outputs[kVoiceChainBusCount], std::uint64_t frames) const noexcept;
    void measureOutput(int bus, const float* output, std::uint64_t frames) noexcept;
    void measureTruePeak(int bus, const float* output, std::uint64_t frames) noexcept;
    void finishMeters(std::uint64_t frames) noexcept;

    session::MixSettings settings_;
    std::array<VoiceChainMeterBlock, kVoiceChainBusCount> meters_{};
    std::array<VoiceChainCapture, kVoiceChainBusCount> captures_{};
    OversamplingFilters filters_{};
    // The interpolator's taps widened to double, for tap k each branch's tap once per frame of a group.
    std::array<std::array<std::array<double, kVoiceChainTruePeakGroup>, kOversampling>, kInterpolatorTaps> truePeakTaps_{};
    // One channel of the true-peak meter's input: the ring's 32 pairs, then up to a chunk of the
    // block, then room for the frames of the last pair of groups that lie past the chunk's end.
    std::array<double, kInterpolatorTaps - 1 + kVoiceChainTruePeakChunk + 2 * kVoiceChainTruePeakGroup - 1>
        truePeakInput_{};
    std::unique_ptr<VoiceChainBusState[]> buses_;
    std::unique_ptr<StripChunk[]> stripChunks_; // one per bus
    std::unique_ptr<MixScratch> mixScratch_;
    // Per bus, the chunk holding its strip's results (the monitor's for a following live bus), or
    // null while its voice is off; and the chunk's first frame in the block.
    std::array<const StripChunk*, kVoiceChainBusCount> chunkOf_{};
    std::uint64_t chunkStart_ = 0;
    // The chunk's last duck run on the mix scratch: the bus, its envelope before and after and its
    // suppression. A later bus of the chunk whose envelope and duck settings match takes its result.
    struct DuckRun {
        int bus = -1;
        DuckEnvelope before;
        DuckEnvelope after;
        bool suppressed = false;
    };
    DuckRun duckRun_;
    std::int32_t sampleRate_ = 48000;
    float smoothing_ = 0.0f;
    std::unique_ptr<RnnoiseRunner> runner_;
    std::array<BlockSums, kVoiceChainBusCount> sums_{};
    // Per bus, a bit per VoiceChainSource whose input is missing for the whole block.
    std::array<unsigned, kVoiceChainBusCount> absentSources_{};
    // Monitor and live run one microphone through their strips. While their voice settings, mutes
    // and resets stay alike (and no audition taps the live strip), the live bus takes the monitor
    // strip's results and its own strip stands still; the monitor's state is copied into it when
    // that ends or when it is read. Set by reset, cleared by anything that sets them apart.
    bool liveStripFollows_ = false;
    bool denoisePrepared_ = false;
};

} // namespace zolv::audio
