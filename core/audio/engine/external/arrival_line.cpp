#include "core/audio/engine/external/arrival_line.h"

#include <cmath>

namespace zolv::engine {

void ArrivalLine::restart()
{
    *this = ArrivalLine{};
}

void ArrivalLine::note(double seconds, double frames, double nominalRate)
{
    if (m_state != State::Collecting || nominalRate <= 0.0)
        return;
    if (m_started && (seconds < m_lastSeconds || frames < m_lastFrames))
        restart();
    if (m_started && frames == m_lastFrames)
        return;
    if (!m_started) {
        m_started = true;
        m_firstSeconds = seconds;
        m_firstOffset = seconds - frames / nominalRate;
    }
    m_lastSeconds = seconds;
    m_lastFrames = frames;
    // Taken from the first stamp's, so that the envelope's differences keep their precision.
    const Point point{seconds - m_firstSeconds, seconds - frames / nominalRate - m_firstOffset};
    if (m_binOpen && seconds - m_binStartSeconds < kBinSeconds) {
        if (point.offset < m_earliest.offset)
            m_earliest = point;
        return;
    }
    if (m_binOpen)
        closeBin();
    m_binOpen = true;
    m_binStartSeconds = seconds;
    m_earliest = point;
}

void ArrivalLine::closeBin()
{
    if (m_binCount < m_bins.size())
        m_bins[m_binCount++] = m_earliest;
}

double ArrivalLine::envelopeSlopeAt(double seconds) const
{
    // Andrew's monotone chain over points already in time order: the lower hull.
    std::array<Point, kBinCapacity> hull{};
    std::size_t size = 0;
    for (std::size_t i = 0; i < m_binCount; ++i) {
        const Point &next = m_bins[i];
        while (size >= 2) {
            const Point &a = hull[size - 2];
            const Point &b = hull[size - 1];
            const double cross = (b.seconds - a.seconds) * (next.offset - a.offset) - (b.offset - a.offset) * (next.seconds - a.seconds);
            if (cross > 0.0)
                break;
            --size;
        }
        hull[size++] = next;
    }
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (seconds <= hull[i + 1].seconds || i + 2 == size)
            return (hull[i + 1].offset - hull[i].offset) / (hull[i + 1].seconds - hull[i].seconds);
    return 0.0;
}

bool ArrivalLine::takeSkew(double &skew)
{
    if (m_state != State::Collecting)
        return false;
    const bool givenUp = m_started && m_lastSeconds - m_firstSeconds >= kGiveUpSeconds;
    if (m_binCount < 2) {
        if (givenUp)
            m_state = State::Over;
        return false;
    }
    const double first = m_bins[0].seconds;
    const double last = m_bins[m_binCount - 1].seconds;
    if (last - first < kSpanSeconds) {
        if (givenUp)
            m_state = State::Over;
        return false;
    }
    // Offsets fall as the stream runs fast: its frames come ahead of the nominal rate.
    const double measured = -envelopeSlopeAt(0.5 * (first + last));
    if (std::abs(measured) > kLargestSkew) {
        // No clock a stream keeps: a span that held a start's settling. The next one is judged.
        if (givenUp)
            m_state = State::Over;
        m_binCount = 0;
        return false;
    }
    m_state = State::Over;
    m_verdict = true;
    if (std::abs(measured) <= kLeastSkew)
        return false;
    skew = measured;
    return true;
}

} // namespace zolv::engine
