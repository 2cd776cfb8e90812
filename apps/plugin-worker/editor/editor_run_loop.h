#pragma once

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace zolv::plugin::editor {

// The run loop an editor view asks its frame for: descriptor handlers as socket notifiers and
// timers as Qt timers, all on the main thread, each holding its handler until it is unregistered or
// the view is removed (clear).
class EditorRunLoop {
public:
    EditorRunLoop();
    ~EditorRunLoop();
    EditorRunLoop(const EditorRunLoop &) = delete;
    EditorRunLoop &operator=(const EditorRunLoop &) = delete;

    Steinberg::tresult registerEventHandler(Steinberg::Linux::IEventHandler *handler, int descriptor);
    Steinberg::tresult unregisterEventHandler(Steinberg::Linux::IEventHandler *handler);
    Steinberg::tresult registerTimer(Steinberg::Linux::ITimerHandler *handler, Steinberg::uint64 milliseconds);
    Steinberg::tresult unregisterTimer(Steinberg::Linux::ITimerHandler *handler);
    void clear();

private:
    struct Watch {
        Steinberg::IPtr<Steinberg::Linux::IEventHandler> handler;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    struct Timer {
        Steinberg::IPtr<Steinberg::Linux::ITimerHandler> handler;
        std::unique_ptr<QTimer> timer;
    };
    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
};

} // namespace zolv::plugin::editor
