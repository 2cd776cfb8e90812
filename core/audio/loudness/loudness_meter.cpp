/*
 * Splits incoming blocks into pieces that end on 10 ms hops and feeds each piece both to the
 * loudness library, for peaks, and to the meter's own filter, for weighted energy. A finished hop
 * goes into a ring of the last 300; from it come the momentary and short-term values, which in
 * turn feed two histograms for integrated loudness and range. Results collect in one values
 * struct, so reading them computes nothing.
 */
#include "core/audio/loudness/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::audio {

using namespace loudness;

namespace {

const float kSilence[kResetFlushFrames * kChannels] = {};

bool isSupportedRate(int sampleRate)
{
    return sampleRate == 44100 || sampleRate == 48000 || sampleRate == 96000;
}

double loudnessOf(double meanSquare)
{
    // Zero energy, as in a window that is not yet full, becomes minus infinity and so never raises
    // a maximum.
    return meanSquare > 0.0 ? LoudnessHistogram::energyToLoudness(meanSquare) : -std::numeric_limits<double>::infinity();
}

} // namespace

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(int sampleRate, std::size_t blockCapacity, int *error)
{
    const auto fail = [error](CreateError code) {
        if (error)
            *error = code;
        return std::unique_ptr<LoudnessMeter>();
    };
    if (!isSupportedRate(sampleRate))
        return fail(UnsupportedRate);
    if (blockCapacity < 1 || blockCapacity > kMaxBlockCapacity)
        return fail(UnsupportedCapacity);
    ebur128_state *state = ebur128_init(kChannels, static_cast<unsigned long>(sampleRate), kLibraryModeMask);
    if (!state)
        return fail(OutOfResources);
    std::unique_ptr<LoudnessMeter> meter(new (std::nothrow) LoudnessMeter(sampleRate, blockCapacity, state));
    // Until the meter exists nothing else owns the library state, so it has to be released here;
    // from then on the destructor does it.
    if (!meter) {
        ebur128_destroy(&state);
        return fail(OutOfResources);
    }
    if (error)
        *error = NoError;
    return meter;
}

LoudnessMeter::LoudnessMeter(int sampleRate, std::size_t blockCapacity, ebur128_state *state)
    : m_state(state),
      m_sampleRate(sampleRate),
      m_blockCapacity(blockCapacity),
      m_hopFrames(static_cast<std::size_t>(sampleRate / kHopsPerSecond)),
      m_filter(sampleRate)
{
}

LoudnessMeter::~LoudnessMeter()
{
    ebur128_destroy(&m_state);
}

bool LoudnessMeter::addFrames(const float *interleaved, std::size_t frames)
{
    if (frames == 0)
        return true;
    // The total is compared by subtraction because adding first could wrap around and pass the
    // test.
    if (!interleaved || frames > m_blockCapacity || m_values.totalFrames > std::numeric_limits<std::uint64_t>::max() - frames)
        return false;
    // The whole block is checked before any of it is measured, so a rejected block leaves filter,
    // hops and peaks untouched.
    for (std::size_t i = 0; i < frames * kChannels; ++i) {
        if (!std::isfinite(interleaved[i]) || std::fabs(interleaved[i]) > kMaxSampleMagnitude)
            return false;
    }

    std::size_t done = 0;
    // With 480-frame hops and 300 frames already filled, a 512-frame block splits into 180 and
    // 332; the second piece stays open for the next call.
    while (done < frames) {
        // Pieces end at hop boundaries, so every hop's energy is complete when it is read.
        const std::size_t piece = std::min(frames - done, m_hopFrames - m_hopFill);
        const float *samples = interleaved + done * kChannels;
        if (ebur128_add_frames_float(m_state, samples, piece) != EBUR128_SUCCESS)
            return false;
        for (unsigned channel = 0; channel < kChannels; ++channel) {
            double sample = 0.0, truePeak = 0.0;
            // The library reports these peaks for its latest add call only, so they must be read
            // after each piece and accumulated here.
            ebur128_prev_sample_peak(m_state, channel, &sample);
            ebur128_prev_true_peak(m_state, channel, &truePeak);
            m_samplePeak[channel] = std::max(m_samplePeak[channel], sample);
            m_truePeak[channel] = std::max({m_truePeak[channel], truePeak, sample});
        }
        m_hopEnergy += m_filter.accumulateEnergy(samples, piece);
        m_hopFill += piece;
        done += piece;
        if (m_hopFill == m_hopFrames)
            completeHop();
    }

    m_values.totalFrames += frames;
    m_values.samplePeak = m_samplePeak;
    m_values.truePeak = m_truePeak;
    return true;
}

double LoudnessMeter::windowMeanSquare(int hops) const
{
    double sum = 0.0;
    // Needs 1 <= hops <= kShortTermHops and at least that many finished hops, or the unsigned
    // subtraction wraps. After 305 hops the newest is in slot 4 and the oldest of 300 in slot 5.
    for (int k = 1; k <= hops; ++k)
        sum += m_hopRing[(m_hops - static_cast<std::uint64_t>(k)) % kShortTermHops];
    return sum / (static_cast<double>(m_hopFrames) * hops);
}

void LoudnessMeter::completeHop()
{
    // Stored before the count goes up, so that windowMeanSquare finds the newest hop at m_hops -
    // 1.
    m_hopRing[m_hops % kShortTermHops] = m_hopEnergy;
    m_hopEnergy = 0.0;
    m_hopFill = 0;
    ++m_hops;

    LoudnessValues &v = m_values;
    v.momentaryValid = m_hops >= kMomentaryHops;
    v.shortTermValid = m_hops >= kShortTermHops;
    const double momentarySquare = v.momentaryValid ? windowMeanSquare(kMomentaryHops) : 0.0;
    const double shortTermSquare = v.shortTermValid ? windowMeanSquare(kShortTermHops) : 0.0;
    v.momentary = loudnessOf(momentarySquare);
    v.shortTerm = loudnessOf(shortTermSquare);
    v.maxMomentary = std::max(v.maxMomentary, v.momentary);
    v.maxShortTerm = std::max(v.maxShortTerm, v.shortTerm);

    // Entered before the range is read below, so the reading includes this second. The first entry
    // comes at hop 300, the next at 400.
    if (v.shortTermValid && m_hops % kShortTermInterval == 0)
        m_shortTermValues.add(shortTermSquare);
    // Consecutive gating blocks overlap by 300 ms. The first is entered at hop 40; at hops 10 to
    // 30 the histogram is still empty and integrated stays minus infinity.
    if (m_hops % kGatingBlockInterval == 0) {
        if (v.momentaryValid)
            m_gatingBlocks.add(momentarySquare);
        v.integrated = m_gatingBlocks.integratedLoudness();
        v.integratedValid = std::isfinite(v.integrated);
    }
    if (m_hops % kShortTermInterval == 0) {
        v.range = m_shortTermValues.loudnessRange();
        v.rangeHasData = !m_shortTermValues.empty();
        v.rangeValid = v.rangeHasData && m_hops >= kRangeValidHops;
    }
}

void LoudnessMeter::reset()
{
    // The library cannot be reset in place: run silence through it so that its true-peak
    // interpolator forgets the past; only its peaks of later calls are read.
    ebur128_add_frames_float(m_state, kSilence, kResetFlushFrames);
    m_filter.reset();
    m_hopFill = 0;
    m_hopEnergy = 0.0;
    m_hopRing.fill(0.0);
    m_hops = 0;
    m_gatingBlocks.clear();
    m_shortTermValues.clear();
    m_samplePeak = {};
    m_truePeak = {};
    m_values = LoudnessValues{};
}

} // namespace zolv::audio
