#pragma once

#include <algorithm>
#include <cstdint>

namespace zolv::engine {

// How far the ratio a drift law starts from (the clock seed, or 1 when the stamps gave none) is
// from the ratio that holds its queue: what the queue gains or loses a second while the law runs.
// A law that starts some hundred ppm off closes the gap through its integral over one to two
// minutes (critically damped at 20 s), its queue standing below or above the target all that
// while; the delay climbs or falls with it. The queue's slope tells the gap within seconds: at a
// mean ratio r, a queue consumed at c frames a second that gains s frames a second is supplied at
// c + s, and the ratio that holds it is r (c + s) / c.
//
// Two watches after each reset of the law: kWatchSeconds of consumer steps, then twice that, each
// a least-squares line through the levels they found. Each verdict is the ratio to hold; the
// caller sets the law's integral there (a large move only once the second confirms the first),
// and the law's proportional term takes the queue back to its target. The second, longer watch
// has what the start still moved in the first (a device fill settling, the first pushes) behind
// it.
//
// Thread use: the one thread that consumes the queue. No allocation.
class LevelTrend
{
public:
    // The level a step finds jumps by a block where the supply's arrivals cross the consumer's
    // wake (a step just before an arrival finds a block less than one just after it), and with a
    // cycle as long as a packet that phase stands for seconds: one such crossing in a watch would
    // tilt its line by hundreds of ppm. The level with the supply's last block spread over the time
    // to the next one (the share of `block` that `sinceArrival` of `interval` makes up) moves on
    // smoothly through a crossing.
    static double spreadLevel(double found, double block, double sinceArrival, double interval)
    {
        if (interval <= 0.0 || sinceArrival < 0.0)
            return found;
        return found + block * std::min(sinceArrival / interval, 1.0);
    }

    static constexpr double kWatchSeconds = 2.0;
    static constexpr std::uint32_t kLeastSteps = 16;

    // A new watch from the next step on.
    void restart() { *this = LevelTrend{}; }
    // The queue ran dry or was cut: its levels before and after lie on no one line, and a watch
    // under way starts again.
    void interrupt()
    {
        if (state == State::Watching)
            startWatch(watch);
    }
    bool watching() const { return state == State::Watching; }
    // One consumer step of `seconds` (of the consumer's own clock) that found `level` queue frames,
    // ran at `ratio` and consumed `consumed` of them. True once the watch is over, with the ratio
    // that holds the queue in `held`; the watch ends.
    bool observe(double seconds, double level, double ratio, double consumed, double &held);

private:
    enum class State : std::uint8_t { Watching, Over };

    void startWatch(std::uint32_t index)
    {
        *this = LevelTrend{};
        watch = index;
    }

    State state = State::Watching;
    std::uint32_t watch = 0; // 0: the first watch, 1: the second
    std::uint32_t steps = 0;
    double elapsed = 0.0;
    double consumedTotal = 0.0;
    double ratioConsumed = 0.0; // the ratio weighted by what each step consumed
    // Welford's running means and co-moments of the steps' times and levels.
    double meanTime = 0.0;
    double meanLevel = 0.0;
    double timeMoment = 0.0;
    double crossMoment = 0.0;
};

} // namespace zolv::engine
