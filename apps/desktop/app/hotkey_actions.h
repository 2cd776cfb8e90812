#pragma once

#include <QString>

namespace zolv::desktop {

class Backend;
class EffectShortcutRouter;
class Hotkeys;

// What a hotkey action does in the program: output mute or resume, the microphone and preview
// mutes, the mini control bar. "audioToggle" belongs to the main window; sound effects go to the
// router. Anything else does nothing.
void runHotkeyAction(Backend *backend, const QString &action);

// The entry point's wiring of the hotkeys to the Backend and, for sound effects, to the router's
// global source.
void connectHotkeys(Hotkeys *hotkeys, Backend *backend, EffectShortcutRouter *router);

} // namespace zolv::desktop
