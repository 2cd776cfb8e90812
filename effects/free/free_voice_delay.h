#pragma once

#include "effects/free/free_effect_constants.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::freefx {

struct FreeVoiceDelaySettings {
    bool enabled = false;
    std::int32_t mode = 1; // 0 mono, 1 dual, 2 ping-pong
    float leftMs = 250.0f;
    float rightMs = 375.0f;
    float feedback = 0.2f;
    float highpassHz = 80.0f; // 0: no high-pass in the feedback path
    float lowpassHz = 8000.0f; // 0.45 x sample rate: no low-pass
    float wet = 0.0f;
};

// "free.voice_delay": a stereo delay line of 1.5 s with linearly interpolated taps, mono, dual
// and ping-pong feedback through a one-pole high-pass and low-pass, smoothed feedback, wet and
// mode weights, and an 8 ms crossfade between read positions when a delay time changes (a change
// during a crossfade waits for it to end).
//
// Thread: constructed where the owner is prepared (the ring is allocated there); configure,
// reset, processFrame and tailFrames run on the one thread that owns the kernel. No locks, no
// allocation after construction.
class FreeVoiceDelay {
public:
    // Throws std::invalid_argument for rates other than 44100, 48000 and 96000 Hz; allocation
    // failure of the ring propagates.
    explicit FreeVoiceDelay(int sampleRate);
    static std::unique_ptr<FreeVoiceDelay> create(int sampleRate);

    // False, changing nothing, when a value is out of range.
    bool configure(const FreeVoiceDelaySettings &settings);
    void reset();
    void processFrame(float &left, float &right);
    // Frames until the feedback repeats fall to -120 dB, plus 100 ms.
    std::uint32_t tailFrames() const;

    const FreeVoiceDelaySettings &settings() const { return m_settings; }
    std::size_t ringFrames() const { return m_ring.size(); }
    bool crossfading() const { return m_crossfadeRemaining > 0; }

private:
    struct DelayPair {
        double left = 0.0;
        double right = 0.0;
        bool operator==(const DelayPair &) const = default;
    };

    double readTap(int channel, double delay) const;

    FreeVoiceDelaySettings m_settings;
    std::vector<std::array<float, 2>> m_ring;
    std::uint64_t m_writeIndex = 0;
    DelayPair m_current;
    DelayPair m_target;
    DelayPair m_pending;
    std::array<double, 2> m_highpassState{};
    std::array<double, 2> m_lowpassState{};
    int m_sampleRate;
    std::uint32_t m_crossfadeRemaining = 0;
    std::uint32_t m_crossfadeLength;
    bool m_pendingChange = false;
    double m_feedback = 0.0;
    double m_wet = 0.0;
    double m_pingPong = 0.0;
    double m_mono = 0.0;
    double m_highpassCoefficient = 0.0;
    double m_lowpassCoefficient = 1.0;
    double m_smoothing;
};

} // namespace zolv::freefx
