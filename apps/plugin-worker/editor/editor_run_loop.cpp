/*
 * Gives a plug-in view Qt-backed descriptor and timer callbacks. Each registration pairs a counted
 * reference to the handler with the Qt object that calls it, and the event loop then makes the
 * calls on the thread that registered them. clear(), which the destructor also runs, drops
 * whatever is left.
 */
#include "apps/plugin-worker/editor/editor_run_loop.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace zolv::plugin::editor {

using namespace Steinberg;

// Defined here because the header only forward-declares the Qt types, which unique_ptr needs
// complete to delete.
EditorRunLoop::EditorRunLoop() = default;

EditorRunLoop::~EditorRunLoop()
{
    clear();
}

tresult EditorRunLoop::registerEventHandler(Linux::IEventHandler *handler, int descriptor)
{
    if (!handler || descriptor < 0)
        return kInvalidArgument;
    Watch watch{handler, std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read)};
    Linux::IEventHandler *target = handler;
    // The lambda holds a plain pointer; the reference in the Watch keeps the handler alive. With
    // the notifier as context, the connection ends with it.
    QObject::connect(watch.notifier.get(), &QSocketNotifier::activated, watch.notifier.get(),
                     [target, descriptor] { target->onFDIsSet(descriptor); });
    watches_.push_back(std::move(watch));
    return kResultOk;
}

tresult EditorRunLoop::unregisterEventHandler(Linux::IEventHandler *handler)
{
    const auto removed = std::remove_if(watches_.begin(), watches_.end(),
                                        [handler](const Watch &watch) { return watch.handler.get() == handler; });
    // An unknown handler is reported as an error and leaves the list unchanged.
    if (removed == watches_.end())
        return kInvalidArgument;
    // Handlers may unregister from their own call: the notifiers go after it returns.
    for (auto it = removed; it != watches_.end(); ++it)
        it->notifier.release()->deleteLater();
    watches_.erase(removed, watches_.end());
    return kResultOk;
}

tresult EditorRunLoop::registerTimer(Linux::ITimerHandler *handler, uint64 milliseconds)
{
    // QTimer takes an int, so intervals above 2147483647 ms are refused. Zero is refused too, as
    // it would fire on every pass of the event loop.
    if (!handler || milliseconds == 0 || milliseconds > uint64(std::numeric_limits<int>::max()))
        return kInvalidArgument;
    Timer timer{handler, std::make_unique<QTimer>()};
    Linux::ITimerHandler *target = handler;
    QObject::connect(timer.timer.get(), &QTimer::timeout, timer.timer.get(), [target] { target->onTimer(); });
    timer.timer->start(static_cast<int>(milliseconds));
    timers_.push_back(std::move(timer));
    return kResultOk;
}

tresult EditorRunLoop::unregisterTimer(Linux::ITimerHandler *handler)
{
    const auto removed = std::remove_if(timers_.begin(), timers_.end(),
                                        [handler](const Timer &timer) { return timer.handler.get() == handler; });
    if (removed == timers_.end())
        return kInvalidArgument;
    for (auto it = removed; it != timers_.end(); ++it) {
        it->timer->stop();
        it->timer.release()->deleteLater();
    }
    timers_.erase(removed, timers_.end());
    return kResultOk;
}

// release() leaves the event loop as sole owner of each Qt object, so clearing the vectors deletes
// none of them a second time, even when a handler's own call led here.
void EditorRunLoop::clear()
{
    for (Watch &watch : watches_)
        watch.notifier.release()->deleteLater();
    for (Timer &timer : timers_) {
        timer.timer->stop();
        timer.timer.release()->deleteLater();
    }
    watches_.clear();
    timers_.clear();
}

} // namespace zolv::plugin::editor
