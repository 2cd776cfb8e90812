#include "platform/host/hotkeys/unavailable_global_hotkeys.h"

#include "platform/host/hotkeys/xkb_keyboard_layout.h"

namespace zolv::platform::host {

std::shared_ptr<const KeyboardLayout> UnavailableGlobalHotkeys::keyboardLayout()
{
    // Compiled once: the default keymap does not change while the program runs.
    static const std::shared_ptr<const XkbKeyboardLayout> defaultLayout = XkbKeyboardLayout::fromNames(QString());
    return defaultLayout;
}

} // namespace zolv::platform::host
