#pragma once

#include "core/audio/voice/true_peak_limiter.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::session {
struct GraphMix;
}

namespace zolv::engine::private_audio {

// The limiter parameters a stage runs with, derived from a mix description (or the defaults).
struct MonitorLimiterParameters {
    float ceiling = 0.0f;          // linear
    float release = 0.0f;          // recovery per 48 kHz frame
    std::uint32_t lookaheadFrames = 0;
};

MonitorLimiterParameters monitorLimiterParameters(const session::GraphMix *mix);

// The end of the engine's monitor path: a stereo true-peak look-ahead limiter at the engine rate
// that first adds a delayed side input (sound effects heard on the local monitor only) to the main
// input. It takes ceiling, release and look-ahead from the mix it serves and resets itself fully
// whenever those, the mix or the bypass bit's rising edge change, so that no limiter state of one
// configuration reaches another. A handover between two mixes with equal parameters keeps the
// state (monitorHandoverFrames, commitMonitorHandover); a new graph's stage takes over the running
// state (transferMonitorStage).
//
// Thread use: built and freed on the control side (the delay line is allocated here); every other
// call on the one thread that runs the stage (the engine thread), never concurrently.
class MonitorStage
{
public:
    // A stage whose side delay holds `sideDelayCapacityFrames` stereo frames.
    explicit MonitorStage(std::uint32_t sideDelayCapacityFrames);
    MonitorStage(const MonitorStage &) = delete;
    MonitorStage &operator=(const MonitorStage &) = delete;

    // Limiter state cleared, gain 1, armed, side delay zeroed at position 0.
    void fullReset();

    std::uint32_t sideDelayCapacityFrames() const { return m_capacityFrames; }
    float *sideDelayLine() { return m_delayLine.get(); }

    zolv::audio::TruePeakLimiterState limiter;
    std::uint32_t lookahead = 0; // 4x oversampled samples
    std::array<float, 4> resetVector{};
    std::uint8_t armed = 0;
    zolv::audio::OversamplingFilters filters; // designed once, never reset or transferred
    float ceiling = 0.0f;
    float release = 0.0f;
    std::int32_t reportedLatency = 0; // look-ahead frames + 32
    std::uint64_t sideDelayPosition = 0;
    std::int32_t sideDelayLength = -1; // all ones: clear the line at the next use
    std::uint64_t mixKey = 0;
    std::uint8_t previousBypass = 1;
    std::uint8_t muted = 1;

private:
    friend void transferMonitorStage(MonitorStage &from, MonitorStage &to);

    struct AlignedFree {
        void operator()(float *line) const;
    };

    std::uint32_t m_capacityFrames = 0;
    std::unique_ptr<float[], AlignedFree> m_delayLine;
};

// Flag bits of processOutputLimiter, monitorHandoverFrames and commitMonitorHandover.
inline constexpr std::uint32_t kMonitorBypassBit = 1u << 0;
inline constexpr std::uint32_t kMonitorMuteBit = 1u << 8;

// Adds the side input (delayed by sideDelayFrames) to the main input and limits the pair into
// `output` (which may be the main input). Either input may be null. False, writing nothing, when
// frames exceeds one engine block, output is null or the delay is negative or longer than the line.
bool processOutputLimiter(MonitorStage &stage, const float *main, const float *side, float *output,
                          std::uint32_t frames, std::uint64_t mixKey, std::int32_t sideDelayFrames,
                          std::uint32_t flags, const session::GraphMix *mix);

// Whether the stage could move from serving `oldKey` to `newKey` without a reset, and after how
// many frames the new mix is settled (delay + look-ahead + 304, below 4097).
struct MonitorHandover {
    bool possible = false;
    std::uint32_t frames = 0;
};
MonitorHandover monitorHandoverFrames(const MonitorStage &stage, std::uint64_t oldKey, std::uint64_t newKey,
                                      std::int32_t delayFrames, std::uint32_t flags, const session::GraphMix *mix);
// The same test; on success the stage serves `newKey`.
MonitorHandover commitMonitorHandover(MonitorStage &stage, std::uint64_t oldKey, std::uint64_t newKey,
                                      std::int32_t delayFrames, std::uint32_t flags, const session::GraphMix *mix);

// Carries the running limiter state of `from` into `to` (a new graph's stage). The delay lines are
// exchanged when they have the same size; otherwise `to` clears its line at the next use.
void transferMonitorStage(MonitorStage &from, MonitorStage &to);

} // namespace zolv::engine::private_audio
