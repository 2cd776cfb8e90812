/*
 * Splits each stereo pair into bands, scales each band by a gain drawn from its own envelope, and
 * adds the bands up again. configure checks the whole settings object before it changes anything,
 * then designs the crossovers and envelope coefficients that process relies on. The envelope
 * follows the louder channel and one gain serves both, which keeps the stereo image steady. The
 * first enabled process call sets the lock, and until reset configure then takes only settings
 * with the same bands and crossovers.
 */
#include "core/audio/smart_voice/stages/multiband_compressor.h"

#include "core/audio/smart_voice/stereo_sample.h"
#include "core/audio/voice/dynamics_curves.h"
#include "core/session/common/float_range.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

namespace {

// The lower limits also protect later arithmetic: a ratio of at least 1 keeps the slope 1 - 1 /
// ratio from going negative, and nonzero times keep the envelope exponent finite.
bool isBandAcceptable(const CompressorBand &band)
{
    using session::isFiniteWithin;
    return isFiniteWithin(band.thresholdDb, -60.0f, 0.0f) && isFiniteWithin(band.ratio, 1.0f, 20.0f)
        && isFiniteWithin(band.kneeDb, 0.0f, 24.0f) && isFiniteWithin(band.attackMs, 0.1f, 200.0f)
        && isFiniteWithin(band.releaseMs, 10.0f, 2000.0f) && isFiniteWithin(band.rangeDb, 0.0f, 24.0f)
        && isFiniteWithin(band.outputDb, -12.0f, 12.0f);
}

// For example, 10 ms at 48 kHz is 480 samples and gives 1 - exp(-1 / 480), about 0.0021 per
// sample.
float envelopeCoefficient(float milliseconds, int sampleRate)
{
    return static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * milliseconds * 0.001)));
}

// Two sections of a set in series on one channel.
float runPair(StereoBiquad &first, StereoBiquad &second, float x, int channel)
{
    return processStereoBiquad(second, processStereoBiquad(first, x, channel), channel);
}

float gainReductionDb(const CompressorBand &band, float envelope)
{
    // The floor keeps a silent band, whose envelope is 0, away from the logarithm of zero.
    const double level = 20.0 * std::log10(std::max(double(envelope), kCompressorLevelFloor));
    const float over = static_cast<float>(level - band.thresholdDb);
    // The last argument is the slope: ratio 1 gives 0, ratio 4 gives 0.75 and ratio 20 gives 0.95.
    const float reduction = kneeReduction(over, band.kneeDb, 1.0f - 1.0f / band.ratio);
    return std::min(std::max(reduction, 0.0f), band.rangeDb);
}

} // namespace

MultibandCompressor::MultibandCompressor(int sampleRate) : m_sampleRate(sampleRate)
{
    // Band states start with zero coefficients and the filters without a design, so the defaults
    // go through configure to make process usable at once.
    const MultibandCompressorSettings creation;
    configure(creation);
}

bool MultibandCompressor::isAcceptable(const MultibandCompressorSettings &settings) const
{
    if (settings.bandCount < 1 || settings.bandCount > static_cast<std::uint32_t>(kCompressorMaxBands))
        return false;
    const float highest = kCompressorMaxCrossoverShare * static_cast<float>(m_sampleRate);
    // A layout of n bands uses n - 1 crossovers: three bands check entries 0 and 1, and one band
    // checks none.
    for (std::uint32_t c = 0; c + 1 < settings.bandCount; ++c) {
        const float frequency = settings.crossoversHz[c];
        if (!session::isFiniteWithin(frequency, kCompressorMinCrossoverHz, highest))
            return false;
        if (c > 0 && !(frequency > kCompressorCrossoverSpacing * settings.crossoversHz[c - 1]))
            return false;
    }
    // The whole crossover array is compared, so while locked even a change to an entry that the
    // band count leaves unused is refused.
    if (m_locked && (settings.bandCount != m_settings.bandCount || settings.crossoversHz != m_settings.crossoversHz))
        return false;
    // Bands beyond bandCount must be valid too, because configure computes coefficients for them
    // as well.
    return std::all_of(settings.bands.begin(), settings.bands.end(), isBandAcceptable);
}

// Two Butterworth sections in series make one fourth-order Linkwitz-Riley slope. Each is 3 dB down
// at the crossover, so both halves are 6 dB down there and add up to full level.
void MultibandCompressor::designSet(FilterSet &set, double frequencyHz, int sampleRate)
{
    redesignStereoBiquad(set[0], BiquadLowPass, frequencyHz, kButterworthQ, 0.0, sampleRate);
    redesignStereoBiquad(set[1], BiquadLowPass, frequencyHz, kButterworthQ, 0.0, sampleRate);
    redesignStereoBiquad(set[2], BiquadHighPass, frequencyHz, kButterworthQ, 0.0, sampleRate);
    redesignStereoBiquad(set[3], BiquadHighPass, frequencyHz, kButterworthQ, 0.0, sampleRate);
}

bool MultibandCompressor::configure(const MultibandCompressorSettings &settings)
{
    if (!isAcceptable(settings))
        return false;
    m_settings = settings;
    for (std::uint32_t c = 0; c + 1 < settings.bandCount; ++c) {
        designSet(m_crossovers[c], settings.crossoversHz[c], m_sampleRate);
        // Each band below crossover c needs its own copy, since the filters hold per-band memory.
        // With four bands, crossover 2 is copied for bands 0 and 1.
        for (std::uint32_t band = 0; band < c; ++band)
            designSet(m_compensation[band][c], settings.crossoversHz[c], m_sampleRate);
    }
    for (int band = 0; band < kCompressorMaxBands; ++band) {
        m_bands[band].attackCoefficient = envelopeCoefficient(settings.bands[band].attackMs, m_sampleRate);
        m_bands[band].releaseCoefficient = envelopeCoefficient(settings.bands[band].releaseMs, m_sampleRate);
    }
    return true;
}

// Peels the bands off from the bottom: the low side of crossover c becomes band c, the high side
// feeds the next crossover, and what remains is the top band. With a single band no filter runs
// and band 0 is the limited input.
void MultibandCompressor::split(float left, float right, std::array<std::array<float, 2>, kCompressorMaxBands> &bands)
{
    const int lastBand = static_cast<int>(m_settings.bandCount) - 1;
    const std::array<float, 2> input{limitSample(left), limitSample(right)};
    for (int channel = 0; channel < 2; ++channel) {
        float x = input[channel];
        for (int c = 0; c < lastBand; ++c) {
            FilterSet &set = m_crossovers[c];
            float low = runPair(set[0], set[1], x, channel);
            for (int d = c + 1; d < lastBand; ++d) {
                // Low-pass plus high-pass of one crossover form an all-pass, which gives this band
                // the phase shift that the bands above it get at crossover d. With four bands,
                // band 0 passes d = 1 and 2, band 1 passes d = 2, and band 2 needs none.
                FilterSet &allPass = m_compensation[c][d];
                low = runPair(allPass[0], allPass[1], low, channel) + runPair(allPass[2], allPass[3], low, channel);
            }
            bands[c][channel] = low;
            // Overwrites x, so it has to follow the low-pass run, which needs the same input.
            x = runPair(set[2], set[3], x, channel);
        }
        bands[lastBand][channel] = x;
    }
}

void MultibandCompressor::process(float &left, float &right)
{
    if (!m_settings.enabled)
        return;
    // Set after the enabled check, so a disabled compressor passes audio through without locking
    // its layout.
    m_locked = true;
    std::array<std::array<float, 2>, kCompressorMaxBands> bands;
    split(left, right, bands);

    float outputLeft = 0.0f;
    float outputRight = 0.0f;
    for (std::uint32_t b = 0; b < m_settings.bandCount; ++b) {
        BandState &state = m_bands[b];
        const CompressorBand &band = m_settings.bands[b];
        const float peak = std::max(std::fabs(bands[b][0]), std::fabs(bands[b][1]));
        state.envelope += (peak - state.envelope)
            * (peak > state.envelope ? state.attackCoefficient : state.releaseCoefficient);
        state.reductionDb = gainReductionDb(band, state.envelope);
        const float gainDb = band.outputDb - state.reductionDb;
        // Saves a power call per band and sample while the gain stands still, as it does when a
        // band needs no reduction.
        if (gainDb != state.convertedGainDb) {
            state.convertedGainDb = gainDb;
            state.linearGain = std::pow(10.0f, gainDb / 20.0f);
        }
        const float gain = state.linearGain;
        outputLeft += bands[b][0] * gain;
        outputRight += bands[b][1] * gain;
    }
    left = outputLeft;
    right = outputRight;
}

void MultibandCompressor::reset()
{
    for (FilterSet &set : m_crossovers) {
        for (StereoBiquad &section : set)
            clearStereoBiquadStates(section);
    }
    for (auto &row : m_compensation) {
        for (FilterSet &set : row) {
            for (StereoBiquad &section : set)
                clearStereoBiquadStates(section);
        }
    }
    // The coefficients stay because they come from configure, and the cached gain stays because
    // process compares it before use.
    for (BandState &state : m_bands) {
        state.envelope = 0.0f;
        state.reductionDb = 0.0f;
    }
    m_locked = false;
}

} // namespace zolv::audio
