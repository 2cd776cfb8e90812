#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace zolv::platform::host {

// The system's announcements of a coming suspend and of the wake after it, delivered on the event
// loop of the thread that registered. Once registered, a source may announce a suspend (true) and a
// resume (false) in any order and more than once; telling duplicates apart is the receiver's job.
//
// Thread use: one thread, the one with the event loop.
class PowerNotifications
{
public:
    using Handler = std::function<void(bool suspend)>;

    virtual ~PowerNotifications() = default;

    // Starts delivering announcements to `handler`. False with the system's error code (never 0)
    // when the announcements cannot be had; nothing is delivered then.
    virtual bool registerHandler(Handler handler, quint32 &errorCode) = 0;

    // Called by the handler while it handles a suspend: the sleep then waits until releaseSuspend
    // (at most as long as the source allows), so that work the handler started can end first. A
    // source that cannot hold a sleep ignores both.
    virtual void deferSuspend() {}
    virtual void releaseSuspend() {}
};

// The system's own source: logind's sleep announcements where a system bus answers, else a source
// that registers and never announces anything (said once in the log).
std::unique_ptr<PowerNotifications> makeSystemPowerNotifications();

} // namespace zolv::platform::host
