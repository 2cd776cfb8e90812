#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolv::platform::host {

// How far a sink has played a playback stream, as a line at the stream's rate through the
// server's readings (its read index less what the sink holds, at the time of each reading). One
// reading is off by the time it took to arrive and by the moment the sink thread ran; the line
// runs through the median of the recent readings' offsets from a line of that slope, which holds
// steady where single readings scatter, and follows a sink clock that runs a little fast or slow
// as the old readings give way. While the window fills (after reset() and every clear()) the
// median sits in the middle of all readings so far and falls behind as they grow: the line then
// advances at half a sink's skew, so its rate means nothing until settled().
//
// Thread use: one thread (the sound server library's).
class SinkProgress
{
public:
    void reset(std::uint32_t rate);
    // A reading: the sink had played `frames` at `nanoseconds` on the client's clock.
    void add(std::int64_t frames, qint64 nanoseconds);
    // Forgets the readings: the sink stopped playing the stream (an underrun, a cork, a flush).
    void clear() { m_count = 0; }
    bool empty() const { return m_count == 0; }
    // The window is full: the median lags the newest reading by a steady half window, and the
    // line advances at the sink's own rate.
    bool settled() const { return m_count == kReadings; }
    // The line at `nanoseconds`; only when not empty().
    std::int64_t at(qint64 nanoseconds) const;

    static constexpr std::size_t kReadings = 64;

private:

    std::int64_t offsetOf(std::int64_t frames, qint64 nanoseconds) const;

    std::uint32_t m_rate = 0;
    std::array<std::int64_t, kReadings> m_offsets{};
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::int64_t m_line = 0; // the line's offset: frames played at nanosecond 0
};

} // namespace zolv::platform::host
