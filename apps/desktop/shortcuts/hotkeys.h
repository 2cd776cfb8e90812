#pragma once

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QVariantList>

#include <memory>

namespace zolv::platform::host {
class GlobalHotkeys;
}

namespace zolv::desktop {

// One action that a system-wide hotkey starts.
struct HotkeyAction
{
    QString action;
    QString title;
    QString sequence;          // the applied shortcut, normalised; empty when none is applied
    QString requestedSequence; // the one last asked for, kept when its registration failed
    int hotkeyId = 0;          // the live registration, 0 when none
    int modifiers = 0;
    int virtualKey = 0;
    bool pressed = false;
};

// The program's system-wide hotkeys: five fixed actions (emergency mute, microphone mute, monitor
// preview, mini control bar, audio start and stop) and 32 sound effects ("effect0" … "effect31").
// Each press is reported as activated(action), and its release as released(action) once the keys
// are let go (polled every 16 ms while something is pressed). Shortcuts are kept in the settings
// under "hotkeys/<action>"; refusals are kept per action and shown together as `error`. The stored
// shortcuts are read, brought up to the current defaults and registered when the object is built.
//
// With registerGlobal false (smoke runs, isolated test settings) nothing is registered and no
// setting is written.
//
// Thread use: the GUI thread.
class Hotkeys : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
    Q_PROPERTY(QVariantList bindings READ bindings NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool emergencyAvailable READ emergencyAvailable NOTIFY changed)
    Q_PROPERTY(bool effectsEnabled READ effectsEnabled WRITE setEffectsEnabled NOTIFY changed)

public:
    // Over the desktop's own hotkeys (the X11 server when there is one).
    explicit Hotkeys(bool registerGlobal, QObject *parent = nullptr);
    Hotkeys(bool registerGlobal, std::unique_ptr<platform::host::GlobalHotkeys> host, QObject *parent = nullptr);
    ~Hotkeys() override;

    QVariantList bindings() const;
    QString error() const { return m_error; }
    bool emergencyAvailable() const;
    bool effectsEnabled() const { return m_effectsEnabled; }
    void setEffectsEnabled(bool enabled);
    const QList<HotkeyAction> &actions() const { return m_actions; }

    Q_INVOKABLE bool setBinding(const QString &action, const QString &sequence);
    Q_INVOKABLE bool resetDefaults();
    // The shortcut text of a key event (Qt key and modifiers), empty when it is no usable shortcut.
    Q_INVOKABLE QString sequenceFromKey(int key, int modifiers) const;
    // A shortcut field that records ("recordingShortcut") gets no input-method text.
    Q_INVOKABLE void prepareRecorder(QObject *recorder);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    void changed();
    void activated(const QString &action);
    void released(const QString &action);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct PendingBinding
    {
        int position = 0;
        QString sequence;
        bool custom = false;
    };

    HotkeyAction *findAction(const QString &action);
    void setActionMessage(const QString &action, const QString &text);
    bool refuse(const QString &action, const QString &text);
    // Writes one setting and syncs; on a store error puts the old value back and says false.
    bool storeSetting(const QString &key, const QVariant &value);
    void activateAction(HotkeyAction &record);
    void releaseAction(HotkeyAction &record);
    void pollReleases();
    void releaseAllActions();
    QString builtinSequence(const QString &action) const { return m_builtinSequences.value(action); }
    // Start-up: stored shortcuts, their migration and the first registrations.
    void startUp();
    bool backUpEffectShortcuts(int version);

    QHash<QString, QString> m_messages;
    QTimer m_releaseTimer;
    QList<HotkeyAction> m_actions;
    // The list `bindings` last gave and the records it was built from: QML reads the property again
    // at every element it touches, so it is rebuilt only when a record it shows has changed.
    mutable QVariantList m_bindings;
    mutable QList<HotkeyAction> m_bindingsBuiltFrom;
    QString m_error;
    int m_nextHotkeyId = 100;
    bool m_registerGlobal;
    bool m_effectsEnabled = true;
    std::unique_ptr<platform::host::GlobalHotkeys> m_host;
    // Taken from the layout in force when the object was built.
    QHash<QString, QString> m_builtinSequences;
};

} // namespace zolv::desktop
