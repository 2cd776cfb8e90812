/*
 * Watches a foreign X11 window and its process so that an editor learns when its owner is gone.
 * watch() identifies the process, selects the destroy event and files the record in a per-thread
 * registry; the event filter looks up that registry and marks the record destroyed. retireHook()
 * undoes this, and a record whose mask could not be cleared stays registered but inactive, where
 * inertHooks() finds it for a retry.
 */
#include "apps/plugin-worker/editor/editor_owner.h"

#include "platform/host/host_system.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <xcb/xcb.h>

#include <map>
#include <utility>

namespace zolv::plugin::editor {

namespace {

Q_LOGGING_CATEGORY(editorLog, "zolv.plugin.editor")

bool failRetirement = false;

// Hooks by owner window, each holding its record alive until the hook is retired.
std::map<platform::host::X11Window, std::shared_ptr<EditorOwner>> &hookRegistry()
{
    // One registry per thread: a hook is only found from the thread that registered it.
    thread_local std::map<platform::host::X11Window, std::shared_ptr<EditorOwner>> registry;
    return registry;
}

// Hands an owner window's DestroyNotify to its record; nothing else.
class OwnerDestroyFilter : public QAbstractNativeEventFilter {
public:
    // Returns false on every path, so Qt still handles the event itself.
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit marks events sent by another client through SendEvent; masking it off leaves
        // the event type.
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
            return false;
        const auto *destroyed = reinterpret_cast<const xcb_destroy_notify_event_t *>(event);
        const auto found = hookRegistry().find(destroyed->window);
        if (found != hookRegistry().end()) {
            // A copy of the pointer, so the record outlives its registry entry during the call.
            const std::shared_ptr<EditorOwner> owner = found->second;
            if (owner->hookActive())
                owner->markDestroyed();
        }
        return false;
    }
};

// Does nothing until an application object exists, and a later call then installs the filter.
void installFilterOnce()
{
    static OwnerDestroyFilter *filter = nullptr;
    if (!filter && QCoreApplication::instance()) {
        filter = new OwnerDestroyFilter;
        QCoreApplication::instance()->installNativeEventFilter(filter);
    }
}

bool selectEvents(xcb_connection_t *connection, platform::host::X11Window window, uint32_t mask)
{
    const uint32_t values[] = {mask};
    const xcb_void_cookie_t cookie =
        xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, values);
    // Waits for the server's answer, so a refused request is known here rather than arriving later
    // as an error event. The error is malloc'ed by xcb and belongs to the caller; free() accepts
    // null.
    xcb_generic_error_t *error = xcb_request_check(connection, cookie);
    const bool ok = !error;
    free(error);
    return ok;
}

} // namespace

void failHookRetirementForTesting(bool fail)
{
    failRetirement = fail;
}

std::shared_ptr<EditorOwner> EditorOwner::watch(xcb_connection_t *connection, platform::host::X11Window window,
                                                quint64 generation)
{
    if (!connection || !platform::host::x11WindowExists(connection, window))
        return {};
    std::shared_ptr<EditorOwner> owner(new EditorOwner);
    owner->window_ = window;
    owner->generation_ = generation;
    std::uint32_t pid = 0;
    if (!platform::host::x11WindowClientPid(connection, window, pid) || pid == 0)
        return {};
    owner->pid_ = pid;
    const platform::host::ProcessSystem *processes = platform::host::installedHostSystem().processes;
    if (!processes)
        return {};
    owner->process_ = processes->open(pid);
    std::uint64_t created = 0;
    if (!owner->process_ || !owner->process_->creationTime(created))
        return {};
    owner->creationTime_ = created;
    // The filter goes in before the mask is selected, so that the first DestroyNotify already
    // finds it.
    installFilterOnce();
    // Our own client's mask on the window; the owner's client keeps its own.
    if (!selectEvents(connection, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY))
        return {};
    owner->hookSelected_ = true;
    owner->hookActive_ = true;
    hookRegistry().emplace(window, owner);
    // The window or its process may have ended while the steps above ran, before the mask could
    // report it. This last test closes that gap, and a failure takes the new hook down again.
    if (!owner->isAlive(connection)) {
        owner->retireHook(connection);
        return {};
    }
    return owner;
}

EditorOwner::~EditorOwner() = default;

void EditorOwner::markDestroyed()
{
    ownerDestroyed_ = true;
}

// Asks the server and the process system anew on each call instead of trusting the destroy event
// alone. The window must exist, its process must still run, and pid and creation time must equal
// those recorded by watch(), since both window ids and pids can be reused.
bool EditorOwner::isAlive(xcb_connection_t *connection) const
{
    if (!hookActive_ || ownerDestroyed_ || !process_ || !connection)
        return false;
    if (!platform::host::x11WindowExists(connection, window_))
        return false;
    std::uint32_t code = 0;
    if (!process_->exitCode(code) || code != platform::host::kStillActive)
        return false;
    std::uint32_t pid = 0;
    if (!platform::host::x11WindowClientPid(connection, window_, pid) || pid != pid_ || process_->pid() != pid_)
        return false;
    std::uint64_t created = 0;
    return process_->creationTime(created) && created == creationTime_;
}

void EditorOwner::retireHook(xcb_connection_t *connection)
{
    // Cleared before anything can fail: even if the mask stays selected, the filter ignores this
    // record and its editor is no longer valid.
    hookActive_ = false;
    // Makes a repeated call after a successful retirement harmless.
    if (!hookSelected_)
        return;
    // A window already gone has no mask left to clear.
    const bool retired = !failRetirement &&
        (!connection || ownerDestroyed_ || !platform::host::x11WindowExists(connection, window_) ||
         selectEvents(connection, window_, XCB_EVENT_MASK_NO_EVENT));
    if (retired) {
        hookSelected_ = false;
        auto &registry = hookRegistry();
        const auto found = registry.find(window_);
        // The entry is erased only if it is this record's, not that of another record for the same
        // window.
        if (found != registry.end() && found->second.get() == this) {
            // The registry may hold the last reference; without this one, erase would destroy the
            // object while its own method runs.
            const std::shared_ptr<EditorOwner> keep = std::move(found->second);
            registry.erase(found);
        }
        return;
    }
    const unsigned long code = failRetirement ? 1UL : 3UL; // BadWindow-like: the request was refused
    // The first failure logs that a retry will follow. A later one logs only once
    // setRetryAttempted() has been called.
    if (!retireFailed_) {
        retireFailed_ = true;
        qCWarning(editorLog, "Could not retire plugin editor owner hook; will retry once: %lu", code);
    } else if (retryAttempted_) {
        qCWarning(editorLog, "Plugin editor owner hook remains inert until worker exit: %lu", code);
    }
}

// Returns copies of the pointers, so a caller can retire the records, which erases registry
// entries, while walking the result.
std::vector<std::shared_ptr<EditorOwner>> EditorOwner::inertHooks()
{
    std::vector<std::shared_ptr<EditorOwner>> inert;
    for (const auto &entry : hookRegistry())
        if (!entry.second->hookActive_ && !entry.second->retryAttempted_)
            inert.push_back(entry.second);
    return inert;
}

} // namespace zolv::plugin::editor
