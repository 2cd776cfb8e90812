#pragma once

#include <cstdint>

namespace zolv::engine {

// How fast a device's clock runs against the engine's, from the positions the device reports with
// their times (a capture packet's stamp, a render event's played frames): the least-squares line
// through the stamps since restart(). It lets a drift law start at the clocks' skew within a second
// or two of a reset instead of learning it from the queue over ten to twenty seconds. The queue's
// levels alone cannot tell it that soon: a consumer that wakes at a steady phase of the packets
// finds the same levels until the skew has carried a packet's arrival across its wake, some
// seconds at 1000 ppm.
//
// A verdict comes once the stamps span kSpanSeconds and the slope's standard error is within
// kConfidentError of the rate: the skew when it stands beyond kSignificance standard errors and
// kLeastSkew, else none (the clocks agree, and the law keeps what it has; a skew of a few ppm it
// learns from the queue without a dip worth the name). Stamps too scattered for that by
// kGiveUpSeconds end the estimate without a verdict.
//
// A capture's stamps are the times its packets reached the process, which come late (a server or a
// thread held up, packets then arriving in a burst) but never early; a loaded desktop scatters
// them by over a millisecond in runs of many packets, and a line through all of them was seen some
// 600 ppm off within its first seconds. noteArrival() takes the earliest stamp of each
// kArrivalBinSeconds into the line instead: the stamps that came on time lie on the device's clock.
//
// A render device's positions can run far off its clock for seconds after a start: a sound server
// rebuilding its buffer after a stall was seen to report its writes 1,200-4,000 ppm slow for the
// first one to two seconds (a line through that seeded a law 1,900 ppm off, which it then held).
// With checkUnsettledDraws() a verdict beyond kPlausibleSkew (no clock a law can hold: a draw still
// settling), or one whose line took longer than kSettledSpanSeconds to come within the confident
// error (a bend in it: a line through a short settling lay 700 ppm off the rate that followed),
// hands nothing on and starts a new span at its last stamp; from then on the estimate ends only
// when two spans in a row agree within kSpanAgreement, at their mean (a span that still held some
// of the settling disagrees with the next), or after kCheckedGiveUpSeconds without a verdict. A
// plausible first verdict within kSettledSpanSeconds ends the estimate as before.
//
// A device whose positions are known not to follow its clock yet (a sound server's stream, its
// position a line through readings still filling its window) is waited for: no span starts or
// counts while it says so (waitForSettledPositions), though the time waited counts towards
// kCheckedGiveUpSeconds, so that a device that never settles still leaves the law to its queue.
//
// Thread use: the one thread that consumes the queue. No allocation.
class ClockSkewEstimate
{
public:
    static constexpr double kSpanSeconds = 1.0;
    static constexpr double kGiveUpSeconds = 4.0;
    static constexpr double kConfidentError = 50e-6;
    static constexpr double kSignificance = 3.0;
    static constexpr double kLeastSkew = 1e-6;
    static constexpr std::uint32_t kLeastStamps = 16;
    static constexpr double kArrivalBinSeconds = 0.0625;
    static constexpr double kSpanAgreement = 100e-6;
    static constexpr double kPlausibleSkew = 1200e-6;
    static constexpr double kSettledSpanSeconds = 1.5;
    static constexpr double kCheckedGiveUpSeconds = 10.0;

    // A new estimate from the next stamp on (checkUnsettledDraws stays as it was).
    void restart();
    // Verdicts from here on are checked for a draw still settling (see above).
    void checkUnsettledDraws() { unsettledChecked = true; }
    // A stamp: the device stood at `frames` at `seconds` of the engine's clock. One that repeats
    // the last position adds nothing; one that steps back in either starts the estimate again.
    void note(double seconds, double frames);
    // A stamp taken when a packet of a device at `nominalRate` arrived (late at times, never early):
    // the earliest of each bin enters the line once the bin is over.
    void noteArrival(double seconds, double frames, double nominalRate);
    // The device's positions at `seconds` do not follow its clock yet: the stamps noted so far go,
    // and the next stamp starts the span again (see above).
    void waitForSettledPositions(double seconds);
    // Once the verdict is in: true with the device's skew (its rate over `nominalRate`, less 1)
    // when it is significant; the estimate is over either way. False before that and after.
    bool takeSkew(double nominalRate, double &skew);

    // The skew is known from elsewhere: the estimate ends with the clocks' agreement as its verdict
    // (takeSkew hands nothing on).
    void conclude()
    {
        state = State::Over;
        verdict = true;
    }

    bool collecting() const { return state == State::Collecting; }
    // The estimate ended with a verdict (a skew or the clocks' agreement), not by giving up.
    bool concluded() const { return verdict; }

private:
    enum class State : std::uint8_t { Collecting, Over };

    void add(double seconds, double frames);
    // checkUnsettledDraws: what a span's verdict (0 for agreeing clocks) hands on, and the next span.
    bool judgeSpan(double measured, bool slow, double &skew);
    void startNextSpan();

    State state = State::Collecting;
    bool verdict = false;
    // Welford's running means and co-moments of the stamps, times and positions taken from the
    // first stamp's.
    std::uint32_t count = 0;
    double originSeconds = 0.0;
    double originFrames = 0.0;
    double lastSeconds = 0.0;
    double lastFrames = 0.0;
    double meanSeconds = 0.0;
    double meanFrames = 0.0;
    double secondsMoment = 0.0;
    double crossMoment = 0.0;
    double framesMoment = 0.0;
    // noteArrival's bin under way: its first stamp's time and its earliest stamp so far.
    bool binOpen = false;
    double binStartSeconds = 0.0;
    double earliestSeconds = 0.0;
    double earliestFrames = 0.0;
    double earliestOffset = 0.0; // seconds less frames at the nominal rate
    double lastArrivalFrames = 0.0;
    // checkUnsettledDraws: whether a verdict beyond kPlausibleSkew came, the last plausible span's
    // skew since (0: the clocks agree), the first stamp.
    bool unsettledChecked = false;
    bool drawUnsettled = false;
    bool spanJudged = false;
    double spanSkew = 0.0;
    bool started = false;
    double firstSeconds = 0.0;
};

} // namespace zolv::engine
