#pragma once

#include <QByteArray>

#include <memory>

namespace zolv::platform::host {

class KeyboardLayout;

// Modifier flags of a hotkey registration, by value.
constexpr int kHotkeyModAlt = 0x0001;
constexpr int kHotkeyModControl = 0x0002;
constexpr int kHotkeyModShift = 0x0004;
constexpr int kHotkeyModWin = 0x0008;
// A press of a hotkey that is still held is not reported again.
constexpr int kHotkeyModNoRepeat = 0x4000;

// Virtual-key codes that the hotkeys name beside letters and digits (which are their own codes).
constexpr int kVirtualKeySpace = 0x20;
constexpr int kVirtualKeyEscape = 0x1B;
constexpr int kVirtualKeyF1 = 0x70;
constexpr int kVirtualKeyF24 = 0x87;
constexpr int kVirtualKeyOemPlus = 0xBB;
constexpr int kVirtualKeyOemMinus = 0xBD;

// Keys the user presses anywhere on the desktop, whichever program has the keyboard: registrations
// of a modifier set with a virtual key under an id, their presses as native events of the GUI
// thread, whether a key is still held, and the keyboard layout in force.
//
// Thread use: the GUI thread.
class GlobalHotkeys
{
public:
    virtual ~GlobalHotkeys() = default;

    // False when the combination cannot be had (another program holds it, no such key, no desktop).
    virtual bool registerHotkey(int id, int modifiers, int virtualKey) = 0;
    virtual void unregisterHotkey(int id) = 0;
    // The id whose hotkey the native event presses, 0 for none. `consumed` tells whether the event
    // belongs to the hotkeys (a press, a dropped repeat, a release) and is to be swallowed.
    virtual int pressedHotkey(const QByteArray &eventType, void *message, bool &consumed) = 0;
    // The key and every modifier it names are down now.
    virtual bool isHeld(int modifiers, int virtualKey) = 0;
    // The layout in force at this moment; null when there is none.
    virtual std::shared_ptr<const KeyboardLayout> keyboardLayout() = 0;
};

// The desktop's own hotkeys: the X11 server of the GUI's connection when there is one, otherwise
// hotkeys that refuse every registration, over the default keyboard layout.
std::unique_ptr<GlobalHotkeys> makeDesktopGlobalHotkeys();

} // namespace zolv::platform::host
