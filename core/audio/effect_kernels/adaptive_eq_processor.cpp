/*
 * Balances the tone of a stereo signal in a closed loop that works at two rates. For each frame,
 * processFrame sends the pair through three filter sections in series and an output gain, and adds
 * input and output power to m_energies. After m_blockFrames frames, analyse turns these sums into
 * band levels, judges from a decimated pitch ring whether the input is voiced, and then may call
 * learn. Learning and configure set only filter and gain targets, which the per-frame glides
 * approach; construction and reset snap the sections to their design instead.
 */
#include "core/audio/effect_kernels/adaptive_eq_processor.h"

#include "core/audio/voice/biquad_design.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zolv::audio {

using session::AdaptiveEqSettings;
using session::kAdaptiveEqBandCount;

namespace {

// Both the number of presets and the first target value past them, which selects the levels given
// in the settings.
constexpr int kCustomTarget = 3;
// Relative low, mid and high levels (dB) of the tonal target presets 0, 1 and 2.
constexpr std::array<std::array<float, kAdaptiveEqBandCount>, kCustomTarget> kTargetPresets{{
    {0.0f, -8.0f, -16.0f},
    {-2.0f, -6.0f, -12.0f},
    {2.0f, -6.0f, -18.0f},
}};

// First indices into m_energies. The band slots lie three apart, so adding a band number 0..2 to
// InputLow or OutputLow reaches that band's sum: OutputLow + 1 is slot 4, the output's mid band.
enum EnergySlot { InputLow = 0, OutputLow = 3, InputTotal = 6, OutputTotal = 7 };

// Takes a power sum over `frames` frames. The floor keeps the logarithm finite for digital silence
// and gives -180 dB, the value of kSilentBandDb.
float powerToDb(double energy, int frames) noexcept
{
    return static_cast<float>(10.0 * std::log10(std::max(1e-18, energy / frames)));
}

float mean(const AdaptiveEqProcessor::BandValues& values) noexcept
{
    return std::accumulate(values.begin(), values.end(), 0.0f) / static_cast<float>(values.size());
}

} // namespace

std::unique_ptr<AdaptiveEqProcessor> AdaptiveEqProcessor::create(int sampleRate)
{
    requireEffectSampleRate(sampleRate);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<AdaptiveEqProcessor>(new AdaptiveEqProcessor(sampleRate));
}

AdaptiveEqProcessor::AdaptiveEqProcessor(int sampleRate)
    : m_sampleRate(sampleRate)
    , m_decimation(std::max(1, static_cast<int>(std::lround(static_cast<double>(sampleRate) / kAdaptiveEqPitchRate))))
    , m_blockFrames(std::max(1, sampleRate / kAdaptiveEqAnalysisRate))
    , m_lowSplitCoefficient(cornerCoefficient(static_cast<float>(kAdaptiveEqLowHz), static_cast<float>(sampleRate)))
    , m_highSplitCoefficient(cornerCoefficient(static_cast<float>(kAdaptiveEqHighHz), static_cast<float>(sampleRate)))
    , m_pitchLowPassCoefficient(
          cornerCoefficient(static_cast<float>(kAdaptiveEqPitchLowPassHz), static_cast<float>(sampleRate)))
    , m_meterCoefficient(levelMeterCoefficient(sampleRate))
    , m_smoothing(smoothingFraction(static_cast<float>(sampleRate)))
{
    // The ring is sized and allocated here because processFrame and measureVoicing may not
    // allocate; both rely on the ring and the scratch having equal length.
    const auto ringSize =
        static_cast<std::size_t>(std::ceil(sampleRate * kAdaptiveEqPitchSeconds / m_decimation));
    m_pitchRing.assign(ringSize, 0.0f);
    m_pitchScratch.assign(ringSize, 0.0);
    designFilters();
    for (BiquadSection& section : m_sections)
        snapBiquadSection(section);
}

float AdaptiveEqProcessor::outputGainTarget() const noexcept
{
    // m_trimDb is kept while matching is off or strength is 0, so the learned trim applies again
    // once both allow it.
    return m_settings.matchLevel && m_settings.strength > 0.0f ? dbToAmplitude(m_trimDb) : 1.0f;
}

bool AdaptiveEqProcessor::configure(const AdaptiveEqSettings& settings) noexcept
{
    // Checked before anything is stored, because learn later uses the target as a preset index and
    // divides by learnSeconds without checks of its own.
    if (!session::isValidAdaptiveEqSettings(settings))
        return false;
    m_settings = settings;
    m_targetOutputGain = outputGainTarget();
    designFilters();
    return true;
}

void AdaptiveEqProcessor::reset() noexcept
{
    m_input = {};
    m_output = {};
    m_inputLevelsDb = silentBands();
    m_outputLevelsDb = silentBands();
    m_learnedGainsDb = {};
    m_voicing = 0.0f;
    m_reportedTrimDb = 0.0f;
    m_voiced = false;
    m_adapting = false;
    m_analysedFrames = 0;
    m_inputSplit = {};
    m_outputSplit = {};
    m_energies = {};
    std::fill(m_pitchRing.begin(), m_pitchRing.end(), 0.0f);
    m_pitchPosition = 0;
    m_pitchFill = 0;
    m_blockCounter = 0;
    m_decimationCounter = 0;
    m_pitchLowPass = 0.0f;
    m_trimDb = 0.0f;
    m_outputGain = m_targetOutputGain = 1.0f;
    // Has to follow the clearing of m_learnedGainsDb, from which the design takes its gains; the
    // settings themselves survive a reset.
    designFilters();
    for (BiquadSection& section : m_sections) {
        clearBiquadStates(section);
        snapBiquadSection(section);
    }
}

AdaptiveEqProcessor::LiveFilter AdaptiveEqProcessor::liveFilter() const noexcept
{
    LiveFilter filter;
    if (!m_settings.enabled)
        return filter;
    // Reads the gliding coefficients and not the targets, so during a glide the result differs
    // from the latest design.
    for (int band = 0; band < kAdaptiveEqBandCount; ++band)
        filter.sections[band] = m_sections[band].current;
    filter.gain = m_outputGain;
    return filter;
}

void AdaptiveEqProcessor::designFilters() noexcept
{
    static constexpr std::array<std::uint32_t, kAdaptiveEqBandCount> types{BiquadLowShelf, BiquadPeaking,
                                                                           BiquadHighShelf};
    static constexpr std::array<double, kAdaptiveEqBandCount> corners{kAdaptiveEqLowHz, kAdaptiveEqMidHz,
                                                                      kAdaptiveEqHighHz};
    // Keeps the corners below a fixed fraction of the sample rate, since at low rates the upper
    // ones could otherwise come too near half of it.
    const double highestCorner = kAdaptiveEqMaxFilterFraction * m_sampleRate;
    for (int band = 0; band < kAdaptiveEqBandCount; ++band) {
        // A band switched off is applied flat but keeps its learned gain, which returns when the
        // band is switched on. A learned gain of 4 dB at strength 0.5 is applied as 2 dB.
        m_appliedGainsDb[band] = m_settings.bands[band] ? m_learnedGainsDb[band] * m_settings.strength : 0.0f;
        designBiquad(m_sections[band].target, types[band], std::min(highestCorner, corners[band]),
                     kAdaptiveEqFilterQ, m_appliedGainsDb[band], m_sampleRate);
    }
}

void AdaptiveEqProcessor::splitIntoBands(BandSplit& split, float left, float right, double* energies) const noexcept
{
    const float x[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        split.low[c] += (x[c] - split.low[c]) * m_lowSplitCoefficient;
        split.lowAndMid[c] += (x[c] - split.lowAndMid[c]) * m_highSplitCoefficient;
        const double low = split.low[c];
        const double mid = static_cast<double>(split.lowAndMid[c]) - split.low[c];
        const double high = static_cast<double>(x[c]) - split.lowAndMid[c];
        energies[0] += 0.5 * low * low;
        energies[1] += 0.5 * mid * mid;
        energies[2] += 0.5 * high * high;
    }
}

void AdaptiveEqProcessor::processFrame(float& left, float& right) noexcept
{
    const float in[2] = {cleanSample(left), cleanSample(right)};
    splitIntoBands(m_inputSplit, in[0], in[1], &m_energies[InputLow]);

    // Runs on every frame, not only on stored ones, to weaken the high frequencies that would
    // alias when one sample in m_decimation is kept.
    m_pitchLowPass += ((in[0] + in[1]) * 0.5f - m_pitchLowPass) * m_pitchLowPassCoefficient;
    if (++m_decimationCounter >= m_decimation) {
        m_decimationCounter = 0;
        m_pitchRing[m_pitchPosition] = m_pitchLowPass;
        // After the step the position names the next slot to overwrite, which in a full ring is
        // the oldest sample; measureVoicing starts reading there.
        if (++m_pitchPosition == m_pitchRing.size())
            m_pitchPosition = 0;
        m_pitchFill = std::min(m_pitchFill + 1, m_pitchRing.size());
    }

    m_outputGain += (m_targetOutputGain - m_outputGain) * m_smoothing;

    float out[2] = {in[0], in[1]};
    if (m_settings.enabled) {
        double y[2] = {in[0], in[1]};
        for (BiquadSection& section : m_sections) {
            glideBiquadSection(section, m_smoothing);
            for (int c = 0; c < 2; ++c)
                y[c] = processBiquadSection(section, y[c], c);
        }
        for (int c = 0; c < 2; ++c)
            out[c] = cleanSample(static_cast<float>(y[c]) * m_outputGain);
    }

    m_energies[InputTotal] += 0.5 * (static_cast<double>(in[0]) * in[0] + static_cast<double>(in[1]) * in[1]);
    m_energies[OutputTotal] += 0.5 * (static_cast<double>(out[0]) * out[0] + static_cast<double>(out[1]) * out[1]);
    splitIntoBands(m_outputSplit, out[0], out[1], &m_energies[OutputLow]);

    updateLevelMeter(m_input, in[0], in[1], m_meterCoefficient);
    updateLevelMeter(m_output, out[0], out[1], m_meterCoefficient);
    left = out[0];
    right = out[1];

    // The whole analysis runs inside this one call, after the output is written, so a new design
    // takes effect from the next frame.
    if (++m_blockCounter >= m_blockFrames) {
        m_blockCounter = 0;
        analyse();
    }
}

double AdaptiveEqProcessor::measureVoicing() noexcept
{
    const std::size_t n = m_pitchRing.size();
    // Until the ring has filled after a start or reset the voicing reads 0.
    if (m_pitchFill < n)
        return 0.0;

    // The ring in time order, oldest first, less its mean.
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t index = m_pitchPosition + k;
        if (index >= n)
            index -= n;
        m_pitchScratch[k] = m_pitchRing[index];
        sum += m_pitchScratch[k];
    }
    const double average = sum / static_cast<double>(n);
    for (double& value : m_pitchScratch)
        value -= average;

    const double decimatedRate = static_cast<double>(m_sampleRate) / m_decimation;
    // A lag is the decimated rate over the pitch: at 4000 Hz, a 400 Hz pitch repeats after 10
    // samples. The longest lag stops at half the ring, so at least half of it still overlaps its
    // shifted copy.
    const auto shortestLag = std::max<std::size_t>(2, static_cast<std::size_t>(decimatedRate / kAdaptiveEqMaxPitchHz));
    const auto longestLag = std::min(static_cast<std::size_t>(decimatedRate / kAdaptiveEqMinPitchHz), n / 2);
    const double* a = m_pitchScratch.data();
    double best = 0.0;
    for (std::size_t lag = shortestLag; lag <= longestLag && lag < n; ++lag) {
        double product = 0.0, earlier = 0.0, later = 0.0;
        for (std::size_t k = 0; k + lag < n; ++k) {
            product += a[k] * a[k + lag];
            earlier += a[k] * a[k];
            later += a[k + lag] * a[k + lag];
        }
        // Dividing by the energies of both overlapping parts makes the score independent of level:
        // an exact repeat gives 1, however quiet. Parts with almost no energy are skipped to avoid
        // dividing by zero, and negative correlations lose to the initial 0.
        if (earlier > 1e-12 && later > 1e-12)
            best = std::max(best, product / std::sqrt(earlier * later));
    }
    return std::clamp(best, 0.0, 1.0);
}

void AdaptiveEqProcessor::analyse() noexcept
{
    m_analysedFrames += static_cast<std::uint64_t>(m_blockFrames);
    m_voicing = static_cast<float>(measureVoicing());
    for (int band = 0; band < kAdaptiveEqBandCount; ++band) {
        m_inputLevelsDb[band] = powerToDb(m_energies[InputLow + band], m_blockFrames);
        m_outputLevelsDb[band] = powerToDb(m_energies[OutputLow + band], m_blockFrames);
    }
    // Correlation alone would also accept a very quiet periodic sound, so the block's mean input
    // power must pass a limit too.
    m_voiced = m_voicing > kAdaptiveEqVoicedCorrelation
        && m_energies[InputTotal] / m_blockFrames > kAdaptiveEqMinInputPower;

    m_adapting = false;
    if (m_voiced && m_settings.enabled && !m_settings.freeze) {
        m_adapting = m_settings.strength > 0.0f;
        if (m_adapting)
            learn();
    }
    m_reportedTrimDb = m_settings.matchLevel && m_settings.strength > 0.0f ? m_trimDb : 0.0f;
    // Cleared last, since the band levels, the voiced test and learn all read this block's sums.
    m_energies = {};
}

void AdaptiveEqProcessor::learn() noexcept
{
    // Share of the error corrected per block, as in a one-pole filter with time constant
    // learnSeconds: blocks of 0.02 s and 2 s of learning give about 0.01.
    const float rate = static_cast<float>(
        1.0 - std::exp(-m_blockFrames / (static_cast<double>(m_sampleRate) * m_settings.learnSeconds)));
    const BandValues& target = m_settings.target == kCustomTarget ? m_settings.targetDb
                                                                    : kTargetPresets[m_settings.target];
    // Removing the means compares balance and not loudness. Preset 0 has mean -8, hence offsets 8,
    // 0, -8; output levels -20, -30, -40 have offsets 10, 0, -10, so the errors are -2, 0 and 2
    // dB.
    const float targetMean = mean(target);
    const float outputMean = mean(m_outputLevelsDb);
    for (int band = 0; band < kAdaptiveEqBandCount; ++band) {
        // A band that may not adapt keeps its learned gain, yet its level still counts in
        // outputMean.
        if (!m_settings.bands[band])
            continue;
        const float error = std::clamp((target[band] - targetMean) - (m_outputLevelsDb[band] - outputMean),
                                       -kAdaptiveEqMaxBandErrorDb, kAdaptiveEqMaxBandErrorDb);
        // Limiting the stored sum, not just the applied gain, lets it turn back at once when the
        // error changes sign.
        m_learnedGainsDb[band] = std::clamp(m_learnedGainsDb[band] + rate * error, -kAdaptiveEqMaxBandGainDb,
                                            kAdaptiveEqMaxBandGainDb);
    }

    const double inputTotal = m_energies[InputTotal];
    const double outputTotal = m_energies[OutputTotal];
    if (m_settings.matchLevel && inputTotal > 1e-12 && outputTotal > 1e-12) {
        // The output already contains the trim, so the difference goes to 0 as the levels meet and
        // the trim then holds. Input power four times the output's gives about 6 dB.
        const float levelDifference = static_cast<float>(10.0 * std::log10(std::max(1e-18, inputTotal / outputTotal)));
        const float step = std::clamp(levelDifference, -kAdaptiveEqMaxTrimStepDb, kAdaptiveEqMaxTrimStepDb);
        m_trimDb = std::clamp(m_trimDb + rate * step, -kAdaptiveEqMaxTrimDb, kAdaptiveEqMaxTrimDb);
    }
    // Strength needs no test here, as analyse calls learn only when it is above 0.
    m_targetOutputGain = m_settings.matchLevel ? dbToAmplitude(m_trimDb) : 1.0f;
    designFilters();
}

} // namespace zolv::audio
