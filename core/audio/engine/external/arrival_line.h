#pragma once

#include <array>
#include <cstdint>

namespace zolv::engine {

// How fast a captured stream runs against the engine's clock, from when its frames were captured:
// stamps that are late at times (a packet held up on its way, one completed by a later delivery
// than its last frame's) and never early. Late stamps come in runs and beat against the stream's
// packets (a sound server's monitor that completes 10 ms packets from deliveries of its own size
// puts every packet some 0-5 ms late, the lateness sliding by a millisecond a second for seconds
// on end): a least-squares line through them, even through the earliest of each short bin, was
// seen 100-260 ppm off after two seconds. The stamps that came on time lie on the stream's clock
// and below every other, so the line here is the lower envelope of the earliest stamp of each bin:
// its edge under the middle of the span gives the rate (within 30 ppm after a second and a half on
// the sound server, where the least-squares line was up to 260 ppm off after two).
//
// A verdict comes once the bins span kSpanSeconds: the skew when it is within kLargestSkew (else
// the span starts again, until kGiveUpSeconds after the first stamp) and beyond kLeastSkew.
//
// Thread use: the one thread that consumes the stream. No allocation.
class ArrivalLine
{
public:
    static constexpr double kBinSeconds = 0.0625;
    static constexpr double kSpanSeconds = 1.5;
    static constexpr double kGiveUpSeconds = 10.0;
    static constexpr double kLargestSkew = 1000e-6;
    static constexpr double kLeastSkew = 1e-6;
    static constexpr std::size_t kBinCapacity = 64;
    static_assert(kSpanSeconds / kBinSeconds < double(kBinCapacity));

    // A new estimate from the next stamp on.
    void restart();
    // The stream had captured `frames` (at `nominalRate`) by `seconds` of the engine's clock. A
    // stamp that steps back in either starts the estimate again; one that repeats the count adds
    // nothing.
    void note(double seconds, double frames, double nominalRate);
    // Once the verdict is in: true with the stream's skew (its rate over `nominalRate`, less 1)
    // when it is beyond kLeastSkew; the estimate is over either way. False before that and after.
    bool takeSkew(double &skew);

    bool collecting() const { return m_state == State::Collecting; }
    // The estimate ended with a verdict, not by giving up.
    bool concluded() const { return m_verdict; }

private:
    enum class State : std::uint8_t { Collecting, Over };
    struct Point {
        double seconds = 0.0;
        double offset = 0.0; // seconds less frames at the nominal rate
    };

    void closeBin();
    // The lower envelope's slope under `seconds`, in offset seconds a second.
    double envelopeSlopeAt(double seconds) const;

    State m_state = State::Collecting;
    bool m_verdict = false;
    bool m_started = false;
    double m_firstSeconds = 0.0;
    double m_firstOffset = 0.0;
    double m_lastSeconds = 0.0;
    double m_lastFrames = 0.0;
    // The bin under way: its first stamp's time and its earliest stamp so far.
    bool m_binOpen = false;
    double m_binStartSeconds = 0.0;
    Point m_earliest;
    // The closed bins of the span under way, in time order.
    std::array<Point, kBinCapacity> m_bins{};
    std::size_t m_binCount = 0;
};

} // namespace zolv::engine
