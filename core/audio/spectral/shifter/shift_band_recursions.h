#pragma once

#include <algorithm>
#include <limits>

namespace zolv::audio::band_recursions {

// The recursions across the bands that the energy and the formant stages run: the smoother and
// the envelope's decaying maximum and growing minimum, each cut into eight lanes.

// Recursions along the bands whose dependence on a value k bands back is a power of one factor:
// the one-pole smoother (y = y + (x - y)·slew, a value k back weighs (1 - slew)^k) and the
// decaying maximum and growing minimum of the formant envelope (y = max(x, y·d), y = min(x, y·g)).
struct Smoother {
    float slew;
    static constexpr float kStart = 0.0f;
    float step(float previous, float value) const { return previous + (value - previous) * slew; }
    static float join(float local, float carried) { return local + carried; }
};

struct DecayingMaximum {
    float factor;
    static constexpr float kStart = 0.0f; // envelopes are never negative
    float step(float previous, float value) const { return std::max(value, previous * factor); }
    static float join(float local, float carried) { return std::max(local, carried); }
};

struct GrowingMinimum {
    float factor;
    static constexpr float kStart = std::numeric_limits<float>::infinity();
    float step(float previous, float value) const { return std::min(value, previous * factor); }
    static float join(float local, float carried) { return std::min(local, carried); }
};

// factor^1 … factor^count, held below the largest float so that a zero times a power stays zero.
inline void fillPowers(float *powers, int count, float factor)
{
    float power = 1.0f;
    for (int k = 0; k < count; ++k)
        powers[k] = power = std::min(power * factor, std::numeric_limits<float>::max());
}

constexpr int kRecursionLanes = 8;

// Runs a recursion over count values in place, upwards or downwards, from a carried value; returns
// the value it ends on. The run is cut into eight lanes that advance together from their own
// neutral start (eight independent chains instead of one long one), then each lane after the first
// takes in the true end of the lane before it through `powers` (factor^1, factor^2, …, as many as
// the last lane is long: count / 8 plus the up to seven values left over). Up to rounding this is
// the plain recursion.
template<typename Recursion>
class LanedRecursion {
public:
    LanedRecursion(float *values, int count, bool downward, float carry, const float *powers,
                   const Recursion &recursion)
        : m_count(count), m_step(downward ? -1 : 1), m_laneLength(count / kRecursionLanes),
          m_first(downward ? values + count - 1 : values), m_carry(carry), m_powers(powers), m_recursion(recursion)
    {
        m_chain[0] = carry;
        for (int index = 1; index < kRecursionLanes; ++index)
            m_chain[index] = Recursion::kStart;
    }

    // Too short for lanes: the plain recursion.
    bool plain() const { return m_laneLength == 0; }
    int laneLength() const { return m_laneLength; }

    float runPlain()
    {
        for (int i = 0; i < m_count; ++i)
            m_first[m_step * i] = m_carry = m_recursion.step(m_carry, m_first[m_step * i]);
        return m_carry;
    }

    // Step j of every lane.
    [[gnu::always_inline]] void advanceLanes(int j)
    {
        for (int index = 0; index < kRecursionLanes; ++index) {
            float &value = lane(index)[m_step * j];
            value = m_chain[index] = m_recursion.step(m_chain[index], value);
        }
    }

    // The last lane's values that do not divide into eight, then each lane's join; returns the end.
    float finish()
    {
        float *last = lane(kRecursionLanes - 1);
        const int lastLength = m_count - (kRecursionLanes - 1) * m_laneLength;
        float &chain = m_chain[kRecursionLanes - 1];
        for (int j = m_laneLength; j < lastLength; ++j)
            last[m_step * j] = chain = m_recursion.step(chain, last[m_step * j]);

        float incoming = m_chain[0];
        for (int index = 1; index < kRecursionLanes; ++index) {
            float *values = lane(index);
            const int length = index + 1 < kRecursionLanes ? m_laneLength : lastLength;
            for (int j = 0; j < length; ++j)
                values[m_step * j] = Recursion::join(values[m_step * j], m_powers[j] * incoming);
            incoming = values[m_step * (length - 1)];
        }
        return incoming;
    }

private:
    float *lane(int index) const { return m_first + m_step * index * m_laneLength; }

    int m_count;
    int m_step;
    int m_laneLength;
    float *m_first;
    float m_carry;
    const float *m_powers;
    Recursion m_recursion;
    float m_chain[kRecursionLanes];
};

template<typename Recursion>
float runAcrossBands(float *values, int count, bool downward, float carry, const float *powers,
                     const Recursion &recursion)
{
    LanedRecursion<Recursion> run(values, count, downward, carry, powers, recursion);
    if (run.plain())
        return run.runPlain();
    for (int j = 0; j < run.laneLength(); ++j)
        run.advanceLanes(j);
    return run.finish();
}

// Two independent recursions over rows of the same length and direction, their lanes advanced in
// one loop: sixteen chains in flight instead of eight. Each gives what runAcrossBands gives it.
template<typename First, typename Second>
void runTwoAcrossBands(int count, bool downward, float *firstValues, float &firstCarry, const float *firstPowers,
                       const First &first, float *secondValues, float &secondCarry, const float *secondPowers,
                       const Second &second)
{
    LanedRecursion<First> one(firstValues, count, downward, firstCarry, firstPowers, first);
    LanedRecursion<Second> other(secondValues, count, downward, secondCarry, secondPowers, second);
    if (one.plain()) {
        firstCarry = one.runPlain();
        secondCarry = other.runPlain();
        return;
    }
    for (int j = 0; j < one.laneLength(); ++j) {
        one.advanceLanes(j);
        other.advanceLanes(j);
    }
    firstCarry = one.finish();
    secondCarry = other.finish();
}

} // namespace zolv::audio::band_recursions
