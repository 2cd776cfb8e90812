/*
 * Lowers the part of a stereo signal above a moving split frequency when it is strong against the
 * rest. process feeds a ring buffer through push, and each completed hop triggers a spectral
 * analysis that decides whether the band is broadband and where its centre lies. That verdict both
 * retunes the high-pass and permits reduction, whose amount comes from smoothed high and rest
 * powers. The result is subtracted from the input, so the removed part stays available by itself.
 * A single reduction value serves both channels.
 */
#include "core/audio/smart_voice/stages/spectral_deesser.h"

#include "core/audio/smart_voice/stereo_sample.h"
#include "core/audio/spectral/fft/complex_math.h"
#include "core/session/common/float_range.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

double decayCoefficient(double seconds, int sampleRate)
{
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

} // namespace

// A bin spans sampleRate / kDeesserFrameSize hertz, so the band limits move to lower bins as the
// rate rises.
SpectralDeesser::SpectralDeesser(int sampleRate)
    : m_sampleRate(sampleRate),
      m_analysis(std::make_unique<Analysis>()),
      m_powerCoefficient(decayCoefficient(kDeesserPowerSeconds, sampleRate)),
      m_attackCoefficient(decayCoefficient(kDeesserAttackSeconds, sampleRate)),
      m_releaseCoefficient(decayCoefficient(kDeesserReleaseSeconds, sampleRate)),
      m_lowBin(kDeesserLowBinNumerator / sampleRate),
      m_highBin(std::min(kDeesserHighBinNumerator / sampleRate, kDeesserHighestBin))
{
    m_analysis->plan.setSize(kDeesserFrameSize);
    for (int i = 0; i < kDeesserFrameSize; ++i)
        m_analysis->window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kDeesserFrameSize - 1));
}

bool SpectralDeesser::check(const SpectralDeesserSettings &settings, int sampleRate)
{
    using session::isFiniteWithin;
    // The upper limit depends on the rate, so a frequency accepted at a high rate may be refused
    // at a lower one.
    const float highest = std::min(kDeesserMaxShareOfRate * static_cast<float>(sampleRate), kDeesserMaxFrequencyHz);
    return isFiniteWithin(settings.frequencyHz, kDeesserMinFrequencyHz, highest)
        && isFiniteWithin(settings.width, kDeesserMinWidth, kDeesserMaxWidth)
        && isFiniteWithin(settings.maxReductionDb, 0.0f, kDeesserMaxReductionDb)
        && isFiniteWithin(settings.strength, 0.0f, 1.0f);
}

bool SpectralDeesser::configure(const SpectralDeesserSettings &settings)
{
    if (!check(settings, m_sampleRate))
        return false;
    // Stored before designSplit, which reads the width from m_settings.
    m_settings = settings;
    designSplit(settings.frequencyHz);
    return true;
}

void SpectralDeesser::designSplit(double centreHz)
{
    // Places the split below the centre: a centre of 6000 Hz with a width of 2 divides by 2^0.5
    // and splits at about 4243 Hz.
    m_splitHz = centreHz / std::pow(2.0, m_settings.width / 4.0);
    redesignStereoBiquad(m_highPass, BiquadHighPass, m_splitHz, kDeesserSplitQ, 0.0, m_sampleRate);
}

void SpectralDeesser::process(float &left, float &right, bool adapt, float budgetDb)
{
    // While disabled the samples pass without even the limiting, and the ring, filter and powers
    // stand still.
    if (!m_settings.enabled) {
        m_removed = {};
        m_reductionDb = 0.0f;
        return;
    }
    const float inputLeft = limitSample(left);
    const float inputRight = limitSample(right);
    // push stands first so that it runs on every sample. The split moves at most once per hop, and
    // only after a broadband verdict.
    if (push(inputLeft, inputRight) && m_analysis->broadband) {
        // The bounds are relative to the configured frequency, so successive centroids cannot drag
        // the split further and further away.
        const float highest = std::min(kDeesserMaxShareOfRate * static_cast<float>(m_sampleRate),
                                       kDeesserRetuneHigh * m_settings.frequencyHz);
        const float lowest = kDeesserRetuneLow * m_settings.frequencyHz;
        const float centroid = m_analysis->centroidHz;
        designSplit(centroid > highest ? highest : std::max(lowest, centroid));
    }

    const float highLeft = processStereoBiquad(m_highPass, inputLeft, 0);
    const float highRight = processStereoBiquad(m_highPass, inputRight, 1);
    // Taking the rest by subtraction makes the two parts add up to the input again, whatever phase
    // shift the high-pass has.
    const double restLeft = double(inputLeft) - highLeft;
    const double restRight = double(inputRight) - highRight;
    m_highPower += (double(highLeft) * highLeft + double(highRight) * highRight - m_highPower) * m_powerCoefficient;
    m_restPower += (restLeft * restLeft + restRight * restRight - m_restPower) * m_powerCoefficient;
    float targetDb = 0.0f;
    // If one condition fails the target stays 0, and the current reduction fades at the release
    // rate instead of stopping at once.
    if (adapt && m_analysis->broadband && m_highPower > kDeesserMinHighPower) {
        const double ratioDb = 10.0 * std::log10(std::max(m_highPower, kDeesserPowerFloor)
                                                 / std::max(m_restPower, kDeesserPowerFloor));
        targetDb = static_cast<float>(std::clamp((ratioDb + kDeesserRatioOffsetDb) * m_settings.strength, 0.0,
                                                 double(m_settings.maxReductionDb)));
    }
    const double rate = targetDb > m_reductionDb ? m_attackCoefficient : m_releaseCoefficient;
    m_reductionDb = static_cast<float>(m_reductionDb + (targetDb - m_reductionDb) * rate);
    // The budget is applied after the smoothing, so a lower one takes hold on this very sample. A
    // budget that is not finite counts as 0.
    const float budget = std::isfinite(budgetDb) ? std::clamp(budgetDb, 0.0f, kDeesserMaxReductionDb) : 0.0f;
    m_reductionDb = std::min(m_reductionDb, budget);

    // No reduction removes nothing (1 - 10^0 is exactly 0); skip the power then.
    const float share = m_reductionDb == 0.0f ? 0.0f : 1.0f - std::pow(10.0f, -m_reductionDb / 20.0f);
    // 6 dB gives a share of about 0.499, so roughly half of the high part is taken out.
    m_removed = {highLeft * share, highRight * share};
    left = inputLeft - m_removed[0];
    right = inputRight - m_removed[1];
}

bool SpectralDeesser::push(float left, float right)
{
    Analysis &a = *m_analysis;
    a.ringLeft[a.writePosition] = left;
    a.ringRight[a.writePosition] = right;
    a.writePosition = (a.writePosition + 1) % kDeesserFrameSize;
    a.filled = std::min(a.filled + 1, kDeesserFrameSize);
    ++a.hopCounter;
    // hopCounter also counts while the ring fills, so the first analysis need not wait another hop
    // after the ring is full.
    if (a.filled < kDeesserFrameSize || a.hopCounter < kDeesserHop)
        return false;
    a.hopCounter = 0;
    analyse();
    return true;
}

void SpectralDeesser::analyse()
{
    Analysis &a = *m_analysis;
    std::fill(a.power.begin(), a.power.end(), 0.0);
    bool broadband = false;
    // Each channel is transformed separately and the powers are averaged; summing the samples
    // first would cancel content of opposite phase.
    for (const auto *ring : {&a.ringLeft, &a.ringRight}) {
        for (int i = 0; i < kDeesserFrameSize; ++i) {
            // writePosition marks the oldest sample, so the frame is read in time order.
            const float sample = (*ring)[(a.writePosition + i) % kDeesserFrameSize];
            a.input[i] = {sample * a.window[i], 0.0};
        }
        fftForward(a.plan, a.input.data(), a.output.data());
        double sum = 0.0;
        double loudest = 0.0;
        for (int bin = m_lowBin; bin <= m_highBin; ++bin) {
            const double power = squaredMagnitude(a.output[bin]);
            a.power[bin] += 0.5 * power;
            sum += power;
            loudest = std::max(loudest, power);
        }
        // Broadband means that no bin dominates: four equal bins give a share of 0.25, whereas a
        // lone tone comes close to 1. The level test stands first, so the division runs only above
        // the minimum power.
        broadband = broadband || (sum > kDeesserMinBandPower && loudest / sum < kDeesserBroadbandShare);
    }

    double total = 0.0;
    double loudest = 0.0;
    double moment = 0.0;
    const double binHz = double(m_sampleRate) / kDeesserFrameSize;
    for (int bin = m_lowBin; bin <= m_highBin; ++bin) {
        total += a.power[bin];
        loudest = std::max(loudest, a.power[bin]);
        moment += bin * binHz * a.power[bin];
    }
    // One broadband channel is not enough, as the averaged spectrum must pass the same test. The
    // centroid is the power-weighted mean frequency: equal power at 5000 and 7000 Hz gives 6000
    // Hz.
    if (broadband && total > kDeesserMinBandPower) {
        a.broadband = loudest / total < kDeesserBroadbandShare;
        if (a.broadband)
            a.centroidHz = static_cast<float>(moment / total);
    } else {
        a.broadband = false;
    }
}

void SpectralDeesser::reset()
{
    clearStereoBiquadStates(m_highPass);
    m_highPower = 0.0;
    m_restPower = 0.0;
    m_reductionDb = 0.0f;
    m_removed = {};
    Analysis &a = *m_analysis;
    a.ringLeft.fill(0.0f);
    a.ringRight.fill(0.0f);
    a.writePosition = 0;
    a.filled = 0;
    a.hopCounter = 0;
    // centroidHz can keep its old value, because process reads it only when broadband is set and
    // analyse writes a new one whenever it sets that flag.
    a.broadband = false;
}

} // namespace zolv::audio
