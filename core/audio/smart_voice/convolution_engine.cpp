/*
 * Runs each channel through its own impulse response by multiplying spectra block by block.
 * process trades one frame per call: it hands out a sample of the last computed block, stores the
 * new input in the same slot, and calls computeBlock when the block is full. computeBlock puts the
 * block's spectrum into a ring, sums the products with the stored response spectra and splits the
 * result into output and overlap. setImpulseResponse sizes both sets of spectra, so it must come
 * before any sound.
 */
#include "core/audio/smart_voice/convolution_engine.h"

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/spectral/fft/complex_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace zolv::audio {

std::unique_ptr<ConvolutionEngine> ConvolutionEngine::create(int sampleRate, int partitionSize)
{
    if (sampleRate < kConvolutionMinRate || sampleRate > kConvolutionMaxRate
        || partitionSize < kConvolutionMinPartition || partitionSize > kConvolutionMaxPartition
        || !std::has_single_bit(static_cast<unsigned>(partitionSize))) {
        throw std::invalid_argument("convolution configuration");
    }
    return std::unique_ptr<ConvolutionEngine>(new ConvolutionEngine(sampleRate, partitionSize));
}

// m_blockSize must stay declared before m_transformSize: members initialise in declaration order,
// and the second is computed from the first.
ConvolutionEngine::ConvolutionEngine(int sampleRate, int partitionSize)
    : m_sampleRate(sampleRate),
      m_blockSize(static_cast<std::size_t>(partitionSize)),
      m_transformSize(2 * m_blockSize)
{
    m_plan.setSize(m_transformSize);
    for (Channel &channel : m_channels) {
        channel.inputBlock.assign(m_blockSize, 0.0f);
        channel.outputBlock.assign(m_blockSize, 0.0f);
        channel.overlap.assign(m_blockSize, 0.0f);
    }
    m_transformInput.assign(m_transformSize, {});
    m_transformOutput.assign(m_transformSize, {});
    m_accumulator.assign(m_transformSize, {});
}

std::complex<double> *ConvolutionEngine::spectrum(std::vector<std::complex<double>> &store, std::size_t index)
{
    return store.data() + index * m_transformSize;
}

void ConvolutionEngine::setImpulseResponse(const std::vector<float> &left, const std::vector<float> &right)
{
    m_responseFrames = std::max(left.size(), right.size());
    // Rounds up: 1000 frames in blocks of 256 give 1255 / 256 = 4 partitions, the last with 232
    // samples and zeros after them. Zero frames give zero partitions, which process turns into
    // silence.
    m_partitionCount = (m_responseFrames + m_blockSize - 1) / m_blockSize;
    const std::array<const std::vector<float> *, 2> responses{&left, &right};
    for (std::size_t c = 0; c < m_channels.size(); ++c) {
        Channel &channel = m_channels[c];
        const std::vector<float> &response = *responses[c];
        channel.responseSpectra.assign(m_partitionCount * m_transformSize, {});
        channel.inputSpectra.assign(m_partitionCount * m_transformSize, {});
        for (std::size_t p = 0; p < m_partitionCount; ++p) {
            std::fill(m_transformInput.begin(), m_transformInput.end(), std::complex<double>{});
            for (std::size_t n = 0; n < m_blockSize && p * m_blockSize + n < response.size(); ++n)
                m_transformInput[n] = response[p * m_blockSize + n];
            fftForward(m_plan, m_transformInput.data(), spectrum(channel.responseSpectra, p));
        }
    }
    // Also needed for m_head, which could otherwise lie past the end of a ring that has just
    // become shorter.
    reset();
}

void ConvolutionEngine::process(float &left, float &right)
{
    if (m_partitionCount == 0) {
        left = 0.0f;
        right = 0.0f;
        return;
    }
    const std::array<float, 2> input{left, right};
    left = m_channels[0].outputBlock[m_position];
    right = m_channels[1].outputBlock[m_position];
    // A NaN or infinity would spread through its block's spectrum and stay in the ring for
    // m_partitionCount blocks, so it enters as zero.
    for (std::size_t c = 0; c < m_channels.size(); ++c)
        m_channels[c].inputBlock[m_position] = std::isfinite(input[c]) ? input[c] : 0.0f;
    if (++m_position == m_blockSize) {
        m_position = 0;
        computeBlock();
    }
}

void ConvolutionEngine::computeBlock()
{
    const double scale = 1.0 / static_cast<double>(m_transformSize);
    for (Channel &channel : m_channels) {
        // The second half stays zero because two blocks of B samples convolve to 2B - 1 samples;
        // without that room the end would wrap onto the start.
        for (std::size_t n = 0; n < m_blockSize; ++n) {
            m_transformInput[n] = channel.inputBlock[n];
            m_transformInput[m_blockSize + n] = 0.0;
        }
        fftForward(m_plan, m_transformInput.data(), spectrum(channel.inputSpectra, m_head));

        std::fill(m_accumulator.begin(), m_accumulator.end(), std::complex<double>{});
        // Partition i meets the input from i blocks ago. With 3 partitions and m_head 0, i = 1
        // reads slot 2, the block before.
        for (std::size_t i = 0; i < m_partitionCount; ++i) {
            const std::complex<double> *response = spectrum(channel.responseSpectra, i);
            const std::complex<double> *input =
                spectrum(channel.inputSpectra, (m_head + m_partitionCount - i) % m_partitionCount);
            for (std::size_t k = 0; k < m_transformSize; ++k)
                m_accumulator[k] += multiply(response[k], input[k]);
        }
        fftInverse(m_plan, m_accumulator.data(), m_transformOutput.data());
        for (std::size_t n = 0; n < m_blockSize; ++n) {
            // The old overlap must be added before the next line replaces it with the second half
            // of this result.
            channel.outputBlock[n] = static_cast<float>(m_transformOutput[n].real() * scale + channel.overlap[n]);
            channel.overlap[n] = static_cast<float>(m_transformOutput[m_blockSize + n].real() * scale);
        }
    }
    m_head = (m_head + 1) % m_partitionCount;
}

// Keeps the response spectra, so the same response carries on from an empty history, and the first
// block of output is silent again.
void ConvolutionEngine::reset()
{
    m_position = 0;
    m_head = 0;
    for (Channel &channel : m_channels) {
        std::fill(channel.inputBlock.begin(), channel.inputBlock.end(), 0.0f);
        std::fill(channel.outputBlock.begin(), channel.outputBlock.end(), 0.0f);
        std::fill(channel.overlap.begin(), channel.overlap.end(), 0.0f);
        std::fill(channel.inputSpectra.begin(), channel.inputSpectra.end(), std::complex<double>{});
    }
}

} // namespace zolv::audio
