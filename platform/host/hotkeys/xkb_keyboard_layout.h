#pragma once

#include "platform/host/hotkeys/keyboard_layout.h"

#include <QString>

#include <memory>

struct xkb_keymap;

namespace zolv::platform::host {

// A keyboard layout of libxkbcommon: one group of a compiled keymap. A character typed on the first
// level needs no shift state, on a level reached with Shift alone kScanShift, on any other level
// (AltGr and above) kScanControl with kScanAlt.
class XkbKeyboardLayout final : public KeyboardLayout
{
public:
    // Takes over one reference of the keymap.
    XkbKeyboardLayout(xkb_keymap *keymap, unsigned group);
    ~XkbKeyboardLayout() override;
    XkbKeyboardLayout(const XkbKeyboardLayout &) = delete;
    XkbKeyboardLayout &operator=(const XkbKeyboardLayout &) = delete;

    // A layout compiled from its name ("us", "fr", "de"); an empty name gives the library's
    // default. Null when the keymap cannot be compiled.
    static std::shared_ptr<const XkbKeyboardLayout> fromNames(const QString &layout, const QString &variant = QString());

    int scanCharacter(char32_t character) const override;

private:
    xkb_keymap *m_keymap;
    unsigned m_group;
};

} // namespace zolv::platform::host
