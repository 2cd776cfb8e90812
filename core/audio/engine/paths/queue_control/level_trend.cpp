/*
 * Fits a line through queue levels one step at a time and turns its slope, with the consumption
 * rate, into the ratio that holds the queue.
 */
#include "core/audio/engine/paths/queue_control/level_trend.h"

namespace zolv::engine {

bool LevelTrend::observe(double seconds, double level, double ratio, double consumed, double &held)
{
    if (state != State::Watching || seconds <= 0.0)
        return false;
    ++steps;
    // `elapsed` does not yet include this step, so the level is paired with the step's start.
    const double dt = elapsed - meanTime;
    const double dl = level - meanLevel;
    meanTime += dt / steps;
    meanLevel += dl / steps;
    timeMoment += dt * (elapsed - meanTime);
    crossMoment += dt * (level - meanLevel);
    elapsed += seconds;
    consumedTotal += consumed;
    ratioConsumed += ratio * consumed;
    // (A microsecond's grace: steps of a fixed length summed in floating point fall short of it.)
    if (elapsed + 1e-6 < kWatchSeconds * double(watch + 1) || steps < kLeastSteps)
        return false;
    const bool line = timeMoment > 0.0 && consumedTotal > 0.0;
    const double slope = line ? crossMoment / timeMoment : 0.0; // queue frames a second
    const double rate = consumedTotal / elapsed;
    const double mean = line ? ratioConsumed / consumedTotal : 1.0;
    // `startWatch` wipes the sums, so the verdict's terms are taken before it.
    if (watch == 0)
        startWatch(1);
    else
        state = State::Over;
    if (!line)
        return false;
    // Consuming 48000 frames a second and gaining 48 at mean ratio 1 gives 1.001.
    held = mean * (rate + slope) / rate;
    return true;
}

} // namespace zolv::engine
