#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/queue_control/clock_skew_estimate.h"
#include "core/audio/engine/paths/queue_control/level_trend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zolv::engine {

// The drift law of a device queue: the resampling ratio that holds the queue at its target while
// two clocks disagree. A proportional term alone needs a standing error to produce the ratio a skew
// asks for (a slow device leaves the queue below its target, close to running dry); the integral
// of the error settles at that ratio instead, so the queue returns to its target at any skew within
// the limit. Errors are in seconds of audio, so one law serves every rate. Above 1 the queue drains
// faster. Learning a skew from the queue takes the law 10-20 s, the queue dipping by most of its
// target on the way at 1000 ppm; the device's own clock stamps tell it within a second or two
// (ClockSkewEstimate), and the integral then starts there once after each reset.
//
// Thread use: the one thread that consumes the queue. No allocation.
struct DriftController {
    // How the device's clock acts on the queue: a capture fills it, a render drains it.
    enum class DeviceSide : std::uint8_t { Fills, Drains };

    double integral = 0.0; // the ratio's settled offset from 1, what the clocks' skew asks for
    double proportionalSeconds = kDriftProportionalSeconds; // the error that leans the ratio by 1
    double integralGain = kDriftIntegralGain;               // per second of error and second of time
    // A capture's stamps are its packets' arrivals, what the queue is filled by: once they gave a
    // verdict, the queue's own slope (which a capture thread's or a server's hold-ups tilt by
    // hundreds of ppm over a watch) is not asked.
    bool clockVerdictFinal = false;
    ClockSkewEstimate clock; // the device's skew from its stamps since the last reset
    LevelTrend trend;        // the queue's slope once the clock's verdict is in
    // How far a trend's verdict moves the law by itself, and how near the second watch's comes to
    // the first's to confirm a larger move (noteLevel).
    static constexpr double kTrendReach = 400e-6;
    static constexpr double kTrendAgreement = 150e-6;
    bool firstWatchDone = false;
    double firstWatchHeld = 1.0;
    // The integral started at the rate the device learnt over its stream's life (seedFromRate)
    // since the last reset: neither its stamps since then nor the queue's trend move it at once.
    bool rateSeeded = false;

    // The law of a capture queue.
    static DriftController forCapture()
    {
        DriftController law;
        law.proportionalSeconds = kCaptureDriftProportionalSeconds;
        law.integralGain = kCaptureDriftIntegralGain;
        law.clockVerdictFinal = true;
        return law;
    }

    // The law of a render lane: its device's stamps just after a start can run far off its clock
    // for seconds (ClockSkewEstimate::checkUnsettledDraws).
    static DriftController forRender()
    {
        DriftController law;
        law.clock.checkUnsettledDraws();
        return law;
    }

    // The ratio the queue asks for now, without learning from it.
    double desired(double errorSeconds, double limit) const
    {
        return 1.0 + std::clamp(errorSeconds / proportionalSeconds + integral, -limit, limit);
    }
    // Learns from an error that stood for `elapsedSeconds`, then returns the ratio it asks for.
    double step(double errorSeconds, double elapsedSeconds, double limit)
    {
        return step(errorSeconds, errorSeconds, elapsedSeconds, limit);
    }
    // The same with the proportional term on a smoothed error and the integral on the raw one
    // (which the integral averages by itself).
    double step(double smoothedErrorSeconds, double errorSeconds, double elapsedSeconds, double limit)
    {
        integral = std::clamp(integral + errorSeconds * elapsedSeconds * integralGain, -limit, limit);
        return desired(smoothedErrorSeconds, limit);
    }
    // Where a re-primed queue starts: the skew learnt so far (1 after a reset).
    double primedRatio() const { return 1.0 + integral; }
    // Once the device's stamps since the last reset know its skew: the integral starts at the ratio
    // that skew asks for (within the limit), and the law refines it from there. True when seeded.
    bool seedFromClock(double nominalRate, DeviceSide side, double limit)
    {
        double skew = 0.0;
        if (!clock.takeSkew(nominalRate, skew))
            return false;
        // A capture fast by the skew asks its queue drained as much faster; a render device fast
        // by it drains the lane faster by itself, and the ratio makes up 1 / (1 + skew).
        const double asked = side == DeviceSide::Fills ? skew : 1.0 / (1.0 + skew) - 1.0;
        integral = std::clamp(asked, -limit, limit);
        return true;
    }
    // A device that learnt its rate over its stream's life (a sound server's readings, gathered
    // through the starts, stops and flushes that reset this law) tells the skew at once after a
    // reset, and better than the stamps since it or a watch of the queue would within seconds: the
    // integral starts there, once after each reset, and the stamps' estimate ends. True when seeded.
    bool seedFromRate(double framesPerSecond, double nominalRate, DeviceSide side, double limit)
    {
        if (rateSeeded || framesPerSecond <= 0.0 || nominalRate <= 0.0)
            return false;
        const double skew = framesPerSecond / nominalRate - 1.0;
        const double asked = side == DeviceSide::Fills ? skew : 1.0 / (1.0 + skew) - 1.0;
        integral = std::clamp(asked, -limit, limit);
        rateSeeded = true;
        clock.conclude();
        return true;
    }
    // A consumer step of the primed queue at `ratio`, once the device's stamps have given their
    // verdict (or none): when the trend's watch ends, the integral starts at the ratio that holds
    // the queue, whatever the stamps missed (a host's position reports can be off by hundreds of
    // ppm). True when that moved the integral.
    //
    // A verdict within kTrendReach of where the law stands moves it at once (a seed some hundred
    // ppm off, as a host's position reports leave it). A larger one waits for the second, longer
    // watch to confirm the first within kTrendAgreement: on a sound server whose draw wanders
    // (PipeWire's pulse server, its lane's level swinging by a hundred frames and more over
    // seconds, more so just after a start), a 2 s line through the levels was seen 1,000-2,500 ppm
    // off the stamps and off the next watch, and a law set there swung the output's pitch by as
    // much for seconds. Watches that disagree leave the integral where it stands, and it learns on
    // from the queue.
    bool noteLevel(double seconds, double level, double ratio, double consumed, double limit)
    {
        double held = 1.0;
        if (rateSeeded || clock.collecting() || (clockVerdictFinal && clock.concluded())
            || !trend.observe(seconds, level, ratio, consumed, held))
            return false;
        const bool first = trend.watching();
        const bool confirmed = !first && firstWatchDone && std::abs(held - firstWatchHeld) <= kTrendAgreement;
        firstWatchDone = first;
        firstWatchHeld = held;
        if (!confirmed && std::abs(held - 1.0 - integral) > kTrendReach)
            return false;
        integral = std::clamp(held - 1.0, -limit, limit);
        return true;
    }
    // A real discontinuity (a restart, a resync, a trim): what was learnt no longer holds.
    void reset()
    {
        integral = 0.0;
        firstWatchDone = false;
        rateSeeded = false;
        clock.restart();
        trend.restart();
    }
};

} // namespace zolv::engine
