#pragma once

#include "core/audio/smart_voice/fft_plan.h"

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace zolv::audio {

// Stereo uniformly partitioned convolution in the frequency domain: blocks of B frames, transforms
// of 2B points, overlap-add; the output lags the input by exactly B frames. Without an impulse
// response it outputs silence.
// Thread: create and setImpulseResponse allocate (control side, before the engine runs); process
// and reset run on the owner's one thread and allocate nothing.
class ConvolutionEngine {
public:
    // Throws std::invalid_argument("convolution configuration") outside 8000..192000 Hz or for a
    // partition size that is not a power of two in 32..1024.
    static std::unique_ptr<ConvolutionEngine> create(int sampleRate, int partitionSize);

    // Splits the response into partitions of B frames and keeps their spectra; the response's
    // length becomes the tail. An empty response removes it. Clears the signal state.
    void setImpulseResponse(const std::vector<float> &left, const std::vector<float> &right);

    bool hasImpulseResponse() const { return m_partitionCount > 0; }
    std::uint32_t latencyFrames() const { return static_cast<std::uint32_t>(m_blockSize); }
    std::uint32_t tailFrames() const { return static_cast<std::uint32_t>(m_responseFrames); }

    void process(float &left, float &right);
    void reset();

private:
    ConvolutionEngine(int sampleRate, int partitionSize);
    void computeBlock();
    std::complex<double> *spectrum(std::vector<std::complex<double>> &store, std::size_t index);

    struct Channel {
        std::vector<std::complex<double>> responseSpectra; // partition count × 2B
        std::vector<std::complex<double>> inputSpectra;    // partition count × 2B, a ring
        std::vector<float> inputBlock;
        std::vector<float> outputBlock;
        std::vector<float> overlap;
    };

    int m_sampleRate;
    std::size_t m_blockSize;
    std::size_t m_transformSize;
    std::size_t m_position = 0;
    std::size_t m_head = 0;
    std::size_t m_partitionCount = 0;
    std::size_t m_responseFrames = 0;
    FftPlan m_plan;
    std::array<Channel, 2> m_channels;
    std::vector<std::complex<double>> m_transformInput;
    std::vector<std::complex<double>> m_transformOutput;
    std::vector<std::complex<double>> m_accumulator;
};

} // namespace zolv::audio
