/*
 * Fits a line of fixed slope through recent readings: add() reduces each to an offset and takes
 * the median, and at() extends the line to the asked time.
 */
#include "platform/host/pulse/streams/sink_progress.h"

#include "platform/host/timing/clock.h"

#include <algorithm>

namespace zolv::platform::host {

void SinkProgress::reset(std::uint32_t rate)
{
    m_rate = rate;
    clear();
}

std::int64_t SinkProgress::offsetOf(std::int64_t frames, qint64 nanoseconds) const
{
    // Whole seconds and the rest apart, so that a clock reading of days does not overflow.
    const qint64 seconds = nanoseconds / kNanosecondsPerSecond;
    const qint64 rest = nanoseconds % kNanosecondsPerSecond;
    return frames - (seconds * m_rate + rest * m_rate / kNanosecondsPerSecond);
}

void SinkProgress::add(std::int64_t frames, qint64 nanoseconds)
{
    // The filled entries must start at slot 0, because the median below looks at the first m_count
    // slots only.
    if (m_count == 0)
        m_next = 0;
    m_offsets[m_next] = offsetOf(frames, nanoseconds);
    m_next = (m_next + 1) % kReadings;
    m_count = std::min(m_count + 1, kReadings);
    // Sorting a copy leaves m_offsets in ring order, so the next add() still overwrites the oldest
    // reading.
    std::array<std::int64_t, kReadings> sorted = m_offsets;
    const auto end = sorted.begin() + std::ptrdiff_t(m_count);
    const auto median = sorted.begin() + std::ptrdiff_t(m_count / 2);
    std::nth_element(sorted.begin(), median, end);
    m_line = *median;
}

std::int64_t SinkProgress::at(qint64 nanoseconds) const
{
    // At 48000 frames per second, 96500 frames at 2 s give offset 500, so the line stands at
    // 144500 at 3 s.
    return m_line - offsetOf(0, nanoseconds);
}

} // namespace zolv::platform::host
