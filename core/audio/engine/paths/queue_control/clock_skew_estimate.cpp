#include "core/audio/engine/paths/queue_control/clock_skew_estimate.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

void ClockSkewEstimate::restart()
{
    *this = ClockSkewEstimate{};
}

void ClockSkewEstimate::note(double seconds, double frames)
{
    if (state != State::Collecting)
        return;
    if (count != 0 && (seconds < lastSeconds || frames < lastFrames))
        restart();
    if (count != 0 && frames == lastFrames)
        return;
    add(seconds, frames);
}

void ClockSkewEstimate::noteArrival(double seconds, double frames, double nominalRate)
{
    if (state != State::Collecting || nominalRate <= 0.0)
        return;
    if (binOpen && (seconds < binStartSeconds || frames < lastArrivalFrames))
        restart();
    if (binOpen && frames == lastArrivalFrames)
        return;
    lastArrivalFrames = frames;
    const double offset = seconds - frames / nominalRate;
    if (binOpen && seconds - binStartSeconds < kArrivalBinSeconds) {
        if (offset < earliestOffset) {
            earliestSeconds = seconds;
            earliestFrames = frames;
            earliestOffset = offset;
        }
        return;
    }
    if (binOpen)
        add(earliestSeconds, earliestFrames);
    binOpen = true;
    binStartSeconds = seconds;
    earliestSeconds = seconds;
    earliestFrames = frames;
    earliestOffset = offset;
}

void ClockSkewEstimate::add(double seconds, double frames)
{
    if (count == 0) {
        originSeconds = seconds;
        originFrames = frames;
    }
    lastSeconds = seconds;
    lastFrames = frames;
    const double x = seconds - originSeconds;
    const double y = frames - originFrames;
    ++count;
    const double dx = x - meanSeconds;
    const double dy = y - meanFrames;
    meanSeconds += dx / count;
    meanFrames += dy / count;
    secondsMoment += dx * (x - meanSeconds);
    crossMoment += dx * (y - meanFrames);
    framesMoment += dy * (y - meanFrames);
}

bool ClockSkewEstimate::takeSkew(double nominalRate, double &skew)
{
    if (state != State::Collecting || count < kLeastStamps || nominalRate <= 0.0)
        return false;
    const double span = lastSeconds - originSeconds;
    if (span < kSpanSeconds || secondsMoment <= 0.0)
        return false;
    const double slope = crossMoment / secondsMoment;
    const double residual = std::max(framesMoment - slope * crossMoment, 0.0);
    const double error = std::sqrt(residual / double(count - 2) / secondsMoment) / nominalRate;
    if (error > kConfidentError) {
        if (span >= kGiveUpSeconds)
            state = State::Over;
        return false;
    }
    state = State::Over;
    verdict = true;
    const double measured = slope / nominalRate - 1.0;
    if (std::abs(measured) <= std::max(kSignificance * error, kLeastSkew))
        return false;
    skew = measured;
    return true;
}

} // namespace zolv::engine
