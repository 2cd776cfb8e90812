#pragma once

#include "apps/plugin-worker/editor/editor_owner.h"
#include "apps/plugin-worker/editor/editor_state.h"

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <QMetaObject>
#include <QWidget>

#include <memory>

class QScreen;

namespace zolv::plugin::editor {

// The top-level window that holds a plug-in's editor view, made transient for a foreign owner
// window. Closing it only requests removal; the hosted plug-in removes it when no editor call runs.
// Main thread.
class Editor : public QWidget {
public:
    Editor(EditorState *state, std::shared_ptr<EditorOwner> owner, Steinberg::IPlugView *view);
    ~Editor() override;

    Steinberg::IPlugView *view() const { return view_.get(); }
    // Hands the view over (its reference with it) for removal.
    Steinberg::IPtr<Steinberg::IPlugView> takeView();
    const std::shared_ptr<EditorOwner> &owner() const { return owner_; }
    quint32 nativeHandle() const { return nativeHandle_; }

    bool resizing = false;
    bool attached = false;
    bool frameSet = false;
    bool ownerAssociated = false;

    // The window has its owner, the owner is watched and current, and no removal is due.
    bool valid() const;
    // Sizes the window to a view of width x height device pixels.
    void resizeToView(int width, int height);
    // Passes the device pixel ratio to a view that takes a content scale.
    void updateContentScale();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void requestRemovalForOwner();
    // Passes a changed device pixel ratio to the view while the editor is valid.
    void followRatio();
    void watchScreen(QScreen *screen);

    EditorState *state_;
    std::shared_ptr<EditorOwner> owner_;
    Steinberg::IPtr<Steinberg::IPlugView> view_;
    quint32 nativeHandle_ = 0;
    double lastRatio_ = 1.0;
    QMetaObject::Connection screenWatch_;
};

// Qt's own xcb connection; null on any other platform.
xcb_connection_t *qtXcbConnection();

} // namespace zolv::plugin::editor
