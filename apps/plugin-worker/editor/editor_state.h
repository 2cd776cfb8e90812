#pragma once

#include <QtGlobal>

namespace zolv::plugin::editor {

// The hosted plug-in's editor bookkeeping that the window shares. Main thread.
struct EditorState {
    quint64 generation = 0; // raised for every editor created
    qint32 busy = 0;        // depth of editor calls in progress
    bool opening = false;
    bool removing = false;
    bool removalRequested = false;

    // No editor call runs, so a removal may.
    bool quiet() const { return busy == 0 && !opening && !removing; }
};

// Raises the busy depth for a scope.
class EditorBusy {
public:
    explicit EditorBusy(EditorState &state) : state_(state) { ++state_.busy; }
    ~EditorBusy() { --state_.busy; }
    EditorBusy(const EditorBusy &) = delete;
    EditorBusy &operator=(const EditorBusy &) = delete;

private:
    EditorState &state_;
};

} // namespace zolv::plugin::editor
