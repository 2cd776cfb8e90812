/*
 * Adapts libpulse's C callback signatures to member calls: streamOf recovers the object from the
 * userdata, and the library's other arguments are dropped.
 */
#pragma once

#include "platform/host/pulse/streams/pulse_stream.h"

#include <pulse/pulseaudio.h>

namespace zolv::platform::host {

// libpulse's callbacks on a stream (the stream is their userdata), each handing on to the stream's
// member of that name on the library's thread.

inline PulseStream &streamOf(void *userdata)
{
    // Unchecked, so whoever registers a callback must pass the PulseStream pointer itself, as
    // askReading does with `this`.
    return *static_cast<PulseStream *>(userdata);
}

inline void onStreamState(pa_stream *, void *userdata)
{
    streamOf(userdata).stateChanged();
}

inline void onWritable(pa_stream *, std::size_t, void *userdata)
{
    // The requested byte count is not needed: sendQueued sends whatever whole frames the ring
    // holds.
    streamOf(userdata).serverRequested();
}

inline void onReleased(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *userdata)
{
    streamOf(userdata).released();
}

inline void onReleaseDue(pa_mainloop_api *, pa_defer_event *, void *userdata)
{
    // A defer event fires on every loop pass while enabled, so releaseDue disables it before
    // sending.
    streamOf(userdata).releaseDue();
}

inline void onReadable(pa_stream *, std::size_t, void *userdata)
{
    streamOf(userdata).readable();
}

inline void onTimingUpdate(pa_stream *, void *userdata)
{
    streamOf(userdata).timingUpdated();
}

inline void onTimingReceived(pa_stream *, int, void *userdata)
{
    streamOf(userdata).connection()->wakeWaiters();
}

inline void onReadingAnswered(pa_stream *, int, void *userdata)
{
    // Runs on failure too, so a failed reading does not block the next one.
    streamOf(userdata).readingAnswered();
}

inline void onUnderflow(pa_stream *, void *userdata)
{
    streamOf(userdata).underflowed();
}

inline void onPumpDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    streamOf(userdata).pump();
}

} // namespace zolv::platform::host
