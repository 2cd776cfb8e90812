/*
 * Turns ring-buffered input into half-bin spectra and adds their inverse transforms back into an
 * output ring. A spectrum is taken from the newest samples or from earlier ones, and its
 * resynthesis is windowed a second time. One weight ring, shared by all synthesis channels,
 * gathers the window products that the output is later divided by. The order matters: configure
 * sizes the buffers, setWindow fills the windows and finds their peaks, and reset needs both
 * before it can pre-fill the weights. The single time buffer serves every transform, so channels
 * are processed one after the other.
 */
#include "core/audio/spectral/shifter/stft_engine.h"
#include "core/audio/target_clones.h"

#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// Calls run(ringIndex, index, count) for the at most two runs without wrap that make up `count`
// (at most `length`) consecutive positions of a ring of `length` from `start`; index counts from
// the first position.
template<typename Run>
void forRingRuns(std::size_t start, std::size_t count, std::size_t length, Run run)
{
    // For a ring of 10, start 8 and count 5 give run(8, 0, 2) and then run(0, 2, 3). A count above
    // the length would make the second run pass the ring's end.
    const std::size_t begin = start % length;
    const std::size_t first = std::min(count, length - begin);
    if (first > 0)
        run(begin, 0, first);
    if (count > first)
        run(0, first, count - first);
}

// Modified Bessel function of the first kind, order 0, by its power series; a term at or below
// the threshold ends the sum without being added.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    const double quarterSquare = x * x / 4.0;
    // Terms grow while m is below x / 2 and shrink after it, so starting from 1 they can reach the
    // threshold only on the falling side. For x = 2 the terms after the first are 1, 0.25, 0.028
    // and 0.0017; the next, about 0.00007, ends the sum near 2.28.
    for (int m = 1;; ++m) {
        term *= quarterSquare / (double(m) * double(m));
        if (!(term > spectral::kBesselTermThreshold))
            break;
        sum += term;
    }
    return sum;
}

// A window peak: the first strictly larger value found scanning upwards from a candidate at the
// middle.
std::size_t windowPeak(const std::vector<float> &window)
{
    std::size_t peak = window.size() / 2;
    // The candidate is replaced along the way, so the scan ends on the maximum. The strict
    // comparison leaves the middle in place when nothing exceeds it.
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (window[i] > window[peak])
            peak = i;
    }
    return peak;
}

} // namespace

void StftEngine::configure(std::size_t analysisChannels, std::size_t synthesisChannels,
                           std::size_t frameLength, std::size_t extraHistory)
{
    m_analysisChannels = analysisChannels;
    m_synthesisChannels = synthesisChannels;
    m_frameLength = frameLength;
    // A quarter of the frame, rounded up: 1001 gives 251, and 4 × 251 = 1004 covers the frame. The
    // factor 4 also keeps the band count even. The frame must fit the transform, since windowFrame
    // zeroes the gap between the two lengths.
    const std::size_t quarterFrame = ((frameLength + 1) / 2 + 1) / 2;
    m_fftLength = 4 * RealPlannedFft::fastLength(quarterFrame);
    m_fft.resize(m_fftLength);
    m_bands = m_fftLength / 2;
    // The extra history bounds framesInPast: a frame reaching further back would wrap into newer
    // samples.
    m_inputRingLength = frameLength + extraHistory;
    m_inputRing.assign(analysisChannels * m_inputRingLength, 0.0f);
    m_outputRing.assign(synthesisChannels * frameLength, 0.0f);
    m_overlapWeights.assign(frameLength, 0.0f);
    m_analysisWindow.assign(frameLength, 0.0f);
    m_synthesisWindow.assign(frameLength, 0.0f);
    // Analysis and synthesis share these rows, so analysing a channel overwrites the spectrum
    // waiting there for resynthesis.
    m_spectra.assign(std::max(analysisChannels, synthesisChannels) * m_bands, {});
    m_timeBuffer.assign(std::max(frameLength, m_fftLength), 0.0f);
    m_inputPosition = 0;
    m_outputPosition = 0;
}

void StftEngine::setWindow(std::size_t hop)
{
    m_hop = hop;
    const std::size_t length = m_frameLength;
    const double overlap = double(length) / double(hop);
    // An overlap of 4 gives 4 + 8 / 49 ≈ 4.163 and a beta of about 5.74. An overlap of 1 gives 1 +
    // 0.5 + 0.5 = 2, hence beta 0 and a flat window; the bound of 2 keeps the square root's
    // argument from going negative.
    const double shaped = overlap + 8.0 / ((overlap + 3.0) * (overlap + 3.0))
                          + 0.25 * std::max(0.0, 3.0 - overlap);
    const double bounded = std::max(2.0, shaped);
    m_kaiserBeta = std::numbers::pi * std::sqrt(bounded * bounded / 4.0 - 1.0);

    std::vector<float> window(length, 0.0f);
    const double norm = besselI0(m_kaiserBeta);
    for (std::size_t i = 0; i < length; ++i) {
        // Both parities put r = 0 at index length / 2: length 4 gives -1, -0.5, 0, 0.5 and length
        // 5 gives -0.8, -0.4, 0, 0.4, 0.8.
        const double r = double(2 * i + length % 2) / double(length) - 1.0;
        window[i] = float(besselI0(m_kaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm);
    }
    // Scale each residue class of the hop so that its squares sum to 1: analysis times synthesis
    // window then overlap-adds to a constant.
    for (std::size_t residue = 0; residue < hop && residue < length; ++residue) {
        double sum = 0.0;
        for (std::size_t i = residue; i < length; i += hop)
            sum += double(window[i]) * double(window[i]);
        // The sum is above zero, as the class has at least one sample and the window is positive
        // throughout. Values 0.3 and 0.4 sum to 0.25 in squares, so the scale 2 makes them 0.6 and
        // 0.8.
        const double scale = 1.0 / std::sqrt(sum);
        for (std::size_t i = residue; i < length; i += hop)
            window[i] = float(double(window[i]) * scale);
    }
    m_analysisWindow = window;
    m_synthesisWindow = window;
    double sum = 0.0;
    double squares = 0.0;
    for (const float value : window) {
        sum += value;
        squares += double(value) * double(value);
    }
    m_resolutionBands = sum > 0.0 ? double(m_fftLength) * squares / (sum * sum) : 0.0;
    // Searched after the scaling, which differs between residue classes and can move the maximum.
    m_analysisPeak = windowPeak(m_analysisWindow);
    m_synthesisPeak = windowPeak(m_synthesisWindow);
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void StftEngine::addOverlapWeight()
{
    const std::ptrdiff_t length = std::ptrdiff_t(m_frameLength);
    // Frames meet at their peaks, so synthesis sample i pairs with analysis sample i - shift. The
    // range keeps both indices inside: with length 8, a shift of 2 pairs 2..7 with 0..5. setWindow
    // makes both windows equal, which gives shift 0 and the whole frame.
    const std::ptrdiff_t shift = std::ptrdiff_t(m_synthesisPeak) - std::ptrdiff_t(m_analysisPeak);
    const float scale = float(m_fftLength);
    const std::size_t first = std::size_t(std::max<std::ptrdiff_t>(0, shift));
    const std::size_t end = std::size_t(std::min(length, length + shift));
    const float *analysis = m_analysisWindow.data();
    const float *synthesis = m_synthesisWindow.data();
    forRingRuns(m_outputPosition + first, end - first, m_frameLength,
                [&](std::size_t ring, std::size_t index, std::size_t count) {
                    float *weights = m_overlapWeights.data() + ring;
                    const std::size_t i0 = first + index;
                    for (std::size_t k = 0; k < count; ++k) {
                        const std::size_t i = i0 + k;
                        weights[k] += scale * analysis[std::size_t(std::ptrdiff_t(i) - shift)] * synthesis[i];
                    }
                });
}

void StftEngine::reset(float overlapWeight)
{
    m_inputPosition = m_frameLength;
    m_outputPosition = 0;
    std::fill(m_inputRing.begin(), m_inputRing.end(), 0.0f);
    std::fill(m_outputRing.begin(), m_outputRing.end(), 0.0f);
    std::fill(m_spectra.begin(), m_spectra.end(), std::complex<float>{});
    std::fill(m_overlapWeights.begin(), m_overlapWeights.end(), 0.0f);

    // Pre-fill with the steady-state weight of the frames that would have started before now, so
    // the first output is not divided by a nearly empty sum and fades in instead.
    addOverlapWeight();
    if (m_frameLength > m_hop) {
        // Running downwards lets each entry take a sum that is already complete. With frame 4 and
        // hop 1, products a, b, c, d become a+b+c+d, b+c+d, c+d, d; upwards, each would gain only
        // one neighbour.
        for (std::size_t i = m_frameLength - m_hop; i-- > 0;)
            m_overlapWeights[i] += m_overlapWeights[i + m_hop];
    }
    for (float &weight : m_overlapWeights)
        weight = weight * overlapWeight + spectral::kOverlapWeightFloor;
    // Drops the first hop, leaving the tails that earlier frames would have left for the next
    // synthesis step to add to.
    advanceOutput(m_hop);
}

void StftEngine::writeRuns(std::size_t channel, const float *samples, std::size_t count)
{
    float *ring = m_inputRing.data() + channel * m_inputRingLength;
    forRingRuns(m_inputPosition, count, m_inputRingLength, [&](std::size_t at, std::size_t index, std::size_t run) {
        std::copy(samples + index, samples + index + run, ring + at);
    });
}

// The position is common to all channels, so it moves once, after each channel has been written.
void StftEngine::moveInput(std::size_t count)
{
    // Most often one frame on: no division then.
    const std::size_t position = m_inputPosition + count;
    m_inputPosition = position < m_inputRingLength ? position : position % m_inputRingLength;
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void StftEngine::copyRecentInput(std::size_t channel, std::size_t count, float *destination) const
{
    const std::size_t ringLength = m_inputRingLength;
    const float *ring = m_inputRing.data() + channel * ringLength;
    // Twice the ring length keeps the unsigned difference from going below zero. Ring 10, position
    // 3 and count 5 start at 8 and read 8, 9, 0, 1, 2.
    const std::size_t start = (m_inputPosition + 2 * ringLength - count) % ringLength;
    forRingRuns(start, count, ringLength, [&](std::size_t at, std::size_t index, std::size_t run) {
        std::copy(ring + at, ring + at + run, destination + index);
    });
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void StftEngine::windowFrame(std::size_t channel, std::size_t framesInPast)
{
    const std::size_t length = m_frameLength;
    const std::size_t peak = m_analysisPeak;
    const std::size_t ringLength = m_inputRingLength;
    const float *ring = m_inputRing.data() + channel * ringLength;
    const std::size_t start = (m_inputPosition + 2 * ringLength - framesInPast - length) % ringLength;
    float *time = m_timeBuffer.data();
    const float *window = m_analysisWindow.data();
    // The half-bin transform is antiperiodic: samples before the peak wrap to the end with their
    // sign flipped.
    float *beforePeak = time + (m_fftLength - peak);
    // With transform 16, frame 12 and peak 6, samples 0..5 land negated in 10..15 and samples
    // 6..11 in 0..5. A ring run may straddle the peak, hence the split inside each run.
    forRingRuns(start, length, ringLength, [&](std::size_t at, std::size_t index, std::size_t count) {
        const float *samples = ring + at;
        const std::size_t flipped = index < peak ? std::min(count, peak - index) : 0;
        for (std::size_t k = 0; k < flipped; ++k)
            beforePeak[index + k] = -(window[index + k] * samples[k]);
        for (std::size_t k = flipped; k < count; ++k)
            time[index + k - peak] = window[index + k] * samples[k];
    });
    // The buffer still holds the previous transform's data, so the gap (6..9 in that example) has
    // to be cleared each time.
    std::fill(time + (length - peak), time + (m_fftLength - peak), 0.0f);
}

void StftEngine::analysisStep(std::size_t channel, std::size_t framesInPast)
{
    windowFrame(channel, framesInPast);
    m_fft.forward(m_timeBuffer.data(), spectrum(channel));
}

void StftEngine::analysisStep(std::size_t channel, std::size_t framesInPast, float *real, float *imaginary)
{
    windowFrame(channel, framesInPast);
    m_fft.forward(m_timeBuffer.data(), real, imaginary);
}

void StftEngine::synthesisStep(std::size_t channel)
{
    // The weights count frames, not channels: channel 0 must be synthesised exactly once per
    // frame, or the division in readOutput no longer matches the sums.
    if (channel == 0)
        addOverlapWeight();
    m_fft.inverse(spectrum(channel), m_timeBuffer.data());
    overlapAdd(channel);
}

void StftEngine::synthesisStep(std::size_t channel, const float *real, const float *imaginary)
{
    if (channel == 0)
        addOverlapWeight();
    m_fft.inverse(real, imaginary, m_timeBuffer.data());
    overlapAdd(channel);
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void StftEngine::overlapAdd(std::size_t channel)
{
    const float *time = m_timeBuffer.data();
    const std::size_t length = m_frameLength;
    const std::size_t peak = m_synthesisPeak;
    float *ring = m_outputRing.data() + channel * length;
    const float *window = m_synthesisWindow.data();
    const float *beforePeak = time + (m_fftLength - peak);
    // Undoes windowFrame's placement: the part before the peak is read from the buffer's end and
    // subtracted, which reverses its sign flip. The ring is one frame long, so every position
    // receives exactly one sample, and the buffer's gap is not read.
    forRingRuns(m_outputPosition, length, length, [&](std::size_t at, std::size_t index, std::size_t count) {
        float *out = ring + at;
        const std::size_t flipped = index < peak ? std::min(count, peak - index) : 0;
        for (std::size_t k = 0; k < flipped; ++k)
            out[k] -= beforePeak[index + k] * window[index + k];
        for (std::size_t k = flipped; k < count; ++k)
            out[k] += time[index + k - peak] * window[index + k];
    });
}


} // namespace zolv::audio
