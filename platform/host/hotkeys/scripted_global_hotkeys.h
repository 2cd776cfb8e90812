#pragma once

#include "platform/host/hotkeys/global_hotkeys.h"
#include "platform/host/hotkeys/keyboard_layout.h"

#include <QHash>
#include <QList>
#include <QSet>

namespace zolv::platform::host {

// Hotkeys that a test plays: a key table for the layout, combinations that another program holds,
// keys held down, and presses delivered as native events of the type kScriptedEventType.
//
// Thread use: one thread.
class ScriptedGlobalHotkeys final : public GlobalHotkeys
{
public:
    static constexpr const char kScriptedEventType[] = "zolv-scripted-hotkey";

    // One press: the id of the registration it hits, as a native event's message.
    struct Press
    {
        int hotkeyId = 0;
    };

    struct Registration
    {
        int id = 0;
        int modifiers = 0;
        int virtualKey = 0;
    };

    ScriptedGlobalHotkeys();

    // The layout's answer for a character (kScanShift | key etc.); characters not set have no key.
    // Without any entry the layout types letters, digits, minus and equals as a US keyboard does.
    void setKey(char32_t character, int scan) { m_keys.insert(character, scan); }
    void removeLayout() { m_layoutPresent = false; }
    // A layout of its own (a compiled keymap) in place of the key table.
    void setLayout(std::shared_ptr<const KeyboardLayout> layout) { m_layout = std::move(layout); }
    // Another program holds the combination (modifiers without the no-repeat flag).
    void takeCombination(int modifiers, int virtualKey) { m_taken.insert(combination(modifiers, virtualKey)); }
    void holdKeys(int modifiers, int virtualKey) { m_held = {modifiers, virtualKey, true}; }
    void letGo() { m_held = {}; }

    QList<Registration> registrations() const { return m_live.values(); }
    // Every attempt in order, the refused ones too.
    const QList<Registration> &attempts() const { return m_attempts; }
    bool isLive(int id) const { return m_live.contains(id); }

    bool registerHotkey(int id, int modifiers, int virtualKey) override;
    void unregisterHotkey(int id) override { m_live.remove(id); }
    int pressedHotkey(const QByteArray &eventType, void *message, bool &consumed) override;
    bool isHeld(int modifiers, int virtualKey) override;
    std::shared_ptr<const KeyboardLayout> keyboardLayout() override;

private:
    static qint64 combination(int modifiers, int virtualKey)
    {
        return (qint64(modifiers & ~kHotkeyModNoRepeat) << 32) | quint32(virtualKey);
    }

    struct HeldKeys
    {
        int modifiers = 0;
        int virtualKey = 0;
        bool down = false;
    };

    QHash<char32_t, int> m_keys;
    bool m_layoutPresent = true;
    std::shared_ptr<const KeyboardLayout> m_layout;
    QSet<qint64> m_taken;
    QHash<int, Registration> m_live;
    QList<Registration> m_attempts;
    HeldKeys m_held;
};

} // namespace zolv::platform::host
