#pragma once

#include <QHash>
#include <QObject>
#include <QSettings>
#include <QVariantList>

namespace zolv::desktop {

class Backend;

// The shortcut bindings of the program's actions, kept in the settings ("hotkeys/<action>"). Bound
// key presses arrive as activated(action) and released(action).
//
// This platform has no system-wide key registration for the program; with the flag set the bindings
// are kept and shown all the same, and the program's own windows deliver their key presses and
// releases through press/release (watchApplicationKeys).
//
// Thread use: the GUI thread.
class Hotkeys : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList bindings READ bindings NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit Hotkeys(bool systemWide, QObject *parent = nullptr);

    QVariantList bindings() const;
    QString error() const { return m_error; }
    bool systemWide() const { return m_systemWide; }
    // The bound sequence of an action, empty when none.
    QString sequence(const QString &action) const;

    Q_INVOKABLE void setBinding(const QString &action, const QString &sequence);
    Q_INVOKABLE void resetDefaults();
    Q_INVOKABLE void press(const QString &action) { emit activated(action); }
    Q_INVOKABLE void release(const QString &action) { emit released(action); }
    // From now on a bound key pressed in any window of the program is pressed here, and released
    // when the key is let go or the program loses the keyboard.
    void watchApplicationKeys();

signals:
    void changed();
    void activated(const QString &action);
    void released(const QString &action);

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    QStringList actions() const;
    // The action bound to a single key combination, empty when none.
    QString actionFor(QKeyCombination keys) const;
    void releaseHeldKeys();

    bool m_systemWide;
    QSettings m_settings;
    QString m_error;
    // Held keys (without modifiers, which may be let go first) and the action each pressed.
    QHash<int, QString> m_heldKeys;
};

// What a hotkey action does in the program: output mute or resume, the main window, the preview and
// microphone mutes, stopping the sound effects or audio, and the mini console.
void runHotkeyAction(Backend *backend, const QString &action);

} // namespace zolv::desktop
