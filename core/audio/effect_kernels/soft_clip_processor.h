#pragma once

#include "core/audio/effect_kernels/effect_kernel_support.h"
#include "core/audio/effect_kernels/soft_clip_tables.h"
#include "core/session/settings/soft_clip_settings.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zolv::audio {

// The saturating curve: linear up to (1 - knee) x ceiling, then a tanh approach to the ceiling;
// knee 0 is a hard clip. 0 for a non-finite x, a ceiling outside 1e-6..64 or a knee outside 0..1.
// Any thread.
float softClipCurve(float x, float ceiling, float knee) noexcept;

// Kernel of the "softclip" effect: a drive gain into softClipCurve, run at 1, 2, 4 or 8 times the
// sample rate through windowed-sinc interpolation and decimation, with a dry/wet mix and an output
// gain. The latency is 64 frames at every factor (the dry and the 1x paths are delayed to match);
// the graph reports a tail of 128 frames. A change of the oversampling factor fades the wet path
// out over 8 ms, switches filters, waits 128 frames for them to refill and fades back in.
//
// Threads: create allocates on the control side (and builds the shared tables on first use);
// configure, reset, processFrame and the readouts run on the one thread that runs the graph,
// without allocation or locks.
class SoftClipProcessor {
public:
    // Where a change of oversampling factor stands.
    enum SwitchState : std::int32_t {
        Steady = 0,
        FadingOut = 1,
        Waiting = 2,
        FadingIn = 3,
    };

    // Throws std::invalid_argument "effect sample rate must be 8000..96000" outside that range.
    static std::unique_ptr<SoftClipProcessor> create(int sampleRate);

    SoftClipProcessor(const SoftClipProcessor&) = delete;
    SoftClipProcessor& operator=(const SoftClipProcessor&) = delete;

    // False, changing nothing, when a value is out of range (session::isValidSoftClipSettings).
    // Gains glide to the new targets; a new factor starts the switch.
    bool configure(const session::SoftClipSettings& settings) noexcept;
    // Clears meters and histories and takes the configured factor at once, without a switch.
    void reset() noexcept;
    void processFrame(float& left, float& right) noexcept;

    const session::SoftClipSettings& settings() const { return m_settings; }
    const EffectLevelMeter& inputMeter() const { return m_input; }
    const EffectLevelMeter& outputMeter() const { return m_output; }
    int currentFactor() const { return m_factor; }
    SwitchState switchState() const { return m_switchState; }
    static constexpr int latencyFrames() { return kSoftClipLatencyFrames; }
    static constexpr int tailFrames() { return kSoftClipTailFrames; }

private:
    explicit SoftClipProcessor(int sampleRate);

    static constexpr int kInputRingSize = kSoftClipLatencyFrames + 1; // 65

    // The histories are rings written backwards and mirrored (every sample stored at i and at
    // i + size), so that the newest sample and the ones before it lie contiguous from the write
    // index up: filters then run over plain arrays.
    struct Channel {
        std::array<float, 2 * kInputRingSize> input{}; // also the 64-frame dry delay
        std::array<float, kInputRingSize> curve{};     // 1x curve output
        std::array<float, 2 * kSoftClipDecimatorTaps> oversampled{};
    };

    void selectFactor(int factor) noexcept;
    void clearWetHistories() noexcept;
    void advanceSwitch() noexcept;
    // The wet sample of one channel, 64 frames late; writes the channel's curve histories.
    float wetSample(Channel& channel) noexcept;

    int m_sampleRate;
    float m_smoothing;
    float m_meterCoefficient;
    float m_rampStep;
    session::SoftClipSettings m_settings;
    EffectLevelMeter m_input;
    EffectLevelMeter m_output;
    const SoftClipTableSet* m_tables = nullptr;
    std::array<Channel, 2> m_channels{};
    int m_inputPosition = 0;
    int m_oversampledPosition = 0;
    int m_factor = 4;
    SwitchState m_switchState = Steady;
    std::int32_t m_waitFrames = 0;
    float m_drive = 1.0f;
    float m_targetDrive = 1.0f;
    float m_ceiling = 1.0f;
    float m_targetCeiling = 1.0f;
    float m_knee = 0.5f;
    float m_wet = 1.0f;
    float m_outputGain = 1.0f;
    float m_targetOutputGain = 1.0f;
    float m_crossfadeGain = 1.0f;
};

} // namespace zolv::audio
