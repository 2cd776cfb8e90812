#include "core/audio/spectral/shifter/shift_lane_major_passes.h"

#include <cstring>
#include <limits>

namespace zolv::audio::band_recursions {

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) bool laneMajorPasses(const EnvelopePasses &)
{
    return false;
}

namespace {

typedef float LaneFloats __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline LaneFloats loadLanes(const float *values)
{
    LaneFloats result;
    std::memcpy(&result, values, sizeof result);
    return result;
}

__attribute__((target("avx2"), always_inline)) inline void storeLanes(float *values, LaneFloats result)
{
    std::memcpy(values, &result, sizeof result);
}

// Four values from each of two places, low half first.
__attribute__((target("avx2"), always_inline)) inline LaneFloats loadLaneHalves(const float *low, const float *high)
{
    typedef float FourFloats __attribute__((vector_size(16)));
    FourFloats first;
    FourFloats second;
    std::memcpy(&first, low, sizeof first);
    std::memcpy(&second, high, sizeof second);
    return __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The 8 × 8 block whose row i starts at rows[i] into its columns: column c is row i's value c in lane
// i. Rows i and i + 4 are read into the two halves of one register, so that the transpose runs by
// shuffles within halves alone (a shuffle across them costs several on some processors).
__attribute__((target("avx2"), always_inline)) inline void transposeEight(const float *const (&rows)[8],
                                                                          LaneFloats (&columns)[8])
{
    for (int group = 0; group < 2; ++group) {
        LaneFloats r[4];
        for (int i = 0; i < 4; ++i)
            r[i] = loadLaneHalves(rows[i] + 4 * group, rows[i + 4] + 4 * group);
        const LaneFloats t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const LaneFloats t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const LaneFloats t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const LaneFloats t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        LaneFloats *column = columns + 4 * group;
        column[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        column[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        column[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        column[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }
}

// Value i·L + j of `from` to 8·j + i of `to` (toLaneMajor), or back.
__attribute__((target("avx2"))) void reorderLanes(const float *from, float *to, int laneLength, bool toLaneMajor)
{
    for (int j = 0; j < laneLength; j += 8) {
        const float *rows[8];
        for (int i = 0; i < 8; ++i)
            rows[i] = toLaneMajor ? from + i * laneLength + j : from + 8 * (j + i);
        LaneFloats block[8];
        transposeEight(rows, block);
        for (int i = 0; i < 8; ++i) {
            if (toLaneMajor)
                storeLanes(to + 8 * (j + i), block[i]);
            else
                storeLanes(to + i * laneLength + j, block[i]);
        }
    }
}

// One pass of both recursions over lane-major rows; returns through the carries. Kind 0: the
// smoother beside the decaying maximum, kind 1: beside the growing minimum. Lane k of a vector is
// the run of values k·L … k·L + L - 1; a downward pass starts its chain in lane 7, at its top.
template<int Kind>
__attribute__((target("avx2"), always_inline)) inline void laneMajorPass(const EnvelopePasses &passes, bool downward,
                                                                         float &smoothingCarry, float &envelopeCarry)
{
    const int laneLength = passes.count / 8;
    const float factor = Kind == 0 ? passes.decay : passes.growth;
    const float *envelopePowers = Kind == 0 ? passes.holdPowers : passes.erodePowers;
    const float envelopeStart = Kind == 0 ? 0.0f : std::numeric_limits<float>::infinity();
    const int startLane = downward ? 7 : 0;
    LaneFloats smooth = LaneFloats{} + 0.0f;
    LaneFloats shape = LaneFloats{} + envelopeStart;
    smooth[startLane] = smoothingCarry;
    shape[startLane] = envelopeCarry;
    const LaneFloats slew = LaneFloats{} + passes.slew;
    const LaneFloats factors = LaneFloats{} + factor;
    float *smoothed = passes.laneMajorSmoothed;
    float *envelope = passes.laneMajorEnvelope;
    auto row = [downward, laneLength](int j) { return 8 * (downward ? laneLength - 1 - j : j); };
    for (int j = 0; j < laneLength; ++j) {
        const int at = row(j);
        const LaneFloats x = loadLanes(smoothed + at);
        smooth = smooth + (x - smooth) * slew;
        storeLanes(smoothed + at, smooth);
        const LaneFloats value = loadLanes(envelope + at);
        const LaneFloats scaled = shape * factors;
        if constexpr (Kind == 0)
            shape = value < scaled ? scaled : value; // std::max(value, scaled)
        else
            shape = scaled < value ? scaled : value; // std::min(value, scaled)
        storeLanes(envelope + at, shape);
    }
    // Each lane after the first in chain order takes in the true end of the one before it: the
    // incoming values first, lane by lane, then every step's join at once.
    LaneFloats smoothIncoming = LaneFloats{} + 0.0f;
    LaneFloats shapeIncoming = LaneFloats{} + envelopeStart;
    float smoothEnd = smooth[startLane];
    float shapeEnd = shape[startLane];
    const float smoothLast = passes.smoothingPowers[laneLength - 1];
    const float shapeLast = envelopePowers[laneLength - 1];
    for (int lane = 1; lane < 8; ++lane) {
        const int k = downward ? 7 - lane : lane;
        smoothIncoming[k] = smoothEnd;
        shapeIncoming[k] = shapeEnd;
        smoothEnd = smooth[k] + smoothLast * smoothEnd;
        const float carried = shapeLast * shapeEnd;
        if constexpr (Kind == 0)
            shapeEnd = shape[k] < carried ? carried : shape[k];
        else
            shapeEnd = carried < shape[k] ? carried : shape[k];
    }
    for (int j = 0; j < laneLength; ++j) {
        const int at = row(j);
        storeLanes(smoothed + at, loadLanes(smoothed + at) + passes.smoothingPowers[j] * smoothIncoming);
        const LaneFloats local = loadLanes(envelope + at);
        const LaneFloats carried = envelopePowers[j] * shapeIncoming;
        if constexpr (Kind == 0)
            storeLanes(envelope + at, local < carried ? carried : local);
        else
            storeLanes(envelope + at, carried < local ? carried : local);
    }
    smoothingCarry = smoothEnd;
    envelopeCarry = shapeEnd;
}

} // namespace

__attribute__((target("avx2"))) bool laneMajorPasses(const EnvelopePasses &passes)
{
    if (passes.count % 64 != 0 || passes.count == 0)
        return false;
    const int laneLength = passes.count / 8;
    reorderLanes(passes.smoothed, passes.laneMajorSmoothed, laneLength, true);
    reorderLanes(passes.envelope, passes.laneMajorEnvelope, laneLength, true);
    float e = 0.0f;
    float h = 0.0f;
    laneMajorPass<0>(passes, true, e, h);
    laneMajorPass<0>(passes, false, e, h);
    laneMajorPass<1>(passes, true, e, h);
    laneMajorPass<1>(passes, false, e, h);
    reorderLanes(passes.laneMajorSmoothed, passes.smoothed, laneLength, false);
    reorderLanes(passes.laneMajorEnvelope, passes.envelope, laneLength, false);
    return true;
}
#else
bool laneMajorPasses(const EnvelopePasses &)
{
    return false;
}
#endif

} // namespace zolv::audio::band_recursions
