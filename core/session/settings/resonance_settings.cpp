/*
 * Checks a settings record against fixed ranges and the sample rate and changes nothing, so one
 * value out of range refuses the whole record. The cheap scalar checks come first, and the node
 * count must pass before the nodes are walked.
 */
#include "core/session/settings/resonance_settings.h"

#include "core/session/common/float_range.h"

#include <algorithm>

namespace zolv::session {

namespace {

constexpr std::uint32_t kMinimumSampleRate = 8000;
constexpr std::uint32_t kMaximumSampleRate = 96000;
constexpr float kNodeFrequencyShareOfRate = 0.45f;
constexpr float kNodeFrequencyCeilingHz = 20000.0f;

bool isValidNode(const ResonanceNode &node, float frequencyLimitHz)
{
    return isFiniteWithin(node.frequencyHz, 20.0f, frequencyLimitHz)
        && isFiniteWithin(node.sensitivityDb, -12.0f, 12.0f) && isFiniteWithin(node.q, 0.3f, 18.0f);
}

} // namespace

bool isValidResonanceSettings(const ResonanceSettings &settings, std::uint32_t sampleRate)
{
    if (sampleRate < kMinimumSampleRate || sampleRate > kMaximumSampleRate)
        return false;
    // The casts fold the lower bound into one comparison: -1 becomes 4294967295 and fails. The
    // count check keeps the walk below inside the node array.
    if (static_cast<std::uint32_t>(settings.mode) > 1u || static_cast<std::uint32_t>(settings.stereo) > 3u
        || static_cast<std::uint32_t>(settings.quality) > 2u || settings.nodeCount > kResonanceNodeCapacity) {
        return false;
    }
    if (!isFiniteWithin(settings.strength, 0.0f, 10.0f) || !isFiniteWithin(settings.attackMs, 0.1f, 200.0f)
        || !isFiniteWithin(settings.releaseMs, 10.0f, 2000.0f) || !isFiniteWithin(settings.sharpness, 1.0f, 10.0f)
        || !isFiniteWithin(settings.selectivity, 1.0f, 10.0f) || !isFiniteWithin(settings.wet, 0.0f, 1.0f)
        || !isFiniteWithin(settings.outputDb, -24.0f, 24.0f) || !isFiniteWithin(settings.balance, -1.0f, 1.0f)) {
        return false;
    }
    // Computed in single precision, as the suppressor designs its notches.
    const float frequencyLimitHz =
        std::min(kNodeFrequencyShareOfRate * static_cast<float>(sampleRate), kNodeFrequencyCeilingHz);
    // Switched-off nodes within the count are checked too, nodes beyond it are not, and a count of
    // 0 passes. The limit is 20000 Hz at 48000 Hz but 14400 Hz at 32000 Hz, where a node at 16000
    // Hz fails.
    return std::all_of(settings.nodes.begin(), settings.nodes.begin() + settings.nodeCount,
                       [frequencyLimitHz](const ResonanceNode &node) { return isValidNode(node, frequencyLimitHz); });
}

} // namespace zolv::session
