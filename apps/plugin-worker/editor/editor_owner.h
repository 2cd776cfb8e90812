#pragma once

#include "platform/host/desktop/x11/x11_window_facts.h"
#include "platform/host/processes/process_system.h"

#include <QtGlobal>

#include <memory>
#include <vector>

namespace zolv::plugin::editor {

// The foreign X11 window that owns an editor, and its process: the window's creating client's pid,
// opened (so that a reused pid never answers for it) with its creation time. The destroy hook is
// the StructureNotify mask selected on the window; its DestroyNotify arrives through the native
// event filter (editor_owner_hooks.h). Main thread, on Qt's xcb connection.
class EditorOwner {
public:
    // Null when the window is no window or its process cannot be identified.
    static std::shared_ptr<EditorOwner> watch(xcb_connection_t *connection, platform::host::X11Window window,
                                              quint64 generation);
    ~EditorOwner();
    EditorOwner(const EditorOwner &) = delete;
    EditorOwner &operator=(const EditorOwner &) = delete;

    platform::host::X11Window window() const { return window_; }
    quint64 generation() const { return generation_; }
    bool hookActive() const { return hookActive_; }
    bool ownerDestroyed() const { return ownerDestroyed_; }
    bool retryAttempted() const { return retryAttempted_; }
    void setRetryAttempted() { retryAttempted_ = true; }
    // The hook saw the window's DestroyNotify.
    void markDestroyed();

    bool isAlive(xcb_connection_t *connection) const;
    // Stops watching the window; a failure is logged (once, then once more after the retry).
    void retireHook(xcb_connection_t *connection);
    // The records whose hook could not be retired and has not been retried, in window order.
    static std::vector<std::shared_ptr<EditorOwner>> inertHooks();

private:
    EditorOwner() = default;

    platform::host::X11Window window_ = 0;
    quint32 pid_ = 0;
    std::unique_ptr<platform::host::OpenedProcess> process_;
    quint64 creationTime_ = 0;
    bool hookSelected_ = false; // the event mask is still selected on the window
    quint64 generation_ = 0;
    bool hookActive_ = false;
    bool ownerDestroyed_ = false;
    bool retireFailed_ = false;
    bool retryAttempted_ = false;
};

// Tests only: makes every hook retirement fail while set.
void failHookRetirementForTesting(bool fail);

} // namespace zolv::plugin::editor
