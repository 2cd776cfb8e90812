#pragma once

#include <cstdint>
#include <memory>

namespace zolv::SmartTuning {

inline constexpr std::uint64_t kCaptureFrames = 384000;     // 8 s at 48000 Hz
inline constexpr std::uint64_t kEnvironmentFrames = 96000;  // the first 2 s: the room
inline constexpr std::uint64_t kVoiceFrames = kCaptureFrames - kEnvironmentFrames;
inline constexpr std::uint32_t kCaptureSampleRate = 48000;

// The sample store of one tuning run: 384000 interleaved stereo frames, zero-filled when made,
// and the count of frames recorded. Shared by the engine's main thread (which fills it) and the
// analysis task (which reads it once it is full). The destructor overwrites every sample with zero
// before the memory goes back, so that no voice is left in freed memory.
class Capture {
public:
    // Null when the memory cannot be had; never throws.
    static std::shared_ptr<Capture> create();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    float *samples() { return m_samples; }
    const float *samples() const { return m_samples; }
    std::uint64_t frames = 0;

private:
    explicit Capture(float *samples) : m_samples(samples) {}
    float *m_samples;
};

} // namespace zolv::SmartTuning
