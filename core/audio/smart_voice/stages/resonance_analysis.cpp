// The suppressor's analysis frame: spectrum, peak search, voice guard and slot assignment.
#include "core/audio/smart_voice/stages/resonance_suppressor.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/voice/biquad_design.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

namespace {

// The floor gives an empty bin a finite level instead of minus infinity.
double levelDb(double magnitude)
{
    return 20.0 * std::log10(std::max(magnitude, kResonanceMagnitudeFloor));
}

// Equal ratios up or down count the same: 500 Hz and 2000 Hz are both one octave from 1000 Hz.
// Both arguments must be above zero.
double octaveDistance(double frequencyHz, double referenceHz)
{
    return std::fabs(std::log2(frequencyHz / referenceHz));
}

} // namespace

// Runs one analysis frame: builds the magnitude spectrum, checks for enough power, and lets either
// the nodes or the detected peaks set slot targets. All targets drop to 0 first, so a slot that
// isn't aimed again in this frame is asked for no cut. A quiet frame or zero strength leaves them
// all there.
void ResonanceSuppressor::analyse()
{
    // transformPass merges by maximum, so values left from the last frame would otherwise persist.
    std::fill(m_magnitude.begin(), m_magnitude.end(), 0.0);
    for (Slot &slot : m_slots)
        slot.targetDepth = 0.0f;

    double energy = 0.0;
    switch (m_settings.stereo) {
    case 1:
        transformPass(AnalysisSource::Left, energy);
        break;
    case 2:
        transformPass(AnalysisSource::Right, energy);
        break;
    case 3:
        transformPass(AnalysisSource::Mid, energy);
        break;
    // Two passes over one magnitude array keep the louder channel in each bin, so a resonance on
    // one side is still found. The energy adds up over both channels.
    default:
        transformPass(AnalysisSource::Left, energy);
        transformPass(AnalysisSource::Right, energy);
        break;
    }

    m_telemetry.active = energy / m_frameSize > kResonanceActivePower;
    m_telemetry.keyActive = m_telemetry.active && m_settings.hasSidechain;
    m_telemetry.harmonic = false;
    if (m_telemetry.active && m_settings.strength > 0.0f) {
        const double thresholdDb =
            kResonanceThresholdPerSelectivity * m_settings.selectivity + kResonanceThresholdBaseDb;
        if (m_settings.mode == 1)
            cutNodes(thresholdDb);
        else
            cutPeaks(thresholdDb);
    }
    publishAnalysis();
}

void ResonanceSuppressor::transformPass(AnalysisSource source, double &energy)
{
    // The mask replaces a modulo and works only for a power-of-two frame size. With 1024 samples
    // and a write position of 1000, i = 24 wraps to index 0.
    const int mask = m_frameSize - 1;
    for (int i = 0; i < m_frameSize; ++i) {
        const int index = (m_writePosition + i) & mask;
        double sample = 0.0;
        switch (source) {
        case AnalysisSource::Left:
            sample = m_ringLeft[index];
            break;
        case AnalysisSource::Right:
            sample = m_ringRight[index];
            break;
        case AnalysisSource::Mid:
            sample = (m_ringLeft[index] + m_ringRight[index]) / 2.0;
            break;
        }
        // Taken before the window, so the activity test measures the plain signal power.
        energy += sample * sample;
        m_frame[i] = sample * m_window[i];
        m_fftInput[i] = {m_frame[i], 0.0};
    }
    fftForward(m_plan, m_fftInput.data(), m_fftOutput.data());

    const int half = m_frameSize / 2;
    // A sine of amplitude 1 puts half the frame size into its bin, and a window that averages 0.5
    // halves that again, which leaves the factor 4 to undo.
    const double scale = 4.0 / m_frameSize; // a full-scale sine reads as its amplitude
    std::copy(m_fftOutput.begin(), m_fftOutput.begin() + half, m_spectrum.begin());
    // Bin 0 is left out and keeps the 0 from analyse, so a constant offset can't pass for a peak.
    for (int k = 1; k < half; ++k) {
        const double magnitude = std::sqrt(squaredMagnitude(m_fftOutput[k])) * scale;
        m_magnitude[k] = std::max(m_magnitude[k], magnitude);
    }
}

// Strength scales both the slope and the ceiling. An excess at or below zero gives exactly 0.0,
// the value cutPeaks tests for.
double ResonanceSuppressor::cutFor(double excessDb) const
{
    const double maxCutDb = kResonanceMaxCutPerStrength * m_settings.strength;
    return std::clamp(excessDb * kResonanceCutScale * m_settings.strength, 0.0, maxCutDb);
}

double ResonanceSuppressor::prominenceDb(int bin) const
{
    const int half = m_frameSize / 2;
    std::array<double, 2 * kResonanceNeighbourOffsets.size()> neighbours{};
    std::size_t count = 0;
    for (const int offset : kResonanceNeighbourOffsets) {
        for (const int neighbour : {bin - offset, bin + offset}) {
            // Near the ends of the spectrum some neighbours fall outside, so the median rests on
            // fewer values.
            if (neighbour >= 1 && neighbour <= half - 1)
                neighbours[count++] = m_magnitude[neighbour];
        }
    }
    if (count == 0)
        return 0.0;
    std::sort(neighbours.begin(), neighbours.begin() + count);
    const double median = neighbours[count / 2]; // the upper one for an even count
    // The floor avoids a division by zero when the neighbours are empty.
    const double ratio = m_magnitude[bin] / std::max(median, kResonanceMedianFloor);
    return std::max(0.0, 20.0 * std::log10(std::max(ratio, kResonanceMagnitudeFloor)));
}

// Node j drives slot j directly, without chooseSlot, so there must be a slot for each configured
// node.
void ResonanceSuppressor::cutNodes(double thresholdDb)
{
    const int half = m_frameSize / 2;
    const double loudest = *std::max_element(m_magnitude.begin(), m_magnitude.end());
    for (std::size_t j = 0; j < m_settings.nodeCount; ++j) {
        const session::ResonanceNode &node = m_settings.nodes[j];
        if (!node.enabled)
            continue;
        // With 4096 samples at 48 kHz, 1000 Hz falls on 85.33 and rounds to bin 85. The limits
        // keep both neighbours readable: at most half - 2 above, and at least 1 below, where the
        // lower neighbour is the zeroed bin 0.
        long bin = std::lround(double(m_frameSize) * node.frequencyHz / m_sampleRate);
        bin = std::min<long>(bin, half - 2);
        if (bin < 2)
            bin = 1;
        const double magnitude = m_magnitude[bin];
        // A node acts only while its bin is a local peak and loud enough beside the loudest bin.
        // Otherwise its target stays at the 0 set by analyse.
        if (m_magnitude[bin - 1] > magnitude || magnitude < m_magnitude[bin + 1]
            || magnitude < kResonanceNodePeakShare * loudest) {
            continue;
        }
        // Sensitivity shifts the threshold decibel for decibel: with a threshold of 8 dB and a
        // sensitivity of 3 dB, cutting starts above 5 dB of prominence.
        const double cutDb = cutFor(prominenceDb(static_cast<int>(bin)) + node.sensitivityDb - thresholdDb);
        aimSlot(m_slots[j], node.frequencyHz, node.q, cutDb);
    }
}

int ResonanceSuppressor::collectPeaks(std::array<Peak, kResonanceMaxPeaks> &peaks) const
{
    const int half = m_frameSize / 2;
    const double binHz = double(m_sampleRate) / m_frameSize;
    const double top = std::min(double(kResonanceUpperShareOfRate) * m_sampleRate, kResonanceHighestPeakHz);
    // Rounding up here and down for the top keeps the searched bins inside the frequency limits,
    // and the fixed bounds keep k - 1 and k + 1 within the filled bins.
    const int lowBin = std::max(2, static_cast<int>(std::ceil(kResonanceLowestPeakHz * m_frameSize / m_sampleRate)));
    const int highBin = std::min(half - 2, static_cast<int>(std::floor(top * m_frameSize / m_sampleRate)));

    int count = 0;
    for (int k = lowBin; k <= highBin; ++k) {
        const double magnitude = m_magnitude[k];
        // Strict on the left only, so a flat top of two equal bins counts once, at the lower bin.
        if (!(m_magnitude[k - 1] < magnitude && magnitude >= m_magnitude[k + 1]))
            continue;
        const double level = levelDb(magnitude);
        const double prominence = prominenceDb(k);
        if (prominence < kResonanceMinProminenceDb || level < kResonanceMinPeakLevelDb)
            continue;

        // Parabola through the log magnitudes of the peak and its neighbours.
        const double a = std::log(std::max(m_magnitude[k - 1], kResonanceMagnitudeFloor));
        const double b = std::log(std::max(magnitude, kResonanceMagnitudeFloor));
        const double c = std::log(std::max(m_magnitude[k + 1], kResonanceMagnitudeFloor));
        const double denominator = a - 2.0 * b + c;
        // The offset is in bins and leans toward the stronger neighbour: logarithms of -1, 0 and
        // -0.5 give 0.5 * -0.5 / -1.5, about +0.17. Without a clear downward curve the bin centre
        // is used.
        const double offset =
            denominator < -1e-12 ? std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5) : 0.0;
        const Peak peak{(k + offset) * binHz, prominence, level};

        if (count < kResonanceMaxPeaks) {
            peaks[count++] = peak;
            continue;
        }
        // The list is full here, so a new peak has to be louder than the quietest one to take its
        // place; on a tie the earlier peak stays.
        const auto quietest = std::min_element(peaks.begin(), peaks.end(),
                                               [](const Peak &x, const Peak &y) { return x.levelDb < y.levelDb; });
        if (peak.levelDb > quietest->levelDb)
            *quietest = peak;
    }
    return count;
}

// Compares a frequency with its nearest whole multiple of f0: 610 Hz over 200 Hz rounds to 3 and
// is 10 Hz off. The tolerance has a floor measured in bins, because a low f0 would otherwise ask
// for finer resolution than the frame has. A frequency below half of f0 rounds to 0 and fails.
bool ResonanceSuppressor::onHarmonic(double frequencyHz, double f0) const
{
    const double harmonic = std::round(frequencyHz / f0);
    const double tolerance =
        std::max(kResonanceHarmonicTolerance * f0, kResonanceHarmonicBinTolerance * m_sampleRate / m_frameSize);
    return harmonic >= 1.0 && harmonic <= kResonanceHighestHarmonic
        && std::fabs(frequencyHz - harmonic * f0) < tolerance;
}

// Tries each peak as the first, second or later harmonic of a voice and keeps the fundamental that
// explains the most peaks. For peaks at 400, 600 and 800 Hz, 400 Hz explains two, while 400 / 2 =
// 200 Hz explains all three. With no candidate in range, both score and fundamental are 0.
double ResonanceSuppressor::harmonicFundamental(const std::array<Peak, kResonanceMaxPeaks> &peaks, int count,
                                                int &bestScore) const
{
    double bestF0 = 0.0;
    bestScore = 0;
    for (int p = 0; p < count; ++p) {
        for (int divisor = 1; divisor <= kResonanceHarmonicDivisors; ++divisor) {
            const double f0 = peaks[p].frequencyHz / divisor;
            if (f0 < kResonanceLowestF0Hz || f0 > kResonanceHighestF0Hz)
                continue;
            const int score = static_cast<int>(std::count_if(
                peaks.begin(), peaks.begin() + count, [&](const Peak &peak) { return onHarmonic(peak.frequencyHz, f0); }));
            // On a tie the earlier candidate stays, which for one peak means the smaller divisor
            // and so the higher fundamental.
            if (score > bestScore) {
                bestScore = score;
                bestF0 = f0;
            }
        }
    }
    return bestF0;
}

// Collects peaks, tests whether they form a harmonic series, then hands out slots from the loudest
// peak down, so the quieter peaks miss out when slots run short.
void ResonanceSuppressor::cutPeaks(double thresholdDb)
{
    std::array<Peak, kResonanceMaxPeaks> peaks;
    const int count = collectPeaks(peaks);
    if (count == 0)
        return;
    int score = 0;
    const double f0 = harmonicFundamental(peaks, count, score);
    m_telemetry.harmonic = score > kResonanceHarmonicMinScore;

    // Loudest first; equal levels keep their detection order.
    for (int i = 1; i < count; ++i) {
        const Peak peak = peaks[i];
        int j = i;
        for (; j > 0 && peaks[j - 1].levelDb < peak.levelDb; --j)
            peaks[j] = peaks[j - 1];
        peaks[j] = peak;
    }

    const double q = std::clamp(kResonanceQPerSharpness * m_settings.sharpness + kResonanceQBase,
                                kResonanceMinQ, kResonanceMaxQ);
    const double guardDb = kResonanceVoiceGuardPerStrength * m_settings.strength;
    std::array<bool, kResonanceSlotCount> used{};
    int assigned = 0;
    for (int p = 0; p < count && assigned < kResonanceSlotCount; ++p) {
        const Peak &peak = peaks[p];
        double cutDb = cutFor(peak.prominenceDb + resonanceNodeBiasDb(m_settings, peak.frequencyHz) - thresholdDb);
        // A peak that needs no cut must not use up a slot.
        if (cutDb == 0.0)
            continue;
        // Peaks on the harmonic series belong to the voice itself, so their cut is capped; the cap
        // never deepens a smaller cut.
        if (m_telemetry.harmonic && onHarmonic(peak.frequencyHz, f0))
            cutDb = std::min(cutDb, guardDb);
        const int slot = chooseSlot(peak.frequencyHz, used);
        if (slot < 0)
            break;
        used[slot] = true;
        ++assigned;
        aimSlot(m_slots[slot], peak.frequencyHz, q, cutDb);
    }
}

// Prefers the nearest free slot already tuned close to the peak, so a filter follows a drifting
// resonance instead of jumping between slots. Failing that, it takes the first free slot, whatever
// its old tuning. The used flags keep two peaks of one frame off the same slot.
int ResonanceSuppressor::chooseSlot(double frequencyHz, const std::array<bool, kResonanceSlotCount> &used) const
{
    int nearest = -1;
    double nearestDistance = kResonanceSlotReuseOctaves;
    for (int s = 0; s < kResonanceSlotCount; ++s) {
        if (used[s] || m_slots[s].frequencyHz <= 0.0f)
            continue;
        const double distance = octaveDistance(frequencyHz, m_slots[s].frequencyHz);
        if (distance < nearestDistance) {
            nearest = s;
            nearestDistance = distance;
        }
    }
    if (nearest >= 0)
        return nearest;
    for (int s = 0; s < kResonanceSlotCount; ++s) {
        if (!used[s])
            return s;
    }
    return -1;
}

// Small drifts in frequency and q keep the present filter and change only its depth, which avoids
// a redesign and crossfade on nearly every frame.
void ResonanceSuppressor::aimSlot(Slot &slot, double frequencyHz, double q, double cutDb)
{
    const bool kept = slot.frequencyHz > 0.0f && octaveDistance(frequencyHz, slot.frequencyHz) <= kResonanceKeepOctaves
        && std::fabs(double(slot.q) - q) <= kResonanceKeepQ;
    if (!kept)
        redesign(slot, frequencyHz, q);
    // The depth is the share of amplitude to remove: 0 dB gives 0, 6 dB about 0.5 and 20 dB gives
    // 0.9.
    slot.targetDepth = static_cast<float>(1.0 - std::pow(10.0, -cutDb / 20.0));
}

void ResonanceSuppressor::redesign(Slot &slot, double frequencyHz, double q)
{
    // Copied with its memory before the new design overwrites it, so the old filter can run on
    // during the crossfade.
    slot.previous = slot.current;
    designBiquad(slot.current.coefficients, BiquadNotch, frequencyHz, q, 0.0, m_sampleRate);
    // The old memory belongs to the old coefficients, so the new filter starts from silence.
    slot.current.s1 = StereoLanes{};
    slot.current.s2 = StereoLanes{};
    // A slot's first design has nothing to glide from.
    slot.crossfade = slot.frequencyHz > 0.0f ? 0.0f : 1.0f;
    // Stored only after the crossfade choice above, which reads the old value to tell whether the
    // slot was ever tuned.
    slot.frequencyHz = static_cast<float>(frequencyHz);
    slot.q = static_cast<float>(q);
    slot.centre = responsePoint(frequencyHz, m_sampleRate);
}

} // namespace zolv::audio
