#pragma once

#include <QObject>
#include <QString>

namespace zolv::desktop {

class EffectShortcutRouter;

// The window's own sound-effect shortcuts, seen by QML as `effectShortcuts`. The main window binds
// `blocked` while the user types, edits or works in a dialog, so that a key meant for a field does
// not play a sound.
//
// This platform has no system-wide key registration: the bound effect keys are the ones pressed in
// the program's windows (Hotkeys delivers them), so they are window shortcuts and obey the gate. A
// key let go always passes, so that an effect held when the gate closed still stops.
//
// Thread use: the GUI thread.
class EffectShortcuts : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool blocked READ blocked WRITE setBlocked NOTIFY blockedChanged)

public:
    explicit EffectShortcuts(EffectShortcutRouter *router, QObject *parent = nullptr);

    bool blocked() const { return m_blocked; }
    void setBlocked(bool blocked);

    // Hotkey actions; anything but "effect<N>" is left to the other handlers.
    void press(const QString &action);
    void release(const QString &action);

signals:
    void blockedChanged();

private:
    EffectShortcutRouter *m_router;
    bool m_blocked = false;
};

} // namespace zolv::desktop
