#pragma once

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace zolv::desktop {

// Single-key sound-pad shortcuts that work only inside the program's own windows: a bare key (no
// modifier) plays a sound while the main window, or one of its non-modal editor windows, has the
// focus. The keys are window shortcuts placed on the window that has the focus and switched on or
// off just before Qt matches each key press, so that typing, dragging, an open popup or a modal
// dialog is never disturbed. They are Qt Quick shortcuts (the QML Shortcut type): a widgets
// application matches a Qt GUI shortcut only on widget windows. Keys that clash with other shortcuts of the program are named in
// `error`. The main window binds `blocked` while one of its own rules holds.
//
// Thread use: the GUI thread. Installs itself as an event filter on the application object.
class EffectShortcuts : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(bool blocked READ blocked WRITE setBlocked NOTIFY blockedChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit EffectShortcuts(QObject *parent = nullptr);
    ~EffectShortcuts() override;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool blocked() const { return m_blocked; }
    void setBlocked(bool blocked);
    QString error() const { return m_error; }

    // The main window, whose keys (and those of its editor windows) may fire.
    void setHostWindow(QQuickWindow *window);
    // Key combination (Qt key code with modifier bits) → effect id.
    void setBindings(const QHash<int, int> &bindings);
    // A problem of the bindings themselves, shown ahead of any conflict.
    void setStandingError(const QString &text);
    // The bare keys 1 to 9, 0, minus and equals for the effects 0 to 11.
    static QHash<int, int> builtinBindings();

signals:
    void enabledChanged();
    void blockedChanged();
    void errorChanged();
    void activated(int id);
    void released(int id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QQuickWindow *targetWindow() const;
    bool isActive() const;
    void attach();
    void refresh();
    void releaseAll();
    QSet<int> scanConflicts() const;
    void setError(const QString &text);
    void activateKey(int key);
    void reportAmbiguous(int key);
    // A new window shortcut of one key on the window, switched off.
    QObject *createShortcut(QQuickWindow *window, int key);

    QPointer<QQuickWindow> m_hostWindow;
    QPointer<QQuickWindow> m_attachedWindow;
    QMetaObject::Connection m_focusItemConnection;
    QHash<int, int> m_bindingTable;
    QHash<int, int> m_pressedKeys;
    QHash<int, QPointer<QObject>> m_shortcutObjects;
    // For windows that no QML engine made.
    std::unique_ptr<QQmlEngine> m_ownEngine;
    QString m_standingError;
    QString m_conflictError;
    QString m_error;
    bool m_enabled = true;
    bool m_blocked = false;
    bool m_keyGate = true;
};

// Whether the item, or one of the items it sits in, takes bare keys for itself (text input, a
// recorder, a spin box, a slider being dragged, an open combo box, or "effectShortcutBlock").
bool itemBlocksShortcuts(const QQuickItem *item);

} // namespace zolv::desktop
