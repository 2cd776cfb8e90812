/*
 * Hosts a plug-in view in a native top-level window and converts between Qt's logical pixels and
 * the view's device pixels. A window resize is offered to the view, corrected by it, applied to
 * the window and then reported back; a change of pixel ratio goes to the view as a content scale.
 * Calls into the view can change the shared EditorState, so validity is tested again after them.
 * Closing only marks the state for removal, and the busy depth tells others when an editor call is
 * running.
 */
#include "apps/plugin-worker/editor/editor.h"

#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <cstdlib>

namespace zolv::plugin::editor {

using namespace Steinberg;

namespace {

// Bounds in device pixels for each side of a size the view proposes; a size outside them is
// ignored.
constexpr int kMinViewSide = 32;
constexpr int kMaxViewSide = 8192;

int roundHalfAway(double value)
{
    return static_cast<int>(std::lround(value));
}

bool sideAllowed(int side)
{
    return side >= kMinViewSide && side <= kMaxViewSide;
}

} // namespace

xcb_connection_t *qtXcbConnection()
{
    // Also null while no QGuiApplication exists.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

Editor::Editor(EditorState *state, std::shared_ptr<EditorOwner> owner, IPlugView *view)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      state_(state), owner_(std::move(owner)), view_(view)
{
    setWindowTitle(QStringLiteral("Zolv · VST3"));
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // winId() creates the native window, which windowHandle() below depends on.
    nativeHandle_ = static_cast<quint32>(winId());
    lastRatio_ = devicePixelRatioF();
    // Qt 6.4 tells a ratio change on the same screen (the desktop's Xft/DPI setting) only to the
    // screen, not to its windows.
    if (QWindow *window = windowHandle()) {
        connect(window, &QWindow::screenChanged, this, [this](QScreen *screen) {
            watchScreen(screen);
            followRatio();
        });
        watchScreen(window->screen());
    }
}

void Editor::watchScreen(QScreen *screen)
{
    // Drops the previous screen's connection first, so only the current screen is followed.
    disconnect(screenWatch_);
    if (screen)
        screenWatch_ = connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { followRatio(); });
}

void Editor::followRatio()
{
    EditorBusy busy(*state_);
    const double ratio = devicePixelRatioF();
    // An invalid editor leaves lastRatio_ alone, so the change is still seen by a later call once
    // the editor is valid.
    if (ratio == lastRatio_ || !valid())
        return;
    lastRatio_ = ratio;
    updateContentScale();
}

Editor::~Editor()
{
    // Dropping the reference can run the plug-in's own code; an exception from it ends the process
    // here.
    try {
        view_ = nullptr;
    } catch (...) {
        std::abort();
    }
    owner_.reset();
}

IPtr<IPlugView> Editor::takeView()
{
    IPtr<IPlugView> view = view_;
    view_ = nullptr;
    return view;
}

bool Editor::valid() const
{
    return owner_ && owner_->hookActive() && !owner_->ownerDestroyed() &&
        owner_->generation() == state_->generation && !state_->removalRequested && !state_->removing;
}

// The generation test keeps a leftover window from requesting removal of a newer editor.
void Editor::requestRemovalForOwner()
{
    if (owner_ && owner_->generation() == state_->generation)
        state_->removalRequested = true;
}

bool Editor::event(QEvent *event)
{
    EditorBusy busy(*state_);
    if (event->type() == QEvent::Close) {
        requestRemovalForOwner();
        // Ignoring the close keeps the window and its view in place until the removal is carried
        // out.
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed &&
        nativeHandle_ != 0)
        requestRemovalForOwner();
    const bool handled = QWidget::event(event);
    // A move to a screen of another ratio.
    if (event->type() == QEvent::ScreenChangeInternal)
        followRatio();
    return handled;
}

void Editor::resizeEvent(QResizeEvent *event)
{
    EditorBusy busy(*state_);
    QWidget::resizeEvent(event);
    if (!valid() || !view_ || resizing)
        return;
    // This reference keeps the view alive even if a call below leads to takeView().
    IPtr<IPlugView> view = view_;
    const bool wasResizing = resizing;
    resizing = true;
    const double ratio = devicePixelRatioF();
    // At ratio 1.5 a window of 400 x 300 is proposed to the view as 600 x 450.
    ViewRect proposed(0, 0, roundHalfAway(width() * ratio), roundHalfAway(height() * ratio));
    view->checkSizeConstraint(&proposed);
    if (valid() && sideAllowed(proposed.getWidth()) && sideAllowed(proposed.getHeight())) {
        // The resizing flag is up, so the resize event this causes returns early instead of asking
        // the view again.
        resizeToView(proposed.getWidth(), proposed.getHeight());
        if (valid())
            view->onSize(&proposed);
    }
    resizing = wasResizing;
}

void Editor::resizeToView(int width, int height)
{
    EditorBusy busy(*state_);
    if (!valid())
        return;
    const double ratio = devicePixelRatioF();
    const QSize logical(roundHalfAway(width / ratio), roundHalfAway(height / ratio));
    // A view that cannot resize gets a fixed window, so the user cannot drag it to another size.
    if (view_ && view_->canResize() != kResultOk)
        setFixedSize(logical);
    else
        resize(logical);
}

void Editor::updateContentScale()
{
    EditorBusy busy(*state_);
    if (!valid() || !view_)
        return;
    FUnknownPtr<IPlugViewContentScaleSupport> scale(view_);
    // Asking for the interface has already called the plug-in, hence the second validity test.
    if (scale && valid())
        scale->setContentScaleFactor(static_cast<float>(devicePixelRatioF()));
}

} // namespace zolv::plugin::editor
