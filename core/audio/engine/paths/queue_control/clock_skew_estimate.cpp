/*
 * Fits a running least-squares line of device frames over engine seconds and turns its slope into
 * the clocks' skew. Stamps reach add() directly from note(), or as one earliest stamp per bin from
 * noteArrival(), and takeSkew() polls the sums until they support a verdict. With unsettledChecked
 * set, judgeSpan() decides whether that verdict ends the estimate or startNextSpan() opens
 * another. Once the state is Over, stamps are ignored until restart().
 */
#include "core/audio/engine/paths/queue_control/clock_skew_estimate.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

void ClockSkewEstimate::restart()
{
    // The assignment below clears every field, the give-up time's first stamp included, so the one
    // setting that must survive is carried across.
    const bool checked = unsettledChecked;
    *this = ClockSkewEstimate{};
    unsettledChecked = checked;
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
    // Lateness against the nominal rate, up to a constant: at 48000 Hz, frame 480 at 0.013 s gives
    // 0.003 and frame 960 at 0.021 s gives 0.001, so the second is kept.
    const double offset = seconds - frames / nominalRate;
    if (binOpen && seconds - binStartSeconds < kArrivalBinSeconds) {
        if (offset < earliestOffset) {
            earliestSeconds = seconds;
            earliestFrames = frames;
            earliestOffset = offset;
        }
        return;
    }
    // A bin closes only when a stamp past its end arrives, so the newest bin is not in the line
    // yet.
    if (binOpen)
        add(earliestSeconds, earliestFrames);
    binOpen = true;
    binStartSeconds = seconds;
    earliestSeconds = seconds;
    earliestFrames = frames;
    earliestOffset = offset;
}

void ClockSkewEstimate::waitForSettledPositions(double seconds)
{
    if (state != State::Collecting)
        return;
    if (!started) {
        started = true;
        firstSeconds = seconds;
    }
    // A count of 0 makes add() take a new origin, while firstSeconds stays, so the give-up time
    // keeps running.
    count = 0;
    meanSeconds = meanFrames = secondsMoment = crossMoment = framesMoment = 0.0;
    binOpen = false;
    if (seconds - firstSeconds >= kCheckedGiveUpSeconds)
        state = State::Over;
}

void ClockSkewEstimate::add(double seconds, double frames)
{
    if (count == 0) {
        originSeconds = seconds;
        originFrames = frames;
    }
    if (!started) {
        started = true;
        firstSeconds = seconds;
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
    // One factor uses the mean before this stamp, the other the mean after it; their product
    // updates the centred sums without storing stamps.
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
    // Rounding can leave a near-perfect fit slightly below zero, which sqrt would turn into NaN.
    const double residual = std::max(framesMoment - slope * crossMoment, 0.0);
    // kLeastStamps keeps count - 2 above zero.
    const double error = std::sqrt(residual / double(count - 2) / secondsMoment) / nominalRate;
    if (error > kConfidentError) {
        if (span >= kGiveUpSeconds || (unsettledChecked && lastSeconds - firstSeconds >= kCheckedGiveUpSeconds))
            state = State::Over;
        return false;
    }
    const double measured = slope / nominalRate - 1.0;
    const bool significant = std::abs(measured) > std::max(kSignificance * error, kLeastSkew);
    if (unsettledChecked)
        return judgeSpan(significant ? measured : 0.0, span > kSettledSpanSeconds, skew);
    state = State::Over;
    verdict = true;
    if (!significant)
        return false;
    skew = measured;
    return true;
}

bool ClockSkewEstimate::judgeSpan(double measured, bool slow, double &skew)
{
    const bool plausible = std::abs(measured) <= kPlausibleSkew;
    bool ends = plausible && !slow && !drawUnsettled;
    // Once a draw was off any clock, two spans in a row that agree end the estimate, at their mean.
    if (plausible && drawUnsettled && spanJudged && std::abs(measured - spanSkew) <= kSpanAgreement) {
        // For example, 300 ppm followed by 380 ppm ends at 340 ppm, even if either span was slow.
        ends = true;
        measured = 0.5 * (measured + spanSkew);
    }
    if (ends) {
        state = State::Over;
        verdict = true;
        if (measured == 0.0)
            return false;
        skew = measured;
        return true;
    }
    drawUnsettled = drawUnsettled || !plausible || slow;
    // An implausible span cannot serve as the first of an agreeing pair.
    spanJudged = plausible;
    spanSkew = measured;
    if (lastSeconds - firstSeconds >= kCheckedGiveUpSeconds)
        state = State::Over;
    else
        startNextSpan();
    return false;
}

void ClockSkewEstimate::startNextSpan()
{
    // The next span's line starts at this one's last stamp.
    const double seconds = lastSeconds;
    const double frames = lastFrames;
    count = 0;
    meanSeconds = meanFrames = secondsMoment = crossMoment = framesMoment = 0.0;
    add(seconds, frames);
}

} // namespace zolv::engine
