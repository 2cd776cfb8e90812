/*
 * Lowers resonances in a stereo signal with a chain of filter slots whose depths move over time.
 * Each sample pair goes into a ring buffer for analysis and, at the same time, straight through
 * the slots, so the audio itself does not wait for a frame to fill. The difference the slots make
 * is routed by a stereo matrix, scaled by the wet amount and added back to the input. Settings
 * only set targets, which processing approaches gradually, while reset jumps to them.
 * updateDisplay turns the slot and spectrum state into telemetry.
 */
#include "core/audio/pro/resonance_suppressor.h"

#include "core/audio/pro/stereo_biquad.h"
#include "core/audio/pro/stereo_sample.h"
#include "core/audio/spectral/complex_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zolv::audio {

namespace {

// Picks the smallest doubling of the minimum size that covers the base size scaled by the sample
// rate, so a frame spans about the same time at different rates. The comparison multiplies instead
// of dividing to avoid rounding, and needs 64 bits: 16384 * 192000 is already 3145728000.
int frameSizeFor(int sampleRate, int quality)
{
    const long long wanted =
        static_cast<long long>(kResonanceBaseFrameSizes[static_cast<std::size_t>(quality)]) * sampleRate;
    int size = kResonanceMinFrameSize;
    while (static_cast<long long>(size) * kResonanceReferenceRate < wanted)
        size *= 2;
    return size;
}

// Response of one section at z⁻¹ = phasor.
std::complex<double> sectionResponse(const BiquadCoefficients &c, std::complex<double> phasor,
                                     std::complex<double> phasorSquared)
{
    const std::complex<double> numerator = c[0] + c[1] * phasor + c[2] * phasorSquared;
    const std::complex<double> denominator = 1.0 + c[3] * phasor + c[4] * phasorSquared;
    // Multiplying by the conjugate of the denominator and dividing by its squared magnitude is a
    // complex division with a single real division.
    return scaled(multiplyConjugate(numerator, denominator), 1.0 / squaredMagnitude(denominator));
}

} // namespace

std::unique_ptr<ResonanceSuppressor> ResonanceSuppressor::create(int sampleRate, int quality)
{
    // The range check has to come first because the constructor uses quality as an index into the
    // table of base sizes.
    if (sampleRate < kResonanceMinRate || sampleRate > kResonanceMaxRate || quality < 0
        || quality > kResonanceMaxQuality) {
        throw std::invalid_argument("invalid resonance rate or quality");
    }
    return std::unique_ptr<ResonanceSuppressor>(new ResonanceSuppressor(sampleRate, quality));
}

// The buffers get their size here and depend on rate and quality, so both stay fixed for the life
// of the object. The two glide values differ in kind: m_smoothing moves a value by a fraction of
// the remaining distance, while m_crossfadeStep is a constant step that completes a fade in the
// glide time.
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
    // A Hann window divided by size and not by size - 1, so it is periodic and fits the
    // quarter-frame hop.
    for (std::size_t i = 0; i < size; ++i)
        m_window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(size));
    m_frame.assign(size, 0.0);
    m_magnitude.assign(size / 2, 0.0);
    m_spectrum.assign(size / 2, {});
    // The exponent uses the hop length, so this coefficient fits one update per hop and not one
    // per sample.
    m_averageCoefficient = 1.0 - std::exp(-double(m_hop) / (kResonanceAverageSeconds * sampleRate));

    const float top = std::min(kResonanceUpperShareOfRate * static_cast<float>(sampleRate),
                               kResonanceDisplayCeilingHz);
    // The points are spaced evenly in pitch: from 20 Hz to 20000 Hz, the middle would lie near 632
    // Hz. Dividing by the count minus one puts the last point exactly on top.
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const double frequency = kResonanceDisplayFloorHz
            * std::pow(double(top) / kResonanceDisplayFloorHz, double(i) / (kResonanceDisplayPoints - 1));
        m_displayFrequencies[i] = static_cast<float>(frequency);
        // Uses the stored float frequency, so the curve is computed at the very frequency that
        // telemetry reports.
        const double omega = 2.0 * std::numbers::pi * double(m_displayFrequencies[i]) / sampleRate;
        m_displayPhasors[i] = std::polar(1.0, -omega);
    }

    m_settings = session::ResonanceSettings{};
    // Takes over the requested quality, because configure refuses settings whose quality differs
    // from this object's.
    m_settings.quality = quality;
    // Must run before reset, which copies the targets that are computed here.
    applySettings();
    reset();
}

bool ResonanceSuppressor::validate(const session::ResonanceSettings &settings, int sampleRate)
{
    return sampleRate > 0 && session::isValidResonanceSettings(settings, static_cast<std::uint32_t>(sampleRate));
}

// A refused call changes nothing. Another quality may need another frame size, so it takes a new
// object.
bool ResonanceSuppressor::configure(const session::ResonanceSettings &settings)
{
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

// Gives the share of the remaining distance covered per sample. For 10 ms at 48000 Hz the time is
// 480 samples and the result about 0.0021; after those 480 samples some 63 percent of the way is
// done.
double ResonanceSuppressor::timeCoefficient(float milliseconds) const
{
    const float product = static_cast<float>(m_sampleRate) * milliseconds;
    return 1.0 - std::exp(-1.0 / (double(product) * 0.001));
}

void ResonanceSuppressor::applySettings()
{
    m_curveDirty = true;
    m_attackCoefficient = timeCoefficient(m_settings.attackMs);
    m_releaseCoefficient = timeCoefficient(m_settings.releaseMs);

    const float gain = std::pow(10.0f, m_settings.outputDb / 20.0f);
    // Balance only lowers the opposite side: 0.25 leaves the right gain as it is and multiplies
    // the left by 0.75.
    m_targetLeftGain = m_settings.balance > 0.0f ? gain * (1.0f - m_settings.balance) : gain;
    m_targetRightGain = m_settings.balance < 0.0f ? gain * (1.0f + m_settings.balance) : gain;

    // The matrix holds left from left, left from right, right from left, right from right, and
    // acts on the change made by the slots, not on the signal. Mode 1 keeps only the left change,
    // mode 2 only the right, mode 3 gives both sides the average, and the default keeps the sides
    // separate.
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

    // The key replaces the input only in the analysis ring; the slots filter the main signal in
    // either case.
    const bool listenToKey = m_settings.hasSidechain && key != nullptr;
    m_ringLeft[m_writePosition] = listenToKey ? limitSample((*key)[0]) : inputLeft;
    m_ringRight[m_writePosition] = listenToKey ? limitSample((*key)[1]) : inputRight;
    m_writePosition = (m_writePosition + 1) % m_frameSize;
    m_filled = std::min(m_filled + 1, m_frameSize);
    // Fires once per hop, but analysis waits until the ring has filled. With a frame of 2048 and a
    // hop of 512, the expiries at samples 512, 1024 and 1536 pass without it, and the first
    // analysis comes at 2048.
    if (m_countdown-- <= 1) {
        m_countdown = m_hop;
        if (m_filled == m_frameSize)
            analyse();
    }

    std::array<double, 2> t{inputLeft, inputRight};
    for (Slot &slot : m_slots) {
        // A growing depth follows the attack time, a shrinking one the release time.
        const double rate = slot.targetDepth > slot.depth ? m_attackCoefficient : m_releaseCoefficient;
        slot.depth = static_cast<float>(slot.depth + (slot.targetDepth - slot.depth) * rate);
        // An exponential release only creeps towards zero; the floor ends it, so that
        // updateDisplay can skip the slot.
        if (slot.depth < kResonanceDepthFloor)
            slot.depth = 0.0f;
        for (int channel = 0; channel < 2; ++channel) {
            // The filter runs even at depth 0, which keeps its state in step with the signal for
            // the moment the depth rises.
            double y = transposedBiquadStep(slot.current.coefficients, t[channel],
                                            slot.current.s1[channel], slot.current.s2[channel]);
            // During a fade the former coefficients keep running with their own state. At a
            // crossfade of 0.25 the result is one quarter new and three quarters old.
            if (slot.crossfade < 1.0f) {
                const double old = transposedBiquadStep(slot.previous.coefficients, t[channel],
                                                        slot.previous.s1[channel],
                                                        slot.previous.s2[channel]);
                y = slot.crossfade * y + (1.0 - slot.crossfade) * old;
            }
            // Depth 0 passes the signal and depth 1 gives the full filter output. The result feeds
            // the next slot, so the slots act in series.
            t[channel] += slot.depth * (y - t[channel]);
        }
        // Advanced after both channels, so left and right are mixed with the same weight.
        if (slot.crossfade < 1.0f)
            slot.crossfade = std::min(slot.crossfade + m_crossfadeStep, 1.0f);
    }

    // Only the change goes through the matrix, so the dry signal stays in its own channel. In mode
    // 3, changes of -0.2 on the left and 0 on the right become -0.1 on each side.
    const double changeLeft = t[0] - inputLeft;
    const double changeRight = t[1] - inputRight;
    for (std::size_t i = 0; i < m_matrix.size(); ++i)
        m_matrix[i] += (m_targetMatrix[i] - m_matrix[i]) * m_smoothing;
    const double removedLeft = m_matrix[0] * changeLeft + m_matrix[1] * changeRight;
    const double removedRight = m_matrix[2] * changeLeft + m_matrix[3] * changeRight;
    // The sign is turned so that this holds the signal taken away, before the wet amount and the
    // gains apply.
    m_removed = {static_cast<float>(-removedLeft), static_cast<float>(-removedRight)};

    m_wet += (m_settings.wet - m_wet) * m_smoothing;
    m_leftGain += (m_targetLeftGain - m_leftGain) * m_smoothing;
    m_rightGain += (m_targetRightGain - m_rightGain) * m_smoothing;
    left = limitSample(static_cast<float>((inputLeft + m_wet * removedLeft) * m_leftGain));
    right = limitSample(static_cast<float>((inputRight + m_wet * removedRight) * m_rightGain));
    m_telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
}

// Clears the signal history and keeps the settings. The gliding values jump to their targets, so
// the first samples afterwards do not fade in from old ones.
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
    m_wet = m_settings.wet;
    m_leftGain = m_targetLeftGain;
    m_rightGain = m_targetRightGain;
    m_matrix = m_targetMatrix;

    m_telemetry = ResonanceTelemetry{};
    m_telemetry.frequencyHz = m_displayFrequencies;
    const auto floorDb = static_cast<float>(kResonanceSpectrumFloorDb);
    m_telemetry.spectrumDb.fill(floorDb);
    m_telemetry.averageSpectrumDb.fill(floorDb);
    m_telemetry.peakSpectrumDb.fill(floorDb);
    // The fresh telemetry has lost its sensitivity curve, so updateDisplay has to compute it
    // again.
    m_curveDirty = true;
    updateDisplay();
}

void ResonanceSuppressor::updateDisplay()
{
    float deepest = 0.0f;
    for (int s = 0; s < kResonanceSlotCount; ++s) {
        const Slot &slot = m_slots[s];
        // A depth of 0.5 shows as about -6 dB; the floor keeps the logarithm finite when the depth
        // reaches 1.
        const double gain = std::max(1.0 - double(slot.depth), kResonanceSlotGainFloor);
        m_telemetry.slotTable[s] = {slot.frequencyHz, slot.q, static_cast<float>(20.0 * std::log10(gain))};
        deepest = std::min(deepest, m_telemetry.slotTable[s].gainDb);
    }
    // Starts from the deepest slot because a narrow one can fall between two display points and
    // would be missed by the curve alone.
    float reduction = deepest;

    const int half = m_frameSize / 2;
    // The fall rate per second becomes a fall per hop, so the held peaks sink at the same speed
    // whatever the frame size.
    const double peakFall = kResonancePeakFallDbPerSecond * m_hop / m_sampleRate;
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const float frequency = m_displayFrequencies[i];
        // Finds the nearest bin: 1000 Hz with a frame of 2048 at 48000 Hz gives 42.67, so bin 43.
        // The limits below keep it inside the half spectrum and off bin 0, the constant part.
        long bin = std::lround(static_cast<float>(m_frameSize) * frequency / static_cast<float>(m_sampleRate));
        if (bin >= half)
            bin = half - 1;
        if (bin < 2)
            bin = 1;
        const double level = std::clamp(20.0 * std::log10(std::max(m_magnitude[bin], kResonanceMagnitudeFloor)),
                                        kResonanceSpectrumFloorDb, kResonanceSpectrumCeilingDb);
        m_telemetry.spectrumDb[i] = static_cast<float>(level);
        m_telemetry.averageSpectrumDb[i] = static_cast<float>(
            m_telemetry.averageSpectrumDb[i] + (level - m_telemetry.averageSpectrumDb[i]) * m_averageCoefficient);
        m_telemetry.peakSpectrumDb[i] =
            static_cast<float>(std::max(m_telemetry.peakSpectrumDb[i] - peakFall, level));
        // The bias does not depend on the audio, so it is computed only after a settings change or
        // a reset.
        if (m_curveDirty)
            m_telemetry.sensitivityDb[i] = static_cast<float>(nodeBiasDb(frequency));

        // A slot without depth contributes exactly 1.
        const std::complex<double> phasor = m_displayPhasors[i];
        const std::complex<double> phasorSquared = multiply(phasor, phasor);
        std::complex<double> product = 1.0;
        for (const Slot &slot : m_slots) {
            if (slot.depth == 0.0f)
                continue;
            std::complex<double> response = sectionResponse(slot.current.coefficients, phasor, phasorSquared);
            if (slot.crossfade < 1.0f) {
                const std::complex<double> old = sectionResponse(slot.previous.coefficients, phasor, phasorSquared);
                response = double(slot.crossfade) * response + (1.0 - slot.crossfade) * old;
            }
            // The same blend as in processPair, in terms of frequency response: a depth of 0.5 on
            // a response of 0 leaves a factor of 0.5. Factors multiply because the slots run in
            // series. Wet amount, stereo matrix and output gain are not part of this curve.
            product = multiply(product, 1.0 + double(slot.depth) * (response - 1.0));
        }
        // Capped at 0 dB, so the curve shows only reduction even where a response rises above 1.
        const double value =
            std::min(0.0, 20.0 * std::log10(std::max(std::sqrt(squaredMagnitude(product)), kResonanceMagnitudeFloor)));
        m_telemetry.reductionCurveDb[i] = static_cast<float>(value);
        reduction = std::min(reduction, static_cast<float>(value));
    }
    m_telemetry.reductionDb = std::min(0.0f, reduction);
    m_curveDirty = false;
}

} // namespace zolv::audio
