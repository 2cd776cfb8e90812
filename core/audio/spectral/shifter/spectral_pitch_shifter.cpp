/*
 * Streams audio through spectral blocks, taking a call's input and output lengths independently,
 * so time stretch and pitch shift share one path. process() walks the output frames and, each time
 * a hop has been read out, startBlock() places the block in the input and sets m_schedule, which
 * runBlock() then follows through analysis, the stages' prediction and synthesis. feedInput()
 * keeps the engine's input history in step with that position. The stages' spectra, the schedule
 * and the input position carry over between calls, and configure() has to come before process().
 */
#include "core/audio/spectral/shifter/spectral_pitch_shifter.h"

#include "core/audio/spectral/shifter/flush_subnormals.h"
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
    // The stages are sized from the engine's band count and FFT length, so the engine has to be
    // configured first.
    m_stages.configure(channels, int(m_engine.bands()), int(m_engine.fftLength()), hopLength,
                       spectral::kLobeShareOfResolution * float(m_engine.resolutionBands()));
    m_resynthesis.configure(m_engine, channels);
    m_blendReal.assign(m_engine.bands(), 0.0f);
    m_blendImaginary.assign(m_engine.bands(), 0.0f);
    clearSchedule();
}

void SpectralPitchShifter::reset()
{
    m_engine.reset(spectral::kShifterPrefillWeight);
    // With -1, a block at input offset 0 still advances by 1 and so counts as having a fresh
    // spectrum.
    m_previousInputPosition = -1;
    m_stages.clearBins();
    clearSchedule();
    m_silentFrames = 0;
    m_stages.clearFundamental();
    m_resynthesis.reset();
}

void SpectralPitchShifter::clearSchedule()
{
    m_schedule = ShiftSchedule{};
}

ShiftSettings SpectralPitchShifter::settings() const
{
    return {pitchRatio, tonalityLimit, formantCompensation, formantRatio, formantRatioInverse, formantBase};
}

void SpectralPitchShifter::process(const float *const *inputs, int inputFrames,
                                   float *const *outputs, int outputFrames)
{
    // Counts in the current call's input indices, hence zero at each call.
    m_copiedUpTo = 0;
    bool loud = false;
    if (m_channels > 0 && inputFrames > 0) {
        float energy = 0.0f;
        for (int channel = 0; channel < m_channels; ++channel) {
            for (int frame = 0; frame < inputFrames; ++frame)
                energy += inputs[channel][frame] * inputs[channel][frame];
        }
        // Written as a negation so that a NaN energy counts as loud and never leads into the
        // bypass.
        loud = !(energy < spectral::kSilenceEnergyThreshold);
    }

    if (loud) {
        m_silentFrames = 0;
        m_silenceStarting = true;
    } else if (m_silentFrames >= spectral::kSilentFrameLengthsBeforeBypass * m_engine.frameLength()) {
        // Long silence: pass the input through and keep only the input history current.
        if (m_silenceStarting) {
            // The clearing happens once per silence; a loud call arms it again.
            m_silenceStarting = false;
            clearSchedule();
            m_stages.clearBins();
            m_resynthesis.reset();
        }
        for (int channel = 0; channel < m_channels; ++channel) {
            // Repeats the input when the output is longer: 4 frames in and 6 out read frames 0 1 2
            // 3 0 1. A longer input is cut off.
            for (int frame = 0; frame < outputFrames; ++frame)
                outputs[channel][frame] = inputFrames >= 1 ? inputs[channel][frame % inputFrames] : 0.0f;
        }
        feedInput(inputs, inputFrames);
        return;
    } else {
        m_silentFrames += std::uint64_t(inputFrames);
    }

    const std::uint64_t hop = m_engine.hop();
    for (int frame = 0; frame < outputFrames; ++frame) {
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
    // Moves the position into the next call's indices. With 512 input frames and the last block at
    // 400 it becomes -112, so a next block at 100 advances by 212.
    m_previousInputPosition -= inputFrames;
}

void SpectralPitchShifter::feedInput(const float *const *inputs, int toIndex)
{
    // Only the last frameLength + hop frames can ever be analysed.
    const int limit = int(m_engine.frameLength() + m_engine.hop());
    // Taken from the end of the new frames: with a limit of 5120 and 10000 new frames, copying
    // starts 4880 frames in. A count of zero or less copies nothing.
    const int count = std::min(toIndex - m_copiedUpTo, limit);
    if (count > 0) {
        for (int channel = 0; channel < m_channels; ++channel)
            m_engine.writeInput(std::size_t(channel), inputs[channel] + (toIndex - count),
                                std::size_t(count));
        m_engine.moveInput(std::size_t(count));
    }
    m_copiedUpTo = toIndex;
}

void SpectralPitchShifter::startBlock(int outputFrame, int inputFrames, int outputFrames,
                                      const float *const *inputs)
{
    const int hop = int(m_engine.hop());
    m_schedule.framesSinceBlock = 0;
    // Output frame 300 of 1024 with 512 input frames lands on input frame 150.
    const int inputOffset =
        int(std::round(float(outputFrame) * float(inputFrames) / float(outputFrames)));
    const int advance = inputOffset - m_previousInputPosition;
    m_previousInputPosition = inputOffset;
    feedInput(inputs, inputOffset);
    // Without new input since the last block, the block works on the spectrum already held.
    m_schedule.freshSpectrum = advance > 0;
    // At an advance within one frame of the hop, the input kept from the last block serves as the
    // previous spectrum; otherwise runBlock() analyses it anew, one hop back.
    if (m_schedule.freshSpectrum)
        m_schedule.refreshPrevious = std::abs(advance - hop) > 1;
    m_schedule.frequencyMapActive = pitchRatio != 1.0f;
    m_schedule.formantsActive =
        formantRatio != 1.0f || (formantCompensation && m_schedule.frequencyMapActive);
    // A hop of 1024 over an advance of 512 gives 2; the lower bound of 1 avoids dividing by zero
    // when the input stands still.
    m_schedule.stretchFactor = float(hop) / float(std::max(1, advance));
}

void SpectralPitchShifter::runBlock()
{
    // Empty bands decay into subnormal numbers, which cost many times a normal operation.
    const FlushSubnormals flush;
    if (m_schedule.freshSpectrum) {
        // Straight into the stages' rows.
        if (m_schedule.refreshPrevious) {
            for (int channel = 0; channel < m_channels; ++channel)
                m_engine.analysisStep(std::size_t(channel), m_engine.hop(), m_stages.previousReal(channel),
                                      m_stages.previousImaginary(channel));
        }
        for (int channel = 0; channel < m_channels; ++channel)
            m_engine.analysisStep(std::size_t(channel), 0, m_stages.inputReal(channel), m_stages.inputImaginary(channel));
        m_stages.rotate(true); // the outputs are turned in the forecast
    } else if (m_schedule.inputTraded) {
        // The last block traded its input for the previous one: this one works on it again.
        m_stages.inputFromPrevious();
    }

    const ShiftSettings current = settings();
    m_resynthesis.analyse(m_engine, current);
    m_stages.trackEnergy(m_schedule.frequencyMapActive, m_schedule.formantsActive ? &current : nullptr);
    if (m_schedule.frequencyMapActive) {
        m_stages.collectPeaks(current);
        m_stages.buildSourceMap();
    }
    if (m_schedule.formantsActive)
        m_stages.formantStage(current);
    m_stages.locateSources();
    m_stages.forecast(m_schedule.formantsActive, m_schedule.freshSpectrum);
    m_stages.predict(m_schedule.stretchFactor, m_random);
    if (m_schedule.freshSpectrum)
        m_stages.keepInputAsPrevious();
    // Set only after this block has read the old value. In a run of blocks without fresh input,
    // the first takes the traded input back and the later ones leave it in place.
    m_schedule.inputTraded = m_schedule.freshSpectrum;

    // The outputs stay the stages' state for the next block: the low band is blended into them for
    // the synthesis only, the bands it changes kept aside and put back after.
    for (int channel = 0; channel < m_channels; ++channel) {
        float *real = m_stages.outputReal(channel);
        float *imaginary = m_stages.outputImaginary(channel);
        if (m_resynthesis.active()) {
            // Both channels' turns share the blend rows, so each channel's bands are put back
            // before the next one is saved.
            const int blended = std::min(m_resynthesis.blendedBands(), m_stages.bands());
            std::copy(real, real + blended, m_blendReal.begin());
            std::copy(imaginary, imaginary + blended, m_blendImaginary.begin());
            m_resynthesis.blend(channel, real, imaginary);
            m_engine.synthesisStep(std::size_t(channel), real, imaginary);
            std::copy(m_blendReal.begin(), m_blendReal.begin() + blended, real);
            std::copy(m_blendImaginary.begin(), m_blendImaginary.begin() + blended, imaginary);
        } else {
            m_engine.synthesisStep(std::size_t(channel), real, imaginary);
        }
    }
}

} // namespace zolv::audio
