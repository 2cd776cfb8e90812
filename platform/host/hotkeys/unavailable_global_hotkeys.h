#pragma once

#include "platform/host/hotkeys/global_hotkeys.h"

namespace zolv::platform::host {

// Where no X server is reachable (a Wayland session without X, the offscreen platform): no
// registration succeeds, no event is a hotkey, nothing is held, and the layout is libxkbcommon's
// default keymap.
class UnavailableGlobalHotkeys final : public GlobalHotkeys
{
public:
    bool registerHotkey(int, int, int) override { return false; }
    void unregisterHotkey(int) override {}
    int pressedHotkey(const QByteArray &, void *, bool &consumed) override
    {
        consumed = false;
        return 0;
    }
    bool isHeld(int, int) override { return false; }
    std::shared_ptr<const KeyboardLayout> keyboardLayout() override;
};

} // namespace zolv::platform::host
