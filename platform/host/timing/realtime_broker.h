#pragma once

#include <QString>

namespace zolv::platform::host {

// A service that hands the real-time class to a thread when the system refuses the thread's own
// request (a desktop user usually has no real-time priority limit; the desktop's broker grants it
// under rules of its own).
//
// Thread use: any thread asks for itself, at its start-up, never while it serves audio: the answer
// may take a round trip to the service.
class RealtimeBroker
{
public:
    virtual ~RealtimeBroker() = default;

    // Makes the calling thread real-time at `priority`, or at the highest priority the broker allows
    // when that is lower. False, with the reason, when the broker refuses or is not there.
    virtual bool makeCallingThreadRealtime(int priority, QString &reason) = 0;
};

} // namespace zolv::platform::host
