#pragma once

#include "core/audio/reverb/multi_channel_delay.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::audio {

// A parameter as the owner writes it (`value`) and as the running transition sees it (`from`,
// `to`, taken over only at the start of a call that finds no transition running).
struct SmoothedParameter {
    double value = 0.0;
    double from = 0.0;
    double to = 0.0;
};

struct ReverbKernelConfig {
    double sampleRate = 48000.0;
    std::int64_t inputChannels = 2;
    std::int64_t outputChannels = 2;
    std::vector<std::int64_t> auxInputs;
    std::vector<std::int64_t> auxOutputs;
    std::int64_t maxBlockSize = 256; // recorded only: process takes any frame count

    bool operator==(const ReverbKernelConfig &) const = default;
};

// Second-order section in direct form I, single precision; coefficient updates keep the memory.
struct ReverbBiquad {
    float a1 = 0.0f, a2 = 0.0f, b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    float process(float x)
    {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void clear() { x1 = x2 = y1 = y2 = 0.0f; }
};

// Stereo feedback-delay-network reverb: the input is spread over eight channels, diffused by
// two randomised delay lines with Walsh-Hadamard mixing, fed into an eight-channel loop
// (Householder mixing, low and high damping shelves, three modulated channels, a rotation per
// pass); early reflections tap the diffused input; the loop output is diffused again, folded to
// stereo, band-limited and added to the dry signal. Parameter changes start a 20 ms transition
// that ramps gains and crossfades from the old delay set to the new one.
//
// Thread: construction and configure allocate (control side); reset, parameter writes and
// process run on the one thread that owns the kernel (the engine thread), without allocation,
// locks or system calls. process switches the calling thread's denormal handling off and back.
class ReverbKernel {
public:
    enum Parameter {
        Dry,
        Wet,
        RoomMs,
        Rt20,
        Early,
        Detune,
        LowCutHz,
        HighCutHz,
        LowDampRate,
        HighDampRate,
        ParameterCount
    };

    ReverbKernel();

    // Sizes every line for the configuration and resets. False when the configuration could
    // not be kept as asked (other than two inputs and outputs, or auxiliary buses); the kernel
    // is then sized but not reset.
    bool configure(const ReverbKernelConfig &config);
    // Takes the written values as the new transition end points, clears the buffers and lays
    // the delays out again at the next call. A running transition continues.
    void reset();
    void clearBuffers();
    // Reads frames from each input and writes as many to each output; an output may share its
    // input's buffer. Adds no latency.
    void process(const float *const inputs[2], float *const outputs[2], std::uint64_t frames);

    SmoothedParameter &parameter(Parameter which) { return m_parameters[which]; }
    const SmoothedParameter &parameter(Parameter which) const { return m_parameters[which]; }
    const ReverbKernelConfig &config() const { return m_config; }
    double fadePosition() const { return m_fadePosition; }

    // The six lines, for inspection.
    const MultiChannelDelay &inputDiffuser1() const { return m_inputDiffuser1; }
    const MultiChannelDelay &inputDiffuser2() const { return m_inputDiffuser2; }
    const MultiChannelDelay &feedbackDelay() const { return m_feedbackDelay; }
    const MultiChannelDelay &earlyDelay() const { return m_earlyDelay; }
    const MultiChannelDelay &outputDiffuser1() const { return m_outputDiffuser1; }
    const MultiChannelDelay &outputDiffuser2() const { return m_outputDiffuser2; }

    // The loop gain per room length for a decay of 20 dB in rt20 seconds.
    static double decayGain(double roomMs, double rt20);

private:
    void applyConfig(const ReverbKernelConfig &config);
    void updateDelays(double roomSamples);
    void updateFilters(double loopGain);

    std::array<SmoothedParameter, ParameterCount> m_parameters{};
    ReverbKernelConfig m_config;
    double m_detuneDepthSamples = 0.0;
    MultiChannelDelay m_inputDiffuser1;
    MultiChannelDelay m_inputDiffuser2;
    MultiChannelDelay m_feedbackDelay;
    MultiChannelDelay m_earlyDelay;
    MultiChannelDelay m_outputDiffuser1;
    MultiChannelDelay m_outputDiffuser2;
    std::array<ReverbBiquad, 2> m_lowCutFilters{};
    std::array<ReverbBiquad, 2> m_highCutFilters{};
    std::array<ReverbBiquad, reverb::kChannels> m_lowDampShelves{};
    std::array<ReverbBiquad, reverb::kChannels> m_highDampShelves{};
    double m_detunePhase = 0.0;
    double m_fadePosition = 0.0;
    bool m_firstBlock = true;
};

} // namespace zolv::audio
