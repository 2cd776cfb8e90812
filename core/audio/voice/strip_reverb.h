#pragma once

#include "core/audio/voice/voice_dsp_limits.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zolv::audio {

// The reverb at the end of a voice channel strip: pre-delay with four early taps, four allpass
// diffusers per channel and an eight-line feedback delay network with damping, followed by the
// early/late mix, low and high cut, width and the wet/dry mix. Room-size changes crossfade the
// line lengths over 256 frames, pre-delay changes over 8 ms; everything else glides.
// The record holds all its memory (about 350 KB): the owner allocates it once, off the audio
// thread. Designed between frames, processed by the strip's audio thread.
struct StripReverb {
    using Line = std::array<float, kReverbLineSize>;
    using AllpassBuffer = std::array<float, kReverbAllpassSize>;
    template <typename T> using PerLine = std::array<T, kReverbLineCount>;
    template <typename T> using PerTap = std::array<T, kReverbTapCount>;

    PerLine<Line> lines{};
    PerLine<std::uint64_t> lineWritePos{};
    PerLine<std::uint64_t> lineLength{};
    PerLine<std::uint64_t> previousLineLength{};
    PerLine<std::uint64_t> targetLineLength{};
    PerTap<std::uint64_t> tapOffset{};
    PerTap<std::uint64_t> previousTapOffset{};
    PerTap<std::uint64_t> targetTapOffset{};
    PerLine<float> previousLineGain{};
    PerLine<float> targetLineGain{};
    PerLine<double> smoothedLineGain{};
    PerLine<double> smoothedPreviousLineGain{};
    double smoothedHighCut = 0.0;
    double smoothedLowCut = 0.0;
    double smoothedDamping = 0.0;
    double smoothedDiffusion = 0.0;
    std::int32_t lineFade = 0;
    PerLine<float> lineGain{};
    PerLine<float> dampState{};
    std::array<Line, 2> preDelayLine{}; // left, right
    std::uint64_t preDelayWritePos = 0;
    std::uint64_t targetPreDelay = 0;
    std::uint64_t preDelay = 0;
    std::uint64_t previousPreDelay = 0;
    std::int32_t preDelayFade = 0;
    std::int32_t preDelayFadeFrames = 1;
    double smoothedEarlyMix = 0.0;
    double smoothedWidth = 0.0;
    float smoothing = 0.0f;
    bool designed = false;
    std::array<std::array<AllpassBuffer, kReverbAllpassCount>, 2> allpass{}; // left, right
    std::array<std::array<std::uint64_t, kReverbAllpassCount>, 2> allpassPos{};
    // The allpass lengths at allpassRate, the sample rate of the last processed frame.
    std::array<std::array<std::uint64_t, kReverbAllpassCount>, 2> allpassLength{};
    std::int32_t allpassRate = 0;
    // Output filters and the coefficients the smoothed values glide towards.
    std::array<float, 2> lowCutState{};
    std::array<float, 2> highCutState{};
    float dampCoeff = 0.0f;
    float lowCutCoeff = 0.0f;
    float highCutCoeff = 0.0f;
    // The glide fraction under which the last frame left every smoothed value where it was (NaN
    // while they may move) and the glided settings (diffusion, early mix, width) it saw. Designs
    // and line crossfades, which move the targets, clear it.
    float glideRestFraction = std::numeric_limits<float>::quiet_NaN();
    std::array<float, 3> glideRestSettings{};
};

// Clears the delay memories, damping states and output filter states, so that no stale tail
// plays when the reverb is switched on again.
void clearStripReverbMemories(StripReverb& reverb) noexcept;

// Reset: clears memories and positions, keeps the current line lengths as previous ones and
// marks the reverb undesigned, so that the next design starts everything afresh.
void resetStripReverb(StripReverb& reverb) noexcept;

// Computes the coefficients and targets from the settings; the first design after a reset also
// sets the current values. Later designs move only targets and current line gains.
void designStripReverb(StripReverb& reverb, const session::VoiceChainSettings& settings,
                       int sampleRate) noexcept;

// One stereo frame in place. `mix` is the strip's smoothed reverbMix, `fade` its smoothed reverb
// switch; at a fade of 1e-5 or below nothing changes. Audio thread.
void processStripReverb(StripReverb& reverb, const session::VoiceChainSettings& settings,
                        float& left, float& right, int sampleRate, float mix, float fade) noexcept;

// processStripReverb over `frames` frames of planar channels in place, with the mix and fade given
// per frame; bit for bit the frame function's results.
void processStripReverbBlock(StripReverb& reverb, const session::VoiceChainSettings& settings, float* left,
                             float* right, std::size_t frames, int sampleRate, const float* mix,
                             const float* fade) noexcept;

} // namespace zolv::audio
