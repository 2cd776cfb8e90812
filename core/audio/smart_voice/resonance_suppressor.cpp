/*
 * Cuts resonances out of a stereo signal with a series of filters whose depths glide frame by
 * frame, while an analysis of the input or of a sidechain key runs beside them once per hop. The
 * audio passes straight through the filters, so the analysis frame adds no delay to it. The
 * constructor sizes the buffers, applySettings computes targets and reset copies those targets
 * into the gliding values, so they must run in that order. Later settings move the targets, and
 * processPair follows them. updateDisplay turns slots, magnitudes and settings into telemetry.
 */
#include "core/audio/smart_voice/resonance_suppressor.h"

#include "core/audio/smart_voice/stereo_biquad.h"
#include "core/audio/smart_voice/stereo_sample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zolv::audio {

namespace {

// Doubles the smallest frame until it lasts at least as long as the base size does at the
// reference rate. Quality 0 at 44100 Hz: 256 · 48000 is below 512 · 44100 but 512 · 48000 is not,
// so the result is 512. At 96000 Hz it is 1024, and at 8000 Hz it stays 128.
int frameSizeFor(int sampleRate, int quality)
{
    // The quality indexes the table directly, so it relies on the range check that create makes
    // first.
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
    if (sampleRate < kResonanceMinRate || sampleRate > kResonanceMaxRate || quality < 0
        || quality > kResonanceMaxQuality) {
        throw std::invalid_argument("invalid resonance rate or quality");
    }
    return std::unique_ptr<ResonanceSuppressor>(new ResonanceSuppressor(sampleRate, quality));
}

// At 48000 Hz and quality 0 the frame is 512 and the hop 128. The glide spans 384 frames:
// m_smoothing, about 0.0026, closes that share of the remaining gap per frame, while
// m_crossfadeStep, 1/384, ends a crossfade after a fixed time.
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
    // Dividing by size, not size - 1, gives the periodic Hann window: 0 at the first sample and 1
    // in the middle.
    for (std::size_t i = 0; i < size; ++i)
        m_window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(size));
    m_frame.assign(size, 0.0);
    // Holds bins 0 to size / 2 - 1, so a reader has to keep its index below size / 2, as
    // updateDisplay does.
    m_magnitude.assign(size / 2, 0.0);
    m_spectrum.assign(size / 2, {});
    // Advances per hop, not per frame: with a hop of 128 at 48000 Hz it is 1 - exp(-128 / 12000),
    // about 0.0106.
    m_averageCoefficient = 1.0 - std::exp(-double(m_hop) / (kResonanceAverageSeconds * sampleRate));

    const float top = std::min(kResonanceUpperShareOfRate * static_cast<float>(sampleRate),
                               kResonanceDisplayCeilingHz);
    // Neighbouring points keep a constant frequency ratio, from 20 Hz up to top. At 48000 Hz top
    // is the 20000 Hz ceiling; at 44100 Hz the share of the rate is lower and gives 19845 Hz.
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const double frequency = kResonanceDisplayFloorHz
            * std::pow(double(top) / kResonanceDisplayFloorHz, double(i) / (kResonanceDisplayPoints - 1));
        m_displayFrequencies[i] = static_cast<float>(frequency);
        // Stores e^-jω and e^-2jω, the delays of one and two samples, so bankResponseSquared needs
        // no sine or cosine.
        const double omega = 2.0 * std::numbers::pi * double(m_displayFrequencies[i]) / sampleRate;
        m_displayPhasors.real1[i] = std::cos(omega);
        m_displayPhasors.imaginary1[i] = -std::sin(omega);
        m_displayPhasors.real2[i] = std::cos(2.0 * omega);
        m_displayPhasors.imaginary2[i] = -std::sin(2.0 * omega);
    }

    m_settings = session::ResonanceSettings{};
    m_settings.quality = quality;
    applySettings();
    reset();
}

bool ResonanceSuppressor::validate(const session::ResonanceSettings &settings, int sampleRate)
{
    // The sign is tested first because a negative rate would become a huge unsigned number in the
    // cast.
    return sampleRate > 0 && session::isValidResonanceSettings(settings, static_cast<std::uint32_t>(sampleRate));
}

bool ResonanceSuppressor::configure(const session::ResonanceSettings &settings)
{
    // The frame size was fixed from the quality at construction, so a different quality needs a
    // new object. Refusing before any write keeps the old settings in force.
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

// Share of the gap closed per frame, which leaves about 37 % of it after the given time. 10 ms at
// 48000 Hz is 480 frames, so the result is 1 - exp(-1 / 480), about 0.0021.
double ResonanceSuppressor::timeCoefficient(float milliseconds) const
{
    const float product = static_cast<float>(m_sampleRate) * milliseconds;
    return 1.0 - std::exp(-1.0 / (double(product) * 0.001));
}

// Attack and release take effect at once, but gains and matrix are written as targets only, so a
// change during playback glides in instead of jumping.
void ResonanceSuppressor::applySettings()
{
    m_curveDirty = true;
    m_attackCoefficient = timeCoefficient(m_settings.attackMs);
    m_releaseCoefficient = timeCoefficient(m_settings.releaseMs);

    const float gain = std::pow(10.0f, m_settings.outputDb / 20.0f);
    // Balance lowers the opposite side and never lifts the near one: at 0 dB and +0.25 the left
    // target is 0.75 and the right stays 1.
    m_targetLeftGain = m_settings.balance > 0.0f ? gain * (1.0f - m_settings.balance) : gain;
    m_targetRightGain = m_settings.balance < 0.0f ? gain * (1.0f + m_settings.balance) : gain;

    // The matrix maps the change made by the filters, not the signal: entries 0 and 1 feed the
    // left side, 2 and 3 the right. In cases 1 and 2 the other side thus gets no cut, and in case
    // 3 both get the mean change.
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

    // The key replaces only what the analysis ring hears; the filters below still work on the
    // input.
    const bool listenToKey = m_settings.hasSidechain && key != nullptr;
    m_ringLeft[m_writePosition] = listenToKey ? limitSample((*key)[0]) : inputLeft;
    m_ringRight[m_writePosition] = listenToKey ? limitSample((*key)[1]) : inputRight;
    m_writePosition = (m_writePosition + 1) % m_frameSize;
    m_filled = std::min(m_filled + 1, m_frameSize);
    // Fires on every m_hop-th call, but analysis waits until the ring has filled once. With a
    // frame of 512 and a hop of 128 the first one runs on the 512th frame after a reset.
    if (m_countdown-- <= 1) {
        m_countdown = m_hop;
        if (m_filled == m_frameSize)
            analyse();
    }

    StereoLanes t{inputLeft, inputRight};
    for (Slot &slot : m_slots) {
        const double rate = slot.targetDepth > slot.depth ? m_attackCoefficient : m_releaseCoefficient;
        slot.depth = static_cast<float>(slot.depth + (slot.targetDepth - slot.depth) * rate);
        // An exponential release only creeps towards 0; the exact 0 lets bankResponseSquared skip
        // the slot.
        if (slot.depth < kResonanceDepthFloor)
            slot.depth = 0.0f;
        // Runs even at depth 0, so the filter state already follows the signal when the depth
        // rises again.
        StereoLanes y = transposedBiquadStep(slot.current.coefficients, t, slot.current.s1, slot.current.s2);
        // Both filters take the same input while the share of the current one grows linearly,
        // which avoids a step when coefficients change.
        if (slot.crossfade < 1.0f) {
            const StereoLanes old = transposedBiquadStep(slot.previous.coefficients, t, slot.previous.s1, slot.previous.s2);
            y = double(slot.crossfade) * y + (1.0 - slot.crossfade) * old;
            slot.crossfade = std::min(slot.crossfade + m_crossfadeStep, 1.0f);
        }
        // Depth 0 leaves t alone and 1 takes the filter output whole. Where the filter passes
        // nothing, a depth of 0.25 leaves a gain of 0.75, about -2.5 dB. The next slot works on
        // this result.
        t += double(slot.depth) * (y - t);
    }

    // The difference is the negative of what was taken out, hence the sign flip in m_removed. Wet
    // scales it too, so at wet 0 the output is the input times the channel gain.
    const double changeLeft = t[0] - inputLeft;
    const double changeRight = t[1] - inputRight;
    for (std::size_t i = 0; i < m_matrix.size(); ++i)
        m_matrix[i] += (m_targetMatrix[i] - m_matrix[i]) * m_smoothing;
    const double removedLeft = m_matrix[0] * changeLeft + m_matrix[1] * changeRight;
    const double removedRight = m_matrix[2] * changeLeft + m_matrix[3] * changeRight;
    m_removed = {static_cast<float>(-removedLeft), static_cast<float>(-removedRight)};

    m_wet += (m_settings.wet - m_wet) * m_smoothing;
    m_leftGain += (m_targetLeftGain - m_leftGain) * m_smoothing;
    m_rightGain += (m_targetRightGain - m_rightGain) * m_smoothing;
    left = limitSample(static_cast<float>((inputLeft + m_wet * removedLeft) * m_leftGain));
    right = limitSample(static_cast<float>((inputRight + m_wet * removedRight) * m_rightGain));
    m_telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
}

// Snaps the glides to their targets, so the next frame starts on the current settings. Buffers are
// cleared but keep their sizes.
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

    // The fresh record loses the frequencies and the sensitivity curve: the first are copied back,
    // and the dirty flag makes updateDisplay rebuild the second.
    m_telemetry = ResonanceTelemetry{};
    m_telemetry.frequencyHz = m_displayFrequencies;
    const auto floorDb = static_cast<float>(kResonanceSpectrumFloorDb);
    m_telemetry.spectrumDb.fill(floorDb);
    m_telemetry.averageSpectrumDb.fill(floorDb);
    m_telemetry.peakSpectrumDb.fill(floorDb);
    m_curveDirty = true;
    updateDisplay();
}

// Average and peak fall advance by one hop per call, so the call rate sets their speed.
void ResonanceSuppressor::updateDisplay()
{
    float deepest = 0.0f;
    for (int s = 0; s < kResonanceSlotCount; ++s) {
        const Slot &slot = m_slots[s];
        // A depth of 1 would lead to log10(0); the floor ends the scale at -120 dB.
        const double gain = std::max(1.0 - double(slot.depth), kResonanceSlotGainFloor);
        m_telemetry.slotTable[s] = {slot.frequencyHz, slot.q, static_cast<float>(20.0 * std::log10(gain))};
        deepest = std::min(deepest, m_telemetry.slotTable[s].gainDb);
    }
    float reduction = deepest;

    std::array<double, kResonanceDisplayPoints> responseSquared;
    bankResponseSquared(responseSquared);

    const int half = m_frameSize / 2;
    const double peakFall = kResonancePeakFallDbPerSecond * m_hop / m_sampleRate;
    const double floorSquared = kResonanceMagnitudeFloor * kResonanceMagnitudeFloor;
    for (int i = 0; i < kResonanceDisplayPoints; ++i) {
        const float frequency = m_displayFrequencies[i];
        // Nearest bin, held within 1 to half - 1. With 512 at 48000 Hz, 1000 Hz gives 10.67 and so
        // bin 11, while 20 Hz rounds to 0 and is raised to 1.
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
        if (m_curveDirty)
            m_telemetry.sensitivityDb[i] = static_cast<float>(nodeBiasDb(frequency));

        // 20·log10|response| from the squared magnitude.
        const double value = std::min(0.0, 10.0 * std::log10(std::max(responseSquared[i], floorSquared)));
        m_telemetry.reductionCurveDb[i] = static_cast<float>(value);
        // Overlapping slots can cut deeper together than either alone, and a narrow one can fall
        // between display points, so both views count.
        reduction = std::min(reduction, static_cast<float>(value));
    }
    m_telemetry.reductionDb = std::min(0.0f, reduction);
    m_curveDirty = false;
}

// |Π (1 + depth·(H - 1))|² over the slots at every display frequency, H being a slot's section
// (crossfaded with the previous one while it glides). |Π| = Π |·|, so only squared magnitudes
// are multiplied; a slot without depth contributes exactly 1. Loops run over the display
// points so that they vectorise.
void ResonanceSuppressor::bankResponseSquared(std::array<double, kResonanceDisplayPoints> &product) const
{
    const DisplayPhasors &z = m_displayPhasors;
    product.fill(1.0);
    for (const Slot &slot : m_slots) {
        if (slot.depth == 0.0f)
            continue;
        const double depth = slot.depth;
        // Read as b0, b1, b2, a1, a2, with a leading denominator term of 1.
        const BiquadCoefficients &c = slot.current.coefficients;
        // A settled slot has a single denominator, so one real division per point is enough.
        if (slot.crossfade >= 1.0f) {
            // 1 + depth·(N/D - 1) = ((1 - depth)·D + depth·N) / D
            for (int i = 0; i < kResonanceDisplayPoints; ++i) {
                const double nr = c[0] + c[1] * z.real1[i] + c[2] * z.real2[i];
                const double ni = c[1] * z.imaginary1[i] + c[2] * z.imaginary2[i];
                const double dr = 1.0 + c[3] * z.real1[i] + c[4] * z.real2[i];
                const double di = c[3] * z.imaginary1[i] + c[4] * z.imaginary2[i];
                const double br = (1.0 - depth) * dr + depth * nr;
                const double bi = (1.0 - depth) * di + depth * ni;
                product[i] *= (br * br + bi * bi) / (dr * dr + di * di);
            }
            continue;
        }
        // Two filters with different denominators cannot share one fraction. Each N/D is expanded
        // with the conjugate of D, then both are mixed by fade.
        const BiquadCoefficients &p = slot.previous.coefficients;
        const double fade = slot.crossfade;
        for (int i = 0; i < kResonanceDisplayPoints; ++i) {
            const double nr = c[0] + c[1] * z.real1[i] + c[2] * z.real2[i];
            const double ni = c[1] * z.imaginary1[i] + c[2] * z.imaginary2[i];
            const double dr = 1.0 + c[3] * z.real1[i] + c[4] * z.real2[i];
            const double di = c[3] * z.imaginary1[i] + c[4] * z.imaginary2[i];
            const double pnr = p[0] + p[1] * z.real1[i] + p[2] * z.real2[i];
            const double pni = p[1] * z.imaginary1[i] + p[2] * z.imaginary2[i];
            const double pdr = 1.0 + p[3] * z.real1[i] + p[4] * z.real2[i];
            const double pdi = p[3] * z.imaginary1[i] + p[4] * z.imaginary2[i];
            const double currentScale = 1.0 / (dr * dr + di * di);
            const double previousScale = 1.0 / (pdr * pdr + pdi * pdi);
            const double hr = fade * (nr * dr + ni * di) * currentScale
                + (1.0 - fade) * (pnr * pdr + pni * pdi) * previousScale;
            const double hi = fade * (ni * dr - nr * di) * currentScale
                + (1.0 - fade) * (pni * pdr - pnr * pdi) * previousScale;
            // With H at 0 and a depth of 0.25 the factor is 0.75², or 0.5625.
            const double fr = 1.0 + depth * (hr - 1.0);
            const double fi = depth * hi;
            product[i] *= fr * fr + fi * fi;
        }
    }
}

} // namespace zolv::audio
