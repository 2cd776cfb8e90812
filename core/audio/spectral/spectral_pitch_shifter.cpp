/*
 * Turns a stream of input frames into shifted output by running one spectral block per hop and
 * reading the engine's result frame by frame in between. process feeds input up to the block's
 * position, startBlock derives the block's flags and stretch from how far the input has moved, and
 * runBlock analyses, runs the stages and synthesises. The stages pass data on through the
 * per-channel bins, whose output values also carry the phases from one block to the next.
 * configure has to come first because it sizes the buffers that the stages index.
 */
#include "core/audio/spectral/spectral_pitch_shifter.h"

#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zolv::audio {

SpectralPitchShifter::SpectralPitchShifter(std::uint32_t seed) : m_random(seed) {}

void SpectralPitchShifter::configure(int channels, int frameLength, int hopLength)
{
    m_engine.configure(std::size_t(channels), std::size_t(channels), std::size_t(frameLength),
                       std::size_t(hopLength) + 1);
    m_engine.setWindow(std::size_t(hopLength));
    m_engine.reset(spectral::kShifterPrefillWeight);
    m_channels = channels;
    m_bands = int(m_engine.bands());
    m_lobeBands = spectral::kLobeShareOfResolution * float(m_engine.resolutionBands());
    const std::size_t bands = m_engine.bands();
    m_bins.assign(std::size_t(channels) * bands, ShiftBin{});
    m_peaks.assign(bands / 2, SpectralPeak{});
    m_peakCount = 0;
    m_bandEnergy.assign(bands, 0.0f);
    m_smoothedEnergy.assign(bands, 0.0f);
    m_sourceMap.assign(bands, BinSource{});
    m_forecasts.assign(std::size_t(channels) * bands, BinForecast{});
    m_formantEnvelope.assign(bands + 2, 0.0f);
    clearSchedule();
}

void SpectralPitchShifter::reset()
{
    m_engine.reset(spectral::kShifterPrefillWeight);
    // With -1, a first block at input offset 0 sees an advance of 1 and so analyses; 0 would make
    // it look as if no input had arrived.
    m_previousInputPosition = -1;
    clearBins();
    clearSchedule();
    m_silentFrames = 0;
    m_fundamentalWeighted = 0.0f;
    m_fundamentalWeight = 0.0f;
}

void SpectralPitchShifter::clearSchedule()
{
    // The default frame count is the largest value, so the next processed output frame starts a
    // block at once.
    m_schedule = ShiftSchedule{};
}

void SpectralPitchShifter::clearBins()
{
    std::fill(m_bins.begin(), m_bins.end(), ShiftBin{});
}

void SpectralPitchShifter::process(const float *const *inputs, int inputFrames,
                                   float *const *outputs, int outputFrames)
{
    m_copiedUpTo = 0;
    bool loud = false;
    if (m_channels > 0 && inputFrames > 0) {
        float energy = 0.0f;
        for (int channel = 0; channel < m_channels; ++channel) {
            for (int frame = 0; frame < inputFrames; ++frame)
                energy += inputs[channel][frame] * inputs[channel][frame];
        }
        // Negated so that a NaN energy counts as loud and is not bypassed; an empty input counts
        // as silent.
        loud = !(energy < spectral::kSilenceEnergyThreshold);
    }

    if (loud) {
        m_silentFrames = 0;
        m_silenceStarting = true;
    } else if (m_silentFrames >= spectral::kSilentFrameLengthsBeforeBypass * m_engine.frameLength()) {
        // Long silence: pass the input through and keep only the input history current.
        if (m_silenceStarting) {
            // The flag limits the clearing to the first bypassed call of a silence; the next loud
            // call arms it again.
            m_silenceStarting = false;
            clearSchedule();
            clearBins();
        }
        for (int channel = 0; channel < m_channels; ++channel) {
            for (int frame = 0; frame < outputFrames; ++frame)
                outputs[channel][frame] = inputFrames >= 1 ? inputs[channel][frame % inputFrames] : 0.0f;
        }
        feedInput(inputs, inputFrames);
        return;
    } else {
        // Short silences still run the blocks below, so the tail already in the engine plays out.
        m_silentFrames += std::uint64_t(inputFrames);
    }

    const std::uint64_t hop = m_engine.hop();
    for (int frame = 0; frame < outputFrames; ++frame) {
        // Tested before the increment, so blocks start exactly one hop apart: with a hop of 256, a
        // block at frame 0 is followed by one at frame 256.
        if (m_schedule.framesSinceBlock >= hop) {
            startBlock(frame, inputFrames, outputFrames, inputs);
            runBlock();
        }
        m_schedule.framesSinceBlock += 1;
        for (int channel = 0; channel < m_channels; ++channel)
            outputs[channel][frame] = m_engine.readOutput(std::size_t(channel));
        m_engine.advanceOutput(1);
    }
    feedInput(inputs, inputFrames);
    // Rebases the position to the start of the next call. With one frame each way and a hop of
    // 256, a block at 0 has become -256 when the next one starts, giving an advance of 256.
    m_previousInputPosition -= inputFrames;
}

void SpectralPitchShifter::feedInput(const float *const *inputs, int toIndex)
{
    // Only the last frameLength + hop frames can ever be analysed.
    const int limit = int(m_engine.frameLength() + m_engine.hop());
    const int count = std::min(toIndex - m_copiedUpTo, limit);
    if (count > 0) {
        for (int channel = 0; channel < m_channels; ++channel)
            m_engine.writeInput(std::size_t(channel), inputs[channel] + (toIndex - count),
                                std::size_t(count));
        m_engine.moveInput(std::size_t(count));
    }
    // Moves on even when older frames were skipped, so a later feed in the same call never goes
    // back for them.
    m_copiedUpTo = toIndex;
}

void SpectralPitchShifter::startBlock(int outputFrame, int inputFrames, int outputFrames,
                                      const float *const *inputs)
{
    const int hop = int(m_engine.hop());
    m_schedule.framesSinceBlock = 0;
    const int inputOffset =
        int(std::round(float(outputFrame) * float(inputFrames) / float(outputFrames)));
    const int advance = inputOffset - m_previousInputPosition;
    m_previousInputPosition = inputOffset;
    feedInput(inputs, inputOffset);
    m_schedule.freshSpectrum = advance > 0;
    if (m_schedule.freshSpectrum)
        m_schedule.refreshPrevious = std::abs(advance - hop) > 1;
    m_schedule.frequencyMapActive = pitchRatio != 1.0f;
    m_schedule.formantsActive =
        formantRatio != 1.0f || (formantCompensation && m_schedule.frequencyMapActive);
    // A hop of 256 with an advance of 128 gives 2; the lower bound of 1 avoids dividing by zero
    // when the input stood still.
    m_schedule.stretchFactor = float(hop) / float(std::max(1, advance));
}

void SpectralPitchShifter::runBlock()
{
    const std::size_t bands = std::size_t(m_bands);
    if (m_schedule.freshSpectrum) {
        if (m_schedule.refreshPrevious) {
            for (int channel = 0; channel < m_channels; ++channel) {
                m_engine.analysisStep(std::size_t(channel), m_engine.hop());
                const ComplexFloat *spectrum = m_engine.spectrum(std::size_t(channel));
                ShiftBin *bins = row(channel);
                for (std::size_t b = 0; b < bands; ++b)
                    bins[b].previous = spectrum[b];
            }
        }
        for (int channel = 0; channel < m_channels; ++channel) {
            m_engine.analysisStep(std::size_t(channel), 0);
            const ComplexFloat *spectrum = m_engine.spectrum(std::size_t(channel));
            ShiftBin *bins = row(channel);
            for (std::size_t b = 0; b < bands; ++b)
                bins[b].input = spectrum[b];
        }
    }

    // When the input has not moved, previous already equals input, so forecast finds no phase
    // advance and the output phases must not be turned either.
    if (m_schedule.freshSpectrum)
        rotate();
    // Needed even without a fresh spectrum: formantStage scales the energies in place, and its
    // ratios would otherwise pile up from block to block. It also writes the identity source map
    // when no frequency map is active.
    trackEnergy();
    if (m_schedule.frequencyMapActive) {
        collectPeaks();
        buildSourceMap();
    }
    if (m_schedule.formantsActive)
        formantStage();
    // Reads the source map and the formant-weighted energies, and leaves in each output the first
    // estimate that predict refines.
    forecast();
    predict();
    // Has to wait until forecast has compared input with the rotated previous values; it then
    // stores the unrotated input for the next block.
    if (m_schedule.freshSpectrum) {
        for (ShiftBin &bin : m_bins)
            bin.previous = bin.input;
    }

    for (int channel = 0; channel < m_channels; ++channel) {
        ComplexFloat *spectrum = m_engine.spectrum(std::size_t(channel));
        const ShiftBin *bins = row(channel);
        for (std::size_t b = 0; b < bands; ++b)
            spectrum[b] = bins[b].output;
    }
    for (int channel = 0; channel < m_channels; ++channel)
        m_engine.synthesisStep(std::size_t(channel));
}

} // namespace zolv::audio
