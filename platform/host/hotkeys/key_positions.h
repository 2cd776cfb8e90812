#pragma once

namespace zolv::platform::host {

// Virtual keys name key positions as on a US keyboard; X11 key codes (evdev numbering) name the same
// positions. These translate between the two for the keys a hotkey may use and the main block.
// 0 when the position has no counterpart.
int virtualKeyOfKeycode(int keycode);
int keycodeOfVirtualKey(int virtualKey);

} // namespace zolv::platform::host
