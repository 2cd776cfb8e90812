/*
 * Matches the loudness of two stereo paths so that they can be compared at equal level. Blocks
 * pass through a state machine: skip the latency, measure both paths, ramp the louder one down,
 * verify with fresh meters, then release the matched output. One block may cross several states. A
 * failure clears everything and holds until reset, and matched audio is available only while the
 * state is Matched.
 */
#include "core/audio/loudness/loudness_comparison.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace zolv::audio {

using namespace loudness;

// Returns null on failure, with the reason in `error` when that is given. Arguments are checked
// before anything is allocated, and a partly built object is freed by its unique_ptr.
std::unique_ptr<LoudnessComparison> LoudnessComparison::create(int sampleRate, std::size_t blockCapacity,
                                                               std::uint32_t latencyA, std::uint32_t latencyB,
                                                               int *error)
{
    const auto fail = [error](CreateError code) {
        if (error)
            *error = code;
        return std::unique_ptr<LoudnessComparison>();
    };
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        return fail(UnsupportedRate);
    if (blockCapacity < 1 || blockCapacity > kMaxBlockCapacity)
        return fail(UnsupportedCapacity);
    if (latencyA > kMaxComparisonLatency || latencyB > kMaxComparisonLatency)
        return fail(LatencyTooLarge);

    std::unique_ptr<LoudnessComparison> comparison(new (std::nothrow) LoudnessComparison);
    if (!comparison)
        return fail(OutOfResources);
    LoudnessComparison &c = *comparison;
    c.m_sampleRate = sampleRate;
    c.m_capacity = blockCapacity;
    // With latencies of 480 and 100 frames, path B (index 1) is delayed by 380 frames, so both
    // then lag by 480.
    c.m_maxLatency = std::max(latencyA, latencyB);
    // The path with less latency waits for the other one.
    c.m_delayedPath = latencyA == latencyB ? -1 : latencyA > latencyB ? 1 : 0;
    // At 48 kHz this is 144000 frames plus the extra ones, so a phase spans more than the
    // three-second short-term window.
    c.m_phaseLength = static_cast<std::uint64_t>(3 * sampleRate + kPhaseExtraFrames);
    // One-pole smoothing per frame: after kRampSeconds about 63% of the distance to the target is
    // covered.
    c.m_rampCoefficient = 1.0 - std::exp(-1.0 / (kRampSeconds * sampleRate));
    try {
        const std::uint32_t difference = latencyA > latencyB ? latencyA - latencyB : latencyB - latencyA;
        c.m_delayLine.assign(static_cast<std::size_t>(kChannels) * difference, 0.0f);
        for (int path = 0; path < 2; ++path) {
            c.m_input[path].assign(kChannels * blockCapacity, 0.0f);
            c.m_output[path].assign(kChannels * blockCapacity, 0.0f);
        }
    } catch (const std::bad_alloc &) {
        return fail(OutOfResources);
    }
    for (auto &meter : c.m_meters) {
        meter = LoudnessMeter::create(sampleRate, blockCapacity);
        if (!meter)
            return fail(OutOfResources);
    }
    // Dereferences all four meters, so it must come after their creation.
    c.clearAll();
    if (error)
        *error = NoError;
    return comparison;
}

// Leaves m_state and m_failure alone; reset and fail set them afterwards.
void LoudnessComparison::clearAll()
{
    for (auto &meter : m_meters)
        meter->reset();
    std::fill(m_delayLine.begin(), m_delayLine.end(), 0.0f);
    m_delayIndex = 0;
    for (int path = 0; path < 2; ++path) {
        std::fill(m_input[path].begin(), m_input[path].end(), 0.0f);
        std::fill(m_output[path].begin(), m_output[path].end(), 0.0f);
    }
    m_framesToSkip = m_maxLatency;
    m_phaseFrames = 0;
    m_matchedFrames = 0;
    m_gain = {1.0, 1.0};
    m_target = {1.0, 1.0};
    m_offsetDb = {0.0, 0.0};
    m_difference = std::numeric_limits<double>::quiet_NaN();
}

void LoudnessComparison::reset()
{
    clearAll();
    m_state = Aligning;
    m_failure = NoFailure;
}

// Returns false so that process can clear, record the cause and leave in one statement.
bool LoudnessComparison::fail(Failure failure)
{
    clearAll();
    m_state = Failed;
    m_failure = failure;
    return false;
}

// The finite tests reject the minus infinity of silence as well as NaN. Integrated loudness has no
// floor of its own here.
bool LoudnessComparison::usable(const LoudnessValues &v)
{
    return v.momentaryValid && v.shortTermValid && v.integratedValid && std::isfinite(v.integrated)
           && std::isfinite(v.momentary) && std::isfinite(v.shortTerm) && v.momentary >= kUsableFloorLufs
           && v.shortTerm >= kUsableFloorLufs;
}

bool LoudnessComparison::peaksClip() const
{
    for (const auto &meter : m_meters) {
        const LoudnessValues &v = meter->values();
        // A true peak can exceed 1.0 between samples that are all below it, which the sample check
        // in process cannot see. Exactly 1.0 passes here.
        if (v.truePeak[0] > 1.0 || v.truePeak[1] > 1.0)
            return true;
    }
    return false;
}

// `offset` and `frames` count stereo frames. The raw meters always run; the gain and the matched
// meters only when `matched` is set.
bool LoudnessComparison::feed(std::size_t offset, std::size_t frames, bool matched)
{
    for (int path = 0; path < 2; ++path) {
        const float *input = m_input[path].data() + kChannels * offset;
        // RawA + path relies on each path's B meter following its A meter in the enumeration, as
        // does MatchedA + path.
        if (!m_meters[RawA + path]->addFrames(input, frames))
            return false;
        if (!matched)
            continue;
        float *output = m_output[path].data() + kChannels * offset;
        for (std::size_t i = 0; i < kChannels * frames; ++i)
            output[i] = static_cast<float>(input[i] * m_gain[path]);
        if (!m_meters[MatchedA + path]->addFrames(output, frames))
            return false;
    }
    return true;
}

bool LoudnessComparison::process(const float *pathA, const float *pathB, std::size_t frames)
{
    // Cleared before any return, so a failed or empty call never leaves the previous block's
    // output available.
    m_matchedFrames = 0;
    if (m_state == Failed)
        return false;
    if (frames > m_capacity || (frames > 0 && (!pathA || !pathB)))
        return fail(InvalidInput);
    if (frames == 0)
        return true;
    // The whole block is checked before the delay line or the meters see it. The finite test must
    // come first, because NaN >= 1 is false.
    for (const float *path : {pathA, pathB}) {
        for (std::size_t i = 0; i < kChannels * frames; ++i) {
            if (!std::isfinite(path[i]))
                return fail(InvalidInput);
            if (std::fabs(path[i]) >= 1.0f)
                return fail(Clipping);
        }
    }

    const std::size_t samples = kChannels * frames;
    std::copy(pathA, pathA + samples, m_input[0].begin());
    std::copy(pathB, pathB + samples, m_input[1].begin());
    if (m_delayedPath >= 0 && !m_delayLine.empty()) {
        for (std::size_t i = 0; i < samples; ++i) {
            // The swap stores the new sample and takes out the one written a full line earlier, so
            // one buffer serves as a ring.
            std::swap(m_input[m_delayedPath][i], m_delayLine[m_delayIndex]);
            if (++m_delayIndex == m_delayLine.size())
                m_delayIndex = 0;
        }
    }
    // Frames that feed does not write stay silent instead of repeating the previous block.
    std::fill(m_output[0].begin(), m_output[0].begin() + samples, 0.0f);
    std::fill(m_output[1].begin(), m_output[1].begin() + samples, 0.0f);

    std::size_t position = 0;
    while (position < frames) {
        const std::size_t left = frames - position;
        switch (m_state) {
        case Aligning: {
            // With 480 frames to skip and a block of 512, the remaining 32 go to Measuring in the
            // same call. With no latency the state changes without consuming a frame.
            const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(m_framesToSkip, left));
            m_framesToSkip -= skip;
            position += skip;
            if (m_framesToSkip == 0) {
                m_state = Measuring;
                m_phaseFrames = 0;
            }
            break;
        }
        case Measuring:
        case Verifying: {
            const bool verifying = m_state == Verifying;
            // Stopping exactly at the phase's end makes its length independent of the block size.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_phaseLength - m_phaseFrames, left));
            if (!feed(position, take, verifying))
                return fail(InvalidInput);
            if (peaksClip())
                return fail(Clipping);
            position += take;
            m_phaseFrames += take;
            if (m_phaseFrames < m_phaseLength)
                break;
            const LoudnessValues &a = m_meters[RawA]->values();
            const LoudnessValues &b = m_meters[RawB]->values();
            if (!usable(a) || !usable(b))
                return fail(Unusable);
            if (!verifying) {
                // Only attenuation is used: A at -20 and B at -26 give offsets of -6 and 0 dB, so
                // gains of about 0.501 and 1.
                const double quieter = std::min(a.integrated, b.integrated);
                m_offsetDb = {quieter - a.integrated, quieter - b.integrated};
                for (int path = 0; path < 2; ++path) {
                    m_target[path] = std::pow(10.0, m_offsetDb[path] / 20.0);
                    // Rejects NaN, infinity, zero and subnormal gains.
                    if (!std::isnormal(m_target[path]) || m_target[path] <= 0.0 || m_target[path] > 1.0)
                        return fail(Unusable);
                }
                m_state = Ramping;
                break;
            }
            const LoudnessValues &matchedA = m_meters[MatchedA]->values();
            const LoudnessValues &matchedB = m_meters[MatchedB]->values();
            if (!usable(matchedA) || !usable(matchedB))
                return fail(Unusable);
            // Checks the result by measurement, on audio that already carries the final gains.
            m_difference = matchedA.integrated - matchedB.integrated;
            if (!std::isfinite(m_difference) || std::fabs(m_difference) > kMatchToleranceLu)
                return fail(Mismatch);
            m_state = Matched;
            break;
        }
        case Ramping: {
            bool arrived = true;
            for (int path = 0; path < 2; ++path) {
                // Ramping advances one frame per pass and feeds no meter, so the changing gain
                // does not enter any measurement.
                m_gain[path] += (m_target[path] - m_gain[path]) * m_rampCoefficient;
                // The exponential approach would otherwise only creep towards its target; snapping
                // makes the equality test below reachable.
                if (std::fabs(m_target[path] - m_gain[path]) <= m_target[path] * kGainSnapShare)
                    m_gain[path] = m_target[path];
                arrived = arrived && m_gain[path] == m_target[path];
            }
            ++position;
            if (arrived) {
                // The raw meters restart too, so raw and matched values cover the same frames from
                // here on.
                for (auto &meter : m_meters)
                    meter->reset();
                m_phaseFrames = 0;
                m_state = Verifying;
            }
            break;
        }
        case Matched: {
            // Matching is still supervised: each block is metered, and clipping, unusable loudness
            // or a drift beyond the tolerance ends it.
            if (!feed(position, left, true))
                return fail(InvalidInput);
            if (peaksClip())
                return fail(Clipping);
            position = frames;
            for (Meter meter : {RawA, RawB, MatchedA, MatchedB})
                if (!usable(m_meters[meter]->values()))
                    return fail(Unusable);
            m_difference = m_meters[MatchedA]->values().integrated - m_meters[MatchedB]->values().integrated;
            if (!std::isfinite(m_difference) || std::fabs(m_difference) > kMatchToleranceLu)
                return fail(Mismatch);
            break;
        }
        case Failed:
            return false;
        }
    }
    // The block in which verification completes already counts as matched.
    if (m_state == Matched)
        m_matchedFrames = frames;
    return true;
}

// Offsets read 0 until the measurement ends, and the difference is NaN until the first
// verification.
void LoudnessComparison::snapshot(LoudnessComparisonSnapshot &out) const
{
    out.state = m_state;
    out.failureCode = m_failure;
    m_meters[RawA]->readValues(out.rawA);
    m_meters[RawB]->readValues(out.rawB);
    m_meters[MatchedA]->readValues(out.matchedA);
    m_meters[MatchedB]->readValues(out.matchedB);
    out.offsetADb = m_offsetDb[0];
    out.offsetBDb = m_offsetDb[1];
    out.matchedDifference = m_difference;
    // Path A's count stands for both, because feed gives the two paths equal numbers of frames.
    out.rawAFrames = m_meters[RawA]->values().totalFrames;
    out.matchedAFrames = m_meters[MatchedA]->values().totalFrames;
    out.matched = m_state == Matched;
}

// Gives interleaved samples in the object's own buffer, overwritten by the next non-empty block
// and zeroed by reset.
const float *LoudnessComparison::matchedOutput(int path) const
{
    if (m_state != Matched || m_matchedFrames == 0 || (path != 0 && path != 1))
        return nullptr;
    return m_output[path].data();
}

} // namespace zolv::audio
