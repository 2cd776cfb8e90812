/*
 * Opens, shows, resizes and removes the plug-in's own editor view in an X11 window tied to an
 * owner window. Plug-in and window calls can lead to a removal while an operation is still
 * running, so removal is first a request, carried out by removeEditorIfRequested once editorState
 * is quiet. openEditor raises busy while it works, asks editorCancelled between its steps and
 * leaves through finish, which handles a request that came up meanwhile. A generation number ties
 * each owner watch to the editor it was made for.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include "platform/host/desktop/x11/x11_window_facts.h"

#include <QLoggingCategory>

#include <cstring>

namespace zolv::plugin {

using namespace Steinberg;
using editor::Editor;
using editor::EditorBusy;
using editor::EditorOwner;
using editor::qtXcbConnection;

namespace {

Q_LOGGING_CATEGORY(editorLog, "zolv.plugin.editor")

constexpr int kMinViewSide = 32;
constexpr int kMaxViewSide = 8192;

// Both ends pass: 32 and 8192 are allowed, 31 and 8193 are not. Zero and negative sides of an
// empty or inverted rectangle are refused as well.
bool sideAllowed(int side)
{
    return side >= kMinViewSide && side <= kMaxViewSide;
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(QString &error, const char *text)
{
    error = QString::fromUtf8(text);
    return false;
}

// Makes the editor window transient for the owner and reads it back.
bool associateOwner(xcb_connection_t *connection, Editor &window, platform::host::X11Window owner)
{
    platform::host::X11Window readBack = 0;
    return platform::host::x11SetTransientFor(connection, window.nativeHandle(), owner)
        && platform::host::x11TransientFor(connection, window.nativeHandle(), readBack) && readBack == owner;
}

} // namespace

void WorkerPlugin::Impl::checkEditorOwner()
{
    // An owner of an earlier generation says nothing about the current editor, so its loss must
    // not remove that editor.
    if (!editorOwner || editorOwner->generation() != editorState.generation)
        return;
    xcb_connection_t *connection = qtXcbConnection();
    bool gone = !editorOwner->isAlive(connection);
    // The editor also counts as gone when its window no longer exists or, once associated, names
    // another owner or none that can be read.
    if (!gone && editorWindow && editorWindow->nativeHandle() != 0) {
        const platform::host::X11Window handle = editorWindow->nativeHandle();
        platform::host::X11Window owner = 0;
        gone = !platform::host::x11WindowExists(connection, handle)
            || (editorWindow->ownerAssociated
                && (!platform::host::x11TransientFor(connection, handle, owner) || owner != editorOwner->window()));
    }
    if (gone)
        editorState.removalRequested = true;
}

bool WorkerPlugin::Impl::editorCancelled(QString &error)
{
    checkEditorOwner();
    if (editorState.removalRequested)
        error = QString::fromUtf8("插件原生编辑器打开已取消或所属窗口不可用");
    return editorState.removalRequested;
}

void WorkerPlugin::Impl::removeEditorIfRequested()
{
    // A request that cannot be met yet stays set for a later call.
    if (!editorState.removalRequested || !editorState.quiet())
        return;
    editorState.removing = true;
    // The members are emptied before the plug-in is called, so a resize request made during the
    // teardown finds no window and is refused.
    std::unique_ptr<Editor> window = std::move(editorWindow);
    std::shared_ptr<EditorOwner> owner = std::move(editorOwner);
    if (owner)
        owner->retireHook(qtXcbConnection());
    if (window && window->view()) {
        IPtr<IPlugView> view = window->takeView();
        const bool wasAttached = window->attached;
        const bool hadFrame = window->frameSet;
        window->attached = false;
        window->frameSet = false;
        if (wasAttached) {
            // Each plug-in call has its own catch, so an exception from removed does not keep the
            // frame from being taken back or the window from being destroyed.
            try {
                view->removed();
            } catch (...) {
                qCWarning(editorLog, "Plugin editor removal threw an exception");
            }
        }
        if (hadFrame) {
            try {
                view->setFrame(nullptr);
            } catch (...) {
                qCWarning(editorLog, "Plugin editor frame cleanup threw an exception");
            }
        }
        // This reference goes first, while the run loop still has its handlers and the window
        // still exists, as the view may need both when it is destroyed.
        view = nullptr;
    }
    editorRunLoop.clear();
    window.reset();
    // Cleared only after the teardown, so a request raised during it does not carry over to the
    // next editor.
    editorState.removalRequested = false;
    owner.reset();
    editorState.removing = false;
}

void WorkerPlugin::Impl::retryInertHooks()
{
    for (const std::shared_ptr<EditorOwner> &owner : EditorOwner::inertHooks()) {
        owner->setRetryAttempted();
        owner->retireHook(qtXcbConnection());
    }
}

tresult WorkerPlugin::Impl::resizeEditorView(IPlugView *view, ViewRect *newSize)
{
    // Lives until the return, as the raw window pointer below must stay valid while onSize runs.
    EditorBusy busy(editorState);
    if (!newSize || !editorWindow || !editorWindow->valid() || !view || view != editorWindow->view()
        || !sideAllowed(newSize->getWidth()) || !sideAllowed(newSize->getHeight()))
        return kInvalidArgument;
    // onSize can make the plug-in ask for another size before the first call has returned; the
    // nested request is refused.
    if (editorWindow->resizing)
        return kResultFalse;
    IPtr<IPlugView> held = view;
    Editor *window = editorWindow.get();
    window->resizing = true;
    window->resizeToView(newSize->getWidth(), newSize->getHeight());
    // The window takes the size before the view is told; if it is no longer valid by then, the
    // plug-in is not called.
    const tresult answer = window->valid() ? held->onSize(newSize) : kResultFalse;
    window->resizing = false;
    return answer;
}

bool WorkerPlugin::openEditor(quint64 ownerHandle, QString &error)
{
    error = QString();
    Impl &d = *impl_;
    if (!d.editorState.quiet())
        return fail(error, "插件原生编辑器正在处理其他操作，请稍后重试");
    xcb_connection_t *connection = qtXcbConnection();
    const auto owner = static_cast<platform::host::X11Window>(ownerHandle);
    // X11 window ids have 32 bits. Without the range test 0x100000005 could be cut to 5 and name
    // another window.
    if (!connection || ownerHandle == 0 || ownerHandle > 0xFFFFFFFFu
        || !platform::host::x11WindowExists(connection, owner))
        return fail(error, "插件编辑器所属窗口不可用，已拒绝打开");
    if (d.editorOwner) {
        d.checkEditorOwner();
        // Another owner means a new editor: the old one is removed and built again. The same owner
        // keeps its editor, which is only shown again.
        if (d.editorOwner->window() != owner)
            d.editorState.removalRequested = true;
    }
    d.removeEditorIfRequested();

    // From here on each return must go through finish, or busy stays raised and opening stays set.
    ++d.editorState.busy;
    const bool wasOpening = d.editorState.opening;
    d.editorState.opening = true;
    const auto finish = [&d, wasOpening](bool succeeded) {
        if (!succeeded)
            d.editorState.removalRequested = true;
        d.editorState.opening = wasOpening;
        --d.editorState.busy;
        d.removeEditorIfRequested();
        return succeeded;
    };

    if (!d.editorWindow) {
        if (!d.controller)
            return finish(fail(error, "插件未提供编辑器控制器，可使用参数界面"));
        // Raised before watch, so that checkEditorOwner finds the new owner's generation equal to
        // the current one.
        ++d.editorState.generation;
        d.editorOwner = EditorOwner::watch(connection, owner, d.editorState.generation);
        if (!d.editorOwner)
            return finish(fail(error, "插件原生编辑器窗口归属监测失败，已拒绝打开"));

        // createView hands over a reference; owned takes it without adding another, and IPtr drops
        // it on each return.
        IPtr<IPlugView> view = owned(d.controller->createView(Vst::ViewType::kEditor));
        if (d.editorCancelled(error))
            return finish(false);
        if (!view || view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk)
            return finish(fail(error, "插件未提供受支持的原生编辑器，可使用参数界面"));
        if (d.editorCancelled(error))
            return finish(false);
        ViewRect size;
        // The answer is judged only after the cancel test, so a cancelled opening is reported as
        // such and not as a bad size.
        const tresult sized = view->getSize(&size);
        if (d.editorCancelled(error))
            return finish(false);
        if (sized != kResultOk || !sideAllowed(size.getWidth()) || !sideAllowed(size.getHeight()))
            return finish(fail(error, "插件原生编辑器尺寸无效，已拒绝打开"));

        d.editorWindow = std::make_unique<Editor>(&d.editorState, d.editorOwner, view.get());
        Editor &window = *d.editorWindow;
        if (d.editorCancelled(error))
            return finish(false);
        if (!associateOwner(connection, window, owner))
            return finish(fail(error, "插件原生编辑器窗口归属关联失败，已拒绝打开"));
        window.ownerAssociated = true;
        window.resizing = true;
        window.resizeToView(size.getWidth(), size.getHeight());
        window.resizing = false;

        if (d.editorCancelled(error))
            return finish(false);
        // Set before the call, so a removal from here on also takes the frame back.
        window.frameSet = true;
        view->setFrame(d.handler);
        if (d.editorCancelled(error))
            return finish(false);
        // The pointer argument carries the window id itself, not an address.
        window.attached = view->attached(reinterpret_cast<void *>(static_cast<quintptr>(window.nativeHandle())),
                                         kPlatformTypeX11EmbedWindowID) == kResultOk;
        if (!window.attached)
            return finish(fail(error, "插件原生编辑器附着失败，已拒绝打开"));
        if (d.editorCancelled(error))
            return finish(false);
        window.updateContentScale();
        if (d.editorCancelled(error))
            return finish(false);
    }

    // Show (again).
    Editor &window = *d.editorWindow;
    // Showing may change the window's owner property, so checkEditorOwner skips that comparison
    // until the association is made again below.
    window.ownerAssociated = false;
    window.show();
    if (d.editorCancelled(error))
        return finish(false);
    // The view is attached to the earlier native window; if the widget now has another, the
    // opening fails and the editor is removed.
    if (static_cast<quint32>(window.winId()) != window.nativeHandle())
        return finish(fail(error, "插件原生编辑器窗口已改变，请重新打开"));
    if (!associateOwner(connection, window, owner))
        return finish(fail(error, "插件原生编辑器窗口归属关联失败，已拒绝打开"));
    window.ownerAssociated = true;
    if (d.editorCancelled(error))
        return finish(false);
    window.raise();
    if (d.editorCancelled(error))
        return finish(false);
    if (!window.isVisible())
        return finish(fail(error, "插件原生编辑器未能显示，请重新打开"));
    return finish(true);
}

void WorkerPlugin::closeEditor()
{
    impl_->editorState.removalRequested = true;
    impl_->removeEditorIfRequested();
}

} // namespace zolv::plugin
