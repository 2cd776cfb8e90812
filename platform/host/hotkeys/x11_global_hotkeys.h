#pragma once

#include "platform/host/hotkeys/global_hotkeys.h"

#include <QHash>
#include <QList>

#include <array>
#include <cstdint>

struct xcb_connection_t;

namespace zolv::platform::host {

// Hotkeys of an X11 server, on the GUI's own connection: a registration grabs its key on the root
// window with each lock state (none, Caps Lock, Num Lock, both) so that the locks do not matter, and
// fails as a whole when the server refuses one grab (another client holds it). Presses arrive as
// KeyPress events on the root, which the caller's native event filter hands over; a press of a key
// still down (the server's auto-repeat) is dropped. Layouts are read from the server's keymap and
// group at each call with libxkbcommon-x11.
//
// Thread use: the GUI thread.
class X11GlobalHotkeys final : public GlobalHotkeys
{
public:
    X11GlobalHotkeys(xcb_connection_t *connection, std::uint32_t rootWindow);
    ~X11GlobalHotkeys() override;
    X11GlobalHotkeys(const X11GlobalHotkeys &) = delete;
    X11GlobalHotkeys &operator=(const X11GlobalHotkeys &) = delete;

    bool registerHotkey(int id, int modifiers, int virtualKey) override;
    void unregisterHotkey(int id) override;
    int pressedHotkey(const QByteArray &eventType, void *message, bool &consumed) override;
    bool isHeld(int modifiers, int virtualKey) override;
    std::shared_ptr<const KeyboardLayout> keyboardLayout() override;

    // Presses dropped because their key was still down, since construction.
    int droppedRepeats() const { return m_droppedRepeats; }

private:
    // The server's modifier bits that carry Alt, Super and Num Lock, and the keys of each modifier.
    struct ModifierMap
    {
        std::uint16_t alt = 0;
        std::uint16_t super = 0;
        std::uint16_t numLock = 0;
        std::array<QList<std::uint8_t>, 8> keycodes; // per modifier bit
    };

    struct Grab
    {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0; // the server's bits, without the lock states
        QList<std::uint16_t> lockStates;
        bool down = false;
    };

    void readModifierMap();
    std::uint16_t serverModifiers(int modifiers) const;
    QList<std::uint16_t> lockStates() const;
    bool keyDown(const std::array<std::uint8_t, 32> &keys, std::uint8_t keycode) const;
    bool modifierDown(const std::array<std::uint8_t, 32> &keys, std::uint16_t mask) const;
    bool readKeys(std::array<std::uint8_t, 32> &keys) const;
    void ungrab(const Grab &grab, const QList<std::uint16_t> &lockStates);

    xcb_connection_t *m_connection;
    std::uint32_t m_root;
    std::int32_t m_keyboardDevice = -1;
    ModifierMap m_modifiers;
    QHash<int, Grab> m_grabs;
    int m_droppedRepeats = 0;
};

} // namespace zolv::platform::host
