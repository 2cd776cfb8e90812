/*
 * Filters a stereo pair through a chain of notch slots, sample by sample, while a ring buffer
 * gathers frames for the spectral analysis. processPair stores the sample, runs the analysis at
 * hop boundaries once the ring is full, moves each slot's depth towards its target and applies the
 * slots in series. What the slots changed is then routed by the stereo matrix and added back to
 * the input. Settings are turned into targets that the sample path glides to, whereas reset jumps
 * straight to them. publishAnalysis copies slots and spectrum into the telemetry.
 */
#include "core/audio/smart_voice/stages/resonance_suppressor.h"

#include "core/audio/smart_voice/stereo_biquad.h"
#include "core/audio/smart_voice/stereo_sample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zolv::audio {

namespace {

// Doubles the minimum size until the frame lasts at least as long as the quality's base size does
// at the reference rate, so higher rates get longer frames. The products are 64-bit because size
// times rate can outgrow an int.
int frameSizeFor(int sampleRate, int quality)
{
    const long long wanted =
        static_cast<long long>(kResonanceBaseFrameSizes[static_cast<std::size_t>(quality)]) * sampleRate;
    int size = kResonanceMinFrameSize;
    while (static_cast<long long>(size) * kResonanceReferenceRate < wanted)
        size *= 2;
    return size;
}

} // namespace

std::unique_ptr<ResonanceSuppressor> ResonanceSuppressor::create(int sampleRate, int quality)
{
    // This has to come before construction, since the constructor indexes the frame size table
    // with quality and divides by the rate.
    if (sampleRate < kResonanceMinRate || sampleRate > kResonanceMaxRate || quality < 0
        || quality > kResonanceMaxQuality) {
        throw std::invalid_argument("invalid resonance rate or quality");
    }
    return std::unique_ptr<ResonanceSuppressor>(new ResonanceSuppressor(sampleRate, quality));
}

// m_hop is computed from m_frameSize, so m_frameSize must stay declared ahead of it in the class.
ResonanceSuppressor::ResonanceSuppressor(int sampleRate, int quality)
    : m_sampleRate(sampleRate),
      m_frameSize(frameSizeFor(sampleRate, quality)),
      m_hop(m_frameSize / 4),
      m_quality(quality),
      m_smoothing(static_cast<float>(1.0 - std::exp(-1.0 / (kSmartVoiceGlideSeconds * sampleRate)))),
      m_crossfadeStep(static_cast<float>(1.0 / (kSmartVoiceGlideSeconds * sampleRate)))
{
    const auto size = static_cast<std::size_t>(m_frameSize);
    m_plan.setSize(size);
    m_fftInput.assign(size, {});
    m_fftOutput.assign(size, {});
    m_ringLeft.assign(size, 0.0);
    m_ringRight.assign(size, 0.0);
    m_window.resize(size);
    // Dividing by size, not size - 1, makes this the periodic Hann window: it starts at 0, peaks
    // at 1 in the middle and would return to 0 one sample past the end.
    for (std::size_t i = 0; i < size; ++i)
        m_window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(size));
    m_frame.assign(size, 0.0);
    m_magnitude.assign(size / 2, 0.0);
    m_spectrum.assign(size / 2, {});
    // Based on the hop rather than one sample, because the average advances once per analysis
    // frame.
    m_averageCoefficient = 1.0 - std::exp(-double(m_hop) / (kResonanceAverageSeconds * sampleRate));

    const float top = std::min(kResonanceUpperShareOfRate * static_cast<float>(sampleRate),
                               kResonanceDisplayCeilingHz);
    const int half = m_frameSize / 2;
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        // Logarithmic spacing: i = 0 gives the floor, the last point gives top, and each step
        // multiplies by the same ratio.
        const double frequency = kResonanceDisplayFloorHz
            * std::pow(double(top) / kResonanceDisplayFloorHz, double(i) / (kResonanceDisplayPoints - 1));
        m_displayFrequencies[i] = static_cast<float>(frequency);
        // The nearest bin, kept within 1..half-1 so that DC is skipped and m_magnitude is never
        // read past its end. With a 4096 frame at 48000 Hz, 1000 Hz falls at 85.33 and reads bin
        // 85.
        long bin = std::lround(static_cast<float>(m_frameSize) * m_displayFrequencies[i]
                               / static_cast<float>(sampleRate));
        if (bin >= half)
            bin = half - 1;
        if (bin < 2)
            bin = 1;
        m_displayBins[i] = static_cast<int>(bin);
    }

    m_settings = session::ResonanceSettings{};
    m_settings.quality = quality;
    // applySettings must precede reset, which copies the target gains and matrix into the running
    // ones.
    applySettings();
    reset();
}

bool ResonanceSuppressor::validate(const session::ResonanceSettings &settings, int sampleRate)
{
    return sampleRate > 0 && session::isValidResonanceSettings(settings, static_cast<std::uint32_t>(sampleRate));
}

bool ResonanceSuppressor::configure(const session::ResonanceSettings &settings)
{
    // A different quality is refused because the buffers, window and display bins were sized for
    // the created one.
    if (!validate(settings, m_sampleRate) || settings.quality != m_quality)
        return false;
    m_settings = settings;
    applySettings();
    return true;
}

std::uint32_t ResonanceSuppressor::tailFrames() const
{
    return static_cast<std::uint32_t>(kResonanceTailSeconds * m_sampleRate);
}

double ResonanceSuppressor::timeCoefficient(float milliseconds) const
{
    // Per-sample coefficient of a one-pole glide that covers about 63% of the distance in the
    // given time. 10 ms at 48000 Hz is 480 samples and gives about 0.00208.
    const float product = static_cast<float>(m_sampleRate) * milliseconds;
    return 1.0 - std::exp(-1.0 / (double(product) * 0.001));
}

void ResonanceSuppressor::applySettings()
{
    m_telemetry.settings = m_settings;
    m_attackCoefficient = timeCoefficient(m_settings.attackMs);
    m_releaseCoefficient = timeCoefficient(m_settings.releaseMs);

    const float gain = std::pow(10.0f, m_settings.outputDb / 20.0f);
    // Balance only turns the opposite side down: at 0.25 the left gain is multiplied by 0.75 and
    // the right one stays as it is.
    m_targetLeftGain = m_settings.balance > 0.0f ? gain * (1.0f - m_settings.balance) : gain;
    m_targetRightGain = m_settings.balance < 0.0f ? gain * (1.0f + m_settings.balance) : gain;

    // The matrix routes the change made by the slots, not the signal itself. Its first two entries
    // feed the left output, the last two the right. In mode 3 a change of -0.2 on the left and 0
    // on the right becomes -0.1 on both.
    switch (m_settings.stereo) {
    case 1:
        m_targetMatrix = {1.0f, 0.0f, 0.0f, 0.0f};
        break;
    case 2:
        m_targetMatrix = {0.0f, 0.0f, 0.0f, 1.0f};
        break;
    case 3:
        m_targetMatrix = {0.5f, 0.5f, 0.5f, 0.5f};
        break;
    default:
        m_targetMatrix = {1.0f, 0.0f, 0.0f, 1.0f};
        break;
    }
}

void ResonanceSuppressor::process(float &left, float &right)
{
    processPair(left, right, nullptr);
}

void ResonanceSuppressor::process(float &left, float &right, float keyLeft, float keyRight)
{
    const std::array<float, 2> key{keyLeft, keyRight};
    processPair(left, right, &key);
}

void ResonanceSuppressor::processPair(float &left, float &right, const std::array<float, 2> *key)
{
    const float inputLeft = limitSample(left);
    const float inputRight = limitSample(right);
    m_telemetry.inputPeak = std::max(std::fabs(inputLeft), std::fabs(inputRight));

    // The key replaces the input in the analysis ring alone; the slots below still filter the
    // input.
    const bool listenToKey = m_settings.hasSidechain && key != nullptr;
    m_ringLeft[m_writePosition] = listenToKey ? limitSample((*key)[0]) : inputLeft;
    m_ringRight[m_writePosition] = listenToKey ? limitSample((*key)[1]) : inputRight;
    m_writePosition = (m_writePosition + 1) % m_frameSize;
    m_filled = std::min(m_filled + 1, m_frameSize);
    // Fires on every m_hop-th call: a hop of 4 counts 4, 3, 2, 1 and triggers on the fourth. By
    // then m_writePosition has moved on, so in a full ring it marks the oldest sample.
    if (m_countdown-- <= 1) {
        m_countdown = m_hop;
        if (m_filled == m_frameSize)
            analyse();
    }

    StereoLanes t{inputLeft, inputRight};
    for (Slot &slot : m_slots) {
        const double rate = slot.targetDepth > slot.depth ? m_attackCoefficient : m_releaseCoefficient;
        slot.depth = static_cast<float>(slot.depth + (slot.targetDepth - slot.depth) * rate);
        // Ends the release at an exact zero, which publishAnalysis and bankResponseSquared test
        // for to skip a slot.
        if (slot.depth < kResonanceDepthFloor)
            slot.depth = 0.0f;
        // The section runs even at zero depth, so its state already follows the signal when the
        // depth rises again.
        StereoLanes y = transposedBiquadStep(slot.current.coefficients, t, slot.current.s1, slot.current.s2);
        if (slot.crossfade < 1.0f) {
            // The old section gets the same input as the new one until the fade reaches 1, so a
            // redesigned slot moves over without a jump.
            const StereoLanes old = transposedBiquadStep(slot.previous.coefficients, t, slot.previous.s1, slot.previous.s2);
            y = double(slot.crossfade) * y + (1.0 - slot.crossfade) * old;
            slot.crossfade = std::min(slot.crossfade + m_crossfadeStep, 1.0f);
        }
        // Depth 0 passes the slot's input on, depth 1 passes the filtered signal; the result feeds
        // the next slot.
        t += double(slot.depth) * (y - t);
    }

    const double changeLeft = t[0] - inputLeft;
    const double changeRight = t[1] - inputRight;
    for (std::size_t i = 0; i < m_matrix.size(); ++i)
        m_matrix[i] += (m_targetMatrix[i] - m_matrix[i]) * m_smoothing;
    const double removedLeft = m_matrix[0] * changeLeft + m_matrix[1] * changeRight;
    const double removedRight = m_matrix[2] * changeLeft + m_matrix[3] * changeRight;
    // Taken before the wet mix and output gains, with the sign turned: a sample lowered from 0.5
    // to 0.3 reports 0.2 under the default matrix.
    m_removed = {static_cast<float>(-removedLeft), static_cast<float>(-removedRight)};

    m_wet += (m_settings.wet - m_wet) * m_smoothing;
    m_leftGain += (m_targetLeftGain - m_leftGain) * m_smoothing;
    m_rightGain += (m_targetRightGain - m_rightGain) * m_smoothing;
    left = limitSample(static_cast<float>((inputLeft + m_wet * removedLeft) * m_leftGain));
    right = limitSample(static_cast<float>((inputRight + m_wet * removedRight) * m_rightGain));
    m_telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
}

void ResonanceSuppressor::reset()
{
    std::fill(m_ringLeft.begin(), m_ringLeft.end(), 0.0);
    std::fill(m_ringRight.begin(), m_ringRight.end(), 0.0);
    std::fill(m_fftInput.begin(), m_fftInput.end(), std::complex<double>{});
    std::fill(m_fftOutput.begin(), m_fftOutput.end(), std::complex<double>{});
    std::fill(m_plan.work.begin(), m_plan.work.end(), std::complex<double>{});
    std::fill(m_frame.begin(), m_frame.end(), 0.0);
    std::fill(m_magnitude.begin(), m_magnitude.end(), 0.0);
    std::fill(m_spectrum.begin(), m_spectrum.end(), std::complex<double>{});
    m_slots.fill(Slot{});
    m_writePosition = 0;
    m_filled = 0;
    m_countdown = m_hop;
    m_removed = {};
    // With no signal history left there is nothing to glide from, so the running values start at
    // their targets.
    m_wet = m_settings.wet;
    m_leftGain = m_targetLeftGain;
    m_rightGain = m_targetRightGain;
    m_matrix = m_targetMatrix;

    m_telemetry = ResonanceTelemetry{};
    m_telemetry.frequencyHz = m_displayFrequencies;
    m_telemetry.sampleRate = m_sampleRate;
    m_telemetry.settings = m_settings;
    // A fresh record holds 0 dB in its curves. Without this fill the average and the peak hold
    // would sink from there after each reset.
    const auto floorDb = static_cast<float>(kResonanceSpectrumFloorDb);
    m_telemetry.spectrumDb.fill(floorDb);
    m_telemetry.averageSpectrumDb.fill(floorDb);
    m_telemetry.peakSpectrumDb.fill(floorDb);
    publishAnalysis();
}

// The end of every analysis frame: the slot table, the spectrum as the display reads it, and what
// the control side needs to draw the remaining curves. The deepest cut is read at the slots'
// centres, where the notches are deepest, rather than along a whole curve.
void ResonanceSuppressor::publishAnalysis()
{
    float reduction = 0.0f;
    for (int s = 0; s < kResonanceSlotCount; ++s) {
        const Slot &slot = m_slots[s];
        const double gain = std::max(1.0 - double(slot.depth), kResonanceSlotGainFloor);
        m_telemetry.slotTable[s] = {slot.frequencyHz, slot.q, static_cast<float>(20.0 * std::log10(gain))};
        reduction = std::min(reduction, m_telemetry.slotTable[s].gainDb);
        m_telemetry.slotResponses[s] = {slot.current.coefficients, slot.previous.coefficients, slot.depth,
                                        slot.crossfade};
    }
    const double floorSquared = kResonanceMagnitudeFloor * kResonanceMagnitudeFloor;
    // A second pass, because bankResponseSquared needs every slot's response filled in.
    // Overlapping notches add up: two slots with full nulls at the same centre and depth 0.5 cut
    // about 12 dB together, where each alone gives 6.
    for (const Slot &slot : m_slots) {
        if (slot.depth == 0.0f)
            continue;
        const double squared = bankResponseSquared(m_telemetry.slotResponses, slot.centre);
        reduction = std::min(reduction, static_cast<float>(10.0 * std::log10(std::max(squared, floorSquared))));
    }
    m_telemetry.reductionDb = reduction;

    // Converts the fall per second to one frame: at a hop of 1024 and 48000 Hz, 10 dB per second
    // would be about 0.21 dB.
    const double peakFall = kResonancePeakFallDbPerSecond * m_hop / m_sampleRate;
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const double level = std::clamp(20.0 * std::log10(std::max(m_magnitude[m_displayBins[i]], kResonanceMagnitudeFloor)),
                                        kResonanceSpectrumFloorDb, kResonanceSpectrumCeilingDb);
        m_telemetry.spectrumDb[i] = static_cast<float>(level);
        m_telemetry.averageSpectrumDb[i] = static_cast<float>(
            m_telemetry.averageSpectrumDb[i] + (level - m_telemetry.averageSpectrumDb[i]) * m_averageCoefficient);
        m_telemetry.peakSpectrumDb[i] =
            static_cast<float>(std::max(m_telemetry.peakSpectrumDb[i] - peakFall, level));
    }
}

} // namespace zolv::audio
