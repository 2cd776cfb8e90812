#include "platform/host/pulse/streams/sink_rate.h"

#include "platform/host/timing/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zolv::platform::host {

namespace {

// The published figures are plain doubles read from other threads: through atomic_ref, so that a
// reader never sees half of one.
void store(double &slot, double value)
{
    std::atomic_ref<double>(slot).store(value, std::memory_order_relaxed);
}

double load(const double &slot)
{
    return std::atomic_ref<double>(const_cast<double &>(slot)).load(std::memory_order_relaxed);
}

} // namespace

double SinkRate::framesPerSecond() const
{
    return load(m_published);
}

double SinkRate::errorPpm() const
{
    return load(m_publishedErrorPpm);
}

void SinkRate::reset(std::uint32_t rate)
{
    m_rate = rate;
    m_pooledSeconds = m_pooledCross = m_pooledFrames = m_pooledSpan = 0.0;
    m_pooledReadings = 0;
    m_pooledRuns = 0;
    m_count = 0;
    store(m_published, 0.0);
    store(m_publishedErrorPpm, 0.0);
}

void SinkRate::interrupt()
{
    closeRun();
}

void SinkRate::add(std::int64_t frames, qint64 nanoseconds)
{
    if (m_rate == 0)
        return;
    if (m_count == 0) {
        m_originNs = nanoseconds;
        m_originFrames = frames;
    }
    const double seconds = double(nanoseconds - m_originNs) / double(kNanosecondsPerSecond);
    const double position = double(frames - m_originFrames);
    // A reading older than the last, or one that steps back, belongs to no run of this one.
    if (m_count != 0 && (seconds <= m_lastSeconds || position < 0.0)) {
        closeRun();
        add(frames, nanoseconds);
        return;
    }
    ++m_count;
    m_lastSeconds = seconds;
    const double dSeconds = seconds - m_meanSeconds;
    const double dFrames = position - m_meanFrames;
    m_meanSeconds += dSeconds / double(m_count);
    m_meanFrames += dFrames / double(m_count);
    m_secondsMoment += dSeconds * (seconds - m_meanSeconds);
    m_crossMoment += dSeconds * (position - m_meanFrames);
    m_framesMoment += dFrames * (position - m_meanFrames);
    publish();
}

void SinkRate::closeRun()
{
    if (m_count >= kLeastReadings) {
        m_pooledSeconds += m_secondsMoment;
        m_pooledCross += m_crossMoment;
        m_pooledFrames += m_framesMoment;
        m_pooledSpan += m_lastSeconds;
        m_pooledReadings += m_count;
        ++m_pooledRuns;
    }
    m_count = 0;
    m_meanSeconds = m_meanFrames = 0.0;
    m_secondsMoment = m_crossMoment = m_framesMoment = 0.0;
    m_lastSeconds = 0.0;
}

void SinkRate::publish()
{
    const bool runCounts = m_count >= kLeastReadings;
    const double sxx = m_pooledSeconds + (runCounts ? m_secondsMoment : 0.0);
    const double sxy = m_pooledCross + (runCounts ? m_crossMoment : 0.0);
    const double syy = m_pooledFrames + (runCounts ? m_framesMoment : 0.0);
    const double span = m_pooledSpan + (runCounts ? m_lastSeconds : 0.0);
    const std::uint64_t readings = m_pooledReadings + (runCounts ? m_count : 0);
    const std::uint32_t runs = m_pooledRuns + (runCounts ? 1 : 0);
    // A slope and an offset per run are fitted: the rest are the residuals' degrees of freedom.
    if (span < kLeastSpanSeconds || sxx <= 0.0 || readings < std::uint64_t(runs) + 3)
        return;
    const double slope = sxy / sxx;
    const double residuals = std::max(0.0, syy - slope * sxy);
    const double error = std::sqrt(residuals / double(readings - runs - 1) / sxx);
    const double errorPpm = slope > 0.0 ? error / slope * 1e6 : 0.0;
    // Nothing like the stream's rate is no sink's clock (a reading that was no position).
    if (slope <= 0.0 || std::abs(slope / double(m_rate) - 1.0) > 0.01 || errorPpm > kConfidentErrorPpm)
        return;
    store(m_publishedErrorPpm, errorPpm);
    store(m_published, slope);
}

} // namespace zolv::platform::host
