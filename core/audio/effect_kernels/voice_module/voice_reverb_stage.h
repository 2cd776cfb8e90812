#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_stage.h"
#include "core/audio/voice/voice_dsp_limits.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::audio {

// Type 4: stereo reverb. Pre-delay with four early reflections, four series allpass diffusers per
// channel and an eight-line feedback delay network whose delays are slowly modulated, with
// per-line damping, output low and high cut and width. Gains, filters and mixes glide over 8 ms,
// line-length changes crossfade over 256 frames and pre-delay changes over 8 ms, so it can be
// edited while it sounds. Switched off, it keeps running for its tail, then leaves the signal
// untouched. Its buffers are sized at creation for the largest room, 2 ms of modulation and
// 250 ms of pre-delay, so no update allocates.
class VoiceReverbStage final : public VoiceModuleStage {
public:
    // Allocates the ten delay buffers for `sampleRate`. Control side.
    explicit VoiceReverbStage(int sampleRate);

    void update(VoiceModuleContext& context) noexcept override;
    void reset(VoiceModuleContext& context) noexcept override;
    float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept override;
    double tailFrames(const VoiceModuleContext& context) const noexcept override;

    std::size_t lineBufferSize() const { return m_lineSize; }
    std::size_t preDelayBufferSize() const { return m_preDelaySize; }
    std::uint64_t lineLength(int line) const { return m_lineLength[line]; }
    std::uint64_t allpassLength(int channel, int index) const { return m_allpassLength[channel][index]; }
    std::uint64_t preDelayFrames() const { return m_preDelay; }
    std::int32_t tailCountdown() const { return m_tailCountdown; }
    float modulationOffset(int line) const { return m_modulationOffset[line]; }

private:
    template <typename T> using PerLine = std::array<T, kReverbLineCount>;
    template <typename T> using PerTap = std::array<T, kReverbTapCount>;
    template <typename T> using PerChannel = std::array<T, 2>;
    using AllpassBuffer = std::array<float, kReverbAllpassSize>;

    void configure(const VoiceModuleContext& context) noexcept;
    void startCrossfades() noexcept;
    void modulate(float sampleRate) noexcept;
    // The sample `back` frames behind the write position of a buffer.
    static float readBack(const std::vector<float>& buffer, std::uint64_t writePosition, std::uint64_t back) noexcept;
    // Pre-delayed read `offset` frames beyond the pre-delay, crossfaded while the pre-delay moves.
    float readPreDelayed(int channel, std::uint64_t offset, float weight) const noexcept;
    // Line read at its length plus the modulation offset, interpolated when modulated.
    float readLine(int line, std::uint64_t length) const noexcept;
    // Pre-delay, early taps and diffusion of one channel; returns the diffused signal.
    double diffuse(int channel, float input, float preDelayWeight, float lineWeight, float& early) noexcept;

    int m_sampleRate;
    std::size_t m_lineSize;
    std::size_t m_preDelaySize;
    std::int32_t m_preDelayFadeFrames;

    PerLine<std::vector<float>> m_lines;
    PerLine<std::uint64_t> m_lineWrite{};
    PerChannel<std::vector<float>> m_preDelayLines;
    std::uint64_t m_preDelayWrite = 0;
    PerChannel<PerTap<AllpassBuffer>> m_allpass{};
    PerChannel<PerTap<std::uint64_t>> m_allpassPosition{};
    PerChannel<PerTap<std::uint64_t>> m_allpassLength{};

    PerLine<std::uint64_t> m_lineLength{};
    PerLine<std::uint64_t> m_previousLineLength{};
    PerLine<std::uint64_t> m_targetLineLength{};
    PerTap<std::uint64_t> m_tap{};
    PerTap<std::uint64_t> m_previousTap{};
    PerTap<std::uint64_t> m_targetTap{};
    std::uint64_t m_preDelay = 0;
    std::uint64_t m_previousPreDelay = 0;
    std::uint64_t m_targetPreDelay = 0;
    std::int32_t m_preDelayFade = 0;

    PerLine<float> m_lineGain{};         // for the current lengths
    PerLine<float> m_previousLineGain{}; // for the previous lengths
    PerLine<float> m_targetLineGain{};   // for the target lengths
    PerLine<double> m_smoothedGain{};
    PerLine<double> m_smoothedPreviousGain{};

    float m_dampCoeff = 0.0f;
    float m_lowCutCoeff = 0.0f;
    float m_highCutCoeff = 0.0f;
    double m_smoothedDamp = 0.0;
    double m_smoothedLowCut = 0.0;
    double m_smoothedHighCut = 0.0;
    double m_smoothedDiffusion = 0.0;
    double m_smoothedEarlyMix = 0.0;
    double m_smoothedWidth = 0.0;

    PerLine<float> m_dampState{};
    PerChannel<float> m_lowCutState{};
    PerChannel<float> m_highCutState{};
    PerLine<float> m_modulationOffset{};
    PerLine<double> m_phase{};

    std::int32_t m_lineFade = 0;
    std::int32_t m_tailCountdown = 0;
    std::int32_t m_tailLength = 0;
    float m_mix = 0.0f;
    float m_active = 0.0f;
    float m_depth = 0.0f;
    float m_rate = 0.0f;
    bool m_initialised = false;
};

} // namespace zolv::audio
