#pragma once

#include <QtGlobal>

#include <cstdint>

namespace zolv::platform::host {

// How fast a sink plays a stream, over the stream's life: the least-squares slope of the server's
// readings (its read index less what the sink holds, at the time of each reading) against the
// client's clock, pooled over the runs between the draw's interruptions (a cork, a flush, an
// underrun). Each run keeps an offset of its own, so what an interruption does to the position
// (a flush drops frames, a cork holds the position while time goes on) counts for nothing, and the
// slope gathers over every run: a stream that is flushed every few seconds still learns its sink's
// clock to some ten ppm within seconds, where a line through one run's readings starts again at
// every flush. The rate is given once the runs span kLeastSpanSeconds and the slope's standard
// error is within kConfidentErrorPpm.
//
// Thread use: one thread writes (the one that takes the readings); rate() may be read from any.
class SinkRate
{
public:
    static constexpr double kLeastSpanSeconds = 2.0;
    static constexpr double kConfidentErrorPpm = 25.0;
    static constexpr std::uint32_t kLeastReadings = 8; // of a run, before it counts

    // A new stream: everything learnt goes.
    void reset(std::uint32_t rate);
    // The draw was interrupted: the next reading starts a new run.
    void interrupt();
    // A reading: the sink had played `frames` at `nanoseconds` on the client's clock.
    void add(std::int64_t frames, qint64 nanoseconds);
    // The sink's frames per second of the client's clock, once known (see above); 0 before.
    double framesPerSecond() const;
    // The published rate's standard error in ppm (0 while none is published).
    double errorPpm() const;

private:
    void closeRun();
    void publish();

    std::uint32_t m_rate = 0;
    // The runs closed so far: their pooled co-moments (about each run's own means).
    double m_pooledSeconds = 0.0; // sum of squared time deviations
    double m_pooledCross = 0.0;
    double m_pooledFrames = 0.0;
    double m_pooledSpan = 0.0;
    std::uint64_t m_pooledReadings = 0;
    std::uint32_t m_pooledRuns = 0;
    // The run under way (Welford), times and positions from its first reading's.
    std::uint32_t m_count = 0;
    qint64 m_originNs = 0;
    std::int64_t m_originFrames = 0;
    double m_lastSeconds = 0.0;
    double m_meanSeconds = 0.0;
    double m_meanFrames = 0.0;
    double m_secondsMoment = 0.0;
    double m_crossMoment = 0.0;
    double m_framesMoment = 0.0;
    // What the other threads read.
    double m_published = 0.0;
    double m_publishedErrorPpm = 0.0;
};

} // namespace zolv::platform::host
